#include "src/workers/answers.hpp"

#include <algorithm>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "logging/log.hpp"
#include "src/runtime/log_failure.hpp"

namespace zodazive_zu::workers::answers {

namespace asio = boost::asio;

namespace {
constexpr const char* TARGET = "zodazive_zu::workers::answers";
}

std::chrono::milliseconds read_timeout(std::size_t n) {
  return TIMEOUT_PER_COMMAND * static_cast<long>(std::min(n, MAX_TIMED_COMMANDS));
}

Answers::Answers(std::size_t capacity) : state_(std::make_shared<State>(capacity)) {}

void Answers::insert(std::uint16_t id, Bytes answer) const {
  {
    std::lock_guard lock(state_->mutex);
    state_->map.insert(id, std::move(answer));
  }
  state_->filed.notify_all();
}

void Answers::remove(std::uint16_t id) const {
  std::lock_guard lock(state_->mutex);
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

asio::awaitable<std::optional<Bytes>> Answers::wait_answer(std::uint16_t id,
                                                           std::chrono::nanoseconds timeout) const {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  asio::steady_timer timer(co_await asio::this_coro::executor, deadline);
  auto state = state_;
  for (;;) {
    // The generation is read before looking, so an answer filed after the
    // look completes the wait below at once.
    const std::uint64_t seen = state->filed.generation();
    {
      std::lock_guard lock(state->mutex);
      if (auto a = state->map.take(id)) co_return a;
    }
    if (std::chrono::steady_clock::now() >= deadline) co_return std::nullopt;
    auto group_result =
        co_await asio::experimental::make_parallel_group(state->filed.async_wait(seen, asio::deferred),
                                                         timer.async_wait(asio::deferred))
            .async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
    auto& order = std::get<0>(group_result);
    auto& filed_ec = std::get<1>(group_result);
    auto& timer_ec = std::get<2>(group_result);
    (void)filed_ec;
    if (order[0] == 1 && !timer_ec) {
      std::lock_guard lock(state->mutex);
      co_return state->map.take(id);  // a last look, then give up
    }
  }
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
  asio::co_spawn(co_await asio::this_coro::executor, run_answer_task(answers_rx_, answers_),
                 runtime::LogFailure{TARGET, "Answer task"});
}

void AnswerWorker::reset() const { answers_.clear(); }

asio::awaitable<ReadResult> AnswerWorker::read_with_timeout(const SendCommand& send, Bytes command,
                                                            std::chrono::nanoseconds timeout) const {
  const std::uint16_t id = tag_command(command, next_command_id());
  // Only an answer filed from now on can be this command's.
  Answers answers = answers_;
  answers.remove(id);
  if (!co_await send(command)) co_return std::unexpected(AnswerWorkerError::SendFailed);
  auto answer = co_await answers.wait_answer(id, timeout);
  if (!answer) co_return std::unexpected(AnswerWorkerError::ReceiveTimeout);
  co_return std::move(*answer);
}

asio::awaitable<std::vector<ReadResult>> AnswerWorker::read_all(SendCommand send,
                                                                std::vector<Bytes> commands) const {
  std::vector<ReadResult> results;
  if (commands.empty()) co_return results;
  const auto timeout = read_timeout(commands.size());
  auto ex = co_await asio::this_coro::executor;

  using Op = decltype(asio::co_spawn(ex, std::declval<asio::awaitable<ReadResult>>(), asio::deferred));
  std::vector<Op> ops;
  ops.reserve(commands.size());
  for (auto& command : commands) {
    ops.push_back(asio::co_spawn(ex, read_with_timeout(send, std::move(command), timeout),
                                 asio::deferred));
  }
  auto group_result =
      co_await asio::experimental::make_parallel_group(std::move(ops))
          .async_wait(asio::experimental::wait_for_all(), asio::use_awaitable);
  auto& order = std::get<0>(group_result);
  auto& errors = std::get<1>(group_result);
  auto& values = std::get<2>(group_result);
  (void)order;
  results.reserve(values.size());
  for (std::size_t i = 0; i < values.size(); ++i) {
    if (errors[i]) std::rethrow_exception(errors[i]);
    results.push_back(std::move(values[i]));
  }
  co_return results;
}

asio::awaitable<std::vector<ReadResult>> AnswerWorker::read_all(connection::Connection connection,
                                                                std::vector<Bytes> commands) const {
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
