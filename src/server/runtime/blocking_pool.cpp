#include "src/server/runtime/blocking_pool.hpp"

#include "src/base/mutex.hpp"
#include "src/base/thread_annotations.hpp"
#include "src/logging/log.hpp"

#include <pthread.h>

#include <condition_variable>
#include <deque>
#include <string>
#include <system_error>
#include <thread>

namespace zodazive_zu::runtime {

struct BlockingPool::State {
  explicit State(BlockingPoolOptions o) : options(o) {}
  const BlockingPoolOptions options;
  mutable zz::base::Mutex mutex;
  std::condition_variable work;   // a job was queued, or the pool stopped
  std::condition_variable ended;  // a thread ended
  std::deque<std::move_only_function<void()>> queue GUARDED_BY(mutex);
  std::size_t threads GUARDED_BY(mutex) = 0;   // counted from before their start
  std::size_t starting GUARDED_BY(mutex) = 0;  // counted, not yet looking for a job
  std::size_t idle GUARDED_BY(mutex) = 0;
  bool stopped GUARDED_BY(mutex) = false;
  std::shared_ptr<const void> keep GUARDED_BY(mutex);  // released by the last thread
};

namespace {

constexpr std::string_view TARGET = "zodazive_zu::runtime";
// How long the destructor waits for the threads when nobody joined them.
constexpr auto END_TIMEOUT = std::chrono::seconds(5);

// Runs one job and destroys it, on the calling thread and without the pool's
// lock (destroying a job may post another).
void run_one(std::move_only_function<void()> job) {
  try {
    job();
  } catch (const std::exception& e) {
    // Jobs report their own failures; one that escapes is logged, and the
    // thread stays in the pool.
    logging::event(TARGET, logging::Level::Error, "Blocking job ended with an exception",
                   {{"error", e.what()}});
  } catch (...) {
    logging::event(TARGET, logging::Level::Error, "Blocking job ended with an exception",
                   {{"error", "unknown"}});
  }
}

}  // namespace

BlockingPool::BlockingPool(BlockingPoolOptions options) : state_(std::make_shared<State>(options)) {
  for (std::size_t i = 0; i < options.idle_threads; ++i) {
    {
      zz::base::MutexLock lock(state_->mutex);
      ++state_->threads;
      ++state_->starting;
    }
    try {
      std::thread([state = state_] { run_thread(state); }).detach();
    } catch (...) {
      {
        zz::base::MutexLock lock(state_->mutex);
        --state_->threads;
        --state_->starting;
      }
      stop();
      join_for(END_TIMEOUT);
      throw;
    }
  }
}

BlockingPool::~BlockingPool() {
  stop();
  join_for(END_TIMEOUT);
  // The jobs that never ran are destroyed here, outside the lock: a
  // destroyed job may post again (it is queued, and destroyed in turn).
  for (;;) {
    std::deque<std::move_only_function<void()>> dropped;
    {
      zz::base::MutexLock lock(state_->mutex);
      dropped.swap(state_->queue);
    }
    if (dropped.empty()) break;
  }
}

void BlockingPool::post(std::move_only_function<void()> job) const {
  {
    zz::base::MutexLock lock(state_->mutex);
    state_->queue.push_back(std::move(job));
    if (state_->stopped) return;
    // Each queued job has an idle thread (or one about to look for a job)
    // of its own, or a thread is started for it.
    if (state_->queue.size() <= state_->idle + state_->starting ||
        state_->threads >= state_->options.max_threads) {
      state_->work.notify_one();
      return;
    }
    ++state_->threads;
    ++state_->starting;
  }
  try {
    std::thread([state = state_] { run_thread(state); }).detach();
  } catch (const std::system_error& e) {
    {
      zz::base::MutexLock lock(state_->mutex);
      --state_->threads;
      --state_->starting;
      state_->ended.notify_all();
    }
    // The job stays queued for the first thread that is free.
    logging::event(TARGET, logging::Level::Warn,
                   "Could not start a blocking pool thread; the job waits for a free one",
                   {{"error", e.what()}});
  }
}

void BlockingPool::run_thread(std::shared_ptr<State> state) {
  ::pthread_setname_np(::pthread_self(), "zz-blocking");
  std::shared_ptr<const void> keep;
  {
    zz::base::MutexLock lock(state->mutex);
    --state->starting;
    const auto has_work = [&]() REQUIRES(state->mutex) {
      return state->stopped || !state->queue.empty();
    };
    while (!state->stopped) {
      if (!state->queue.empty()) {
        auto job = std::move(state->queue.front());
        state->queue.pop_front();
        lock.unlock();
        run_one(std::move(job));
        lock.lock();
        continue;
      }
      // Threads beyond those kept wait with a time-out, only to end; the
      // kept ones are woken by work alone.
      ++state->idle;
      bool woken = true;
      if (state->threads > state->options.idle_threads) {
        woken = state->work.wait_for(lock.native(), state->options.idle_timeout, has_work);
      } else {
        state->work.wait(lock.native(), has_work);
      }
      --state->idle;
      if (!woken && state->threads > state->options.idle_threads) break;
    }
    --state->threads;
    if (state->threads == 0) keep = std::move(state->keep);
    state->ended.notify_all();
  }
  // Last: what the jobs posted into may go with it (and this pool with it).
  keep.reset();
}

void BlockingPool::stop() {
  zz::base::MutexLock lock(state_->mutex);
  state_->stopped = true;
  state_->work.notify_all();
}

bool BlockingPool::join_for(std::chrono::steady_clock::duration limit,
                            std::shared_ptr<const void> keep) {
  std::size_t left = 0;
  {
    zz::base::MutexLock lock(state_->mutex);
    if (state_->ended.wait_for(lock.native(), limit,
                               [&]() REQUIRES(state_->mutex) { return state_->threads == 0; })) {
      return true;
    }
    left = state_->threads;
    if (keep) state_->keep = std::move(keep);
  }
  logging::event(TARGET, logging::Level::Warn,
                 "Blocking pool threads still running; leaving them to end by themselves",
                 {{"count", std::to_string(left)}});
  return false;
}

std::size_t BlockingPool::threads() const {
  zz::base::MutexLock lock(state_->mutex);
  return state_->threads;
}

std::size_t BlockingPool::idle() const {
  zz::base::MutexLock lock(state_->mutex);
  return state_->idle;
}

}  // namespace zodazive_zu::runtime
