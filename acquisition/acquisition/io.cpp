/*
 * Low-level file helpers for the chunk and acquisition code. They write or read a whole range,
 * retrying interrupted calls, sync file data, format errno values for logs and close descriptors.
 * Writes and syncs go through hooks that tests can install with the testing setters; with no hook
 * the system calls run.
 */
#include "acquisition/acquisition/io.hpp"

#include <atomic>
#include <cerrno>
#include <cstring>
#include <unistd.h>

#include "logging/log.hpp"

namespace zoviveve::acquisition::io {

namespace {
std::atomic<testing::WriteHook> g_write_hook{nullptr};

// A negative offset selects a plain write at the current file position, as write_all uses;
// otherwise pwrite writes at that offset.
ssize_t sys_write(int fd, const void* data, std::size_t size, off_t offset) {
  if (auto hook = g_write_hook.load(std::memory_order_relaxed)) return hook(fd, data, size, offset);
  return offset < 0 ? ::write(fd, data, size) : ::pwrite(fd, data, size, offset);
}
}  // namespace

void testing::set_write_hook(WriteHook hook) { g_write_hook.store(hook); }

namespace {
std::atomic<testing::SyncHook> g_sync_hook{nullptr};
}  // namespace

void testing::set_sync_hook(SyncHook hook) { g_sync_hook.store(hook); }

// Retries on EINTR and returns 0 or the errno value of the failure.
int sync_data(int fd) {
  for (;;) {
    auto hook = g_sync_hook.load(std::memory_order_relaxed);
    const int r = hook ? hook(fd) : ::fdatasync(fd);
    if (r == 0) return 0;
    if (errno != EINTR) return errno;
  }
}

// Returns how many bytes were written; fewer than size means failure, with err set. A write that
// takes zero bytes counts as EIO, so the loop cannot spin forever.
std::size_t pwrite_all(int fd, const void* data, std::size_t size, std::uint64_t offset, int& err) {
  const auto* p = static_cast<const std::uint8_t*>(data);
  std::size_t done = 0;
  while (done < size) {
    ssize_t n = sys_write(fd, p + done, size - done, static_cast<off_t>(offset + done));
    if (n < 0) {
      if (errno == EINTR) continue;
      err = errno;
      return done;
    }
    if (n == 0) {
      err = EIO;
      return done;
    }
    done += static_cast<std::size_t>(n);
  }
  return done;
}

// Returns the bytes read, fewer than size only at end of file, or -1 with err set on an error
// other than EINTR.
ssize_t pread_all(int fd, void* data, std::size_t size, std::uint64_t offset, int& err) {
  auto* p = static_cast<std::uint8_t*>(data);
  std::size_t done = 0;
  while (done < size) {
    ssize_t n = ::pread(fd, p + done, size - done, static_cast<off_t>(offset + done));
    if (n < 0) {
      if (errno == EINTR) continue;
      err = errno;
      return -1;
    }
    if (n == 0) break;
    done += static_cast<std::size_t>(n);
  }
  return static_cast<ssize_t>(done);
}

bool write_all(int fd, const void* data, std::size_t size, int& err) {
  const auto* p = static_cast<const std::uint8_t*>(data);
  std::size_t done = 0;
  while (done < size) {
    ssize_t n = sys_write(fd, p + done, size - done, -1);
    if (n < 0) {
      if (errno == EINTR) continue;
      err = errno;
      return false;
    }
    if (n == 0) {
      err = EIO;
      return false;
    }
    done += static_cast<std::size_t>(n);
  }
  return true;
}

// The system message plus the number, used in log fields and access errors.
std::string error_message(int err) {
  return std::string(std::strerror(err)) + " (os error " + std::to_string(err) + ")";
}

namespace {
// Maps errno values to short kind names for error_debug; any value not listed is Uncategorized.
const char* error_kind(int err) {
  switch (err) {
    case ENOENT: return "NotFound";
    case EACCES:
    case EPERM: return "PermissionDenied";
    case EEXIST: return "AlreadyExists";
    case ENOTEMPTY: return "DirectoryNotEmpty";
    case ENOTDIR: return "NotADirectory";
    case EISDIR: return "IsADirectory";
    case EXDEV: return "CrossesDevices";
    case EINVAL: return "InvalidInput";
    case ENOSPC: return "StorageFull";
    case EROFS: return "ReadOnlyFilesystem";
    case EBUSY: return "ResourceBusy";
    case ENAMETOOLONG: return "InvalidFilename";
    case EMLINK: return "TooManyLinks";
    case EINTR: return "Interrupted";
    case ENOSYS: return "Unsupported";
    default: return "Uncategorized";
  }
}
}  // namespace

std::string error_debug(int err) {
  return std::string("Os { code: ") + std::to_string(err) + ", kind: " + error_kind(err) +
         ", message: " + logging::debug_str(std::strerror(err)) + " }";
}

// fd is set to -1 after closing, so repeated calls and destructors of moved-from objects close
// nothing twice.
void close_fd(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

}  // namespace zoviveve::acquisition::io
