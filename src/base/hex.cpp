/*
 * Converts between bytes and hexadecimal text using hex_digit and hex_value, and builds the
 * messages for a failed decode.
 */
#include "src/base/hex.hpp"

namespace zz::base {

std::string hex_encode(std::span<const std::uint8_t> bytes, bool upper) {
  std::string out(bytes.size() * 2, '\0');
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    // High nibble first: 0x0a gives '0' then 'a'; hex_digit masks its argument, so the whole byte
    // yields the low nibble.
    out[2 * i] = hex_digit(bytes[i] >> 4, upper);
    out[2 * i + 1] = hex_digit(bytes[i], upper);
  }
  return out;
}

std::string HexError::message() const {
  if (kind == Kind::OddLength) return "Odd number of digits";
  // A quote or backslash is escaped so it stays readable between the message's quotes; a backslash
  // shows as two.
  std::string c = character == '\''   ? "\\'"
                  : character == '\\' ? "\\\\"
                                      : std::string(1, character);
  return "Invalid character '" + c + "' at position " + std::to_string(index);
}

std::expected<std::vector<std::uint8_t>, HexError> hex_decode(std::string_view text) {
  // Length is checked before any digit, so "zzz" reports OddLength, not the 'z', with character
  // and index left 0.
  if (text.size() % 2 != 0) return std::unexpected(HexError{HexError::Kind::OddLength, 0, 0});
  std::vector<std::uint8_t> out;
  out.reserve(text.size() / 2);
  for (std::size_t i = 0; i < text.size(); i += 2) {
    int hi = hex_value(text[i]);
    // index is the offset within text: for "0g" the 'g' is reported at 1.
    if (hi < 0) return std::unexpected(HexError{HexError::Kind::InvalidCharacter, text[i], i});
    int lo = hex_value(text[i + 1]);
    if (lo < 0)
      return std::unexpected(HexError{HexError::Kind::InvalidCharacter, text[i + 1], i + 1});
    out.push_back(static_cast<std::uint8_t>(hi * 16 + lo));
  }
  return out;
}

}  // namespace zz::base
