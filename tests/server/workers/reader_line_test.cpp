// The readers of successive connections in line for the data channel: each
// connection's stream, led by its mark, follows the last bytes of the readers
// before it, however late they come; what waits is bounded and never lost
// once taken.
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

// What the waiting turns hold together is bounded: past the bound a send is
// refused as Full and gives the message back (the reader counts and marks
// it, and tells by `waiting` that the wait refused it, not the channel),
// while marks, weighing nothing, are still held. When the turn comes,
// everything held goes into the channel even when the channel is at its own
// bound: nothing taken is lost.
TEST(ReaderLine, WhatWaitsIsBoundedAndNothingHeldIsLostWhenTheTurnComes) {
  constexpr std::size_t SIZE = 1000;
  const std::size_t weight = message_bytes(DataMessage(bytes(0, SIZE)));
  auto [tx, rx] = data_channel(2 * weight);
  const ReaderLine line(tx);  // holds as much as the channel's bound
  std::optional<ReaderTurn> first(line.join());
  ReaderTurn second = line.join();
  ASSERT_TRUE(second.send(bytes(2, SIZE)));
  ASSERT_TRUE(second.send(bytes(2, SIZE)));
  auto refused = second.send(bytes(9, SIZE));
  ASSERT_FALSE(refused);
  EXPECT_TRUE(second.waiting()) << "the refusal is the wait's, not the channel's";
  EXPECT_EQ(refused.error().kind, zodazive_zu::runtime::SendError<DataMessage>::Kind::Full);
  EXPECT_EQ(std::get<Bytes>(refused.error().value), bytes(9, SIZE));
  ASSERT_TRUE(second.send(mark_message(Mark::Gap)));

  // The channel fills up with the first reader's bytes meanwhile.
  ASSERT_TRUE(first->send(bytes(1, SIZE)));
  ASSERT_TRUE(first->send(bytes(1, SIZE)));
  ASSERT_FALSE(first->send(bytes(1, SIZE)));
  EXPECT_FALSE(first->waiting());
  first.reset();
  EXPECT_FALSE(second.waiting());
  EXPECT_EQ(taken(rx), (Strings{"M", "1", "1", "M", "2", "2", "G"}));
  // The held weight is given back: the line holds again as much as before.
  ReaderTurn third = line.join();
  ASSERT_TRUE(third.send(bytes(3, SIZE)));
  ASSERT_TRUE(third.send(bytes(3, SIZE)));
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
