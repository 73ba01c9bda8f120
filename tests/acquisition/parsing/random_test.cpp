// Random bytes with random settings for every parser: each call ends with a
// record or a ParsingError, never a crash, hang or out-of-bounds access (run
// this under the sanitizer build too). Seeds are fixed, so failures repeat.
#include <gtest/gtest.h>

#include <limits>
#include <random>
#include <string>

#include "src/acquisition/parsing/dispatch.hpp"
#include "tests/acquisition/parsing/builders.hpp"

namespace zoviveve::parsing {
namespace {

// Parses per model. Each draws new settings and bytes from that model's fixed seed.
constexpr int kIterations = 4000;

struct Gen {
  std::mt19937_64 rng;
  explicit Gen(std::uint64_t seed) : rng(seed) {}

  // Uniform over 0 to n - 1.
  std::uint64_t below(std::uint64_t n) {
    return std::uniform_int_distribution<std::uint64_t>(0, n - 1)(rng);
  }
  bool chance(int percent) { return below(100) < static_cast<std::uint64_t>(percent); }

  // One time in ten this gives a value at most 2 below the 64-bit maximum, one in ten a power of
  // two up to 2^63, and otherwise a value below small. This reaches overflow paths as well as
  // ordinary counts.
  std::uint64_t count(std::uint64_t small) {
    switch (below(10)) {
      case 0:
        return std::numeric_limits<std::uint64_t>::max() - below(3);
      case 1:
        return std::uint64_t{1} << (below(64));
      default:
        return below(small);
    }
  }

  // A settings value as text: mostly small integers, sometimes anything.
  std::string setting() {
    // Gives negatives, a fraction, plain text, values near the 64-bit maximum, a 0x prefix
    // followed by decimal digits, and numbers past 16 bits. Five draws in 12 give 0 to 11.
    switch (below(12)) {
      case 0:
        return "-" + std::to_string(below(5));
      case 1:
        return "1.5";
      case 2:
        return "text";
      case 3:
        return std::to_string(std::numeric_limits<std::uint64_t>::max() - below(4));
      case 4:
        return "0x" + std::to_string(below(0x10000));
      case 5:
        return std::to_string(below(0x20000));
      case 6:
        return "fa5a";
      default:
        return std::to_string(below(12));
    }
  }

  std::uint16_t word() {
    // Half the time this is a nibble 0-15 placed in one of the four nibble positions; otherwise it
    // is 0xFA5A, 0xFFFF, zero or any 16 bits.
    switch (below(8)) {
      case 0:
        return 0xFA5A;
      case 1:
        return 0xFFFF;
      case 2:
        return static_cast<std::uint16_t>(rng());
      case 3:
        return 0;
      default:
        return static_cast<std::uint16_t>(below(16) << (4 * below(4)));
    }
  }

  ztest::Bytes bytes() {
    const std::size_t max_words = chance(10) ? 3000 : 300;
    // Three times in ten it returns raw bytes, whose count may be odd; otherwise whole words. One
    // event in ten may reach 3000 words instead of 300.
    if (chance(30)) {
      ztest::Bytes b(below(2 * max_words));
      for (auto& x : b) x = static_cast<std::uint8_t>(rng());
      return b;
    }
    ztest::Words w(below(max_words));
    for (auto& x : w) x = word();
    return ztest::to_bytes(w);
  }
};

// An event in the family's default layout for small counts (channels 1-4,
// windows 2-9, samples 0-5), so that many parses succeed and the filling code
// runs; random words elsewhere.
ztest::Words plausible(Gen& g, Parser parser, const Params& p) {
  ztest::Words w;
  const auto ch = [&](std::uint64_t n) { return static_cast<std::uint16_t>(g.below(n)); };
  const auto any = [&] { return static_cast<std::uint16_t>(g.below(0x1000)); };
  // Pelicv3 headers put the channel at bit 9 and the label at bit 1, and Vantorv3 headers put the
  // channel at bit 10. Ferrow headers put the in-chip channel at bit 8, and each Umbrixv1 packet
  // ends in 0xFA5A.
  switch (parser) {
    case Parser::Pelicv3:
    case Parser::Tesmov2: {
      w = {any(), any(), any()};
      for (std::uint64_t b = g.below(10); b > 0; --b) {
        w.push_back(static_cast<std::uint16_t>((ch(p.channels) << 9) | (ch(256) << 1)));
        for (std::uint64_t n = 0; n < p.samples; ++n) w.push_back(any());
      }
      w.push_back(any());
      break;
    }
    case Parser::Vantorv3: {
      w = {any(), any(), any()};
      // windows is at least 2 here, so this writes 1 to windows - 1 windows. Each window has one
      // block per channel and one extra word.
      for (std::uint64_t win = 1 + g.below(p.windows - 1); win > 0; --win) {
        for (std::uint64_t c = 0; c < p.channels; ++c) {
          w.push_back(static_cast<std::uint16_t>((ch(p.channels) << 10) | (ch(512) << 1)));
          for (std::uint64_t n = 0; n < p.samples; ++n) w.push_back(any());
        }
        w.push_back(any());
      }
      w.push_back(any());
      break;
    }
    case Parser::Ferrow: {
      for (std::uint64_t chip = 0; chip < 2; ++chip) {
        if (chip) w.push_back(0xFFFF);
        w.insert(w.end(), {static_cast<std::uint16_t>(chip << 12), any(), any()});
        for (std::uint64_t b = g.below(6); b > 0; --b) {
          w.push_back(static_cast<std::uint16_t>(
              (ch(std::max<std::uint64_t>(p.channels / 2, 1)) << 8) | ch(256)));
          for (std::uint64_t n = 0; n < p.samples; ++n) w.push_back(any());
        }
      }
      w.push_back(any());
      break;
    }
    case Parser::Zintrav1: {
      // The bound is drawn again at each test, so there is always one group and a second group
      // with even odds.
      for (std::uint64_t grp = 0; grp < 1 + g.below(2); ++grp) {
        w.push_back(static_cast<std::uint16_t>(grp));
        for (int k = 0; k < 6; ++k) w.push_back(any());
        for (std::uint16_t k = 0; k < 4; ++k) {
          w.insert(w.end(), {ch(512), k});
          for (std::uint64_t n = 0; n < p.samples; ++n) w.push_back(any());
        }
        w.insert(w.end(), {any(), any()});
      }
      w.insert(w.end(), {any(), any()});
      break;
    }
    case Parser::Umbrixv1: {
      for (std::uint64_t k = g.below(8); k > 0; --k) {
        w.insert(w.end(), {ch(p.channels), any(), any(), ch(64)});
        for (std::uint64_t n = 0; n < 32; ++n) w.push_back(g.chance(50) ? any() : 0);
        w.push_back(0xFA5A);
      }
      break;
    }
  }
  // A few mutations.
  for (std::uint64_t m = g.below(3); m > 0 && !w.empty(); --m) {
    switch (g.below(3)) {
      case 0:
        w[g.below(w.size())] = g.word();
        break;
      case 1:
        w.pop_back();
        break;
      default:
        w.push_back(g.word());
        break;
    }
  }
  return w;
}

// Setting names across the families. random_params gives each one a random value with chance 40
// percent.
const std::vector<std::string> kKeys = {
    "databitmask",      "chanmask",     "chan_shift",     "windmask",          "n_event_headers",
    "n_window_headers", "n_footers",    "n_last_bits",    "n_channel_headers", "datamask",
    "n_footer_words",   "num_chips",    "chip_stop_word", "n_chip_headers",    "abs_wind_mask",
    "timing_mask",      "timing_shift", "package_len",    "stop_word",
};

Params random_params(Gen& g, std::string model) {
  Params p;
  p.model = std::move(model);
  p.channels = g.count(12);
  p.windows = g.count(300);
  p.samples = g.count(70);
  for (const auto& key : kKeys)
    if (g.chance(40)) p.extra[key] = g.setting();
  return p;
}

// Checks the invariants of a successful parse. Every list has exactly p.channels channels, and
// each channel has samples times for each label. A channel without labels has no data, and an
// Umbrixv1 record has one timing entry per label.
template <class E>
void check_record(const E& record, const Params& p) {
  const EventLists& l = lists(record);
  ASSERT_EQ(l.channels(), p.channels);
  ASSERT_EQ(l.window_labels.channels(), p.channels);
  ASSERT_EQ(l.time.channels(), p.channels);
  for (std::size_t c = 0; c < l.channels(); ++c) {
    ASSERT_EQ(l.time.size(c), l.window_labels.size(c) * p.samples);
    if (l.window_labels.empty(c)) {
      ASSERT_TRUE(l.data.empty(c));
    }
    if constexpr (std::is_same_v<E, Umbrixv1Event>) {
      ASSERT_EQ(record.timing.size(c), l.window_labels.size(c));
    }
  }
}

// Half the iterations build a plausible event with small counts and default settings; the rest use
// random bytes and random params. Each input is parsed both fresh and into the reused record, and
// the two must agree in outcome, value and error.
TEST(ParsersRandom, EveryResultIsARecordOrAParsingError) {
  const std::vector<std::pair<std::string, std::uint64_t>> models = {
      {"zintra", 11},   {"tesmov2", 12},      {"pelicv3", 13},
      {"vantorv3", 14}, {"ferrow_tesmo", 15}, {"divavir1_evora2", 16},
  };
  for (const auto& [model, seed] : models) {
    Gen g(seed);
    // Every listed name is in the dispatch table, so the result holds a parser.
    const Parser parser = *model_dispatch(model);
    visit_parser(parser, [&]<class E>(std::type_identity<E>) {
      E reused;  // carries storage from one event to the next
      for (int i = 0; i < kIterations; ++i) {
        SCOPED_TRACE(model + " iteration " + std::to_string(i));
        Params p = random_params(g, model);
        ztest::Bytes bytes;
        if (g.chance(50)) {
          // An empty map leaves every setting at its default, which the plausible layouts follow.
          p.extra = YAML::Node(YAML::NodeType::Map);
          p.channels = (parser == Parser::Zintrav1 ? 4 : 1) + g.below(5);
          p.windows = 2 + g.below(8);
          // Umbrixv1 gets samples 32 or 33 against the 32 data words per packet; the other
          // families get 0 to 5.
          p.samples = parser == Parser::Umbrixv1 ? 32 + g.below(2) : g.below(6);
          bytes = ztest::to_bytes(plausible(g, parser, p));
        } else {
          bytes = g.bytes();
        }
        auto fresh = parse_into<E>(bytes, p);
        auto r = parse_into(bytes, p, reused);
        ASSERT_EQ(r.has_value(), fresh.has_value());
        if (fresh) {
          ASSERT_EQ(reused, *fresh);
          check_record(*fresh, p);
        } else {
          ASSERT_EQ(r.error(), fresh.error());
          const ParsingError e = fresh.error();
          ASSERT_TRUE(e == ParsingError::InvalidParameters || e == ParsingError::UnexpectedLength ||
                      e == ParsingError::InvalidChannel || e == ParsingError::MissingData)
              << name(e);
          // A failure must also empty the record that held the previous event's lists.
          ASSERT_EQ(lists(reused).channels(), 0u);
        }
      }
    });
  }
}

}  // namespace
}  // namespace zoviveve::parsing
