#include "src/workers/storager.hpp"

#include <algorithm>
#include <deque>
#include <pthread.h>
#include <thread>
#include <utility>

#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "acquisition/acquisition/io.hpp"
#include "acquisition/acquisition/name.hpp"
#include "logging/log.hpp"
#include "src/workers/drop_log.hpp"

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

void WriterDone::finish() {
  {
    std::lock_guard lock(mutex);
    done = true;
  }
  cv.notify_all();
  notify.notify_all();
}

void WriterDone::wait() const {
  std::unique_lock lock(mutex);
  cv.wait(lock, [&] { return done; });
}

bool WriterDone::is_done() const {
  std::lock_guard lock(mutex);
  return done;
}

asio::awaitable<bool> WriterDone::wait_for(std::chrono::nanoseconds limit) const {
  const auto deadline = Clock::now() + limit;
  asio::steady_timer timer(co_await asio::this_coro::executor, deadline);
  auto& n = const_cast<runtime::Notify&>(notify);
  for (;;) {
    const auto seen = n.generation();
    if (is_done()) co_return true;
    if (Clock::now() >= deadline) co_return false;
    auto group_result =
        co_await asio::experimental::make_parallel_group(n.async_wait(seen, asio::deferred),
                                                         timer.async_wait(asio::deferred))
            .async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
    auto& order = std::get<0>(group_result);
    auto& n_ec = std::get<1>(group_result);
    auto& t_ec = std::get<2>(group_result);
    (void)n_ec;
    if (order[0] == 1 && !t_ec) co_return is_done();
  }
}

namespace {

std::string os_error_text(int err) {
  return err != 0 ? zoviveve::acquisition::io::error_message(err) : std::string("unknown cause");
}

// Finalizes the chunks the writer has moved on from, on a thread of its own:
// the sync of a full chunk can take seconds, and the writer must not stop
// taking events meanwhile.
class ChunkFinisher {
 public:
  explicit ChunkFinisher(const logging::Span& span) : span_(span) {}
  ~ChunkFinisher() { finish(); }
  ChunkFinisher(const ChunkFinisher&) = delete;
  ChunkFinisher& operator=(const ChunkFinisher&) = delete;

  void add(WriteChunkFile chunk, std::uint64_t number) {
    {
      std::lock_guard lock(mutex_);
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
      std::lock_guard lock(mutex_);
      closing_ = true;
    }
    cv_.notify_one();
    if (thread_.joinable()) thread_.join();
  }

 private:
  void run() {
    std::unique_lock lock(mutex_);
    for (;;) {
      cv_.wait(lock, [&] { return closing_ || !queue_.empty(); });
      if (queue_.empty()) return;
      auto [chunk, number] = std::move(queue_.front());
      queue_.pop_front();
      lock.unlock();
      if (auto done = chunk.finalize(); !done) {
        span_.error("Failed to finalize chunk " + std::to_string(number) + ": " +
                        done.error().debug(),
                    {{"error", chunk.last_error()},
                     {"events_lost", std::to_string(chunk.given_up())}});
      }
      lock.lock();
    }
  }

  const logging::Span& span_;
  std::mutex mutex_;
  std::condition_variable cv_;
  std::deque<std::pair<WriteChunkFile, std::uint64_t>> queue_;
  bool closing_ = false;
  std::thread thread_;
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

  ChunkWriter(zoviveve::Acquisition acquisition, const Options& options, logging::Span& span)
      : acquisition_(std::move(acquisition)),
        options_(options),
        span_(span),
        lost_(TARGET, logging::Level::Error, "Events lost while recording"),
        finisher_(span) {}

  std::uint64_t counter() const { return counter_; }
  void set_counter(std::uint64_t n) { counter_ = n; }
  std::optional<WriteChunkFile>& chunk() { return chunk_; }
  bool failing() const { return failing_; }

  // Writes a batch taken from the channel at `taken`.
  void write_batch(std::vector<Bytes>& batch, Clock::time_point taken) {
    for (std::size_t k = 0; k < batch.size(); ++k) {
      if (failing_) return drop(batch, k);
      const Bytes& event = batch[k];
      if (!chunk_ || chunk_->last_event_offset() + event.size() >= chunk_->capacity()) {
        if (chunk_) {
          finisher_.add(std::move(*chunk_), counter_ - 1);
          chunk_.reset();
        }
        if (!open_next(taken)) return drop(batch, k);
      }
      if (!chunk_->has_unflushed()) unflushed_since_ = taken;
      auto written = chunk_->write(event);
      if (written) continue;
      if (written.error() == AcquisitionError::Kind::WriteError) {
        fail(taken, "Failed to write data to chunk " + std::to_string(counter_) + ": " +
                        written.error().debug(),
             chunk_->last_error());
        return drop(batch, k);
      }
      // An event too large even for an empty chunk: only it is lost.
      span_.error("Failed to write data to chunk " + std::to_string(counter_) + ": " +
                  written.error().debug());
      lost_.dropped(1, event.size(), &span_);
    }
  }

  // Events the writer cannot take now.
  void drop(const std::vector<Bytes>& batch, std::size_t from = 0) {
    std::size_t bytes = 0;
    for (std::size_t k = from; k < batch.size(); ++k) bytes += batch[k].size();
    if (from < batch.size()) {
      lost_.dropped(batch.size() - from, bytes, &span_);
      lost_while_failing_ += batch.size() - from;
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
        fail(now, "Failed to write data to chunk " + std::to_string(counter_) + ": " +
                      f.error().debug(),
             chunk_->last_error());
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

  std::expected<void, AcquisitionError> try_open(int& err) {
    auto metadata = acquisition_.metadata_str();
    if (!metadata) return std::unexpected(metadata.error());
    WriteChunkFileBuilder builder;
    builder.metadata(std::string_view(*metadata))
        .capacity(options_.chunk_capacity)
        .sync(options_.sync);
    auto opened = builder.open(acquisition_.path(), counter_, &err);
    if (!opened) return std::unexpected(opened.error());
    chunk_.emplace(std::move(*opened));
    ++counter_;
    return {};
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
  DropLog lost_;
  std::optional<WriteChunkFile> chunk_;
  std::uint64_t counter_ = 0;
  Clock::time_point unflushed_since_{};
  bool failing_ = false;
  Clock::time_point retry_at_{};
  std::uint64_t lost_while_failing_ = 0;
  ChunkFinisher finisher_;  // last: it finishes before the rest goes away
};

}  // namespace

void run_storager_impl(zoviveve::Acquisition acquisition, runtime::Receiver<Bytes> events,
                       std::shared_ptr<std::atomic<bool>> stop, Options options,
                       std::shared_ptr<const WriterDone> previous) {
  ::pthread_setname_np(::pthread_self(), "zz-storage");
  logging::Span span(TARGET, logging::Level::Info, "run_storager_impl");
  span.debug("Running storager for root: " +
             logging::debug_str(acquisition.name().value_or("")));
  // Two writers never share a chunk: the previous one finishes first, then the
  // chunks it wrote are counted.
  if (previous) previous->wait();
  ChunkWriter writer(acquisition, options, span);
  writer.set_counter(acquisition.chunk_count());

  auto last_event = Clock::now();
  auto stats_start = last_event;
  std::uint64_t stats_bytes = 0;

  while (!stop->load(std::memory_order_acquire)) {
    if (events.is_disconnected() && events.is_empty()) break;
    std::vector<Bytes> batch = events.drain();
    if (!batch.empty()) {
      const auto taken = Clock::now();
      last_event = taken;
      for (const auto& e : batch) stats_bytes += e.size();
      writer.write_batch(batch, taken);
      const auto now = Clock::now();
      writer.tick(now, last_event);
      const auto elapsed = now - stats_start;
      if (elapsed > options.stats_period) {
        if (logging::enabled(TARGET, logging::Level::Debug)) {
          const double seconds = std::chrono::duration<double>(elapsed).count();
          const double kbps = std::clamp(static_cast<double>(stats_bytes) / seconds / 1000.0, 0.0,
                                         4294967295.0);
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
    std::this_thread::sleep_for(options.poll_interval);
  }
  if (stop->load(std::memory_order_acquire)) {
    span.debug("Received shutdown request for storager worker");
  }
  // Events that reached the queue before the stop belong to this recording:
  // put them on disk too, so a stop never leaves an event behind.
  std::vector<Bytes> rest = events.drain();
  if (!rest.empty()) writer.write_batch(rest, Clock::now());
  writer.finish();
}

}  // namespace storager

// ---------------------------------------------------------------------------
// The worker handle and its controller.

struct StorageWorker::Shared {
  runtime::ThreadGroup threads;
};

StorageWorker::Channels StorageWorker::make_channels() {
  auto [ctx, crx] = runtime::channel<WorkerCommand<storager::CommandInner>>();
  auto [rtx, rrx] = runtime::channel<WorkerResponse<storager::Reply>>();
  return Channels{std::move(crx), std::move(ctx), std::move(rtx), std::move(rrx)};
}

StorageWorker::StorageWorker(std::filesystem::path root, runtime::Receiver<Bytes> events_rx,
                             storager::Options options, std::chrono::nanoseconds timeout)
    : StorageWorker(make_channels(), std::move(root), std::move(events_rx), options, timeout) {}

StorageWorker::StorageWorker(Channels c, std::filesystem::path root,
                             runtime::Receiver<Bytes> events_rx, storager::Options options,
                             std::chrono::nanoseconds timeout)
    : root_(std::move(root)),
      command_rx_(std::move(c.command_rx)),
      response_tx_(std::move(c.response_tx)),
      events_rx_(std::move(events_rx)),
      response_handler_(std::move(c.command_tx), std::move(c.response_rx), timeout),
      options_(options),
      shared_(std::make_shared<Shared>()) {}

namespace {

// A running writer loop as the controller sees it.
struct Writer {
  std::shared_ptr<std::atomic<bool>> stop;
  std::shared_ptr<storager::WriterDone> done;
};

// The next command. With `drop_events`, events that arrive meanwhile are
// dropped as they come (nobody records them), so nothing piles up.
asio::awaitable<std::optional<WorkerCommand<storager::CommandInner>>> next_command(
    runtime::Receiver<WorkerCommand<storager::CommandInner>> command_rx,
    runtime::Receiver<storager::Bytes> events_rx, bool drop_events, DropLog& dropped,
    const logging::Span& span) {
  std::optional<WorkerCommand<storager::CommandInner>> command;
  bool have = !drop_events;
  while (!have) {
    auto group_result =
        co_await asio::experimental::make_parallel_group(
            command_rx.async_receive(asio::deferred),
            events_rx.async_wait_ready(runtime::Ready::Value, asio::deferred))
            .async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
    if (std::get<0>(group_result)[0] == 1) {
      std::size_t bytes = 0;
      auto events = events_rx.drain();
      for (const auto& e : events) bytes += e.size();
      if (!events.empty()) dropped.dropped(events.size(), bytes, &span);
    } else if (!std::get<1>(group_result)) {
      command = std::move(std::get<2>(group_result));
      have = true;
      if (!command) co_return command;  // no command sender left
    }
  }
  if (!drop_events) command = co_await command_rx.receive();
  co_return command;
}

}  // namespace

asio::awaitable<void> StorageWorker::start() const {
  using namespace storager;
  logging::Span span(TARGET, logging::Level::Info, "run_storager_task_controller");
  auto command_rx = command_rx_;
  auto response_tx = response_tx_;
  auto events_rx = events_rx_;
  auto shared = shared_;
  const Options options = options_;

  std::optional<zoviveve::Acquisition> output;
  std::optional<Writer> writer;
  std::shared_ptr<WriterDone> last_done;  // the latest writer, running or not
  DropLog no_output_log(TARGET, logging::Level::Warn,
                        "Dropping events: no output acquisition is being recorded");

  for (;;) {
    const bool writer_running = writer && !writer->done->is_done();
    std::optional<WorkerCommand<CommandInner>> command =
        co_await next_command(command_rx, events_rx, !writer_running, no_output_log, span);
    if (!command) break;  // no command sender left

    Reply reply = None{};
    bool end = false;
    if (auto* set = std::get_if<SetOutput>(&command->inner)) {
      if (set->name) {
        span.debug("Changing output acquisition to: " + logging::debug_str(*set->name));
        std::expected<zoviveve::Acquisition, AcquisitionError> opened =
            zoviveve::acquisition::is_valid_name(*set->name)
                ? zoviveve::Acquisition::open(root_ / *set->name)
                : std::unexpected(AcquisitionError(AcquisitionError::Kind::InvalidPath));
        if (!opened) {
          // The running recording goes on untouched.
          span.error("Could not open acquisition for writing: " + opened.error().debug());
          reply = std::unexpected(StorageWorkerError::InvalidPath);
        } else {
          (void)events_rx.drain();
          if (writer) {
        // Wait (bounded) until the writer has finalised its chunk.
        writer->stop->store(true, std::memory_order_release);
        const bool finished = co_await writer->done->wait_for(options.stop_wait);
        if (!finished) span.warn("Storage writer did not finish in time; it ends on its own");
        writer.reset();
      }
          output = *opened;
          auto stop = std::make_shared<std::atomic<bool>>(false);
          auto done = std::make_shared<WriterDone>();
          std::shared_ptr<const WriterDone> previous = last_done;
          shared->threads.spawn([acquisition = *opened, events = events_rx, stop, options, previous,
                                 done]() mutable {
            run_storager_impl(std::move(acquisition), std::move(events), stop, options,
                              std::move(previous));
            done->finish();
          });
          writer = Writer{stop, done};
          last_done = done;
        }
      } else {
        span.debug("Stopping acquisition output");
        if (writer) {
        // Wait (bounded) until the writer has finalised its chunk.
        writer->stop->store(true, std::memory_order_release);
        const bool finished = co_await writer->done->wait_for(options.stop_wait);
        if (!finished) span.warn("Storage writer did not finish in time; it ends on its own");
        writer.reset();
      }
        output.reset();
      }
    } else if (std::holds_alternative<GetOutput>(command->inner)) {
      reply = OutputName{output ? output->name() : std::nullopt};
    } else {
      span.debug("Stopping storage worker");
      if (writer) {
        // Wait (bounded) until the writer has finalised its chunk.
        writer->stop->store(true, std::memory_order_release);
        const bool finished = co_await writer->done->wait_for(options.stop_wait);
        if (!finished) span.warn("Storage writer did not finish in time; it ends on its own");
        writer.reset();
      }
      end = true;
    }
    if (!response_tx.send(WorkerResponse<Reply>{command->id, std::move(reply)})) break;
    if (end) break;
  }
  // A writer still running (the command channel closed) ends by its flag.
  if (writer) writer->stop->store(true, std::memory_order_release);
}

asio::awaitable<std::expected<storager::Reply, NoReply>> StorageWorker::request(
    storager::CommandInner command) const {
  co_return co_await response_handler_.request(std::move(command));
}

asio::awaitable<std::expected<std::optional<std::string>, NoReply>> StorageWorker::output() const {
  storager::CommandInner command = storager::GetOutput{};
  auto reply = co_await request(std::move(command));
  if (!reply) co_return std::unexpected(reply.error());
  if (reply->has_value()) {
    if (const auto* o = std::get_if<storager::OutputName>(&**reply)) co_return o->name;
  }
  co_return std::nullopt;
}

asio::awaitable<std::expected<void, WorkerFailure<StorageWorkerError>>> StorageWorker::set_output(
    std::optional<std::string> name) const {
  // Commands are built as named values before they are awaited: GCC 12
  // relocates temporaries in a co_await argument bitwise.
  storager::CommandInner command = storager::SetOutput{std::move(name)};
  auto reply = co_await request(std::move(command));
  if (!reply) co_return std::unexpected(WorkerFailure<StorageWorkerError>(reply.error()));
  if (!reply->has_value()) {
    co_return std::unexpected(WorkerFailure<StorageWorkerError>(reply->error()));
  }
  co_return std::expected<void, WorkerFailure<StorageWorkerError>>{};
}

asio::awaitable<std::expected<void, NoReply>> StorageWorker::stop() const {
  storager::CommandInner command = storager::Stop{};
  auto reply = co_await request(std::move(command));
  if (!reply) co_return std::unexpected(reply.error());
  co_return std::expected<void, NoReply>{};
}

std::string StorageWorker::debug() const {
  return "StorageWorker { root: " + logging::debug_path(root_) +
         ", command_rx: " + command_rx_.debug() + ", response_tx: " + response_tx_.debug() +
         ", events_rx: " + events_rx_.debug() +
         ", response_handler: " + response_handler_.debug() + " }";
}

}  // namespace zodazive_zu::workers
