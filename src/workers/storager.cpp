#include "src/workers/storager.hpp"

// GCC 12 reports a false mismatched new/delete on Asio's coroutine frame
// allocator when it inlines a large coroutine body.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <algorithm>
#include <thread>

#include "src/runtime/wakeup.hpp"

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

bool is_safe_output_name(const std::string& name) {
  if (name.empty()) return false;
  const std::filesystem::path p(name);
  if (p.is_absolute() || p.has_root_name() || p.has_root_directory()) return false;
  for (const auto& part : p) {
    if (part == "..") return false;
  }
  return true;
}

namespace {

// The writer loop's state: the open chunk and the chunk counter.
class ChunkWriter {
 public:
  ChunkWriter(zoviveve::Acquisition acquisition, const Options& options, logging::Span& span)
      : acquisition_(std::move(acquisition)), options_(options), span_(span) {}

  std::uint64_t counter() const { return counter_; }
  void set_counter(std::uint64_t n) { counter_ = n; }
  std::optional<WriteChunkFile>& chunk() { return chunk_; }

  // Writes a batch; returns the number of events lost.
  std::size_t write_batch(std::vector<Bytes>& batch) {
    std::size_t lost = 0;
    for (std::size_t k = 0; k < batch.size(); ++k) {
      const Bytes& event = batch[k];
      if (!chunk_ || chunk_->failed() ||
          chunk_->last_event_offset() + event.size() >= chunk_->capacity()) {
        chunk_.reset();  // finalises the full (or failed) chunk
        if (auto opened = open_next(); !opened) {
          span_.error("Failed to open next chunk file: " + opened.error().debug());
          // The rest of the batch cannot go anywhere; the next batch tries the
          // same chunk number again.
          return lost + (batch.size() - k);
        }
      }
      if (auto written = chunk_->write(event); !written) {
        // Only this event is lost: a chunk that refuses further writes is
        // replaced for the next one.
        span_.error("Failed to write data to chunk " + std::to_string(counter_) + ": " +
                    written.error().debug());
        ++lost;
      }
    }
    return lost;
  }

 private:
  std::expected<void, AcquisitionError> open_next() {
    auto metadata = acquisition_.metadata_str();
    if (!metadata) return std::unexpected(metadata.error());
    WriteChunkFileBuilder builder;
    builder.metadata(std::string_view(*metadata)).capacity(options_.chunk_capacity);
    auto opened = builder.open(acquisition_.path(), counter_);
    if (!opened) return std::unexpected(opened.error());
    chunk_.emplace(std::move(*opened));
    ++counter_;
    return {};
  }

  zoviveve::Acquisition acquisition_;
  const Options& options_;
  logging::Span& span_;
  std::optional<WriteChunkFile> chunk_;
  std::uint64_t counter_ = 0;
};

}  // namespace

void run_storager_impl(zoviveve::Acquisition acquisition, runtime::Receiver<Bytes> events,
                       std::shared_ptr<std::atomic<bool>> stop, Options options,
                       std::shared_ptr<const WriterDone> previous) {
  logging::Span span(TARGET, logging::Level::Info, "run_storager_impl");
  span.debug("Running storager for root: " +
             logging::debug_str(acquisition.name().value_or("")));
  // Two writers never share a chunk: the previous one finishes first, then the
  // chunks it wrote are counted.
  if (previous) previous->wait();
  ChunkWriter writer(acquisition, options, span);
  writer.set_counter(acquisition.chunk_count());

  DropLog lost_log(TARGET, logging::Level::Error, "Events lost while recording");
  auto last_event = Clock::now();
  auto stats_start = last_event;
  std::uint64_t stats_bytes = 0;
  bool shutdown = false;

  while (!stop->load(std::memory_order_acquire)) {
    if (events.is_disconnected() && events.is_empty()) break;
    std::vector<Bytes> batch = events.drain();
    if (!batch.empty()) {
      last_event = Clock::now();
      for (const auto& e : batch) stats_bytes += e.size();
      if (const std::size_t lost = writer.write_batch(batch); lost > 0) {
        lost_log.dropped(lost, 0, &span);
      }
      const auto now = Clock::now();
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
      if (stop->load(std::memory_order_acquire)) break;
      continue;
    }
    // Idle: put buffered events on disk once the stream has paused.
    auto& chunk = writer.chunk();
    if (chunk && chunk->unwritten_amount() != 0 && Clock::now() - last_event > options.idle_flush) {
      span.debug("No event received within timeout; flushing chunk");
      if (auto t = chunk->truncate(); !t) {
        span.debug("Unable to truncate chunk due to " + t.error().debug());
        shutdown = true;  // ends without the shutdown line
        break;
      }
    }
    std::this_thread::sleep_for(options.poll_interval);
  }
  if (!shutdown) {
    if (stop->load(std::memory_order_acquire)) {
      span.debug("Received shutdown request for storager worker");
    }
    // Events that reached the queue before the stop belong to this recording:
    // put them on disk too, so a stop never leaves an event behind.
    std::vector<Bytes> rest = events.drain();
    if (!rest.empty()) {
      if (const std::size_t lost = writer.write_batch(rest); lost > 0) {
        lost_log.dropped(lost, 0, &span);
      }
    }
  }
  writer.chunk().reset();  // finalises the open chunk
}

}  // namespace storager

// ---------------------------------------------------------------------------
// The worker handle and its controller.

struct StorageWorker::Shared {
  runtime::ThreadGroup threads;
};

StorageWorker::Channels StorageWorker::make_channels() {
  auto [ctx, crx] = runtime::channel<WorkerCommand<storager::CommandInner>>();
  auto [rtx, rrx] = response_channel<storager::Reply>();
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

// The controller's state: the current output and the writer recording into it.
class Controller {
 public:
  Controller(std::filesystem::path root, runtime::Receiver<storager::Bytes> events_rx,
             storager::Options options, std::shared_ptr<runtime::ThreadGroup> threads,
             const logging::Span& span)
      : root_(std::move(root)),
        events_rx_(std::move(events_rx)),
        options_(options),
        threads_(std::move(threads)),
        span_(span),
        no_output_log_(TARGET, logging::Level::Warn,
                       "Dropping events: no output acquisition is being recorded") {}

  // A writer still running when the controller goes (the command channel
  // closed) ends by its flag.
  ~Controller() {
    if (writer_) writer_->stop->store(true, std::memory_order_release);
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
    std::expected<zoviveve::Acquisition, AcquisitionError> opened =
        storager::is_safe_output_name(*c.name)
            ? zoviveve::Acquisition::open(root_ / *c.name)
            : std::unexpected(AcquisitionError(AcquisitionError::Kind::InvalidPath));
    if (!opened) {
      // The running recording goes on untouched.
      span_.error("Could not open acquisition for writing: " + opened.error().debug());
      co_return std::unexpected(StorageWorkerError::InvalidPath);
    }
    (void)events_rx_.drain();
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
  // A running writer loop as the controller sees it.
  struct Writer {
    std::shared_ptr<std::atomic<bool>> stop;
    std::shared_ptr<storager::WriterDone> done;
  };

  bool writer_running() const { return writer_ && !writer_->done->is_set(); }

  void drop_queued_events() {
    auto events = events_rx_.drain();
    if (events.empty()) return;
    std::size_t bytes = 0;
    for (const auto& e : events) bytes += e.size();
    no_output_log_.dropped(events.size(), bytes, &span_);
  }

  // Starts a writer loop on a thread of its own; it begins after the
  // previous one has finished.
  void start_writer(zoviveve::Acquisition acquisition) {
    auto stop = std::make_shared<std::atomic<bool>>(false);
    auto done = std::make_shared<storager::WriterDone>();
    std::shared_ptr<const storager::WriterDone> previous = last_done_;
    threads_->spawn([acquisition = std::move(acquisition), events = events_rx_, stop,
                     options = options_, previous, done]() mutable {
      storager::run_storager_impl(std::move(acquisition), std::move(events), stop, options,
                                  std::move(previous));
      done->set();
    });
    writer_ = Writer{std::move(stop), done};
    last_done_ = std::move(done);
  }

  // Stops the writer and waits (bounded) until it has finalised its chunk.
  asio::awaitable<void> stop_writer() {
    if (!writer_) co_return;
    writer_->stop->store(true, std::memory_order_release);
    const bool finished = co_await writer_->done->wait_for(options_.stop_wait);
    if (!finished) {
      span_.warn("Storage writer did not finish in time; it ends on its own");
    }
    writer_.reset();
  }

  std::filesystem::path root_;
  runtime::Receiver<storager::Bytes> events_rx_;
  storager::Options options_;
  std::shared_ptr<runtime::ThreadGroup> threads_;
  const logging::Span& span_;
  DropLog no_output_log_;
  std::optional<zoviveve::Acquisition> output_;
  std::optional<Writer> writer_;
  std::shared_ptr<storager::WriterDone> last_done_;  // the latest writer, running or not
  bool ended_ = false;
};

}  // namespace

asio::awaitable<void> StorageWorker::start() const {
  logging::Span span(TARGET, logging::Level::Info, "run_storager_task_controller");
  Controller controller(root_, events_rx_, options_,
                        std::shared_ptr<runtime::ThreadGroup>(shared_, &shared_->threads), span);
  auto command_rx = command_rx_;
  auto response_tx = response_tx_;
  co_await serve_commands(controller, std::move(command_rx), std::move(response_tx));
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
