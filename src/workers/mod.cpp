#include "src/workers/mod.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "logging/log.hpp"

#include <algorithm>

namespace zodazive_zu::workers {

namespace asio = boost::asio;

Workers Workers::create(std::filesystem::path root, WorkersOptions options) {
  auto [data_tx, data_rx] = data_channel(options.data_queue_bytes);
  auto [events_tx, events_rx] = events_channel(options.events_queue_bytes);
  // The answer task only files the answer: it runs at once on the packager's
  // thread rather than after a thread switch.
  auto [answers_tx, answers_rx] =
      runtime::channel<Bytes>(runtime::UNBOUNDED, runtime::Delivery::Dispatch);
  auto threads = options.threads ? options.threads : std::make_shared<runtime::ThreadGroup>();
  auto connection = ConnectionWorker::create(std::move(data_tx), threads, options.timeout);
  // A package longer than the events queue holds is never recorded: the
  // packager need not keep more uncut bytes than that.
  const std::size_t packager_buffer = std::min(options.packager_buffer, options.events_queue_bytes);
  PackageWorker package(std::move(data_rx), std::move(events_tx), std::move(answers_tx),
                        packager_buffer, options.timeout);
  StorageWorker storage(std::move(root), std::move(events_rx), options.storage, options.timeout,
                        threads);
  answers::AnswerWorker answer(std::move(answers_rx), answers::Answers(answers::ANSWER_CAPACITY));
  return Workers(std::move(connection), std::move(package), std::move(storage), std::move(answer),
                 std::move(threads));
}

asio::awaitable<void> Workers::run() const {
  logging::Span span("zodazive_zu::workers", logging::Level::Info, "run");
  span.info("Starting workers");
  auto ex = co_await asio::this_coro::executor;
  co_await answer.start();
  // Each controller runs on a strand of its own, so a cancellation of the
  // server task reaches it on the thread that runs it.
  auto group_result = co_await asio::experimental::make_parallel_group(
                          asio::co_spawn(asio::make_strand(ex), connection.start(), asio::deferred),
                          asio::co_spawn(asio::make_strand(ex), package.start(), asio::deferred),
                          asio::co_spawn(asio::make_strand(ex), storage.start(), asio::deferred))
                          .async_wait(asio::experimental::wait_for_all(), asio::use_awaitable);
  auto& order = std::get<0>(group_result);
  auto& e1 = std::get<1>(group_result);
  auto& e2 = std::get<2>(group_result);
  auto& e3 = std::get<3>(group_result);
  (void)order;
  for (const auto& e : {e1, e2, e3}) {
    if (e) std::rethrow_exception(e);
  }
}

asio::awaitable<void> Workers::stop() const {
  // Each stop is awaited in turn; a missing reply (the worker has ended
  // already) does not hold up the next.
  co_await connection.stop();
  (void)co_await package.stop();
  (void)co_await storage.stop();
}

asio::awaitable<std::expected<void, WorkerFailure<WorkerError>>> Workers::send_write_command(
    Bytes command) const {
  auto sent = co_await connection.send_command(std::move(command));
  if (sent) co_return std::expected<void, WorkerFailure<WorkerError>>{};
  if (sent.error().is_no_reply()) {
    co_return std::unexpected(WorkerFailure<WorkerError>(sent.error().no_reply()));
  }
  co_return std::unexpected(WorkerFailure<WorkerError>(WorkerError(sent.error().error())));
}

asio::awaitable<std::expected<void, WorkerFailure<WorkerError>>> Workers::send_write_commands(
    std::vector<Bytes> commands) const {
  for (auto& command : commands) {
    auto sent = co_await send_write_command(std::move(command));
    if (!sent) co_return sent;
  }
  co_return std::expected<void, WorkerFailure<WorkerError>>{};
}

std::string Workers::debug() const {
  return "Workers { connection: " + connection.debug() + ", package: " + package.debug() +
         ", storage: " + storage.debug() + ", answer: " + answer.debug() + " }";
}

}  // namespace zodazive_zu::workers
