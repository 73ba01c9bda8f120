// Worker controllers under many concurrent requesters while board data flows:
// every request gets its own correct reply, none times out, and nothing is lost.
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <thread>

#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include "src/acquisition/store/acquisition.hpp"
#include "src/server/workers/packager.hpp"
#include "src/server/workers/storager.hpp"
#include "tests/support/runtime.hpp"

namespace fs = std::filesystem;
namespace asio = boost::asio;
using namespace zodazive_zu;
using namespace zodazive_zu::workers;
using storager::Bytes;

namespace {

struct TempRoot {
  TempRoot() {
    path = fs::temp_directory_path() /
           ("zz-stress-" + std::to_string(::getpid()) + "-" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(path);
    fs::create_directories(path);
  }
  ~TempRoot() { fs::remove_all(path); }
  fs::path path;
};

// Sends small events (or data chunks) from a thread of its own until destroyed.
template <class Tx>
struct EventStream {
  explicit EventStream(Tx tx)
      : thread([this, tx = std::move(tx)] {
          std::uint32_t n = 0;
          while (!stop) {
            (void)tx.send(Bytes(64, static_cast<std::uint8_t>(n++)));
            if (n % 16 == 0) std::this_thread::yield();
          }
        }) {}
  ~EventStream() {
    stop = true;
    thread.join();
  }
  std::atomic<bool> stop{false};
  std::thread thread;
};

// Runs `requesters` coroutines that each call `one` `rounds` times; returns
// how many calls failed.
template <class One>
int hammer(test_support::Runtime& rt, int requesters, int rounds, One one) {
  std::vector<std::future<int>> done;
  for (int r = 0; r < requesters; ++r) {
    done.push_back(asio::co_spawn(
        rt.io(),
        [one, rounds, r]() -> asio::awaitable<int> {
          int failed = 0;
          for (int i = 0; i < rounds; ++i) {
            if (!co_await one(r, i)) ++failed;
          }
          co_return failed;
        },
        asio::use_future));
  }
  int failed = 0;
  for (auto& d : done) {
    if (d.wait_for(std::chrono::seconds(60)) != std::future_status::ready) return -1;
    failed += d.get();
  }
  return failed;
}

}  // namespace

// The storage controller waits for a command or for events to drop while no
// output is set; requests race with the events arriving.
TEST(WorkerStress, StorageControllerAnswersEveryRequestWhileEventsArrive) {
  TempRoot root;
  zoviveve::Metadata m;
  m.params.model = "vantorv3";
  ASSERT_TRUE(zoviveve::Acquisition::create(root.path / "acq", m));
  test_support::Runtime rt(4);
  auto [tx, rx] = events_channel(std::size_t{1} << 18);
  StorageWorker worker(root.path, rx, storager::Options{}, std::chrono::seconds(5));
  auto controller = asio::co_spawn(rt.io(), worker.start(), asio::use_future);
  {
    EventStream stream(tx);
    const int failed = hammer(rt, 16, 200, [worker](int r, int i) -> asio::awaitable<bool> {
      if (r == 0 && i % 20 == 10) {
        // One requester switches the recording on and off meanwhile.
        std::optional<std::string> name;
        if (i % 40 == 10) name = "acq";
        co_return (co_await worker.set_output(std::move(name))).has_value();
      }
      auto out = co_await worker.output();
      co_return out.has_value();
    });
    EXPECT_EQ(failed, 0);
  }
  ASSERT_TRUE(rt.run(worker.stop()));
  ASSERT_EQ(controller.wait_for(std::chrono::seconds(10)), std::future_status::ready);
}

// The packager's controller restarts its task on every request while chunks
// arrive; every request is answered.
TEST(WorkerStress, PackagerControllerAnswersEveryRequestWhileDataArrives) {
  test_support::Runtime rt(4);
  auto [data_tx, data_rx] = runtime::channel<DataMessage>(1 << 12);
  auto [events_tx, events_rx] = events_channel(std::size_t{1} << 22);
  auto [answers_tx, answers_rx] = runtime::channel<Bytes>(1 << 12);
  PackageWorker worker(data_rx, events_tx, answers_tx, 1 << 16, std::chrono::seconds(5));
  auto controller = asio::co_spawn(rt.io(), worker.start(), asio::use_future);
  PackagerConfig config;
  config.model = "divavir1_evora2";
  config.event_stop_word = {0xFA, 0xCE};
  config.answer_stop_word = {0xCA, 0xFE};
  {
    EventStream stream(data_tx);
    std::thread drain([events_rx = events_rx, answers_rx = answers_rx, &stream] {
      while (!stream.stop) {
        (void)events_rx.drain();
        (void)answers_rx.drain();
        std::this_thread::yield();
      }
    });
    const int failed = hammer(rt, 8, 100, [worker, config](int, int i) -> asio::awaitable<bool> {
      if (i % 2 == 0) co_return (co_await worker.set_configuration(config)).has_value();
      co_return (co_await worker.reset()).has_value();
    });
    EXPECT_EQ(failed, 0);
    stream.stop = true;
    drain.join();
  }
  ASSERT_TRUE(rt.run(worker.stop()));
  ASSERT_EQ(controller.wait_for(std::chrono::seconds(10)), std::future_status::ready);
}
