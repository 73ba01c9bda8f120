// The FTDI D2XX transport, on our FT_* layer (src/d2xx/ft.hpp).
//
// Opening by serial number sets 8 data bits, 1 stop bit, no parity, the given
// baud rate, 5 ms read and write time-outs and no flow control; any failing
// step closes the device again. Copies share the device handle, its lock and
// the two state cells; FT_Close runs when the last copy is dropped.
//
// recv() is one FT_Read under the (blocking) device lock, for reader loops on a
// thread of their own; it returns after the read time-out with what arrived.
// send() writes all the bytes: FT_Write is repeated for the remainder until a
// deadline that grows with the byte count at the current baud rate; a
// shortfall or a failing write is Timeout.
#pragma once

#include "src/base/result.hpp"
#include "src/d2xx/ft.hpp"
#include "src/logging/log.hpp"
#include "src/server/connection/device_lock.hpp"
#include "src/server/connection/error.hpp"

#include <boost/asio/awaitable.hpp>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>

namespace zodazive_zu::connection {

using zz::base::Result;

struct D2xxConnectionInfo {
  std::string serial_number;
  std::optional<std::uint32_t> com_port;  // always absent here
  std::uint32_t baud_rate = 0;
  bool rts_cts = false;
  friend bool operator==(const D2xxConnectionInfo&, const D2xxConnectionInfo&) = default;
};

class D2xxConnection {
 public:
  // Read and write time-outs set at opening.
  static constexpr std::chrono::milliseconds OPEN_TIMEOUTS{5};

  // ConnectFailed when no device with that serial number can be opened (also
  // for a serial number holding a NUL byte); ConfigurationFailed when a
  // setting fails (a baud rate of 0 among them). Span "new" {serial, baud_rate}.
  // Runs on the calling thread (nobody else can hold the new device's lock yet).
  [[nodiscard]] static std::expected<D2xxConnection, ConnectionError> open(
      const std::string& serial_number, std::uint32_t baud_rate);

  boost::asio::awaitable<Result<void, ConnectionError>> set_baud_rate(
      std::uint32_t baud_rate) const;
  // Whole milliseconds (fractions dropped); more than 2^32-1 ms is ConfigurationFailed.
  boost::asio::awaitable<Result<void, ConnectionError>> set_timeouts(
      std::chrono::nanoseconds read, std::chrono::nanoseconds write) const;
  boost::asio::awaitable<Result<void, ConnectionError>> set_flow_control_rts_cts(
      bool enabled) const;
  boost::asio::awaitable<Result<void, ConnectionError>> clear_input_buffer() const;
  boost::asio::awaitable<Result<void, ConnectionError>> clear_output_buffer() const;
  boost::asio::awaitable<Result<void, ConnectionError>> clear_buffers() const;

  boost::asio::awaitable<Result<std::size_t, ConnectionError>> send(
      std::span<const std::uint8_t> bytes) const;
  [[nodiscard]] std::expected<std::size_t, ConnectionError> send_blocking(
      std::span<const std::uint8_t> bytes) const;
  // The count read (0 when nothing arrived within the read time-out), or Other.
  // `input_purges` as for SerialConnection::recv: the purges of the input
  // made before the read.
  [[nodiscard]] std::expected<std::size_t, ConnectionError> recv(
      std::span<std::uint8_t> buffer, std::uint64_t* input_purges = nullptr) const;

  // The device's description (FT_GetDeviceInfo), absent when the query fails.
  boost::asio::awaitable<std::optional<std::string>> description() const;

  // Never fails, takes no lock.
  D2xxConnectionInfo info() const;
  const std::string& serial_number() const { return serial_number_; }

  std::string debug() const;

  struct Device;  // the open handle behind the device lock; FT_Close when freed

 private:
  D2xxConnection(std::shared_ptr<Device> inner, std::string serial_number, std::uint32_t baud_rate);
  [[nodiscard]] std::expected<void, ConnectionError> set_baud_rate_blocking(
      std::uint32_t baud_rate, const logging::Span* parent) const;
  [[nodiscard]] std::expected<void, ConnectionError> set_timeouts_blocking(
      std::chrono::nanoseconds read, std::chrono::nanoseconds write,
      const logging::Span* parent) const;
  [[nodiscard]] std::expected<void, ConnectionError> set_flow_control_blocking(
      bool enabled, const logging::Span* parent) const;
  [[nodiscard]] std::expected<std::size_t, ConnectionError> write_all(
      std::span<const std::uint8_t> bytes) const;

  std::shared_ptr<Device> inner_;
  std::string serial_number_;
  std::shared_ptr<std::atomic<std::uint32_t>> baud_rate_;
  std::shared_ptr<std::atomic<bool>> rts_cts_enabled_;
};

}  // namespace zodazive_zu::connection
