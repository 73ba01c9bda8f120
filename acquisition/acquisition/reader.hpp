// Reading an acquisition's events by their global number, remembering the
// chunks between calls.
//
// Acquisition::get walks the chunks from chunk 0 on every call, opening and
// counting each one up to the chunk that holds the event. An EventReader does
// that walk once and keeps what it found: each chunk's event count and the
// global number of its first event, and the open files of the chunks it reads
// (of about MAX_OPEN_CHUNKS chunks; the least recently read are closed first).
// Afterwards it only looks again where an acquisition can change while it is
// recorded: the last chunk's index grows, and new chunks appear after it. A
// chunk that has a successor is finished (the writer finalises a chunk before
// it opens the next), so its count is never read again.
//
// Every call first checks, with one stat, that the path still names the same
// directory. After the acquisition was moved or deleted the reader answers
// like a fresh handle on that path (no chunks: IndexOutOfBounds, len 0); a
// different directory at that path is read from its start.
//
// Errors are those of Acquisition::get and Acquisition::len. Calls may come
// from several threads; they are serialised.
#pragma once

#include <sys/types.h>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <mutex>
#include <optional>
#include <span>
#include <type_traits>
#include <vector>

#include "acquisition/acquisition/chunk.hpp"
#include "acquisition/error.hpp"

namespace zoviveve::acquisition {

class EventReader {
 public:
  // Chunks whose files stay open at the same time.
  static constexpr std::size_t MAX_OPEN_CHUNKS = 32;

  explicit EventReader(std::filesystem::path root) : root_(std::move(root)) {}
  EventReader(const EventReader&) = delete;
  EventReader& operator=(const EventReader&) = delete;

  const std::filesystem::path& path() const { return root_; }

  // The bytes of event `index`. IndexOutOfBounds past the last event (or when
  // a chunk is shorter than its index claims); InvalidPath when an index file
  // cannot be read.
  [[nodiscard]] std::expected<std::vector<std::uint8_t>, AcquisitionError> get(std::uint64_t index);

  // The same, read into the storage that `buffer(size)` returns: a pointer to
  // `size` writable bytes, or null when it cannot provide them (a read of a
  // non-empty event then answers Unknown).
  template <class Buffer>
  [[nodiscard]] std::expected<void, AcquisitionError> read(std::uint64_t index, Buffer&& buffer) {
    using B = std::remove_reference_t<Buffer>;
    return read_into(
        index, [](void* b, std::size_t size) { return (*static_cast<B*>(b))(size); }, &buffer);
  }

  // The number of events now.
  [[nodiscard]] std::expected<std::uint64_t, AcquisitionError> len();

  // The number of consecutive chunks now (at most chunk::MAX_CHUNKS).
  std::uint64_t chunk_count();

 private:
  struct Chunk {
    std::uint64_t first = 0;     // global number of its first event
    std::uint64_t count = 0;     // events; final once a later chunk exists
    std::uint64_t bin_size = 0;  // .bin length when last looked at
    std::optional<chunk::ReadChunkFile> files;
    std::uint64_t used = 0;  // when last read, for closing the oldest
  };
  using BufferFn = std::uint8_t* (*)(void*, std::size_t);

  [[nodiscard]] std::expected<void, AcquisitionError> read_into(std::uint64_t index,
                                                                BufferFn buffer, void* context);
  // False when the path names no directory any more; forgets everything when
  // it names another one than before.
  bool same_directory();
  void forget();
  std::uint64_t total() const {
    return chunks_.empty() ? 0 : chunks_.back().first + chunks_.back().count;
  }
  // Recounts the last chunk and takes in new chunks until event `index` is
  // known (all of them for UINT64_MAX).
  [[nodiscard]] std::expected<void, AcquisitionError> extend(std::uint64_t index);
  // The open files of chunk k, opening them again if they were closed; null
  // when they cannot be opened any more.
  chunk::ReadChunkFile* files(std::size_t k);
  void close_oldest_except(std::size_t keep);
  std::size_t find_chunk(std::uint64_t index) const;

  std::filesystem::path root_;
  std::mutex mutex_;
  bool dir_known_ = false;
  dev_t dev_ = 0;
  ino_t ino_ = 0;
  std::vector<Chunk> chunks_;
  std::size_t open_ = 0;                // chunks whose files are open
  std::uint64_t clock_ = 0;             // read counter for `used`
  mutable std::size_t last_chunk_ = 0;  // where the previous read found its event
};

}  // namespace zoviveve::acquisition

namespace zoviveve {
using acquisition::EventReader;
}
