// Counting dropped data with a rate-limited log line.
//
// Data paths that must drop (no output set, a full queue, an over-long buffer)
// count what they drop and log at most one line per period with the totals
// since the previous line, so a flood never floods the log. One owner at a
// time; not synchronised.
#pragma once

#include <chrono>
#include <cstddef>
#include <string>
#include <utility>

#include "src/logging/log.hpp"

namespace zodazive_zu::workers {

class DropLog {
 public:
  using Clock = std::chrono::steady_clock;

  DropLog(std::string target, logging::Level level, std::string message,
          Clock::duration period = std::chrono::seconds(1))
      : target_(std::move(target)), level_(level), message_(std::move(message)), period_(period) {}

  // Counts `items` dropped items holding `bytes` bytes; logs when the period
  // since the last line has passed (the first drop always logs).
  void dropped(std::size_t items, std::size_t bytes, const logging::Span* span = nullptr) {
    items_ += items;
    bytes_ += bytes;
    const auto now = Clock::now();
    if (logged_once_ && now - last_ < period_) return;
    flush(now, span);
  }

  // Logs what was counted since the last line, if anything: for the end of
  // the loop that owns the counter.
  void finish(const logging::Span* span = nullptr) {
    if (items_ > 0) flush(Clock::now(), span);
  }

  // Total items dropped over the whole life of this counter.
  std::size_t total() const { return total_ + items_; }

 private:
  void flush(Clock::time_point now, const logging::Span* span) {
    if (logging::enabled(target_, level_)) {
      logging::event(target_, level_, message_,
                     {{"count", std::to_string(items_)}, {"bytes", std::to_string(bytes_)}}, span);
    }
    total_ += items_;
    items_ = 0;
    bytes_ = 0;
    last_ = now;
    logged_once_ = true;
  }

  std::string target_;
  logging::Level level_;
  std::string message_;
  Clock::duration period_;
  Clock::time_point last_{};
  bool logged_once_ = false;
  std::size_t items_ = 0;
  std::size_t bytes_ = 0;
  std::size_t total_ = 0;
};

}  // namespace zodazive_zu::workers
