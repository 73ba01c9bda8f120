// The readers of successive connections in line for the data channel: each
// connection's stream, led by its mark, follows the last bytes of the readers
// before it, however late they come; what waits is bounded, never lost once
// taken, and a wait at its bound cuts off the readers it waits for.
#include "src/server/workers/reader_line.hpp"

#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

using namespace zodazive_zu::workers;

namespace {

// The channel's messages as text: "M" for a new connection's mark, "G" for a
// gap mark, the first byte's value for bytes.
std::vector<std::string> taken(const DataReceiver& rx) {
  std::vector<std::string> out;
  for (auto& m : rx.drain()) {
    if (const auto mark = mark_of(m)) {
      out.emplace_back(*mark == Mark::NewConnection ? "M" : "G");
    } else {
      out.push_back(std::to_string(std::get<Bytes>(m).at(0)));
    }
  }
  return out;
}

Bytes bytes(std::uint8_t value, std::size_t size = 1) { return Bytes(size, value); }

using Strings = std::vector<std::string>;

}  // namespace

// The first connection's mark goes out as it joins; a later connection's
// mark and held bytes follow once every reader before it has ended, also
// when one of those ended first (a reader aborted while it waited). The
// turn whose turn has come sends straight on.
TEST(ReaderLine, EachConnectionsStreamFollowsTheLastBytesOfTheReadersBeforeIt) {
  auto [tx, rx] = data_channel();
  const ReaderLine line(tx);
  std::optional<ReaderTurn> first(line.join());
  ASSERT_TRUE(first->send(bytes(1)));
  std::optional<ReaderTurn> second(line.join());
  std::optional<ReaderTurn> third(line.join());
  ASSERT_TRUE(second->send(bytes(2)));
  ASSERT_TRUE(third->send(bytes(3)));
  second.reset();  // ended while the first still reads
  ASSERT_TRUE(first->send(bytes(1)));
  EXPECT_EQ(taken(rx), (Strings{"M", "1", "1"}));

  first.reset();
  EXPECT_EQ(taken(rx), (Strings{"M", "2", "M", "3"}));
  ASSERT_TRUE(third->send(bytes(3)));
  EXPECT_EQ(taken(rx), (Strings{"3"}));

  // Once the line is empty, the next connection's mark goes out at once.
  third.reset();
  std::optional<ReaderTurn> fourth(line.join());
  EXPECT_EQ(taken(rx), (Strings{"M"}));
}

// What the waiting turns hold together is bounded. A turn whose send would
// take the wait past its bound has waited long enough: every reader before it
// is cut off, and its turn comes at once, behind the marks and held bytes of
// those before it; nothing that waited is lost. A cut-off reader's later
// sends are refused as Full and give the message back, and `cut` tells its
// reader why (it counts them). The line then holds as much as before.
TEST(ReaderLine, AWaitAtItsBoundCutsOffTheReadersBeforeIt) {
  constexpr std::size_t SIZE = 1000;
  const std::size_t weight = message_bytes(DataMessage(bytes(0, SIZE)));
  auto [tx, rx] = data_channel(8 * weight);
  const ReaderLine line(tx, 2 * weight);
  std::optional<ReaderTurn> first(line.join());
  std::optional<ReaderTurn> second(line.join());
  ReaderTurn third = line.join();
  ASSERT_TRUE(first->send(bytes(1, SIZE)));
  ASSERT_TRUE(second->send(bytes(2, SIZE)));
  ASSERT_TRUE(third.send(mark_message(Mark::Gap)));  // a mark weighs nothing
  ASSERT_TRUE(third.send(bytes(3, SIZE)));
  EXPECT_EQ(taken(rx), (Strings{"M", "1"}));
  EXPECT_TRUE(third.waiting());

  ASSERT_TRUE(third.send(bytes(4, SIZE))) << "the wait at its bound refused the new bytes";
  EXPECT_FALSE(third.waiting());
  EXPECT_EQ(taken(rx), (Strings{"M", "2", "M", "G", "3", "4"}));
  for (auto* cut : {&*first, &*second}) {
    EXPECT_TRUE(cut->cut());
    auto refused = cut->send(bytes(9, SIZE));
    ASSERT_FALSE(refused) << "a cut-off reader's bytes followed the new connection's mark";
    EXPECT_EQ(refused.error().kind, zodazive_zu::runtime::SendError<DataMessage>::Kind::Full);
    EXPECT_EQ(std::get<Bytes>(refused.error().value), bytes(9, SIZE));
    EXPECT_FALSE(cut->send(mark_message(Mark::Gap)));
  }
  EXPECT_FALSE(third.cut());
  first.reset();
  second.reset();
  ASSERT_TRUE(third.send(bytes(5, SIZE)));
  EXPECT_EQ(taken(rx), (Strings{"5"}));

  // The held weight was given back: a later connection waits as long as before.
  ReaderTurn fourth = line.join();
  ASSERT_TRUE(fourth.send(bytes(6, SIZE)));
  ASSERT_TRUE(fourth.send(bytes(6, SIZE)));
  EXPECT_TRUE(fourth.waiting());
  EXPECT_FALSE(third.cut());
}

// When a turn comes, everything it held goes into the channel even when the
// channel is at its own bound: nothing taken is lost.
TEST(ReaderLine, NothingHeldIsLostWhenTheTurnComesToAFullChannel) {
  constexpr std::size_t SIZE = 1000;
  const std::size_t weight = message_bytes(DataMessage(bytes(0, SIZE)));
  auto [tx, rx] = data_channel(2 * weight);
  const ReaderLine line(tx);  // holds as much as the channel's bound
  std::optional<ReaderTurn> first(line.join());
  const ReaderTurn second = line.join();
  ASSERT_TRUE(second.send(bytes(2, SIZE)));
  ASSERT_TRUE(second.send(bytes(2, SIZE)));
  // The channel fills up with the first reader's bytes meanwhile.
  ASSERT_TRUE(first->send(bytes(1, SIZE)));
  ASSERT_TRUE(first->send(bytes(1, SIZE)));
  auto full = first->send(bytes(1, SIZE));
  ASSERT_FALSE(full);
  EXPECT_EQ(full.error().kind, zodazive_zu::runtime::SendError<DataMessage>::Kind::Full);
  EXPECT_FALSE(first->cut()) << "the channel refused it, not the line";
  first.reset();
  EXPECT_FALSE(second.waiting());
  EXPECT_EQ(taken(rx), (Strings{"M", "1", "1", "M", "2", "2"}));
}

// A waiting turn whose channel has lost its receiver fails its sends as
// Disconnected, as the channel would, so its reader ends.
TEST(ReaderLine, AWaitingTurnSeesTheChannelGone) {
  std::optional<DataReceiver> rx;
  auto [tx, receiver] = data_channel();
  rx.emplace(std::move(receiver));
  const ReaderLine line(tx);
  const ReaderTurn first = line.join();
  const ReaderTurn second = line.join();
  rx.reset();
  EXPECT_TRUE(second.is_disconnected());
  auto sent = second.send(bytes(2));
  ASSERT_FALSE(sent);
  EXPECT_EQ(sent.error().kind, zodazive_zu::runtime::SendError<DataMessage>::Kind::Disconnected);
}

// A reader given the channel's sender alone has the channel to itself: no
// mark, its bytes straight on.
TEST(ReaderLine, ATurnOfItsOwnSendsStraightOnWithoutAMark) {
  auto [tx, rx] = data_channel();
  const ReaderTurn alone(tx);
  ASSERT_TRUE(alone.send(bytes(5)));
  EXPECT_EQ(taken(rx), (Strings{"5"}));
}
