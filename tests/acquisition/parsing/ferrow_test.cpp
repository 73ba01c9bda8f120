/*
 * Builds Ferrow events from chip sections and checks how the parser places them. A block's channel
 * is its chip's first channel plus the channel in its header, and each chip owns channels /
 * num_chips channels. It also checks masks and shifts from the extra settings, and that sections
 * holding only headers are skipped. Finally it checks which error each malformed event or setting
 * gives, leaving the record without channels.
 */
#include <gtest/gtest.h>

#include <limits>

#include "src/acquisition/parsing/ferrow.hpp"
#include "tests/acquisition/parsing/builders.hpp"

namespace zoviveve::parsing {
namespace {

using ztest::Bytes;
using ztest::params;
using ztest::Words;

// A Ferrow event with the default settings: chip sections (header words
// chip << 12, 0x0001, 0x0002, then blocks of header (channel << 8) | label and
// the samples) separated by 0xFFFF, then one final word.
struct FerrowBlock {
  std::uint16_t channel;  // within the chip
  std::uint16_t label;
  std::vector<std::uint16_t> samples;
};
struct FerrowChip {
  std::uint16_t chip;
  std::vector<FerrowBlock> blocks;
};

// Separators go only between sections. The chip number is shifted into the top four bits, so chips
// above 15 are cut off by the 16-bit cast.
Words ferrow_words(const std::vector<FerrowChip>& chips) {
  Words w;
  for (std::size_t i = 0; i < chips.size(); ++i) {
    if (i > 0) w.push_back(0xFFFF);
    w.insert(w.end(), {static_cast<std::uint16_t>(chips[i].chip << 12), 0x0001, 0x0002});
    for (const auto& b : chips[i].blocks) {
      w.push_back(static_cast<std::uint16_t>((b.channel << 8) | b.label));
      w.insert(w.end(), b.samples.begin(), b.samples.end());
    }
  }
  w.push_back(0xFFFF);  // final word, not read
  return w;
}

TEST(Ferrow, ChipSectionsMapToChannelRanges) {
  // channels 8, two chips: chip 1's channels start at 8 / 2 = 4. 28 words.
  const Words words = ferrow_words({{0, {{0, 10, {1, 2, 3, 4}}, {3, 11, {5, 6, 7, 8}}}},
                                    {1, {{1, 12, {9, 10, 11, 12}}, {2, 13, {13, 14, 15, 16}}}}});
  // Each section is 3 headers plus two 5-word blocks, 13 words. Two sections, one separator and
  // the final word make 28.
  ASSERT_EQ(words.size(), 28u);
  auto e = parse_into<FerrowEvent>(ztest::to_bytes(words), params("ferrow_tesmo", 8, 256, 4));
  ASSERT_TRUE(e) << name(e.error());
  EXPECT_EQ(ztest::nested(e->window_labels),
            (ztest::Nested<std::uint16_t>{{10}, {}, {}, {11}, {}, {12}, {13}, {}}));
  EXPECT_EQ(ztest::nested(e->data),
            (ztest::Nested<float>{
                {1, 2, 3, 4}, {}, {}, {5, 6, 7, 8}, {}, {9, 10, 11, 12}, {13, 14, 15, 16}, {}}));
  // Channel 5 holds one label, so its time list is that label's 4 samples.
  EXPECT_EQ(e->time.size(5), 4u);
}

TEST(Ferrow, ChannelsAcrossChipsAndWindows) {
  // num_chips 4 with 8 channels: 2 channels per chip; chip 3 holds channels 6 and 7.
  const Words words = ferrow_words({{3, {{1, 1, {1}}, {0, 2, {2}}, {1, 2, {3}}}}});
  // Blocks here are 2 words (header plus samples 1). With windows 4, labels 1 and 2 give channel 7
  // the times 0 and 1.
  auto e = parse_into<FerrowEvent>(ztest::to_bytes(words),
                                   params("ferrow_pelic", 8, 4, 1, "num_chips: 4"));
  ASSERT_TRUE(e) << name(e.error());
  EXPECT_EQ(ztest::nested(e->window_labels)[6], (std::vector<std::uint16_t>{2}));
  EXPECT_EQ(ztest::nested(e->window_labels)[7], (std::vector<std::uint16_t>{1, 2}));
  EXPECT_EQ(ztest::nested(e->data)[7], (std::vector<float>{1, 3}));
  EXPECT_EQ(ztest::nested(e->time)[7], (std::vector<std::uint16_t>{0, 1}));
}

TEST(Ferrow, MasksApplyWithoutShifting) {
  // Header 0x72AB: channel (0x200 >> 8) = 2, label 0xAB; sample 0x7ABC & 0xFFF.
  const Words words{0x0000, 1, 2, 0x72AB, 0x7ABC, 0xFFFF};
  auto e = parse_into<FerrowEvent>(ztest::to_bytes(words), params("ferrow_tesmo", 8, 256, 1));
  ASSERT_TRUE(e) << name(e.error());
  EXPECT_EQ(ztest::nested(e->window_labels)[2], (std::vector<std::uint16_t>{0xAB}));
  EXPECT_EQ(ztest::nested(e->data)[2], (std::vector<float>{0xABC}));
  // windmask 0xF0 keeps only the high nibble of label 0xAB, giving 0xA0. The 0x200 channel bits
  // shifted by 9 give channel 1.
  auto shifted = parse_into<FerrowEvent>(
      ztest::to_bytes(words), params("ferrow_tesmo", 8, 256, 1, "chan_shift: 25\nwindmask: 0xF0"));
  ASSERT_TRUE(shifted);  // chan_shift 25 acts as 9: channel 1
  EXPECT_EQ(ztest::nested(shifted->window_labels)[1], (std::vector<std::uint16_t>{0xA0}));
}

TEST(Ferrow, SectionsOfOnlyHeadersAreSkipped) {
  // Section 0 has no blocks; section 1 (chip 1) one block.
  const Words words{0x0000, 1, 2, 0xFFFF, 0x1000, 1, 2, 0x0105, 9, 0xFFFF};
  // With channels 4 and the default two chips, chip 1 starts at channel 2, so header channel 1
  // lands in channel 3.
  auto e = parse_into<FerrowEvent>(ztest::to_bytes(words), params("ferrow_tesmo", 4, 256, 1));
  ASSERT_TRUE(e) << name(e.error());
  EXPECT_EQ(ztest::nested(e->data), (ztest::Nested<float>{{}, {}, {}, {9}}));
}

TEST(Ferrow, Failures) {
  constexpr auto kMax = std::numeric_limits<std::uint64_t>::max();
  const Bytes ok = ztest::to_bytes(ferrow_words({{0, {{0, 1, {1, 2}}}}}));
  // A doubled 0xFFFF makes an empty section. {0, 1, 0} leaves a 2-word section under its 3
  // headers, and {0, 1, 2, 1, 5, 0} leaves 2 words against 3-word blocks. Chip 2 with channels 4
  // starts at channel 4, past the acquisition; with num_chips 1 and channels 1, in-chip channel 1
  // is out of range. Zero chips, zero or overflowing block lengths and a maximal channel count are
  // rejected as parameters.
  const std::vector<ztest::ParseCase> cases = {
      {"no bytes", {}, params("ferrow_tesmo", 4, 8, 2), ParsingError::MissingData},
      {"odd count", {0, 0, 0}, params("ferrow_tesmo", 4, 8, 2), ParsingError::UnexpectedLength},
      {"empty section between stop words", ztest::to_bytes({0, 1, 2, 0xFFFF, 0xFFFF, 0, 1, 2, 0}),
       params("ferrow_tesmo", 4, 8, 2), ParsingError::UnexpectedLength},
      {"section shorter than its headers", ztest::to_bytes({0, 1, 0}),
       params("ferrow_tesmo", 4, 8, 2), ParsingError::UnexpectedLength},
      {"section not whole blocks", ztest::to_bytes({0, 1, 2, 0x0001, 5, 0}),
       params("ferrow_tesmo", 4, 8, 2), ParsingError::UnexpectedLength},
      {"channel beyond the acquisition", ztest::to_bytes(ferrow_words({{2, {{0, 1, {1, 2}}}}})),
       params("ferrow_tesmo", 4, 8, 2), ParsingError::InvalidChannel},
      {"channel within chip beyond", ztest::to_bytes(ferrow_words({{0, {{1, 1, {1, 2}}}}})),
       params("ferrow_tesmo", 1, 8, 2, "num_chips: 1"), ParsingError::InvalidChannel},
      {"num_chips 0", ok, params("ferrow_tesmo", 4, 8, 2, "num_chips: 0"),
       ParsingError::InvalidParameters},
      {"block length 0", ok, params("ferrow_tesmo", 4, 8, 0, "n_window_headers: 0"),
       ParsingError::InvalidParameters},
      {"block length overflows", ok, params("ferrow_tesmo", 4, 8, kMax, "n_window_headers: 1"),
       ParsingError::InvalidParameters},
      {"absurd channel count", ok, params("ferrow_tesmo", kMax, 8, 2),
       ParsingError::InvalidParameters},
  };
  // Each case runs into a two-channel record, with no family-specific check. In the event below,
  // the words before the first 0xFFFF form an empty section, and 0x0001, 5, 6 is one 3-word block.
  ztest::check_parse_cases<FerrowEvent>(cases);
  // n_chip_headers 0: an empty section is no longer too short and is skipped.
  EXPECT_TRUE(parse_into<FerrowEvent>(ztest::to_bytes({0xFFFF, 0x0001, 5, 6, 0}),
                                      params("ferrow_tesmo", 4, 8, 2, "n_chip_headers: 0")));
}

}  // namespace
}  // namespace zoviveve::parsing
