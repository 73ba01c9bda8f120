// Event records filled by the parsers of every board family.
//
// A record holds, for each channel 0 .. channels()-1 of the acquisition, one
// list in each of its fields:
//
//   data           float     sample values in read-out order, window after window
//   window_labels  uint16    the label of each window read for the channel
//   time           uint16    one time index per sample value
//   timing         uint32    (Umbrixv1Event only) one timing value per window
//
// Layout: each field is a ChannelLists<T>, which keeps all channels' values in
// ONE contiguous vector (channel 0 first, then channel 1, ...) plus an offsets
// table of channels()+1 entries; channel c is values()[offsets()[c],
// offsets()[c+1]). `lists[c]` gives that range as a span. A channel without data
// is an empty range. Consumers that turn a record into per-channel arrays (the
// Python layer, the CSV writer, pedestal correction) can therefore copy or walk
// each channel as one block, or the whole field at once.
//
// Records are plain values: copyable, movable, comparable. A default-constructed
// record has no channels; `make(n)` creates one with n empty lists per field.
// Parsers reuse a record's storage when it is passed back to `parse_into`
// (see the family headers), so a loop over many events allocates only when an
// event is larger than any before it.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <span>
#include <type_traits>
#include <utility>
#include <vector>

#include "src/acquisition/common/error.hpp"
#include "src/acquisition/store/metadata.hpp"

namespace zoviveve::parsing {

namespace detail {
// Allocator that leaves trivially constructible values uninitialised on
// resize: the parsers overwrite every value they size, so zero-filling first
// would only cost time.
template <class T>
struct DefaultInitAllocator : std::allocator<T> {
  template <class U>
  struct rebind {
    using other = DefaultInitAllocator<U>;
  };
  DefaultInitAllocator() = default;
  template <class U>
  DefaultInitAllocator(const DefaultInitAllocator<U>&) noexcept {}  // NOLINT
  template <class U>
  void construct(U* p) noexcept(std::is_nothrow_default_constructible_v<U>) {
    ::new (static_cast<void*>(p)) U;
  }
  template <class U, class... Args>
  void construct(U* p, Args&&... args) {
    std::allocator_traits<std::allocator<T>>::construct(static_cast<std::allocator<T>&>(*this), p,
                                                        std::forward<Args>(args)...);
  }
};
}  // namespace detail

// One list of T per channel, stored flat (see the file comment).
template <class T>
class ChannelLists {
 public:
  using Values = std::vector<T, detail::DefaultInitAllocator<T>>;

  ChannelLists() : offsets_(1, 0) {}
  explicit ChannelLists(std::size_t channels) : offsets_(channels + 1, 0) {}

  std::size_t channels() const { return offsets_.size() - 1; }
  std::size_t size(std::size_t c) const { return offsets_[c + 1] - offsets_[c]; }
  bool empty(std::size_t c) const { return offsets_[c + 1] == offsets_[c]; }

  // Channel c's list; c must be below channels().
  std::span<T> operator[](std::size_t c) {
    return {values_.data() + offsets_[c], offsets_[c + 1] - offsets_[c]};
  }
  std::span<const T> operator[](std::size_t c) const {
    return {values_.data() + offsets_[c], offsets_[c + 1] - offsets_[c]};
  }

  // All channels' values, channel 0 first, and the channels()+1 offsets.
  std::span<T> values() { return values_; }
  std::span<const T> values() const { return values_; }
  std::span<const std::size_t> offsets() const { return offsets_; }

  // `channels` empty lists; keeps the allocated capacity.
  void reset(std::size_t channels) {
    values_.clear();
    offsets_.assign(channels + 1, 0);
  }

  // Sets channel c's length to counts[c] * scale for every channel (counts has
  // channels() entries). Each list keeps its first values up to its new
  // length; values beyond that are left uninitialised for the caller to write.
  // The caller guarantees that the total fits in memory (no overflow check).
  void set_lengths(std::span<const std::size_t> counts, std::size_t scale = 1) {
    if (values_.empty()) {
      std::size_t at = 0;
      for (std::size_t c = 0; c < counts.size(); ++c) {
        offsets_[c] = at;
        at += counts[c] * scale;
      }
      offsets_[counts.size()] = at;
      values_.resize(at);
      return;
    }
    Values next;
    std::vector<std::size_t> next_offsets(offsets_.size(), 0);
    std::size_t at = 0;
    for (std::size_t c = 0; c < counts.size(); ++c) next_offsets[c + 1] = at += counts[c] * scale;
    next.resize(at);
    for (std::size_t c = 0; c < counts.size(); ++c) {
      std::size_t keep = std::min(size(c), next_offsets[c + 1] - next_offsets[c]);
      std::copy_n(values_.data() + offsets_[c], keep, next.data() + next_offsets[c]);
    }
    values_ = std::move(next);
    offsets_ = std::move(next_offsets);
  }

  // Nested copy, channel by channel (tests, debugging).
  std::vector<std::vector<T>> to_vectors() const {
    std::vector<std::vector<T>> out(channels());
    for (std::size_t c = 0; c < channels(); ++c)
      out[c].assign((*this)[c].begin(), (*this)[c].end());
    return out;
  }

  friend bool operator==(const ChannelLists& a, const ChannelLists& b) {
    return a.offsets_ == b.offsets_ && a.values_ == b.values_;
  }

 private:
  Values values_;
  std::vector<std::size_t> offsets_;
};

// The three per-channel fields that every record has.
struct EventLists {
  ChannelLists<float> data;
  ChannelLists<std::uint16_t> window_labels;
  ChannelLists<std::uint16_t> time;

  std::size_t channels() const { return data.channels(); }
  void reset(std::size_t channels) {
    data.reset(channels);
    window_labels.reset(channels);
    time.reset(channels);
  }
  // Sizes channel c for counts[c] windows: a label and `per_window` data
  // values each (see ChannelLists::set_lengths).
  void set_window_counts(std::span<const std::size_t> counts, std::size_t per_window) {
    window_labels.set_lengths(counts);
    data.set_lengths(counts, per_window);
  }
  friend bool operator==(const EventLists&, const EventLists&) = default;
};

struct Pelicv3Event : EventLists {
  static Pelicv3Event make(std::size_t channels) {
    Pelicv3Event e;
    e.reset(channels);
    return e;
  }
};

struct Vantorv3Event : EventLists {
  static Vantorv3Event make(std::size_t channels) {
    Vantorv3Event e;
    e.reset(channels);
    return e;
  }
};

struct FerrowEvent : EventLists {
  static FerrowEvent make(std::size_t channels) {
    FerrowEvent e;
    e.reset(channels);
    return e;
  }
};

struct Zintrav1Event : EventLists {
  static Zintrav1Event make(std::size_t channels) {
    Zintrav1Event e;
    e.reset(channels);
    return e;
  }
};

struct Umbrixv1Event : EventLists {
  ChannelLists<std::uint32_t> timing;  // one value per window, like window_labels

  static Umbrixv1Event make(std::size_t channels) {
    Umbrixv1Event e;
    e.reset(channels);
    return e;
  }
  void reset(std::size_t channels) {
    EventLists::reset(channels);
    timing.reset(channels);
  }
  friend bool operator==(const Umbrixv1Event&, const Umbrixv1Event&) = default;
};

// Tesmov2 events have the Pelicv3 layout; the record wraps a Pelicv3Event.
struct Tesmov2Event {
  Pelicv3Event event;

  static Tesmov2Event make(std::size_t channels) { return {Pelicv3Event::make(channels)}; }
  std::size_t channels() const { return event.channels(); }
  void reset(std::size_t channels) { event.reset(channels); }
  friend bool operator==(const Tesmov2Event&, const Tesmov2Event&) = default;
};

// The shared fields of any record, for code that treats all families alike.
inline const EventLists& lists(const EventLists& e) { return e; }
inline EventLists& lists(EventLists& e) { return e; }
inline const EventLists& lists(const Tesmov2Event& e) { return e.event; }
inline EventLists& lists(Tesmov2Event& e) { return e.event; }

// Parses one raw event into a new record of type E. Each family header
// declares `parse_into(bytes, params, E& out)` (reusing `out`'s storage) and
// `parse_into(bytes, settings, E& out)` (with a prepared ParamsCache); this
// form returns the record by value:
//
//   auto event = parsing::parse_into<parsing::Pelicv3Event>(bytes, params);
template <class E>
[[nodiscard]] std::expected<E, ParsingError> parse_into(std::span<const std::uint8_t> bytes,
                                                        const Params& params) {
  E event;
  if (auto r = parse_into(bytes, params, event); !r) return std::unexpected(r.error());
  return event;
}

}  // namespace zoviveve::parsing
