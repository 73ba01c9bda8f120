// Suspended asynchronous operations parked in a registry (a channel, a
// notification) until the registry completes them or their caller cancels them.
//
// The registry keeps its waiters in a WaiterList guarded by its own mutex. A
// waiter is completed exactly once: whoever removes it from the list under that
// mutex (the registry delivering, or the cancellation handler aborting) owns the
// completion and calls it after releasing the mutex. The completion is posted to
// the waiting operation's executor (see make_completion for handlers without
// one), so it is safe to call from any thread and under no lock.
//
// Cancellation follows Asio's rules: a cancellation handler is installed in the
// operation's slot and stays there after completion (as Asio's own operations
// do); a late call finds its key gone and does nothing.
#pragma once

#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/cancellation_type.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/execution/outstanding_work.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/prefer.hpp>
#include <boost/asio/system_executor.hpp>
#include <boost/system/error_code.hpp>

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <type_traits>
#include <utility>
#include <vector>

namespace zodazive_zu::runtime::detail {

// Completes one waiting operation with (error, args...).
template <class... Args>
using Completion = std::move_only_function<void(boost::system::error_code, Args...)>;

// FIFO list of waiters keyed by a number that is never reused.
template <class... Args>
class WaiterList {
 public:
  std::uint64_t add(Completion<Args...> completion) {
    const std::uint64_t key = next_key_++;
    waiters_.emplace(key, std::move(completion));
    return key;
  }

  std::optional<Completion<Args...>> remove(std::uint64_t key) {
    auto it = waiters_.find(key);
    if (it == waiters_.end()) return std::nullopt;
    Completion<Args...> c = std::move(it->second);
    waiters_.erase(it);
    return c;
  }

  std::optional<Completion<Args...>> pop_front() {
    if (waiters_.empty()) return std::nullopt;
    return remove(waiters_.begin()->first);
  }

  std::vector<Completion<Args...>> take_all() {
    std::vector<Completion<Args...>> all;
    all.reserve(waiters_.size());
    for (auto& [key, c] : waiters_) all.push_back(std::move(c));
    waiters_.clear();
    return all;
  }

  bool empty() const { return waiters_.empty(); }
  std::size_t size() const { return waiters_.size(); }

 private:
  std::uint64_t next_key_ = 0;
  std::map<std::uint64_t, Completion<Args...>> waiters_;
};

// True when `Handler` names no executor of its own (as the per-operation
// handlers of a parallel group do).
template <class Handler, class = void>
struct has_no_executor : std::false_type {};
template <class Handler>
struct has_no_executor<
    Handler, std::void_t<typename boost::asio::associated_executor<
                 Handler>::asio_associated_executor_is_unspecialised>> : std::true_type {};

// Wraps `handler` into a completion that posts the call to the handler's
// executor and keeps that executor's work count up while the operation waits.
// A handler without an executor of its own (a parallel group's per-operation
// handler) is called on the completing thread, outside any lock: the group
// then dispatches its own completion to the awaiting coroutine's executor.
// Posting it to the system executor instead would let it run after the
// coroutine's io_context is gone.
template <class... Args, class Handler>
Completion<Args...> make_completion(Handler&& handler) {
  if constexpr (has_no_executor<std::decay_t<Handler>>::value) {
    return [h = std::forward<Handler>(handler)](boost::system::error_code ec,
                                                Args... args) mutable {
      std::move(h)(ec, std::move(args)...);
    };
  } else {
    auto ex = boost::asio::prefer(
        boost::asio::get_associated_executor(handler, boost::asio::system_executor()),
        boost::asio::execution::outstanding_work.tracked);
    return [h = std::forward<Handler>(handler), ex = std::move(ex)](
               boost::system::error_code ec, Args... args) mutable {
      boost::asio::post(ex, [h = std::move(h), ec, ... a = std::move(args)]() mutable {
        std::move(h)(ec, std::move(a)...);
      });
    };
  }
}

// Parks `handler` in `owner->*list` (the caller holds `owner->mutex`) and, when
// the handler has a connected cancellation slot, installs a handler that takes
// the waiter back out and completes it with operation_aborted and
// default-constructed arguments.
template <class... Args, class Owner, class Handler>
void park(const std::shared_ptr<Owner>& owner, WaiterList<Args...> Owner::*list,
          Handler&& handler) {
  auto slot = boost::asio::get_associated_cancellation_slot(handler);
  const std::uint64_t key =
      ((*owner).*list).add(make_completion<Args...>(std::forward<Handler>(handler)));
  if (slot.is_connected()) {
    slot.assign([weak = std::weak_ptr<Owner>(owner), list, key](boost::asio::cancellation_type type) {
      using boost::asio::cancellation_type;
      if ((type & (cancellation_type::terminal | cancellation_type::partial |
                   cancellation_type::total)) == cancellation_type::none) {
        return;
      }
      auto o = weak.lock();
      if (!o) return;
      std::optional<Completion<Args...>> c;
      {
        std::lock_guard lock(o->mutex);
        c = ((*o).*list).remove(key);
      }
      if (c) (*c)(boost::asio::error::operation_aborted, Args{}...);
    });
  }
}

// Completes without parking (the condition already holds).
template <class... Args, class Handler>
void complete_now(Handler&& handler, boost::system::error_code ec, Args... args) {
  make_completion<Args...>(std::forward<Handler>(handler))(ec, std::move(args)...);
}

}  // namespace zodazive_zu::runtime::detail
