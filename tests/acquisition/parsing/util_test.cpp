/*
 * Tests the shared parsing helpers: byte-to-word conversion, sample masking, time ramps, the
 * ChannelLists container, per-channel time axes and the YAML setting readers. ChannelLists keeps
 * every channel's values in one flat array addressed through an offsets table. set_time_axis
 * appends to such a list from a second list of labels, which several cases build with labels_of.
 * The setting tests fix which YAML scalars count as non-negative integers, as text or as
 * hexadecimal; any other value leaves a setting at the caller's default.
 */
#include <gtest/gtest.h>

#include <limits>
#include <optional>

#include "src/acquisition/parsing/pelicv3.hpp"
#include "src/acquisition/parsing/util.hpp"
#include "tests/acquisition/parsing/builders.hpp"

namespace zoviveve::parsing {
namespace {

using ztest::params;

TEST(ParsingUtil, VecU8ToU16IsBigEndian) {
  // Pairs are big-endian: 0x12, 0x34 become 0x1234, and the Words view yields the same values by
  // index, with size bytes / 2.
  const std::vector<std::uint8_t> bytes{0x12, 0x34, 0xFF, 0x00, 0x00, 0xFF};
  EXPECT_EQ(util::vec_u8_to_u16(bytes), (std::vector<std::uint16_t>{0x1234, 0xFF00, 0x00FF}));
  EXPECT_TRUE(util::vec_u8_to_u16({}).empty());
  const util::Words words(bytes);
  EXPECT_EQ(words.size(), 3u);
  EXPECT_EQ(words[0], 0x1234);
  EXPECT_EQ(words[2], 0x00FF);
}

TEST(ParsingUtil, SampleConversionAndTimeRampsMatchTheScalarRule) {
  std::vector<std::uint8_t> bytes;
  // 42 bytes cover the largest count of 21 words; i * 97 + 13 truncated to 8 bits spreads values
  // over the whole byte range.
  for (unsigned i = 0; i < 2 * 21; ++i) bytes.push_back(static_cast<std::uint8_t>(i * 97 + 13));
  struct Case {
    std::uint16_t mask;
    unsigned shift;
  };
  for (const auto& c : std::vector<Case>{{0xFFFF, 0}, {0x1FFF, 1}, {0x0FF0, 4}, {0x8001, 15}}) {
    for (std::size_t n : {0u, 1u, 7u, 8u, 9u, 16u, 21u}) {
      SCOPED_TRACE(testing::Message() << c.mask << " " << c.shift << " " << n);
      std::vector<float> out(n + 1, -1.0f);
      util::samples_to_float(bytes.data(), n, c.mask, c.shift, out.data());
      for (std::size_t k = 0; k < n; ++k) {
        const unsigned w = (unsigned{bytes[2 * k]} << 8) | bytes[2 * k + 1];
        // Reference rule per word: big-endian value, masked, then shifted right. For example, mask
        // 0x0FF0 with shift 4 keeps bits 4 to 11 as a number from 0 to 255.
        EXPECT_EQ(out[k], static_cast<float>((w & c.mask) >> c.shift));
      }
      EXPECT_EQ(out[n], -1.0f);  // nothing written past n
    }
  }
  std::vector<std::uint16_t> ramp(20, 7);
  // Ramp values wrap at 16 bits: from 65530, k = 6 gives 0 and k = 18 gives 12, while the
  // twentieth element keeps its 7.
  util::fill_ramp(ramp.data(), 19, 65530);
  for (std::size_t k = 0; k < 19; ++k) EXPECT_EQ(ramp[k], static_cast<std::uint16_t>(65530 + k));
  EXPECT_EQ(ramp[19], 7);
}

TEST(ParsingUtil, ChannelListsKeepChannelsContiguous) {
  ChannelLists<float> lists(3);
  EXPECT_EQ(lists.channels(), 3u);
  EXPECT_TRUE(lists.values().empty());
  std::vector<std::size_t> counts{2, 0, 1};
  // The second argument multiplies every count, so counts 2, 0, 1 with factor 2 give lengths 4, 0,
  // 2 and offsets 0, 4, 4, 6, one entry more than there are channels.
  lists.set_lengths(counts, 2);
  EXPECT_EQ(std::vector<std::size_t>(lists.offsets().begin(), lists.offsets().end()),
            (std::vector<std::size_t>{0, 4, 4, 6}));
  for (std::size_t i = 0; i < 6; ++i) lists.values()[i] = static_cast<float>(i);
  EXPECT_EQ(ztest::nested(lists), (ztest::Nested<float>{{0, 1, 2, 3}, {}, {4, 5}}));

  // Growing keeps each list's values in front.
  std::vector<std::size_t> grown{4, 1, 3};
  // Without a factor the counts are taken as lengths, so the lists grow to 4, 1 and 3. Only the
  // new slots, channel 1's first and channel 2's third, are written next.
  lists.set_lengths(grown);
  lists[1][0] = 10;
  lists[2][2] = 11;
  EXPECT_EQ(ztest::nested(lists), (ztest::Nested<float>{{0, 1, 2, 3}, {10}, {4, 5, 11}}));

  lists.reset(2);
  EXPECT_EQ(ztest::nested(lists), (ztest::Nested<float>{{}, {}}));
  EXPECT_EQ(Pelicv3Event::make(5).window_labels.channels(), 5u);
  EXPECT_EQ(Umbrixv1Event::make(2).timing.channels(), 2u);
  EXPECT_EQ(Tesmov2Event::make(3).channels(), 3u);
}

ChannelLists<std::uint16_t> labels_of(const ztest::Nested<std::uint16_t>& nested) {
  ChannelLists<std::uint16_t> out(nested.size());
  std::vector<std::size_t> counts;
  for (const auto& v : nested) counts.push_back(v.size());
  out.set_lengths(counts);
  for (std::size_t c = 0; c < nested.size(); ++c)
    std::copy(nested[c].begin(), nested[c].end(), out[c].begin());
  return out;
}

TEST(ParsingUtil, SetTimeAxisFollowsEachChannelsFirstLabel) {
  struct Case {
    const char* name;
    ztest::Nested<std::uint16_t> labels;
    util::TimeAxis axis;
    ztest::Nested<std::uint16_t> time;
  };
  // Each TimeAxis reads {channels, windows, samples}, and times count from each channel's own
  // first label. Labels 254, 255, 1 with 256 windows give 0, 1 and 1 - 254 + 256 = 3; labels 7, 5
  // with 8 windows give 0 and 6. Windows 65546 acts as 10, so labels 3, 1 give 8, and label lists
  // past channels get no times.
  const std::vector<Case> cases = {
      {"labels after a wrap gain windows",
       {{254, 255, 1}},
       {1, 256, 4},
       {ztest::times_for({0, 1, 3}, 4)}},
      {"each channel has its own first label",
       {{5, 6}, {}, {7, 5}},
       {3, 8, 2},
       {ztest::times_for({0, 1}, 2), {}, ztest::times_for({0, 6}, 2)}},
      {"only the low 16 bits of windows count", {{3, 1}}, {1, 65536 + 10, 1}, {{0, 8}}},
      {"times wrap to 16 bits", {{0, 255}}, {1, 256, 300}, {[] {
         std::vector<std::uint16_t> t;
         for (std::uint32_t r : {0u, 255u})
           for (std::uint32_t n = 0; n < 300; ++n)
             t.push_back(static_cast<std::uint16_t>(r * 300 + n));
         return t;
       }()}},
      {"channels beyond `channels` get no times", {{1}, {2}}, {1, 8, 1}, {{0}, {}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ChannelLists<std::uint16_t> time(c.labels.size());
    ASSERT_TRUE(util::set_time_axis(time, labels_of(c.labels), c.axis));
    EXPECT_EQ(ztest::nested(time), c.time);
  }
  // Wrapped times above 65535 really are reduced.
  ChannelLists<std::uint16_t> time(1);
  ASSERT_TRUE(util::set_time_axis(time, labels_of({{0, 255}}), util::TimeAxis{1, 256, 300}));
  // Index 599 is the last sample of label 255: 255 * 300 + 299 = 76799, which becomes 11263 in 16
  // bits.
  EXPECT_EQ(time[0][300 + 299], static_cast<std::uint16_t>(255 * 300 + 299 - 65536));
}

TEST(ParsingUtil, SetTimeAxisNeedsAListPerChannel) {
  ChannelLists<std::uint16_t> time(1);
  // The axis asks for 2 channels, but labels hold 1 list here and time holds 1 list in the next
  // call, so both fail with MissingData.
  EXPECT_EQ(util::set_time_axis(time, labels_of({{1}}), util::TimeAxis{2, 8, 1}).error(),
            ParsingError::MissingData);
  ChannelLists<std::uint16_t> short_time(1);
  EXPECT_EQ(util::set_time_axis(short_time, labels_of({{1}, {2}}), util::TimeAxis{2, 8, 1}).error(),
            ParsingError::MissingData);
  // A channel without labels does not need a time list.
  ChannelLists<std::uint16_t> one(1);
  EXPECT_TRUE(util::set_time_axis(one, labels_of({{1}, {}}), util::TimeAxis{2, 8, 1}));
  // Existing times are extended, not replaced.
  ChannelLists<std::uint16_t> twice(1);
  ASSERT_TRUE(util::set_time_axis(twice, labels_of({{4, 5}}), util::TimeAxis{1, 8, 1}));
  ASSERT_TRUE(util::set_time_axis(twice, labels_of({{4, 5}}), util::TimeAxis{1, 8, 1}));
  EXPECT_EQ(ztest::nested(twice), (ztest::Nested<std::uint16_t>{{0, 1, 0, 1}}));
}

constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();

TEST(ParsingSettings, OnlyNonNegativeCoreSchemaIntegersCount) {
  struct Case {
    const char* yaml;  // value of key v
    std::optional<std::uint64_t> value;
  };
  // Accepted: decimal with an optional sign (-0 only as zero) and leading zeros, lowercase 0x
  // hexadecimal, 0o octal, values up to 2^64 - 1, and the !!int tag. Rejected: values past 64
  // bits, negatives, floats, quoted, !!str or custom-tagged scalars, 0X, 0b, underscores, null,
  // booleans, empty values and collections.
  const std::vector<Case> cases = {
      {"5", 5},
      {"0", 0},
      {"-0", 0},
      {"+5", 5},
      {"007", 7},
      {"0x10", 16},
      {"0xfF", 255},
      {"0o17", 15},
      {"18446744073709551615", kMax},
      {"0xFFFFFFFFFFFFFFFF", kMax},
      {"!!int 12", 12},
      {"18446744073709551616", std::nullopt},  // beyond 64 bits
      {"0x10000000000000000", std::nullopt},
      {"-1", std::nullopt},
      {"-0x10", std::nullopt},
      {"1.5", std::nullopt},
      {"1e3", std::nullopt},
      {"1.", std::nullopt},
      {".inf", std::nullopt},
      {"\"5\"", std::nullopt},
      {"'5'", std::nullopt},
      {"!!str 5", std::nullopt},
      {"!custom 5", std::nullopt},
      {"0X10", std::nullopt},
      {"0o8", std::nullopt},
      {"0b101", std::nullopt},
      {"0x", std::nullopt},
      {"1_000", std::nullopt},
      {"5a", std::nullopt},
      {"abc", std::nullopt},
      {"true", std::nullopt},
      {"~", std::nullopt},
      {"", std::nullopt},
      {"[1]", std::nullopt},
      {"{a: 1}", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.yaml);
    const YAML::Node extra = YAML::Load(std::string("v: ") + c.yaml);
    EXPECT_EQ(util::non_negative_integer(extra["v"]), c.value);
    // Whenever non_negative_integer yields nothing, setting_u64 returns the default 77.
    EXPECT_EQ(util::setting_u64(extra, "v", 77), c.value.value_or(77));
  }
}

TEST(ParsingSettings, NodesBuiltInCodeReadLikePlainScalars) {
  YAML::Node extra(YAML::NodeType::Map);
  extra["a"] = 5;
  extra["b"] = -3;
  extra["c"] = 1.5;
  extra["d"] = std::string("text");
  EXPECT_EQ(util::setting_u64(extra, "a", 1), 5u);
  EXPECT_EQ(util::setting_u64(extra, "b", 1), 1u);
  EXPECT_EQ(util::setting_u64(extra, "c", 1), 1u);
  EXPECT_EQ(util::setting_u64(extra, "d", 1), 1u);
  EXPECT_EQ(util::setting_u64(extra, "missing", 1), 1u);
  // Not a mapping at all: every setting is its default.
  EXPECT_EQ(util::setting_u64(YAML::Node(), "a", 9), 9u);
  EXPECT_EQ(util::setting_u64(YAML::Load("[1, 2]"), "a", 9), 9u);
  EXPECT_EQ(util::setting_u64(YAML::Load("plain"), "a", 9), 9u);
}

TEST(ParsingSettings, SixteenBitSettingsKeepTheLowBits) {
  // Any accepted integer is cut to its low 16 bits: 0x1ABCD gives 0xABCD, 65536 gives 0 and 2^64 -
  // 1 gives 0xFFFF. A negative value is rejected, so its default stays.
  const YAML::Node extra = YAML::Load("m: 0x1ABCD\nn: 65536\no: 18446744073709551615\nbad: -5");
  EXPECT_EQ(util::setting_u16(extra, "m", 1), 0xABCD);
  EXPECT_EQ(util::setting_u16(extra, "n", 1), 0);
  EXPECT_EQ(util::setting_u16(extra, "o", 1), 0xFFFF);
  EXPECT_EQ(util::setting_u16(extra, "bad", 0x600), 0x600);
}

TEST(ParsingSettings, FamilySettingsFallBackToDefaults) {
  // Through a family's settings record, in reading order.
  auto s = pelicv3::ParamsCache::from(params("pelicv3", 2, 8, 4,
                                             "databitmask: -1\n"
                                             "chanmask: 1.5\n"
                                             "chan_shift: nine\n"
                                             "windmask: 0x101FE\n"
                                             "n_event_headers: \"4\"\n"
                                             "n_window_headers: 2\n"
                                             "n_footers: [1]\n"
                                             "n_last_bits: ~\n"
                                             "unrelated: 5"));
  ASSERT_TRUE(s);
  // Rejected values keep the family defaults: databitmask 0x1FFF, chanmask 0x600, chan_shift 9,
  // n_event_headers 3 (the quoted "4" is text), n_footers 2 and n_last_bits 1. windmask keeps the
  // low 16 bits of 0x101FE.
  EXPECT_EQ(s->databitmask, 0x1FFF);
  EXPECT_EQ(s->chanmask, 0x600);
  EXPECT_EQ(s->chan_shift, 9);
  EXPECT_EQ(s->windmask, 0x1FE);
  EXPECT_EQ(s->n_event_headers, 3u);
  EXPECT_EQ(s->n_window_headers, 2u);
  EXPECT_EQ(s->n_footers, 2u);
  EXPECT_EQ(s->n_last_bits, 1u);
  EXPECT_EQ(s->channels, 2u);
  EXPECT_EQ(s->samples, 4u);
}

TEST(ParsingSettings, TextIsWhatTheCoreSchemaDoesNotResolveOtherwise) {
  struct Case {
    const char* yaml;
    bool text;
  };
  // Text is a string scalar the core schema would not read as an integer, float, boolean or null.
  // Quoting or !!str makes a scalar text, while !!int, empty values and sequences never are.
  const std::vector<Case> cases = {
      {"fa5a", true}, {"FA5A", true},     {"+FA5A", true},   {"1FA5A", true},    {"\"1234\"", true},
      {"'x'", true},  {"!!str 12", true}, {"0x1234z", true}, {"1234", false},    {"0x1234", false},
      {"1e3", false}, {".inf", false},    {".nan", false},   {"true", false},    {"null", false},
      {"~", false},   {"", false},        {"[a]", false},    {"!!int 5", false}, {"-2.5e-3", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.yaml);
    EXPECT_EQ(util::is_text(YAML::Load(std::string("v: ") + c.yaml)["v"]), c.text);
  }
}

TEST(ParsingSettings, HexTextParsing) {
  struct Case {
    const char* text;
    std::optional<std::uint64_t> value;
  };
  // parse_hex takes an optional +, hex digits of either case with any number of leading zeros, and
  // values up to 2^64 - 1. It rejects empty input, a lone +, a 0x prefix, a minus sign, spaces and
  // non-hex letters.
  const std::vector<Case> cases = {
      {"fa5a", 0xFA5A},           {"+FA5A", 0xFA5A},           {"0", 0},
      {"ffffffffffffffff", kMax}, {"00000000000000000001", 1}, {"10000000000000000", std::nullopt},
      {"", std::nullopt},         {"+", std::nullopt},         {"0x12", std::nullopt},
      {"-1", std::nullopt},       {"fa 5a", std::nullopt},     {"g", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(util::parse_hex(c.text), c.value);
  }
}

TEST(ParsingSettings, FirstOccurrenceOfAKeyCounts) {
  YAML::Node extra(YAML::NodeType::Map);
  // force_insert stores both entries under k, and the lookup stops at the first one.
  extra.force_insert("k", 1);
  extra.force_insert("k", 2);
  EXPECT_EQ(util::setting_u64(extra, "k", 0), 1u);
}

}  // namespace
}  // namespace zoviveve::parsing
