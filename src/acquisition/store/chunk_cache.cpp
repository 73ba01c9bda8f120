/*
 * Keeps open chunk file pairs per directory path text and chunk number. It hands out a shared
 * handle while the cached pair still has the identities the caller found, and opens the chunk
 * again otherwise. Each member holds the one mutex, so lookup, reopen, eviction and insertion
 * happen as one step.
 */
#include "src/acquisition/store/chunk_cache.hpp"

#include <algorithm>
#include <cerrno>

namespace zoviveve::acquisition {

using chunk::FileId;
using chunk::ReadChunkFile;

namespace {

bool out_of_descriptors(const AcquisitionError& e) {
  return e.cause() == std::errc::too_many_files_open ||
         e.cause() == std::errc::too_many_files_open_in_system;
}

}  // namespace

ChunkFileCache& ChunkFileCache::shared() {
  // Never destroyed: readers may still run while static objects go away.
  static auto* cache = new ChunkFileCache(SHARED_CHUNKS);
  return *cache;
}

std::expected<std::shared_ptr<const ReadChunkFile>, AcquisitionError> ChunkFileCache::files(
    const std::filesystem::path& dir, std::uint64_t n, FileId bin, FileId idx) {
  std::lock_guard lock(mutex_);
  auto it = std::find_if(entries_.begin(), entries_.end(), [&](const Entry& e) {
    // Directories match by native path text, so one directory under two spellings gets two
    // entries.
    return e.n == n && e.dir.native() == dir.native();
  });
  if (it != entries_.end()) {
    if (it->files->bin_id() == bin && it->files->idx_id() == idx) {
      it->used = ++clock_;
      return it->files;
    }
    entries_.erase(it);  // replaced on disk: the old files are closed
  }
  auto opened = ReadChunkFile::open_with_index(dir, n);
  // When descriptors run out, the whole cache is closed and the open is tried once more; with
  // nothing cached, the first error is returned as it is.
  if (!opened && out_of_descriptors(opened.error()) && !entries_.empty()) {
    entries_.clear();
    opened = ReadChunkFile::open_with_index(dir, n);
  }
  if (!opened) return std::unexpected(opened.error());
  auto files = std::make_shared<const ReadChunkFile>(std::move(*opened));
  // With max_chunks 0 nothing is kept: the caller holds the only reference, and the files close
  // when it lets go.
  if (max_chunks_ == 0) return files;
  // With a limit of 16 and 16 entries, the one with the lowest use stamp is erased before the
  // push, so the size stays at 16.
  if (entries_.size() >= max_chunks_) {
    entries_.erase(
        std::min_element(entries_.begin(), entries_.end(),
                         [](const Entry& a, const Entry& b) { return a.used < b.used; }));
  }
  entries_.push_back(Entry{dir, n, files, ++clock_});
  return files;
}

void ChunkFileCache::forget_from(const std::filesystem::path& dir, std::uint64_t n) {
  std::lock_guard lock(mutex_);
  // For n = 3 this drops chunks 3, 4, 5 and on, for that path text only.
  std::erase_if(entries_,
                [&](const Entry& e) { return e.n >= n && e.dir.native() == dir.native(); });
}

std::size_t ChunkFileCache::size() const {
  std::lock_guard lock(mutex_);
  return entries_.size();
}

void ChunkFileCache::clear() {
  std::lock_guard lock(mutex_);
  entries_.clear();
}

}  // namespace zoviveve::acquisition
