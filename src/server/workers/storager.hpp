// The storage worker: records event packages into the chunk files of the
// current output acquisition.
//
// The controller obeys three commands: set (or clear) the output, report it,
// and stop. Setting an output opens the acquisition first, on the blocking
// pool (the controller's thread also carries the data path); only when that
// succeeds is the switch taken: the previous writer's tap is closed (see
// `Tap`), so it records exactly the events queued before that moment, however
// late it gets to them, and never one queued after it. A switch of output
// thus loses no event: each one goes to the output that was set when it was
// queued. The switch waits for the previous writer at most `stop_wait`; a
// writer that takes longer (a stalled disk) goes on alone, the events it has
// not written yet are counted at ERROR, and the new writer begins after it
// has finished (events queued meanwhile wait in the bounded queue, and what
// it refuses the packager counts). The new writer begins at chunk number =
// the acquisition's chunk count, so a second recording into the same
// acquisition adds chunks and never overwrites one. Clearing the output and
// stopping reply once the writer has finalised its chunk (waited for at most
// `stop_wait`, then counted the same way). While no writer runs, arriving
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
#include <mutex>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "src/acquisition/store/acquisition.hpp"
#include "src/acquisition/store/chunk.hpp"
#include "src/base/mutex.hpp"
#include "src/base/result.hpp"
#include "src/base/thread_annotations.hpp"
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
  // The file system the chunks are written through (tests pass one whose
  // writes stall); the operating system's when none. It outlives the writers.
  zoviveve::acquisition::io::FileSystem* file_system = nullptr;
};

// The end of one writer loop, awaited by the controller and by the next writer.
using WriterDone = runtime::Event;

// Where one writer loop takes its events from, shared with the controller.
// The writer takes from the events channel until the controller closes the
// tap (an output switch, a clear, a stop); the batches queued at that moment
// are handed to the writer to finish, and whatever is queued later is never
// its own. The batches handed over stay counted against the channel's bound
// until they are written. The tap also tells how many events the writer has
// yet to put on disk, for the controller to count when it gives up waiting.
class Tap {
 public:
  // The writer: every batch queued now; none once the tap is closed.
  std::vector<EventBatch> take(const EventsReceiver& events);
  // The writer, at its end: the batches handed over at the close, or without
  // a close, every batch queued now.
  std::vector<EventBatch> take_rest(const EventsReceiver& events);
  // The controller: the writer takes nothing more from `events`; what is
  // queued there now is handed to it (unless it has ended already).
  void close(const EventsReceiver& events);

  // The writer: of the events it has taken, how many are neither on disk
  // nor counted lost (an upper bound while a write is under way).
  void hold(std::uint64_t events) { held_.store(events, std::memory_order_relaxed); }
  // The writer's finished chunks being finalised elsewhere: their events not
  // yet on disk.
  std::atomic<std::uint64_t>& finishing() { return finishing_; }
  // Events handed to the writer (taken, or queued for it at the close) that
  // are neither on disk nor counted lost.
  std::uint64_t unwritten() const;

  // The controller gave up waiting for the writer (it says so when it ends).
  void give_up() { given_up_.store(true, std::memory_order_relaxed); }
  bool given_up() const { return given_up_.load(std::memory_order_relaxed); }

 private:
  mutable zz::base::Mutex mutex_;
  bool closed_ GUARDED_BY(mutex_) = false;
  bool ended_ GUARDED_BY(mutex_) = false;            // the writer has taken its last batches
  std::vector<EventBatch> rest_ GUARDED_BY(mutex_);  // handed over, not yet taken
  std::uint64_t rest_events_ GUARDED_BY(mutex_) = 0;
  // Changed by the writer alone; `take` and `take_rest` add under `mutex_`,
  // so that `unwritten` never misses an event on its way to the writer.
  std::atomic<std::uint64_t> held_{0};
  std::atomic<std::uint64_t> finishing_{0};
  std::atomic<bool> given_up_{false};
};

// The writer loop: records every event package taken from `events` through
// `tap` into the acquisition, chunk after chunk, until `stop` is set (then the
// batch in hand and what the tap handed over are written and the chunk
// finalised), the channel loses all its senders, or an idle flush fails.
// Blocks its thread. Waits for `previous` to finish before it looks at the
// acquisition's chunks. Without a tap, it takes from `events` until `stop`,
// and then what is queued.
void run_storager_impl(zoviveve::Acquisition acquisition, EventsReceiver events,
                       std::shared_ptr<std::atomic<bool>> stop, Options options,
                       std::shared_ptr<const WriterDone> previous = nullptr,
                       std::shared_ptr<Tap> tap = nullptr);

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
