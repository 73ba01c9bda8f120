/*
 * Tests the storage side in two ways: the writer loop runs directly on its own thread, and a
 * StorageWorker controller is driven through set_output, output and stop. Each test gets a fresh
 * temporary root holding an acquisition "acq", created in SetUp. SetUp also works out the chunk
 * header size, so expected file sizes can be written as header_ plus payload bytes. The checks
 * cover rollover at chunk capacity, trimming after an idle flush, refused output names, durability
 * on stop, and dropping events while no output is set.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <thread>

#include <unistd.h>

#include "acquisition/acquisition/acquisition.hpp"
#include "acquisition/acquisition/chunk.hpp"
#include "src/workers/storager.hpp"
#include "workers/support.hpp"

namespace fs = std::filesystem;
using namespace zodazive_zu;
using namespace zodazive_zu::workers;
using storager::Bytes;
using test_support::eventually;

namespace {

zoviveve::Metadata metadata() {
  zoviveve::Metadata m;
  m.params.model = "vantorv3";
  m.params.channels = 4;
  m.params.windows = 2;
  m.params.samples = 32;
  return m;
}

// Event `n` of `size` bytes: its number first, then a pattern of it.
Bytes event(std::uint32_t n, std::size_t size = 100) {
  // Fills a pattern first, then overwrites the first four bytes with n in little-endian order; for
  // n = 1 and size 100, bytes 0..3 are 1,0,0,0 and byte 4 is 35 (1*31+4). If size is below 4, only
  // that many bytes of n are written.
  Bytes e(size);
  for (std::size_t i = 0; i < size; ++i) e[i] = static_cast<std::uint8_t>(n * 31 + i);
  for (std::size_t i = 0; i < 4 && i < size; ++i) e[i] = static_cast<std::uint8_t>(n >> (8 * i));
  return e;
}

class StorageTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id and test name keep parallel test processes and different tests out of each
    // other's directories.
    root_ = fs::temp_directory_path() /
            ("zz-storager-" + std::to_string(::getpid()) + "-" +
             ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(root_);
    fs::create_directories(root_);
    auto acq = zoviveve::Acquisition::create(root_ / "acq", metadata());
    ASSERT_TRUE(acq) << acq.error().debug();
    acq_ = *acq;
    auto text = acq_->metadata_str();
    ASSERT_TRUE(text);
    // The header length the tests assume for every chunk: 8 bytes plus the metadata text; file
    // sizes below are compared against header_ plus event bytes.
    header_ = 8 + text->size();
  }
  void TearDown() override { fs::remove_all(root_); }

  // Every event of the acquisition, read back from disk.
  std::vector<Bytes> recorded() const {
    std::vector<Bytes> out;
    auto len = acq_->len();
    EXPECT_TRUE(len);
    // Checking len in the loop condition turns a failed len() into an empty result after the
    // EXPECT reports it.
    for (std::uint64_t i = 0; len && i < *len; ++i) {
      auto e = acq_->get(i);
      EXPECT_TRUE(e) << "event " << i;
      if (e) out.push_back(*e);
    }
    return out;
  }

  storager::Options small_chunks(std::uint64_t room) const {
    storager::Options o;
    // Capacity counts the header, so room is exactly the bytes left for events.
    o.chunk_capacity = header_ + room;
    return o;
  }

  fs::path root_;
  std::optional<zoviveve::Acquisition> acq_;
  std::uint64_t header_ = 0;
};

// Runs the writer loop on a thread of its own, as the storage worker does.
struct WriterThread {
  // The lambda copies the acquisition, receiver, options and the shared stop flag, so the thread
  // never reads members of this object.
  WriterThread(zoviveve::Acquisition acq, runtime::Receiver<Bytes> rx, storager::Options o)
      : thread([acq, rx, o, stop = stop] { storager::run_storager_impl(acq, rx, stop, o); }) {}
  ~WriterThread() { finish(); }
  // Sets the flag and then joins; the joinable check makes a second call from the destructor
  // harmless.
  void finish() {
    stop->store(true);
    if (thread.joinable()) thread.join();
  }
  // Declared before thread so it already exists when the thread's lambda copies it.
  std::shared_ptr<std::atomic<bool>> stop = std::make_shared<std::atomic<bool>>(false);
  std::thread thread;
};

}  // namespace

TEST_F(StorageTest, RollsOverAtCapacityWithEveryEventByteExact) {
  auto [tx, rx] = runtime::channel<Bytes>();
  std::vector<Bytes> sent;
  {
    // Room for two 100-byte events per chunk: a third would reach the capacity.
    WriterThread writer(*acq_, rx, small_chunks(250));
    for (std::uint32_t n = 0; n < 25; ++n) {
      // Sizes run from 60 to 132 bytes and total 2400, which is more than nine chunks' worth of
      // 250-byte room.
      sent.push_back(event(n, 60 + n * 3));
      ASSERT_TRUE(tx.send(sent.back()));
    }
    writer.finish();
  }
  EXPECT_EQ(recorded(), sent);
  EXPECT_GT(acq_->chunk_count(), 5u);
  // Every chunk was finalised to its exact length, below the capacity.
  for (std::uint64_t c = 0; c < acq_->chunk_count(); ++c) {
    // Chunk c lives in c.bin; staying below header_ + 250 shows no chunk was left at its full
    // pre-allocated size.
    EXPECT_LT(fs::file_size(root_ / "acq" / (std::to_string(c) + ".bin")), header_ + 250);
  }
}

TEST_F(StorageTest, EventOfExactlyTheRemainingRoomGoesToTheNextChunk) {
  auto [tx, rx] = runtime::channel<Bytes>();
  {
    WriterThread writer(*acq_, rx, small_chunks(200));
    ASSERT_TRUE(tx.send(event(0, 100)));
    ASSERT_TRUE(tx.send(event(1, 100)));  // 100 + 100 == capacity: next chunk
    writer.finish();
  }
  EXPECT_EQ(acq_->chunk_count(), 2u);
  // Chunk 0 holds the header and exactly one event.
  EXPECT_EQ(fs::file_size(root_ / "acq" / "0.bin"), header_ + 100);
  EXPECT_EQ(recorded(), (std::vector<Bytes>{event(0, 100), event(1, 100)}));
}

TEST_F(StorageTest, IdleFlushThenMoreEventsInTheSameChunk) {
  auto [tx, rx] = runtime::channel<Bytes>();
  WriterThread writer(*acq_, rx, storager::Options{});
  ASSERT_TRUE(tx.send(event(0)));
  ASSERT_TRUE(tx.send(event(1)));
  // Without any stop, the pause puts both events on disk and cuts the
  // pre-allocated file back to their end.
  const fs::path bin = root_ / "acq" / "0.bin";
  EXPECT_TRUE(eventually([&] {
    auto len = acq_->len();
    // header_ + 200 is two 100-byte events with nothing pre-allocated left after them.
    return len && *len == 2 && fs::file_size(bin) == header_ + 200;
  }));
  ASSERT_TRUE(tx.send(event(2)));
  ASSERT_TRUE(tx.send(event(3)));
  EXPECT_TRUE(eventually([&] {
    auto len = acq_->len();
    return len && *len == 4;
  }));
  writer.finish();
  // The idle flush did not close chunk 0; events 2 and 3 were appended to it.
  EXPECT_EQ(acq_->chunk_count(), 1u);
  EXPECT_EQ(recorded(), (std::vector<Bytes>{event(0), event(1), event(2), event(3)}));
}

namespace {

// A storage worker with its controller running.
struct RunningStorage {
  RunningStorage(const fs::path& root, std::chrono::nanoseconds timeout = std::chrono::seconds(5))
      : channel(runtime::channel<Bytes>()),
        worker(root, channel.second, storager::Options{}, timeout) {
    done = boost::asio::co_spawn(rt.io(), worker.start(), boost::asio::use_future);
  }
  ~RunningStorage() {
    // Skips stop once the controller has ended, because a request then gets no reply.
    if (done.valid() && done.wait_for(std::chrono::seconds(0)) != std::future_status::ready) {
      (void)rt.run(worker.stop());
    }
  }
  const runtime::Sender<Bytes>& tx() const { return channel.first; }

  test_support::Runtime rt{2};
  std::pair<runtime::Sender<Bytes>, runtime::Receiver<Bytes>> channel;
  StorageWorker worker;
  std::future<void> done;
};

}  // namespace

TEST_F(StorageTest, SecondRecordingKeepsTheFirstOnesEvents) {
  RunningStorage s(root_);
  std::vector<Bytes> sent;
  for (int round = 0; round < 2; ++round) {
    ASSERT_TRUE(s.rt.run(s.worker.set_output("acq")));
    for (std::uint32_t n = 0; n < 10; ++n) {
      // Numbers round*100+n keep the two rounds' events distinct, so the final comparison shows
      // the second round appended rather than replaced.
      sent.push_back(event(round * 100 + n));
      ASSERT_TRUE(s.tx().send(sent.back()));
    }
    // Clearing the output replies once the chunk is finalised.
    ASSERT_TRUE(s.rt.run(s.worker.set_output(std::nullopt)));
    EXPECT_EQ(recorded(), sent);
  }
  // Each set_output(nullopt) finalised the chunk of its round.
  EXPECT_EQ(acq_->chunk_count(), 2u);
}

TEST_F(StorageTest, RefusedOutputChangeKeepsTheRecordingWhole) {
  fs::create_directories(root_ / "sub");
  ASSERT_TRUE(zoviveve::Acquisition::create(root_ / "sub" / "inner", metadata()));
  RunningStorage s(root_);
  ASSERT_TRUE(s.rt.run(s.worker.set_output("acq")));
  std::vector<Bytes> sent;
  for (std::uint32_t n = 0; n < 5; ++n) {
    sent.push_back(event(n));
    ASSERT_TRUE(s.tx().send(sent.back()));
  }
  // Nonexistent, escaping through "..", absolute (including the root's own acq path) and empty
  // names; after each one the output must still be "acq".
  const std::string refused[] = {"missing", "../acq", "sub/../acq", "/etc", (root_ / "acq").string(),
                                 ""};
  for (const auto& name : refused) {
    SCOPED_TRACE(name);
    std::optional<std::string> arg = name;
    auto r = s.rt.run(s.worker.set_output(std::move(arg)));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), StorageWorkerError::InvalidPath);
    EXPECT_EQ(s.rt.run(s.worker.output()).value(), std::optional<std::string>("acq"));
  }
  for (std::uint32_t n = 5; n < 10; ++n) {
    sent.push_back(event(n));
    ASSERT_TRUE(s.tx().send(sent.back()));
  }
  ASSERT_TRUE(s.rt.run(s.worker.stop()));
  EXPECT_EQ(recorded(), sent);

  // A name with several components under the root is fine; output is its last one.
  RunningStorage t(root_);
  // Uses the acquisition created under sub at the start of the test.
  ASSERT_TRUE(t.rt.run(t.worker.set_output("sub/inner")));
  EXPECT_EQ(t.rt.run(t.worker.output()).value(), std::optional<std::string>("inner"));
}

TEST_F(StorageTest, StopLeavesEveryEventOnDisk) {
  RunningStorage s(root_, std::chrono::seconds(2));
  EXPECT_EQ(s.rt.run(s.worker.output()).value(), std::optional<std::string>());
  ASSERT_TRUE(s.rt.run(s.worker.set_output("acq")));
  std::vector<Bytes> sent;
  // About 1 MiB is queued before stop, so stop has to drain it all before it replies.
  for (std::uint32_t n = 0; n < 1000; ++n) {
    sent.push_back(event(n, 1024));
    ASSERT_TRUE(s.tx().send(sent.back()));
  }
  ASSERT_TRUE(s.rt.run(s.worker.stop()));
  // Read at once: the reply came after the chunk was finalised.
  EXPECT_EQ(recorded(), sent);
  // The controller has ended: later requests get no reply.
  auto late = s.rt.run(s.worker.output());
  ASSERT_FALSE(late);
}

TEST_F(StorageTest, EventsWithoutOutputAreDroppedAsTheyCome) {
  RunningStorage s(root_);
  for (std::uint32_t n = 0; n < 100; ++n) ASSERT_TRUE(s.tx().send(event(n)));
  // While no output is set the worker still consumes the channel, so none of events 0..99 show up
  // once recording starts.
  EXPECT_TRUE(eventually([&] { return s.channel.second.is_empty(); }));
  ASSERT_TRUE(s.rt.run(s.worker.set_output("acq")));
  ASSERT_TRUE(s.tx().send(event(500)));
  ASSERT_TRUE(s.rt.run(s.worker.set_output(std::nullopt)));
  EXPECT_EQ(recorded(), std::vector<Bytes>{event(500)});
}
