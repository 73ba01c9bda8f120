#include "src/server/workers/umbrix.hpp"

#include <algorithm>
#include <cstdlib>
#include <utility>

namespace zodazive_zu::workers::packager::umbrix {

std::optional<std::uint16_t> event_number(std::span<const std::uint8_t> p) {
  if (p.size() < MIN_PACKAGE_LENGTH) return std::nullopt;
  return static_cast<std::uint16_t>(((p[3] & 0x0F) << 12) | ((p[4] & 0x0F) << 8) | p[5]);
}

std::optional<Bytes> EventBuilder::finish() {
  number_.reset();
  too_large_ = false;
  waiting_ = false;
  if (data_.empty()) return std::nullopt;
  return std::exchange(data_, Bytes{});
}

std::optional<Bytes> EventBuilder::finish_if_quiet(Clock::time_point now) {
  if (now - last_data_ <= QUIET_TIME) return std::nullopt;
  return finish();
}

std::optional<Bytes> EventBuilder::mark() {
  after_mark_ = true;
  // An event already dropped as too large (nothing is open) keeps its
  // number across the mark: its packages after the mark are dropped too.
  if (data_.empty()) return std::nullopt;
  return finish();
}

std::optional<Bytes> EventBuilder::data_arrived(Clock::time_point now) {
  auto finished = finish_if_quiet(now);
  last_data_ = now;
  return finished;
}

std::optional<Bytes> EventBuilder::quiet(Clock::time_point now) { return finish_if_quiet(now); }

std::optional<Clock::time_point> EventBuilder::flush_deadline() const {
  if (data_.empty()) return std::nullopt;
  return last_data_ + QUIET_TIME + Clock::duration{1};
}

void EventBuilder::drop_cut_stop_word(std::size_t next) {
  const std::size_t lead = data_.size() - next;
  // The `lead` bytes in front are the end of `word`, cut by the mark.
  const auto cut_end_of = [&](const Bytes& word) {
    return lead < word.size() &&
           std::equal(data_.begin(), data_.begin() + static_cast<std::ptrdiff_t>(lead),
                      word.end() - static_cast<std::ptrdiff_t>(lead));
  };
  if (lead == 0 || (!cut_end_of(stop_word_) && !cut_end_of(answer_stop_word_))) return;
  data_.erase(data_.begin(), data_.begin() + static_cast<std::ptrdiff_t>(lead));
  number_ = event_number(data_);  // `next` carries a number: so does the rest
  ++lead_drops_;
  lead_bytes_ += lead;
}

std::optional<Bytes> EventBuilder::add(Bytes package) {
  const auto n = event_number(package);
  if (!n) return std::nullopt;
  if (std::exchange(waiting_, false)) {
    if (data_.size() < package.size()) {
      // The package that waited is the end of one whose head was lost.
      number_ = *n;
      return std::exchange(data_, std::move(package));
    }
    drop_cut_stop_word(package.size());
  }
  const bool first_after_mark = std::exchange(after_mark_, false);
  if (!number_) number_ = *n;
  if (std::abs(int{*n} - int{*number_}) <= MAX_DISTANCE) {
    if (!too_large_ && package.size() > capacity_ - std::min(capacity_, data_.size())) {
      // Too large ever to be recorded: dropped whole, never sent cut short.
      too_large_ = true;
      ++dropped_events_;
      dropped_bytes_ += data_.size();
      data_ = Bytes{};
    }
    if (too_large_) {
      dropped_bytes_ += package.size();
    } else if (data_.empty()) {
      data_ = std::move(package);
      waiting_ = first_after_mark;
    } else {
      data_.insert(data_.end(), package.begin(), package.end());
    }
    return std::nullopt;
  }
  too_large_ = false;
  waiting_ = first_after_mark;
  Bytes finished = std::exchange(data_, std::move(package));
  number_ = *n;
  if (finished.empty()) return std::nullopt;  // it was dropped
  return finished;
}

}  // namespace zodazive_zu::workers::packager::umbrix
