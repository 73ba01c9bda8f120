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
// that id. The response channel is addressed by request id (a mailbox, see
// src/server/runtime/mailbox.hpp): a reply goes straight to the requester
// waiting for its id and wakes nobody else; its deadline is its only other way
// out. Any number of waiting requests cost no CPU.
//
// No reply is an explicit outcome (NoReply): NotSent at once when the command
// channel has no receiver left, TimedOut after the time-out. A reply that
// comes after its requester gave up stays parked under its id, shared by every
// copy of the handler; `parked()` tells how many there are.
//
// A controller that ends (after its Stop) serves nothing more: the commands
// still queued behind the Stop end their requests at once with NoReply::Ended,
// and `ended()` is set. A command sent later waits out the time-out, as to a
// controller that does not answer. Once nobody is served any more (the
// server closes), `abandon()` ends those waits too.
#pragma once

#include "src/base/mutex.hpp"
#include "src/base/result.hpp"
#include "src/base/thread_annotations.hpp"
#include "src/server/runtime/channel.hpp"
#include "src/server/runtime/event.hpp"
#include "src/server/runtime/mailbox.hpp"
#include "src/server/workers/error.hpp"

#include <boost/asio/awaitable.hpp>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <type_traits>
#include <unordered_map>
#include <utility>
#include <variant>

namespace zodazive_zu::workers {

using zz::base::Result;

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

namespace detail {

// What both ends of one response channel know of the controller's end.
class ServiceState {
 public:
  // The controller has ended. True when the handler side has given up
  // waiting already (`abandon`): the mailbox is to be closed.
  bool end() {
    bool close_now;
    {
      zz::base::MutexLock lock(mutex_);
      ended_ = true;
      close_now = abandoned_;
    }
    ended_event_.set();
    return close_now;
  }
  // Nobody waits for this controller any more once it has ended. True when
  // it has: the mailbox is to be closed.
  bool abandon() {
    zz::base::MutexLock lock(mutex_);
    abandoned_ = true;
    return ended_;
  }
  const runtime::Event& ended() const { return ended_event_; }

 private:
  zz::base::Mutex mutex_;
  bool ended_ GUARDED_BY(mutex_) = false;
  bool abandoned_ GUARDED_BY(mutex_) = false;
  runtime::Event ended_event_;
};

}  // namespace detail

// The controller's end of a response channel.
template <class Reply>
class ResponseSender {
 public:
  ResponseSender(runtime::MailboxSender<std::uint64_t, Reply> inner,
                 std::shared_ptr<detail::ServiceState> service)
      : inner_(std::move(inner)), service_(std::move(service)) {}
  // Hands the reply to its requester (or parks it). False when no handler is left.
  bool send(WorkerResponse<Reply> response) const {
    return inner_.send(response.id, std::move(response.inner));
  }
  // The request `id` will get no reply: it ends at once with NoReply::Ended.
  void refuse(std::uint64_t id) const { inner_.refuse(id); }
  // The controller has ended; see WorkerResponseHandler::ended.
  void end() const {
    if (service_->end()) inner_.close();
  }
  std::string debug() const { return inner_.debug(); }

 private:
  runtime::MailboxSender<std::uint64_t, Reply> inner_;
  std::shared_ptr<detail::ServiceState> service_;
};

// The handler's end of a response channel.
template <class Reply>
class ResponseReceiver {
 public:
  ResponseReceiver(runtime::MailboxReceiver<std::uint64_t, Reply> inner,
                   std::shared_ptr<detail::ServiceState> service)
      : inner_(std::move(inner)), service_(std::move(service)) {}

  // The reply for `id`; Timeout at `deadline`; Disconnected when the
  // controller refused it or the handler was abandoned after the end.
  boost::asio::awaitable<Result<Reply, runtime::ReceiveError>> receive_until(
      std::uint64_t id, runtime::Clock::time_point deadline) const {
    return inner_.receive_until(id, deadline);
  }
  std::optional<Reply> take(std::uint64_t id) const { return inner_.take(id); }
  std::size_t held() const { return inner_.held(); }
  std::size_t waiting() const { return inner_.waiting(); }
  const runtime::Event& ended() const { return service_->ended(); }
  void abandon() const {
    if (service_->abandon()) inner_.close();
  }
  std::string debug() const { return inner_.debug(); }

 private:
  runtime::MailboxReceiver<std::uint64_t, Reply> inner_;
  std::shared_ptr<detail::ServiceState> service_;
};

template <class Reply>
std::pair<ResponseSender<Reply>, ResponseReceiver<Reply>> response_channel() {
  auto [tx, rx] = runtime::mailbox<std::uint64_t, Reply>();
  auto service = std::make_shared<detail::ServiceState>();
  return {ResponseSender<Reply>(std::move(tx), service),
          ResponseReceiver<Reply>(std::move(rx), service)};
}

// Both ends of a worker's command channel and of its response channel: the
// controller keeps the receiving end of commands and the sending end of
// replies, its handle the other two.
template <class Cmd, class Reply>
struct WorkerEnds {
  runtime::Receiver<WorkerCommand<Cmd>> command_rx;
  runtime::Sender<WorkerCommand<Cmd>> command_tx;
  ResponseSender<Reply> response_tx;
  ResponseReceiver<Reply> response_rx;

  static WorkerEnds make() {
    auto [ctx, crx] = runtime::channel<WorkerCommand<Cmd>>();
    auto [rtx, rrx] = response_channel<Reply>();
    return WorkerEnds{std::move(crx), std::move(ctx), std::move(rtx), std::move(rrx)};
  }
};

template <class Cmd, class Reply>
class WorkerResponseHandler {
 public:
  using Command = WorkerCommand<Cmd>;
  using Response = WorkerResponse<Reply>;
  using CommandSender = runtime::Sender<Command>;
  using Receiver = ResponseReceiver<Reply>;

  // `timeout` is RESPONSE_TIMEOUT in the server; tests pass a short one.
  WorkerResponseHandler(CommandSender tx, Receiver rx,
                        std::chrono::nanoseconds timeout = RESPONSE_TIMEOUT)
      : tx_(std::move(tx)), rx_(std::move(rx)), timeout_(timeout) {}

  static std::uint64_t next_id() { return CURRENT_ID.fetch_add(1, std::memory_order_seq_cst); }

  // Sends `command` and awaits its reply for at most `timeout`.
  boost::asio::awaitable<Result<Reply, NoReply>> request(Cmd command) const {
    const std::uint64_t id = next_id();
    if (!tx_.send(Command{id, std::move(command)})) {
      co_return std::unexpected(NoReply::NotSent);
    }
    auto reply = co_await rx_.receive_until(id, runtime::deadline_after(timeout_));
    if (!reply) {
      co_return std::unexpected(reply.error() == runtime::ReceiveError::Timeout ? NoReply::TimedOut
                                                                                : NoReply::Ended);
    }
    co_return std::move(*reply);
  }

  // Awaits the reply with `id` without limit (none when the controller
  // refused the command).
  boost::asio::awaitable<std::optional<Reply>> try_receive(std::uint64_t id) const {
    auto reply = co_await rx_.receive_until(id, runtime::NO_DEADLINE);
    if (!reply) co_return std::nullopt;
    co_return std::move(*reply);
  }

  // Takes the parked reply with `id`, if there is one.
  std::optional<Reply> existing_response(std::uint64_t id) const { return rx_.take(id); }

  // Set once the controller has ended (after its Stop): it serves nothing more.
  const runtime::Event& ended() const { return rx_.ended(); }
  // Nobody is served any more (the server closes): once the controller has
  // ended, every request still waiting for it, and every later one, ends at
  // once with NoReply::Ended instead of waiting out the time-out.
  void abandon() const { rx_.abandon(); }

  // Replies that arrived while nobody waited for them.
  std::size_t parked() const { return rx_.held(); }
  std::chrono::nanoseconds timeout() const { return timeout_; }
  const CommandSender& tx() const { return tx_; }
  const Receiver& rx() const { return rx_; }

  // WorkerResponseHandler { responses: 0 parked, tx: Sender {..}, rx: Receiver {..}, timeout: 5s }
  std::string debug() const {
    const auto ns = timeout_.count();
    std::string t = ns % 1'000'000'000 == 0 ? std::to_string(ns / 1'000'000'000) + "s"
                                            : std::to_string(ns) + "ns";
    return "WorkerResponseHandler { responses: " + std::to_string(parked()) +
           " parked, tx: " + tx_.debug() + ", rx: " + rx_.debug() + ", timeout: " + t + " }";
  }

 private:
  CommandSender tx_;
  Receiver rx_;
  std::chrono::nanoseconds timeout_;
};

// A reply as the caller of a worker handle's operation sees it: the reply's
// value, or the failure (no reply, or the worker's error). `Reply` is the
// worker's std::expected (or Result) of a value and its error.
template <class Reply>
[[nodiscard]] std::expected<typename Reply::value_type, WorkerFailure<typename Reply::error_type>>
flatten(std::expected<Reply, NoReply>&& reply) {
  using T = typename Reply::value_type;
  using E = typename Reply::error_type;
  if (!reply) return std::unexpected(WorkerFailure<E>(reply.error()));
  if (!*reply) return std::unexpected(WorkerFailure<E>(reply->error()));
  if constexpr (std::is_void_v<T>) {
    return {};
  } else {
    return std::move(**reply);
  }
}

// flatten() for an operation whose reply carries nothing its caller uses.
template <class Reply>
[[nodiscard]] std::expected<void, WorkerFailure<typename Reply::error_type>> flatten_to_void(
    std::expected<Reply, NoReply>&& reply) {
  auto flat = flatten(std::move(reply));
  if (!flat) return std::unexpected(std::move(flat.error()));
  return {};
}

// Whether a reply came, whatever it says: for a command that is done once
// its controller has taken it (Stop).
template <class Reply>
[[nodiscard]] std::expected<void, NoReply> delivered(const std::expected<Reply, NoReply>& reply) {
  if (!reply) return std::unexpected(reply.error());
  return {};
}

// The controller's `run` overload for the command's alternative.
template <class Controller, class Cmd>
auto run_command(Controller& controller, Cmd& command) {
  return std::visit([&controller](auto& c) { return controller.run(c); }, command);
}

// The end of a controller's service: the commands queued behind its last one
// are refused (their requests end at once), and its end is told.
template <class Cmd, class Reply>
void end_service(const runtime::Receiver<WorkerCommand<Cmd>>& commands,
                 const ResponseSender<Reply>& responses) {
  for (const auto& command : commands.drain()) responses.refuse(command.id);
  responses.end();
}

// The command loop shared by the worker controllers. Takes the commands one
// at a time in arrival order (`controller.next_command`), carries each out
// with the controller's `run` overload for its alternative, and answers it
// with exactly one reply carrying its id. A controller may take a command
// apart instead (`run_apart(id, command, responses)` returns true): it then
// replies to it by itself, later, and the loop goes on to the next command
// at once. Ends when the controller has ended
// (`ended()`, after its Stop), when no command sender is left, or when a
// reply cannot be delivered; however it ends, see end_service. The loop
// works on its own copies of the two channel ends, taken before its first
// suspension, while the caller that awaits it still holds the originals.
template <class Controller, class Cmd, class Reply>
boost::asio::awaitable<void> serve_commands(Controller& controller,
                                            const runtime::Receiver<WorkerCommand<Cmd>>& command_rx,
                                            const ResponseSender<Reply>& response_tx) {
  auto commands = command_rx;
  auto responses = response_tx;
  try {
    for (;;) {
      std::optional<WorkerCommand<Cmd>> command = co_await controller.next_command(commands);
      if (!command) break;  // no command sender left
      if constexpr (requires { controller.run_apart(command->id, command->inner, responses); }) {
        if (controller.run_apart(command->id, command->inner, responses)) continue;
      }
      Reply reply = co_await run_command(controller, command->inner);
      if (!responses.send(WorkerResponse<Reply>{command->id, std::move(reply)})) break;
      if (controller.ended()) break;
    }
  } catch (...) {
    end_service(commands, responses);
    throw;
  }
  end_service(commands, responses);
}

}  // namespace zodazive_zu::workers
