// Vantorv3 events.
//
// Layout, 16-bit big-endian words: `n_event_headers` header words, then the
// window region up to `n_footer_words` - 1 words before the end. The event
// carries no channel or window count: both are inferred from its byte count
// (get_chan_winds). A window is c channel blocks of CL = `n_channel_headers` +
// `samples` words plus `n_window_headers` words (WL = c * CL +
// n_window_headers); a block's first word is its header: channel = (h &
// chanmask) >> chan_shift, window label = (h & windmask) >> n_last_bits; its
// other CL - 1 words are samples, (w & datamask) >> n_last_bits. Shifts use the
// low four bits of their setting. The record has c channel lists.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <span>

#include "src/acquisition/common/error.hpp"
#include "src/acquisition/parsing/events.hpp"
#include "src/acquisition/store/metadata.hpp"

namespace zoviveve::parsing {

namespace vantorv3 {

struct ParamsCache {
  std::uint64_t channels = 0;
  std::uint64_t windows = 0;
  std::uint64_t samples = 0;
  std::uint64_t channel_block_len = 0;  // CL = n_channel_headers [1] + samples
  std::uint16_t chanmask = 0xC00;
  std::uint16_t chan_shift = 10;
  std::uint16_t windmask = 0x3FE;
  std::uint16_t datamask = 0x1FFF;
  std::uint64_t n_event_headers = 3;
  std::uint64_t n_window_headers = 1;
  std::uint64_t n_footer_words = 2;
  std::uint64_t n_last_bits = 1;

  // Reads the settings; InvalidParameters when n_channel_headers + samples
  // overflows 64 bits.
  [[nodiscard]] static std::expected<ParamsCache, ParsingError> from(const Params& params);
};

struct ChanWinds {
  std::uint64_t channels = 0;
  std::uint64_t windows = 0;
  friend bool operator==(const ChanWinds&, const ChanWinds&) = default;
};

// The (channel count c, window count w) of an event of this byte count: the
// pairs with 1 <= c <= channels, 1 <= w < windows and 2*w*(c*CL + 1) + 8 equal
// to the byte count, most channels first. One pair is taken as is; of several,
// the first whose event headers and one window fit into the event (2 *
// (n_event_headers + c*CL + n_window_headers) <= byte count). Computed per c
// directly, without tabulating windows x channels, with checked arithmetic.
std::optional<ChanWinds> get_chan_winds(std::span<const std::uint8_t> bytes,
                                        const ParamsCache& settings);

}  // namespace vantorv3

[[nodiscard]] std::expected<void, ParsingError> parse_into(std::span<const std::uint8_t> bytes,
                                                           const Params& params,
                                                           Vantorv3Event& out);
[[nodiscard]] std::expected<void, ParsingError> parse_into(std::span<const std::uint8_t> bytes,
                                                           const vantorv3::ParamsCache& settings,
                                                           Vantorv3Event& out);

}  // namespace zoviveve::parsing
