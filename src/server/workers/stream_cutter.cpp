#include "src/server/workers/stream_cutter.hpp"

#include <string.h>
#include <algorithm>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace zodazive_zu::workers::packager {

namespace {

// The first occurrence of the `size`-byte word `word` in [p, end), or null.
// Sixteen positions at a time, it compares the word's first and last bytes
// and checks the whole word only where both match: a few instructions per 16
// bytes whatever the data holds, several times faster than memmem on event
// data (the scan is most of the packager's work).
const std::uint8_t* find_word(const std::uint8_t* p, const std::uint8_t* end,
                              const std::uint8_t* word, std::size_t size) {
  if (static_cast<std::size_t>(end - p) < size) return nullptr;
#if defined(__SSE2__)
  if (size >= 2) {
    const __m128i first = _mm_set1_epi8(static_cast<char>(word[0]));
    const __m128i last = _mm_set1_epi8(static_cast<char>(word[size - 1]));
    const std::uint8_t* const stop = end - size + 1;  // one past the last possible start
    for (; stop - p >= 16; p += 16) {
      const __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
      const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + size - 1));
      unsigned mask = static_cast<unsigned>(
          _mm_movemask_epi8(_mm_and_si128(_mm_cmpeq_epi8(a, first), _mm_cmpeq_epi8(b, last))));
      while (mask != 0) {
        const std::uint8_t* at = p + __builtin_ctz(mask);
        // Stop words are short: a loop beats a call to memcmp.
        std::size_t k = 1;
        while (k + 1 < size && at[k] == word[k]) ++k;
        if (k + 1 >= size) return at;
        mask &= mask - 1;
      }
    }
  }
#endif
  return static_cast<const std::uint8_t*>(
      ::memmem(p, static_cast<std::size_t>(end - p), word, size));
}

}  // namespace

void find_cuts(std::span<const std::uint8_t> buffer, const PackagerConfig& config,
               std::size_t scan_start, Cuts& out) {
  out.clear();
  const Bytes& event_word = config.event_stop_word;
  const Bytes& answer_word = config.answer_stop_word;
  const std::size_t E = event_word.size();
  const std::size_t A = answer_word.size();
  const std::size_t n = buffer.size();
  const std::uint8_t* data = buffer.data();

  auto lies_at = [&](std::size_t i, const Bytes& word) {
    return i + word.size() <= n &&
           (word.empty() || std::memcmp(data + i, word.data(), word.size()) == 0);
  };

  std::size_t cut_end = 0;
  auto cut = [&](std::vector<Cuts::Range>& into, std::size_t end) {
    into.push_back(Cuts::Range{cut_end, end});
    cut_end = end;
  };

  const std::size_t back = std::max(E, A);
  std::size_t i = scan_start > back ? scan_start - back : 0;
  while (i < n) {
    const bool inside = i < cut_end;  // inside the stop word of the package just cut
    const std::size_t measure = inside ? A : i - cut_end + A;
    if (!inside && measure > 16) {
      // From here on the measure only grows until the next cut, so only an
      // event stop word can end a package: jump to its next occurrence.
      if (E == 0) {
        cut(out.events, i);
        ++i;
        continue;
      }
      if (n - i < E) break;
      const std::uint8_t* hit = find_word(data + i, data + n, event_word.data(), E);
      if (hit == nullptr) break;
      const std::size_t j = static_cast<std::size_t>(hit - data);
      cut(out.events, j + E);
      i = j + 1;
      continue;
    }
    // Near a cut: test position by position. A match whose package would end
    // before the previous package's end is data, not a cut.
    if (measure > 16) {
      if (lies_at(i, event_word) && i + E >= cut_end) cut(out.events, i + E);
    } else {
      if (lies_at(i, answer_word) && i + A >= cut_end) cut(out.answers, i + A);
    }
    ++i;
  }
  out.consumed = cut_end;
}

Packages packages(std::span<const std::uint8_t> buffer, const PackagerConfig& config,
                  std::size_t scan_start) {
  Cuts cuts;
  find_cuts(buffer, config, scan_start, cuts);
  Packages out;
  auto copy = [&](const std::vector<Cuts::Range>& from, std::vector<Bytes>& into) {
    into.reserve(from.size());
    for (const auto& r : from) into.emplace_back(buffer.begin() + r.begin, buffer.begin() + r.end);
  };
  copy(cuts.answers, out.answers);
  copy(cuts.events, out.events);
  out.consumed = cuts.consumed;
  return out;
}

StreamCutter::StreamCutter(PackagerConfig config, std::size_t capacity)
    : config_(std::move(config)), capacity_(std::max<std::size_t>(capacity, 1)) {}

void StreamCutter::make_room(std::size_t n) {
  if (buffer_.capacity() - buffer_.size() >= n) return;
  const std::size_t held = size();
  // Room for the new bytes and for a quarter of those held at least, so
  // that the bytes held move at most once per quarter of their size
  // appended.
  const std::size_t need = held + n + std::max(held / 4, n);
  if (head_ > 0 && need <= buffer_.capacity()) {
    compact();
    return;
  }
  std::size_t target = need;
  if (head_ == 0) {
    // A buffer that only grows (an event longer than the buffer so far)
    // doubles, up to what the capacity can ask for.
    target = std::max(target, std::min(2 * buffer_.capacity(), capacity_ + capacity_ / 4 + n));
  }
  Bytes grown;
  grown.reserve(target);
  grown.assign(buffer_.begin() + static_cast<std::ptrdiff_t>(head_), buffer_.end());
  buffer_ = std::move(grown);
  head_ = 0;
}

void StreamCutter::compact() {
  if (head_ == 0) return;
  const std::size_t held = size();
  if (held > 0) std::memmove(buffer_.data(), buffer_.data() + head_, held);
  buffer_.resize(held);
  head_ = 0;
}

std::size_t StreamCutter::clear() {
  const std::size_t held = size();
  buffer_.clear();
  head_ = 0;
  scan_start_ = 0;
  return held;
}

Packages StreamCutter::cut(std::size_t& dropped) {
  Packages p = packages(live(), config_, scan_start_);
  head_ += p.consumed;
  bound(dropped);
  return p;
}

EventBatch StreamCutter::cut_events(std::vector<Bytes>& answers, std::size_t& dropped,
                                    Bytes spare) {
  find_cuts(live(), config_, scan_start_, cuts_);
  const std::size_t consumed = cuts_.consumed;
  const auto held = live();
  for (const auto& r : cuts_.answers) {
    answers.emplace_back(held.begin() + static_cast<std::ptrdiff_t>(r.begin),
                         held.begin() + static_cast<std::ptrdiff_t>(r.end));
  }
  EventBatch batch;
  if (!cuts_.events.empty()) {
    // The batch takes the buffer along: what left its front before must not
    // go with it.
    compact();
    std::vector<EventBatch::Slice> slices;
    slices.reserve(cuts_.events.size());
    for (const auto& r : cuts_.events) slices.push_back({r.begin, r.end - r.begin});
    // The uncut rest goes to a new buffer with room for twice what this pass
    // held, so that the next passes rarely grow it; the cut part leaves with
    // the batch.
    Bytes rest = std::move(spare);
    rest.clear();
    rest.reserve(std::min(std::max(2 * buffer_.size(), std::size_t{4096}), std::size_t{8} << 20));
    rest.assign(buffer_.begin() + static_cast<std::ptrdiff_t>(consumed), buffer_.end());
    buffer_.resize(consumed);
    batch = EventBatch(std::move(buffer_), std::move(slices));
    buffer_ = std::move(rest);
  } else {
    head_ += consumed;
  }
  bound(dropped);
  return batch;
}

namespace {
std::vector<EventBatch::Slice> slices_of(const std::vector<Cuts::Range>& events,
                                         std::size_t offset) {
  std::vector<EventBatch::Slice> slices;
  slices.reserve(events.size());
  for (const auto& r : events) slices.push_back({offset + r.begin, r.end - r.begin});
  return slices;
}
}  // namespace

Bytes StreamCutter::cut_message(Bytes message, std::vector<Bytes>& answers,
                                std::vector<EventBatch>& batches, std::size_t& dropped,
                                Bytes spare) {
  const std::size_t held = size();
  const std::size_t scan_from = scan_start_;
  const auto part = [&](std::size_t from, std::size_t to) {
    return std::span<const std::uint8_t>(message).subspan(from, to - from);
  };
  // The head of the message that joins the buffered bytes: doubled until a
  // package ends in it, or it is the whole message.
  std::size_t head = std::min(message.size(), std::max(2 * held, std::size_t{4096}));
  append(part(0, head));
  std::size_t scanned = scan_from;
  for (;;) {
    find_cuts(live(), config_, scanned, cuts_);
    if (cuts_.consumed > 0 || head == message.size()) break;
    // Nothing cut: the scan goes on where it stopped.
    scanned = size();
    const std::size_t more = std::min(message.size(), 2 * head);
    append(part(head, more));
    head = more;
  }
  const std::size_t bridge_end = cuts_.consumed;
  if (bridge_end <= held) {
    // No package ends in the message: all of it joins the buffer.
    append(part(head, message.size()));
    scan_start_ = scan_from;
    EventBatch batch = cut_events(answers, dropped, std::move(spare));
    if (!batch.empty()) batches.push_back(std::move(batch));
    return message;
  }
  // The first batch takes the buffer along: what left its front before must
  // not go with it.
  compact();
  for (const auto& r : cuts_.answers) {
    answers.emplace_back(buffer_.begin() + static_cast<std::ptrdiff_t>(r.begin),
                         buffer_.begin() + static_cast<std::ptrdiff_t>(r.end));
  }
  if (!cuts_.events.empty()) {
    buffer_.resize(bridge_end);
    batches.emplace_back(std::move(buffer_), slices_of(cuts_.events, 0));
    buffer_ = std::move(spare);
  }
  // The rest of the message is cut where it lies, from the bridge's end on.
  const std::size_t from = bridge_end - held;
  const auto rest = std::span<const std::uint8_t>(message).subspan(from);
  find_cuts(rest, config_, 0, cuts_);
  for (const auto& r : cuts_.answers) {
    answers.emplace_back(rest.begin() + static_cast<std::ptrdiff_t>(r.begin),
                         rest.begin() + static_cast<std::ptrdiff_t>(r.end));
  }
  const std::size_t end = from + cuts_.consumed;
  const std::size_t left = message.size() - end;
  buffer_.clear();
  buffer_.reserve(3 * left + 4096);  // room for the next message's head
  buffer_.assign(message.begin() + static_cast<std::ptrdiff_t>(end), message.end());
  head_ = 0;
  if (!cuts_.events.empty()) {
    message.resize(end);
    batches.emplace_back(std::move(message), slices_of(cuts_.events, from));
    message = Bytes();
  }
  bound(dropped);
  return message;
}

std::optional<std::size_t> StreamCutter::drop_first_package(std::size_t& dropped) {
  dropped = 0;
  find_cuts(live(), config_, scan_start_, cuts_);
  if (cuts_.consumed == 0) {
    bound(dropped);
    return std::nullopt;
  }
  std::size_t end = cuts_.consumed;
  if (!cuts_.events.empty()) end = std::min(end, cuts_.events.front().end);
  if (!cuts_.answers.empty()) end = std::min(end, cuts_.answers.front().end);
  return drop_front(end);
}

std::size_t StreamCutter::drop_front(std::size_t end) {
  head_ += end;
  if (head_ == buffer_.size()) {
    buffer_.clear();
    head_ = 0;
  }
  scan_start_ = 0;  // the packages after it are still to be cut
  return end;
}

std::optional<std::size_t> StreamCutter::drop_short_tail() {
  const Bytes& event_word = config_.event_stop_word;
  const std::size_t E = event_word.size();
  const std::size_t A = config_.answer_stop_word.size();
  if (E == 0 || A > 16) return 0;
  // An event stop word at position i is data while i + A <= 16. The first
  // package is known once a package is cut or every such position, and
  // every answer package short enough to be cut before it, is held.
  const std::size_t last = 16 - A;
  const std::size_t reach = std::max(last + E, std::size_t{16});
  const auto head = live().first(std::min(size(), reach));
  find_cuts(head, config_, 0, cuts_);
  const bool cut = !cuts_.answers.empty() || !cuts_.events.empty();
  if (!cut && head.size() < reach) return std::nullopt;
  if (!cuts_.answers.empty() &&
      (cuts_.events.empty() || cuts_.answers.front().end <= cuts_.events.front().end)) {
    return 0;  // an answer package comes first: the stop word is its data
  }
  for (std::size_t i = 0; i <= last && i + E <= head.size(); ++i) {
    if (std::memcmp(head.data() + i, event_word.data(), E) != 0) continue;
    const std::size_t end = i + E;
    return drop_front(end);
  }
  return 0;
}

void StreamCutter::bound(std::size_t& dropped) {
  dropped = 0;
  if (size() > capacity_) {
    dropped = size() - capacity_;
    head_ += dropped;
  }
  if (head_ == buffer_.size()) {
    buffer_.clear();
    head_ = 0;
  }
  scan_start_ = size();
}

}  // namespace zodazive_zu::workers::packager
