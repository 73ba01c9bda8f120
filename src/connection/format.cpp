/*
 * Formats values for log fields. duration_text picks the largest unit (s, ms, µs or ns) that the
 * magnitude reaches and prints the remainder as a decimal fraction with its trailing zeros
 * dropped. utf8_lossy_field reads a fixed-size char field up to its first NUL as UTF-8 and
 * replaces each invalid sequence with one U+FFFD.
 */
#include "src/connection/format.hpp"

#include <fmt/format.h>

namespace zodazive_zu::connection {

std::string duration_text(std::chrono::nanoseconds duration) {
  long long ns = duration.count();
  std::string sign;
  // The sign is split off so that the unit choice and the remainder work on a non-negative count.
  // For example, -1500000 gives "-1.5ms".
  if (ns < 0) {
    sign = "-";
    ns = -ns;
  }
  auto with_fraction = [&](long long unit, std::string_view suffix) {
    std::string out = sign + std::to_string(ns / unit);
    long long rest = ns % unit;
    if (rest != 0) {
      int digits = 0;
      // digits is the number of zeros in unit (3, 6 or 9), and the remainder is zero-padded to
      // that width. For example, 1000050ns gives 1 with rest 50, which pads to "000050" and trims
      // to "00005", so the result is "1.00005ms".
      for (long long u = unit; u > 1; u /= 10) ++digits;
      std::string frac = fmt::format("{:0{}}", rest, digits);
      while (!frac.empty() && frac.back() == '0') frac.pop_back();
      out += "." + frac;
    }
    return out + std::string(suffix);
  };
  if (ns >= 1'000'000'000) return with_fraction(1'000'000'000, "s");
  if (ns >= 1'000'000) return with_fraction(1'000'000, "ms");
  if (ns >= 1'000) return with_fraction(1'000, "µs");
  // Below 1000 there is no fraction to print, and 0 gives "0ns".
  return sign + std::to_string(ns) + "ns";
}

}  // namespace zodazive_zu::connection

namespace zodazive_zu::connection {

// Scanning stops at the first NUL or at the end of the span, so a field filled to its full size
// with no NUL is still read whole. ASCII bytes are copied straight through. A lead byte picks the
// sequence length and the range its second byte may take: E0 needs A0..BF to exclude overlong
// forms, ED stops at 9F to exclude surrogates, F0 needs 90..BF, and F4 stops at 8F to stay at or
// below U+10FFFF.
std::string utf8_lossy_field(std::span<const char> field) {
  std::size_t n = 0;
  while (n < field.size() && field[n] != '\0') ++n;
  const auto* p = reinterpret_cast<const unsigned char*>(field.data());
  static constexpr std::string_view replacement = "\xEF\xBF\xBD";
  std::string out;
  out.reserve(n);
  std::size_t i = 0;
  while (i < n) {
    unsigned char c = p[i];
    if (c < 0x80) {
      out += static_cast<char>(c);
      ++i;
      continue;
    }
    // Length and the allowed range of the second byte (rules of well-formed UTF-8).
    std::size_t len = 0;
    unsigned char lo = 0x80, hi = 0xBF;
    if (c >= 0xC2 && c <= 0xDF) len = 2;
    else if (c == 0xE0) { len = 3; lo = 0xA0; }
    else if ((c >= 0xE1 && c <= 0xEC) || c == 0xEE || c == 0xEF) len = 3;
    else if (c == 0xED) { len = 3; hi = 0x9F; }
    else if (c == 0xF0) { len = 4; lo = 0x90; }
    else if (c >= 0xF1 && c <= 0xF3) len = 4;
    else if (c == 0xF4) { len = 4; hi = 0x8F; }
    // C0, C1, F5..FF and stray continuation bytes 80..BF have no length, and each one becomes its
    // own U+FFFD.
    if (len == 0) {
      out += replacement;
      ++i;
      continue;
    }
    // The longest valid prefix is replaced by one U+FFFD when the sequence breaks off.
    std::size_t k = 1;
    // The loop also stops at n, so a sequence cut off by the end of the field is replaced.
    while (k < len && i + k < n) {
      unsigned char b = p[i + k];
      bool ok = (k == 1) ? (b >= lo && b <= hi) : (b >= 0x80 && b <= 0xBF);
      if (!ok) break;
      ++k;
    }
    if (k == len) out.append(field.data() + i, len);
    else out += replacement;
    // Advancing by k rather than len resumes at the byte that broke the sequence, which is then
    // examined again as a possible lead. For example, E2 82 41 gives U+FFFD followed by 'A'.
    i += k;
  }
  return out;
}

}  // namespace zodazive_zu::connection
