/*
 * Checks the Umbrixv1 parser through parse_into and its exposed steps ParamsCache::from, packages
 * and set_time_axis, feeding it byte streams that umbrix_words builds from per-package fields. The
 * cases fix how stop words cut packages and how only pieces of package_len words survive. They
 * also fix how timing is rebuilt from two words and how labels and their wraps become one time
 * axis shared by all channels. The rest cover how the stop word setting is read and which inputs
 * or settings fail with which ParsingError.
 */
#include <gtest/gtest.h>

#include "src/acquisition/parsing/umbrixv1.hpp"
#include "tests/acquisition/parsing/builders.hpp"

namespace zoviveve::parsing {
namespace {

using ztest::Bytes;
using ztest::params;
using ztest::Words;

// Umbrixv1 packages with the default masks: channel, timing high and low
// 12-bit parts, label, samples, stop word.
struct UmbrixPackage {
  std::uint16_t channel;
  std::uint32_t timing;  // 24 bits
  std::uint16_t label;
  std::vector<std::uint16_t> samples;
};

// Each package gives 4 + samples + 1 words, with the 24-bit timing split into its high and low 12
// bits (0xABCDEF gives 0xABC and 0xDEF). Every package, the last one too, ends with the stop word,
// so unterminated words must be appended after this call.
Words umbrix_words(const std::vector<UmbrixPackage>& packages, std::uint16_t stop = 0xFA5A) {
  Words w;
  for (const auto& p : packages) {
    w.insert(w.end(), {p.channel, static_cast<std::uint16_t>((p.timing >> 12) & 0xFFF),
                       static_cast<std::uint16_t>(p.timing & 0xFFF), p.label});
    w.insert(w.end(), p.samples.begin(), p.samples.end());
    w.push_back(stop);
  }
  return w;
}

TEST(Umbrixv1, PackagesFillChannelsAndTheSharedTimeAxis) {
  // windows 64, samples 2: channel 0 labels 10, 11, 63, 0 and channel 1
  // labels 12, 13 share the reference 10.
  const auto p = params("divavir1_evora2", 2, 64, 2, "package_len: 7");
  const Words words = umbrix_words({{0, 0xABCDEF, 10, {1, 2}},
                                    {1, 0x000001, 12, {3, 4}},
                                    {0, 0x000002, 11, {5, 6}},
                                    {0, 0x000003, 63, {7, 8}},
                                    {1, 0x000004, 13, {9, 10}},
                                    {0, 0x000005, 0, {11, 12}}});
  auto e = parse_into<Umbrixv1Event>(ztest::to_bytes(words), p);
  ASSERT_TRUE(e) << name(e.error());
  EXPECT_EQ(ztest::nested(e->window_labels),
            (ztest::Nested<std::uint16_t>{{10, 11, 63, 0}, {12, 13}}));
  EXPECT_EQ(ztest::nested(e->timing), (ztest::Nested<std::uint32_t>{{0xABCDEF, 2, 3, 5}, {1, 4}}));
  EXPECT_EQ(ztest::nested(e->data),
            (ztest::Nested<float>{{1, 2, 5, 6, 7, 8, 11, 12}, {3, 4, 9, 10}}));
  // Time is (label - 10 + 64 * wraps) * 2 + sample index. Label 63 gives 106 and 107, and label 0
  // after 63 on channel 0 counts one wrap, giving (0 - 10 + 64) * 2 = 108; channel 1's label 12
  // gives 4 and 5.
  EXPECT_EQ(ztest::nested(e->time),
            (ztest::Nested<std::uint16_t>{{0, 1, 2, 3, 106, 107, 108, 109}, {4, 5, 6, 7}}));
}

TEST(Umbrixv1, EqualNeighbouringLabelsCountAsAWrap) {
  const auto p = params("divavir1_evora2", 1, 64, 1, "package_len: 6");
  auto e =
      parse_into<Umbrixv1Event>(ztest::to_bytes(umbrix_words({{0, 0, 5, {1}}, {0, 0, 5, {1}}})), p);
  ASSERT_TRUE(e) << name(e.error());
  // With windows 64 and samples 1, the repeated label 5 counts one wrap: (5 - 5 + 64) * 1 = 64.
  EXPECT_EQ(ztest::nested(e->time), (ztest::Nested<std::uint16_t>{{0, 64}}));
  // Each wrap adds windows again, and a label below the reference is negative
  // before its wraps: 5, 3 (wrap), 2 (wrap) give 0, 62, 125.
  auto w = parse_into<Umbrixv1Event>(
      ztest::to_bytes(umbrix_words({{0, 0, 5, {1}}, {0, 0, 3, {1}}, {0, 0, 2, {1}}})), p);
  ASSERT_TRUE(w);
  EXPECT_EQ(ztest::nested(w->time), (ztest::Nested<std::uint16_t>{{0, 62, 125}}));
}

TEST(Umbrixv1, PiecesOfTheWrongLengthAreDropped) {
  // Defaults with samples 32: packages of 37 words; pieces of 36 and 38 words
  // between stop words are dropped, as are words after the last stop word.
  const auto p = params("divavir1_evora2", 4, 64, 32);
  std::vector<std::uint16_t> s32(32, 7), s31(31, 8), s33(33, 9);
  Words words = umbrix_words({{1, 0, 3, s31}, {2, 0, 4, s32}, {3, 0, 5, s33}});
  words.insert(words.end(), {1, 0, 0, 9, 5, 5});  // no stop word
  auto e = parse_into<Umbrixv1Event>(ztest::to_bytes(words), p);
  ASSERT_TRUE(e) << name(e.error());
  // Only channel 2's piece has 4 + 32 + 1 = 37 words, so it alone gets a label and 32 samples.
  EXPECT_EQ(ztest::nested(e->window_labels), (ztest::Nested<std::uint16_t>{{}, {}, {4}, {}}));
  EXPECT_EQ(e->data.size(2), 32u);

  auto s = umbrixv1::ParamsCache::from(p);
  ASSERT_TRUE(s);
  const Words w = umbrix_words({{1, 0, 3, s31}, {2, 0, 4, s32}});
  auto pk = umbrixv1::packages(w, *s);
  ASSERT_TRUE(pk);
  // A kept piece includes its stop word, hence 37 words starting with the channel word 2.
  ASSERT_EQ(pk->size(), 1u);
  EXPECT_EQ((*pk)[0].size(), 37u);
  EXPECT_EQ((*pk)[0][0], 2);
}

TEST(Umbrixv1, TimingUsesThirtyTwoBits) {
  // mask 0xFFFF and shift 20: 0xFFFF << 20 keeps its low 32 bits; shift 36 acts as 4.
  struct Case {
    const char* extra;
    std::uint32_t timing;
  };
  // Channel 0, timing words 0xFFFF and 0x1234, label 1, two samples, then the stop word. The
  // expectations read ((high & mask) << (shift mod 32)) | (low & mask) in 32 bits; with the
  // default mask and shift 0 that is 0xFFF | 0x234 = 0xFFF.
  const Words words{0, 0xFFFF, 0x1234, 1, 5, 5, 0xFA5A};
  for (const auto& c :
       std::vector<Case>{{"timing_mask: 0xFFFF\ntiming_shift: 20", 0xFFF00000u | 0x1234u},
                         {"timing_mask: 0xFFFF\ntiming_shift: 36", 0xFFFF0u | 0x1234u},
                         {"timing_shift: 0", 0xFFFu | 0x234u}}) {
    SCOPED_TRACE(c.extra);
    auto e = parse_into<Umbrixv1Event>(
        ztest::to_bytes(words),
        params("divavir1_evora2", 1, 8, 2, std::string("package_len: 7\n") + c.extra));
    ASSERT_TRUE(e) << name(e.error());
    EXPECT_EQ(e->timing[0][0], c.timing);
  }
}

TEST(Umbrixv1, StopWordIsHexadecimalText) {
  struct Case {
    const char* yaml;
    std::uint16_t stop;
  };
  // Only scalars YAML resolves as strings are read, as hexadecimal without 0x that fits 16 bits.
  // Plain numbers, null, the quoted "0x1234", the 17-bit 1FA5A and a missing key all keep 0xFA5A.
  const std::vector<Case> cases = {
      {"stop_word: fa5a", 0xFA5A},       {"stop_word: FA5A", 0xFA5A},  {"stop_word: +FA5A", 0xFA5A},
      {"stop_word: \"0x1234\"", 0xFA5A}, {"stop_word: 1FA5A", 0xFA5A}, {"stop_word: 1234", 0xFA5A},
      {"stop_word: \"1234\"", 0x1234},   {"stop_word: beef", 0xBEEF},  {"stop_word: ~", 0xFA5A},
      {"stop_word: 0x1234", 0xFA5A},     {"other: 1", 0xFA5A},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.yaml);
    auto s = umbrixv1::ParamsCache::from(params("divavir1_evora2", 1, 8, 1, c.yaml));
    ASSERT_TRUE(s);
    EXPECT_EQ(s->stop_word, c.stop);
  }
  // The stop word cuts the packages.
  auto e = parse_into<Umbrixv1Event>(
      ztest::to_bytes(umbrix_words({{0, 0, 1, {4, 4}}}, 0xBEEF)),
      params("divavir1_evora2", 1, 8, 2, "stop_word: beef\npackage_len: 7"));
  ASSERT_TRUE(e) << name(e.error());
  EXPECT_EQ(e->data.size(0), 2u);
}

TEST(Umbrixv1, Failures) {
  // Seven words fit package_len 7 only; without that setting the package does not match the length
  // the parser looks for.
  const Bytes one = ztest::to_bytes(umbrix_words({{0, 0, 1, {4, 4}}}));  // 7 words
  // A bad channel 8 fails the parse even after a valid first package. package_len must be nonzero,
  // at least 6 and at least samples + 4, and that sum must not overflow.
  const std::vector<ztest::ParseCase> cases = {
      {"no bytes",
       {},
       params("divavir1_evora2", 1, 8, 2, "package_len: 7"),
       ParsingError::MissingData},
      {"odd count",
       {0xFA, 0x5A, 0},
       params("divavir1_evora2", 1, 8, 2, "package_len: 7"),
       ParsingError::UnexpectedLength},
      {"no package of the right length", one, params("divavir1_evora2", 1, 8, 2),
       ParsingError::MissingData},
      {"only package has zero samples 0 and 1", ztest::to_bytes(umbrix_words({{0, 0, 1, {0, 0}}})),
       params("divavir1_evora2", 1, 8, 2, "package_len: 7"), ParsingError::MissingData},
      {"channel 0x3F of 8", ztest::to_bytes(umbrix_words({{0x3F, 0, 1, {4, 4}}})),
       params("divavir1_evora2", 8, 8, 2, "package_len: 7"), ParsingError::InvalidChannel},
      {"channel 8 of 8", ztest::to_bytes(umbrix_words({{0, 0, 1, {4, 4}}, {8, 0, 2, {4, 4}}})),
       params("divavir1_evora2", 8, 8, 2, "package_len: 7"), ParsingError::InvalidChannel},
      {"package_len 0", one, params("divavir1_evora2", 1, 8, 2, "package_len: 0"),
       ParsingError::InvalidParameters},
      {"packages shorter than 6 words", ztest::to_bytes({0, 0, 0, 0xFA5A}),
       params("divavir1_evora2", 1, 8, 0, "package_len: 4"), ParsingError::InvalidParameters},
      {"packages shorter than samples + 4", one,
       params("divavir1_evora2", 1, 8, 4, "package_len: 7"), ParsingError::InvalidParameters},
      {"samples + 4 overflows", one,
       params("divavir1_evora2", 1, 8, ~std::uint64_t{0}, "package_len: 7"),
       ParsingError::InvalidParameters},
      {"absurd channel count", one,
       params("divavir1_evora2", ~std::uint64_t{0}, 8, 2, "package_len: 7"),
       ParsingError::InvalidParameters},
  };
  // Each output handed to the lambda must hold a timing record with zero channels.
  ztest::check_parse_cases<Umbrixv1Event>(
      cases, [](const Umbrixv1Event& out) { EXPECT_EQ(out.timing.channels(), 0u); });
}

TEST(Umbrixv1, TimeAxisNeedsALabel) {
  // A fresh event has no labels on any channel, which set_time_axis rejects with MissingData.
  Umbrixv1Event e = Umbrixv1Event::make(2);
  EXPECT_EQ(umbrixv1::set_time_axis(e, params("divavir1_evora2", 2, 8, 2)).error(),
            ParsingError::MissingData);
}

}  // namespace
}  // namespace zoviveve::parsing
