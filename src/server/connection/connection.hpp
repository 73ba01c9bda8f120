// The one open link to a board: `Connection`, one of Udp, Serial, D2xx, D3xx
// (in that order; the API reports the kinds as "udp", "serial", "d2xx", "d3xx").
//
// A Connection is a cheap value: copying it never opens or duplicates a
// device. Every copy shares the same socket or device, the same device lock and
// the same state cells (baud rate, RTS/CTS); the device closes when the last
// copy is dropped. The UDP socket can also be closed at once for every copy
// with UdpSocket::close(), or only its receiving stopped with
// UdpSocket::stop_receiving() (see udp.hpp).
//
// How the board reader uses each kind:
//   Udp:    receive_batch() (up to 64 datagrams a call) on a thread of its own,
//           waiting in wait_readable_for() in between; stop_receiving() (or
//           closing the socket) wakes it at once.
//   Serial, D2xx, D3xx: recv(buffer) on a thread of its own; each call takes
//           the device lock by blocking, makes one read attempt, releases it.
// Writers (commands, answers) co_await Connection::send on the server's executor.
#pragma once

#include "src/base/result.hpp"
#include "src/server/connection/d2xx.hpp"
#include "src/server/connection/d3xx.hpp"
#include "src/server/connection/device_lock.hpp"
#include "src/server/connection/error.hpp"
#include "src/server/connection/serial.hpp"
#include "src/server/connection/udp.hpp"

#include <boost/asio/awaitable.hpp>

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>

namespace zodazive_zu::connection {

using zz::base::Result;

class Connection {
 public:
  enum class Kind : std::uint8_t { Udp, Serial, D2xx, D3xx };
  using Variant = std::variant<UdpConnection, SerialConnection, D2xxConnection, D3xxConnection>;

  Connection(UdpConnection c) : value_(std::move(c)) {}     // NOLINT: implicit
  Connection(SerialConnection c) : value_(std::move(c)) {}  // NOLINT
  Connection(D2xxConnection c) : value_(std::move(c)) {}    // NOLINT
  Connection(D3xxConnection c) : value_(std::move(c)) {}    // NOLINT

  Kind kind() const { return static_cast<Kind>(value_.index()); }
  // "udp", "serial", "d2xx" or "d3xx".
  std::string_view kind_name() const;

  const Variant& variant() const { return value_; }
  const UdpConnection* udp() const { return std::get_if<UdpConnection>(&value_); }
  const SerialConnection* serial() const { return std::get_if<SerialConnection>(&value_); }
  const D2xxConnection* d2xx() const { return std::get_if<D2xxConnection>(&value_); }
  const D3xxConnection* d3xx() const { return std::get_if<D3xxConnection>(&value_); }

  // f(the serial or D2XX connection), whichever this is: the two are driven
  // alike (see ByteStream in byte_stream.hpp). Nothing for Udp and D3xx.
  template <class F>
  auto with_byte_stream(F&& f) const
      -> std::optional<std::invoke_result_t<F&, const SerialConnection&>> {
    if (const auto* s = serial()) return f(*s);
    if (const auto* d = d2xx()) return f(*d);
    return std::nullopt;
  }

  // Writes `bytes` once: one datagram for Udp, the transport's send otherwise.
  // The count written, or an error (callers only tell success from failure).
  boost::asio::awaitable<Result<std::size_t, ConnectionError>> send(
      std::span<const std::uint8_t> bytes) const;

  // Variant name and the payload's debug form: Serial(SerialConnection { .. }).
  std::string debug() const;

 private:
  Variant value_;
};

std::string_view kind_name(Connection::Kind kind);

}  // namespace zodazive_zu::connection
