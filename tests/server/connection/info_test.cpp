/*
 * Checks the JSON forms of ConnectionInfo and DeviceListEntry, and how both are built from a live
 * Connection. ConnectionInfo serialises only its payload's fields, in a fixed key order.
 * DeviceListEntry wraps its payload in one object keyed by the kind name. The UDP cases bind real
 * local sockets, and the D2XX case installs a FakeBackend only for its block.
 */
#include "src/server/connection/info.hpp"
#include "src/d2xx/fake_backend.hpp"
#include "tests/server/connection/run.hpp"

#include <gtest/gtest.h>
#include <boost/asio/io_context.hpp>

namespace asio = boost::asio;
using asio::ip::udp;
using namespace zodazive_zu::connection;
using zz_test::run;

namespace {

TEST(ConnectionInfoJson, EachKindIsItsPayloadAloneWithKeysInOrder) {
  struct Case {
    std::string name;
    ConnectionInfo info;
    std::string json;
  };
  const Case cases[] = {
      {"udp",
       {UdpConnectionInfo{"192.168.1.20", 4660, "::1", 65535}},
       R"({"board_ip":"192.168.1.20","board_port":4660,"receiver_ip":"::1","receiver_port":65535})"},
      {"serial",
       {SerialConnectionInfo{"/dev/ttyUSB0", 4294967295u, true}},
       R"({"port":"/dev/ttyUSB0","baud_rate":4294967295,"rts_cts":true})"},
      {"d2xx",
       {D2xxConnectionInfo{"FT\"1", std::nullopt, 9600, false}},
       R"({"serial_number":"FT\"1","com_port":null,"baud_rate":9600,"rts_cts":false})"},
      {"d2xx with a com port",
       {D2xxConnectionInfo{"FT1", 3u, 9600, false}},
       R"({"serial_number":"FT1","com_port":3,"baud_rate":9600,"rts_cts":false})"},
      {"d3xx",
       {D3xxConnectionInfo{"D3", "FT601 \xC3\xA9"}},
       R"({"serial_number":"D3","description":"FT601 é"})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.info.to_json_string(), c.json);
  }
}

TEST(DeviceListEntryJson, OneKeyNamingTheKind) {
  struct Case {
    std::string name;
    DeviceListEntry entry;
    std::string json;
  };
  const Case cases[] = {
      {"serial", {SerialDeviceEntry{"/dev/ttyACM0"}}, R"({"Serial":{"port":"/dev/ttyACM0"}})"},
      {"d2xx",
       {D2xxDeviceEntry{"FT1", std::nullopt, 2, "Board"}},
       R"({"D2xx":{"serial_number":"FT1","com_port":null,"index":2,"description":"Board"}})"},
      {"d3xx", {D3xxDeviceEntry{"D3", ""}}, R"({"D3xx":{"serial_number":"D3","description":""}})"},
      {"invalid UTF-8 in a path",
       {SerialDeviceEntry{"/dev/tty\xff"}},
       "{\"Serial\":{\"port\":\"/dev/tty\xEF\xBF\xBD\"}}"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.entry.to_json_string(), c.json);
  }
}

TEST(ConnectionInfo, FromAUdpConnectionReportsPeerAndLocalAddresses) {
  struct Case {
    std::string name;
    std::string ip;
    bool connect;
  };
  const Case cases[] = {{"IPv4", "127.0.0.1", true},
                        {"IPv6 without brackets", "::1", true},
                        {"not connected", "127.0.0.1", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    asio::io_context io;
    const auto ip = asio::ip::make_address(c.ip);
    udp::socket board(io);
    boost::system::error_code ec;
    board.open(ip.is_v6() ? udp::v6() : udp::v4(), ec);
    board.bind(udp::endpoint(ip, 0), ec);
    // The case is skipped when the host cannot bind this address, for example when it has no IPv6
    // loopback.
    if (ec) GTEST_SKIP() << "no " << c.ip << " here";
    auto socket = UdpSocket::bind(io.get_executor(), udp::endpoint(ip, 0));
    ASSERT_TRUE(socket.has_value());
    if (c.connect) {
      // connect returns an error code, so false here means success.
      ASSERT_FALSE((*socket)->connect(board.local_endpoint()));
    }
    const Connection connection{UdpConnection(*socket)};
    auto info = run(ConnectionInfo::from(connection));
    if (!c.connect) {
      // An unconnected socket has no peer, so no info can be built from it.
      EXPECT_FALSE(info.has_value());
      continue;
    }
    ASSERT_TRUE(info.has_value());
    const auto local = (*socket)->local_endpoint().value();
    // Board and receiver are bound to the same address, so both IPs equal c.ip. IPv6 is written
    // without brackets.
    EXPECT_EQ(info->to_json_string(),
              "{\"board_ip\":\"" + c.ip + "\",\"board_port\":" +
                  std::to_string(board.local_endpoint().port()) + ",\"receiver_ip\":\"" + c.ip +
                  "\",\"receiver_port\":" + std::to_string(local.port()) + "}");
    // A closed socket has no addresses any more.
    (*socket)->close();
    EXPECT_FALSE(run(ConnectionInfo::from(connection)).has_value());
  }
}

TEST(DeviceListEntry, FromConnectionGivesSerialAndD2xxEntriesOnly) {
  auto fake = std::make_shared<d2xx::FakeBackend>();
  fake->add_device({.serial_number = "FT7", .description = "Bridge"});
  auto previous = d2xx::set_backend(fake);
  {
    auto d = D2xxConnection::open("FT7", 9600);
    ASSERT_TRUE(d.has_value());
    // The entry shows index 0 and the description "Bridge" that was given to the backend.
    auto entry = run(DeviceListEntry::from_connection(Connection(*d)));
    ASSERT_TRUE(entry.has_value());
    EXPECT_EQ(
        entry->to_json_string(),
        R"({"D2xx":{"serial_number":"FT7","com_port":null,"index":0,"description":"Bridge"}})");
    fake->fail("FT_GetDeviceInfo");
    // Building the entry queries the device, so a failing FT_GetDeviceInfo makes it fail, while
    // the ConnectionInfo below still succeeds despite that failure.
    EXPECT_FALSE(run(DeviceListEntry::from_connection(Connection(*d))).has_value());

    auto info = run(ConnectionInfo::from(Connection(*d)));
    ASSERT_TRUE(info.has_value());
    EXPECT_EQ(info->to_json_string(),
              R"({"serial_number":"FT7","com_port":null,"baud_rate":9600,"rts_cts":false})");
  }
  // The backend is restored after the block, so the connection is dropped while the FakeBackend is
  // still installed.
  d2xx::set_backend(previous);

  asio::io_context io;
  auto socket =
      UdpSocket::bind(io.get_executor(), udp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  ASSERT_TRUE(socket.has_value());
  // A UDP connection has no device-list entry.
  EXPECT_FALSE(
      run(DeviceListEntry::from_connection(Connection(UdpConnection(*socket)))).has_value());
}

}  // namespace
