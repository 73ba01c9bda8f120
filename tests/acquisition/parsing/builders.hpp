// Helpers for the parser tests: parameters, word lists and expected records.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <string>
#include <vector>

#include <yaml-cpp/yaml.h>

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

}  // namespace ztest
