#include "src/server/connection/connection.hpp"
#include "tests/server/connection/run.hpp"
#include "tests/support/runtime.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace asio = boost::asio;
using asio::ip::udp;
using namespace zodazive_zu::connection;

namespace {

// A board peer on loopback and a connected UDP connection talking to it.
struct UdpPair {
  explicit UdpPair(asio::io_context& io,
                   const asio::ip::address& ip = asio::ip::make_address("127.0.0.1"))
      : board(io, udp::endpoint(ip, 0)) {
    auto socket = UdpSocket::bind(io.get_executor(), udp::endpoint(ip, 0));
    EXPECT_TRUE(socket.has_value());
    EXPECT_FALSE((*socket)->connect(board.local_endpoint()));
    connection.emplace(UdpConnection(*socket));
  }
  udp::socket board;
  std::optional<Connection> connection;
};

TEST(UdpConnection, SendsOneDatagramPerCommandAndReceivesTheBoardsDatagrams) {
  asio::io_context io;
  UdpPair pair(io);
  const std::vector<std::uint8_t> command{0xAD, 0x00, 0x01, 0xFF, 0x00};
  std::vector<std::uint8_t> at_board(64);
  std::vector<std::uint8_t> at_receiver(64);
  std::size_t board_got = 0;
  std::expected<std::size_t, boost::system::error_code> receiver_got;
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        auto sent = co_await pair.connection->send(std::span<const std::uint8_t>(command));
        EXPECT_EQ(sent, command.size());
        udp::endpoint from;
        board_got = co_await pair.board.async_receive_from(asio::buffer(at_board), from,
                                                           asio::use_awaitable);
        const std::vector<std::uint8_t> answer{1, 2, 3};
        co_await pair.board.async_send_to(asio::buffer(answer), from, asio::use_awaitable);
        receiver_got = co_await pair.connection->udp()->socket().receive(at_receiver);
      },
      asio::detached);
  io.run();
  ASSERT_EQ(board_got, command.size());
  EXPECT_TRUE(std::equal(command.begin(), command.end(), at_board.begin()));
  ASSERT_TRUE(receiver_got.has_value());
  EXPECT_EQ(*receiver_got, 3u);
  EXPECT_EQ(at_receiver[2], 3);
}

// A send that the socket takes at once completes on the sender's own runtime:
// it does not hand its completion to the runtime that owns the socket (the
// connection worker's), which would cost the request two thread switches.
// Here nothing runs the socket's runtime at all.
TEST(UdpConnection, SendCompletesWithoutTheSocketsRuntime) {
  asio::io_context socket_io;  // never run
  UdpPair pair(socket_io);
  const std::vector<std::uint8_t> command{0xAD, 0x01, 0x00, 0x07};
  asio::io_context io;
  std::optional<std::expected<std::size_t, ConnectionError>> sent;
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        sent = co_await pair.connection->send(std::span<const std::uint8_t>(command));
      },
      asio::detached);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (!sent && std::chrono::steady_clock::now() < deadline)
    io.run_one_for(std::chrono::milliseconds(50));
  ASSERT_TRUE(sent.has_value()) << "the send did not complete without the socket's runtime";
  EXPECT_EQ(*sent, command.size());
  std::vector<std::uint8_t> at_board(64);
  EXPECT_EQ(pair.board.receive(asio::buffer(at_board)), command.size());
  EXPECT_TRUE(std::equal(command.begin(), command.end(), at_board.begin()));
}

TEST(UdpConnection, CopiesShareTheSocketAndCloseEndsAPendingReceiveAtOnce) {
  asio::io_context io;
  UdpPair pair(io);
  Connection copy = *pair.connection;
  EXPECT_EQ(&copy.udp()->socket(), &pair.connection->udp()->socket());
  const auto receiver = copy.udp()->socket().local_endpoint().value();

  std::vector<std::uint8_t> buffer(1500);
  std::optional<std::expected<std::size_t, boost::system::error_code>> result;
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> { result = co_await copy.udp()->socket().receive(buffer); },
      asio::detached);
  asio::steady_timer timer(io);
  timer.expires_after(std::chrono::milliseconds(20));
  timer.async_wait([&](auto) { pair.connection->udp()->socket().close(); });
  io.run();

  ASSERT_TRUE(result.has_value());
  ASSERT_FALSE(result->has_value());
  EXPECT_EQ(result->error(), asio::error::operation_aborted);
  // The receiver address is free at once, although copies still exist.
  auto again = UdpSocket::bind(io.get_executor(), receiver);
  EXPECT_TRUE(again.has_value());
  // Operations on the closed socket fail instead of touching a stale descriptor.
  const std::vector<std::uint8_t> one{1};
  auto sent = zz_test::run(copy.send(one));
  EXPECT_FALSE(sent.has_value());
}

// Stopping receiving ends, for every copy, a receive in progress and a wait
// of the reader's thread at once, and every later receive, while the socket
// stays open: its addresses and sends work on, and the receiver address stays
// bound until the last copy goes.
TEST(UdpConnection, StopReceivingEndsTheReceivesButLeavesTheSocketToItsCopies) {
  asio::io_context io;
  UdpPair pair(io);
  std::optional<Connection> copy = *pair.connection;
  UdpSocket& socket = copy->udp()->socket();
  const auto receiver = socket.local_endpoint().value();

  std::atomic<bool> woken = false;
  std::thread reader([&] {
    socket.wait_readable_for(std::chrono::seconds(30));
    woken = true;
  });
  std::vector<std::uint8_t> buffer(1500);
  std::optional<std::expected<std::size_t, boost::system::error_code>> result;
  asio::co_spawn(
      io, [&]() -> asio::awaitable<void> { result = co_await socket.receive(buffer); },
      asio::detached);
  asio::steady_timer timer(io);
  timer.expires_after(std::chrono::milliseconds(20));
  timer.async_wait([&](auto) { pair.connection->udp()->socket().stop_receiving(); });
  io.run();
  const bool in_time = test_support::eventually([&] { return woken.load(); });
  reader.join();
  EXPECT_TRUE(in_time) << "the waiting thread was not woken";

  ASSERT_TRUE(result.has_value());
  ASSERT_FALSE(result->has_value());
  EXPECT_EQ(result->error(), asio::error::operation_aborted);
  ReceiveBatch batch(16);
  const std::vector<std::uint8_t> one{1};
  pair.board.send_to(asio::buffer(one), receiver);
  const auto taken = socket.receive_batch(batch);
  ASSERT_FALSE(taken.has_value());
  EXPECT_EQ(taken.error(), asio::error::operation_aborted);

  EXPECT_TRUE(socket.is_open());
  EXPECT_EQ(socket.local_endpoint(), receiver);
  EXPECT_EQ(socket.remote_endpoint(), pair.board.local_endpoint());
  EXPECT_EQ(zz_test::run(copy->send(one)), 1u);
  std::vector<std::uint8_t> at_board(8);
  EXPECT_EQ(pair.board.receive(asio::buffer(at_board)), 1u);
  EXPECT_FALSE(UdpSocket::bind(io.get_executor(), receiver).has_value());

  pair.connection.reset();
  EXPECT_FALSE(UdpSocket::bind(io.get_executor(), receiver).has_value()) << "a copy is left";
  copy.reset();
  EXPECT_TRUE(UdpSocket::bind(io.get_executor(), receiver).has_value());
}

TEST(UdpConnection, KindNameAndDebugForm) {
  asio::io_context io;
  UdpPair pair(io);
  EXPECT_EQ(pair.connection->kind(), Connection::Kind::Udp);
  EXPECT_EQ(pair.connection->kind_name(), "udp");
  auto local = pair.connection->udp()->socket().local_endpoint().value();
  auto peer = pair.board.local_endpoint();
  EXPECT_EQ(pair.connection->debug(),
            "Udp(UdpSocket { addr: 127.0.0.1:" + std::to_string(local.port()) +
                ", peer: 127.0.0.1:" + std::to_string(peer.port()) + " })");
}

TEST(ConnectionError, MessagesAndNames) {
  struct Case {
    ConnectionError error;
    std::string_view message;
    std::string_view name;
  };
  const Case cases[] = {
      {ConnectionError::ConnectFailed, "failed to connect", "ConnectFailed"},
      {ConnectionError::ConnectionDropped, "cannot communicate because the connection was dropped",
       "ConnectionDropped"},
      {ConnectionError::ConfigurationFailed, "failed to configure connection",
       "ConfigurationFailed"},
      {ConnectionError::Timeout, "operation took too long", "Timeout"},
      {ConnectionError::ListDevicesFailed, "failed to list devices", "ListDevicesFailed"},
      {ConnectionError::Other, "some other error", "Other"},
  };
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    const auto& c = cases[i];
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.error.message(), c.message);
    EXPECT_EQ(c.error.name(), c.name);
    EXPECT_EQ(static_cast<std::size_t>(c.error.kind()), i);
  }
}

}  // namespace

TEST(UdpSocket, BoardSocketsGetALargeReceiveBuffer) {
  asio::io_context io;
  const udp::endpoint any(asio::ip::make_address("127.0.0.1"), 0);
  auto socket = UdpSocket::bind(io.get_executor(), any);
  ASSERT_TRUE(socket.has_value());
  udp::socket plain(io, any);
  asio::socket_base::receive_buffer_size plain_size;
  plain.get_option(plain_size);
  auto size = (*socket)->receive_buffer_size();
  ASSERT_TRUE(size.has_value());
  if (::geteuid() == 0) {
    // With the privilege to pass the system limit the whole request is granted.
    EXPECT_GE(*size, RECEIVE_BUFFER_BYTES);
  } else {
    EXPECT_GE(*size, static_cast<std::size_t>(plain_size.value()));
  }
}

namespace {

// The descriptor of this process's socket bound to `local`, or -1.
int descriptor_bound_to(const udp::endpoint& local) {
  for (int fd = 0; fd < 4096; ++fd) {
    udp::endpoint ep;
    socklen_t len = static_cast<socklen_t>(ep.capacity());
    if (::getsockname(fd, ep.data(), &len) != 0) continue;
    ep.resize(len);
    int type = 0;
    socklen_t type_len = sizeof type;
    ::getsockopt(fd, SOL_SOCKET, SO_TYPE, &type, &type_len);
    if (type == SOCK_DGRAM && ep == local) return fd;
  }
  return -1;
}

// Whether any epoll instance of this process watches descriptor `fd` for input.
bool watched_for_input(int fd) {
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fdinfo")) {
    std::ifstream info(entry.path());
    std::string line;
    while (std::getline(info, line)) {
      // tfd:        7 events:       19 data: ...
      int tfd = -1;
      unsigned events = 0;
      if (std::sscanf(line.c_str(), "tfd: %d events: %x", &tfd, &events) == 2 && tfd == fd &&
          (events & EPOLLIN) != 0) {
        return true;
      }
    }
  }
  return false;
}

}  // namespace

// The board reader takes the datagrams on a thread of its own: the runtime
// that owns the socket must not be woken by each of them for nothing.
TEST(UdpSocket, TheRuntimeIsNotWokenByArrivingDatagrams) {
  asio::io_context io;
  UdpPair pair(io);
  const auto local = pair.connection->udp()->socket().local_endpoint().value();
  const int fd = descriptor_bound_to(local);
  ASSERT_GE(fd, 0);
  EXPECT_FALSE(watched_for_input(fd));

  // Receives and sends that wait still complete on the runtime.
  std::vector<std::uint8_t> buffer(64);
  std::optional<std::expected<std::size_t, boost::system::error_code>> got;
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        got = co_await pair.connection->udp()->socket().receive(buffer);
      },
      asio::detached);
  io.poll();
  EXPECT_FALSE(got.has_value());
  const std::vector<std::uint8_t> answer{7, 8, 9};
  pair.board.send_to(asio::buffer(answer), local);
  io.run();
  ASSERT_TRUE(got.has_value() && got->has_value());
  EXPECT_EQ(**got, answer.size());
  EXPECT_FALSE(watched_for_input(fd));
}
