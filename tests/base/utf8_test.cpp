/*
 * Checks valid_utf8 and utf8_lossy against one table of byte strings: each row gives whether the
 * bytes are valid UTF-8 and what the lossy conversion must yield, with valid input returned
 * unchanged.
 */
#include <gtest/gtest.h>

#include <string>

#include "src/base/utf8.hpp"

namespace zz::base {
namespace {

using namespace std::string_literals;

constexpr const char* kFffd = "\xEF\xBF\xBD";

// n replacement characters.
std::string fffd(int n) {
  // An n of zero or less gives an empty string.
  std::string out;
  for (int i = 0; i < n; ++i) out += kFffd;
  return out;
}

// One row of the table; validity and the lossy result are checked by separate tests so a failure
// names the function at fault.
struct Case {
  const char* what;
  std::string text;
  bool valid;
  std::string lossy;  // utf8_lossy(text)
};

// Each invalid case is named for the rule it breaks; the valid ones sit on
// the edges of those rules.
const Case kCases[] = {
    {"empty", "", true, ""},
    {"ascii with NUL", "a\0b"s, true, "a\0b"s},
    {"two bytes", "\xC3\xA9t\xC3\xA9", true, "\xC3\xA9t\xC3\xA9"},
    {"three bytes", "\xE2\x82\xAC", true, "\xE2\x82\xAC"},
    {"four bytes", "\xF0\x9F\x98\x80", true, "\xF0\x9F\x98\x80"},
    {"smallest two-byte U+0080", "\xC2\x80", true, "\xC2\x80"},
    {"smallest three-byte U+0800", "\xE0\xA0\x80", true, "\xE0\xA0\x80"},
    {"smallest four-byte U+10000", "\xF0\x90\x80\x80", true, "\xF0\x90\x80\x80"},
    {"last before surrogates U+D7FF", "\xED\x9F\xBF", true, "\xED\x9F\xBF"},
    {"first after surrogates U+E000", "\xEE\x80\x80", true, "\xEE\x80\x80"},
    {"U+FFFF", "\xEF\xBF\xBF", true, "\xEF\xBF\xBF"},
    {"last code point U+10FFFF", "\xF4\x8F\xBF\xBF", true, "\xF4\x8F\xBF\xBF"},

    {"surrogate U+D800", "\xED\xA0\x80", false, fffd(3)},
    {"surrogate U+DFFF", "\xED\xBF\xBF", false, fffd(3)},
    {"surrogate pair", "\xED\xA0\xBD\xED\xB8\x80", false, fffd(6)},
    {"overlong C0", "\xC0\xAF", false, fffd(2)},
    {"overlong C1", "\xC1\xBF", false, fffd(2)},
    {"overlong three-byte", "\xE0\x80\xAF", false, fffd(3)},
    {"overlong three-byte U+07FF", "\xE0\x9F\xBF", false, fffd(3)},
    {"overlong four-byte", "\xF0\x80\x80\xAF", false, fffd(4)},
    {"overlong four-byte U+FFFF", "\xF0\x8F\xBF\xBF", false, fffd(4)},
    {"above U+10FFFF", "\xF4\x90\x80\x80", false, fffd(4)},
    {"lead F5", "\xF5\x80\x80\x80", false, fffd(4)},
    {"lead FF", "a\xFF", false, "a"s + kFffd},
    {"lone continuation", "\x80x", false, kFffd + "x"s},
    {"two-byte cut at the end", "a\xC3", false, "a"s + kFffd},
    {"three-byte cut at the end", "\xE2\x82", false, kFffd},
    {"four-byte cut at the end", "\xF0\x9F\x98", false, kFffd},
    {"three-byte cut by ascii", "\xE2\x82z", false, kFffd + "z"s},
    {"bad continuation", "\xE2\x28\xA1", false, kFffd + "("s + kFffd},
};

TEST(Utf8, ValidationFollowsTheStandard) {
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(valid_utf8(c.text), c.valid);
  }
}

// A lead byte whose next byte is outside its allowed range is replaced alone, so a surrogate's
// three bytes give three replacements, while a well-started but cut sequence such as E2 82 gives
// one; in "\xE2\x28\xA1" the E2 and the lone A1 are replaced and '(' is kept.
TEST(Utf8, LossyReplacesEachMaximalInvalidSequenceOnce) {
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(utf8_lossy(c.text), c.lossy);
  }
}

}  // namespace
}  // namespace zz::base
