#include "src/acquisition/store/chunk.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <algorithm>
#include <bit>
#include <cassert>
#include <cerrno>
#include <cstring>
#include <limits>
#include <utility>

#include "src/logging/log.hpp"

namespace zoviveve::acquisition::chunk {
namespace {

// Offsets and lengths are stored in 32 bits: no event may end past this.
constexpr std::uint64_t kOffsetLimit = std::uint64_t{1} << 32;

constexpr std::string_view kTarget = "zoviveve::acquisition::chunk";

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

std::uint64_t default_buffering() {
  long page = ::sysconf(_SC_PAGESIZE);
  return static_cast<std::uint64_t>(page > 0 ? page : 4096) * 256;
}

}  // namespace

std::filesystem::path bin_path(const std::filesystem::path& dir, std::uint64_t n) {
  return dir / (std::to_string(n) + ".bin");
}

std::filesystem::path idx_path(const std::filesystem::path& dir, std::uint64_t n) {
  return dir / (std::to_string(n) + ".idx");
}

std::array<std::uint8_t, ChunkHeader::SIZE> ChunkHeader::to_bytes() const {
  std::array<std::uint8_t, SIZE> out{};
  put_u32(out.data(), version);
  put_u32(out.data() + 4, metadata_len);
  return out;
}

ChunkHeader ChunkHeader::from_bytes(const std::uint8_t* bytes) {
  return ChunkHeader{get_u32(bytes), get_u32(bytes + 4)};
}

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

WriteChunkFileBuilder& WriteChunkFileBuilder::file_system(io::FileSystem& fs) {
  fs_ = &fs;
  return *this;
}

std::expected<WriteChunkFile, AcquisitionError> WriteChunkFileBuilder::open(
    const std::filesystem::path& dir, std::uint64_t n, int* os_error) const {
  auto fail = [os_error](AcquisitionError::Kind kind, std::error_code cause) {
    if (os_error != nullptr) *os_error = cause.value();
    return std::unexpected(AcquisitionError(kind).with_cause(cause));
  };
  constexpr int kFlags = O_RDWR | O_CREAT | O_TRUNC;
  auto bin = bin_path(dir, n);
  auto bin_file = fs_->open(bin, kFlags);
  if (!bin_file) return fail(AcquisitionError::Kind::InvalidPath, bin_file.error());
  auto idx = idx_path(dir, n);
  auto idx_file = fs_->open(idx, kFlags);
  if (!idx_file) {
    bin_file->reset();
    (void)fs_->remove(bin);  // best effort: the open's error is the one to report
    return fail(AcquisitionError::Kind::InvalidPath, idx_file.error());
  }
  WriteChunkFile file(*fs_, std::move(*bin_file), std::move(*idx_file), bin, capacity_, buffering_,
                      sync_);
  if (metadata_) {
    auto written = file.write_metadata(std::span<const std::uint8_t>(*metadata_));
    if (!written) {
      // A chunk without its header would be counted but could never be read:
      // nothing of it stays.
      const std::error_code cause = file.last_error_code_;
      file.close_files();
      (void)fs_->remove(bin);
      (void)fs_->remove(idx);
      return fail(written.error().kind(), cause);
    }
  }
  return file;
}

// ---------------------------------------------------------------------------
// WriteChunkFile
// ---------------------------------------------------------------------------

WriteChunkFile::WriteChunkFile(io::FileSystem& fs, std::unique_ptr<io::FileHandle> bin,
                               std::unique_ptr<io::FileHandle> idx, std::filesystem::path bin_path,
                               std::uint64_t capacity, std::uint64_t buffering, bool sync)
    : buffering_(buffering),
      capacity_(capacity),
      fs_(&fs),
      bin_(std::move(bin)),
      idx_(std::move(idx)),
      bin_path_(std::move(bin_path)),
      sync_(sync) {
  buffer_cap_ = static_cast<std::size_t>(
      std::clamp<std::uint64_t>(buffering, MIN_WRITE_BUFFER, MAX_WRITE_BUFFER));
  limit_ = std::min(capacity_, kOffsetLimit);
  // Bounded even for events of no bytes, which never fill the buffer.
  max_records_ = std::max<std::size_t>(buffer_cap_ / IndexEntry::SIZE, 1024);
  pending_.reserve(max_records_);
  buffer_ = std::make_unique_for_overwrite<std::uint8_t[]>(buffer_cap_);
}

WriteChunkFile::~WriteChunkFile() {
  if (bin_ && !finalized_) (void)finalize();  // a failure is logged by finalize
  close_files();
}

void WriteChunkFile::close_files() {
  bin_.reset();
  idx_.reset();
}

void WriteChunkFile::failed(std::error_code error) {
  last_error_code_ = error;
  last_error_ = io::error_message(error);
}

void WriteChunkFile::check_invariants() const {
  // Accepted bytes are either on disk or in the buffer, in that order.
  assert(disk_end_ + buffer_len_ == last_event_offset_);
  assert(disk_end_ <= last_event_offset_);
  assert(header_end_ <= disk_end_);
  assert(buffer_len_ <= buffer_cap_);
  // A record write cut short keeps exactly the rest of its records.
  assert((idx_end_ + idx_out_.size()) % IndexEntry::SIZE == 0);
  // Pending records are the newest events, the last one ending at the end.
  assert(pending_.empty() ||
         std::uint64_t{pending_.back().offset} + pending_.back().length == last_event_offset_);
}

std::string WriteChunkFile::debug() const {
  std::string s = "WriteChunkFile { allocated: ";
  s += allocated_ ? "true" : "false";
  s += ", bin_file: File { fd: " + std::to_string(bin_ ? bin_->descriptor() : -1) +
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
  if (metadata_written_) return std::unexpected(AcquisitionError::Kind::MetadataAlreadyWritten);
  if (bytes.size() > std::numeric_limits<std::uint32_t>::max())
    return std::unexpected(AcquisitionError::Kind::CreationError);
  ChunkHeader header{1, static_cast<std::uint32_t>(bytes.size())};
  auto h = header.to_bytes();
  auto written = io::write_all_at(*bin_, h.data(), h.size(), 0);
  if (!written.error) written = io::write_all_at(*bin_, bytes.data(), bytes.size(), h.size());
  if (written.error) {
    failed(written.error);
    return std::unexpected(error(AcquisitionError::Kind::CreationError));
  }
  last_event_offset_ = ChunkHeader::SIZE + bytes.size();
  disk_end_ = last_event_offset_;
  header_end_ = last_event_offset_;
  metadata_written_ = true;
  finalized_ = false;
  check_invariants();
  return {};
}

std::expected<void, AcquisitionError> WriteChunkFile::write_metadata(std::string_view bytes) {
  return write_metadata(std::span<const std::uint8_t>(
      reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
}

std::expected<void, AcquisitionError> WriteChunkFile::allocate() {
  if (allocated_) return {};
  logging::Span span;
  if (logging::enabled(kTarget, logging::Level::Info))
    span = logging::Span(kTarget, logging::Level::Info, "allocate", {{"self", debug()}});
  if (logging::enabled(kTarget, logging::Level::Debug))
    logging::event(
        kTarget, logging::Level::Debug,
        "Allocating chunk with capacity " + std::to_string(capacity_ / 1'000'000) + " MB", {},
        &span);
  if (const auto ec = bin_->truncate(capacity_)) {
    failed(ec);
    logging::event(kTarget, logging::Level::Error, "", {{"error", last_error_}}, &span);
    return std::unexpected(error(AcquisitionError::Kind::WriteError));
  }
  allocated_ = true;
  return {};
}

void WriteChunkFile::add_record(std::uint64_t offset, std::uint64_t length) {
  pending_.push_back(
      IndexEntry{static_cast<std::uint32_t>(offset), static_cast<std::uint32_t>(length)});
}

bool WriteChunkFile::flush_records() {
  // The rest of a record write that was cut short comes first.
  if (!idx_out_.empty()) {
    const auto t = io::write_all_at(*idx_, idx_out_.data(), idx_out_.size(), idx_end_);
    idx_end_ += t.done;
    idx_out_.erase(idx_out_.begin(), idx_out_.begin() + static_cast<std::ptrdiff_t>(t.done));
    if (!idx_out_.empty()) {
      failed(t.error);
      return false;
    }
  }
  // Records of events whose bytes are all on disk: all of them, unless a
  // write of the buffer was cut short.
  std::size_t ready = pending_.size();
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
  const auto t = io::write_all_at(*idx_, bytes, size, idx_end_);
  idx_end_ += t.done;
  if (t.done < size) idx_out_.assign(bytes + t.done, bytes + size);
  pending_.erase(pending_.begin(), pending_.begin() + static_cast<std::ptrdiff_t>(ready));
  if (t.done < size) {
    failed(t.error);
    return false;
  }
  return true;
}

std::uint64_t WriteChunkFile::last_indexed_end() const {
  const std::uint64_t whole = idx_end_ / IndexEntry::SIZE;
  if (whole == 0) return header_end_;
  std::uint8_t rec[IndexEntry::SIZE];
  if (io::read_all_at(*idx_, rec, sizeof rec, (whole - 1) * IndexEntry::SIZE).done != sizeof rec)
    return disk_end_;  // unknown: keep every byte that is on disk
  IndexEntry e = IndexEntry::from_bytes(rec);
  return std::uint64_t{e.offset} + e.length;
}

bool WriteChunkFile::flush_buffer() {
  if (buffer_len_ > 0) {
    const auto t = io::write_all_at(*bin_, buffer_.get(), buffer_len_, disk_end_);
    disk_end_ += t.done;
    if (t.done < buffer_len_) {
      // The rest stays at the front of the buffer for the next attempt.
      std::memmove(buffer_.get(), buffer_.get() + t.done, buffer_len_ - t.done);
      buffer_len_ -= t.done;
      check_invariants();
      // Events that did reach the disk still get their records.
      (void)flush_records();
      failed(t.error);
      return false;
    }
    buffer_len_ = 0;
  }
  check_invariants();
  if (!flush_records()) return false;
  last_error_.clear();
  last_error_code_.clear();
  return true;
}

std::expected<void, AcquisitionError> WriteChunkFile::write_slow(
    std::span<const std::uint8_t> event) {
  if (!metadata_written_) return std::unexpected(AcquisitionError::Kind::MetadataMissing);
  const std::uint64_t len = event.size();
  if (len >= limit_ || last_event_offset_ >= limit_ - len)
    return std::unexpected(AcquisitionError::Kind::FullChunk);
  if (!allocated_)
    if (auto a = allocate(); !a) return a;
  check_invariants();

  const IndexEntry entry{static_cast<std::uint32_t>(last_event_offset_),
                         static_cast<std::uint32_t>(len)};
  if (buffer_len_ + len > buffer_cap_ || pending_.size() >= max_records_ || len >= buffer_cap_) {
    // Make room first: if the disk refuses, the event is not taken.
    if (!flush_buffer()) return std::unexpected(error(AcquisitionError::Kind::WriteError));
  }
  finalized_ = false;
  if (len >= buffer_cap_) {
    // Large events go straight to the file (the buffer is empty here).
    if (const auto t = io::write_all_at(*bin_, event.data(), event.size(), disk_end_); t.error) {
      // Partial bytes lie past disk_end_: the next write covers them, and
      // truncate cuts them off.
      failed(t.error);
      return std::unexpected(error(AcquisitionError::Kind::WriteError));
    }
    disk_end_ += len;
    last_event_offset_ += len;
    add_record(entry.offset, entry.length);
    // The event is on disk and taken; a record the disk refuses stays
    // pending for the next call.
    (void)flush_records();
    return {};
  }
  if (len > 0) std::memcpy(buffer_.get() + buffer_len_, event.data(), len);
  buffer_len_ += len;
  last_event_offset_ += len;
  add_record(entry.offset, entry.length);
  check_invariants();
  return {};
}

std::expected<void, AcquisitionError> WriteChunkFile::write_run(std::span<const std::uint8_t> run,
                                                                std::span<const std::size_t> sizes,
                                                                std::size_t& taken) {
  taken = 0;
  const std::uint64_t len = run.size();
  if (len < MIN_DIRECT_RUN || !metadata_written_ || len >= limit_ ||
      last_event_offset_ >= limit_ - len) {
    // Short runs gather in the buffer; and a run the chunk cannot take
    // whole is taken event by event, as far as it goes.
    std::size_t at = 0;
    for (const std::size_t size : sizes) {
      if (auto w = write(run.subspan(at, size)); !w) return w;
      at += size;
      ++taken;
    }
    return {};
  }
  if (!allocated_)
    if (auto a = allocate(); !a) return a;
  check_invariants();
  finalized_ = false;
  const iovec pieces[] = {{buffer_.get(), buffer_len_},
                          {const_cast<std::uint8_t*>(run.data()), run.size()}};
  const auto t = io::write_all_pieces_at(*bin_, pieces, disk_end_);
  if (t.done < buffer_len_) {
    // Not even the buffer went out: the rest of it stays, the run is not taken.
    std::memmove(buffer_.get(), buffer_.get() + t.done, buffer_len_ - t.done);
    buffer_len_ -= t.done;
    disk_end_ += t.done;
    check_invariants();
    (void)flush_records();
    failed(t.error);
    return std::unexpected(error(AcquisitionError::Kind::WriteError));
  }
  disk_end_ += buffer_len_;
  buffer_len_ = 0;
  // The events whose bytes all reached the disk are taken.
  const std::size_t on_disk = t.done - pieces[0].iov_len;
  std::size_t at = 0;
  for (const std::size_t size : sizes) {
    if (at + size > on_disk) break;
    add_record(last_event_offset_, size);
    last_event_offset_ += size;
    at += size;
    ++taken;
  }
  disk_end_ += at;
  check_invariants();
  if (taken < sizes.size()) {
    (void)flush_records();
    failed(t.error);
    return std::unexpected(error(AcquisitionError::Kind::WriteError));
  }
  // The records go out about as often as a full buffer's would; one the disk
  // refuses stays pending for the next call.
  if (!pending_.empty() && (pending_.size() >= max_records_ ||
                            last_event_offset_ - pending_.front().offset >= buffer_cap_)) {
    (void)flush_records();
  }
  return {};
}

std::expected<void, AcquisitionError> WriteChunkFile::flush() {
  if (!flush_buffer()) {
    logging::event(kTarget, logging::Level::Error, "", {{"error", last_error_}});
    return std::unexpected(error(AcquisitionError::Kind::WriteError));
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
    return std::unexpected(error(AcquisitionError::Kind::WriteError));
  }
  if (const auto ec = bin_->truncate(last_event_offset_)) {
    failed(ec);
    logging::event(kTarget, logging::Level::Error, "", {{"error", last_error_}}, &span);
    return std::unexpected(error(AcquisitionError::Kind::WriteError));
  }
  return {};
}

void WriteChunkFile::give_up() {
  // The disk refuses the rest: the chunk ends with the last event whose
  // record is whole on disk (bytes past it were never visible to a reader),
  // and what could not be written is dropped, so that no later attempt
  // writes it after a gap.
  const std::uint64_t whole = idx_end_ / IndexEntry::SIZE;
  given_up_ += unflushed_events();
  const std::uint64_t end = last_indexed_end();
  // Best effort: the disk already refuses writes, and a failed cut leaves
  // zeros past the last event, which no record points at.
  (void)bin_->truncate(end);
  idx_end_ = whole * IndexEntry::SIZE;
  (void)idx_->truncate(idx_end_);
  buffer_len_ = 0;
  pending_.clear();
  idx_out_.clear();
  disk_end_ = last_event_offset_ = end;
  check_invariants();
}

std::error_code WriteChunkFile::sync_files() {
  std::error_code err = bin_->sync_data();
  if (const auto e = idx_->sync_data(); !err) err = e;
  // New chunk files need their directory entries on disk as well.
  if (const auto e = fs_->sync_directory(bin_path_.parent_path()); !err) err = e;
  return err;
}

std::expected<void, AcquisitionError> WriteChunkFile::finalize() {
  auto result = truncate();
  if (!result) give_up();
  if (sync_) {
    if (const auto err = sync_files()) {
      failed(err);
      logging::event(kTarget, logging::Level::Error, "", {{"error", last_error_}});
      result = std::unexpected(error(AcquisitionError::Kind::WriteError));
    }
  }
  finalized_ = true;
  return result;
}

// ---------------------------------------------------------------------------
// ReadChunkFile
// ---------------------------------------------------------------------------

namespace {

// Opens a chunk file for reading; InvalidPath unless it is a regular file,
// with the system's error of a failed open as its cause. O_NONBLOCK keeps the
// open of a fifo from waiting for a writer.
std::expected<zz::base::UniqueFd, AcquisitionError> open_regular(
    const std::filesystem::path& path) {
  zz::base::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
  if (!fd)
    return std::unexpected(
        AcquisitionError(AcquisitionError::Kind::InvalidPath).with_cause(io::os_error(errno)));
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) {
    return std::unexpected(
        AcquisitionError(AcquisitionError::Kind::InvalidPath).with_cause(io::os_error(errno)));
  }
  if (!S_ISREG(st.st_mode)) return std::unexpected(AcquisitionError::Kind::InvalidPath);
  return fd;
}

}  // namespace

std::expected<ReadChunkFile, AcquisitionError> ReadChunkFile::open_with_index(
    const std::filesystem::path& dir, std::uint64_t n) {
  auto bin_fd = open_regular(bin_path(dir, n));
  if (!bin_fd) return std::unexpected(bin_fd.error());
  auto idx_fd = open_regular(idx_path(dir, n));
  if (!idx_fd) return std::unexpected(idx_fd.error());
  return ReadChunkFile(std::move(*bin_fd), std::move(*idx_fd));
}

std::expected<std::uint64_t, AcquisitionError> ReadChunkFile::event_count() const {
  struct stat st {};
  if (::fstat(idx_fd_.get(), &st) != 0 || st.st_size < 0)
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
  const auto t = io::pread_all(idx_fd_.get(), rec, sizeof rec, index * IndexEntry::SIZE);
  if (t.error)
    return std::unexpected(
        AcquisitionError(AcquisitionError::Kind::InvalidPath).with_cause(t.error));
  if (t.done < sizeof rec) return std::unexpected(AcquisitionError::Kind::IndexOutOfBounds);
  return IndexEntry::from_bytes(rec);
}

std::expected<std::uint64_t, AcquisitionError> ReadChunkFile::bin_size() const {
  struct stat st {};
  if (::fstat(bin_fd_.get(), &st) != 0 || st.st_size < 0)
    return std::unexpected(AcquisitionError::Kind::InvalidPath);
  return static_cast<std::uint64_t>(st.st_size);
}

std::expected<void, AcquisitionError> ReadChunkFile::read_bin(std::uint64_t offset,
                                                              std::span<std::uint8_t> out) const {
  const auto t = io::pread_all(bin_fd_.get(), out.data(), out.size(), offset);
  if (t.error)
    return std::unexpected(
        AcquisitionError(AcquisitionError::Kind::InvalidPath).with_cause(t.error));
  if (t.done < out.size()) return std::unexpected(AcquisitionError::Kind::IndexOutOfBounds);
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
