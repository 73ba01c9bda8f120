// Reading an acquisition's events by their global number.
//
// An EventReader is the directory path and nothing else. Every call walks the
// chunks from chunk 0 as the file system shows them at that moment, taking
// each chunk's event count from the length of its .idx, up to the chunk that
// holds the event (len and chunk_count up to the first chunk that is
// missing); it opens the two files of that one chunk, reads the index record
// and then the event with pread, and closes both before it returns. A chunk
// file that is not there, not a regular file or not readable by this process
// is missing, and it ends the chunks for every call alike. Nothing is kept
// between calls and no descriptor outlives a call: whatever happened to the
// files meanwhile (a chunk that grew, was replaced, cut or changed through
// another link, a directory that was moved, deleted or made anew under the
// same path) is seen by the next call, and the space of a deleted acquisition
// is given back at once.
//
// Errors are those of Acquisition::get and Acquisition::len: IndexOutOfBounds
// past the last event (also when a chunk is shorter than its index claims);
// InvalidPath when the system cannot answer for a chunk file that is there,
// for example when the process is out of descriptors (cause() tells the
// system's error). Calls may come from several threads.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <type_traits>
#include <vector>

#include "src/acquisition/common/error.hpp"

namespace zoviveve::acquisition {

class EventReader {
 public:
  explicit EventReader(std::filesystem::path root) : root_(std::move(root)) {}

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
};

}  // namespace zoviveve::acquisition

namespace zoviveve {
using acquisition::EventReader;
}
