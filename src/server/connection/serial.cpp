#include "src/server/connection/serial.hpp"

#include "src/base/unique_fd.hpp"
#include "src/logging/log.hpp"
#include "src/server/connection/byte_stream.hpp"
#include "src/server/connection/format.hpp"
#include "src/server/connection/serial_termios.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <termios.h>
#include <cerrno>

namespace asio = boost::asio;

namespace zodazive_zu::connection {

namespace {
constexpr std::string_view TARGET = "zodazive_zu::connection::serial";

std::string error_text(ConnectionError e) { return std::string(e.message()); }

}  // namespace

struct SerialConnection::Port {
  explicit Port(int f) : fd(f) {}
  DeviceLock lock;
  zz::base::UniqueFd fd;  // closing it also releases the flock, before the lock goes
  // The purges of the input that succeeded; used only while `lock` is held.
  std::uint64_t input_purges = 0;
};

namespace {

// Writes all of `bytes` to the non-blocking `fd`, waiting for room until `deadline`.
[[nodiscard]] std::expected<std::size_t, ConnectionError> write_all(
    int fd, std::span<const std::uint8_t> bytes, std::chrono::steady_clock::time_point deadline) {
  std::size_t done = 0;
  while (done < bytes.size()) {
    ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n > 0) {
      done += static_cast<std::size_t>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK)
      return std::unexpected(ConnectionError::Timeout);
    // No room right now: wait for some until the deadline.
    for (;;) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return std::unexpected(ConnectionError::Timeout);
      pollfd p{fd, POLLOUT, 0};
      int r = ::poll(&p, 1, static_cast<int>(std::min<long long>(left.count() + 1, 1000)));
      if (r < 0 && errno == EINTR) continue;
      if (r < 0) return std::unexpected(ConnectionError::Timeout);
      if (r > 0 && (p.revents & (POLLERR | POLLHUP | POLLNVAL)) && !(p.revents & POLLOUT))
        return std::unexpected(ConnectionError::Timeout);
      if (r > 0) break;
    }
  }
  return done;
}

}  // namespace

SerialConnection::SerialConnection(std::shared_ptr<Port> inner, std::string port,
                                   std::uint32_t baud_rate)
    : inner_(std::move(inner)),
      port_(std::move(port)),
      baud_rate_(std::make_shared<std::atomic<std::uint32_t>>(baud_rate)),
      rts_cts_enabled_(std::make_shared<std::atomic<bool>>(false)) {}

std::expected<SerialConnection, ConnectionError> SerialConnection::open(const std::string& port,
                                                                        std::uint32_t baud_rate) {
  logging::Span span(
      TARGET, logging::Level::Info, "new",
      {{"port", logging::debug_str(port)}, {"baud_rate", std::to_string(baud_rate)}});
  span.info("Attempting to connect serial device");
  auto fail = [&](ConnectionError e) -> std::expected<SerialConnection, ConnectionError> {
    span.error("", {{"error", error_text(e)}});
    return std::unexpected(e);
  };

  if (baud_rate == 0 || port.find('\0') != std::string::npos)
    return fail(ConnectionError::ConnectFailed);
  // Only a character device can be a serial port: anything else (a file such
  // as /etc/passwd, a directory, a FIFO) is refused before it is opened for
  // writing and locked. The descriptor is checked again in case the path was
  // replaced in between.
  struct stat st {};
  if (::stat(port.c_str(), &st) != 0 || !S_ISCHR(st.st_mode))
    return fail(ConnectionError::ConnectFailed);
  int fd = ::open(port.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return fail(ConnectionError::ConnectFailed);
  auto inner = std::make_shared<Port>(fd);  // closes the descriptor on every failure below
  if (::fstat(fd, &st) != 0 || !S_ISCHR(st.st_mode)) return fail(ConnectionError::ConnectFailed);
  // Exclusive use: flock holds against every other opener (root included),
  // TIOCEXCL against programs that do not take the flock.
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) return fail(ConnectionError::ConnectFailed);
  if (!::isatty(fd) || ::ioctl(fd, TIOCEXCL) != 0) return fail(ConnectionError::ConnectFailed);
  if (!serial_termios::configure_raw(fd, baud_rate)) return fail(ConnectionError::ConnectFailed);

  SerialConnection connection(std::move(inner), port, baud_rate);
  {
    logging::Span flow(TARGET, logging::Level::Info, "set_flow_control_rts_cts",
                       {{"enabled", "false"}}, &span);
    flow.debug("Setting flow control (RTS/CTS) to false");
    auto guard = connection.inner_->lock.lock();
    if (!serial_termios::set_rts_cts(fd, false)) {
      guard.reset();
      flow.error("", {{"error", error_text(ConnectionError::ConfigurationFailed)}});
      return fail(ConnectionError::ConfigurationFailed);
    }
    connection.rts_cts_enabled_->store(false);
  }
  return connection;
}

asio::awaitable<Result<void, ConnectionError>> SerialConnection::set_baud_rate(
    std::uint32_t baud_rate) const {
  logging::Span span(TARGET, logging::Level::Info, "set_baud_rate",
                     {{"baud_rate", std::to_string(baud_rate)}});
  span.info("Setting baud rate");
  auto inner = inner_;
  auto cell = baud_rate_;
  bool ok;
  {
    auto guard = co_await inner->lock.async_lock();
    ok = serial_termios::set_baud_rate(inner->fd.get(), baud_rate);
    if (ok) cell->store(baud_rate);
  }
  if (!ok) {
    span.error("", {{"error", error_text(ConnectionError::ConfigurationFailed)}});
    co_return std::unexpected(ConnectionError::ConfigurationFailed);
  }
  co_return std::expected<void, ConnectionError>{};
}

asio::awaitable<void> SerialConnection::set_timeout(std::chrono::nanoseconds timeout) const {
  logging::Span span(TARGET, logging::Level::Info, "set_timeout",
                     {{"timeout", duration_text(timeout)}});
  // Reads and writes never wait on the port, so there is nothing to apply.
  auto inner = inner_;
  auto guard = co_await inner->lock.async_lock();
}

asio::awaitable<Result<void, ConnectionError>> SerialConnection::set_flow_control_rts_cts(
    bool enabled) const {
  logging::Span span(TARGET, logging::Level::Info, "set_flow_control_rts_cts",
                     {{"enabled", bool_text(enabled)}});
  span.debug("Setting flow control (RTS/CTS) to " + bool_text(enabled));
  auto inner = inner_;
  auto cell = rts_cts_enabled_;
  bool ok;
  {
    auto guard = co_await inner->lock.async_lock();
    ok = serial_termios::set_rts_cts(inner->fd.get(), enabled);
    if (ok) cell->store(enabled);
  }
  if (!ok) {
    span.error("", {{"error", error_text(ConnectionError::ConfigurationFailed)}});
    co_return std::unexpected(ConnectionError::ConfigurationFailed);
  }
  co_return std::expected<void, ConnectionError>{};
}

namespace {
// Discards what one of the port's queues holds (`discard`, under the lock), in
// the INFO span `name`; Other when the port refuses. A purge of the `input`
// is counted, for the reader's recv.
asio::awaitable<Result<void, ConnectionError>> flush(std::shared_ptr<SerialConnection::Port> inner,
                                                     bool (*discard)(int), bool input,
                                                     std::string_view name) {
  logging::Span span(TARGET, logging::Level::Info, name);
  bool ok;
  {
    auto guard = co_await inner->lock.async_lock();
    ok = discard(inner->fd.get());
    if (ok && input) ++inner->input_purges;
  }
  if (!ok) {
    span.error("", {{"error", error_text(ConnectionError::Other)}});
    co_return std::unexpected(ConnectionError::Other);
  }
  co_return std::expected<void, ConnectionError>{};
}
}  // namespace

asio::awaitable<Result<void, ConnectionError>> SerialConnection::clear_input_buffer() const {
  return flush(inner_, serial_termios::flush_input, true, "clear_input_buffer");
}

asio::awaitable<Result<void, ConnectionError>> SerialConnection::clear_output_buffer() const {
  return flush(inner_, serial_termios::flush_output, false, "clear_output_buffer");
}

asio::awaitable<Result<void, ConnectionError>> SerialConnection::clear_buffers() const {
  return clear_input_then_output(*this);
}

asio::awaitable<Result<std::size_t, ConnectionError>> SerialConnection::send(
    std::span<const std::uint8_t> bytes) const {
  auto inner = inner_;
  auto guard = co_await inner->lock.async_lock();
  co_return write_all(
      inner->fd.get(), bytes,
      std::chrono::steady_clock::now() + send_allowance(bytes.size(), baud_rate_->load()));
}

std::expected<std::size_t, ConnectionError> SerialConnection::send_blocking(
    std::span<const std::uint8_t> bytes) const {
  auto guard = inner_->lock.lock();
  return write_all(
      inner_->fd.get(), bytes,
      std::chrono::steady_clock::now() + send_allowance(bytes.size(), baud_rate_->load()));
}

std::expected<std::size_t, ConnectionError> SerialConnection::recv(
    std::span<std::uint8_t> buffer, std::uint64_t* input_purges) const {
  auto guard = inner_->lock.lock();
  if (input_purges != nullptr) *input_purges = inner_->input_purges;
  for (;;) {
    ssize_t n = ::read(inner_->fd.get(), buffer.data(), buffer.size());
    if (n > 0) return static_cast<std::size_t>(n);
    // Nothing waiting (a raw port with VMIN 0 reads 0 bytes then) or hung up.
    if (n == 0) return std::unexpected(ConnectionError::Timeout);
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) return std::unexpected(ConnectionError::Timeout);
    return std::unexpected(ConnectionError::Other);
  }
}

SerialConnectionInfo SerialConnection::info() const {
  return {port_, baud_rate_->load(), rts_cts_enabled_->load()};
}

std::string SerialConnection::debug() const {
  return "SerialConnection { inner: DeviceLock { .. }, port: " + logging::debug_str(port_) +
         ", baud_rate: " + std::to_string(baud_rate_->load()) +
         ", rts_cts_enabled: " + bool_text(rts_cts_enabled_->load()) + " }";
}

}  // namespace zodazive_zu::connection
