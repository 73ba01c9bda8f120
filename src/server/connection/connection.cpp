/*
 * Implements the parts of Connection that dispatch on the variant: the kind names, a send
 * forwarded to whichever transport is held, and the debug text. It also checks at compile time
 * that the serial and D2XX types meet ByteStream.
 */
#include "src/server/connection/connection.hpp"

#include "src/server/connection/byte_stream.hpp"

namespace asio = boost::asio;

namespace zodazive_zu::connection {

static_assert(ByteStream<SerialConnection>);
static_assert(ByteStream<D2xxConnection>);

std::string_view kind_name(Connection::Kind kind) {
  switch (kind) {
    case Connection::Kind::Udp:
      return "udp";
    case Connection::Kind::Serial:
      return "serial";
    case Connection::Kind::D2xx:
      return "d2xx";
    case Connection::Kind::D3xx:
      return "d3xx";
  }
  // Reached only for a Kind outside the four enumerators, such as one made by a cast; it falls
  // back to the first name.
  return "udp";
}

std::string_view Connection::kind_name() const { return connection::kind_name(kind()); }

asio::awaitable<Result<std::size_t, ConnectionError>> Connection::send(
    std::span<const std::uint8_t> bytes) const {
  // Keep this handle's copy alive across the suspension whatever the caller does.
  Variant self = value_;
  co_return co_await std::visit([&](const auto& c) { return c.send(bytes); }, self);
}

std::string Connection::debug() const {
  // Indexed by value_.index(), so this order must match the order of the alternatives in Variant.
  static constexpr std::string_view names[] = {"Udp", "Serial", "D2xx", "D3xx"};
  std::string out(names[value_.index()]);
  out += '(';
  out += std::visit([](const auto& c) { return c.debug(); }, value_);
  out += ')';
  return out;
}

}  // namespace zodazive_zu::connection
