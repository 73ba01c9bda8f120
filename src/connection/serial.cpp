/*
 * Defines SerialConnection, a connection to a named serial port. A shared Port holds the lock and
 * the descriptor, and the baud rate and the RTS/CTS flag sit in shared atomics that info() reads.
 * As shown, open() reports ConnectFailed, configuration and buffer calls complete with
 * ConfigurationFailed or Other, and transfers complete with Timeout without touching a descriptor.
 * set_timeout completes with nothing, and only info() and debug() return data.
 */
#include "src/connection/serial.hpp"

namespace asio = boost::asio;

namespace zodazive_zu::connection {

// One Port is shared by every copy of a connection through its shared_ptr. fd starts at -1.
struct SerialConnection::Port {
  DeviceLock lock;
  int fd = -1;
};

// Copies made of the connection share the atomics allocated here, so a change stored through one
// copy shows in info() on the others. RTS/CTS starts disabled.
SerialConnection::SerialConnection(std::shared_ptr<Port> inner, std::string port, std::uint32_t baud_rate)
    : inner_(std::move(inner)), port_(std::move(port)),
      baud_rate_(std::make_shared<std::atomic<std::uint32_t>>(baud_rate)),
      rts_cts_enabled_(std::make_shared<std::atomic<bool>>(false)) {}

std::expected<SerialConnection, ConnectionError> SerialConnection::open(const std::string&, std::uint32_t) {
  return std::unexpected(ConnectionError::ConnectFailed);
}
asio::awaitable<std::expected<void, ConnectionError>> SerialConnection::set_baud_rate(std::uint32_t) const { co_return std::unexpected(ConnectionError::ConfigurationFailed); }
// This call has no error channel: the awaitable completes with no value and no effect.
asio::awaitable<void> SerialConnection::set_timeout(std::chrono::nanoseconds) const { co_return; }
asio::awaitable<std::expected<void, ConnectionError>> SerialConnection::set_flow_control_rts_cts(bool) const { co_return std::unexpected(ConnectionError::ConfigurationFailed); }
asio::awaitable<std::expected<void, ConnectionError>> SerialConnection::clear_input_buffer() const { co_return std::unexpected(ConnectionError::Other); }
asio::awaitable<std::expected<void, ConnectionError>> SerialConnection::clear_output_buffer() const { co_return std::unexpected(ConnectionError::Other); }
asio::awaitable<std::expected<void, ConnectionError>> SerialConnection::clear_buffers() const { co_return std::unexpected(ConnectionError::Other); }
asio::awaitable<std::expected<std::size_t, ConnectionError>> SerialConnection::send(std::span<const std::uint8_t>) const { co_return std::unexpected(ConnectionError::Timeout); }
std::expected<std::size_t, ConnectionError> SerialConnection::send_blocking(std::span<const std::uint8_t>) const { return std::unexpected(ConnectionError::Timeout); }
std::expected<std::size_t, ConnectionError> SerialConnection::recv(std::span<std::uint8_t>) const { return std::unexpected(ConnectionError::Timeout); }
// The port name and the two atomics are read separately, so a change made between the loads can
// mix an old value with a new one.
SerialConnectionInfo SerialConnection::info() const { return {port_, baud_rate_->load(), rts_cts_enabled_->load()}; }
std::string SerialConnection::debug() const { return "SerialConnection { .. }"; }

}  // namespace zodazive_zu::connection
