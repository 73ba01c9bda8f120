#include "src/server/workers/request_reply.hpp"
#include "src/server/workers/error.hpp"
#include "tests/support/runtime.hpp"

#include <gtest/gtest.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_future.hpp>

#include <algorithm>
#include <future>
#include <string>

namespace asio = boost::asio;
using namespace std::chrono_literals;
using namespace zodazive_zu::workers;
using test_support::Runtime;
using zodazive_zu::runtime::channel;

namespace {

// Command: a number; reply: the number + 1000, or an error for negative numbers.
using Reply = std::expected<int, ConnectionWorkerError>;
using Handler = WorkerResponseHandler<int, Reply>;

struct Worker {
  explicit Worker(std::chrono::nanoseconds timeout) {
    auto [ctx, crx] = channel<WorkerCommand<int>>();
    auto [rtx, rrx] = response_channel<Reply>();
    command_rx.emplace(std::move(crx));
    response_tx.emplace(std::move(rtx));
    handler.emplace(std::move(ctx), std::move(rrx), timeout);
  }
  void reply(const WorkerCommand<int>& c) const {
    Reply r = c.inner < 0 ? Reply(std::unexpected(ConnectionWorkerError::NoConnection))
                          : Reply(c.inner + 1000);
    ASSERT_TRUE(response_tx->send({c.id, r}));
  }
  std::optional<zodazive_zu::runtime::Receiver<WorkerCommand<int>>> command_rx;
  std::optional<ResponseSender<Reply>> response_tx;
  std::optional<Handler> handler;
};

std::future<Result<Reply, NoReply>> spawn_request(Runtime& rt, Handler h, int cmd) {
  return asio::co_spawn(
      rt.io(), [h = std::move(h), cmd]() { return h.request(cmd); }, asio::use_future);
}

}  // namespace

TEST(WorkerErrors, DebugForms) {
  struct Case {
    std::string got, want;
  };
  const Case cases[] = {
      {std::string(debug(ConnectionWorkerError::NoConnection)), "NoConnection"},
      {std::string(debug(ConnectionWorkerError::ConnectionFailed)), "ConnectionFailed"},
      {std::string(debug(ConnectionWorkerError::SendFailed)), "SendFailed"},
      {std::string(debug(PackageWorkerError::NotInitialized)), "NotInitialized"},
      {std::string(debug(StorageWorkerError::InvalidPath)), "InvalidPath"},
      {std::string(debug(AnswerWorkerError::ReceiveTimeout)), "ReceiveTimeout"},
      {std::string(debug(AnswerWorkerError::SendFailed)), "SendFailed"},
      {WorkerError(ConnectionWorkerError::SendFailed).debug(), "Connection(SendFailed)"},
      {WorkerError(PackageWorkerError::NotInitialized).debug(), "Package(NotInitialized)"},
      {WorkerError(StorageWorkerError::InvalidPath).debug(), "Storage(InvalidPath)"},
      {WorkerError(AnswerWorkerError::ReceiveTimeout).debug(), "Answer(ReceiveTimeout)"},
      {WorkerFailure<ConnectionWorkerError>(NoReply::TimedOut).debug(), "NoReply(TimedOut)"},
      {WorkerFailure<ConnectionWorkerError>(NoReply::Ended).debug(), "NoReply(Ended)"},
      {WorkerFailure<WorkerError>(WorkerError(ConnectionWorkerError::NoConnection)).debug(),
       "Connection(NoConnection)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want);
    EXPECT_EQ(c.got, c.want);
  }
  EXPECT_EQ(WorkerError(ConnectionWorkerError::SendFailed).kind(), WorkerError::Kind::Connection);
  EXPECT_NE(WorkerError(ConnectionWorkerError::SendFailed),
            WorkerError(AnswerWorkerError::SendFailed));
}

TEST(WorkerResponseHandler, IdsComeFromOneCounterForAllWorkers) {
  const auto a = WorkerResponseHandler<int, int>::next_id();
  const auto b = WorkerResponseHandler<std::string, double>::next_id();
  const auto c = WorkerResponseHandler<int, int>::next_id();
  EXPECT_EQ(b, a + 1);
  EXPECT_EQ(c, a + 2);
}

// Many requesters on copies of one handler; the controller answers them all in
// the reverse order of arrival. Each requester gets its own reply, and an error
// reply is a reply.
TEST(WorkerResponseHandler, OutOfOrderRepliesReachTheirOwners) {
  Runtime rt(4);
  Worker w(10s);
  constexpr int n = 64;
  std::vector<std::future<Result<Reply, NoReply>>> futures;
  for (int i = 0; i < n; ++i) futures.push_back(spawn_request(rt, *w.handler, i % 8 == 7 ? -i : i));

  std::vector<WorkerCommand<int>> received;
  while (received.size() < n) {
    ASSERT_TRUE(test_support::eventually([&] { return !w.command_rx->is_empty(); }));
    for (auto& c : w.command_rx->drain()) received.push_back(std::move(c));
  }
  std::reverse(received.begin(), received.end());
  for (const auto& c : received) w.reply(c);

  for (int i = 0; i < n; ++i) {
    SCOPED_TRACE(i);
    ASSERT_EQ(futures[i].wait_for(10s), std::future_status::ready);
    auto r = futures[i].get();
    ASSERT_TRUE(r.has_value());
    if (i % 8 == 7) {
      EXPECT_EQ(*r, Reply(std::unexpected(ConnectionWorkerError::NoConnection)));
    } else {
      EXPECT_EQ(*r, Reply(i + 1000));
    }
  }
  EXPECT_EQ(w.handler->parked(), 0u);
}

// A reply goes to the requester waiting for its id and wakes no other: with
// many requests waiting, each reply completes exactly its own request.
TEST(WorkerResponseHandler, EachReplyWakesOnlyItsOwnRequester) {
  Runtime rt(4);
  Worker w(10s);
  constexpr int n = 32;
  std::vector<std::future<Result<Reply, NoReply>>> futures;
  for (int i = 0; i < n; ++i) futures.push_back(spawn_request(rt, *w.handler, i));
  std::vector<WorkerCommand<int>> received;
  while (received.size() < n) {
    ASSERT_TRUE(test_support::eventually([&] { return !w.command_rx->is_empty(); }));
    for (auto& c : w.command_rx->drain()) received.push_back(std::move(c));
  }
  ASSERT_TRUE(test_support::eventually([&] { return w.handler->rx().waiting() == n; }));
  for (int k = n - 1; k >= 0; --k) {
    const auto& c = received[k];
    w.reply(c);
    ASSERT_EQ(futures[c.inner].wait_for(5s), std::future_status::ready);
    EXPECT_EQ(futures[c.inner].get().value(), Reply(c.inner + 1000));
    EXPECT_EQ(w.handler->rx().waiting(), static_cast<std::size_t>(k));
    for (int j = 0; j < k; ++j) {
      EXPECT_EQ(futures[received[j].inner].wait_for(0s), std::future_status::timeout);
    }
  }
  EXPECT_EQ(w.handler->parked(), 0u);
}

// A controller that never answers one command: that request gives TimedOut after
// the time-out, while the requests around it are served meanwhile.
TEST(WorkerResponseHandler, SilentControllerGivesNoReplyWhileOthersAreServed) {
  Runtime rt(2);
  Worker w(300ms);
  auto silent = spawn_request(rt, *w.handler, 13);
  ASSERT_TRUE(test_support::eventually([&] { return !w.command_rx->is_empty(); }));
  (void)w.command_rx->try_receive();  // swallowed, never answered

  for (int i = 0; i < 5; ++i) {
    auto served = spawn_request(rt, *w.handler, i);
    ASSERT_TRUE(test_support::eventually([&] { return !w.command_rx->is_empty(); }));
    w.reply(*w.command_rx->try_receive());
    ASSERT_EQ(served.wait_for(5s), std::future_status::ready);
    EXPECT_EQ(served.get().value(), Reply(i + 1000));
  }
  ASSERT_EQ(silent.wait_for(5s), std::future_status::ready);
  EXPECT_EQ(silent.get().error(), NoReply::TimedOut);
}

// With the controller's receiving ends gone, a request returns at once: the
// time-out here is far longer than the run is allowed to take.
TEST(WorkerResponseHandler, FailedSendReturnsAtOnce) {
  Runtime rt(1);
  Worker w(1h);
  w.command_rx.reset();
  auto r = rt.run(w.handler->request(1), 5s);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), NoReply::NotSent);
}

// A reply that comes after its requester gave up is parked by the next
// requester that reads the channel, which still gets its own reply.
TEST(WorkerResponseHandler, LateReplyIsParked) {
  Runtime rt(2);
  Worker w(100ms);
  auto first = spawn_request(rt, *w.handler, 1);
  ASSERT_EQ(first.wait_for(5s), std::future_status::ready);
  EXPECT_EQ(first.get().error(), NoReply::TimedOut);
  auto late = w.command_rx->try_receive();
  ASSERT_TRUE(late);
  w.reply(*late);

  Handler copy = *w.handler;
  auto second = spawn_request(rt, copy, 2);
  ASSERT_TRUE(test_support::eventually([&] { return !w.command_rx->is_empty(); }));
  w.reply(*w.command_rx->try_receive());
  ASSERT_EQ(second.wait_for(5s), std::future_status::ready);
  EXPECT_EQ(second.get().value(), Reply(1002));
  EXPECT_EQ(w.handler->parked(), 1u);  // shared by every copy
  EXPECT_EQ(w.handler->existing_response(late->id).value(), Reply(1001));
  EXPECT_EQ(copy.parked(), 0u);
}

// Waiting requesters suspend: on a single runtime thread a hundred of them
// leave room for the controller, which runs on that same thread.
TEST(WorkerResponseHandler, WaitingRequestersLeaveTheThreadToTheController) {
  Runtime rt(1);
  Worker w(10s);
  auto controller = asio::co_spawn(
      rt.io(),
      [&w]() -> asio::awaitable<int> {
        int served = 0;
        asio::steady_timer timer(co_await asio::this_coro::executor);
        while (auto c = co_await w.command_rx->receive()) {
          timer.expires_after(1ms);
          co_await timer.async_wait(asio::use_awaitable);
          w.reply(*c);
          if (++served == 100) break;
        }
        co_return served;
      },
      asio::use_future);
  std::vector<std::future<Result<Reply, NoReply>>> futures;
  for (int i = 0; i < 100; ++i) futures.push_back(spawn_request(rt, *w.handler, i));
  for (int i = 0; i < 100; ++i) {
    ASSERT_EQ(futures[i].wait_for(10s), std::future_status::ready);
    EXPECT_EQ(futures[i].get().value(), Reply(i + 1000));
  }
  ASSERT_EQ(controller.wait_for(5s), std::future_status::ready);
}

TEST(WorkerResponseHandler, DebugFormNamesItsFields) {
  Worker w(RESPONSE_TIMEOUT);
  const auto text = w.handler->debug();
  EXPECT_EQ(text.rfind("WorkerResponseHandler { responses: ", 0), 0u) << text;
  EXPECT_NE(text.find(", tx: "), std::string::npos);
  EXPECT_NE(text.find(", rx: "), std::string::npos);
  EXPECT_NE(text.find(", timeout: 5s }"), std::string::npos) << text;
}

TEST(WorkerResponseHandler, TryReceiveWaitsWithoutLimitForItsId) {
  Runtime rt(2);
  Worker w(10ms);
  auto waiting = asio::co_spawn(
      rt.io(), [h = *w.handler]() { return h.try_receive(77); }, asio::use_future);
  ASSERT_TRUE(w.response_tx->send({76, Reply(1)}));
  EXPECT_EQ(waiting.wait_for(50ms),
            std::future_status::timeout);  // longer than the handler's time-out
  ASSERT_TRUE(w.response_tx->send({77, Reply(2)}));
  ASSERT_EQ(waiting.wait_for(5s), std::future_status::ready);
  EXPECT_EQ(waiting.get(), Reply(2));
  EXPECT_EQ(w.handler->existing_response(76).value(), Reply(1));
}

// A reply that arrives before its requester waits for it is held, and handed
// over as soon as the requester waits, without limit here: it never sits out
// a time-out. The reply held for another requester stays for its owner.
TEST(WorkerResponseHandler, AReplyHeldBeforeItsOwnerWaitsIsHandedOverAtOnce) {
  Runtime rt(2);
  Worker w(1h);
  ASSERT_TRUE(w.response_tx->send({90, Reply(1)}));
  ASSERT_TRUE(w.response_tx->send({91, Reply(2)}));
  EXPECT_EQ(w.handler->parked(), 2u);
  auto got = asio::co_spawn(
      rt.io(), [h = *w.handler]() { return h.try_receive(91); }, asio::use_future);
  ASSERT_EQ(got.wait_for(5s), std::future_status::ready);
  EXPECT_EQ(got.get(), Reply(2));
  EXPECT_EQ(w.handler->parked(), 1u);
  EXPECT_EQ(w.handler->existing_response(90).value(), Reply(1));
}

// The end of a controller: the commands queued behind its last one end their
// requests at once (Ended), a command sent later waits out the time-out as
// to a controller that does not answer, and `ended()` is set.
TEST(WorkerResponseHandler, CommandsQueuedWhenTheControllerEndsEndAtOnce) {
  Runtime rt(2);
  Worker w(1h);
  auto queued = spawn_request(rt, *w.handler, 1);
  auto also_queued = spawn_request(rt, *w.handler, 2);
  ASSERT_TRUE(test_support::eventually([&] { return w.handler->rx().waiting() == 2; }));
  EXPECT_FALSE(w.handler->ended().is_set());
  end_service(*w.command_rx, *w.response_tx);
  EXPECT_TRUE(w.handler->ended().is_set());
  for (auto* f : {&queued, &also_queued}) {
    ASSERT_EQ(f->wait_for(5s), std::future_status::ready);
    EXPECT_EQ(f->get().error(), NoReply::Ended);
  }

  Worker later(100ms);
  end_service(*later.command_rx, *later.response_tx);
  auto r = rt.run(later.handler->request(3), 5s);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), NoReply::TimedOut);
}

// Abandoning a worker's handler (the server closes) ends every wait for the
// worker once it has ended, whichever comes first, and later requests do not
// wait at all. While the controller runs, its replies still come.
TEST(WorkerResponseHandler, AbandonedHandlerStopsWaitingForAnEndedController) {
  struct Case {
    const char* name;
    bool abandon_first;
  };
  for (const Case c : {Case{"abandon, then end", true}, Case{"end, then abandon", false}}) {
    SCOPED_TRACE(c.name);
    Runtime rt(2);
    Worker w(1h);
    if (c.abandon_first) {
      w.handler->abandon();
      auto served = spawn_request(rt, *w.handler, 5);
      ASSERT_TRUE(test_support::eventually([&] { return !w.command_rx->is_empty(); }));
      w.reply(*w.command_rx->try_receive());
      ASSERT_EQ(served.wait_for(5s), std::future_status::ready);
      EXPECT_EQ(served.get().value(), Reply(1005));
    }
    // Sent after the end: the worker will never take it.
    end_service(*w.command_rx, *w.response_tx);
    auto waiting = spawn_request(rt, *w.handler, 6);
    ASSERT_TRUE(test_support::eventually([&] {
      return w.handler->rx().waiting() == 1 || waiting.wait_for(0s) == std::future_status::ready;
    }));
    if (!c.abandon_first) w.handler->abandon();
    ASSERT_EQ(waiting.wait_for(5s), std::future_status::ready);
    EXPECT_EQ(waiting.get().error(), NoReply::Ended);
    auto later = rt.run(w.handler->request(7), 5s);
    ASSERT_FALSE(later.has_value());
    EXPECT_EQ(later.error(), NoReply::Ended);
  }
}
