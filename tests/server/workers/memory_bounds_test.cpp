// What the data path's queues and pools count: the memory their items really
// hold (buffer capacity, where the events lie, the item itself), not only the
// payload bytes, so that a flood of small events stays within the bounds set.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <utility>
#include <vector>

#include "src/server/workers/data_buffers.hpp"
#include "src/server/workers/events.hpp"
#include "src/server/workers/reader.hpp"
#include "src/server/workers/stream_cutter.hpp"

using namespace zodazive_zu::workers;
using Bytes = std::vector<std::uint8_t>;

namespace {

// A batch of `events` events of `size` bytes each, in a buffer with room
// for `capacity` bytes.
EventBatch batch_of(std::size_t events, std::size_t size, std::size_t capacity) {
  Bytes bytes;
  bytes.reserve(capacity);
  bytes.resize(events * size, 0x11);
  std::vector<EventBatch::Slice> slices;
  slices.reserve(events);
  for (std::size_t i = 0; i < events; ++i) slices.push_back({i * size, size});
  return EventBatch(std::move(bytes), std::move(slices));
}

// What such a batch holds in memory at least: its buffer and where its events lie.
std::size_t cost_of(std::size_t events, std::size_t capacity) {
  return capacity + events * sizeof(EventBatch::Slice);
}

}  // namespace

// A batch weighs what it holds: the room of its buffer, used or not, and
// the place of every event; so many small events weigh more than their bytes.
TEST(MemoryBounds, ABatchWeighsTheMemoryItHolds) {
  struct Case {
    const char* name;
    std::size_t events, size, capacity;
  };
  const Case cases[] = {
      {"many small events", 16384, 64, std::size_t{1} << 20},
      {"a buffer mostly unused", 1024, 64, std::size_t{1} << 20},
      {"one large event", 1, 100000, 100000},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const EventBatch b = batch_of(c.events, c.size, c.capacity);
    EXPECT_EQ(b.event_bytes(), c.events * c.size);
    EXPECT_GE(b.held_bytes(), cost_of(c.events, c.capacity));
    // Not much more either: the batch itself is a small fixed part.
    EXPECT_LE(b.held_bytes(), cost_of(c.events, c.capacity) + 1024);
  }
}

// The events queue refuses a batch once what it holds in memory would pass
// the bound, and a batch taken from the queue still counts until the writer
// is done with it: a writer that holds what it took while a new full queue
// builds up would hold twice the bound.
TEST(MemoryBounds, TheEventsQueueCountsWhatItsBatchesHoldUntilTheyAreDoneWith) {
  constexpr std::size_t BOUND = std::size_t{1} << 20;
  constexpr std::size_t EVENTS = 1024, SIZE = 64, CAPACITY = std::size_t{256} << 10;
  auto [tx, rx] = events_channel(BOUND);
  std::size_t accepted = 0;
  for (int i = 0; i < 16; ++i) accepted += tx.send(batch_of(EVENTS, SIZE, CAPACITY)) ? 1 : 0;
  EXPECT_GE(accepted, 1u);
  EXPECT_LE(accepted * cost_of(EVENTS, CAPACITY), BOUND);
  EXPECT_LE(rx.queued_bytes(), BOUND);

  {
    std::vector<EventBatch> taken = rx.drain();
    EXPECT_EQ(taken.size(), accepted);
    // Taken, not written yet: still in memory, still counted.
    EXPECT_FALSE(tx.send(batch_of(EVENTS, SIZE, CAPACITY)));
    EXPECT_GE(rx.queued_bytes(), accepted * cost_of(EVENTS, CAPACITY));
    rx.recycle(taken);
  }
  EXPECT_EQ(rx.queued_bytes(), 0u);
  EXPECT_TRUE(tx.send(batch_of(EVENTS, SIZE, CAPACITY)));
  {
    // Batches taken and dropped (no output, a stop) are no longer counted.
    (void)rx.drain();
  }
  EXPECT_EQ(rx.queued_bytes(), 0u);
  // And batches the queue still holds when it goes.
  for (int i = 0; i < 2; ++i) ASSERT_TRUE(tx.send(batch_of(EVENTS, SIZE, CAPACITY)));
}

// A message on the data channel weighs its buffer, used or not, and what
// the channel keeps for it; the mark of a gap or a new connection weighs
// nothing and always goes through. So the channel takes
// messages only as far as their buffers fit its bound: many one-byte ones,
// and few of the reader's gathered messages, whose buffers have room for a
// megabyte and more whatever they hold (here 64 KiB, into the server's bound).
TEST(MemoryBounds, TheDataChannelCountsEveryMessageItHolds) {
  EXPECT_EQ(message_bytes(mark_message(Mark::Gap)), 0u);
  EXPECT_GE(message_bytes(Bytes(1, 0x11)), 1 + sizeof(Bytes));

  struct Case {
    const char* name;
    std::size_t size, capacity, bound;
  };
  const Case cases[] = {
      {"one byte", 1, 1, std::size_t{64} << 10},
      {"64 KiB in a 1 MiB buffer", std::size_t{64} << 10, std::size_t{1} << 20, DATA_QUEUE_BYTES},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto [tx, rx] = data_channel(c.bound);
    auto message = [&] {
      Bytes m;
      m.reserve(c.capacity);
      m.resize(c.size, 0x11);
      return m;
    };
    const std::size_t weight = c.capacity + sizeof(Bytes);
    std::size_t accepted = 0;
    while (accepted <= 2 * (c.bound / weight) && tx.send(message())) ++accepted;
    EXPECT_GE(accepted, 1u);
    EXPECT_LE(accepted * weight, c.bound) << accepted << " messages taken";
    // It takes what fits: the weight of a message is its buffer and a little more.
    EXPECT_GE(accepted, c.bound / (weight + 1024));
    EXPECT_TRUE(tx.send(mark_message(Mark::Gap)));
  }
}

// The marks on the data channel are values of their own: a copy of a mark is
// the same mark, a message of bytes is none (an empty one neither), and a
// mark weighs nothing.
TEST(DataChannel, MarksAreValuesOfTheirOwn) {
  for (const Mark mark : {Mark::NewConnection, Mark::Gap}) {
    SCOPED_TRACE(mark == Mark::Gap ? "gap" : "new connection");
    const auto message = mark_message(mark);
    const auto copy = message;
    EXPECT_EQ(mark_of(copy), mark);
    EXPECT_EQ(message_bytes(copy), 0u);
  }
  EXPECT_EQ(mark_of(Bytes{}), std::nullopt);
  EXPECT_EQ(mark_of(Bytes(1, 0x11)), std::nullopt);
}

// The pool of recycled message buffers keeps a bounded number of bytes: the
// rest is freed, whatever comes back after a flood.
TEST(MemoryBounds, TheBufferPoolKeepsABoundedNumberOfBytes) {
  // Empty the pool (it is the process's).
  for (Bytes b = data_buffers::take(1); b.capacity() >= data_buffers::MIN_KEPT_BYTES;
       b = data_buffers::take(1)) {
  }
  // The buffers given back have room for a few bytes more than SIZE: a new
  // buffer that take() makes has room for SIZE exactly.
  constexpr std::size_t SIZE = std::size_t{4} << 20;
  for (std::size_t i = 1; i <= 32; ++i) {
    Bytes b;
    b.reserve(SIZE + i);
    b.resize(SIZE, 0x11);
    data_buffers::give_back(std::move(b));
  }
  std::size_t kept = 0;
  std::vector<Bytes> taken;
  for (int i = 0; i < 32; ++i) {
    taken.push_back(data_buffers::take(SIZE));
    if (taken.back().capacity() != SIZE) kept += taken.back().capacity();
  }
  EXPECT_GE(kept, SIZE);  // it still serves its purpose
  EXPECT_LE(kept, data_buffers::KEPT_BYTES);
}

// The packager's buffer, made as the packager makes it for a bound, holds no
// more memory than the bound and the message being appended, whichever way
// it cuts, however long a stream without stop words goes on.
TEST(MemoryBounds, ThePackagersBufferStaysWithinItsBound) {
  using packager::StreamCutter;
  constexpr std::size_t BOUND = std::size_t{1} << 20, MESSAGE = 4096;
  const PackagerConfig config{"vantorv3", {0xFA, 0xCE, 0xFE, 0xED}, {0x0A, 0x0B}};
  for (int way = 0; way < 3; ++way) {  // cut, cut_events, cut_message
    SCOPED_TRACE(way);
    StreamCutter cutter(config, StreamCutter::uncut_within(BOUND));
    std::size_t most = 0;
    for (std::size_t sent = 0; sent < 4 * BOUND; sent += MESSAGE) {
      Bytes message(MESSAGE, static_cast<std::uint8_t>(0x20 + sent / MESSAGE % 64));
      std::size_t dropped = 0;
      std::vector<Bytes> answers;
      std::vector<EventBatch> batches;
      if (way == 0) {
        cutter.append(message);
        (void)cutter.cut(dropped);
      } else if (way == 1) {
        cutter.append(message);
        batches.push_back(cutter.cut_events(answers, dropped));
      } else {
        (void)cutter.cut_message(std::move(message), answers, batches, dropped);
      }
      most = std::max(most, cutter.memory());
    }
    EXPECT_LE(most, BOUND + 3 * MESSAGE);
  }
}
