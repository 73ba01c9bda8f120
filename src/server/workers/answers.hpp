// The answer store and the answer worker: the board's answers to commands,
// filed by command id, and reads that write commands and wait for their answers.
//
// The answer task files every answer package cut by the packager under its
// command id (see command_id.hpp) in a store that keeps the 128 most recently
// filed ids. A read draws a fresh id for each command, writes it into the
// command, drops any answer already filed under that id, writes the command on
// the board connection itself and waits for the answer with that id. A wait
// suspends until the answer with its id is filed (which wakes no other
// waiter) or its deadline passes; it never polls.
//
//   auto results = co_await state.workers.answer.read_all(connection, commands);
//   state.workers.answer.reset();   // PUT /connection/clear
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <unordered_map>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "src/base/mutex.hpp"
#include "src/base/result.hpp"
#include "src/base/thread_annotations.hpp"
#include "src/server/connection/connection.hpp"
#include "src/server/runtime/channel.hpp"
#include "src/server/runtime/detail/waiters.hpp"
#include "src/server/workers/bounded_map.hpp"
#include "src/server/workers/command_id.hpp"
#include "src/server/workers/error.hpp"

namespace zodazive_zu::workers::answers {

using zz::base::Result;

using Bytes = std::vector<std::uint8_t>;

inline constexpr std::size_t ANSWER_CAPACITY = 128;
inline constexpr std::chrono::milliseconds TIMEOUT_PER_COMMAND{50};
inline constexpr std::size_t MAX_TIMED_COMMANDS = 100;

// The time a read_all of `n` commands allows each of them: 50 ms x min(n, 100).
std::chrono::milliseconds read_timeout(std::size_t n);

// Cloneable; copies share one store.
class Answers {
 public:
  explicit Answers(std::size_t capacity = ANSWER_CAPACITY);

  // Hands `answer` to the first read waiting for `id`; else keeps it for a
  // read that expects `id`; else files it under `id` (replacing an earlier
  // one).
  void insert(std::uint16_t id, Bytes answer) const;
  void remove(std::uint16_t id) const;
  std::optional<Bytes> take(std::uint16_t id) const;
  // Drops every answer, filed or kept; waiting reads go on waiting.
  void clear() const;
  std::size_t size() const;
  std::size_t capacity() const;

  // A read is about to write a command tagged `id`: an answer filed earlier
  // under `id` is dropped, and answers that come from now on are kept for the
  // read apart from the bounded store, so no flood of other answers evicts
  // them, until the read lets go with `release` (what it did not take is then
  // filed as usual).
  void expect(std::uint16_t id) const;
  void release(std::uint16_t id) const;

  // Takes the answer with `id` as soon as it is filed; none once the
  // deadline has passed. Reads waiting for one id are served in the order
  // they began.
  boost::asio::awaitable<std::optional<Bytes>> wait_answer(std::uint16_t id,
                                                           std::chrono::nanoseconds timeout) const;
  boost::asio::awaitable<std::optional<Bytes>> wait_answer_until(
      std::uint16_t id, runtime::Clock::time_point deadline) const;
  // Reads currently waiting.
  std::size_t waiting() const;

  std::string debug() const;  // Answers { answers: BoundedHashMap { capacity: 128, len: 3 } }

 private:
  // The reads expecting one id and the answers kept for them, oldest first.
  // Vectors, not deques: an empty deque allocates, and these hold one or two.
  struct Expected {
    std::size_t reads = 0;
    std::vector<Bytes> kept;
  };
  // The reads and waits of the ids that fall into one shard: concurrent reads
  // of different ids take different locks. Every operation on an id holds its
  // shard's lock, and takes the filed map's lock inside it when it needs to.
  struct Shard {
    mutable zz::base::Mutex mutex;
    std::unordered_map<std::uint16_t, Expected> expected GUARDED_BY(mutex);
    std::unordered_map<std::uint16_t, std::vector<std::shared_ptr<runtime::detail::Waiter<Bytes>>>>
        waiting GUARDED_BY(mutex);
  };
  struct State {
    static constexpr std::size_t SHARDS = 32;
    explicit State(std::size_t capacity) : map(capacity) {}
    Shard& shard(std::uint16_t id) { return shards[id % SHARDS]; }
    // The next answer for `id`, kept or filed; the caller holds the lock of
    // `sh`, the shard of `id`.
    std::optional<Bytes> take(Shard& sh, std::uint16_t id) REQUIRES(sh.mutex);
    // The filed map's operations; the caller holds the lock of `sh`, the
    // shard of `id`.
    std::optional<Bytes> take_filed(const Shard& sh, std::uint16_t id) REQUIRES(sh.mutex);
    void file(const Shard& sh, std::uint16_t id, Bytes answer) REQUIRES(sh.mutex);
    void remove_filed(const Shard& sh, std::uint16_t id) REQUIRES(sh.mutex);

    std::array<Shard, SHARDS> shards;
    // Taken inside a shard's lock, never the other way round.
    mutable zz::base::Mutex map_mutex;
    BoundedHashMap<std::uint16_t, Bytes> map GUARDED_BY(map_mutex);
    // The map's size, stored under map_mutex: a read of an id that was never
    // filed skips the map's lock while nothing is filed.
    std::atomic<std::size_t> filed{0};
  };
  // Completion signature void(error_code, Bytes): the answer; timed_out at `deadline`.
  template <class Token>
  auto async_wait(std::uint16_t id, runtime::Clock::time_point deadline, Token&& token) const;

  std::shared_ptr<State> state_;
};

// Writes one command on the board; false when the write failed.
using SendCommand = std::function<boost::asio::awaitable<bool>(std::span<const std::uint8_t>)>;

using ReadResult = Result<Bytes, AnswerWorkerError>;

// Cloneable; copies share the answers channel and the store.
class AnswerWorker {
 public:
  AnswerWorker(runtime::Receiver<Bytes> answers_rx, Answers answers);

  // Starts the answer task (a runtime::Task on a strand of the calling
  // coroutine's executor: the data runtime in the server) and returns at
  // once. The task ends when every sender of the answers channel is gone.
  boost::asio::awaitable<void> start() const;

  // Empties the store.
  void reset() const;
  const Answers& answers() const { return answers_; }

  // One command: tagged with a fresh id, written, its answer awaited for at
  // most `timeout`. SendFailed or ReceiveTimeout otherwise.
  boost::asio::awaitable<ReadResult> read_with_timeout(const SendCommand& send, Bytes command,
                                                       std::chrono::nanoseconds timeout) const;
  // Every command at once, each with the time-out read_timeout(n); the results
  // in the order of the commands. The commands are written in order, each
  // tagged with a fresh id, before any answer is awaited.
  boost::asio::awaitable<std::vector<ReadResult>> read_all(SendCommand send,
                                                           std::vector<Bytes> commands) const;
  // The same, writing on a copy of the open board connection.
  boost::asio::awaitable<std::vector<ReadResult>> read_all(connection::Connection connection,
                                                           std::vector<Bytes> commands) const;

  std::string debug() const;

 private:
  boost::asio::awaitable<std::vector<ReadResult>> read_each(const SendCommand& send,
                                                            std::vector<Bytes> commands,
                                                            std::chrono::nanoseconds timeout) const;

  runtime::Receiver<Bytes> answers_rx_;
  Answers answers_;
};

// The answer task: files every answer package until the channel is disconnected.
boost::asio::awaitable<void> run_answer_task(runtime::Receiver<Bytes> answers_rx, Answers answers);

}  // namespace zodazive_zu::workers::answers
