/*
 * Defines D2xxConnection, a connection over an FTDI D2XX handle. A shared Device holds the lock,
 * the backend and the handle, while the baud rate and the RTS/CTS flag sit in shared atomics that
 * info() reads. As shown, open() reports ConnectFailed, and each configuration, buffer and
 * transfer call completes with an error value (ConfigurationFailed, Other or Timeout) without
 * calling the backend. Only info() and debug() return data.
 */
#include "src/connection/d2xx.hpp"

namespace asio = boost::asio;

namespace zodazive_zu::connection {

// The state that every copy of a connection points to through one shared_ptr. The backend is kept
// beside the handle, so later calls go to the backend that made the handle. The handle starts
// null.
struct D2xxConnection::Device {
  DeviceLock lock;
  std::shared_ptr<d2xx::Backend> backend;
  d2xx::FT_HANDLE handle = nullptr;
};

// Each atomic is allocated once here. Copies made of the connection share the pointers, so a rate
// stored through one copy is seen by info() on the others. RTS/CTS starts disabled.
D2xxConnection::D2xxConnection(std::shared_ptr<Device> inner, std::string serial_number, std::uint32_t baud_rate)
    : inner_(std::move(inner)), serial_number_(std::move(serial_number)),
      baud_rate_(std::make_shared<std::atomic<std::uint32_t>>(baud_rate)),
      rts_cts_enabled_(std::make_shared<std::atomic<bool>>(false)) {}

std::expected<D2xxConnection, ConnectionError> D2xxConnection::open(const std::string&, std::uint32_t) {
  return std::unexpected(ConnectionError::ConnectFailed);
}
asio::awaitable<std::expected<void, ConnectionError>> D2xxConnection::set_baud_rate(std::uint32_t) const { co_return std::unexpected(ConnectionError::ConfigurationFailed); }
asio::awaitable<std::expected<void, ConnectionError>> D2xxConnection::set_timeouts(std::chrono::nanoseconds, std::chrono::nanoseconds) const { co_return std::unexpected(ConnectionError::ConfigurationFailed); }
asio::awaitable<std::expected<void, ConnectionError>> D2xxConnection::set_flow_control_rts_cts(bool) const { co_return std::unexpected(ConnectionError::ConfigurationFailed); }
asio::awaitable<std::expected<void, ConnectionError>> D2xxConnection::clear_input_buffer() const { co_return std::unexpected(ConnectionError::Other); }
asio::awaitable<std::expected<void, ConnectionError>> D2xxConnection::clear_output_buffer() const { co_return std::unexpected(ConnectionError::Other); }
asio::awaitable<std::expected<void, ConnectionError>> D2xxConnection::clear_buffers() const { co_return std::unexpected(ConnectionError::Other); }
asio::awaitable<std::expected<std::size_t, ConnectionError>> D2xxConnection::send(std::span<const std::uint8_t>) const { co_return std::unexpected(ConnectionError::Timeout); }
std::expected<std::size_t, ConnectionError> D2xxConnection::send_blocking(std::span<const std::uint8_t>) const { return std::unexpected(ConnectionError::Timeout); }
std::expected<std::size_t, ConnectionError> D2xxConnection::recv(std::span<std::uint8_t>) const { return std::unexpected(ConnectionError::Other); }
asio::awaitable<std::optional<std::string>> D2xxConnection::description() const { co_return std::nullopt; }
// The two atomics are loaded one after the other, so a change made between the loads can show a
// new rate with an old flag. The second field is always nullopt here.
D2xxConnectionInfo D2xxConnection::info() const { return {serial_number_, std::nullopt, baud_rate_->load(), rts_cts_enabled_->load()}; }
std::string D2xxConnection::debug() const { return "D2xxConnection { .. }"; }

}  // namespace zodazive_zu::connection
