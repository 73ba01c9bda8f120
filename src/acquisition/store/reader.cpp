#include "src/acquisition/store/reader.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <cerrno>
#include <charconv>
#include <optional>
#include <string>
#include <string_view>

#include "src/acquisition/store/chunk.hpp"
#include "src/acquisition/store/io.hpp"
#include "src/base/unique_fd.hpp"

namespace zoviveve::acquisition {

using chunk::IndexEntry;
using Kind = AcquisitionError::Kind;

namespace {

// A failed stat or open of a chunk file (its errno) that means the file is
// not there for a reader, so that the chunks end before it, rather than that
// the system could not answer (out of descriptors or memory, I/O error).
bool means_missing(int err) {
  switch (err) {
    case ENOENT:
    case ENOTDIR:
    case EACCES:
    case EPERM:
    case ELOOP:
    case ENAMETOOLONG:
      return true;
    default:
      return false;
  }
}

AcquisitionError invalid_path(int err) {
  return AcquisitionError(Kind::InvalidPath).with_cause(io::os_error(err));
}

// The paths of a directory's chunk files, built in one buffer: "root/n.bin";
// and the caller's effective user, taken once per call.
class ChunkPaths {
 public:
  const uid_t euid = ::geteuid();

  explicit ChunkPaths(const std::filesystem::path& root) : s_(root.native()) {
    if (!s_.empty() && s_.back() != '/') s_ += '/';
    base_ = s_.size();
  }

  const char* bin(std::uint64_t n) { return of(n, ".bin"); }
  const char* idx(std::uint64_t n) { return of(n, ".idx"); }

 private:
  const char* of(std::uint64_t n, std::string_view ext) {
    char digits[20];
    const auto end = std::to_chars(digits, digits + sizeof digits, n).ptr;
    s_.resize(base_);
    s_.append(digits, end);
    s_.append(ext);
    return s_.c_str();
  }

  std::string s_;
  std::size_t base_ = 0;
};

// The length of a chunk file now; nothing when it is missing (not there, not
// a regular file, or one that this process may not open for reading).
using Length = std::expected<std::optional<std::uint64_t>, AcquisitionError>;

Length file_length(const char* path, uid_t euid) {
  struct stat st {};
  if (::stat(path, &st) != 0) {
    const int err = errno;
    if (means_missing(err)) return std::nullopt;
    return std::unexpected(invalid_path(err));
  }
  if (!S_ISREG(st.st_mode) || st.st_size < 0) return std::nullopt;
  // The owner reads by the owner's mode bits alone; anyone else asks the
  // system (groups, access lists, privileges).
  const bool owner_reads = st.st_uid == euid && (st.st_mode & S_IRUSR) != 0;
  if (!owner_reads && ::faccessat(AT_FDCWD, path, R_OK, AT_EACCESS) != 0) {
    const int err = errno;
    if (means_missing(err)) return std::nullopt;
    return std::unexpected(invalid_path(err));
  }
  return static_cast<std::uint64_t>(st.st_size);
}

// The event count of chunk n now; nothing when either of its files is
// missing.
Length chunk_events(ChunkPaths& paths, std::uint64_t n) {
  if (auto bin = file_length(paths.bin(n), paths.euid); !bin || !*bin) return bin;
  auto idx = file_length(paths.idx(n), paths.euid);
  if (!idx || !*idx) return idx;
  return **idx / IndexEntry::SIZE;
}

// A chunk file opened for this call; nothing when it is missing. O_NONBLOCK
// keeps the open of a fifo from waiting for a writer.
std::expected<std::optional<zz::base::UniqueFd>, AcquisitionError> open_file(const char* path) {
  int fd;
  do {
    fd = ::open(path, O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  if (fd >= 0) return zz::base::UniqueFd(fd);
  const int err = errno;
  if (means_missing(err)) return std::nullopt;
  // A special file in the chunk's place (a socket opens with ENXIO) is no
  // chunk file either.
  struct stat st {};
  if (::stat(path, &st) == 0 && !S_ISREG(st.st_mode)) return std::nullopt;
  return std::unexpected(invalid_path(err));
}

}  // namespace

std::expected<std::vector<std::uint8_t>, AcquisitionError> EventReader::get(
    std::uint64_t index) const {
  std::vector<std::uint8_t> out;
  auto r = read(index, [&](std::size_t size) {
    out.resize(size);
    return out.data();
  });
  if (!r) return std::unexpected(r.error());
  return out;
}

std::expected<std::uint64_t, AcquisitionError> EventReader::len() const {
  ChunkPaths paths(root_);
  std::uint64_t total = 0;
  for (std::uint64_t n = 0; n < chunk::MAX_CHUNKS; ++n) {
    auto count = chunk_events(paths, n);
    if (!count) return std::unexpected(count.error());
    if (!*count) break;
    total += **count;
  }
  return total;
}

std::uint64_t EventReader::chunk_count() const {
  ChunkPaths paths(root_);
  std::uint64_t n = 0;
  for (; n < chunk::MAX_CHUNKS; ++n) {
    auto count = chunk_events(paths, n);
    if (!count || !*count) break;
  }
  return n;
}

std::expected<void, AcquisitionError> EventReader::read_into(std::uint64_t index, BufferFn buffer,
                                                             void* context) const {
  ChunkPaths paths(root_);
  std::uint64_t n = 0;
  // The chunk that holds the event: the .idx lengths of the chunks before it
  // number the events, and each of them needs its .bin as well.
  for (;; ++n) {
    if (n == chunk::MAX_CHUNKS) return std::unexpected(Kind::IndexOutOfBounds);
    auto idx = file_length(paths.idx(n), paths.euid);
    if (!idx) return std::unexpected(idx.error());
    if (!*idx) return std::unexpected(Kind::IndexOutOfBounds);
    const std::uint64_t count = **idx / IndexEntry::SIZE;
    if (index < count) break;
    auto bin = file_length(paths.bin(n), paths.euid);
    if (!bin) return std::unexpected(bin.error());
    if (!*bin) return std::unexpected(Kind::IndexOutOfBounds);
    index -= count;
  }

  // Its files, open for this call only. One that is gone since it was looked
  // at ends the chunks here.
  auto bin = open_file(paths.bin(n));
  if (!bin) return std::unexpected(bin.error());
  if (!*bin) return std::unexpected(Kind::IndexOutOfBounds);
  struct stat st {};
  if (::fstat((*bin)->get(), &st) != 0) return std::unexpected(invalid_path(errno));
  if (!S_ISREG(st.st_mode) || st.st_size < 0) return std::unexpected(Kind::IndexOutOfBounds);
  const auto bin_size = static_cast<std::uint64_t>(st.st_size);
  auto idx = open_file(paths.idx(n));
  if (!idx) return std::unexpected(idx.error());
  if (!*idx) return std::unexpected(Kind::IndexOutOfBounds);

  std::uint8_t rec[IndexEntry::SIZE];
  const auto r = io::pread_all((*idx)->get(), rec, sizeof rec, index * IndexEntry::SIZE);
  if (r.error) return std::unexpected(AcquisitionError(Kind::InvalidPath).with_cause(r.error));
  if (r.done < sizeof rec) return std::unexpected(Kind::IndexOutOfBounds);  // cut meanwhile
  const IndexEntry e = IndexEntry::from_bytes(rec);
  // The length is checked before any storage is asked for.
  if (std::uint64_t{e.offset} + e.length > bin_size) return std::unexpected(Kind::IndexOutOfBounds);
  std::uint8_t* out = buffer(context, e.length);
  if (out == nullptr && e.length > 0) return std::unexpected(Kind::Unknown);
  const auto b = io::pread_all((*bin)->get(), out, e.length, e.offset);
  if (b.error) return std::unexpected(AcquisitionError(Kind::InvalidPath).with_cause(b.error));
  if (b.done < e.length) return std::unexpected(Kind::IndexOutOfBounds);  // cut meanwhile
  return {};
}

}  // namespace zoviveve::acquisition
