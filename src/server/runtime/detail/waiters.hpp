// The one wait primitive of the runtime: a suspended asynchronous operation
// that is completed exactly once, by whichever comes first of
//   - its source delivering (a channel value, a reply, a wake-up):  error_code {}
//   - its deadline passing:                                         error::timed_out
//   - the awaiting coroutine being cancelled:                       error::operation_aborted
//
// A registry (channel, mailbox, event...) parks a Waiter under its own mutex.
// To deliver, it `claim`s the waiter under that mutex (which fails when the
// deadline or a cancellation came first, so the registry keeps its value) and
// calls `complete` after releasing the mutex. The deadline (one queue per
// execution context, see deadlines.hpp) and the cancellation handler call
// `abort`. The handler always runs through the
// executor captured when the operation started (the awaiting coroutine's
// executor), never under a registry's lock:
//   - Delivery::Post: queued to that executor, so the completing thread never
//     runs the awaiting coroutine;
//   - Delivery::Dispatch: run at once on the completing thread when that
//     thread may run the executor's work now (an idle strand of the same
//     io_context), queued otherwise. For hand-offs to short worker loops,
//     where a thread switch would cost more than the work.
// A deadline or a cancellation always queues.
//
// A waiter that ends by its deadline or by cancellation removes itself from
// its registry through the `on_abandon` hook the registry gave it.
//
// Handlers without an executor of their own (the per-operation handlers of a
// parallel group) are refused at compile time: await these operations
// directly, and use the deadline instead of racing a timer.
#pragma once

#include "src/base/mutex.hpp"
#include "src/base/thread_annotations.hpp"
#include "src/server/runtime/detail/deadlines.hpp"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/cancellation_type.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/execution/outstanding_work.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/prefer.hpp>
#include <boost/system/error_code.hpp>

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <tuple>
#include <type_traits>
#include <utility>

namespace zodazive_zu::runtime {

using Clock = std::chrono::steady_clock;
// The deadline of a wait without limit.
inline constexpr Clock::time_point NO_DEADLINE = Clock::time_point::max();

inline Clock::time_point deadline_after(Clock::duration d) {
  const auto now = Clock::now();
  return d >= NO_DEADLINE - now ? NO_DEADLINE : now + d;
}

}  // namespace zodazive_zu::runtime

namespace zodazive_zu::runtime::detail {

namespace asio = boost::asio;

// True when `Handler` names no executor of its own.
template <class Handler, class = void>
struct has_no_executor : std::false_type {};
template <class Handler>
struct has_no_executor<Handler, std::void_t<typename asio::associated_executor<
                                    Handler>::asio_associated_executor_is_unspecialised>>
    : std::true_type {};

enum class Delivery { Post, Dispatch };

template <class... Args>
class Waiter : public Expirable, public std::enable_shared_from_this<Waiter<Args...>> {
 public:
  Waiter() = default;
  Waiter(const Waiter&) = delete;
  Waiter& operator=(const Waiter&) = delete;
  ~Waiter() override {
    if (deadlines_) deadlines_->remove(entry_);
  }

  // Takes the operation over with `args`, which are moved from only when it
  // succeeds. False when the operation has ended already (its deadline passed
  // or it was cancelled): the caller keeps its values. Called under the
  // registry's lock; `complete` follows once that lock is released.
  bool claim(Args&... args) {
    zz::base::MutexLock lock(mutex_);
    if (done_) return false;
    done_ = true;
    if (deadlines_) deadlines_->remove(entry_);
    keep(std::move(args)...);
    return true;
  }

  // Runs the handler with what `claim` took.
  virtual void complete() = 0;

  // `claim` and `complete` at once, for a caller that holds no lock.
  bool deliver(Args&... args) {
    if (!claim(args...)) return false;
    complete();
    return true;
  }

  // Ends the operation with `ec` unless it has ended, then lets its registry
  // forget it.
  void abort(boost::system::error_code ec) {
    {
      zz::base::MutexLock lock(mutex_);
      if (done_) return;
      done_ = true;
      if (deadlines_) deadlines_->remove(entry_);
    }
    fail(ec);
    if (on_abandon_) on_abandon_();
  }

  // The deadline passed.
  void expire() override { abort(asio::error::timed_out); }

  bool done() const {
    zz::base::MutexLock lock(mutex_);
    return done_;
  }

  // Set by the registry before the waiter is published, called once when the
  // waiter ends by its deadline or by cancellation.
  void on_abandon(std::move_only_function<void()> f) { on_abandon_ = std::move(f); }

 protected:
  // Installs the cancellation handler and queues the deadline. Called by the
  // registry before it publishes the waiter (under the registry's lock).
  template <class Slot>
  void arm(Slot slot, const asio::any_io_executor& ex, Clock::time_point deadline) {
    zz::base::MutexLock lock(mutex_);
    if (slot.is_connected()) {
      slot.assign([weak = this->weak_from_this()](asio::cancellation_type type) {
        using asio::cancellation_type;
        if ((type & (cancellation_type::terminal | cancellation_type::partial |
                     cancellation_type::total)) == cancellation_type::none) {
          return;
        }
        if (auto self = weak.lock()) self->abort(asio::error::operation_aborted);
      });
    }
    if (deadline != NO_DEADLINE) {
      deadlines_ = deadline_queue(ex);
      std::weak_ptr<Waiter> self = this->weak_from_this();
      deadlines_->add(deadline, std::move(self), entry_);
    }
  }

  virtual void keep(Args&&... args) = 0;
  virtual void fail(boost::system::error_code ec) = 0;

 private:
  mutable zz::base::Mutex mutex_;
  bool done_ GUARDED_BY(mutex_) = false;
  std::shared_ptr<DeadlineQueue> deadlines_ GUARDED_BY(mutex_);
  DeadlineQueue::Entry entry_;  // read and written under the queue's mutex (deadlines_'s)
  std::move_only_function<void()> on_abandon_;
};

template <class Handler, class... Args>
class HandlerWaiter final : public Waiter<Args...> {
 public:
  explicit HandlerWaiter(Handler&& handler)
      : handler_(std::move(handler)),
        executor_(asio::prefer(asio::get_associated_executor(*handler_),
                               asio::execution::outstanding_work.tracked)) {}

  void start(Clock::time_point deadline, Delivery delivery) {
    delivery_ = delivery;
    this->arm(asio::get_associated_cancellation_slot(*handler_),
              asio::get_associated_executor(*handler_), deadline);
  }

  void complete() override {
    if (!values_) return;
    auto values = std::move(*values_);
    values_.reset();
    run({}, std::move(values), delivery_);
  }

 private:
  void keep(Args&&... args) override { values_.emplace(std::move(args)...); }
  void fail(boost::system::error_code ec) override {
    run(ec, std::tuple<Args...>{}, Delivery::Post);
  }

  void run(boost::system::error_code ec, std::tuple<Args...> values, Delivery delivery) {
    auto ex = std::move(executor_);
    auto call = [h = std::move(*handler_), ec, values = std::move(values)]() mutable {
      std::apply([&](auto&&... v) { std::move(h)(ec, std::move(v)...); }, std::move(values));
    };
    handler_.reset();
    if (delivery == Delivery::Dispatch) {
      asio::dispatch(ex, std::move(call));
    } else {
      asio::post(ex, std::move(call));
    }
  }

  std::optional<Handler> handler_;
  std::decay_t<decltype(asio::prefer(std::declval<asio::associated_executor_t<Handler>>(),
                                     asio::execution::outstanding_work.tracked))>
      executor_;
  Delivery delivery_ = Delivery::Post;
  std::optional<std::tuple<Args...>> values_;
};

// Makes the waiter of one operation from its completion handler. Call
// `start` on the result (under the registry's lock) before publishing it.
template <class... Args, class Handler>
auto make_waiter(Handler&& handler) {
  using H = std::decay_t<Handler>;
  static_assert(!has_no_executor<H>::value,
                "await this operation directly: its completion is delivered on the awaiting "
                "coroutine's executor, and a wait with a deadline needs no racing timer");
  return std::make_shared<HandlerWaiter<H, Args...>>(std::forward<Handler>(handler));
}

// Makes and arms the waiter of one operation that is to wait in `state` (the
// caller holds `state->mutex` and publishes the waiter there), completed
// with `delivery`. When the waiter ends by its deadline or by cancellation,
// `forget(*state, waiter)` runs under that mutex to take it back out.
template <class... Args, class State, class Handler, class Forget>
std::shared_ptr<Waiter<Args...>> park(const std::shared_ptr<State>& state, Handler&& handler,
                                      Clock::time_point deadline, Delivery delivery,
                                      Forget forget) {
  auto w = make_waiter<Args...>(std::forward<Handler>(handler));
  w->on_abandon([weak = std::weak_ptr<State>(state), raw = w.get(), forget = std::move(forget)] {
    if (auto s = weak.lock()) {
      zz::base::MutexLock lock(s->mutex);
      forget(*s, static_cast<Waiter<Args...>*>(raw));
    }
  });
  w->start(deadline, delivery);
  return w;
}

// Completes a handler at once (the condition already held), through its executor.
template <class... Args, class Handler>
void complete_now(Handler&& handler, boost::system::error_code ec, Args... args) {
  using H = std::decay_t<Handler>;
  static_assert(!has_no_executor<H>::value, "await this operation directly");
  auto ex = asio::get_associated_executor(handler);
  asio::post(ex, [h = std::forward<Handler>(handler), ec,
                  values = std::make_tuple(std::move(args)...)]() mutable {
    std::apply([&](auto&&... v) { std::move(h)(ec, std::move(v)...); }, std::move(values));
  });
}

// Starts one wait, completion signature void(error_code, Args...), in the
// registry `state`. Under `state->mutex`, `now(*state, done)` ends the wait at
// once when what it waits for is there: it calls `done(ec, args...)` and
// returns true. Otherwise the waiter is parked with `deadline` and `delivery`
// (see park) and `publish(*state, waiter)` stores it where the registry's
// deliveries look; `forget` takes it back out (see park). The three functions
// are handed to the initiation as its own arguments, so nothing the set-up
// uses belongs to the initiation object: once the waiter is armed, its
// completion may resume the awaiting coroutine on another thread, which frees
// that object.
template <class... Args, class State, class Now, class Publish, class Forget, class Token>
auto async_wait_in(std::shared_ptr<State> state, Clock::time_point deadline, Delivery delivery,
                   Now now, Publish publish, Forget forget, Token&& token) {
  return asio::async_initiate<Token, void(boost::system::error_code, Args...)>(
      [](auto handler, std::shared_ptr<State> state, Clock::time_point deadline, Delivery delivery,
         Now now, Publish publish, Forget forget) {
        zz::base::MutexLock lock(state->mutex);
        auto done = [&handler](boost::system::error_code ec, Args... args) {
          complete_now(std::move(handler), ec, std::move(args)...);
        };
        if (now(*state, done)) return;
        auto w = park<Args...>(state, std::move(handler), deadline, delivery, std::move(forget));
        publish(*state, std::move(w));
      },
      token, std::move(state), deadline, delivery, std::move(now), std::move(publish),
      std::move(forget));
}

}  // namespace zodazive_zu::runtime::detail
