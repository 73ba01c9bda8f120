#include "src/base/unique_fd.hpp"

#include <unistd.h>
#include <cerrno>

namespace zz::base {

void UniqueFd::reset(int fd) noexcept {
  if (fd_ >= 0) ::close(fd_);
  fd_ = fd < 0 ? -1 : fd;
}

int UniqueFd::close() noexcept {
  if (fd_ < 0) return 0;
  // Linux frees the descriptor even when close fails: never retry it.
  const int r = ::close(std::exchange(fd_, -1));
  return r == 0 ? 0 : errno;
}

}  // namespace zz::base
