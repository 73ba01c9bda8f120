/*
 * Matches device answers to the commands that asked for them. Answers is a handle whose copies
 * share one mutex-guarded state: a bounded map of answers keyed by 16-bit id and, for each id, a
 * queue of parked waiters. The answer task pulls packages from a channel and files each under
 * answer_id. insert hands the answer straight to a waiting reader that claims it, or else stores
 * it. A read tags its command with the next id, drops any stale answer under that id, sends, then
 * either takes the answer from the map or parks until it arrives or the deadline passes.
 */
#include "src/workers/answers.hpp"

#include <algorithm>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>

#include "logging/log.hpp"

namespace zodazive_zu::workers::answers {

namespace asio = boost::asio;

namespace {
constexpr const char* TARGET = "zodazive_zu::workers::answers";
}

// The timeout grows with the command count but is capped: for any n above MAX_TIMED_COMMANDS it
// equals TIMEOUT_PER_COMMAND times that cap.
std::chrono::milliseconds read_timeout(std::size_t n) {
  return TIMEOUT_PER_COMMAND * static_cast<long>(std::min(n, MAX_TIMED_COMMANDS));
}

Answers::Answers(std::size_t capacity) : state_(std::make_shared<State>(capacity)) {}

void Answers::insert(std::uint16_t id, Bytes answer) const {
  // The waiter is chosen under the lock but completed only after the lock is released, so the
  // resumed reader never runs while the mutex is held.
  std::shared_ptr<runtime::detail::Waiter<Bytes>> taker;
  {
    std::lock_guard lock(state_->mutex);
    if (auto it = state_->waiting.find(id); it != state_->waiting.end()) {
      auto& queue = it->second;
      while (!taker && !queue.empty()) {
        auto w = std::move(queue.front());
        queue.pop_front();
        // claim can refuse, for example for a waiter that has already finished; the loop then
        // tries the next one in line, so each answer goes to at most one waiter.
        if (w->claim(answer)) taker = std::move(w);
      }
      // Empty queues are dropped so that waiting only ever holds ids with live waiters.
      if (queue.empty()) state_->waiting.erase(it);
    }
    // Only an unclaimed answer reaches the map; one handed to a waiter is never stored.
    if (!taker) state_->map.insert(id, std::move(answer));
  }
  if (taker) taker->complete();
}

void Answers::remove(std::uint16_t id) const {
  std::lock_guard lock(state_->mutex);
  // remove, take and clear act on stored answers only; parked waiters are untouched.
  state_->map.remove(id);
}

std::optional<Bytes> Answers::take(std::uint16_t id) const {
  std::lock_guard lock(state_->mutex);
  return state_->map.take(id);
}

void Answers::clear() const {
  std::lock_guard lock(state_->mutex);
  state_->map.clear();
}

std::size_t Answers::size() const {
  std::lock_guard lock(state_->mutex);
  return state_->map.size();
}

std::size_t Answers::capacity() const { return state_->map.capacity(); }

std::string Answers::debug() const {
  std::lock_guard lock(state_->mutex);
  return "Answers { answers: BoundedHashMap { capacity: " + std::to_string(state_->map.capacity()) +
         ", len: " + std::to_string(state_->map.size()) + " } }";
}

// Counts parked waiters across all ids, not stored answers.
std::size_t Answers::waiting() const {
  std::lock_guard lock(state_->mutex);
  std::size_t n = 0;
  for (const auto& [id, queue] : state_->waiting) n += queue.size();
  return n;
}

template <class Token>
auto Answers::async_wait(std::uint16_t id, runtime::Clock::time_point deadline,
                         Token&& token) const {
  return asio::async_initiate<Token, void(boost::system::error_code, Bytes)>(
      [state = state_, id, deadline](auto handler) {
        std::lock_guard lock(state->mutex);
        // The map check and the parking happen while the lock insert also takes is held, so an
        // answer cannot arrive between the check and the park and be missed.
        if (auto a = state->map.take(id)) {
          runtime::detail::complete_now(std::move(handler), {}, std::move(*a));
          return;
        }
        auto w = runtime::detail::park<Bytes>(state, std::move(handler), deadline,
                                              runtime::detail::Delivery::Post,
                                              [id](State& s, auto* raw) {
                                                auto it = s.waiting.find(id);
                                                if (it == s.waiting.end()) return;
                                                std::erase_if(it->second, [raw](const auto& p) {
                                                  return p.get() == raw;
                                                });
                                                if (it->second.empty()) s.waiting.erase(it);
                                              });
        state->waiting[id].push_back(std::move(w));
      },
      token);
}

asio::awaitable<std::optional<Bytes>> Answers::wait_answer(std::uint16_t id,
                                                           std::chrono::nanoseconds timeout) const {
  if (auto a = take(id)) co_return a;
  auto result = co_await async_wait(id, runtime::deadline_after(timeout),
                                    asio::as_tuple(asio::use_awaitable));
  const auto ec = std::get<0>(result);
  if (!ec) co_return std::move(std::get<1>(result));
  // Only the deadline turns into nullopt; any other error code is thrown to the caller.
  if (ec == asio::error::timed_out) co_return std::nullopt;
  throw boost::system::system_error(ec);
}

AnswerWorker::AnswerWorker(runtime::Receiver<Bytes> answers_rx, Answers answers)
    : answers_rx_(std::move(answers_rx)), answers_(std::move(answers)) {}

asio::awaitable<void> run_answer_task(runtime::Receiver<Bytes> answers_rx, Answers answers) {
  for (;;) {
    std::optional<Bytes> package = co_await answers_rx.receive();
    if (!package) {
      logging::event(TARGET, logging::Level::Debug, "Stopping answer worker due to dropped channel");
      co_return;
    }
    const std::uint16_t id = answer_id(*package);
    answers.insert(id, std::move(*package));
  }
}

asio::awaitable<void> AnswerWorker::start() const {
  // Detached: start returns once the task is spawned, and the task ends on its own when receive
  // reports the channel dropped.
  asio::co_spawn(co_await asio::this_coro::executor, run_answer_task(answers_rx_, answers_),
                 asio::detached);
}

// Drops stored answers only; reads already parked keep waiting.
void AnswerWorker::reset() const { answers_.clear(); }

asio::awaitable<ReadResult> AnswerWorker::read_with_timeout(const SendCommand& send, Bytes command,
                                                            std::chrono::nanoseconds timeout) const {
  const std::uint16_t id = tag_command(command, next_command_id());
  // Only an answer filed from now on can be this command's.
  Answers answers = answers_;
  // The removal comes before the send because, if done afterwards, a quick device's real answer
  // could already be filed and would be deleted.
  answers.remove(id);
  const bool sent = co_await send(command);
  // A failed send returns SendFailed at once, without waiting for an answer.
  if (!sent) co_return std::unexpected(AnswerWorkerError::SendFailed);
  auto answer = co_await answers.wait_answer(id, timeout);
  if (!answer) co_return std::unexpected(AnswerWorkerError::ReceiveTimeout);
  co_return std::move(*answer);
}

asio::awaitable<std::vector<ReadResult>> AnswerWorker::read_all(SendCommand send,
                                                                std::vector<Bytes> commands) const {
  std::vector<ReadResult> results;
  // With zero commands nothing is sent and the result is empty.
  if (commands.empty()) co_return results;
  // Every command gets the same timeout, computed from the total count, so each concurrent read
  // may use the whole budget.
  const auto timeout = read_timeout(commands.size());
  if (commands.size() == 1) {
    // One read needs no task of its own.
    Bytes command = std::move(commands.front());
    ReadResult result = co_await read_with_timeout(send, std::move(command), timeout);
    results.push_back(std::move(result));
    co_return results;
  }
  auto ex = co_await asio::this_coro::executor;

  using Op = decltype(asio::co_spawn(ex, std::declval<asio::awaitable<ReadResult>>(), asio::deferred));
  std::vector<Op> ops;
  ops.reserve(commands.size());
  for (auto& command : commands) {
    // With deferred, no read starts until the group is awaited; then all of them run concurrently.
    ops.push_back(asio::co_spawn(ex, read_with_timeout(send, std::move(command), timeout),
                                 asio::deferred));
  }
  auto group_result =
      co_await asio::experimental::make_parallel_group(std::move(ops))
          .async_wait(asio::experimental::wait_for_all(), asio::use_awaitable);
  // order holds completion order and goes unused; results are read by index so they line up with
  // commands.
  auto& order = std::get<0>(group_result);
  auto& errors = std::get<1>(group_result);
  auto& values = std::get<2>(group_result);
  (void)order;
  results.reserve(values.size());
  for (std::size_t i = 0; i < values.size(); ++i) {
    // An exception from any read is rethrown, lowest index first, and the other results are
    // discarded.
    if (errors[i]) std::rethrow_exception(errors[i]);
    results.push_back(std::move(values[i]));
  }
  co_return results;
}

asio::awaitable<std::vector<ReadResult>> AnswerWorker::read_all(connection::Connection connection,
                                                                std::vector<Bytes> commands) const {
  // Only whether the send succeeded is kept; the send's error detail is dropped.
  SendCommand send = [connection](std::span<const std::uint8_t> bytes) -> asio::awaitable<bool> {
    auto sent = co_await connection.send(bytes);
    co_return sent.has_value();
  };
  co_return co_await read_all(std::move(send), std::move(commands));
}

std::string AnswerWorker::debug() const {
  return "AnswerWorker { answers_rx: " + answers_rx_.debug() + ", answers: " + answers_.debug() +
         " }";
}

}  // namespace zodazive_zu::workers::answers
