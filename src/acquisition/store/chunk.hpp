// Chunk files: where an acquisition's events live on disk.
//
// Chunk n of an acquisition is two files in its directory:
//   n.bin  ChunkHeader (u32 version = 1, u32 metadata length L, little-endian),
//          L bytes of chunk metadata, then the events back to back.
//   n.idx  one 8-byte IndexEntry per event (u32 offset into n.bin, u32 length,
//          little-endian), in write order; event count = file length / 8.
//
// WriteChunkFile appends events. While a chunk is open its .bin is extended to
// the capacity (zeros past the last event); truncate() (and the destructor)
// cut it back to the end of the last event. Event bytes go through a write
// buffer (the builder's `buffering`, 1 MiB by default), and the index records
// wait in memory until the bytes they point at have been written to the .bin,
// so a reader (during a recording or after a crash) never finds a record whose
// event is not on disk. Readers therefore see new events when the buffer
// fills, on flush() and on truncate(): a writer that may sit idle should call
// flush() now and then. finalize() (and the destructor) end the chunk with an
// fdatasync of both files, so a finished chunk survives a power cut.
//
// A write the disk refuses (full, failing) loses nothing that was accepted:
// the unwritten bytes and records stay in memory, the refused event is not
// taken, and a later flush() or write() tries again; once the disk takes them
// the chunk goes on. Only finalize() gives up what still cannot be written,
// ending the chunk at its last event whose record is whole on disk.
//
// The writer reaches the disk through an io::FileSystem (the builder's
// `file_system`, the operating system's by default), so tests can make the
// disk refuse writes at a chosen byte. Errors of a failed system call carry
// its std::error_code (AcquisitionError::cause(), last_error_code()).
//
// ReadChunkFile looks events up through the index with pread, so a chunk file
// shorter than its index claims answers IndexOutOfBounds instead of faulting.
// Only regular files are chunk files: a directory, fifo or device in a chunk
// file's place cannot be opened as one.
#pragma once

#include <array>
#include <cstdint>
#include <cstring>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "src/acquisition/common/error.hpp"
#include "src/acquisition/store/io.hpp"
#include "src/base/unique_fd.hpp"

namespace zoviveve::acquisition::chunk {

// Default capacity of a chunk's .bin, in bytes (five hundred million).
inline constexpr std::uint64_t CHUNK_CAPACITY = 500'000'000;
// A run of events at least this long is written straight from the caller's
// memory (WriteChunkFile::write_run).
inline constexpr std::size_t MIN_DIRECT_RUN = std::size_t{64} << 10;
// Bounds of the .bin write buffer, whose size is the builder's `buffering`.
inline constexpr std::size_t MIN_WRITE_BUFFER = 8192;
inline constexpr std::size_t MAX_WRITE_BUFFER = std::size_t{64} << 20;
// Readers count chunks 0, 1, ... up to this number at most: a bound on any
// walk over the chunk files, whatever the directory holds.
inline constexpr std::uint64_t MAX_CHUNKS = std::uint64_t{1} << 20;

// File names of chunk n inside `dir`: dir/n.bin and dir/n.idx.
std::filesystem::path bin_path(const std::filesystem::path& dir, std::uint64_t n);
std::filesystem::path idx_path(const std::filesystem::path& dir, std::uint64_t n);

struct ChunkHeader {
  static constexpr std::size_t SIZE = 8;
  std::uint32_t version = 1;
  std::uint32_t metadata_len = 0;

  std::array<std::uint8_t, SIZE> to_bytes() const;
  static ChunkHeader from_bytes(const std::uint8_t* bytes);  // reads SIZE bytes
};

struct IndexEntry {
  static constexpr std::size_t SIZE = 8;
  std::uint32_t offset = 0;  // absolute offset of the event's first byte in the .bin
  std::uint32_t length = 0;

  std::array<std::uint8_t, SIZE> to_bytes() const;
  static IndexEntry from_bytes(const std::uint8_t* bytes);  // reads SIZE bytes
  friend bool operator==(const IndexEntry&, const IndexEntry&) = default;
};

class WriteChunkFile;

// Options for opening a chunk for writing.
class WriteChunkFileBuilder {
 public:
  // capacity = CHUNK_CAPACITY, buffering = page size * 256, no metadata.
  WriteChunkFileBuilder();

  // Chunk metadata written after the header (replaces earlier bytes).
  WriteChunkFileBuilder& metadata(std::vector<std::uint8_t> bytes);
  WriteChunkFileBuilder& metadata(std::string_view bytes);
  // Length the .bin is extended to while written; an event is accepted only if
  // it ends before this offset. Offsets are 32-bit, so at most 2^32 counts.
  WriteChunkFileBuilder& capacity(std::uint64_t bytes);
  // Size of the writer's .bin buffer (kept within MIN_WRITE_BUFFER and
  // MAX_WRITE_BUFFER). Events reach the file, and their index records the
  // .idx, when the buffer fills, on flush() and on truncate(); events at least
  // this large are written straight through.
  WriteChunkFileBuilder& buffering(std::uint64_t bytes);
  // Whether finalize() syncs the files to the disk (on by default).
  WriteChunkFileBuilder& sync(bool on);
  // The file system the chunk is written through; it must outlive the
  // writer (default: io::posix_file_system()).
  WriteChunkFileBuilder& file_system(io::FileSystem& fs);

  std::uint64_t capacity() const { return capacity_; }
  std::uint64_t buffering() const { return buffering_; }
  bool sync() const { return sync_; }
  const std::optional<std::vector<std::uint8_t>>& metadata() const { return metadata_; }

  // Opens chunk n in `dir` for writing, creating both files. Existing files of
  // that chunk are emptied: a chunk is always written from its start, and
  // stale index records of an earlier writing must not survive. Callers that
  // add to an acquisition open a new number (Acquisition::chunk_count()).
  // With metadata set, the header and metadata are written before returning.
  // Errors: InvalidPath (a file cannot be opened or created), CreationError
  // (writing the header failed); the chunk's files are then removed again.
  // The error's cause() is the system's error; `os_error`, when given,
  // receives its value as well.
  [[nodiscard]] std::expected<WriteChunkFile, AcquisitionError> open(
      const std::filesystem::path& dir, std::uint64_t n, int* os_error = nullptr) const;

 private:
  std::uint64_t capacity_;
  std::uint64_t buffering_;
  bool sync_ = true;
  io::FileSystem* fs_ = &io::posix_file_system();
  std::optional<std::vector<std::uint8_t>> metadata_;
};

// One chunk open for appending; used by one thread at a time. Move-only; the
// destructor finalizes the chunk (truncate and sync), logging a failure.
// Moving never finalizes: assigning over a chunk that is still open closes
// its files as they are, so finalize() a chunk before replacing it.
class WriteChunkFile {
 public:
  WriteChunkFile(WriteChunkFile&& other) noexcept = default;
  WriteChunkFile& operator=(WriteChunkFile&& other) noexcept = default;
  WriteChunkFile(const WriteChunkFile&) = delete;
  WriteChunkFile& operator=(const WriteChunkFile&) = delete;
  ~WriteChunkFile();

  // Writes ChunkHeader and the metadata at the start of the .bin.
  // MetadataAlreadyWritten when already done; CreationError on I/O failure
  // (also when the metadata is longer than 2^32 - 1 bytes).
  [[nodiscard]] std::expected<void, AcquisitionError> write_metadata(
      std::span<const std::uint8_t> bytes);
  [[nodiscard]] std::expected<void, AcquisitionError> write_metadata(std::string_view bytes);

  // Appends one event. MetadataMissing before write_metadata; FullChunk when
  // last_event_offset() + size >= capacity() (nothing changes); WriteError when
  // extending the file failed, or when room had to be made and the disk
  // refused (last_error() tells why). On WriteError the event is not part of
  // the chunk; events accepted earlier stay and are written by a later call.
  [[nodiscard]] std::expected<void, AcquisitionError> write(std::span<const std::uint8_t> event) {
    // Fast path: a small event into a buffer with room.
    const std::uint64_t len = event.size();
    if (allocated_ && buffer_len_ + len <= buffer_cap_ && len < buffer_cap_ &&
        pending_.size() < max_records_ && last_event_offset_ + len < limit_) [[likely]] {
      finalized_ = false;
      if (len > 0) std::memcpy(buffer_.get() + buffer_len_, event.data(), len);
      pending_.push_back(IndexEntry{static_cast<std::uint32_t>(last_event_offset_),
                                    static_cast<std::uint32_t>(len)});
      buffer_len_ += len;
      last_event_offset_ += len;
      return {};
    }
    return write_slow(event);
  }

  // Appends the events that lie back to back in `run`, event k being
  // `sizes[k]` bytes (they add up to run.size()), in order: as write() for
  // each, but a long run goes to the .bin straight from `run`, behind the
  // buffered bytes in the same system call, instead of through the buffer.
  // Its index records wait as write()'s do. `taken` counts the events
  // accepted; when it falls short, the error is the one write() would have
  // given for the first event not taken (bytes of that event that reached the
  // .bin lie past the accepted ones and are written over or cut off later).
  [[nodiscard]] std::expected<void, AcquisitionError> write_run(std::span<const std::uint8_t> run,
                                                                std::span<const std::size_t> sizes,
                                                                std::size_t& taken);

  // Writes buffered bytes and their index records, then sets the .bin length
  // to the end of the last event. WriteError on failure (logged); what could
  // not be written stays for a later call. Writing may continue afterwards;
  // the .bin then grows with the writes.
  [[nodiscard]] std::expected<void, AcquisitionError> truncate();

  // Writes buffered bytes and then their index records, without changing the
  // file length. Readers see every accepted event afterwards. WriteError when
  // the disk refuses; nothing accepted is lost and a later call tries again.
  [[nodiscard]] std::expected<void, AcquisitionError> flush();

  // Ends the chunk: truncate, then fdatasync of both files and of the
  // directory (unless the builder turned syncing off). When the disk still
  // refuses the rest, the chunk ends at its last event whose record is whole
  // on disk; given_up() counts the events lost that way. WriteError when
  // anything failed. Writing may go on afterwards; the destructor finalizes
  // again unless nothing was written since.
  [[nodiscard]] std::expected<void, AcquisitionError> finalize();
  // Accepted events that finalize() could not put on disk.
  std::uint64_t given_up() const { return given_up_; }

  // True while accepted events are not all on disk with their records.
  bool has_unflushed() const { return buffer_len_ > 0 || !pending_.empty() || !idx_out_.empty(); }
  // Accepted events whose index records are not yet whole on disk.
  std::uint64_t unflushed_events() const {
    return pending_.size() + (idx_end_ % IndexEntry::SIZE + idx_out_.size()) / IndexEntry::SIZE;
  }
  // The operating system's text for the last failed write, empty when none.
  const std::string& last_error() const { return last_error_; }
  // The error of the last failed write; no error when none.
  const std::error_code& last_error_code() const { return last_error_code_; }

  // Size of the .bin write buffer.
  std::size_t buffer_capacity() const { return buffer_cap_; }
  // Bytes accepted but still in the write buffer.
  std::uint64_t unwritten_amount() const { return buffer_len_; }
  // Offset at which the next event will be placed (0 before the header).
  std::uint64_t last_event_offset() const { return last_event_offset_; }
  std::uint64_t capacity() const { return capacity_; }
  std::uint64_t buffering() const { return buffering_; }
  bool allocated() const { return allocated_; }
  const std::filesystem::path& bin_path() const { return bin_path_; }

  // Logged state: WriteChunkFile { allocated: .., bin_file: .., buffering: ..,
  // capacity: .., last_event_offset: .., unwritten_amount: .. }
  std::string debug() const;

 private:
  friend class WriteChunkFileBuilder;
  WriteChunkFile(io::FileSystem& fs, std::unique_ptr<io::FileHandle> bin,
                 std::unique_ptr<io::FileHandle> idx, std::filesystem::path bin_path,
                 std::uint64_t capacity, std::uint64_t buffering, bool sync);

  [[nodiscard]] std::expected<void, AcquisitionError> write_slow(
      std::span<const std::uint8_t> event);
  [[nodiscard]] std::expected<void, AcquisitionError> allocate();
  // Writes the buffer to the .bin, then the records of every event whose
  // bytes are now all on disk. A failure keeps what was not written and sets
  // last_error_; success clears it.
  bool flush_buffer();
  bool flush_records();
  void add_record(std::uint64_t offset, std::uint64_t length);
  std::uint64_t last_indexed_end() const;
  void failed(std::error_code error);
  // The error of a failed write, with the system's cause.
  AcquisitionError error(AcquisitionError::Kind kind) const {
    return AcquisitionError(kind).with_cause(last_error_code_);
  }
  void give_up();
  std::error_code sync_files();
  void close_files();
  // Debug builds check the bookkeeping of the offsets after each change.
  void check_invariants() const;

  std::uint64_t buffering_ = 0;
  std::uint64_t capacity_ = 0;
  std::uint64_t last_event_offset_ = 0;  // end of the accepted bytes
  io::FileSystem* fs_ = nullptr;
  std::unique_ptr<io::FileHandle> bin_;
  std::unique_ptr<io::FileHandle> idx_;
  std::filesystem::path bin_path_;
  bool metadata_written_ = false;
  bool allocated_ = false;
  bool sync_ = true;
  bool finalized_ = false;
  std::uint64_t limit_ = 0;         // events must end before min(capacity, 2^32)
  std::size_t max_records_ = 1024;  // pending records that force a flush

  std::size_t buffer_cap_ = MIN_WRITE_BUFFER;
  std::unique_ptr<std::uint8_t[]> buffer_;  // accepted bytes not yet written
  std::size_t buffer_len_ = 0;
  std::uint64_t disk_end_ = 0;         // .bin offset up to which bytes are written
  std::uint64_t header_end_ = 0;       // 8 + metadata length
  std::vector<IndexEntry> pending_;    // records not yet written, oldest first
  std::vector<std::uint8_t> idx_out_;  // rest of a record write cut short
  std::uint64_t idx_end_ = 0;          // .idx offset up to which bytes are written
  std::string last_error_;
  std::error_code last_error_code_;
  std::uint64_t given_up_ = 0;
};

// One chunk open for reading.
class ReadChunkFile {
 public:
  // Opens n.bin then n.idx read-only; InvalidPath when either fails or is
  // not a regular file (a fifo is not waited for). The error's cause() is the
  // system's error of a failed open, none for a file that is not regular.
  [[nodiscard]] static std::expected<ReadChunkFile, AcquisitionError> open_with_index(
      const std::filesystem::path& dir, std::uint64_t n);

  ReadChunkFile(ReadChunkFile&& other) noexcept = default;
  ReadChunkFile& operator=(ReadChunkFile&& other) noexcept = default;
  ReadChunkFile(const ReadChunkFile&) = delete;
  ReadChunkFile& operator=(const ReadChunkFile&) = delete;

  // Number of events: the .idx length / 8 at the time of the call.
  // InvalidPath when the length cannot be read.
  [[nodiscard]] std::expected<std::uint64_t, AcquisitionError> event_count() const;

  // The bytes of event `index` of this chunk. IndexOutOfBounds when the
  // record lies past the end of the .idx or the event past the end of the
  // .bin (also when the files shrink during the call); InvalidPath when a
  // file cannot be read.
  [[nodiscard]] std::expected<std::vector<std::uint8_t>, AcquisitionError> get(
      std::uint64_t index) const;

  // The index record of event `index` (same errors as get for the .idx).
  [[nodiscard]] std::expected<IndexEntry, AcquisitionError> entry(std::uint64_t index) const;

  // The .bin length now; InvalidPath when it cannot be read.
  [[nodiscard]] std::expected<std::uint64_t, AcquisitionError> bin_size() const;

  // Reads out.size() bytes of the .bin at `offset`: IndexOutOfBounds when the
  // file ends before them, InvalidPath when it cannot be read.
  [[nodiscard]] std::expected<void, AcquisitionError> read_bin(std::uint64_t offset,
                                                               std::span<std::uint8_t> out) const;

 private:
  ReadChunkFile(zz::base::UniqueFd bin_fd, zz::base::UniqueFd idx_fd)
      : bin_fd_(std::move(bin_fd)), idx_fd_(std::move(idx_fd)) {}
  zz::base::UniqueFd bin_fd_;
  zz::base::UniqueFd idx_fd_;
};

}  // namespace zoviveve::acquisition::chunk
