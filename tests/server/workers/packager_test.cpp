#include <gtest/gtest.h>

#include <atomic>
#include <deque>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <thread>
#include <variant>

#include <boost/asio/post.hpp>

#include "src/logging/log.hpp"

#include "src/server/workers/packager.hpp"
#include "src/server/workers/reader.hpp"
#include "tests/support/runtime.hpp"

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

// Every event queued on `rx`, in order, one vector each.
std::vector<Bytes> take_events(const EventsReceiver& rx) {
  std::vector<Bytes> out;
  for (const auto& batch : rx.drain()) {
    for (std::size_t i = 0; i < batch.size(); ++i)
      out.emplace_back(batch[i].begin(), batch[i].end());
  }
  return out;
}

struct RunningPackager {
  RunningPackager()
      : data(runtime::channel<DataMessage>()),
        answers(runtime::channel<Bytes>()),
        events(events_channel()),
        worker(data.second, events.first, answers.first, 1 << 20, std::chrono::seconds(2)) {
    done = asio::co_spawn(rt.io(), worker.start(), asio::use_future);
  }
  ~RunningPackager() { (void)rt.run(worker.stop()); }
  // The next event, if one comes within `limit`.
  std::optional<Bytes> next_event(std::chrono::milliseconds limit) {
    test_support::eventually(
        [&] {
          for (auto& e : take_events(events.second)) pending.push_back(std::move(e));
          return !pending.empty();
        },
        limit);
    if (pending.empty()) return std::nullopt;
    Bytes e = std::move(pending.front());
    pending.pop_front();
    return e;
  }
  // The `count` events expected, each waited for up to 3 s, then any more
  // that come within 100 ms.
  std::vector<Bytes> events_expected(std::size_t count) {
    std::vector<Bytes> got;
    for (std::size_t i = 0; i < count; ++i) {
      auto e = next_event(std::chrono::milliseconds(3000));
      if (!e) break;
      got.push_back(std::move(*e));
    }
    while (auto e = next_event(std::chrono::milliseconds(100))) got.push_back(std::move(*e));
    return got;
  }

  test_support::Runtime rt{2};
  std::pair<DataSender, DataReceiver> data;
  std::pair<runtime::Sender<Bytes>, runtime::Receiver<Bytes>> answers;
  std::pair<EventsSender, EventsReceiver> events;
  std::deque<Bytes> pending;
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

// The packages of one Umbrix event keep coming (numbers near the first, no
// quiet): the open event grows no larger than the packager's buffer. Beyond it
// the event is dropped whole and counted, never sent cut short, and the next
// event is sent as it is.
TEST(PackageWorker, AnUmbrixEventLargerThanTheBufferIsDroppedWholeAndCounted) {
  logging::Capture capture("zodazive_zu::workers::packager", logging::Level::Error);
  RunningPackager p;  // a buffer of 1 MiB
  PackagerConfig config{"divavir1_evora2", EVENT_WORD, {0x0A, 0x0B}};
  ASSERT_TRUE(p.rt.run(p.worker.set_configuration(std::move(config))));
  Bytes stream;
  for (int i = 0; stream.size() < (std::size_t{2} << 20); ++i) {
    const Bytes package = umbrix_package(static_cast<std::uint16_t>(10 + i % 100));
    stream.insert(stream.end(), package.begin(), package.end());
  }
  const std::size_t huge = stream.size();
  const Bytes next = umbrix_package(5000);
  stream.insert(stream.end(), next.begin(), next.end());
  ASSERT_TRUE(p.data.first.send(std::move(stream)));
  auto event = p.next_event(std::chrono::milliseconds(5000));
  ASSERT_TRUE(event);
  EXPECT_EQ(event->size(), next.size());
  EXPECT_EQ(*event, next);
  test_support::eventually([&] { return !capture.find("Dropped event packages").empty(); },
                           std::chrono::milliseconds(5000));
  const auto lines = capture.find("Dropped event packages");
  ASSERT_EQ(lines.size(), 1u);
  std::map<std::string, std::string> fields;
  for (const auto& f : lines[0].fields) fields[f.name] = f.value;
  EXPECT_EQ(fields["count"], "1");
  EXPECT_EQ(fields["bytes"], std::to_string(huge));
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

// A reset discards the chunks queued and the bytes the running task holds:
// bytes that arrive after those it discarded (here at the moment the queue
// was discarded, while the task waits for data) follow a hole, and are
// never joined with the head of a package the old task held. Both loops.
TEST(PackageWorker, AResetNeverJoinsBytesFromBeforeWhatItDiscardedWithThoseAfter) {
  for (const char* model : {"vantorv3", "divavir1_evora2"}) {
    SCOPED_TRACE(model);
    RunningPackager p;
    PackagerConfig config{model, EVENT_WORD, {0x0A, 0x0B}};
    ASSERT_TRUE(p.rt.run(p.worker.set_configuration(std::move(config))));
    ASSERT_TRUE(test_support::eventually([&] { return p.data.second.waiting() == 1; }));
    // The task takes the head of a package and waits for more.
    const Bytes first = umbrix_package(1), second = umbrix_package(2);
    const Bytes head(first.begin(), first.begin() + 10);
    ASSERT_TRUE(p.data.first.send(head));
    ASSERT_TRUE(test_support::eventually([&] { return p.data.second.waiting() == 1; }));
    // The end of a later package and a whole one after it arrive just after
    // the reset discarded the queue.
    Bytes later(second.begin() + 10, second.end());
    const Bytes far = umbrix_package(3001);
    later.insert(later.end(), far.begin(), far.end());
    std::atomic<bool> sent{false};
    packager::set_after_reset_discard_for_tests([&] {
      if (!sent.exchange(true)) (void)p.data.first.send(later);
    });
    const auto reset = p.rt.run(p.worker.reset());
    packager::set_after_reset_discard_for_tests(nullptr);
    ASSERT_TRUE(reset);
    ASSERT_TRUE(sent);
    // Whatever the new task makes of its stream, no event joins the two.
    const Bytes next = umbrix_package(9000);
    ASSERT_TRUE(test_support::eventually([&] { return p.data.second.waiting() == 1; }));
    ASSERT_TRUE(p.data.first.send(next));
    const auto got = p.events_expected(1);
    EXPECT_EQ(got, std::vector<Bytes>{next});
  }
}

// A board that outpaces the packager keeps data queued all the time, so the
// task never waits for any; a restart must still end it promptly (within a
// second: the controller warns when it waits longer).
TEST(PackageWorker, ATaskBehindTheBoardStillEndsWhenRestarted) {
  logging::Capture capture("zodazive_zu::workers::packager", logging::Level::Warn);
  test_support::Runtime rt(2);
  auto [data_tx, data_rx] = runtime::channel<DataMessage>(32);
  auto [events_tx, events_rx] = events_channel();
  auto [answers_tx, answers_rx] = runtime::channel<Bytes>(1);
  PackageWorker worker(data_rx, events_tx, answers_tx, 1 << 20, std::chrono::seconds(10));
  auto controller = asio::co_spawn(rt.io(), worker.start(), asio::use_future);
  std::atomic<bool> stop{false};
  std::jthread board([&stop, tx = data_tx] {
    // Thousands of three-byte answers per chunk: far more work to cut than to
    // send, yet little enough that cutting one chunk stays far below the
    // controller's bound even in a sanitizer build on a loaded machine.
    Bytes chunk;
    for (int i = 0; i < 2000; ++i) chunk.insert(chunk.end(), {0x01, 0x0A, 0x0B});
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
  EXPECT_TRUE(capture.find("Packager task did not end").empty());
}

namespace {

// Sums the "count" fields of the captured lines whose message contains `text`.
std::size_t counted(const logging::Capture& capture, std::string_view text) {
  std::size_t total = 0;
  for (const auto& line : capture.find(text)) {
    for (const auto& f : line.fields) {
      if (f.name == "count") total += std::stoull(f.value);
    }
  }
  return total;
}

}  // namespace

// Data the reader delivered while the packager was being stopped (queued
// after its task was told to end, before the stop was answered) is still cut
// and forwarded: a stop loses no event the server had received. One runtime
// thread makes the order exact: the delivery is queued before the stop and
// keeps queueing itself again until the task's receive is cancelled, so the
// board's bytes arrive right after that step, before the stop's last drain.
// Bytes still queued after the stop came after that drain (the trial proves
// nothing and is run again); bytes the stop took must come out as events.
TEST(PackageWorker, StopCutsWhatIsQueuedBeforeItEnds) {
  for (const char* model : {"vantorv3", "divavir1_evora2"}) {
    SCOPED_TRACE(model);
    int shown = 0;
    for (int trial = 0; trial < 50 && shown < 3; ++trial) {
      test_support::Runtime rt(1);
      auto [data_tx, data_rx] = runtime::channel<DataMessage>();
      auto [events_tx, events_rx] = events_channel();
      auto [answers_tx, answers_rx] = runtime::channel<Bytes>();
      PackageWorker worker(data_rx, events_tx, answers_tx, 1 << 20, std::chrono::seconds(10));
      auto controller = asio::co_spawn(rt.io(), worker.start(), asio::use_future);
      PackagerConfig config{model, EVENT_WORD, {0x0A, 0x0B}};
      ASSERT_TRUE(rt.run(worker.set_configuration(std::move(config))));
      ASSERT_TRUE(test_support::eventually([&] { return data_rx.waiting() == 1; }));

      // Two far-apart Umbrix numbers: each package is an event of its own.
      const std::vector<Bytes> sent{umbrix_package(1), umbrix_package(3000)};
      std::atomic<bool> delivered{false};
      const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(10);
      std::function<void()> deliver = [&] {
        if (data_rx.waiting() > 0 && std::chrono::steady_clock::now() < give_up) {
          asio::post(rt.io(), deliver);
          return;
        }
        for (const auto& p : sent) (void)data_tx.send(p);
        delivered = true;
      };
      // The delivery first: however late this thread starts the stop, the
      // delivery is already taking turns with every step of it.
      asio::post(rt.io(), deliver);
      auto stopping = asio::co_spawn(rt.io(), worker.stop(), asio::use_future);
      ASSERT_EQ(stopping.wait_for(std::chrono::seconds(10)), std::future_status::ready);
      ASSERT_EQ(controller.wait_for(std::chrono::seconds(10)), std::future_status::ready);
      ASSERT_TRUE(test_support::eventually([&] { return delivered.load(); }));
      if (!data_rx.is_empty()) continue;
      ++shown;
      EXPECT_EQ(take_events(events_rx), sent);
    }
    EXPECT_GT(shown, 0) << "the stop never took the bytes that arrived while it was running";
  }
}

// The drop counter logs at most one line a second; what it counted after its
// last line is logged when the task ends, so the log tells every loss.
TEST(PackageWorker, EveryDroppedEventIsLoggedByTheTimeTheTaskEnds) {
  for (const char* model : {"vantorv3", "divavir1_evora2"}) {
    SCOPED_TRACE(model);
    logging::Capture capture("zodazive_zu::workers::packager", logging::Level::Error);
    test_support::Runtime rt(2);
    auto [data_tx, data_rx] = runtime::channel<DataMessage>();
    // Nobody takes events: every one is refused.
    auto [events_tx, events_rx] = events_channel(0);
    auto [answers_tx, answers_rx] = runtime::channel<Bytes>();
    PackageWorker worker(data_rx, events_tx, answers_tx, 1 << 20, std::chrono::seconds(10));
    auto controller = asio::co_spawn(rt.io(), worker.start(), asio::use_future);
    PackagerConfig config{model, EVENT_WORD, {0x0A, 0x0B}};
    ASSERT_TRUE(rt.run(worker.set_configuration(std::move(config))));
    Bytes first = umbrix_package(1);
    const Bytes second = umbrix_package(3000);
    first.insert(first.end(), second.begin(), second.end());
    ASSERT_TRUE(data_tx.send(first));
    ASSERT_TRUE(test_support::eventually([&] { return !capture.find("Dropped event").empty(); }));
    // Within the same second: counted, not yet logged.
    Bytes more = umbrix_package(6000);
    const Bytes last = umbrix_package(9000);
    more.insert(more.end(), last.begin(), last.end());
    ASSERT_TRUE(data_tx.send(more));
    ASSERT_TRUE(test_support::eventually([&] { return data_rx.is_empty(); }));
    ASSERT_TRUE(rt.run(worker.stop()));
    ASSERT_EQ(controller.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    // Four events, each refused; an Umbrix event still open at the stop is
    // finished then.
    const std::size_t expected = 4;
    EXPECT_EQ(counted(capture, "Dropped event"), expected);
  }
}

namespace {

// Takes one answer, then blocks the thread it runs on until `released`.
asio::awaitable<void> hold_answer(runtime::Receiver<Bytes> rx,
                                  std::shared_ptr<std::atomic<bool>> holding,
                                  std::future<void> released) {
  auto answer = co_await rx.receive();
  *holding = true;
  released.wait();
  (void)answer;
}

}  // namespace

// A task that is slow to reach its next suspension (here: its pass is held
// inside the hand-over of an answer, whose receiver runs on the task's own
// thread and blocks it) keeps the data channel until it has ended. A new
// configuration, a reset or a stop waits for it however long that takes,
// with a warning once it takes more than a second; no second task takes
// from the data channel meanwhile.
TEST(PackageWorker, ACommandWaitsForASlowTaskToEndBeforeAnotherStarts) {
  struct Case {
    const char* name;
    std::function<asio::awaitable<void>(PackageWorker&)> command;
    bool restarts;  // a new task runs afterwards
  };
  const Case cases[] = {
      {"set configuration",
       [](PackageWorker& w) -> asio::awaitable<void> {
         PackagerConfig config{"vantorv3", EVENT_WORD, {0x0A, 0x0B}};
         auto r = co_await w.set_configuration(std::move(config));
         EXPECT_TRUE(r);
       },
       true},
      {"reset",
       [](PackageWorker& w) -> asio::awaitable<void> {
         auto r = co_await w.reset();
         EXPECT_TRUE(r);
       },
       true},
      {"stop",
       [](PackageWorker& w) -> asio::awaitable<void> {
         auto r = co_await w.stop();
         EXPECT_TRUE(r);
       },
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    logging::Capture capture("zodazive_zu::workers::packager", logging::Level::Warn);
    test_support::Runtime rt(4);
    auto [data_tx, data_rx] = runtime::channel<DataMessage>();
    auto [events_tx, events_rx] = events_channel();
    // Delivered on the sending thread: the receiver below runs inside the
    // packager task's send.
    auto [answers_tx, answers_rx] =
        runtime::channel<Bytes>(runtime::UNBOUNDED, runtime::Delivery::Dispatch);
    PackageWorker worker(data_rx, events_tx, answers_tx, 1 << 20, std::chrono::seconds(30));
    auto controller = asio::co_spawn(rt.io(), worker.start(), asio::use_future);
    PackagerConfig config{"vantorv3", EVENT_WORD, {0x0A, 0x0B}};
    ASSERT_TRUE(rt.run(worker.set_configuration(std::move(config))));
    ASSERT_TRUE(test_support::eventually([&] { return data_rx.waiting() == 1; }));

    std::promise<void> release;
    struct Release {
      std::promise<void>& p;
      bool done = false;
      void operator()() {
        if (!done) p.set_value();
        done = true;
      }
      ~Release() { (*this)(); }
    } let_go{release};
    auto holding = std::make_shared<std::atomic<bool>>(false);
    auto holder = asio::co_spawn(rt.io(), hold_answer(answers_rx, holding, release.get_future()),
                                 asio::use_future);
    ASSERT_TRUE(test_support::eventually([&] { return answers_rx.waiting() == 1; }));
    ASSERT_TRUE(data_tx.send(Bytes{0xAD, 0x00, 0x00, 0x01, 0x00, 0x00, 0x0A, 0x0B}));
    ASSERT_TRUE(test_support::eventually([&] { return holding->load(); }));

    auto command = asio::co_spawn(rt.io(), c.command(worker), asio::use_future);
    ASSERT_TRUE(test_support::eventually([&] { return !capture.find("Packager task").empty(); },
                                         std::chrono::milliseconds(10000)))
        << "no warning after a second";
    // The old task is still held: the command must not have gone on.
    EXPECT_NE(command.wait_for(std::chrono::milliseconds(300)), std::future_status::ready);
    EXPECT_EQ(data_rx.waiting(), 0U) << "a second task is taking from the data channel";

    let_go();
    ASSERT_EQ(command.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    command.get();
    ASSERT_EQ(holder.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    if (c.restarts) {
      // The new task works.
      const Bytes event = umbrix_package(7);
      ASSERT_TRUE(test_support::eventually([&] { return data_rx.waiting() == 1; }));
      ASSERT_TRUE(data_tx.send(event));
      std::vector<Bytes> got;
      ASSERT_TRUE(test_support::eventually([&] {
        for (auto& e : take_events(events_rx)) got.push_back(std::move(e));
        return !got.empty();
      }));
      EXPECT_EQ(got, std::vector<Bytes>{event});
      ASSERT_TRUE(rt.run(worker.stop()));
    }
    ASSERT_EQ(controller.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  }
}

// A mark on the data channel tells of a new connection: bytes the packager
// holds from the old connection are never joined with the new one's. They
// are dropped, counted and logged at WARN; an open Umbrix event (whole
// packages of the old connection) is finished as it is.
TEST(PackageWorker, BytesOfTheOldConnectionAreNeverJoinedWithTheNewOnes) {
  struct Case {
    const char* model;
    std::vector<DataMessage> messages;
    std::vector<Bytes> events;
    std::size_t dropped_bytes;
  };
  const DataMessage mark = mark_message(Mark::NewConnection);
  const Bytes a = umbrix_package(10), b = umbrix_package(11);
  const Bytes half_a(a.begin(), a.begin() + 10);
  Bytes a_and_half_b = a;
  a_and_half_b.insert(a_and_half_b.end(), b.begin(), b.begin() + 7);
  const Case cases[] = {
      {"vantorv3", {half_a, mark, b}, {b}, 10},
      {"vantorv3", {a_and_half_b, mark, b}, {a, b}, 7},
      {"vantorv3", {a, mark, mark, b}, {a, b}, 0},
      {"divavir1_evora2", {half_a, mark, b}, {b}, 10},
      // Numbers 10 and 11 would join into one event within a connection.
      {"divavir1_evora2", {a_and_half_b, mark, b}, {a, b}, 7},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.model) + ", " + std::to_string(c.messages.size()) + " messages");
    logging::Capture capture("zodazive_zu::workers::packager", logging::Level::Warn);
    RunningPackager p;
    PackagerConfig config{c.model, EVENT_WORD, {0x0A, 0x0B}};
    ASSERT_TRUE(p.rt.run(p.worker.set_configuration(std::move(config))));
    ASSERT_TRUE(test_support::eventually([&] { return p.data.second.waiting() == 1; }));
    // All at once, and one by one.
    for (const bool at_once : {true, false}) {
      SCOPED_TRACE(at_once ? "at once" : "one by one");
      for (const auto& m : c.messages) {
        if (!at_once) {
          ASSERT_TRUE(test_support::eventually([&] { return p.data.second.is_empty(); }));
        }
        ASSERT_TRUE(p.data.first.send(m));
      }
      std::vector<Bytes> got;
      for (std::size_t i = 0; i < c.events.size(); ++i) {
        auto e = p.next_event(std::chrono::milliseconds(3000));
        ASSERT_TRUE(e);
        got.push_back(std::move(*e));
      }
      EXPECT_EQ(got, c.events);
      EXPECT_FALSE(p.next_event(std::chrono::milliseconds(100)));
      if (c.dropped_bytes > 0) {
        ASSERT_TRUE(
            test_support::eventually([&] { return !capture.find("previous connection").empty(); }));
      }
      ASSERT_TRUE(p.rt.run(p.worker.reset()));  // nothing carries over to the second run
    }
    ASSERT_TRUE(p.rt.run(p.worker.stop()));
    std::size_t bytes = 0;
    for (const auto& line : capture.find("previous connection")) {
      EXPECT_EQ(line.level, logging::Level::Warn);
      for (const auto& f : line.fields) {
        if (f.name == "bytes") bytes += std::stoull(f.value);
      }
    }
    EXPECT_EQ(bytes, 2 * c.dropped_bytes);
  }
}

// An event larger than the events queue can ever hold (the package that a
// long run of bytes without stop words ends in) is dropped alone, counted:
// the events cut with it in the same pass are still sent.
TEST(PackageWorker, AnEventTooLargeForTheQueueDoesNotTakeItsBatchAlong) {
  logging::Capture capture("zodazive_zu::workers::packager", logging::Level::Error);
  auto [tx, rx] = events_channel(1000);
  DropLog dropped("zodazive_zu::workers::packager", logging::Level::Error,
                  "Dropped event packages");
  const Bytes small_a(100, 0x01), huge(2000, 0x02), small_b(300, 0x03);
  struct Case {
    const char* name;
    std::vector<Bytes> events;
    std::vector<Bytes> sent;
    std::size_t dropped_bytes;
  };
  const Case cases[] = {
      {"first", {huge, small_a, small_b}, {small_a, small_b}, 2000},
      {"middle", {small_a, huge, small_b}, {small_a, small_b}, 2000},
      {"alone", {huge}, {}, 2000},
      {"all fit", {small_a, small_b}, {small_a, small_b}, 0},
  };
  std::size_t total = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EventBatch batch;
    for (const auto& e : c.events) batch.add(e);
    packager::send_events(std::move(batch), tx, dropped);
    EXPECT_EQ(take_events(rx), c.sent);
    total += c.dropped_bytes;
  }
  dropped.finish();
  std::size_t logged = 0;
  for (const auto& line : capture.find("Dropped event packages")) {
    for (const auto& f : line.fields) {
      if (f.name == "bytes") logged += std::stoull(f.value);
    }
  }
  EXPECT_EQ(logged, total);
}

// Events the full events queue refused in a burst are all in the log within
// about a second of the last refusal, while the stream goes on without
// further drops (nothing else would make the counter log again before the
// task ends).
TEST(PackageWorker, AllEventsRefusedInABurstAreLoggedWhileTheStreamGoesOn) {
  logging::Capture capture("zodazive_zu::workers::packager", logging::Level::Error);
  test_support::Runtime rt(2);
  auto [data_tx, data_rx] = runtime::channel<DataMessage>();
  // Room for a few batches: the test takes none during the burst. A batch
  // holds about 4.5 KB whatever its events (it takes the cutter's buffer of
  // at least 4 KiB along), and the quiet stream needs room for two: the
  // batch of the burst's last message, which the packager may still be
  // cutting when the test first takes, and a quiet one.
  auto [events_tx, events_rx] = events_channel(16000);
  auto [answers_tx, answers_rx] = runtime::channel<Bytes>();
  PackageWorker worker(data_rx, events_tx, answers_tx, 1 << 20, std::chrono::seconds(10));
  auto controller = asio::co_spawn(rt.io(), worker.start(), asio::use_future);
  PackagerConfig config{"vantorv3", EVENT_WORD, {0x0A, 0x0B}};
  ASSERT_TRUE(rt.run(worker.set_configuration(std::move(config))));
  // Ten 100-byte events per message, filled with `fill`.
  auto message = [](std::uint8_t fill) {
    Bytes m;
    for (int i = 0; i < 10; ++i) {
      m.insert(m.end(), 96, fill);
      m.insert(m.end(), EVENT_WORD.begin(), EVENT_WORD.end());
    }
    return m;
  };
  std::size_t sent = 0, received = 0, quiet = 0;
  auto take = [&] {
    for (const auto& e : take_events(events_rx)) {
      ++received;
      if (e[0] == 0x22) ++quiet;
    }
  };
  // The burst: one message a pass, so that the queue refuses many batches.
  for (int i = 0; i < 40; ++i) {
    ASSERT_TRUE(data_tx.send(message(0x11)));
    sent += 10;
    ASSERT_TRUE(test_support::eventually([&] { return data_rx.is_empty(); }));
  }
  // The quiet stream: every event is taken as it comes, and there is room
  // for all of them (and for the burst's last ones, should they still come).
  take();
  for (int i = 0; i < 5; ++i) {
    ASSERT_TRUE(data_tx.send(message(0x22)));
    sent += 10;
    ASSERT_TRUE(test_support::eventually([&] {
      take();
      return quiet == 10 * static_cast<std::size_t>(i + 1);
    }));
  }
  const std::size_t lost = sent - received;
  EXPECT_GT(lost, 200u);
  EXPECT_TRUE(test_support::eventually([&] { return counted(capture, "Dropped event") == lost; },
                                       std::chrono::seconds(20)))
      << "logged " << counted(capture, "Dropped event") << " of " << lost << " lost";
  ASSERT_TRUE(rt.run(worker.stop()));
  ASSERT_EQ(controller.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  EXPECT_EQ(counted(capture, "Dropped event"), lost);
}

namespace {

// Bytes [from, to) of `p`.
Bytes part(const Bytes& p, std::size_t from, std::size_t to) {
  return Bytes(p.begin() + static_cast<std::ptrdiff_t>(from),
               p.begin() + static_cast<std::ptrdiff_t>(to));
}

Bytes joined(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// Sums the "bytes" fields of the captured lines whose message contains `text`.
std::size_t bytes_logged(const logging::Capture& capture, std::string_view text) {
  std::size_t total = 0;
  for (const auto& line : capture.find(text)) {
    EXPECT_EQ(line.level, logging::Level::Warn) << line.message;
    for (const auto& f : line.fields) {
      if (f.name == "bytes") total += std::stoull(f.value);
    }
  }
  return total;
}

// "[24, 41]": the sizes of `events`, for a failure's message.
std::string sizes(const std::vector<Bytes>& events) {
  std::string s = "[";
  for (const auto& e : events) s += (s.size() > 1 ? ", " : "") + std::to_string(e.size());
  return s + "]";
}

constexpr std::string_view GAP_LINE = "Gap in the board data";
constexpr std::string_view CONNECTION_LINE = "previous connection";

// A message on the data channel: bytes, or a mark.
using Piece = std::variant<Bytes, Mark>;

DataMessage message_of(const Piece& piece) {
  if (const auto* mark = std::get_if<Mark>(&piece)) return mark_message(*mark);
  return std::get<Bytes>(piece);
}

// A `size`-byte event package carrying `number` in the Umbrix places.
Bytes numbered_event(std::uint16_t number, std::size_t size) {
  Bytes p(size, 0x33);
  p[3] = static_cast<std::uint8_t>(number >> 12);
  p[4] = static_cast<std::uint8_t>((number >> 8) & 0x0F);
  p[5] = static_cast<std::uint8_t>(number & 0xFF);
  std::copy(EVENT_WORD.begin(), EVENT_WORD.end(), p.end() - 4);
  return p;
}

// Streams of event packages cut into messages, with marks between them, and
// what the packager makes of them, for the default loop ("vantorv3") and the
// Umbrix loop ("divavir1_evora2"; packages 10 to 14 would join into one event
// within a stream, the 2000-byte events' numbers lie too far apart to join).
struct MarkCase {
  const char* name;
  const char* model;
  std::vector<Piece> messages;
  std::vector<Bytes> events;
  std::size_t gap_bytes;         // dropped around gaps
  std::size_t connection_bytes;  // dropped at new connections
};

std::vector<MarkCase> mark_cases() {
  const Bytes p10 = umbrix_package(10), p11 = umbrix_package(11), p12 = umbrix_package(12),
              p13 = umbrix_package(13), p14 = umbrix_package(14), p20 = umbrix_package(20);
  const Mark gap = Mark::Gap, connection = Mark::NewConnection;
  // A stream whose packages cross message boundaries: the message before the
  // gap ends inside p11, and the one after it begins inside p13; that tail
  // (21 bytes) is cut as a short event of its own.
  const Bytes before = joined({p10, part(p11, 0, 10)});
  const Bytes tail = part(p13, 3, 24);
  const Bytes after = joined({tail, p14});
  // The end of p13 whose event stop word lies 8 bytes in: too early to end a
  // package (8 bytes and the answer stop word's 2 are not more than 16).
  const Bytes short_tail = part(p13, 12, 24);
  // 2000-byte events, each sent in two messages that each begin a half.
  std::vector<Bytes> e;
  for (std::uint16_t k = 0; k < 5; ++k) e.push_back(numbered_event(1501 * (k + 1), 2000));
  auto half = [&](int k, int h) { return part(e[k], 1000 * h, 1000 * (h + 1)); };
  // One message of 40 whole 2000-byte events: 80,000 bytes, a message the
  // packager cuts where it lies rather than copying it into its buffer.
  std::vector<Bytes> large_events;
  for (std::uint16_t k = 0; k < 40; ++k)
    large_events.push_back(numbered_event(1501 * (k + 3), 2000));
  Bytes large;
  for (const auto& x : large_events) large.insert(large.end(), x.begin(), x.end());
  auto then = [](std::vector<Bytes> first, const std::vector<Bytes>& more) {
    first.insert(first.end(), more.begin(), more.end());
    return first;
  };

  std::vector<MarkCase> cases = {
      {"the tail after the gap ends in a later message",
       "vantorv3",
       {before, gap, part(p13, 3, 8), joined({part(p13, 8, 24), p14})},
       {p10, tail, p14},
       10,
       0},
      {"one mark per run", "vantorv3", {before, gap, gap, after}, {p10, tail, p14}, 10, 0},
      // A new board starts at a package boundary: its first package is kept.
      {"new connection", "vantorv3", {before, connection, p20}, {p10, p20}, 0, 10},
      {"a gap, then a new connection",
       "vantorv3",
       {before, gap, part(p13, 3, 8), connection, p20},
       {p10, p20},
       10,
       5},
      {"a short tail in two messages",
       "vantorv3",
       {before, gap, part(p13, 12, 16), joined({part(p13, 16, 24), p14})},
       {p10, p14},
       10 + 12,
       0},
      // The event stop word 14 bytes in (measure 16) is data: dropped; 15
      // bytes in (measure 17) it ends a package: kept.
      {"the longest tail dropped",
       "vantorv3",
       {before, gap, joined({part(p13, 6, 24), p14})},
       {p10, p14},
       10 + 18,
       0},
      {"the shortest tail kept",
       "vantorv3",
       {before, gap, joined({part(p13, 5, 24), p14})},
       {p10, part(p13, 5, 24), p14},
       10,
       0},
      // A tail that crosses into a large message is cut as a short event
      // too, never joined with the large message's first event.
      {"a large message after a long tail",
       "vantorv3",
       {before, gap, part(e[0], 1000, 1990), joined({part(e[0], 1990, 2000), large})},
       then({p10, part(e[0], 1000, 2000)}, large_events),
       10,
       0},
  };
  for (const char* model : {"vantorv3", "divavir1_evora2"}) {
    const std::vector<MarkCase> both = {
        {"packages cross messages", model, {before, gap, after}, {p10, tail, p14}, 10, 0},
        // Whole packages per message lose nothing at a gap.
        {"whole packages", model, {p10, gap, p12}, {p10, p12}, 0, 0},
        {"a short tail is dropped, not joined",
         model,
         {before, gap, joined({short_tail, p14})},
         {p10, p14},
         10 + 12,
         0},
        {"a short tail after whole packages",
         model,
         {p10, gap, joined({short_tail, p14})},
         {p10, p14},
         12,
         0},
        // The first whole event after a gap is kept, whatever came before.
        {"whole events in two messages each, a message lost",
         model,
         {half(0, 0), half(0, 1), half(1, 0), gap, half(2, 0), half(2, 1), half(3, 0), half(3, 1)},
         {e[0], e[2], e[3]},
         1000,
         0},
        {"whole events in two messages each, the gap between events",
         model,
         {half(0, 0), half(0, 1), gap, half(1, 0), half(1, 1), gap, half(2, 0), half(2, 1)},
         {e[0], e[1], e[2]},
         0,
         0},
        // After a gap a large message is cut by the same rule.
        {"a large message of whole events",
         model,
         {half(0, 0), half(0, 1), half(1, 0), gap, large},
         then({e[0]}, large_events),
         1000,
         0},
        {"a short tail, then a large message",
         model,
         {half(0, 0), gap, joined({short_tail, large})},
         large_events,
         1000 + 12,
         0},
    };
    cases.insert(cases.end(), both.begin(), both.end());
  }

  // Umbrix: the end of a package cut by a gap reads sample bytes where the
  // event number lies. Event 1 is p10 p11 and a package lost in the gap but
  // for its end, event 2 is q3000 q3001.
  const Bytes p1011 = joined({p10, p11});
  auto lost_head = [&](std::uint16_t reads) {  // its bytes 3-5 from 3 on read `reads`
    Bytes p = umbrix_package(12);
    p[6] = static_cast<std::uint8_t>(reads >> 12);
    p[7] = static_cast<std::uint8_t>((reads >> 8) & 0x0F);
    p[8] = static_cast<std::uint8_t>(reads & 0xFF);
    return p;
  };
  const Bytes near = lost_head(3001), far = lost_head(9000), other_near = lost_head(3000);
  const Bytes near_tail = part(near, 3, 24), far_tail = part(far, 3, 24);
  const Bytes q3000 = umbrix_package(3000), q3001 = umbrix_package(3001);
  const Bytes event2 = joined({q3000, q3001});
  const Bytes cut_before = joined({p10, p11, part(near, 0, 2)});
  const char* umbrix = "divavir1_evora2";
  const std::vector<MarkCase> umbrix_cases = {
      {"a tail whose number is near the next event's",
       umbrix,
       {cut_before, gap, joined({near_tail, event2})},
       {p1011, near_tail, event2},
       2,
       0},
      {"a tail whose number is far from the next event's",
       umbrix,
       {cut_before, gap, joined({far_tail, event2})},
       {p1011, far_tail, event2},
       2,
       0},
      {"a gap at a package's start", umbrix, {p1011, gap, event2}, {p1011, event2}, 0, 0},
      {"two gaps in a row",
       umbrix,
       {cut_before, gap, gap, joined({near_tail, event2})},
       {p1011, near_tail, event2},
       2,
       0},
      {"a gap while a tail waits",
       umbrix,
       {cut_before, gap, near_tail, gap, joined({part(other_near, 3, 24), event2})},
       {p1011, near_tail, part(other_near, 3, 24), event2},
       2,
       0},
      {"a tail, then quiet", umbrix, {cut_before, gap, near_tail}, {p1011, near_tail}, 2, 0},
      {"a tail, then a new connection",
       umbrix,
       {cut_before, gap, near_tail, connection, event2},
       {p1011, near_tail, event2},
       2,
       0},
  };
  cases.insert(cases.end(), umbrix_cases.begin(), umbrix_cases.end());
  return cases;
}

}  // namespace

// Where the reader lost bytes (a gap mark), the packager never joins the
// bytes before the gap with those after it: what the bytes before complete is
// cut, the incomplete rest is dropped, counted and logged at WARN. The bytes
// after the gap are cut as from a board that joined in the middle of an
// event: whole events are kept, the end of an event is a short event of its
// own, and an end too short for the cutting rule to cut (it would join the
// next event) is dropped, counted as well. An open Umbrix event is finished
// at the gap. A new connection's mark drops the old connection's incomplete
// bytes only.
TEST(PackageWorker, NoPackageIsJoinedAcrossAGapInTheBoardData) {
  for (const auto& c : mark_cases()) {
    SCOPED_TRACE(std::string(c.model) + ", " + c.name);
    logging::Capture capture("zodazive_zu::workers::packager", logging::Level::Warn);
    RunningPackager p;
    PackagerConfig config{c.model, EVENT_WORD, {0x0A, 0x0B}};
    ASSERT_TRUE(p.rt.run(p.worker.set_configuration(std::move(config))));
    ASSERT_TRUE(test_support::eventually([&] { return p.data.second.waiting() == 1; }));
    for (const bool at_once : {true, false}) {
      SCOPED_TRACE(at_once ? "at once" : "one by one");
      for (const auto& m : c.messages) {
        if (!at_once) {
          ASSERT_TRUE(test_support::eventually([&] { return p.data.second.is_empty(); }));
        }
        ASSERT_TRUE(p.data.first.send(message_of(m)));
      }
      const std::vector<Bytes> got = p.events_expected(c.events.size());
      EXPECT_TRUE(got == c.events) << "events " << sizes(got) << ", expected " << sizes(c.events);
      ASSERT_TRUE(p.rt.run(p.worker.reset()));  // nothing carries over to the second run
    }
    ASSERT_TRUE(p.rt.run(p.worker.stop()));
    p.worker.response_handler().abandon();  // the fixture's second stop ends at once
    EXPECT_EQ(bytes_logged(capture, GAP_LINE), 2 * c.gap_bytes);
    EXPECT_EQ(bytes_logged(capture, CONNECTION_LINE), 2 * c.connection_bytes);
  }
}

// The stop's last cut (what the data channel holds once the task has ended)
// honours the marks as the task does: a stop right after a board switch or a
// gap never joins bytes from both sides of the mark. The messages are queued
// while the stop holds its last cut, after the task has ended.
TEST(PackageWorker, TheStopsLastCutHonoursTheMarks) {
  for (const auto& c : mark_cases()) {
    SCOPED_TRACE(std::string(c.model) + ", " + c.name);
    logging::Capture capture("zodazive_zu::workers::packager", logging::Level::Warn);
    test_support::Runtime rt(2);
    auto [data_tx, data_rx] = runtime::channel<DataMessage>();
    auto [events_tx, events_rx] = events_channel();
    auto [answers_tx, answers_rx] = runtime::channel<Bytes>();
    PackageWorker worker(data_rx, events_tx, answers_tx, 1 << 20, std::chrono::seconds(10));
    auto controller = asio::co_spawn(rt.io(), worker.start(), asio::use_future);
    PackagerConfig config{c.model, EVENT_WORD, {0x0A, 0x0B}};
    ASSERT_TRUE(rt.run(worker.set_configuration(std::move(config))));
    std::atomic<int> cuts{0};
    packager::set_before_last_cut_for_tests([&, tx = data_tx] {
      for (const auto& m : c.messages) (void)tx.send(message_of(m));
      ++cuts;
    });
    struct Unset {
      ~Unset() { packager::set_before_last_cut_for_tests({}); }
    } unset;
    ASSERT_TRUE(rt.run(worker.stop()));
    ASSERT_EQ(controller.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    EXPECT_EQ(cuts, 1);
    const auto got = take_events(events_rx);
    EXPECT_TRUE(got == c.events) << "events " << sizes(got) << ", expected " << sizes(c.events);
    EXPECT_EQ(bytes_logged(capture, GAP_LINE), c.gap_bytes);
    EXPECT_EQ(bytes_logged(capture, CONNECTION_LINE), c.connection_bytes);
  }
}

// The packager's buffer dropping its oldest bytes (a stream without stop
// words) is a gap too: the package the kept bytes end in has lost its head,
// and it is dropped, counted, never sent as an event. Every byte not sent is
// counted once.
TEST(PackageWorker, ThePackageWhoseHeadTheFullBufferDroppedIsNotSent) {
  for (const char* model : {"vantorv3", "divavir1_evora2"}) {
    SCOPED_TRACE(model);
    logging::Capture capture("zodazive_zu::workers::packager", logging::Level::Warn);
    test_support::Runtime rt(2);
    auto [data_tx, data_rx] = runtime::channel<DataMessage>();
    auto [events_tx, events_rx] = events_channel();
    auto [answers_tx, answers_rx] = runtime::channel<Bytes>();
    PackageWorker worker(data_rx, events_tx, answers_tx, 256, std::chrono::seconds(10));
    auto controller = asio::co_spawn(rt.io(), worker.start(), asio::use_future);
    PackagerConfig config{model, EVENT_WORD, {0x0A, 0x0B}};
    ASSERT_TRUE(rt.run(worker.set_configuration(std::move(config))));

    const Bytes junk(4000, 0x11);  // no stop word, past the buffer's bound
    const Bytes tail = joined({Bytes(30, 0x22), EVENT_WORD});
    const Bytes whole = umbrix_package(12);
    auto buffer_bytes = [&] {
      std::size_t n = 0;
      for (const auto& line : capture.find("Packager buffer full")) {
        for (const auto& f : line.fields) {
          if (f.name == "bytes") n += std::stoull(f.value);
        }
      }
      return n;
    };
    ASSERT_TRUE(data_tx.send(Bytes(junk)));
    ASSERT_TRUE(test_support::eventually([&] { return buffer_bytes() > 0; }));
    ASSERT_TRUE(data_tx.send(joined({tail, whole})));
    std::vector<Bytes> got;
    ASSERT_TRUE(test_support::eventually([&] {
      for (auto& e : take_events(events_rx)) got.push_back(std::move(e));
      return !got.empty();
    }));
    ASSERT_TRUE(rt.run(worker.stop()));
    ASSERT_EQ(controller.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    for (auto& e : take_events(events_rx)) got.push_back(std::move(e));
    EXPECT_TRUE(got == std::vector<Bytes>{whole}) << "events " << sizes(got);
    EXPECT_EQ(buffer_bytes() + bytes_logged(capture, GAP_LINE), junk.size() + tail.size());
  }
}

namespace {

// How the stream restarts: a mark on the data channel, or a command that
// starts a new packager task.
enum class Restart { Gap, NewConnection, Reset, NewConfiguration };

const char* name_of(Restart r) {
  switch (r) {
    case Restart::Gap:
      return "gap";
    case Restart::NewConnection:
      return "new connection";
    case Restart::Reset:
      return "reset";
    case Restart::NewConfiguration:
      return "new configuration";
  }
  return "?";
}

// The line that counts what is dropped from the start of the bytes after a
// restart of this kind.
std::string_view start_line_of(Restart r) {
  switch (r) {
    case Restart::Gap:
      return GAP_LINE;
    case Restart::NewConnection:
      return "New connection: dropped the incomplete package its data began with";
    case Restart::Reset:
    case Restart::NewConfiguration:
      break;
  }
  return "Packager started: dropped the incomplete package the board data began with";
}

// Two Umbrix events of three packages each; in the default loop each
// package is an event.
std::vector<Bytes> two_events() {
  std::vector<Bytes> q;
  for (std::uint16_t n : {3000, 3001, 3002, 6001, 6002, 6003}) q.push_back(umbrix_package(n));
  return q;
}

// What the board's bytes may begin with after a restart, before two whole
// events (two_events), and what the packager makes of them, whatever the
// restart; `answer_word` is the answer stop word in force after it.
struct RestartCase {
  const char* name;
  const char* model;
  Bytes first;                // the bytes before the first whole event
  std::vector<Bytes> events;  // the events recorded after the restart
  std::size_t dropped;        // bytes dropped from the start, counted
};

std::vector<RestartCase> restart_cases(const Bytes& answer_word) {
  const std::vector<Bytes> q = two_events();
  const Bytes e1 = joined({q[0], q[1], q[2]}), e2 = joined({q[3], q[4], q[5]});
  // The end of a package whose head was lost, its bytes 3-5 reading 3001.
  Bytes cut = umbrix_package(9000);
  cut[6] = 0;
  cut[7] = 0x0B;
  cut[8] = 0xB9;
  const Bytes tail = part(cut, 3, 24);  // the stop word 17 bytes in: cut alone
  // The stop word 6 bytes in: too early to end a package, it would join q[0].
  const Bytes short_tail = part(cut, 14, 24);
  const Bytes ed{0xED}, feed{0xFE, 0xED}, cefeed{0xCE, 0xFE, 0xED};
  const Bytes answer_end{answer_word.back()};
  const char* umbrix = "divavir1_evora2";
  const char* plain = "vantorv3";
  return {
      {"a package starts", umbrix, {}, {e1, e2}, 0},
      {"a stop word's last byte", umbrix, ed, {e1, e2}, 1},
      {"a stop word's last two bytes", umbrix, feed, {e1, e2}, 2},
      {"a stop word's last three bytes", umbrix, cefeed, {e1, e2}, 3},
      {"an answer stop word's last byte", umbrix, answer_end, {e1, e2}, 1},
      {"a tail too short to be cut", umbrix, short_tail, {e1, e2}, 10},
      {"a tail whose number is near the next event's", umbrix, tail, {tail, e1, e2}, 0},
      {"a package starts", plain, {}, q, 0},
      // Packages of this loop have no fixed length: the bytes may be the
      // head of the package, and are kept.
      {"a stop word's last byte", plain, ed, {joined({ed, q[0]}), q[1], q[2], q[3], q[4], q[5]}, 0},
      {"a stop word's last three bytes",
       plain,
       cefeed,
       {joined({cefeed, q[0]}), q[1], q[2], q[3], q[4], q[5]},
       0},
      {"an answer stop word's last byte",
       plain,
       answer_end,
       {joined({answer_end, q[0]}), q[1], q[2], q[3], q[4], q[5]},
       0},
      {"a tail too short to be cut", plain, short_tail, q, 10},
      {"a tail", plain, tail, {tail, q[0], q[1], q[2], q[3], q[4], q[5]}, 0},
  };
}

}  // namespace

// Every restart of the stream (a gap, a new connection, a reset, a new
// configuration) may find the board in the middle of a package, and the
// packager cuts the bytes after each alike: the end of a package long enough
// to be cut is an event of its own, one too short to be cut is dropped, and
// in the Umbrix loop the end of a stop word before the first package is
// dropped too, as is the end of an answer stop word there. Drops are counted
// on the restart's own WARN line, and a clean start logs none. Before the
// restart the board sent an event and the head of a package: a mark drops
// that head, counted; a new task loses it.
TEST(PackageWorker, TheBytesAfterEveryRestartAreCutAlike) {
  const Restart restarts[] = {Restart::Gap, Restart::NewConnection, Restart::Reset,
                              Restart::NewConfiguration};
  const Bytes p10 = umbrix_package(10), p11 = umbrix_package(11);
  const Bytes answer_word{0x0A, 0x0B}, new_answer_word{0x0C, 0x0D};
  for (const Restart restart : restarts) {
    const bool new_words = restart == Restart::NewConfiguration;
    for (const auto& c : restart_cases(new_words ? new_answer_word : answer_word)) {
      for (const bool alone : {false, true}) {
        SCOPED_TRACE(std::string(c.model) + ", " + c.name + ", " + name_of(restart) +
                     (alone ? ", the first bytes in a message of their own" : ""));
        logging::Capture capture("zodazive_zu::workers::packager", logging::Level::Warn);
        RunningPackager p;
        ASSERT_TRUE(p.rt.run(p.worker.set_configuration({c.model, EVENT_WORD, answer_word})));
        ASSERT_TRUE(test_support::eventually([&] { return p.data.second.waiting() == 1; }));
        ASSERT_TRUE(p.data.first.send(joined({p10, part(p11, 0, 10)})));
        const auto before = p.next_event(std::chrono::milliseconds(3000));
        EXPECT_EQ(before, p10);
        switch (restart) {
          case Restart::Gap:
            ASSERT_TRUE(p.data.first.send(mark_message(Mark::Gap)));
            break;
          case Restart::NewConnection:
            ASSERT_TRUE(p.data.first.send(mark_message(Mark::NewConnection)));
            break;
          case Restart::Reset:
            ASSERT_TRUE(p.rt.run(p.worker.reset()));
            break;
          case Restart::NewConfiguration:
            ASSERT_TRUE(
                p.rt.run(p.worker.set_configuration({c.model, EVENT_WORD, new_answer_word})));
            break;
        }
        // A new task discards what is queued when it starts.
        ASSERT_TRUE(test_support::eventually([&] { return p.data.second.waiting() == 1; }));
        Bytes after;
        for (const auto& e : two_events()) after.insert(after.end(), e.begin(), e.end());
        if (alone && !c.first.empty()) {
          ASSERT_TRUE(p.data.first.send(Bytes(c.first)));
        } else {
          after.insert(after.begin(), c.first.begin(), c.first.end());
        }
        ASSERT_TRUE(p.data.first.send(std::move(after)));
        const std::vector<Bytes> got = p.events_expected(c.events.size());
        EXPECT_TRUE(got == c.events) << "events " << sizes(got) << ", expected " << sizes(c.events);
        ASSERT_TRUE(p.rt.run(p.worker.stop()));
        p.worker.response_handler().abandon();  // the fixture's second stop ends at once
        const std::size_t head = 10;            // p11's head, dropped at a mark
        const std::string_view start = start_line_of(restart);
        EXPECT_EQ(bytes_logged(capture, start), c.dropped + (restart == Restart::Gap ? head : 0));
        // One line's count for each drop: none for a clean start.
        EXPECT_EQ(counted(capture, start),
                  (c.dropped > 0 ? 1u : 0u) + (restart == Restart::Gap ? 1u : 0u));
        EXPECT_EQ(bytes_logged(capture, CONNECTION_LINE),
                  restart == Restart::NewConnection ? head : 0);
        if (start != GAP_LINE) {
          EXPECT_EQ(bytes_logged(capture, GAP_LINE), 0u);
        }
      }
    }
  }
}
