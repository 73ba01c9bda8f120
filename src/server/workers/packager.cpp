#include "src/server/workers/packager.hpp"

#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "src/logging/log.hpp"
#include "src/server/runtime/log_failure.hpp"
#include "src/server/runtime/task.hpp"
#include "src/server/workers/data_buffers.hpp"
#include "src/server/workers/reader.hpp"
#include "src/server/workers/test_hook.hpp"
#include "src/server/workers/umbrix.hpp"

#include <chrono>
#include <functional>

namespace zodazive_zu::workers {

namespace asio = boost::asio;

namespace packager {

namespace {

constexpr const char* TARGET = "zodazive_zu::workers::packager";
constexpr const char* UMBRIX_TARGET = "zodazive_zu::workers::packager::umbrix";

// "[173, 1, 0]": the bytes in decimal.
std::string bytes_list(const Bytes& bytes) {
  std::string s;
  s.reserve(2 + bytes.size() * 5);
  s += '[';
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    if (i) s += ", ";
    const unsigned b = bytes[i];
    if (b >= 100) s += static_cast<char>('0' + b / 100);
    if (b >= 10) s += static_cast<char>('0' + b / 10 % 10);
    s += static_cast<char>('0' + b % 10);
  }
  s += ']';
  return s;
}

// The drop counters of one task.
struct Drops {
  explicit Drops(const char* target)
      : events(target, logging::Level::Error,
               "Dropped event packages: the events queue refused them"),
        answers(target, logging::Level::Error,
                "Dropped answer packages: the answers queue refused them"),
        buffer(target, logging::Level::Error,
               "Packager buffer full: dropped the oldest incomplete bytes"),
        connection(target, logging::Level::Warn,
                   "New connection: dropped the incomplete bytes of the previous connection"),
        gap(target, logging::Level::Warn,
            "Gap in the board data: dropped the incomplete packages before and after it"),
        connection_start(target, logging::Level::Warn,
                         "New connection: dropped the incomplete package its data began with"),
        task_start(target, logging::Level::Warn,
                   "Packager started: dropped the incomplete package the board data began with") {}
  void finish(const logging::Span* span) {
    events.finish(span);
    answers.finish(span);
    buffer.finish(span);
    connection.finish(span);
    gap.finish(span);
    connection_start.finish(span);
    task_start.finish(span);
  }
  DropLog events;
  DropLog answers;
  DropLog buffer;
  DropLog connection;
  DropLog gap;  // also what a gap's bytes after it begin with
  DropLog connection_start;
  DropLog task_start;
};

void log_answers(const std::vector<Bytes>& answers, const logging::Span& span) {
  if (logging::enabled(TARGET, logging::Level::Debug)) {
    for (const auto& a : answers) span.debug("Answer: " + bytes_list(a));
  }
}

void send_one(Bytes event, const EventsSender& tx, DropLog& dropped) {
  send_events(EventBatch(std::move(event)), tx, dropped);
}

}  // namespace

// What the stream restarted with. After each the board's bytes may begin
// inside a package: those before were lost (a gap), belong to another
// connection (a new connection), or were discarded (a task's start, which a
// reset and a new configuration make).
enum class Restart { TaskStart, NewConnection, Gap };

struct TaskState {
  TaskState(PackagerConfig config, std::size_t capacity)
      : umbrix(config.model == UMBRIX_MODEL),
        builder(packager::umbrix::Clock::now(), capacity, config.event_stop_word,
                config.answer_stop_word),
        cutter(std::move(config), StreamCutter::uncut_within(capacity)),
        drops(umbrix ? UMBRIX_TARGET : TARGET) {
    (void)builder.mark();  // the task's start is a restart
  }
  const bool umbrix;
  packager::umbrix::EventBuilder builder;  // the Umbrix model only
  StreamCutter cutter;
  Drops drops;
  // The full buffer dropped the head of the package the bytes held begin
  // in: that package is dropped once it ends.
  bool headless = false;
  // The bytes held begin after a restart, and their start is still to be
  // judged: a short end of an event there is dropped (drop_short_tail).
  bool after_restart = true;
  Restart restart = Restart::TaskStart;  // the latest restart
};

namespace {

// Counts what is dropped from the start of the bytes after the latest restart.
DropLog& restart_drops(TaskState& st) {
  switch (st.restart) {
    case Restart::TaskStart:
      return st.drops.task_start;
    case Restart::NewConnection:
      return st.drops.connection_start;
    case Restart::Gap:
      break;
  }
  return st.drops.gap;
}

}  // namespace

std::shared_ptr<TaskState> make_task_state(PackagerConfig config, std::size_t buffer_capacity) {
  return std::make_shared<TaskState>(std::move(config), buffer_capacity);
}

void send_packages(std::vector<Bytes>& packages, const runtime::Sender<Bytes>& tx,
                   DropLog& dropped) {
  for (auto& p : packages) {
    const std::size_t size = p.size();
    if (!tx.send(std::move(p))) dropped.dropped(1, size);
  }
}

void send_events(EventBatch events, const EventsSender& tx, DropLog& dropped) {
  if (events.empty()) return;
  const std::size_t bound = tx.byte_bound();
  if (events.held_bytes() > bound && events.size() > 1) {
    // An event too large for the queue ever to take (a long run of bytes
    // without stop words before it) must not take the others of its batch
    // with it: they go on in a batch of their own.
    bool too_large = false;
    for (std::size_t i = 0; i < events.size() && !too_large; ++i) {
      too_large = events[i].size() > bound;
    }
    if (too_large) {
      EventBatch kept;
      for (std::size_t i = 0; i < events.size(); ++i) {
        if (events[i].size() > bound) {
          dropped.dropped(1, events[i].size());
        } else {
          kept.add(events[i]);
        }
      }
      if (kept.empty()) return;
      events = std::move(kept);
    }
  }
  const std::size_t count = events.size();
  const std::size_t bytes = events.event_bytes();
  if (!tx.send(std::move(events))) dropped.dropped(count, bytes);
}

asio::awaitable<void> yield_if_behind(const DataReceiver& rx) {
  if (!rx.is_empty()) co_await asio::post(asio::use_awaitable);
}

void append_data(StreamCutter& cutter, DataMessage first, std::vector<DataMessage> more,
                 const std::function<void(Mark)>& on_mark) {
  auto size = [](const DataMessage& message) {
    const Bytes* bytes = std::get_if<Bytes>(&message);
    return bytes != nullptr ? bytes->size() : std::size_t{0};
  };
  std::size_t total = size(first);
  for (const auto& chunk : more) total += size(chunk);
  cutter.reserve_more(total);
  auto take = [&](DataMessage message) {
    if (const auto mark = mark_of(message)) {
      on_mark(*mark);
      return;
    }
    Bytes& chunk = std::get<Bytes>(message);
    cutter.append(chunk);
    data_buffers::give_back(std::move(chunk));
  };
  take(std::move(first));
  for (auto& chunk : more) take(std::move(chunk));
}

asio::awaitable<bool> await_data(const DataReceiver& rx, StreamCutter& cutter,
                                 const std::function<void(Mark)>& on_mark) {
  std::optional<DataMessage> first = co_await rx.receive();
  if (!first) co_return false;
  append_data(cutter, std::move(*first), rx.drain(), on_mark);
  co_return true;
}

namespace {

// Counts the oldest bytes the full buffer dropped. The bytes it kept begin
// inside a package whose head they lost: that package is dropped once it
// ends.
void buffer_dropped(TaskState& st, std::size_t dropped, const logging::Span& span) {
  if (dropped == 0) return;
  st.drops.buffer.dropped(1, dropped, &span);
  st.headless = true;
  st.after_restart = false;
}

// After the full buffer dropped bytes: drops the bytes up to the end of the
// first package, whose head was lost, counted. False while no package ends
// in the bytes held.
bool drop_headless(TaskState& st, const logging::Span& span) {
  if (!st.headless) return true;
  std::size_t dropped = 0;
  const auto headless = st.cutter.drop_first_package(dropped);
  buffer_dropped(st, dropped, span);
  if (!headless) return false;
  st.drops.gap.dropped(1, *headless, &span);
  st.headless = false;
  return true;
}

// The bytes after a restart are cut as those of a board that joined in the
// middle of an event: they may begin with the end of an event, which is cut
// as a short event of its own. Only an end whose event stop word comes too
// early for the cutting rule to end a package there would join the next
// event: it is dropped, counted. False while the bytes held cannot tell yet.
bool drop_short_tail(TaskState& st, const logging::Span& span) {
  if (!st.after_restart) return true;
  const auto tail = st.cutter.drop_short_tail();
  if (!tail) return false;
  st.after_restart = false;
  if (*tail > 0) restart_drops(st).dropped(1, *tail, &span);
  return true;
}

// One pass of the default loop over what the cutter holds: the answers, then
// the events as one batch that takes the cut part of the buffer along.
void default_pass(const Channels& channels, TaskState& st, const logging::Span& span) {
  if (st.cutter.empty() || !drop_headless(st, span) || !drop_short_tail(st, span)) return;
  std::vector<Bytes> answers;
  std::size_t dropped = 0;
  EventBatch events = st.cutter.cut_events(answers, dropped, channels.events_tx.spare_buffer());
  buffer_dropped(st, dropped, span);
  log_answers(answers, span);
  send_packages(answers, channels.answers_tx, st.drops.answers);
  send_events(std::move(events), channels.events_tx, st.drops.events);
}

// One pass of the default loop over a large message, cut where it lies.
void message_pass(const Channels& channels, TaskState& st, const logging::Span& span,
                  Bytes message) {
  std::vector<Bytes> answers;
  std::vector<EventBatch> batches;
  std::size_t dropped = 0;
  Bytes unused = st.cutter.cut_message(std::move(message), answers, batches, dropped,
                                       channels.events_tx.spare_buffer());
  if (unused.capacity() > 0) data_buffers::give_back(std::move(unused));
  buffer_dropped(st, dropped, span);
  log_answers(answers, span);
  send_packages(answers, channels.answers_tx, st.drops.answers);
  for (auto& batch : batches) send_events(std::move(batch), channels.events_tx, st.drops.events);
}

// The bytes before a mark are never joined with those after it: what the
// cutter holds after the pass that cut what they complete is dropped, counted.
// The bytes after the mark may begin inside a package (drop_short_tail).
void drop_held(TaskState& st, const logging::Span& span, Mark mark) {
  const std::size_t held = st.cutter.clear();
  st.headless = false;
  st.after_restart = true;
  st.restart = mark == Mark::NewConnection ? Restart::NewConnection : Restart::Gap;
  if (held == 0) return;
  if (mark == Mark::NewConnection) {
    st.drops.connection.dropped(1, held, &span);
  } else {
    st.drops.gap.dropped(1, held, &span);
  }
}

// A mark (a new connection, or a gap): the packages that the bytes before it
// complete are cut and sent, the incomplete rest is dropped, never joined
// with the bytes after it.
void default_mark(const Channels& channels, TaskState& st, const logging::Span& span, Mark mark) {
  if (!st.cutter.scanned()) default_pass(channels, st, span);
  drop_held(st, span, mark);
}

// The default loop's work on the messages taken in one go, in order: a small
// one joins the cutter's buffer (a copy), a large one is cut where it lies,
// after a pass over what joined the buffer before it (it joins the buffer as
// well while the start of the bytes after a restart is still to be judged, or
// the package whose head the full buffer dropped is still to end); a mark is
// taken where it lies.
void default_messages(const Channels& channels, TaskState& st, const logging::Span& span,
                      DataMessage first, std::vector<DataMessage> more) {
  auto take = [&](DataMessage piece) {
    if (const auto mark = mark_of(piece)) {
      default_mark(channels, st, span, *mark);
      return;
    }
    Bytes& message = std::get<Bytes>(piece);
    if (message.size() < data_buffers::MIN_KEPT_BYTES || st.headless || st.after_restart) {
      st.cutter.append(message);
      data_buffers::give_back(std::move(message));
      if (st.headless || st.after_restart) default_pass(channels, st, span);
      return;
    }
    if (!st.cutter.scanned()) default_pass(channels, st, span);
    message_pass(channels, st, span, std::move(message));
  };
  take(std::move(first));
  for (auto& message : more) take(std::move(message));
  if (!st.cutter.scanned()) default_pass(channels, st, span);
}

// One pass of the Umbrix loop: the event that the quiet rule finished, then
// those the packages finished, as one batch; then the answers.
void umbrix_pass(const Channels& channels, TaskState& st, const logging::Span& span) {
  if (st.cutter.empty()) return;
  EventBatch events;
  if (auto event = st.builder.data_arrived(packager::umbrix::Clock::now())) events.add(*event);
  if (!drop_headless(st, span) || !drop_short_tail(st, span)) {
    send_events(std::move(events), channels.events_tx, st.drops.events);
    return;
  }
  std::size_t dropped = 0;
  Packages p = st.cutter.cut(dropped);
  buffer_dropped(st, dropped, span);
  for (auto& package : p.events) {
    if (auto finished = st.builder.add(std::move(package))) events.add(*finished);
  }
  if (const auto [count, bytes] = st.builder.take_dropped(); count > 0 || bytes > 0) {
    st.drops.events.dropped(count, bytes, &span);
  }
  if (const auto [count, bytes] = st.builder.take_lead_dropped(); count > 0) {
    restart_drops(st).dropped(count, bytes, &span);
  }
  send_events(std::move(events), channels.events_tx, st.drops.events);
  send_packages(p.answers, channels.answers_tx, st.drops.answers);
}

// The open Umbrix event is complete: the stream it came from has ended.
void umbrix_finish_open(const Channels& channels, TaskState& st) {
  if (auto deadline = st.builder.flush_deadline()) {
    if (auto event = st.builder.quiet(*deadline + std::chrono::milliseconds(1))) {
      send_one(std::move(*event), channels.events_tx, st.drops.events);
    }
  }
}

// A mark (a new connection, or a gap): the packages that the bytes before it
// complete are cut and joined, the incomplete rest is dropped, and the open
// event is finished, never joined with the packages after the mark. The
// first package after the mark waits for the next (umbrix.hpp), as after a
// task's start.
void umbrix_mark(const Channels& channels, TaskState& st, const logging::Span& span, Mark mark) {
  umbrix_pass(channels, st, span);
  drop_held(st, span, mark);
  if (auto event = st.builder.mark())
    send_one(std::move(*event), channels.events_tx, st.drops.events);
}

}  // namespace

void finish_task(const Channels& channels, TaskState& st) {
  logging::Span span(st.umbrix ? UMBRIX_TARGET : TARGET, logging::Level::Info, "finish_task");
  for (const auto& chunk : channels.data_rx.drain()) {
    if (const auto mark = mark_of(chunk); !mark) {
      st.cutter.append(std::get<Bytes>(chunk));
    } else if (st.umbrix) {
      umbrix_mark(channels, st, span, *mark);
    } else {
      default_mark(channels, st, span, *mark);
    }
  }
  if (st.umbrix) {
    umbrix_pass(channels, st, span);
    // The stream has ended: an open event is complete.
    umbrix_finish_open(channels, st);
  } else {
    default_pass(channels, st, span);
  }
  st.drops.finish(&span);
}

void finish_drops(TaskState& st) { st.drops.finish(nullptr); }

namespace {
TestHook before_last_cut;
TestHook after_reset_discard;
}  // namespace

void set_before_last_cut_for_tests(std::function<void()> hook) {
  before_last_cut.set(std::move(hook));
}

void set_after_reset_discard_for_tests(std::function<void()> hook) {
  after_reset_discard.set(std::move(hook));
}

asio::awaitable<void> packager_loop_default(Channels channels, std::shared_ptr<TaskState> state) {
  logging::Span span(TARGET, logging::Level::Info, "packager_loop_default");
  TaskState& st = *state;
  for (;;) {
    co_await yield_if_behind(channels.data_rx);
    std::optional<DataMessage> first = co_await channels.data_rx.receive();
    if (!first) {
      span.debug("Package worker stopped");
      st.drops.finish(&span);
      co_return;
    }
    default_messages(channels, st, span, std::move(*first), channels.data_rx.drain());
  }
}

namespace umbrix {

using packager::umbrix::Clock;

asio::awaitable<void> packager_loop(Channels channels, std::shared_ptr<TaskState> state) {
  logging::Span span(UMBRIX_TARGET, logging::Level::Info, "packager_loop");
  TaskState& st = *state;
  const std::function<void(Mark)> on_mark = [&](Mark mark) {
    umbrix_mark(channels, st, span, mark);
  };
  for (;;) {
    co_await yield_if_behind(channels.data_rx);
    if (auto deadline = st.builder.flush_deadline()) {
      // An event is open: wait for data, but not past the moment the quiet
      // rule finishes it.
      auto next = co_await channels.data_rx.receive_until(*deadline);
      if (!next && next.error() == runtime::ReceiveError::Timeout) {
        if (auto event = st.builder.quiet(Clock::now())) {
          send_one(std::move(*event), channels.events_tx, st.drops.events);
        }
        continue;
      }
      if (!next) {
        span.debug("Umbrix packager stopped");
        st.drops.finish(&span);
        co_return;
      }
      append_data(st.cutter, std::move(*next), channels.data_rx.drain(), on_mark);
    } else {
      const bool more = co_await await_data(channels.data_rx, st.cutter, on_mark);
      if (!more) {
        span.debug("Umbrix packager stopped");
        st.drops.finish(&span);
        co_return;
      }
    }
    umbrix_pass(channels, st, span);
  }
}

}  // namespace umbrix

asio::awaitable<void> run_packager_impl(Channels channels, std::shared_ptr<TaskState> state) {
  logging::Span span(TARGET, logging::Level::Info, "run_packager_impl");
  // Bytes from before this task belong to no package it could cut.
  (void)channels.data_rx.drain();
  span.debug("Running package worker with config: " + state->cutter.config().debug());
  if (state->umbrix) {
    co_await umbrix::packager_loop(std::move(channels), std::move(state));
  } else {
    co_await packager_loop_default(std::move(channels), std::move(state));
  }
}

}  // namespace packager

// ---------------------------------------------------------------------------
// The worker handle and its controller.

namespace {

// How long a new configuration, a reset or a stop waits for the aborted
// packager task to end before it warns that it is still waiting.
constexpr auto TASK_END_WARN = std::chrono::seconds(1);

class Controller {
 public:
  Controller(runtime::DataExecutor ex, packager::Channels channels, std::size_t capacity,
             const logging::Span& span)
      : ex_(std::move(ex)), channels_(std::move(channels)), capacity_(capacity), span_(span) {}

  asio::awaitable<std::optional<WorkerCommand<packager::CommandInner>>> next_command(
      const runtime::Receiver<WorkerCommand<packager::CommandInner>>& commands) {
    return commands.receive();
  }
  bool ended() const { return ended_; }

  asio::awaitable<packager::Reply> run(packager::SetConfiguration& c) {
    span_.debug("Starting packager: " + c.config.debug());
    co_await stop_task();
    kept_ = c.config;
    start_task();
    co_return packager::Reply{};
  }

  // The running task ends before the queue is discarded: until it has, it
  // takes what arrives, and would join bytes that came after the discarded
  // ones to the head of the package it holds.
  asio::awaitable<packager::Reply> run(packager::Reset&) {
    co_await stop_task();
    (void)channels_.data_rx.drain();
    packager::after_reset_discard.run();
    if (!kept_) co_return std::unexpected(PackageWorkerError::NotInitialized);
    start_task();
    co_return packager::Reply{};
  }

  asio::awaitable<packager::Reply> run(packager::Stop&) {
    span_.debug("Trying to stop package worker");
    co_await stop_task(true);
    ended_ = true;
    co_return packager::Reply{};
  }

 private:
  void start_task() {
    state_ = packager::make_task_state(*kept_, capacity_);
    task_ = runtime::Task::spawn(ex_, packager::run_packager_impl(channels_, state_),
                                 runtime::LogFailure{packager::TARGET, "Packager task"});
  }

  // Aborts the running task and waits until it has ended, however long that
  // takes (it ends at its next suspension), so two tasks never take from the
  // data channel at once; a wait past TASK_END_WARN is logged. Then, for a
  // stop (`finish_queued`), cuts what is still queued; the task's uncounted
  // drops are logged either way.
  asio::awaitable<void> stop_task(bool finish_queued = false) {
    if (!task_.valid()) co_return;
    const auto started = std::chrono::steady_clock::now();
    task_.abort();
    // The result is named first: g++ 12 builds a wrong coroutine frame for
    // `if (!co_await ...)` followed by a logging call.
    const bool in_time = co_await task_.wait_for(TASK_END_WARN);
    if (!in_time) {
      span_.warn("Packager task did not end within 1 s; waiting for it to end");
      const runtime::Event ended = task_.ended();
      (void)co_await ended.wait_until(runtime::NO_DEADLINE);
      const auto waited = std::chrono::duration_cast<std::chrono::milliseconds>(
          std::chrono::steady_clock::now() - started);
      span_.warn("Packager task ended after " + std::to_string(waited.count()) + " ms");
    }
    if (finish_queued) {
      packager::before_last_cut.run();
      packager::finish_task(channels_, *state_);
    } else {
      packager::finish_drops(*state_);
    }
    task_ = {};
    state_.reset();
  }

  runtime::DataExecutor ex_;  // where the controller and its task run
  packager::Channels channels_;
  std::size_t capacity_;
  const logging::Span& span_;
  std::optional<PackagerConfig> kept_;
  std::shared_ptr<packager::TaskState> state_;
  runtime::Task task_;
  bool ended_ = false;
};

}  // namespace

PackageWorker::PackageWorker(DataReceiver data_rx, EventsSender events_tx,
                             runtime::Sender<Bytes> answers_tx, std::size_t buffer_capacity,
                             std::chrono::nanoseconds timeout)
    : PackageWorker(
          Ends::make(),
          packager::Channels{std::move(data_rx), std::move(events_tx), std::move(answers_tx)},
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
  logging::Span span(packager::TARGET, logging::Level::Info, "run_packager_task_controller");
  // Named before use: g++ 12 relocates temporaries around a co_await bitwise.
  auto ex = co_await asio::this_coro::executor;
  packager::Channels channels{data_rx_, events_tx_, answers_tx_};
  Controller controller(runtime::DataExecutor(std::move(ex)), std::move(channels), buffer_capacity_,
                        span);
  co_await serve_commands(controller, command_rx_, response_tx_);
}

asio::awaitable<Result<packager::Reply, NoReply>> PackageWorker::request(
    packager::CommandInner command) const {
  co_return co_await response_handler_.request(std::move(command));
}

asio::awaitable<Result<void, WorkerFailure<PackageWorkerError>>> PackageWorker::set_configuration(
    PackagerConfig config) const {
  // Commands are built as named values before they are awaited: GCC 12
  // relocates temporaries in a co_await argument bitwise.
  packager::CommandInner command = packager::SetConfiguration{std::move(config)};
  auto reply = co_await request(std::move(command));
  co_return flatten(std::move(reply));
}

asio::awaitable<Result<void, WorkerFailure<PackageWorkerError>>> PackageWorker::reset() const {
  packager::CommandInner command = packager::Reset{};
  auto reply = co_await request(std::move(command));
  co_return flatten(std::move(reply));
}

asio::awaitable<Result<void, NoReply>> PackageWorker::stop() const {
  packager::CommandInner command = packager::Stop{};
  auto reply = co_await request(std::move(command));
  co_return delivered(reply);
}

std::string PackageWorker::debug() const {
  return "PackageWorker { command_rx: " + command_rx_.debug() +
         ", response_tx: " + response_tx_.debug() + ", events_tx: " + events_tx_.debug() +
         ", answers_tx: " + answers_tx_.debug() + ", data_rx: " + data_rx_.debug() +
         ", response_handler: " + response_handler_.debug() + " }";
}

}  // namespace zodazive_zu::workers
