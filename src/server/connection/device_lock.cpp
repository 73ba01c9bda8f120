#include "src/server/connection/device_lock.hpp"

#include <boost/asio/append.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <variant>

#include "src/base/mutex.hpp"
#include "src/base/thread_annotations.hpp"

namespace asio = boost::asio;

namespace zodazive_zu::connection {

namespace {
struct BlockedThread {
  std::condition_variable cv;
  bool granted = false;  // read and written under DeviceLock::State::mutex
};
}  // namespace

// A queued coroutine: called once with the Guard it was granted.
struct AsyncWaiter {
  virtual ~AsyncWaiter() = default;
  virtual void grant(DeviceLock::Guard guard) = 0;
};

struct DeviceLock::State : std::enable_shared_from_this<DeviceLock::State> {
  zz::base::Mutex mutex;
  bool locked GUARDED_BY(mutex) = false;
  std::deque<std::variant<BlockedThread*, std::unique_ptr<AsyncWaiter>>> waiters GUARDED_BY(mutex);

  // Called with `mutex` held by the releasing holder (in `lk`): hands the
  // lock over to the first waiter, or frees it. Unlocks `lk` before it grants
  // the lock to a coroutine. (Releasing on one path only is more than the
  // analysis can follow: it is off inside, and the callers' REQUIRES holds.)
  void release(zz::base::MutexLock& lk) REQUIRES(mutex) NO_THREAD_SAFETY_ANALYSIS {
    if (waiters.empty()) {
      locked = false;
      return;
    }
    auto next = std::move(waiters.front());
    waiters.pop_front();
    if (auto* thread = std::get_if<BlockedThread*>(&next)) {
      (*thread)->granted = true;
      (*thread)->cv.notify_one();
      return;
    }
    auto waiter = std::move(std::get<std::unique_ptr<AsyncWaiter>>(next));
    lk.unlock();
    // The lock stays taken; the Guard carries it to the coroutine.
    waiter->grant(Guard(shared_from_this()));
  }
};

void DeviceLock::Guard::reset() {
  if (!state_) return;
  auto state = std::move(state_);
  zz::base::MutexLock lk(state->mutex);
  state->release(lk);
}

DeviceLock::DeviceLock() : state_(std::make_shared<State>()) {}

DeviceLock::Guard DeviceLock::lock() const {
  zz::base::MutexLock lk(state_->mutex);
  if (!state_->locked) {
    state_->locked = true;
    return Guard(state_);
  }
  BlockedThread me;
  state_->waiters.emplace_back(&me);
  me.cv.wait(lk.native(), [&] { return me.granted; });
  return Guard(state_);
}

std::optional<DeviceLock::Guard> DeviceLock::try_lock() const {
  zz::base::MutexLock lk(state_->mutex);
  if (state_->locked) return std::nullopt;
  state_->locked = true;
  return Guard(state_);
}

asio::awaitable<DeviceLock::Guard> DeviceLock::async_lock() const {
  return asio::async_initiate<decltype(asio::use_awaitable), void(Guard)>(
      [state = state_](auto handler) {
        using Handler = decltype(handler);
        struct Waiter final : AsyncWaiter {
          explicit Waiter(Handler h) : handler(std::move(h)) {}
          void grant(Guard guard) override {
            auto ex = asio::get_associated_executor(handler);
            asio::post(ex, asio::append(std::move(handler), std::move(guard)));
          }
          Handler handler;
        };
        zz::base::MutexLock lk(state->mutex);
        if (!state->locked) {
          // Free: granted at once (through the handler's executor, never inline).
          state->locked = true;
          lk.unlock();
          Waiter(std::move(handler)).grant(Guard(state));
          return;
        }
        state->waiters.emplace_back(std::make_unique<Waiter>(std::move(handler)));
      },
      asio::use_awaitable);
}

}  // namespace zodazive_zu::connection
