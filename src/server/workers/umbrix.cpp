#include "src/server/workers/umbrix.hpp"

#include <cstdlib>
#include <utility>

namespace zodazive_zu::workers::packager::umbrix {

std::optional<std::uint16_t> event_number(std::span<const std::uint8_t> p) {
  if (p.size() < MIN_PACKAGE_LENGTH) return std::nullopt;
  return static_cast<std::uint16_t>(((p[3] & 0x0F) << 12) | ((p[4] & 0x0F) << 8) | p[5]);
}

std::optional<Bytes> EventBuilder::finish_if_quiet(Clock::time_point now) {
  if (now - last_data_ <= QUIET_TIME) return std::nullopt;
  number_.reset();
  if (data_.empty()) return std::nullopt;
  return std::exchange(data_, Bytes{});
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

std::optional<Bytes> EventBuilder::add(Bytes package) {
  const auto n = event_number(package);
  if (!n) return std::nullopt;
  if (!number_) number_ = *n;
  if (std::abs(int{*n} - int{*number_}) <= MAX_DISTANCE) {
    if (data_.empty()) {
      data_ = std::move(package);
    } else {
      data_.insert(data_.end(), package.begin(), package.end());
    }
    return std::nullopt;
  }
  Bytes finished = std::exchange(data_, std::move(package));
  number_ = *n;
  return finished;
}

}  // namespace zodazive_zu::workers::packager::umbrix
