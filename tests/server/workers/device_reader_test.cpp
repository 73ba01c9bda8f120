// The connection worker with serial (a pseudo-terminal) and D2XX (the fake
// backend) connections: their readers run on threads of their own.
#include "src/d2xx/fake_backend.hpp"
#include "src/server/connection/serial.hpp"
#include "src/server/workers/reader.hpp"
#include "tests/server/workers/worker_fixture.hpp"
#include "tests/support/d2xx_backend.hpp"
#include "tests/support/pty.hpp"

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <termios.h>
#include <unistd.h>
#include <algorithm>
#include <functional>
#include <numeric>
#include <thread>

using namespace worker_test;
using test_support::Pty;

namespace {

struct DeviceWorkerTest : WorkerTest {
  // Opening a device runs on the blocking pool, which load can stretch past
  // the usual 2 s: the time-out here only guards against a hang.
  void SetUp() override { start(10s); }

  // Messages from the data channel, joined, until `count` bytes arrived.
  Bytes collect(std::size_t count) {
    Bytes out;
    eventually([&] {
      for (auto& m : data_rx->drain())
        out.insert(out.end(), bytes_of(m).begin(), bytes_of(m).end());
      return out.size() >= count;
    });
    return out;
  }
  std::size_t log_count(std::string_view text) { return capture.find(text).size(); }
};

}  // namespace

// Bytes reach the packager in read order whatever the read boundaries, commands
// go out between reads, and a disconnect ends the loop and frees the port.
TEST_F(DeviceWorkerTest, SerialReaderForwardsBytesInOrderAndEndsOnDisconnect) {
  Pty pty;
  ASSERT_TRUE(rt.run(worker->connect_serial(pty.path, 115200)));
  EXPECT_TRUE(
      logged("Dropping existing connection in order to connect serial", logging::Level::Debug));

  Bytes sent(10000);
  std::iota(sent.begin(), sent.end(), 0);
  for (std::size_t at = 0; at < sent.size(); at += 777) {
    pty.write_peer(Bytes(sent.begin() + at, sent.begin() + std::min(sent.size(), at + 777)));
  }
  EXPECT_EQ(collect(sent.size()), sent);

  ASSERT_TRUE(rt.run(worker->send_command({0xAD, 0x01, 0x0A})));
  EXPECT_EQ(pty.read_peer(3), (Bytes{0xAD, 0x01, 0x0A}));

  const auto before = log_count("Received disconnect request; aborting...");
  ASSERT_TRUE(rt.run(worker->disconnect()));
  ASSERT_TRUE(
      eventually([&] { return log_count("Received disconnect request; aborting...") > before; }));
  ASSERT_TRUE(eventually([&] { return threads->running() == 0; }));
  // The loop let go of the last copy: the port can be opened again.
  ASSERT_TRUE(rt.run(worker->connect_serial(pty.path, 115200)));
}

// A connect to what the current connection holds (its receiver address, its
// serial port, its D2XX device) is refused: the bind or open fails while the
// current connection holds it. The current connection and its reader go on
// as they were: the stream continues without a new-connection mark (which
// would drop the bytes of an event the packager has begun), the worker logs
// nothing (only the device open logs its own attempt and failure), and after
// a disconnect the same connect succeeds.
TEST_F(DeviceWorkerTest, ConnectingToWhatTheCurrentConnectionHoldsIsRefused) {
  using zodazive_zu::connection::Connection;
  using Reply = std::expected<void, ConnectionWorker::Failure>;
  Pty pty;
  Board board, other;
  auto fake = std::make_shared<d2xx::FakeBackend>();
  fake->add_device({.serial_number = "FT1", .description = "Board", .loopback = false});
  const test_support::BackendScope backend(fake);
  const auto receiver = free_endpoint();
  const udp::endpoint any_on_receiver_port(asio::ip::address_v4::any(), receiver.port());
  const std::string serial_open_failed[] = {
      "INFO zodazive_zu::connection::serial: Attempting to connect serial device",
      "ERROR zodazive_zu::connection::serial:  error=failed to connect"};
  const std::string d2xx_open_failed[] = {
      "INFO zodazive_zu::connection::d2xx: Attempting to connect D2XX device",
      "ERROR zodazive_zu::connection::d2xx:  error=failed to connect"};

  struct Case {
    const char* name;
    std::function<Reply()> connect;
    std::function<Reply()> connect_again;             // to what the current one holds
    std::function<void(const Bytes&)> board_sends;    // bytes the reader forwards
    std::function<bool(const Connection&)> is_first;  // it is the connection made by `connect`
    std::vector<std::string> logged;                  // by the refused connect
  };
  const auto udp_to = [this](Board& b, udp::endpoint at) {
    return [this, to = &b, at] { return connect(to->address(), at); };
  };
  const auto udp_sends = [&](const Bytes& bytes) {
    Bytes d(16 + bytes.size(), 0xF0);  // a header, then the bytes
    std::copy(bytes.begin(), bytes.end(), d.begin() + 16);
    board.send_to(d, receiver);
  };
  const auto udp_is_first = [&](const Connection& c) {
    return c.udp() && c.udp()->socket().remote_endpoint() == board.address() &&
           c.udp()->socket().local_endpoint() == receiver;
  };
  const std::vector<Case> cases = {
      {"UDP, the same board and receiver",
       udp_to(board, receiver),
       udp_to(board, receiver),
       udp_sends,
       udp_is_first,
       {}},
      {"UDP, another board on the same receiver",
       udp_to(board, receiver),
       udp_to(other, receiver),
       udp_sends,
       udp_is_first,
       {}},
      {"UDP, the wildcard address on the receiver's port",
       udp_to(board, receiver),
       udp_to(board, any_on_receiver_port),
       udp_sends,
       udp_is_first,
       {}},
      {"serial, the same port",
       [&] { return rt.run(worker->connect_serial(pty.path, 115200)); },
       [&] { return rt.run(worker->connect_serial(pty.path, 57600)); },
       [&](const Bytes& bytes) { pty.write_peer(bytes); },
       [&](const Connection& c) {
         return c.serial() && c.serial()->port() == pty.path &&
                c.serial()->info().baud_rate == 115200u;
       },
       {std::begin(serial_open_failed), std::end(serial_open_failed)}},
      {"D2XX, the same device",
       [&] { return rt.run(worker->connect_d2xx("FT1", 9600)); },
       [&] { return rt.run(worker->connect_d2xx("FT1", 19200)); },
       [&](const Bytes& bytes) { fake->feed("FT1", bytes); },
       [&](const Connection& c) {
         return c.d2xx() && c.d2xx()->serial_number() == "FT1" &&
                c.d2xx()->info().baud_rate == 9600u && fake->open_handles() == 1;
       },
       {std::begin(d2xx_open_failed), std::end(d2xx_open_failed)}},
  };
  const auto line_text = [](const logging::Capture::Line& l) {
    std::string s = std::string(logging::level_name(l.level)) + " " + l.target + ": " + l.message;
    for (const auto& f : l.fields) s += " " + f.name + "=" + f.value;
    return s;
  };
  // The next `count` bytes on the data channel; `marks` counts the marks of a
  // new connection among them.
  const auto stream = [&](std::size_t count, int& marks) {
    Bytes out;
    eventually([&] {
      for (auto& m : data_rx->drain()) {
        if (mark_of(m) == Mark::NewConnection) ++marks;
        out.insert(out.end(), bytes_of(m).begin(), bytes_of(m).end());
      }
      return out.size() >= count;
    });
    return out;
  };

  int seed = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(rt.run(worker->disconnect()));
    ASSERT_TRUE(eventually([&] { return threads->running() == 0; }));
    ASSERT_TRUE(c.connect());
    ASSERT_TRUE(eventually([&] { return threads->running() == 1; }));
    // The first part of the stream: the reader runs.
    int marks = 0;
    Bytes before(300);
    std::iota(before.begin(), before.end(), static_cast<std::uint8_t>(++seed));
    c.board_sends(before);
    EXPECT_EQ(stream(before.size(), marks), before);
    const auto readers = log_count("Running connection reader");  // the first one's among them
    const auto logged_before = capture.lines().size();

    const auto refused = c.connect_again();
    EXPECT_FALSE(refused) << "the connect succeeded";
    if (!refused) {
      EXPECT_EQ(refused.error(), ConnectionWorkerError::ConnectionFailed);
    }

    marks = 0;
    Bytes after(500);
    std::iota(after.begin(), after.end(), static_cast<std::uint8_t>(++seed));
    c.board_sends(after);
    EXPECT_EQ(stream(after.size(), marks), after);
    EXPECT_EQ(marks, 0) << "the stream was marked as coming from a new connection";
    {
      const auto now = current();  // a copy holds the device open: dropped before the disconnect
      ASSERT_TRUE(now);
      EXPECT_TRUE(c.is_first(*now)) << now->debug();
    }
    // Every reader logs its start (and is preceded by the mark counted
    // above): none started since the first, which forwarded `after`.
    EXPECT_EQ(log_count("Running connection reader"), readers) << "the reader was replaced";
    const auto lines = capture.lines();
    std::vector<std::string> logged;
    for (auto i = logged_before; i < lines.size(); ++i) logged.push_back(line_text(lines[i]));
    EXPECT_EQ(logged, c.logged);

    // Once the current connection has let go (its reader's copy goes as the
    // reader's thread ends), the same connect succeeds.
    ASSERT_TRUE(rt.run(worker->disconnect()));
    ASSERT_TRUE(eventually([&] { return threads->running() == 0; }));
    const auto again = c.connect_again();
    EXPECT_TRUE(again) << again.error().debug();
  }
}

namespace {

using Switch = std::expected<void, ConnectionWorker::Failure>;

// Disconnects first when `disconnect_first`, then connects to `board` from
// `receiver`: the reply of the last step, or of a disconnect that failed.
asio::awaitable<Switch> switch_to_udp(ConnectionWorker worker, bool disconnect_first,
                                      udp::endpoint board, udp::endpoint receiver) {
  if (disconnect_first) {
    auto op = worker.disconnect();
    auto released = co_await std::move(op);
    if (!released) co_return released;
  }
  auto op = worker.connect_udp(board, receiver);
  co_return co_await std::move(op);
}

}  // namespace

// A switch to another board, or a disconnect and then a connect, replies
// while the old reader is still held up (here a D2XX read of a minute, as
// behind a long write on the device): the controller never waits for it.
// What the old reader forwards once it is let go still comes before the new
// connection's mark and before the new board's bytes, which its reader has
// read meanwhile: nothing of the old board is joined with the new board's
// stream, and nothing of either is lost.
TEST_F(DeviceWorkerTest, ASwitchRepliesWhileTheOldReaderIsHeldAndItsLastBytesStillComeFirst) {
  auto fake = std::make_shared<d2xx::FakeBackend>();
  fake->add_device({.serial_number = "FT1", .description = "Board", .loopback = false});
  const test_support::BackendScope backend(fake);
  const Bytes news(300, 0x22);
  Board board;
  const auto board_sends_news = [&](const udp::endpoint& receiver) {
    Bytes datagram(16, 0xF0);  // a header, then the bytes
    datagram.insert(datagram.end(), news.begin(), news.end());
    board.send_to(datagram, receiver);
  };
  struct Case {
    const char* name;
    bool disconnect_first;
  };
  const Case cases[] = {{"a connect in place of the D2XX connection", false},
                        {"a disconnect, then a connect", true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(rt.run(worker->connect_d2xx("FT1", 9600)));
    // Its turn has come: the reader of the connection before it has ended.
    ASSERT_TRUE(eventually([&] {
      return std::ranges::any_of(data_rx->drain(),
                                 [](const auto& m) { return mark_of(m) == Mark::NewConnection; });
    }));
    {
      const auto copy = current();  // dropped at once: only the reader holds the device
      ASSERT_TRUE(copy && copy->d2xx());
      // Every read from now on waits until it has its 4096 bytes.
      ASSERT_TRUE(rt.run(copy->d2xx()->set_timeouts(60s, 5ms)));
    }
    // The reader is in such a read: the setting held the device, so a read
    // waiting now began after it. (A reader stopped between two reads would
    // read nothing more.)
    ASSERT_TRUE(eventually([&] { return fake->reads_waiting() == 1; }));
    const Bytes olds(1000, 0x11);
    fake->feed("FT1", olds);  // not enough: the reader stays in its read
    (void)data_rx->drain();

    const auto receiver = free_endpoint();
    auto switched = asio::co_spawn(
        rt.io(), switch_to_udp(*worker, c.disconnect_first, board.address(), receiver),
        asio::use_future);
    const bool replied = switched.wait_for(8s) == std::future_status::ready;
    EXPECT_TRUE(replied) << "the switch waited for the old reader";
    if (replied) {
      const auto r = switched.get();
      EXPECT_TRUE(r) << r.error().debug();
      // The new reader takes the new board's bytes off its socket meanwhile.
      board_sends_news(receiver);
      const int fd = udp_socket_bound_to(receiver);
      ASSERT_GE(fd, 0);
      EXPECT_TRUE(eventually([&] { return socket_is_drained(fd); }));
    }

    // Let go: the read is filled and forwarded, and the old reader ends.
    fake->feed("FT1", Bytes(connection::DEVICE_READ_BUFFER_SIZE - olds.size(), 0x11));
    if (!replied) {
      ASSERT_EQ(switched.wait_for(20s), std::future_status::ready);
      ASSERT_TRUE(switched.get());
      board_sends_news(receiver);
    }
    std::vector<DataMessage> messages;
    ASSERT_TRUE(eventually([&] {
      for (auto& m : data_rx->drain()) messages.push_back(std::move(m));
      return !messages.empty() && bytes_of(messages.back()) == news;
    })) << "the new board's bytes never came";
    std::size_t old_bytes = 0, marks = 0;
    for (const auto& m : messages) {
      if (mark_of(m) == Mark::NewConnection) {
        ++marks;
      } else if (marks == 0) {
        EXPECT_EQ(bytes_of(m), Bytes(bytes_of(m).size(), 0x11)) << "new bytes before the mark";
        old_bytes += bytes_of(m).size();
      } else {
        EXPECT_EQ(bytes_of(m), news) << "old bytes after the new connection's mark";
      }
    }
    EXPECT_EQ(marks, 1u);
    EXPECT_EQ(old_bytes, connection::DEVICE_READ_BUFFER_SIZE);
    EXPECT_TRUE(eventually([&] { return fake->open_handles() == 0; }))
        << "the old reader kept the device";
    ASSERT_TRUE(rt.run(worker->disconnect()));
  }
}

// A serial connect that fails (the port is held elsewhere, exclusively)
// leaves the current connection streaming.
TEST_F(DeviceWorkerTest, FailedSerialConnectKeepsTheOldConnectionStreaming) {
  Pty pty, busy;
  auto holder = zodazive_zu::connection::SerialConnection::open(busy.path, 115200);
  ASSERT_TRUE(holder);
  ASSERT_TRUE(rt.run(worker->connect_serial(pty.path, 115200)));
  auto again = rt.run(worker->connect_serial(busy.path, 115200));
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error(), ConnectionWorkerError::ConnectionFailed);

  pty.write_peer({1, 2, 3, 4, 5});
  EXPECT_EQ(collect(5), (Bytes{1, 2, 3, 4, 5}));
  auto c = current();
  ASSERT_TRUE(c && c->serial());
  EXPECT_EQ(c->serial()->port(), pty.path);
}

// Replacing a serial connection by UDP ends the serial loop; UDP data flow.
TEST_F(DeviceWorkerTest, ReplacingSerialByUdpEndsTheSerialLoop) {
  Pty pty;
  ASSERT_TRUE(rt.run(worker->connect_serial(pty.path, 115200)));
  Board board;
  ASSERT_TRUE(connect(board.address(), loopback()));
  // Only the UDP reader's own thread is left.
  ASSERT_TRUE(eventually([&] { return threads->running() == 1; }));
  board.send_to(datagram(20), receiver_address());
  EXPECT_EQ(collect(4).size(), 4u);
}

TEST_F(DeviceWorkerTest, D2xxReaderForwardsTheDevicesBytes) {
  auto fake = std::make_shared<d2xx::FakeBackend>();
  fake->add_device({.serial_number = "FT1", .description = "Board", .loopback = false});
  auto previous = d2xx::set_backend(fake);

  ASSERT_TRUE(rt.run(worker->connect_d2xx("FT1", 9600)));
  EXPECT_TRUE(
      logged("Dropping existing connection in order to connect D2XX", logging::Level::Debug));
  Bytes sent(9000);
  std::iota(sent.begin(), sent.end(), 3);
  fake->feed("FT1", Bytes(sent.begin(), sent.begin() + 5000));
  fake->feed("FT1", Bytes(sent.begin() + 5000, sent.end()));
  EXPECT_EQ(collect(sent.size()), sent);

  ASSERT_TRUE(rt.run(worker->send_command({0x10, 0x20})));
  EXPECT_EQ(fake->written("FT1"), (Bytes{0x10, 0x20}));

  auto missing = rt.run(worker->connect_d2xx("NOPE", 9600));
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), ConnectionWorkerError::ConnectionFailed);
  ASSERT_TRUE(current() && current()->d2xx()) << "a failed D2XX connect keeps the old connection";

  ASSERT_TRUE(rt.run(worker->disconnect()));
  ASSERT_TRUE(eventually([&] { return threads->running() == 0 && fake->open_handles() == 0; }));
  d2xx::set_backend(previous);
}

// A D2XX device whose reads fail at once (an unplugged board) does not keep
// its thread spinning: the loop pauses after each failed read, and one WARN
// tells when a device that was reading starts failing.
TEST_F(DeviceWorkerTest, FailingD2xxReadsArePacedAndWarnedOnce) {
  auto fake = std::make_shared<d2xx::FakeBackend>();
  fake->add_device({.serial_number = "FT1", .description = "Board", .loopback = false});
  auto previous = d2xx::set_backend(fake);
  ASSERT_TRUE(rt.run(worker->connect_d2xx("FT1", 9600)));
  constexpr std::string_view WARNING = "Reading from the D2XX device failed";

  for (int round = 1; round <= 2; ++round) {
    SCOPED_TRACE(round);
    fake->feed("FT1", {1, 2, 3});
    EXPECT_EQ(collect(3), (Bytes{1, 2, 3}));
    fake->fail("FT_Read", d2xx::FT_IO_ERROR);
    EXPECT_TRUE(eventually([&] { return log_count(WARNING) == std::size_t(round); }));
    // An idle device is read every 5 ms (its read time-out); failing reads
    // may come no faster than one a millisecond.
    const auto t0 = std::chrono::steady_clock::now();
    const std::size_t c0 = fake->count("FT_Read");
    std::this_thread::sleep_for(300ms);
    const std::size_t reads = fake->count("FT_Read") - c0;
    const auto ms =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0)
            .count();
    EXPECT_LE(reads, static_cast<std::size_t>(ms) + 2) << "failed reads in " << ms << " ms";
    EXPECT_EQ(log_count(WARNING), std::size_t(round)) << "one warning per run of failures";
    for (const auto& line : capture.find(WARNING)) EXPECT_EQ(line.level, logging::Level::Warn);
    fake->fail("FT_Read", d2xx::FT_OK, 0);  // the board is back
  }
  fake->feed("FT1", {4, 5});
  EXPECT_EQ(collect(2), (Bytes{4, 5}));

  ASSERT_TRUE(rt.run(worker->disconnect()));
  ASSERT_TRUE(eventually([&] { return threads->running() == 0 && fake->open_handles() == 0; }));
  d2xx::set_backend(previous);
}

// Disconnect and Stop end the reader: its thread ends at its next disconnect
// test and lets go of its copy of the port, which is then free again.
TEST_F(DeviceWorkerTest, DisconnectAndStopEndTheReaderThreadAndFreeTheDevice) {
  Pty pty;
  Board board;
  const auto no_reader_left = [&] { return threads->running() == 0; };
  // The serial loop let go of its copy of the port.
  const auto port_free = [&] {
    return zodazive_zu::connection::SerialConnection::open(pty.path, 115200).has_value();
  };
  struct Case {
    const char* name;
    std::function<void()> connect;
    std::function<void()> release;
    std::function<bool()> released;
  };
  const std::vector<Case> cases = {
      {"serial, disconnect", [&] { ASSERT_TRUE(rt.run(worker->connect_serial(pty.path, 115200))); },
       [&] { ASSERT_TRUE(rt.run(worker->disconnect())); },
       [&] { return no_reader_left() && port_free(); }},
      {"UDP, disconnect", [&] { ASSERT_TRUE(connect(board.address(), loopback())); },
       [&] { ASSERT_TRUE(rt.run(worker->disconnect())); }, no_reader_left},
      {"serial, stop (last)",
       [&] { ASSERT_TRUE(rt.run(worker->connect_serial(pty.path, 115200))); },
       [&] { rt.run(worker->stop()); }, [&] { return no_reader_left() && port_free(); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(rt.run(worker->disconnect()));
    ASSERT_TRUE(eventually(no_reader_left));
    c.connect();
    ASSERT_TRUE(eventually([&] { return threads->running() == 1; }));
    c.release();
    EXPECT_TRUE(eventually(c.released));
  }
}

// A clear purges the port's input: the bytes it discarded were never read,
// so the bytes read after it do not follow on from those read before it. The
// reader marks the place as a gap, in the order of its reads, once for any
// number of purges between two reads, and once only: the reads after it
// follow on from each other. A purge of the output alone, or one the device
// refused, lost no input and is not marked; nor is a stream without a purge.
// Serial (a pseudo-terminal) and D2XX (the fake backend; only it can be made
// to refuse a purge).
TEST_F(DeviceWorkerTest, APurgeOfThePortsInputIsMarkedWhereItsBytesWereLost) {
  using zodazive_zu::connection::Connection;
  Pty pty;
  auto fake = std::make_shared<d2xx::FakeBackend>();
  fake->add_device({.serial_number = "FT1", .description = "Board", .loopback = false});
  const test_support::BackendScope backend(fake);
  struct Case {
    const char* name;
    std::function<bool()> connect;
    std::function<void(const Bytes&)> board_sends;
    std::function<void()> refuse_purge;  // makes the next purge of the input fail
  };
  const Case cases[] = {
      {"serial", [&] { return rt.run(worker->connect_serial(pty.path, 115200)).has_value(); },
       [&](const Bytes& bytes) { pty.write_peer(bytes); }, nullptr},
      {"D2XX", [&] { return rt.run(worker->connect_d2xx("FT1", 9600)).has_value(); },
       [&](const Bytes& bytes) { fake->feed("FT1", bytes); },
       [&] { fake->fail("FT_Purge", d2xx::FT_IO_ERROR, 1); }},
  };
  // The board sends `n` bytes counting up from `first`; they come through
  // whole. Where the gap marks lie in them.
  const auto marks_in_next = [&](const Case& c, std::size_t n, std::uint8_t first) {
    Bytes sent(n);
    std::iota(sent.begin(), sent.end(), first);
    c.board_sends(sent);
    Bytes out;
    std::vector<std::size_t> gaps;
    eventually([&] {
      for (auto& m : data_rx->drain()) {
        if (mark_of(m) == Mark::Gap) gaps.push_back(out.size());
        out.insert(out.end(), bytes_of(m).begin(), bytes_of(m).end());
      }
      return out.size() >= n;
    });
    EXPECT_EQ(out, sent);
    return gaps;
  };
  enum class Purge { Both, Output };
  // `times` purges of the port, as PUT /connection/clear does (Both), or of its
  // output alone; whether each succeeded.
  const auto purge = [&](Purge what, int times) {
    const auto c = current();
    std::vector<bool> done;
    for (int i = 0; c && i < times; ++i) {
      const auto purged = c->with_byte_stream([&](const auto& s) {
        return rt.run(what == Purge::Both ? s.clear_buffers() : s.clear_output_buffer());
      });
      done.push_back(purged && *purged);
    }
    return done;
  };
  const auto clear = [&](int times) {
    ASSERT_EQ(purge(Purge::Both, times), std::vector<bool>(times, true));
  };
  using Marks = std::vector<std::size_t>;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(c.connect());
    EXPECT_EQ(marks_in_next(c, 300, 1), Marks{}) << "a stream without a purge was marked";
    EXPECT_EQ(marks_in_next(c, 200, 2), Marks{}) << "a stream without a purge was marked";

    clear(1);
    // Three reads after the purge, each awaited before the board sends the next.
    EXPECT_EQ(marks_in_next(c, 500, 3), Marks{0})
        << "the purge is marked before the bytes after it";
    EXPECT_EQ(marks_in_next(c, 500, 4), Marks{}) << "a read after the purge's was marked";
    EXPECT_EQ(marks_in_next(c, 500, 5), Marks{}) << "a read after the purge's was marked";

    clear(2);
    EXPECT_EQ(marks_in_next(c, 100, 6), Marks{0}) << "two purges with no bytes between are one gap";

    EXPECT_EQ(purge(Purge::Output, 1), std::vector<bool>{true});
    EXPECT_EQ(marks_in_next(c, 100, 7), Marks{}) << "a purge of the output alone was marked";

    if (c.refuse_purge) {
      c.refuse_purge();
      EXPECT_EQ(purge(Purge::Both, 1), std::vector<bool>{false});
      EXPECT_EQ(marks_in_next(c, 100, 8), Marks{}) << "a refused purge was marked";
    }
    ASSERT_TRUE(rt.run(worker->disconnect()));
  }
}

namespace {

// A device worker whose data channel holds at most 5000 bytes: one read of 4096.
struct FullDeviceChannelTest : DeviceWorkerTest {
  void SetUp() override {
    auto [tx, rx] = data_channel(5000);
    data_rx.emplace(std::move(rx));
    worker.emplace(ConnectionWorker::create(std::move(tx), threads, 2s));
    controller = asio::co_spawn(rt.io(), worker->start(), asio::use_future);
  }
};

}  // namespace

// The old reader is held (a D2XX read of a minute) while the new board
// streams more than the data channel's bound: the new board's data does not
// wait behind it to be dropped. The old reader is cut off, the new
// connection's mark and bytes go out, every one of them, and what the old
// reader reads once let go is dropped, counted at WARN, and never follows the
// new connection's mark.
TEST_F(FullDeviceChannelTest, ANewBoardsDataNeverWaitsToBeDroppedBehindAHeldOldReader) {
  auto fake = std::make_shared<d2xx::FakeBackend>();
  fake->add_device({.serial_number = "FT1", .description = "Board", .loopback = false});
  const test_support::BackendScope backend(fake);
  ASSERT_TRUE(rt.run(worker->connect_d2xx("FT1", 9600)));
  {
    const auto copy = current();
    ASSERT_TRUE(copy && copy->d2xx());
    ASSERT_TRUE(rt.run(copy->d2xx()->set_timeouts(60s, 5ms)));
  }
  // The reader is in a read of 4096 bytes: the setting held the device.
  ASSERT_TRUE(eventually([&] { return fake->reads_waiting() == 1; }));
  fake->feed("FT1", Bytes(1000, 0x11));  // not enough: the reader stays in its read
  (void)data_rx->drain();

  Board board;
  const auto receiver = free_endpoint();
  ASSERT_TRUE(rt.run(switch_to_udp(*worker, false, board.address(), receiver)));
  const int fd = udp_socket_bound_to(receiver);
  ASSERT_GE(fd, 0);
  std::vector<DataMessage> messages;
  std::size_t sent = 0;
  for (std::uint8_t i = 0; i < 40; ++i) {  // 12,000 bytes: more than the channel holds
    Bytes datagram(16, 0xF0);
    datagram.insert(datagram.end(), 300, static_cast<std::uint8_t>(0x40 + i));
    board.send_to(datagram, receiver);
    sent += 300;
    ASSERT_TRUE(eventually([&] { return socket_is_drained(fd); }));
    for (auto& m : data_rx->drain()) messages.push_back(std::move(m));
  }
  // All of them come; short only by what the channel's own bound refused,
  // counted below (the test drains the channel only between datagrams).
  (void)eventually([&] {
    for (auto& m : data_rx->drain()) messages.push_back(std::move(m));
    std::size_t news = 0;
    for (const auto& m : messages) news += bytes_of(m).size();
    return news >= sent;
  });

  // Let go: the old read is filled, and what it read is dropped and counted.
  fake->feed("FT1", Bytes(connection::DEVICE_READ_BUFFER_SIZE - 1000, 0x11));
  ASSERT_TRUE(eventually([&] { return fake->open_handles() == 0; }))
      << "the old reader kept the device";
  // Every reader ends, and with it every count of what it dropped is logged.
  ASSERT_TRUE(rt.run(worker->disconnect()));
  ASSERT_TRUE(eventually([&] { return threads->running() == 0; }));
  for (auto& m : data_rx->drain()) messages.push_back(std::move(m));
  ASSERT_FALSE(messages.empty());
  EXPECT_EQ(mark_of(messages.front()), Mark::NewConnection);
  Bytes stream;
  for (const auto& m : messages)
    stream.insert(stream.end(), bytes_of(m).begin(), bytes_of(m).end());
  EXPECT_EQ(std::ranges::count(stream, 0x11), 0) << "old bytes after the new connection's mark";
  const auto bytes_field = [](const logging::Capture::Line& line) {
    for (const auto& f : line.fields)
      if (f.name == "bytes") return std::stoul(f.value);
    return 0ul;
  };
  std::size_t refused = 0;
  for (const auto& line : capture.find("queue was full")) refused += bytes_field(line);
  EXPECT_EQ(stream.size() + refused, sent)
      << "the new board's bytes were neither all kept nor counted as refused by the channel";
  EXPECT_LT(refused, sent / 2);
  const auto dropped = capture.find("read after its connection had ended");
  ASSERT_EQ(dropped.size(), 1u);
  EXPECT_EQ(dropped[0].level, logging::Level::Warn);
  EXPECT_EQ(bytes_field(dropped[0]), connection::DEVICE_READ_BUFFER_SIZE);
}

// What a full data channel refuses a device reader is dropped, counted, and
// marked as a gap before the next read the channel takes, so the packager
// never joins the bytes before the gap with those after it; one mark serves a
// run of drops.
TEST_F(FullDeviceChannelTest, AD2xxReaderMarksWhatTheFullChannelRefused) {
  auto fake = std::make_shared<d2xx::FakeBackend>();
  fake->add_device({.serial_number = "FT1", .description = "Board", .loopback = false});
  auto previous = d2xx::set_backend(fake);
  struct Restore {
    std::shared_ptr<d2xx::Backend> previous;
    ~Restore() { d2xx::set_backend(previous); }
  } restore{previous};
  ASSERT_TRUE(rt.run(worker->connect_d2xx("FT1", 9600)));
  // Ten reads' worth at once: the first fills the channel, the others are refused.
  std::uint32_t next = 0;
  fake->feed("FT1", words(next, 10 * 1024));
  next += 10 * 1024;
  ASSERT_TRUE(eventually([&] { return !capture.find("queue was full").empty(); }));
  // The packager takes again, and the board sends on until the last words come through.
  WordStream stream;
  ASSERT_TRUE(eventually(
      [&] {
        fake->feed("FT1", words(next, 16));
        next += 16;
        for (const auto& m : data_rx->drain()) stream.take(m);
        return stream.last + 1 >= next - 16 * 8;
      },
      20000ms));
  EXPECT_GE(stream.marks, 1u);
  stream.expect_marked();
  ASSERT_TRUE(rt.run(worker->disconnect()));
  ASSERT_TRUE(eventually([&] { return threads->running() == 0 && fake->open_handles() == 0; }));
}

// A command written to a serial board holds the port until the board has
// taken its bytes, for as long as the write's deadline allows. The write runs
// away from the thread the controller shares with the packager and the
// storage worker (here a runtime of one thread), which go on meanwhile, and
// the controller takes the next commands meanwhile: GetConnection and a
// Disconnect reply at once. The write keeps its copy of the port and ends
// whole once the board takes the bytes.
TEST(DeviceWrites, AWriteTheBoardDoesNotTakeLeavesTheWorkersThreadFree) {
  Runtime data{1};
  auto threads = std::make_shared<zodazive_zu::runtime::ThreadGroup>();
  auto [tx, rx] = zodazive_zu::runtime::channel<DataMessage>();
  const auto worker = ConnectionWorker::create(std::move(tx), threads, 20s);
  auto controller = asio::co_spawn(data.io(), worker.start(), asio::use_future);
  Pty pty;
  ASSERT_TRUE(data.run(worker.connect_serial(pty.path, 115200)));

  // The terminal takes about 12 KB; then the write waits for room, up to 7 s.
  const Bytes command(40000, 0xAB);
  auto write = asio::co_spawn(data.io(), worker.send_command(command), asio::use_future);
  pollfd begun{pty.peer, POLLIN, 0};
  ASSERT_EQ(::poll(&begun, 1, 5000), 1) << "the write never began";
  auto other = asio::co_spawn(
      data.io(), []() -> asio::awaitable<void> { co_return; }, asio::use_future);
  EXPECT_EQ(other.wait_for(3s), std::future_status::ready)
      << "the thread waited for the board to take the bytes";
  EXPECT_NE(write.wait_for(0s), std::future_status::ready) << "the board took nothing yet";
  auto current = asio::co_spawn(data.io(), worker.connection(), asio::use_future);
  ASSERT_EQ(current.wait_for(3s), std::future_status::ready)
      << "GetConnection waited for the write";
  const auto got = current.get();
  EXPECT_TRUE(got && *got && (*got)->serial());
  auto released = asio::co_spawn(data.io(), worker.disconnect(), asio::use_future);
  ASSERT_EQ(released.wait_for(3s), std::future_status::ready) << "Disconnect waited for the write";
  EXPECT_TRUE(released.get());
  EXPECT_NE(write.wait_for(0s), std::future_status::ready) << "the board took nothing yet";

  // The board takes the bytes: the write ends, whole.
  EXPECT_EQ(pty.read_peer(command.size()), command);
  ASSERT_EQ(write.wait_for(10s), std::future_status::ready);
  EXPECT_TRUE(write.get());
  data.run(worker.stop());
  EXPECT_EQ(controller.wait_for(5s), std::future_status::ready);
  EXPECT_TRUE(threads->join_for(5s));
}

// The UDP reader gathers a fast stream, but never holds back what a command
// waits for: a small receive goes out at once, however closely they follow,
// unless a stream is being gathered; then it goes out with the stream, within
// HOLD_TIME of the first byte held, however steadily the stream goes on.
TEST(UdpGathering, SmallOrLateReceivesGoOutAtOnceAndAStreamIsGathered) {
  using std::chrono::microseconds;
  using zodazive_zu::workers::connection::UdpGathering;
  const auto t0 = UdpGathering::Clock::time_point{} + std::chrono::hours(1);
  const std::size_t big = UdpGathering::STREAM_BATCH_BYTES;
  struct Step {
    microseconds at;
    std::size_t batch;
    std::size_t held;  // after this batch, its bytes included
    bool sent;
  };
  struct Case {
    const char* name;
    std::vector<Step> steps;
  };
  const microseconds hold = UdpGathering::HOLD_TIME;
  // A gathered stream (held since 100 us), then an answer at 150 us and a
  // small receive every 50 us: nothing goes out before HOLD_TIME has passed
  // since 100 us, and everything then.
  std::vector<Step> steady{{microseconds(0), big, big, true},
                           {microseconds(100), big, big, false},
                           {microseconds(150), 12, big + 12, false}};
  for (auto at = microseconds(200); at <= microseconds(100) + hold; at += microseconds(50)) {
    const std::size_t held = steady.back().held + 60;
    steady.push_back({at, 60, held, at == microseconds(100) + hold});
  }
  const Case cases[] = {
      {"answers back to back",
       {{microseconds(0), 12, 12, true},
        {microseconds(50), 12, 12, true},
        {microseconds(100), 24, 24, true}}},
      {"a stream is held",
       {{microseconds(0), big, big, true},
        {microseconds(100), big, big, false},
        {microseconds(200), big, 2 * big, false}}},
      {"a stream goes out once HOLD_BYTES are held",
       {{microseconds(0), big, big, true},
        {microseconds(100), big, UdpGathering::HOLD_BYTES, true}}},
      {"a stream goes out once its oldest byte was held for HOLD_TIME",
       {{microseconds(0), big, big, true},
        {microseconds(100), big, big, false},
        {microseconds(100) + hold, big, 2 * big, true}}},
      {"a burst after a quiet spell goes out at once",
       {{microseconds(0), big, big, true}, {microseconds(2000), big, big, true}}},
      {"an answer while little is held goes out at once",
       {{microseconds(0), big, big, true}, {microseconds(100), 12, 12, true}}},
      {"an answer joins a stream being gathered and goes out with it",
       {{microseconds(0), big, big, true},
        {microseconds(100), big, big, false},
        {microseconds(150), 12, big + 12, false},
        {microseconds(100) + hold, 12, big + 24, true}}},
      {"an answer amid a steady stream goes out HOLD_TIME after the first byte held", steady},
  };
  for (const auto& c : cases) {
    UdpGathering gathering;
    for (std::size_t i = 0; i < c.steps.size(); ++i) {
      const auto& s = c.steps[i];
      EXPECT_EQ(gathering.send_now(s.batch, s.held, t0 + s.at), s.sent)
          << c.name << ", receive " << i;
      if (!s.sent && s.held == s.batch) {
        EXPECT_EQ(gathering.send_by(), t0 + s.at + hold) << c.name << ", receive " << i;
      }
    }
  }
}
