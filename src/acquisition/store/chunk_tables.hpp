// What the chunks of an acquisition directory are now, looked at for one call.
//
// A ChunkTables::View answers at(n) = chunk n as the file system shows it at
// the time of the call (identity and length of its .bin and .idx), or nothing
// when chunk n is missing (its .bin or .idx is not a regular file that is
// there for reading); at(n) is asked for n = 0, 1, 2, ... in turn.
//
// Without tables every at(n) looks at both files (two stats). With tables
// (the process-wide ChunkTables::shared() of the Python module's readers),
// what was found is kept per directory and used again for as long as the
// kernel reports no change to it: each watched directory has an inotify
// watch for every change of its entries and of its files' contents and
// attributes, and every View first reads the pending notifications (one
// system call) and checks with one stat that the path still names the
// watched directory. From the lowest chunk that a change concerns (all of
// them when the directory itself changed, or notifications were lost) the
// chunks are looked at afresh; changes of other files do not matter. So a
// call costs the same few system calls however many chunks precede the
// event, also while the last chunk is being written, and still sees what a
// plain look would see.
//
// Only directories on local file systems are watched (ext2/3/4, XFS, Btrfs,
// tmpfs, F2FS, ZFS): on a network file system the kernel does not hear of
// changes made elsewhere, so those are looked at in full on every call, as
// are directories that cannot be watched (no inotify instance or watch left).
// At most `max_directories` directories are watched (one inotify descriptor
// in all); the least recently used is dropped first. A child process made by
// fork() starts afresh with its own notifications.
//
// A View holds the tables' lock while it lives.
#pragma once

#include <sys/types.h>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "src/acquisition/common/error.hpp"
#include "src/acquisition/store/chunk.hpp"
#include "src/base/thread_annotations.hpp"

namespace zoviveve::acquisition {

// Chunk n as the file system shows it.
struct ChunkOnDisk {
  chunk::FileId bin, idx;
  std::uint64_t bin_size = 0;
  std::uint64_t idx_size = 0;
};

// A failed stat or open of a chunk file (its errno) that means the file is
// not there for a reader, so that the chunks end before it, rather than that
// the system could not answer (out of descriptors or memory, I/O error).
bool means_missing(int err);

class ChunkTables {
  struct Dir;  // what is known of one watched directory

 public:
  // Directories watched by the process-wide tables.
  static constexpr std::size_t SHARED_DIRECTORIES = 16;

  explicit ChunkTables(std::size_t max_directories);
  ~ChunkTables();
  ChunkTables(const ChunkTables&) = delete;
  ChunkTables& operator=(const ChunkTables&) = delete;

  // The process-wide tables; they live as long as the process.
  static ChunkTables& shared();

  // Directories whose chunks are known and watched now.
  std::size_t watched() const;

  class View {
   public:
    // `tables` null: every chunk is looked at.
    View(ChunkTables* tables, const std::filesystem::path& root);
    View(const View&) = delete;
    View& operator=(const View&) = delete;

    // Chunk n now; nothing when it is missing; InvalidPath (with the system's
    // cause) when a file of it cannot be looked at.
    [[nodiscard]] std::expected<std::optional<ChunkOnDisk>, AcquisitionError> at(std::uint64_t n);

   private:
    const char* path_of(std::uint64_t n, const char* ext);

    std::unique_lock<std::mutex> lock_;  // the tables' mutex_, held as long as the view
    std::string paths_;                  // "root/", followed by a chunk's file name
    std::size_t base_ = 0;
    // One of the tables' directories (guarded by their mutex_, which lock_
    // holds); null: nothing is kept.
    Dir* dir_ = nullptr;
  };

 private:
  // Forgets what a parent process knew: its notifications are not ours.
  void start_afresh_after_fork() REQUIRES(mutex_);
  // Reads the pending notifications and marks the directories they concern.
  void drain() REQUIRES(mutex_);
  // The directory kept for `root`, watched anew when needed; null when it
  // cannot be watched.
  Dir* dir_for(const std::string& root) REQUIRES(mutex_);
  void drop(std::size_t i) REQUIRES(mutex_);

  std::size_t max_directories_;
  mutable std::mutex mutex_;
  int inotify_ GUARDED_BY(mutex_) = -1;
  // When an instance may be tried again.
  std::chrono::steady_clock::time_point retry_at_ GUARDED_BY(mutex_);
  // Forks seen when the instance was made.
  std::uint64_t fork_count_ GUARDED_BY(mutex_) = 0;
  // The directories and what is known of each, both guarded.
  std::vector<std::unique_ptr<Dir>> dirs_ GUARDED_BY(mutex_);
  std::uint64_t clock_ GUARDED_BY(mutex_) = 0;
};

}  // namespace zoviveve::acquisition

namespace zoviveve {
using acquisition::ChunkTables;
}
