/*
 * Tests the Zintrav1 parser on events built word by word. Each group has seven header words led by
 * the group number, four blocks of label, channel and samples, and two footer words, and the event
 * ends with two trailing words. A block's channel index is four times its group number plus its
 * channel word. Each block adds one label, its samples and a time ramp from 0 to that channel. The
 * cases cover how groups spread over channels, which total lengths are accepted, and which inputs
 * and settings fail.
 */
#include <gtest/gtest.h>

#include <limits>

#include "src/acquisition/parsing/zintrav1.hpp"
#include "tests/acquisition/parsing/builders.hpp"

namespace zoviveve::parsing {
namespace {

using ztest::Bytes;
using ztest::params;
using ztest::Words;

// A Zintrav1 event with the default settings: groups of 7 header words
// (group number first), four blocks (label, channel in group, samples), two
// footer words; then two trailing words.
struct ZintraBlock {
  std::uint16_t label;
  std::uint16_t channel;
  std::vector<std::uint16_t> samples;
};
struct ZintraGroup {
  std::uint16_t number;
  std::vector<ZintraBlock> blocks;  // four
};

Words zintra_words(const std::vector<ZintraGroup>& groups) {
  Words w;
  for (const auto& g : groups) {
    w.insert(w.end(), {g.number, 0xA1, 0xA2, 0xA3, 0xA4, 0xA5, 0xA6});
    for (const auto& b : g.blocks) {
      w.insert(w.end(), {b.label, b.channel});
      w.insert(w.end(), b.samples.begin(), b.samples.end());
    }
    w.insert(w.end(), {0xF1, 0xF2});
  }
  w.insert(w.end(), {0xE1, 0xE2});
  return w;
}

// Four blocks with channel words 0 to 3 share one label. Sample n of block k is 60000 + 100 *
// number + 10 * k + n, so each value shows its group, block and position.
ZintraGroup group(std::uint16_t number, std::uint16_t label, std::uint16_t samples) {
  ZintraGroup g{number, {}};
  for (std::uint16_t k = 0; k < 4; ++k) {
    std::vector<std::uint16_t> s;
    for (std::uint16_t n = 0; n < samples; ++n)
      s.push_back(static_cast<std::uint16_t>(60000 + number * 100 + k * 10 + n));
    g.blocks.push_back({label, k, s});
  }
  return g;
}

TEST(Zintrav1, GroupsFillFourChannelsEach) {
  const Words words = zintra_words({group(0, 7, 4), group(1, 9, 4)});
  auto e = parse_into<Zintrav1Event>(ztest::to_bytes(words), params("zintra", 8, 16, 4));
  ASSERT_TRUE(e) << name(e.error());
  ASSERT_EQ(e->channels(), 8u);
  EXPECT_EQ(ztest::nested(e->window_labels),
            (ztest::Nested<std::uint16_t>{{7}, {7}, {7}, {7}, {9}, {9}, {9}, {9}}));
  // Channel 5 is group 1, block 1: its samples start at 60000 + 100 + 10 = 60110, and its time
  // restarts at 0.
  EXPECT_EQ(ztest::nested(e->data)[5], (std::vector<float>{60110, 60111, 60112, 60113}));
  EXPECT_EQ(ztest::nested(e->time)[5], (std::vector<std::uint16_t>{0, 1, 2, 3}));
}

TEST(Zintrav1, GroupNumberTimesFourPlusChannel) {
  ZintraGroup g = group(2, 1, 4);
  g.blocks[0].channel = 3;  // 4 * 2 + 3 = 11
  g.blocks[1].label = 2;
  auto e =
      parse_into<Zintrav1Event>(ztest::to_bytes(zintra_words({g})), params("zintra", 12, 16, 4));
  ASSERT_TRUE(e) << name(e.error());
  // Blocks 0 and 3 of group 2 both name channel 11, so it holds two labels and 2 * 4 samples.
  // Channel 8, which block 0 would have filled, stays empty.
  EXPECT_EQ(ztest::nested(e->window_labels)[11], (std::vector<std::uint16_t>{1, 1}));
  EXPECT_EQ(e->data.size(11), 8u);
  EXPECT_EQ(e->window_labels.size(8), 0u);
}

TEST(Zintrav1, EventLengths) {
  // G = 33 with samples 4. 35 words: one group and two trailing words. 33
  // words: the group loses its two unread footer words. 36: a 1-word group.
  const Words full = zintra_words({group(0, 1, 4)});
  ASSERT_EQ(full.size(), 35u);
  struct Case {
    std::size_t words;
    bool ok;
  };
  for (const auto& c :
       std::vector<Case>{{35, true}, {33, true}, {36, false}, {32, false}, {34, true}}) {
    SCOPED_TRACE(c.words);
    Words w = full;
    // resize trims the 35-word event or pads it with zero words.
    w.resize(c.words, 0);
    auto r = parse_into<Zintrav1Event>(ztest::to_bytes(w), params("zintra", 4, 16, 4));
    EXPECT_EQ(r.has_value(), c.ok);
    if (!c.ok) {
      EXPECT_EQ(r.error(), ParsingError::UnexpectedLength);
    }
  }
}

TEST(Zintrav1, Failures) {
  constexpr auto kMax = std::numeric_limits<std::uint64_t>::max();
  const Bytes ok = ztest::to_bytes(zintra_words({group(0, 1, 4)}));
  // Group 1 maps to channels 4 to 7, outside the 4 configured, so the second group fails even
  // though the first is valid.
  const Bytes second_bad = ztest::to_bytes(zintra_words({group(0, 1, 4), group(1, 1, 4)}));
  ZintraGroup edge = group(0, 1, 4);
  edge.blocks[3].channel = 4;  // channel 4 of 4; the others are 0, 1, 2
  const Bytes edge_bad = ztest::to_bytes(zintra_words({edge}));
  // Here empty input is a length error rather than MissingData. A block length of 0 is a parameter
  // error, while a 1-word block or a 5-word block holding 4 samples does not fit the data. Samples
  // of kMax / 2 overflow the group length.
  const std::vector<ztest::ParseCase> cases = {
      {"no bytes", {}, params("zintra", 4, 16, 4), ParsingError::UnexpectedLength},
      {"odd count", Bytes(ok.begin(), ok.end() - 1), params("zintra", 4, 16, 4),
       ParsingError::UnexpectedLength},
      {"shorter than one group", Bytes(ok.begin(), ok.begin() + 64), params("zintra", 4, 16, 4),
       ParsingError::UnexpectedLength},
      {"group number beyond channels", second_bad, params("zintra", 4, 16, 4),
       ParsingError::InvalidChannel},
      {"channel equal to channels", edge_bad, params("zintra", 4, 16, 4),
       ParsingError::InvalidChannel},
      {"n_footer_words 2 leaves one extra word", ok,
       params("zintra", 4, 16, 4, "n_footer_words: 2"), ParsingError::UnexpectedLength},
      {"block length 0", ok, params("zintra", 4, 16, 0, "n_window_headers: 0"),
       ParsingError::InvalidParameters},
      {"block of one word", ok, params("zintra", 4, 16, 0, "n_window_headers: 1"),
       ParsingError::UnexpectedLength},
      {"block shorter than its samples", ok, params("zintra", 4, 16, 4, "n_window_headers: 1"),
       ParsingError::UnexpectedLength},
      {"group length overflows", ok, params("zintra", 4, 16, kMax / 2),
       ParsingError::InvalidParameters},
      {"absurd channel count", ok, params("zintra", kMax, 16, 4), ParsingError::InvalidParameters},
  };
  ztest::check_parse_cases<Zintrav1Event>(cases);
}

}  // namespace
}  // namespace zoviveve::parsing
