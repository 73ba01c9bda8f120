// Helpers shared by the event parsers: big-endian word access, the common
// time-axis rule, checked arithmetic and the reading of settings from the
// extra keys of Params.
//
// Settings rule. A family's setting is taken from its key in Params::extra when
// the key is present and its value is a non-negative integer; any other value
// (missing, null, negative, float, text, bool, list, mapping, or an integer
// beyond 64 bits) gives the setting's default. "Integer" means a YAML 1.2 core
// schema integer:
//   - a plain (unquoted) scalar matching  [-+]?[0-9]+  (decimal),
//     0o[0-7]+  (octal) or  0x[0-9a-fA-F]+  (hexadecimal), the whole text;
//   - or a scalar explicitly tagged !!int with such a text.
// Quoted scalars are text, never integers. "-0" is the integer 0 and counts.
// yaml-cpp's own `as<uint64_t>()` is not used: it also accepts quoted text,
// trailing blanks and other forms that are not integers. Nodes built in code
// (no tag) are read like plain scalars. Settings declared 16-bit keep the low
// 16 bits of the value.
//
// Text settings (Umbrixv1 `stop_word`): the value counts only when it is text,
// that is a quoted scalar, a !!str scalar, or a plain scalar that the core
// schema does not resolve to null, bool, integer or float. The text is read as
// hexadecimal: an optional leading '+', then one or more digits 0-9 a-f A-F, no
// "0x" prefix, value at most 64 bits; anything else gives the default.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include <yaml-cpp/yaml.h>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "src/acquisition/common/error.hpp"
#include "src/acquisition/parsing/events.hpp"
#include "src/acquisition/store/metadata.hpp"
#include "src/base/checked.hpp"

namespace zoviveve::parsing::util {

// Consecutive byte pairs as big-endian 16-bit words. The byte count must be
// even (callers refuse odd counts first); a trailing odd byte is ignored.
std::vector<std::uint16_t> vec_u8_to_u16(std::span<const std::uint8_t> bytes);

// Read-only view of an even-length byte list as big-endian words, without
// converting the whole list first.
class Words {
 public:
  explicit Words(std::span<const std::uint8_t> bytes) : p_(bytes.data()), n_(bytes.size() / 2) {}
  std::size_t size() const { return n_; }
  std::uint16_t operator[](std::size_t i) const {
    return static_cast<std::uint16_t>((std::uint16_t{p_[2 * i]} << 8) | p_[2 * i + 1]);
  }
  const std::uint8_t* bytes_at(std::size_t i) const { return p_ + 2 * i; }

 private:
  const std::uint8_t* p_;
  std::size_t n_;
};

// Converts n big-endian sample words at `src` to floats: ((w & mask) >> shift),
// shift below 16. The hot loop of every parser: eight words per SSE2 step.
inline void samples_to_float(const std::uint8_t* src, std::size_t n, std::uint16_t mask,
                             unsigned shift, float* dst) {
  std::size_t k = 0;
#if defined(__SSE2__)
  const __m128i vmask = _mm_set1_epi16(static_cast<short>(mask));
  const __m128i vshift = _mm_cvtsi32_si128(static_cast<int>(shift));
  const __m128i zero = _mm_setzero_si128();
  for (; k + 8 <= n; k += 8) {
    __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i*>(src + 2 * k));
    x = _mm_or_si128(_mm_slli_epi16(x, 8), _mm_srli_epi16(x, 8));  // big-endian words
    x = _mm_srl_epi16(_mm_and_si128(x, vmask), vshift);
    _mm_storeu_ps(dst + k, _mm_cvtepi32_ps(_mm_unpacklo_epi16(x, zero)));
    _mm_storeu_ps(dst + k + 4, _mm_cvtepi32_ps(_mm_unpackhi_epi16(x, zero)));
  }
#endif
  for (; k < n; ++k) {
    const unsigned w = (unsigned{src[2 * k]} << 8) | unsigned{src[2 * k + 1]};
    dst[k] = static_cast<float>((w & mask) >> shift);
  }
}

// out[i] = start + i modulo 2^16 for i < n: the times of one window.
inline void fill_ramp(std::uint16_t* out, std::uint64_t n, std::uint16_t start) {
  std::uint64_t k = 0;
#if defined(__SSE2__)
  __m128i v = _mm_add_epi16(_mm_set1_epi16(static_cast<short>(start)),
                            _mm_setr_epi16(0, 1, 2, 3, 4, 5, 6, 7));
  const __m128i step = _mm_set1_epi16(8);
  for (; k + 8 <= n; k += 8) {
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out + k), v);
    v = _mm_add_epi16(v, step);
  }
#endif
  for (; k < n; ++k) out[k] = static_cast<std::uint16_t>(start + k);
}

// Checked unsigned 64-bit arithmetic: nothing on overflow.
using zz::base::checked_add;
using zz::base::checked_mul;

// Records are created with one list per channel of the acquisition; a channel
// count above this (far beyond any board, and above every channel number a
// 16-bit header can carry) is refused with InvalidParameters rather than
// allocating and walking billions of empty lists per event.
inline constexpr std::uint64_t kMaxChannels = std::uint64_t{1} << 20;
[[nodiscard]] std::expected<void, ParsingError> check_channel_count(std::uint64_t channels);

// Channels, windows and samples, taken into a family's settings record as
// Params gives them; InvalidParameters for a channel count above kMaxChannels.
template <class Settings>
[[nodiscard]] std::expected<void, ParsingError> take_dimensions(const Params& params, Settings& s) {
  if (auto ok = check_channel_count(params.channels); !ok) return ok;
  s.channels = params.channels;
  s.windows = params.windows;
  s.samples = params.samples;
  return {};
}

// What a family checks of the byte count before it reads its settings.
enum class ByteCount : std::uint8_t {
  Any,
  Even,          // odd: UnexpectedLength
  NonEmptyEven,  // none: MissingData; odd: UnexpectedLength
};

// A family's parse_into with its settings read from `params`: `out` is
// emptied, the byte count checked (`checks`), the settings read
// (Settings::from), then parse_into with them.
template <class Settings, class Event>
[[nodiscard]] std::expected<void, ParsingError> parse_with_params(
    std::span<const std::uint8_t> bytes, const Params& params, Event& out, ByteCount checks) {
  out.reset(0);
  if (checks == ByteCount::NonEmptyEven && bytes.empty())
    return std::unexpected(ParsingError::MissingData);
  if (checks != ByteCount::Any && bytes.size() % 2 != 0)
    return std::unexpected(ParsingError::UnexpectedLength);
  auto settings = Settings::from(params);
  if (!settings) return std::unexpected(settings.error());
  return parse_into(bytes, *settings, out);
}

// The result of a family's parse, with `out` left empty when it failed: no
// partial record.
template <class Event>
[[nodiscard]] std::expected<void, ParsingError> emptied_on_failure(
    std::expected<void, ParsingError> parsed, Event& out) {
  if (!parsed) out.reset(0);
  return parsed;
}

// The two walks of a family whose blocks are found by walking its words.
// `walk(on_block)` calls on_block(channel, word position) for each block and
// fails as the data fails. The first walk counts each channel's blocks;
// `size(counts)` then sizes the event's lists, and the second walk, which
// meets the same blocks and so cannot fail, hands `fill` each block's
// channel, position and index among its channel's blocks.
template <class Walk, class Size, class Fill>
[[nodiscard]] std::expected<void, ParsingError> count_then_fill(std::uint64_t channels,
                                                                const Walk& walk, Size size,
                                                                Fill fill) {
  std::vector<std::size_t> counts(channels, 0);
  if (auto r = walk([&](std::uint64_t ch, std::uint64_t) { ++counts[ch]; }); !r) return r;
  size(std::span<const std::size_t>(counts));
  std::fill(counts.begin(), counts.end(), 0);
  (void)walk([&](std::uint64_t ch, std::uint64_t at) { fill(ch, at, counts[ch]++); });
  return {};
}

// The numbers the time-axis rules read from Params.
struct TimeAxis {
  std::uint64_t channels = 0;
  std::uint64_t windows = 0;
  std::uint64_t samples = 0;
};

// The common time-axis rule. For each channel c below `channels`: MissingData
// when c is not below window_labels.channels(); a channel without labels is
// skipped; MissingData when c is not below time.channels(). Otherwise, with
// `first` the channel's first label, each label g gives rel = g - first (plus
// the low 16 bits of `windows` when g < first) and the times rel * samples + n
// for n = 0 .. samples-1, all modulo 2^16, appended to time[c].
[[nodiscard]] std::expected<void, ParsingError> set_time_axis(
    ChannelLists<std::uint16_t>& time, const ChannelLists<std::uint16_t>& window_labels,
    const TimeAxis& axis);
[[nodiscard]] std::expected<void, ParsingError> set_time_axis(
    ChannelLists<std::uint16_t>& time, const ChannelLists<std::uint16_t>& window_labels,
    const Params& params);

// --- settings -------------------------------------------------------------

// The value node of `key` in a mapping (first occurrence), or nothing when the
// mapping lacks it or is not a mapping.
std::optional<YAML::Node> find_key(const YAML::Node& extra, std::string_view key);

// The node's value when it is a non-negative core-schema integer of at most 64 bits.
std::optional<std::uint64_t> non_negative_integer(const YAML::Node& node);
// Whether the node is text under the core schema (see the file comment).
bool is_text(const YAML::Node& node);
// Hexadecimal text: optional '+', one or more hex digits, at most 64 bits.
std::optional<std::uint64_t> parse_hex(std::string_view text);

std::uint64_t setting_u64(const YAML::Node& extra, std::string_view key, std::uint64_t fallback);
std::uint16_t setting_u16(const YAML::Node& extra, std::string_view key, std::uint16_t fallback);
// A text setting read as hexadecimal, low 16 bits.
std::uint16_t setting_hex_u16(const YAML::Node& extra, std::string_view key,
                              std::uint16_t fallback);

}  // namespace zoviveve::parsing::util
