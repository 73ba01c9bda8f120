// An acquisition: a directory holding "metadata.yml", numbered chunk files
// (n.bin with n.idx, see chunk.hpp) and named side-data files (MiscDataKind).
//
// Acquisition is a light handle: it holds the directory path only, keeps no
// file open and caches nothing, so every call goes to the disk again and
// readers may run beside the writer of the same acquisition. Every call
// blocks on file work; asynchronous callers run it on a blocking pool.
//
// Chunks are consecutive: chunk 0, 1, ... up to the first number whose .bin or
// .idx cannot be opened for reading as a regular file (and at most
// chunk::MAX_CHUNKS). Events are numbered from 0 across chunks in chunk order.
// get, len and chunk_count walk the chunks afresh on every call (EventReader,
// reader.hpp) and close what they opened before they return.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "src/acquisition/common/error.hpp"
#include "src/acquisition/store/io.hpp"
#include "src/acquisition/store/metadata.hpp"

namespace zoviveve::acquisition {

class Acquisition {
 public:
  // Creates the directory `root` (one level; its parent must exist) and
  // writes "metadata.yml" into it. InvalidMetadata (metadata not writable as
  // YAML), AlreadyExists (root exists, left untouched), InvalidPath (cannot
  // create), CreationError (cannot write "metadata.yml"; the new directory is
  // removed again so the name stays free). The metadata is written through
  // `fs`.
  [[nodiscard]] static std::expected<Acquisition, AcquisitionError> create(
      const std::filesystem::path& root, const Metadata& metadata,
      io::FileSystem& fs = io::posix_file_system());

  // A handle on an existing acquisition; InvalidPath unless
  // util::is_acquisition(path). Nothing is read.
  [[nodiscard]] static std::expected<Acquisition, AcquisitionError> open(
      const std::filesystem::path& path);

  const std::filesystem::path& path() const { return root_; }
  // The last component of the path; none for paths such as "/" or "a/..".
  std::optional<std::string> name() const;

  // The content of "metadata.yml" as UTF-8 text;
  // AccessError("failed to read metadata") on any failure.
  [[nodiscard]] std::expected<std::string, AcquisitionError> metadata_str() const;
  // Read failure -> InvalidFormat; YAML failure -> SerializationFailed.
  [[nodiscard]] std::expected<Metadata, MetadataError> metadata() const;

  // NoSuchMiscData when never stored; AccessError(I/O message) otherwise.
  [[nodiscard]] std::expected<MiscData, AcquisitionError> misc_data(MiscDataKind kind) const;
  // Replaces the file atomically (temporary file in the directory, then a
  // rename): concurrent writers leave exactly one whole body. WriteError.
  [[nodiscard]] std::expected<void, AcquisitionError> set_misc_data(const MiscData& data) const;

  // The bytes of event `index` of the whole acquisition. IndexOutOfBounds past
  // the last event (or when a chunk is shorter than its index claims);
  // InvalidPath when an index file cannot be read.
  [[nodiscard]] std::expected<std::vector<std::uint8_t>, AcquisitionError> get(
      std::uint64_t index) const;
  // Number of events over the consecutive chunks; InvalidPath as for get.
  [[nodiscard]] std::expected<std::uint64_t, AcquisitionError> len() const;
  // Number of consecutive chunks. Never fails. The next chunk to write is
  // number chunk_count().
  std::uint64_t chunk_count() const;
  // Sum of the lengths of all non-directory entries at any depth (links not
  // followed); AccessError("failed to read acquisition") on any failure.
  [[nodiscard]] std::expected<std::uint64_t, AcquisitionError> total_size() const;

  // Renames the directory to `destination` (no copying) without ever
  // replacing an existing destination; on success the handle points there.
  // InvalidPath (no longer an acquisition), AlreadyExists (destination
  // exists: file, empty or non-empty directory), Unknown (other failure).
  [[nodiscard]] std::expected<void, AcquisitionError> move_to(
      const std::filesystem::path& destination);

  friend bool operator==(const Acquisition&, const Acquisition&) = default;

 private:
  explicit Acquisition(std::filesystem::path root) : root_(std::move(root)) {}
  std::filesystem::path root_;
};

}  // namespace zoviveve::acquisition

namespace zoviveve {
using acquisition::Acquisition;
}
