#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <thread>

#include "acquisition/acquisition/acquisition.hpp"
#include "src/workers/mod.hpp"
#include "workers/support.hpp"

namespace fs = std::filesystem;
using namespace zodazive_zu;
using namespace zodazive_zu::workers;
using test_support::eventually;

namespace {

const Bytes EVENT_WORD{0xFA, 0xCE, 0xFE, 0xED};
const Bytes ANSWER_WORD{0x0A, 0x0B};

// Event `n`: 1 KiB, its number in the first four bytes, ending with the stop
// word; no byte of it can start a stop word.
Bytes numbered_event(std::uint32_t n) {
  Bytes e(1024);
  for (int i = 0; i < 4; ++i) e[i] = static_cast<std::uint8_t>(0x20 + ((n >> (6 * i)) & 0x3F));
  for (std::size_t i = 4; i < 1020; ++i)
    e[i] = static_cast<std::uint8_t>(0x20 + (n * 7 + i) % 0xC0);
  std::copy(EVENT_WORD.begin(), EVENT_WORD.end(), e.end() - 4);
  return e;
}

// A UDP socket on 127.0.0.1 with a free port.
struct UdpPeer {
  UdpPeer() {
    fd = ::socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t len = sizeof a;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    port = ntohs(a.sin_port);
  }
  ~UdpPeer() { close(); }
  void close() {
    if (fd >= 0) ::close(fd);
    fd = -1;
  }
  workers::connection::SocketAddress endpoint() const {
    return {boost::asio::ip::address_v4::loopback(), port};
  }
  void send_to(std::uint16_t to, const Bytes& datagram) const {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(to);
    ::sendto(fd, datagram.data(), datagram.size(), 0, reinterpret_cast<sockaddr*>(&a), sizeof a);
  }
  int fd = -1;
  std::uint16_t port = 0;
};

}  // namespace

TEST(WorkerSet, RecordsNumberedEventsFromAUdpBoardByteForByte) {
  const fs::path root = fs::temp_directory_path() / ("zz-e2e-" + std::to_string(::getpid()));
  fs::remove_all(root);
  fs::create_directories(root);
  zoviveve::Metadata metadata;
  metadata.params.model = "vantorv3";
  ASSERT_TRUE(zoviveve::Acquisition::create(root / "run", metadata));

  test_support::Runtime rt(4);
  Workers workers = Workers::create(root);
  auto running = boost::asio::co_spawn(rt.io(), workers.run(), boost::asio::use_future);

  UdpPeer board;
  std::uint16_t receiver_port = 0;
  {
    UdpPeer probe;  // a free port for the server's receiving socket
    receiver_port = probe.port;
  }
  const workers::connection::SocketAddress receiver{boost::asio::ip::address_v4::loopback(),
                                                    receiver_port};
  ASSERT_TRUE(rt.run(workers.connection.connect_udp(board.endpoint(), receiver)));
  PackagerConfig config{"vantorv3", EVENT_WORD, ANSWER_WORD};
  ASSERT_TRUE(rt.run(workers.package.set_configuration(std::move(config))));
  std::optional<std::string> name = "run";
  ASSERT_TRUE(rt.run(workers.storage.set_output(std::move(name))));

  constexpr std::uint32_t N = 600;
  Bytes stream;
  for (std::uint32_t n = 0; n < N; ++n) {
    Bytes e = numbered_event(n);
    stream.insert(stream.end(), e.begin(), e.end());
  }
  // 1484 bytes of payload behind a 16-byte header per datagram, paced so the
  // loopback socket buffer never overflows.
  std::size_t sent = 0;
  for (std::size_t pos = 0; pos < stream.size(); pos += 1484, ++sent) {
    Bytes datagram(16, 0xEE);
    const std::size_t len = std::min<std::size_t>(1484, stream.size() - pos);
    datagram.insert(datagram.end(), stream.begin() + pos, stream.begin() + pos + len);
    board.send_to(receiver_port, datagram);
    if (sent % 4 == 3) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }

  auto acq = zoviveve::Acquisition::open(root / "run");
  ASSERT_TRUE(acq);
  EXPECT_TRUE(eventually(
      [&] {
        auto len = acq->len();
        return len && *len == N;
      },
      std::chrono::milliseconds(10000)));
  std::optional<std::string> none;
  ASSERT_TRUE(rt.run(workers.storage.set_output(std::move(none))));
  ASSERT_EQ(acq->len().value_or(0), N);
  for (std::uint32_t n = 0; n < N; ++n) {
    auto e = acq->get(n);
    ASSERT_TRUE(e) << n;
    ASSERT_EQ(*e, numbered_event(n)) << "event " << n;
  }

  rt.run(workers.stop());
  ASSERT_EQ(running.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  fs::remove_all(root);
}
