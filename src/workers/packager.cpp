/*
 * Cuts the byte stream from the data channel into event and answer packages and sends them on two
 * output channels. The packager task drains stale bytes and then runs one of two loops, picked by
 * the configured model. Each loop appends received chunks to a StreamCutter, cuts packages and
 * sends them, counting refused sends in DropLog counters. The Controller keeps the last
 * configuration and aborts the running task before spawning a new one, so that only one task reads
 * data_rx at a time. PackageWorker's public calls send commands through response_handler_ and
 * flatten the replies.
 */
#include "src/workers/packager.hpp"

// GCC 12 reports a false mismatched new/delete on Asio's coroutine frame
// allocator when it inlines a large coroutine body.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "logging/log.hpp"
#include "src/runtime/log_failure.hpp"
#include "src/runtime/task.hpp"
#include "src/workers/umbrix.hpp"

namespace zodazive_zu::workers {

namespace asio = boost::asio;

namespace packager {

namespace {

constexpr const char* TARGET = "zodazive_zu::workers::packager";
// The Umbrix loop logs under its own target, so its level can be set apart from the default loop.
constexpr const char* UMBRIX_TARGET = "zodazive_zu::workers::packager::umbrix";

// Writes each byte as a decimal number; for example {250, 206} gives "[250, 206]" and an empty
// vector gives "[]".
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
  // Three counters, each with its own ERROR message; the target decides which loop's logs they
  // join.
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
  // The cutter reports through `dropped` how many bytes it discarded because its buffer was full.
  Packages p = cutter.cut(dropped);
  // The overflow is logged as one drop of `dropped` bytes.
  if (dropped > 0) drops.buffer.dropped(1, dropped, &span);
  // Checking the level first skips formatting every answer when DEBUG is off.
  if (log_answers && logging::enabled(TARGET, logging::Level::Debug)) {
    for (const auto& a : p.answers) span.debug("Answer: " + bytes_list(a));
  }
  return p;
}

void send_one(Bytes event, const runtime::Sender<Bytes>& tx, DropLog& dropped) {
  // The size is read before the move, because the event is gone once it has been sent.
  const std::size_t size = event.size();
  if (!tx.send(std::move(event))) dropped.dropped(1, size);
}

}  // namespace

void send_packages(std::vector<Bytes>& packages, const runtime::Sender<Bytes>& tx,
                   DropLog& dropped) {
  for (auto& p : packages) send_one(std::move(p), tx, dropped);
}

// When data is already waiting, the post lets other tasks on the executor run before this loop
// takes more, so a steady stream cannot starve them. When the channel is empty, the following
// receive suspends anyway.
asio::awaitable<void> yield_if_behind(const runtime::Receiver<Bytes>& rx) {
  if (!rx.is_empty()) co_await asio::post(asio::use_awaitable);
}

asio::awaitable<bool> await_data(const runtime::Receiver<Bytes>& rx, StreamCutter& cutter) {
  // An empty optional means the channel is closed, and the loop ends on false.
  std::optional<Bytes> first = co_await rx.receive();
  if (!first) co_return false;
  cutter.append(*first);
  // Everything already queued joins the first chunk, so one cut sees it all.
  for (const auto& chunk : rx.drain()) cutter.append(chunk);
  co_return true;
}

asio::awaitable<void> packager_loop_default(Channels channels, PackagerConfig config,
                                            std::size_t buffer_capacity) {
  logging::Span span(TARGET, logging::Level::Info, "packager_loop_default");
  StreamCutter cutter(std::move(config), buffer_capacity);
  Drops drops(TARGET);
  for (;;) {
    co_await yield_if_behind(channels.data_rx);
    const bool more = co_await await_data(channels.data_rx, cutter);
    if (!more) {
      span.debug("Package worker stopped");
      co_return;
    }
    // Nothing is buffered, so there is nothing to cut.
    if (cutter.empty()) continue;
    Packages p = cut(cutter, drops, span, true);
    // This loop sends the answers before the events of the same cut.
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
  // The builder holds at most one open event, and its quiet deadline comes from the clock times
  // passed in.
  EventBuilder builder(Clock::now());
  for (;;) {
    co_await yield_if_behind(channels.data_rx);
    // A deadline exists only while an event is open.
    if (auto deadline = builder.flush_deadline()) {
      // An event is open: wait for data, but not past the moment the quiet
      // rule finishes it.
      auto next = co_await channels.data_rx.receive_until(*deadline);
      // The timeout passed with no data, so the quiet rule may finish the open event. The loop
      // then goes round again and asks for the next deadline.
      if (!next && next.error() == runtime::ReceiveError::Timeout) {
        if (auto event = builder.quiet(Clock::now())) {
          send_one(std::move(*event), channels.events_tx, drops.events);
        }
        continue;
      }
      // Any error other than a timeout ends the loop as a closed channel.
      if (!next) {
        span.debug("Umbrix packager stopped");
        co_return;
      }
      cutter.append(*next);
      for (const auto& chunk : channels.data_rx.drain()) cutter.append(chunk);
    } else {
      const bool more = co_await await_data(channels.data_rx, cutter);
      if (!more) {
        span.debug("Umbrix packager stopped");
        co_return;
      }
    }
    if (cutter.empty()) continue;
    // Data arriving may itself finish the open event. It is sent before any event that add returns
    // below, which keeps events in order.
    if (auto event = builder.data_arrived(Clock::now())) {
      send_one(std::move(*event), channels.events_tx, drops.events);
    }
    // Answers are not logged at DEBUG in this loop.
    Packages p = cut(cutter, drops, span, false);
    for (auto& package : p.events) {
      // add returns an event once the package completes one.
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
  // Any other model, including an empty string, runs the default loop.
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

// How long a new configuration, a reset or a stop waits for the aborted
// packager task to end before it goes on.
constexpr auto TASK_END_WAIT = std::chrono::seconds(1);

// Serves the worker's commands. kept_ holds the last configuration and task_ the running packager
// task. span_ refers to the span in PackageWorker::start, which outlives this object in the same
// coroutine frame.
class Controller {
 public:
  Controller(asio::any_io_executor ex, packager::Channels channels, std::size_t capacity,
             const logging::Span& span)
      : ex_(std::move(ex)), channels_(std::move(channels)), capacity_(capacity), span_(span) {}

  asio::awaitable<std::optional<WorkerCommand<packager::CommandInner>>> next_command(
      const runtime::Receiver<WorkerCommand<packager::CommandInner>>& commands) {
    return commands.receive();
  }
  bool ended() const { return ended_; }

  // Stops the old task before storing the new configuration and starting a task with it.
  asio::awaitable<packager::Reply> run(packager::SetConfiguration& c) {
    span_.debug("Starting packager: " + c.config.debug());
    co_await stop_task();
    kept_ = c.config;
    start_task();
    co_return packager::Reply{};
  }

  // Stale data is drained even when no configuration was ever set. In that case the reply is
  // NotInitialized and no task starts.
  asio::awaitable<packager::Reply> run(packager::Reset&) {
    (void)channels_.data_rx.drain();
    if (!kept_) co_return std::unexpected(PackageWorkerError::NotInitialized);
    co_await stop_task();
    start_task();
    co_return packager::Reply{};
  }

  // The task is stopped, and ended() then reports true.
  asio::awaitable<packager::Reply> run(packager::Stop&) {
    span_.debug("Trying to stop package worker");
    co_await stop_task();
    ended_ = true;
    co_return packager::Reply{};
  }

 private:
  void start_task() {
    // The task gets its own copies of the channels and of *kept_. Both callers set kept_ before
    // calling this.
    task_ = runtime::Task::spawn(ex_, packager::run_packager_impl(channels_, *kept_, capacity_),
                                 runtime::LogFailure{packager::TARGET, "Packager task"});
  }

  // Aborts the running task and waits (bounded) until it has ended, so two
  // tasks never take from the data channel at once.
  asio::awaitable<void> stop_task() {
    // No task has been started yet, or the last one was already cleared.
    if (!task_.valid()) co_return;
    task_.abort();
    // The result is named first: g++ 12 builds a wrong coroutine frame for
    // `if (!co_await ...)` followed by a logging call.
    const bool ended = co_await task_.wait_for(TASK_END_WAIT);
    // On a timeout the handle is still dropped, and the task is left to end by itself.
    if (!ended) span_.warn("Packager task did not end in time");
    task_ = {};
  }

  asio::any_io_executor ex_;
  packager::Channels channels_;
  std::size_t capacity_;
  const logging::Span& span_;
  std::optional<PackagerConfig> kept_;
  runtime::Task task_;
  bool ended_ = false;
};

}  // namespace

PackageWorker::Ends PackageWorker::make_ends() {
  // Both ends of both channels stay with one worker. The controller side takes commands and sends
  // responses, and response_handler_ does the reverse.
  auto [ctx, crx] = runtime::channel<WorkerCommand<packager::CommandInner>>();
  auto [rtx, rrx] = response_channel<packager::Reply>();
  return Ends{std::move(crx), std::move(ctx), std::move(rtx), std::move(rrx)};
}

PackageWorker::PackageWorker(runtime::Receiver<Bytes> data_rx, runtime::Sender<Bytes> events_tx,
                             runtime::Sender<Bytes> answers_tx, std::size_t buffer_capacity,
                             std::chrono::nanoseconds timeout)
    : PackageWorker(make_ends(),
                    packager::Channels{std::move(data_rx), std::move(events_tx),
                                       std::move(answers_tx)},
                    buffer_capacity, timeout) {}

// The handler gets command_tx and response_rx, with `timeout` as the limit it applies to a
// request.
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
  logging::Span span(packager::TARGET, logging::Level::Info, "run_packager_task_controller");
  // Named before use: g++ 12 relocates temporaries around a co_await bitwise.
  auto ex = co_await asio::this_coro::executor;
  // The coroutine works on copies of the handles, so start() can stay const.
  packager::Channels channels{data_rx_, events_tx_, answers_tx_};
  Controller controller(std::move(ex), std::move(channels), buffer_capacity_, span);
  auto command_rx = command_rx_;
  auto response_tx = response_tx_;
  co_await serve_commands(controller, std::move(command_rx), std::move(response_tx));
}

asio::awaitable<std::expected<packager::Reply, NoReply>> PackageWorker::request(
    packager::CommandInner command) const {
  co_return co_await response_handler_.request(std::move(command));
}

namespace {
// There are two levels of failure. The outer error is a NoReply from the request, and the inner
// error is a PackageWorkerError from the controller, such as NotInitialized after a reset. Either
// one becomes a WorkerFailure, and only a success value on both levels yields success.
[[nodiscard]] std::expected<void, WorkerFailure<PackageWorkerError>> flatten(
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
  // run(Stop) always replies with a success value, so only a NoReply can fail here.
  if (!reply) co_return std::unexpected(reply.error());
  co_return std::expected<void, NoReply>{};
}

std::string PackageWorker::debug() const {
  // Lists every channel end and the handler by its own debug text.
  return "PackageWorker { command_rx: " + command_rx_.debug() +
         ", response_tx: " + response_tx_.debug() + ", events_tx: " + events_tx_.debug() +
         ", answers_tx: " + answers_tx_.debug() + ", data_rx: " + data_rx_.debug() +
         ", response_handler: " + response_handler_.debug() + " }";
}

}  // namespace zodazive_zu::workers
