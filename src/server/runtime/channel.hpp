// Multi-producer, multi-consumer channel for the server's tasks and threads.
//
//   auto [tx, rx] = runtime::channel<std::vector<std::uint8_t>>();
//   tx.send(bytes);                          // never waits; fails when no receiver is left
//   std::optional<T> v = co_await rx.receive();   // std::nullopt: every sender is gone
//   auto r = co_await rx.receive_until(deadline); // or ReceiveError::Timeout
//
// Both ends are copyable handles; each message is taken by exactly one receiver.
// The channel is disconnected for receivers when the last Sender is dropped
// (queued messages can still be taken) and for senders when the last Receiver is
// dropped. By default it is unbounded; a capacity makes `send` fail with Full.
// A channel made by `byte_bounded_channel` is bounded by the bytes its queued
// values hold instead (what `weigh` says of each): a send that would take them
// past the bound fails with Full. A value that weighs nothing, and a value
// sent while nothing is queued, always fit, so a marker always goes through
// and a value larger than the bound is not refused for ever. `send_past_bound`
// queues a value whatever the bytes queued (a value that another bound held).
//
// A value is handed to a waiting receive only if that receive has not ended
// by its deadline or by cancellation; otherwise it goes to the next waiting
// receive or into the queue. So a timed or cancelled receive never loses a
// value. Receives wait in arrival order.
//
// A coroutine that serves this channel beside other sources registers a
// Wakeup with `watch` (see wakeup.hpp): it is raised whenever a value is
// queued and when the last sender goes.
//
// The keep-alive channel (`keep_alive_channel`) is a channel of capacity 1 that
// never carries a value: its holder of the only Sender drops it to tell the
// holder of the Receiver to stop; the latter polls `is_disconnected()`.
#pragma once

#include "src/base/mutex.hpp"
#include "src/base/result.hpp"
#include "src/base/thread_annotations.hpp"
#include "src/server/runtime/detail/counted_end.hpp"
#include "src/server/runtime/detail/waiters.hpp"
#include "src/server/runtime/wakeup.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <deque>
#include <expected>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace zodazive_zu::runtime {

using zz::base::Result;

inline constexpr std::size_t UNBOUNDED = std::numeric_limits<std::size_t>::max();
using detail::Delivery;

enum class TryReceiveError { Empty, Disconnected };
enum class ReceiveError { Timeout, Disconnected };

// A failed send gives the value back.
template <class T>
struct SendError {
  enum class Kind { Full, Disconnected } kind;
  T value;
};

template <class T>
class Sender;
template <class T>
class Receiver;

namespace detail {

template <class T>
struct ChannelState {
  ChannelState(std::size_t cap, Delivery d) : capacity(cap), delivery(d) {}

  zz::base::Mutex mutex;
  std::deque<T> queue GUARDED_BY(mutex);
  std::size_t capacity;
  // The byte bound: what the queued values weigh, and at most how much.
  // `weigh` and `byte_bound` are set before the ends are handed out.
  std::size_t (*weigh)(const T&) = nullptr;
  std::size_t byte_bound = std::numeric_limits<std::size_t>::max();
  std::size_t queued_bytes GUARDED_BY(mutex) = 0;
  // Changed without the lock (see CountedEnd); read under it where a
  // decision depends on them.
  std::atomic<std::size_t> senders = 0;
  std::atomic<std::size_t> receivers = 0;
  // Suspended receives, served one value each in order; a value of nullopt
  // tells them every sender is gone.
  std::deque<std::shared_ptr<Waiter<std::optional<T>>>> waiting GUARDED_BY(mutex);
  WatcherList watchers GUARDED_BY(mutex);
  Delivery delivery;

  // The last sender went: waiting receives (there are some only while the
  // queue is empty) learn that nothing more comes.
  static AfterUnlock last_sender_gone(ChannelState& s) REQUIRES(s.mutex) {
    std::vector<std::shared_ptr<Waiter<std::optional<T>>>> ended;
    std::optional<T> none;
    for (auto& w : s.waiting) {
      if (w->claim(none)) ended.push_back(std::move(w));
    }
    s.waiting.clear();
    return [ended = std::move(ended), watchers = s.watchers.copy()] {
      for (const auto& w : ended) w->complete();
      WatcherList::notify(watchers);
    };
  }
  // The last receiver went: nobody can take the queued values now.
  static AfterUnlock last_receiver_gone(ChannelState& s) REQUIRES(s.mutex) {
    s.queue.clear();
    s.queued_bytes = 0;
    return nullptr;
  }

  std::size_t weight(const T& v) const { return weigh ? weigh(v) : 0; }
  // Takes the front value off the queue (which is not empty).
  T pop() REQUIRES(mutex) {
    T v = std::move(queue.front());
    queue.pop_front();
    queued_bytes -= weight(v);
    return v;
  }
  bool fits(std::size_t w) const REQUIRES(mutex) {
    return queue.size() < capacity &&
           (w == 0 || queued_bytes == 0 || w <= byte_bound - std::min(byte_bound, queued_bytes));
  }
  // "<end> { len: .., senders: .., receivers: .. }", the debug form of either end.
  std::string debug(std::string_view end) EXCLUDES(mutex) {
    zz::base::MutexLock lock(mutex);
    return std::string(end) + " { len: " + std::to_string(queue.size()) +
           ", senders: " + std::to_string(senders.load()) +
           ", receivers: " + std::to_string(receivers.load()) + " }";
  }
};

template <class T>
using SenderEnd =
    CountedEnd<ChannelState<T>, &ChannelState<T>::senders, &ChannelState<T>::last_sender_gone>;
template <class T>
using ReceiverEnd =
    CountedEnd<ChannelState<T>, &ChannelState<T>::receivers, &ChannelState<T>::last_receiver_gone>;

}  // namespace detail

// `delivery`: how a value reaches a waiting receive (see detail/waiters.hpp):
// Dispatch for hand-offs to short worker loops on the same runtime.
template <class T>
std::pair<Sender<T>, Receiver<T>> channel(std::size_t capacity = UNBOUNDED,
                                          Delivery delivery = Delivery::Post);
// A channel whose queued values hold at most `byte_bound` bytes, each value
// weighing `weigh(value)`.
template <class T>
std::pair<Sender<T>, Receiver<T>> byte_bounded_channel(std::size_t byte_bound,
                                                       std::size_t (*weigh)(const T&),
                                                       Delivery delivery = Delivery::Post);

template <class T>
class Sender : private detail::SenderEnd<T> {
  using detail::SenderEnd<T>::state_;

 public:
  // Hands `value` to the first waiting receive, or queues it. Never waits.
  [[nodiscard]] std::expected<void, SendError<T>> send(T value) const {
    return send_impl(std::move(value), true);
  }

  // As `send`, but queues `value` past the byte bound (never past the
  // capacity): for a value that was already held within a bound of its own,
  // whose sender counted it as sent.
  [[nodiscard]] std::expected<void, SendError<T>> send_past_bound(T value) const {
    return send_impl(std::move(value), false);
  }

  // True when every receiving end has been dropped.
  bool is_disconnected() const {
    zz::base::MutexLock lock(state_->mutex);
    return state_->receivers == 0;
  }
  // The most bytes the queued values may weigh (the largest size for a
  // channel without a byte bound).
  std::size_t byte_bound() const { return state_->byte_bound; }
  // Debug form used in log fields.
  std::string debug() const { return state_->debug("Sender"); }

 private:
  std::expected<void, SendError<T>> send_impl(T value, bool bounded) const {
    using Kind = typename SendError<T>::Kind;
    std::shared_ptr<detail::Waiter<std::optional<T>>> taker;
    std::vector<Wakeup> watchers;
    {
      zz::base::MutexLock lock(state_->mutex);
      if (state_->receivers == 0) {
        return std::unexpected(SendError<T>{Kind::Disconnected, std::move(value)});
      }
      if (!state_->waiting.empty()) {
        std::optional<T> slot(std::move(value));
        while (!taker && !state_->waiting.empty()) {
          auto w = std::move(state_->waiting.front());
          state_->waiting.pop_front();
          if (w->claim(slot)) taker = std::move(w);
        }
        if (!taker) value = std::move(*slot);
      }
      if (!taker) {
        const std::size_t w = state_->weight(value);
        if (!state_->fits(bounded ? w : 0)) {
          return std::unexpected(SendError<T>{Kind::Full, std::move(value)});
        }
        state_->queue.push_back(std::move(value));
        state_->queued_bytes += w;
        watchers = state_->watchers.copy();
      }
    }
    if (taker) taker->complete();
    detail::WatcherList::notify(watchers);
    return {};
  }

  friend std::pair<Sender<T>, Receiver<T>> channel<T>(std::size_t, Delivery);
  friend std::pair<Sender<T>, Receiver<T>> byte_bounded_channel<T>(std::size_t,
                                                                   std::size_t (*)(const T&),
                                                                   Delivery);
  explicit Sender(std::shared_ptr<detail::ChannelState<T>> state)
      : detail::SenderEnd<T>(std::move(state)) {}
};

template <class T>
class Receiver : private detail::ReceiverEnd<T> {
  using detail::ReceiverEnd<T>::state_;

 public:
  // One non-blocking receive.
  [[nodiscard]] std::expected<T, TryReceiveError> try_receive() const {
    zz::base::MutexLock lock(state_->mutex);
    if (!state_->queue.empty()) return state_->pop();
    if (state_->senders == 0) return std::unexpected(TryReceiveError::Disconnected);
    return std::unexpected(TryReceiveError::Empty);
  }

  // Takes every message queued at this moment, in order.
  std::vector<T> drain() const {
    zz::base::MutexLock lock(state_->mutex);
    std::vector<T> all;
    all.reserve(state_->queue.size());
    for (auto& v : state_->queue) all.push_back(std::move(v));
    state_->queue.clear();
    state_->queued_bytes = 0;
    return all;
  }

  // Completion signature void(error_code, std::optional<T>): the next value,
  // or std::nullopt once every sender is gone and the queue is empty;
  // timed_out at `deadline` and operation_aborted when cancelled, both
  // without a value.
  template <class Token>
  auto async_receive(Clock::time_point deadline, Token&& token) const {
    using V = std::optional<T>;
    return detail::async_wait_in<V>(
        state_, deadline, state_->delivery,
        [](detail::ChannelState<T>& s, auto& done) {
          s.mutex.assert_held();
          if (!s.queue.empty()) {
            V v(s.pop());
            done({}, std::move(v));
          } else if (s.senders == 0) {
            done({}, V());
          } else {
            return false;
          }
          return true;
        },
        [](detail::ChannelState<T>& s, auto w) {
          s.mutex.assert_held();
          s.waiting.push_back(std::move(w));
        },
        [](detail::ChannelState<T>& s, auto* raw) {
          s.mutex.assert_held();
          std::erase_if(s.waiting, [raw](const auto& p) { return p.get() == raw; });
        },
        std::forward<Token>(token));
  }

  // Awaits the next value; std::nullopt once every sender is gone and nothing is
  // queued. Throws operation_aborted when the awaiting coroutine is cancelled.
  boost::asio::awaitable<std::optional<T>> receive() const {
    if (auto v = try_receive())
      co_return std::move(*v);
    else if (v.error() == TryReceiveError::Disconnected)
      co_return std::nullopt;
    // Not a structured binding: g++ 12 mishandles those across co_await.
    auto result =
        co_await async_receive(NO_DEADLINE, boost::asio::as_tuple(boost::asio::use_awaitable));
    if (const auto ec = std::get<0>(result)) throw boost::system::system_error(ec);
    co_return std::move(std::get<1>(result));
  }

  // Awaits the next value until `deadline`.
  boost::asio::awaitable<Result<T, ReceiveError>> receive_until(Clock::time_point deadline) const {
    if (auto v = try_receive())
      co_return std::move(*v);
    else if (v.error() == TryReceiveError::Disconnected) {
      co_return std::unexpected(ReceiveError::Disconnected);
    }
    if (deadline != NO_DEADLINE && Clock::now() >= deadline) {
      co_return std::unexpected(ReceiveError::Timeout);
    }
    auto result =
        co_await async_receive(deadline, boost::asio::as_tuple(boost::asio::use_awaitable));
    const auto ec = std::get<0>(result);
    if (ec == boost::asio::error::timed_out) co_return std::unexpected(ReceiveError::Timeout);
    if (ec) throw boost::system::system_error(ec);
    if (!std::get<1>(result)) co_return std::unexpected(ReceiveError::Disconnected);
    co_return std::move(*std::get<1>(result));
  }

  // Registers `wake` to be raised whenever a value is queued and when the
  // last sender goes.
  Watch watch(Wakeup wake) const {
    return detail::watch(state_, &detail::ChannelState<T>::watchers, std::move(wake));
  }

  // True when every sending end has been dropped (queued values may remain).
  bool is_disconnected() const {
    zz::base::MutexLock lock(state_->mutex);
    return state_->senders == 0;
  }
  bool is_empty() const {
    zz::base::MutexLock lock(state_->mutex);
    return state_->queue.empty();
  }
  // What the queued values weigh (0 for a channel without a byte bound).
  std::size_t queued_bytes() const {
    zz::base::MutexLock lock(state_->mutex);
    return state_->queued_bytes;
  }
  // Receives currently suspended on this channel.
  std::size_t waiting() const {
    zz::base::MutexLock lock(state_->mutex);
    return state_->waiting.size();
  }
  std::string debug() const { return state_->debug("Receiver"); }

 private:
  friend std::pair<Sender<T>, Receiver<T>> channel<T>(std::size_t, Delivery);
  friend std::pair<Sender<T>, Receiver<T>> byte_bounded_channel<T>(std::size_t,
                                                                   std::size_t (*)(const T&),
                                                                   Delivery);
  explicit Receiver(std::shared_ptr<detail::ChannelState<T>> state)
      : detail::ReceiverEnd<T>(std::move(state)) {}
};

template <class T>
std::pair<Sender<T>, Receiver<T>> channel(std::size_t capacity, Delivery delivery) {
  auto state = std::make_shared<detail::ChannelState<T>>(capacity, delivery);
  return {Sender<T>(state), Receiver<T>(state)};
}

template <class T>
std::pair<Sender<T>, Receiver<T>> byte_bounded_channel(std::size_t byte_bound,
                                                       std::size_t (*weigh)(const T&),
                                                       Delivery delivery) {
  auto state = std::make_shared<detail::ChannelState<T>>(UNBOUNDED, delivery);
  state->weigh = weigh;
  state->byte_bound = byte_bound;
  return {Sender<T>(state), Receiver<T>(state)};
}

// The keep-alive channel: capacity 1, never carries a value.
using KeepAliveSender = Sender<std::monostate>;
using KeepAliveReceiver = Receiver<std::monostate>;
inline std::pair<KeepAliveSender, KeepAliveReceiver> keep_alive_channel() {
  return channel<std::monostate>(1);
}

}  // namespace zodazive_zu::runtime
