#include "src/workers/packager.hpp"

#include <atomic>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>

#include "logging/log.hpp"
#include "src/runtime/log_failure.hpp"
#include "src/runtime/notify.hpp"
#include "src/workers/umbrix.hpp"

namespace zodazive_zu::workers {

namespace asio = boost::asio;

namespace packager {

namespace {

constexpr const char* TARGET = "zodazive_zu::workers::packager";
constexpr const char* UMBRIX_TARGET = "zodazive_zu::workers::packager::umbrix";

std::string bytes_list(const Bytes& bytes) {
  std::string s = "[";
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    if (i) s += ", ";
    s += std::to_string(bytes[i]);
  }
  return s + "]";
}

// The drop counters of one task.
struct Drops {
  explicit Drops(const char* target)
      : events(target, logging::Level::Error, "Dropped event packages: the events queue refused them"),
        answers(target, logging::Level::Error,
                "Dropped answer packages: the answers queue refused them"),
        buffer(target, logging::Level::Error,
               "Packager buffer full: dropped the oldest incomplete bytes") {}
  DropLog events;
  DropLog answers;
  DropLog buffer;
};

// Cuts what the buffer holds; logs the answers at DEBUG.
Packages cut(StreamCutter& cutter, Drops& drops, const logging::Span& span, bool log_answers) {
  std::size_t dropped = 0;
  Packages p = cutter.cut(dropped);
  if (dropped > 0) drops.buffer.dropped(1, dropped, &span);
  if (log_answers && logging::enabled(TARGET, logging::Level::Debug)) {
    for (const auto& a : p.answers) span.debug("Answer: " + bytes_list(a));
  }
  return p;
}

void send_one(Bytes event, const runtime::Sender<Bytes>& tx, DropLog& dropped) {
  const std::size_t size = event.size();
  if (!tx.send(std::move(event))) dropped.dropped(1, size);
}

}  // namespace

void send_packages(std::vector<Bytes>& packages, const runtime::Sender<Bytes>& tx,
                   DropLog& dropped) {
  for (auto& p : packages) send_one(std::move(p), tx, dropped);
}

asio::awaitable<bool> await_data(const runtime::Receiver<Bytes>& rx, StreamCutter& cutter) {
  std::optional<Bytes> first = co_await rx.receive();
  if (!first) co_return false;
  cutter.append(*first);
  for (const auto& chunk : rx.drain()) cutter.append(chunk);
  co_return true;
}

asio::awaitable<void> packager_loop_default(Channels channels, PackagerConfig config,
                                            std::size_t buffer_capacity) {
  logging::Span span(TARGET, logging::Level::Info, "packager_loop_default");
  StreamCutter cutter(std::move(config), buffer_capacity);
  Drops drops(TARGET);
  for (;;) {
    if (!co_await await_data(channels.data_rx, cutter)) {
      span.debug("Package worker stopped");
      co_return;
    }
    if (cutter.empty()) continue;
    Packages p = cut(cutter, drops, span, true);
    send_packages(p.answers, channels.answers_tx, drops.answers);
    send_packages(p.events, channels.events_tx, drops.events);
  }
}

namespace umbrix {

using packager::umbrix::Clock;
using packager::umbrix::EventBuilder;

asio::awaitable<void> packager_loop(Channels channels, PackagerConfig config,
                                    std::size_t buffer_capacity) {
  logging::Span span(UMBRIX_TARGET, logging::Level::Info, "packager_loop");
  StreamCutter cutter(std::move(config), buffer_capacity);
  Drops drops(UMBRIX_TARGET);
  EventBuilder builder(Clock::now());
  asio::steady_timer timer(co_await asio::this_coro::executor);
  for (;;) {
    if (auto deadline = builder.flush_deadline()) {
      // An event is open: wait for data, but not past the moment the quiet
      // rule finishes it.
      timer.expires_at(*deadline);
      auto group_result =
          co_await asio::experimental::make_parallel_group(
              channels.data_rx.async_receive(asio::deferred), timer.async_wait(asio::deferred))
              .async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
      auto& order = std::get<0>(group_result);
      auto& r_ec = std::get<1>(group_result);
      auto& value = std::get<2>(group_result);
      auto& t_ec = std::get<3>(group_result);
      (void)t_ec;
      if (order[0] == 1) {
        if (auto event = builder.quiet(Clock::now())) {
          send_one(std::move(*event), channels.events_tx, drops.events);
        }
        continue;
      }
      if (r_ec) throw boost::system::system_error(r_ec);  // cancelled
      if (!value) {
        span.debug("Umbrix packager stopped");
        co_return;
      }
      cutter.append(*value);
      for (const auto& chunk : channels.data_rx.drain()) cutter.append(chunk);
    } else if (!co_await await_data(channels.data_rx, cutter)) {
      span.debug("Umbrix packager stopped");
      co_return;
    }
    if (cutter.empty()) continue;
    if (auto event = builder.data_arrived(Clock::now())) {
      send_one(std::move(*event), channels.events_tx, drops.events);
    }
    Packages p = cut(cutter, drops, span, false);
    for (auto& package : p.events) {
      if (auto finished = builder.add(std::move(package))) {
        send_one(std::move(*finished), channels.events_tx, drops.events);
      }
    }
    send_packages(p.answers, channels.answers_tx, drops.answers);
  }
}

}  // namespace umbrix

asio::awaitable<void> run_packager_impl(Channels channels, PackagerConfig config,
                                        std::size_t buffer_capacity) {
  logging::Span span(TARGET, logging::Level::Info, "run_packager_impl");
  // Bytes from before this task belong to no package it could cut.
  (void)channels.data_rx.drain();
  span.debug("Running package worker with config: " + config.debug());
  if (config.model == UMBRIX_MODEL) {
    co_await umbrix::packager_loop(std::move(channels), std::move(config), buffer_capacity);
  } else {
    co_await packager_loop_default(std::move(channels), std::move(config), buffer_capacity);
  }
}

}  // namespace packager

// ---------------------------------------------------------------------------
// The worker handle and its controller.

namespace {

// A running packager task: its strand, the signal that cancels it, and the
// notification of its end.
struct Task {
  struct Done {
    std::atomic<bool> done{false};
    runtime::Notify notify;
  };
  asio::strand<asio::any_io_executor> strand;
  std::shared_ptr<asio::cancellation_signal> signal;
  std::shared_ptr<Done> done;
};

Task spawn_task(const asio::any_io_executor& ex, packager::Channels channels,
                PackagerConfig config, std::size_t capacity) {
  Task task{asio::make_strand(ex), std::make_shared<asio::cancellation_signal>(),
            std::make_shared<Task::Done>()};
  asio::co_spawn(task.strand,
                 packager::run_packager_impl(std::move(channels), std::move(config), capacity),
                 asio::bind_cancellation_slot(
                     task.signal->slot(), [done = task.done, signal = task.signal](std::exception_ptr e) {
                       runtime::log_failure(packager::TARGET, "Packager task", e);
                       done->done = true;
                       done->notify.notify_all();
                     }));
  return task;
}

// Cancels the task and waits (bounded) until it has ended, so two tasks never
// take from the data channel at once.
asio::awaitable<void> abort_task(std::optional<Task>& task, const logging::Span& span) {
  if (!task) co_return;
  asio::post(task->strand, [signal = task->signal] { signal->emit(asio::cancellation_type::all); });
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(1);
  asio::steady_timer timer(co_await asio::this_coro::executor, deadline);
  for (;;) {
    const auto seen = task->done->notify.generation();
    if (task->done->done) break;
    if (std::chrono::steady_clock::now() >= deadline) {
      span.warn("Packager task did not end in time");
      break;
    }
    auto group_result =
        co_await asio::experimental::make_parallel_group(
            task->done->notify.async_wait(seen, asio::deferred), timer.async_wait(asio::deferred))
            .async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
    auto& order = std::get<0>(group_result);
    auto& n_ec = std::get<1>(group_result);
    auto& t_ec = std::get<2>(group_result);
    (void)order;
    (void)n_ec;
    (void)t_ec;
  }
  task.reset();
}

}  // namespace

PackageWorker::Ends PackageWorker::make_ends() {
  auto [ctx, crx] = runtime::channel<WorkerCommand<packager::CommandInner>>();
  auto [rtx, rrx] = runtime::channel<WorkerResponse<packager::Reply>>();
  return Ends{std::move(crx), std::move(ctx), std::move(rtx), std::move(rrx)};
}

PackageWorker::PackageWorker(runtime::Receiver<Bytes> data_rx, runtime::Sender<Bytes> events_tx,
                             runtime::Sender<Bytes> answers_tx, std::size_t buffer_capacity,
                             std::chrono::nanoseconds timeout)
    : PackageWorker(make_ends(),
                    packager::Channels{std::move(data_rx), std::move(events_tx),
                                       std::move(answers_tx)},
                    buffer_capacity, timeout) {}

PackageWorker::PackageWorker(Ends ends, packager::Channels channels, std::size_t buffer_capacity,
                             std::chrono::nanoseconds timeout)
    : command_rx_(std::move(ends.command_rx)),
      response_tx_(std::move(ends.response_tx)),
      events_tx_(std::move(channels.events_tx)),
      answers_tx_(std::move(channels.answers_tx)),
      data_rx_(std::move(channels.data_rx)),
      response_handler_(std::move(ends.command_tx), std::move(ends.response_rx), timeout),
      buffer_capacity_(buffer_capacity) {}

asio::awaitable<void> PackageWorker::start() const {
  using namespace packager;
  logging::Span span(TARGET, logging::Level::Info, "run_packager_task_controller");
  auto command_rx = command_rx_;
  auto response_tx = response_tx_;
  const Channels channels{data_rx_, events_tx_, answers_tx_};
  const std::size_t capacity = buffer_capacity_;
  auto ex = co_await asio::this_coro::executor;

  std::optional<PackagerConfig> kept;
  std::optional<Task> task;
  for (;;) {
    auto command = co_await command_rx.receive();
    if (!command) break;
    Reply reply{};
    bool end = false;
    if (auto* set = std::get_if<SetConfiguration>(&command->inner)) {
      span.debug("Starting packager: " + set->config.debug());
      co_await abort_task(task, span);
      kept = set->config;
      task = spawn_task(ex, channels, *kept, capacity);
    } else if (std::holds_alternative<Reset>(command->inner)) {
      (void)channels.data_rx.drain();
      if (kept) {
        co_await abort_task(task, span);
        task = spawn_task(ex, channels, *kept, capacity);
      } else {
        reply = std::unexpected(PackageWorkerError::NotInitialized);
      }
    } else {
      span.debug("Trying to stop package worker");
      co_await abort_task(task, span);
      end = true;
    }
    if (!response_tx.send(WorkerResponse<Reply>{command->id, reply})) break;
    if (end) break;
  }
}

asio::awaitable<std::expected<packager::Reply, NoReply>> PackageWorker::request(
    packager::CommandInner command) const {
  co_return co_await response_handler_.request(std::move(command));
}

namespace {
std::expected<void, WorkerFailure<PackageWorkerError>> flatten(
    const std::expected<packager::Reply, NoReply>& reply) {
  if (!reply) return std::unexpected(WorkerFailure<PackageWorkerError>(reply.error()));
  if (!reply->has_value()) return std::unexpected(WorkerFailure<PackageWorkerError>(reply->error()));
  return {};
}
}  // namespace

asio::awaitable<std::expected<void, WorkerFailure<PackageWorkerError>>>
PackageWorker::set_configuration(PackagerConfig config) const {
  // Commands are built as named values before they are awaited: GCC 12
  // relocates temporaries in a co_await argument bitwise.
  packager::CommandInner command = packager::SetConfiguration{std::move(config)};
  auto reply = co_await request(std::move(command));
  co_return flatten(reply);
}

asio::awaitable<std::expected<void, WorkerFailure<PackageWorkerError>>> PackageWorker::reset()
    const {
  packager::CommandInner command = packager::Reset{};
  auto reply = co_await request(std::move(command));
  co_return flatten(reply);
}

asio::awaitable<std::expected<void, NoReply>> PackageWorker::stop() const {
  packager::CommandInner command = packager::Stop{};
  auto reply = co_await request(std::move(command));
  if (!reply) co_return std::unexpected(reply.error());
  co_return std::expected<void, NoReply>{};
}

std::string PackageWorker::debug() const {
  return "PackageWorker { command_rx: " + command_rx_.debug() +
         ", response_tx: " + response_tx_.debug() + ", events_tx: " + events_tx_.debug() +
         ", answers_tx: " + answers_tx_.debug() + ", data_rx: " + data_rx_.debug() +
         ", response_handler: " + response_handler_.debug() + " }";
}

}  // namespace zodazive_zu::workers
