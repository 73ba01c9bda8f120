// A mutex that Clang's thread-safety analysis knows as a capability, and its
// scoped lock.
//
//   mutable zz::base::Mutex mutex_;
//   int count_ GUARDED_BY(mutex_) = 0;
//   void add() { zz::base::MutexLock lock(mutex_); ++count_; }
//
// A condition variable waits on the lock's std::unique_lock:
//
//   zz::base::MutexLock lock(mutex_);
//   while (!ready_) cv_.wait(lock.native());
//
// (the analysis sees the mutex held across the wait, as it is on return; a
// predicate lambda would be analysed on its own, without the lock).
#pragma once

#include <mutex>
#include <shared_mutex>

#include "src/base/thread_annotations.hpp"

namespace zz::base {

class CAPABILITY("mutex") Mutex {
 public:
  Mutex() = default;
  Mutex(const Mutex&) = delete;
  Mutex& operator=(const Mutex&) = delete;

  void lock() ACQUIRE() { mutex_.lock(); }
  void unlock() RELEASE() { mutex_.unlock(); }
  bool try_lock() TRY_ACQUIRE(true) { return mutex_.try_lock(); }

  // Tells the analysis that the caller holds this mutex (nothing is checked
  // at run time): for a callback that a function holding it calls through a
  // template, which the analysis cannot follow.
  void assert_held() const ASSERT_CAPABILITY(this) {}

  // The std::mutex itself, for std::unique_lock and condition variables.
  std::mutex& native() RETURN_CAPABILITY(this) { return mutex_; }

 private:
  std::mutex mutex_;
};

// Holds `mutex` from construction to destruction (or to `unlock`).
class SCOPED_CAPABILITY MutexLock {
 public:
  explicit MutexLock(Mutex& mutex) ACQUIRE(mutex) : lock_(mutex.native()) {}
  ~MutexLock() RELEASE() = default;
  MutexLock(const MutexLock&) = delete;
  MutexLock& operator=(const MutexLock&) = delete;

  // Lets the mutex go before the end of the scope, and takes it again.
  void unlock() RELEASE() { lock_.unlock(); }
  void lock() ACQUIRE() { lock_.lock(); }

  // The std::unique_lock, for std::condition_variable::wait and its kin.
  std::unique_lock<std::mutex>& native() { return lock_; }

 private:
  std::unique_lock<std::mutex> lock_;
};

// A reader-writer mutex: many readers (SharedLock) or one writer
// (ExclusiveLock).
class CAPABILITY("mutex") SharedMutex {
 public:
  SharedMutex() = default;
  SharedMutex(const SharedMutex&) = delete;
  SharedMutex& operator=(const SharedMutex&) = delete;

  void lock() ACQUIRE() { mutex_.lock(); }
  void unlock() RELEASE() { mutex_.unlock(); }
  void lock_shared() ACQUIRE_SHARED() { mutex_.lock_shared(); }
  void unlock_shared() RELEASE_SHARED() { mutex_.unlock_shared(); }

  std::shared_mutex& native() RETURN_CAPABILITY(this) { return mutex_; }

 private:
  std::shared_mutex mutex_;
};

// Holds `mutex` alone from construction to destruction.
class SCOPED_CAPABILITY ExclusiveLock {
 public:
  explicit ExclusiveLock(SharedMutex& mutex) ACQUIRE(mutex) : lock_(mutex.native()) {}
  ~ExclusiveLock() RELEASE() = default;
  ExclusiveLock(const ExclusiveLock&) = delete;
  ExclusiveLock& operator=(const ExclusiveLock&) = delete;

 private:
  std::unique_lock<std::shared_mutex> lock_;
};

// Holds `mutex` shared with other readers from construction to destruction.
class SCOPED_CAPABILITY SharedLock {
 public:
  explicit SharedLock(SharedMutex& mutex) ACQUIRE_SHARED(mutex) : lock_(mutex.native()) {}
  ~SharedLock() RELEASE_GENERIC() = default;
  SharedLock(const SharedLock&) = delete;
  SharedLock& operator=(const SharedLock&) = delete;

 private:
  std::shared_lock<std::shared_mutex> lock_;
};

}  // namespace zz::base
