// Request/response between worker handles and their controllers.
//
// Every worker (connection, packager, storage) is a controller loop that takes
// WorkerCommand values from its command channel one at a time and answers each
// with exactly one WorkerResponse carrying the same id on its response channel
// (a non-waiting send; an ended controller answers nothing). Callers hold a
// cloneable handle whose WorkerResponseHandler does the client side:
//
//   std::expected<Reply, NoReply> r = co_await handler.request(command);
//
// `request` takes an id from the process-wide counter CURRENT_ID, sends the
// command and waits at most `timeout` (RESPONSE_TIMEOUT, 5 s) for the reply with
// that id. All copies of a handler read the same response channel: a requester
// that takes a reply meant for another id parks it in a map shared by the
// copies and wakes the other waiters, and the owner takes it from there.
// Waiting never polls: a requester suspends until a reply is queued, a reply is
// parked, or its deadline passes, so any number of waiting requests cost no CPU.
//
// No reply is an explicit outcome (NoReply): NotSent at once when the command
// channel has no receiver left, TimedOut after the time-out. A reply that comes
// later is parked by whichever requester reads it next and stays parked (its
// owner has gone); `parked()` tells how many there are.
#pragma once

#include "src/runtime/channel.hpp"
#include "src/runtime/notify.hpp"
#include "src/workers/error.hpp"

#include <boost/asio/awaitable.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>

namespace zodazive_zu::workers {

inline constexpr std::chrono::nanoseconds RESPONSE_TIMEOUT = std::chrono::seconds(5);

// The request id counter shared by the handlers of all workers; starts at 0.
extern std::atomic<std::uint64_t> CURRENT_ID;

template <class Cmd>
struct WorkerCommand {
  std::uint64_t id;
  Cmd inner;
};

template <class Reply>
struct WorkerResponse {
  std::uint64_t id;
  Reply inner;
};

template <class Cmd, class Reply>
class WorkerResponseHandler {
 public:
  using Command = WorkerCommand<Cmd>;
  using Response = WorkerResponse<Reply>;
  using CommandSender = runtime::Sender<Command>;
  using ResponseReceiver = runtime::Receiver<Response>;

  // `timeout` is RESPONSE_TIMEOUT in the server; tests pass a short one.
  WorkerResponseHandler(CommandSender tx, ResponseReceiver rx,
                        std::chrono::nanoseconds timeout = RESPONSE_TIMEOUT)
      : responses_(std::make_shared<Shared>()),
        tx_(std::move(tx)),
        rx_(std::move(rx)),
        timeout_(timeout) {}

  static std::uint64_t next_id() { return CURRENT_ID.fetch_add(1, std::memory_order_seq_cst); }

  // Sends `command` and awaits its reply for at most `timeout`.
  boost::asio::awaitable<std::expected<Reply, NoReply>> request(Cmd command) const {
    const std::uint64_t id = next_id();
    if (!tx_.send(Command{id, std::move(command)})) {
      co_return std::unexpected(NoReply::NotSent);
    }
    auto reply = co_await wait_for(id, std::chrono::steady_clock::now() + timeout_);
    if (!reply) co_return std::unexpected(NoReply::TimedOut);
    co_return std::move(*reply);
  }

  // Awaits the reply with `id` without limit.
  boost::asio::awaitable<Reply> try_receive(std::uint64_t id) const {
    auto reply = co_await wait_for(id, std::chrono::steady_clock::time_point::max());
    co_return std::move(*reply);
  }

  // Takes the parked reply with `id`, if there is one.
  std::optional<Reply> existing_response(std::uint64_t id) const {
    std::lock_guard lock(responses_->mutex);
    auto it = responses_->parked.find(id);
    if (it == responses_->parked.end()) return std::nullopt;
    Reply r = std::move(it->second);
    responses_->parked.erase(it);
    return r;
  }

  // One non-blocking receive: the reply when it has `id`; a reply for another
  // id is parked (replacing one parked under the same id) and waiters are woken.
  std::optional<Reply> pull_next(std::uint64_t id) const {
    auto next = rx_.try_receive();
    if (!next) return std::nullopt;
    if (next->id == id) return std::move(next->inner);
    {
      std::lock_guard lock(responses_->mutex);
      responses_->parked.insert_or_assign(next->id, std::move(next->inner));
    }
    responses_->notify.notify_all();
    return std::nullopt;
  }

  std::size_t parked() const {
    std::lock_guard lock(responses_->mutex);
    return responses_->parked.size();
  }
  std::chrono::nanoseconds timeout() const { return timeout_; }
  const CommandSender& tx() const { return tx_; }
  const ResponseReceiver& rx() const { return rx_; }

  // WorkerResponseHandler { responses: 0 parked, tx: Sender {..}, rx: Receiver {..}, timeout: 5s }
  std::string debug() const {
    const auto ns = timeout_.count();
    std::string t = ns % 1'000'000'000 == 0 ? std::to_string(ns / 1'000'000'000) + "s"
                                            : std::to_string(ns) + "ns";
    return "WorkerResponseHandler { responses: " + std::to_string(parked()) +
           " parked, tx: " + tx_.debug() + ", rx: " + rx_.debug() + ", timeout: " + t + " }";
  }

 private:
  struct Shared {
    std::mutex mutex;
    std::unordered_map<std::uint64_t, Reply> parked;
    runtime::Notify notify;  // a reply was parked
  };

  // The reply with `id`, or nothing once `deadline` has passed.
  boost::asio::awaitable<std::optional<Reply>> wait_for(
      std::uint64_t id, std::chrono::steady_clock::time_point deadline) const {
    namespace asio = boost::asio;
    asio::steady_timer timer(co_await asio::this_coro::executor, deadline);
    for (;;) {
      // Read the generation before looking, so a reply parked after the look
      // completes the wait below at once.
      const std::uint64_t seen = responses_->notify.generation();
      if (auto r = take(id)) co_return r;
      if (std::chrono::steady_clock::now() >= deadline) co_return std::nullopt;
      auto [order, ready_ec, parked_ec, timer_ec] =
          co_await asio::experimental::make_parallel_group(
              rx_.async_wait_ready(runtime::Ready::Value, asio::deferred),
              responses_->notify.async_wait(seen, asio::deferred), timer.async_wait(asio::deferred))
              .async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
      (void)ready_ec;
      (void)parked_ec;
      if (order[0] == 2 && !timer_ec) co_return take(id);  // last look, then give up
    }
  }

  // The parked reply with `id`, or the one queued for it; parks the others read on the way.
  std::optional<Reply> take(std::uint64_t id) const {
    if (auto r = existing_response(id)) return r;
    while (!rx_.is_empty()) {
      if (auto r = pull_next(id)) return r;
    }
    return std::nullopt;
  }

  std::shared_ptr<Shared> responses_;
  CommandSender tx_;
  ResponseReceiver rx_;
  std::chrono::nanoseconds timeout_;
};

}  // namespace zodazive_zu::workers
