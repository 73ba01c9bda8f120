// A step of a worker where a test may act.
//
// `set` installs a function (an empty one unsets it) that `run` calls from
// then on, on whatever thread reaches the step. None is set in the server,
// where `run` costs one atomic load, so a hook may sit on the data path.
//
//   TestHook before_receive;            // at namespace scope, beside the step
//   before_receive.run();               // the step
//   before_receive.set([&] { ... });    // a test, through a *_for_tests call
#pragma once

#include "src/base/mutex.hpp"
#include "src/base/thread_annotations.hpp"

#include <atomic>
#include <functional>
#include <utility>

namespace zodazive_zu::workers {

class TestHook {
 public:
  void set(std::function<void()> hook) {
    zz::base::MutexLock lock(mutex_);
    set_.store(static_cast<bool>(hook), std::memory_order_release);
    hook_ = std::move(hook);
  }

  void run() {
    if (!set_.load(std::memory_order_acquire)) return;
    std::function<void()> hook;
    {
      zz::base::MutexLock lock(mutex_);
      hook = hook_;
    }
    if (hook) hook();
  }

 private:
  zz::base::Mutex mutex_;
  std::function<void()> hook_ GUARDED_BY(mutex_);
  std::atomic<bool> set_{false};  // a hook is set: run looks it up
};

}  // namespace zodazive_zu::workers
