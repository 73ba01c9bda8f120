// Zintrav1 events (model "zintra").
//
// Layout, 16-bit big-endian words: groups of G = n_event_headers +
// 4 * (n_window_headers + samples) + n_footer_words + 1 words (the last group
// may be shorter), then two trailing words that are not read. A group starts
// with `n_event_headers` header words, the first being the group number; its
// words [n_event_headers, G - 2) are cut into blocks of n_window_headers +
// samples words. A block: word 0 the window label, word 1 the channel within
// the group (channel = 4 * group number + word 1), words 2 .. samples + 1 the
// samples (whole words). The last two words of a group are never read.
#pragma once

#include <cstdint>
#include <expected>
#include <span>

#include "src/acquisition/common/error.hpp"
#include "src/acquisition/parsing/events.hpp"
#include "src/acquisition/store/metadata.hpp"

namespace zoviveve::parsing {

namespace zintrav1 {

inline constexpr std::uint64_t kChannelsPerGroup = 4;

struct ParamsCache {
  std::uint64_t channels = 0;
  std::uint64_t windows = 0;
  std::uint64_t samples = 0;
  std::uint64_t n_window_headers = 2;
  std::uint64_t n_event_headers = 7;
  std::uint64_t n_footer_words = 1;
  std::uint64_t group_len = 0;  // G

  // Reads the settings; InvalidParameters when G overflows 64 bits or the
  // channel count is above util::kMaxChannels.
  [[nodiscard]] static std::expected<ParamsCache, ParsingError> from(const Params& params);
};

}  // namespace zintrav1

[[nodiscard]] std::expected<void, ParsingError> parse_into(std::span<const std::uint8_t> bytes,
                                                           const Params& params,
                                                           Zintrav1Event& out);
[[nodiscard]] std::expected<void, ParsingError> parse_into(std::span<const std::uint8_t> bytes,
                                                           const zintrav1::ParamsCache& settings,
                                                           Zintrav1Event& out);

}  // namespace zoviveve::parsing
