#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "src/workers/packager.hpp"
#include "workers/support.hpp"

using namespace zodazive_zu;
using namespace zodazive_zu::workers;
namespace asio = boost::asio;
using Bytes = std::vector<std::uint8_t>;

namespace {

const Bytes EVENT_WORD{0xFA, 0xCE, 0xFE, 0xED};

// A 24-byte event package carrying `number` in the Umbrix places.
Bytes umbrix_package(std::uint16_t number) {
  Bytes p(24, 0x33);
  p[3] = static_cast<std::uint8_t>(number >> 12);
  p[4] = static_cast<std::uint8_t>((number >> 8) & 0x0F);
  p[5] = static_cast<std::uint8_t>(number & 0xFF);
  std::copy(EVENT_WORD.begin(), EVENT_WORD.end(), p.begin() + 20);
  return p;
}

struct RunningPackager {
  RunningPackager()
      : data(runtime::channel<Bytes>()),
        events(runtime::channel<Bytes>()),
        answers(runtime::channel<Bytes>()),
        worker(data.second, events.first, answers.first, 1 << 20, std::chrono::seconds(2)) {
    done = asio::co_spawn(rt.io(), worker.start(), asio::use_future);
  }
  ~RunningPackager() { (void)rt.run(worker.stop()); }
  std::expected<Bytes, runtime::ReceiveError> next_event(std::chrono::milliseconds limit) {
    return rt.run(events.second.receive_until(zodazive_zu::runtime::deadline_after(limit)));
  }

  test_support::Runtime rt{2};
  std::pair<runtime::Sender<Bytes>, runtime::Receiver<Bytes>> data, events, answers;
  PackageWorker worker;
  std::future<void> done;
};

}  // namespace

TEST(PackageWorker, ResetBeforeAnyConfigurationIsRefusedAndDiscardsQueuedBytes) {
  RunningPackager p;
  ASSERT_TRUE(p.data.first.send(Bytes{1, 2, 3}));
  auto r = p.rt.run(p.worker.reset());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), PackageWorkerError::NotInitialized);
  EXPECT_TRUE(p.data.second.is_empty());
}

TEST(PackageWorker, UmbrixEventIsSentAfterQuietWithoutFurtherData) {
  RunningPackager p;
  PackagerConfig config{"divavir1_evora2", EVENT_WORD, {0x0A, 0x0B}};
  ASSERT_TRUE(p.rt.run(p.worker.set_configuration(std::move(config))));
  Bytes burst = umbrix_package(10);
  Bytes second = umbrix_package(11);
  burst.insert(burst.end(), second.begin(), second.end());
  ASSERT_TRUE(p.data.first.send(burst));
  // No more data: the timer finishes the open event after 50 ms of quiet.
  auto event = p.next_event(std::chrono::milliseconds(2000));
  ASSERT_TRUE(event);
  EXPECT_EQ(*event, burst);

  // A far event number finishes the open event at once.
  Bytes a = umbrix_package(100), b = umbrix_package(5000);
  Bytes both = a;
  both.insert(both.end(), b.begin(), b.end());
  ASSERT_TRUE(p.data.first.send(both));
  auto first = p.next_event(std::chrono::milliseconds(2000));
  ASSERT_TRUE(first);
  EXPECT_EQ(*first, a);
  auto last = p.next_event(std::chrono::milliseconds(2000));
  ASSERT_TRUE(last);
  EXPECT_EQ(*last, b);
}

TEST(PackageWorker, DefaultLoopForwardsPackagesAndRestartsOnReset) {
  RunningPackager p;
  // Only the exact model selects the Umbrix loop: these cut plain packages.
  for (const char* model : {"DIVAVIR1_EVORA2", "divavir1_evora2x", "vantorv3"}) {
    SCOPED_TRACE(model);
    PackagerConfig config{model, EVENT_WORD, {0x0A, 0x0B}};
    ASSERT_TRUE(p.rt.run(p.worker.set_configuration(std::move(config))));
    const Bytes package = umbrix_package(1);
    // Half a package, a reset (the half is lost), then a whole one.
    ASSERT_TRUE(p.data.first.send(Bytes(package.begin(), package.begin() + 10)));
    ASSERT_TRUE(p.rt.run(p.worker.reset()));
    ASSERT_TRUE(p.data.first.send(package));
    auto event = p.next_event(std::chrono::milliseconds(2000));
    ASSERT_TRUE(event);
    EXPECT_EQ(*event, package);
  }
}

// A board that outpaces the packager keeps data queued all the time, so the
// task never waits for any; a restart must still end it promptly (within
// the controller's bounded wait, which logs when it runs out).
TEST(PackageWorker, ATaskBehindTheBoardStillEndsWhenRestarted) {
  logging::Capture capture("zodazive_zu::workers::packager", logging::Level::Warn);
  test_support::Runtime rt(2);
  auto [data_tx, data_rx] = runtime::channel<Bytes>(32);
  auto [events_tx, events_rx] = runtime::channel<Bytes>();
  auto [answers_tx, answers_rx] = runtime::channel<Bytes>(1);
  PackageWorker worker(data_rx, events_tx, answers_tx, 1 << 20, std::chrono::seconds(10));
  auto controller = asio::co_spawn(rt.io(), worker.start(), asio::use_future);
  std::atomic<bool> stop{false};
  std::jthread board([&stop, tx = data_tx] {
    // Thousands of three-byte answers per chunk: far more work to cut than to send.
    Bytes chunk;
    for (int i = 0; i < 20000; ++i) chunk.insert(chunk.end(), {0x01, 0x0A, 0x0B});
    while (!stop) {
      if (!tx.send(chunk)) std::this_thread::yield();
    }
  });
  // Stops the board however the test ends, before anything it uses goes.
  struct StopBoard {
    std::atomic<bool>& stop;
    ~StopBoard() { stop = true; }
  } stop_board{stop};
  for (int i = 0; i < 3; ++i) {
    PackagerConfig config{"vantorv3", EVENT_WORD, {0x0A, 0x0B}};
    ASSERT_TRUE(rt.run(worker.set_configuration(std::move(config))));
  }
  EXPECT_TRUE(rt.run(worker.stop()));
  stop = true;
  board.join();
  ASSERT_EQ(controller.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  EXPECT_TRUE(capture.find("did not end in time").empty());
}
