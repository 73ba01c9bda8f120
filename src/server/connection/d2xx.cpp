/*
 * Implements the D2XX transport. open finds a device by its serial number and configures it,
 * setters change the baud rate, the timeouts and RTS/CTS flow control, purges clear the buffers,
 * and send and recv move bytes. Every copy shares one Device, which holds the handle, the device
 * lock and the input-purge counter, and closes the handle when the last copy drops it. Each device
 * call runs with Device::lock held: blocking forms take the lock by blocking, coroutine forms
 * await it, and the call itself never suspends. The baud-rate and flow-control cells change only
 * after the device has accepted the new value.
 */
#include "src/server/connection/d2xx.hpp"

#include "src/logging/log.hpp"
#include "src/server/connection/byte_stream.hpp"
#include "src/server/connection/format.hpp"

#include <fmt/format.h>

#include <limits>
#include <thread>

namespace asio = boost::asio;
using namespace d2xx;

namespace zodazive_zu::connection {

namespace {
constexpr std::string_view TARGET = "zodazive_zu::connection::d2xx";

void log_failure(const logging::Span& span, ConnectionError e) {
  span.error("", {{"error", std::string(e.message())}});
}

// Whole milliseconds, fractions dropped; absent when it does not fit 32 bits.
std::optional<std::uint32_t> whole_ms(std::chrono::nanoseconds d) {
  // duration_cast truncates toward zero, so 1.9 ms becomes 1, and -0.5 ms becomes 0 and is
  // accepted.
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(d).count();
  // Above 4294967295 ms the value cannot be passed to the device, so the setters report
  // ConfigurationFailed instead of passing on a wrapped value.
  if (ms < 0 || ms > std::numeric_limits<std::uint32_t>::max()) return std::nullopt;
  return static_cast<std::uint32_t>(ms);
}
}  // namespace

// The state that every copy of a D2xxConnection shares. Exactly one Device exists per open handle.
struct D2xxConnection::Device {
  Device(std::shared_ptr<Backend> b, FT_HANDLE h) : backend(std::move(b)), handle(h) {}
  Device(const Device&) = delete;
  Device& operator=(const Device&) = delete;
  ~Device() { (void)backend->FT_Close(handle); }  // its status is not acted on

  // Serialises every device call across all copies and threads, including the reader's recv and
  // the writers' sends.
  DeviceLock lock;
  std::shared_ptr<Backend> backend;
  // Valid for the Device's whole life, because open builds a Device only after FT_OpenEx has
  // succeeded.
  FT_HANDLE handle;
  // The purges of the input that succeeded; used only while `lock` is held.
  std::uint64_t input_purges = 0;
};

// The baud-rate and RTS/CTS cells are shared pointers, so a change made through one copy shows in
// info() and in the send deadlines of every copy. RTS/CTS starts false, and open then turns flow
// control off on the device to match.
D2xxConnection::D2xxConnection(std::shared_ptr<Device> inner, std::string serial_number,
                               std::uint32_t baud_rate)
    : inner_(std::move(inner)),
      serial_number_(std::move(serial_number)),
      baud_rate_(std::make_shared<std::atomic<std::uint32_t>>(baud_rate)),
      rts_cts_enabled_(std::make_shared<std::atomic<bool>>(false)) {}

// ---------------------------------------------------------------------------
// Device calls, made with the lock held by the caller.

std::expected<D2xxConnection, ConnectionError> D2xxConnection::open(
    const std::string& serial_number, std::uint32_t baud_rate) {
  // The setters that open calls log under this span as their parent.
  logging::Span span(
      TARGET, logging::Level::Info, "new",
      {{"serial", logging::debug_str(serial_number)}, {"baud_rate", std::to_string(baud_rate)}});
  auto fail = [&](ConnectionError e) -> std::expected<D2xxConnection, ConnectionError> {
    log_failure(span, e);
    return std::unexpected(e);
  };
  span.info("Attempting to connect D2XX device");
  // A serial number with a NUL byte cannot be passed on as a C string.
  if (serial_number.find('\0') != std::string::npos) return fail(ConnectionError::ConnectFailed);

  auto backend = d2xx::backend();
  FT_HANDLE handle = nullptr;
  if (backend->FT_OpenEx(serial_number.c_str(), FT_OPEN_BY_SERIAL_NUMBER, &handle) != FT_OK)
    return fail(ConnectionError::ConnectFailed);
  // No Device owns the handle yet, so on this failure the handle is closed here by hand.
  if (backend->FT_SetDataCharacteristics(handle, FT_BITS_8, FT_STOP_BITS_1, FT_PARITY_NONE) !=
      FT_OK) {
    (void)backend->FT_Close(handle);
    return fail(ConnectionError::ConfigurationFailed);
  }
  // From here on the Device closes the handle when the last copy goes.
  D2xxConnection c(std::make_shared<Device>(std::move(backend), handle), serial_number, baud_rate);
  // Any failure from here returns without c, dropping the only Device, whose destructor closes the
  // handle. The steps run in order (baud rate, timeouts, flow control), and the first failure
  // stops the rest.
  if (auto r = c.set_baud_rate_blocking(baud_rate, &span); !r) return fail(r.error());
  if (auto r = c.set_timeouts_blocking(OPEN_TIMEOUTS, OPEN_TIMEOUTS, &span); !r)
    return fail(r.error());
  if (auto r = c.set_flow_control_blocking(false, &span); !r) return fail(r.error());
  return c;
}

std::expected<void, ConnectionError> D2xxConnection::set_baud_rate_blocking(
    std::uint32_t baud_rate, const logging::Span* parent) const {
  logging::Span span(TARGET, logging::Level::Info, "set_baud_rate",
                     {{"baud_rate", std::to_string(baud_rate)}}, parent);
  span.info("Setting baud rate");
  // The guard is released before logging so the device lock is not held while the failure is
  // written.
  auto guard = inner_->lock.lock();
  if (inner_->backend->FT_SetBaudRate(inner_->handle, baud_rate) != FT_OK) {
    guard.reset();
    log_failure(span, ConnectionError::ConfigurationFailed);
    return std::unexpected(ConnectionError::ConfigurationFailed);
  }
  // Stored only after the device has accepted the rate, so send deadlines are never derived from a
  // rate the device rejected.
  baud_rate_->store(baud_rate);
  return {};
}

std::expected<void, ConnectionError> D2xxConnection::set_timeouts_blocking(
    std::chrono::nanoseconds read, std::chrono::nanoseconds write,
    const logging::Span* parent) const {
  logging::Span span(TARGET, logging::Level::Info, "set_timeouts",
                     {{"read", duration_text(read)}, {"write", duration_text(write)}}, parent);
  auto read_ms = whole_ms(read);
  auto write_ms = whole_ms(write);
  // When either duration is out of range, the lock is never taken and the device is never touched,
  // yet the error is still ConfigurationFailed.
  bool ok = false;
  if (read_ms && write_ms) {
    auto guard = inner_->lock.lock();
    ok = inner_->backend->FT_SetTimeouts(inner_->handle, *read_ms, *write_ms) == FT_OK;
  }
  if (!ok) {
    log_failure(span, ConnectionError::ConfigurationFailed);
    return std::unexpected(ConnectionError::ConfigurationFailed);
  }
  return {};
}

std::expected<void, ConnectionError> D2xxConnection::set_flow_control_blocking(
    bool enabled, const logging::Span* parent) const {
  logging::Span span(TARGET, logging::Level::Info, "set_flow_control_rts_cts",
                     {{"enabled", bool_text(enabled)}}, parent);
  span.debug("Setting flow control (RTS/CTS) to " + bool_text(enabled));
  auto guard = inner_->lock.lock();
  // The two zero arguments are the XON/XOFF characters, which RTS/CTS does not use.
  if (inner_->backend->FT_SetFlowControl(inner_->handle, enabled ? FT_FLOW_RTS_CTS : FT_FLOW_NONE,
                                         0, 0) != FT_OK) {
    guard.reset();
    log_failure(span, ConnectionError::ConfigurationFailed);
    return std::unexpected(ConnectionError::ConfigurationFailed);
  }
  rts_cts_enabled_->store(enabled);
  return {};
}

// ---------------------------------------------------------------------------
// Coroutine forms: the lock is awaited, the device call itself never suspends.

asio::awaitable<Result<void, ConnectionError>> D2xxConnection::set_baud_rate(
    std::uint32_t baud_rate) const {
  // The copy keeps the Device and the cells alive across the suspension, even if the caller's
  // object goes away meanwhile.
  auto self = *this;
  logging::Span span(TARGET, logging::Level::Info, "set_baud_rate",
                     {{"baud_rate", std::to_string(baud_rate)}});
  span.info("Setting baud rate");
  bool ok;
  {
    // The scope releases the lock before logging. The cell is stored under the lock, so it changes
    // together with the device.
    auto guard = co_await self.inner_->lock.async_lock();
    ok = self.inner_->backend->FT_SetBaudRate(self.inner_->handle, baud_rate) == FT_OK;
    if (ok) self.baud_rate_->store(baud_rate);
  }
  if (!ok) {
    log_failure(span, ConnectionError::ConfigurationFailed);
    co_return std::unexpected(ConnectionError::ConfigurationFailed);
  }
  co_return std::expected<void, ConnectionError>{};
}

asio::awaitable<Result<void, ConnectionError>> D2xxConnection::set_timeouts(
    std::chrono::nanoseconds read, std::chrono::nanoseconds write) const {
  auto self = *this;
  logging::Span span(TARGET, logging::Level::Info, "set_timeouts",
                     {{"read", duration_text(read)}, {"write", duration_text(write)}});
  auto read_ms = whole_ms(read);
  auto write_ms = whole_ms(write);
  bool ok = false;
  if (read_ms && write_ms) {
    auto guard = co_await self.inner_->lock.async_lock();
    ok = self.inner_->backend->FT_SetTimeouts(self.inner_->handle, *read_ms, *write_ms) == FT_OK;
  }
  if (!ok) {
    log_failure(span, ConnectionError::ConfigurationFailed);
    co_return std::unexpected(ConnectionError::ConfigurationFailed);
  }
  co_return std::expected<void, ConnectionError>{};
}

asio::awaitable<Result<void, ConnectionError>> D2xxConnection::set_flow_control_rts_cts(
    bool enabled) const {
  auto self = *this;
  logging::Span span(TARGET, logging::Level::Info, "set_flow_control_rts_cts",
                     {{"enabled", bool_text(enabled)}});
  span.debug("Setting flow control (RTS/CTS) to " + bool_text(enabled));
  bool ok;
  {
    auto guard = co_await self.inner_->lock.async_lock();
    ok = self.inner_->backend->FT_SetFlowControl(
             self.inner_->handle, enabled ? FT_FLOW_RTS_CTS : FT_FLOW_NONE, 0, 0) == FT_OK;
    if (ok) self.rts_cts_enabled_->store(enabled);
  }
  if (!ok) {
    log_failure(span, ConnectionError::ConfigurationFailed);
    co_return std::unexpected(ConnectionError::ConfigurationFailed);
  }
  co_return std::expected<void, ConnectionError>{};
}

namespace {
// The Device is taken by value so that it outlives the suspension on the lock.
asio::awaitable<Result<void, ConnectionError>> purge(std::shared_ptr<D2xxConnection::Device> d,
                                                     std::uint32_t mask, std::string_view name) {
  logging::Span span(TARGET, logging::Level::Info, name);
  bool ok;
  {
    auto guard = co_await d->lock.async_lock();
    ok = d->backend->FT_Purge(d->handle, mask) == FT_OK;
    // Counted under the lock and only when a purge that includes the input succeeds. recv reads
    // the count under the same lock before it reads, so a reader whose two readings differ knows
    // the input was cleared between its reads.
    if (ok && (mask & FT_PURGE_RX) != 0) ++d->input_purges;
  }
  if (!ok) {
    log_failure(span, ConnectionError::Other);
    co_return std::unexpected(ConnectionError::Other);
  }
  co_return std::expected<void, ConnectionError>{};
}
}  // namespace

// Not a coroutine itself: it hands back purge's awaitable, which already holds its own copy of
// inner_.
asio::awaitable<Result<void, ConnectionError>> D2xxConnection::clear_input_buffer() const {
  return purge(inner_, FT_PURGE_RX, "clear_input_buffer");
}

asio::awaitable<Result<void, ConnectionError>> D2xxConnection::clear_output_buffer() const {
  return purge(inner_, FT_PURGE_TX, "clear_output_buffer");
}

asio::awaitable<Result<void, ConnectionError>> D2xxConnection::clear_buffers() const {
  // Clears the input first; the output is cleared only when the input clear succeeded, and the
  // first error is returned.
  return clear_input_then_output(*this);
}

// Does not lock on its own; every caller holds inner_->lock for the whole loop.
std::expected<std::size_t, ConnectionError> D2xxConnection::write_all(
    std::span<const std::uint8_t> bytes) const {
  // The deadline is derived once from the stored rate. For example, 1000 bytes at 115200 baud give
  // 2·10·1000/115200 ≈ 174 ms, plus 100 ms, ≈ 274 ms. A stored rate of 0 gives just 100 ms.
  const auto deadline =
      std::chrono::steady_clock::now() + send_allowance(bytes.size(), baud_rate_->load());
  std::size_t done = 0;
  while (done < bytes.size()) {
    // FT_Write takes a 32-bit length, so larger spans go out in several chunks.
    auto chunk = static_cast<std::uint32_t>(
        std::min<std::size_t>(bytes.size() - done, std::numeric_limits<std::uint32_t>::max()));
    std::uint32_t written = 0;
    // Any status other than FT_OK is reported as Timeout.
    if (inner_->backend->FT_Write(inner_->handle, bytes.data() + done, chunk, &written) != FT_OK)
      return std::unexpected(ConnectionError::Timeout);
    // Clamped so that a count reported larger than the chunk cannot push done past the span's
    // size.
    done += std::min(written, chunk);
    if (done == bytes.size()) break;
    // Checked only after a partial write, so a write that completes in one call succeeds even past
    // the deadline. An empty span skips the loop and returns 0 without a device call.
    if (std::chrono::steady_clock::now() >= deadline)
      return std::unexpected(ConnectionError::Timeout);
    // Sleeps only when a call made no progress, to avoid spinning; the device lock stays held
    // during the sleep.
    if (written == 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return done;
}

asio::awaitable<Result<std::size_t, ConnectionError>> D2xxConnection::send(
    std::span<const std::uint8_t> bytes) const {
  auto self = *this;
  // The lock stays held through write_all, which blocks the executor thread, including its sleeps.
  auto guard = co_await self.inner_->lock.async_lock();
  co_return self.write_all(bytes);
}

std::expected<std::size_t, ConnectionError> D2xxConnection::send_blocking(
    std::span<const std::uint8_t> bytes) const {
  auto guard = inner_->lock.lock();
  return write_all(bytes);
}

std::expected<std::size_t, ConnectionError> D2xxConnection::recv(
    std::span<std::uint8_t> buffer, std::uint64_t* input_purges) const {
  auto guard = inner_->lock.lock();
  // Read under the same lock as the read, before it, so the count matches the data the read
  // returns.
  if (input_purges != nullptr) *input_purges = inner_->input_purges;
  std::uint32_t returned = 0;
  // A buffer over 4 GiB is filled only up to the 32-bit limit. The returned count is clamped to
  // that length in the same way as in write_all.
  auto length = static_cast<std::uint32_t>(
      std::min<std::size_t>(buffer.size(), std::numeric_limits<std::uint32_t>::max()));
  // May block until the device's read timeout while holding the lock, so sends and setters wait
  // for it.
  if (inner_->backend->FT_Read(inner_->handle, buffer.data(), length, &returned) != FT_OK)
    return std::unexpected(ConnectionError::Other);
  return std::min(returned, length);
}

asio::awaitable<std::optional<std::string>> D2xxConnection::description() const {
  auto d = inner_;
  std::uint32_t type = 0, id = 0;
  char serial[16] = {};
  char desc[64] = {};
  FT_STATUS status;
  {
    auto guard = co_await d->lock.async_lock();
    status = d->backend->FT_GetDeviceInfo(d->handle, &type, &id, serial, desc, nullptr);
  }
  // Any failure yields no description rather than an error.
  if (status != FT_OK) co_return std::nullopt;
  co_return utf8_lossy_field(desc);
}

D2xxConnectionInfo D2xxConnection::info() const {
  logging::Span span(TARGET, logging::Level::Info, "info");
  return {serial_number_, std::nullopt, baud_rate_->load(), rts_cts_enabled_->load()};
}

std::string D2xxConnection::debug() const {
  // Leaves out the handle and the backend and shows only the shared cells as currently loaded.
  return "D2xxConnection { inner: DeviceLock { .. }, serial_number: " +
         logging::debug_str(serial_number_) + ", baud_rate: " + std::to_string(baud_rate_->load()) +
         ", rts_cts_enabled: " + bool_text(rts_cts_enabled_->load()) + " }";
}

}  // namespace zodazive_zu::connection
