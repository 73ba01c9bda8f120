// Helpers for the parser tests: parameters, word lists and expected records.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>
#include <vector>

#include <yaml-cpp/yaml.h>

#include "src/acquisition/common/error.hpp"
#include "src/acquisition/parsing/events.hpp"
#include "src/acquisition/store/metadata.hpp"

namespace ztest {

using Bytes = std::vector<std::uint8_t>;
using Words = std::vector<std::uint16_t>;

// Big-endian bytes of a word list.
inline Bytes to_bytes(const Words& words) {
  Bytes out;
  out.reserve(words.size() * 2);
  for (std::uint16_t w : words) {
    out.push_back(static_cast<std::uint8_t>(w >> 8));
    out.push_back(static_cast<std::uint8_t>(w & 0xFF));
  }
  return out;
}

// Params with the given counts and extra keys from a YAML mapping text.
inline zoviveve::Params params(std::string model, std::uint64_t channels, std::uint64_t windows,
                               std::uint64_t samples, const std::string& extra_yaml = "") {
  zoviveve::Params p;
  p.model = std::move(model);
  p.channels = channels;
  p.windows = windows;
  p.samples = samples;
  if (!extra_yaml.empty()) p.extra = YAML::Load(extra_yaml);
  return p;
}

template <class T>
using Nested = std::vector<std::vector<T>>;

// A channel list field as nested vectors, for comparisons.
template <class T>
Nested<T> nested(const zoviveve::parsing::ChannelLists<T>& lists) {
  return lists.to_vectors();
}

// The common time rule for one channel whose labels need no wrap: label
// offsets from the first label times samples.
inline std::vector<std::uint16_t> times_for(const std::vector<std::uint16_t>& rel,
                                            std::uint64_t samples) {
  std::vector<std::uint16_t> out;
  for (auto r : rel)
    for (std::uint64_t n = 0; n < samples; ++n)
      out.push_back(static_cast<std::uint16_t>(r * samples + n));
  return out;
}

// One parse_into call with Params: its bytes and parameters, and the error it
// must fail with (none: it must parse).
struct ParseCase {
  const char* name;
  Bytes bytes;
  zoviveve::Params p;
  std::optional<zoviveve::ParsingError> error;
};

// Runs every case into a record that held channels before. A failure must
// leave it without channels (no partial record); `also(out)` checks whatever
// else a failed record of the family must show.
template <class Event, class Also>
void check_parse_cases(const std::vector<ParseCase>& cases, Also also) {
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Event out = Event::make(2);
    auto r = parse_into(c.bytes, c.p, out);
    if (!c.error) {
      EXPECT_TRUE(r) << name(r.error());
      continue;
    }
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), *c.error) << name(r.error());
    EXPECT_EQ(out.channels(), 0u);
    also(out);
  }
}

template <class Event>
void check_parse_cases(const std::vector<ParseCase>& cases) {
  check_parse_cases<Event>(cases, [](const Event&) {});
}

}  // namespace ztest
