/*
 * Exercises SerialConnection against a pseudo-terminal pair: the connection opens the terminal
 * side, while the test writes and reads the peer side and inspects termios settings through the
 * terminal descriptor. The tests cover raw exclusive opening, failed opens reported as
 * ConnectFailed with an Error log line, copies of a Connection sharing one port and its settings,
 * byte-for-byte transfer, buffer clearing and send timeouts. Log output is checked through
 * logging::Capture on the connection target, and coroutine operations are driven to completion by
 * zz_test::run.
 */
#include "src/logging/log.hpp"
#include "src/server/connection/connection.hpp"
#include "src/server/connection/serial_termios.hpp"
#include "tests/server/connection/run.hpp"
#include "tests/support/pty.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <numeric>
#include <thread>
#include <vector>

using namespace zodazive_zu::connection;
using test_support::Pty;
using zz_test::run;

namespace {

// Collects `count` bytes through recv(), retrying empty reads for up to 5 s.
std::vector<std::uint8_t> recv_all(const SerialConnection& c, std::size_t count) {
  std::vector<std::uint8_t> out;
  std::vector<std::uint8_t> buf(4096);
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  // recv() yields no value when nothing is waiting, so this loop spins until count bytes arrive or
  // the deadline passes; a short result then fails the caller's equality check.
  while (out.size() < count && std::chrono::steady_clock::now() < deadline) {
    auto n = c.recv(buf);
    if (n) out.insert(out.end(), buf.begin(), buf.begin() + *n);
  }
  return out;
}

std::vector<std::uint8_t> all_byte_values() {
  std::vector<std::uint8_t> v(256);
  // Fills 0 through 255, so each byte value appears exactly once.
  std::iota(v.begin(), v.end(), 0);
  return v;
}

TEST(SerialConnection, OpensRawExclusive8N1AtTheRequestedBaudRate) {
  Pty pty;
  logging::Capture capture("zodazive_zu::connection");
  auto c = SerialConnection::open(pty.path, 115200);
  ASSERT_TRUE(c.has_value());
  // The trailing false is the RTS/CTS state, which read_settings also reports as off below.
  EXPECT_EQ(c->info(), (SerialConnectionInfo{pty.path, 115200, false}));

  auto s = serial_termios::read_settings(pty.terminal);
  ASSERT_TRUE(s.has_value());
  EXPECT_TRUE(s->raw);
  EXPECT_EQ(s->baud_rate, 115200u);
  EXPECT_FALSE(s->rts_cts);
  termios t{};
  ASSERT_EQ(::tcgetattr(pty.terminal, &t), 0);
  // With IXON and IXOFF clear, the start and stop characters pass as data; CLOCAL|CREAD ignores
  // modem lines and enables the receiver.
  EXPECT_EQ(t.c_iflag & (IXON | IXOFF), 0u);
  EXPECT_EQ(t.c_cflag & (CLOCAL | CREAD), static_cast<tcflag_t>(CLOCAL | CREAD));
  EXPECT_EQ(cfgetospeed(&t), static_cast<speed_t>(B115200));

  auto attempt = capture.find("Attempting to connect serial device");
  ASSERT_EQ(attempt.size(), 1u);
  EXPECT_EQ(attempt[0].level, logging::Level::Info);
  EXPECT_EQ(attempt[0].spans, std::vector<std::string>{"new"});
  // The attempt is logged inside a span named new, carrying the port and baud rate as fields.
  EXPECT_EQ(attempt[0].span_fields, "new{port=\"" + pty.path + "\" baud_rate=115200}");
  // A successful open must log nothing containing "failed".
  EXPECT_TRUE(capture.find("failed").empty());
}

TEST(SerialConnection, FailedOpensAreConnectFailedAndLogged) {
  Pty pty;
  struct Case {
    std::string name;
    std::string port;
    std::uint32_t baud_rate;
  };
  // A rate of 0 maps to B0, which on a terminal means hang up, so it must fail rather than be
  // applied.
  const Case cases[] = {
      {"missing port", "/dev/does-not-exist-zz", 9600},
      {"not a terminal", "/dev/null", 9600},
      {"baud rate 0 would hang up", pty.path, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    logging::Capture capture("zodazive_zu::connection");
    auto r = SerialConnection::open(c.port, c.baud_rate);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error(), ConnectionError::ConnectFailed);
    // The empty needle matches every captured line; the loop then looks for an Error line whose
    // only field is error with the ConnectFailed message.
    auto errors = capture.find("");
    bool logged = false;
    for (const auto& line : errors)
      if (line.level == logging::Level::Error && line.fields.size() == 1 &&
          line.fields[0].name == "error" && line.fields[0].value == "failed to connect")
        logged = true;
    EXPECT_TRUE(logged);
  }
}

// A path that is not a character device (a file, a directory, a FIFO) is
// refused without being opened: opening /etc/passwd read-write and locking it
// is not for a serial port to do. inotify sees every open of the entries.
TEST(SerialConnection, NonDevicesAreRefusedWithoutBeingOpened) {
  char dir_template[] = "/tmp/zz-serial-XXXXXX";
  // mkdtemp rewrites the XXXXXX in place, so the template must be a writable array.
  ASSERT_NE(::mkdtemp(dir_template), nullptr);
  const std::string dir = dir_template;
  const std::string file = dir + "/file", subdir = dir + "/dir", fifo = dir + "/fifo";
  ::close(::open(file.c_str(), O_CREAT | O_WRONLY, 0600));
  ASSERT_EQ(::mkdir(subdir.c_str(), 0700), 0);
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const int watch = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  ASSERT_GE(watch, 0);
  // Watches the directory itself, so opens, reads, writes or attribute changes on any of its
  // entries queue an event.
  ASSERT_GE(::inotify_add_watch(watch, dir.c_str(), IN_OPEN | IN_ACCESS | IN_MODIFY | IN_ATTRIB),
            0);
  for (const auto& path : {file, subdir, fifo}) {
    SCOPED_TRACE(path);
    auto r = SerialConnection::open(path, 9600);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error(), ConnectionError::ConnectFailed);
    alignas(inotify_event) char events[4096];
    // With IN_NONBLOCK, read returns -1 when no event is queued; any queued event means open
    // touched the path before refusing it.
    const ssize_t n = ::read(watch, events, sizeof events);
    EXPECT_EQ(n, -1) << "the path was opened or changed";
  }
  ::close(watch);
  ::unlink(file.c_str());
  ::unlink(fifo.c_str());
  ::rmdir(subdir.c_str());
  ::rmdir(dir.c_str());
}

TEST(SerialConnection, ExclusiveWhileAnyCopyHoldsThePort) {
  Pty pty;
  std::optional<Connection> copy;
  {
    auto first = SerialConnection::open(pty.path, 9600);
    ASSERT_TRUE(first.has_value());
    // The Connection is copied before first leaves scope, so afterwards only the copy keeps the
    // port open.
    copy = Connection(*first);
  }

  // Any live copy keeps the port locked, so a fresh open fails.
  auto second = SerialConnection::open(pty.path, 9600);
  ASSERT_FALSE(second.has_value());
  EXPECT_EQ(second.error(), ConnectionError::ConnectFailed);

  copy.reset();  // the last copy: the port closes
  auto third = SerialConnection::open(pty.path, 9600);
  EXPECT_TRUE(third.has_value());
}

TEST(SerialConnection, SettingChangesAreReadBackAndSeenByEveryCopy) {
  Pty pty;
  auto c = SerialConnection::open(pty.path, 9600);
  ASSERT_TRUE(c.has_value());
  // Settings are changed through copy and read back through c, so both must see one shared state.
  const Connection copy(*c);
  struct Case {
    std::uint32_t baud_rate;
    bool ok;
  };
  // A rate without a B* constant is set as a number; 0 (hang-up) is refused.
  const Case cases[] = {{57600, true}, {250000, true}, {3000000, true}, {0, false}, {19200, true}};
  // Tracks the last accepted rate: 9600, 57600, 250000, 3000000; the refused 0 leaves 3000000,
  // then 19200 replaces it.
  std::uint32_t expected = 9600;
  for (const auto& k : cases) {
    SCOPED_TRACE(k.baud_rate);
    logging::Capture capture("zodazive_zu::connection");
    auto r = run(copy.serial()->set_baud_rate(k.baud_rate));
    EXPECT_EQ(r.has_value(), k.ok);
    if (k.ok)
      expected = k.baud_rate;
    else {
      EXPECT_EQ(r.error(), ConnectionError::ConfigurationFailed);
      auto err = capture.find("");
      ASSERT_FALSE(err.empty());
      EXPECT_EQ(err.back().level, logging::Level::Error);
      EXPECT_EQ(err.back().fields[0].value, "failed to configure connection");
    }
    EXPECT_EQ(c->info().baud_rate, expected);
    EXPECT_EQ(serial_termios::read_settings(pty.terminal)->baud_rate, expected);
    // The attempt is logged once per call, the refused rate included.
    EXPECT_EQ(capture.find("Setting baud rate").size(), 1u);
  }

  for (bool enabled : {true, false, true}) {
    SCOPED_TRACE(enabled);
    logging::Capture capture("zodazive_zu::connection");
    ASSERT_TRUE(run(copy.serial()->set_flow_control_rts_cts(enabled)).has_value());
    EXPECT_EQ(c->info().rts_cts, enabled);
    EXPECT_EQ(serial_termios::read_settings(pty.terminal)->rts_cts, enabled);
    auto line = capture.find("Setting flow control (RTS/CTS) to ");
    ASSERT_EQ(line.size(), 1u);
    EXPECT_EQ(line[0].message,
              std::string("Setting flow control (RTS/CTS) to ") + (enabled ? "true" : "false"));
    EXPECT_EQ(line[0].level, logging::Level::Debug);
  }
  // Since run rethrows, this only checks that set_timeout completes without throwing.
  run(copy.serial()->set_timeout(std::chrono::milliseconds(10)));
}

TEST(SerialConnection, AllByteValuesPassUnchangedBothWays) {
  Pty pty;
  auto c = SerialConnection::open(pty.path, 115200);
  ASSERT_TRUE(c.has_value());
  const auto bytes = all_byte_values();

  // Sends through a temporary copy of c; the peer must then read exactly these 256 bytes.
  auto sent = run(Connection(*c).send(bytes));
  ASSERT_TRUE(sent.has_value());
  EXPECT_EQ(*sent, bytes.size());
  EXPECT_EQ(pty.read_peer(bytes.size()), bytes);
  pollfd p{pty.peer, POLLIN, 0};
  // A 50 ms poll returning 0 means no byte was added; raw output leaves 0x0A alone instead of
  // expanding it.
  EXPECT_EQ(::poll(&p, 1, 50), 0);  // nothing added either

  pty.write_peer(bytes);
  EXPECT_EQ(recv_all(*c, bytes.size()), bytes);
}

TEST(SerialConnection, ReadWithNothingWaitingFailsAtOnce) {
  Pty pty;
  auto c = SerialConnection::open(pty.path, 9600);
  ASSERT_TRUE(c.has_value());
  std::vector<std::uint8_t> buf(4096);
  auto r = c->recv(buf);
  EXPECT_FALSE(r.has_value());
}

TEST(SerialConnection, ClearingDiscardsUnreadInput) {
  Pty pty;
  auto c = SerialConnection::open(pty.path, 9600);
  ASSERT_TRUE(c.has_value());
  pty.write_peer({1, 2, 3, 4});
  // Wait until the bytes are readable on the terminal side.
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  for (;;) {
    pollfd p{pty.terminal, POLLIN, 0};
    // Leaves the loop once the input is readable or the deadline has passed; in the latter case
    // the clear below still runs.
    if (::poll(&p, 1, 20) > 0 || std::chrono::steady_clock::now() > deadline) break;
  }
  // Discards the four pending bytes, so the next recv finds nothing.
  ASSERT_TRUE(run(c->clear_buffers()).has_value());
  std::vector<std::uint8_t> buf(16);
  EXPECT_FALSE(c->recv(buf).has_value());
  // Later bytes still arrive.
  pty.write_peer({9});
  EXPECT_EQ(recv_all(*c, 1), std::vector<std::uint8_t>{9});
}

TEST(SerialConnection, AWriteLongerThanThePortBufferArrivesWhole) {
  Pty pty;
  auto c = SerialConnection::open(pty.path, 4000000);
  ASSERT_TRUE(c.has_value());
  std::vector<std::uint8_t> bytes(300000);
  for (std::size_t i = 0; i < bytes.size(); ++i)
    bytes[i] = static_cast<std::uint8_t>(i * 7 + i / 256);
  std::vector<std::uint8_t> received;
  // The peer reads on its own thread because send_blocking returns only after every byte is
  // written, which needs the peer to drain the terminal.
  std::thread peer([&] { received = pty.read_peer(bytes.size()); });
  auto sent = c->send_blocking(bytes);
  peer.join();
  ASSERT_TRUE(sent.has_value());
  EXPECT_EQ(*sent, bytes.size());
  EXPECT_EQ(received, bytes);
}

TEST(SerialConnection, AWriteThePortCannotTakeIsATimeoutNotACutOffSuccess) {
  Pty pty;
  // A high rate keeps the send's deadline short: nobody reads the peer side.
  auto c = SerialConnection::open(pty.path, 40000000);
  ASSERT_TRUE(c.has_value());
  std::vector<std::uint8_t> bytes(400000, 0x55);
  // Nobody drains the peer, so the write stalls once the terminal buffer fills and must report
  // Timeout, not a partial count.
  auto sent = c->send_blocking(bytes);
  ASSERT_FALSE(sent.has_value());
  EXPECT_EQ(sent.error(), ConnectionError::Timeout);
}

TEST(SerialConnection, DebugForm) {
  Pty pty;
  auto c = SerialConnection::open(pty.path, 9600);
  ASSERT_TRUE(c.has_value());
  // The debug form shows the port, the rate and the RTS/CTS state, with the lock's contents
  // elided.
  EXPECT_EQ(Connection(*c).debug(), "Serial(SerialConnection { inner: DeviceLock { .. }, port: \"" +
                                        pty.path +
                                        "\", baud_rate: 9600, rts_cts_enabled: false })");
  EXPECT_EQ(Connection(*c).kind_name(), "serial");
}

}  // namespace
