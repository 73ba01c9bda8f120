#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>
#include <algorithm>
#include <atomic>
#include <fstream>
#include <functional>
#include <iterator>
#include <optional>
#include <random>
#include <thread>

#include "src/acquisition/store/acquisition.hpp"
#include "src/acquisition/store/chunk.hpp"
#include "src/acquisition/store/reader.hpp"
#include "temp_dir.hpp"

using namespace zoviveve::acquisition;
using zoviveve::Metadata;
using Kind = zoviveve::AcquisitionError::Kind;
using test_support::pattern;
using test_support::TempDir;

namespace {

Acquisition make(const std::filesystem::path& root) {
  Metadata md;
  md.params.model = "pelicv3";
  auto acq = Acquisition::create(root, md);
  if (!acq) throw std::runtime_error("create failed");
  return *acq;
}

chunk::WriteChunkFile open_chunk(const Acquisition& acq, std::uint64_t n) {
  auto w = chunk::WriteChunkFileBuilder()
               .metadata(std::string_view("m"))
               .capacity(1 << 20)
               .buffering(8192)
               .open(acq.path(), n);
  if (!w) throw std::runtime_error("open failed");
  return std::move(*w);
}

// Event k of chunk n.
std::vector<std::uint8_t> event(std::uint64_t n, std::uint64_t k) {
  return pattern(30 + k % 7, static_cast<std::uint32_t>(n * 1000 + k));
}

void write_events(chunk::WriteChunkFile& w, std::uint64_t n, std::uint64_t from, std::uint64_t to) {
  for (std::uint64_t k = from; k < to; ++k) ASSERT_TRUE(w.write(event(n, k)));
  ASSERT_TRUE(w.flush());
}

void expect_out_of_bounds(const EventReader& reader, std::uint64_t index) {
  auto r = reader.get(index);
  ASSERT_FALSE(r.has_value()) << index;
  EXPECT_EQ(r.error(), Kind::IndexOutOfBounds) << index;
}

TEST(EventReader, SeesEventsAppendedAfterItOpened) {
  TempDir dir;
  auto acq = make(dir / "run");
  EventReader reader(acq.path());
  EXPECT_EQ(reader.len(), 0u);
  expect_out_of_bounds(reader, 0);

  auto w0 = open_chunk(acq, 0);
  write_events(w0, 0, 0, 5);
  EXPECT_EQ(reader.get(4), event(0, 4));
  write_events(w0, 0, 5, 8);
  EXPECT_EQ(reader.get(7), event(0, 7));
  EXPECT_EQ(reader.len(), 8u);

  // Two more events in chunk 0 that the reader never saw there, then chunk 0
  // is finished and chunk 1 starts: the numbering must include them.
  write_events(w0, 0, 8, 10);
  { auto done = std::move(w0); }
  auto w1 = open_chunk(acq, 1);
  write_events(w1, 1, 0, 4);
  EXPECT_EQ(reader.get(13), event(1, 3));
  EXPECT_EQ(reader.get(9), event(0, 9));
  EXPECT_EQ(reader.get(10), event(1, 0));
  EXPECT_EQ(reader.len(), 14u);
  EXPECT_EQ(reader.chunk_count(), 2u);
  expect_out_of_bounds(reader, 14);
  write_events(w1, 1, 4, 5);
  EXPECT_EQ(reader.get(14), event(1, 4));

  // A chunk cut shorter than its index claims answers an error, not bytes.
  ASSERT_EQ(::truncate((dir / "run" / "0.bin").c_str(), 8 + 1 + 30), 0);
  EXPECT_EQ(reader.get(0), event(0, 0));
  expect_out_of_bounds(reader, 1);
}

TEST(EventReader, FollowsThePathWhenTheAcquisitionIsMovedDeletedOrReplaced) {
  TempDir dir;
  auto acq = make(dir / "run");
  {
    auto w = open_chunk(acq, 0);
    write_events(w, 0, 0, 3);
  }
  EventReader reader(acq.path());
  ASSERT_EQ(reader.get(2), event(0, 2));

  std::filesystem::rename(dir / "run", dir / "moved");
  expect_out_of_bounds(reader, 0);
  EXPECT_EQ(reader.len(), 0u);
  EXPECT_EQ(reader.chunk_count(), 0u);
  std::filesystem::rename(dir / "moved", dir / "run");
  EXPECT_EQ(reader.get(1), event(0, 1));

  // Another acquisition under the same name is read from its own chunks.
  // (Made while the first still exists, so that it is surely another directory.)
  auto other = make(dir / "other");
  {
    auto w = open_chunk(other, 0);
    for (std::uint64_t k = 0; k < 2; ++k) ASSERT_TRUE(w.write(event(7, k)));
  }
  std::filesystem::remove_all(dir / "run");
  std::filesystem::rename(dir / "other", dir / "run");
  EXPECT_EQ(reader.get(1), event(7, 1));
  EXPECT_EQ(reader.len(), 2u);
  expect_out_of_bounds(reader, 2);

  std::filesystem::remove_all(dir / "run");
  expect_out_of_bounds(reader, 0);
  EXPECT_EQ(reader.len(), 0u);
}

// A writer that moves on to a new chunk every few events while the reader
// follows it: every event the reader finds has the number it was written as.
TEST(EventReader, FollowsAWriterAcrossChunks) {
  TempDir dir;
  auto acq = make(dir / "run");
  constexpr std::uint64_t kEvents = 3000, kPerChunk = 7;
  std::atomic<bool> done{false};
  std::jthread writer([&] {  // joined however the test ends
    struct MarkDone {
      std::atomic<bool>& done;
      ~MarkDone() { done = true; }
    } mark{done};
    for (std::uint64_t n = 0; n * kPerChunk < kEvents; ++n) {
      auto w = open_chunk(acq, n);
      for (std::uint64_t k = 0; k < kPerChunk && n * kPerChunk + k < kEvents; ++k) {
        ASSERT_TRUE(w.write(event(0, n * kPerChunk + k)));
        ASSERT_TRUE(w.flush());
      }
    }
  });
  EventReader reader(acq.path());
  std::uint64_t next = 0;
  while (next < kEvents) {
    auto ev = reader.get(next);
    if (ev) {
      ASSERT_EQ(*ev, event(0, next)) << next;
      ++next;
    } else {
      ASSERT_EQ(ev.error(), Kind::IndexOutOfBounds) << next;
      // Once the writer is done every event is on disk.
      if (done.load()) {
        ASSERT_TRUE(reader.get(next).has_value()) << next;
      }
      std::this_thread::yield();
    }
  }
  writer.join();
  EXPECT_EQ(reader.len(), kEvents);
}

// Descriptors of this process whose file lies under `dir` (deleted ones too).
std::size_t descriptors_into(const std::filesystem::path& dir) {
  std::size_t n = 0;
  const std::string prefix = dir.string() + "/";
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
    std::error_code ec;
    auto target = std::filesystem::read_symlink(entry.path(), ec);
    if (!ec && target.string().starts_with(prefix)) ++n;
  }
  return n;
}

TEST(EventReader, ReadsManyChunksInAnyOrderAndKeepsNoFileOpen) {
  TempDir dir;
  auto acq = make(dir / "run");
  const std::uint64_t chunks = 12, per_chunk = 3;
  for (std::uint64_t n = 0; n < chunks; ++n) {
    auto w = open_chunk(acq, n);
    write_events(w, n, 0, per_chunk);
  }
  std::vector<std::uint64_t> order(chunks * per_chunk);
  for (std::uint64_t i = 0; i < order.size(); ++i) order[i] = i;
  std::shuffle(order.begin(), order.end(), std::mt19937(5));

  EventReader reader(acq.path());
  for (int pass = 0; pass < 2; ++pass) {
    for (std::uint64_t i : order) {
      ASSERT_EQ(reader.get(i), event(i / per_chunk, i % per_chunk)) << i;
      ASSERT_EQ(descriptors_into(dir / "run"), 0u) << i;
    }
  }
  EXPECT_EQ(reader.len(), chunks * per_chunk);
  EXPECT_EQ(reader.chunk_count(), chunks);
  EXPECT_EQ(descriptors_into(dir / "run"), 0u);
}

// Readers of many acquisitions that all stay alive hold no files.
TEST(EventReader, ReadersOfManyAcquisitionsHoldNoFiles) {
  TempDir dir;
  std::vector<EventReader> readers;
  for (std::uint64_t k = 0; k < 20; ++k) {
    auto acq = make(dir / ("run" + std::to_string(k)));
    auto w = open_chunk(acq, 0);
    write_events(w, k, 0, 2);
    readers.emplace_back(acq.path());
  }
  for (std::uint64_t k = 0; k < readers.size(); ++k) {
    ASSERT_EQ(readers[k].get(1), event(k, 1)) << k;
    ASSERT_EQ(readers[k].len(), 2u) << k;
  }
  EXPECT_EQ(descriptors_into(dir.path()), 0u);
  EXPECT_EQ(readers[0].get(0), event(0, 0));
}

// Writes chunk 0 of a new acquisition `name` holding `count` events of seed
// `n`, to be copied over another acquisition's chunk.
std::filesystem::path source_chunk(const TempDir& dir, const char* name, std::uint64_t n,
                                   std::uint64_t count) {
  auto acq = make(dir / name);
  auto w = open_chunk(acq, 0);
  write_events(w, n, 0, count);
  return acq.path();
}

// As a copy tool or a sync does: a new file renamed over the old one.
void replace_file(const std::filesystem::path& from, const std::filesystem::path& to) {
  auto tmp = to.parent_path() / ".tmp";
  std::filesystem::copy_file(from, tmp, std::filesystem::copy_options::overwrite_existing);
  std::filesystem::rename(tmp, to);
}

// A chunk file replaced by another one is read from the new file at the next
// call; counts are taken afresh as well.
TEST(EventReader, ReplacedChunkFilesAreNeverReadFromTheOldFiles) {
  TempDir dir;
  const auto longer = source_chunk(dir, "longer", 5, 3);
  const auto shorter = source_chunk(dir, "shorter", 6, 1);
  const auto run = source_chunk(dir, "run", 0, 1);
  EventReader reader(run);
  ASSERT_EQ(reader.get(0), event(0, 0));

  struct Case {
    const char* name;
    std::filesystem::path from;
    std::uint64_t len;
    std::uint64_t seed;
  };
  for (const auto& c :
       {Case{"by a longer copy", longer, 3, 5}, Case{"by a shorter copy", shorter, 1, 6}}) {
    SCOPED_TRACE(c.name);
    replace_file(c.from / "0.bin", run / "0.bin");
    replace_file(c.from / "0.idx", run / "0.idx");
    EXPECT_EQ(reader.len(), c.len);
    for (std::uint64_t i = 0; i < c.len; ++i) EXPECT_EQ(reader.get(i), event(c.seed, i)) << i;
    expect_out_of_bounds(reader, c.len);
  }

  // Only the data file replaced, by one of the same length: its bytes are new.
  const auto e = *chunk::ReadChunkFile::open_with_index(run, 0)->entry(0);
  std::vector<char> bytes;
  {
    std::ifstream in(run / "0.bin", std::ios::binary);
    bytes.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }
  for (std::uint32_t k = 0; k < e.length; ++k) bytes[e.offset + k] ^= 0x5A;
  std::ofstream(dir / "changed.bin", std::ios::binary)
      .write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  replace_file(dir / "changed.bin", run / "0.bin");
  auto changed = event(6, 0);
  for (auto& b : changed) b ^= 0x5A;
  EXPECT_EQ(reader.get(0), changed);
  // Neither the old files nor the new ones stay open.
  EXPECT_EQ(descriptors_into(run), 0u);
}

}  // namespace

namespace {

// Appends `event` to chunk n in place, in the writer's order (bytes, then
// the record), without touching the directory's entries.
void append_in_place(const std::filesystem::path& dir, std::uint64_t n,
                     const std::vector<std::uint8_t>& event) {
  const auto bin = chunk::bin_path(dir, n);
  const auto offset = static_cast<std::uint32_t>(std::filesystem::file_size(bin));
  std::ofstream(bin, std::ios::binary | std::ios::app)
      .write(reinterpret_cast<const char*>(event.data()),
             static_cast<std::streamsize>(event.size()));
  const auto rec = chunk::IndexEntry{offset, static_cast<std::uint32_t>(event.size())}.to_bytes();
  std::ofstream(chunk::idx_path(dir, n), std::ios::binary | std::ios::app)
      .write(reinterpret_cast<const char*>(rec.data()), static_cast<std::streamsize>(rec.size()));
}

std::vector<std::uint8_t> file_bytes(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// What the files under `root` say, read without the reader: the chunks up to
// the first whose .bin or .idx is not a regular file, each holding .idx
// length / 8 events; an event is the .bin bytes its record names (none when
// they lie past the end of the .bin).
struct OnDisk {
  std::uint64_t chunks = 0;
  std::vector<std::optional<std::vector<std::uint8_t>>> events;
  // The records of every regular .idx in the directory, of chunks past a gap
  // too: how far an index could reach if the chunks did not end at the gap.
  std::uint64_t all_records = 0;
};

OnDisk read_directly(const std::filesystem::path& root) {
  OnDisk d;
  std::error_code listed;
  for (const auto& entry : std::filesystem::directory_iterator(root, listed)) {
    std::error_code ec;
    if (entry.path().extension() == ".idx" && entry.is_regular_file(ec))
      d.all_records += entry.file_size(ec) / chunk::IndexEntry::SIZE;
  }
  for (std::uint64_t n = 0;; ++n) {
    std::error_code ec;
    if (!std::filesystem::is_regular_file(chunk::bin_path(root, n), ec) ||
        !std::filesystem::is_regular_file(chunk::idx_path(root, n), ec))
      break;
    ++d.chunks;
    const auto bin = file_bytes(chunk::bin_path(root, n));
    const auto idx = file_bytes(chunk::idx_path(root, n));
    for (std::size_t k = 0; k + chunk::IndexEntry::SIZE <= idx.size();
         k += chunk::IndexEntry::SIZE) {
      const auto e = chunk::IndexEntry::from_bytes(idx.data() + k);
      if (std::uint64_t{e.offset} + e.length > bin.size())
        d.events.emplace_back();
      else
        d.events.emplace_back(
            std::vector<std::uint8_t>(bin.begin() + e.offset, bin.begin() + e.offset + e.length));
    }
  }
  return d;
}

void expect_as_on_disk(const EventReader& reader, const std::filesystem::path& root) {
  const OnDisk d = read_directly(root);
  ASSERT_EQ(reader.len(), d.events.size());
  ASSERT_EQ(reader.chunk_count(), d.chunks);
  for (std::uint64_t i = 0; i < d.events.size(); ++i) {
    if (d.events[i])
      ASSERT_EQ(reader.get(i), *d.events[i]) << i;
    else
      expect_out_of_bounds(reader, i);
  }
  // No index past the counted events finds one, not even of a chunk after a
  // gap.
  for (std::uint64_t i = d.events.size(); i <= std::max(d.all_records, d.events.size()); ++i)
    expect_out_of_bounds(reader, i);
}

}  // namespace

// One reader over a series of changes, each made behind its back: every
// kind of change, in the directory's entries, inside a file of an earlier
// chunk or through another name of that file, is seen at the next call.
TEST(EventReader, SeesEveryChangeAtTheNextCall) {
  TempDir dir;
  const auto run = source_chunk(dir, "run", 0, 3);
  {
    auto w = open_chunk(*Acquisition::open(run), 1);
    write_events(w, 1, 0, 2);
  }
  const auto spare = source_chunk(dir, "spare", 9, 4);
  std::filesystem::create_directory(dir / "elsewhere");
  struct Case {
    const char* name;
    std::function<void()> change;
  };
  const std::vector<Case> cases = {
      {"nothing", [] {}},
      {"an earlier chunk grows in place", [&] { append_in_place(run, 0, event(0, 3)); }},
      {"the last chunk grows in place", [&] { append_in_place(run, 1, event(1, 2)); }},
      {"an earlier index cut through a link in another directory",
       [&] {
         std::filesystem::create_hard_link(run / "0.idx", dir / "elsewhere" / "index");
         std::filesystem::resize_file(dir / "elsewhere" / "index", 3 * chunk::IndexEntry::SIZE);
       }},
      {"an earlier index cut in place",
       [&] { std::filesystem::resize_file(run / "0.idx", 2 * chunk::IndexEntry::SIZE); }},
      {"an earlier data file cut in place",
       [&] { std::filesystem::resize_file(run / "0.bin", 20); }},
      {"an earlier chunk replaced",
       [&] {
         replace_file(spare / "0.bin", run / "0.bin");
         replace_file(spare / "0.idx", run / "0.idx");
       }},
      {"an earlier index replaced alone",
       [&] {
         auto idx = file_bytes(run / "0.idx");
         std::rotate(idx.begin(), idx.begin() + chunk::IndexEntry::SIZE, idx.end());
         idx.resize(idx.size() - chunk::IndexEntry::SIZE);
         std::ofstream(dir / "index", std::ios::binary)
             .write(reinterpret_cast<const char*>(idx.data()),
                    static_cast<std::streamsize>(idx.size()));
         replace_file(dir / "index", run / "0.idx");
       }},
      {"a new chunk",
       [&] {
         replace_file(spare / "0.bin", run / "2.bin");
         replace_file(spare / "0.idx", run / "2.idx");
       }},
      {"a gap: an earlier data file deleted", [&] { std::filesystem::remove(run / "1.bin"); }},
      {"the gap filled", [&] { replace_file(spare / "0.bin", run / "1.bin"); }},
      {"the directory moved away", [&] { std::filesystem::rename(run, dir / "away"); }},
      {"and back", [&] { std::filesystem::rename(dir / "away", run); }},
      {"another directory under the path",
       [&] {
         std::filesystem::rename(run, dir / "old");
         std::filesystem::rename(spare, run);
       }},
      {"that one grows in place", [&] { append_in_place(run, 0, event(9, 4)); }},
      {"the directory deleted", [&] { std::filesystem::remove_all(run); }},
  };
  const EventReader reader(run);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    c.change();
    expect_as_on_disk(reader, run);
    EXPECT_EQ(descriptors_into(dir.path()), 0u);
  }
}
