#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <future>
#include <optional>
#include <random>
#include <thread>

#include <boost/asio/thread_pool.hpp>

#include "src/acquisition/store/acquisition.hpp"
#include "src/d2xx/fake_backend.hpp"
#include "src/logging/log.hpp"
#include "src/server/workers/worker_set.hpp"
#include "tests/server/workers/worker_fixture.hpp"
#include "tests/support/runtime.hpp"

namespace fs = std::filesystem;
using namespace zodazive_zu;
using namespace zodazive_zu::workers;
using test_support::eventually;
using namespace std::chrono_literals;

namespace {

// The dedicated threads (board readers, storage writers) of a test's worker
// set. A stop does not wait for a reader's thread, which posts its end into
// the runtime: declared after the runtime and before the workers, the group
// is joined once the workers are gone and before the runtime goes, as the
// server joins its own.
struct WorkerThreads {
  WorkersOptions with(WorkersOptions options = {}) const {
    if (!options.threads) options.threads = group;
    return options;
  }
  ~WorkerThreads() { EXPECT_TRUE(group->join_for(5s)) << "a worker thread did not end"; }
  std::shared_ptr<runtime::ThreadGroup> group = std::make_shared<runtime::ThreadGroup>();
};

const Bytes EVENT_WORD{0xFA, 0xCE, 0xFE, 0xED};
const Bytes ANSWER_WORD{0x0A, 0x0B};

// Event `n`: 1 KiB (or `size` bytes), its number in the first four bytes,
// ending with the stop word; no byte of it can start a stop word.
Bytes numbered_event(std::uint32_t n, std::size_t size = 1024) {
  Bytes e(size);
  for (int i = 0; i < 4; ++i) e[i] = static_cast<std::uint8_t>(0x20 + ((n >> (6 * i)) & 0x3F));
  for (std::size_t i = 4; i < size - 4; ++i)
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
  const WorkerThreads threads;
  Workers workers = Workers::create(root, threads.with());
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
        workers((prepare(root), Workers::create(root, threads.with(std::move(options))))) {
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
  void start(const UdpPeer& board, std::uint16_t receiver_port,
             const std::string& model = "vantorv3") {
    connect(board, receiver_port);
    PackagerConfig config{model, EVENT_WORD, ANSWER_WORD};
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
  WorkerThreads threads;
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
// the valid events that follow are recorded once the workers have worked
// through what the junk left queued.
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

  // Single events 0 until one is recorded on its own: the queues then hold
  // no junk any more (a loaded machine may still be working through it, and
  // the full data queue drops what arrives meanwhile).
  const Bytes first = numbered_event(0);
  std::size_t probes = 0;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  for (;;) {
    ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "no event was recorded on its own";
    const std::size_t before = rec.count();
    for (const auto& d : datagrams_of(0, 1)) board.send_to(receiver, d);
    if (!eventually([&] { return rec.count() > before; }, std::chrono::milliseconds(500))) continue;
    probes = rec.count();
    if (rec.events().back() == first) break;
  }

  constexpr std::uint32_t N = 300;
  std::size_t sent = 0;
  for (const auto& d : datagrams_of(1, N - 1)) {
    board.send_to(receiver, d);
    if (++sent % 4 == 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  ASSERT_TRUE(
      eventually([&] { return rec.count() >= probes + N - 1; }, std::chrono::milliseconds(20000)))
      << rec.count() - probes << " events recorded after the probes";
  const auto events = rec.events();
  ASSERT_EQ(events.size(), probes + N - 1);
  // The first probe ends the package the junk began: it is recorded behind
  // the newest junk bytes the buffer kept (or dropped when that is too long).
  // The buffer is bounded after each cut, so that package holds at most the
  // bound and the message that ended it (a gathered message is at most
  // HOLD_BYTES and one receive of datagrams more).
  constexpr std::size_t kMessage = workers::connection::UdpGathering::HOLD_BYTES + (1 << 20);
  ASSERT_GE(events[0].size(), first.size());
  EXPECT_LE(events[0].size(), kBuffer + kMessage + first.size());
  EXPECT_TRUE(std::equal(first.rbegin(), first.rend(), events[0].rbegin()));
  EXPECT_TRUE(std::all_of(events[0].begin(), events[0].end() - first.size(),
                          [](std::uint8_t b) { return b == 0x11; }));
  for (std::size_t k = 1; k < probes; ++k) ASSERT_EQ(events[k], first) << k;
  for (std::uint32_t n = 1; n < N; ++n) ASSERT_EQ(events[probes + n - 1], numbered_event(n)) << n;

  // The junk the packager could not keep was dropped and logged: beyond its
  // buffer's bound, or where the reader lost bytes of it (a gap: the junk
  // before it is no package's head).
  std::size_t dropped = 0;
  const std::pair<const char*, logging::Level> drops[] = {
      {"Packager buffer full", logging::Level::Error},
      {"Gap in the board data", logging::Level::Warn}};
  for (const auto& [text, level] : drops) {
    for (const auto& line : capture.find(text)) {
      EXPECT_EQ(line.level, level);
      for (const auto& f : line.fields) {
        if (f.name == "bytes") dropped += std::stoull(f.value);
      }
    }
  }
  EXPECT_GT(dropped, 0u);
}

namespace {

// The stream of numbered events of `event` bytes from event 0 on, in
// datagrams of `payload` bytes behind a 16-byte header: datagram j carries
// the stream from byte j * payload on.
struct DatagramStream {
  std::size_t payload;
  std::size_t event;

  // Datagram j; the last one of a stream carries the rest of its last event.
  Bytes datagram(std::size_t j, bool last = false) const {
    Bytes d(16, 0xEE);
    const std::size_t from = j * payload;
    const std::size_t to = last ? end_of_event(from + payload) : from + payload;
    for (std::size_t at = from; at < to;) {
      const Bytes e = numbered_event(static_cast<std::uint32_t>(at / event), event);
      const std::size_t in = at % event, take = std::min(event - in, to - at);
      d.insert(d.end(), e.begin() + static_cast<std::ptrdiff_t>(in),
               e.begin() + static_cast<std::ptrdiff_t>(in + take));
      at += take;
    }
    return d;
  }
  std::size_t end_of_event(std::size_t at) const { return (at + event - 1) / event * event; }
};

// The number of the last event recorded in `acquisition`, if it is a whole
// one of `size` bytes.
std::optional<std::uint32_t> last_recorded(const fs::path& acquisition, std::size_t size) {
  auto acq = zoviveve::Acquisition::open(acquisition);
  if (!acq) return std::nullopt;
  const std::size_t n = acq->len().value_or(0);
  if (n == 0) return std::nullopt;
  auto e = acq->get(n - 1);
  if (!e) return std::nullopt;
  const auto number = event_number(*e);
  if (!number || *e != numbered_event(*number, size)) return std::nullopt;
  return number;
}

}  // namespace

// A board on a link with jumbo frames sends datagrams longer than the
// reader's slots. The reader is held while its socket fills, as when its
// thread is not scheduled for a while: `before` datagrams, one that the
// kernel drops, and a receive's worth more. Let go, it takes them 64 at a
// time, back to back, and gathers them, so that the datagram after the drop
// comes in a receive that finds the reader holding a gathered message, often
// with no room left beside it for the receive's datagrams. The reader goes
// on, every event whose bytes all arrived is recorded, in order, and none is
// joined from bytes on both sides of the drop (the tail of the event that
// the drop cut may be recorded alone: it begins no event). Events of 1 KiB,
// and of 6000 bytes, which span datagrams (the drop may take an event's
// middle: its head and its tail are never joined).
TEST(WorkerSet, EventsAroundAKernelDropInLongDatagramsAreRecordedAndNeverJoined) {
  struct Case {
    std::size_t payload;
    std::size_t before;  // datagrams queued ahead of the drop
    std::size_t event;
  };
  const Case cases[] = {
      {1400, 2 * 64 + 5, 1024},  // datagrams that fit the reader's slots
      {2000, 9 * 64 + 5, 1024},  // about a megabyte gathered ahead of the drop
      {8972, 2 * 64 + 5, 1024},
      {8972, 2 * 64, 1024},  // the drop just before a receive's first datagram
      {2000, 9 * 64 + 4, 6000},
      {8972, 2 * 64 + 5, 6000},
  };
  constexpr std::size_t kAfter = 64 + 10;  // datagrams queued behind the drop
  constexpr std::size_t kPaced = 20;       // then sent one by one
  worker_test::ReaderHold reader;
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.payload) + "-byte datagrams, " + std::to_string(c.before) +
                 " before the drop, " + std::to_string(c.event) + "-byte events");
    const DatagramStream stream{c.payload, c.event};
    const std::size_t lost = c.before;
    const std::size_t lost_from = lost * c.payload, lost_to = lost_from + c.payload;
    ASSERT_NE(lost_from % c.event, 0u);  // the drop cuts events on both sides
    ASSERT_NE(lost_to % c.event, 0u);

    logging::Capture capture("zodazive_zu", logging::Level::Error);
    Recording rec("kernel-drop");
    UdpPeer board;
    const std::uint16_t receiver = free_udp_port();
    rec.start(board, receiver);
    const int fd = worker_test::udp_socket_bound_to(worker_test::loopback(receiver));
    ASSERT_GE(fd, 0);
    ASSERT_TRUE(reader.hold());
    std::size_t j = 0;
    for (; j < lost; ++j) board.send_to(receiver, stream.datagram(j));
    ASSERT_EQ(worker_test::kernel_drops(fd), 0u) << "the socket's receive buffer is too small";
    worker_test::while_dropping(fd, [&] { board.send_to(receiver, stream.datagram(lost)); });
    for (j = lost + 1; j < lost + 1 + kAfter; ++j) board.send_to(receiver, stream.datagram(j));
    ASSERT_EQ(worker_test::kernel_drops(fd), 1u);
    reader.release();
    const std::size_t total = j + kPaced;
    for (; j < total; ++j) {
      board.send_to(receiver, stream.datagram(j, j + 1 == total));
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }

    // Every whole event of the datagrams that arrived.
    const std::size_t end = stream.end_of_event(total * c.payload);
    std::vector<std::uint32_t> expected;
    for (std::uint32_t n = 0; (n + 1) * c.event <= end; ++n) {
      if ((n + 1) * c.event <= lost_from || n * c.event >= lost_to) expected.push_back(n);
    }
    const bool last_came = eventually(
        [&] { return last_recorded(rec.root / "run", c.event) == expected.back(); }, 10000ms);
    const Bytes cut = numbered_event(static_cast<std::uint32_t>(lost_to / c.event), c.event);
    const Bytes tail(cut.begin() + static_cast<std::ptrdiff_t>(lost_to % c.event), cut.end());
    std::vector<std::uint32_t> whole;
    std::size_t tails = 0, joined = 0;
    for (const auto& e : rec.events()) {
      const auto n = event_number(e);
      if (n && e == numbered_event(*n, c.event)) {
        whole.push_back(*n);
      } else if (e == tail) {
        ++tails;
      } else {
        ++joined;
      }
    }
    std::size_t first_missing = 0;
    while (first_missing < std::min(whole.size(), expected.size()) &&
           whole[first_missing] == expected[first_missing]) {
      ++first_missing;
    }
    EXPECT_TRUE(last_came) << "the events sent last were not recorded: the reader ended";
    for (const auto& line : capture.find("reader thread failed")) {
      ADD_FAILURE() << line.message << (line.fields.empty() ? "" : ": " + line.fields[0].value);
    }
    EXPECT_EQ(joined, 0u) << "events joined across the drop";
    EXPECT_LE(tails, 1u);
    EXPECT_EQ(whole.size(), expected.size());
    EXPECT_EQ(first_missing, expected.size())
        << "recorded " << whole.size() << " of " << expected.size()
        << " whole events; the first one missing or out of place: event "
        << (first_missing < expected.size() ? expected[first_missing] : 0);
  }
}

namespace {

// A stream of the "divavir1_evora2" board: events of four 350-byte packages,
// each carrying its event's number plus its place in the event (events lie
// 3001 apart: a run of packages that begins anywhere in one event never
// reaches the next), random sample bytes elsewhere (0x20-0xDF: no stop word
// begins in them), and the event stop word.
struct UmbrixStream {
  static constexpr std::size_t PACKAGE = 350;
  static constexpr std::size_t PER_EVENT = 4;

  explicit UmbrixStream(std::size_t events) {
    std::mt19937 random(2026);
    std::uniform_int_distribution<int> sample(0x20, 0xDF);
    for (std::size_t k = 0; k < events; ++k) {
      for (std::size_t j = 0; j < PER_EVENT; ++j) {
        Bytes p(PACKAGE);
        for (auto& b : p) b = static_cast<std::uint8_t>(sample(random));
        write_number(p, 0, number(packages.size()));
        std::copy(EVENT_WORD.begin(), EVENT_WORD.end(), p.end() - 4);
        packages.push_back(std::move(p));
      }
    }
  }
  // The number package g carries.
  static std::uint16_t number(std::size_t g) {
    return static_cast<std::uint16_t>(g / PER_EVENT * 3001 % 60000 + g % PER_EVENT);
  }
  // Writes `n` where a package beginning `at` bytes into `p` carries its number.
  static void write_number(Bytes& p, std::size_t at, std::uint16_t n) {
    p[at + 3] = static_cast<std::uint8_t>(0x20 | (n >> 12));
    p[at + 4] = static_cast<std::uint8_t>(0x20 | ((n >> 8) & 0x0F));
    p[at + 5] = static_cast<std::uint8_t>(n & 0xFF);
  }
  // Datagram j: a 16-byte header and the stream's bytes from j * payload on.
  Bytes datagram(std::size_t j, std::size_t payload) const {
    Bytes d(16, 0xEE);
    for (std::size_t at = j * payload; at < (j + 1) * payload; ++at) {
      d.push_back(packages[at / PACKAGE][at % PACKAGE]);
    }
    return d;
  }

  std::vector<Bytes> packages;
};

}  // namespace

// The Umbrix board through the real reader, packager and storage writer,
// with the kernel dropping one datagram in each of 24 bursts. The package a
// drop cuts ends in a tail whose bytes 3-5 (sample data where a whole
// package carries its number) read the number of the package after it, as
// one tail in twenty does by chance. Every tail long enough to be cut is
// recorded alone, every run of whole packages of one event between the gaps
// as one event, and every event sent whole as sent: no event holds a tail
// together with whole packages, or packages of two events. In two bursts the
// drop ends at a package's start: nothing after it is dropped or split.
TEST(WorkerSet, UmbrixTailsAfterKernelDropsAreRecordedAloneAndNeverJoined) {
  constexpr std::size_t kPayload = 1000;
  constexpr std::size_t kBurst = 14;  // datagrams: ten whole events
  constexpr std::size_t kBursts = 24;
  constexpr std::size_t P = UmbrixStream::PACKAGE;
  UmbrixStream stream(kBursts * kBurst * kPayload / (P * UmbrixStream::PER_EVENT));
  std::vector<std::size_t> drops;  // the datagram the kernel drops in each burst
  for (std::size_t r = 0; r < kBursts; ++r) drops.push_back(r * kBurst + r % (kBurst - 2) + 1);
  std::vector<bool> arrived(stream.packages.size(), true);  // whole
  std::vector<std::size_t> tail_at(stream.packages.size(), 0);
  std::size_t at_package_start = 0;
  for (const std::size_t d : drops) {
    const std::size_t from = d * kPayload, to = from + kPayload;
    for (std::size_t g = from / P; g * P < to; ++g) arrived[g] = false;
    if (to % P == 0) {
      ++at_package_start;
      continue;
    }
    tail_at[to / P] = to % P;
    UmbrixStream::write_number(stream.packages[to / P], to % P, UmbrixStream::number(to / P + 1));
  }
  ASSERT_EQ(at_package_start, 2u);
  // What is recorded: the runs of whole packages of one event between the
  // gaps, and the tails, where a stop word more than 14 bytes in ends them.
  std::vector<Bytes> expected;
  std::size_t tails = 0;
  Bytes run;
  auto finish_run = [&] {
    if (!run.empty()) expected.push_back(std::exchange(run, Bytes{}));
  };
  for (std::size_t g = 0; g < stream.packages.size(); ++g) {
    const Bytes& p = stream.packages[g];
    if (!arrived[g]) {
      finish_run();
      if (tail_at[g] > 0 && P - tail_at[g] - 4 > 14) {
        expected.emplace_back(p.begin() + static_cast<std::ptrdiff_t>(tail_at[g]), p.end());
        ++tails;
      }
      continue;
    }
    if (g % UmbrixStream::PER_EVENT == 0) finish_run();
    run.insert(run.end(), p.begin(), p.end());
  }
  finish_run();
  ASSERT_EQ(tails, kBursts - at_package_start);

  worker_test::ReaderHold reader;
  logging::Capture capture("zodazive_zu", logging::Level::Warn);
  Recording rec("umbrix-drops");
  UdpPeer board;
  const std::uint16_t receiver = free_udp_port();
  rec.start(board, receiver, "divavir1_evora2");
  const int fd = worker_test::udp_socket_bound_to(worker_test::loopback(receiver));
  ASSERT_GE(fd, 0);
  for (std::size_t r = 0; r < kBursts; ++r) {
    SCOPED_TRACE("burst " + std::to_string(r));
    ASSERT_TRUE(reader.hold());
    std::size_t j = r * kBurst;
    for (; j < drops[r]; ++j) board.send_to(receiver, stream.datagram(j, kPayload));
    worker_test::while_dropping(
        fd, [&] { board.send_to(receiver, stream.datagram(drops[r], kPayload)); });
    for (++j; j < (r + 1) * kBurst; ++j) board.send_to(receiver, stream.datagram(j, kPayload));
    ASSERT_EQ(worker_test::kernel_drops(fd), r + 1);
    reader.release();
    ASSERT_TRUE(eventually([&] { return worker_test::socket_is_drained(fd); }));
  }
  // The last event goes out once the stream has been quiet.
  std::vector<Bytes> got;
  EXPECT_TRUE(eventually(
      [&] {
        got = rec.events();
        return !got.empty() && got.back() == expected.back();
      },
      10000ms))
      << "the last event was not recorded";
  std::size_t joined = 0, first_differs = 0;
  for (const auto& e : got) {
    if (std::find(expected.begin(), expected.end(), e) == expected.end()) ++joined;
  }
  while (first_differs < std::min(got.size(), expected.size()) &&
         got[first_differs] == expected[first_differs]) {
    ++first_differs;
  }
  EXPECT_EQ(joined, 0u) << "events that are no tail alone and no run of one event's packages";
  EXPECT_EQ(got.size(), expected.size());
  EXPECT_EQ(first_differs, expected.size())
      << "event " << first_differs << ": "
      << (first_differs < got.size() ? got[first_differs].size() : 0) << " bytes recorded, "
      << (first_differs < expected.size() ? expected[first_differs].size() : 0) << " sent";
}

namespace {

// How the board's stream restarts: the kernel drops datagrams, the board is
// connected again at another receiver, the buffers are cleared (the packager
// is reset), a new data format is set.
enum class Restart { KernelDrop, NewConnection, Clear, NewDataFormat };

// Events of three 350-byte packages of the "divavir1_evora2" layout (random
// sample bytes 0x20-0xDF, so no stop word begins in them), event g numbered
// g * 3001, so that no two events join.
struct ThreePackageEvents {
  static constexpr std::size_t PACKAGE = 350;
  std::vector<Bytes> event(std::uint32_t g) {
    std::vector<Bytes> packages;
    for (int k = 0; k < 3; ++k) {
      Bytes p(PACKAGE);
      for (auto& b : p) b = static_cast<std::uint8_t>(sample(random));
      UmbrixStream::write_number(p, 0, static_cast<std::uint16_t>(g * 3001 % 60000));
      std::copy(EVENT_WORD.begin(), EVENT_WORD.end(), p.end() - 4);
      packages.push_back(std::move(p));
    }
    return packages;
  }
  std::mt19937 random{42};
  std::uniform_int_distribution<int> sample{0x20, 0xDF};
};

Bytes concat(const std::vector<Bytes>& parts) {
  Bytes out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// A datagram: the 16-byte header, then `parts`.
Bytes datagram_of(const std::vector<Bytes>& parts) {
  return concat({Bytes(16, 0xEE), concat(parts)});
}

}  // namespace

// The board through the real reader, packager and storage writer, restarted
// in each of the four ways while it is in the middle of a package. After the
// restart come the end of that package, then two whole events: the end of a
// stop word, a tail too short to be cut, or a 200-byte tail whose bytes 3-5
// read a number near the next event's. Every whole event is recorded as
// sent, in both loops; the long tail alone; the short tail is dropped; the
// stop word's end is dropped by the Umbrix loop and kept in front of the
// first package by the default loop. Each drop is counted on the restart's
// own line.
TEST(WorkerSet, TheEventsAfterEveryRestartAreRecordedAsSent) {
  const Restart restarts[] = {Restart::KernelDrop, Restart::NewConnection, Restart::Clear,
                              Restart::NewDataFormat};
  enum First { StopWordEnd, ShortTail, LongTail };
  worker_test::ReaderHold reader;
  for (const char* model : {"vantorv3", "divavir1_evora2"}) {
    SCOPED_TRACE(model);
    const bool umbrix = std::string_view(model) == "divavir1_evora2";
    logging::Capture capture("zodazive_zu", logging::Level::Warn);
    Recording rec(umbrix ? "restarts-umbrix" : "restarts");
    UdpPeer board;
    const std::uint16_t receivers[2] = {free_udp_port(), free_udp_port()};
    int at = 0;  // the receiver connected
    rec.start(board, receivers[at], model);
    ThreePackageEvents events;
    std::uint32_t g = 0;
    std::vector<Bytes> expected;
    // What each line counts: the head of a package held at a mark, and what
    // the bytes after a restart began with; the drops, one each (a restart
    // whose bytes begin cleanly logs none).
    std::size_t gap = 0, old_connection = 0, new_connection = 0, task_start = 0;
    std::size_t gap_drops = 0, new_connection_drops = 0, task_start_drops = 0;
    auto record = [&](const std::vector<Bytes>& packages, const Bytes& front = {}) {
      if (umbrix) {
        expected.push_back(concat(packages));
        return;
      }
      for (std::size_t k = 0; k < packages.size(); ++k) {
        expected.push_back(k == 0 ? concat({front, packages[0]}) : packages[k]);
      }
    };
    auto recorded = [&] {
      return eventually([&] { return rec.count() >= expected.size(); }, 10000ms);
    };
    bool alternate_answer = false;
    for (const Restart restart : restarts) {
      for (const First first : {StopWordEnd, ShortTail, LongTail}) {
        const char* const restart_names[] = {"kernel drop", "new connection", "clear",
                                             "new data format"};
        const char* const first_names[] = {"a stop word's end", "a short tail", "a long tail"};
        SCOPED_TRACE(std::string(restart_names[static_cast<int>(restart)]) + ", then " +
                     first_names[first]);
        const auto a = events.event(g++), b = events.event(g++), c = events.event(g++),
                   d = events.event(g++);
        // The board restarts inside b's last package: `head` arrived before,
        // `lost` never does, `front` comes first after the restart.
        Bytes last = b[2];
        const std::size_t front_size = first == StopWordEnd ? 3 : first == ShortTail ? 10 : 200;
        const std::size_t cut = ThreePackageEvents::PACKAGE - front_size;
        if (first == LongTail) {
          UmbrixStream::write_number(last, cut,
                                     static_cast<std::uint16_t>((g - 2) * 3001 % 60000 + 100));
        }
        const Bytes front(last.begin() + static_cast<std::ptrdiff_t>(cut), last.end());
        const Bytes head(b[0].begin(), b[0].begin() + 100);
        const Bytes lost =
            datagram_of({Bytes(b[0].begin() + 100, b[0].end()), b[1],
                         Bytes(last.begin(), last.begin() + static_cast<std::ptrdiff_t>(cut))});
        const Bytes before = datagram_of({a[0], a[1], a[2], head});
        const Bytes after = datagram_of({front, c[0], c[1], c[2], d[0], d[1], d[2]});
        record(a);
        if (restart == Restart::KernelDrop) {
          const int fd = worker_test::udp_socket_bound_to(worker_test::loopback(receivers[at]));
          ASSERT_GE(fd, 0);
          const std::uint32_t drops = worker_test::kernel_drops(fd);
          ASSERT_TRUE(reader.hold());
          board.send_to(receivers[at], before);
          worker_test::while_dropping(fd, [&] { board.send_to(receivers[at], lost); });
          board.send_to(receivers[at], after);
          ASSERT_EQ(worker_test::kernel_drops(fd), drops + 1);
          reader.release();
          gap += head.size();
          ++gap_drops;
        } else {
          board.send_to(receivers[at], before);
          ASSERT_TRUE(recorded()) << rec.count() << " events of " << expected.size();
          switch (restart) {
            case Restart::NewConnection:
              at = 1 - at;
              rec.connect(board, receivers[at]);
              old_connection += head.size();
              break;
            case Restart::Clear:
              ASSERT_TRUE(rec.rt.run(rec.workers.package.reset()));
              break;
            default: {
              alternate_answer = !alternate_answer;
              const Bytes answer = alternate_answer ? Bytes{0x0C, 0x0D} : ANSWER_WORD;
              PackagerConfig config{model, EVENT_WORD, answer};
              ASSERT_TRUE(rec.rt.run(rec.workers.package.set_configuration(std::move(config))));
              break;
            }
          }
          board.send_to(receivers[at], after);
        }
        std::size_t dropped = 0;
        if (first == LongTail) {
          expected.push_back(front);
        } else if (first == ShortTail || umbrix) {
          dropped = front.size();
        }
        record(c, first == StopWordEnd && !umbrix ? front : Bytes{});
        record(d);
        (restart == Restart::KernelDrop      ? gap
         : restart == Restart::NewConnection ? new_connection
                                             : task_start) += dropped;
        (restart == Restart::KernelDrop      ? gap_drops
         : restart == Restart::NewConnection ? new_connection_drops
                                             : task_start_drops) += dropped > 0 ? 1 : 0;
        ASSERT_TRUE(recorded()) << rec.count() << " events of " << expected.size();
      }
    }
    rec.rt.run(rec.workers.stop());
    ASSERT_EQ(rec.running.wait_for(10s), std::future_status::ready);
    rec.workers.abandon();  // the fixture's second stop ends at once
    const auto got = rec.events();
    std::size_t first_differs = 0;
    while (first_differs < std::min(got.size(), expected.size()) &&
           got[first_differs] == expected[first_differs]) {
      ++first_differs;
    }
    EXPECT_EQ(first_differs, expected.size())
        << "event " << first_differs << ": "
        << (first_differs < got.size() ? got[first_differs].size() : 0) << " bytes recorded, "
        << (first_differs < expected.size() ? expected[first_differs].size() : 0) << " sent";
    EXPECT_EQ(worker_test::field_sum(capture, "Gap in the board data", "bytes"), gap);
    EXPECT_EQ(worker_test::field_sum(capture, "of the previous connection", "bytes"),
              old_connection);
    EXPECT_EQ(worker_test::field_sum(capture, "its data began with", "bytes"), new_connection);
    EXPECT_EQ(worker_test::field_sum(capture, "Packager started", "bytes"), task_start);
    EXPECT_EQ(worker_test::field_sum(capture, "Gap in the board data", "count"), gap_drops);
    EXPECT_EQ(worker_test::field_sum(capture, "its data began with", "count"),
              new_connection_drops);
    EXPECT_EQ(worker_test::field_sum(capture, "Packager started", "count"), task_start_drops);
  }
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

// Device opens run away from the data path: while a D2XX open takes long (the
// fake's open waits until released), the packager, on the same one thread as
// the connection worker, still takes a new configuration and cuts the stream.
TEST(WorkerSet, ASlowDeviceOpenLeavesThePackagerCutting) {
  using namespace std::chrono_literals;
  auto fake = std::make_shared<d2xx::FakeBackend>();
  fake->add_device({.serial_number = "FT1", .description = "Board", .loopback = false});
  fake->hold_opens(true);

  boost::asio::thread_pool pool(2);
  test_support::Runtime rt(1);  // the data thread
  // Lets the open go on whatever happens, before the runtime is joined.
  struct Release {
    std::shared_ptr<d2xx::FakeBackend> fake;
    std::shared_ptr<d2xx::Backend> previous = d2xx::set_backend(fake);
    ~Release() {
      fake->hold_opens(false);
      d2xx::set_backend(previous);
    }
  } release{fake};
  WorkersOptions options;
  options.blocking = zodazive_zu::runtime::BlockingExecutor(pool.get_executor());
  const WorkerThreads threads;
  Workers workers =
      Workers::create(fs::temp_directory_path() / "zz-no-such-root", threads.with(options));
  auto running = boost::asio::co_spawn(rt.io(), workers.run(), boost::asio::use_future);

  auto connecting = boost::asio::co_spawn(rt.io(), workers.connection.connect_d2xx("FT1", 9600),
                                          boost::asio::use_future);
  ASSERT_TRUE(eventually([&] { return fake->opens_waiting() == 1; }));

  PackagerConfig config{"vantorv3", EVENT_WORD, ANSWER_WORD};
  auto configuring = boost::asio::co_spawn(
      rt.io(), workers.package.set_configuration(std::move(config)), boost::asio::use_future);
  ASSERT_EQ(configuring.wait_for(5s), std::future_status::ready)
      << "the packager did not answer while the device was opening";
  ASSERT_TRUE(configuring.get());
  const Bytes answer{0xAD, 0x01, 0x00, 0x00, 0x12, 0x34, 0x55, 0x0A, 0x0B};
  ASSERT_TRUE(workers.connection.from_board_tx().send(Bytes(answer)));
  EXPECT_TRUE(eventually([&] { return workers.answer.answers().take(0x1234).has_value(); }))
      << "the packager did not cut the stream while the device was opening";
  EXPECT_EQ(connecting.wait_for(0s), std::future_status::timeout);

  fake->hold_opens(false);
  ASSERT_EQ(connecting.wait_for(5s), std::future_status::ready);
  EXPECT_TRUE(connecting.get());
  rt.run(workers.stop());
  ASSERT_EQ(running.wait_for(10s), std::future_status::ready);
}

namespace {

// A root for the test, removed with it.
struct TempRoot {
  explicit TempRoot(const std::string& name)
      : path(fs::temp_directory_path() / (name + "-" + std::to_string(::getpid()))) {
    fs::remove_all(path);
    fs::create_directories(path);
  }
  ~TempRoot() { fs::remove_all(path); }
  fs::path path;
};

}  // namespace

// Stopping workers that have stopped already: no stop request gets a reply,
// and the three wait out their time-out side by side, not one after another.
TEST(WorkerSet, ASecondStopCostsOneTimeoutNotThree) {
  TempRoot root("zz-stop-twice");
  test_support::Runtime rt(4);
  WorkersOptions options;
  options.timeout = 1s;
  Workers workers = Workers::create(root.path, options);
  auto running = boost::asio::co_spawn(rt.io(), workers.run(), boost::asio::use_future);
  rt.run(workers.stop());
  ASSERT_EQ(running.wait_for(10s), std::future_status::ready);

  const auto began = std::chrono::steady_clock::now();
  rt.run(workers.stop());
  const auto took = std::chrono::steady_clock::now() - began;
  EXPECT_GE(took, options.timeout - 50ms);  // a stop sent to an ended worker waits its time-out
  EXPECT_LT(took, 2 * options.timeout);     // ... once, not once per worker
}

// Requests queued behind a worker's stop are never served: they end as the
// worker ends, not after their (here very long) time-out.
TEST(WorkerSet, RequestsQueuedBehindTheStopsEndWhenTheWorkersEnd) {
  TempRoot root("zz-stop-queued");
  // One thread: the commands are sent in the order their coroutines are spawned.
  test_support::Runtime rt(1);
  WorkersOptions options;
  options.timeout = 60s;
  Workers workers = Workers::create(root.path, options);
  // The controllers do not run yet: every command waits in its channel, each
  // worker's stop first, then a request to it.
  auto stop_connection =
      boost::asio::co_spawn(rt.io(), workers.connection.stop(), boost::asio::use_future);
  auto stop_package =
      boost::asio::co_spawn(rt.io(), workers.package.stop(), boost::asio::use_future);
  auto stop_storage =
      boost::asio::co_spawn(rt.io(), workers.storage.stop(), boost::asio::use_future);
  auto connection =
      boost::asio::co_spawn(rt.io(), workers.connection.connection(), boost::asio::use_future);
  auto reset = boost::asio::co_spawn(rt.io(), workers.package.reset(), boost::asio::use_future);
  auto output = boost::asio::co_spawn(rt.io(), workers.storage.output(), boost::asio::use_future);
  auto running = boost::asio::co_spawn(rt.io(), workers.run(), boost::asio::use_future);

  ASSERT_EQ(running.wait_for(10s), std::future_status::ready);
  ASSERT_EQ(stop_connection.wait_for(10s), std::future_status::ready);
  ASSERT_EQ(stop_package.wait_for(10s), std::future_status::ready);
  EXPECT_TRUE(stop_package.get());
  ASSERT_EQ(stop_storage.wait_for(10s), std::future_status::ready);
  EXPECT_TRUE(stop_storage.get());

  ASSERT_EQ(connection.wait_for(10s), std::future_status::ready);
  auto c = connection.get();
  ASSERT_FALSE(c);
  EXPECT_EQ(c.error(), NoReply::Ended);
  ASSERT_EQ(reset.wait_for(10s), std::future_status::ready);
  auto r = reset.get();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), NoReply::Ended);
  ASSERT_EQ(output.wait_for(10s), std::future_status::ready);
  auto o = output.get();
  ASSERT_FALSE(o);
  EXPECT_EQ(o.error(), NoReply::Ended);
}

namespace {

const Bytes UMBRIX_EVENT_WORD{0xFA, 0xCE, 0xFE, 0xED};

// A 24-byte Umbrix event package numbered 1 (so that consecutive ones join
// into one event) carrying `count` in bytes 6-9, one nibble per byte.
Bytes counted_umbrix_package(std::uint16_t count) {
  Bytes p(24, 0x33);
  p[3] = 0;
  p[4] = 0;
  p[5] = 1;
  for (int i = 0; i < 4; ++i)
    p[6 + i] = static_cast<std::uint8_t>(0x30 + ((count >> (12 - 4 * i)) & 0xF));
  std::copy(UMBRIX_EVENT_WORD.begin(), UMBRIX_EVENT_WORD.end(), p.begin() + 20);
  return p;
}

// The number after "len: " that follows `key` in a debug form: how many
// messages the channel named `key` holds.
std::size_t queued_in(const std::string& debug, const std::string& key) {
  const auto at = debug.find(key);
  if (at == std::string::npos) return SIZE_MAX;
  const auto len = debug.find("len: ", at);
  if (len == std::string::npos) return SIZE_MAX;
  return std::stoul(debug.substr(len + 5));
}

std::uint16_t package_count(const std::uint8_t* p) {
  std::uint16_t count = 0;
  for (int i = 0; i < 4; ++i) count = static_cast<std::uint16_t>((count << 4) | (p[6 + i] & 0xF));
  return count;
}

}  // namespace

// The workers stop in the order of the data path: the reader first, then the
// packager, which cuts what it still holds (here the Umbrix event that stays
// open while its packages keep coming), then the storage writer, which records
// it. Nothing is left behind in the channels between them. Each datagram also
// carries an answer tagged with the datagram's count + 1: an answer in the
// store proves that the packager cut that datagram, so its event package must
// be on disk.
TEST(WorkerSet, StopRecordsWhatThePackagerCutLast) {
  TempRoot root("zz-stop-order");
  zoviveve::Metadata metadata;
  metadata.params.model = "divavir1_evora2";
  ASSERT_TRUE(zoviveve::Acquisition::create(root.path / "run", metadata));

  test_support::Runtime rt(4);
  const WorkerThreads threads;
  Workers workers = Workers::create(root.path, threads.with());
  auto running = boost::asio::co_spawn(rt.io(), workers.run(), boost::asio::use_future);
  UdpPeer board;
  std::uint16_t receiver_port = 0;
  {
    UdpPeer probe;
    receiver_port = probe.port;
  }
  const workers::connection::SocketAddress receiver{boost::asio::ip::address_v4::loopback(),
                                                    receiver_port};
  ASSERT_TRUE(rt.run(workers.connection.connect_udp(board.endpoint(), receiver)));
  PackagerConfig config{"divavir1_evora2", UMBRIX_EVENT_WORD, ANSWER_WORD};
  ASSERT_TRUE(rt.run(workers.package.set_configuration(std::move(config))));
  std::optional<std::string> name = "run";
  ASSERT_TRUE(rt.run(workers.storage.set_output(std::move(name))));

  // Ids below 0x0A0B, whose bytes would hold the answer stop word.
  constexpr std::uint16_t MAX_DATAGRAMS = 2500;
  std::atomic<bool> stop_board{false};
  std::atomic<std::uint16_t> sent{0};
  std::thread sender([&] {
    for (std::uint16_t n = 0; n < MAX_DATAGRAMS && !stop_board; ++n) {
      Bytes datagram(16, 0xEE);
      const Bytes event = counted_umbrix_package(n);
      datagram.insert(datagram.end(), event.begin(), event.end());
      const auto id = static_cast<std::uint16_t>(n + 1);
      const Bytes answer{0xAD,
                         0x00,
                         0x00,
                         0x00,
                         static_cast<std::uint8_t>(id >> 8),
                         static_cast<std::uint8_t>(id & 0xFF),
                         0x0A,
                         0x0B};
      datagram.insert(datagram.end(), answer.begin(), answer.end());
      board.send_to(receiver_port, datagram);
      sent = static_cast<std::uint16_t>(n + 1);
      std::this_thread::sleep_for(1ms);
    }
  });
  struct Join {
    std::atomic<bool>& stop;
    std::thread& t;
    ~Join() {
      stop = true;
      t.join();
    }
  } join{stop_board, sender};

  // The packager is cutting the stream once answers are filed.
  ASSERT_TRUE(eventually([&] { return workers.answer.answers().size() >= 20; }));
  rt.run(workers.stop());  // the board is still sending
  ASSERT_EQ(running.wait_for(10s), std::future_status::ready);
  stop_board = true;
  EXPECT_EQ(queued_in(workers.package.debug(), "data_rx: "), 0u) << workers.package.debug();
  EXPECT_EQ(queued_in(workers.storage.debug(), "events_rx: "), 0u) << workers.storage.debug();

  // The last datagram the packager cut, by its answer.
  std::uint16_t cut = 0;
  for (std::uint16_t id = sent; id > 0 && cut == 0; --id) {
    if (workers.answer.answers().take(id)) cut = id;
  }
  ASSERT_GT(cut, 0);

  auto acq = zoviveve::Acquisition::open(root.path / "run");
  ASSERT_TRUE(acq);
  const auto len = acq->len();
  ASSERT_TRUE(len);
  std::uint32_t next = 0;  // the count of the next package expected on disk
  for (std::uint64_t i = 0; i < *len; ++i) {
    auto e = acq->get(i);
    ASSERT_TRUE(e);
    ASSERT_EQ(e->size() % 24, 0u);
    for (std::size_t at = 0; at < e->size(); at += 24) {
      ASSERT_EQ(package_count(e->data() + at), next) << "event " << i;
      ++next;
    }
  }
  EXPECT_GE(next, cut) << "the packager cut " << cut << " datagrams, " << next << " are on disk";
}

// The storage writer stops only after the packager's last cut: an event that
// the last cut sends is on disk when the stop completes. The cut is held while
// the workers stop (until the storage worker has ended, or for 2 s, which it
// must wait out) and the event is queued for it then, after the packager's
// task has ended: a storage writer that stopped meanwhile would never record it.
TEST(WorkerSet, TheStorageWriterStopsOnlyAfterThePackagersLastCut) {
  Recording rec("last-cut");
  PackagerConfig config{"vantorv3", EVENT_WORD, ANSWER_WORD};
  ASSERT_TRUE(rec.rt.run(rec.workers.package.set_configuration(std::move(config))));
  std::optional<std::string> name = "run";
  ASSERT_TRUE(rec.rt.run(rec.workers.storage.set_output(std::move(name))));
  const Bytes event = numbered_event(7);
  std::atomic<int> cuts{0};
  std::atomic<bool> storage_ended_first{false};
  packager::set_before_last_cut_for_tests([&] {
    (void)rec.workers.connection.from_board_tx().send(event);
    storage_ended_first =
        eventually([&] { return rec.workers.storage.response_handler().ended().is_set(); }, 2000ms);
    ++cuts;
  });
  struct Unset {
    ~Unset() { packager::set_before_last_cut_for_tests({}); }
  } unset;
  rec.rt.run(rec.workers.stop());
  ASSERT_EQ(rec.running.wait_for(10s), std::future_status::ready);
  rec.workers.abandon();  // the fixture's second stop ends at once
  EXPECT_EQ(cuts, 1);
  EXPECT_FALSE(storage_ended_first) << "the storage worker ended during the packager's last cut";
  EXPECT_EQ(rec.events(), std::vector<Bytes>{event});
}
