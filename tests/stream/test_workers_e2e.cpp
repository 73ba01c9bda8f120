#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <optional>
#include <thread>

#include "acquisition/acquisition/acquisition.hpp"
#include "logging/log.hpp"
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

namespace {

// The number that numbered_event wrote into an event, if its first bytes hold one.
std::optional<std::uint32_t> event_number(const Bytes& e) {
  if (e.size() < 4) return std::nullopt;
  std::uint32_t n = 0;
  for (int i = 0; i < 4; ++i) {
    if (e[i] < 0x20 || e[i] >= 0x60) return std::nullopt;
    n |= static_cast<std::uint32_t>(e[i] - 0x20) << (6 * i);
  }
  return n;
}

// The stream of `events` numbered events from `first` on, in datagrams of
// 1484 payload bytes behind a 16-byte header, the last one cut after `tail`
// bytes of one more event (0: none).
std::vector<Bytes> datagrams_of(std::uint32_t first, std::uint32_t events, std::size_t tail = 0) {
  Bytes stream;
  for (std::uint32_t n = first; n < first + events; ++n) {
    const Bytes e = numbered_event(n);
    stream.insert(stream.end(), e.begin(), e.end());
  }
  const Bytes partial = numbered_event(first + events);
  stream.insert(stream.end(), partial.begin(), partial.begin() + static_cast<std::ptrdiff_t>(tail));
  std::vector<Bytes> out;
  for (std::size_t pos = 0; pos < stream.size(); pos += 1484) {
    Bytes datagram(16, 0xEE);
    const std::size_t len = std::min<std::size_t>(1484, stream.size() - pos);
    datagram.insert(datagram.end(), stream.begin() + static_cast<std::ptrdiff_t>(pos),
                    stream.begin() + static_cast<std::ptrdiff_t>(pos + len));
    out.push_back(std::move(datagram));
  }
  return out;
}

// A server's worker set recording into the acquisition "run" under a fresh root.
struct Recording {
  explicit Recording(const std::string& tag, WorkersOptions options = {})
      : root(fs::temp_directory_path() / ("zz-e2e-" + tag + "-" + std::to_string(::getpid()))),
        workers((prepare(root), Workers::create(root, std::move(options)))) {
    running = boost::asio::co_spawn(rt.io(), workers.run(), boost::asio::use_future);
  }
  ~Recording() {
    try {
      rt.run(workers.stop());
      (void)running.wait_for(std::chrono::seconds(10));
    } catch (...) {
    }
    std::error_code ec;
    fs::remove_all(root, ec);
  }
  static void prepare(const fs::path& root) {
    fs::remove_all(root);
    fs::create_directories(root);
    zoviveve::Metadata metadata;
    metadata.params.model = "vantorv3";
    ASSERT_TRUE(zoviveve::Acquisition::create(root / "run", metadata));
  }
  void start(const UdpPeer& board, std::uint16_t receiver_port) {
    connect(board, receiver_port);
    PackagerConfig config{"vantorv3", EVENT_WORD, ANSWER_WORD};
    ASSERT_TRUE(rt.run(workers.package.set_configuration(std::move(config))));
    std::optional<std::string> name = "run";
    ASSERT_TRUE(rt.run(workers.storage.set_output(std::move(name))));
  }
  void connect(const UdpPeer& board, std::uint16_t receiver_port) {
    const workers::connection::SocketAddress receiver{boost::asio::ip::address_v4::loopback(),
                                                      receiver_port};
    ASSERT_TRUE(rt.run(workers.connection.connect_udp(board.endpoint(), receiver)));
  }
  // The events recorded so far.
  std::vector<Bytes> events() {
    auto acq = zoviveve::Acquisition::open(root / "run");
    std::vector<Bytes> out;
    if (!acq) return out;
    const std::size_t n = acq->len().value_or(0);
    for (std::size_t i = 0; i < n; ++i) {
      auto e = acq->get(i);
      if (e) out.push_back(std::move(*e));
    }
    return out;
  }
  std::size_t count() {
    auto acq = zoviveve::Acquisition::open(root / "run");
    return acq ? acq->len().value_or(0) : 0;
  }

  fs::path root;
  test_support::Runtime rt{4};
  Workers workers;
  std::future<void> running;
};

std::uint16_t free_udp_port() {
  UdpPeer probe;
  return probe.port;
}

}  // namespace

// A board that sends bytes without stop words, as fast as loopback carries
// them: the memory the stream may take is bounded (here by small bounds set
// through the options: the data queue and the packager's buffer), what is
// dropped is counted and logged, the workers keep answering meanwhile, and
// the valid events that follow are recorded. The first of them ends the
// package that the junk before it began (no stop word lay between them), so
// it is recorded behind the newest junk bytes the buffer kept.
TEST(WorkerSet, AfterAStreamWithoutStopWordsTheValidEventsAreRecorded) {
  logging::Capture capture("zodazive_zu", logging::Level::Warn);
  constexpr std::size_t kBuffer = 2 << 20;
  WorkersOptions options;
  options.data_queue_bytes = 1 << 20;
  options.packager_buffer = kBuffer;
  Recording rec("junk", options);
  UdpPeer board;
  const std::uint16_t receiver = free_udp_port();
  rec.start(board, receiver);

  std::atomic<bool> junk_done{false};
  std::size_t junk_sent = 0;
  std::jthread junk([&] {
    Bytes datagram(16 + 1484, 0x11);
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(1500);
    while (std::chrono::steady_clock::now() < end) {
      for (int i = 0; i < 64; ++i) board.send_to(receiver, datagram);
      junk_sent += 64 * 1484;
    }
    junk_done = true;
  });
  // The workers answer while the junk flows.
  int answered = 0;
  while (!junk_done) {
    auto output = rec.rt.run(rec.workers.storage.output(), std::chrono::seconds(5));
    ASSERT_TRUE(output.has_value());
    ++answered;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  junk.join();
  EXPECT_GT(answered, 5);
  ASSERT_GT(junk_sent, 4 * kBuffer);

  constexpr std::uint32_t N = 300;
  std::size_t sent = 0;
  for (const auto& d : datagrams_of(0, N)) {
    board.send_to(receiver, d);
    if (++sent % 4 == 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  ASSERT_TRUE(eventually([&] { return rec.count() >= N; }, std::chrono::milliseconds(20000)))
      << rec.count() << " events recorded";
  const auto events = rec.events();
  ASSERT_EQ(events.size(), N);
  const Bytes first = numbered_event(0);
  ASSERT_GE(events[0].size(), first.size());
  EXPECT_LE(events[0].size(), kBuffer + first.size());
  EXPECT_TRUE(std::equal(first.rbegin(), first.rend(), events[0].rbegin()));
  EXPECT_TRUE(std::all_of(events[0].begin(), events[0].end() - first.size(),
                          [](std::uint8_t b) { return b == 0x11; }));
  for (std::uint32_t n = 1; n < N; ++n) ASSERT_EQ(events[n], numbered_event(n)) << n;

  // The junk the packager could not keep was dropped and logged.
  std::size_t dropped = 0;
  for (const auto& line : capture.find("Packager buffer full")) {
    EXPECT_EQ(line.level, logging::Level::Error);
    for (const auto& f : line.fields) {
      if (f.name == "bytes") dropped += std::stoull(f.value);
    }
  }
  EXPECT_GT(dropped, 0u);
}

// Switching from one streaming board to another while an event is half
// received: the half event is dropped, never joined with the new board's
// first event, also when the buffers are cleared after each switch (as PUT
// /connection/clear does). Each board starts its stream at an event
// boundary when it is connected, as a board does when it is told to start.
TEST(WorkerSet, SwitchingBoardsNeverJoinsAnEventFromTwoBoards) {
  for (const bool clear : {false, true}) {
    SCOPED_TRACE(clear ? "with a clear after each switch" : "switch only");
    logging::Capture capture("zodazive_zu", logging::Level::Warn);
    Recording rec(clear ? "switch-clear" : "switch");
    UdpPeer boards[2];
    const std::uint16_t receivers[2] = {free_udp_port(), free_udp_port()};
    rec.start(boards[0], receivers[0]);
    constexpr std::uint32_t kSwitches = 30, kWhole = 5;
    std::size_t expected = 0;
    for (std::uint32_t round = 0; round < kSwitches; ++round) {
      const int b = static_cast<int>(round % 2);
      if (round > 0) {
        rec.connect(boards[b], receivers[b]);
        if (clear) {
          ASSERT_TRUE(rec.rt.run(rec.workers.package.reset()));
        }
      }
      // Five whole events and half of a sixth; the board is then left.
      for (const auto& d : datagrams_of(round * 100, kWhole, 512 + round)) {
        boards[b].send_to(receivers[b], d);
      }
      expected += kWhole;
      ASSERT_TRUE(eventually([&] { return rec.count() >= expected; }))
          << "round " << round << ": " << rec.count() << " of " << expected;
    }
    std::optional<std::string> none;
    ASSERT_TRUE(rec.rt.run(rec.workers.storage.set_output(std::move(none))));
    const auto events = rec.events();
    std::size_t malformed = 0;
    for (const auto& e : events) {
      const auto n = event_number(e);
      if (!n || e != numbered_event(*n)) ++malformed;
    }
    EXPECT_EQ(malformed, 0u) << "in " << kSwitches << " switches";
    EXPECT_EQ(events.size(), expected);
  }
}
