/*
 * Tests Acquisition, the handle on a directory that holds metadata.yml, numbered chunk files n.bin
 * and n.idx, and named side-data files, together with the util helpers that recognise, rename and
 * list such directories. Most tests create a directory with Acquisition::create and fill chunks
 * with write_chunk. They then spoil files on disk by removing, truncating, or replacing them with
 * fifos or directories, or by changing their owner or permissions, and check which error Kind each
 * call returns. Log records under the zoviveve::acquisition target are captured to check messages,
 * levels and spans. Threaded tests check that readers only ever see whole events and whole
 * side-data bodies, and the listing test compares the blocking and coroutine forms of
 * list_acquisitions.
 */
#include <gtest/gtest.h>

#include <fcntl.h>
#include <linux/capability.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>
#include <chrono>
#include <cstdio>
#include <expected>
#include <functional>
#include <future>
#include <iterator>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_future.hpp>

#include "fault_fs.hpp"
#include "src/acquisition/store/acquisition.hpp"
#include "src/acquisition/store/chunk.hpp"
#include "src/acquisition/store/io.hpp"
#include "src/acquisition/store/util.hpp"
#include "src/acquisition/store/util_async.hpp"
#include "src/logging/log.hpp"
#include "temp_dir.hpp"

using namespace zoviveve::acquisition;
using zoviveve::Metadata;
using zoviveve::MetadataError;
using zoviveve::MiscData;
using zoviveve::MiscDataKind;
using Kind = zoviveve::AcquisitionError::Kind;
using test_support::bytes;
using test_support::pattern;
using test_support::read_bytes;
using test_support::TempDir;
using test_support::write_bytes;

namespace {

// The register r1 = 5 is read back as an int in the create test, so a change here must be matched
// there.
Metadata sample_metadata() {
  Metadata md;
  md.params.model = "vantorv3";
  md.params.channels = 8;
  md.params.windows = 4;
  md.params.samples = 64;
  md.registers["r1"] = 5;
  return md;
}

// Writes chunk n with the given number of events, event k of chunk n being
// pattern(size, n * 1000 + k).
void write_chunk(const Acquisition& acq, std::uint64_t n, int events, std::size_t size = 40) {
  // No flush is called; the writer is destroyed when this function returns, and the reading tests
  // rely on that to find the events on disk.
  auto w = chunk::WriteChunkFileBuilder()
               .metadata(std::string_view("m"))
               .capacity(1 << 20)
               .open(acq.path(), n);
  ASSERT_TRUE(w.has_value());
  for (int k = 0; k < events; ++k)
    ASSERT_TRUE(w->write(pattern(size, static_cast<std::uint32_t>(n * 1000 + k))));
}

TEST(AcquisitionDir, CreateOpenAndReadMetadata) {
  TempDir dir;
  logging::Capture capture("zoviveve::acquisition");
  auto acq = Acquisition::create(dir / "run1", sample_metadata());
  ASSERT_TRUE(acq.has_value()) << acq.error().debug();
  EXPECT_EQ(acq->path(), dir / "run1");
  EXPECT_EQ(acq->name(), "run1");
  auto text = acq->metadata_str();
  ASSERT_TRUE(text.has_value());
  // The stored text must equal to_yaml of the same metadata exactly, not merely parse to it.
  EXPECT_EQ(*text, *sample_metadata().to_yaml());
  auto md = acq->metadata();
  ASSERT_TRUE(md.has_value());
  EXPECT_EQ(md->params.model, "vantorv3");
  EXPECT_EQ(md->registers["r1"].as<int>(), 5);
  EXPECT_EQ(acq->len(), 0u);
  EXPECT_EQ(acq->chunk_count(), 0u);
  // An empty acquisition answers index 0 with IndexOutOfBounds, the same kind as any index past
  // the end.
  EXPECT_EQ(acq->get(0).error(), Kind::IndexOutOfBounds);

  auto lines = capture.find("Creating acquisition: ");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].message, "Creating acquisition: " + logging::debug_path(dir / "run1"));
  EXPECT_EQ(lines[0].level, logging::Level::Debug);
  // The record must come from inside a span named create whose only field, root, holds the debug
  // form of the path.
  EXPECT_EQ(lines[0].spans, std::vector<std::string>{"create"});
  EXPECT_EQ(lines[0].span_fields, "create{root=" + logging::debug_path(dir / "run1") + "}");

  auto opened = Acquisition::open(dir / "run1");
  ASSERT_TRUE(opened.has_value());
  // Opening a freshly created root must give a handle equal to the one create returned.
  EXPECT_EQ(*opened, *acq);
}

TEST(AcquisitionDir, CreateFailures) {
  TempDir dir;
  std::filesystem::create_directory(dir / "taken");
  write_bytes(dir / "taken" / "keep", bytes("x"));
  logging::Capture capture("zoviveve::acquisition");
  struct Case {
    const char* name;
    std::filesystem::path root;
    Metadata md;
    Kind expected;
  };
  Metadata bad = sample_metadata();
  // A sequence is valid YAML but not a mapping, so this case must fail as InvalidMetadata.
  bad.registers = YAML::Node(std::vector<int>{1, 2});  // not a mapping
  const Case cases[] = {
      {"directory exists", dir / "taken", sample_metadata(), Kind::AlreadyExists},
      {"parent missing", dir / "no" / "such", sample_metadata(), Kind::InvalidPath},
      {"metadata not writable", dir / "bad", bad, Kind::InvalidMetadata},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto acq = Acquisition::create(c.root, c.md);
    ASSERT_FALSE(acq.has_value());
    EXPECT_EQ(acq.error(), c.expected);
  }
  // The existing directory keeps its content and gets no metadata.yml, and the metadata failure
  // leaves no directory behind.
  EXPECT_EQ(read_bytes(dir / "taken" / "keep"), bytes("x"));
  EXPECT_FALSE(std::filesystem::exists(dir / "taken" / "metadata.yml"));
  EXPECT_FALSE(std::filesystem::exists(dir / "bad"));
  auto errors = capture.lines();
  std::vector<std::string> messages;
  // The first field of each error record carries a short reason. All three must appear, one per
  // failed case, in the order the cases ran.
  for (const auto& l : errors)
    if (l.level == logging::Level::Error) messages.push_back(l.fields.at(0).value);
  EXPECT_EQ(messages,
            (std::vector<std::string>{"already exists", "invalid path", "invalid metadata"}));
}

TEST(AcquisitionDir, FailedCreateLeavesTheNameFree) {
  TempDir dir;
  test_support::FaultFs full_disk("metadata.yml", 0);
  // The faulting filesystem is passed as create's third argument, and the write of metadata.yml
  // through it must fail.
  auto acq = Acquisition::create(dir / "run", sample_metadata(), full_disk);
  ASSERT_FALSE(acq.has_value());
  EXPECT_EQ(acq.error(), Kind::CreationError);
  // The partly made directory must be gone; otherwise the next create on this name would fail with
  // AlreadyExists, as in the failures test.
  EXPECT_FALSE(std::filesystem::exists(dir / "run"));
  // The same name can be used right away.
  EXPECT_TRUE(Acquisition::create(dir / "run", sample_metadata()).has_value());
}

TEST(AcquisitionDir, WhatIsAnAcquisition) {
  TempDir dir;
  std::filesystem::create_directory(dir / "plain");
  std::filesystem::create_directory(dir / "acq");
  write_bytes(dir / "acq" / "metadata.yml", bytes("not even yaml: ["));
  std::filesystem::create_directory(dir / "dirmeta");
  std::filesystem::create_directory(dir / "dirmeta" / "metadata.yml");
  write_bytes(dir / "file", bytes("x"));
  std::filesystem::create_directory_symlink(dir / "acq", dir / "link");
  struct Case {
    const char* name;
    bool expected;
  };
  // An entry named metadata.yml decides. Its content (not even YAML) and its type (a directory) do
  // not matter, and a symlink to such a directory counts; a plain directory, a file and a missing
  // path do not.
  const Case cases[] = {{"plain", false}, {"acq", true},  {"dirmeta", true},
                        {"file", false},  {"link", true}, {"missing", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(util::is_acquisition(dir / c.name), c.expected);
    auto acq = Acquisition::open(dir / c.name);
    EXPECT_EQ(acq.has_value(), c.expected);
    if (!c.expected) {
      EXPECT_EQ(acq.error(), Kind::InvalidPath);
    }
  }
  // An acquisition whose metadata is broken opens; reading it says why.
  auto acq = Acquisition::open(dir / "acq");
  // Broken YAML gives SerializationFailed. A metadata.yml that is a directory fails while being
  // read, and metadata() then reports InvalidFormat.
  EXPECT_EQ(acq->metadata().error().kind(), MetadataError::Kind::SerializationFailed);
  auto dm = Acquisition::open(dir / "dirmeta");
  EXPECT_EQ(dm->metadata_str().error(),
            zoviveve::AcquisitionError::access("failed to read metadata"));
  EXPECT_EQ(dm->metadata().error().kind(), MetadataError::Kind::InvalidFormat);
  // Bytes that are not valid UTF-8 make metadata_str fail with the same access error as the
  // directory case.
  write_bytes(dir / "acq" / "metadata.yml", {'a', 0xff, 'b'});
  EXPECT_EQ(acq->metadata_str().error().debug(), "AccessError(\"failed to read metadata\")");
}

TEST(AcquisitionDir, Names) {
  TempDir dir;
  std::filesystem::create_directories(dir / "data" / "run1");
  write_bytes(dir / "data" / "run1" / "metadata.yml", bytes("x"));
  // This makes the temporary directory itself an acquisition, so that opening data/.. succeeds and
  // its name can be checked.
  write_bytes(dir / "metadata.yml", bytes("x"));
  struct Case {
    const char* suffix;
    std::optional<std::string> name;
  };
  // A trailing slash, a trailing dot and a .. that comes back into run1 all name run1. A path
  // ending in .. opens but has no name.
  const Case cases[] = {{"data/run1", "run1"},
                        {"data/run1/", "run1"},
                        {"data/run1/.", "run1"},
                        {"data/run1/../run1", "run1"},
                        {"data/..", std::nullopt}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.suffix);
    auto acq = Acquisition::open(dir.path().string() + "/" + c.suffix);
    ASSERT_TRUE(acq.has_value());
    EXPECT_EQ(acq->name(), c.name);
  }
}

TEST(AcquisitionDir, ReadsEventsAcrossChunks) {
  TempDir dir;
  auto acq = *Acquisition::create(dir / "run", sample_metadata());
  write_chunk(acq, 0, 3);
  write_chunk(acq, 1, 2);
  EXPECT_EQ(acq.chunk_count(), 2u);
  EXPECT_EQ(acq.len(), 5u);
  struct Case {
    std::uint64_t index;
    std::uint32_t seed;
  };
  // Chunk 0 holds 3 events, so index 3 is chunk 1's first event with seed 1000 + 0, and index 4
  // has seed 1001.
  const Case cases[] = {{0, 0}, {2, 2}, {3, 1000}, {4, 1001}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.index);
    EXPECT_EQ(acq.get(c.index), pattern(40, c.seed));
  }
  // Huge indices must also give IndexOutOfBounds, not an event or another error kind.
  for (std::uint64_t bad : {std::uint64_t{5}, std::uint64_t{1} << 61, UINT64_MAX}) {
    SCOPED_TRACE(bad);
    EXPECT_EQ(acq.get(bad).error(), Kind::IndexOutOfBounds);
  }

  // Chunk 1 gone, chunk 2 present: only chunk 0 counts.
  write_chunk(acq, 2, 4);
  std::filesystem::remove(dir / "run" / "1.idx");
  EXPECT_EQ(acq.chunk_count(), 1u);
  EXPECT_EQ(acq.len(), 3u);
  EXPECT_EQ(acq.get(3).error(), Kind::IndexOutOfBounds);

  // A chunk shorter than its index claims answers an error, not a crash.
  ::truncate((dir / "run" / "0.bin").c_str(), 8 + 1 + 40 + 10);
  EXPECT_EQ(acq.get(0), pattern(40, 0));
  EXPECT_EQ(acq.get(1).error(), Kind::IndexOutOfBounds);
}

// Runs `reads` on a thread of its own and waits at most `limit` for it. A
// read that waits on a fifo for a writer is then released by opening the
// fifo's other end, so that such a hang fails the test instead of holding it.
bool ends_within(std::chrono::seconds limit, const std::filesystem::path& fifo,
                 const std::function<void()>& reads) {
  std::promise<void> ended;
  auto done = ended.get_future();
  std::thread t([&] {
    reads();
    ended.set_value();
  });
  // The wait is measured first. The loop after it keeps releasing the fifo until the thread ends,
  // because otherwise join would hang on a stuck read.
  const bool in_time = done.wait_for(limit) == std::future_status::ready;
  while (done.wait_for(std::chrono::milliseconds(10)) != std::future_status::ready) {
    // On Linux, an O_RDWR open of a fifo returns at once and counts as both reader and writer,
    // which releases a read that blocked opening the other end. On other file types the open fails
    // or is closed straight away.
    const int fd = ::open(fifo.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
    if (fd >= 0) ::close(fd);
  }
  // The thread captures ended and reads by reference, so it must be joined before this frame
  // returns.
  t.join();
  return in_time;
}

// Root reads any file whatever its permissions: the calling thread gives up
// the two capabilities behind that (capabilities belong to a thread), so that
// a file's permissions count for it as for any other owner.
void without_privilege_over_files() {
  // Version 3 carries 64 capabilities in two 32-bit words, so capability cap sits in word cap / 32
  // at bit cap % 32. A pid of 0 names the calling thread.
  __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
  __user_cap_data_struct data[2]{};
  ASSERT_EQ(::syscall(SYS_capget, &header, data), 0);
  for (unsigned cap : {CAP_DAC_OVERRIDE, CAP_DAC_READ_SEARCH})
    data[cap / 32].effective &= ~(1u << (cap % 32));
  ASSERT_EQ(::syscall(SYS_capset, &header, data), 0);
}

// Gives `file` to the user and group nobody (65534), readable and writable
// by its owner alone.
void give_away(const std::filesystem::path& file) {
  // Changing a file's owner needs privilege, which is why the cases using this are marked
  // needs_root.
  ASSERT_EQ(::chown(file.c_str(), 65534, 65534), 0);
  ASSERT_EQ(::chmod(file.c_str(), 0600), 0);
}

std::size_t open_descriptors() {
  return static_cast<std::size_t>(std::distance(
      std::filesystem::directory_iterator("/proc/self/fd"), std::filesystem::directory_iterator()));
}

// Only regular files that this process may read count as chunk files: a
// missing or unreadable file, a directory or a fifo in their place ends the
// chunks there, for every call alike (no index reaches an event of a chunk
// past it), a fifo does not block the reader, and no call leaves a
// descriptor behind. A root whose chunk names all resolve to a directory has
// no chunks at all.
TEST(AcquisitionDir, ChunkFilesMustBeRegularFiles) {
  using std::filesystem::path;
  // spoil is applied to one file of chunk 1, the middle of three chunks, so chunk 2 stays intact
  // and must still be unreachable.
  struct Case {
    const char* name;
    const char* file;
    void (*spoil)(const path& file);
    bool needs_root = false;
  };
  const Case cases[] = {
      {"bin is missing", "1.bin", [](const path& f) { std::filesystem::remove(f); }},
      {"bin is a directory", "1.bin",
       [](const path& f) {
         std::filesystem::remove(f);
         std::filesystem::create_directory(f);
       }},
      {"idx is a directory", "1.idx",
       [](const path& f) {
         std::filesystem::remove(f);
         std::filesystem::create_directory(f);
       }},
      {"bin is a fifo", "1.bin",
       [](const path& f) {
         std::filesystem::remove(f);
         ASSERT_EQ(::mkfifo(f.c_str(), 0600), 0);
       }},
      {"idx is a fifo", "1.idx",
       [](const path& f) {
         std::filesystem::remove(f);
         ASSERT_EQ(::mkfifo(f.c_str(), 0600), 0);
       }},
      {"bin cannot be read", "1.bin",
       [](const path& f) { std::filesystem::permissions(f, std::filesystem::perms::none); }},
      {"idx cannot be read", "1.idx",
       [](const path& f) { std::filesystem::permissions(f, std::filesystem::perms::none); }},
      // Readable by its owner, who is someone else: the owner's read bit
      // says nothing about this process.
      {"bin of another owner", "1.bin", [](const path& f) { give_away(f); }, true},
      {"idx of another owner", "1.idx", [](const path& f) { give_away(f); }, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.needs_root && ::geteuid() != 0) {
      std::printf("[ NOTE ] %s: only root can give a file to another owner\n", c.name);
      continue;
    }
    TempDir dir;
    // The chunks hold 3, 2 and 2 events. With chunk 1 spoilt only indices 0..2 count, and indices
    // 3..6 would reach chunks 1 and 2 if the end were not kept.
    auto acq = *Acquisition::create(dir / "run", sample_metadata());
    write_chunk(acq, 0, 3);
    write_chunk(acq, 1, 2);
    write_chunk(acq, 2, 2);
    const auto spoilt = dir / "run" / c.file;
    c.spoil(spoilt);

    // 100 rounds of every call, each index from the counted events to past
    // the records of all three chunks.
    struct Seen {
      std::uint64_t chunk_count = 0;
      std::expected<std::uint64_t, zoviveve::AcquisitionError> len;
      std::vector<std::expected<std::vector<std::uint8_t>, zoviveve::AcquisitionError>> events;
    } seen;
    const std::size_t before = open_descriptors();
    ASSERT_TRUE(ends_within(std::chrono::seconds(20), spoilt, [&] {
      // Privilege is dropped only on the reading thread, which ends after the reads, so the main
      // thread and the later cases keep it.
      without_privilege_over_files();
      // Only the last of the 100 rounds is kept in seen, while descriptor leaks from every round
      // add up in the count checked afterwards.
      for (int round = 0; round < 100; ++round) {
        seen.chunk_count = acq.chunk_count();
        seen.len = acq.len();
        seen.events.clear();
        // Indices 0..7 reach one past the 7 events written over all three chunks.
        for (std::uint64_t i = 0; i <= 7; ++i) seen.events.push_back(acq.get(i));
      }
    })) << "a read waits on the chunk file";
    // The count must be equal, not merely bounded: reads of a spoilt chunk must close every
    // descriptor they open.
    EXPECT_EQ(open_descriptors(), before);
    EXPECT_EQ(seen.chunk_count, 1u);
    EXPECT_EQ(seen.len, 3u);
    for (std::uint64_t i = 0; i < seen.events.size(); ++i) {
      SCOPED_TRACE(i);
      if (i < 3) {
        EXPECT_EQ(seen.events[i], pattern(40, static_cast<std::uint32_t>(i)));
      } else {
        EXPECT_FALSE(seen.events[i].has_value()) << "an event where none is counted";
        // The guard keeps error() from being called on a value that is wrongly present.
        if (!seen.events[i]) {
          EXPECT_EQ(seen.events[i].error(), Kind::IndexOutOfBounds);
        }
      }
    }
  }

  // The OS cuts a path at a NUL byte: every "n.bin" and "n.idx" below this
  // root names the directory itself.
  TempDir dir;
  ASSERT_TRUE(Acquisition::create(dir / "run", sample_metadata()));
  auto odd =
      Acquisition::open(std::filesystem::path((dir / "run").native() + std::string(1, '\0')));
  ASSERT_TRUE(odd.has_value());
  EXPECT_EQ(odd->chunk_count(), 0u);
  EXPECT_EQ(odd->len(), 0u);
  auto none = odd->get(0);
  ASSERT_FALSE(none.has_value());
  EXPECT_EQ(none.error(), Kind::IndexOutOfBounds);
}

TEST(AcquisitionDir, ReadsWhileTheWriterIsRunning) {
  TempDir dir;
  auto acq = *Acquisition::create(dir / "run", sample_metadata());
  auto w = chunk::WriteChunkFileBuilder()
               .metadata(std::string_view("m"))
               .capacity(1 << 24)
               .buffering(8192)
               .open(acq.path(), acq.chunk_count());
  ASSERT_TRUE(w.has_value());
  std::atomic<bool> done{false};
  std::atomic<std::uint64_t> checked{0};
  // Each pass takes len once and then reads every index below it, so every counted event must
  // already be whole while the writer keeps appending through its 8192-byte buffer.
  std::thread reader([&] {
    while (!done.load()) {
      auto n = acq.len();
      ASSERT_TRUE(n.has_value());
      for (std::uint64_t i = 0; i < *n; ++i) {
        auto ev = acq.get(i);
        ASSERT_TRUE(ev.has_value());
        // The size 100 + i % 50 and the seed i identify event i.
        ASSERT_EQ(*ev, pattern(100 + i % 50, static_cast<std::uint32_t>(i))) << i;
      }
      checked = *n;
    }
  });
  // A capacity of 1 << 24 holds all 3000 events of at most 149 bytes, about 447000 bytes, in one
  // chunk.
  for (std::uint32_t i = 0; i < 3000; ++i) ASSERT_TRUE(w->write(pattern(100 + i % 50, i)));
  ASSERT_TRUE(w->flush());
  while (checked.load() < 3000) std::this_thread::yield();
  done = true;
  reader.join();
}

TEST(AcquisitionDir, SideData) {
  TempDir dir;
  auto acq = *Acquisition::create(dir / "run", sample_metadata());
  EXPECT_EQ(acq.misc_data(MiscDataKind::PedestalsCalibration).error(), Kind::NoSuchMiscData);
  ASSERT_TRUE(
      acq.set_misc_data(MiscData::make(pattern(1000, 1), MiscDataKind::PedestalsCalibration)));
  auto got = acq.misc_data(MiscDataKind::PedestalsCalibration);
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(got->data, pattern(1000, 1));
  EXPECT_EQ(got->kind, MiscDataKind::PedestalsCalibration);
  // The kind PedestalsCalibration is stored as a file named pedestals_calibration at the root.
  EXPECT_TRUE(std::filesystem::is_regular_file(dir / "run" / "pedestals_calibration"));
  // Storing again replaces the whole content, even with a shorter body.
  ASSERT_TRUE(acq.set_misc_data(MiscData::make(bytes("ab"), MiscDataKind::PedestalsCalibration)));
  EXPECT_EQ(acq.misc_data(MiscDataKind::PedestalsCalibration)->data, bytes("ab"));
  // A kind never stored reports NoSuchMiscData even after another kind was stored.
  EXPECT_EQ(acq.misc_data(MiscDataKind::TimingCalibration).error(), Kind::NoSuchMiscData);
  // An unreadable entry of that name is an access error carrying the cause.
  std::filesystem::create_directory(dir / "run" / "adc2mv_calibration");
  auto e = acq.misc_data(MiscDataKind::Adc2mvCalibration);
  ASSERT_FALSE(e.has_value());
  EXPECT_EQ(e.error().kind(), Kind::AccessError);
  EXPECT_EQ(e.error().detail(), "Is a directory (os error 21)");
  EXPECT_EQ(e.error().message(), "cannot access some portion of the acquisition");
  // Writing where no directory is: WriteError.
  auto gone = acq;
  std::filesystem::remove_all(dir / "run");
  EXPECT_EQ(gone.set_misc_data(MiscData::make(bytes("x"), MiscDataKind::ReadoutMetadata)).error(),
            Kind::WriteError);
}

TEST(AcquisitionDir, ConcurrentSideDataWritersLeaveOneWholeBody) {
  TempDir dir;
  auto acq = *Acquisition::create(dir / "run", sample_metadata());
  constexpr int kWriters = 4;
  // The bodies are 200000, 205000, 210000 and 215000 bytes long with different seeds, so a read
  // mixing two writers or cut short shows as torn.
  std::vector<std::vector<std::uint8_t>> bodies;
  for (int i = 0; i < kWriters; ++i)
    bodies.push_back(
        pattern(200'000 + 5000 * static_cast<std::size_t>(i), static_cast<std::uint32_t>(i)));
  std::atomic<bool> stop{false};
  std::atomic<int> torn{0};
  std::thread reader([&] {
    while (!stop.load()) {
      auto got = acq.misc_data(MiscDataKind::TimingCalibration);
      if (!got) continue;  // not stored yet
      if (std::find(bodies.begin(), bodies.end(), got->data) == bodies.end()) ++torn;
    }
  });
  std::vector<std::thread> writers;
  for (int i = 0; i < kWriters; ++i)
    writers.emplace_back([&, i] {
      for (int k = 0; k < 10; ++k)
        ASSERT_TRUE(acq.set_misc_data(
            MiscData::make(bodies[static_cast<std::size_t>(i)], MiscDataKind::TimingCalibration)));
    });
  for (auto& t : writers) t.join();
  stop = true;
  reader.join();
  // Zero torn reads means each read returned one writer's whole body.
  EXPECT_EQ(torn.load(), 0);
  auto final_body = acq.misc_data(MiscDataKind::TimingCalibration);
  ASSERT_TRUE(final_body.has_value());
  EXPECT_NE(std::find(bodies.begin(), bodies.end(), final_body->data), bodies.end());
  // No temporary files stay behind.
  std::vector<std::string> names;
  for (const auto& e : std::filesystem::directory_iterator(dir / "run"))
    names.push_back(e.path().filename());
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"metadata.yml", "timing_calibration"}));
}

TEST(AcquisitionDir, TotalSize) {
  TempDir dir;
  auto acq = *Acquisition::create(dir / "run", sample_metadata());
  write_chunk(acq, 0, 3);
  std::filesystem::create_directories(dir / "run" / "sub" / "deeper");
  write_bytes(dir / "run" / "sub" / "deeper" / "f", pattern(123, 1));
  std::filesystem::create_symlink("a-target-name", dir / "run" / "sub" / "lnk");
  // The chunk's two files count as 8 + 1 + 3 * 40 and 3 * 8 bytes. The dangling symlink counts as
  // the 13 characters of its target name, and the directories sub and deeper add nothing.
  const std::uint64_t expected = std::filesystem::file_size(dir / "run" / "metadata.yml") +
                                 (8 + 1 + 3 * 40) + 3 * 8 + 123 +
                                 std::string("a-target-name").size();
  EXPECT_EQ(acq.total_size(), expected);
  // This part is skipped as root, who reads directories whatever their permissions. An unreadable
  // subdirectory fails the whole sum rather than being left out.
  if (::geteuid() != 0) {
    std::filesystem::permissions(dir / "run" / "sub", std::filesystem::perms::none);
    EXPECT_EQ(acq.total_size().error(),
              zoviveve::AcquisitionError::access("failed to read acquisition"));
    // Restoring access lets the remove_all below delete the tree.
    std::filesystem::permissions(dir / "run" / "sub", std::filesystem::perms::owner_all);
  }
  std::filesystem::remove_all(dir / "run");
  // A missing root gives the same access error as an unreadable subdirectory.
  EXPECT_EQ(acq.total_size().error(),
            zoviveve::AcquisitionError::access("failed to read acquisition"));
}

TEST(AcquisitionDir, MoveNeverReplacesTheDestination) {
  // fallback picks the path the trace calls the placeholder fallback instead of renameat2; both
  // must refuse every existing destination with EEXIST.
  for (bool fallback : {false, true}) {
    SCOPED_TRACE(fallback ? "placeholder fallback" : "renameat2");
    TempDir dir;
    std::filesystem::create_directory(dir / "empty");
    std::filesystem::create_directory(dir / "full");
    write_bytes(dir / "full" / "x", bytes("x"));
    write_bytes(dir / "file", bytes("f"));
    auto acq = *Acquisition::create(dir / "run", sample_metadata());
    write_chunk(acq, 0, 2);
    // The destinations are an empty directory, a full one, a file and the source itself. A plain
    // rename would replace the empty directory, but here all four must give EEXIST.
    for (const char* dest : {"empty", "full", "file", "run"}) {
      SCOPED_TRACE(dest);
      EXPECT_EQ(util::detail::rename_no_replace(dir / "run", dir / dest, fallback), EEXIST);
      auto moved = acq;
      // move_to takes no fallback flag, so it is checked only in the renameat2 pass.
      if (!fallback) {
        EXPECT_EQ(moved.move_to(dir / dest).error(), Kind::AlreadyExists);
      }
      // A failed move keeps the handle's path unchanged.
      EXPECT_EQ(moved.path(), dir / "run");
    }
    EXPECT_TRUE(std::filesystem::is_empty(dir / "empty"));
    EXPECT_EQ(read_bytes(dir / "full" / "x"), bytes("x"));
    EXPECT_EQ(read_bytes(dir / "file"), bytes("f"));
    EXPECT_EQ(acq.len(), 2u);
    EXPECT_EQ(util::detail::rename_no_replace(dir / "run", dir / "elsewhere", fallback), 0);
    EXPECT_EQ(util::detail::rename_no_replace(dir / "elsewhere", dir / "run", fallback), 0);
    // Failures other than an existing destination leave no placeholder behind.
    EXPECT_EQ(util::detail::rename_no_replace(dir / "run", dir / "run" / "inside", fallback),
              EINVAL);
    EXPECT_FALSE(std::filesystem::exists(dir / "run" / "inside"));
    EXPECT_TRUE(std::filesystem::exists(dir / "run" / "metadata.yml"));
  }
}

TEST(AcquisitionDir, MoveRenamesAndLogs) {
  TempDir dir;
  auto acq = *Acquisition::create(dir / "run", sample_metadata());
  write_chunk(acq, 0, 2);
  logging::Capture capture("zoviveve::acquisition");
  ASSERT_TRUE(acq.move_to(dir / "renamed"));
  EXPECT_EQ(acq.path(), dir / "renamed");
  // Events are read through the new path after the move.
  EXPECT_EQ(acq.get(1), pattern(40, 1));
  EXPECT_FALSE(std::filesystem::exists(dir / "run"));
  auto moved = capture.find("Moved acquisition");
  ASSERT_EQ(moved.size(), 1u);
  EXPECT_EQ(moved[0].message, "Moved acquisition from " + logging::debug_path(dir / "run") +
                                  " to " + logging::debug_path(dir / "renamed"));
  EXPECT_EQ(moved[0].level, logging::Level::Info);

  // Into a missing parent: Unknown, logged with the I/O error's debug form.
  EXPECT_EQ(acq.move_to(dir / "no" / "such").error(), Kind::Unknown);
  auto failed = capture.find("Failed to move acquisition");
  ASSERT_EQ(failed.size(), 1u);
  EXPECT_EQ(failed[0].message,
            "Failed to move acquisition from " + logging::debug_path(dir / "renamed") + " to " +
                logging::debug_path(dir / "no" / "such") +
                " due to Os { code: 2, kind: NotFound, message: \"No such file or directory\" }");
  EXPECT_EQ(failed[0].level, logging::Level::Error);
  // The failed move leaves the handle at its last good path.
  EXPECT_EQ(acq.path(), dir / "renamed");

  // No longer an acquisition.
  std::filesystem::remove(dir / "renamed" / "metadata.yml");
  EXPECT_EQ(acq.move_to(dir / "again").error(), Kind::InvalidPath);
}

TEST(AcquisitionListing, BlockingAndAsyncAgree) {
  TempDir dir;
  // 45 entries: acquisitions, plain directories and files, in whatever order
  // the directory lists them.
  std::vector<std::filesystem::path> expected_acqs;
  for (int i = 0; i < 45; ++i) {
    auto p = dir / ("e" + std::to_string(i));
    // Every third entry starting with e1 is an acquisition, 15 of the 45.
    if (i % 3 == 0) {
      write_bytes(p, bytes("file"));
    } else if (i % 3 == 1) {
      ASSERT_TRUE(Acquisition::create(p, sample_metadata()).has_value());
    } else {
      std::filesystem::create_directory(p);
    }
  }
  std::vector<std::filesystem::path> listing;
  // The expected order is the directory's own listing order filtered with is_acquisition, so the
  // test does not depend on how the filesystem orders entries.
  for (const auto& e : std::filesystem::directory_iterator(dir.path())) listing.push_back(e.path());
  for (const auto& p : listing)
    if (util::is_acquisition(p)) expected_acqs.push_back(p);
  ASSERT_EQ(expected_acqs.size(), 15u);

  auto blocking = util::list_acquisitions(dir.path());
  std::vector<std::filesystem::path> got;
  for (const auto& a : blocking) got.push_back(a.path());
  EXPECT_EQ(got, expected_acqs);  // listing order kept, nothing sorted

  // group_paths splits the 45 entry paths into groups of 20, 20 and 5.
  auto groups = util::group_paths(util::list_entry_paths(dir.path()));
  ASSERT_EQ(groups.size(), 3u);
  EXPECT_EQ(groups[0].size(), 20u);
  EXPECT_EQ(groups[1].size(), 20u);
  EXPECT_EQ(groups[2].size(), 5u);

  boost::asio::io_context io;
  boost::asio::thread_pool pool(4);
  // The coroutine runs on io and is given the pool's executor. use_future lets this thread block
  // on its result once io.run returns.
  auto fut = boost::asio::co_spawn(
      io, util::list_acquisitions_async(dir.path(), pool.get_executor()), boost::asio::use_future);
  io.run();
  auto async_result = fut.get();
  // The result equals the blocking list, so the async form keeps the listing order too.
  EXPECT_EQ(async_result, blocking);

  // Unreadable roots give empty lists in both forms.
  EXPECT_TRUE(util::list_acquisitions(dir / "missing").empty());
  auto fut2 =
      boost::asio::co_spawn(io, util::list_acquisitions_async(dir / "missing", pool.get_executor()),
                            boost::asio::use_future);
  // io.run returned after running out of work, and a stopped io_context does not run again until
  // it is restarted.
  io.restart();
  io.run();
  EXPECT_TRUE(fut2.get().empty());
  // join waits for the pool's threads to finish before the pool is destroyed.
  pool.join();
}

}  // namespace
