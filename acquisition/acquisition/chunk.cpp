/*
 * Writes and reads chunks, each a pair of files n.bin and n.idx in one directory. The .bin file
 * holds a header (version, metadata length), the metadata, then event bytes back to back. The .idx
 * file holds one record per event (offset, length), all little-endian 32-bit.
 * WriteChunkFileBuilder opens both files and writes the header. WriteChunkFile buffers events in
 * write_slow, preallocates the .bin file, writes bytes with flush_buffer and records with
 * flush_records, and finalize trims and may sync. A record is written only after its event's bytes
 * are on disk, so ReadChunkFile never meets a record for missing bytes.
 */
#include "acquisition/acquisition/chunk.hpp"

#include <algorithm>
#include <bit>
#include <cstring>
#include <cerrno>
#include <fcntl.h>
#include <limits>
#include <sys/stat.h>
#include <unistd.h>
#include <utility>

#include "acquisition/acquisition/io.hpp"
#include "logging/log.hpp"

namespace zoviveve::acquisition::chunk {
namespace {

// Offsets and lengths are stored in 32 bits: no event may end past this.
constexpr std::uint64_t kOffsetLimit = std::uint64_t{1} << 32;

constexpr std::string_view kTarget = "zoviveve::acquisition::chunk";

// Little-endian: the low byte goes first, so 0x01020304 is stored as 04 03 02 01.
void put_u32(std::uint8_t* out, std::uint32_t v) {
  out[0] = static_cast<std::uint8_t>(v);
  out[1] = static_cast<std::uint8_t>(v >> 8);
  out[2] = static_cast<std::uint8_t>(v >> 16);
  out[3] = static_cast<std::uint8_t>(v >> 24);
}

std::uint32_t get_u32(const std::uint8_t* in) {
  return std::uint32_t{in[0]} | std::uint32_t{in[1]} << 8 | std::uint32_t{in[2]} << 16 |
         std::uint32_t{in[3]} << 24;
}

// 256 pages, which is 1 MiB with 4096-byte pages; 4096 is assumed when the page size cannot be
// read. The WriteChunkFile constructor clamps the value later.
std::uint64_t default_buffering() {
  long page = ::sysconf(_SC_PAGESIZE);
  return static_cast<std::uint64_t>(page > 0 ? page : 4096) * 256;
}

}  // namespace

// For example n = 7 gives dir/7.bin.
std::filesystem::path bin_path(const std::filesystem::path& dir, std::uint64_t n) {
  return dir / (std::to_string(n) + ".bin");
}

std::filesystem::path idx_path(const std::filesystem::path& dir, std::uint64_t n) {
  return dir / (std::to_string(n) + ".idx");
}

// Version at byte 0 and metadata length at byte 4, little-endian.
std::array<std::uint8_t, ChunkHeader::SIZE> ChunkHeader::to_bytes() const {
  std::array<std::uint8_t, SIZE> out{};
  put_u32(out.data(), version);
  put_u32(out.data() + 4, metadata_len);
  return out;
}

ChunkHeader ChunkHeader::from_bytes(const std::uint8_t* bytes) {
  return ChunkHeader{get_u32(bytes), get_u32(bytes + 4)};
}

// Offset at byte 0 and length at byte 4, the layout the index file uses.
std::array<std::uint8_t, IndexEntry::SIZE> IndexEntry::to_bytes() const {
  std::array<std::uint8_t, SIZE> out{};
  put_u32(out.data(), offset);
  put_u32(out.data() + 4, length);
  return out;
}

IndexEntry IndexEntry::from_bytes(const std::uint8_t* bytes) {
  return IndexEntry{get_u32(bytes), get_u32(bytes + 4)};
}

// ---------------------------------------------------------------------------
// WriteChunkFileBuilder
// ---------------------------------------------------------------------------

WriteChunkFileBuilder::WriteChunkFileBuilder()
    : capacity_(CHUNK_CAPACITY), buffering_(default_buffering()) {}

// Setting metadata makes open write the header. Without it, the caller must call write_metadata
// before any event is accepted.
WriteChunkFileBuilder& WriteChunkFileBuilder::metadata(std::vector<std::uint8_t> bytes) {
  metadata_ = std::move(bytes);
  return *this;
}

WriteChunkFileBuilder& WriteChunkFileBuilder::metadata(std::string_view bytes) {
  metadata_ = std::vector<std::uint8_t>(bytes.begin(), bytes.end());
  return *this;
}

WriteChunkFileBuilder& WriteChunkFileBuilder::capacity(std::uint64_t bytes) {
  capacity_ = bytes;
  return *this;
}

WriteChunkFileBuilder& WriteChunkFileBuilder::buffering(std::uint64_t bytes) {
  buffering_ = bytes;
  return *this;
}

WriteChunkFileBuilder& WriteChunkFileBuilder::sync(bool on) {
  sync_ = on;
  return *this;
}

// Opens chunk n in dir, truncating any existing files of that number, and writes the header when
// metadata was set. On failure os_error, if given, receives the errno value. Files created here
// are removed again, so no half-made chunk stays.
std::expected<WriteChunkFile, AcquisitionError> WriteChunkFileBuilder::open(
    const std::filesystem::path& dir, std::uint64_t n, int* os_error) const {
  auto fail = [os_error](AcquisitionError error, int err) {
    if (os_error != nullptr) *os_error = err;
    return std::unexpected(error);
  };
  auto bin = bin_path(dir, n);
  int bin_fd = ::open(bin.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (bin_fd < 0) return fail(AcquisitionError::Kind::InvalidPath, errno);
  auto idx = idx_path(dir, n);
  int idx_fd = ::open(idx.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (idx_fd < 0) {
    const int err = errno;
    ::close(bin_fd);
    ::unlink(bin.c_str());
    return fail(AcquisitionError::Kind::InvalidPath, err);
  }
  WriteChunkFile file(bin_fd, idx_fd, bin, capacity_, buffering_, sync_);
  if (metadata_) {
    auto written = file.write_metadata(std::span<const std::uint8_t>(*metadata_));
    if (!written) {
      // A chunk without its header would be counted but could never be read:
      // nothing of it stays.
      const int err = file.last_errno_;
      file.close_files();
      ::unlink(bin.c_str());
      ::unlink(idx.c_str());
      return fail(written.error(), err);
    }
  }
  return file;
}

// ---------------------------------------------------------------------------
// WriteChunkFile
// ---------------------------------------------------------------------------

WriteChunkFile::WriteChunkFile(int bin_fd, int idx_fd, std::filesystem::path bin_path,
                               std::uint64_t capacity, std::uint64_t buffering, bool sync)
    : buffering_(buffering),
      capacity_(capacity),
      bin_fd_(bin_fd),
      idx_fd_(idx_fd),
      bin_path_(std::move(bin_path)),
      sync_(sync) {
  // The buffer size is buffering clamped to [MIN_WRITE_BUFFER, MAX_WRITE_BUFFER]. capacity_ keeps
  // the requested size for preallocation, while limit_ caps event ends at the 32-bit offset limit;
  // a capacity of 6 GB gives limit_ 2^32.
  buffer_cap_ = static_cast<std::size_t>(
      std::clamp<std::uint64_t>(buffering, MIN_WRITE_BUFFER, MAX_WRITE_BUFFER));
  limit_ = std::min(capacity_, kOffsetLimit);
  // Bounded even for events of no bytes, which never fill the buffer.
  max_records_ = std::max<std::size_t>(buffer_cap_ / IndexEntry::SIZE, 1024);
  // With 8-byte records a 1 MiB buffer allows 131072 pending records before a flush, and any
  // buffer allows at least 1024. The reservation keeps add_record from reallocating below that
  // bound.
  pending_.reserve(max_records_);
  buffer_ = std::make_unique_for_overwrite<std::uint8_t[]>(buffer_cap_);
}

// The source gives up its descriptors (set to -1) and its buffer length, so its destructor neither
// finalizes nor closes the files now owned here.
WriteChunkFile::WriteChunkFile(WriteChunkFile&& o) noexcept
    : buffering_(o.buffering_),
      capacity_(o.capacity_),
      last_event_offset_(o.last_event_offset_),
      bin_fd_(std::exchange(o.bin_fd_, -1)),
      idx_fd_(std::exchange(o.idx_fd_, -1)),
      bin_path_(std::move(o.bin_path_)),
      metadata_written_(o.metadata_written_),
      allocated_(o.allocated_),
      sync_(o.sync_),
      finalized_(o.finalized_),
      limit_(o.limit_),
      max_records_(o.max_records_),
      buffer_cap_(o.buffer_cap_),
      buffer_(std::move(o.buffer_)),
      buffer_len_(std::exchange(o.buffer_len_, 0)),
      disk_end_(o.disk_end_),
      header_end_(o.header_end_),
      pending_(std::move(o.pending_)),
      idx_out_(std::move(o.idx_out_)),
      idx_end_(o.idx_end_),
      last_error_(std::move(o.last_error_)),
      last_errno_(o.last_errno_),
      given_up_(o.given_up_) {}

// The chunk held here is finalized and closed before the other's state is taken, so its .bin file
// is cut back from its preallocated size first.
WriteChunkFile& WriteChunkFile::operator=(WriteChunkFile&& o) noexcept {
  if (this != &o) {
    if (bin_fd_ >= 0 && !finalized_) (void)finalize();
    close_files();
    buffering_ = o.buffering_;
    capacity_ = o.capacity_;
    last_event_offset_ = o.last_event_offset_;
    bin_fd_ = std::exchange(o.bin_fd_, -1);
    idx_fd_ = std::exchange(o.idx_fd_, -1);
    bin_path_ = std::move(o.bin_path_);
    metadata_written_ = o.metadata_written_;
    allocated_ = o.allocated_;
    sync_ = o.sync_;
    finalized_ = o.finalized_;
    limit_ = o.limit_;
    max_records_ = o.max_records_;
    buffer_cap_ = o.buffer_cap_;
    buffer_ = std::move(o.buffer_);
    buffer_len_ = std::exchange(o.buffer_len_, 0);
    disk_end_ = o.disk_end_;
    header_end_ = o.header_end_;
    pending_ = std::move(o.pending_);
    idx_out_ = std::move(o.idx_out_);
    idx_end_ = o.idx_end_;
    last_error_ = std::move(o.last_error_);
    last_errno_ = o.last_errno_;
    given_up_ = o.given_up_;
  }
  return *this;
}

WriteChunkFile::~WriteChunkFile() {
  if (bin_fd_ >= 0 && !finalized_) (void)finalize();  // a failure is logged by finalize
  close_files();
}

// io::close_fd sets each descriptor to -1, so a second call does nothing.
void WriteChunkFile::close_files() {
  io::close_fd(bin_fd_);
  io::close_fd(idx_fd_);
}

// Keeps the errno value and its message; flush_buffer clears both after a full success.
void WriteChunkFile::failed(int err) {
  last_errno_ = err;
  last_error_ = io::error_message(err);
}

// Log text only. allocate and truncate build it only when info logging is enabled.
std::string WriteChunkFile::debug() const {
  std::string s = "WriteChunkFile { allocated: ";
  s += allocated_ ? "true" : "false";
  s += ", bin_file: File { fd: " + std::to_string(bin_fd_) +
       ", path: " + logging::debug_path(bin_path_) + " }";
  s += ", buffering: " + std::to_string(buffering_);
  s += ", capacity: " + std::to_string(capacity_);
  s += ", last_event_offset: " + std::to_string(last_event_offset_);
  s += ", unwritten_amount: " + std::to_string(unwritten_amount());
  s += " }";
  return s;
}

std::expected<void, AcquisitionError> WriteChunkFile::write_metadata(
    std::span<const std::uint8_t> bytes) {
  // A chunk takes one header. A length above 2^32-1 does not fit its 32-bit field.
  if (metadata_written_) return std::unexpected(AcquisitionError::Kind::MetadataAlreadyWritten);
  if (bytes.size() > std::numeric_limits<std::uint32_t>::max())
    return std::unexpected(AcquisitionError::Kind::CreationError);
  ChunkHeader header{1, static_cast<std::uint32_t>(bytes.size())};
  auto h = header.to_bytes();
  int err = 0;
  // The header goes at offset 0 and the metadata right after it. Positioned writes leave the
  // descriptor's file position alone.
  if (io::pwrite_all(bin_fd_, h.data(), h.size(), 0, err) != h.size() ||
      io::pwrite_all(bin_fd_, bytes.data(), bytes.size(), h.size(), err) != bytes.size()) {
    failed(err);
    return std::unexpected(AcquisitionError::Kind::CreationError);
  }
  // Events start right after the metadata: 100 metadata bytes put the first event at
  // ChunkHeader::SIZE + 100. disk_end_ and header_end_ start there too.
  last_event_offset_ = ChunkHeader::SIZE + bytes.size();
  disk_end_ = last_event_offset_;
  header_end_ = last_event_offset_;
  metadata_written_ = true;
  // A chunk with a header counts as unfinished, so the destructor will finalize it.
  finalized_ = false;
  return {};
}

std::expected<void, AcquisitionError> WriteChunkFile::write_metadata(std::string_view bytes) {
  return write_metadata(std::span<const std::uint8_t>(
      reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
}

// Extends the .bin file to capacity_ once, before the first event; truncate later cuts it back to
// last_event_offset_. On failure allocated_ stays false, so the next write tries again.
std::expected<void, AcquisitionError> WriteChunkFile::allocate() {
  if (allocated_) return {};
  logging::Span span;
  if (logging::enabled(kTarget, logging::Level::Info))
    span = logging::Span(kTarget, logging::Level::Info, "allocate", {{"self", debug()}});
  if (logging::enabled(kTarget, logging::Level::Debug))
    logging::event(kTarget, logging::Level::Debug,
                   "Allocating chunk with capacity " + std::to_string(capacity_ / 1'000'000) +
                       " MB",
                   {}, &span);
  if (::ftruncate(bin_fd_, static_cast<off_t>(capacity_)) != 0) {
    failed(errno);
    logging::event(kTarget, logging::Level::Error, "", {{"error", last_error_}}, &span);
    return std::unexpected(AcquisitionError::Kind::WriteError);
  }
  allocated_ = true;
  return {};
}

void WriteChunkFile::add_record(std::uint64_t offset, std::uint64_t length) {
  // write_slow keeps every event end below limit_, which is at most 2^32, so both casts keep their
  // values.
  pending_.push_back(IndexEntry{static_cast<std::uint32_t>(offset), static_cast<std::uint32_t>(length)});
}

// Writes index records in order. idx_end_ is the number of .idx bytes written so far, and idx_out_
// holds the bytes a cut-short write still owes. Returns false, with the error recorded, when the
// disk takes fewer bytes.
bool WriteChunkFile::flush_records() {
  int err = 0;
  // The rest of a record write that was cut short comes first.
  if (!idx_out_.empty()) {
    std::size_t n = io::pwrite_all(idx_fd_, idx_out_.data(), idx_out_.size(), idx_end_, err);
    idx_end_ += n;
    idx_out_.erase(idx_out_.begin(), idx_out_.begin() + static_cast<std::ptrdiff_t>(n));
    if (!idx_out_.empty()) {
      failed(err);
      return false;
    }
  }
  // Records of events whose bytes are all on disk: all of them, unless a
  // write of the buffer was cut short.
  std::size_t ready = pending_.size();
  // Records are in offset order, so counting stops at the first event not wholly below disk_end_.
  // Records (100, 50) and (150, 30) with disk_end_ = 160 give ready = 1, since 150 + 30 = 180 >
  // 160.
  if (disk_end_ < last_event_offset_) {
    ready = 0;
    while (ready < pending_.size() &&
           std::uint64_t{pending_[ready].offset} + pending_[ready].length <= disk_end_)
      ++ready;
  }
  if (ready == 0) return true;

  // Records in file form: the in-memory form already is on little-endian hosts.
  const std::uint8_t* bytes;
  std::vector<std::uint8_t> converted;
  static_assert(sizeof(IndexEntry) == IndexEntry::SIZE);
  if constexpr (std::endian::native == std::endian::little) {
    bytes = reinterpret_cast<const std::uint8_t*>(pending_.data());
  } else {
    converted.reserve(ready * IndexEntry::SIZE);
    for (std::size_t i = 0; i < ready; ++i) {
      auto b = pending_[i].to_bytes();
      converted.insert(converted.end(), b.begin(), b.end());
    }
    bytes = converted.data();
  }
  const std::size_t size = ready * IndexEntry::SIZE;
  std::size_t n = io::pwrite_all(idx_fd_, bytes, size, idx_end_, err);
  idx_end_ += n;
  // bytes may point into pending_, so the unwritten tail is copied out before the erase on the
  // next line.
  if (n < size) idx_out_.assign(bytes + n, bytes + size);
  // Records leave pending_ even when only part of them was written; the remainder lives on in
  // idx_out_ and goes first on the next call.
  pending_.erase(pending_.begin(), pending_.begin() + static_cast<std::ptrdiff_t>(ready));
  if (n < size) {
    failed(err);
    return false;
  }
  return true;
}

// End offset of the last event whose record is whole in the .idx file, read back from disk. With
// no whole record it is the end of the header, so give_up then keeps no event bytes.
std::uint64_t WriteChunkFile::last_indexed_end() const {
  const std::uint64_t whole = idx_end_ / IndexEntry::SIZE;
  if (whole == 0) return header_end_;
  std::uint8_t rec[IndexEntry::SIZE];
  int err = 0;
  if (io::pread_all(idx_fd_, rec, sizeof rec, (whole - 1) * IndexEntry::SIZE, err) !=
      static_cast<ssize_t>(sizeof rec))
    return disk_end_;  // unknown: keep every byte that is on disk
  IndexEntry e = IndexEntry::from_bytes(rec);
  return std::uint64_t{e.offset} + e.length;
}

// Writes the buffered event bytes at disk_end_, then the records they complete. Returns true only
// when both are fully on disk.
bool WriteChunkFile::flush_buffer() {
  if (buffer_len_ > 0) {
    int err = 0;
    std::size_t n = io::pwrite_all(bin_fd_, buffer_.get(), buffer_len_, disk_end_, err);
    disk_end_ += n;
    if (n < buffer_len_) {
      // The rest stays at the front of the buffer for the next attempt.
      std::memmove(buffer_.get(), buffer_.get() + n, buffer_len_ - n);
      buffer_len_ -= n;
      failed(err);
      // Events that did reach the disk still get their records.
      (void)flush_records();
      // flush_records may have replaced the recorded error, so the buffer's error is recorded
      // again as the cause.
      failed(err);
      return false;
    }
    buffer_len_ = 0;
  }
  if (!flush_records()) return false;
  last_error_.clear();
  last_errno_ = 0;
  return true;
}

std::expected<void, AcquisitionError> WriteChunkFile::write_slow(
    std::span<const std::uint8_t> event) {
  if (!metadata_written_) return std::unexpected(AcquisitionError::Kind::MetadataMissing);
  const std::uint64_t len = event.size();
  // This form avoids overflow in last_event_offset_ + len. An event must end strictly before
  // limit_: limit_ 1000, last_event_offset_ 900 and len 100 give 900 >= 900 and FullChunk.
  if (len >= limit_ || last_event_offset_ >= limit_ - len)
    return std::unexpected(AcquisitionError::Kind::FullChunk);
  if (!allocated_)
    if (auto a = allocate(); !a) return a;

  // Built before last_event_offset_ advances, so the record holds the event's start.
  const IndexEntry entry{static_cast<std::uint32_t>(last_event_offset_),
                         static_cast<std::uint32_t>(len)};
  // Flush when the event would overflow the buffer, when pending_ has reached max_records_, or
  // when the event is too large for the buffer at all.
  if (buffer_len_ + len > buffer_cap_ || pending_.size() >= max_records_ || len >= buffer_cap_) {
    // Make room first: if the disk refuses, the event is not taken.
    if (!flush_buffer()) return std::unexpected(AcquisitionError::Kind::WriteError);
  }
  // An accepted event makes the chunk need finalizing again.
  finalized_ = false;
  if (len >= buffer_cap_) {
    // Large events go straight to the file (the buffer is empty here).
    int err = 0;
    if (io::pwrite_all(bin_fd_, event.data(), event.size(), disk_end_, err) != event.size()) {
      // Partial bytes lie past disk_end_: the next write covers them, and
      // truncate cuts them off.
      failed(err);
      return std::unexpected(AcquisitionError::Kind::WriteError);
    }
    disk_end_ += len;
    last_event_offset_ += len;
    add_record(entry.offset, entry.length);
    // The event is on disk and taken; a record the disk refuses stays
    // pending for the next call.
    (void)flush_records();
    return {};
  }
  // An empty event copies nothing but still gets a record of length 0 at the current offset.
  if (len > 0) std::memcpy(buffer_.get() + buffer_len_, event.data(), len);
  buffer_len_ += len;
  last_event_offset_ += len;
  add_record(entry.offset, entry.length);
  return {};
}

// The error is logged here. The writer keeps whatever flush_buffer could not write, so a later
// call retries it.
std::expected<void, AcquisitionError> WriteChunkFile::flush() {
  if (!flush_buffer()) {
    logging::event(kTarget, logging::Level::Error, "", {{"error", last_error_}});
    return std::unexpected(AcquisitionError::Kind::WriteError);
  }
  return {};
}

std::expected<void, AcquisitionError> WriteChunkFile::truncate() {
  logging::Span span;
  if (logging::enabled(kTarget, logging::Level::Info))
    span = logging::Span(kTarget, logging::Level::Info, "truncate", {{"self", debug()}});
  if (logging::enabled(kTarget, logging::Level::Debug))
    logging::event(kTarget, logging::Level::Debug, "Finalizing chunk", {}, &span);

  if (!flush_buffer()) {
    logging::event(kTarget, logging::Level::Error, "", {{"error", last_error_}}, &span);
    return std::unexpected(AcquisitionError::Kind::WriteError);
  }
  // Cuts off the preallocated tail so the .bin file ends at the last accepted event. This needs
  // the flush above, which puts every byte up to last_event_offset_ on disk.
  if (::ftruncate(bin_fd_, static_cast<off_t>(last_event_offset_)) != 0) {
    failed(errno);
    logging::event(kTarget, logging::Level::Error, "", {{"error", last_error_}}, &span);
    return std::unexpected(AcquisitionError::Kind::WriteError);
  }
  return {};
}

void WriteChunkFile::give_up() {
  // The disk refuses the rest: the chunk ends with the last event whose
  // record is whole on disk (bytes past it were never visible to a reader),
  // and what could not be written is dropped, so that no later attempt
  // writes it after a gap.
  const std::uint64_t whole = idx_end_ / IndexEntry::SIZE;
  // Counts the dropped records: all pending ones, plus those of a cut-short write. The written
  // part of a record and the owed bytes form whole records: with 8-byte records, 3 bytes written
  // and 13 owed give (3 + 13) / 8 = 2.
  given_up_ += pending_.size() + (idx_end_ % IndexEntry::SIZE + idx_out_.size()) / IndexEntry::SIZE;
  const std::uint64_t end = last_indexed_end();
  (void)::ftruncate(bin_fd_, static_cast<off_t>(end));
  // The .idx file is cut back to whole records, removing the bytes of a partly written one.
  idx_end_ = whole * IndexEntry::SIZE;
  (void)::ftruncate(idx_fd_, static_cast<off_t>(idx_end_));
  buffer_len_ = 0;
  pending_.clear();
  idx_out_.clear();
  // Both ends move to the kept end, so events taken after give_up follow it directly.
  disk_end_ = last_event_offset_ = end;
}

// Syncs the data of both files and then their directory. Returns the first errno value seen, or 0.
int WriteChunkFile::sync_files() {
  int err = io::sync_data(bin_fd_);
  if (const int e = io::sync_data(idx_fd_); err == 0) err = e;
  // New chunk files need their directory entries on disk as well.
  const int dir = ::open(bin_path_.parent_path().empty() ? "." : bin_path_.parent_path().c_str(),
                         O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir >= 0) {
    if (::fsync(dir) != 0 && err == 0) err = errno;
    ::close(dir);
  }
  return err;
}

std::expected<void, AcquisitionError> WriteChunkFile::finalize() {
  auto result = truncate();
  // When truncate fails, give_up trims both files to what is whole on disk.
  if (!result) give_up();
  if (sync_) {
    if (const int err = sync_files(); err != 0) {
      failed(err);
      logging::event(kTarget, logging::Level::Error, "", {{"error", last_error_}});
      result = std::unexpected(AcquisitionError::Kind::WriteError);
    }
  }
  // Set even on failure, so the destructor and move assignment do not run finalize a second time.
  finalized_ = true;
  return result;
}

// ---------------------------------------------------------------------------
// ReadChunkFile
// ---------------------------------------------------------------------------

namespace {

// Opens a chunk file for reading; -1 unless it is a regular file. O_NONBLOCK
// keeps the open of a fifo from waiting for a writer.
int open_regular(const std::filesystem::path& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return -1;
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    return -1;
  }
  return fd;
}

}  // namespace

std::expected<ReadChunkFile, AcquisitionError> ReadChunkFile::open_with_index(
    const std::filesystem::path& dir, std::uint64_t n) {
  // Both files must be regular files; the .bin descriptor is closed if the .idx file fails.
  int bin_fd = open_regular(bin_path(dir, n));
  if (bin_fd < 0) return std::unexpected(AcquisitionError::Kind::InvalidPath);
  int idx_fd = open_regular(idx_path(dir, n));
  if (idx_fd < 0) {
    ::close(bin_fd);
    return std::unexpected(AcquisitionError::Kind::InvalidPath);
  }
  return ReadChunkFile(bin_fd, idx_fd);
}

ReadChunkFile::ReadChunkFile(ReadChunkFile&& o) noexcept
    : bin_fd_(std::exchange(o.bin_fd_, -1)), idx_fd_(std::exchange(o.idx_fd_, -1)) {}

ReadChunkFile& ReadChunkFile::operator=(ReadChunkFile&& o) noexcept {
  if (this != &o) {
    io::close_fd(bin_fd_);
    io::close_fd(idx_fd_);
    bin_fd_ = std::exchange(o.bin_fd_, -1);
    idx_fd_ = std::exchange(o.idx_fd_, -1);
  }
  return *this;
}

ReadChunkFile::~ReadChunkFile() {
  io::close_fd(bin_fd_);
  io::close_fd(idx_fd_);
}

// Counts whole records only; a trailing partial record from a short write is not counted.
std::expected<std::uint64_t, AcquisitionError> ReadChunkFile::event_count() const {
  struct stat st {};
  if (::fstat(idx_fd_, &st) != 0 || st.st_size < 0)
    return std::unexpected(AcquisitionError::Kind::InvalidPath);
  return static_cast<std::uint64_t>(st.st_size) / IndexEntry::SIZE;
}

std::expected<IndexEntry, AcquisitionError> ReadChunkFile::entry(std::uint64_t index) const {
  // index * 8 + 8 must fit in 64 bits (and in a file offset).
  constexpr std::uint64_t max_index =
      (static_cast<std::uint64_t>(std::numeric_limits<off_t>::max()) - IndexEntry::SIZE) /
      IndexEntry::SIZE;
  if (index > max_index) return std::unexpected(AcquisitionError::Kind::IndexOutOfBounds);
  std::uint8_t rec[IndexEntry::SIZE];
  int err = 0;
  ssize_t n = io::pread_all(idx_fd_, rec, sizeof rec, index * IndexEntry::SIZE, err);
  // A read error is InvalidPath. Reading at or past the end of the index gives a short read and
  // IndexOutOfBounds, as for index 10 in a 10-record file.
  if (n < 0) return std::unexpected(AcquisitionError::Kind::InvalidPath);
  if (static_cast<std::size_t>(n) < sizeof rec)
    return std::unexpected(AcquisitionError::Kind::IndexOutOfBounds);
  return IndexEntry::from_bytes(rec);
}

std::expected<std::uint64_t, AcquisitionError> ReadChunkFile::bin_size() const {
  struct stat st {};
  if (::fstat(bin_fd_, &st) != 0 || st.st_size < 0)
    return std::unexpected(AcquisitionError::Kind::InvalidPath);
  return static_cast<std::uint64_t>(st.st_size);
}

std::expected<void, AcquisitionError> ReadChunkFile::read_bin(std::uint64_t offset,
                                                              std::span<std::uint8_t> out) const {
  int err = 0;
  ssize_t n = io::pread_all(bin_fd_, out.data(), out.size(), offset, err);
  if (n < 0) return std::unexpected(AcquisitionError::Kind::InvalidPath);
  // A short read means the range reaches past the end of the file.
  if (static_cast<std::size_t>(n) < out.size())
    return std::unexpected(AcquisitionError::Kind::IndexOutOfBounds);
  return {};
}

std::expected<std::vector<std::uint8_t>, AcquisitionError> ReadChunkFile::get(
    std::uint64_t index) const {
  auto e = entry(index);
  if (!e) return std::unexpected(e.error());
  // The length is checked before anything is allocated for the event.
  auto size = bin_size();
  if (!size) return std::unexpected(size.error());
  const std::uint64_t end = std::uint64_t{e->offset} + e->length;  // cannot overflow 64 bits
  if (end > *size) return std::unexpected(AcquisitionError::Kind::IndexOutOfBounds);
  std::vector<std::uint8_t> out(e->length);
  // A short read means the file shrank since its length was read.
  if (auto r = read_bin(e->offset, out); !r) return std::unexpected(r.error());
  return out;
}

}  // namespace zoviveve::acquisition::chunk
