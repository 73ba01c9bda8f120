/*
 * Parses an umbrixv1 event, made of fixed-length packages that each end in a stop word, into an
 * Umbrixv1Event. for_each_package finds the packages, packages() returns them as word spans, and
 * walk checks each package and reports its channel. parse drives util::count_then_fill with walk:
 * one pass sizes labels, data and timing per channel, and the other decodes each package's label,
 * timing and samples. set_time_axis then indexes every sample relative to the earliest first
 * label, counting label wraps.
 */
#include "src/acquisition/parsing/umbrixv1.hpp"

#include <algorithm>
#include <optional>

namespace zoviveve::parsing {

namespace umbrixv1 {

std::expected<ParamsCache, ParsingError> ParamsCache::from(const Params& params) {
  ParamsCache s;
  if (auto ok = util::take_dimensions(params, s); !ok) return std::unexpected(ok.error());
  const YAML::Node& x = params.extra;
  s.chanmask = util::setting_u16(x, "chanmask", s.chanmask);
  s.abs_wind_mask = util::setting_u16(x, "abs_wind_mask", s.abs_wind_mask);
  s.timing_mask = util::setting_u16(x, "timing_mask", s.timing_mask);
  s.timing_shift = util::setting_u16(x, "timing_shift", s.timing_shift);
  s.package_len = util::setting_u64(x, "package_len", s.package_len);
  s.stop_word = util::setting_hex_u16(x, "stop_word", s.stop_word);
  return s;
}

namespace {

// Calls on_package(first word index) for every piece of exactly package_len
// words that ends with a stop word.
template <class WordList, class F>
void for_each_package(const WordList& words, const ParamsCache& s, F&& on_package) {
  // A piece runs from the word after the previous stop word up to and including the next one. With
  // package_len 8, a stop word at index 7 after start 0 reports package 0, while one at index 5 is
  // skipped. Words after the last stop word are never reported.
  std::uint64_t start = 0;
  for (std::uint64_t i = 0; i < words.size(); ++i) {
    if (words[i] != s.stop_word) continue;
    if (i + 1 - start == s.package_len) on_package(start);
    start = i + 1;
  }
}

}  // namespace

[[nodiscard]] std::expected<std::vector<std::span<const std::uint16_t>>, ParsingError> packages(
    std::span<const std::uint16_t> words, const ParamsCache& s) {
  // Length 0 is rejected here, because a piece always has at least one word and so could never
  // match it.
  if (s.package_len == 0) return std::unexpected(ParsingError::InvalidParameters);
  std::vector<std::span<const std::uint16_t>> out;
  for_each_package(
      words, s, [&](std::uint64_t start) { out.push_back(words.subspan(start, s.package_len)); });
  return out;
}

[[nodiscard]] std::expected<void, ParsingError> set_time_axis(Umbrixv1Event& event,
                                                              const util::TimeAxis& axis) {
  const auto& labels = event.window_labels;
  std::optional<std::uint16_t> ref;
  for (std::size_t c = 0; c < labels.channels(); ++c)
    if (!labels.empty(c) && (!ref || labels[c][0] < *ref)) ref = labels[c][0];
  if (!ref) return std::unexpected(ParsingError::MissingData);

  std::uint64_t last = axis.channels;  // first channel that fails, if any
  for (std::uint64_t c = 0; c < axis.channels; ++c) {
    // A channel past the record's label or time lists stops the axis at `last`. Channels before it
    // are still filled, and MissingData is returned at the end.
    if (c >= labels.channels() || c >= event.time.channels()) {
      last = c;
      break;
    }
    if (!util::checked_mul(labels.size(c), axis.samples))
      return std::unexpected(ParsingError::InvalidParameters);
  }
  std::vector<std::size_t> old(event.time.channels()), lengths(event.time.channels());
  for (std::size_t c = 0; c < event.time.channels(); ++c) {
    old[c] = lengths[c] = event.time.size(c);
    // New time values are appended after each channel's existing ones. parse resets the record
    // first, so there old is 0.
    if (c < last && c < labels.channels()) lengths[c] += labels.size(c) * axis.samples;
  }
  event.time.set_lengths(lengths);

  // Wrapping 32-bit arithmetic: rel is a signed 32-bit value, and only the
  // low 16 bits of rel * samples + n are kept, which unsigned arithmetic
  // gives exactly.
  const auto windows32 = static_cast<std::uint32_t>(axis.windows);
  for (std::uint64_t c = 0; c < last; ++c) {
    auto ch = labels[c];
    if (ch.empty()) continue;
    std::uint16_t* out = event.time[c].data() + old[c];
    std::uint32_t wraps = 0;
    for (std::size_t k = 0; k < ch.size(); ++k) {
      // A label not above the previous one counts as a wrap and adds `windows`. With windows 8,
      // samples 4, ref 2 and labels 6, 7, 1, rel is 4, 5, 7 and the windows start at 16, 20, 28.
      if (k > 0 && ch[k] <= ch[k - 1]) wraps += windows32;
      const std::uint32_t rel = std::uint32_t{ch[k]} - std::uint32_t{*ref} + wraps;
      util::fill_ramp(out, axis.samples,
                      static_cast<std::uint16_t>(std::uint64_t{rel} * axis.samples));
      out += axis.samples;
    }
  }
  if (last < axis.channels) return std::unexpected(ParsingError::MissingData);
  return {};
}

[[nodiscard]] std::expected<void, ParsingError> set_time_axis(Umbrixv1Event& event,
                                                              const Params& params) {
  return set_time_axis(event, util::TimeAxis{params.channels, params.windows, params.samples});
}

}  // namespace umbrixv1

namespace {

using Fail = std::unexpected<ParsingError>;

template <class F>
[[nodiscard]] std::expected<void, ParsingError> walk(const util::Words& words,
                                                     const umbrixv1::ParamsCache& s,
                                                     F&& on_package) {
  std::optional<ParsingError> failure;
  umbrixv1::for_each_package(words, s, [&](std::uint64_t p) {
    // After the first failure, the remaining packages are ignored and walk returns that failure.
    if (failure) return;
    // Words up to p + 5 are read below, so packages shorter than 6 words are a settings error.
    if (s.package_len < 6) {
      failure = ParsingError::InvalidParameters;
      return;
    }
    // A package whose words p + 4 and p + 5 are both zero adds no window to any channel.
    if (words[p + 4] == 0 && words[p + 5] == 0) return;
    const std::uint64_t ch = words[p] & s.chanmask;
    if (ch >= s.channels) {
      failure = ParsingError::InvalidChannel;
      return;
    }
    // Samples start at word p + 4, so they must fit in the package's remaining package_len - 4
    // words.
    if (s.package_len - 4 < s.samples) {
      failure = ParsingError::InvalidParameters;
      return;
    }
    on_package(ch, p);
  });
  if (failure) return Fail(*failure);
  return {};
}

[[nodiscard]] std::expected<void, ParsingError> parse(std::span<const std::uint8_t> bytes,
                                                      const umbrixv1::ParamsCache& s,
                                                      Umbrixv1Event& out) {
  // An empty event is allowed here. It finds no packages, and set_time_axis then reports
  // MissingData.
  if (bytes.size() % 2 != 0) return Fail(ParsingError::UnexpectedLength);
  if (s.channels > util::kMaxChannels || s.package_len == 0)
    return Fail(ParsingError::InvalidParameters);
  const util::Words words(bytes);
  out.reset(s.channels);

  const auto walk_words = [&](auto on_package) { return walk(words, s, on_package); };
  const unsigned shift = s.timing_shift & 31u;
  auto filled = util::count_then_fill(
      s.channels, walk_words,
      [&](std::span<const std::size_t> counts) {
        out.set_window_counts(counts, s.samples);
        out.timing.set_lengths(counts);
      },
      [&](std::uint64_t ch, std::uint64_t p, std::size_t k) {
        out.window_labels[ch][k] = static_cast<std::uint16_t>(words[p + 3] & s.abs_wind_mask);
        const std::uint32_t high = words[p + 1] & s.timing_mask;
        const std::uint32_t low = words[p + 2] & s.timing_mask;
        // timing joins the masked words 1 and 2, with the shift taken from the low five bits of
        // timing_shift. With shift 16, high 0x12 and low 0x34 give 0x00120034.
        out.timing[ch][k] = (high << shift) | low;
        // Samples are taken unmasked and unshifted.
        util::samples_to_float(words.bytes_at(p + 4), s.samples, 0xFFFF, 0,
                               out.data[ch].data() + k * s.samples);
      });
  if (!filled) return filled;

  return umbrixv1::set_time_axis(out, util::TimeAxis{s.channels, s.windows, s.samples});
}

}  // namespace

[[nodiscard]] std::expected<void, ParsingError> parse_into(std::span<const std::uint8_t> bytes,
                                                           const umbrixv1::ParamsCache& settings,
                                                           Umbrixv1Event& out) {
  return util::emptied_on_failure(parse(bytes, settings, out), out);
}

[[nodiscard]] std::expected<void, ParsingError> parse_into(std::span<const std::uint8_t> bytes,
                                                           const Params& params,
                                                           Umbrixv1Event& out) {
  return util::parse_with_params<umbrixv1::ParamsCache>(bytes, params, out, util::ByteCount::Even);
}

}  // namespace zoviveve::parsing
