// Buffers of the data messages that the UDP board reader sends to the
// packager, kept for reuse.
//
// The reader takes a buffer, receives into it and sends it. The packager
// copies a small message into its cutter and gives the buffer back; a large
// one it cuts where it lies and hands on to the storage writer with its
// events, and the writer gives it back here once written.
// So a fast stream costs no allocation per message and the pages of the
// buffers stay mapped. The pool keeps at most KEPT_BYTES of buffers (a few
// messages' worth: what it holds is memory beside the queues' bounds), and
// none too small to be worth keeping (device readers' messages are not) or
// too large; the others are freed as usual.
//
//   Bytes b = data_buffers::take(256 << 10);   // empty, at least that capacity
//   Bytes r = data_buffers::take_sized(c, n);  // room for c, >= n bytes, contents not set
//   ...; tx.send(std::move(b));
//   // on the receiving side, once the bytes are copied:
//   data_buffers::give_back(std::move(message));
#pragma once

#include "src/base/mutex.hpp"
#include "src/base/thread_annotations.hpp"

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <utility>
#include <vector>

namespace zodazive_zu::workers::data_buffers {

// The most bytes of buffers kept, and the smallest and largest capacity kept.
inline constexpr std::size_t KEPT_BYTES = std::size_t{16} << 20;
inline constexpr std::size_t MIN_KEPT_BYTES = std::size_t{64} << 10;
inline constexpr std::size_t MAX_KEPT_BYTES = std::size_t{16} << 20;

namespace detail {
struct Pool {
  zz::base::Mutex mutex;
  std::vector<std::vector<std::uint8_t>> spares GUARDED_BY(mutex);
  std::size_t kept GUARDED_BY(mutex) = 0;  // the capacity of the spares

  // Takes spare `i` out of the pool.
  std::vector<std::uint8_t> take(std::size_t i) REQUIRES(mutex) {
    std::vector<std::uint8_t> b = std::move(spares[i]);
    spares[i] = std::move(spares.back());
    spares.pop_back();
    kept -= b.capacity();
    return b;
  }
};
inline Pool& pool() {
  static Pool p;
  return p;
}
}  // namespace detail

// An empty buffer with room for at least `capacity` bytes.
inline std::vector<std::uint8_t> take(std::size_t capacity) {
  std::vector<std::uint8_t> b;
  {
    auto& p = detail::pool();
    zz::base::MutexLock lock(p.mutex);
    for (std::size_t i = p.spares.size(); i-- > 0;) {
      if (p.spares[i].capacity() >= capacity) {
        b = p.take(i);
        break;
      }
    }
  }
  b.clear();
  b.reserve(capacity);
  return b;
}

// A buffer with room for `capacity` bytes and at least `size` bytes long,
// whose contents are not set: a kept buffer keeps the length it had, so that
// bytes it already held are not zeroed again (a reader that receives straight
// into the buffer has no use for zeros, and grows it only as it fills it).
inline std::vector<std::uint8_t> take_sized(std::size_t capacity, std::size_t size) {
  std::vector<std::uint8_t> b;
  {
    auto& p = detail::pool();
    zz::base::MutexLock lock(p.mutex);
    // The one that is already longest zeroes the fewest bytes.
    std::size_t best = p.spares.size();
    for (std::size_t i = 0; i < p.spares.size(); ++i) {
      if (p.spares[i].capacity() >= capacity &&
          (best == p.spares.size() || p.spares[i].size() > p.spares[best].size())) {
        best = i;
      }
    }
    if (best < p.spares.size()) b = p.take(best);
  }
  if (b.capacity() < capacity) {
    // A new buffer is touched whole now, rather than a page at a time while
    // the reader fills it.
    b.reserve(capacity);
    b.resize(capacity);
  } else if (b.size() < size) {
    b.resize(size);
  }
  return b;
}

// Keeps `b` for a later take(), or frees it.
inline void give_back(std::vector<std::uint8_t>&& b) {
  if (b.capacity() < MIN_KEPT_BYTES || b.capacity() > MAX_KEPT_BYTES) return;
  auto& p = detail::pool();
  std::vector<std::uint8_t> freed;  // freed after the lock
  zz::base::MutexLock lock(p.mutex);
  if (p.kept + b.capacity() <= KEPT_BYTES) {
    p.kept += b.capacity();
    p.spares.push_back(std::move(b));
    return;
  }
  if (p.spares.empty()) return;
  // Full: a larger buffer takes the place of the smallest, which may be too
  // small for the reader's messages, where the bound allows it.
  auto smallest = p.spares.begin();
  for (auto it = p.spares.begin(); it != p.spares.end(); ++it) {
    if (it->capacity() < smallest->capacity()) smallest = it;
  }
  if (smallest->capacity() < b.capacity() &&
      p.kept - smallest->capacity() + b.capacity() <= KEPT_BYTES) {
    p.kept = p.kept - smallest->capacity() + b.capacity();
    std::swap(*smallest, b);
  }
  freed = std::move(b);
}

}  // namespace zodazive_zu::workers::data_buffers
