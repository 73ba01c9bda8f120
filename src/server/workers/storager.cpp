#include "src/server/workers/storager.hpp"

#include <pthread.h>
#include <algorithm>
#include <deque>
#include <thread>
#include <utility>

#include "src/server/runtime/wakeup.hpp"

#include "src/acquisition/store/io.hpp"
#include "src/base/mutex.hpp"
#include "src/base/name.hpp"
#include "src/base/thread_annotations.hpp"
#include "src/logging/log.hpp"
#include "src/server/workers/drop_log.hpp"

namespace zodazive_zu::workers {

namespace asio = boost::asio;
using zoviveve::AcquisitionError;
using zoviveve::acquisition::chunk::WriteChunkFile;
using zoviveve::acquisition::chunk::WriteChunkFileBuilder;

namespace {
constexpr const char* TARGET = "zodazive_zu::workers::storager";
using Clock = std::chrono::steady_clock;
}  // namespace

namespace storager {

std::string debug(const ResponseInner& r) {
  if (const auto* o = std::get_if<OutputName>(&r)) {
    return o->name ? "OutputName(Some(" + logging::debug_str(*o->name) + "))"
                   : std::string("OutputName(None)");
  }
  return "None";
}

std::vector<EventBatch> Tap::take(const EventsReceiver& events) {
  zz::base::MutexLock lock(mutex_);
  if (closed_) return {};
  auto batches = events.drain();
  std::uint64_t n = 0;
  for (const auto& b : batches) n += b.size();
  if (n > 0) held_.fetch_add(n, std::memory_order_relaxed);
  return batches;
}

std::vector<EventBatch> Tap::take_rest(const EventsReceiver& events) {
  zz::base::MutexLock lock(mutex_);
  ended_ = true;
  std::vector<EventBatch> rest = closed_ ? std::move(rest_) : events.drain();
  rest_.clear();
  std::uint64_t n = 0;
  for (const auto& b : rest) n += b.size();
  held_.fetch_add(n, std::memory_order_relaxed);
  rest_events_ = 0;
  return rest;
}

void Tap::close(const EventsReceiver& events) {
  zz::base::MutexLock lock(mutex_);
  if (closed_) return;
  closed_ = true;
  // A writer that has ended by itself takes nothing more: what is queued
  // stays for whoever comes next.
  if (ended_) return;
  rest_ = events.drain();
  for (const auto& b : rest_) rest_events_ += b.size();
}

std::uint64_t Tap::unwritten() const {
  zz::base::MutexLock lock(mutex_);
  return held_.load(std::memory_order_relaxed) + finishing_.load(std::memory_order_relaxed) +
         rest_events_;
}

namespace {

std::string os_error_text(int err) {
  return err != 0 ? zoviveve::acquisition::io::error_message(err) : std::string("unknown cause");
}

// Finalizes the chunks the writer has moved on from, on a thread of its own:
// the sync of a full chunk can take seconds, and the writer must not stop
// taking events meanwhile. The writer has written their events and index
// records before it hands them over.
class ChunkFinisher {
 public:
  ChunkFinisher(const logging::Span& span, std::atomic<std::uint64_t>& unflushed)
      : span_(span), unflushed_(unflushed) {}
  ~ChunkFinisher() { finish(); }
  ChunkFinisher(const ChunkFinisher&) = delete;
  ChunkFinisher& operator=(const ChunkFinisher&) = delete;

  void add(WriteChunkFile chunk, std::uint64_t number) {
    unflushed_.fetch_add(chunk.unflushed_events(), std::memory_order_relaxed);
    {
      zz::base::MutexLock lock(mutex_);
      queue_.emplace_back(std::move(chunk), number);
    }
    if (!thread_.joinable()) {
      thread_ = std::thread([this] {
        ::pthread_setname_np(::pthread_self(), "zz-chunk-sync");
        run();
      });
    }
    cv_.notify_one();
  }

  // Waits until every chunk handed over is finalized.
  void finish() {
    {
      zz::base::MutexLock lock(mutex_);
      closing_ = true;
    }
    cv_.notify_one();
    if (thread_.joinable()) thread_.join();
  }

 private:
  void run() {
    zz::base::MutexLock lock(mutex_);
    for (;;) {
      cv_.wait(lock.native(), [&]() REQUIRES(mutex_) { return closing_ || !queue_.empty(); });
      if (queue_.empty()) return;
      auto [chunk, number] = std::move(queue_.front());
      queue_.pop_front();
      lock.unlock();
      const std::uint64_t unflushed = chunk.unflushed_events();
      if (auto done = chunk.finalize(); !done) {
        span_.error(
            "Failed to finalize chunk " + std::to_string(number) + ": " + done.error().debug(),
            {{"error", chunk.last_error()}, {"events_lost", std::to_string(chunk.given_up())}});
      }
      unflushed_.fetch_sub(unflushed, std::memory_order_relaxed);
      lock.lock();
    }
  }

  const logging::Span& span_;
  std::atomic<std::uint64_t>& unflushed_;  // events of the chunks handed over not yet on disk
  zz::base::Mutex mutex_;
  std::condition_variable cv_;
  std::deque<std::pair<WriteChunkFile, std::uint64_t>> queue_ GUARDED_BY(mutex_);
  bool closing_ GUARDED_BY(mutex_) = false;
  std::thread thread_;  // started and joined by the writer's thread only
};

// The writer loop's state: the open chunk, the chunk counter, and whether the
// disk is refusing writes.
//
// A write or flush the disk refuses is logged at ERROR with its cause; the
// chunk stays open with everything it accepted, events that arrive meanwhile
// are dropped (counted and logged), and the failed step is tried again every
// retry_interval until the disk takes it. Then recording goes on in the same
// chunk. So a full disk churns no chunk files, and the output stays the
// acquisition being recorded.
class ChunkWriter {
 public:
  using Clock = std::chrono::steady_clock;

  ChunkWriter(zoviveve::Acquisition acquisition, const Options& options, logging::Span& span,
              Tap& tap)
      : acquisition_(std::move(acquisition)),
        options_(options),
        span_(span),
        tap_(tap),
        lost_(TARGET, logging::Level::Error, "Events lost while recording"),
        finisher_(span, tap.finishing()) {}

  std::uint64_t counter() const { return counter_; }
  void set_counter(std::uint64_t n) { counter_ = n; }
  std::optional<WriteChunkFile>& chunk() { return chunk_; }
  bool failing() const { return failing_; }
  std::size_t lost() const { return lost_.total(); }

  // Tells the tap what is taken and not yet on disk: after every step that
  // writes (what a step has in hand counts until it returns).
  void publish() { tap_.hold(chunk_ ? chunk_->unflushed_events() : 0); }

  // Writes the batches taken from the channel at `taken`. The events of a
  // batch that lie back to back go to the chunk as one run, which a long one
  // reaches the file straight from the batch's buffer.
  void write_batches(std::vector<EventBatch>& batches, Clock::time_point taken) {
    for (std::size_t b = 0; b < batches.size(); ++b) {
      const EventBatch& batch = batches[b];
      for (std::size_t k = 0; k < batch.size();) {
        if (failing_) return drop(batches, b, k);
        const auto event = batch[k];
        if (!chunk_ || chunk_->last_event_offset() + event.size() >= chunk_->capacity()) {
          if (chunk_) {
            // Readers number the events by the chunks' indexes: every record
            // of this chunk is written before the next one gets its first,
            // and only the sync waits for the finisher. While the disk
            // refuses them, the chunk stays open and is tried again.
            if (auto f = chunk_->flush(); !f) {
              fail_write(taken, f.error());
              return drop(batches, b, k);
            }
            finisher_.add(std::move(*chunk_), counter_ - 1);
            chunk_.reset();
          }
          if (!open_next(taken)) return drop(batches, b, k);
        }
        if (!chunk_->has_unflushed()) unflushed_since_ = taken;
        // The events from k on that follow each other in the buffer and fit
        // in this chunk.
        const std::uint64_t room = chunk_->capacity() - chunk_->last_event_offset();
        sizes_.assign(1, event.size());
        std::size_t run = event.size();
        for (std::size_t m = k + 1; m < batch.size(); ++m) {
          const auto next = batch[m];
          if (next.data() != event.data() + run || run + next.size() >= room) break;
          sizes_.push_back(next.size());
          run += next.size();
        }
        std::size_t done = 0;
        auto written = chunk_->write_run(std::span(event.data(), run), sizes_, done);
        k += done;
        if (written) continue;
        if (written.error() == AcquisitionError::Kind::WriteError) {
          fail_write(taken, written.error());
          return drop(batches, b, k);
        }
        // An event too large even for an empty chunk: only it is lost.
        span_.error("Failed to write data to chunk " + std::to_string(counter_) + ": " +
                    written.error().debug());
        lost_.dropped(1, batch[k].size(), &span_);
        ++k;
      }
    }
  }

  // Events the writer cannot take now: from event `k` of batch `b` on.
  void drop(const std::vector<EventBatch>& batches, std::size_t b, std::size_t k) {
    std::size_t count = 0, bytes = 0;
    for (; b < batches.size(); ++b, k = 0) {
      for (; k < batches[b].size(); ++k) {
        ++count;
        bytes += batches[b][k].size();
      }
    }
    if (count > 0) {
      lost_.dropped(count, bytes, &span_);
      lost_while_failing_ += count;
    }
  }

  // The time-driven steps of every pass: the retry while the disk refuses,
  // the latency bound while events flow, and the flush after a pause.
  void tick(Clock::time_point now, Clock::time_point last_event) {
    if (failing_) {
      if (now >= retry_at_) retry(now);
      return;
    }
    if (!chunk_ || !chunk_->has_unflushed()) return;
    if (now - last_event > options_.idle_flush) {
      span_.debug("No event received within timeout; flushing chunk");
      if (auto t = chunk_->truncate(); !t) {
        fail(now, "Unable to truncate chunk due to " + t.error().debug(), chunk_->last_error());
      }
    } else if (now - unflushed_since_ >= options_.flush_latency) {
      if (auto f = chunk_->flush(); !f) {
        fail_write(now, f.error());
      }
    }
  }

  // Ends the recording: the open chunk and those moved on from are finalized
  // and synced; what the disk still refuses is given up and counted.
  void finish() {
    if (chunk_) {
      if (auto done = chunk_->finalize(); !done) {
        span_.error("Failed to finalize chunk " + std::to_string(counter_ - 1) + ": " +
                        done.error().debug(),
                    {{"error", chunk_->last_error()}});
        if (chunk_->given_up() > 0) lost_.dropped(chunk_->given_up(), 0, &span_);
      }
      chunk_.reset();
    }
    finisher_.finish();
    lost_.finish(&span_);
    publish();
  }

 private:
  bool open_next(Clock::time_point now) {
    int err = 0;
    auto opened = try_open(err);
    if (!opened) {
      fail(now, "Failed to open next chunk file: " + opened.error().debug(), os_error_text(err));
      return false;
    }
    return true;
  }

  [[nodiscard]] std::expected<void, AcquisitionError> try_open(int& err) {
    auto metadata = acquisition_.metadata_str();
    if (!metadata) return std::unexpected(metadata.error());
    WriteChunkFileBuilder builder;
    builder.metadata(std::string_view(*metadata))
        .capacity(options_.chunk_capacity)
        .sync(options_.sync);
    if (options_.file_system) builder.file_system(*options_.file_system);
    auto opened = builder.open(acquisition_.path(), counter_, &err);
    if (!opened) return std::unexpected(opened.error());
    chunk_.emplace(std::move(*opened));
    ++counter_;
    return {};
  }

  // The open chunk's disk refused a write of its events or index records.
  void fail_write(Clock::time_point now, const AcquisitionError& error) {
    fail(now, "Failed to write data to chunk " + std::to_string(counter_) + ": " + error.debug(),
         chunk_->last_error());
  }

  void fail(Clock::time_point now, const std::string& message, const std::string& cause) {
    span_.error(message, {{"error", cause}});
    failing_ = true;
    lost_while_failing_ = 0;
    retry_at_ = now + options_.retry_interval;
  }

  // One more attempt at what failed: the chunk's unwritten events, or the
  // next chunk's opening.
  void retry(Clock::time_point now) {
    bool ok = false;
    if (chunk_) {
      ok = chunk_->flush().has_value();
    } else {
      int err = 0;
      ok = try_open(err).has_value();
    }
    if (!ok) {
      retry_at_ = now + options_.retry_interval;
      return;
    }
    failing_ = false;
    span_.warn("Recording resumed; " + std::to_string(lost_while_failing_) +
               " events were lost while the disk refused writes");
  }

  zoviveve::Acquisition acquisition_;
  const Options& options_;
  logging::Span& span_;
  Tap& tap_;
  DropLog lost_;
  std::optional<WriteChunkFile> chunk_;
  std::uint64_t counter_ = 0;
  Clock::time_point unflushed_since_{};
  bool failing_ = false;
  Clock::time_point retry_at_{};
  std::uint64_t lost_while_failing_ = 0;
  std::vector<std::size_t> sizes_;  // the event sizes of a run, reused
  ChunkFinisher finisher_;          // last: it finishes before the rest goes away
};

}  // namespace

void run_storager_impl(zoviveve::Acquisition acquisition, EventsReceiver events,
                       std::shared_ptr<std::atomic<bool>> stop, Options options,
                       std::shared_ptr<const WriterDone> previous, std::shared_ptr<Tap> tap) {
  ::pthread_setname_np(::pthread_self(), "zz-storage");
  logging::Span span(TARGET, logging::Level::Info, "run_storager_impl");
  span.debug("Running storager for root: " + logging::debug_str(acquisition.name().value_or("")));
  // Two writers never share a chunk: the previous one finishes first, then the
  // chunks it wrote are counted.
  if (previous) previous->wait();
  if (!tap) tap = std::make_shared<Tap>();
  ChunkWriter writer(acquisition, options, span, *tap);
  writer.set_counter(acquisition.chunk_count());

  auto last_event = Clock::now();
  auto stats_start = last_event;
  std::uint64_t stats_bytes = 0;

  while (!stop->load(std::memory_order_acquire)) {
    if (events.is_disconnected() && events.is_empty()) break;
    std::vector<EventBatch> batches = tap->take(events);
    if (!batches.empty()) {
      const auto taken = Clock::now();
      last_event = taken;
      for (const auto& b : batches) stats_bytes += b.event_bytes();
      writer.write_batches(batches, taken);
      writer.publish();
      events.recycle(batches);
      const auto now = Clock::now();
      writer.tick(now, last_event);
      writer.publish();
      const auto elapsed = now - stats_start;
      if (elapsed > options.stats_period) {
        if (logging::enabled(TARGET, logging::Level::Debug)) {
          const double seconds = std::chrono::duration<double>(elapsed).count();
          const double kbps =
              std::clamp(static_cast<double>(stats_bytes) / seconds / 1000.0, 0.0, 4294967295.0);
          const std::uint64_t unwritten =
              writer.chunk() ? writer.chunk()->unwritten_amount() / 1000 : 0;
          span.debug("Storager speed=" + std::to_string(static_cast<std::uint64_t>(kbps)) +
                     " KB/s, unwritten amount=" + std::to_string(unwritten) + " KB");
        }
        stats_start = now;
        stats_bytes = 0;
      }
      continue;
    }
    writer.tick(Clock::now(), last_event);
    writer.publish();
    events.trim_if_drained();
    std::this_thread::sleep_for(options.poll_interval);
  }
  if (stop->load(std::memory_order_acquire)) {
    span.debug("Received shutdown request for storager worker");
  }
  // Events that reached the queue before the stop belong to this recording:
  // put them on disk too, so a stop never leaves an event behind. Those
  // queued after the tap was closed belong to the next output.
  std::vector<EventBatch> rest = tap->take_rest(events);
  if (!rest.empty()) writer.write_batches(rest, Clock::now());
  rest.clear();
  writer.finish();
  events.trim_if_drained();
  if (tap->given_up()) {
    span.warn("Storage writer finished after it was given up on",
              {{"output", logging::debug_str(acquisition.name().value_or(""))},
               {"events_lost", std::to_string(writer.lost())}});
  }
}

}  // namespace storager

// ---------------------------------------------------------------------------
// The worker handle and its controller.

StorageWorker::StorageWorker(std::filesystem::path root, EventsReceiver events_rx,
                             storager::Options options, std::chrono::nanoseconds timeout,
                             std::shared_ptr<runtime::ThreadGroup> threads,
                             runtime::BlockingExecutor blocking)
    : StorageWorker(Channels::make(), std::move(root), std::move(events_rx), options, timeout,
                    std::move(threads), std::move(blocking)) {}

StorageWorker::StorageWorker(Channels c, std::filesystem::path root, EventsReceiver events_rx,
                             storager::Options options, std::chrono::nanoseconds timeout,
                             std::shared_ptr<runtime::ThreadGroup> threads,
                             runtime::BlockingExecutor blocking)
    : root_(std::move(root)),
      command_rx_(std::move(c.command_rx)),
      response_tx_(std::move(c.response_tx)),
      events_rx_(std::move(events_rx)),
      response_handler_(std::move(c.command_tx), std::move(c.response_rx), timeout),
      options_(options),
      threads_(threads ? std::move(threads) : std::make_shared<runtime::ThreadGroup>()),
      blocking_(std::move(blocking)) {}

namespace {

// The controller's state: the current output and the writer recording into it.
class Controller {
 public:
  Controller(std::filesystem::path root, EventsReceiver events_rx, storager::Options options,
             std::shared_ptr<runtime::ThreadGroup> threads, runtime::BlockingExecutor blocking,
             const logging::Span& span)
      : root_(std::move(root)),
        events_rx_(std::move(events_rx)),
        options_(options),
        threads_(std::move(threads)),
        blocking_(std::move(blocking)),
        span_(span),
        no_output_log_(TARGET, logging::Level::Warn,
                       "Dropping events: no output acquisition is being recorded") {}

  // A writer still running when the controller goes (the command channel
  // closed) ends by its flag, with what is queued for it now.
  ~Controller() {
    if (writer_) {
      writer_->tap->close(events_rx_);
      writer_->stop->store(true, std::memory_order_release);
    }
    no_output_log_.finish(&span_);
  }

  bool ended() const { return ended_; }

  // The next command. While no writer runs, events are dropped as they
  // arrive (nobody records them), so nothing piles up.
  asio::awaitable<std::optional<WorkerCommand<storager::CommandInner>>> next_command(
      const runtime::Receiver<WorkerCommand<storager::CommandInner>>& commands) {
    if (auto c = commands.try_receive()) co_return std::move(*c);
    runtime::Wakeup wake;
    runtime::Watch on_command = commands.watch(wake);
    std::optional<runtime::Watch> on_events;
    std::optional<runtime::Watch> on_writer_end;
    for (;;) {
      if (auto c = commands.try_receive()) {
        co_return std::move(*c);
      } else if (c.error() == runtime::TryReceiveError::Disconnected) {
        co_return std::nullopt;
      }
      if (writer_running()) {
        if (!on_writer_end) on_writer_end = writer_->done->watch(wake);
      } else {
        if (!on_events) on_events = events_rx_.watch(wake);
        drop_queued_events();
      }
      co_await wake.wait_until();
    }
  }

  asio::awaitable<storager::Reply> run(storager::SetOutput& c) {
    if (!c.name) {
      span_.debug("Stopping acquisition output");
      co_await stop_writer();
      output_.reset();
      co_return storager::None{};
    }
    span_.debug("Changing output acquisition to: " + logging::debug_str(*c.name));
    auto opened = co_await open_output(*c.name);
    if (!opened) {
      // The running recording goes on untouched.
      span_.error("Could not open acquisition for writing: " + opened.error().debug());
      co_return std::unexpected(StorageWorkerError::InvalidPath);
    }
    if (!writer_running()) {
      // The events queued now arrived while nothing was recorded: dropped,
      // and counted.
      drop_queued_events();
      no_output_log_.finish(&span_);
    }
    // Otherwise they arrived while the current output was set: its writer
    // records them (the tap hands it what is queued now), and the new one
    // takes what comes after.
    co_await stop_writer();
    output_ = *opened;
    start_writer(std::move(*opened));
    co_return storager::None{};
  }

  asio::awaitable<storager::Reply> run(storager::GetOutput&) {
    co_return storager::OutputName{output_ ? output_->name() : std::nullopt};
  }

  asio::awaitable<storager::Reply> run(storager::Stop&) {
    span_.debug("Stopping storage worker");
    co_await stop_writer();
    ended_ = true;
    co_return storager::None{};
  }

 private:
  // Opens the acquisition `name` under the root on the blocking pool (a
  // thread of its own without one): file-system calls may block, and this
  // controller's thread carries the data path.
  asio::awaitable<Result<zoviveve::Acquisition, AcquisitionError>> open_output(
      const std::string& name) {
    auto open = [path = root_ / name, valid = zz::base::is_valid_name(name)]()
        -> std::expected<zoviveve::Acquisition, AcquisitionError> {
      if (!valid) return std::unexpected(AcquisitionError(AcquisitionError::Kind::InvalidPath));
      return zoviveve::Acquisition::open(path);
    };
    try {
      auto op = runtime::run_off_thread(blocking_, *threads_, std::move(open));
      co_return co_await std::move(op);
    } catch (const std::exception& e) {
      span_.error("Opening the acquisition failed", {{"error", e.what()}});
    }
    co_return std::unexpected(AcquisitionError(AcquisitionError::Kind::InvalidPath));
  }

  // A running writer loop as the controller sees it.
  struct Writer {
    std::string output;  // the acquisition's name, for the log
    std::shared_ptr<std::atomic<bool>> stop;
    std::shared_ptr<storager::Tap> tap;
    std::shared_ptr<storager::WriterDone> done;
  };

  bool writer_running() const { return writer_ && !writer_->done->is_set(); }

  void drop_queued_events() {
    auto batches = events_rx_.drain();
    if (batches.empty()) return;
    std::size_t count = 0, bytes = 0;
    for (const auto& b : batches) {
      count += b.size();
      bytes += b.event_bytes();
    }
    no_output_log_.dropped(count, bytes, &span_);
  }

  // Starts a writer loop on a thread of its own; it begins after the
  // previous one has finished.
  void start_writer(zoviveve::Acquisition acquisition) {
    auto stop = std::make_shared<std::atomic<bool>>(false);
    auto tap = std::make_shared<storager::Tap>();
    auto done = std::make_shared<storager::WriterDone>();
    std::shared_ptr<const storager::WriterDone> previous = last_done_;
    std::string output = acquisition.name().value_or("");
    threads_->spawn([acquisition = std::move(acquisition), events = events_rx_, stop,
                     options = options_, previous, tap, done]() mutable {
      storager::run_storager_impl(std::move(acquisition), std::move(events), stop, options,
                                  std::move(previous), std::move(tap));
      done->set();
    });
    writer_ = Writer{std::move(output), std::move(stop), std::move(tap), done};
    last_done_ = std::move(done);
  }

  // Stops the writer: it takes nothing queued from now on and finishes what
  // it has. Waits (bounded) until it has finalised its chunk; when it takes
  // longer, every writer still at work is left to end on its own, and the
  // events each has yet to write are counted at ERROR (it says so if it
  // finishes later).
  asio::awaitable<void> stop_writer() {
    if (!writer_) co_return;
    writer_->tap->close(events_rx_);
    writer_->stop->store(true, std::memory_order_release);
    const auto done = writer_->done;
    finishing_.push_back(std::move(*writer_));
    writer_.reset();
    const bool finished = co_await done->wait_for(options_.stop_wait);
    std::erase_if(finishing_, [](const Writer& w) { return w.done->is_set(); });
    if (finished) co_return;
    // Each writer is counted once, when it is first given up on: it takes
    // nothing new after its tap is closed, so that count only falls.
    for (const Writer& w : finishing_) {
      if (w.tap->given_up()) continue;
      w.tap->give_up();
      span_.error("Storage writer did not finish in time; it ends on its own",
                  {{"output", logging::debug_str(w.output)},
                   {"unwritten", std::to_string(w.tap->unwritten())}});
    }
  }

  std::filesystem::path root_;
  EventsReceiver events_rx_;
  storager::Options options_;
  std::shared_ptr<runtime::ThreadGroup> threads_;
  runtime::BlockingExecutor blocking_;  // opens the acquisitions; may be empty
  const logging::Span& span_;
  DropLog no_output_log_;
  std::optional<zoviveve::Acquisition> output_;
  std::optional<Writer> writer_;                     // the current output's
  std::vector<Writer> finishing_;                    // earlier writers not known to have ended
  std::shared_ptr<storager::WriterDone> last_done_;  // the latest writer, running or not
  bool ended_ = false;
};

}  // namespace

asio::awaitable<void> StorageWorker::start() const {
  logging::Span span(TARGET, logging::Level::Info, "run_storager_task_controller");
  Controller controller(root_, events_rx_, options_, threads_, blocking_, span);
  co_await serve_commands(controller, command_rx_, response_tx_);
}

asio::awaitable<Result<storager::Reply, NoReply>> StorageWorker::request(
    storager::CommandInner command) const {
  co_return co_await response_handler_.request(std::move(command));
}

asio::awaitable<Result<std::optional<std::string>, NoReply>> StorageWorker::output() const {
  storager::CommandInner command = storager::GetOutput{};
  auto reply = co_await request(std::move(command));
  if (!reply) co_return std::unexpected(reply.error());
  if (reply->has_value()) {
    if (const auto* o = std::get_if<storager::OutputName>(&**reply)) co_return o->name;
  }
  co_return std::nullopt;
}

asio::awaitable<Result<void, WorkerFailure<StorageWorkerError>>> StorageWorker::set_output(
    std::optional<std::string> name) const {
  // Commands are built as named values before they are awaited: GCC 12
  // relocates temporaries in a co_await argument bitwise.
  storager::CommandInner command = storager::SetOutput{std::move(name)};
  auto reply = co_await request(std::move(command));
  co_return flatten_to_void(std::move(reply));
}

asio::awaitable<Result<void, NoReply>> StorageWorker::stop() const {
  storager::CommandInner command = storager::Stop{};
  auto reply = co_await request(std::move(command));
  co_return delivered(reply);
}

std::string StorageWorker::debug() const {
  return "StorageWorker { root: " + logging::debug_path(root_) +
         ", command_rx: " + command_rx_.debug() + ", response_tx: " + response_tx_.debug() +
         ", events_rx: " + events_rx_.debug() + ", response_handler: " + response_handler_.debug() +
         " }";
}

}  // namespace zodazive_zu::workers
