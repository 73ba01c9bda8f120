// Pelicv3 events (also the layout of Tesmov2, see tesmov2.hpp).
//
// Layout, 16-bit big-endian words: `n_event_headers` header words, window
// blocks of `samples` + `n_window_headers` words, trailing words. The first word
// of a block is its header: channel = (h & chanmask) >> chan_shift, window label
// = (h & windmask) >> n_last_bits; every further word of the block is a sample,
// value = (w & databitmask) >> n_last_bits. Blocks go to the channels found in
// the headers of the first min(blocks, channels) blocks, sorted ascending,
// round robin. Every shift uses the low four bits of its setting.
#pragma once

#include <cstdint>
#include <expected>
#include <span>

#include "src/acquisition/common/error.hpp"
#include "src/acquisition/parsing/events.hpp"
#include "src/acquisition/store/metadata.hpp"

namespace zoviveve::parsing {

namespace pelicv3 {

// The settings of one parse (keys of Params::extra, defaults in brackets).
struct ParamsCache {
  std::uint64_t channels = 0;
  std::uint64_t windows = 0;
  std::uint64_t samples = 0;
  std::uint16_t databitmask = 0x1FFF;  // databitmask
  std::uint16_t chanmask = 0x600;      // chanmask
  std::uint16_t chan_shift = 9;        // chan_shift
  std::uint16_t windmask = 0x1FE;      // windmask
  std::uint64_t n_event_headers = 3;   // n_event_headers
  std::uint64_t n_window_headers = 1;  // n_window_headers
  std::uint64_t n_footers = 2;         // n_footers
  std::uint64_t n_last_bits = 1;       // n_last_bits

  // Reads the settings; InvalidParameters for a channel count above
  // util::kMaxChannels.
  [[nodiscard]] static std::expected<ParamsCache, ParsingError> from(const Params& params);
};

}  // namespace pelicv3

// Parses into `out`, reusing its storage. On failure `out` holds no channels.
[[nodiscard]] std::expected<void, ParsingError> parse_into(std::span<const std::uint8_t> bytes,
                                                           const Params& params, Pelicv3Event& out);
[[nodiscard]] std::expected<void, ParsingError> parse_into(std::span<const std::uint8_t> bytes,
                                                           const pelicv3::ParamsCache& settings,
                                                           Pelicv3Event& out);

}  // namespace zoviveve::parsing
