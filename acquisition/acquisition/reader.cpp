#include "acquisition/acquisition/reader.hpp"

#include <sys/stat.h>
#include <cerrno>
#include <optional>
#include <string>

#include "acquisition/acquisition/io.hpp"

namespace zoviveve::acquisition {

using chunk::FileId;
using chunk::IndexEntry;

namespace {

// The paths dir/n.bin and dir/n.idx, built in one buffer.
class ChunkPaths {
 public:
  explicit ChunkPaths(const std::filesystem::path& dir) : buf_(dir.native()) {
    if (!buf_.empty() && buf_.back() != '/') buf_ += '/';
    base_ = buf_.size();
  }
  const char* bin(std::uint64_t n) { return make(n, ".bin"); }
  const char* idx(std::uint64_t n) { return make(n, ".idx"); }

 private:
  const char* make(std::uint64_t n, const char* ext) {
    buf_.resize(base_);
    buf_ += std::to_string(n);
    buf_ += ext;
    return buf_.c_str();
  }
  std::string buf_;
  std::size_t base_ = 0;
};

// A failed open or stat that means the file is not there for a reader (the
// chunks end before it), rather than that the system could not answer. A
// file that is not a regular one (no error) is not there either.
bool is_absence(std::error_code cause) {
  if (!cause) return true;
  switch (cause.value()) {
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

// Chunk n as the file system shows it now.
struct ChunkOnDisk {
  FileId bin, idx;
  std::uint64_t bin_size = 0;
  std::uint64_t idx_size = 0;
};

// std::nullopt when the chunk is not there (its chunks end before it);
// InvalidPath when a file of it cannot be looked at.
std::expected<std::optional<ChunkOnDisk>, AcquisitionError> look_at(ChunkPaths& paths,
                                                                    std::uint64_t n) {
  ChunkOnDisk c;
  for (bool bin : {true, false}) {
    struct stat st {};
    if (::stat(bin ? paths.bin(n) : paths.idx(n), &st) != 0) {
      const auto cause = io::os_error(errno);
      if (is_absence(cause)) return std::nullopt;
      return std::unexpected(
          AcquisitionError(AcquisitionError::Kind::InvalidPath).with_cause(cause));
    }
    if (!S_ISREG(st.st_mode) || st.st_size < 0) return std::nullopt;
    (bin ? c.bin : c.idx) = FileId{st.st_dev, st.st_ino};
    (bin ? c.bin_size : c.idx_size) = static_cast<std::uint64_t>(st.st_size);
  }
  return c;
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
    auto chunk = look_at(paths, n);
    if (!chunk) return std::unexpected(chunk.error());
    if (!*chunk) {
      files_->forget_from(root_, n);
      break;
    }
    total += (*chunk)->idx_size / IndexEntry::SIZE;
  }
  return total;
}

std::uint64_t EventReader::chunk_count() const {
  ChunkPaths paths(root_);
  std::uint64_t n = 0;
  for (; n < chunk::MAX_CHUNKS; ++n) {
    auto chunk = look_at(paths, n);
    if (!chunk || !*chunk) break;
  }
  return n;
}

std::expected<void, AcquisitionError> EventReader::read_into(std::uint64_t index, BufferFn buffer,
                                                             void* context) const {
  ChunkPaths paths(root_);
  for (std::uint64_t n = 0; n < chunk::MAX_CHUNKS; ++n) {
    auto chunk = look_at(paths, n);
    if (!chunk) return std::unexpected(chunk.error());
    if (!*chunk) {
      files_->forget_from(root_, n);
      return std::unexpected(AcquisitionError::Kind::IndexOutOfBounds);
    }
    const ChunkOnDisk& c = **chunk;
    const std::uint64_t count = c.idx_size / IndexEntry::SIZE;
    if (index >= count) {
      index -= count;
      continue;
    }
    auto files = files_->files(root_, n, c.bin, c.idx);
    if (!files) {
      // Gone since it was looked at: the chunks end here.
      if (is_absence(files.error().cause()))
        return std::unexpected(AcquisitionError::Kind::IndexOutOfBounds);
      return std::unexpected(files.error());
    }
    const chunk::ReadChunkFile& file = **files;
    auto e = file.entry(index);
    if (!e) return std::unexpected(e.error());
    // The length is checked before any storage is asked for.
    const std::uint64_t end = std::uint64_t{e->offset} + e->length;
    if (end > c.bin_size) {
      // The .bin may have grown since it was looked at.
      auto size = file.bin_size();
      if (!size) return std::unexpected(size.error());
      if (end > *size) return std::unexpected(AcquisitionError::Kind::IndexOutOfBounds);
    }
    std::uint8_t* out = buffer(context, e->length);
    if (out == nullptr && e->length > 0) return std::unexpected(AcquisitionError::Kind::Unknown);
    return file.read_bin(e->offset, std::span<std::uint8_t>(out, e->length));
  }
  return std::unexpected(AcquisitionError::Kind::IndexOutOfBounds);
}

}  // namespace zoviveve::acquisition
