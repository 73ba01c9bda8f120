#include <gtest/gtest.h>

#include <unistd.h>
#include <cerrno>
#include <climits>
#include <span>

#include "fault_fs.hpp"
#include "src/acquisition/store/chunk.hpp"
#include "src/logging/log.hpp"
#include "temp_dir.hpp"

using namespace zoviveve::acquisition::chunk;
using zoviveve::AcquisitionError;
using Kind = zoviveve::AcquisitionError::Kind;
using test_support::bytes;
using test_support::FaultFs;
using test_support::pattern;
using test_support::read_bytes;
using test_support::TempDir;
using test_support::write_bytes;

namespace {

std::uint32_t le32(const std::vector<std::uint8_t>& v, std::size_t at) {
  return std::uint32_t{v[at]} | std::uint32_t{v[at + 1]} << 8 | std::uint32_t{v[at + 2]} << 16 |
         std::uint32_t{v[at + 3]} << 24;
}

std::vector<IndexEntry> read_index(const std::filesystem::path& p) {
  auto raw = read_bytes(p);
  std::vector<IndexEntry> out;
  for (std::size_t i = 0; i + 8 <= raw.size(); i += 8)
    out.push_back({le32(raw, i), le32(raw, i + 4)});
  return out;
}

using Events = std::vector<std::vector<std::uint8_t>>;

// Whatever the index of `r` holds now is readable, byte for byte, and is the
// start of `events`.
void expect_readable_prefix(const ReadChunkFile& r, const Events& events) {
  auto count = r.event_count();
  ASSERT_TRUE(count.has_value());
  ASSERT_LE(*count, events.size());
  for (std::uint64_t i = 0; i < *count; ++i) {
    auto got = r.get(i);
    ASSERT_TRUE(got.has_value()) << i;
    ASSERT_EQ(*got, events[i]) << "event " << i << " of " << *count;
  }
}

// Chunk 0 of `dir` holds exactly `events`, in order: every record on disk
// points at the bytes of one of them, no torn record ends the index, and the
// .bin ends where the last one ends.
void expect_chunk_holds(const std::filesystem::path& dir,
                        std::span<const std::vector<std::uint8_t>> events) {
  auto r = ReadChunkFile::open_with_index(dir, 0);
  ASSERT_TRUE(r.has_value());
  ASSERT_EQ(*r->event_count(), events.size());
  EXPECT_EQ(std::filesystem::file_size(dir / "0.idx"), events.size() * 8);
  for (std::uint64_t i = 0; i < events.size(); ++i) ASSERT_EQ(r->get(i), events[i]) << i;
  auto last = *r->entry(events.size() - 1);
  EXPECT_EQ(std::filesystem::file_size(dir / "0.bin"), std::uint64_t{last.offset} + last.length);
}

TEST(ChunkFiles, ByteExactLayout) {
  TempDir dir;
  const std::string meta = "params: x\n";
  const auto e1 = bytes("hello");
  const auto e2 = std::vector<std::uint8_t>{};
  const auto e3 = pattern(300, 3);
  {
    auto w = WriteChunkFileBuilder().metadata(meta).open(dir.path(), 0);
    ASSERT_TRUE(w.has_value()) << w.error().debug();
    EXPECT_EQ(w->last_event_offset(), 8 + meta.size());
    ASSERT_TRUE(w->write(e1));
    ASSERT_TRUE(w->write(e2));
    ASSERT_TRUE(w->write(e3));
    // Allocated to the capacity while open.
    EXPECT_EQ(std::filesystem::file_size(dir / "0.bin"), CHUNK_CAPACITY);
  }
  auto bin = read_bytes(dir / "0.bin");
  const std::size_t L = meta.size();
  ASSERT_EQ(bin.size(), 8 + L + e1.size() + e2.size() + e3.size());
  EXPECT_EQ(le32(bin, 0), 1u);
  EXPECT_EQ(le32(bin, 4), L);
  EXPECT_EQ(std::string(bin.begin() + 8, bin.begin() + 8 + static_cast<long>(L)), meta);
  EXPECT_TRUE(std::equal(e1.begin(), e1.end(), bin.begin() + 8 + static_cast<long>(L)));
  EXPECT_TRUE(std::equal(e3.begin(), e3.end(), bin.end() - static_cast<long>(e3.size())));

  auto idx = read_index(dir / "0.idx");
  ASSERT_EQ(std::filesystem::file_size(dir / "0.idx"), 24u);
  std::vector<IndexEntry> expected = {{static_cast<std::uint32_t>(8 + L), 5},
                                      {static_cast<std::uint32_t>(8 + L + 5), 0},
                                      {static_cast<std::uint32_t>(8 + L + 5), 300}};
  EXPECT_EQ(idx, expected);

  auto r = ReadChunkFile::open_with_index(dir.path(), 0);
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->event_count(), 3u);
  EXPECT_EQ(r->get(0), e1);
  EXPECT_EQ(r->get(1), e2);
  EXPECT_EQ(r->get(2), e3);
  EXPECT_EQ(r->get(3).error(), Kind::IndexOutOfBounds);
}

TEST(ChunkFiles, HeaderAndEncodings) {
  ChunkHeader h{1, 0x01020304};
  auto hb = h.to_bytes();
  EXPECT_EQ(hb, (std::array<std::uint8_t, 8>{1, 0, 0, 0, 4, 3, 2, 1}));
  EXPECT_EQ(ChunkHeader::from_bytes(hb.data()).metadata_len, 0x01020304u);
  IndexEntry e{0xAABBCCDD, 7};
  auto eb = e.to_bytes();
  EXPECT_EQ(eb, (std::array<std::uint8_t, 8>{0xDD, 0xCC, 0xBB, 0xAA, 7, 0, 0, 0}));
  EXPECT_EQ(IndexEntry::from_bytes(eb.data()), e);
  EXPECT_EQ(CHUNK_CAPACITY, 0x1DCD6500u);
  WriteChunkFileBuilder b;
  EXPECT_EQ(b.capacity(), CHUNK_CAPACITY);
  EXPECT_EQ(b.buffering(), static_cast<std::uint64_t>(::sysconf(_SC_PAGESIZE)) * 256);
  EXPECT_FALSE(b.metadata().has_value());
}

TEST(ChunkFiles, WriterStateErrors) {
  TempDir dir;
  auto w = WriteChunkFileBuilder().open(dir.path(), 0);
  ASSERT_TRUE(w.has_value());
  EXPECT_EQ(w->write(bytes("x")).error(), Kind::MetadataMissing);
  EXPECT_EQ(w->last_event_offset(), 0u);
  ASSERT_TRUE(w->write_metadata(std::string_view("abc")));
  EXPECT_EQ(w->write_metadata(std::string_view("abc")).error(), Kind::MetadataAlreadyWritten);
  EXPECT_EQ(w->last_event_offset(), 11u);
  EXPECT_EQ(WriteChunkFileBuilder().open(dir / "missing", 0).error(), Kind::InvalidPath);
  EXPECT_EQ(ReadChunkFile::open_with_index(dir.path(), 5).error(), Kind::InvalidPath);
}

TEST(ChunkFiles, CapacityRefusedAtExactlyTheLimit) {
  TempDir dir;
  auto w = WriteChunkFileBuilder().metadata(std::string_view("")).capacity(100).open(dir.path(), 0);
  ASSERT_TRUE(w.has_value());
  // Header is 8 bytes: an event ending at 100 is refused, one ending at 99 taken.
  EXPECT_EQ(w->write(pattern(92, 1)).error(), Kind::FullChunk);
  EXPECT_EQ(w->last_event_offset(), 8u);
  EXPECT_EQ(w->unwritten_amount(), 0u);
  ASSERT_TRUE(w->write(pattern(91, 1)));
  EXPECT_EQ(w->last_event_offset(), 99u);
  EXPECT_EQ(w->write(bytes("x")).error(), Kind::FullChunk);
  ASSERT_TRUE(w->write(bytes("")));  // ends at 99: taken
  ASSERT_TRUE(w->truncate());
  EXPECT_EQ(std::filesystem::file_size(dir / "0.bin"), 99u);
  EXPECT_EQ(read_index(dir / "0.idx").size(), 2u);
}

TEST(ChunkFiles, OffsetsNeverExceed32Bits) {
  TempDir dir;
  // A capacity beyond 2^32 must not let offsets wrap around.
  auto w = WriteChunkFileBuilder()
               .metadata(std::string_view(""))
               .capacity(std::uint64_t{1} << 40)
               .open(dir.path(), 0);
  ASSERT_TRUE(w.has_value());
  // A 4 GiB event is refused by its size alone; its bytes are never read.
  std::span<const std::uint8_t> fake(reinterpret_cast<const std::uint8_t*>(&w),
                                     (std::uint64_t{1} << 32));
  EXPECT_EQ(w->write(fake).error(), Kind::FullChunk);
  EXPECT_EQ(w->last_event_offset(), 8u);
}

TEST(ChunkFiles, TruncateCutsToWrittenLengthAndWritingContinues) {
  TempDir dir;
  auto w = WriteChunkFileBuilder()
               .metadata(std::string_view("meta"))
               .capacity(1 << 20)
               .open(dir.path(), 0);
  ASSERT_TRUE(w.has_value());
  ASSERT_TRUE(w->write(pattern(10, 1)));
  ASSERT_TRUE(w->truncate());
  EXPECT_EQ(std::filesystem::file_size(dir / "0.bin"), 8u + 4 + 10);
  ASSERT_TRUE(w->write(pattern(20, 2)));
  EXPECT_TRUE(w->allocated());
  ASSERT_TRUE(w->truncate());
  EXPECT_EQ(std::filesystem::file_size(dir / "0.bin"), 8u + 4 + 30);
  auto r = ReadChunkFile::open_with_index(dir.path(), 0);
  EXPECT_EQ(r->get(1), pattern(20, 2));
}

TEST(ChunkFiles, MovingAWriterHandsOverItsFilesAndBufferedEvents) {
  TempDir dir;
  const WriteChunkFileBuilder builder =
      WriteChunkFileBuilder().metadata(std::string_view("m")).capacity(1 << 20);
  auto first = builder.open(dir.path(), 0);
  ASSERT_TRUE(first.has_value());
  for (std::uint32_t i = 0; i < 3; ++i) ASSERT_TRUE(first->write(pattern(100, i)));
  {
    WriteChunkFile moved(std::move(*first));  // the three events are still buffered
    ASSERT_TRUE(moved.write(pattern(100, 3)));
    auto other = builder.open(dir.path(), 1);
    ASSERT_TRUE(other.has_value());
    ASSERT_TRUE(other->finalize());  // assignment does not finalize what it replaces
    *other = std::move(moved);
  }  // `other`, now holding chunk 0, finalizes it; the moved-from writers do nothing
  first = std::unexpected(Kind::Unknown);
  auto r = ReadChunkFile::open_with_index(dir.path(), 0);
  ASSERT_TRUE(r.has_value());
  ASSERT_EQ(*r->event_count(), 4u);
  for (std::uint32_t i = 0; i < 4; ++i) EXPECT_EQ(r->get(i), pattern(100, i)) << i;
  EXPECT_EQ(std::filesystem::file_size(dir / "0.bin"), 8 + 1 + 4 * 100u);
  EXPECT_EQ(std::filesystem::file_size(dir / "1.bin"), 8 + 1u);
}

TEST(ChunkFiles, OpeningAnExistingChunkStartsItAfresh) {
  TempDir dir;
  {
    auto w = WriteChunkFileBuilder()
                 .metadata(std::string_view("m"))
                 .capacity(1 << 20)
                 .open(dir.path(), 0);
    for (int i = 0; i < 5; ++i) ASSERT_TRUE(w->write(pattern(50, i)));
  }
  {
    auto w = WriteChunkFileBuilder()
                 .metadata(std::string_view("m"))
                 .capacity(1 << 20)
                 .open(dir.path(), 0);
    ASSERT_TRUE(w->write(pattern(7, 9)));
  }
  auto r = ReadChunkFile::open_with_index(dir.path(), 0);
  EXPECT_EQ(r->event_count(), 1u);  // no stale records of the first writing
  EXPECT_EQ(r->get(0), pattern(7, 9));
  EXPECT_EQ(std::filesystem::file_size(dir / "0.bin"), 8u + 1 + 7);
}

TEST(ChunkFiles, AllocationLoggedOncePerChunkWithCapacityInMegabytes) {
  TempDir dir;
  logging::Capture capture("zoviveve::acquisition::chunk");
  {
    auto w = WriteChunkFileBuilder().metadata(std::string_view("m")).open(dir.path(), 0);
    ASSERT_TRUE(w->write(bytes("a")));
    ASSERT_TRUE(w->write(bytes("b")));
  }
  auto lines = capture.find("Allocating chunk");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].message, "Allocating chunk with capacity 500 MB");
  EXPECT_EQ(lines[0].level, logging::Level::Debug);
  EXPECT_EQ(lines[0].target, "zoviveve::acquisition::chunk");
  EXPECT_EQ(lines[0].spans, std::vector<std::string>{"allocate"});
  EXPECT_NE(
      lines[0].span_fields.find("self=WriteChunkFile { allocated: false, bin_file: File { fd: "),
      std::string::npos)
      << lines[0].span_fields;
  EXPECT_NE(
      lines[0].span_fields.find("capacity: 500000000, last_event_offset: 9, unwritten_amount: 0 }"),
      std::string::npos)
      << lines[0].span_fields;
  auto fin = capture.find("Finalizing chunk");
  ASSERT_EQ(fin.size(), 1u);  // the drop
  EXPECT_EQ(fin[0].spans, std::vector<std::string>{"truncate"});
  EXPECT_NE(fin[0].span_fields.find("last_event_offset: 11, unwritten_amount: 2 }"),
            std::string::npos)
      << fin[0].span_fields;
}

TEST(ChunkFiles, ReadingOutOfBounds) {
  TempDir dir;
  {
    auto w = WriteChunkFileBuilder()
                 .metadata(std::string_view("m"))
                 .capacity(1 << 20)
                 .open(dir.path(), 0);
    for (int i = 0; i < 3; ++i) ASSERT_TRUE(w->write(pattern(100, i)));
  }
  auto r = ReadChunkFile::open_with_index(dir.path(), 0);
  ASSERT_TRUE(r.has_value());
  for (std::uint64_t index : {std::uint64_t{3}, std::uint64_t{1} << 61,
                              (std::uint64_t{1} << 61) + 1, UINT64_MAX / 8, UINT64_MAX}) {
    SCOPED_TRACE(index);
    EXPECT_EQ(r->get(index).error(), Kind::IndexOutOfBounds);
  }
  EXPECT_EQ(r->get(0), pattern(100, 0));

  // The .bin shorter than its index claims (a crash, a copy cut short, or a
  // file shrinking under a reader): a clean error, never a fault.
  ::truncate((dir / "0.bin").c_str(), 8 + 1 + 150);
  EXPECT_EQ(r->get(0), pattern(100, 0));
  EXPECT_EQ(r->get(1).error(), Kind::IndexOutOfBounds);
  EXPECT_EQ(r->get(2).error(), Kind::IndexOutOfBounds);

  // Records pointing far outside the file, and a torn last record.
  auto idx = read_bytes(dir / "0.idx");
  auto far = IndexEntry{0xFFFFFFFF, 0xFFFFFFFF}.to_bytes();
  idx.insert(idx.end(), far.begin(), far.end());
  idx.insert(idx.end(), {1, 2, 3});
  write_bytes(dir / "0.idx", idx);
  EXPECT_EQ(r->event_count(), 4u);
  EXPECT_EQ(r->get(3).error(), Kind::IndexOutOfBounds);
  EXPECT_EQ(r->get(4).error(), Kind::IndexOutOfBounds);
}

TEST(ChunkFiles, EmptyIndexHoldsNoEvents) {
  TempDir dir;
  write_bytes(dir / "0.bin", {});
  write_bytes(dir / "0.idx", {});
  auto r = ReadChunkFile::open_with_index(dir.path(), 0);
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->event_count(), 0u);
  EXPECT_EQ(r->get(0).error(), Kind::IndexOutOfBounds);
}

TEST(ChunkWriterDataPath, RecordsReachTheIndexOnlyAfterTheirBytes) {
  TempDir dir;
  auto w = WriteChunkFileBuilder()
               .metadata(std::string_view("m"))
               .capacity(1 << 22)
               .buffering(8192)
               .open(dir.path(), 0);
  ASSERT_TRUE(w.has_value());
  auto r = ReadChunkFile::open_with_index(dir.path(), 0);
  ASSERT_TRUE(r.has_value());
  // Mixed sizes: small ones go through the buffer, large ones straight to disk.
  const std::size_t sizes[] = {64, 1000, 3, 8192, 5000, 64, 20000, 1, 4096, 4097, 0, 700};
  Events written;
  for (int round = 0; round < 20; ++round) {
    for (std::size_t s : sizes) {
      written.push_back(pattern(s, static_cast<std::uint32_t>(written.size())));
      ASSERT_TRUE(w->write(written.back()));
      ASSERT_NO_FATAL_FAILURE(expect_readable_prefix(*r, written));
      ASSERT_LE(w->unwritten_amount(), w->buffer_capacity());
    }
  }
  // Buffered events are not indexed yet; a flush makes them visible.
  ASSERT_TRUE(w->write(bytes("tail")));
  written.push_back(bytes("tail"));
  EXPECT_LT(*r->event_count(), written.size());
  ASSERT_TRUE(w->flush());
  EXPECT_EQ(*r->event_count(), written.size());
  EXPECT_EQ(r->get(written.size() - 1), bytes("tail"));
}

TEST(ChunkWriterDataPath, EmptyEventsDoNotPileUpInMemory) {
  TempDir dir;
  auto w = WriteChunkFileBuilder()
               .metadata(std::string_view("m"))
               .capacity(1 << 20)
               .buffering(8192)
               .open(dir.path(), 0);
  ASSERT_TRUE(w.has_value());
  // Events of no bytes never fill the buffer; their records still go out in
  // bounded batches.
  for (int i = 0; i < 5000; ++i) ASSERT_TRUE(w->write(std::span<const std::uint8_t>()));
  EXPECT_GE(std::filesystem::file_size(dir / "0.idx"), 4096u * 8);
  ASSERT_TRUE(w->truncate());
  auto r = ReadChunkFile::open_with_index(dir.path(), 0);
  EXPECT_EQ(r->event_count(), 5000u);
  EXPECT_EQ(r->get(4999), std::vector<std::uint8_t>{});
}

// Chunk 0 of `dir` with a small write buffer, written through `fs`.
std::expected<WriteChunkFile, AcquisitionError> open_small_buffered(const TempDir& dir,
                                                                    FaultFs& fs) {
  return WriteChunkFileBuilder()
      .metadata(std::string_view("m"))
      .capacity(1 << 22)
      .buffering(8192)
      .file_system(fs)
      .open(dir.path(), 0);
}

// Writes patterned events of `size` bytes, numbered from `next` on, until
// `refusals` of them were refused (each a WriteError) or number `limit` is
// reached; the accepted ones go to `accepted`. The refusals met; `next` ends
// after the last event tried.
int write_until_refused(WriteChunkFile& w, std::size_t size, std::uint32_t& next,
                        std::uint32_t limit, int refusals, Events& accepted) {
  int refused = 0;
  for (; next < limit && refused < refusals; ++next) {
    auto ev = pattern(size, next);
    if (auto res = w.write(ev)) {
      accepted.push_back(ev);
    } else {
      EXPECT_EQ(res.error(), Kind::WriteError);
      ++refused;
    }
  }
  return refused;
}

TEST(ChunkWriterDataPath, DiskFullAtTheEndLeavesFilesInAgreement) {
  struct Case {
    const char* name;
    const char* file;     // the file whose writes fail
    std::int64_t budget;  // bytes it takes after the first event
    std::size_t event_size;
    bool heal_before_truncate;
    bool truncate_ok;  // nothing left to write: the refused event was never taken
    std::size_t kept;  // events in the chunk at the end; 0: every accepted one
  };
  // Without healing, the chunk keeps exactly the events that are whole on
  // disk with whole records: the first one, then budget / event size for the
  // .bin (the last of them ends exactly where the short write stopped), or
  // the whole records of the .idx budget.
  const Case cases[] = {
      {"buffer flush fails at once", ".bin", 0, 100, false, false, 1},
      {"buffer flush is cut short", ".bin", 5000, 100, false, false, 1 + 50},
      {"direct write of a large event fails", ".bin", 10000, 9000, false, true, 1 + 1},
      {"disk recovers before truncate", ".bin", 3000, 100, true, true, 0},
      {"index write is cut inside a record", ".idx", 8 * 10 + 4, 200, false, false, 1 + 10},
      {"index recovers before truncate", ".idx", 8 * 10 + 4, 200, true, true, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    std::vector<std::vector<std::uint8_t>> accepted;
    {
      // The fault outlives the writer, so its final truncate meets it too.
      FaultFs fault(c.file);
      auto w = open_small_buffered(dir, fault);
      ASSERT_TRUE(w.has_value());
      accepted.push_back(pattern(c.event_size, 0));
      ASSERT_TRUE(w->write(accepted.back()));
      ASSERT_TRUE(w->flush());
      fault.budget = c.budget;
      std::uint32_t next = 1;
      ASSERT_EQ(write_until_refused(*w, c.event_size, next, 1000, 1, accepted), 1);
      if (c.heal_before_truncate) fault.heal();
      EXPECT_EQ(w->truncate().has_value(), c.truncate_ok);
    }
    ASSERT_LE(c.kept, accepted.size());
    expect_chunk_holds(dir.path(),
                       std::span(accepted).first(c.kept != 0 ? c.kept : accepted.size()));
  }
}

TEST(ChunkWriterDataPath, RefusedWritesKeepTheChunkAndResumeWhenTheDiskRecovers) {
  struct Case {
    const char* name;
    const char* file;     // the file whose writes fail
    std::int64_t budget;  // bytes it still takes before failing
    std::size_t event_size;
    bool kept;  // accepted events wait in memory for the disk
  };
  const Case cases[] = {
      {"buffer flush fails at once", ".bin", 0, 100, true},
      {"buffer flush is cut short", ".bin", 5000, 100, true},
      {"direct write of large events", ".bin", 10000, 9000, false},
      {"index write is cut inside a record", ".idx", 8 * 10 + 4, 200, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    std::vector<std::vector<std::uint8_t>> accepted;
    {
      FaultFs fault(c.file);
      auto w = open_small_buffered(dir, fault);
      ASSERT_TRUE(w.has_value());
      fault.budget = c.budget;
      std::uint32_t next = 0;
      // The disk stays full: events are refused (or kept in memory while the
      // buffer has room), and every retry of the flush fails again.
      ASSERT_EQ(write_until_refused(*w, c.event_size, next, 3000, 5, accepted), 5);
      EXPECT_FALSE(w->last_error().empty());
      EXPECT_EQ(w->last_error_code(), std::errc::no_space_on_device);
      EXPECT_EQ(w->has_unflushed(), c.kept);
      EXPECT_EQ(w->flush().has_value(), !c.kept);
      EXPECT_EQ(w->truncate().has_value(), !c.kept);
      // Space returns: the same chunk takes the kept events and new ones.
      fault.heal();
      ASSERT_TRUE(w->flush());
      for (std::uint32_t i = 0; i < 50; ++i, ++next) {
        accepted.push_back(pattern(c.event_size, next));
        ASSERT_TRUE(w->write(accepted.back()));
      }
    }
    // One chunk, every accepted event in order, the .bin cut at the last one.
    EXPECT_FALSE(std::filesystem::exists(dir / "1.bin"));
    expect_chunk_holds(dir.path(), accepted);
  }
}

// Runs of events that lie back to back in one buffer: a long one goes to the
// .bin straight from it, behind the buffered bytes. Whatever the disk does,
// the chunk then holds exactly the events taken, in order, each record after
// its bytes; a run the disk cuts short is taken up to its last whole event.
TEST(ChunkWriterDataPath, RunsOfEventsKeepOrderAndStopAtTheFirstEventNotOnDisk) {
  struct Case {
    const char* name;
    std::int64_t budget;  // bytes the .bin takes after the first steps; -1: all
    std::size_t event;    // bytes per event of the runs
    std::size_t count;    // events per run
  };
  // Each step writes one small event (buffered), then one run.
  const Case cases[] = {
      {"long runs, the disk takes all", -1, 1000, 80},
      {"short runs gather in the buffer", -1, 100, 5},
      {"runs of events of no bytes and of one", -1, 1, 200000},
      {"the disk cuts the buffered bytes short", 20, 1000, 80},
      {"the disk takes the buffered bytes only", 40, 1000, 80},
      {"the disk cuts a run short", 30 * 1000 + 500, 1000, 80},
      {"the disk cuts a later run short", 100 * 1000, 1000, 80},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    std::vector<std::vector<std::uint8_t>> taken;
    bool refused = false;
    {
      FaultFs fault(c.budget < 0 ? "" : ".bin");
      WriteChunkFileBuilder builder;
      builder.metadata(std::string_view("m")).capacity(1 << 24).buffering(8192);
      // The operating system's files (pwritev) unless the disk is to fail.
      if (c.budget >= 0) builder.file_system(fault);
      auto w = builder.open(dir.path(), 0);
      ASSERT_TRUE(w.has_value());
      auto r = ReadChunkFile::open_with_index(dir.path(), 0);
      std::uint32_t seed = 0;
      for (int step = 0; step < 4 && !refused; ++step) {
        if (step == 2 && c.budget >= 0) fault.budget = c.budget;
        taken.push_back(pattern(40, seed++));
        ASSERT_TRUE(w->write(taken.back()));
        std::vector<std::uint8_t> run;
        std::vector<std::size_t> sizes;
        for (std::size_t k = 0; k < c.count; ++k) {
          // Alternate sizes, so that event boundaries fall anywhere.
          const std::size_t size = c.event == 1 ? k % 2 : c.event + k % 3;
          const auto e = pattern(size, seed++);
          run.insert(run.end(), e.begin(), e.end());
          sizes.push_back(size);
        }
        std::size_t done = 99;
        auto res = w->write_run(run, sizes, done);
        std::size_t at = 0;
        for (std::size_t k = 0; k < done; ++k) {
          taken.emplace_back(run.begin() + at, run.begin() + at + sizes[k]);
          at += sizes[k];
        }
        if (!res) {
          EXPECT_EQ(res.error(), Kind::WriteError);
          EXPECT_LT(done, c.count);
          refused = true;
        } else {
          EXPECT_EQ(done, c.count);
        }
        // Whatever the index holds is readable and in order.
        ASSERT_NO_FATAL_FAILURE(expect_readable_prefix(*r, taken));
      }
      EXPECT_EQ(refused, c.budget >= 0);
      if (refused) {
        // Space returns: what was taken reaches the disk, then more.
        fault.heal();
        ASSERT_TRUE(w->flush());
        taken.push_back(pattern(40, seed++));
        ASSERT_TRUE(w->write(taken.back()));
      }
      ASSERT_TRUE(w->truncate());
    }
    expect_chunk_holds(dir.path(), taken);
  }
}

// Both files and the directory that holds their entries: a new chunk
// survives a power cut only when its names are on disk too.
TEST(ChunkWriterDataPath, FinalizingSyncsBothFilesAndTheirDirectoryAfterTheirLastBytes) {
  struct Case {
    const char* name;
    bool explicit_finalize;
  };
  for (const auto& c : {Case{"finalize", true}, Case{"drop", false}}) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    FaultFs log;
    {
      auto w = WriteChunkFileBuilder()
                   .metadata(std::string_view("m"))
                   .file_system(log)
                   .open(dir.path(), 0);
      ASSERT_TRUE(w.has_value());
      for (std::uint32_t i = 0; i < 10; ++i) ASSERT_TRUE(w->write(pattern(100, i)));
      // A flush puts events on disk for readers; it does not sync.
      ASSERT_TRUE(w->flush());
      EXPECT_FALSE(log.synced_last(".bin"));
      EXPECT_FALSE(log.synced_directory_last(dir.path()));
      ASSERT_TRUE(w->write(pattern(100, 10)));
      if (c.explicit_finalize) {
        ASSERT_TRUE(w->finalize());
        EXPECT_TRUE(log.synced_last(".bin"));
        EXPECT_TRUE(log.synced_last(".idx"));
        EXPECT_TRUE(log.synced_directory_last(dir.path()));
      }
    }
    EXPECT_TRUE(log.synced_last(".bin"));
    EXPECT_TRUE(log.synced_last(".idx"));
    EXPECT_TRUE(log.synced_directory_last(dir.path()));
    auto r = ReadChunkFile::open_with_index(dir.path(), 0);
    EXPECT_EQ(*r->event_count(), 11u);
  }
  // With syncing turned off, nothing is synced.
  TempDir dir;
  FaultFs log;
  {
    auto w = WriteChunkFileBuilder()
                 .metadata(std::string_view("m"))
                 .sync(false)
                 .file_system(log)
                 .open(dir.path(), 0);
    ASSERT_TRUE(w.has_value());
    ASSERT_TRUE(w->write(pattern(100, 0)));
    ASSERT_TRUE(w->finalize());
  }
  for (const auto& op : log.ops) EXPECT_FALSE(op.starts_with("sync")) << op;
}

TEST(ChunkWriterDataPath, FailedMetadataWriteIsCreationError) {
  TempDir dir;
  FaultFs fault(".bin", 4);
  int os_error = 0;
  auto w = WriteChunkFileBuilder()
               .metadata(std::string_view("metadata"))
               .file_system(fault)
               .open(dir.path(), 0, &os_error);
  ASSERT_FALSE(w.has_value());
  EXPECT_EQ(w.error(), Kind::CreationError);
  EXPECT_EQ(w.error().cause(), std::errc::no_space_on_device);
  EXPECT_EQ(os_error, ENOSPC);
  // No half-made chunk is left behind to be counted.
  EXPECT_FALSE(std::filesystem::exists(dir / "0.bin"));
  EXPECT_FALSE(std::filesystem::exists(dir / "0.idx"));
}

}  // namespace
