// A connection worker running on its own runtime, with its data channel, and a
// UDP board peer on loopback.
#pragma once

#include "src/logging/log.hpp"
#include "src/server/workers/connection.hpp"
#include "src/server/workers/reader.hpp"
#include "tests/support/runtime.hpp"

#include <gtest/gtest.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/use_future.hpp>

#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/time.h>

#include <condition_variable>
#include <cstring>
#include <functional>
#include <mutex>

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

// Sums the field `name` of the captured lines whose message contains `text`.
inline std::size_t field_sum(const logging::Capture& capture, std::string_view text,
                             std::string_view name) {
  std::size_t total = 0;
  for (const auto& line : capture.find(text)) {
    for (const auto& f : line.fields) {
      if (f.name == name) total += std::stoull(f.value);
    }
  }
  return total;
}

// The bytes of a message on the data channel: none for a mark.
inline const Bytes& bytes_of(const DataMessage& message) {
  static const Bytes none;
  const Bytes* bytes = std::get_if<Bytes>(&message);
  return bytes != nullptr ? *bytes : none;
}

// What the reader forwards of a datagram: everything after its 16-byte header.
inline Bytes payload(const Bytes& datagram) {
  return datagram.size() > 16 ? Bytes(datagram.begin() + 16, datagram.end()) : Bytes{};
}

// Words 0, 1, 2, ... of a numbered stream, from `first` on: each 32-bit word
// (little-endian) holds its own number.
inline Bytes words(std::uint32_t first, std::size_t count) {
  Bytes out(4 * count);
  for (std::size_t i = 0; i < count; ++i) {
    const auto w = static_cast<std::uint32_t>(first + i);
    std::memcpy(out.data() + 4 * i, &w, 4);
  }
  return out;
}

// Follows a numbered stream of words (see `words`) through the messages of a
// data channel: the words between two gap marks follow on one another, a gap
// mark stands exactly where words are missing (and nowhere else), and one mark
// serves a whole run of losses (never two marks without data between them).
struct WordStream {
  void take(const DataMessage& message) {
    if (const auto mark = mark_of(message)) {
      if (*mark == Mark::Gap) {
        if (marked) ++doubled;
        marked = true;
        ++marks;
      }
      return;
    }
    const Bytes& m = bytes_of(message);
    EXPECT_EQ(m.size() % 4, 0u) << "a message of whole words";
    for (std::size_t at = 0; at + 4 <= m.size(); at += 4) {
      std::uint32_t w = 0;
      std::memcpy(&w, m.data() + at, 4);
      if (started) {
        if (w <= last) ++backwards;
        if (marked && w == last + 1) ++spurious;
        if (!marked && w != last + 1) ++unmarked;
      }
      started = true;
      marked = false;
      last = w;
      bytes += 4;
    }
  }
  // Everything right: every gap marked where it is, and nowhere else.
  void expect_marked() const {
    EXPECT_EQ(unmarked, 0u) << "gaps without a mark";
    EXPECT_EQ(spurious, 0u) << "marks where nothing was lost";
    EXPECT_EQ(doubled, 0u) << "marks without data between them";
    EXPECT_EQ(backwards, 0u) << "words out of order";
  }

  bool started = false;
  bool marked = false;  // a gap mark came after the last word
  std::uint32_t last = 0;
  std::size_t bytes = 0;  // bytes of words taken
  std::size_t marks = 0;
  std::size_t unmarked = 0;
  std::size_t spurious = 0;
  std::size_t doubled = 0;
  std::size_t backwards = 0;
};

// The descriptor of this process's UDP socket bound to `at`'s port, or -1.
inline int udp_socket_bound_to(const udp::endpoint& at) {
  for (int fd = 0; fd < 4096; ++fd) {
    int type = 0;
    socklen_t type_len = sizeof type;
    if (::getsockopt(fd, SOL_SOCKET, SO_TYPE, &type, &type_len) != 0 || type != SOCK_DGRAM) {
      continue;
    }
    sockaddr_storage a{};
    socklen_t len = sizeof a;
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0 || a.ss_family != AF_INET) {
      continue;
    }
    if (ntohs(reinterpret_cast<const sockaddr_in&>(a).sin_port) == at.port()) return fd;
  }
  return -1;
}

// True when the socket `fd` holds no datagram: its reader has taken them all.
inline bool socket_is_drained(int fd) {
  int next = 0;
  return ::ioctl(fd, FIONREAD, &next) == 0 && next == 0;
}

// The count of datagrams the kernel dropped at the socket `fd` for want of
// buffer space.
inline std::uint32_t kernel_drops(int fd) {
  std::uint32_t info[SK_MEMINFO_VARS] = {};
  socklen_t len = sizeof info;
  EXPECT_EQ(::getsockopt(fd, SOL_SOCKET, SO_MEMINFO, info, &len), 0);
  return info[SK_MEMINFO_DROPS];
}

// Runs `send` while the kernel drops every datagram that arrives at the
// socket `fd`: its receive buffer is shrunk below what it holds already (the
// datagrams queued stay there), then set back. The socket must hold a
// datagram or more.
inline void while_dropping(int fd, const std::function<void()>& send) {
  int size = 0;
  socklen_t len = sizeof size;
  ASSERT_EQ(::getsockopt(fd, SOL_SOCKET, SO_RCVBUF, &size, &len), 0);
  const int tiny = 1;
  ASSERT_EQ(::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &tiny, sizeof tiny), 0);
  send();
  const int back = size / 2;  // the kernel reports twice what was asked for
  if (::setsockopt(fd, SOL_SOCKET, SO_RCVBUFFORCE, &back, sizeof back) != 0) {
    ASSERT_EQ(::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &back, sizeof back), 0);
  }
}

// Holds every UDP reader before its next receive while held, so that a test
// can line datagrams up in the socket: let go, the reader takes them up to 64
// at a time, back to back, as from a board that outran it.
class ReaderHold {
 public:
  ReaderHold() {
    connection::set_before_udp_receive_for_tests([gate = gate_] {
      std::unique_lock lock(gate->mutex);
      if (!gate->held) return;
      gate->waiting = true;
      gate->changed.notify_all();
      gate->changed.wait(lock, [&] { return !gate->held; });
    });
  }
  ~ReaderHold() {
    release();
    connection::set_before_udp_receive_for_tests({});
  }
  ReaderHold(const ReaderHold&) = delete;
  ReaderHold& operator=(const ReaderHold&) = delete;

  // Holds the reader: true once it waits before a receive.
  bool hold() {
    std::unique_lock lock(gate_->mutex);
    gate_->held = true;
    gate_->waiting = false;
    return gate_->changed.wait_for(lock, 5s, [&] { return gate_->waiting; });
  }
  void release() {
    std::lock_guard lock(gate_->mutex);
    gate_->held = false;
    gate_->changed.notify_all();
  }

 private:
  struct Gate {
    std::mutex mutex;
    std::condition_variable changed;
    bool held = false;
    bool waiting = false;  // the reader waits in the hook
  };
  std::shared_ptr<Gate> gate_ = std::make_shared<Gate>();
};

struct WorkerTest : ::testing::Test {
  void SetUp() override { start(2s); }

  void start(std::chrono::nanoseconds timeout) {
    auto [tx, rx] = zodazive_zu::runtime::channel<DataMessage>();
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

  // The next message of bytes on the data channel, waiting at most `limit`;
  // the marks are passed over.
  std::optional<Bytes> next_message(std::chrono::milliseconds limit = 5000ms) {
    std::optional<Bytes> got;
    eventually(
        [&] {
          while (auto m = data_rx->try_receive()) {
            if (!mark_of(*m)) {
              got = std::get<Bytes>(std::move(*m));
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
            got.insert(got.end(), bytes_of(*m).begin(), bytes_of(*m).end());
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
