#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <utility>

#include "src/base/unique_fd.hpp"

namespace zz::base {
namespace {

bool is_open(int fd) { return ::fcntl(fd, F_GETFD) != -1; }

TEST(UniqueFd, ClosesExactlyOnceWhateverPathItTakes) {
  int raw = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  ASSERT_GE(raw, 0);
  {
    UniqueFd a(raw);
    UniqueFd b(std::move(a));  // moved: only b owns it
    EXPECT_FALSE(a);
    EXPECT_EQ(b.get(), raw);
    UniqueFd c;
    c = std::move(b);
    EXPECT_FALSE(b);
    EXPECT_TRUE(is_open(raw));
  }
  EXPECT_FALSE(is_open(raw));

  int first = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  int second = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  UniqueFd holder(first);
  holder.reset(second);  // the first is closed on reset
  EXPECT_FALSE(is_open(first));
  UniqueFd other(holder.release());  // released: not closed, owned elsewhere
  EXPECT_FALSE(holder);
  EXPECT_TRUE(is_open(second));
  EXPECT_EQ(other.close(), 0);
  EXPECT_FALSE(is_open(second));
  EXPECT_EQ(other.close(), 0);  // nothing left to close
  EXPECT_FALSE(UniqueFd(-5));
}

}  // namespace
}  // namespace zz::base
