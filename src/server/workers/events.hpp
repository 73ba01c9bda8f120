// The events queue between the packager and the storage writer.
//
// Events travel in batches: one message per cut carries the bytes of all the
// events cut from one buffer and where each of them lies, so one channel
// operation, one allocation and one free serve a whole batch, and the cutter
// hands its buffer over instead of copying every event out of it.
//
// The queue is bounded in the memory its batches hold (`held_bytes`: the room
// of the buffer, where each event lies, the batch itself), whatever the
// events' size: a batch that would take it past the bound is refused whole,
// and the packager counts and logs its events as dropped. A batch counts from
// the moment the queue takes it until it is freed or recycled, also while the
// writer holds it, so a writer that cannot write never holds a full queue's
// worth beside a new full queue.
//
// The writer gives the buffers of the batches it has written back
// (`recycle`): the packager cuts into the small ones again (`spare_buffer`),
// the board reader receives into the large ones again (data_buffers.hpp). So
// their pages stay mapped.
//
//   auto [tx, rx] = events_channel(64 << 20);
//   tx.send(std::move(batch));          // false: refused (full, or no receiver)
//   for (auto& b : rx.drain()) for (std::size_t i = 0; i < b.size(); ++i) write(b[i]);
#pragma once

#include <malloc.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "src/base/mutex.hpp"
#include "src/base/thread_annotations.hpp"
#include "src/server/runtime/channel.hpp"
#include "src/server/workers/data_buffers.hpp"

namespace zodazive_zu::workers {

namespace events_detail {
struct Bound {
  // Small buffers kept for reuse (the large ones go to data_buffers).
  static constexpr std::size_t SPARES = 16;

  explicit Bound(std::size_t b) : bound(b) {}
  const std::size_t bound;
  std::atomic<std::size_t> queued{0};
  // Bytes of batches freed or recycled since the memory was last handed back.
  std::atomic<std::size_t> freed{0};
  zz::base::Mutex mutex;
  std::vector<std::vector<std::uint8_t>> spares GUARDED_BY(mutex);
};

// What a batch the queue took counts against its bound, given back when the
// batch is freed or gives up its buffer. A copy counts nothing.
class Charge {
 public:
  Charge() = default;
  Charge(std::shared_ptr<Bound> bound, std::size_t bytes)
      : bound_(std::move(bound)), bytes_(bytes) {}
  Charge(const Charge&) {}
  Charge& operator=(const Charge& other) {
    if (this != &other) release();
    return *this;
  }
  Charge(Charge&& other) noexcept
      : bound_(std::move(other.bound_)), bytes_(std::exchange(other.bytes_, 0)) {}
  Charge& operator=(Charge&& other) noexcept {
    if (this != &other) {
      release();
      bound_ = std::move(other.bound_);
      bytes_ = std::exchange(other.bytes_, 0);
    }
    return *this;
  }
  ~Charge() { release(); }

  void release() {
    if (bound_ && bytes_ > 0) {
      bound_->queued.fetch_sub(bytes_, std::memory_order_relaxed);
      bound_->freed.fetch_add(bytes_, std::memory_order_relaxed);
    }
    bound_.reset();
    bytes_ = 0;
  }

 private:
  std::shared_ptr<Bound> bound_;
  std::size_t bytes_ = 0;
};
}  // namespace events_detail

// Events in stream order, as slices of one buffer.
class EventBatch {
 public:
  using Bytes = std::vector<std::uint8_t>;
  struct Slice {
    std::size_t offset;
    std::size_t size;
  };

  EventBatch() = default;
  // A batch of the one event `event`.
  EventBatch(Bytes event) : bytes_(std::move(event)) {  // NOLINT: implicit on purpose
    slices_.push_back(Slice{0, bytes_.size()});
    event_bytes_ = bytes_.size();
  }
  // Takes `bytes`, whose events lie at `slices` (in order, within the bytes).
  EventBatch(Bytes bytes, std::vector<Slice> slices)
      : bytes_(std::move(bytes)), slices_(std::move(slices)) {
    for (const auto& s : slices_) event_bytes_ += s.size;
  }

  // Gives up the buffer (the batch is left empty and counts no more).
  Bytes release() && {
    slices_ = {};
    event_bytes_ = 0;
    charge_.release();
    return std::move(bytes_);
  }

  // Appends a copy of `event`.
  void add(std::span<const std::uint8_t> event) {
    slices_.push_back(Slice{bytes_.size(), event.size()});
    bytes_.insert(bytes_.end(), event.begin(), event.end());
    event_bytes_ += event.size();
  }

  // The number of events.
  std::size_t size() const { return slices_.size(); }
  bool empty() const { return slices_.empty(); }
  std::span<const std::uint8_t> operator[](std::size_t i) const {
    return std::span<const std::uint8_t>(bytes_).subspan(slices_[i].offset, slices_[i].size);
  }
  // The events' bytes, and the bytes the batch holds in memory: the room of
  // its buffer, used or not, where each event lies, and the batch itself
  // with what the allocator and the queue keep beside it.
  std::size_t event_bytes() const { return event_bytes_; }
  std::size_t held_bytes() const {
    return bytes_.capacity() + slices_.capacity() * sizeof(Slice) + OVERHEAD;
  }

 private:
  friend class EventsSender;
  // The batch itself where the queue keeps it, and the allocator's headers
  // of its two blocks.
  static constexpr std::size_t OVERHEAD = 256;

  Bytes bytes_;
  std::vector<Slice> slices_;
  std::size_t event_bytes_ = 0;
  events_detail::Charge charge_;  // set while the queue counts this batch
};

// The most bytes of event batches waiting for the storage writer.
inline constexpr std::size_t EVENTS_QUEUE_BYTES = std::size_t{256} << 20;

class EventsSender;
class EventsReceiver;
// The two ends of an events queue holding at most `byte_bound` bytes.
std::pair<EventsSender, EventsReceiver> events_channel(std::size_t byte_bound = EVENTS_QUEUE_BYTES);

class EventsSender {
 public:
  // Queues `batch`; false when it is refused: the queued bytes would pass the
  // bound, or no receiver is left.
  bool send(EventBatch batch) const {
    const std::size_t n = batch.held_bytes();
    const std::size_t before = bound_->queued.fetch_add(n, std::memory_order_relaxed);
    if (before + n > bound_->bound) {
      bound_->queued.fetch_sub(n, std::memory_order_relaxed);
      return false;
    }
    batch.charge_ = events_detail::Charge(bound_, n);
    // Refused, the batch comes back and is freed here, its charge with it.
    return tx_.send(std::move(batch)).has_value();
  }
  // A buffer to reuse, one the writer gave back when there is one (none
  // otherwise); its old bytes are still there: clear it before use.
  EventBatch::Bytes spare_buffer() const {
    zz::base::MutexLock lock(bound_->mutex);
    if (bound_->spares.empty()) return {};
    EventBatch::Bytes b = std::move(bound_->spares.back());
    bound_->spares.pop_back();
    return b;
  }
  bool is_disconnected() const { return tx_.is_disconnected(); }
  // The most bytes of batches the queue holds: a batch larger than this is
  // never taken.
  std::size_t byte_bound() const { return bound_->bound; }
  std::string debug() const {
    return "EventsSender { queued_bytes: " + std::to_string(bound_->queued.load()) +
           ", channel: " + tx_.debug() + " }";
  }

 private:
  friend std::pair<EventsSender, EventsReceiver> events_channel(std::size_t);
  EventsSender(runtime::Sender<EventBatch> tx, std::shared_ptr<events_detail::Bound> bound)
      : tx_(std::move(tx)), bound_(std::move(bound)) {}
  runtime::Sender<EventBatch> tx_;
  std::shared_ptr<events_detail::Bound> bound_;
};

class EventsReceiver {
 public:
  // Takes every batch queued at this moment, in order. They count against
  // the bound until they are freed or recycled.
  std::vector<EventBatch> drain() const { return rx_.drain(); }
  // Keeps the buffers of batches taken and done with for reuse: the large
  // ones (the board reader's message buffers, which the packager hands on
  // with their events) go back to the reader's pool, the others (up to a
  // few) to the sender.
  void recycle(std::vector<EventBatch>& batches) const {
    zz::base::MutexLock lock(bound_->mutex);
    for (auto& batch : batches) {
      EventBatch::Bytes b = std::move(batch).release();
      if (b.capacity() >= data_buffers::MIN_KEPT_BYTES) {
        // Not cleared: the reader does not zero again what still has its length.
        data_buffers::give_back(std::move(b));
        continue;
      }
      if (b.capacity() == 0 || bound_->spares.size() >= events_detail::Bound::SPARES) continue;
      bound_->spares.push_back(std::move(b));
    }
    batches.clear();
  }
  // Hands the memory that the allocator keeps after a burst back to the
  // system, once every batch is done with and at least TRIM_AFTER bytes of
  // batches went since the last time: the pages of a drained queue are not
  // kept for ever. For the writer's idle moments (it may take milliseconds).
  static constexpr std::size_t TRIM_AFTER = std::size_t{64} << 20;
  void trim_if_drained() const {
    if (bound_->queued.load(std::memory_order_relaxed) != 0 ||
        bound_->freed.load(std::memory_order_relaxed) < TRIM_AFTER) {
      return;
    }
    bound_->freed.store(0, std::memory_order_relaxed);
#if defined(__GLIBC__)
    ::malloc_trim(0);
#endif
  }
  bool is_disconnected() const { return rx_.is_disconnected(); }
  bool is_empty() const { return rx_.is_empty(); }
  // The memory held by the batches the queue took and that are not yet
  // freed or recycled.
  std::size_t queued_bytes() const { return bound_->queued.load(std::memory_order_relaxed); }
  runtime::Watch watch(runtime::Wakeup wake) const { return rx_.watch(std::move(wake)); }
  std::string debug() const {
    return "EventsReceiver { queued_bytes: " + std::to_string(bound_->queued.load()) +
           ", channel: " + rx_.debug() + " }";
  }

 private:
  friend std::pair<EventsSender, EventsReceiver> events_channel(std::size_t);
  EventsReceiver(runtime::Receiver<EventBatch> rx, std::shared_ptr<events_detail::Bound> bound)
      : rx_(std::move(rx)), bound_(std::move(bound)) {}
  runtime::Receiver<EventBatch> rx_;
  std::shared_ptr<events_detail::Bound> bound_;
};

inline std::pair<EventsSender, EventsReceiver> events_channel(std::size_t byte_bound) {
  auto [tx, rx] = runtime::channel<EventBatch>();
  auto bound = std::make_shared<events_detail::Bound>(byte_bound);
  return {EventsSender(std::move(tx), bound), EventsReceiver(std::move(rx), bound)};
}

}  // namespace zodazive_zu::workers
