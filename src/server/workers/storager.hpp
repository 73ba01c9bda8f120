// The storage worker: records event packages into the chunk files of the
// current output acquisition.
//
// The controller obeys three commands: set (or clear) the output, report it,
// and stop. Setting an output opens the acquisition first, on the blocking
// pool (the controller's thread also carries the data path); only when that
// succeeds is the previous writer stopped and a new writer loop started on a
// thread of its own. The previous writer records everything queued before it
// saw its stop, so a switch of output loses no event: each one goes to the
// output that was set when it was queued, or to the next one. The switch
// waits for the previous writer at most `stop_wait`; a writer that takes
// longer goes on alone, and the new one begins after it has finished. The new
// writer begins at chunk number = the acquisition's chunk count, so a second
// recording into the same acquisition adds chunks and never overwrites one.
// Clearing the output and stopping reply once the writer has finalised its
// chunk (waited for at most `stop_wait`). While no writer runs, arriving
// events are dropped, counted and logged at WARN (rate-limited; the count is
// logged in full when an output is set and when the controller ends).
//
// Handle API (every copy shares the channels):
//   co_await storage.set_output("run1")   // success, InvalidPath or no reply
//   co_await storage.set_output(std::nullopt)
//   co_await storage.output()             // the current output's name, or none
//   co_await storage.stop()
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "src/acquisition/store/acquisition.hpp"
#include "src/acquisition/store/chunk.hpp"
#include "src/base/result.hpp"
#include "src/server/runtime/blocking.hpp"
#include "src/server/runtime/channel.hpp"
#include "src/server/runtime/event.hpp"
#include "src/server/runtime/executors.hpp"
#include "src/server/workers/error.hpp"
#include "src/server/workers/events.hpp"
#include "src/server/workers/request_reply.hpp"

namespace zodazive_zu::workers {

using zz::base::Result;

namespace storager {

using Bytes = std::vector<std::uint8_t>;

struct SetOutput {
  std::optional<std::string> name;  // none clears the output
};
struct GetOutput {};
struct Stop {};
using CommandInner = std::variant<SetOutput, GetOutput, Stop>;

struct OutputName {
  std::optional<std::string> name;
};
struct None {};
using ResponseInner = std::variant<OutputName, None>;
using Reply = Result<ResponseInner, StorageWorkerError>;

std::string debug(const ResponseInner& r);  // OutputName(Some("run1")), None

// Tunables of the writer loop; tests shrink them.
struct Options {
  std::uint64_t chunk_capacity = zoviveve::acquisition::chunk::CHUNK_CAPACITY;
  std::chrono::nanoseconds idle_flush = std::chrono::milliseconds(20);
  std::chrono::nanoseconds poll_interval = std::chrono::milliseconds(5);
  std::chrono::nanoseconds stats_period = std::chrono::seconds(1);
  // How long clearing the output or stopping waits for the writer to finish.
  std::chrono::nanoseconds stop_wait = std::chrono::seconds(4);
  // While events flow, none stays in memory longer than this before it is in
  // the chunk files with its index record (the writer's poll adds to it).
  std::chrono::nanoseconds flush_latency = std::chrono::milliseconds(50);
  // The pace at which a write the disk refused is tried again.
  std::chrono::nanoseconds retry_interval = std::chrono::seconds(1);
  // Whether finished chunks are synced to the disk.
  bool sync = true;
};

// The end of one writer loop, awaited by the controller and by the next writer.
using WriterDone = runtime::Event;

// The writer loop: records every event package taken from `events` into the
// acquisition, chunk after chunk, until `stop` is set (then the batch in hand
// is finished and the chunk finalised), the channel loses all its senders, or
// an idle flush fails. Blocks its thread. Waits for `previous` to finish before
// it looks at the acquisition's chunks.
void run_storager_impl(zoviveve::Acquisition acquisition, EventsReceiver events,
                       std::shared_ptr<std::atomic<bool>> stop, Options options,
                       std::shared_ptr<const WriterDone> previous = nullptr);

}  // namespace storager

class StorageWorker {
 public:
  using Bytes = storager::Bytes;
  using Handler = WorkerResponseHandler<storager::CommandInner, storager::Reply>;

  // `threads` runs the writer loops (none: a group of the worker's own);
  // `blocking` opens the acquisitions (none: a thread of `threads` opens
  // each).
  StorageWorker(std::filesystem::path root, EventsReceiver events_rx,
                storager::Options options = {}, std::chrono::nanoseconds timeout = RESPONSE_TIMEOUT,
                std::shared_ptr<runtime::ThreadGroup> threads = nullptr,
                runtime::BlockingExecutor blocking = {});

  // Runs the controller until Stop (or until no command sender is left), on
  // the data runtime.
  boost::asio::awaitable<void> start() const;

  boost::asio::awaitable<Result<storager::Reply, NoReply>> request(
      storager::CommandInner command) const;
  // The current output acquisition's name (none when no output is set).
  boost::asio::awaitable<Result<std::optional<std::string>, NoReply>> output() const;
  // Sets the output (a name under the root) or clears it (none).
  boost::asio::awaitable<Result<void, WorkerFailure<StorageWorkerError>>> set_output(
      std::optional<std::string> name) const;
  // Stops the writer (its chunk finalised) and ends the controller.
  boost::asio::awaitable<Result<void, NoReply>> stop() const;

  const std::filesystem::path& root() const { return root_; }
  const Handler& response_handler() const { return response_handler_; }
  std::string debug() const;

 private:
  using Channels = WorkerEnds<storager::CommandInner, storager::Reply>;
  StorageWorker(Channels channels, std::filesystem::path root, EventsReceiver events_rx,
                storager::Options options, std::chrono::nanoseconds timeout,
                std::shared_ptr<runtime::ThreadGroup> threads, runtime::BlockingExecutor blocking);

  std::filesystem::path root_;
  runtime::Receiver<WorkerCommand<storager::CommandInner>> command_rx_;
  ResponseSender<storager::Reply> response_tx_;
  EventsReceiver events_rx_;
  Handler response_handler_;
  storager::Options options_;
  std::shared_ptr<runtime::ThreadGroup> threads_;  // the writer threads
  runtime::BlockingExecutor blocking_;             // opens the acquisitions; may be empty
};

}  // namespace zodazive_zu::workers
