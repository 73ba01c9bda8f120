// Pedestal tables and their subtraction from parsed events.
//
// A pedestal is the fixed offset of one sample position of one window of one
// channel. The table is indexed [channel][window label][sample position]; the
// window dimension is the label itself (the window's place in the board's
// ring), not the window's position inside the event. Levels may be ragged:
// sizes are only checked when an entry is used.
//
// The stored form (gzip-compressed Python pickle) is read by the Python layer
// (python_api/pedestals); this header holds the native table and the
// correction, which know nothing of Python.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "src/acquisition/common/lists_view.hpp"
#include "src/acquisition/store/metadata.hpp"

namespace zoviveve::calibration {

// The event refers to a channel, window label or sample position for which
// the table (or the event itself) has no entry.
struct CorrectionError {
  friend bool operator==(CorrectionError, CorrectionError) = default;
};

class PedestalsError {
 public:
  enum class Kind : std::uint8_t {
    NoData,  // the pickle holds None
    Pickle,  // unreadable gzip or pickle, or not a table of the accepted shape
  };
  static PedestalsError no_data() { return PedestalsError(Kind::NoData, {}); }
  static PedestalsError pickle(std::string message) {
    return PedestalsError(Kind::Pickle, std::move(message));
  }

  Kind kind() const { return kind_; }
  const std::string& message() const { return message_; }

 private:
  PedestalsError(Kind kind, std::string message) : kind_(kind), message_(std::move(message)) {}
  Kind kind_;
  std::string message_;
};

struct Pedestals {
  // [channel][window label][sample position]
  std::vector<std::vector<std::vector<float>>> data;

  // Subtracts the table from channels 0 .. params.channels - 1 of an event:
  // `data` is changed in place, `labels` only read. Value k of a channel
  // belongs to the window labels[k / samples] and sample position
  // k % samples. A channel without labels or without data is left alone. On
  // failure the data may be partly corrected; callers discard the event.
  [[nodiscard]] std::expected<void, CorrectionError> correct(ListsView<float> data,
                                                             ListsView<const std::uint16_t> labels,
                                                             const Params& params) const;
};

// The corrections to apply to events; pedestal subtraction is the only one.
struct Corrections {
  Params params;                       // channels and samples are read from it
  std::optional<Pedestals> pedestals;  // absent: events stay as parsed

  explicit Corrections(Params p) : params(std::move(p)) {}
  // Replaces the table (releasing any earlier one) and hands the value back:
  //   auto c = Corrections(params).with_pedestals(std::move(table));
  Corrections with_pedestals(std::optional<Pedestals> table) && {
    pedestals = std::move(table);
    return std::move(*this);
  }
};

}  // namespace zoviveve::calibration
