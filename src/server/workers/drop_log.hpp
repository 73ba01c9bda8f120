// Counting dropped data with a rate-limited log line.
//
// Data paths that must drop (no output set, a full queue, an over-long buffer)
// count what they drop and log at most one line per period with the totals
// since the previous line, so a flood never floods the log. The first drop is
// logged at once; drops that come within the period after a line are logged
// once the period has passed, by the next drop or, when none follows, by the
// process's drop-log thread (below): a run of drops is in the log within about
// a period of its last drop, whatever comes after.
//
// One owner counts at a time (its loop, on whatever thread it runs); the
// drop-log thread reads and clears the counts beside it, under the counter's
// own mutex, which the owner takes once per drop (uncontended but for a few
// moments a period).
//
// The drop-log thread (`zz-drop-log`): one per process, started by the first
// run of drops that has to wait for its line, and ended when the last counter
// is gone. The counters belong to loops on several threads and executors (the
// UDP reader's thread, device readers on threads of their own, the packager on
// the data thread, the storage writer's thread) and none of them has a timer
// of its own to come back to a quiet counter, so one small thread serves them
// all. It sleeps until the earliest counter is due (nothing while no counter
// waits for a line), never runs Python code and is detached: it holds nothing
// but the counters' shared state and the registry below, which is never
// freed, so a process that ends while the thread lives (a server never
// stopped) ends without waiting for it and no static destructor runs under it.
#pragma once

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include <pthread.h>

#include "src/base/mutex.hpp"
#include "src/base/thread_annotations.hpp"
#include "src/logging/log.hpp"

namespace zodazive_zu::workers {

namespace drop_log_detail {

using Clock = std::chrono::steady_clock;

// The counts of one counter, shared by its owner and the drop-log thread.
struct State {
  State(std::string t, logging::Level l, std::string m, Clock::duration p)
      : target(std::move(t)), level(l), message(std::move(m)), period(p) {}

  const std::string target;
  const logging::Level level;
  const std::string message;
  const Clock::duration period;

  zz::base::Mutex mutex;
  std::size_t items GUARDED_BY(mutex) = 0;  // counted since the last line
  std::size_t bytes GUARDED_BY(mutex) = 0;
  std::size_t total GUARDED_BY(mutex) = 0;  // logged so far
  Clock::time_point last GUARDED_BY(mutex){};
  bool logged_once GUARDED_BY(mutex) = false;
  // The counts wait for the drop-log thread, with the span of the first drop
  // among them (a copy: the owner's span may be gone when the line is made).
  bool waiting GUARDED_BY(mutex) = false;
  std::optional<logging::Span> span GUARDED_BY(mutex);
};

// One line taken from a counter, to be logged outside its lock.
struct Line {
  std::shared_ptr<const State> state;
  std::size_t items = 0;
  std::size_t bytes = 0;
  std::optional<logging::Span> span;  // the waiting drops' span, if any

  void log(const logging::Span* owner_span) const {
    if (!logging::enabled(state->target, state->level)) return;
    const logging::Span* s = owner_span != nullptr ? owner_span : (span ? &*span : nullptr);
    logging::event(state->target, state->level, state->message,
                   {{"count", std::to_string(items)}, {"bytes", std::to_string(bytes)}}, s);
  }
};

// Takes the counts since the last line (there are some) for a line now.
inline Line take(State& s, Clock::time_point now, const std::shared_ptr<State>& self)
    REQUIRES(s.mutex) {
  Line line{self, s.items, s.bytes, std::move(s.span)};
  s.total += s.items;
  s.items = 0;
  s.bytes = 0;
  s.last = now;
  s.logged_once = true;
  s.waiting = false;
  s.span.reset();
  return line;
}

// Every live counter, and the drop-log thread that serves them.
class Registry {
 public:
  static Registry& instance() {
    // Never freed: the detached thread may still use it while the process
    // ends.
    static Registry* r = new Registry();
    return *r;
  }

  void add(std::shared_ptr<State> s) {
    zz::base::MutexLock lock(mutex_);
    states_.push_back(std::move(s));
  }

  void remove(const State* s) {
    zz::base::MutexLock lock(mutex_);
    std::erase_if(states_, [s](const auto& p) { return p.get() == s; });
    if (states_.empty()) wake_.notify_one();  // the thread ends
  }

  // A counter has counts waiting for their line.
  void waiting() {
    zz::base::MutexLock lock(mutex_);
    work_ = true;
    if (running_) {
      wake_.notify_one();
      return;
    }
    try {
      std::thread([this] { run(); }).detach();
      running_ = true;
    } catch (const std::system_error&) {
      // No thread now: the counts are logged by the next drop or the end,
      // and the next waiting counter tries again.
    }
  }

 private:
  Registry() = default;

  void run() {
    ::pthread_setname_np(::pthread_self(), "zz-drop-log");
    std::vector<Line> lines;
    zz::base::MutexLock lock(mutex_);
    for (;;) {
      if (states_.empty()) {
        running_ = false;
        return;
      }
      if (!work_) {
        wake_.wait(lock.native());
        continue;
      }
      work_ = false;
      const auto now = Clock::now();
      std::optional<Clock::time_point> next;
      for (const auto& s : states_) {
        zz::base::MutexLock state_lock(s->mutex);
        if (!s->waiting) continue;
        const auto due = s->last + s->period;
        if (now >= due) {
          lines.push_back(take(*s, now, s));
        } else if (!next || due < *next) {
          next = due;
        }
      }
      if (!lines.empty()) {
        lock.unlock();
        for (const auto& line : lines) line.log(nullptr);
        lines.clear();
        lock.lock();
      }
      if (next) {
        work_ = true;
        wake_.wait_until(lock.native(), *next);
      }
    }
  }

  zz::base::Mutex mutex_;  // taken before any counter's own mutex
  std::condition_variable wake_;
  std::vector<std::shared_ptr<State>> states_ GUARDED_BY(mutex_);
  bool work_ GUARDED_BY(mutex_) = false;     // some counter may wait for a line
  bool running_ GUARDED_BY(mutex_) = false;  // the thread is started and not yet ending
};

}  // namespace drop_log_detail

class DropLog {
 public:
  using Clock = std::chrono::steady_clock;

  DropLog(std::string target, logging::Level level, std::string message,
          Clock::duration period = std::chrono::seconds(1))
      : state_(std::make_shared<drop_log_detail::State>(std::move(target), level,
                                                        std::move(message), period)) {
    drop_log_detail::Registry::instance().add(state_);
  }

  DropLog(DropLog&& other) noexcept = default;
  DropLog& operator=(DropLog&& other) noexcept {
    if (this != &other) {
      end();
      state_ = std::move(other.state_);
    }
    return *this;
  }
  DropLog(const DropLog&) = delete;
  DropLog& operator=(const DropLog&) = delete;

  // Counts not yet logged are logged now: nothing counted goes untold.
  ~DropLog() { end(); }

  // Counts `items` dropped items holding `bytes` bytes; logs when the period
  // since the last line has passed (the first drop always logs), or else
  // leaves the line to the drop-log thread, with `span`, once it has.
  void dropped(std::size_t items, std::size_t bytes, const logging::Span* span = nullptr) {
    std::optional<drop_log_detail::Line> line;
    bool wake = false;
    {
      auto& s = *state_;
      zz::base::MutexLock lock(s.mutex);
      s.items += items;
      s.bytes += bytes;
      const auto now = Clock::now();
      if (!s.logged_once || now - s.last >= s.period) {
        line = drop_log_detail::take(s, now, state_);
      } else if (!s.waiting) {
        s.waiting = true;
        if (span != nullptr) s.span.emplace(*span);
        wake = true;
      }
    }
    if (line) line->log(span);
    if (wake) drop_log_detail::Registry::instance().waiting();
  }

  // Logs what was counted since the last line, if anything: for the end of
  // the loop that owns the counter.
  void finish(const logging::Span* span = nullptr) {
    if (auto line = take_rest()) line->log(span);
  }

  // Total items dropped over the whole life of this counter.
  std::size_t total() const {
    zz::base::MutexLock lock(state_->mutex);
    return state_->total + state_->items;
  }

 private:
  std::optional<drop_log_detail::Line> take_rest() {
    zz::base::MutexLock lock(state_->mutex);
    if (state_->items == 0) return std::nullopt;
    return drop_log_detail::take(*state_, Clock::now(), state_);
  }

  void end() {
    if (!state_) return;  // moved from
    drop_log_detail::Registry::instance().remove(state_.get());
    finish();
    state_.reset();
  }

  std::shared_ptr<drop_log_detail::State> state_;
};

}  // namespace zodazive_zu::workers
