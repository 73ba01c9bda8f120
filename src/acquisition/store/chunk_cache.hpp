// A bounded set of open chunk files, so that reading events one call at a
// time does not open and close both files of a chunk on every call.
//
// The cache holds at most `max_chunks` chunks (two descriptors each) however
// many readers use it; the least recently used chunk is closed first. It
// decides nothing about what is on disk: the caller looks at the chunk's
// paths first (EventReader, through a ChunkTables::View, on every call) and
// asks for the files it found there, by identity (device and inode). A cached chunk is handed
// out only when both its files are those very files, so a chunk file that was
// replaced or deleted since it was opened is never read; its entry is opened
// anew. Holding the descriptor keeps an inode number from being reused, which
// makes the identity check exact.
//
// ChunkFileCache::shared() is the process-wide cache of the Python module's
// readers (SHARED_CHUNKS chunks). A reader that must hold nothing after a
// call uses a cache of its own that lives for the call.
//
// When opening fails because the process or the system is out of
// descriptors, the cache closes everything it holds and tries once more.
// Thread-safe; handed-out files stay usable after their entry is dropped.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <mutex>
#include <vector>

#include "src/acquisition/common/error.hpp"
#include "src/acquisition/store/chunk.hpp"
#include "src/base/thread_annotations.hpp"

namespace zoviveve::acquisition {

class ChunkFileCache {
 public:
  // Chunks kept open by the process-wide cache.
  static constexpr std::size_t SHARED_CHUNKS = 16;

  explicit ChunkFileCache(std::size_t max_chunks) : max_chunks_(max_chunks) {}
  ChunkFileCache(const ChunkFileCache&) = delete;
  ChunkFileCache& operator=(const ChunkFileCache&) = delete;

  // The process-wide cache; it lives as long as the process.
  static ChunkFileCache& shared();

  // The open files of chunk n of `dir`, whose .bin and .idx the caller has
  // just found to be the files `bin` and `idx`: the cached ones when they are
  // these files, else the chunk is opened again (what is opened may be newer
  // than what the caller found, when the files change meanwhile). Errors are
  // those of ReadChunkFile::open_with_index.
  [[nodiscard]] std::expected<std::shared_ptr<const chunk::ReadChunkFile>, AcquisitionError> files(
      const std::filesystem::path& dir, std::uint64_t n, chunk::FileId bin, chunk::FileId idx);

  // Closes the cached chunks n, n + 1, ... of `dir`: they are no longer part
  // of it.
  void forget_from(const std::filesystem::path& dir, std::uint64_t n);

  // Chunks open now.
  std::size_t size() const;
  void clear();

 private:
  struct Entry {
    std::filesystem::path dir;
    std::uint64_t n = 0;
    std::shared_ptr<const chunk::ReadChunkFile> files;
    std::uint64_t used = 0;
  };

  std::size_t max_chunks_;
  mutable std::mutex mutex_;
  std::vector<Entry> entries_ GUARDED_BY(mutex_);
  std::uint64_t clock_ GUARDED_BY(mutex_) = 0;
};

}  // namespace zoviveve::acquisition

namespace zoviveve {
using acquisition::ChunkFileCache;
}
