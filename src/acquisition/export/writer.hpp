// Byte sinks and the CSV record writer used by the export.
//
// `Writer` joins fields with ",", ends every record with a single "\n", quotes
// a field (doubling inner quotes) only when it holds a comma, a quote or a line
// break, and refuses a record whose field count differs from the first
// record's. It keeps its own buffer and hands it to a `ByteWriter` in large
// pieces; `FileWriter` is the buffered file sink the export writes through.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

#include "src/base/unique_fd.hpp"

namespace zoviveve::csv {

class ByteWriter {
 public:
  virtual ~ByteWriter() = default;
  // Both return false on failure and leave the reason in error().
  virtual bool write(std::string_view bytes) = 0;
  virtual bool flush() = 0;
  virtual const std::string& error() const = 0;
};

// A file opened for writing (created when missing, truncated when present)
// behind a write buffer of `kBufferSize` bytes.
class FileWriter final : public ByteWriter {
 public:
  static constexpr std::size_t kBufferSize = 5000;

  // Fails with the system's error text.
  [[nodiscard]] static std::expected<FileWriter, std::string> create(
      const std::filesystem::path& path);

  // A moved-from writer holds no file; its destructor does nothing.
  FileWriter(FileWriter&& other) noexcept = default;
  FileWriter& operator=(FileWriter&&) = delete;
  FileWriter(const FileWriter&) = delete;
  ~FileWriter() override;  // flushes what is buffered (errors ignored) and closes

  bool write(std::string_view bytes) override;
  bool flush() override;
  const std::string& error() const override { return error_; }

 private:
  explicit FileWriter(zz::base::UniqueFd fd) : fd_(std::move(fd)) { buf_.reserve(kBufferSize); }
  bool write_all(std::string_view bytes);

  zz::base::UniqueFd fd_;
  std::string buf_;
  std::string error_;
};

class Writer {
 public:
  explicit Writer(ByteWriter& out) : out_(out) { buf_.reserve(kBufferSize + 1024); }

  void field(std::string_view text);  // quoted when needed
  void number(float value);           // see number.hpp; NaN is an empty field
  void integer(std::uint64_t value);  // plain decimal
  void empty() { begin_field(); }
  // Ends the record; false (see error()) on a field-count mismatch or a
  // failed write of the buffer.
  bool end_record();
  // Hands everything buffered to the sink and flushes it.
  bool flush();
  const std::string& error() const { return error_; }

 private:
  static constexpr std::size_t kBufferSize = 64 * 1024;
  void begin_field() {
    if (fields_++ == 0) {
      record_start_ = buf_.size();
    } else {
      buf_.push_back(',');
    }
  }

  ByteWriter& out_;
  std::string buf_;
  std::string error_;
  std::size_t fields_ = 0;         // fields of the record being written
  std::size_t record_start_ = 0;   // where that record begins in buf_
  std::size_t record_fields_ = 0;  // fields of the first record, once written
  bool have_first_ = false;
  std::uint64_t records_ = 0;
};

}  // namespace zoviveve::csv
