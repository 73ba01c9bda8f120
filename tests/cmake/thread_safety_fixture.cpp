// Uses of guarded members that scripts/clang-check must report, each on a line
// ending in `// unguarded`, and uses it must let pass (every other one).
// tests/cmake/clang_check_test.py checks exactly that; GCC builds it as well.
#include <condition_variable>

#include "src/base/mutex.hpp"
#include "src/base/thread_annotations.hpp"

namespace thread_safety_fixture {

class Counter {
 public:
  void add() {
    zz::base::MutexLock lock(mutex_);
    ++count_;
    cv_.notify_all();
  }
  int read_racy() const { return count_; }  // unguarded
  void add_racy() { ++count_; }             // unguarded
  void add_locked() REQUIRES(mutex_) { ++count_; }
  void add_twice() {
    zz::base::MutexLock lock(mutex_);
    add_locked();
    lock.unlock();
    add_locked();  // unguarded
  }
  void wait_for(int n) {
    zz::base::MutexLock lock(mutex_);
    cv_.wait(lock.native(), [&]() REQUIRES(mutex_) { return count_ >= n; });
    while (count_ < n) cv_.wait(lock.native());
  }
  void wait_unannotated(int n) {
    zz::base::MutexLock lock(mutex_);
    cv_.wait(lock.native(), [&] { return count_ >= n; });  // unguarded
  }

 private:
  mutable zz::base::Mutex mutex_;
  int count_ GUARDED_BY(mutex_) = 0;
  std::condition_variable cv_;
};

// Two mutexes with a lock order: `second` only inside `first`.
class Ordered {
 public:
  void in_order() {
    zz::base::MutexLock a(first_);
    zz::base::MutexLock b(second_);
    ++value_;
  }
  void out_of_order() {
    zz::base::MutexLock b(second_);
    zz::base::MutexLock a(first_);  // unguarded
    ++value_;
  }

 private:
  zz::base::Mutex first_;
  zz::base::Mutex second_ ACQUIRED_AFTER(first_);
  int value_ GUARDED_BY(second_) = 0;
};

}  // namespace thread_safety_fixture
