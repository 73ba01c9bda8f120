// Joining the event packages of the "divavir1_evora2" board into events.
//
// That board splits one event into several packages that carry nearby event
// numbers. Consecutive packages whose number lies within 1500 of the number of
// the open event's first package are joined; a package further away finishes
// the open event and opens the next. An open event is also finished when the
// stream has been quiet for more than 50 ms, whether that is noticed when the
// next data arrive or by a timer while none do, so the last event of a burst
// is never held back. An open event grows up to a capacity (the most the
// packager keeps): one that would pass it can never be recorded, and it is
// dropped whole, with the rest of its packages, counted (`take_dropped`).
//
// After a mark (bytes lost, or a new board) the first package may be the end
// of a package whose head was lost: where a package carries its number, such
// an end holds sample data. The packages of an event are all of one length,
// so that end is shorter than the package after it. The first package after
// a mark therefore waits for the next one: shorter than it, it goes out as
// an event of its own, and the next package opens the event; not shorter, it
// opens the event as any first package does. A quiet stream or another mark
// sends it as it sends any open event.
//
// `EventBuilder` is the joining rule alone: time comes in as arguments, so it
// runs the same under a test clock and under the packager loop's timer.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <optional>
#include <span>
#include <utility>
#include <vector>

namespace zodazive_zu::workers::packager::umbrix {

using Bytes = std::vector<std::uint8_t>;
using Clock = std::chrono::steady_clock;

inline constexpr std::chrono::milliseconds QUIET_TIME{50};
inline constexpr std::uint16_t MAX_DISTANCE = 1500;
inline constexpr std::size_t MIN_PACKAGE_LENGTH = 6;

// Bits 15-12: low nibble of byte 3, bits 11-8: low nibble of byte 4, bits 7-0:
// byte 5. None for packages shorter than 6 bytes.
std::optional<std::uint16_t> event_number(std::span<const std::uint8_t> package);

class EventBuilder {
 public:
  explicit EventBuilder(Clock::time_point now,
                        std::size_t capacity = std::numeric_limits<std::size_t>::max())
      : last_data_(now), capacity_(capacity) {}

  // Data arrived at `now` (before they are cut). After more than 50 ms of quiet
  // the open event is finished and returned.
  std::optional<Bytes> data_arrived(Clock::time_point now);

  // Adds one event package. Packages shorter than 6 bytes are dropped. Returns
  // the event this package finished, if any.
  std::optional<Bytes> add(Bytes package);

  // The moment after which `quiet` finishes the open event; none while no
  // event is open.
  std::optional<Clock::time_point> flush_deadline() const;

  // No data arrived up to `now`: after more than 50 ms of quiet the open event
  // is finished and returned.
  std::optional<Bytes> quiet(Clock::time_point now);

  // Bytes were lost, or a new board began, before the next package: the open
  // event is finished and returned, and the first package after the mark
  // waits for the next.
  std::optional<Bytes> mark();

  const Bytes& data() const { return data_; }
  std::optional<std::uint16_t> number() const { return number_; }

  // The events dropped for passing the capacity since the last call, and
  // their bytes.
  std::pair<std::size_t, std::size_t> take_dropped() {
    return {std::exchange(dropped_events_, 0), std::exchange(dropped_bytes_, 0)};
  }

 private:
  std::optional<Bytes> finish_if_quiet(Clock::time_point now);
  std::optional<Bytes> finish();

  Bytes data_;
  std::optional<std::uint16_t> number_;
  Clock::time_point last_data_;
  std::size_t capacity_;
  bool too_large_ = false;   // the open event passed the capacity: its packages are dropped
  bool after_mark_ = false;  // no package has come since a mark
  bool waiting_ = false;     // the open event is the first package after a mark
  std::size_t dropped_events_ = 0;
  std::size_t dropped_bytes_ = 0;
};

}  // namespace zodazive_zu::workers::packager::umbrix
