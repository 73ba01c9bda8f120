/*
 * FileWriter holds bytes in a buffer of up to kBufferSize before calling write(2). Writer builds
 * records in its own 64 KiB buffer and hands it to the sink once a record ends past that size, and
 * on flush. begin_field inserts the separators and remembers where the current record starts, so a
 * rejected record can be cut away.
 */
#include "src/acquisition/export/writer.hpp"

#include <cerrno>
#include <charconv>
#include <cstring>

#include <fcntl.h>
#include <unistd.h>

#include "src/acquisition/export/number.hpp"

namespace zoviveve::csv {

std::expected<FileWriter, std::string> FileWriter::create(const std::filesystem::path& path) {
  int fd;
  do {
    // Retried when interrupted by a signal. O_TRUNC replaces an existing file, and the 0666 mode
    // is reduced by the process umask.
    fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return std::unexpected(std::string(std::strerror(errno)));
  return FileWriter(zz::base::UniqueFd(fd));
}

FileWriter::~FileWriter() {
  if (fd_) (void)flush();  // the descriptor closes with fd_
}

// Loops until every byte is written, since write may take only part of them.
bool FileWriter::write_all(std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::write(fd_.get(), bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      error_ = std::strerror(errno);
      return false;
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

bool FileWriter::write(std::string_view bytes) {
  // Example: 4000 bytes buffered plus 2000 new exceeds 5000, so the buffer is flushed first.
  if (buf_.size() + bytes.size() > kBufferSize) {
    if (!flush()) return false;
  }
  // Pieces of kBufferSize or more go straight to the file after the flush, which keeps the byte
  // order.
  if (bytes.size() >= kBufferSize) return write_all(bytes);
  buf_.append(bytes);
  return true;
}

bool FileWriter::flush() {
  if (buf_.empty()) return true;
  bool ok = write_all(buf_);
  // Cleared even after a failure, so bytes from a failed flush are dropped.
  buf_.clear();
  return ok;
}

namespace {
bool needs_quotes(std::string_view text) {
  return text.find_first_of(",\"\n\r") != std::string_view::npos;
}
}  // namespace

void Writer::field(std::string_view text) {
  begin_field();
  if (!needs_quotes(text)) {
    buf_.append(text);
    return;
  }
  buf_.push_back('"');
  for (char c : text) {
    if (c == '"') buf_.push_back('"');
    buf_.push_back(c);
  }
  buf_.push_back('"');
}

void Writer::number(float value) {
  begin_field();
  append_f32(buf_, value);
}

void Writer::integer(std::uint64_t value) {
  begin_field();
  char tmp[24];
  auto r = std::to_chars(tmp, tmp + sizeof tmp, value);
  buf_.append(tmp, r.ptr);
}

bool Writer::end_record() {
  // The first record ended fixes the field count for all later records.
  if (!have_first_) {
    have_first_ = true;
    record_fields_ = fields_;
  } else if (fields_ != record_fields_) {
    error_ = "found record with " + std::to_string(fields_) +
             " fields, but the previous record has " + std::to_string(record_fields_) + " fields";
    // Cuts the rejected record away; with zero fields, nothing of this record was appended.
    if (fields_ != 0) buf_.resize(record_start_);
    fields_ = 0;
    return false;
  }
  fields_ = 0;
  ++records_;
  buf_.push_back('\n');
  // The buffer goes to the sink only in large pieces.
  if (buf_.size() >= kBufferSize) {
    bool ok = out_.write(buf_);
    buf_.clear();
    if (!ok) {
      error_ = out_.error();
      return false;
    }
  }
  return true;
}

bool Writer::flush() {
  if (!buf_.empty()) {
    bool ok = out_.write(buf_);
    buf_.clear();
    if (!ok) {
      error_ = out_.error();
      return false;
    }
  }
  if (!out_.flush()) {
    error_ = out_.error();
    return false;
  }
  return true;
}

}  // namespace zoviveve::csv
