/*
 * Tests EventReader, which numbers the events of an acquisition's chunk files as one running
 * sequence, against writers that keep appending, finishing chunks and starting new ones. Each test
 * builds an acquisition with make and fills chunks through open_chunk and write_events. Every read
 * is checked against event(n, k), so a misnumbered or torn event shows up as a byte mismatch. The
 * reader is built from a path, and the tests then rename, delete or swap that directory under it,
 * expecting len, chunk_count and get to follow what is on disk at each call. The last test also
 * counts entries of /proc/self/fd to bound how many files the reader keeps open.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>
#include <algorithm>
#include <atomic>
#include <random>
#include <thread>

#include "acquisition/acquisition/acquisition.hpp"
#include "acquisition/acquisition/chunk.hpp"
#include "acquisition/acquisition/reader.hpp"
#include "temp_dir.hpp"

using namespace zoviveve::acquisition;
using zoviveve::Metadata;
using Kind = zoviveve::AcquisitionError::Kind;
using test_support::pattern;
using test_support::TempDir;

namespace {

// Throwing turns a failed create into a test failure, so callers need not check the result.
Acquisition make(const std::filesystem::path& root) {
  Metadata md;
  md.params.model = "pelicv3";
  auto acq = Acquisition::create(root, md);
  if (!acq) throw std::runtime_error("create failed");
  return *acq;
}

// The writer buffers 8192 bytes, which is why write_events flushes before the reader is asked for
// anything.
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
  // Sizes cycle through 30..36 bytes (30 + k % 7), and the seed n * 1000 + k differs for every
  // event while k stays under 1000; for example, event(1, 3) is 33 bytes from seed 1003. An event
  // read from the wrong chunk or position therefore compares unequal.
  return pattern(30 + k % 7, static_cast<std::uint32_t>(n * 1000 + k));
}

// An ASSERT inside a void helper returns only from this helper, so a failed write is reported as a
// failure but the caller carries on.
void write_events(chunk::WriteChunkFile& w, std::uint64_t n, std::uint64_t from, std::uint64_t to) {
  for (std::uint64_t k = from; k < to; ++k) ASSERT_TRUE(w.write(event(n, k)));
  ASSERT_TRUE(w.flush());
}

void expect_out_of_bounds(EventReader& reader, std::uint64_t index) {
  auto r = reader.get(index);
  ASSERT_FALSE(r.has_value()) << index;
  EXPECT_EQ(r.error(), Kind::IndexOutOfBounds) << index;
}

TEST(EventReader, SeesEventsAppendedAfterItOpened) {
  TempDir dir;
  auto acq = make(dir / "run");
  // The reader opens on an empty acquisition and must still see chunks created after it.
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
  // Index 13 is chunk 1, event 3, because chunk 0 ended with 10 events (0..9) and so indices
  // 10..13 belong to chunk 1. Reading 13 before 9 and 10 checks that the reader recounts chunk 0
  // instead of keeping the 8 it last saw.
  EXPECT_EQ(reader.get(13), event(1, 3));
  EXPECT_EQ(reader.get(9), event(0, 9));
  EXPECT_EQ(reader.get(10), event(1, 0));
  EXPECT_EQ(reader.len(), 14u);
  EXPECT_EQ(reader.chunk_count(), 2u);
  // Index 14 is one past the end; after the next write it becomes readable, so the bound is taken
  // afresh on each call.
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

  // While the directory is renamed away, the reader reports nothing. Renaming it back restores
  // reads, so the reader must not keep reading through the old directory.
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
    // The events are seeded as chunk 7 so they differ from anything the first acquisition held. No
    // flush is called; the test relies on destroying w at the end of the block to leave them on
    // disk.
    for (std::uint64_t k = 0; k < 2; ++k) ASSERT_TRUE(w.write(event(7, k)));
  }
  std::filesystem::remove_all(dir / "run");
  std::filesystem::rename(dir / "other", dir / "run");
  // get(1) returns the replacement's second event and len is 2, not 3, so nothing counted from the
  // first directory survives.
  EXPECT_EQ(reader.get(1), event(7, 1));
  EXPECT_EQ(reader.len(), 2u);
  expect_out_of_bounds(reader, 2);

  // With the path gone altogether, reads fail as out of bounds rather than with another error
  // kind.
  std::filesystem::remove_all(dir / "run");
  expect_out_of_bounds(reader, 0);
  EXPECT_EQ(reader.len(), 0u);
}

// A writer that moves on to a new chunk every few events while the reader
// follows it: every event the reader finds has the number it was written as.
TEST(EventReader, FollowsAWriterAcrossChunks) {
  TempDir dir;
  auto acq = make(dir / "run");
  // 7 does not divide 3000, so chunks 0..428 are written and the last holds only 3000 - 428 * 7 =
  // 4 events, which checks the end of a partial chunk.
  constexpr std::uint64_t kEvents = 3000, kPerChunk = 7;
  std::atomic<bool> done{false};
  std::jthread writer([&] {  // joined however the test ends
    // Setting done from a destructor sets it even when an ASSERT returns early from the lambda.
    // Without it, a failed write would leave the reader loop waiting forever for events that never
    // come.
    struct MarkDone {
      std::atomic<bool>& done;
      ~MarkDone() { done = true; }
    } mark{done};
    for (std::uint64_t n = 0; n * kPerChunk < kEvents; ++n) {
      auto w = open_chunk(acq, n);
      for (std::uint64_t k = 0; k < kPerChunk && n * kPerChunk + k < kEvents; ++k) {
        ASSERT_TRUE(w.write(event(0, n * kPerChunk + k)));
        // Flushing after every event makes each one visible as soon as it is written, so the
        // reader races the writer one event at a time.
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
        // A fresh get is made here because the earlier miss may predate the writer finishing. Once
        // done is seen true, the event must be there.
        ASSERT_TRUE(reader.get(next).has_value()) << next;
      }
      std::this_thread::yield();
    }
  }
  writer.join();
  EXPECT_EQ(reader.len(), kEvents);
}

// The count includes the descriptor the iterator itself holds open, so only differences between
// two counts mean anything.
std::size_t open_descriptors() {
  std::size_t n = 0;
  for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/self/fd"))
    ++n;
  return n;
}

TEST(EventReader, ReadsManyChunksInAnyOrderWithBoundedOpenFiles) {
  TempDir dir;
  auto acq = make(dir / "run");
  // This is more chunks than MAX_OPEN_CHUNKS, so a reader that never closed chunk files would show
  // in the descriptor count below.
  const std::uint64_t chunks = EventReader::MAX_OPEN_CHUNKS + 8, per_chunk = 3;
  for (std::uint64_t n = 0; n < chunks; ++n) {
    auto w = open_chunk(acq, n);
    write_events(w, n, 0, per_chunk);
  }
  std::vector<std::uint64_t> order(chunks * per_chunk);
  for (std::uint64_t i = 0; i < order.size(); ++i) order[i] = i;
  // The fixed seed 5 gives the same order on every run. The shuffle makes consecutive reads jump
  // between chunks.
  std::shuffle(order.begin(), order.end(), std::mt19937(5));

  const std::size_t before = open_descriptors();
  EventReader reader(acq.path());
  for (int pass = 0; pass < 2; ++pass) {
    for (std::uint64_t i : order)
      ASSERT_EQ(reader.get(i), event(i / per_chunk, i % per_chunk)) << i;
  }
  EXPECT_EQ(reader.len(), chunks * per_chunk);
  // Two passes over every chunk give descriptors every chance to pile up, yet the allowed growth
  // depends only on MAX_OPEN_CHUNKS, not on the number of chunks.
  EXPECT_LE(open_descriptors(), before + 2 * (EventReader::MAX_OPEN_CHUNKS + 2));
}

}  // namespace
