/*
 * Parses Vantorv3 events whose channel and window counts are not read from the data but inferred
 * from the byte count. ParamsCache::from reads the settings and derives the channel block length.
 * get_chan_winds solves the length equation for the channel count. parse then checks the first
 * window's block headers, counts each channel's blocks, sizes the event, fills labels and samples
 * in a second pass and finishes with the shared time-axis rule. Both parse_into overloads leave
 * the event empty when parsing fails.
 */
#include "src/acquisition/parsing/vantorv3.hpp"

#include <algorithm>
#include <vector>

#include "src/acquisition/parsing/util.hpp"

namespace zoviveve::parsing {

namespace vantorv3 {

std::expected<ParamsCache, ParsingError> ParamsCache::from(const Params& params) {
  ParamsCache s;
  s.channels = params.channels;
  s.windows = params.windows;
  s.samples = params.samples;
  const YAML::Node& x = params.extra;
  // n_channel_headers is not kept; it only lengthens each channel block, so channel_block_len =
  // n_channel_headers + samples, e.g. 1 + 4 = 5 words.
  const std::uint64_t n_channel_headers = util::setting_u64(x, "n_channel_headers", 1);
  s.chanmask = util::setting_u16(x, "chanmask", s.chanmask);
  s.chan_shift = util::setting_u16(x, "chan_shift", s.chan_shift);
  s.windmask = util::setting_u16(x, "windmask", s.windmask);
  s.datamask = util::setting_u16(x, "datamask", s.datamask);
  s.n_event_headers = util::setting_u64(x, "n_event_headers", s.n_event_headers);
  s.n_window_headers = util::setting_u64(x, "n_window_headers", s.n_window_headers);
  s.n_footer_words = util::setting_u64(x, "n_footer_words", s.n_footer_words);
  s.n_last_bits = util::setting_u64(x, "n_last_bits", s.n_last_bits);
  // Overflow of the block length is the only failure this function reports.
  auto cl = util::checked_add(n_channel_headers, params.samples);
  if (!cl) return std::unexpected(ParsingError::InvalidParameters);
  s.channel_block_len = *cl;
  return s;
}

std::optional<ChanWinds> get_chan_winds(std::span<const std::uint8_t> bytes, const ParamsCache& s) {
  const std::uint64_t n = bytes.size();
  // n = 2*w*(c*CL + 1) + 8, so K = (n - 8) / 2 = w * d with d = c*CL + 1.
  if (n < 8 || (n - 8) % 2 != 0 || s.windows < 2 || s.channels == 0) return std::nullopt;
  const std::uint64_t K = (n - 8) / 2;
  if (K == 0) return std::nullopt;
  const std::uint64_t max_w = s.windows - 1;
  const std::uint64_t CL = s.channel_block_len;

  // fits rejects channel counts whose event headers, channel blocks and window headers would need
  // more bytes than the event has; any overflow counts as not fitting.
  auto fits = [&](std::uint64_t c) {
    // 2 * (n_event_headers + c*CL + n_window_headers) <= n
    auto wl = util::checked_mul(c, CL);
    if (!wl) return false;
    auto a = util::checked_add(*wl, s.n_window_headers);
    if (!a) return false;
    auto b = util::checked_add(*a, s.n_event_headers);
    if (!b) return false;
    auto twice = util::checked_mul(*b, 2);
    return twice && *twice <= n;
  };

  if (CL == 0) {
    // Every c has d = 1 and w = K: all channel counts are candidates and share
    // one window length, so the first fitting one is the largest.
    if (K > max_w) return std::nullopt;
    // A single configured channel is taken without the fits test.
    if (s.channels == 1) return ChanWinds{1, K};
    if (fits(s.channels)) return ChanWinds{s.channels, K};
    return std::nullopt;
  }

  // d <= K bounds c by (K - 1) / CL, so the loop is bounded by the event size.
  std::uint64_t c = std::min(s.channels, (K - 1) / CL);
  std::optional<ChanWinds> first, first_fitting;
  bool several = false;
  for (; c >= 1; --c) {
    const std::uint64_t d = c * CL + 1;  // <= K, no overflow
    if (K % d != 0) continue;
    const std::uint64_t w = K / d;
    if (w > max_w) continue;
    if (!first) {
      first = ChanWinds{c, w};
    } else {
      several = true;
    }
    if (!first_fitting && fits(c)) first_fitting = ChanWinds{c, w};
    if (several && first_fitting) break;
  }
  // A unique solution is returned whether or not it fits; with several, the largest fitting
  // channel count wins, or nothing when none fits.
  if (!several) return first;
  return first_fitting;
}

}  // namespace vantorv3

namespace {

using Fail = std::unexpected<ParsingError>;

[[nodiscard]] std::expected<void, ParsingError> parse(std::span<const std::uint8_t> bytes,
                                                      const vantorv3::ParamsCache& s,
                                                      Vantorv3Event& out) {
  if (bytes.empty()) return Fail(ParsingError::MissingData);
  if (bytes.size() % 2 != 0) return Fail(ParsingError::UnexpectedLength);
  const auto found = vantorv3::get_chan_winds(bytes, s);
  if (!found) return Fail(ParsingError::UnexpectedLength);
  const std::uint64_t c = found->channels;
  const std::uint64_t CL = s.channel_block_len;

  const util::Words words(bytes);
  const std::uint64_t W = words.size();
  // end is W + 1 - n_footer_words, so 37 words and one footer word give 37; R counts the words
  // between the event headers and end.
  if (s.n_footer_words > W + 1) return Fail(ParsingError::UnexpectedLength);
  const std::uint64_t end = W + 1 - s.n_footer_words;
  const std::uint64_t h = s.n_event_headers;
  if (end > W || h > end) return Fail(ParsingError::UnexpectedLength);
  const std::uint64_t R = end - h;

  out.reset(c);
  // Masking both shifts with 15 keeps them below 16, as samples_to_float requires.
  const unsigned chan_shift = s.chan_shift & 15u;
  const unsigned last_bits = static_cast<unsigned>(s.n_last_bits & 15u);
  // i counts words from the end of the event headers, not from the first word of the event.
  auto channel_at = [&](std::uint64_t i) {
    return static_cast<std::uint64_t>(words[h + i] & s.chanmask) >> chan_shift;
  };

  // The headers where the first window's channel blocks begin.
  for (std::uint64_t i = 0; i < c; ++i) {
    // Each of the first c block headers must lie inside the payload and name a channel below c.
    auto off = util::checked_mul(i, CL);
    if (!off || *off >= R) return Fail(ParsingError::UnexpectedLength);
    if (channel_at(*off) >= c) return Fail(ParsingError::InvalidChannel);
  }

  const auto cl_c = util::checked_mul(c, CL);
  const auto wl = cl_c ? util::checked_add(*cl_c, s.n_window_headers) : std::nullopt;
  if (!wl || *wl == 0) return Fail(ParsingError::InvalidParameters);
  const std::uint64_t WL = *wl;
  // Words after the last whole window are ignored; c 2, CL 5 and no window headers give WL 10, so
  // R 25 holds 2 windows.
  const std::uint64_t n_windows = R / WL;
  if (n_windows != 0 && CL == 0) return Fail(ParsingError::InvalidParameters);
  // Blocks sit at multiples of CL from each window's start; WL 13 with CL 5 gives 2 blocks and
  // leaves the last 3 words unread.
  const std::uint64_t blocks_per_window = n_windows != 0 ? WL / CL : 0;

  // The first pass only counts, so the event's lists are sized once before any writing.
  std::vector<std::size_t> counts(c, 0);
  for (std::uint64_t win = 0; win < n_windows; ++win) {
    for (std::uint64_t b = 0; b < blocks_per_window; ++b) {
      const std::uint64_t ch = channel_at(win * WL + b * CL);
      if (ch >= c) return Fail(ParsingError::InvalidChannel);
      ++counts[ch];
    }
  }
  // A block's first word is its header; the remaining CL - 1 words are samples.
  const std::uint64_t per_block = CL != 0 ? CL - 1 : 0;
  out.set_window_counts(counts, per_block);
  std::fill(counts.begin(), counts.end(), 0);  // now: blocks written per channel
  for (std::uint64_t win = 0; win < n_windows; ++win) {
    for (std::uint64_t b = 0; b < blocks_per_window; ++b) {
      // The second pass meets the same headers, all checked in the first, so ch is below c and k
      // stays below that channel's count.
      const std::uint64_t at = h + win * WL + b * CL;
      const std::uint64_t ch = channel_at(win * WL + b * CL);
      const std::size_t k = counts[ch]++;
      // Label and samples are both masked and then shifted right by last_bits.
      out.window_labels[ch][k] = static_cast<std::uint16_t>((words[at] & s.windmask) >> last_bits);
      util::samples_to_float(words.bytes_at(at + 1), per_block, s.datamask, last_bits,
                             out.data[ch].data() + k * per_block);
    }
  }

  // The time axis takes channels, windows and samples from the settings, not the inferred c; a
  // configured channel beyond the record's lists gives MissingData.
  return util::set_time_axis(out.time, out.window_labels,
                             util::TimeAxis{s.channels, s.windows, s.samples});
}

}  // namespace

[[nodiscard]] std::expected<void, ParsingError> parse_into(std::span<const std::uint8_t> bytes,
                                                           const vantorv3::ParamsCache& settings,
                                                           Vantorv3Event& out) {
  // Any failure resets the event, so callers never see a partial record.
  return util::emptied_on_failure(parse(bytes, settings, out), out);
}

[[nodiscard]] std::expected<void, ParsingError> parse_into(std::span<const std::uint8_t> bytes,
                                                           const Params& params,
                                                           Vantorv3Event& out) {
  // Emptiness and odd length are checked before the settings are read; parse checks them again.
  return util::parse_with_params<vantorv3::ParamsCache>(bytes, params, out,
                                                        util::ByteCount::NonEmptyEven);
}

}  // namespace zoviveve::parsing
