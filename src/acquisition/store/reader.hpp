// Reading an acquisition's events by their global number.
//
// Every call looks at the chunk files afresh: it walks the chunks from chunk
// 0, taking each one's event count from the length of its .idx as the file
// system reports it now, up to the chunk that holds the event (len and
// chunk_count up to the first chunk that is missing). Nothing about the
// acquisition is remembered between calls, so a chunk that grew, was replaced
// (a copy renamed over it) or was deleted, and a directory that was moved,
// deleted or made anew under the same path, are all seen at the next call,
// as a fresh handle on the path would see them.
//
// What the chunks are comes from a ChunkTables::View: without tables every
// chunk up to the one needed is looked at (two stats each); with tables the
// look of an earlier call is used again while the kernel reports no change
// in the directory, so a call costs the same whatever the chunk. The files of
// the chunk that holds the event come from a ChunkFileCache, which hands out
// open files only when they are the very files the walk just found; the
// reader itself holds no file. With a cache that lives for one call, nothing
// stays open after it.
//
// Errors are those of Acquisition::get and Acquisition::len: IndexOutOfBounds
// past the last event (also when a chunk is shorter than its index claims);
// InvalidPath when a chunk file is there but cannot be read, for example when
// the process is out of descriptors (cause() tells the system's error). Calls
// may come from several threads.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <span>
#include <type_traits>
#include <vector>

#include "src/acquisition/common/error.hpp"
#include "src/acquisition/store/chunk_cache.hpp"
#include "src/acquisition/store/chunk_tables.hpp"

namespace zoviveve::acquisition {

class EventReader {
 public:
  // `files` and `tables` (null: none) must outlive the reader.
  EventReader(std::filesystem::path root, ChunkFileCache& files, ChunkTables* tables = nullptr)
      : root_(std::move(root)), files_(&files), tables_(tables) {}

  const std::filesystem::path& path() const { return root_; }

  // The bytes of event `index`.
  [[nodiscard]] std::expected<std::vector<std::uint8_t>, AcquisitionError> get(
      std::uint64_t index) const;

  // The same, read into the storage that `buffer(size)` returns: a pointer to
  // `size` writable bytes, or null when it cannot provide them (a read of a
  // non-empty event then answers Unknown).
  template <class Buffer>
  [[nodiscard]] std::expected<void, AcquisitionError> read(std::uint64_t index,
                                                           Buffer&& buffer) const {
    using B = std::remove_reference_t<Buffer>;
    return read_into(
        index, [](void* b, std::size_t size) { return (*static_cast<B*>(b))(size); }, &buffer);
  }

  // The number of events now; InvalidPath when a chunk file cannot be looked
  // at.
  [[nodiscard]] std::expected<std::uint64_t, AcquisitionError> len() const;

  // The number of consecutive chunks now (at most chunk::MAX_CHUNKS). Never
  // fails: a chunk that cannot be looked at ends the count.
  std::uint64_t chunk_count() const;

 private:
  using BufferFn = std::uint8_t* (*)(void*, std::size_t);

  [[nodiscard]] std::expected<void, AcquisitionError> read_into(std::uint64_t index,
                                                                BufferFn buffer,
                                                                void* context) const;

  std::filesystem::path root_;
  ChunkFileCache* files_;
  ChunkTables* tables_;
};

}  // namespace zoviveve::acquisition

namespace zoviveve {
using acquisition::EventReader;
}
