/*
 * Builds Pelicv3 events word by word and checks the parser against them. Blocks go to the present
 * channels in turn, time follows window labels around a 256-label ring, and masks and shifts come
 * from the extra settings. Each malformed event or setting must fail with a specific error and
 * leave the record emptied. It also checks that prepared settings and a reused record match fresh
 * parses, and that Tesmov2 yields the same record inside a wrapper.
 */
#include <gtest/gtest.h>

#include <limits>

#include "src/acquisition/parsing/pelicv3.hpp"
#include "src/acquisition/parsing/tesmov2.hpp"
#include "tests/acquisition/parsing/builders.hpp"

namespace zoviveve::parsing {
namespace {

using ztest::Bytes;
using ztest::params;
using ztest::Words;

// A Pelicv3 event with the default settings: 3 header words, blocks of
// `samples` + 1 words (header (channel << 9) | (label << 1), samples << 1),
// one trailing word that the parser does not read.
struct PelicBlock {
  std::uint16_t channel;
  std::uint16_t label;
  std::vector<std::uint16_t> samples;
};

// Labels sit one bit up and samples are shifted left by one, because the default n_last_bits drops
// the low bit again. Tests that set n_last_bits 0 therefore see the doubled values.
Words pelic_words(const std::vector<PelicBlock>& blocks) {
  Words w{0xE000, 0x0001, 0x0002};
  for (const auto& b : blocks) {
    w.push_back(static_cast<std::uint16_t>((b.channel << 9) | (b.label << 1)));
    for (auto s : b.samples) w.push_back(static_cast<std::uint16_t>(s << 1));
  }
  w.push_back(0xFFFF);
  return w;
}

Bytes pelic_event(const std::vector<PelicBlock>& blocks) {
  return ztest::to_bytes(pelic_words(blocks));
}

TEST(Pelicv3, TwoChannelsTwoWindows) {
  // Channels 2 and 3 receive no block, so their lists stay empty while still being counted.
  const auto p = params("pelicv3", 4, 256, 3);
  const Bytes bytes = pelic_event(
      {{0, 10, {1, 2, 3}}, {1, 20, {4, 5, 6}}, {0, 11, {7, 8, 9}}, {1, 21, {10, 11, 12}}});
  auto e = parse_into<Pelicv3Event>(bytes, p);
  ASSERT_TRUE(e) << name(e.error());
  ASSERT_EQ(e->channels(), 4u);
  EXPECT_EQ(ztest::nested(e->window_labels),
            (ztest::Nested<std::uint16_t>{{10, 11}, {20, 21}, {}, {}}));
  EXPECT_EQ(ztest::nested(e->data),
            (ztest::Nested<float>{{1, 2, 3, 7, 8, 9}, {4, 5, 6, 10, 11, 12}, {}, {}}));
  // Each channel's labels are one apart, giving offsets 0 and 1; with samples 3 that makes times 0
  // to 5.
  EXPECT_EQ(ztest::nested(e->time),
            (ztest::Nested<std::uint16_t>{
                ztest::times_for({0, 1}, 3), ztest::times_for({0, 1}, 3), {}, {}}));
}

TEST(Pelicv3, BlocksAreAssignedRoundRobinNotByTheirOwnHeader) {
  // Headers say 1, 0, 0, 1; the channels present are {0, 1}, so blocks go
  // 0, 1, 0, 1 in block order, whatever the later headers say.
  const auto p = params("pelicv3", 2, 256, 1);
  auto e = parse_into<Pelicv3Event>(
      pelic_event({{1, 1, {100}}, {0, 2, {200}}, {0, 3, {300}}, {1, 4, {400}}}), p);
  ASSERT_TRUE(e);
  EXPECT_EQ(ztest::nested(e->window_labels), (ztest::Nested<std::uint16_t>{{1, 3}, {2, 4}}));
  EXPECT_EQ(ztest::nested(e->data), (ztest::Nested<float>{{100, 300}, {200, 400}}));
}

TEST(Pelicv3, LabelsWrapAroundTheWindowRing) {
  const auto p = params("pelicv3", 1, 256, 4);
  // Labels 254, 255 and 1 give offsets 0, 1 and 3, since 1 comes after 255 wraps to 0 with windows
  // 256. The times are therefore 0-7 and then 12-15.
  auto e = parse_into<Pelicv3Event>(
      pelic_event({{0, 254, {0, 0, 0, 0}}, {0, 255, {0, 0, 0, 0}}, {0, 1, {0, 0, 0, 0}}}), p);
  ASSERT_TRUE(e);
  EXPECT_EQ(ztest::nested(e->time), (ztest::Nested<std::uint16_t>{ztest::times_for({0, 1, 3}, 4)}));
}

TEST(Pelicv3, MasksAndShiftsUseTheSettings) {
  // Shifts use their low four bits: 25 acts as 9 and 17 as 1, so these
  // settings read the event exactly as the defaults do.
  const Bytes bytes = pelic_event({{1, 5, {0x0FFF, 0x0001}}, {0, 6, {2, 3}}});
  auto plain = parse_into<Pelicv3Event>(bytes, params("pelicv3", 2, 16, 2));
  auto shifted = parse_into<Pelicv3Event>(
      bytes, params("pelicv3", 2, 16, 2, "chan_shift: 25\nn_last_bits: 17"));
  ASSERT_TRUE(plain);
  ASSERT_TRUE(shifted);
  // Equality covers every list, so the reduced shift values change nothing.
  EXPECT_EQ(*plain, *shifted);
  // Round robin: block 0 (header channel 1) goes to channel 0, the first entry.
  EXPECT_EQ(ztest::nested(plain->data), (ztest::Nested<float>{{0x0FFF, 1}, {2, 3}}));

  // A narrower data mask and no shift: raw words & mask.
  auto masked = parse_into<Pelicv3Event>(bytes, params("pelicv3", 2, 16, 2,
                                                       "databitmask: 0xF0\nn_last_bits: 0\n"
                                                       "windmask: 0x1FE"));
  ASSERT_TRUE(masked);
  // Raw 0x1FFE & 0xF0 is 0xF0. The raw words 2, 4 and 6 share no bits with the mask, so the rest
  // are 0.
  EXPECT_EQ(ztest::nested(masked->data), (ztest::Nested<float>{{0xF0, 0}, {0, 0}}));
  // Unshifted labels keep their stored doubling, so labels 5 and 6 read as 10 and 12.
  EXPECT_EQ(ztest::nested(masked->window_labels), (ztest::Nested<std::uint16_t>{{10}, {12}}));
}

TEST(Pelicv3, MoreWindowHeadersGiveMoreValuesPerBlock) {
  // n_window_headers 2, samples 1: blocks of 3 words, two values each (only
  // the first word is a header). 3 + 2 blocks + 1 trailing = 10 words, which
  // also passes the first length test (10 - 4 = 6, a multiple of 2).
  const Words w{0, 0, 0, (0 << 9) | (1 << 1), 2, 4, (1 << 9) | (2 << 1), 6, 8, 0xFFFF};
  auto e = parse_into<Pelicv3Event>(ztest::to_bytes(w),
                                    params("pelicv3", 2, 16, 1, "n_window_headers: 2"));
  ASSERT_TRUE(e) << name(e.error());
  // Raw 2, 4 and 6, 8 shifted down by the default one bit give 1, 2 and 3, 4. Time keeps one entry
  // per label times samples 1.
  EXPECT_EQ(ztest::nested(e->data), (ztest::Nested<float>{{1, 2}, {3, 4}}));
  EXPECT_EQ(ztest::nested(e->time), (ztest::Nested<std::uint16_t>{{0}, {0}}));
}

TEST(Pelicv3, Failures) {
  constexpr auto kMax = std::numeric_limits<std::uint64_t>::max();
  // 3 headers, two 5-word blocks and the trailing word.
  const Bytes ok14 = pelic_event({{0, 0, {1, 2, 3, 4}}, {1, 0, {1, 2, 3, 4}}});  // 14 words
  Bytes fifteen = ok14;
  // One extra word makes 15 words, leaving 11 after the headers and the trailing word, which is
  // not a multiple of the 5-word block.
  fifteen.insert(fifteen.end(), {0, 0});
  // Channel 2 fails with channels 2, so valid header channels must be below the count. samples
  // kMax overflows the block length samples + 1, and samples 0 with n_window_headers 0 gives
  // length 0. Headers or footers at the 64-bit maximum must fail by length, not wrap around.
  // n_window_headers 2 makes 6-word blocks, and the 10 words left do not divide into them.
  const std::vector<ztest::ParseCase> cases = {
      {"no bytes", {}, params("pelicv3", 2, 16, 4), ParsingError::MissingData},
      {"one byte", {0}, params("pelicv3", 2, 16, 4), ParsingError::UnexpectedLength},
      {"two bytes",
       {0, 0},
       params("pelicv3", 2, 16, 0, "n_event_headers: 0"),
       ParsingError::UnexpectedLength},
      {"odd count", Bytes(ok14.begin(), ok14.end() - 1), params("pelicv3", 2, 16, 4),
       ParsingError::UnexpectedLength},
      {"14 words", ok14, params("pelicv3", 2, 16, 4), std::nullopt},
      {"15 words", fifteen, params("pelicv3", 2, 16, 4), ParsingError::UnexpectedLength},
      {"headers only", ztest::to_bytes({0, 0, 0}), params("pelicv3", 2, 16, 4),
       ParsingError::UnexpectedLength},
      {"channel equal to channels", pelic_event({{2, 0, {1}}}), params("pelicv3", 2, 16, 1),
       ParsingError::InvalidChannel},
      {"samples + 1 overflows", ok14, params("pelicv3", 2, 16, kMax),
       ParsingError::InvalidParameters},
      {"block length 0", ztest::to_bytes({0, 0, 0, 0, 0}),
       params("pelicv3", 2, 16, 0, "n_window_headers: 0"), ParsingError::InvalidParameters},
      {"n_footers 0 reaches past the end", ok14, params("pelicv3", 2, 16, 4, "n_footers: 0"),
       ParsingError::UnexpectedLength},
      {"n_footers beyond the event", ok14,
       params("pelicv3", 2, 16, 4, "n_footers: 18446744073709551615"),
       ParsingError::UnexpectedLength},
      {"n_event_headers at the maximum", ok14,
       params("pelicv3", 2, 16, 4, "n_event_headers: 18446744073709551615"),
       ParsingError::UnexpectedLength},
      {"region not whole blocks", ok14, params("pelicv3", 2, 16, 4, "n_window_headers: 2"),
       ParsingError::UnexpectedLength},
      {"absurd channel count", ok14, params("pelicv3", kMax, 16, 4),
       ParsingError::InvalidParameters},
  };
  ztest::check_parse_cases<Pelicv3Event>(cases);
}

TEST(Pelicv3, NoChannelsMeansNoBlocksAssigned) {
  // channels 0: no channel entry, so nothing is assigned (no division by zero).
  auto e = parse_into<Pelicv3Event>(pelic_event({{0, 0, {1}}, {1, 0, {2}}}),
                                    params("pelicv3", 0, 16, 1));
  ASSERT_TRUE(e);
  EXPECT_EQ(e->channels(), 0u);
  EXPECT_TRUE(e->data.values().empty());
}

// Parses big, then small, then big again into one record, with settings prepared once by
// ParamsCache::from. Each result must equal a fresh parse, so nothing from the larger event may
// survive into the smaller one.
TEST(Pelicv3, PreparedSettingsAndReusedRecordsGiveTheSameResult) {
  const auto p = params("pelicv3", 2, 256, 2);
  const Bytes big = pelic_event({{0, 1, {1, 2}}, {1, 1, {3, 4}}, {0, 2, {5, 6}}, {1, 2, {7, 8}}});
  const Bytes small = pelic_event({{1, 9, {9, 9}}});
  auto settings = pelicv3::ParamsCache::from(p);
  ASSERT_TRUE(settings);
  Pelicv3Event reused;
  ASSERT_TRUE(parse_into(big, *settings, reused));
  ASSERT_TRUE(parse_into(small, *settings, reused));
  EXPECT_EQ(reused, *parse_into<Pelicv3Event>(small, p));
  ASSERT_TRUE(parse_into(big, *settings, reused));
  EXPECT_EQ(reused, *parse_into<Pelicv3Event>(big, p));
}

TEST(Tesmov2, WrapsThePelicv3Record) {
  // n_last_bits 0 keeps the doubled sample words, so the data reads 2, 4 and 6, 8.
  const auto p = params("tesmov2", 2, 256, 2, "n_last_bits: 0");
  const Bytes bytes = pelic_event({{0, 1, {1, 2}}, {1, 1, {3, 4}}});
  auto t = parse_into<Tesmov2Event>(bytes, p);
  auto pe = parse_into<Pelicv3Event>(bytes, p);
  ASSERT_TRUE(t);
  ASSERT_TRUE(pe);
  EXPECT_EQ(t->event, *pe);
  EXPECT_EQ(ztest::nested(lists(*t).data), (ztest::Nested<float>{{2, 4}, {6, 8}}));
  EXPECT_EQ(parse_into<Tesmov2Event>(Bytes{}, p).error(), ParsingError::MissingData);
  EXPECT_EQ(parse_into<Tesmov2Event>(pelic_event({{3, 0, {1, 1}}}), p).error(),
            ParsingError::InvalidChannel);
  // A bad channel in the second block also fails. So later headers are checked against channels,
  // even though blocks are placed in turn.
  EXPECT_EQ(parse_into<Tesmov2Event>(pelic_event({{0, 0, {1, 1}}, {2, 0, {1, 1}}}), p).error(),
            ParsingError::InvalidChannel);
}

}  // namespace
}  // namespace zoviveve::parsing
