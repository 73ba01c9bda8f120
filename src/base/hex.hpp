// Hexadecimal digits: bytes to text, text to bytes and digits to values.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace zz::base {

// Two digits per byte, lower case unless `upper`: {0x0a, 0xff} -> "0aff".
[[nodiscard]] std::string hex_encode(std::span<const std::uint8_t> bytes, bool upper = false);

// Why hex_decode refused a text.
struct HexError {
  enum class Kind : std::uint8_t { OddLength, InvalidCharacter };
  Kind kind = Kind::OddLength;
  char character = 0;
  std::size_t index = 0;
  // "Odd number of digits" or "Invalid character 'z' at position 0"
  std::string message() const;
  bool operator==(const HexError&) const = default;
};

// Two digits per byte, either case: "0aFF" -> {0x0a, 0xff}. The first odd
// length or character that is not a digit fails.
[[nodiscard]] std::expected<std::vector<std::uint8_t>, HexError> hex_decode(std::string_view text);

// The digit for a value 0..15.
[[nodiscard]] constexpr char hex_digit(unsigned value, bool upper = false) {
  return (upper ? "0123456789ABCDEF" : "0123456789abcdef")[value & 0x0F];
}

// The value of a digit 0-9, a-f or A-F; -1 for any other character.
[[nodiscard]] constexpr int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace zz::base
