/*
 * Maps files onto POSIX calls, loops short or interrupted transfers until they are complete, and
 * formats errno values as text. PosixFile owns one descriptor and reports each call as a count or
 * an error_code. PosixFileSystem opens with O_CLOEXEC, retrying on EINTR, and hands out PosixFile
 * objects. The write_all and read_all helpers work on any FileHandle, and pread_all works on a raw
 * descriptor. Each returns a Transfer holding the bytes done and the error that stopped it.
 */
#include "src/acquisition/store/io.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
#include <vector>

#include "src/base/unique_fd.hpp"
#include "src/logging/log.hpp"

namespace zoviveve::acquisition::io {

namespace {

std::error_code last_os_error() { return os_error(errno); }

class PosixFile final : public FileHandle {
 public:
  explicit PosixFile(zz::base::UniqueFd fd) : fd_(std::move(fd)) {}

  // One pwrite, which may write fewer bytes than asked; write_all_at calls again for the rest.
  [[nodiscard]] std::expected<std::size_t, std::error_code> write_at(
      const void* data, std::size_t size, std::uint64_t offset) override {
    const ssize_t n = ::pwrite(fd_.get(), data, size, static_cast<off_t>(offset));
    if (n < 0) return std::unexpected(last_os_error());
    return static_cast<std::size_t>(n);
  }

  [[nodiscard]] std::expected<std::size_t, std::error_code> write_pieces_at(
      std::span<const iovec> pieces, std::uint64_t offset) override {
    // pwritev takes an int count; write_all_pieces_at passes at most IOV_MAX pieces per call.
    const ssize_t n = ::pwritev(fd_.get(), pieces.data(), static_cast<int>(pieces.size()),
                                static_cast<off_t>(offset));
    if (n < 0) return std::unexpected(last_os_error());
    return static_cast<std::size_t>(n);
  }

  [[nodiscard]] std::expected<std::size_t, std::error_code> read_at(void* data, std::size_t size,
                                                                    std::uint64_t offset) override {
    // A count of 0 means the offset is at or past the end of the file; read_all_at stops there.
    const ssize_t n = ::pread(fd_.get(), data, size, static_cast<off_t>(offset));
    if (n < 0) return std::unexpected(last_os_error());
    return static_cast<std::size_t>(n);
  }

  std::error_code truncate(std::uint64_t length) override {
    if (::ftruncate(fd_.get(), static_cast<off_t>(length)) != 0) return last_os_error();
    return {};
  }

  std::error_code sync_data() override {
    // Retried while interrupted; any other failure is returned as its errno.
    while (::fdatasync(fd_.get()) != 0)
      if (errno != EINTR) return last_os_error();
    return {};
  }

  std::error_code sync_all() override {
    while (::fsync(fd_.get()) != 0)
      if (errno != EINTR) return last_os_error();
    return {};
  }

  std::error_code close() override {
    // A nonzero value from close is an errno value, turned into an error_code here.
    if (const int err = fd_.close(); err != 0) return os_error(err);
    return {};
  }

  int descriptor() const override { return fd_.get(); }

 private:
  zz::base::UniqueFd fd_;
};

class PosixFileSystem final : public FileSystem {
 public:
  [[nodiscard]] std::expected<std::unique_ptr<FileHandle>, std::error_code> open(
      const std::filesystem::path& path, int flags, unsigned mode) override {
    int fd;
    do {
      // O_CLOEXEC is added to every open so that descriptors are not inherited across exec; EINTR
      // retries the same call.
      fd = ::open(path.c_str(), flags | O_CLOEXEC, static_cast<mode_t>(mode));
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) return std::unexpected(last_os_error());
    return std::make_unique<PosixFile>(zz::base::UniqueFd(fd));
  }

  std::error_code remove(const std::filesystem::path& path) override {
    if (::unlink(path.c_str()) != 0) return last_os_error();
    return {};
  }

  std::error_code sync_directory(const std::filesystem::path& dir) override {
    zz::base::UniqueFd fd(
        ::open(dir.empty() ? "." : dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!fd) return {};  // gone or unreadable: no entries of ours to put on disk
    if (::fsync(fd.get()) != 0) return last_os_error();
    return {};
  }
};

}  // namespace

FileSystem& posix_file_system() {
  // Holds no state, so one instance serves every caller.
  static PosixFileSystem fs;  // stateless
  return fs;
}

Transfer write_all_at(FileHandle& file, const void* data, std::size_t size, std::uint64_t offset) {
  const auto* p = static_cast<const std::uint8_t*>(data);
  Transfer t;
  while (t.done < size) {
    auto n = file.write_at(p + t.done, size - t.done, offset + t.done);
    if (!n) {
      // An interrupted write retries at the same offset; a write of 0 bytes with bytes still left
      // would never advance, so it ends the loop as EIO.
      if (n.error() == std::errc::interrupted) continue;
      t.error = n.error();
      return t;
    }
    if (*n == 0) {
      t.error = os_error(EIO);
      return t;
    }
    t.done += *n;
  }
  return t;
}

// The fallback writes only the first non-empty piece, which counts as a short write;
// write_all_pieces_at calls again for the rest. If every piece is empty, the result is 0.
std::expected<std::size_t, std::error_code> FileHandle::write_pieces_at(
    std::span<const iovec> pieces, std::uint64_t offset) {
  for (const iovec& piece : pieces) {
    if (piece.iov_len > 0) return write_at(piece.iov_base, piece.iov_len, offset);
  }
  return 0;
}

Transfer write_all_pieces_at(FileHandle& file, std::span<const iovec> pieces,
                             std::uint64_t offset) {
  // A few pieces at most (IOV_MAX bounds a call); a copy to advance through.
  std::vector<iovec> rest(pieces.begin(), pieces.end());
  std::size_t total = 0;
  for (const iovec& piece : pieces) total += piece.iov_len;
  std::size_t first = 0;  // the first piece not written completely
  Transfer t;
  while (t.done < total) {
    while (rest[first].iov_len == 0) ++first;
    const std::size_t count = std::min<std::size_t>(rest.size() - first, IOV_MAX);
    auto n = file.write_pieces_at(std::span(rest).subspan(first, count), offset + t.done);
    if (!n) {
      if (n.error() == std::errc::interrupted) continue;
      t.error = n.error();
      return t;
    }
    if (*n == 0) {
      t.error = os_error(EIO);
      return t;
    }
    t.done += *n;
    // Moves past the written bytes: pieces of 4 and 6 bytes with n = 7 empty the first, then leave
    // 3 bytes of the second, starting 3 bytes in. A piece emptied with nothing left stays first
    // until the next round skips it.
    for (std::size_t left = *n; left > 0;) {
      const std::size_t take = std::min(left, rest[first].iov_len);
      rest[first].iov_base = static_cast<std::uint8_t*>(rest[first].iov_base) + take;
      rest[first].iov_len -= take;
      left -= take;
      if (rest[first].iov_len == 0 && left > 0) ++first;
    }
  }
  return t;
}

Transfer read_all_at(FileHandle& file, void* data, std::size_t size, std::uint64_t offset) {
  auto* p = static_cast<std::uint8_t*>(data);
  Transfer t;
  while (t.done < size) {
    auto n = file.read_at(p + t.done, size - t.done, offset + t.done);
    if (!n) {
      if (n.error() == std::errc::interrupted) continue;
      t.error = n.error();
      return t;
    }
    // End of file stops the loop without an error, so done can be less than size and the caller
    // must compare the two.
    if (*n == 0) break;
    t.done += *n;
  }
  return t;
}

Transfer pread_all(int fd, void* data, std::size_t size, std::uint64_t offset) {
  auto* p = static_cast<std::uint8_t*>(data);
  Transfer t;
  while (t.done < size) {
    const ssize_t n = ::pread(fd, p + t.done, size - t.done, static_cast<off_t>(offset + t.done));
    if (n < 0) {
      if (errno == EINTR) continue;
      t.error = last_os_error();
      return t;
    }
    // As in read_all_at: a read of 0 bytes ends the loop with done short and no error.
    if (n == 0) break;
    t.done += static_cast<std::size_t>(n);
  }
  return t;
}

std::string error_message(int err) {
  // Gives the strerror text followed by the number in parentheses.
  return std::string(std::strerror(err)) + " (os error " + std::to_string(err) + ")";
}

namespace {
// Names a kind for the listed errno values; any other value is "Uncategorized".
const char* error_kind(int err) {
  switch (err) {
    case ENOENT:
      return "NotFound";
    case EACCES:
    case EPERM:
      return "PermissionDenied";
    case EEXIST:
      return "AlreadyExists";
    case ENOTEMPTY:
      return "DirectoryNotEmpty";
    case ENOTDIR:
      return "NotADirectory";
    case EISDIR:
      return "IsADirectory";
    case EXDEV:
      return "CrossesDevices";
    case EINVAL:
      return "InvalidInput";
    case ENOSPC:
      return "StorageFull";
    case EROFS:
      return "ReadOnlyFilesystem";
    case EBUSY:
      return "ResourceBusy";
    case ENAMETOOLONG:
      return "InvalidFilename";
    case EMLINK:
      return "TooManyLinks";
    case EINTR:
      return "Interrupted";
    case ENOSYS:
      return "Unsupported";
    default:
      return "Uncategorized";
  }
}
}  // namespace

std::string error_debug(int err) {
  // The message passes through logging::debug_str, while the code and the kind are inserted as
  // they are.
  return std::string("Os { code: ") + std::to_string(err) + ", kind: " + error_kind(err) +
         ", message: " + logging::debug_str(std::strerror(err)) + " }";
}

}  // namespace zoviveve::acquisition::io
