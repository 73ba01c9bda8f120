/*
 * Decodes Zintrav1 events: the settings give a fixed group length G, and every group of 16-bit
 * words yields one block per channel, each holding a window label and its samples.
 * ParamsCache::from derives G with overflow checks. walk is the one routine that finds blocks,
 * validates them and maps them to channels. parse runs walk through util::count_then_fill, first
 * sizing the event per channel and then copying labels and samples. The parse_into overloads wrap
 * parse for the cached settings and for raw Params.
 */
#include "src/acquisition/parsing/zintrav1.hpp"

#include <algorithm>
#include <vector>

#include "src/acquisition/parsing/util.hpp"

namespace zoviveve::parsing {

namespace zintrav1 {

// Each setting falls back to its default. With the defaults and samples = 10, a block is 2 + 10 =
// 12 words and G = 4*12 + 7 + 1 + 1 = 57. Any overflowing step turns the chain into nullopt and
// gives InvalidParameters.
std::expected<ParamsCache, ParsingError> ParamsCache::from(const Params& params) {
  ParamsCache s;
  if (auto ok = util::take_dimensions(params, s); !ok) return std::unexpected(ok.error());
  const YAML::Node& x = params.extra;
  s.n_window_headers = util::setting_u64(x, "n_window_headers", s.n_window_headers);
  s.n_event_headers = util::setting_u64(x, "n_event_headers", s.n_event_headers);
  s.n_footer_words = util::setting_u64(x, "n_footer_words", s.n_footer_words);
  // G = n_event_headers + 4 * (n_window_headers + samples) + n_footer_words + 1
  auto block = util::checked_add(s.n_window_headers, s.samples);
  auto blocks = block ? util::checked_mul(*block, kChannelsPerGroup) : std::nullopt;
  auto g = blocks ? util::checked_add(*blocks, s.n_event_headers) : std::nullopt;
  g = g ? util::checked_add(*g, s.n_footer_words) : std::nullopt;
  g = g ? util::checked_add(*g, 1) : std::nullopt;
  if (!g) return std::unexpected(ParsingError::InvalidParameters);
  s.group_len = *g;
  return s;
}

}  // namespace zintrav1

namespace {

using Fail = std::unexpected<ParsingError>;

// Walks every block of every group in order, calling on_block(channel, first
// word of the block). Fails on the first bad group or block.
template <class F>
[[nodiscard]] std::expected<void, ParsingError> walk(const util::Words& words,
                                                     const zintrav1::ParamsCache& s, F&& on_block) {
  const std::uint64_t n =
      words.size() >= 2 ? words.size() - 2 : 0;             // the last 4 bytes are not read
  const std::uint64_t G = s.group_len;                      // >= 1
  const std::uint64_t BL = s.n_window_headers + s.samples;  // no overflow: part of G
  // Groups are taken every G words. The last one may stop up to two words early, since the block
  // area ends two words before G.
  for (std::uint64_t start = 0; start < n; start += G) {
    const std::uint64_t len = std::min(G, n - start);
    if (len + 2 < G) return Fail(ParsingError::UnexpectedLength);
    // The group's first word is its group number. It picks the group's four channels, so group 3
    // covers channels 12 to 15.
    const std::uint64_t base = zintrav1::kChannelsPerGroup * std::uint64_t{words[start]};
    if (BL == 0) return Fail(ParsingError::InvalidParameters);
    // Block area: group words [n_event_headers, G - 2); G - 2 >= n_event_headers
    // once BL >= 1.
    const std::uint64_t area = G - 2 - s.n_event_headers;
    // The area is 4*BL + n_footer_words - 1. With the defaults (BL 12, G 57) it is 57 - 2 - 7 =
    // 48, which makes exactly 4 blocks.
    if (area % BL != 0) return Fail(ParsingError::UnexpectedLength);
    const std::uint64_t blocks = area / BL;
    for (std::uint64_t b = 0; b < blocks; ++b) {
      const std::uint64_t at = start + s.n_event_headers + b * BL;
      if (BL < 2) return Fail(ParsingError::UnexpectedLength);
      const std::uint64_t ch = base + std::uint64_t{words[at + 1]};
      if (ch >= s.channels) return Fail(ParsingError::InvalidChannel);
      // The samples start at block word 2, so they fit only when n_window_headers is at least 2.
      if (BL - 2 < s.samples) return Fail(ParsingError::UnexpectedLength);
      on_block(ch, at);
    }
  }
  return {};
}

[[nodiscard]] std::expected<void, ParsingError> parse(std::span<const std::uint8_t> bytes,
                                                      const zintrav1::ParamsCache& s,
                                                      Zintrav1Event& out) {
  if (s.channels > util::kMaxChannels || s.group_len == 0)
    return Fail(ParsingError::InvalidParameters);
  if (bytes.size() % 2 != 0) return Fail(ParsingError::UnexpectedLength);
  // At least G words (2 * G bytes).
  if (bytes.size() / 2 < s.group_len) return Fail(ParsingError::UnexpectedLength);
  const util::Words words(bytes);
  out.reset(s.channels);

  const auto walk_words = [&](auto on_block) { return walk(words, s, on_block); };
  // The sizing callback takes the per-channel block counts. The filler puts block k of channel ch
  // at row k: its label is word 0 and its samples start at word 2, unmasked and unshifted.
  auto filled = util::count_then_fill(
      s.channels, walk_words,
      [&](std::span<const std::size_t> counts) { out.set_window_counts(counts, s.samples); },
      [&](std::uint64_t ch, std::uint64_t at, std::size_t k) {
        out.window_labels[ch][k] = words[at];
        util::samples_to_float(words.bytes_at(at + 2), s.samples, 0xFFFF, 0,
                               out.data[ch].data() + k * s.samples);
      });
  if (!filled) return filled;

  return util::set_time_axis(out.time, out.window_labels,
                             util::TimeAxis{s.channels, s.windows, s.samples});
}

}  // namespace

[[nodiscard]] std::expected<void, ParsingError> parse_into(std::span<const std::uint8_t> bytes,
                                                           const zintrav1::ParamsCache& settings,
                                                           Zintrav1Event& out) {
  return util::emptied_on_failure(parse(bytes, settings, out), out);
}

[[nodiscard]] std::expected<void, ParsingError> parse_into(std::span<const std::uint8_t> bytes,
                                                           const Params& params,
                                                           Zintrav1Event& out) {
  return util::parse_with_params<zintrav1::ParamsCache>(bytes, params, out, util::ByteCount::Any);
}

}  // namespace zoviveve::parsing
