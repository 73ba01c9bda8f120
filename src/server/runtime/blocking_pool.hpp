// The blocking pool: the threads that run blocking work (file system calls,
// device calls, the debug information's pause) for the runtime.
//
//   runtime::BlockingPool pool;                         // 8 threads kept, up to 512
//   runtime::BlockingExecutor blocking(pool.get_executor());
//   co_await runtime::run_blocking(blocking, std::move(job));
//   ...
//   pool.stop();                                        // no job starts any more
//   pool.join_for(std::chrono::seconds(5), anchor);     // bounded; the rest is left detached
//
// A job never waits for another one to end: when no thread is idle, a thread
// is started for it, up to `max_threads` (a bound that normal use does not
// reach; beyond it jobs queue for the first free thread). A thread idle for
// `idle_timeout` ends, until `idle_threads` are left; those wait for work
// without a time-out, so an idle pool wakes nobody. The threads are named
// `zz-blocking` and never take the Python interpreter lock.
//
// It is an Asio execution context: its executor posts (blocking.never) and
// goes wherever Asio takes an executor (`any_io_executor`, co_spawn, post).
// After `stop`, a job posted or still queued never runs; it is destroyed
// with the pool (a run_blocking job then reports BlockingJobDropped).
#pragma once

#include <boost/asio/execution.hpp>
#include <boost/asio/execution_context.hpp>

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <utility>

namespace zodazive_zu::runtime {

struct BlockingPoolOptions {
  std::size_t idle_threads = 8;  // started at once and kept while idle
  std::size_t max_threads = 512;
  std::chrono::steady_clock::duration idle_timeout = std::chrono::seconds(5);
};

class BlockingPool : public boost::asio::execution_context {
 public:
  template <bool Tracked>
  class basic_executor_type;
  using executor_type = basic_executor_type<false>;

  // Starts `idle_threads` threads; throws std::system_error when it cannot.
  explicit BlockingPool(BlockingPoolOptions options = {});
  BlockingPool(const BlockingPool&) = delete;
  BlockingPool& operator=(const BlockingPool&) = delete;
  // Stops, waits (bounded) for the threads and destroys the jobs never run.
  ~BlockingPool();

  executor_type get_executor() noexcept;

  // No job starts from now on; each thread ends after its current job.
  void stop();
  // Waits at most `limit` for every thread to end: called after `stop` (the
  // kept threads end only then). Threads still running a job are left to end
  // by themselves, logged; the last of them holds `keep` (what its job posts
  // into) until it has ended. True when all had ended.
  bool join_for(std::chrono::steady_clock::duration limit, std::shared_ptr<const void> keep = {});

  std::size_t threads() const;  // alive, idle or running a job
  std::size_t idle() const;     // waiting for a job

 private:
  struct State;
  void post(std::move_only_function<void()> job) const;
  static void run_thread(std::shared_ptr<State> state);

  std::shared_ptr<State> state_;
};

// The pool's executor. The pool runs until stopped whatever work is
// outstanding, so a tracked executor differs from an untracked one only in
// what it answers to the query.
template <bool Tracked>
class BlockingPool::basic_executor_type {
 public:
  basic_executor_type(const basic_executor_type&) noexcept = default;
  basic_executor_type(basic_executor_type&&) noexcept = default;
  basic_executor_type& operator=(const basic_executor_type&) noexcept = default;
  basic_executor_type& operator=(basic_executor_type&&) noexcept = default;

  BlockingPool& query(boost::asio::execution::context_t) const noexcept { return *pool_; }
  static constexpr boost::asio::execution::blocking_t query(
      boost::asio::execution::blocking_t) noexcept {
    return boost::asio::execution::blocking.never;
  }
  static constexpr boost::asio::execution::relationship_t query(
      boost::asio::execution::relationship_t) noexcept {
    return boost::asio::execution::relationship.fork;
  }
  static constexpr boost::asio::execution::outstanding_work_t query(
      boost::asio::execution::outstanding_work_t) noexcept {
    if constexpr (Tracked) {
      return boost::asio::execution::outstanding_work.tracked;
    } else {
      return boost::asio::execution::outstanding_work.untracked;
    }
  }
  static constexpr boost::asio::execution::mapping_t query(
      boost::asio::execution::mapping_t) noexcept {
    return boost::asio::execution::mapping.thread;
  }
  std::allocator<void> query(boost::asio::execution::allocator_t<void>) const noexcept {
    return {};
  }

  basic_executor_type require(boost::asio::execution::blocking_t::never_t) const noexcept {
    return *this;
  }
  basic_executor_type<true> require(
      boost::asio::execution::outstanding_work_t::tracked_t) const noexcept {
    return basic_executor_type<true>(pool_);
  }
  basic_executor_type<false> require(
      boost::asio::execution::outstanding_work_t::untracked_t) const noexcept {
    return basic_executor_type<false>(pool_);
  }

  // Queues `f` for a thread of the pool (one is started when none is idle).
  template <class F>
  void execute(F&& f) const {
    pool_->post(std::move_only_function<void()>(std::forward<F>(f)));
  }

  friend bool operator==(const basic_executor_type& a, const basic_executor_type& b) noexcept {
    return a.pool_ == b.pool_;
  }
  friend bool operator!=(const basic_executor_type& a, const basic_executor_type& b) noexcept {
    return a.pool_ != b.pool_;
  }

 private:
  friend class BlockingPool;
  template <bool>
  friend class basic_executor_type;
  explicit basic_executor_type(BlockingPool* pool) noexcept : pool_(pool) {}

  BlockingPool* pool_;
};

inline BlockingPool::executor_type BlockingPool::get_executor() noexcept {
  return executor_type(this);
}

}  // namespace zodazive_zu::runtime
