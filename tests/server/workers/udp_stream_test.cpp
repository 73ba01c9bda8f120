// The UDP board reader under stream conditions: answers amid a gathered
// stream, a data channel that is full, and a switch from one board to another.
#include "tests/server/workers/worker_fixture.hpp"

#include <algorithm>
#include <atomic>
#include <thread>

using namespace worker_test;

namespace {

// Bytes of `m` equal to `b`, from its start.
bool starts_with(const Bytes& m, const Bytes& b) {
  return m.size() >= b.size() && std::equal(b.begin(), b.end(), m.begin());
}

// Where `part` lies in `m`, or npos.
std::size_t find(const Bytes& m, const Bytes& part) {
  auto it = std::search(m.begin(), m.end(), part.begin(), part.end());
  return it == m.end() ? std::string::npos : static_cast<std::size_t>(it - m.begin());
}

}  // namespace

// The reader gathers a fast stream into large messages, but the time a byte
// is held counts from the first byte held, not from the latest receive: an
// answer that arrives while a stream is being gathered goes out within that
// time, although the stream keeps arriving without a pause. Measured against
// the stream itself, not the clock: the message that carries the answer may
// hold what arrived in about a millisecond after it (a few small datagrams),
// and a generous bound far below what a hold restarted by every receive
// would gather (the stream up to its end, or a megabyte).
TEST_F(WorkerTest, AnAnswerAmidAGatheredStreamGoesOutLongBeforeTheStreamEnds) {
  Board board;
  ASSERT_TRUE(connect(board.address(), loopback()));
  const auto receiver = receiver_address();
  constexpr int kLarge = 10;       // 9000 payload bytes each, about 200 us apart
  constexpr int kSingles = 10000;  // 60 payload bytes each, 100 us apart
  constexpr std::size_t kSingle = 60;
  // A pause of a millisecond (a thread not scheduled in time) ends a
  // gathering as well: several rounds make sure one of them shows the hold.
  for (std::uint8_t round = 0; round < 5; ++round) {
    SCOPED_TRACE(static_cast<int>(round));
    const std::uint8_t body[] = {0xAD, 0x00, 0x00, round, 0x5A, 0x5A, 0x5A, 0x5A, 0x0A, 0x0B};
    Bytes answer(16 + sizeof body, 0xEE);
    std::copy(std::begin(body), std::end(body), answer.begin() + 16);
    const Bytes answer_payload = payload(answer);
    std::atomic<bool> seen{false};
    std::jthread stream([&] {
      // Large datagrams start a gathered stream; the answer comes right
      // behind one of them, and small datagrams keep the stream going, paced
      // without sleeping so that the stream itself never pauses.
      for (int i = 0; i < kLarge; ++i) {
        board.send_to(Bytes(16 + 9000, 0x11), receiver);
        std::this_thread::sleep_for(std::chrono::microseconds(200));
      }
      board.send_to(Bytes(16 + 9000, 0x11), receiver);
      board.send_to(answer, receiver);
      const Bytes single(16 + kSingle, 0x22);
      auto next = std::chrono::steady_clock::now();
      for (int i = 0; i < kSingles && !seen; ++i) {
        next += std::chrono::microseconds(100);
        while (std::chrono::steady_clock::now() < next) {
        }
        board.send_to(single, receiver);
      }
    });
    std::vector<Bytes> messages;
    std::size_t at = std::string::npos;
    ASSERT_TRUE(eventually(
        [&] {
          while (auto m = data_rx->try_receive()) {
            at = find(bytes_of(*m), answer_payload);
            messages.push_back(bytes_of(*m));
            if (at != std::string::npos) {
              seen = true;
              return true;
            }
          }
          return false;
        },
        20000ms))
        << "the answer never arrived";
    stream.join();
    Bytes before;
    for (const auto& m : messages) before.insert(before.end(), m.begin(), m.end());
    EXPECT_EQ(find(before, answer_payload) % 9000, 0u) << "the stream's order is kept";
    const std::size_t held_after = messages.back().size() - at - answer_payload.size();
    EXPECT_LT(held_after, 1000 * kSingle)
        << "the answer was held while " << held_after / kSingle
        << " small datagrams came after it: its hold time restarted with every receive";
    // The rest of this round's stream, up to a datagram sent behind it: the
    // next round starts on an empty channel however far behind the reader
    // runs (a pause in the messages proves nothing on a loaded machine).
    const std::uint8_t mark[] = {0xE1, 0xE2, 0xE3, 0xE4, round, 0xE5, 0xE6, 0xE7};
    Bytes end(16 + sizeof mark, 0xEE);
    std::copy(std::begin(mark), std::end(mark), end.begin() + 16);
    board.send_to(end, receiver);
    ASSERT_TRUE(eventually(
        [&] {
          while (auto m = data_rx->try_receive()) {
            if (find(bytes_of(*m), payload(end)) != std::string::npos) return true;
          }
          return false;
        },
        20000ms))
        << "the datagram sent behind the stream never arrived";
  }
}

namespace {

// A worker whose data channel holds at most 2000 bytes: four of the messages
// below.
struct FullChannelTest : WorkerTest {
  void SetUp() override {
    auto [tx, rx] = data_channel(2000);
    data_rx.emplace(std::move(rx));
    worker.emplace(ConnectionWorker::create(std::move(tx), threads, 2s));
    controller = asio::co_spawn(rt.io(), worker->start(), asio::use_future);
  }
};

}  // namespace

// A full data channel never stops the reader: what does not fit is dropped,
// counted and logged at ERROR (at most once a second, the rest when the
// reader ends), and once the packager takes again the stream flows again.
TEST_F(FullChannelTest, TheReaderDropsWhatAFullChannelRefusesAndGoesOn) {
  Board board;
  ASSERT_TRUE(connect(board.address(), loopback()));
  const auto receiver = receiver_address();
  constexpr int kCount = 40;
  std::size_t sent = 0;
  for (int i = 0; i < kCount; ++i) {
    const Bytes d = datagram(16 + 500, i);
    board.send_to(d, receiver);
    sent += d.size() - 16;
    // Each one on its own: a small receive goes out at once.
    std::this_thread::sleep_for(2ms);
  }
  ASSERT_TRUE(eventually([&] { return !capture.find("queue was full").empty(); }))
      << "no drop was logged";
  for (const auto& line : capture.find("queue was full")) {
    EXPECT_EQ(line.level, logging::Level::Error);
  }
  EXPECT_TRUE(capture.find("Output channel dropped").empty()) << "the reader ended";

  // The packager takes again: the reader is still there. The channel holds
  // its bound, or one message alone: datagrams that queued up while the
  // reader's thread was not scheduled go out together, in a message that a
  // channel holding no bytes (the new-connection mark at most) takes
  // whatever its size.
  // Under load the reader may still be taking the burst's last datagrams
  // when the first drop is logged: the test takes until every byte sent is
  // taken or logged as dropped (within about a second of the last drop).
  std::size_t taken = 0;
  ASSERT_TRUE(eventually(
      [&] {
        std::size_t held = 0;
        std::size_t first = 0;
        for (const auto& m : data_rx->drain()) {
          if (first == 0) first = bytes_of(m).size();
          held += bytes_of(m).size();
        }
        EXPECT_LE(held, std::max<std::size_t>(2000, first))
            << "the channel held more than its bound";
        taken += held;
        return taken + field_sum(capture, "queue was full", "bytes") == sent;
      },
      10s))
      << "taken " << taken << " and dropped " << field_sum(capture, "queue was full", "bytes")
      << " of " << sent;
  const Bytes later = datagram(16 + 300, 99);
  board.send_to(later, receiver);
  auto m = next_message();
  ASSERT_TRUE(m) << "the reader ended when the channel was full";
  EXPECT_EQ(*m, payload(later));

  // Every byte is either delivered or counted as dropped.
  ASSERT_TRUE(rt.run(worker->disconnect()));
  EXPECT_EQ(taken + field_sum(capture, "queue was full", "bytes"), sent);
}

// On a switch to another board, everything the old board's reader forwarded
// comes before the mark that tells the packager a new connection begins, and
// the new board's bytes come after it.
TEST_F(WorkerTest, ANewConnectionIsMarkedAfterTheOldReadersLastBytes) {
  Board boards[2];
  ASSERT_TRUE(connect(boards[0].address(), loopback()));
  (void)data_rx->drain();
  for (int round = 0; round < 20; ++round) {
    SCOPED_TRACE(round);
    Board& from = boards[round % 2];
    Board& to = boards[(round + 1) % 2];
    const auto old_receiver = receiver_address();
    // The old board is streaming when the switch comes.
    std::atomic<bool> streaming{true};
    std::jthread old_stream([&] {
      for (int i = 0; streaming; ++i) {
        from.send_to(Bytes(16 + 700, 0x11), old_receiver);
        if (i % 8 == 7) std::this_thread::sleep_for(100us);
      }
    });
    ASSERT_TRUE(eventually([&] { return !data_rx->is_empty(); }));
    ASSERT_TRUE(connect(to.address(), loopback()));
    to.send_to(Bytes(16 + 300, 0x22), receiver_address());
    streaming = false;
    old_stream.join();

    // Everything up to the new board's bytes: one marker, and no old byte after it.
    std::vector<DataMessage> messages;
    ASSERT_TRUE(eventually([&] {
      for (auto& m : data_rx->drain()) messages.push_back(std::move(m));
      return !messages.empty() && starts_with(bytes_of(messages.back()), Bytes(1, 0x22));
    })) << "the new board's bytes never came";
    std::size_t markers = 0;
    bool after_marker = false;
    for (const auto& m : messages) {
      if (mark_of(m) == Mark::NewConnection) {
        ++markers;
        after_marker = true;
      } else if (after_marker) {
        EXPECT_EQ(bytes_of(m), Bytes(300, 0x22)) << "old bytes after the new connection's marker";
      }
    }
    EXPECT_EQ(markers, 1u);
  }
}

namespace {

// Datagram of the numbered stream: a header, then `count` words from `first` on.
Bytes word_datagram(std::uint32_t first, std::size_t count) {
  Bytes d(16, 0xEE);
  const Bytes w = words(first, count);
  d.insert(d.end(), w.begin(), w.end());
  return d;
}

}  // namespace

// A fast stream is gathered into large messages (64 KiB and more, sent
// without a copy) before it goes to the packager. Into a full channel, every
// byte of it is either delivered or counted as dropped at ERROR, and a gap
// mark stands before the first message taken after each run of drops (so the
// packager never joins the bytes before the gap with those after it), and
// nowhere else.
TEST_F(FullChannelTest, AGatheredStreamIntoAFullChannelIsDeliveredOrCountedAndMarked) {
  Board board;
  ASSERT_TRUE(connect(board.address(), loopback()));
  const auto receiver = receiver_address();
  const int fd = udp_socket_bound_to(receiver);
  ASSERT_GE(fd, 0);
  constexpr std::size_t kWords = 2250;  // 9000 bytes a datagram
  std::uint32_t next = 0;
  std::size_t sent = 0;
  auto send = [&](std::size_t count) {
    board.send_to(word_datagram(next, count), receiver);
    next += static_cast<std::uint32_t>(count);
    sent += 4 * count;
  };
  // Bursts of datagrams back to back: the reader gathers each burst.
  for (int burst = 0; burst < 10; ++burst) {
    for (int i = 0; i < 16; ++i) send(kWords);
  }
  ASSERT_TRUE(eventually([&] { return !capture.find("queue was full").empty(); }))
      << "no drop was logged";
  WordStream stream;
  // The reader has taken every datagram from the socket; the packager takes
  // again, and the board sends once more.
  ASSERT_TRUE(eventually([&] { return socket_is_drained(fd); }));
  for (const auto& m : data_rx->drain()) stream.take(m);
  send(100);
  ASSERT_TRUE(eventually([&] { return socket_is_drained(fd); }));
  // What the reader still holds goes out (or is counted) when it ends.
  ASSERT_TRUE(rt.run(worker->disconnect()));
  ASSERT_TRUE(eventually([&] { return threads->running() == 0; }));
  for (const auto& m : data_rx->drain()) stream.take(m);

  EXPECT_TRUE(capture.find("dropped by the kernel").empty()) << "the socket overflowed";
  for (const auto& line : capture.find("queue was full")) {
    EXPECT_EQ(line.level, logging::Level::Error);
  }
  EXPECT_EQ(stream.bytes + field_sum(capture, "queue was full", "bytes"), sent)
      << stream.bytes << " bytes delivered of " << sent;
  stream.expect_marked();
  EXPECT_GE(stream.marks, 1u) << "data taken after a drop came without a mark";
}

// The kernel drops datagrams when the socket's buffer is full (here a tiny
// one, and bursts faster than any reader): the reader learns of it from the
// drop count the kernel reports with the datagrams after them, and marks the
// gap exactly where it lies, however the datagrams around it were gathered.
TEST_F(WorkerTest, DatagramsTheKernelDroppedAreMarkedWhereTheyWere) {
  Board board;
  ASSERT_TRUE(connect(board.address(), loopback()));
  const auto receiver = receiver_address();
  const int fd = udp_socket_bound_to(receiver);
  ASSERT_GE(fd, 0);
  const int tiny = 1;  // the kernel's least: a few datagrams
  ASSERT_EQ(::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &tiny, sizeof tiny), 0);
  constexpr std::size_t kWords = 250;  // 1000 bytes a datagram
  std::uint32_t next = 0;
  WordStream stream;
  for (int round = 0; round < 20 && stream.marks == 0; ++round) {
    for (int i = 0; i < 200; ++i) {
      board.send_to(word_datagram(next, kWords), receiver);
      next += kWords;
    }
    // Then one datagram at a time until one comes through: the drop count it
    // carries tells the reader of the drops before it.
    const std::uint32_t after = next;
    ASSERT_TRUE(eventually(
        [&] {
          board.send_to(word_datagram(next, kWords), receiver);
          next += kWords;
          for (const auto& m : data_rx->drain()) stream.take(m);
          return stream.started && stream.last >= after;
        },
        20000ms));
  }
  EXPECT_FALSE(capture.find("dropped by the kernel").empty());
  EXPECT_GE(stream.marks, 1u) << "no drop was marked";
  stream.expect_marked();
}

// Bytes that the reader holds ahead of datagrams the kernel dropped go out
// before the gap mark, and the bytes after the drop behind it. The reader is
// held while its socket fills: three datagrams, one that the kernel drops,
// three more. Let go, it takes all six in one receive, and the drop count
// that the first datagram after the drop carries tells it where the gap
// lies: behind bytes of the same receive. For datagrams that fit the
// reader's slots and for longer ones (each case on a new connection, whose
// reader starts with the slots of the smallest datagrams).
TEST_F(WorkerTest, BytesHeldAheadOfAKernelDropGoOutBeforeItsMark) {
  struct Case {
    std::size_t words;  // per datagram
  };
  const Case cases[] = {{250}, {500}, {2243}};  // 1000, 2000 and 8972 bytes
  ReaderHold reader;
  Board board;
  WordStream stream;
  std::uint32_t next = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(4 * c.words) + "-byte datagrams");
    ASSERT_TRUE(connect(board.address(), loopback()));
    const auto receiver = receiver_address();
    const int fd = udp_socket_bound_to(receiver);
    ASSERT_GE(fd, 0);
    auto send = [&] {
      board.send_to(word_datagram(next, c.words), receiver);
      next += static_cast<std::uint32_t>(c.words);
    };
    auto all_taken = [&] {
      return eventually([&] {
        for (const auto& m : data_rx->drain()) stream.take(m);
        return stream.started && stream.last + 1 == next;
      });
    };
    send();  // the words that follow are checked against this one's
    ASSERT_TRUE(all_taken());
    const std::size_t marks = stream.marks;
    const std::uint32_t drops = kernel_drops(fd);
    ASSERT_TRUE(reader.hold());
    for (int i = 0; i < 3; ++i) send();
    while_dropping(fd, send);
    for (int i = 0; i < 3; ++i) send();
    ASSERT_EQ(kernel_drops(fd), drops + 1);
    reader.release();
    ASSERT_TRUE(all_taken());
    EXPECT_EQ(stream.marks, marks + 1);
  }
  stream.expect_marked();
}
