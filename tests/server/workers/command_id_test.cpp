/*
 * Checks the bounded map that keeps answers by id, the command id counter, and how ids are written
 * into commands and read back from answers. The map holds at most its capacity of keys and drops
 * the least recently inserted one; ids run from 1 to 65535 and then start again at 1.
 */
#include <gtest/gtest.h>

#include <string>

#include "src/server/workers/bounded_map.hpp"
#include "src/server/workers/command_id.hpp"

using namespace zodazive_zu::workers::answers;

TEST(BoundedHashMap, KeepsTheMostRecentlyInsertedKeys) {
  struct Case {
    const char* name;
    bool refresh_first;      // insert id 0 again before the 129th id
    std::uint16_t evicted;   // the id that is gone afterwards
    std::uint16_t survivor;  // an early id that stays
  };
  const Case cases[] = {
      {"129 ids: the first is evicted", false, 0, 1},
      {"first refreshed: the second is evicted", true, 1, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    BoundedHashMap<std::uint16_t, std::string> map(128);
    for (std::uint16_t id = 0; id < 128; ++id) map.insert(id, "v" + std::to_string(id));
    // Inserting id 0 again makes it the newest, so id 1 becomes the oldest and is the one evicted
    // when 128 arrives.
    if (c.refresh_first) map.insert(0, "again");
    map.insert(128, "v128");
    EXPECT_EQ(map.size(), 128u);
    EXPECT_FALSE(map.contains(c.evicted));
    EXPECT_TRUE(map.contains(c.survivor));
    EXPECT_TRUE(map.contains(128));
    // order() lists keys newest first.
    EXPECT_EQ(map.order().front(), 128);
    EXPECT_EQ(map.order().size(), 128u);
    if (c.refresh_first) {
      EXPECT_EQ(map.take(0), "again");
    }
  }
}

TEST(BoundedHashMap, TakeRemoveAndClear) {
  BoundedHashMap<std::uint16_t, std::string> map(2);
  map.insert(5, "a");
  map.insert(5, "b");  // replaces, no eviction
  map.insert(6, "c");
  EXPECT_EQ(map.size(), 2u);
  EXPECT_EQ(map.take(5), "b");
  EXPECT_EQ(map.take(5), std::nullopt);
  map.remove(42);  // absent: nothing happens
  map.clear();
  EXPECT_EQ(map.size(), 0u);
  EXPECT_TRUE(map.order().empty());
  EXPECT_EQ(map.capacity(), 2u);
}

TEST(CommandId, RunsFromOneAndSkipsZeroOnWrap) {
  std::atomic<std::uint16_t> counter{1};
  EXPECT_EQ(next_command_id(counter), 1);
  EXPECT_EQ(next_command_id(counter), 2);
  // From 65534 the counter hands out 65534 and 65535, then wraps past zero straight to 1.
  counter = 65534;
  EXPECT_EQ(next_command_id(counter), 65534);
  EXPECT_EQ(next_command_id(counter), 65535);
  EXPECT_EQ(next_command_id(counter), 1);
  EXPECT_EQ(next_command_id(counter), 2);
}

TEST(CommandId, ProcessWideSequenceNeverHandsOutZero) {
  std::uint16_t previous = next_command_id();
  // 70000 calls pass 65535 at least once, so the wrap is exercised whatever value earlier tests
  // left.
  for (int i = 0; i < 70000; ++i) {
    const std::uint16_t id = next_command_id();
    ASSERT_NE(id, 0);
    ASSERT_EQ(id, previous == 65535 ? 1 : previous + 1);
    previous = id;
  }
}

TEST(CommandId, TaggingCommandsAndFilingAnswers) {
  struct CommandCase {
    std::vector<std::uint8_t> command;
    std::vector<std::uint8_t> written;
    std::uint16_t awaited;
  };
  const CommandCase commands[] = {
      {{0xAD, 0x00, 0x00, 0x00}, {0xAD, 0x00, 0x12, 0x34}, 0x1234},
      {{0xAD, 0x07, 0xFF, 0xFF, 0x99}, {0xAD, 0x07, 0x12, 0x34, 0x99}, 0x1234},
      {{0xAD, 0x00, 0x00}, {0xAD, 0x00, 0x00}, 0},
      {{0x01, 0x00, 0x00, 0x00}, {0x01, 0x00, 0x00, 0x00}, 0},
  };
  // Each case is copied because tag_command rewrites the command in place. A command starting with
  // 0xAD and at least four bytes long gets the id in bytes 2 and 3, high byte first, and the id is
  // returned; a three-byte command or one with another first byte stays unchanged and gives 0.
  for (auto c : commands) {
    EXPECT_EQ(tag_command(c.command, 0x1234), c.awaited);
    EXPECT_EQ(c.command, c.written);
  }
  struct AnswerCase {
    std::vector<std::uint8_t> answer;
    std::uint16_t id;
  };
  const AnswerCase answers[] = {
      {{0xAD, 0x01, 0x02, 0x03, 0x12, 0x34, 0xFA, 0xCE}, 0x1234},
      {{0xAD, 0x01, 0x02, 0x03, 0x12}, 0},
      {{0x00, 0x00, 0x00, 0x00, 0x12, 0x34}, 0},
  };
  // answer_id reads the id from bytes 4 and 5 of a 0xAD answer; a five-byte answer or one starting
  // with another byte gives 0.
  for (const auto& c : answers) EXPECT_EQ(answer_id(c.answer), c.id);
}
