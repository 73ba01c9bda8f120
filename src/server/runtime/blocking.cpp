/*
 * Runs each job on its own std::thread and tracks it with a shared done flag and a running count
 * under one mutex. Each thread lowers the count and signals the condition variable when its job
 * ends, so join_for() can wait for zero, join the finished threads and detach the rest.
 */
#include "src/server/runtime/blocking.hpp"

#include "src/base/mutex.hpp"
#include "src/logging/log.hpp"

namespace zodazive_zu::runtime {

void ThreadGroup::spawn(std::move_only_function<void()> job, Event ended) {
  zz::base::MutexLock lock(shared_->mutex);
  // Joins threads that have ended, so the list does not grow with every spawn.
  reap_locked();
  auto done = std::make_shared<bool>(false);
  // Counted before the thread starts, so join_for() can never see zero while it is being launched.
  ++shared_->running;
  try {
    std::thread t(
        [shared = shared_, done, job = std::move(job), ended, anchor = anchor_.lock()]() mutable {
          try {
            job();
          } catch (...) {
            // Jobs report their own failures; nothing may escape a thread.
          }
          // What the job owned is destroyed before done is set, so a joiner never sees it still
          // alive.
          job = nullptr;
          {
            zz::base::MutexLock lock(shared->mutex);
            *done = true;
            --shared->running;
            shared->cv.notify_all();
          }
          ended.set();
          // Last: the runtime the thread posted into may go with it.
          anchor.reset();
        });
    threads_.push_back(Entry{std::move(t), std::move(done)});
  } catch (...) {
    // No thread started: the count is restored and the waiter released before the error
    // propagates.
    --shared_->running;
    ended.set();
    throw;
  }
}

void ThreadGroup::reap_locked() {
  for (auto it = threads_.begin(); it != threads_.end();) {
    if (*it->done) {
      it->thread.join();  // it has finished: this returns at once
      it = threads_.erase(it);
    } else {
      ++it;
    }
  }
}

bool ThreadGroup::join_for(std::chrono::steady_clock::duration limit) {
  zz::base::MutexLock lock(shared_->mutex);
  const bool all = shared_->cv.wait_for(
      lock.native(), limit, [&]() REQUIRES(shared_->mutex) { return shared_->running == 0; });
  reap_locked();
  if (!threads_.empty()) {
    logging::event("zodazive_zu::runtime", logging::Level::Warn,
                   "Dedicated threads still running; leaving them detached",
                   {{"count", std::to_string(threads_.size())}});
    for (auto& e : threads_) e.thread.detach();
    threads_.clear();
  }
  return all;
}

std::size_t ThreadGroup::running() const {
  zz::base::MutexLock lock(shared_->mutex);
  return shared_->running;
}

}  // namespace zodazive_zu::runtime
