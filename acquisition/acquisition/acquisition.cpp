/*
 * Manages one acquisition as a directory on disk. create makes the directory and writes its
 * metadata file, open accepts an existing one, and the accessors read the metadata, side files of
 * other data and events from it. The object holds only the root path in root_, so every read goes
 * back to the files, and event lookups build a fresh EventReader over root_. Side data replaces
 * its target file through a temporary file and a rename. move_to renames the whole directory and
 * then points root_ at the new place.
 */
#include "acquisition/acquisition/acquisition.hpp"

#include <atomic>
#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "acquisition/acquisition/chunk.hpp"
#include "acquisition/acquisition/io.hpp"
#include "acquisition/acquisition/reader.hpp"
#include "acquisition/acquisition/util.hpp"
#include "logging/log.hpp"

namespace zoviveve::acquisition {
namespace {

constexpr std::string_view kTarget = "zoviveve::acquisition";
constexpr const char* kMetadataFile = "metadata.yml";

// Reads a whole file; the errno value on failure.
std::expected<std::vector<std::uint8_t>, int> read_file(const std::filesystem::path& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::unexpected(errno);
  std::vector<std::uint8_t> out;
  struct stat st {};
  // The size only sets the reservation. The loop below still reads until end of file, so a file
  // that grows or shrinks meanwhile is read as it is.
  if (::fstat(fd, &st) == 0 && st.st_size > 0) out.reserve(static_cast<std::size_t>(st.st_size));
  std::uint8_t buf[65536];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      // An interrupted read is retried; any other error closes the descriptor and returns that
      // errno.
      if (errno == EINTR) continue;
      int err = errno;
      ::close(fd);
      return std::unexpected(err);
    }
    if (n == 0) break;
    out.insert(out.end(), buf, buf + n);
  }
  ::close(fd);
  return out;
}

// Checks that the bytes are well-formed UTF-8. The lead byte sets the sequence length (1 to 4),
// and each continuation byte must be 10xxxxxx. The decoded code point must not be overlong, a
// surrogate (U+D800 to U+DFFF) or above U+10FFFF. For example C3 A9 decodes to 0xE9 and passes,
// while C0 80 decodes to 0 with length 2 and is rejected as overlong. An empty vector is valid.
bool valid_utf8(const std::vector<std::uint8_t>& s) {
  std::size_t i = 0, n = s.size();
  while (i < n) {
    std::uint8_t c = s[i];
    std::size_t len;
    std::uint32_t cp;
    if (c < 0x80) {
      ++i;
      continue;
    } else if ((c & 0xE0) == 0xC0) {
      len = 2, cp = c & 0x1F;
    } else if ((c & 0xF0) == 0xE0) {
      len = 3, cp = c & 0x0F;
    } else if ((c & 0xF8) == 0xF0) {
      len = 4, cp = c & 0x07;
    } else {
      return false;
    }
    // A sequence cut off by the end of the data is invalid.
    if (i + len > n) return false;
    for (std::size_t k = 1; k < len; ++k) {
      if ((s[i + k] & 0xC0) != 0x80) return false;
      cp = (cp << 6) | (s[i + k] & 0x3F);
    }
    if ((len == 2 && cp < 0x80) || (len == 3 && cp < 0x800) || (len == 4 && cp < 0x10000) ||
        cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF))
      return false;
    i += len;
  }
  return true;
}

// Writes a new file with exactly `data`; the errno value on failure.
int write_new_file(const std::filesystem::path& path, const void* data, std::size_t size,
                   int flags) {
  // flags adds O_TRUNC or O_EXCL from the caller. The bytes are written and then fsync'd, and a
  // failing close is also reported, so 0 means every step succeeded. Only the first error is kept.
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC | flags, 0666);
  if (fd < 0) return errno;
  int err = 0;
  bool ok = io::write_all(fd, data, size, err);
  if (ok && ::fsync(fd) != 0) ok = false, err = errno;
  if (::close(fd) != 0 && ok) ok = false, err = errno;
  return ok ? 0 : err;
}

}  // namespace

std::expected<Acquisition, AcquisitionError> Acquisition::create(
    const std::filesystem::path& root, const Metadata& metadata) {
  logging::Span span(kTarget, logging::Level::Info, "create",
                     {{"root", logging::debug_path(root)}});
  span.debug("Creating acquisition: " + logging::debug_path(root));
  auto fail = [&](AcquisitionError e) -> std::expected<Acquisition, AcquisitionError> {
    span.error("", {{"error", std::string(e.message())}});
    return std::unexpected(std::move(e));
  };

  // Metadata that cannot be serialized is rejected before anything is created on disk.
  auto text = metadata.to_yaml();
  if (!text) return fail(AcquisitionError::Kind::InvalidMetadata);
  // mkdir fails with EEXIST for an existing entry of any kind, which maps to AlreadyExists. Any
  // other failure, such as a missing parent, maps to InvalidPath.
  if (::mkdir(root.c_str(), 0777) != 0)
    return fail(errno == EEXIST ? AcquisitionError::Kind::AlreadyExists
                                : AcquisitionError::Kind::InvalidPath);
  auto file = root / kMetadataFile;
  if (write_new_file(file, text->data(), text->size(), O_TRUNC) != 0) {
    // Leave no half-made acquisition behind: the name must stay usable.
    ::unlink(file.c_str());
    ::rmdir(root.c_str());
    return fail(AcquisitionError::Kind::CreationError);
  }
  // Going through open applies the same acquisition check as any later open; its error is passed
  // on and logged by fail.
  auto acq = open(root);
  if (!acq) return fail(acq.error());
  return acq;
}

std::expected<Acquisition, AcquisitionError> Acquisition::open(const std::filesystem::path& path) {
  if (!util::is_acquisition(path)) return std::unexpected(AcquisitionError::Kind::InvalidPath);
  return Acquisition(path);
}

std::optional<std::string> Acquisition::name() const {
  // The last real component; trailing separators and "." are skipped.
  std::filesystem::path last;
  for (const auto& part : root_) {
    if (part.empty() || part == ".") continue;
    last = part;
  }
  // For example "/data/run1/" yields "run1". "." has no real component and "/" leaves only the
  // root directory, so both give nullopt, as does a path ending in "..".
  if (last.empty() || last == ".." || last == root_.root_directory()) return std::nullopt;
  return last.string();
}

std::expected<std::string, AcquisitionError> Acquisition::metadata_str() const {
  auto bytes = read_file(root_ / kMetadataFile);
  // Bytes that are not valid UTF-8 fail like a read error, so the returned string always holds
  // valid UTF-8.
  if (!bytes || !valid_utf8(*bytes)) return std::unexpected(AcquisitionError::access("failed to read metadata"));
  return std::string(bytes->begin(), bytes->end());
}

std::expected<Metadata, MetadataError> Acquisition::metadata() const {
  auto text = metadata_str();
  // Any failure to read the file is reported as InvalidFormat; parsing is left to
  // Metadata::try_from.
  if (!text) return std::unexpected(MetadataError(MetadataError::Kind::InvalidFormat));
  return Metadata::try_from(std::move(*text));
}

std::expected<MiscData, AcquisitionError> Acquisition::misc_data(MiscDataKind kind) const {
  // Each kind lives in a file named by to_string(kind) inside the root. A missing file (ENOENT) is
  // told apart from other read errors.
  auto bytes = read_file(root_ / to_string(kind));
  if (!bytes) {
    if (bytes.error() == ENOENT) return std::unexpected(AcquisitionError::Kind::NoSuchMiscData);
    return std::unexpected(AcquisitionError::access(io::error_message(bytes.error())));
  }
  return MiscData{std::move(*bytes), kind};
}

std::expected<void, AcquisitionError> Acquisition::set_misc_data(const MiscData& data) const {
  // The counter and the process id give each call its own temporary name, and O_EXCL below refuses
  // a name that exists anyway.
  static std::atomic<std::uint64_t> counter{0};
  const std::string name = to_string(data.kind);
  const auto target = root_ / name;
  const auto temp = root_ / ("." + name + ".tmp." + std::to_string(::getpid()) + "." +
                             std::to_string(counter.fetch_add(1)));
  if (write_new_file(temp, data.data.data(), data.data.size(), O_EXCL) != 0) {
    ::unlink(temp.c_str());
    return std::unexpected(AcquisitionError::Kind::WriteError);
  }
  // rename replaces an existing target in one step, so the target name shows either the old file
  // or the whole new one. On either failure the temporary file is removed.
  if (::rename(temp.c_str(), target.c_str()) != 0) {
    ::unlink(temp.c_str());
    return std::unexpected(AcquisitionError::Kind::WriteError);
  }
  return {};
}

// One walk over the chunks per call: a reader that lives for the call only.
std::expected<std::vector<std::uint8_t>, AcquisitionError> Acquisition::get(
    std::uint64_t index) const {
  return EventReader(root_).get(index);
}

std::expected<std::uint64_t, AcquisitionError> Acquisition::len() const {
  return EventReader(root_).len();
}

std::uint64_t Acquisition::chunk_count() const { return EventReader(root_).chunk_count(); }

std::expected<std::uint64_t, AcquisitionError> Acquisition::total_size() const {
  auto size = util::dir_size(root_);
  if (!size) return std::unexpected(AcquisitionError::access("failed to read acquisition"));
  return *size;
}

std::expected<void, AcquisitionError> Acquisition::move_to(
    const std::filesystem::path& destination) {
  if (!util::is_acquisition(root_)) return std::unexpected(AcquisitionError::Kind::InvalidPath);
  // rename_no_replace gives 0 or an errno value. root_ changes only on success, so after a failure
  // the object still refers to the old place.
  int err = util::detail::rename_no_replace(root_, destination);
  if (err == 0) {
    logging::event(kTarget, logging::Level::Info,
                   "Moved acquisition from " + logging::debug_path(root_) + " to " +
                       logging::debug_path(destination));
    root_ = destination;
    return {};
  }
  // An existing destination (EEXIST, or ENOTEMPTY for a non-empty directory) is AlreadyExists.
  // Other errors are logged in detail and reported as Unknown.
  if (err == EEXIST || err == ENOTEMPTY)
    return std::unexpected(AcquisitionError::Kind::AlreadyExists);
  logging::event(kTarget, logging::Level::Error,
                 "Failed to move acquisition from " + logging::debug_path(root_) + " to " +
                     logging::debug_path(destination) + " due to " + io::error_debug(err));
  return std::unexpected(AcquisitionError::Kind::Unknown);
}

}  // namespace zoviveve::acquisition
