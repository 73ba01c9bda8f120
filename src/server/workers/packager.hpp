// The packager: the task that cuts the board's byte stream into packages, and
// the worker that starts, restarts and stops it.
//
// The task takes the chunks of board bytes from the data channel, cuts them at
// the configured stop words (stream_cutter.hpp) and sends answer packages to the
// answer worker and event packages to the storage worker. For the model
// "divavir1_evora2" the event packages are first joined into events
// (umbrix.hpp). Events go to the storage worker in batches, one per pass.
// A new configuration and a reset abort the running task (its buffered bytes
// are lost) and wait until it has ended; a reset discards the chunks queued
// only then, so that the old task never takes bytes that follow the discarded
// ones. A stop does the same, then cuts what the data channel still holds and
// finishes an open Umbrix event, so no event that reached the packager before
// the stop is lost. Events the events queue refuses are counted and logged at
// ERROR, the last count when the task ends.
// A mark on the data channel (reader.hpp: a new connection, or a gap where
// the reader lost bytes) is never crossed: what the bytes before it complete
// is cut, the rest dropped and counted (WARN), and an open Umbrix event is
// finished. A mark and a task's start (a reset or a new configuration makes
// one) are restarts of the stream, after which the bytes may begin inside a
// package. The bytes after every restart are cut as those of a board that
// joined in the middle of an event: the end of an event there is a short
// event of its own; an end whose event stop word comes too early for the
// cutting rule to end a package there would join the next event, and is
// dropped, counted (WARN, on the line of the restart: the gap's, the new
// connection's or the packager's start); the first Umbrix package waits for
// the next, and the end of an event or answer stop word cut at its head is
// dropped the same way (umbrix.hpp). After the full buffer dropped its oldest
// bytes, the package they began is dropped once it ends, counted. The stop's
// last cut honours the marks the same way.
//
// Handle API (every copy shares the channels):
//   co_await package.set_configuration(config)   // starts or restarts the task
//   co_await package.reset()                     // NotInitialized before any configuration
//   co_await package.stop()
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <string>
#include <variant>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "src/base/result.hpp"
#include "src/server/runtime/channel.hpp"
#include "src/server/workers/drop_log.hpp"
#include "src/server/workers/error.hpp"
#include "src/server/workers/events.hpp"
#include "src/server/workers/packager_config.hpp"
#include "src/server/workers/reader.hpp"
#include "src/server/workers/request_reply.hpp"
#include "src/server/workers/stream_cutter.hpp"

namespace zodazive_zu::workers {

using zz::base::Result;

namespace packager {

inline constexpr const char* UMBRIX_MODEL = "divavir1_evora2";

struct SetConfiguration {
  PackagerConfig config;
};
struct Reset {};
struct Stop {};
using CommandInner = std::variant<SetConfiguration, Reset, Stop>;
using Reply = Result<void, PackageWorkerError>;

// The channel ends a packager task works with.
struct Channels {
  DataReceiver data_rx;
  EventsSender events_tx;
  runtime::Sender<Bytes> answers_tx;
};

// What a packager task keeps between its passes: the cutter, the drop
// counters and the open Umbrix event. The controller keeps a share of it to
// finish the task's work after a stop.
struct TaskState;

// Sends each package in order; a package the channel refuses (no receiver
// left, or the queue is full) is counted in `dropped`.
void send_packages(std::vector<Bytes>& packages, const runtime::Sender<Bytes>& tx,
                   DropLog& dropped);

// Appends `first` and `more` to the cutter's buffer, growing it at most once,
// and gives their buffers back for the reader to reuse. A mark (reader.hpp:
// a new connection, or a gap) is handed to `on_mark` where it lies, after
// the bytes before it have been appended.
void append_data(StreamCutter& cutter, DataMessage first, std::vector<DataMessage> more,
                 const std::function<void(Mark)>& on_mark);

// Waits for one chunk, then takes every chunk queued at that moment, and
// appends them all to the cutter's buffer (as append_data). False when the
// channel is disconnected and empty.
boost::asio::awaitable<bool> await_data(const DataReceiver& rx, StreamCutter& cutter,
                                        const std::function<void(Mark)>& on_mark);

// A loop that finds data already queued is behind the board and would never
// suspend: it lets its strand run what waits there first (the abort of its
// task), which it would otherwise hold off for as long as the board outpaces
// it. Costs nothing while the loop keeps up.
boost::asio::awaitable<void> yield_if_behind(const DataReceiver& rx);

// Sends the batch unless it is empty; its events are counted in `dropped`
// when the queue refuses it. An event larger than the queue's bound is
// dropped (counted) alone: the others of its batch go on without it.
void send_events(EventBatch events, const EventsSender& tx, DropLog& dropped);

// A new task's state; `buffer_capacity` bounds the memory of the buffer of
// bytes kept uncut (and the size of an Umbrix event).
std::shared_ptr<TaskState> make_task_state(PackagerConfig config, std::size_t buffer_capacity);

// The task body: discards the chunks queued at its start, then runs the loop
// that the model selects until the data channel is disconnected or the task is
// cancelled.
boost::asio::awaitable<void> run_packager_impl(Channels channels, std::shared_ptr<TaskState> state);

// After the task has ended: cuts and sends what the data channel holds,
// finishes an open Umbrix event and logs the drops not yet logged.
void finish_task(const Channels& channels, TaskState& state);
// After the task has ended: logs the drops not yet logged.
void finish_drops(TaskState& state);

// For tests: `hook` runs on the packager's thread each time a stop has ended
// the task, just before the stop's last cut, so that a test can hold the cut
// there or queue data for it. None is set in the server; an empty one unsets.
void set_before_last_cut_for_tests(std::function<void()> hook);
// For tests: `hook` runs on the packager's thread each time a reset has
// discarded the chunks queued on the data channel, before the new task
// starts, so that a test can send bytes at that moment. Unset as above.
void set_after_reset_discard_for_tests(std::function<void()> hook);

boost::asio::awaitable<void> packager_loop_default(Channels channels,
                                                   std::shared_ptr<TaskState> state);
namespace umbrix {
boost::asio::awaitable<void> packager_loop(Channels channels, std::shared_ptr<TaskState> state);
}

}  // namespace packager

class PackageWorker {
 public:
  using Bytes = packager::Bytes;
  using Handler = WorkerResponseHandler<packager::CommandInner, packager::Reply>;

  // `buffer_capacity`: the most memory a packager task's buffer of uncut
  // bytes takes (the events queue's bound in the server).
  PackageWorker(DataReceiver data_rx, EventsSender events_tx, runtime::Sender<Bytes> answers_tx,
                std::size_t buffer_capacity, std::chrono::nanoseconds timeout = RESPONSE_TIMEOUT);

  // Runs the controller until Stop (or until no command sender is left).
  boost::asio::awaitable<void> start() const;

  boost::asio::awaitable<Result<packager::Reply, NoReply>> request(
      packager::CommandInner command) const;
  boost::asio::awaitable<Result<void, WorkerFailure<PackageWorkerError>>> set_configuration(
      PackagerConfig config) const;
  boost::asio::awaitable<Result<void, WorkerFailure<PackageWorkerError>>> reset() const;
  boost::asio::awaitable<Result<void, NoReply>> stop() const;

  const Handler& response_handler() const { return response_handler_; }
  std::string debug() const;

 private:
  using Ends = WorkerEnds<packager::CommandInner, packager::Reply>;
  PackageWorker(Ends ends, packager::Channels channels, std::size_t buffer_capacity,
                std::chrono::nanoseconds timeout);

  runtime::Receiver<WorkerCommand<packager::CommandInner>> command_rx_;
  ResponseSender<packager::Reply> response_tx_;
  EventsSender events_tx_;
  runtime::Sender<Bytes> answers_tx_;
  DataReceiver data_rx_;
  Handler response_handler_;
  std::size_t buffer_capacity_;
};

}  // namespace zodazive_zu::workers
