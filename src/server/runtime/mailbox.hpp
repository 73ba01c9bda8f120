// A channel whose messages are addressed: each carries a key, and a receive
// waits for the message with its own key only.
//
//   auto [tx, rx] = runtime::mailbox<std::uint64_t, Reply>();
//   tx.send(7, reply);                                   // never waits; false without receiver
//   auto r = co_await rx.receive_until(7, deadline);     // the message for 7, or Timeout
//
// A message that arrives while nobody waits for its key is held until a
// receive for that key takes it (`take`, or a later receive); `held()` counts
// them. A message is handed to the receive waiting for its key and wakes no
// other. One receive at a time per key. Both ends are copyable; a send fails
// when no receiving end is left.
//
// A sender that knows a message will never come says so: `refuse(key)` ends
// the receive for that key (waiting now or begun later) with Disconnected,
// and `close()` does so for every key with nothing held, now and later.
#pragma once

#include "src/base/mutex.hpp"
#include "src/base/result.hpp"
#include "src/base/thread_annotations.hpp"
#include "src/server/runtime/channel.hpp"
#include "src/server/runtime/detail/counted_end.hpp"
#include "src/server/runtime/detail/waiters.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>

#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

namespace zodazive_zu::runtime {

using zz::base::Result;

template <class K, class V>
class MailboxSender;
template <class K, class V>
class MailboxReceiver;

namespace detail {

template <class K, class V>
struct MailboxState {
  zz::base::Mutex mutex;
  std::unordered_map<K, V> held GUARDED_BY(mutex);
  std::unordered_map<K, std::shared_ptr<Waiter<V>>> waiting GUARDED_BY(mutex);
  std::unordered_set<K> refused GUARDED_BY(mutex);  // keys whose message will not come
  bool closed GUARDED_BY(mutex) = false;  // no message will come for a key with nothing held
  std::atomic<std::size_t> senders = 0;
  std::atomic<std::size_t> receivers = 0;
};

// The error with which a refused or closed receive completes.
inline boost::system::error_code no_message() { return boost::asio::error::eof; }

// Ends the receive waiting for `key` with no_message(), or remembers the key
// for a receive that has not begun yet.
template <class K, class V>
void refuse(MailboxState<K, V>& state, const K& key) EXCLUDES(state.mutex) {
  std::shared_ptr<Waiter<V>> w;
  {
    zz::base::MutexLock lock(state.mutex);
    if (state.closed) return;
    if (auto it = state.waiting.find(key); it != state.waiting.end()) {
      w = std::move(it->second);
      state.waiting.erase(it);
    } else {
      state.refused.insert(key);
    }
  }
  if (w) w->abort(no_message());  // outside the lock: its abandon hook takes it
}

// Ends every waiting receive with no_message(); later receives for keys with
// nothing held end the same way at once.
template <class K, class V>
void close(MailboxState<K, V>& state) EXCLUDES(state.mutex) {
  std::vector<std::shared_ptr<Waiter<V>>> woken;
  {
    zz::base::MutexLock lock(state.mutex);
    state.closed = true;
    state.refused.clear();
    for (auto& entry : state.waiting) woken.push_back(std::move(entry.second));
    state.waiting.clear();
  }
  for (auto& w : woken) w->abort(no_message());
}

template <class K, class V>
using MailboxSenderEnd = CountedEnd<MailboxState<K, V>, &MailboxState<K, V>::senders>;
template <class K, class V>
using MailboxReceiverEnd = CountedEnd<MailboxState<K, V>, &MailboxState<K, V>::receivers>;

}  // namespace detail

template <class K, class V>
std::pair<MailboxSender<K, V>, MailboxReceiver<K, V>> mailbox();

template <class K, class V>
class MailboxSender : private detail::MailboxSenderEnd<K, V> {
  using detail::MailboxSenderEnd<K, V>::state_;

 public:
  // Hands `value` to the receive waiting for `key`, or holds it. False (and
  // the value dropped) when no receiving end is left.
  bool send(const K& key, V value) const {
    std::shared_ptr<detail::Waiter<V>> taker;
    {
      zz::base::MutexLock lock(state_->mutex);
      if (state_->receivers == 0) return false;
      if (auto it = state_->waiting.find(key); it != state_->waiting.end()) {
        auto w = std::move(it->second);
        state_->waiting.erase(it);
        if (w->claim(value)) taker = std::move(w);
      }
      if (!taker) state_->held.insert_or_assign(key, std::move(value));
    }
    if (taker) taker->complete();
    return true;
  }

  // The receive for `key`, waiting or still to come, ends with Disconnected
  // instead of a message.
  void refuse(const K& key) const { detail::refuse(*state_, key); }
  // No message will come any more: every receive for a key with nothing held
  // ends with Disconnected, now and later.
  void close() const { detail::close(*state_); }

  bool is_disconnected() const {
    zz::base::MutexLock lock(state_->mutex);
    return state_->receivers == 0;
  }
  std::string debug() const {
    zz::base::MutexLock lock(state_->mutex);
    return "Sender { held: " + std::to_string(state_->held.size()) +
           ", senders: " + std::to_string(state_->senders.load()) +
           ", receivers: " + std::to_string(state_->receivers.load()) + " }";
  }

 private:
  friend std::pair<MailboxSender<K, V>, MailboxReceiver<K, V>> mailbox<K, V>();
  explicit MailboxSender(std::shared_ptr<detail::MailboxState<K, V>> s)
      : detail::MailboxSenderEnd<K, V>(std::move(s)) {}
};

template <class K, class V>
class MailboxReceiver : private detail::MailboxReceiverEnd<K, V> {
  using detail::MailboxReceiverEnd<K, V>::state_;

 public:
  // The held message for `key`, if there is one.
  std::optional<V> take(const K& key) const {
    zz::base::MutexLock lock(state_->mutex);
    auto it = state_->held.find(key);
    if (it == state_->held.end()) return std::nullopt;
    V v = std::move(it->second);
    state_->held.erase(it);
    return v;
  }

  // Completion signature void(error_code, V): the message for `key`;
  // timed_out at `deadline`, operation_aborted when cancelled, and
  // detail::no_message() when the key was refused or the mailbox closed.
  template <class Token>
  auto async_receive(K key, Clock::time_point deadline, Token&& token) const {
    using State = detail::MailboxState<K, V>;
    return detail::async_wait_in<V>(
        state_, deadline, detail::Delivery::Post,
        [key](State& s, auto& done) {
          s.mutex.assert_held();
          if (auto it = s.held.find(key); it != s.held.end()) {
            V v = std::move(it->second);
            s.held.erase(it);
            done({}, std::move(v));
            return true;
          }
          if (s.closed || s.refused.erase(key) > 0) {
            done(detail::no_message(), V{});
            return true;
          }
          return false;
        },
        [key](State& s, auto w) {
          s.mutex.assert_held();
          s.waiting.insert_or_assign(std::move(key), std::move(w));
        },
        [key](State& s, auto* raw) {
          s.mutex.assert_held();
          auto it = s.waiting.find(key);
          if (it != s.waiting.end() && it->second.get() == raw) s.waiting.erase(it);
        },
        std::forward<Token>(token));
  }

  // The message for `key`, Timeout once `deadline` has passed, or
  // Disconnected when the key was refused or the mailbox closed. Throws
  // operation_aborted when the awaiting coroutine is cancelled.
  boost::asio::awaitable<Result<V, ReceiveError>> receive_until(K key,
                                                                Clock::time_point deadline) const {
    if (auto v = take(key)) co_return std::move(*v);
    if (deadline != NO_DEADLINE && Clock::now() >= deadline) {
      co_return std::unexpected(ReceiveError::Timeout);
    }
    auto result = co_await async_receive(std::move(key), deadline,
                                         boost::asio::as_tuple(boost::asio::use_awaitable));
    const auto ec = std::get<0>(result);
    if (ec == boost::asio::error::timed_out) co_return std::unexpected(ReceiveError::Timeout);
    if (ec == detail::no_message()) co_return std::unexpected(ReceiveError::Disconnected);
    if (ec) throw boost::system::system_error(ec);
    co_return std::move(std::get<1>(result));
  }

  // See MailboxSender::close.
  void close() const { detail::close(*state_); }

  // Messages held because nobody waited for them.
  std::size_t held() const {
    zz::base::MutexLock lock(state_->mutex);
    return state_->held.size();
  }
  std::size_t waiting() const {
    zz::base::MutexLock lock(state_->mutex);
    return state_->waiting.size();
  }
  std::string debug() const {
    zz::base::MutexLock lock(state_->mutex);
    return "Receiver { held: " + std::to_string(state_->held.size()) +
           ", senders: " + std::to_string(state_->senders.load()) +
           ", receivers: " + std::to_string(state_->receivers.load()) + " }";
  }

 private:
  friend std::pair<MailboxSender<K, V>, MailboxReceiver<K, V>> mailbox<K, V>();
  explicit MailboxReceiver(std::shared_ptr<detail::MailboxState<K, V>> s)
      : detail::MailboxReceiverEnd<K, V>(std::move(s)) {}
};

template <class K, class V>
std::pair<MailboxSender<K, V>, MailboxReceiver<K, V>> mailbox() {
  auto state = std::make_shared<detail::MailboxState<K, V>>();
  return {MailboxSender<K, V>(state), MailboxReceiver<K, V>(state)};
}

}  // namespace zodazive_zu::runtime
