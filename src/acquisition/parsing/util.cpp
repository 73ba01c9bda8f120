/*
 * Implements the shared parser helpers: word conversion, the channel-count limit, the common
 * time-axis rule and the reading of settings from Params::extra. set_time_axis first checks and
 * sizes every time list, then appends each window's ramp through fill_ramp. The settings readers
 * build on each other. core_int, core_float, core_null and core_bool classify a scalar's text the
 * way the YAML core schema would. non_negative_integer and is_text combine that with the node's
 * tag, and setting_u64, setting_u16 and setting_hex_u16 find the key and fall back to the caller's
 * default whenever the value does not qualify.
 */
#include "src/acquisition/parsing/util.hpp"

#include <string>

#include "src/base/hex.hpp"

namespace zoviveve::parsing::util {

// Reads through the Words view, so both share one byte order; with 5 bytes the result has 2 words
// and the fifth byte is dropped.
std::vector<std::uint16_t> vec_u8_to_u16(std::span<const std::uint8_t> bytes) {
  Words words(bytes);
  std::vector<std::uint16_t> out(words.size());
  for (std::size_t i = 0; i < out.size(); ++i) out[i] = words[i];
  return out;
}

[[nodiscard]] std::expected<void, ParsingError> check_channel_count(std::uint64_t channels) {
  if (channels > kMaxChannels) return std::unexpected(ParsingError::InvalidParameters);
  return {};
}

[[nodiscard]] std::expected<void, ParsingError> set_time_axis(
    ChannelLists<std::uint16_t>& time, const ChannelLists<std::uint16_t>& window_labels,
    const TimeAxis& axis) {
  // First pass: find the failure, if any, and the new list lengths; the time
  // lists are resized once and then written.
  std::uint64_t last = axis.channels;
  // failure records the first channel that breaks the rule; last marks where writing stops, so
  // channels from last onward keep their old lengths and contents.
  std::optional<ParsingError> failure;
  for (std::uint64_t c = 0; c < axis.channels; ++c) {
    if (c >= window_labels.channels()) {
      failure = ParsingError::MissingData;
      last = c;
      break;
    }
    if (window_labels.empty(c)) continue;
    if (c >= time.channels()) {
      failure = ParsingError::MissingData;
      last = c;
      break;
    }
    // Overflow in size times samples, or in the grown length, returns before anything is resized,
    // so InvalidParameters leaves time unchanged, unlike MissingData.
    auto n = checked_mul(window_labels.size(c), axis.samples);
    if (!n || !checked_add(*n, time.size(c)))
      return std::unexpected(ParsingError::InvalidParameters);
  }
  // Channels before the failing one are filled as the rule walks them; callers
  // discard the record on failure anyway.
  std::vector<std::size_t> lengths(time.channels());
  for (std::size_t c = 0; c < time.channels(); ++c) {
    lengths[c] = time.size(c);
    // Only channels before the failing one grow, matching the fill loop below; a channel without
    // labels adds zero.
    if (c < last && c < window_labels.channels())
      lengths[c] += window_labels.size(c) * axis.samples;
  }
  // The old lengths are kept so each channel's new times go after its existing entries rather than
  // over them.
  std::vector<std::size_t> old(time.channels());
  for (std::size_t c = 0; c < time.channels(); ++c) old[c] = time.size(c);
  time.set_lengths(lengths);

  const auto windows16 = static_cast<std::uint16_t>(axis.windows);
  const std::uint64_t fill_to = std::min<std::uint64_t>(last, time.channels());
  for (std::uint64_t c = 0; c < fill_to; ++c) {
    if (c >= window_labels.channels()) break;
    auto labels = window_labels[c];
    if (labels.empty()) continue;
    std::uint16_t* out = time[c].data() + old[c];
    const std::uint16_t first = labels[0];
    for (std::uint16_t g : labels) {
      // Example: first 5, windows 8, label 2: 2 - 5 wraps to 65533, adding 8 gives 5 modulo 2^16,
      // so that label lands five windows after the first; a label at or above first keeps its
      // plain difference.
      std::uint16_t rel = static_cast<std::uint16_t>(g - first);
      if (g < first) rel = static_cast<std::uint16_t>(rel + windows16);
      // Unsigned 64-bit arithmetic wraps modulo 2^64, so its low 16 bits are
      // the result modulo 2^16.
      fill_ramp(out, axis.samples, static_cast<std::uint16_t>(std::uint64_t{rel} * axis.samples));
      out += axis.samples;
    }
  }
  // MissingData is returned only after the channels before the failing one have been filled.
  if (failure) return std::unexpected(*failure);
  return {};
}

[[nodiscard]] std::expected<void, ParsingError> set_time_axis(
    ChannelLists<std::uint16_t>& time, const ChannelLists<std::uint16_t>& window_labels,
    const Params& params) {
  return set_time_axis(time, window_labels,
                       TimeAxis{params.channels, params.windows, params.samples});
}

// --- settings -------------------------------------------------------------

namespace {

constexpr std::string_view kIntTag = "tag:yaml.org,2002:int";
constexpr std::string_view kStrTag = "tag:yaml.org,2002:str";

bool is_plain(const YAML::Node& node) {
  // "?" marks a plain scalar read from text; nodes built in code carry no tag.
  return node.Tag() == "?" || node.Tag().empty();
}

// An empty string never matches, so an empty digit run or a bare sign is rejected.
bool all_of(std::string_view s, bool (*pred)(char)) {
  if (s.empty()) return false;
  for (char ch : s)
    if (!pred(ch)) return false;
  return true;
}
bool is_dec(char c) { return c >= '0' && c <= '9'; }
bool is_oct(char c) { return c >= '0' && c <= '7'; }
bool is_hex(char c) { return is_dec(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }
unsigned hex_value(char c) { return static_cast<unsigned>(zz::base::hex_value(c)); }

// Digits in the given base to a value; nothing past 64 bits.
std::optional<std::uint64_t> digits_value(std::string_view digits, unsigned base) {
  std::uint64_t v = 0;
  for (char c : digits) {
    auto m = checked_mul(v, base);
    // Example: twenty decimal nines exceed 2^64 - 1 and give nothing here.
    if (!m) return std::nullopt;
    // hex_value serves every base because callers check the digits first; for 0-9 it gives the
    // digit's own value.
    auto a = checked_add(*m, hex_value(c));
    if (!a) return std::nullopt;
    v = *a;
  }
  return v;
}

enum class IntForm { None, Negative, Value };
struct CoreInt {
  IntForm form = IntForm::None;
  std::optional<std::uint64_t> value;  // for Value: nothing when beyond 64 bits
};

// The core schema's integer forms; the whole text must match.
CoreInt core_int(std::string_view s) {
  // "0o" and "0x" need at least one digit; "0X1F" or "0o8" falls through to the decimal test,
  // fails it and gives None.
  if (s.size() > 2 && s[0] == '0' && s[1] == 'o' && all_of(s.substr(2), is_oct))
    return {IntForm::Value, digits_value(s.substr(2), 8)};
  if (s.size() > 2 && s[0] == '0' && s[1] == 'x' && all_of(s.substr(2), is_hex))
    return {IntForm::Value, digits_value(s.substr(2), 16)};
  bool negative = false;
  std::string_view d = s;
  if (!d.empty() && (d[0] == '+' || d[0] == '-')) {
    negative = d[0] == '-';
    d.remove_prefix(1);
  }
  if (!all_of(d, is_dec)) return {};
  auto v = digits_value(d, 10);
  // A nonzero negative is Negative even when too large for 64 bits; "-0" is Value 0 and "+7" is
  // Value 7.
  if (negative && (!v || *v != 0)) return {IntForm::Negative, std::nullopt};
  return {IntForm::Value, v};
}

bool core_null(std::string_view s) {
  return s.empty() || s == "~" || s == "null" || s == "Null" || s == "NULL";
}
bool core_bool(std::string_view s) {
  return s == "true" || s == "True" || s == "TRUE" || s == "false" || s == "False" || s == "FALSE";
}
// [-+]? ( \. [0-9]+ | [0-9]+ ( \. [0-9]* )? ) ( [eE] [-+]? [0-9]+ )?  and the inf/nan forms.
bool core_float(std::string_view s) {
  std::string_view t = s;
  if (!t.empty() && (t[0] == '+' || t[0] == '-')) t.remove_prefix(1);
  // The infinity forms accept a sign; the NaN forms are compared with the unsigned text s.
  if (t == ".inf" || t == ".Inf" || t == ".INF") return true;
  if (s == ".nan" || s == ".NaN" || s == ".NAN") return true;
  std::size_t i = 0;
  auto digits = [&] {
    std::size_t start = i;
    while (i < t.size() && is_dec(t[i])) ++i;
    return i - start;
  };
  // Example: ".5" takes the first branch, "5." and "5.25" the second; "." alone fails for want of
  // digits.
  if (i < t.size() && t[i] == '.') {
    ++i;
    if (digits() == 0) return false;
  } else {
    if (digits() == 0) return false;
    if (i < t.size() && t[i] == '.') {
      ++i;
      digits();
    }
  }
  if (i < t.size() && (t[i] == 'e' || t[i] == 'E')) {
    ++i;
    if (i < t.size() && (t[i] == '+' || t[i] == '-')) ++i;
    if (digits() == 0) return false;
  }
  // Trailing text, as in "1.5x", leaves i short of the end and rejects the whole string.
  return i == t.size();
}

}  // namespace

std::optional<YAML::Node> find_key(const YAML::Node& extra, std::string_view key) {
  // Only scalar keys are compared; with a repeated key the first occurrence's value is returned.
  if (!extra.IsDefined() || !extra.IsMap()) return std::nullopt;
  for (auto it = extra.begin(); it != extra.end(); ++it) {
    if (it->first.IsScalar() && it->first.Scalar() == key) return it->second;
  }
  return std::nullopt;
}

std::optional<std::uint64_t> non_negative_integer(const YAML::Node& node) {
  if (!node.IsDefined() || !node.IsScalar()) return std::nullopt;
  // A scalar tagged !!str or any other tag is refused even when its text is digits.
  if (!is_plain(node) && node.Tag() != kIntTag) return std::nullopt;
  CoreInt r = core_int(node.Scalar());
  // Negative, non-integer and over-64-bit values all give nothing, so the setting falls back.
  if (r.form != IntForm::Value) return std::nullopt;
  return r.value;
}

bool is_text(const YAML::Node& node) {
  if (!node.IsDefined() || !node.IsScalar()) return false;
  // The "!" tag marks a quoted scalar, which is text whatever its content, so a quoted 12 is text.
  if (node.Tag() == "!" || node.Tag() == kStrTag) return true;
  if (!is_plain(node)) return false;
  const std::string& s = node.Scalar();
  // A plain value is text only when it is none of null, bool, integer or float: plain ab is text,
  // plain 12 an integer, plain 1e3 a float.
  return !core_null(s) && !core_bool(s) && core_int(s).form == IntForm::None && !core_float(s);
}

std::optional<std::uint64_t> parse_hex(std::string_view text) {
  // A lone "+" leaves an empty string, which all_of rejects.
  if (!text.empty() && text[0] == '+') text.remove_prefix(1);
  if (!all_of(text, is_hex)) return std::nullopt;
  return digits_value(text, 16);
}

std::uint64_t setting_u64(const YAML::Node& extra, std::string_view key, std::uint64_t fallback) {
  auto node = find_key(extra, key);
  if (!node) return fallback;
  // Example: a value of -3, or a quoted "12", returns the fallback rather than an error.
  return non_negative_integer(*node).value_or(fallback);
}

std::uint16_t setting_u16(const YAML::Node& extra, std::string_view key, std::uint16_t fallback) {
  // Only the low 16 bits are kept: 70000 becomes 4464.
  return static_cast<std::uint16_t>(setting_u64(extra, key, fallback));
}

std::uint16_t setting_hex_u16(const YAML::Node& extra, std::string_view key,
                              std::uint16_t fallback) {
  auto node = find_key(extra, key);
  if (!node || !is_text(*node)) return fallback;
  auto v = parse_hex(node->Scalar());
  // Text "1FFFF" reads as 0x1FFFF and keeps 0xFFFF; text beyond 64 bits gives the fallback.
  return v ? static_cast<std::uint16_t>(*v) : fallback;
}

}  // namespace zoviveve::parsing::util
