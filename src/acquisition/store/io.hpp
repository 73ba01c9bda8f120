// File access of the acquisition store, behind an interface so that tests can
// make a disk fail at a chosen byte without touching the code under test.
//
// A FileSystem opens FileHandles; production code uses posix_file_system(),
// tests pass a FileSystem of their own (for example one whose handles refuse
// writes past a budget). Handle calls are single system calls: a write may
// be short. write_all_at and read_all_at retry short transfers and EINTR.
//
//   io::FileSystem& fs = io::posix_file_system();
//   auto file = fs.open(path, O_RDWR | O_CREAT);
//   if (!file) return file.error();
//   if (auto w = io::write_all_at(**file, data, size, 0); w.error) ...
//
// Errors are std::error_code values of the generic category (errno values).
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <span>
#include <string>
#include <system_error>

#include <sys/uio.h>

namespace zoviveve::acquisition::io {

// One open file.
class FileHandle {
 public:
  virtual ~FileHandle() = default;

  // Writes up to `size` bytes at `offset`; the count written (at least 1 for
  // size > 0) or the error.
  [[nodiscard]] virtual std::expected<std::size_t, std::error_code> write_at(
      const void* data, std::size_t size, std::uint64_t offset) = 0;
  // Writes up to the total of `pieces`, one after the other from `offset`,
  // in one call; the count written or the error. The default writes the
  // first piece that is not empty, through write_at.
  [[nodiscard]] virtual std::expected<std::size_t, std::error_code> write_pieces_at(
      std::span<const iovec> pieces, std::uint64_t offset);
  // Reads up to `size` bytes at `offset`; the count read (0 at end of file)
  // or the error.
  [[nodiscard]] virtual std::expected<std::size_t, std::error_code> read_at(
      void* data, std::size_t size, std::uint64_t offset) = 0;
  // Sets the file length.
  [[nodiscard]] virtual std::error_code truncate(std::uint64_t length) = 0;
  // Puts the file's data on the disk (fdatasync), or also all its metadata
  // (fsync).
  [[nodiscard]] virtual std::error_code sync_data() = 0;
  [[nodiscard]] virtual std::error_code sync_all() = 0;
  // Closes the file: the error of the close, if any. Later calls fail.
  [[nodiscard]] virtual std::error_code close() = 0;

  // The descriptor number, for logs.
  [[nodiscard]] virtual int descriptor() const = 0;
};

class FileSystem {
 public:
  virtual ~FileSystem() = default;

  // Opens `path` with open(2) flags (O_CLOEXEC is always added).
  [[nodiscard]] virtual std::expected<std::unique_ptr<FileHandle>, std::error_code> open(
      const std::filesystem::path& path, int flags, unsigned mode = 0666) = 0;
  // Removes a file.
  [[nodiscard]] virtual std::error_code remove(const std::filesystem::path& path) = 0;
  // Puts a directory's entries on the disk (fsync of the directory); a
  // directory that cannot be opened has nothing to sync and is no error.
  [[nodiscard]] virtual std::error_code sync_directory(const std::filesystem::path& dir) = 0;
};

// The operating system's files.
[[nodiscard]] FileSystem& posix_file_system();

// Outcome of a whole-buffer transfer: how much was done, and why it stopped
// short (no error when it did not).
struct Transfer {
  std::size_t done = 0;
  std::error_code error;
};

// Writes all `size` bytes at `offset`; done < size comes with an error.
[[nodiscard]] Transfer write_all_at(FileHandle& file, const void* data, std::size_t size,
                                    std::uint64_t offset);

// Writes all of `pieces`, one after the other from `offset`; done < their
// total comes with an error.
[[nodiscard]] Transfer write_all_pieces_at(FileHandle& file, std::span<const iovec> pieces,
                                           std::uint64_t offset);

// Reads up to `size` bytes at `offset`, stopping early only at end of file or
// on an error.
[[nodiscard]] Transfer read_all_at(FileHandle& file, void* data, std::size_t size,
                                   std::uint64_t offset);

// The same, on a plain descriptor (readers that need no injection).
[[nodiscard]] Transfer pread_all(int fd, void* data, std::size_t size, std::uint64_t offset);

// An errno value as an error code.
[[nodiscard]] inline std::error_code os_error(int err) { return {err, std::generic_category()}; }

// "No such file or directory (os error 2)"
[[nodiscard]] std::string error_message(int err);
[[nodiscard]] inline std::string error_message(std::error_code ec) {
  return error_message(ec.value());
}
// Os { code: 2, kind: NotFound, message: "No such file or directory" }
[[nodiscard]] std::string error_debug(int err);

}  // namespace zoviveve::acquisition::io
