/*
 * Checks hex encoding and decoding against fixed cases and a full round trip, and checks that
 * checked_mul and checked_add return an empty optional on 64-bit overflow instead of a wrapped
 * value.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <expected>
#include <limits>
#include <vector>

#include "src/base/checked.hpp"
#include "src/base/hex.hpp"

namespace zz::base {
namespace {

// hex_encode gives two digits per byte, lowercase unless the second argument is true, and nothing
// for no bytes.
TEST(Hex, EncodesTwoDigitsPerByte) {
  const std::vector<std::uint8_t> bytes{0x00, 0x0a, 0x5f, 0xf0, 0xff};
  EXPECT_EQ(hex_encode(bytes), "000a5ff0ff");
  EXPECT_EQ(hex_encode(bytes, true), "000A5FF0FF");
  EXPECT_EQ(hex_encode({}), "");
}

TEST(Hex, DigitValues) {
  struct Case {
    char c;
    int value;
  };
  // The refused characters are the ASCII neighbours of each digit range: '/' and ':' around
  // '0'-'9', '@' and 'G' around 'A'-'F', '`' and 'g' around 'a'-'f'.
  const Case cases[] = {{'0', 0},  {'9', 9},  {'a', 10}, {'f', 15}, {'A', 10},
                        {'F', 15}, {'g', -1}, {'G', -1}, {'/', -1}, {':', -1},
                        {'@', -1}, {'`', -1}, {' ', -1}, {'\0', -1}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.c);
    EXPECT_EQ(hex_value(c.c), c.value);
  }
  // Every digit hex_digit produces, in either case, must read back as its own value.
  for (unsigned v = 0; v < 16; ++v) {
    EXPECT_EQ(hex_value(hex_digit(v)), static_cast<int>(v));
    EXPECT_EQ(hex_value(hex_digit(v, true)), static_cast<int>(v));
  }
}

TEST(Hex, DecodesEitherCaseAndNamesTheFirstBadDigit) {
  using Bytes = std::vector<std::uint8_t>;
  struct Case {
    const char* text;
    std::expected<Bytes, HexError> result;
    const char* message;  // of the error
  };
  // "zz0" shows that the length is checked before any digit, so an odd length wins over a bad
  // character; positions count from zero, and the message escapes a quote or a backslash with a
  // backslash.
  const Case cases[] = {
      {"", Bytes{}, ""},
      {"0aFf", Bytes{0x0a, 0xff}, ""},
      {"abc", std::unexpected(HexError{HexError::Kind::OddLength, 0, 0}), "Odd number of digits"},
      {"zz0", std::unexpected(HexError{HexError::Kind::OddLength, 0, 0}), "Odd number of digits"},
      {"zz", std::unexpected(HexError{HexError::Kind::InvalidCharacter, 'z', 0}),
       "Invalid character 'z' at position 0"},
      {"000g", std::unexpected(HexError{HexError::Kind::InvalidCharacter, 'g', 3}),
       "Invalid character 'g' at position 3"},
      {"0'", std::unexpected(HexError{HexError::Kind::InvalidCharacter, '\'', 1}),
       "Invalid character '\\'' at position 1"},
      {"\\0", std::unexpected(HexError{HexError::Kind::InvalidCharacter, '\\', 0}),
       "Invalid character '\\\\' at position 0"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto r = hex_decode(c.text);
    EXPECT_EQ(r, c.result);
    if (!r) {
      EXPECT_EQ(r.error().message(), c.message);
    }
  }
  const Bytes all = [] {
    Bytes b;
    for (unsigned v = 0; v < 256; ++v) b.push_back(static_cast<std::uint8_t>(v));
    return b;
  }();
  // All 256 byte values survive encoding then decoding, in both cases.
  EXPECT_EQ(hex_decode(hex_encode(all)), all);
  EXPECT_EQ(hex_decode(hex_encode(all, true)), all);
}

TEST(Checked, ReportsOverflowInsteadOfWrapping) {
  constexpr auto kMax = std::numeric_limits<std::uint64_t>::max();
  struct Case {
    std::uint64_t a, b;
    std::optional<std::uint64_t> product, sum;
  };
  // kMax / 2 is 2^63 - 1, so twice it is 2^64 - 2 = kMax - 1, while twice kMax / 2 + 1 is 2^64 and
  // overflows; 2^32 squared is also 2^64.
  const Case cases[] = {
      {0, kMax, 0, kMax},
      {1, kMax, kMax, std::nullopt},
      {2, kMax / 2, kMax - 1, kMax / 2 + 2},
      {2, kMax / 2 + 1, std::nullopt, kMax / 2 + 3},
      {kMax, kMax, std::nullopt, std::nullopt},
      {std::uint64_t{1} << 32, std::uint64_t{1} << 32, std::nullopt, std::uint64_t{1} << 33},
      {3, 7, 21, 10},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.a) + " " + std::to_string(c.b));
    EXPECT_EQ(checked_mul(c.a, c.b), c.product);
    EXPECT_EQ(checked_add(c.a, c.b), c.sum);
  }
}

}  // namespace
}  // namespace zz::base
