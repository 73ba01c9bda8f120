// A connection worker running on its own runtime, with its data channel, and a
// UDP board peer on loopback.
#pragma once

#include "src/logging/log.hpp"
#include "src/server/workers/connection.hpp"
#include "tests/support/runtime.hpp"

#include <gtest/gtest.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/use_future.hpp>

#include <sys/socket.h>
#include <sys/time.h>

namespace worker_test {

namespace asio = boost::asio;
using asio::ip::udp;
using namespace std::chrono_literals;
using namespace zodazive_zu::workers;
using test_support::eventually;
using test_support::Runtime;

inline constexpr std::string_view TARGET = "zodazive_zu::workers::connection";

inline udp::endpoint loopback(unsigned short port = 0) {
  return {asio::ip::make_address("127.0.0.1"), port};
}

// A loopback address with a port that nothing is bound to right now.
inline udp::endpoint free_endpoint() {
  asio::io_context io;
  udp::socket s(io, loopback());
  return s.local_endpoint();
}

// The board: a plain blocking UDP socket.
struct Board {
  explicit Board(udp::endpoint at = loopback()) : socket(io, at) {
    timeval tv{5, 0};
    ::setsockopt(socket.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  }
  udp::endpoint address() const { return socket.local_endpoint(); }
  void send_to(const Bytes& datagram, const udp::endpoint& receiver) {
    socket.send_to(asio::buffer(datagram), receiver);
  }
  Bytes receive() {
    Bytes buf(2048);
    boost::system::error_code ec;
    const auto n = socket.receive(asio::buffer(buf), 0, ec);
    if (ec) return {};
    buf.resize(n);
    return buf;
  }
  asio::io_context io;
  udp::socket socket;
};

// A datagram of `n` bytes whose byte i is (i * 7 + seed) mod 256.
inline Bytes datagram(std::size_t n, int seed = 0) {
  Bytes d(n);
  for (std::size_t i = 0; i < n; ++i) d[i] = static_cast<std::uint8_t>(i * 7 + seed);
  return d;
}

// What the reader forwards of a datagram: everything after its 16-byte header.
inline Bytes payload(const Bytes& datagram) {
  return datagram.size() > 16 ? Bytes(datagram.begin() + 16, datagram.end()) : Bytes{};
}

struct WorkerTest : ::testing::Test {
  void SetUp() override { start(2s); }

  void start(std::chrono::nanoseconds timeout) {
    auto [tx, rx] = zodazive_zu::runtime::channel<Bytes>();
    data_rx.emplace(std::move(rx));
    worker.emplace(ConnectionWorker::create(std::move(tx), threads, timeout));
    controller = asio::co_spawn(rt.io(), worker->start(), asio::use_future);
  }

  void TearDown() override {
    if (controller.valid() && controller.wait_for(0s) != std::future_status::ready) {
      rt.run(worker->stop());
      EXPECT_EQ(controller.wait_for(5s), std::future_status::ready);
    }
    EXPECT_TRUE(threads->join_for(5s)) << "a device reader did not end";
  }

  std::expected<void, ConnectionWorker::Failure> connect(const udp::endpoint& board,
                                                         const udp::endpoint& receiver) {
    return rt.run(worker->connect_udp(board, receiver));
  }
  std::optional<connection::Connection> current() {
    auto c = rt.run(worker->connection());
    EXPECT_TRUE(c.has_value());
    return c ? *c : std::nullopt;
  }
  udp::endpoint receiver_address() {
    auto c = current();
    EXPECT_TRUE(c && c->udp());
    return *c->udp()->socket().local_endpoint();
  }

  // The next message on the data channel, waiting at most `limit`; the
  // empty messages that mark a new connection are passed over.
  std::optional<Bytes> next_message(std::chrono::milliseconds limit = 5000ms) {
    std::optional<Bytes> got;
    eventually(
        [&] {
          while (auto m = data_rx->try_receive()) {
            if (!m->empty()) {
              got = std::move(*m);
              break;
            }
          }
          return got.has_value();
        },
        limit);
    return got;
  }

  // The next `count` bytes of the stream on the data channel, whatever the
  // message boundaries; fewer when they do not come within `limit`.
  Bytes next_bytes(std::size_t count, std::chrono::milliseconds limit = 5000ms) {
    Bytes got;
    eventually(
        [&] {
          while (got.size() < count) {
            auto m = data_rx->try_receive();
            if (!m) break;
            got.insert(got.end(), m->begin(), m->end());
          }
          return got.size() >= count;
        },
        limit);
    return got;
  }

  bool logged(std::string_view text, logging::Level level) {
    return eventually([&] {
      for (const auto& l : capture.find(text)) {
        if (l.level == level && l.target == TARGET) return true;
      }
      return false;
    });
  }

  logging::Capture capture{"zodazive_zu", logging::Level::Debug};
  Runtime rt{4};
  std::shared_ptr<zodazive_zu::runtime::ThreadGroup> threads =
      std::make_shared<zodazive_zu::runtime::ThreadGroup>();
  std::optional<DataReceiver> data_rx;
  std::optional<ConnectionWorker> worker;
  std::future<void> controller;
};

}  // namespace worker_test
