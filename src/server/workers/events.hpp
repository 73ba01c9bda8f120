// The events queue between the packager and the storage writer.
//
// Events travel in batches: one message per cut carries the bytes of all the
// events cut from one buffer and where each of them lies, so one channel
// operation, one allocation and one free serve a whole batch, and the cutter
// hands its buffer over instead of copying every event out of it.
//
// The queue is bounded in bytes, whatever the events' size: a batch that would
// take the queued bytes past the bound is refused whole, and the packager
// counts and logs its events as dropped.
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

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "src/base/thread_annotations.hpp"
#include "src/server/runtime/channel.hpp"
#include "src/server/workers/data_buffers.hpp"

namespace zodazive_zu::workers {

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

  // Gives up the buffer (the batch is left empty).
  Bytes release() && {
    slices_.clear();
    event_bytes_ = 0;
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
  // The events' bytes, and the bytes the batch holds in memory.
  std::size_t event_bytes() const { return event_bytes_; }
  std::size_t held_bytes() const { return bytes_.size(); }

 private:
  Bytes bytes_;
  std::vector<Slice> slices_;
  std::size_t event_bytes_ = 0;
};

// The most bytes of event batches waiting for the storage writer.
inline constexpr std::size_t EVENTS_QUEUE_BYTES = std::size_t{256} << 20;

namespace events_detail {
struct Bound {
  // Small buffers kept for reuse (the large ones go to data_buffers).
  static constexpr std::size_t SPARES = 16;

  explicit Bound(std::size_t b) : bound(b) {}
  const std::size_t bound;
  std::atomic<std::size_t> queued{0};
  std::mutex mutex;
  std::vector<std::vector<std::uint8_t>> spares GUARDED_BY(mutex);
};
}  // namespace events_detail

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
    if (before + n > bound_->bound && n > 0) {
      bound_->queued.fetch_sub(n, std::memory_order_relaxed);
      return false;
    }
    if (!tx_.send(std::move(batch))) {
      bound_->queued.fetch_sub(n, std::memory_order_relaxed);
      return false;
    }
    return true;
  }
  // A buffer to reuse, one the writer gave back when there is one (none
  // otherwise); its old bytes are still there: clear it before use.
  EventBatch::Bytes spare_buffer() const {
    std::lock_guard lock(bound_->mutex);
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
  // Takes every batch queued at this moment, in order.
  std::vector<EventBatch> drain() const {
    auto all = drain_held();
    release(all);
    return all;
  }
  // As drain(), but the batches stay counted against the bound until
  // `release`: for batches handed on to be written later.
  std::vector<EventBatch> drain_held() const { return rx_.drain(); }
  // Stops counting batches taken by drain_held() against the bound.
  void release(const std::vector<EventBatch>& batches) const {
    std::size_t n = 0;
    for (const auto& b : batches) n += b.held_bytes();
    if (n > 0) bound_->queued.fetch_sub(n, std::memory_order_relaxed);
  }
  // Keeps the buffers of batches taken and done with for reuse: the large
  // ones (the board reader's message buffers, which the packager hands on
  // with their events) go back to the reader's pool, the others (up to a
  // few) to the sender.
  void recycle(std::vector<EventBatch>& batches) const {
    std::lock_guard lock(bound_->mutex);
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
  bool is_disconnected() const { return rx_.is_disconnected(); }
  bool is_empty() const { return rx_.is_empty(); }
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
