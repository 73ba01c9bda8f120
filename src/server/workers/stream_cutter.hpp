// Cutting the board's byte stream into packages at stop words.
//
// A package is the bytes from the end of the previous package (or the start of
// the buffer) up to and including a stop word. An event stop word ends a
// package only when the bytes from the previous cut to the stop word, plus the
// answer stop word's length, exceed 16; an answer stop word ends one only when
// that measure is 16 or less. A stop word that fails its test is ordinary data.
// Stop words stay in their packages, no byte is dropped, and an empty stop word
// lies at every position.
//
// `packages` is the pure cutter; `StreamCutter` keeps the buffer between calls,
// scans only the bytes that arrived since the last cut and bounds the buffer.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "src/server/workers/events.hpp"
#include "src/server/workers/packager_config.hpp"

namespace zodazive_zu::workers::packager {

using workers::PackagerConfig;
using Bytes = std::vector<std::uint8_t>;

struct Packages {
  std::vector<Bytes> answers;  // in stream order
  std::vector<Bytes> events;   // in stream order
  std::size_t consumed = 0;    // offset at which the last package ends; 0 when nothing was cut
};

// Where the packages of one pass lie in the buffer, as [begin, end) offsets.
struct Cuts {
  struct Range {
    std::size_t begin;
    std::size_t end;
  };
  std::vector<Range> answers;  // in stream order
  std::vector<Range> events;   // in stream order
  std::size_t consumed = 0;    // offset at which the last package ends; 0 when nothing was cut

  void clear() {
    answers.clear();
    events.clear();
    consumed = 0;
  }
};

// Finds the packages that `packages` cuts, without copying them: `out` is
// cleared first.
void find_cuts(std::span<const std::uint8_t> buffer, const PackagerConfig& config,
               std::size_t scan_start, Cuts& out);

// Cuts every complete package out of `buffer`. `scan_start` is the length of
// the part of the buffer that an earlier call has already scanned: the scan
// resumes max(E, A) bytes before it so a stop word split across two arrivals
// is found. The buffer is not changed; each package is a copy of its bytes.
//
// A stop word match whose package would end before the previous package's end
// (an answer stop word inside the event stop word just cut) is not a cut.
Packages packages(std::span<const std::uint8_t> buffer, const PackagerConfig& config,
                  std::size_t scan_start);

// The packager's buffer: bytes received and not yet cut, with the scan start.
//
// Bytes leave the front of the buffer (cut by `cut`, or dropped beyond the
// capacity) without moving the bytes that stay: the buffer only skips them.
// The bytes that stay move when an append finds no room behind them, and
// then the room made is at least a quarter of what stays, so a stream that
// is dropped as fast as it comes (one without stop words) moves each byte a
// few times at most, not once per pass.
class StreamCutter {
 public:
  // `capacity`: the most bytes kept uncut; beyond it the oldest are dropped.
  explicit StreamCutter(PackagerConfig config, std::size_t capacity);

  // The capacity whose buffer stays within `memory` (and the bytes being
  // appended): the buffer keeps room for a quarter more than it holds, so
  // that the bytes that stay seldom move.
  static constexpr std::size_t uncut_within(std::size_t memory) { return memory - memory / 5; }

  void append(std::span<const std::uint8_t> bytes) {
    make_room(bytes.size());
    buffer_.insert(buffer_.end(), bytes.begin(), bytes.end());
  }
  // Makes room for `more` bytes to come, so appending them allocates at most once.
  void reserve_more(std::size_t more) { make_room(more); }
  bool empty() const { return size() == 0; }
  // The memory the buffer holds.
  std::size_t memory() const { return buffer_.capacity(); }
  std::size_t size() const { return buffer_.size() - head_; }
  std::span<const std::uint8_t> buffered() const { return live(); }
  const PackagerConfig& config() const { return config_; }
  // Drops every byte held (for example those of a connection that has
  // ended) and returns how many there were.
  std::size_t clear();

  // Cuts the complete packages, removes them from the buffer and returns them.
  // When more than `capacity` bytes then remain, the oldest are dropped and
  // their number is stored in `dropped` (0 otherwise).
  Packages cut(std::size_t& dropped);

  // The same cut, without copying the events: the buffer's cut part leaves in
  // the returned batch and the bytes after it stay for the next cut, in
  // `spare` (an empty buffer to reuse, or none). The answers are copied into
  // `answers`.
  EventBatch cut_events(std::vector<Bytes>& answers, std::size_t& dropped, Bytes spare = {});

  // Cuts `message`, the next bytes of the stream, without copying it where it
  // can: the buffered bytes and the message's head up to a package that ends
  // in the message form one batch (a copy of a few kilobytes), and the rest
  // of the message's events leave in a second batch that takes the message's
  // buffer along; only the bytes after its last package are copied, to stay
  // buffered. When no package ends in the message, it joins the buffer as in
  // cut_events. The batches that hold events go to `batches` in stream
  // order, the answers (copied) to `answers`. `spare`: an empty buffer to
  // reuse, or none. Returns the message's buffer when no batch took it.
  // The packages cut are those that cut_events would cut after appending
  // the message, except that the scan also resumes at the end of the first
  // batch's last package, as it does at the end of every pass.
  Bytes cut_message(Bytes message, std::vector<Bytes>& answers, std::vector<EventBatch>& batches,
                    std::size_t& dropped, Bytes spare = {});
  // Drops the bytes held up to the end of the first package that ends in
  // them (one whose head was lost in a gap) and returns how many; none while
  // no package ends in them: the bytes then stay, the oldest dropped beyond
  // the capacity (their number in `dropped`, as cut does).
  std::optional<std::size_t> drop_first_package(std::size_t& dropped);
  // For bytes held that begin after a gap (the end of an event, perhaps):
  // where an event stop word lies too early in them for the cutting rule to
  // end a package there (the bytes before it and the answer stop word's
  // length are 16 or fewer), the first package would join that short end of
  // an event with the next event. Drops the bytes up to the end of that stop
  // word and returns how many; 0 when the first package is cut as it is; none
  // while the bytes held cannot tell yet (the bytes then stay).
  std::optional<std::size_t> drop_short_tail();
  // True when every buffered byte has been scanned (no append since the last cut).
  bool scanned() const { return scan_start_ == size(); }

 private:
  std::span<const std::uint8_t> live() const {
    return std::span<const std::uint8_t>(buffer_).subspan(head_);
  }
  // Makes room for `n` more bytes behind those held.
  void make_room(std::size_t n);
  // Moves the bytes held to the front of the buffer.
  void compact();
  // Drops the oldest bytes beyond the capacity and sets the scan start.
  void bound(std::size_t& dropped);
  // Drops the first `end` bytes held, unscanned from there on; returns `end`.
  std::size_t drop_front(std::size_t end);

  Cuts cuts_;
  PackagerConfig config_;
  std::size_t capacity_;
  Bytes buffer_;          // the bytes held are those from head_ on
  std::size_t head_ = 0;  // bytes at the front that have left
  std::size_t scan_start_ = 0;
};

}  // namespace zodazive_zu::workers::packager
