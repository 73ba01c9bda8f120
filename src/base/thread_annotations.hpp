// What a mutex guards, written on the declarations, after Clang's thread
// safety annotations:
//
//   mutable zz::base::Mutex mutex_;                    // src/base/mutex.hpp
//   std::deque<Line> queue_ GUARDED_BY(mutex_);        // read and written under mutex_
//   std::unique_ptr<Dir> dir_ PT_GUARDED_BY(mutex_);   // the pointee is, the pointer is not
//   void drain_locked() REQUIRES(mutex_);              // the caller holds mutex_
//   void flush() EXCLUDES(mutex_);                     // takes mutex_ itself
//   zz::base::Mutex map_mutex ACQUIRED_AFTER(shard_mutex);  // lock order
//
// Under Clang they expand to Clang's attributes, under GCC (the build's
// compiler) to nothing. scripts/clang-check compiles every unit with clang and
// -Wthread-safety, which checks them against the code: the mutexes they name
// are zz::base::Mutex, a capability, taken through zz::base::MutexLock. A
// member marked GUARDED_BY is read and written only with that mutex held (its
// constructor and destructor aside, which run alone); a function marked
// REQUIRES is only called with it held. What a mutex serialises without
// guarding a member (one device lookup at a time) stays a comment beside it.
#pragma once

#if defined(__clang__)
#define ZZ_THREAD_ANNOTATION(x) __attribute__((x))
#else
#define ZZ_THREAD_ANNOTATION(x)
#endif

#define GUARDED_BY(x) ZZ_THREAD_ANNOTATION(guarded_by(x))
#define PT_GUARDED_BY(x) ZZ_THREAD_ANNOTATION(pt_guarded_by(x))
#define ACQUIRED_BEFORE(...) ZZ_THREAD_ANNOTATION(acquired_before(__VA_ARGS__))
#define ACQUIRED_AFTER(...) ZZ_THREAD_ANNOTATION(acquired_after(__VA_ARGS__))
#define REQUIRES(...) ZZ_THREAD_ANNOTATION(requires_capability(__VA_ARGS__))
#define REQUIRES_SHARED(...) ZZ_THREAD_ANNOTATION(requires_shared_capability(__VA_ARGS__))
#define EXCLUDES(...) ZZ_THREAD_ANNOTATION(locks_excluded(__VA_ARGS__))
#define CAPABILITY(x) ZZ_THREAD_ANNOTATION(capability(x))
#define SCOPED_CAPABILITY ZZ_THREAD_ANNOTATION(scoped_lockable)
#define ACQUIRE(...) ZZ_THREAD_ANNOTATION(acquire_capability(__VA_ARGS__))
#define RELEASE(...) ZZ_THREAD_ANNOTATION(release_capability(__VA_ARGS__))
#define ACQUIRE_SHARED(...) ZZ_THREAD_ANNOTATION(acquire_shared_capability(__VA_ARGS__))
#define RELEASE_SHARED(...) ZZ_THREAD_ANNOTATION(release_shared_capability(__VA_ARGS__))
#define RELEASE_GENERIC(...) ZZ_THREAD_ANNOTATION(release_generic_capability(__VA_ARGS__))
#define TRY_ACQUIRE(...) ZZ_THREAD_ANNOTATION(try_acquire_capability(__VA_ARGS__))
#define ASSERT_CAPABILITY(x) ZZ_THREAD_ANNOTATION(assert_capability(x))
#define RETURN_CAPABILITY(x) ZZ_THREAD_ANNOTATION(lock_returned(x))
#define NO_THREAD_SAFETY_ANALYSIS ZZ_THREAD_ANNOTATION(no_thread_safety_analysis)
