// The FTDI D3XX (FT60x) transport, on the ft60x wrapper.
//
// The D3XX library is never loaded on this platform: open() logs "D3XX
// connections are only supported on Windows" and fails with ConnectFailed, and
// open_with_timeout() retries (sleeping 30 ms x n before retry n) until its
// time-out and then returns the first error. The other operations are written
// against the wrapper as they behave once a device is open.
//
// Commands go to pipe 0x02, board data comes from pipe 0x82.
#pragma once

#include "src/base/result.hpp"
#include "src/ft60x/ft60x.hpp"
#include "src/logging/log.hpp"
#include "src/server/connection/device_lock.hpp"
#include "src/server/connection/error.hpp"

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <span>
#include <string>

namespace zodazive_zu::connection {

using zz::base::Result;

struct D3xxConnectionInfo {
  std::string serial_number;
  std::string description;
  friend bool operator==(const D3xxConnectionInfo&, const D3xxConnectionInfo&) = default;
};

class D3xxConnection {
 public:
  static constexpr std::uint8_t WRITE_PIPE = 0x02;
  static constexpr std::uint8_t READ_PIPE = 0x82;
  static constexpr std::chrono::milliseconds RETRY_BASE_DELAY{30};

  // Always ConnectFailed here. Span "new" {_serial}.
  [[nodiscard]] static std::expected<D3xxConnection, ConnectionError> open(
      const std::string& serial_number);
  // Span "new_with_timeout" {serial, timeout}. A time-out of 0 makes one attempt.
  static boost::asio::awaitable<Result<D3xxConnection, ConnectionError>> open_with_timeout(
      const std::string& serial_number, std::chrono::nanoseconds timeout);

  // Wraps an open device (where the library exists; used by tests with a fake device).
  D3xxConnection(std::unique_ptr<ft60x::Device> device, std::string serial_number);

  boost::asio::awaitable<Result<D3xxConnectionInfo, ConnectionError>> info() const;
  boost::asio::awaitable<Result<void, ConnectionError>> set_timeouts(
      std::chrono::nanoseconds read, std::chrono::nanoseconds write) const;
  boost::asio::awaitable<Result<std::size_t, ConnectionError>> send(
      std::span<const std::uint8_t> bytes) const;
  // One read of pipe 0x82 under the (blocking) device lock, or Timeout.
  [[nodiscard]] std::expected<std::size_t, ConnectionError> recv(
      std::span<std::uint8_t> buffer) const;

  const std::string& serial_number() const { return serial_number_; }
  std::string debug() const;

  struct Inner;

 private:
  [[nodiscard]] static std::expected<D3xxConnection, ConnectionError> open_in(
      const std::string& serial_number, const logging::Span* parent);
  std::shared_ptr<Inner> inner_;
  std::string serial_number_;
};

}  // namespace zodazive_zu::connection
