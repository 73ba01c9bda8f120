/*
 * Parses a ferrow event into a FerrowEvent. parse checks the byte count, views the bytes as words
 * and resets the record, then runs util::count_then_fill over walk, with callbacks that size each
 * channel from its block count and decode one label and `samples` values per block. Last, it
 * derives the time axis from the labels. walk finds the chip sections and their blocks and rejects
 * bad lengths or channels. On failure the public parse_into leaves the record with no channels.
 */
#include "src/acquisition/parsing/ferrow.hpp"

#include <algorithm>
#include <vector>

#include "src/acquisition/parsing/util.hpp"

namespace zoviveve::parsing {

namespace ferrow {

std::expected<ParamsCache, ParsingError> ParamsCache::from(const Params& params) {
  ParamsCache s;
  if (auto ok = util::take_dimensions(params, s); !ok) return std::unexpected(ok.error());
  const YAML::Node& x = params.extra;
  // num_chips defaults to 2 and divides the channel count with integer division: 8 channels over 2
  // chips give channels_per_chip 4, and 6 over 4 give 1. Zero is rejected because it would divide
  // by zero.
  const std::uint64_t num_chips = util::setting_u64(x, "num_chips", 2);
  if (num_chips == 0) return std::unexpected(ParsingError::InvalidParameters);
  s.channels_per_chip = params.channels / num_chips;
  s.databitmask = util::setting_u16(x, "databitmask", s.databitmask);
  s.chanmask = util::setting_u16(x, "chanmask", s.chanmask);
  s.chan_shift = util::setting_u16(x, "chan_shift", s.chan_shift);
  s.windmask = util::setting_u16(x, "windmask", s.windmask);
  s.chip_stop_word = util::setting_u16(x, "chip_stop_word", s.chip_stop_word);
  s.n_chip_headers = util::setting_u64(x, "n_chip_headers", s.n_chip_headers);
  s.n_window_headers = util::setting_u64(x, "n_window_headers", s.n_window_headers);
  return s;
}

}  // namespace ferrow

namespace {

using Fail = std::unexpected<ParsingError>;

// Walks every block of every chip section in order, calling
// on_block(channel, first word of the block). Fails on the first bad section
// or channel; a second walk over the same event visits the same blocks.
template <class F>
[[nodiscard]] std::expected<void, ParsingError> walk(const util::Words& words,
                                                     const ferrow::ParamsCache& s, F&& on_block) {
  // parse has already required a non-empty, even byte count, so words holds at least one word and
  // n cannot wrap below zero.
  const std::uint64_t n = words.size() - 1;  // the final word is not read
  const unsigned chan_shift = s.chan_shift & 15u;
  std::uint64_t start = 0;
  while (true) {
    std::uint64_t stop = start;
    while (stop < n && words[stop] != s.chip_stop_word) ++stop;
    const std::uint64_t E = stop - start;
    // A section of E words is the chip headers followed by whole blocks. With n_chip_headers 3 and
    // BL 5, E = 13 gives 2 blocks and E = 12 fails. An empty section passes only when
    // n_chip_headers is 0.
    if (E < s.n_chip_headers) return Fail(ParsingError::UnexpectedLength);
    const auto bl = util::checked_add(s.samples, s.n_window_headers);
    if (!bl || *bl == 0) return Fail(ParsingError::InvalidParameters);
    const std::uint64_t BL = *bl;
    if ((E - s.n_chip_headers) % BL != 0) return Fail(ParsingError::UnexpectedLength);
    const std::uint64_t blocks = (E - s.n_chip_headers) / BL;
    if (blocks != 0) {
      // Example: with 4 channels per chip, a section starting 0x1xxx has base 4, and a block
      // header 0x0205 maps to channel 4 + ((0x0205 & 0x300) >> 8) = 6.
      const std::uint64_t base =
          std::uint64_t{static_cast<std::uint16_t>(words[start] >> 12)} * s.channels_per_chip;
      for (std::uint64_t b = 0; b < blocks; ++b) {
        const std::uint64_t at = start + s.n_chip_headers + b * BL;
        const std::uint64_t ch =
            base + (static_cast<std::uint64_t>(words[at] & s.chanmask) >> chan_shift);
        if (ch >= s.channels) return Fail(ParsingError::InvalidChannel);
        on_block(ch, at);
      }
    }
    // The walk ends at the first section that has no stop word before the final word.
    if (stop >= n) break;
    start = stop + 1;  // skip the stop word
  }
  return {};
}

[[nodiscard]] std::expected<void, ParsingError> parse(std::span<const std::uint8_t> bytes,
                                                      const ferrow::ParamsCache& s,
                                                      FerrowEvent& out) {
  if (bytes.empty()) return Fail(ParsingError::MissingData);
  if (bytes.size() % 2 != 0) return Fail(ParsingError::UnexpectedLength);
  if (s.channels > util::kMaxChannels) return Fail(ParsingError::InvalidParameters);
  const util::Words words(bytes);
  out.reset(s.channels);

  // count_then_fill gets the walk, a sizing callback given per-channel block counts, and a fill
  // callback given the channel, the block's first word and the block's index k within its channel.
  const auto walk_words = [&](auto on_block) { return walk(words, s, on_block); };
  auto filled = util::count_then_fill(
      s.channels, walk_words,
      [&](std::span<const std::size_t> counts) { out.set_window_counts(counts, s.samples); },
      [&](std::uint64_t ch, std::uint64_t at, std::size_t k) {
        // Block k goes to label slot k and to data slots [k * samples, (k + 1) * samples), which
        // set_window_counts sized.
        out.window_labels[ch][k] = static_cast<std::uint16_t>(words[at] & s.windmask);
        util::samples_to_float(words.bytes_at(at + s.n_window_headers), s.samples, s.databitmask, 0,
                               out.data[ch].data() + k * s.samples);
      });
  if (!filled) return filled;

  return util::set_time_axis(out.time, out.window_labels,
                             util::TimeAxis{s.channels, s.windows, s.samples});
}

}  // namespace

[[nodiscard]] std::expected<void, ParsingError> parse_into(std::span<const std::uint8_t> bytes,
                                                           const ferrow::ParamsCache& settings,
                                                           FerrowEvent& out) {
  return util::emptied_on_failure(parse(bytes, settings, out), out);
}

[[nodiscard]] std::expected<void, ParsingError> parse_into(std::span<const std::uint8_t> bytes,
                                                           const Params& params, FerrowEvent& out) {
  return util::parse_with_params<ferrow::ParamsCache>(bytes, params, out,
                                                      util::ByteCount::NonEmptyEven);
}

}  // namespace zoviveve::parsing
