/*
 * Implements the answer store and the reads built on it. Every operation on an id holds that id's
 * shard lock, and takes the map lock inside it only when it needs to. An incoming answer goes, in
 * this order, to a suspended waiter for its id, to the kept list of a read that called expect, or
 * into the bounded map. A read expects all its ids, writes every command, then waits per id with
 * wait_answer_until. That wait tries take first and suspends through async_wait only if nothing is
 * there. The answer task calls insert for each package until its channel closes.
 */
#include "src/server/workers/answers.hpp"

#include <algorithm>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>

#include "src/base/mutex.hpp"
#include "src/logging/log.hpp"
#include "src/server/runtime/log_failure.hpp"
#include "src/server/runtime/task.hpp"

namespace zodazive_zu::workers::answers {

namespace asio = boost::asio;

namespace {
constexpr const char* TARGET = "zodazive_zu::workers::answers";
}

// The count is capped before multiplying: 3 commands give 150 ms, 500 commands give 5000 ms, and 0
// commands give 0.
std::chrono::milliseconds read_timeout(std::size_t n) {
  return TIMEOUT_PER_COMMAND * static_cast<long>(std::min(n, MAX_TIMED_COMMANDS));
}

Answers::Answers(std::size_t capacity) : state_(std::make_shared<State>(capacity)) {}

// Answers kept for an expecting read come first, the oldest of them first. The filed map is
// consulted only when no kept answer exists for the id.
std::optional<Bytes> Answers::State::take(Shard& sh, std::uint16_t id) {
  if (auto it = sh.expected.find(id); it != sh.expected.end() && !it->second.kept.empty()) {
    auto& kept = it->second.kept;
    Bytes a = std::move(kept.front());
    kept.erase(kept.begin());
    return a;
  }
  return take_filed(sh, id);
}

// An answer of `id` can only be filed under the shard lock of `id`, which the
// caller holds; so a zero count read here means that `id` is not filed.
std::optional<Bytes> Answers::State::take_filed(const Shard&, std::uint16_t id) {
  if (filed.load(std::memory_order_relaxed) == 0) return std::nullopt;
  zz::base::MutexLock lock(map_mutex);
  auto a = map.take(id);
  // The count is refreshed after every change, so once the map is empty, later calls for any id
  // skip the map lock.
  filed.store(map.size(), std::memory_order_relaxed);
  return a;
}

// If the map is full, filing a new id evicts the least recently filed one. Filing an id that is
// already present replaces its answer.
void Answers::State::file(const Shard&, std::uint16_t id, Bytes answer) {
  zz::base::MutexLock lock(map_mutex);
  map.insert(id, std::move(answer));
  filed.store(map.size(), std::memory_order_relaxed);
}

void Answers::State::remove_filed(const Shard&, std::uint16_t id) {
  if (filed.load(std::memory_order_relaxed) == 0) return;
  zz::base::MutexLock lock(map_mutex);
  map.remove(id);
  filed.store(map.size(), std::memory_order_relaxed);
}

// The claimed waiter is only chosen under the shard lock. It is completed after the lock is
// released.
void Answers::insert(std::uint16_t id, Bytes answer) const {
  std::shared_ptr<runtime::detail::Waiter<Bytes>> taker;
  {
    auto& sh = state_->shard(id);
    zz::base::MutexLock lock(sh.mutex);
    if (auto it = sh.waiting.find(id); it != sh.waiting.end()) {
      auto& queue = it->second;
      // Waiters are tried oldest first. One whose claim fails is removed from the queue and not
      // tried again.
      while (!taker && !queue.empty()) {
        auto w = std::move(queue.front());
        queue.erase(queue.begin());
        if (w->claim(answer)) taker = std::move(w);
      }
      // The entry is erased once its queue is empty, so waiting never holds empty queues.
      if (queue.empty()) sh.waiting.erase(it);
    }
    if (!taker) {
      if (auto it = sh.expected.find(id); it != sh.expected.end()) {
        // One answer for each read that expects the id, the newest.
        auto& e = it->second;
        // Kept answers are capped at the number of reads. For example, with reads = 1, a second
        // answer makes two and the older one is erased.
        e.kept.push_back(std::move(answer));
        if (e.kept.size() > e.reads) e.kept.erase(e.kept.begin());
      } else {
        state_->file(sh, id, std::move(answer));
      }
    }
  }
  if (taker) taker->complete();
}

// Only the filed map is touched; answers kept for expecting reads stay.
void Answers::remove(std::uint16_t id) const {
  auto& sh = state_->shard(id);
  zz::base::MutexLock lock(sh.mutex);
  state_->remove_filed(sh, id);
}

std::optional<Bytes> Answers::take(std::uint16_t id) const {
  auto& sh = state_->shard(id);
  zz::base::MutexLock lock(sh.mutex);
  return state_->take(sh, id);
}

// Every shard, in order, then the map: no answer is filed meanwhile. (The
// analysis does not follow locks held across a loop's turns: off here.)
void Answers::clear() const NO_THREAD_SAFETY_ANALYSIS {
  // All 32 shard locks are held together until the function returns. They are taken in index
  // order, so two concurrent clears cannot deadlock. The map lock is taken last, keeping the
  // shard-then-map order.
  std::array<std::unique_lock<std::mutex>, State::SHARDS> locks;
  for (std::size_t i = 0; i < State::SHARDS; ++i) {
    locks[i] = std::unique_lock(state_->shards[i].mutex.native());
    // Expected entries and their read counts survive; only their answers go.
    for (auto& [id, e] : state_->shards[i].expected) e.kept.clear();
  }
  zz::base::MutexLock lock(state_->map_mutex);
  state_->map.clear();
  state_->filed.store(0, std::memory_order_relaxed);
}

// Dropping the stale filed answer first means a read on an id reused after the counter wraps
// cannot take an old answer. The counter lets several reads expect the same id.
void Answers::expect(std::uint16_t id) const {
  auto& sh = state_->shard(id);
  zz::base::MutexLock lock(sh.mutex);
  state_->remove_filed(sh, id);
  ++sh.expected[id].reads;
}

void Answers::release(std::uint16_t id) const {
  auto& sh = state_->shard(id);
  zz::base::MutexLock lock(sh.mutex);
  auto it = sh.expected.find(id);
  if (it == sh.expected.end()) return;
  auto& e = it->second;
  // Reads remain, so only the newest e.reads answers are kept. For example, going from 2 reads to
  // 1 with 2 kept leaves only the last.
  if (--e.reads > 0) {
    if (e.kept.size() > e.reads) e.kept.erase(e.kept.begin(), e.kept.end() - e.reads);
    return;
  }
  // Leftovers are filed oldest first. Since filing replaces a value under the same id, only the
  // newest one stays in the map.
  for (auto& a : e.kept) state_->file(sh, id, std::move(a));
  sh.expected.erase(it);
}

std::size_t Answers::size() const {
  zz::base::MutexLock lock(state_->map_mutex);
  return state_->map.size();
}

std::size_t Answers::capacity() const {
  zz::base::MutexLock lock(state_->map_mutex);
  return state_->map.capacity();
}

std::string Answers::debug() const {
  zz::base::MutexLock lock(state_->map_mutex);
  return "Answers { answers: BoundedHashMap { capacity: " + std::to_string(state_->map.capacity()) +
         ", len: " + std::to_string(state_->map.size()) + " } }";
}

// Shards are locked one at a time, so the total is not a single consistent snapshot.
std::size_t Answers::waiting() const {
  std::size_t n = 0;
  for (auto& sh : state_->shards) {
    zz::base::MutexLock lock(sh.mutex);
    for (const auto& [id, queue] : sh.waiting) n += queue.size();
  }
  return n;
}

template <class Token>
auto Answers::async_wait(std::uint16_t id, runtime::Clock::time_point deadline,
                         Token&& token) const {
  // The shard, owning the whole store like the state.
  std::shared_ptr<Shard> shard(state_, &state_->shard(id));
  // There are three callbacks, each run under the shard lock. The first tries an immediate take
  // and completes at once if it succeeds. The second queues the waiter under its id. The third
  // removes that waiter by pointer when the wait ends without an answer.
  return runtime::detail::async_wait_in<Bytes>(
      std::move(shard), deadline, runtime::detail::Delivery::Post,
      [state = state_, id](Shard& sh, auto& done) {
        sh.mutex.assert_held();
        auto a = state->take(sh, id);
        if (a) done({}, std::move(*a));
        return a.has_value();
      },
      [id](Shard& s, auto w) {
        s.mutex.assert_held();
        s.waiting[id].push_back(std::move(w));
      },
      [id](Shard& s, auto* raw) {
        s.mutex.assert_held();
        auto it = s.waiting.find(id);
        if (it == s.waiting.end()) return;
        std::erase_if(it->second, [raw](const auto& p) { return p.get() == raw; });
        if (it->second.empty()) s.waiting.erase(it);
      },
      std::forward<Token>(token));
}

asio::awaitable<std::optional<Bytes>> Answers::wait_answer(std::uint16_t id,
                                                           std::chrono::nanoseconds timeout) const {
  return wait_answer_until(id, runtime::deadline_after(timeout));
}

asio::awaitable<std::optional<Bytes>> Answers::wait_answer_until(
    std::uint16_t id, runtime::Clock::time_point deadline) const {
  // An answer already kept or filed is returned without suspending.
  if (auto a = take(id)) co_return a;
  // A deadline already past yields none without registering a waiter.
  if (runtime::Clock::now() >= deadline) co_return std::nullopt;
  auto result = co_await async_wait(id, deadline, asio::as_tuple(asio::use_awaitable));
  const auto ec = std::get<0>(result);
  if (!ec) co_return std::move(std::get<1>(result));
  // A time-out becomes an empty result; any other error is thrown.
  if (ec == asio::error::timed_out) co_return std::nullopt;
  throw boost::system::system_error(ec);
}

AnswerWorker::AnswerWorker(runtime::Receiver<Bytes> answers_rx, Answers answers)
    : answers_rx_(std::move(answers_rx)), answers_(std::move(answers)) {}

asio::awaitable<void> run_answer_task(runtime::Receiver<Bytes> answers_rx, Answers answers) {
  for (;;) {
    std::optional<Bytes> package = co_await answers_rx.receive();
    if (!package) {
      logging::event(TARGET, logging::Level::Debug,
                     "Stopping answer worker due to dropped channel");
      co_return;
    }
    // Untaggable packages give id 0 and are handled like any other id.
    const std::uint16_t id = answer_id(*package);
    answers.insert(id, std::move(*package));
  }
}

asio::awaitable<void> AnswerWorker::start() const {
  // The task is spawned on the caller's executor, and start returns without awaiting it.
  auto ex = co_await asio::this_coro::executor;
  (void)runtime::Task::spawn(runtime::DataExecutor(std::move(ex)),
                             run_answer_task(answers_rx_, answers_),
                             runtime::LogFailure{TARGET, "Answer task"});
}

void AnswerWorker::reset() const { answers_.clear(); }

namespace {

// The ids a read_all expects, let go when it ends however it ends.
struct Expecting {
  explicit Expecting(const Answers& answers) : answers(answers) {}
  Expecting(const Expecting&) = delete;
  Expecting& operator=(const Expecting&) = delete;
  // The destructor runs however the read ends, including by exception or coroutine destruction, so
  // no id stays expected.
  ~Expecting() {
    for (const auto id : ids) answers.release(id);
  }
  void add(std::uint16_t id) {
    answers.expect(id);
    ids.push_back(id);
  }
  const Answers& answers;  // the worker's, which outlives every read
  std::vector<std::uint16_t> ids;
};

}  // namespace

asio::awaitable<std::vector<ReadResult>> AnswerWorker::read_each(
    const SendCommand& send, std::vector<Bytes> commands, std::chrono::nanoseconds timeout) const {
  // Every command is written, in order, before any answer is awaited; each
  // answer is kept for its read from the moment its id is drawn, so the
  // reads wait one after the other with the same outcome as side by side.
  Expecting expecting(answers_);
  // Each deadline starts when its command is sent, not when its wait begins. A command whose send
  // failed gets no deadline.
  std::vector<std::optional<runtime::Clock::time_point>> deadlines;
  deadlines.reserve(commands.size());
  for (auto& command : commands) {
    // The id is expected before the send, so an answer arriving during the send is kept rather
    // than left to the bounded map. An untaggable command yields id 0.
    expecting.add(tag_command(command, next_command_id()));
    const bool sent = co_await send(command);
    deadlines.push_back(sent ? std::optional(runtime::deadline_after(timeout)) : std::nullopt);
  }
  std::vector<ReadResult> results;
  results.reserve(commands.size());
  // The waits run one after another, but each uses the deadline fixed at send time. A later
  // command therefore gets no extra time from the earlier waits.
  for (std::size_t i = 0; i < commands.size(); ++i) {
    if (!deadlines[i]) {
      results.push_back(std::unexpected(AnswerWorkerError::SendFailed));
      continue;
    }
    auto answer = co_await answers_.wait_answer_until(expecting.ids[i], *deadlines[i]);
    if (answer) {
      results.push_back(std::move(*answer));
    } else {
      results.push_back(std::unexpected(AnswerWorkerError::ReceiveTimeout));
    }
  }
  co_return results;
}

asio::awaitable<ReadResult> AnswerWorker::read_with_timeout(
    const SendCommand& send, Bytes command, std::chrono::nanoseconds timeout) const {
  std::vector<Bytes> one;
  one.push_back(std::move(command));
  // The result vector has exactly one element, so front is valid.
  auto results = co_await read_each(send, std::move(one), timeout);
  co_return std::move(results.front());
}

asio::awaitable<std::vector<ReadResult>> AnswerWorker::read_all(SendCommand send,
                                                                std::vector<Bytes> commands) const {
  // For example, 10 commands give each read 500 ms.
  const auto timeout = read_timeout(commands.size());
  co_return co_await read_each(send, std::move(commands), timeout);
}

asio::awaitable<std::vector<ReadResult>> AnswerWorker::read_all(connection::Connection connection,
                                                                std::vector<Bytes> commands) const {
  // The lambda owns its copy of the connection. A send counts as successful when its result holds
  // a value.
  SendCommand send = [connection = std::move(connection)](
                         std::span<const std::uint8_t> bytes) -> asio::awaitable<bool> {
    auto sent = co_await connection.send(bytes);
    co_return sent.has_value();
  };
  co_return co_await read_all(std::move(send), std::move(commands));
}

std::string AnswerWorker::debug() const {
  return "AnswerWorker { answers_rx: " + answers_rx_.debug() + ", answers: " + answers_.debug() +
         " }";
}

}  // namespace zodazive_zu::workers::answers
