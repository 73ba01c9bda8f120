// Decimal text of 32-bit floats for the CSV export.
//
// A value is written with the fewest significant digits that read back as the
// same 32-bit float, placed in plain positional notation (never an exponent):
// 0, 3, 510, 1.5, -2.25, 0.1, "100000000000000000000" for 1e20,
// "0.00000011920929" for 2^-23. Negative zero is "-0", infinities are "inf"
// and "-inf", and NaN is the empty text.
#pragma once

#include <string>

namespace zoviveve::csv {

// Appends the text of `value` to `out`.
void append_f32(std::string& out, float value);

inline std::string format_f32(float value) {
  std::string s;
  append_f32(s, value);
  return s;
}

}  // namespace zoviveve::csv
