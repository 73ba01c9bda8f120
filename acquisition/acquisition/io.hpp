// Small POSIX file helpers shared by the acquisition store: whole-buffer
// positioned reads and writes that retry on EINTR and short transfers, and the
// text forms of an operating-system error.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <sys/types.h>

namespace zoviveve::acquisition::io {

// Writes all `size` bytes at `offset`. Returns the number of bytes written;
// fewer than `size` means an error, whose errno is stored in `err`.
std::size_t pwrite_all(int fd, const void* data, std::size_t size, std::uint64_t offset, int& err);

// Reads up to `size` bytes at `offset`, stopping early only at end of file
// (returns the count) or on an error (returns -1, errno in `err`).
ssize_t pread_all(int fd, void* data, std::size_t size, std::uint64_t offset, int& err);

// Writes all bytes at the file position; false on error (errno in `err`).
bool write_all(int fd, const void* data, std::size_t size, int& err);

// "No such file or directory (os error 2)"
std::string error_message(int err);
// Os { code: 2, kind: NotFound, message: "No such file or directory" }
std::string error_debug(int err);

// fdatasync of `fd`: 0, or the errno of the failure.
int sync_data(int fd);

// Closes `fd` when it is open and sets it to -1.
void close_fd(int& fd);

namespace testing {
// Replaces the write system calls of the helpers above (offset < 0 for a
// write at the file position); null restores the real calls. Lets tests make
// a disk fail at a chosen byte.
using WriteHook = ssize_t (*)(int fd, const void* data, std::size_t size, off_t offset);
void set_write_hook(WriteHook hook);
// Replaces the fdatasync of sync_data (returns 0 or -1 with errno set).
using SyncHook = int (*)(int fd);
void set_sync_hook(SyncHook hook);
}  // namespace testing

}  // namespace zoviveve::acquisition::io
