// The deadlines of the waits of one execution context, kept in one queue
// served by one thread of its own.
//
// A wait with a deadline registers itself here instead of arming a timer of
// its own: setting up and cancelling a timer per wait costs a timer update
// and, on a multi-threaded io_context, a wake-up of another thread to run the
// cancelled handler. Here a wait that ends otherwise only takes its entry out
// of the queue; nobody is woken. The deadline thread sleeps until the earliest
// deadline and is woken only when a wait with an earlier deadline than that
// one registers, so a steady stream of waits with the same time-out wakes it
// about once per time-out.
//
// When a deadline passes, the thread calls `expire()` on the wait (which
// completes it through its own executor: the thread never runs a handler).
// The queue belongs to a service of the execution context; the thread is
// stopped and joined when the context shuts down. A pending wait keeps the
// context busy by its own tracked work, not by the queue.
#pragma once

#include "src/base/mutex.hpp"
#include "src/base/thread_annotations.hpp"

#include <boost/asio/execution/context.hpp>
#include <boost/asio/execution_context.hpp>
#include <boost/asio/query.hpp>

#include <chrono>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>
#include <vector>

#include <pthread.h>

namespace zodazive_zu::runtime::detail {

// A wait that a deadline can end.
class Expirable {
 public:
  virtual ~Expirable() = default;
  virtual void expire() = 0;
};

class DeadlineQueue {
 public:
  using Clock = std::chrono::steady_clock;

 private:
  struct Slot;
  using Entries = std::multimap<Clock::time_point, Slot>;

 public:
  // Where one wait sits in the queue. Owned by the wait, read and written
  // under the queue's mutex only.
  struct Entry {
    Entries::iterator it;
    bool queued = false;
  };

  DeadlineQueue() = default;
  DeadlineQueue(const DeadlineQueue&) = delete;
  DeadlineQueue& operator=(const DeadlineQueue&) = delete;
  ~DeadlineQueue() { stop(); }

  // Queues `wait` to expire at `deadline`; `entry` (owned by the wait)
  // remembers where, for `remove`.
  void add(Clock::time_point deadline, std::weak_ptr<Expirable> wait, Entry& entry) {
    bool wake = false;
    {
      zz::base::MutexLock lock(mutex_);
      if (stopping_) return;
      entry.it = entries_.emplace(deadline, Slot{std::move(wait), &entry});
      entry.queued = true;
      if (!thread_.joinable()) {
        thread_ = std::thread([this] { run(); });
        ::pthread_setname_np(thread_.native_handle(), "zz-deadlines");
      }
      // The thread sleeps until `target_` (or without limit when it is
      // unset): only an earlier deadline needs to wake it.
      if (!target_ || deadline < *target_) {
        target_ = deadline;
        wake = true;
      }
    }
    if (wake) changed_.notify_one();
  }

  // Takes the wait of `entry` out of the queue, if it is still there.
  void remove(Entry& entry) {
    zz::base::MutexLock lock(mutex_);
    if (!entry.queued) return;
    entries_.erase(entry.it);
    entry.queued = false;
  }

  std::size_t size() const {
    zz::base::MutexLock lock(mutex_);
    return entries_.size();
  }

  // Ends the thread; the waits still queued never expire.
  void stop() {
    {
      zz::base::MutexLock lock(mutex_);
      stopping_ = true;
    }
    changed_.notify_one();
    if (thread_.joinable() && thread_.get_id() != std::this_thread::get_id()) thread_.join();
  }

 private:
  struct Slot {
    std::weak_ptr<Expirable> wait;
    Entry* entry;
  };

  void run() {
    zz::base::MutexLock lock(mutex_);
    for (;;) {
      if (stopping_) return;
      if (target_) {
        changed_.wait_until(lock.native(), *target_);
      } else {
        changed_.wait(lock.native());
      }
      if (stopping_) return;
      const auto now = Clock::now();
      std::vector<std::shared_ptr<Expirable>> due;
      for (auto it = entries_.begin(); it != entries_.end() && it->first <= now;) {
        // A wait that is being destroyed has nothing left to end; its entry
        // stays valid until its destructor has been through `remove`, which
        // waits for this mutex.
        it->second.entry->queued = false;
        if (auto w = it->second.wait.lock()) due.push_back(std::move(w));
        it = entries_.erase(it);
      }
      if (entries_.empty()) {
        target_.reset();
      } else {
        target_ = entries_.begin()->first;
      }
      if (due.empty()) continue;
      lock.unlock();
      for (auto& w : due) w->expire();
      due.clear();  // a wait may be freed here: not under the mutex
      lock.lock();
    }
  }

  mutable zz::base::Mutex mutex_;
  std::condition_variable changed_;
  Entries entries_ GUARDED_BY(mutex_);
  std::optional<Clock::time_point> target_ GUARDED_BY(mutex_);
  bool stopping_ GUARDED_BY(mutex_) = false;
  // Started under mutex_, and never once stopping_ is set: stop() joins it
  // after setting that flag, without the lock.
  std::thread thread_;
};

// The deadline queue of one execution context.
class DeadlineService : public boost::asio::execution_context::service {
 public:
  inline static boost::asio::execution_context::id id;

  explicit DeadlineService(boost::asio::execution_context& context)
      : boost::asio::execution_context::service(context),
        queue_(std::make_shared<DeadlineQueue>()) {}

  const std::shared_ptr<DeadlineQueue>& queue() const { return queue_; }

 private:
  void shutdown() override { queue_->stop(); }

  std::shared_ptr<DeadlineQueue> queue_;
};

// The deadline queue of the context `executor` belongs to.
template <class Executor>
std::shared_ptr<DeadlineQueue> deadline_queue(const Executor& executor) {
  auto& context = boost::asio::query(executor, boost::asio::execution::context);
  return boost::asio::use_service<DeadlineService>(context).queue();
}

}  // namespace zodazive_zu::runtime::detail
