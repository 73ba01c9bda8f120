/*
 * Implements the test D2XX backend. Devices live in devices_, and a handle is the device's index
 * plus one. Every FT_* call takes the one mutex and logs its text and count through record(); a
 * scripted failure status is returned before any device work. Writes append to the device's
 * written log and, for loopback devices, to its input queue. Reads wait on input_cv_ until enough
 * input is queued, the device closes or its read timeout passes. hold_opens parks FT_OpenEx on
 * opens_cv_, and the waiting counters let a test see when calls are blocked.
 */
#include "src/d2xx/fake_backend.hpp"
#include "src/base/mutex.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <cstring>

namespace d2xx {

// Handles are 1-based indices into devices_.
FakeBackend::State* FakeBackend::state(FT_HANDLE handle) {
  // A null handle, an index past the end or a closed device gives null, so a closed handle is
  // rejected even though its index still names a device. For example, handle 2 maps to
  // devices_[1].
  auto i = reinterpret_cast<std::uintptr_t>(handle);
  if (i == 0 || i > devices_.size() || !devices_[i - 1].open) return nullptr;
  return &devices_[i - 1];
}

// Devices are only appended, never removed, so an index stays valid. Growing the vector can still
// move the State objects, so pointers from state() must not be kept across an unlock.
void FakeBackend::add_device(Device device) {
  zz::base::MutexLock lk(mutex_);
  State state;
  state.device = std::move(device);
  devices_.push_back(std::move(state));
}

// insert_or_assign replaces any earlier script for the same call. In record(), a negative times
// fails forever, 0 no longer fails, and a positive count fails that many more times.
void FakeBackend::fail(std::string_view call, FT_STATUS status, int times) {
  zz::base::MutexLock lk(mutex_);
  failures_.insert_or_assign(std::string(call), Failure{status, times});
}

void FakeBackend::set_write_chunk(std::uint32_t bytes) {
  zz::base::MutexLock lk(mutex_);
  write_chunk_ = bytes;
}

void FakeBackend::set_write_stalled(bool stalled) {
  zz::base::MutexLock lk(mutex_);
  write_stalled_ = stalled;
}

// Notifying after the unlock lets the woken openers take the mutex at once. Releasing wakes every
// FT_OpenEx that is waiting.
void FakeBackend::hold_opens(bool held) {
  {
    zz::base::MutexLock lk(mutex_);
    opens_held_ = held;
  }
  opens_cv_.notify_all();
}

std::size_t FakeBackend::reads_waiting() const {
  zz::base::MutexLock lk(mutex_);
  return reads_waiting_;
}

std::size_t FakeBackend::opens_waiting() const {
  zz::base::MutexLock lk(mutex_);
  return opens_waiting_;
}

// The std::less<> comparator lets find take the string_view without building a std::string.
std::size_t FakeBackend::count(std::string_view call) const {
  zz::base::MutexLock lk(mutex_);
  auto it = counts_.find(call);
  return it == counts_.end() ? 0 : it->second;
}

std::vector<std::string> FakeBackend::calls() const {
  zz::base::MutexLock lk(mutex_);
  return calls_;
}

void FakeBackend::clear_calls() {
  zz::base::MutexLock lk(mutex_);
  calls_.clear();
}

// The first device with that serial is used. An unknown serial gives an empty vector, the same as
// a device that received nothing.
std::vector<std::uint8_t> FakeBackend::written(std::string_view serial_number) const {
  zz::base::MutexLock lk(mutex_);
  for (const auto& d : devices_)
    if (d.device.serial_number == serial_number) return d.written;
  return {};
}

// Bytes are appended to every device with that serial, open or not. FT_OpenEx clears input, so
// bytes fed before the device is opened are dropped.
void FakeBackend::feed(std::string_view serial_number, const std::vector<std::uint8_t>& bytes) {
  {
    zz::base::MutexLock lk(mutex_);
    for (auto& d : devices_)
      if (d.device.serial_number == serial_number)
        d.input.insert(d.input.end(), bytes.begin(), bytes.end());
  }
  // Waiting FT_Read calls recheck their predicate after this wake-up.
  input_cv_.notify_all();
}

std::size_t FakeBackend::open_handles() const {
  zz::base::MutexLock lk(mutex_);
  return static_cast<std::size_t>(
      std::count_if(devices_.begin(), devices_.end(), [](auto& d) { return d.open; }));
}

// The call is logged and counted before the failure script is checked, so a failing call still
// shows in calls() and count(). For example, after fail("FT_Read", FT_IO_ERROR, 1) the first
// FT_Read drops times from 1 to 0 and returns FT_IO_ERROR, and the next returns FT_OK.
FT_STATUS FakeBackend::record(std::string_view name, std::string text) {
  calls_.push_back(std::move(text));
  if (auto c = counts_.find(name); c != counts_.end()) {
    ++c->second;
  } else {
    counts_.emplace(std::string(name), 1);
  }
  auto it = failures_.find(name);
  if (it == failures_.end() || it->second.times == 0) return FT_OK;
  if (it->second.times > 0) --it->second.times;
  return it->second.status;
}

// Takes a snapshot of the devices into list_, and FT_GetDeviceInfoList serves that snapshot until
// the next call here. An open device gets FT_FLAGS_OPENED and its handle. At most 15 serial bytes
// are copied into the zeroed 16-byte array, so a NUL always ends the serial. A 64-byte description
// fills its array with no NUL.
FT_STATUS FakeBackend::FT_CreateDeviceInfoList(std::uint32_t* count) {
  zz::base::MutexLock lk(mutex_);
  // A non-zero scripted status is returned as is; FT_OK is 0, so it falls through.
  if (auto s = record("FT_CreateDeviceInfoList", "FT_CreateDeviceInfoList()")) return s;
  list_.clear();
  for (std::size_t i = 0; i < devices_.size(); ++i) {
    const auto& d = devices_[i];
    FT_DEVICE_LIST_INFO_NODE node;
    node.Flags = d.device.flags | (d.open ? FT_FLAGS_OPENED : 0);
    node.Type = d.device.type;
    node.ID = d.device.id;
    node.LocId = d.device.loc_id;
    std::memcpy(node.SerialNumber, d.device.serial_number.data(),
                std::min<std::size_t>(d.device.serial_number.size(), 15));
    std::memcpy(node.Description, d.device.description.data(),
                std::min<std::size_t>(d.device.description.size(), 64));
    node.ftHandle = d.open ? reinterpret_cast<FT_HANDLE>(i + 1) : nullptr;
    list_.push_back(node);
  }
  *count = static_cast<std::uint32_t>(list_.size());
  return FT_OK;
}

// *count is read as the caller's capacity, and that capacity is what gets logged. Before the first
// FT_CreateDeviceInfoList, list_ is empty and the result is 0 nodes.
FT_STATUS FakeBackend::FT_GetDeviceInfoList(FT_DEVICE_LIST_INFO_NODE* nodes, std::uint32_t* count) {
  zz::base::MutexLock lk(mutex_);
  if (auto s = record("FT_GetDeviceInfoList", fmt::format("FT_GetDeviceInfoList({})", *count)))
    return s;
  std::uint32_t n = std::min<std::uint32_t>(*count, static_cast<std::uint32_t>(list_.size()));
  std::copy_n(list_.begin(), n, nodes);
  *count = n;
  return FT_OK;
}

// The open waits before it is recorded, so a held open shows in calls() only after release, and
// opens_waiting_ counts it meanwhile. The serial is compared with the first 15 bytes of each
// device's serial, as the list shows them, and the first match decides. A device whose scripted
// flags include FT_FLAGS_OPENED is refused like one that is already open.
FT_STATUS FakeBackend::FT_OpenEx(const void* arg, std::uint32_t flags, FT_HANDLE* handle) {
  zz::base::MutexLock lk(mutex_);
  ++opens_waiting_;
  opens_cv_.wait(lk.native(), [&]() REQUIRES(mutex_) { return !opens_held_; });
  --opens_waiting_;
  const char* serial = static_cast<const char*>(arg);
  if (auto s = record("FT_OpenEx", fmt::format("FT_OpenEx(\"{}\", {})", serial, flags))) return s;
  // This check comes after record(), so an open with the wrong flags is still logged.
  if (flags != FT_OPEN_BY_SERIAL_NUMBER) return FT_INVALID_PARAMETER;
  for (std::size_t i = 0; i < devices_.size(); ++i) {
    auto& d = devices_[i];
    if (d.device.serial_number.substr(0, 15) != serial) continue;
    if (d.open || (d.device.flags & FT_FLAGS_OPENED)) return FT_DEVICE_NOT_OPENED;
    // Each open starts with a read timeout of 0 and an empty input queue, so bytes left from an
    // earlier open or fed beforehand are gone.
    d.open = true;
    d.read_timeout_ms = 0;
    d.input.clear();
    *handle = reinterpret_cast<FT_HANDLE>(i + 1);
    return FT_OK;
  }
  return FT_DEVICE_NOT_FOUND;
}

FT_STATUS FakeBackend::FT_Close(FT_HANDLE handle) {
  zz::base::MutexLock lk(mutex_);
  auto* d = state(handle);
  // The log is written before the handle check, with "?" for an unknown handle. A scripted failure
  // returns before the device is marked closed, so the device stays open.
  if (auto s =
          record("FT_Close", fmt::format("FT_Close(\"{}\")", d ? d->device.serial_number : "?")))
    return s;
  if (!d) return FT_INVALID_HANDLE;
  d->open = false;
  return FT_OK;
}

FT_STATUS FakeBackend::FT_GetDeviceInfo(FT_HANDLE handle, std::uint32_t* type, std::uint32_t* id,
                                        char* serial_number, char* description, void* dummy) {
  zz::base::MutexLock lk(mutex_);
  // Only whether dummy is null is logged, before the handle is checked.
  if (auto s =
          record("FT_GetDeviceInfo", fmt::format("FT_GetDeviceInfo({})", dummy ? "dummy" : "null")))
    return s;
  auto* d = state(handle);
  if (!d) return FT_INVALID_HANDLE;
  *type = d->device.type;
  *id = d->device.id;
  // The buffers are zeroed first so that a serial shorter than 16 bytes ends in NUL. A 64-byte
  // description fills its whole buffer with no NUL.
  std::memset(serial_number, 0, 16);
  std::memcpy(serial_number, d->device.serial_number.data(),
              std::min<std::size_t>(d->device.serial_number.size(), 15));
  std::memset(description, 0, 64);
  std::memcpy(description, d->device.description.data(),
              std::min<std::size_t>(d->device.description.size(), 64));
  return FT_OK;
}

FT_STATUS FakeBackend::FT_SetBaudRate(FT_HANDLE handle, std::uint32_t baud_rate) {
  zz::base::MutexLock lk(mutex_);
  if (auto s = record("FT_SetBaudRate", fmt::format("FT_SetBaudRate({})", baud_rate))) return s;
  if (!state(handle)) return FT_INVALID_HANDLE;
  // Only a rate of 0 is rejected, and the rate is not stored anywhere.
  return baud_rate == 0 ? FT_INVALID_BAUD_RATE : FT_OK;
}

FT_STATUS FakeBackend::FT_SetDataCharacteristics(FT_HANDLE handle, std::uint8_t word_length,
                                                 std::uint8_t stop_bits, std::uint8_t parity) {
  zz::base::MutexLock lk(mutex_);
  if (auto s = record(
          "FT_SetDataCharacteristics",
          fmt::format("FT_SetDataCharacteristics({}, {}, {})", word_length, stop_bits, parity)))
    return s;
  // The characteristics are only logged; only the handle is checked.
  return state(handle) ? FT_OK : FT_INVALID_HANDLE;
}

FT_STATUS FakeBackend::FT_SetFlowControl(FT_HANDLE handle, std::uint16_t mode, std::uint8_t xon,
                                         std::uint8_t xoff) {
  zz::base::MutexLock lk(mutex_);
  if (auto s = record("FT_SetFlowControl",
                      fmt::format("FT_SetFlowControl(0x{:04x}, {}, {})", mode, xon, xoff)))
    return s;
  // The mode is only logged, so enabling RTS/CTS changes nothing in reads or writes.
  return state(handle) ? FT_OK : FT_INVALID_HANDLE;
}

FT_STATUS FakeBackend::FT_SetTimeouts(FT_HANDLE handle, std::uint32_t read_timeout,
                                      std::uint32_t write_timeout) {
  zz::base::MutexLock lk(mutex_);
  if (auto s = record("FT_SetTimeouts",
                      fmt::format("FT_SetTimeouts({}, {})", read_timeout, write_timeout)))
    return s;
  auto* d = state(handle);
  if (!d) return FT_INVALID_HANDLE;
  // Only the read timeout is kept, and it bounds FT_Read's wait. write_timeout is not stored, and
  // FT_Write never waits.
  d->read_timeout_ms = read_timeout;
  return FT_OK;
}

FT_STATUS FakeBackend::FT_Purge(FT_HANDLE handle, std::uint32_t mask) {
  zz::base::MutexLock lk(mutex_);
  if (auto s = record("FT_Purge", fmt::format("FT_Purge({})", mask))) return s;
  auto* d = state(handle);
  if (!d) return FT_INVALID_HANDLE;
  // Only FT_PURGE_RX has an effect; FT_PURGE_TX leaves the written log alone.
  if (mask & FT_PURGE_RX) d->input.clear();
  return FT_OK;
}

FT_STATUS FakeBackend::FT_Write(FT_HANDLE handle, const void* buffer, std::uint32_t length,
                                std::uint32_t* written) {
  zz::base::MutexLock lk(mutex_);
  *written = 0;
  // *written is zeroed before the script check, so a scripted failure reports 0 bytes.
  if (auto s = record("FT_Write", fmt::format("FT_Write({})", length))) return s;
  auto* d = state(handle);
  if (!d) return FT_INVALID_HANDLE;
  // For example, with write_chunk_ 4 a write of 10 bytes takes 4, and the caller must send the
  // remaining 6. A stalled write takes 0 bytes yet still returns FT_OK.
  std::uint32_t n = write_stalled_ ? 0 : (write_chunk_ ? std::min(length, write_chunk_) : length);
  const auto* p = static_cast<const std::uint8_t*>(buffer);
  d->written.insert(d->written.end(), p, p + n);
  if (d->device.loopback) d->input.insert(d->input.end(), p, p + n);
  *written = n;
  // The one condition variable wakes readers of every device, and each reader rechecks its own
  // predicate.
  if (n) input_cv_.notify_all();
  return FT_OK;
}

FT_STATUS FakeBackend::FT_Read(FT_HANDLE handle, void* buffer, std::uint32_t length,
                               std::uint32_t* returned) {
  zz::base::MutexLock lk(mutex_);
  *returned = 0;
  if (auto s = record("FT_Read", fmt::format("FT_Read({})", length))) return s;
  auto* d = state(handle);
  if (!d) return FT_INVALID_HANDLE;
  // Like the real call: wait until the request is filled or the read time-out passes.
  auto i = reinterpret_cast<std::uintptr_t>(handle) - 1;
  ++reads_waiting_;
  // With a read timeout of 0 the predicate is checked once and the wait returns at once, so the
  // read takes whatever is queued. Otherwise the wait ends early when length bytes are queued or
  // the device closes.
  input_cv_.wait_for(
      lk.native(), std::chrono::milliseconds(d->read_timeout_ms),
      [&]() REQUIRES(mutex_) { return !devices_[i].open || devices_[i].input.size() >= length; });
  --reads_waiting_;
  // The device may have been closed during the wait, which gives FT_INVALID_HANDLE. Otherwise up
  // to length bytes are returned, and fewer after a timeout still count as FT_OK.
  d = state(handle);
  if (!d) return FT_INVALID_HANDLE;
  std::uint32_t n = std::min<std::uint32_t>(length, static_cast<std::uint32_t>(d->input.size()));
  auto* out = static_cast<std::uint8_t*>(buffer);
  std::copy_n(d->input.begin(), n, out);
  d->input.erase(d->input.begin(), d->input.begin() + n);
  *returned = n;
  return FT_OK;
}

}  // namespace d2xx
