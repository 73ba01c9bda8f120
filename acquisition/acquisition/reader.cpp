#include "acquisition/acquisition/reader.hpp"

#include <sys/stat.h>
#include <algorithm>
#include <limits>

namespace zoviveve::acquisition {

using chunk::ReadChunkFile;

std::expected<std::vector<std::uint8_t>, AcquisitionError> EventReader::get(std::uint64_t index) {
  std::vector<std::uint8_t> out;
  auto r = read(index, [&](std::size_t size) {
    out.resize(size);
    return out.data();
  });
  if (!r) return std::unexpected(r.error());
  return out;
}

std::expected<std::uint64_t, AcquisitionError> EventReader::len() {
  std::lock_guard lock(mutex_);
  if (!same_directory()) return 0;
  if (auto r = extend(std::numeric_limits<std::uint64_t>::max()); !r)
    return std::unexpected(r.error());
  return total();
}

std::uint64_t EventReader::chunk_count() {
  std::lock_guard lock(mutex_);
  if (!same_directory()) return 0;
  (void)extend(std::numeric_limits<std::uint64_t>::max());
  return chunks_.size();
}

std::expected<void, AcquisitionError> EventReader::read_into(std::uint64_t index, BufferFn buffer,
                                                             void* context) {
  std::lock_guard lock(mutex_);
  if (!same_directory()) return std::unexpected(AcquisitionError::Kind::IndexOutOfBounds);
  if (index >= total()) {
    if (auto r = extend(index); !r) return r;
    if (index >= total()) return std::unexpected(AcquisitionError::Kind::IndexOutOfBounds);
  }
  const std::size_t k = find_chunk(index);
  Chunk& chunk = chunks_[k];
  const ReadChunkFile* file = files(k);
  // Files that cannot be opened again end the chunks here.
  if (file == nullptr) return std::unexpected(AcquisitionError::Kind::IndexOutOfBounds);
  chunk.used = ++clock_;
  auto e = file->entry(index - chunk.first);
  if (!e) return std::unexpected(e.error());
  // The length is checked before any storage is asked for.
  const std::uint64_t end = std::uint64_t{e->offset} + e->length;
  if (end > chunk.bin_size) {
    auto size = file->bin_size();
    if (!size) return std::unexpected(size.error());
    chunk.bin_size = *size;
    if (end > chunk.bin_size) return std::unexpected(AcquisitionError::Kind::IndexOutOfBounds);
  }
  std::uint8_t* out = buffer(context, e->length);
  if (out == nullptr && e->length > 0) return std::unexpected(AcquisitionError::Kind::Unknown);
  return file->read_bin(e->offset, std::span<std::uint8_t>(out, e->length));
}

bool EventReader::same_directory() {
  struct stat st {};
  if (::stat(root_.c_str(), &st) != 0) {
    forget();
    return false;
  }
  if (!dir_known_ || st.st_dev != dev_ || st.st_ino != ino_) {
    forget();
    dir_known_ = true;
    dev_ = st.st_dev;
    ino_ = st.st_ino;
  }
  return true;
}

void EventReader::forget() {
  chunks_.clear();
  open_ = 0;
  last_chunk_ = 0;
  dir_known_ = false;
}

std::expected<void, AcquisitionError> EventReader::extend(std::uint64_t index) {
  // The last chunk may have grown, or may be gone.
  if (!chunks_.empty()) {
    const ReadChunkFile* last = files(chunks_.size() - 1);
    if (last == nullptr) {
      chunks_.pop_back();
      return {};
    }
    auto count = last->event_count();
    if (!count) return std::unexpected(count.error());
    chunks_.back().count = *count;
  }
  while (total() <= index && chunks_.size() < chunk::MAX_CHUNKS) {
    const std::uint64_t n = chunks_.size();
    auto opened = ReadChunkFile::open_with_index(root_, n);
    if (!opened) break;
    if (n > 0) {
      // Chunk n exists, so chunk n - 1 is finished: count it once more, now
      // that its writer has let go of it.
      const ReadChunkFile* previous = files(n - 1);
      if (previous != nullptr) {
        auto count = previous->event_count();
        if (!count) return std::unexpected(count.error());
        chunks_.back().count = *count;
      }
    }
    auto count = opened->event_count();
    if (!count) return std::unexpected(count.error());
    auto size = opened->bin_size();
    if (!size) return std::unexpected(size.error());
    close_oldest_except(chunks_.size());
    chunks_.push_back(Chunk{total(), *count, *size, std::move(*opened), ++clock_});
    ++open_;
  }
  return {};
}

ReadChunkFile* EventReader::files(std::size_t k) {
  Chunk& chunk = chunks_[k];
  if (!chunk.files) {
    auto opened = ReadChunkFile::open_with_index(root_, k);
    if (!opened) return nullptr;
    close_oldest_except(k);
    chunk.files.emplace(std::move(*opened));
    ++open_;
  }
  return &*chunk.files;
}

void EventReader::close_oldest_except(std::size_t keep) {
  if (open_ < MAX_OPEN_CHUNKS) return;
  // The last chunk stays open: it is looked at whenever the reader extends.
  Chunk* oldest = nullptr;
  for (std::size_t k = 0; k + 1 < chunks_.size(); ++k) {
    Chunk& c = chunks_[k];
    if (k == keep || !c.files) continue;
    if (oldest == nullptr || c.used < oldest->used) oldest = &c;
  }
  if (oldest == nullptr) return;
  oldest->files.reset();
  --open_;
}

std::size_t EventReader::find_chunk(std::uint64_t index) const {
  if (last_chunk_ < chunks_.size()) {
    const Chunk& c = chunks_[last_chunk_];
    if (index >= c.first && index - c.first < c.count) return last_chunk_;
  }
  auto it = std::upper_bound(chunks_.begin(), chunks_.end(), index,
                             [](std::uint64_t i, const Chunk& c) { return i < c.first; });
  last_chunk_ = static_cast<std::size_t>(it - chunks_.begin()) - 1;
  return last_chunk_;
}

}  // namespace zoviveve::acquisition
