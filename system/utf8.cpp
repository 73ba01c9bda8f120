/*
 * Repairs UTF-8 by copying each well-formed sequence unchanged and writing kReplacement once for
 * each stray byte or broken sequence.
 */
#include "system/utf8.hpp"

#include <cstdint>

namespace zodazive_zu::system {

std::string utf8_lossy(std::string_view in) {
  static constexpr std::string_view kReplacement = "\xEF\xBF\xBD";
  std::string out;
  out.reserve(in.size());
  const auto* s = reinterpret_cast<const unsigned char*>(in.data());
  const std::size_t n = in.size();
  std::size_t i = 0;
  while (i < n) {
    unsigned char c = s[i];
    if (c < 0x80) {
      out += static_cast<char>(c);
      ++i;
      continue;
    }
    std::size_t len = 0;
    unsigned char lo = 0x80, hi = 0xBF;  // range of the second byte
    if (c >= 0xC2 && c <= 0xDF) {
      len = 2;
    } else if (c >= 0xE0 && c <= 0xEF) {
      len = 3;
      // Only the second byte's bounds depend on the lead byte; every later byte must lie in 0x80
      // to 0xBF.
      if (c == 0xE0) lo = 0xA0;
      if (c == 0xED) hi = 0x9F;
    } else if (c >= 0xF0 && c <= 0xF4) {
      len = 4;
      if (c == 0xF0) lo = 0x90;
      if (c == 0xF4) hi = 0x8F;
    } else {
      out += kReplacement;
      ++i;
      continue;
    }
    std::size_t j = 1;
    for (; j < len && i + j < n; ++j) {
      unsigned char b = s[i + j];
      unsigned char l = j == 1 ? lo : 0x80, h = j == 1 ? hi : 0xBF;
      if (b < l || b > h) break;
    }
    if (j == len) {
      out.append(in.substr(i, len));
    } else {
      out += kReplacement;  // one replacement for the valid prefix of a broken sequence
    }
    // Advancing by j skips only the matched bytes, so the byte that broke the sequence is read
    // again as a lead byte: E2 82 followed by an ASCII byte gives one kReplacement and then that
    // byte.
    i += j;
  }
  return out;
}

}  // namespace zodazive_zu::system
