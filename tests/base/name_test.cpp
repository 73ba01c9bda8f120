/*
 * Checks classify_name on names taken as sent, without normalising: Below for a path strictly
 * under the root, Root for one made only of '.' parts, Parent for a single leading '..', Refused
 * otherwise; is_valid_name accepts only Below.
 */
#include <gtest/gtest.h>

#include <string>

#include "src/base/name.hpp"

namespace zz::base {
namespace {

TEST(AcquisitionName, StaysStrictlyBelowTheRootAsSent) {
  using namespace std::string_literals;
  using enum NameKind;
  struct Case {
    std::string name;
    NameKind kind;
  };
  // A '..' after a named part is refused even where it would end at the root, as in "a/..", and
  // any NUL byte refuses the name.
  const Case cases[] = {
      {"run1", Below},
      {"a/b", Below},
      {"./a", Below},
      {"a/", Below},
      {"a..b", Below},
      {"..a", Below},
      {"a/./b", Below},
      {"", Root},
      {".", Root},
      {"./", Root},
      {"././.", Root},
      {"..", Parent},
      {"../", Parent},
      {"./..", Parent},
      {".././.", Parent},
      {"../..", Refused},
      {"../a", Refused},
      {"a/../b", Refused},
      {"a/..", Refused},
      {"a/b/../../..", Refused},
      {"/abs", Refused},
      {"/", Refused},
      {"\0"s, Refused},
      {"ok\0"s, Refused},
      {"a\0/../.."s, Refused},
      {".\0"s, Refused},
      {"..\0"s, Refused},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.name));
    EXPECT_EQ(classify_name(c.name), c.kind);
    EXPECT_EQ(is_valid_name(c.name), c.kind == Below);
  }
}

}  // namespace
}  // namespace zz::base
