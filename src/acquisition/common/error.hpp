// The acquisition library's error values.
//
// Each enumeration has a fixed message (its display form, never showing a
// payload) and a debug form: the variant name, followed by the payload's debug
// form in parentheses where the variant carries one. Functions return
// std::expected<T, Error>; nothing here throws.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>

namespace zoviveve {

class AcquisitionError {
 public:
  enum class Kind : std::uint8_t {
    InvalidPath,
    AlreadyExists,
    CreationError,
    AccessError,  // carries a text detail
    IndexOutOfBounds,
    FullChunk,
    WriteError,
    MetadataMissing,
    MetadataAlreadyWritten,
    InvalidMetadata,
    NoSuchMiscData,
    Unknown,
  };

  AcquisitionError(Kind kind) : kind_(kind) {}  // NOLINT: implicit from a kind
  static AcquisitionError access(std::string detail) {
    AcquisitionError e(Kind::AccessError);
    e.detail_ = std::move(detail);
    return e;
  }

  // The same error with the operating system's cause attached.
  [[nodiscard]] AcquisitionError with_cause(std::error_code cause) && {
    cause_ = cause;
    return std::move(*this);
  }

  Kind kind() const { return kind_; }
  const std::string& detail() const { return detail_; }  // AccessError only
  // What the operating system reported, when a system call failed; it is
  // not part of the message, the debug form or equality.
  const std::error_code& cause() const { return cause_; }
  std::string_view message() const;
  std::string_view name() const;
  std::string debug() const;  // e.g. AccessError("failed to read metadata")

  friend bool operator==(const AcquisitionError& a, const AcquisitionError& b) {
    return a.kind_ == b.kind_ && a.detail_ == b.detail_;
  }
  friend bool operator==(const AcquisitionError& a, Kind k) { return a.kind_ == k; }

 private:
  Kind kind_;
  std::string detail_;
  std::error_code cause_;
};

class MetadataError {
 public:
  enum class Kind : std::uint8_t { InvalidFormat, SerializationFailed };

  MetadataError(Kind kind) : kind_(kind) {}  // NOLINT
  // SerializationFailed carrying the YAML reader's or writer's error text.
  static MetadataError serialization(std::string yaml_error) {
    MetadataError e(Kind::SerializationFailed);
    e.yaml_error_ = std::move(yaml_error);
    return e;
  }

  Kind kind() const { return kind_; }
  const std::string& yaml_error() const { return yaml_error_; }
  std::string_view message() const;
  std::string_view name() const;
  std::string debug() const;  // e.g. SerializationFailed("...")

  friend bool operator==(const MetadataError& a, Kind k) { return a.kind_ == k; }

 private:
  Kind kind_;
  std::string yaml_error_;
};

enum class ParsingError : std::uint8_t {
  InvalidParameters = 0,
  UnexpectedLength = 1,
  InvalidChannel = 2,
  InvalidWindowLabel = 3,
  MissingData = 4,
  UnsupportedModel = 5,
  Unknown = 6,
};
std::string_view message(ParsingError e);
std::string_view name(ParsingError e);  // the debug form

class ExportError {
 public:
  enum class Kind : std::uint8_t {
    InvalidPath,
    InvalidFormat,
    InvalidOptions,
    CsvError,      // carries the CSV writer's error text
    ParsingError,  // carries a ParsingError
    AccessError,   // carries a MetadataError
    Unknown,
  };

  ExportError(Kind kind) : kind_(kind) {}  // NOLINT
  static ExportError csv(std::string error) {
    ExportError e(Kind::CsvError);
    e.csv_error_ = std::move(error);
    return e;
  }
  static ExportError parsing(zoviveve::ParsingError p) {
    ExportError e(Kind::ParsingError);
    e.parsing_ = p;
    return e;
  }
  static ExportError access(MetadataError m) {
    ExportError e(Kind::AccessError);
    e.metadata_ = std::move(m);
    return e;
  }

  Kind kind() const { return kind_; }
  const std::string& csv_error() const { return csv_error_; }
  zoviveve::ParsingError parsing_error() const { return parsing_; }
  const MetadataError& metadata_error() const { return metadata_; }
  std::string_view message() const;
  std::string_view name() const;
  std::string debug() const;

  friend bool operator==(const ExportError& a, Kind k) { return a.kind_ == k; }

 private:
  Kind kind_;
  std::string csv_error_;
  zoviveve::ParsingError parsing_ = zoviveve::ParsingError::Unknown;
  MetadataError metadata_{MetadataError::Kind::InvalidFormat};
};

}  // namespace zoviveve
