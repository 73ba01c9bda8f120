#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <future>
#include <map>
#include <mutex>
#include <thread>

#include <boost/asio/post.hpp>
#include <boost/asio/thread_pool.hpp>

#include <sys/mount.h>
#include <unistd.h>

#include "src/logging/log.hpp"

#include "src/acquisition/store/acquisition.hpp"
#include "src/acquisition/store/chunk.hpp"
#include "src/server/workers/storager.hpp"
#include "tests/support/runtime.hpp"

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
  Bytes e(size);
  for (std::size_t i = 0; i < size; ++i) e[i] = static_cast<std::uint8_t>(n * 31 + i);
  for (std::size_t i = 0; i < 4 && i < size; ++i) e[i] = static_cast<std::uint8_t>(n >> (8 * i));
  return e;
}

class StorageTest : public ::testing::Test {
 protected:
  void SetUp() override {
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
    header_ = 8 + text->size();
  }
  void TearDown() override { fs::remove_all(root_); }

  // Every event of the acquisition, read back from disk.
  std::vector<Bytes> recorded() const { return recorded(*acq_); }
  static std::vector<Bytes> recorded(const zoviveve::Acquisition& acq) {
    std::vector<Bytes> out;
    auto len = acq.len();
    EXPECT_TRUE(len);
    for (std::uint64_t i = 0; len && i < *len; ++i) {
      auto e = acq.get(i);
      EXPECT_TRUE(e) << "event " << i;
      if (e) out.push_back(*e);
    }
    return out;
  }

  storager::Options small_chunks(std::uint64_t room) const {
    storager::Options o;
    o.chunk_capacity = header_ + room;
    return o;
  }

  fs::path root_;
  std::optional<zoviveve::Acquisition> acq_;
  std::uint64_t header_ = 0;
};

// Runs the writer loop on a thread of its own, as the storage worker does.
struct WriterThread {
  WriterThread(zoviveve::Acquisition acq, EventsReceiver rx, storager::Options o)
      : thread([acq, rx, o, stop = stop] { storager::run_storager_impl(acq, rx, stop, o); }) {}
  ~WriterThread() { finish(); }
  void finish() {
    stop->store(true);
    if (thread.joinable()) thread.join();
  }
  std::shared_ptr<std::atomic<bool>> stop = std::make_shared<std::atomic<bool>>(false);
  std::thread thread;
};

}  // namespace

TEST_F(StorageTest, RollsOverAtCapacityWithEveryEventByteExact) {
  auto [tx, rx] = events_channel();
  std::vector<Bytes> sent;
  {
    // Room for two 100-byte events per chunk: a third would reach the capacity.
    WriterThread writer(*acq_, rx, small_chunks(250));
    for (std::uint32_t n = 0; n < 25; ++n) {
      sent.push_back(event(n, 60 + n * 3));
      ASSERT_TRUE(tx.send(sent.back()));
    }
    writer.finish();
  }
  EXPECT_EQ(recorded(), sent);
  EXPECT_GT(acq_->chunk_count(), 5u);
  // Every chunk was finalised to its exact length, below the capacity.
  for (std::uint64_t c = 0; c < acq_->chunk_count(); ++c) {
    EXPECT_LT(fs::file_size(root_ / "acq" / (std::to_string(c) + ".bin")), header_ + 250);
  }
}

TEST_F(StorageTest, EventOfExactlyTheRemainingRoomGoesToTheNextChunk) {
  auto [tx, rx] = events_channel();
  {
    WriterThread writer(*acq_, rx, small_chunks(200));
    ASSERT_TRUE(tx.send(event(0, 100)));
    ASSERT_TRUE(tx.send(event(1, 100)));  // 100 + 100 == capacity: next chunk
    writer.finish();
  }
  EXPECT_EQ(acq_->chunk_count(), 2u);
  EXPECT_EQ(fs::file_size(root_ / "acq" / "0.bin"), header_ + 100);
  EXPECT_EQ(recorded(), (std::vector<Bytes>{event(0, 100), event(1, 100)}));
}

TEST_F(StorageTest, IdleFlushThenMoreEventsInTheSameChunk) {
  auto [tx, rx] = events_channel();
  WriterThread writer(*acq_, rx, storager::Options{});
  ASSERT_TRUE(tx.send(event(0)));
  ASSERT_TRUE(tx.send(event(1)));
  // Without any stop, the pause puts both events on disk and cuts the
  // pre-allocated file back to their end.
  const fs::path bin = root_ / "acq" / "0.bin";
  EXPECT_TRUE(eventually([&] {
    auto len = acq_->len();
    return len && *len == 2 && fs::file_size(bin) == header_ + 200;
  }));
  ASSERT_TRUE(tx.send(event(2)));
  ASSERT_TRUE(tx.send(event(3)));
  EXPECT_TRUE(eventually([&] {
    auto len = acq_->len();
    return len && *len == 4;
  }));
  writer.finish();
  EXPECT_EQ(acq_->chunk_count(), 1u);
  EXPECT_EQ(recorded(), (std::vector<Bytes>{event(0), event(1), event(2), event(3)}));
}

TEST_F(StorageTest, EventsReachTheDiskWithinTheLatencyBoundWhileTheyFlow) {
  auto [tx, rx] = events_channel();
  storager::Options o;
  o.idle_flush = std::chrono::hours(1);  // only the latency bound can flush here
  WriterThread writer(*acq_, rx, o);
  // A steady stream, one small event a millisecond: the write buffer would take
  // many seconds to fill, and the stream never pauses.
  std::atomic<bool> flowing{true};
  std::atomic<std::uint32_t> sent{0};
  std::thread board([&] {
    for (std::uint32_t n = 0; flowing; ++n) {
      (void)tx.send(event(n));
      sent = n + 1;
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  });
  EXPECT_TRUE(eventually([&] { return sent >= 200; }));
  const std::uint64_t due = sent;
  EXPECT_TRUE(eventually([&] {
    auto len = acq_->len();
    return len && *len >= due;
  })) << "events sent long ago are still not on disk";
  EXPECT_TRUE(flowing);
  flowing = false;
  board.join();
  // Readers see exactly what was sent, in order.
  auto got = recorded();
  for (std::uint32_t n = 0; n < got.size(); ++n) ASSERT_EQ(got[n], event(n)) << n;
}

namespace {

// A tmpfs of `bytes` mounted by the test; needs the privilege to mount.
class SmallDisk {
 public:
  SmallDisk(const fs::path& dir, std::size_t bytes) : dir_(dir) {
    fs::create_directories(dir_);
    const std::string options = "size=" + std::to_string(bytes);
    if (::mount("tmpfs", dir_.c_str(), "tmpfs", 0, options.c_str()) == 0) {
      mounted_ = true;
    } else {
      why_ = std::strerror(errno);
    }
  }
  ~SmallDisk() {
    if (mounted_) ::umount2(dir_.c_str(), MNT_DETACH);
  }
  bool mounted() const { return mounted_; }
  const std::string& why() const { return why_; }

  // Takes every free byte with a file of its own.
  void fill() {
    std::ofstream out(dir_ / "filler", std::ios::binary);
    const std::vector<char> block(4096, 'f');
    while (out.write(block.data(), block.size())) out.flush();
  }
  void free_space() { fs::remove(dir_ / "filler"); }

 private:
  fs::path dir_;
  bool mounted_ = false;
  std::string why_;
};

// Lines whose field `name` contains `text`.
std::vector<logging::Capture::Line> with_field(const logging::Capture& log, std::string_view name,
                                               std::string_view text) {
  std::vector<logging::Capture::Line> out;
  for (auto& line : log.lines()) {
    for (const auto& f : line.fields) {
      if (f.name == name && f.value.find(text) != std::string::npos) out.push_back(line);
    }
  }
  return out;
}

bool is_subsequence(const std::vector<Bytes>& part, const std::vector<Bytes>& whole) {
  std::size_t at = 0;
  for (const auto& e : part) {
    while (at < whole.size() && whole[at] != e) ++at;
    if (at == whole.size()) return false;
    ++at;
  }
  return true;
}

}  // namespace

TEST_F(StorageTest, FullDiskIsReportedRetriedAndRecordingResumesInTheSameChunk) {
  SmallDisk disk(root_ / "disk", std::size_t{2} << 20);
  if (!disk.mounted()) GTEST_SKIP() << "cannot mount a small tmpfs here: " << disk.why();
  auto made = zoviveve::Acquisition::create(root_ / "disk" / "acq", metadata());
  ASSERT_TRUE(made);
  zoviveve::Acquisition acq = *made;
  auto on_disk = [&] { return acq.len().value_or(0); };

  logging::Capture log("zodazive_zu::workers::storager", logging::Level::Debug);
  auto [tx, rx] = events_channel();
  storager::Options o;
  o.retry_interval = std::chrono::milliseconds(50);
  WriterThread writer(acq, rx, o);
  std::vector<Bytes> sent;
  std::uint32_t next = 0;
  auto send = [&](int count) {
    for (int i = 0; i < count; ++i) {
      sent.push_back(event(next++, 1000));
      ASSERT_TRUE(tx.send(sent.back()));
    }
  };

  send(20);
  ASSERT_TRUE(eventually([&] { return on_disk() == 20; }));
  disk.fill();
  // The writer meets the full disk: one ERROR naming the cause, no new chunks.
  EXPECT_TRUE(eventually([&] {
    send(5);
    return !with_field(log, "error", "No space left on device").empty();
  }));
  for (const auto& line : with_field(log, "error", "No space left on device"))
    EXPECT_EQ(line.level, logging::Level::Error) << line.message;
  send(200);
  EXPECT_TRUE(eventually([&] { return !log.find("Events lost while recording").empty(); }));
  EXPECT_EQ(acq.chunk_count(), 1u);

  // Space returns: recording goes on in the same chunk.
  disk.free_space();
  ASSERT_TRUE(eventually([&] {
    const std::uint64_t before = on_disk();
    send(1);
    return eventually([&] { return on_disk() > before; }, std::chrono::milliseconds(200));
  }));
  const std::size_t resumed_at = sent.size();
  send(30);
  writer.finish();

  std::vector<Bytes> got;
  for (std::uint64_t i = 0; i < on_disk(); ++i) got.push_back(*acq.get(i));
  EXPECT_EQ(acq.chunk_count(), 1u);
  // What was on disk before stays; nothing is torn or out of order; what came
  // after the recovery is all there.
  ASSERT_GE(got.size(), 20u + 30u);
  EXPECT_TRUE(std::equal(sent.begin(), sent.begin() + 20, got.begin()));
  EXPECT_TRUE(is_subsequence(got, sent));
  EXPECT_TRUE(std::equal(sent.begin() + resumed_at, sent.end(), got.end() - 30));
  for (const auto& line : log.find("Events lost while recording"))
    EXPECT_EQ(line.level, logging::Level::Error);
}

namespace {

// A storage worker with its controller running.
struct RunningStorage {
  RunningStorage(const fs::path& root, std::chrono::nanoseconds timeout = std::chrono::seconds(5),
                 storager::Options options = {},
                 zodazive_zu::runtime::BlockingExecutor blocking = {}, int threads = 2)
      : rt(threads),
        channel(events_channel()),
        worker(root, channel.second, options, timeout, nullptr, std::move(blocking)) {
    done = boost::asio::co_spawn(rt.io(), worker.start(), boost::asio::use_future);
  }
  ~RunningStorage() {
    if (done.valid() && done.wait_for(std::chrono::seconds(0)) != std::future_status::ready) {
      (void)rt.run(worker.stop());
    }
  }
  const EventsSender& tx() const { return channel.first; }

  test_support::Runtime rt;
  std::pair<EventsSender, EventsReceiver> channel;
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
      sent.push_back(event(round * 100 + n));
      ASSERT_TRUE(s.tx().send(sent.back()));
    }
    // Clearing the output replies once the chunk is finalised.
    ASSERT_TRUE(s.rt.run(s.worker.set_output(std::nullopt)));
    EXPECT_EQ(recorded(), sent);
  }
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
  const std::string refused[] = {
      "missing", "../acq", "sub/../acq", "/etc", (root_ / "acq").string(), ""};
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
  ASSERT_TRUE(t.rt.run(t.worker.set_output("sub/inner")));
  EXPECT_EQ(t.rt.run(t.worker.output()).value(), std::optional<std::string>("inner"));
}

TEST_F(StorageTest, StopLeavesEveryEventOnDisk) {
  RunningStorage s(root_, std::chrono::seconds(2));
  EXPECT_EQ(s.rt.run(s.worker.output()).value(), std::optional<std::string>());
  ASSERT_TRUE(s.rt.run(s.worker.set_output("acq")));
  std::vector<Bytes> sent;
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
  EXPECT_TRUE(eventually([&] { return s.channel.second.is_empty(); }));
  ASSERT_TRUE(s.rt.run(s.worker.set_output("acq")));
  ASSERT_TRUE(s.tx().send(event(500)));
  ASSERT_TRUE(s.rt.run(s.worker.set_output(std::nullopt)));
  EXPECT_EQ(recorded(), std::vector<Bytes>{event(500)});
}

// The number an event of `event()` carries in its first four bytes.
std::uint32_t number_of(const Bytes& e) {
  std::uint32_t n = 0;
  for (std::size_t i = 0; i < 4 && i < e.size(); ++i) n |= std::uint32_t{e[i]} << (8 * i);
  return n;
}

// Output switches under a steady stream: every event queued while an output
// is set is recorded exactly once, in the output that was set when it was
// queued or in the next one, each output in stream order.
TEST_F(StorageTest, OutputSwitchesUnderASteadyStreamLoseNoEvent) {
  auto other = zoviveve::Acquisition::create(root_ / "other", metadata());
  ASSERT_TRUE(other);
  logging::Capture log("zodazive_zu", logging::Level::Debug);
  storager::Options o;
  o.sync = false;  // durability is not what this test is about
  RunningStorage s(root_, std::chrono::seconds(5), o);
  ASSERT_TRUE(s.rt.run(s.worker.set_output("acq")));

  // The board: batches of 8 events of 64 bytes, one every 100 us or so.
  std::atomic<bool> done{false};
  std::atomic<std::uint32_t> sent{0};
  std::thread board([&] {
    std::uint32_t n = 0;
    while (!done.load()) {
      EventBatch batch;
      for (int i = 0; i < 8; ++i, ++n) batch.add(event(n, 64));
      EXPECT_TRUE(s.tx().send(std::move(batch)));
      sent.store(n);
      std::this_thread::sleep_for(std::chrono::microseconds(100));
    }
  });
  constexpr int SWITCHES = 100;
  for (int i = 0; i < SWITCHES; ++i) {
    // Some events flow into each output before the next switch.
    const std::uint32_t before = sent.load();
    ASSERT_TRUE(eventually([&] { return sent.load() >= before + 40; }));
    std::optional<std::string> name = i % 2 == 0 ? "other" : "acq";
    ASSERT_TRUE(s.rt.run(s.worker.set_output(std::move(name))));
  }
  done.store(true);
  board.join();
  // Stopping records what is still queued.
  ASSERT_TRUE(s.rt.run(s.worker.stop()));

  std::vector<bool> seen(sent.load(), false);
  std::size_t total = 0;
  for (const auto* acq : {&*acq_, &*other}) {
    SCOPED_TRACE(acq->name().value_or(""));
    std::int64_t last = -1;
    for (const auto& e : recorded(*acq)) {
      const std::uint32_t n = number_of(e);
      ASSERT_LT(n, seen.size());
      ASSERT_EQ(e, event(n, 64));
      EXPECT_GT(static_cast<std::int64_t>(n), last) << "out of order";
      EXPECT_FALSE(seen[n]) << "event " << n << " recorded twice";
      seen[n] = true;
      last = n;
      ++total;
    }
  }
  EXPECT_EQ(total, seen.size()) << "events sent: " << seen.size() << ", recorded: " << total;
  EXPECT_TRUE(log.find("Dropping events").empty());
  EXPECT_TRUE(log.find("Events lost").empty());
}

// A test's blocking pool of one thread that a gate holds up: whatever is
// posted to it waits until the gate opens.
struct GatedPool {
  GatedPool() {
    boost::asio::post(pool, [this] {
      std::unique_lock lk(mutex);
      cv.wait(lk, [this] { return open; });
    });
  }
  ~GatedPool() {
    release();
    pool.join();
  }
  void release() {
    {
      std::lock_guard lk(mutex);
      open = true;
    }
    cv.notify_all();
  }
  boost::asio::thread_pool pool{1};
  std::mutex mutex;
  std::condition_variable cv;
  bool open = false;
};

// The acquisition is opened on the blocking pool: while the open waits
// there, the controller's one thread goes on with other work. Events that
// arrive while no output is set are dropped when it is set, counted and
// logged at WARN.
TEST_F(StorageTest, OpeningTheOutputWaitsOnTheBlockingPoolNotOnTheControllersThread) {
  logging::Capture log("zodazive_zu", logging::Level::Debug);
  GatedPool blocking;
  RunningStorage s(root_, std::chrono::seconds(5), storager::Options{},
                   zodazive_zu::runtime::BlockingExecutor(blocking.pool.get_executor()), 1);
  auto setting =
      boost::asio::co_spawn(s.rt.io(), s.worker.set_output("acq"), boost::asio::use_future);
  for (std::uint32_t n = 0; n < 50; ++n) ASSERT_TRUE(s.tx().send(event(n)));
  // The runtime's only thread is free while the open waits.
  std::promise<void> ran;
  boost::asio::post(s.rt.io(), [&] { ran.set_value(); });
  EXPECT_EQ(ran.get_future().wait_for(std::chrono::seconds(5)), std::future_status::ready);
  EXPECT_EQ(setting.wait_for(std::chrono::milliseconds(100)), std::future_status::timeout)
      << "the output was opened without the blocking pool";

  blocking.release();
  ASSERT_EQ(setting.wait_for(std::chrono::seconds(5)), std::future_status::ready);
  ASSERT_TRUE(setting.get());
  ASSERT_TRUE(s.tx().send(event(500)));
  ASSERT_TRUE(s.rt.run(s.worker.set_output(std::nullopt)));
  EXPECT_EQ(recorded(), std::vector<Bytes>{event(500)});
  std::size_t dropped = 0;
  for (const auto& line : log.find("Dropping events: no output acquisition is being recorded")) {
    EXPECT_EQ(line.level, logging::Level::Warn);
    for (const auto& field : line.fields)
      if (field.name == "count") dropped += std::stoul(field.value);
  }
  EXPECT_EQ(dropped, 50u);
}

namespace {

namespace io = zoviveve::acquisition::io;

// The real files, behind a disk that can stall: while stalled, every write,
// length change, sync and file creation waits until `release`, as on a disk
// that has stopped answering. Each kind of call can also be held alone (the
// syncs alone: a slow sync of a full chunk). While writes are refused, they
// fail at once with ENOSPC, as on a full disk. It must outlive the writers
// that use it.
class StallingFs final : public io::FileSystem {
 public:
  enum Calls : unsigned { WRITES = 1, SYNCS = 2, OPENS = 4, ALL = WRITES | SYNCS | OPENS };

  void stall(unsigned calls = ALL) {
    std::lock_guard lk(mutex_);
    stalled_ |= calls;
  }
  void release(unsigned calls = ALL) {
    {
      std::lock_guard lk(mutex_);
      stalled_ &= ~calls;
    }
    cv_.notify_all();
  }
  void refuse_writes(bool refuse) {
    std::lock_guard lk(mutex_);
    refused_ = refuse;
  }
  // Calls waiting for the disk now.
  int waiting() const {
    std::lock_guard lk(mutex_);
    return waiting_;
  }

  std::expected<std::unique_ptr<io::FileHandle>, std::error_code> open(const fs::path& path,
                                                                       int flags,
                                                                       unsigned mode) override {
    pass(OPENS);
    auto inner = io::posix_file_system().open(path, flags, mode);
    if (!inner) return std::unexpected(inner.error());
    return std::make_unique<File>(*this, std::move(*inner));
  }
  std::error_code remove(const fs::path& path) override {
    return io::posix_file_system().remove(path);
  }
  std::error_code sync_directory(const fs::path& dir) override {
    pass(SYNCS);
    return io::posix_file_system().sync_directory(dir);
  }

 private:
  void pass(Calls call) {
    std::unique_lock lk(mutex_);
    ++waiting_;
    cv_.wait(lk, [&] { return (stalled_ & call) == 0; });
    --waiting_;
  }
  // A write: ENOSPC while writes are refused.
  std::error_code pass_write() {
    pass(WRITES);
    std::lock_guard lk(mutex_);
    return refused_ ? io::os_error(ENOSPC) : std::error_code();
  }

  class File final : public io::FileHandle {
   public:
    File(StallingFs& fs, std::unique_ptr<io::FileHandle> inner)
        : fs_(fs), inner_(std::move(inner)) {}
    std::expected<std::size_t, std::error_code> write_at(const void* data, std::size_t size,
                                                         std::uint64_t offset) override {
      if (const auto e = fs_.pass_write()) return std::unexpected(e);
      return inner_->write_at(data, size, offset);
    }
    std::expected<std::size_t, std::error_code> write_pieces_at(std::span<const iovec> pieces,
                                                                std::uint64_t offset) override {
      if (const auto e = fs_.pass_write()) return std::unexpected(e);
      return inner_->write_pieces_at(pieces, offset);
    }
    std::expected<std::size_t, std::error_code> read_at(void* data, std::size_t size,
                                                        std::uint64_t offset) override {
      return inner_->read_at(data, size, offset);
    }
    std::error_code truncate(std::uint64_t length) override {
      fs_.pass(WRITES);
      return inner_->truncate(length);
    }
    std::error_code sync_data() override {
      fs_.pass(SYNCS);
      return inner_->sync_data();
    }
    std::error_code sync_all() override {
      fs_.pass(SYNCS);
      return inner_->sync_all();
    }
    std::error_code close() override { return inner_->close(); }
    int descriptor() const override { return inner_->descriptor(); }

   private:
    StallingFs& fs_;
    std::unique_ptr<io::FileHandle> inner_;
  };

  mutable std::mutex mutex_;
  std::condition_variable cv_;
  unsigned stalled_ = 0;
  bool refused_ = false;
  int waiting_ = 0;
};

// The sum of the field `name` over `lines`.
std::uint64_t field_sum(const std::vector<logging::Capture::Line>& lines, std::string_view name) {
  std::uint64_t sum = 0;
  for (const auto& line : lines)
    for (const auto& f : line.fields)
      if (f.name == name) sum += std::stoull(f.value);
  return sum;
}

// A recording whose disk stalls: events 0..9 are on disk, then the disk
// stops answering while the writer holds events 10..19 and 20..29 wait in the
// queue behind it.
struct StalledRecording {
  static constexpr std::uint32_t ON_DISK = 10, HELD = 10, QUEUED = 10;

  // A switch or stop waits `stop_wait` for the writer, far shorter than the
  // stall.
  StalledRecording(const fs::path& root, const std::string& name,
                   std::chrono::milliseconds stop_wait = std::chrono::milliseconds(300))
      : s(root, std::chrono::seconds(5), options(stop_wait)) {
    std::optional<std::string> output = name;
    if (!s.rt.run(s.worker.set_output(std::move(output))))
      throw std::runtime_error("set_output failed");
    auto acq = *zoviveve::Acquisition::open(root / name);
    send(0, ON_DISK);
    if (!eventually([&] { return acq.len().value_or(0) == ON_DISK; }))
      throw std::runtime_error("the first events did not reach the disk");
    disk.stall();
    send(ON_DISK, HELD);
    // The writer has taken them and waits on the disk to write them.
    if (!eventually([&] { return disk.waiting() > 0 && s.channel.second.is_empty(); }))
      throw std::runtime_error("the writer did not reach the stalled disk");
    send(ON_DISK + HELD, QUEUED);
  }
  ~StalledRecording() { disk.release(); }

  storager::Options options(std::chrono::milliseconds stop_wait) {
    storager::Options o;
    o.sync = false;
    o.stop_wait = stop_wait;
    o.file_system = &disk;
    return o;
  }
  // Events from..from+count-1 in one batch: the writer takes them at once.
  void send(std::uint32_t from, std::uint32_t count) {
    EventBatch batch;
    for (std::uint32_t n = from; n < from + count; ++n) batch.add(event(n));
    if (!s.tx().send(std::move(batch))) throw std::runtime_error("queue refused the events");
  }

  StallingFs disk;  // first: it outlives the writers
  RunningStorage s;
};

}  // namespace

// An output switch while the old output's disk stalls longer than the switch
// waits: the switch answers, and every event queued after it goes to the new
// output, none to the old one, whenever the old writer gets going again; the
// old one gets exactly what was queued before. Also when the old output is
// deleted meanwhile: what came after the switch is not lost with it. The
// switch hands the old writer what is queued before it waits for it: events
// queued during that wait go to the new output too.
TEST_F(StorageTest, SwitchWhileTheOldDiskStallsSendsLaterEventsOnlyToTheNewOutput) {
  struct Case {
    const char* name;
    bool delete_old;
    std::uint32_t during;  // events queued while the switch waits
  };
  const Case cases[] = {{"old output kept", false, 0},
                        {"old output deleted after the switch", true, 0},
                        {"events queued while the switch waits", false, 20}};
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.name);
    const std::string old_name = "old" + std::to_string(i), new_name = "new" + std::to_string(i);
    auto old = zoviveve::Acquisition::create(root_ / old_name, metadata());
    auto other = zoviveve::Acquisition::create(root_ / new_name, metadata());
    ASSERT_TRUE(old && other);
    logging::Capture log("zodazive_zu", logging::Level::Debug);
    constexpr std::uint32_t BEFORE = StalledRecording::ON_DISK + StalledRecording::HELD +
                                     StalledRecording::QUEUED,
                            AFTER = 50;
    const std::uint32_t LATER = c.during + AFTER;  // queued after the switch began
    {
      StalledRecording r(
          root_, old_name,
          c.during > 0 ? std::chrono::milliseconds(2000) : std::chrono::milliseconds(300));
      std::optional<std::string> switch_to = new_name;
      if (c.during == 0) {
        ASSERT_TRUE(r.s.rt.run(r.s.worker.set_output(std::move(switch_to))));
      } else {
        auto switching = boost::asio::co_spawn(
            r.s.rt.io(), r.s.worker.set_output(std::move(switch_to)), boost::asio::use_future);
        EXPECT_TRUE(eventually([&] { return r.s.channel.second.is_empty(); },
                               std::chrono::milliseconds(1000)))
            << "the queue was not handed to the old writer before the switch waited";
        ASSERT_EQ(switching.wait_for(std::chrono::seconds(0)), std::future_status::timeout)
            << "the switch did not wait for the stalled writer";
        r.send(BEFORE, c.during);  // queued while the switch waits
        ASSERT_EQ(switching.wait_for(std::chrono::seconds(10)), std::future_status::ready);
        ASSERT_TRUE(switching.get());
      }
      EXPECT_EQ(r.s.rt.run(r.s.worker.output()).value(), std::optional<std::string>(new_name));
      // Given up on: what the old writer has not written is counted at ERROR.
      auto late = log.find("Storage writer did not finish in time");
      ASSERT_EQ(late.size(), 1u);
      EXPECT_EQ(late[0].level, logging::Level::Error);
      EXPECT_EQ(field_sum(late, "unwritten"), StalledRecording::HELD + StalledRecording::QUEUED);

      r.send(BEFORE + c.during, AFTER);
      if (c.delete_old) fs::remove_all(root_ / old_name);
      r.disk.release();
      EXPECT_TRUE(eventually([&] { return other->len().value_or(0) >= LATER; }))
          << "events after the switch in the new output: " << other->len().value_or(0);
      ASSERT_TRUE(r.s.rt.run(r.s.worker.stop()));
    }
    // Events by number: each one is checked against what was sent.
    auto numbers = [](const std::vector<Bytes>& got) {
      std::vector<std::uint32_t> out;
      for (const auto& e : got) {
        out.push_back(number_of(e));
        EXPECT_EQ(e, event(out.back()));
      }
      return out;
    };
    auto range = [](std::uint32_t from, std::uint32_t to) {
      std::vector<std::uint32_t> out;
      for (std::uint32_t n = from; n < to; ++n) out.push_back(n);
      return out;
    };
    EXPECT_EQ(numbers(recorded(*other)), range(BEFORE, BEFORE + LATER));
    if (!c.delete_old) {
      auto in_old = numbers(recorded(*old));
      EXPECT_EQ(std::count_if(in_old.begin(), in_old.end(), [](auto n) { return n >= BEFORE; }), 0)
          << "events queued after the switch found in the old output";
      EXPECT_EQ(in_old, range(0, BEFORE));
    }
    EXPECT_TRUE(log.find("Events lost").empty());
  }
}

// A stop that gives up on a writer whose disk stalls counts at ERROR every
// event it leaves unwritten: those the writer holds and those still queued,
// also when a switch gave up on the old writer before (each writer is counted
// once, and the new one waits for the old one with what was queued for it),
// and when the new one has taken what the stop handed it at its last take.
TEST_F(StorageTest, StopGivingUpOnAStalledWriterCountsWhatIsLeftUnwritten) {
  struct Case {
    const char* name;
    bool switch_first;
    bool last_take;  // the new writer stalls after taking what was handed over
  };
  const Case cases[] = {{"stop while recording", false, false},
                        {"stop after a switch", true, false},
                        {"stop after a switch, the new writer at its last take", true, true}};
  constexpr std::uint32_t BEFORE = StalledRecording::ON_DISK + StalledRecording::HELD +
                                   StalledRecording::QUEUED,
                          AFTER = 15;
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.name);
    const std::string old_name = "old" + std::to_string(i), new_name = "new" + std::to_string(i);
    auto old = zoviveve::Acquisition::create(root_ / old_name, metadata());
    auto other = zoviveve::Acquisition::create(root_ / new_name, metadata());
    ASSERT_TRUE(old && other);
    logging::Capture log("zodazive_zu", logging::Level::Debug);
    StalledRecording r(
        root_, old_name,
        c.last_take ? std::chrono::milliseconds(2000) : std::chrono::milliseconds(300));
    std::map<std::string, std::uint64_t> expected{
        {logging::debug_str(old_name), StalledRecording::HELD + StalledRecording::QUEUED}};
    if (c.switch_first) {
      std::optional<std::string> switch_to = new_name;
      ASSERT_TRUE(r.s.rt.run(r.s.worker.set_output(std::move(switch_to))));
      r.send(BEFORE, AFTER);
      expected[logging::debug_str(new_name)] = AFTER;
    }
    if (c.last_take) {
      // The stop hands the waiting new writer what is queued; then the old
      // writer gets its disk back and ends, and the new one takes those
      // events and stalls opening its first chunk.
      auto stopping =
          boost::asio::co_spawn(r.s.rt.io(), r.s.worker.stop(), boost::asio::use_future);
      ASSERT_TRUE(eventually([&] { return r.s.channel.second.is_empty(); }));
      r.disk.release(StallingFs::WRITES | StallingFs::SYNCS);
      ASSERT_TRUE(
          eventually([&] { return old->len().value_or(0) == BEFORE && r.disk.waiting() > 0; }));
      ASSERT_EQ(stopping.wait_for(std::chrono::seconds(0)), std::future_status::timeout)
          << "the stop did not wait for the stalled writer";
      ASSERT_EQ(stopping.wait_for(std::chrono::seconds(10)), std::future_status::ready);
      ASSERT_TRUE(stopping.get());
    } else {
      ASSERT_TRUE(r.s.rt.run(r.s.worker.stop()));
    }
    std::map<std::string, std::uint64_t> counted;
    for (const auto& line : log.find("Storage writer did not finish in time")) {
      EXPECT_EQ(line.level, logging::Level::Error);
      std::string output;
      for (const auto& f : line.fields)
        if (f.name == "output") output = f.value;
      EXPECT_FALSE(counted.contains(output)) << output << " counted twice";
      counted[output] = field_sum({line}, "unwritten");
    }
    EXPECT_EQ(counted, expected);
    // Once the disk answers again, the writers put them on disk after all,
    // and say so.
    r.disk.release();
    EXPECT_TRUE(eventually([&] {
      return log.find("Storage writer finished after it was given up on").size() == expected.size();
    }));
    EXPECT_EQ(old->len().value_or(0), BEFORE);
    EXPECT_EQ(other->len().value_or(0), c.switch_first ? AFTER : 0);
  }
}

// Reads by number while the recording crosses chunks, with the finishing of
// the chunks moved on from held up (a slow sync of a full chunk holds it):
// each chunk's index is whole on disk before the next chunk gets its first
// record, so every read gives the event of that number, or IndexOutOfBounds
// past the last one, never another event.
TEST_F(StorageTest, ReadsByNumberAcrossChunksAreRightWhileTheirSyncIsHeld) {
  StallingFs disk;
  disk.stall(StallingFs::SYNCS);
  storager::Options o = small_chunks(1000);  // 9 events of 100 bytes a chunk
  o.file_system = &disk;
  auto [tx, rx] = events_channel();
  WriterThread writer(*acq_, rx, o);
  struct Release {
    StallingFs& disk;
    ~Release() { disk.release(); }  // before the writer finishes
  } release{disk};
  auto idx_records = [&](std::uint64_t chunk) -> std::uint64_t {
    std::error_code ec;
    const auto size = fs::file_size(root_ / "acq" / (std::to_string(chunk) + ".idx"), ec);
    return ec ? 0 : size / 8;
  };

  constexpr std::uint32_t PER_CHUNK = 9, TOTAL = 20 * PER_CHUNK;
  std::uint32_t sent = 0, reads = 0, other_event = 0, missing = 0, other_error = 0;
  for (std::uint32_t round = 0; sent < TOTAL; ++round) {
    // Batches of 1 to 5 events, so that the chunk boundaries fall anywhere in
    // a batch.
    EventBatch batch;
    const std::uint32_t end = std::min(TOTAL, sent + 1 + round % 5);
    for (; sent < end; ++sent) batch.add(event(sent));
    ASSERT_TRUE(tx.send(std::move(batch)));
    // The writer has put the last one in its chunk's index.
    const std::uint32_t last = sent - 1;
    ASSERT_TRUE(eventually([&] { return idx_records(last / PER_CHUNK) > last % PER_CHUNK; }))
        << "event " << last << " did not reach its chunk's index";
    for (std::uint32_t i = 0; i < sent + 2; ++i) {
      auto e = acq_->get(i);
      ++reads;
      if (e) {
        if (*e != event(i)) ++other_event;
      } else if (e.error() != zoviveve::AcquisitionError::Kind::IndexOutOfBounds) {
        ++other_error;
      } else if (i < sent) {
        ++missing;
      }
    }
  }
  EXPECT_EQ(acq_->chunk_count(), TOTAL / PER_CHUNK);
  EXPECT_EQ(other_event, 0u) << "reads that gave another event, of " << reads;
  EXPECT_EQ(missing, 0u) << "reads of recorded events that found none, of " << reads;
  EXPECT_EQ(other_error, 0u) << "reads that failed otherwise, of " << reads;
  EXPECT_EQ(acq_->len().value_or(0), TOTAL);
  disk.release();
  writer.finish();
  EXPECT_EQ(recorded().size(), TOTAL);
}

// A disk that refuses the writes of a full chunk's last events and records:
// the writer does not move on to the next chunk (whose records would number
// the events wrongly), but reports it, drops what arrives meanwhile (counted),
// and once the disk takes the rest, goes on in the next chunk. Nothing that
// was accepted is lost.
TEST_F(StorageTest, RefusedWritesOfAFullChunkKeepItOpenUntilTheDiskTakesThem) {
  StallingFs disk;
  logging::Capture log("zodazive_zu::workers::storager", logging::Level::Debug);
  storager::Options o = small_chunks(1000);  // 9 events of 100 bytes a chunk
  o.file_system = &disk;
  o.retry_interval = std::chrono::milliseconds(20);
  o.idle_flush = o.flush_latency = std::chrono::hours(1);  // only a full chunk flushes
  auto [tx, rx] = events_channel();
  WriterThread writer(*acq_, rx, o);
  auto send = [&](std::uint32_t from, std::uint32_t to) {
    EventBatch batch;
    for (std::uint32_t n = from; n < to; ++n) batch.add(event(n));
    ASSERT_TRUE(tx.send(std::move(batch)));
  };

  send(0, 5);
  // Chunk 0 is open once its header is written (its files exist a moment
  // earlier, and a refused header write removes them again).
  ASSERT_TRUE(eventually([&] {
    std::error_code ec;
    return acq_->chunk_count() == 1 && fs::file_size(root_ / "acq" / "0.bin", ec) > 0 && !ec;
  }));
  disk.refuse_writes(true);
  // Events 5..8 fill chunk 0; 9..11 would open chunk 1: lost.
  send(5, 12);
  EXPECT_TRUE(eventually([&] { return !log.find("Events lost while recording").empty(); }));
  EXPECT_EQ(acq_->chunk_count(), 1u) << "the next chunk was opened while this one's records wait";
  EXPECT_FALSE(with_field(log, "error", "No space left on device").empty());

  disk.refuse_writes(false);
  EXPECT_TRUE(eventually([&] { return acq_->len().value_or(0) == 9; }));
  send(12, 20);
  writer.finish();
  std::vector<std::uint32_t> got, expected;
  for (const auto& e : recorded()) {
    got.push_back(number_of(e));
    EXPECT_EQ(e, event(got.back()));
  }
  for (std::uint32_t n = 0; n < 20; ++n)
    if (n < 9 || n >= 12) expected.push_back(n);
  EXPECT_EQ(got, expected);
  EXPECT_EQ(acq_->chunk_count(), 2u);
  std::uint64_t lost = 0;
  for (const auto& line : log.find("Events lost while recording"))
    lost += field_sum({line}, "count");
  EXPECT_EQ(lost, 3u);
}
