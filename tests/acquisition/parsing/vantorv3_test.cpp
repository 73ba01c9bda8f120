#include <gtest/gtest.h>

#include <limits>

#include "src/acquisition/parsing/vantorv3.hpp"
#include "tests/acquisition/parsing/builders.hpp"

namespace zoviveve::parsing {
namespace {

using ztest::Bytes;
using ztest::params;
using ztest::Words;

// A Vantorv3 event with the default settings: 3 header words, windows of
// channel blocks (header (channel << 10) | (label << 1), samples << 1) and one
// window word 0xFFFF that is not read, then one trailing word.
struct VantorBlock {
  std::uint16_t channel;
  std::uint16_t label;
  std::vector<std::uint16_t> samples;
};
using VantorWindow = std::vector<VantorBlock>;

Words vantor_words(const std::vector<VantorWindow>& windows) {
  Words w{0xAAAA, 0xBBBB, 0xCCCC};
  for (const auto& win : windows) {
    for (const auto& b : win) {
      w.push_back(static_cast<std::uint16_t>((b.channel << 10) | (b.label << 1)));
      for (auto s : b.samples) w.push_back(static_cast<std::uint16_t>(s << 1));
    }
    w.push_back(0xFFFF);
  }
  w.push_back(0xDDDD);
  return w;
}

// w windows of c channels, channel k of window i labelled 2*i + 1, samples k*1000 + n.
std::vector<VantorWindow> regular(std::uint16_t c, std::uint16_t w, std::uint16_t samples) {
  std::vector<VantorWindow> out;
  for (std::uint16_t i = 0; i < w; ++i) {
    VantorWindow win;
    for (std::uint16_t k = 0; k < c; ++k) {
      std::vector<std::uint16_t> s;
      for (std::uint16_t n = 0; n < samples; ++n)
        s.push_back(static_cast<std::uint16_t>(k * 1000 + i * 100 + n));
      win.push_back({k, static_cast<std::uint16_t>(2 * i + 1), s});
    }
    out.push_back(win);
  }
  return out;
}

TEST(Vantorv3, FourChannelsTwoWindows) {
  const Bytes bytes = ztest::to_bytes(vantor_words(regular(4, 2, 64)));
  ASSERT_EQ(bytes.size(), 1052u);
  auto e = parse_into<Vantorv3Event>(bytes, params("vantorv3", 4, 8, 64));
  ASSERT_TRUE(e) << name(e.error());
  ASSERT_EQ(e->channels(), 4u);
  for (std::size_t k = 0; k < 4; ++k) {
    SCOPED_TRACE(k);
    EXPECT_EQ(std::vector<std::uint16_t>(e->window_labels[k].begin(), e->window_labels[k].end()),
              (std::vector<std::uint16_t>{1, 3}));
    ASSERT_EQ(e->data.size(k), 128u);
    EXPECT_EQ(e->data[k][0], static_cast<float>(k * 1000));
    EXPECT_EQ(e->data[k][64], static_cast<float>(k * 1000 + 100));
    EXPECT_EQ(e->data[k][127], static_cast<float>(k * 1000 + 163));
    EXPECT_EQ(std::vector<std::uint16_t>(e->time[k].begin(), e->time[k].end()),
              ztest::times_for({0, 2}, 64));
  }
}

TEST(Vantorv3, ChannelsAreReadFromTheBlockHeaders) {
  // Blocks in the order 1, 0 inside each window.
  std::vector<VantorWindow> w = {{{1, 4, {7}}, {0, 4, {8}}}, {{1, 5, {9}}, {0, 5, {10}}}};
  auto e = parse_into<Vantorv3Event>(ztest::to_bytes(vantor_words(w)), params("vantorv3", 2, 8, 1));
  ASSERT_TRUE(e) << name(e.error());
  EXPECT_EQ(ztest::nested(e->data), (ztest::Nested<float>{{8, 10}, {7, 9}}));
  EXPECT_EQ(ztest::nested(e->window_labels), (ztest::Nested<std::uint16_t>{{4, 5}, {4, 5}}));
}

TEST(Vantorv3, InferenceTakesTheMostChannelsThatFit) {
  // samples 1: CL = 2, an event of 26 bytes is K = 9 = 1 * (4*2 + 1) = 3 * (1*2 + 1).
  struct Case {
    const char* name;
    std::string extra;
    std::uint64_t channels;
    std::optional<vantorv3::ChanWinds> found;
  };
  const std::vector<Case> cases = {
      {"shared count: more channels", "", 4, vantorv3::ChanWinds{4, 1}},
      {"the larger candidate does not fit", "n_event_headers: 5", 4, vantorv3::ChanWinds{1, 3}},
      {"no candidate fits", "n_event_headers: 20", 4, std::nullopt},
      {"a single candidate is taken untested", "n_event_headers: 20", 1, vantorv3::ChanWinds{1, 3}},
  };
  const Bytes bytes(26, 0);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto s = vantorv3::ParamsCache::from(params("vantorv3", c.channels, 8, 1, c.extra));
    ASSERT_TRUE(s);
    EXPECT_EQ(vantorv3::get_chan_winds(bytes, *s), c.found);
  }
  // The chosen pair drives the parse: 4 channels, 1 window.
  auto e = parse_into<Vantorv3Event>(ztest::to_bytes(vantor_words(regular(4, 1, 1))),
                                     params("vantorv3", 4, 8, 1));
  ASSERT_TRUE(e);
  EXPECT_EQ(e->channels(), 4u);
  // Only the one-channel candidate fits: the record has 1 list, fewer than channels.
  // 5 header words, two windows of one channel, a partial window: 26 bytes again.
  Words one_channel = vantor_words(regular(1, 2, 1));
  one_channel.insert(one_channel.begin(), {0, 0});
  one_channel.push_back(0);
  ASSERT_EQ(one_channel.size(), 13u);
  EXPECT_EQ(parse_into<Vantorv3Event>(ztest::to_bytes(one_channel),
                                      params("vantorv3", 4, 8, 1, "n_event_headers: 5"))
                .error(),
            ParsingError::MissingData);
}

TEST(Vantorv3, LargeCountsCostNothing) {
  // windows and channels far beyond any table that could be built.
  const Bytes bytes = ztest::to_bytes(vantor_words(regular(4, 2, 64)));
  auto e = parse_into<Vantorv3Event>(bytes, params("vantorv3", 4, std::uint64_t{1} << 62, 64));
  ASSERT_TRUE(e);
  EXPECT_EQ(e->channels(), 4u);
  // The detected 4 channels are fewer than the acquisition's.
  EXPECT_EQ(
      parse_into<Vantorv3Event>(bytes, params("vantorv3", std::uint64_t{1} << 62, 1ull << 62, 64))
          .error(),
      ParsingError::MissingData);
  auto s = vantorv3::ParamsCache::from(params("vantorv3", std::numeric_limits<std::uint64_t>::max(),
                                              std::numeric_limits<std::uint64_t>::max(), 1));
  ASSERT_TRUE(s);
  // K = (2^20 - 8) / 2 = 4 * 131071 (a prime): the only pair is d = 2c + 1 = 131071, w = 4.
  EXPECT_EQ(vantorv3::get_chan_winds(Bytes(1 << 20, 0), *s), (vantorv3::ChanWinds{65535, 4}));
}

TEST(Vantorv3, UnreadWordsDoNotMatter) {
  const Words words = vantor_words(regular(2, 3, 2));
  auto base = parse_into<Vantorv3Event>(ztest::to_bytes(words), params("vantorv3", 2, 8, 2));
  ASSERT_TRUE(base);
  // The region now reaches the final word: a partial window that is ignored.
  auto longer = parse_into<Vantorv3Event>(ztest::to_bytes(words),
                                          params("vantorv3", 2, 8, 2, "n_footer_words: 1"));
  ASSERT_TRUE(longer);
  EXPECT_EQ(*base, *longer);
  // Window words after the last whole channel block are not read.
  Words changed = words;
  for (std::size_t i = 0; i < changed.size(); ++i)
    if (changed[i] == 0xFFFF) changed[i] = 0x0C00;  // would be channel 3
  auto same = parse_into<Vantorv3Event>(ztest::to_bytes(changed), params("vantorv3", 2, 8, 2));
  ASSERT_TRUE(same);
  EXPECT_EQ(*base, *same);
}

TEST(Vantorv3, Failures) {
  constexpr auto kMax = std::numeric_limits<std::uint64_t>::max();
  const Bytes ok = ztest::to_bytes(vantor_words(regular(2, 2, 2)));
  // 28 bytes: only (3 channels, 1 window; CL 3, WL 10). With 5 footer words
  // the region is 7 words: it holds the three channel headers of the first
  // window (offsets 0, 3, 6) but no whole window.
  Words short_region(14, 0);
  short_region[3 + 6] = 0x0C00;  // third header: channel 3
  Bytes bad_first = ok, bad_later = ok, edge_first = ok, edge_later = ok;
  bad_first[6] = 0x0C;           // first block header of window 0: channel 3
  bad_later[6 + 2 * 7] = 0x0C;   // first block of window 1 (WL = 7 words)
  edge_first[6] = 0x08;          // channel 2: equal to the detected count
  edge_later[6 + 2 * 7] = 0x08;  // the same in window 1
  const std::vector<ztest::ParseCase> cases = {
      {"no bytes", {}, params("vantorv3", 2, 8, 2), ParsingError::MissingData},
      {"odd count", Bytes(ok.begin(), ok.end() - 1), params("vantorv3", 2, 8, 2),
       ParsingError::UnexpectedLength},
      {"length not in the table", Bytes(ok.begin(), ok.end() - 2), params("vantorv3", 2, 8, 2),
       ParsingError::UnexpectedLength},
      {"windows 1", ok, params("vantorv3", 2, 1, 2), ParsingError::UnexpectedLength},
      {"windows 0", ok, params("vantorv3", 2, 0, 2), ParsingError::UnexpectedLength},
      {"window count equal to windows", ok, params("vantorv3", 2, 2, 2),
       ParsingError::UnexpectedLength},
      {"channel not below the detected count", bad_first, params("vantorv3", 2, 8, 2),
       ParsingError::InvalidChannel},
      {"channel in a later window", bad_later, params("vantorv3", 2, 8, 2),
       ParsingError::InvalidChannel},
      {"channel equal to the detected count", edge_first, params("vantorv3", 2, 8, 2),
       ParsingError::InvalidChannel},
      {"channel equal to the detected count in a later window", edge_later,
       params("vantorv3", 2, 8, 2), ParsingError::InvalidChannel},
      {"channel not below the count before a whole window", ztest::to_bytes(short_region),
       params("vantorv3", 3, 8, 2, "n_footer_words: 5"), ParsingError::InvalidChannel},
      {"fewer channels than the acquisition", ztest::to_bytes(vantor_words(regular(1, 2, 2))),
       params("vantorv3", 2, 8, 2), ParsingError::MissingData},
      {"region past the end", ok, params("vantorv3", 2, 8, 2, "n_footer_words: 0"),
       ParsingError::UnexpectedLength},
      {"region begins after its end", ok, params("vantorv3", 2, 8, 2, "n_event_headers: 1000"),
       ParsingError::UnexpectedLength},
      {"channel block length overflows", ok, params("vantorv3", 2, 8, kMax, "n_channel_headers: 2"),
       ParsingError::InvalidParameters},
      // CL 0 and WL 0: K = 1, one channel, one window.
      {"window length 0", ztest::to_bytes({0, 0, 0, 0, 0}),
       params("vantorv3", 1, 8, 0, "n_channel_headers: 0\nn_window_headers: 0"),
       ParsingError::InvalidParameters},
      {"channel block length 0", ztest::to_bytes({0, 0, 0, 0, 0}),
       params("vantorv3", 1, 8, 0, "n_channel_headers: 0"), ParsingError::InvalidParameters},
      // 28 bytes: only (3 channels, 1 window); the region is 3 words, so the
      // second channel header (offset 3) lies beyond it.
      {"header offset beyond the region", ztest::to_bytes(Words(14, 0)),
       params("vantorv3", 3, 8, 2, "n_footer_words: 9"), ParsingError::UnexpectedLength},
  };
  ztest::check_parse_cases<Vantorv3Event>(cases);
}

}  // namespace
}  // namespace zoviveve::parsing
