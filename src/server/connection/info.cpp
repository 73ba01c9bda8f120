/*
 * Builds the public descriptions of a connection and of a listed device, and serialises them as
 * JSON. ConnectionInfo::from dispatches on the connection's kind to the matching per-transport
 * info, and only D3XX awaits the device lock. DeviceListEntry builds list entries from serial and
 * D2XX connections. to_json visits the held variant, so each alternative becomes one object with
 * keys in insertion order, and to_json_string dumps it on one line.
 */
#include "src/server/connection/info.hpp"

namespace asio = boost::asio;
using nlohmann::ordered_json;

namespace zodazive_zu::connection {

std::string compact_dump(const ordered_json& json) {
  // An indent of -1 gives single-line output, and ensure_ascii false keeps UTF-8 as is; invalid
  // UTF-8 is replaced instead of throwing.
  return json.dump(-1, ' ', false, ordered_json::error_handler_t::replace);
}

std::optional<UdpConnectionInfo> UdpConnectionInfo::from(const UdpSocket& socket) {
  auto local = socket.local_endpoint();
  // Both endpoints must be known; a failure of either gives no info.
  if (!local) return std::nullopt;
  auto peer = socket.remote_endpoint();
  if (!peer) return std::nullopt;
  return UdpConnectionInfo{ip_text(peer->address()), peer->port(), ip_text(local->address()),
                           local->port()};
}

asio::awaitable<Result<ConnectionInfo, ConnectionError>> ConnectionInfo::from(
    const Connection& connection) {
  const Connection c = connection;  // kept alive across the suspension
  switch (c.kind()) {
    case Connection::Kind::Udp: {
      auto info = UdpConnectionInfo::from(c.udp()->socket());
      // A UDP socket without both endpoints becomes Other.
      if (!info) co_return std::unexpected(ConnectionError::Other);
      co_return ConnectionInfo{*info};
    }
    case Connection::Kind::Serial:
      co_return ConnectionInfo{c.serial()->info()};
    case Connection::Kind::D2xx:
      // D2XX info is read from the connection's own fields, with no device call and no lock.
      co_return ConnectionInfo{c.d2xx()->info()};
    case Connection::Kind::D3xx: {
      // Only D3XX queries the device, so this branch may suspend on the device lock; its error is
      // passed through unchanged.
      auto info = co_await c.d3xx()->info();
      if (!info) co_return std::unexpected(info.error());
      co_return ConnectionInfo{*info};
    }
  }
  // Reached only for a kind outside the four cases.
  co_return std::unexpected(ConnectionError::Other);
}

namespace {
ordered_json optional_number(const std::optional<std::uint32_t>& v) {
  // An absent number becomes JSON null rather than a missing key, so each object always has the
  // same keys.
  return v ? ordered_json(*v) : ordered_json(nullptr);
}

struct InfoJson {
  ordered_json operator()(const UdpConnectionInfo& i) const {
    ordered_json j = ordered_json::object();
    j["board_ip"] = i.board_ip;
    j["board_port"] = i.board_port;
    j["receiver_ip"] = i.receiver_ip;
    j["receiver_port"] = i.receiver_port;
    return j;
  }
  ordered_json operator()(const SerialConnectionInfo& i) const {
    ordered_json j = ordered_json::object();
    j["port"] = i.port;
    j["baud_rate"] = i.baud_rate;
    j["rts_cts"] = i.rts_cts;
    return j;
  }
  ordered_json operator()(const D2xxConnectionInfo& i) const {
    ordered_json j = ordered_json::object();
    j["serial_number"] = i.serial_number;
    j["com_port"] = optional_number(i.com_port);
    j["baud_rate"] = i.baud_rate;
    j["rts_cts"] = i.rts_cts;
    return j;
  }
  ordered_json operator()(const D3xxConnectionInfo& i) const {
    ordered_json j = ordered_json::object();
    j["serial_number"] = i.serial_number;
    j["description"] = i.description;
    return j;
  }
};

// Each entry is wrapped in a one-key object naming its transport, for example
// {"Serial":{"port":...}}, while InfoJson's objects carry no such tag.
struct EntryJson {
  ordered_json operator()(const SerialDeviceEntry& e) const {
    ordered_json inner = ordered_json::object();
    inner["port"] = e.port;
    ordered_json j = ordered_json::object();
    j["Serial"] = std::move(inner);
    return j;
  }
  ordered_json operator()(const D2xxDeviceEntry& e) const {
    ordered_json inner = ordered_json::object();
    inner["serial_number"] = e.serial_number;
    inner["com_port"] = optional_number(e.com_port);
    inner["index"] = static_cast<std::uint64_t>(e.index);
    inner["description"] = e.description;
    ordered_json j = ordered_json::object();
    j["D2xx"] = std::move(inner);
    return j;
  }
  ordered_json operator()(const D3xxDeviceEntry& e) const {
    ordered_json inner = ordered_json::object();
    inner["serial_number"] = e.serial_number;
    inner["description"] = e.description;
    ordered_json j = ordered_json::object();
    j["D3xx"] = std::move(inner);
    return j;
  }
};
}  // namespace

ordered_json ConnectionInfo::to_json() const { return std::visit(InfoJson{}, value); }
std::string ConnectionInfo::to_json_string() const { return compact_dump(to_json()); }

DeviceListEntry DeviceListEntry::from_serial(const SerialConnection& connection) {
  return DeviceListEntry{SerialDeviceEntry{connection.port()}};
}

asio::awaitable<std::optional<DeviceListEntry>> DeviceListEntry::from_d2xx(
    const D2xxConnection& connection) {
  // The local copy keeps the connection alive across the await of description().
  const D2xxConnection c = connection;
  auto description = co_await c.description();
  if (!description) co_return std::nullopt;
  // An entry built from an open connection has no COM port and index 0; a failed description query
  // drops the entry instead.
  co_return DeviceListEntry{
      D2xxDeviceEntry{c.serial_number(), std::nullopt, 0, std::move(*description)}};
}

asio::awaitable<std::optional<DeviceListEntry>> DeviceListEntry::from_connection(
    const Connection& connection) {
  const Connection c = connection;
  // UDP and D3XX connections give no list entry.
  if (auto* s = c.serial()) co_return from_serial(*s);
  if (auto* d = c.d2xx()) co_return co_await from_d2xx(*d);
  co_return std::nullopt;
}

ordered_json DeviceListEntry::to_json() const { return std::visit(EntryJson{}, value); }
std::string DeviceListEntry::to_json_string() const { return compact_dump(to_json()); }

}  // namespace zodazive_zu::connection
