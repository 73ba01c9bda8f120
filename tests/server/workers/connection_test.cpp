// The connection worker and its board reader against a board peer on loopback.
#include "src/server/connection/info.hpp"
#include "tests/server/workers/worker_fixture.hpp"

using namespace worker_test;

TEST_F(WorkerTest, ConnectsWritesCommandsAndForwardsDatagramsWithoutTheirHeader) {
  Board board;
  ASSERT_TRUE(connect(board.address(), loopback()));
  EXPECT_TRUE(
      logged("Dropping existing connection in order to connect UDP", logging::Level::Debug));
  EXPECT_TRUE(
      logged("Connected to board: 127.0.0.1:" + std::to_string(board.address().port()) + " via UDP",
             logging::Level::Debug));
  EXPECT_TRUE(logged("Running connection reader", logging::Level::Debug));

  ASSERT_TRUE(rt.run(worker->send_command({0x0A, 0xFF})));
  EXPECT_EQ(board.receive(), (Bytes{0x0A, 0xFF}));
  EXPECT_TRUE(logged("Sending command: [0A, FF]", logging::Level::Debug));

  // Every datagram is received whole, up to the largest one IPv4 carries;
  // only its header is dropped.
  const auto receiver = receiver_address();
  const std::size_t sizes[] = {17, 1500, 1501, 1600, 9000, 65507, 40};
  Bytes expected;
  for (std::size_t i = 0; i < std::size(sizes); ++i) {
    const Bytes d = datagram(sizes[i], static_cast<int>(i));
    board.send_to(d, receiver);
    const Bytes p = payload(d);
    expected.insert(expected.end(), p.begin(), p.end());
  }
  EXPECT_EQ(next_bytes(expected.size()), expected);
  EXPECT_FALSE(next_message(50ms));
}

// Many datagrams queued at once (more than one batch of the reader) are all
// forwarded, in order and byte for byte; empty and header-only datagrams among
// them are skipped with a warning, and reading goes on after them.
TEST_F(WorkerTest, QueuedDatagramsAreAllForwardedInOrderAndShortOnesSkipped) {
  Board board;
  ASSERT_TRUE(connect(board.address(), loopback()));
  const auto receiver = receiver_address();
  constexpr int kCount = 300;
  const std::size_t shorts[] = {0, 1, 16};
  Bytes expected;
  for (int i = 0; i < kCount; ++i) {
    if (i % 100 == 50) board.send_to(datagram(shorts[i / 100]), receiver);
    const Bytes d = datagram(40 + i % 7 + (i % 50 == 0 ? 3000 : 0), i);
    board.send_to(d, receiver);
    const Bytes p = payload(d);
    expected.insert(expected.end(), p.begin(), p.end());
  }
  EXPECT_EQ(next_bytes(expected.size()), expected);
  EXPECT_FALSE(next_message(50ms));
  const auto warned =
      capture.find("Return package is malformed, check IP address and/or firmware.");
  ASSERT_FALSE(warned.empty());
  for (const auto& line : warned) EXPECT_EQ(line.level, logging::Level::Warn);
  EXPECT_TRUE(capture.find("Error receiving data").empty());
}

// The reader receives straight into its message buffers, each datagram in a
// slot as long as the longest payload seen so far. Once a stream of full
// datagrams has set that slot, datagrams shorter or longer than it, header-only
// ones and jumbo ones mixed among full ones (queued together, so that they
// share batches) still arrive byte for byte and in order.
TEST_F(WorkerTest, MixedLengthsAmongFullDatagramsArriveInOrder) {
  struct Case {
    const char* name;
    std::vector<std::size_t> sizes;  // after 100 full datagrams of 1500 bytes
  };
  std::vector<std::size_t> many_jumbos(70, 9000);  // more than a message holds
  const Case cases[] = {
      {"full only", {1500, 1500, 1500}},
      {"shorter than the slot", {1500, 100, 1500, 1499, 1500, 17, 1500}},
      {"longer than the slot", {1500, 1501, 1500, 1516, 1500}},
      {"header only", {1500, 16, 1500, 0, 1500, 1}},
      {"jumbo", {1500, 9000, 1500, 65507, 1500, 3000}},
      {"many jumbos", many_jumbos},
  };
  Board board;
  ASSERT_TRUE(connect(board.address(), loopback()));
  const auto receiver = receiver_address();
  int seed = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::size_t> sizes(100, 1500);
    sizes.insert(sizes.end(), c.sizes.begin(), c.sizes.end());
    Bytes expected;
    for (std::size_t size : sizes) {
      const Bytes d = datagram(size, ++seed);
      board.send_to(d, receiver);
      const Bytes p = payload(d);
      expected.insert(expected.end(), p.begin(), p.end());
    }
    EXPECT_EQ(next_bytes(expected.size()), expected);
    EXPECT_FALSE(next_message(20ms));
  }
}

// A short datagram leaves the reader running: the next one is forwarded.
TEST_F(WorkerTest, ShortDatagramsAreSkippedWithAWarning) {
  for (std::size_t size : {0, 1, 16}) {
    SCOPED_TRACE(size);
    Board board;
    ASSERT_TRUE(connect(board.address(), loopback()));
    const auto receiver = receiver_address();
    const auto before = capture.find("Return package is malformed").size();
    board.send_to(datagram(size), receiver);
    ASSERT_TRUE(
        eventually([&] { return capture.find("Return package is malformed").size() > before; }));
    EXPECT_EQ(capture.find("Return package is malformed").back().level, logging::Level::Warn);
    board.send_to(datagram(40), receiver);
    EXPECT_EQ(next_bytes(24), payload(datagram(40)));
  }
}

// A command sent before the board listens comes back as "port unreachable";
// the reader logs a warning and goes on reading once the board is there.
TEST_F(WorkerTest, ConnectionRefusedIsSurvived) {
  const auto board_address = free_endpoint();
  ASSERT_TRUE(connect(board_address, loopback()));
  const auto receiver = receiver_address();
  ASSERT_TRUE(rt.run(worker->send_command({0xAD})));
  EXPECT_TRUE(logged("connection refused", logging::Level::Warn));

  Board board(board_address);
  board.send_to(datagram(20), receiver);
  auto m = next_message();
  ASSERT_TRUE(m);
  EXPECT_EQ(m->size(), 4u);
  EXPECT_TRUE(capture.find("Error receiving data").empty());
}

// Disconnect releases the socket with its last copy: the worker's goes before
// the reply, the reader's as its thread ends (at once: receiving on the socket
// stops), so with no copy handed out the receiver address can be bound again.
TEST_F(WorkerTest, DisconnectReleasesTheSocketWithItsLastCopy) {
  ASSERT_TRUE(rt.run(worker->disconnect())) << "disconnect with nothing connected succeeds";

  Board board;
  ASSERT_TRUE(connect(board.address(), loopback()));
  const auto receiver = receiver_address();

  ASSERT_TRUE(rt.run(worker->disconnect()));
  EXPECT_FALSE(current().has_value());
  EXPECT_TRUE(eventually([&] {
    asio::io_context io;
    boost::system::error_code ec;
    udp::socket probe(io);
    probe.open(udp::v4());
    probe.bind(receiver, ec);
    return !ec;
  })) << "receiver address still taken";
  auto r = rt.run(worker->send_command({0x0A}));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), ConnectionWorkerError::NoConnection);
  EXPECT_TRUE(logged("Sending command: [0A]", logging::Level::Debug));

  ASSERT_TRUE(connect(board.address(), receiver)) << "the same receiver address again";
  board.send_to(datagram(18), receiver);
  auto m = next_message();
  ASSERT_TRUE(m);
  EXPECT_EQ(m->size(), 2u);
}

// Releasing a connection (a replacement, a disconnect) stops its reader but
// leaves the socket to the copies handed out before: such a copy still
// describes its connection and still sends, and it holds the receiver address
// until it is dropped. A connect to the receiver address the current
// connection holds is refused and changes nothing.
TEST_F(WorkerTest, ACopyHandedOutOutlivesTheReaderOfItsConnection) {
  enum class Then { Replace, Disconnect, ConnectToTheSameReceiver };
  struct Case {
    const char* name;
    Then then;
  };
  const Case cases[] = {
      {"replaced by a connect to another receiver", Then::Replace},
      {"disconnected", Then::Disconnect},
      {"a connect to the receiver it holds", Then::ConnectToTheSameReceiver},
  };
  Board board, other;
  const Bytes command{0x5A, 0xA5};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(connect(board.address(), loopback()));
    const auto receiver = receiver_address();
    auto copy = current();
    ASSERT_TRUE(copy && copy->udp());
    const auto described = rt.run(zodazive_zu::connection::ConnectionInfo::from(*copy));
    ASSERT_TRUE(described);

    switch (c.then) {
      case Then::Replace:
        ASSERT_TRUE(connect(other.address(), loopback()));
        break;
      case Then::Disconnect:
        ASSERT_TRUE(rt.run(worker->disconnect()));
        break;
      case Then::ConnectToTheSameReceiver: {
        auto refused = connect(other.address(), receiver);
        ASSERT_FALSE(refused);
        EXPECT_EQ(refused.error(), ConnectionWorkerError::ConnectionFailed);
        break;
      }
    }
    auto info = rt.run(zodazive_zu::connection::ConnectionInfo::from(*copy));
    ASSERT_TRUE(info) << "the copy's socket was closed under it";
    EXPECT_EQ(*info, *described);
    ASSERT_TRUE(rt.run(copy->send(command)));
    EXPECT_EQ(board.receive(), command);

    board.send_to(datagram(20, 1), receiver);
    if (c.then == Then::ConnectToTheSameReceiver) {
      // Still the current connection, and still read.
      EXPECT_EQ(next_message(), payload(datagram(20, 1)));
      EXPECT_EQ(*current()->udp()->socket().remote_endpoint(), board.address());
      ASSERT_TRUE(rt.run(worker->disconnect()));
      continue;
    }
    // Its reader has ended: what reaches the socket now is not forwarded.
    EXPECT_FALSE(next_message(100ms));
    // The copy holds the receiver address: a connect to it fails meanwhile.
    auto held = connect(board.address(), receiver);
    ASSERT_FALSE(held);
    EXPECT_EQ(held.error(), ConnectionWorkerError::ConnectionFailed);
    // With the last copy gone (the old reader's goes as its thread ends, at
    // once) the socket closes and the same connect succeeds.
    copy.reset();
    ASSERT_TRUE(
        eventually([&] { return threads->running() == (c.then == Then::Replace ? 1u : 0u); }));
    ASSERT_TRUE(connect(board.address(), receiver));
    board.send_to(datagram(20, 2), receiver);
    EXPECT_EQ(next_message(), payload(datagram(20, 2)));
    ASSERT_TRUE(rt.run(worker->disconnect()));
  }
}

TEST_F(WorkerTest, ReplacingAConnectionMovesTheStream) {
  Board first, second;
  ASSERT_TRUE(connect(first.address(), loopback()));
  const auto first_receiver = receiver_address();
  ASSERT_TRUE(connect(second.address(), loopback()));
  const auto second_receiver = receiver_address();
  EXPECT_EQ(*current()->udp()->socket().remote_endpoint(), second.address());

  first.send_to(datagram(30, 1), first_receiver);
  second.send_to(datagram(30, 2), second_receiver);
  auto m = next_message();
  ASSERT_TRUE(m);
  const Bytes expected = datagram(30, 2);
  EXPECT_EQ(*m, Bytes(expected.begin() + 16, expected.end()));
  EXPECT_FALSE(next_message(100ms));

  asio::io_context io;
  boost::system::error_code ec;
  udp::socket probe(io);
  probe.open(udp::v4());
  probe.bind(first_receiver, ec);
  EXPECT_FALSE(ec) << "the replaced socket is still open";
}

// A bind that fails (the receiver address is held by someone else) keeps the
// current connection streaming and logs nothing.
TEST_F(WorkerTest, ABindThatFailsKeepsTheConnectionAndLogsNothing) {
  Board board, other, holder;
  ASSERT_TRUE(connect(board.address(), loopback()));
  const auto receiver = receiver_address();
  ASSERT_TRUE(logged("Running connection reader", logging::Level::Debug));
  const auto logged_before = capture.lines().size();
  auto r = connect(other.address(), holder.address());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), ConnectionWorkerError::ConnectionFailed);

  EXPECT_EQ(*current()->udp()->socket().remote_endpoint(), board.address());
  board.send_to(datagram(20), receiver);
  auto m = next_message();
  ASSERT_TRUE(m);
  EXPECT_EQ(m->size(), 4u);
  const auto lines = capture.lines();
  for (auto i = logged_before; i < lines.size(); ++i) {
    ADD_FAILURE() << "logged: " << logging::level_name(lines[i].level) << " " << lines[i].message;
  }
}

// Failures after the old connection was released leave none; failures before
// it leave the old one streaming.
TEST_F(WorkerTest, FailedConnectsKeepOrDropTheConnectionByWhereTheyFail) {
  Board board;
  ASSERT_TRUE(connect(board.address(), loopback()));
  auto receiver = receiver_address();

  auto serial = rt.run(worker->connect_serial("/dev/no-such-serial-port", 115200));
  ASSERT_FALSE(serial);
  EXPECT_EQ(serial.error(), ConnectionWorkerError::ConnectionFailed);
  board.send_to(datagram(20), receiver);
  ASSERT_TRUE(next_message()) << "the old connection stopped streaming";

  // A D3XX device is opened before anything is released; here it never opens.
  auto d3xx = rt.run(worker->connect_d3xx("FT0001"));
  ASSERT_FALSE(d3xx);
  EXPECT_EQ(d3xx.error(), ConnectionWorkerError::ConnectionFailed);
  EXPECT_FALSE(
      logged("Dropping existing connection in order to connect D3XX", logging::Level::Debug));
  board.send_to(datagram(20), receiver);
  ASSERT_TRUE(next_message()) << "the failed D3XX connect stopped the old connection";

  // Connecting an IPv4 socket to an IPv6 board address fails after the release.
  auto v6 = connect(udp::endpoint(asio::ip::make_address("::1"), 9), loopback());
  ASSERT_FALSE(v6);
  EXPECT_EQ(v6.error(), ConnectionWorkerError::ConnectionFailed);
  EXPECT_TRUE(logged("Failed to connect UDP due to: ", logging::Level::Error));
  EXPECT_FALSE(current().has_value());
}

TEST_F(WorkerTest, ReaderEndsWhenThePackagerIsGone) {
  Board board;
  ASSERT_TRUE(connect(board.address(), loopback()));
  const auto receiver = receiver_address();
  data_rx.reset();
  board.send_to(datagram(20), receiver);
  EXPECT_TRUE(logged("Output channel dropped; aborting...", logging::Level::Debug));
}

TEST_F(WorkerTest, AfterStopRequestsGetNoReply) {
  rt.run(worker->stop());
  ASSERT_EQ(controller.wait_for(5s), std::future_status::ready);
  start(100ms);  // a fresh worker with a short time-out
  Board board;
  ASSERT_TRUE(connect(board.address(), loopback()));
  rt.run(worker->stop());
  ASSERT_EQ(controller.wait_for(5s), std::future_status::ready);

  auto c = rt.run(worker->connection());
  ASSERT_FALSE(c);
  EXPECT_EQ(c.error(), NoReply::TimedOut);
  auto d = rt.run(worker->disconnect());
  ASSERT_FALSE(d);
  EXPECT_TRUE(d.error().is_no_reply());
}

// Datagrams the kernel drops because the socket's buffer is full are counted
// and reported at WARN with their number, which a reader learns from the next
// datagram that gets through.
TEST(UdpReader, KernelDropsAreCountedAndReported) {
  logging::Capture capture{"zodazive_zu", logging::Level::Debug};
  Runtime rt{2};
  Board board;
  udp::socket raw(rt.io(), loopback());
  const int small = 4096;
  ::setsockopt(raw.native_handle(), SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
  raw.connect(board.address());
  const auto receiver = raw.local_endpoint();
  auto socket = std::make_shared<zodazive_zu::connection::UdpSocket>(std::move(raw));

  // Nobody reads yet: most of a burst is dropped.
  int sent = 0;
  for (; sent < 200; ++sent) board.send_to(datagram(1000, sent), receiver);
  auto [tx, rx] = zodazive_zu::runtime::channel<DataMessage>();
  auto [alive_end, keep_alive] = zodazive_zu::runtime::keep_alive_channel();
  std::optional<zodazive_zu::runtime::KeepAliveSender> alive(std::move(alive_end));
  auto threads = std::make_shared<zodazive_zu::runtime::ThreadGroup>();
  auto reader =
      asio::co_spawn(rt.io(),
                     connection::run_reader_impl(
                         connection::Connection(zodazive_zu::connection::UdpConnection(socket)), tx,
                         std::move(keep_alive), threads),
                     asio::use_future);

  // Then one datagram at a time until one comes through after the drops.
  Bytes stream;
  auto take = [&] {
    while (auto m = rx.try_receive()) {
      stream.insert(stream.end(), bytes_of(*m).begin(), bytes_of(*m).end());
    }
  };
  bool through = false;
  for (int tries = 0; tries < 50 && !through; ++tries) {
    const Bytes marker = payload(datagram(1000, sent));
    board.send_to(datagram(1000, sent++), receiver);
    through = eventually(
        [&] {
          take();
          return stream.size() >= marker.size() &&
                 std::equal(marker.begin(), marker.end(), stream.end() - marker.size());
        },
        200ms);
  }
  ASSERT_TRUE(through);
  socket->close();
  alive.reset();
  ASSERT_EQ(reader.wait_for(5s), std::future_status::ready);
  take();

  ASSERT_EQ(stream.size() % 984, 0u);
  const std::size_t dropped = static_cast<std::size_t>(sent) - stream.size() / 984;
  ASSERT_GT(dropped, 0u);
  std::size_t reported = 0;
  for (const auto& line : capture.find("dropped by the kernel")) {
    EXPECT_EQ(line.level, logging::Level::Warn);
    for (const auto& f : line.fields)
      if (f.name == "count") reported += std::stoul(f.value);
  }
  EXPECT_EQ(reported, dropped);
}

TEST(ConnectionWorkerText, HexListAndDebugForms) {
  struct Case {
    Bytes bytes;
    std::string text;
  };
  const Case cases[] = {{{}, "[]"}, {{0x0A, 0xFF}, "[0A, FF]"}, {{0x00}, "[00]"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(connection::hex_list(c.bytes), c.text);
  }
  EXPECT_EQ(connection::ResponseInner{}.debug(), "None");
  EXPECT_EQ((connection::ResponseInner{connection::ResponseInner::CurrentConnection{}}.debug()),
            "Connection(None)");
  auto [tx, rx] = zodazive_zu::runtime::channel<DataMessage>();
  auto w = ConnectionWorker::create(tx, std::make_shared<zodazive_zu::runtime::ThreadGroup>());
  const auto text = w.debug();
  EXPECT_EQ(text.rfind("ConnectionWorker { command_rx: ", 0), 0u) << text;
  EXPECT_NE(text.find(", response_handler: WorkerResponseHandler {"), std::string::npos) << text;
}
