#include <gtest/gtest.h>

#include <string>

#include "base/name.hpp"

namespace zz::base {
namespace {

TEST(AcquisitionName, StaysStrictlyBelowTheRootAsSent) {
  using namespace std::string_literals;
  struct Case {
    std::string name;
    bool valid;
  };
  const Case cases[] = {
      {"run1", true},        {"a/b", true},     {"./a", true},    {"a/", true},
      {"a..b", true},        {"..a", true},     {"a/./b", true},  {"", false},
      {".", false},          {"./", false},     {"././.", false}, {"..", false},
      {"../a", false},       {"a/../b", false}, {"a/..", false},  {"a/b/../../..", false},
      {"/abs", false},       {"/", false},      {"\0"s, false},   {"ok\0"s, false},
      {"a\0/../.."s, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.name));
    EXPECT_EQ(is_valid_name(c.name), c.valid);
  }
}

}  // namespace
}  // namespace zz::base
