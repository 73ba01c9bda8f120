// The serial-port transport, on termios.
//
// Opening makes the port exclusive (TIOCEXCL and flock(LOCK_EX|LOCK_NB), so a
// second opening fails even for root), truly raw (O_NOCTTY, no line
// discipline processing, CLOCAL|CREAD, no software flow control; every byte
// value passes unchanged both ways), 8 data bits, no parity, 1 stop bit, no
// hardware flow control, non-blocking. Every setting is read back after it is
// applied, because tcsetattr reports success when any one change took effect.
//
// Copies share the open port, its device lock and the two state cells
// (baud rate, RTS/CTS); the port closes when the last copy is dropped.
//
// Coroutine operations take the device lock by suspending; recv() and
// send_blocking() take it by blocking their thread (for reader loops running
// on a thread of their own). Device calls never wait for data: recv() is one
// non-blocking read. send() writes all the bytes, waiting for the port to take
// the rest until a deadline that grows with the byte count at the current baud
// rate; a shortfall is Timeout, never a success with a cut-off command.
#pragma once

#include "src/base/result.hpp"
#include "src/server/connection/device_lock.hpp"
#include "src/server/connection/error.hpp"

#include <boost/asio/awaitable.hpp>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <span>
#include <string>

namespace zodazive_zu::connection {

using zz::base::Result;

struct SerialConnectionInfo {
  std::string port;
  std::uint32_t baud_rate = 0;
  bool rts_cts = false;
  friend bool operator==(const SerialConnectionInfo&, const SerialConnectionInfo&) = default;
};

class SerialConnection {
 public:
  // Opens `port` (a device path such as "/dev/ttyUSB0") at `baud_rate`. A baud
  // rate of 0 (a hang-up in termios), a missing, busy or unusable port, or a
  // path that is not a character device (refused before it is opened): ConnectFailed.
  // Logged in the INFO span "new" {port, baud_rate}.
  [[nodiscard]] static std::expected<SerialConnection, ConnectionError> open(
      const std::string& port, std::uint32_t baud_rate);

  // ConfigurationFailed when the port rejects the rate (or for 0); the cell then keeps its value.
  boost::asio::awaitable<Result<void, ConnectionError>> set_baud_rate(
      std::uint32_t baud_rate) const;
  // Takes and releases the lock; changes nothing on the port and never fails.
  boost::asio::awaitable<void> set_timeout(std::chrono::nanoseconds timeout) const;
  boost::asio::awaitable<Result<void, ConnectionError>> set_flow_control_rts_cts(
      bool enabled) const;
  // Other on failure.
  boost::asio::awaitable<Result<void, ConnectionError>> clear_input_buffer() const;
  boost::asio::awaitable<Result<void, ConnectionError>> clear_output_buffer() const;
  // Input first; output only when the input was cleared. The first failure.
  boost::asio::awaitable<Result<void, ConnectionError>> clear_buffers() const;

  // All of `bytes`, or Timeout. No log lines.
  boost::asio::awaitable<Result<std::size_t, ConnectionError>> send(
      std::span<const std::uint8_t> bytes) const;
  [[nodiscard]] std::expected<std::size_t, ConnectionError> send_blocking(
      std::span<const std::uint8_t> bytes) const;
  // One non-blocking read under the (blocking) device lock: the count (> 0),
  // Timeout when nothing is waiting, Other when the port failed or hung up.
  // `input_purges`, when given, is set to the number of purges of the input
  // (clear_input_buffer) made before the read, under the same hold of the
  // lock: where it differs between two reads, bytes the port had received
  // were discarded between them.
  [[nodiscard]] std::expected<std::size_t, ConnectionError> recv(
      std::span<std::uint8_t> buffer, std::uint64_t* input_purges = nullptr) const;

  // Never fails, takes no lock.
  SerialConnectionInfo info() const;
  const std::string& port() const { return port_; }

  // SerialConnection { inner: DeviceLock { .. }, port: "/dev/ttyUSB0", baud_rate: 9600,
  // rts_cts_enabled: false }
  std::string debug() const;

  struct Port;  // the open file descriptor behind the device lock

 private:
  SerialConnection(std::shared_ptr<Port> inner, std::string port, std::uint32_t baud_rate);

  std::shared_ptr<Port> inner_;
  std::string port_;
  std::shared_ptr<std::atomic<std::uint32_t>> baud_rate_;
  std::shared_ptr<std::atomic<bool>> rts_cts_enabled_;
};

}  // namespace zodazive_zu::connection
