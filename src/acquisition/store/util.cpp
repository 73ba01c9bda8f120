/*
 * Answers questions about acquisition directories with system calls. It checks what counts as an
 * acquisition with stat, sums a directory tree through open descriptors, and lists acquisitions.
 * list_acquisitions is list_entry_paths followed by open_all, the same two steps the asynchronous
 * listing runs on separate tasks. rename_no_replace tries renameat2 first and otherwise reserves
 * the target name before renaming.
 */
#include "src/acquisition/store/util.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <cerrno>
#include <cstdio>
#include <memory>

namespace zoviveve::acquisition::util {

bool is_acquisition(const std::filesystem::path& path) {
  struct stat st {};
  // A path that cannot be statted, or is not a directory, fails at once; the second stat reuses st
  // and only its success matters.
  if (::stat(path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return false;
  return ::stat((path / "metadata.yml").c_str(), &st) == 0;
}

namespace {

// Sums the directory open as `dir_fd` (taken over and closed).
[[nodiscard]] std::expected<std::uint64_t, std::error_code> sum_dir(int dir_fd) {
  struct CloseDir {
    void operator()(DIR* d) const { ::closedir(d); }
  };
  // On success fdopendir takes over the descriptor and the DIR closes it; on failure the
  // descriptor still belongs to this function, hence the close below.
  std::unique_ptr<DIR, CloseDir> dir(::fdopendir(dir_fd));
  auto fail = [](int err) {
    return std::unexpected(std::error_code(err, std::generic_category()));
  };
  if (!dir) {
    const int err = errno;
    ::close(dir_fd);
    return fail(err);
  }
  std::uint64_t total = 0;
  for (;;) {
    // readdir returns null both at the end and on error, so errno is cleared before each call to
    // tell the two apart.
    errno = 0;
    dirent* entry = ::readdir(dir.get());
    if (entry == nullptr) {
      if (errno != 0) return fail(errno);
      break;
    }
    std::string_view name = entry->d_name;
    if (name == "." || name == "..") continue;
    struct stat st {};
    // Looking the entry up relative to the open directory keeps every step inside the tree being
    // walked, even if paths above it are renamed meanwhile.
    if (::fstatat(::dirfd(dir.get()), entry->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0)
      return fail(errno);
    if (S_ISDIR(st.st_mode)) {
      // O_NOFOLLOW covers the gap after fstatat: an entry that became a link meanwhile makes the
      // open fail instead of leading the walk elsewhere.
      int sub = ::openat(::dirfd(dir.get()), entry->d_name,
                         O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
      if (sub < 0) return fail(errno);
      auto size = sum_dir(sub);
      // The first error in any subtree ends the whole walk; each DIR along the way is closed by
      // its owner as the calls return.
      if (!size) return size;
      total += *size;
    } else {
      total += static_cast<std::uint64_t>(st.st_size);
    }
  }
  return total;
}

}  // namespace

[[nodiscard]] std::expected<std::uint64_t, std::error_code> dir_size(
    const std::filesystem::path& dir) {
  int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return std::unexpected(std::error_code(errno, std::generic_category()));
  return sum_dir(fd);
}

std::vector<std::filesystem::path> list_entry_paths(const std::filesystem::path& root) {
  std::vector<std::filesystem::path> out;
  std::error_code ec;
  // Errors land in ec instead of throwing: an unreadable root leaves out empty, and a failed
  // increment keeps the entries gathered so far.
  std::filesystem::directory_iterator it(root, ec), end;
  while (!ec && it != end) {
    out.push_back(it->path());
    it.increment(ec);
  }
  return out;
}

std::vector<Acquisition> open_all(const std::vector<std::filesystem::path>& paths) {
  std::vector<Acquisition> out;
  for (const auto& p : paths)
    if (auto acq = Acquisition::open(p)) out.push_back(std::move(*acq));
  return out;
}

std::vector<Acquisition> list_acquisitions(const std::filesystem::path& root) {
  return open_all(list_entry_paths(root));
}

namespace detail {

int rename_no_replace(const std::filesystem::path& from, const std::filesystem::path& to,
                      bool force_fallback) {
  if (!force_fallback) {
    if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return 0;
    int err = errno;
    if (err != EINVAL && err != ENOSYS && err != ENOTSUP) return err;
    // EINVAL is also the answer to moving a directory into itself; the
    // fallback's own rename gives that answer again below.
  }
  // Reserve the name with an empty directory, then replace it atomically:
  // rename() replaces an empty directory but never a non-empty one.
  if (::mkdir(to.c_str(), 0700) != 0) return errno;
  // The placeholder is empty, so rename may replace it; a name that already existed made the mkdir
  // fail first with EEXIST.
  if (::rename(from.c_str(), to.c_str()) == 0) return 0;
  int err = errno;
  ::rmdir(to.c_str());
  return err;
}

}  // namespace detail

}  // namespace zoviveve::acquisition::util
