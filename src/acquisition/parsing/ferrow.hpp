// Ferrow events (models "ferrow_tesmo" and "ferrow_pelic").
//
// Layout, 16-bit big-endian words: chip sections separated by
// `chip_stop_word`, then one final word that is not read. A section is
// `n_chip_headers` header words (the first carries the chip number in its top
// four bits) followed by window blocks of BL = `samples` + `n_window_headers`
// words. A block's first word is its header: channel = chip * (channels /
// num_chips) + ((h & chanmask) >> chan_shift), window label = h & windmask; the
// `samples` words after the block's `n_window_headers` header words are
// samples, w & databitmask. Masks are applied without shifting; chan_shift
// uses its low four bits.
#pragma once

#include <cstdint>
#include <expected>
#include <span>

#include "src/acquisition/common/error.hpp"
#include "src/acquisition/parsing/events.hpp"
#include "src/acquisition/store/metadata.hpp"

namespace zoviveve::parsing {

namespace ferrow {

struct ParamsCache {
  std::uint64_t channels = 0;
  std::uint64_t windows = 0;
  std::uint64_t samples = 0;
  std::uint64_t channels_per_chip = 0;  // channels / num_chips [2]
  std::uint16_t databitmask = 0xFFF;
  std::uint16_t chanmask = 0x300;
  std::uint16_t chan_shift = 8;
  std::uint16_t windmask = 0xFF;
  std::uint16_t chip_stop_word = 0xFFFF;
  std::uint64_t n_chip_headers = 3;
  std::uint64_t n_window_headers = 1;

  // Reads the settings; InvalidParameters for num_chips 0 or a channel count
  // above util::kMaxChannels.
  [[nodiscard]] static std::expected<ParamsCache, ParsingError> from(const Params& params);
};

}  // namespace ferrow

[[nodiscard]] std::expected<void, ParsingError> parse_into(std::span<const std::uint8_t> bytes,
                                                           const Params& params, FerrowEvent& out);
[[nodiscard]] std::expected<void, ParsingError> parse_into(std::span<const std::uint8_t> bytes,
                                                           const ferrow::ParamsCache& settings,
                                                           FerrowEvent& out);

}  // namespace zoviveve::parsing
