// Umbrixv1 events (model "divavir1_evora2").
//
// An event is a run of packages of `package_len` words, each ending with
// `stop_word` (16-bit big-endian words). Package words: 0 channel (& chanmask),
// 1 and 2 the high and low timing parts (each & timing_mask), 3 the window
// label (& abs_wind_mask), 4 .. samples + 3 the samples (whole words), last
// the stop word. timing = ((w1 & timing_mask) << (timing_shift & 31)) |
// (w2 & timing_mask), computed in 32 bits. A package whose words 4 and 5 are
// both zero is skipped. The time axis has its own rule (set_time_axis below).
#pragma once

#include <cstdint>
#include <expected>
#include <span>
#include <vector>

#include "src/acquisition/common/error.hpp"
#include "src/acquisition/parsing/events.hpp"
#include "src/acquisition/parsing/util.hpp"
#include "src/acquisition/store/metadata.hpp"

namespace zoviveve::parsing {

namespace umbrixv1 {

struct ParamsCache {
  std::uint64_t channels = 0;
  std::uint64_t windows = 0;
  std::uint64_t samples = 0;
  std::uint16_t chanmask = 0x3F;
  std::uint16_t abs_wind_mask = 0x3F;
  std::uint16_t timing_mask = 0xFFF;
  std::uint16_t timing_shift = 12;
  std::uint64_t package_len = 37;
  std::uint16_t stop_word = 0xFA5A;  // hexadecimal text only, low 16 bits

  // Reads the settings; InvalidParameters for a channel count above
  // util::kMaxChannels.
  [[nodiscard]] static std::expected<ParamsCache, ParsingError> from(const Params& params);
};

// Cuts the words after every stop word and keeps the pieces of exactly
// `package_len` words (stop word included), in order; words after the last
// stop word are dropped. InvalidParameters for package_len 0.
[[nodiscard]] std::expected<std::vector<std::span<const std::uint16_t>>, ParsingError> packages(
    std::span<const std::uint16_t> words, const ParamsCache& settings);

// The Umbrixv1 time rule. ref = the smallest first label of all channels that
// have labels (none: MissingData). For each channel c below `channels` that has
// labels: rel[k] = label[k] - ref, plus `windows` (low 32 bits) for every k' <= k
// with label[k'] <= label[k'-1] (each drop or repeat is one wrap of the window
// ring); times rel * samples + n, n = 0 .. samples-1, modulo 2^16, appended to
// time[c]. MissingData when c is not below the record's channel count.
[[nodiscard]] std::expected<void, ParsingError> set_time_axis(Umbrixv1Event& event,
                                                              const util::TimeAxis& axis);
[[nodiscard]] std::expected<void, ParsingError> set_time_axis(Umbrixv1Event& event,
                                                              const Params& params);

}  // namespace umbrixv1

[[nodiscard]] std::expected<void, ParsingError> parse_into(std::span<const std::uint8_t> bytes,
                                                           const Params& params,
                                                           Umbrixv1Event& out);
[[nodiscard]] std::expected<void, ParsingError> parse_into(std::span<const std::uint8_t> bytes,
                                                           const umbrixv1::ParamsCache& settings,
                                                           Umbrixv1Event& out);

}  // namespace zoviveve::parsing
