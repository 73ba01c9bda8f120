#include "src/server/workers/worker_set.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "src/logging/log.hpp"
#include "src/server/runtime/event.hpp"
#include "src/server/runtime/wakeup.hpp"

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
  auto connection =
      ConnectionWorker::create(std::move(data_tx), threads, options.timeout, options.blocking);
  // A package longer than the events queue holds is never recorded, and one
  // that took most of the queue would shut it to every other event while it
  // is written: the packager's buffer takes at most half the queue's bound.
  const std::size_t packager_buffer =
      std::min(options.packager_buffer, options.events_queue_bytes / 2);
  PackageWorker package(std::move(data_rx), std::move(events_tx), std::move(answers_tx),
                        packager_buffer, options.timeout);
  StorageWorker storage(std::move(root), std::move(events_rx), options.storage, options.timeout,
                        threads, options.blocking);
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

namespace {

// Waits until the worker upstream has ended, or its stop has completed
// without it (a worker that does not answer in time holds up nothing longer).
asio::awaitable<void> upstream_stopped(runtime::Event ended, runtime::Event stop_done) {
  runtime::Wakeup wake;
  const runtime::Watch on_end = ended.watch(wake);
  const runtime::Watch on_stop = stop_done.watch(wake);
  while (!ended.is_set() && !stop_done.is_set()) co_await wake.wait_until();
}

// One worker's stop: after `upstream` (none for the first worker), then the
// stop request; `done` is set when it has completed, however.
template <class Worker>
asio::awaitable<void> stop_one(Worker worker,
                               std::optional<std::pair<runtime::Event, runtime::Event>> upstream,
                               runtime::Event done) {
  try {
    if (upstream) co_await upstream_stopped(upstream->first, upstream->second);
    (void)co_await worker.stop();  // replied or not: a worker stopped before counts as stopped
  } catch (...) {
    done.set();
    throw;
  }
  done.set();
}

}  // namespace

asio::awaitable<void> Workers::stop() const {
  // The three stop requests run side by side, so a stop costs at most one
  // time-out when workers do not answer (they have ended already, say). Each
  // worker still stops only once the one before it in the data path has
  // ended: the reader's last bytes are with the packager before it makes
  // its last cut, and that cut is in the events channel before the storage
  // writer takes what is queued there and finalises its chunk.
  auto ex = co_await asio::this_coro::executor;
  const runtime::Event connection_done;
  const runtime::Event package_done;
  const runtime::Event storage_done;
  auto after_connection =
      std::make_optional(std::pair(connection.response_handler().ended(), connection_done));
  auto after_package =
      std::make_optional(std::pair(package.response_handler().ended(), package_done));
  auto stop_connection = stop_one(connection, std::nullopt, connection_done);
  auto stop_package = stop_one(package, std::move(after_connection), package_done);
  auto stop_storage = stop_one(storage, std::move(after_package), storage_done);
  auto group_result = co_await asio::experimental::make_parallel_group(
                          asio::co_spawn(ex, std::move(stop_connection), asio::deferred),
                          asio::co_spawn(ex, std::move(stop_package), asio::deferred),
                          asio::co_spawn(ex, std::move(stop_storage), asio::deferred))
                          .async_wait(asio::experimental::wait_for_all(), asio::use_awaitable);
  auto& e1 = std::get<1>(group_result);
  auto& e2 = std::get<2>(group_result);
  auto& e3 = std::get<3>(group_result);
  for (const auto& e : {e1, e2, e3}) {
    if (e) std::rethrow_exception(e);
  }
}

asio::awaitable<Result<void, WorkerFailure<WorkerError>>> Workers::send_write_command(
    Bytes command) const {
  auto sent = co_await connection.send_command(std::move(command));
  if (sent) co_return std::expected<void, WorkerFailure<WorkerError>>{};
  if (sent.error().is_no_reply()) {
    co_return std::unexpected(WorkerFailure<WorkerError>(sent.error().no_reply()));
  }
  co_return std::unexpected(WorkerFailure<WorkerError>(WorkerError(sent.error().error())));
}

asio::awaitable<Result<void, WorkerFailure<WorkerError>>> Workers::send_write_commands(
    std::vector<Bytes> commands) const {
  for (auto& command : commands) {
    auto sent = co_await send_write_command(std::move(command));
    if (!sent) co_return sent;
  }
  co_return std::expected<void, WorkerFailure<WorkerError>>{};
}

void Workers::abandon() const {
  connection.response_handler().abandon();
  package.response_handler().abandon();
  storage.response_handler().abandon();
}

std::string Workers::debug() const {
  return "Workers { connection: " + connection.debug() + ", package: " + package.debug() +
         ", storage: " + storage.debug() + ", answer: " + answer.debug() + " }";
}

}  // namespace zodazive_zu::workers
