#include "src/acquisition/store/reader.hpp"

#include <optional>

namespace zoviveve::acquisition {

using chunk::IndexEntry;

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
  ChunkTables::View chunks(tables_, root_);
  std::uint64_t total = 0;
  for (std::uint64_t n = 0; n < chunk::MAX_CHUNKS; ++n) {
    auto c = chunks.at(n);
    if (!c) return std::unexpected(c.error());
    if (!*c) {
      files_->forget_from(root_, n);
      break;
    }
    total += (*c)->idx_size / IndexEntry::SIZE;
  }
  return total;
}

std::uint64_t EventReader::chunk_count() const {
  ChunkTables::View chunks(tables_, root_);
  std::uint64_t n = 0;
  for (; n < chunk::MAX_CHUNKS; ++n) {
    auto c = chunks.at(n);
    if (!c || !*c) break;
  }
  return n;
}

std::expected<void, AcquisitionError> EventReader::read_into(std::uint64_t index, BufferFn buffer,
                                                             void* context) const {
  ChunkTables::View chunks(tables_, root_);
  for (std::uint64_t n = 0; n < chunk::MAX_CHUNKS; ++n) {
    auto found = chunks.at(n);
    if (!found) return std::unexpected(found.error());
    if (!*found) {
      files_->forget_from(root_, n);
      return std::unexpected(AcquisitionError::Kind::IndexOutOfBounds);
    }
    const ChunkOnDisk& c = **found;
    const std::uint64_t count = c.idx_size / IndexEntry::SIZE;
    if (index >= count) {
      index -= count;
      continue;
    }
    auto files = files_->files(root_, n, c.bin, c.idx);
    if (!files) {
      // Gone since it was looked at: the chunks end here.
      const auto cause = files.error().cause();
      if (!cause || means_missing(cause.value()))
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
