// What the API reports about the open connection (ConnectionInfo) and about
// one attached device (DeviceListEntry), with their JSON forms.
//
// JSON (compact, keys in this order):
//   ConnectionInfo, the payload alone:
//     udp {"board_ip":"127.0.0.1","board_port":5000,"receiver_ip":"127.0.0.1","receiver_port":6000}
//     serial {"port":"/dev/ttyUSB0","baud_rate":9600,"rts_cts":false}
//     d2xx   {"serial_number":"FT1","com_port":null,"baud_rate":9600,"rts_cts":false}
//     d3xx   {"serial_number":"FT1","description":"..."}
//   DeviceListEntry, one key naming the kind:
//     {"Serial":{"port":"/dev/ttyUSB0"}}
//     {"D2xx":{"serial_number":"FT1","com_port":null,"index":0,"description":"..."}}
//     {"D3xx":{"serial_number":"FT1","description":"..."}}
// IPv6 addresses are written without brackets. Text that is not valid UTF-8
// (a port path, say) is written with U+FFFD in place of the bad bytes.
#pragma once

#include "src/base/result.hpp"
#include "src/server/connection/connection.hpp"

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <variant>

namespace zodazive_zu::connection {

using zz::base::Result;

struct UdpConnectionInfo {
  std::string board_ip;
  std::uint16_t board_port = 0;
  std::string receiver_ip;
  std::uint16_t receiver_port = 0;

  // Absent when the socket's local or peer address cannot be read (closed, not connected).
  static std::optional<UdpConnectionInfo> from(const UdpSocket& socket);
  friend bool operator==(const UdpConnectionInfo&, const UdpConnectionInfo&) = default;
};

struct ConnectionInfo {
  std::variant<UdpConnectionInfo, SerialConnectionInfo, D2xxConnectionInfo, D3xxConnectionInfo>
      value;

  // Udp whose addresses cannot be read: Other; D3xx whose information cannot
  // be read: its error. Serial and D2xx never fail and take no lock.
  static boost::asio::awaitable<Result<ConnectionInfo, ConnectionError>> from(
      const Connection& connection);

  nlohmann::ordered_json to_json() const;
  std::string to_json_string() const;  // compact
  friend bool operator==(const ConnectionInfo&, const ConnectionInfo&) = default;
};

struct SerialDeviceEntry {
  std::string port;
  friend bool operator==(const SerialDeviceEntry&, const SerialDeviceEntry&) = default;
};
struct D2xxDeviceEntry {
  std::string serial_number;
  std::optional<std::uint32_t> com_port;  // always absent here
  std::size_t index = 0;                  // position in the sorted D2XX list
  std::string description;
  friend bool operator==(const D2xxDeviceEntry&, const D2xxDeviceEntry&) = default;
};
struct D3xxDeviceEntry {
  std::string serial_number;
  std::string description;
  friend bool operator==(const D3xxDeviceEntry&, const D3xxDeviceEntry&) = default;
};

struct DeviceListEntry {
  std::variant<SerialDeviceEntry, D2xxDeviceEntry, D3xxDeviceEntry> value;

  static DeviceListEntry from_serial(const SerialConnection& connection);
  // Absent when the device's description cannot be read; index 0, no com_port.
  static boost::asio::awaitable<std::optional<DeviceListEntry>> from_d2xx(
      const D2xxConnection& connection);
  // Serial and D2xx connections only; Udp and D3xx give none.
  static boost::asio::awaitable<std::optional<DeviceListEntry>> from_connection(
      const Connection& connection);

  nlohmann::ordered_json to_json() const;
  std::string to_json_string() const;  // compact
  friend bool operator==(const DeviceListEntry&, const DeviceListEntry&) = default;
};

// Compact JSON text; invalid UTF-8 in strings becomes U+FFFD instead of throwing.
std::string compact_dump(const nlohmann::ordered_json& json);

}  // namespace zodazive_zu::connection
