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
// After a mark (the stream restarted: the packager's start, a new connection,
// a reset, bytes lost) the first package may be the end of a package whose
// head was lost: where a package carries its number, such an end holds sample
// data. The packages of an event are all of one length, so that end is
// shorter than the package after it. The first package after a mark
// therefore waits for the next one: shorter than it, it goes out as an event
// of its own, and the next package opens the event; not shorter, it opens the
// event as any first package does. One exception: longer than the next by
// fewer bytes than the event or the answer stop word, and beginning with that
// many of that stop word's last bytes, it is a whole package behind the end
// of a stop word that the mark cut. Those leading bytes are dropped, counted
// (`take_lead_dropped`), and the rest opens the event. A quiet stream or
// another mark sends a waiting package as it sends any open event.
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
  // `stop_word`: the event stop word that ends each package;
  // `answer_stop_word`: the one that ends each answer.
  explicit EventBuilder(Clock::time_point now,
                        std::size_t capacity = std::numeric_limits<std::size_t>::max(),
                        Bytes stop_word = {}, Bytes answer_stop_word = {})
      : last_data_(now),
        capacity_(capacity),
        stop_word_(std::move(stop_word)),
        answer_stop_word_(std::move(answer_stop_word)) {}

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

  // The stream restarted before the next package (it may begin inside a
  // package): the open event is finished and returned, and the first package
  // after the mark waits for the next.
  std::optional<Bytes> mark();

  const Bytes& data() const { return data_; }
  std::optional<std::uint16_t> number() const { return number_; }

  // The events dropped for passing the capacity since the last call, and
  // their bytes.
  std::pair<std::size_t, std::size_t> take_dropped() {
    return {std::exchange(dropped_events_, 0), std::exchange(dropped_bytes_, 0)};
  }
  // The stop words' ends dropped from the head of a first package after a
  // mark since the last call, and their bytes.
  std::pair<std::size_t, std::size_t> take_lead_dropped() {
    return {std::exchange(lead_drops_, 0), std::exchange(lead_bytes_, 0)};
  }

 private:
  std::optional<Bytes> finish_if_quiet(Clock::time_point now);
  std::optional<Bytes> finish();
  // The waiting package is not shorter than the next one, `next` bytes
  // long: drops a stop word's end from its head (see above).
  void drop_cut_stop_word(std::size_t next);

  Bytes data_;
  std::optional<std::uint16_t> number_;
  Clock::time_point last_data_;
  std::size_t capacity_;
  Bytes stop_word_;
  Bytes answer_stop_word_;
  bool too_large_ = false;   // the open event passed the capacity: its packages are dropped
  bool after_mark_ = false;  // no package has come since a mark
  bool waiting_ = false;     // the open event is the first package after a mark
  std::size_t dropped_events_ = 0;
  std::size_t dropped_bytes_ = 0;
  std::size_t lead_drops_ = 0;
  std::size_t lead_bytes_ = 0;
};

}  // namespace zodazive_zu::workers::packager::umbrix
