#include "src/base/utf8.hpp"

namespace zz::base {

namespace {

// One step through a text: the sequence starting at `pos` (pos < size).
struct Utf8Step {
  std::size_t length;  // bytes of the sequence; for a broken one, of its valid prefix (at least 1)
  bool valid;
};

Utf8Step utf8_step(std::string_view text, std::size_t pos) {
  const auto* s = reinterpret_cast<const unsigned char*>(text.data());
  const std::size_t n = text.size();
  const unsigned char c = s[pos];
  if (c < 0x80) return {1, true};
  // Length, and the range of the second byte that keeps the sequence short of
  // an overlong form, a surrogate or a code point above U+10FFFF.
  std::size_t len = 0;
  unsigned char lo = 0x80, hi = 0xBF;
  if (c >= 0xC2 && c <= 0xDF) {
    len = 2;
  } else if (c >= 0xE0 && c <= 0xEF) {
    len = 3;
    if (c == 0xE0) lo = 0xA0;  // overlong below U+0800
    if (c == 0xED) hi = 0x9F;  // surrogates
  } else if (c >= 0xF0 && c <= 0xF4) {
    len = 4;
    if (c == 0xF0) lo = 0x90;  // overlong below U+10000
    if (c == 0xF4) hi = 0x8F;  // above U+10FFFF
  } else {
    return {1, false};  // continuation byte, C0/C1 (overlong) or F5..FF
  }
  std::size_t j = 1;
  for (; j < len && pos + j < n; ++j) {
    const unsigned char b = s[pos + j];
    if (b < (j == 1 ? lo : 0x80) || b > (j == 1 ? hi : 0xBF)) break;
  }
  return {j, j == len};
}

}  // namespace

bool valid_utf8(std::string_view text) {
  std::size_t i = 0;
  while (i < text.size()) {
    const auto step = utf8_step(text, i);
    if (!step.valid) return false;
    i += step.length;
  }
  return true;
}

std::string utf8_lossy(std::string_view text) {
  static constexpr std::string_view kReplacement = "\xEF\xBF\xBD";
  std::string out;
  out.reserve(text.size());
  std::size_t i = 0;
  while (i < text.size()) {
    const auto step = utf8_step(text, i);
    if (step.valid)
      out.append(text.substr(i, step.length));
    else
      out += kReplacement;
    i += step.length;
  }
  return out;
}

}  // namespace zz::base
