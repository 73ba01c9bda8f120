/*
 * Gives each error kind of the acquisition library a fixed display text and a debug form. message
 * and name switch over every enumerator; the return after each switch is reached only by a value
 * outside the enumeration, such as one cast from a raw byte. debug starts from name and appends a
 * parenthesised payload just for the kinds that carry one: AcquisitionError's AccessError detail,
 * MetadataError's SerializationFailed text, and ExportError's CSV text, parsing error name or
 * metadata error debug form.
 */
#include "src/acquisition/common/error.hpp"

#include "src/logging/log.hpp"

namespace zoviveve {

std::string_view AcquisitionError::message() const {
  switch (kind_) {
    case Kind::InvalidPath:
      return "invalid path";
    case Kind::AlreadyExists:
      return "already exists";
    case Kind::CreationError:
      return "cannot create acquisition";
    case Kind::AccessError:
      return "cannot access some portion of the acquisition";
    case Kind::IndexOutOfBounds:
      return "bad event index";
    case Kind::FullChunk:
      return "chunk is full";
    case Kind::WriteError:
      return "failed to write data";
    case Kind::MetadataMissing:
      return "metadata must be written before events";
    case Kind::MetadataAlreadyWritten:
      return "cannot write metadata twice";
    case Kind::InvalidMetadata:
      return "invalid metadata";
    case Kind::NoSuchMiscData:
      return "invalid calibration type";
    case Kind::Unknown:
      return "unknown";
  }
  return "unknown";
}

std::string_view AcquisitionError::name() const {
  switch (kind_) {
    case Kind::InvalidPath:
      return "InvalidPath";
    case Kind::AlreadyExists:
      return "AlreadyExists";
    case Kind::CreationError:
      return "CreationError";
    case Kind::AccessError:
      return "AccessError";
    case Kind::IndexOutOfBounds:
      return "IndexOutOfBounds";
    case Kind::FullChunk:
      return "FullChunk";
    case Kind::WriteError:
      return "WriteError";
    case Kind::MetadataMissing:
      return "MetadataMissing";
    case Kind::MetadataAlreadyWritten:
      return "MetadataAlreadyWritten";
    case Kind::InvalidMetadata:
      return "InvalidMetadata";
    case Kind::NoSuchMiscData:
      return "NoSuchMiscData";
    case Kind::Unknown:
      return "Unknown";
  }
  return "Unknown";
}

std::string AcquisitionError::debug() const {
  std::string out(name());
  // Only AccessError shows its detail, passed through logging::debug_str; cause_ never appears, so
  // IndexOutOfBounds gives just "IndexOutOfBounds".
  if (kind_ == Kind::AccessError) out += "(" + logging::debug_str(detail_) + ")";
  return out;
}

std::string_view MetadataError::message() const {
  // With two kinds, any value other than InvalidFormat, out-of-range ones included, gets the
  // SerializationFailed text.
  return kind_ == Kind::InvalidFormat ? "invalid metadata format" : "failed to serialized";
}

std::string_view MetadataError::name() const {
  return kind_ == Kind::InvalidFormat ? "InvalidFormat" : "SerializationFailed";
}

std::string MetadataError::debug() const {
  std::string out(name());
  // An empty yaml_error_ still produces the parentheses around debug_str's form of it.
  if (kind_ == Kind::SerializationFailed) out += "(" + logging::debug_str(yaml_error_) + ")";
  return out;
}

// Free functions, since ParsingError is a plain enumeration; ExportError::debug uses name.
std::string_view message(ParsingError e) {
  switch (e) {
    case ParsingError::InvalidParameters:
      return "provided parameters are invalid";
    case ParsingError::UnexpectedLength:
      return "unexpected length of data";
    case ParsingError::InvalidChannel:
      return "invalid channel number";
    case ParsingError::InvalidWindowLabel:
      return "invalid window label";
    case ParsingError::MissingData:
      return "required data missing when parsing";
    case ParsingError::UnsupportedModel:
      return "data is from an unsupported board model";
    case ParsingError::Unknown:
      return "unknown";
  }
  return "unknown";
}

std::string_view name(ParsingError e) {
  switch (e) {
    case ParsingError::InvalidParameters:
      return "InvalidParameters";
    case ParsingError::UnexpectedLength:
      return "UnexpectedLength";
    case ParsingError::InvalidChannel:
      return "InvalidChannel";
    case ParsingError::InvalidWindowLabel:
      return "InvalidWindowLabel";
    case ParsingError::MissingData:
      return "MissingData";
    case ParsingError::UnsupportedModel:
      return "UnsupportedModel";
    case ParsingError::Unknown:
      return "Unknown";
  }
  return "Unknown";
}

std::string_view ExportError::message() const {
  switch (kind_) {
    case Kind::InvalidPath:
      return "invalid path";
    case Kind::InvalidFormat:
      return "invalid format";
    case Kind::InvalidOptions:
      return "specified options are invalid for the data being exported";
    case Kind::CsvError:
      return "error occurred while exporting as csv";
    case Kind::ParsingError:
      return "error occurred while parsing";
    case Kind::AccessError:
      return "error occurred while accessing acquisition";
    case Kind::Unknown:
      return "unknown";
  }
  return "unknown";
}

std::string_view ExportError::name() const {
  switch (kind_) {
    case Kind::InvalidPath:
      return "InvalidPath";
    case Kind::InvalidFormat:
      return "InvalidFormat";
    case Kind::InvalidOptions:
      return "InvalidOptions";
    case Kind::CsvError:
      return "CsvError";
    case Kind::ParsingError:
      return "ParsingError";
    case Kind::AccessError:
      return "AccessError";
    case Kind::Unknown:
      return "Unknown";
  }
  return "Unknown";
}

std::string ExportError::debug() const {
  std::string out(name());
  // Kinds without a payload fall to default and give only their name.
  switch (kind_) {
    case Kind::CsvError:
      out += "(" + logging::debug_str(csv_error_) + ")";
      break;
    case Kind::ParsingError:
      // Qualified because the member name() would otherwise hide the free function; the payload
      // shows by name, e.g. "ParsingError(MissingData)".
      out += "(" + std::string(zoviveve::name(parsing_)) + ")";
      break;
    case Kind::AccessError:
      // Nests the metadata error's debug form: an InvalidFormat payload gives
      // "AccessError(InvalidFormat)".
      out += "(" + metadata_.debug() + ")";
      break;
    default:
      break;
  }
  return out;
}

}  // namespace zoviveve
