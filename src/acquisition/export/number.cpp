#include "src/acquisition/export/number.hpp"

#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstring>

namespace zoviveve::csv {

namespace {

// Whole numbers below 2^24 in magnitude are exact in a float and are by far the
// most common values (labels, times, raw samples): print them as integers.
constexpr float kExactIntLimit = 16777216.0f;

void append_positional(std::string& out, const char* digits, int ndigits, int exp10) {
  // value = d.ddd × 10^exp10, i.e. the decimal point sits after (exp10 + 1) digits.
  const int point = exp10 + 1;
  if (point >= ndigits) {
    out.append(digits, static_cast<std::size_t>(ndigits));
    out.append(static_cast<std::size_t>(point - ndigits), '0');
  } else if (point > 0) {
    out.append(digits, static_cast<std::size_t>(point));
    out.push_back('.');
    out.append(digits + point, static_cast<std::size_t>(ndigits - point));
  } else {
    out.append("0.");
    out.append(static_cast<std::size_t>(-point), '0');
    out.append(digits, static_cast<std::size_t>(ndigits));
  }
}

}  // namespace

void append_f32(std::string& out, float value) {
  if (std::isnan(value)) return;
  if (std::isinf(value)) {
    out.append(value < 0 ? "-inf" : "inf");
    return;
  }
  if (std::fabs(value) < kExactIntLimit) {
    const auto whole = static_cast<std::int32_t>(value);
    if (static_cast<float>(whole) == value) {
      if (whole == 0 && std::signbit(value)) {
        out.append("-0");
        return;
      }
      char buf[16];
      auto r = std::to_chars(buf, buf + sizeof buf, whole);
      out.append(buf, r.ptr);
      return;
    }
  }
  if (std::signbit(value)) {
    out.push_back('-');
    value = -value;
  }
  // Shortest round-trip digits, scientific form: "d[.ddd]e±XX".
  char sci[32];
  auto r = std::to_chars(sci, sci + sizeof sci, value, std::chars_format::scientific);
  const char* end = r.ptr;
  const char* e =
      static_cast<const char*>(std::memchr(sci, 'e', static_cast<std::size_t>(end - sci)));
  char digits[16];
  int ndigits = 0;
  for (const char* p = sci; p < e; ++p) {
    if (*p != '.') digits[ndigits++] = *p;
  }
  int exp10 = 0;
  std::from_chars(e + 1 + (e[1] == '+' ? 1 : 0), end, exp10);
  append_positional(out, digits, ndigits, exp10);
}

}  // namespace zoviveve::csv
