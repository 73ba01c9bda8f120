// The connection worker and its board reader against a board peer on loopback.
#include "tests/workers/worker_fixture.hpp"

using namespace worker_test;

TEST_F(WorkerTest, ConnectsWritesCommandsAndForwardsDatagramsWithoutTheirHeader) {
  Board board;
  ASSERT_TRUE(connect(board.address(), loopback()));
  EXPECT_TRUE(logged("Dropping existing connection in order to connect UDP", logging::Level::Debug));
  EXPECT_TRUE(logged("Connected to board: 127.0.0.1:" + std::to_string(board.address().port()) +
                         " via UDP",
                     logging::Level::Debug));
  EXPECT_TRUE(logged("Running connection reader", logging::Level::Debug));

  ASSERT_TRUE(rt.run(worker->send_command({0x0A, 0xFF})));
  EXPECT_EQ(board.receive(), (Bytes{0x0A, 0xFF}));
  EXPECT_TRUE(logged("Sending command: [0A, FF]", logging::Level::Debug));

  const auto receiver = receiver_address();
  struct Case {
    std::size_t sent;
    std::size_t forwarded;  // bytes 16 .. 16 + forwarded - 1 of the datagram
  };
  const Case cases[] = {{17, 1}, {1500, 1484}, {1600, 1484}, {40, 24}, {4, 0} /* ends */};
  for (std::size_t i = 0; i + 1 < std::size(cases); ++i) {
    board.send_to(datagram(cases[i].sent, static_cast<int>(i)), receiver);
  }
  for (std::size_t i = 0; i + 1 < std::size(cases); ++i) {
    SCOPED_TRACE(cases[i].sent);
    auto m = next_message();
    ASSERT_TRUE(m);
    const Bytes d = datagram(cases[i].sent, static_cast<int>(i));
    EXPECT_EQ(*m, Bytes(d.begin() + 16, d.begin() + 16 + cases[i].forwarded));
  }
}

// Many datagrams queued at once (more than the reader takes per wake-up) are
// all forwarded, in order, and a short one among them still ends the reader
// after those before it.
TEST_F(WorkerTest, QueuedDatagramsAreAllForwardedInOrder) {
  Board board;
  ASSERT_TRUE(connect(board.address(), loopback()));
  const auto receiver = receiver_address();
  constexpr int kCount = 300;
  for (int i = 0; i < kCount; ++i) board.send_to(datagram(40 + i % 7, i), receiver);
  board.send_to(datagram(8), receiver);
  for (int i = 0; i < kCount; ++i) {
    auto m = next_message();
    ASSERT_TRUE(m) << "datagram " << i << " was not forwarded";
    const Bytes d = datagram(40 + i % 7, i);
    ASSERT_EQ(*m, Bytes(d.begin() + 16, d.end())) << i;
  }
  ASSERT_TRUE(eventually([&] {
    return !capture.find("Return package is malformed, check IP address and/or firmware.").empty();
  }));
  EXPECT_FALSE(next_message(50ms));
}

// Datagrams that end the reader: the connection stays and still writes, but
// later datagrams are not read.
TEST_F(WorkerTest, EmptyAndShortDatagramsEndTheReader) {
  struct Case {
    std::size_t size;
    std::string_view log;
  };
  const Case cases[] = {
      {0, "Error receiving data from the socket; aborting..."},
      {16, "Return package is malformed, check IP address and/or firmware."},
      {1, "Return package is malformed, check IP address and/or firmware."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.size);
    Board board;
    ASSERT_TRUE(connect(board.address(), loopback()));
    const auto receiver = receiver_address();
    const auto before = capture.find(c.log).size();
    board.send_to(datagram(c.size), receiver);
    ASSERT_TRUE(eventually([&] { return capture.find(c.log).size() > before; }));
    EXPECT_EQ(capture.find(c.log).back().level, logging::Level::Error);

    board.send_to(datagram(40), receiver);
    EXPECT_FALSE(next_message(100ms)) << "the reader went on after it should have ended";
    EXPECT_TRUE(current().has_value());
    EXPECT_TRUE(rt.run(worker->send_command({1, 2, 3})));
    EXPECT_EQ(board.receive(), (Bytes{1, 2, 3}));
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

// Disconnect closes the socket at once, even while copies handed out earlier
// still exist, so the receiver address can be bound again right away.
TEST_F(WorkerTest, DisconnectReleasesTheSocketAtOnce) {
  ASSERT_TRUE(rt.run(worker->disconnect())) << "disconnect with nothing connected succeeds";

  Board board;
  ASSERT_TRUE(connect(board.address(), loopback()));
  const auto receiver = receiver_address();
  auto copy = current();
  ASSERT_TRUE(copy);

  ASSERT_TRUE(rt.run(worker->disconnect()));
  EXPECT_FALSE(copy->udp()->socket().is_open());
  EXPECT_FALSE(current().has_value());
  {
    asio::io_context io;
    boost::system::error_code ec;
    udp::socket probe(io);
    probe.open(udp::v4());
    probe.bind(receiver, ec);
    EXPECT_FALSE(ec) << "receiver address still taken: " << ec.message();
  }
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

// The new socket is bound before the old one is released: binding the current
// receiver address fails and the old connection keeps streaming.
TEST_F(WorkerTest, BindingTheCurrentReceiverAddressFailsAndKeepsTheConnection) {
  Board board, other;
  ASSERT_TRUE(connect(board.address(), loopback()));
  const auto receiver = receiver_address();
  auto r = connect(other.address(), receiver);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), ConnectionWorkerError::ConnectionFailed);

  EXPECT_EQ(*current()->udp()->socket().remote_endpoint(), board.address());
  board.send_to(datagram(20), receiver);
  auto m = next_message();
  ASSERT_TRUE(m);
  EXPECT_EQ(m->size(), 4u);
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
  EXPECT_FALSE(logged("Dropping existing connection in order to connect D3XX", logging::Level::Debug));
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
  auto [tx, rx] = zodazive_zu::runtime::channel<Bytes>();
  auto w = ConnectionWorker::create(tx, std::make_shared<zodazive_zu::runtime::ThreadGroup>());
  const auto text = w.debug();
  EXPECT_EQ(text.rfind("ConnectionWorker { command_rx: ", 0), 0u) << text;
  EXPECT_NE(text.find(", response_handler: WorkerResponseHandler {"), std::string::npos) << text;
}
