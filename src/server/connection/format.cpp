/*
 * Builds text for log fields: boolean words, durations in their largest whole unit, and fixed-size
 * text fields cut at their first NUL.
 */
#include "src/server/connection/format.hpp"

#include <fmt/format.h>

#include "src/base/utf8.hpp"

namespace zodazive_zu::connection {

std::string bool_text(bool b) { return b ? "true" : "false"; }

std::string duration_text(std::chrono::nanoseconds duration) {
  long long ns = duration.count();
  std::string sign;
  if (ns < 0) {
    sign = "-";
    ns = -ns;
  }
  // For 1'999'900 ns and unit 1'000'000: the whole part is 1, the rest is 999'900 and digits is 6,
  // so the padded "999900" is trimmed to "9999", giving "1.9999ms".
  auto with_fraction = [&](long long unit, std::string_view suffix) {
    std::string out = sign + std::to_string(ns / unit);
    long long rest = ns % unit;
    if (rest != 0) {
      int digits = 0;
      for (long long u = unit; u > 1; u /= 10) ++digits;
      std::string frac = fmt::format("{:0{}}", rest, digits);
      while (!frac.empty() && frac.back() == '0') frac.pop_back();
      out += "." + frac;
    }
    return out + std::string(suffix);
  };
  // Negative values are formatted by magnitude with a leading "-"; below 1000 ns there is no
  // fraction, so 0 gives "0ns".
  if (ns >= 1'000'000'000) return with_fraction(1'000'000'000, "s");
  if (ns >= 1'000'000) return with_fraction(1'000'000, "ms");
  if (ns >= 1'000) return with_fraction(1'000, "µs");
  return sign + std::to_string(ns) + "ns";
}

}  // namespace zodazive_zu::connection

namespace zodazive_zu::connection {

std::string utf8_lossy_field(std::span<const char> field) {
  std::size_t n = 0;
  while (n < field.size() && field[n] != '\0') ++n;
  return zz::base::utf8_lossy(std::string_view(field.data(), n));
}

}  // namespace zodazive_zu::connection
