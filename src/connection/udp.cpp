/*
 * Wraps a bound Boost.Asio UDP socket behind a mutex so that close(), the queries and the async
 * receive and send can run on different threads. bind() opens and binds the socket, enlarges its
 * receive buffer and hands out a shared UdpSocket, and connect() fixes the peer. receive() and
 * send() start each operation under the lock through locked_io, which completes with
 * bad_descriptor once the socket is closed. try_receive reads without waiting, and debug() shows
 * the local and peer endpoints.
 */
#include "src/connection/udp.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/append.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <sstream>

#include <sys/socket.h>

namespace asio = boost::asio;
using boost::system::error_code;

namespace zodazive_zu::connection {

// Both results are ignored. SO_RCVBUFFORCE needs CAP_NET_ADMIN; when it is refused, the plain
// SO_RCVBUF request is made, and if that fails too the default size stays. receive_buffer_size()
// reports whatever took effect.
void enlarge_receive_buffer(int fd) {
  // The kernel's default (about 200 KB) holds a few milliseconds of a fast
  // board's stream: any scheduling stall of the reader then drops datagrams.
  // Ask for RECEIVE_BUFFER_BYTES; without the privilege to pass the system
  // limit, the kernel caps the plain request at net.core.rmem_max.
  int bytes = static_cast<int>(RECEIVE_BUFFER_BYTES);
  if (::setsockopt(fd, SOL_SOCKET, SO_RCVBUFFORCE, &bytes, sizeof bytes) != 0) {
    ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &bytes, sizeof bytes);
  }
}

// An error from open or bind is returned as its error_code, and the local socket is destroyed with
// it. The buffer enlargement runs after bind and cannot fail the call.
std::expected<std::shared_ptr<UdpSocket>, error_code> UdpSocket::bind(
    const asio::any_io_executor& executor, const Endpoint& receiver) {
  asio::ip::udp::socket socket(executor);
  error_code ec;
  socket.open(receiver.protocol(), ec);
  if (ec) return std::unexpected(ec);
  socket.bind(receiver, ec);
  if (ec) return std::unexpected(ec);
  enlarge_receive_buffer(socket.native_handle());
  return std::make_shared<UdpSocket>(std::move(socket));
}

UdpSocket::UdpSocket(asio::ip::udp::socket socket) : socket_(std::move(socket)) {}

// For UDP this sets the default destination of send, and the kernel then delivers only datagrams
// from that peer. The error is returned rather than thrown.
error_code UdpSocket::connect(const Endpoint& board) {
  std::lock_guard lk(mutex_);
  error_code ec;
  socket_.connect(board, ec);
  return ec;
}

namespace {

// Makes a co_await yield (error_code, size) as a tuple instead of throwing, so locked_io can turn
// an error into std::unexpected.
constexpr auto tuple_awaitable = asio::as_tuple(asio::use_awaitable);

// Starts one socket operation under the socket's mutex (close() may run on
// another thread); a closed socket completes at once with bad_descriptor.
template <class Start>
asio::awaitable<std::expected<std::size_t, error_code>> locked_io(std::mutex& mutex,
                                                                  asio::ip::udp::socket& socket,
                                                                  Start start) {
  // The lock is held only while the operation is started, not until it completes. A receive
  // waiting for data therefore does not block close(), and close then cancels it with
  // operation_aborted.
  auto [ec, n] = co_await asio::async_initiate<decltype(tuple_awaitable), void(error_code, std::size_t)>(
      [&mutex, &socket, start](auto handler) {
        std::lock_guard lk(mutex);
        if (!socket.is_open()) {
          auto ex = asio::get_associated_executor(handler, socket.get_executor());
          // The handler is posted instead of being called here, so it never runs inside the
          // initiation. append supplies the (bad_descriptor, 0) arguments.
          asio::post(ex, asio::append(std::move(handler), error_code(asio::error::bad_descriptor),
                                      std::size_t{0}));
          return;
        }
        start(socket, std::move(handler));
      },
      tuple_awaitable);
  if (ec) co_return std::unexpected(ec);
  co_return n;
}

}  // namespace

asio::awaitable<std::expected<std::size_t, error_code>> UdpSocket::receive(
    std::span<std::uint8_t> buffer) {
  // The span is captured, but asio::buffer does not copy its bytes, so the caller's buffer must
  // stay alive until the awaitable completes.
  return locked_io(mutex_, socket_, [buffer](asio::ip::udp::socket& socket, auto handler) {
    socket.async_receive(asio::buffer(buffer.data(), buffer.size()), std::move(handler));
  });
}

// nullopt covers three cases: a closed socket, no datagram waiting (EAGAIN) and any other recv
// error. A datagram longer than the buffer is truncated to buffer.size(), and an empty datagram
// gives 0.
std::optional<std::size_t> UdpSocket::try_receive(std::span<std::uint8_t> buffer) {
  std::lock_guard lk(mutex_);
  if (!socket_.is_open()) return std::nullopt;
  // MSG_DONTWAIT leaves the socket's own blocking mode alone.
  const ssize_t n = ::recv(socket_.native_handle(), buffer.data(), buffer.size(), MSG_DONTWAIT);
  if (n < 0) return std::nullopt;
  return static_cast<std::size_t>(n);
}

asio::awaitable<std::expected<std::size_t, error_code>> UdpSocket::send(
    std::span<const std::uint8_t> bytes) {
  return locked_io(mutex_, socket_, [bytes](asio::ip::udp::socket& socket, auto handler) {
    socket.async_send(asio::buffer(bytes.data(), bytes.size()), std::move(handler));
  });
}

// Errors from close are dropped. Afterwards is_open() is false, and each new receive or send
// completes with bad_descriptor.
void UdpSocket::close() {
  std::lock_guard lk(mutex_);
  error_code ignored;
  socket_.close(ignored);
}

bool UdpSocket::is_open() const {
  std::lock_guard lk(mutex_);
  return socket_.is_open();
}

std::expected<UdpSocket::Endpoint, error_code> UdpSocket::local_endpoint() const {
  std::lock_guard lk(mutex_);
  error_code ec;
  auto ep = socket_.local_endpoint(ec);
  if (ec) return std::unexpected(ec);
  return ep;
}

std::expected<UdpSocket::Endpoint, error_code> UdpSocket::remote_endpoint() const {
  std::lock_guard lk(mutex_);
  error_code ec;
  auto ep = socket_.remote_endpoint(ec);
  if (ec) return std::unexpected(ec);
  return ep;
}

// This is the size the kernel reports for SO_RCVBUF, which can differ from the number that was
// requested.
std::expected<std::size_t, error_code> UdpSocket::receive_buffer_size() const {
  std::lock_guard lk(mutex_);
  asio::socket_base::receive_buffer_size option;
  error_code ec;
  socket_.get_option(option, ec);
  if (ec) return std::unexpected(ec);
  return static_cast<std::size_t>(option.value());
}

namespace {
std::string endpoint_text(const UdpSocket::Endpoint& ep) {
  std::ostringstream out;
  out << ep;  // IPv6 in brackets, then ":port"
  return out.str();
}
}  // namespace

// A failed local_endpoint is shown as closed. The peer part appears only after connect, because
// remote_endpoint fails on an unconnected socket.
std::string UdpSocket::debug() const {
  auto local = local_endpoint();
  if (!local) return "UdpSocket { closed }";
  std::string out = "UdpSocket { addr: " + endpoint_text(*local);
  if (auto peer = remote_endpoint()) out += ", peer: " + endpoint_text(*peer);
  out += " }";
  return out;
}

// Any socket error, bad_descriptor after close included, becomes ConnectionError::Other, and the
// error code itself is dropped.
asio::awaitable<std::expected<std::size_t, ConnectionError>> UdpConnection::send(
    std::span<const std::uint8_t> bytes) const {
  auto sent = co_await socket_->send(bytes);
  if (!sent) co_return std::unexpected(ConnectionError::Other);
  co_return *sent;
}

std::string ip_text(const asio::ip::address& address) { return address.to_string(); }

}  // namespace zodazive_zu::connection
