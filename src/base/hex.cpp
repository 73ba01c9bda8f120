#include "src/base/hex.hpp"

namespace zz::base {

std::string hex_encode(std::span<const std::uint8_t> bytes, bool upper) {
  std::string out(bytes.size() * 2, '\0');
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    out[2 * i] = hex_digit(bytes[i] >> 4, upper);
    out[2 * i + 1] = hex_digit(bytes[i], upper);
  }
  return out;
}

}  // namespace zz::base
