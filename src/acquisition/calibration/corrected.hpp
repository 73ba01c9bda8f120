// The corrected event stream: event numbers in, corrected records out.
//
// Each item reads one raw event from the acquisition, parses it as record type
// E and, when the Corrections hold a pedestal table, subtracts it. Events that
// cannot be read or parsed are skipped without a trace; an event that cannot
// be corrected becomes a CorrectionError item, and the stream goes on with the
// next number. Nothing is read ahead: one raw event is held at a time.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <utility>

#include "src/acquisition/calibration/pedestals.hpp"
#include "src/acquisition/parsing/events.hpp"
#include "src/acquisition/store/reader.hpp"

namespace zoviveve::calibration {

// Pedestals::correct on any parsed record (only its data changes).
template <class E>
[[nodiscard]] std::expected<void, CorrectionError> correct(const Pedestals& table, E& record,
                                                           const Params& params) {
  auto& l = parsing::lists(record);
  return table.correct(
      ListsView<float>{l.data.values(), l.data.offsets()},
      ListsView<const std::uint16_t>{l.window_labels.values(), l.window_labels.offsets()}, params);
}

template <class E>
class Corrected {
 public:
  // `indices`, `events` and `params` are borrowed and must outlive the stream.
  Corrected(std::span<const std::uint64_t> indices, const EventReader& events, const Params& params,
            Corrections corrections)
      : indices_(indices), events_(events), params_(params), corrections_(std::move(corrections)) {}

  // Nothing once the numbers are exhausted; otherwise a corrected record or
  // the failure to correct one.
  std::optional<std::expected<E, CorrectionError>> next() {
    while (next_ < indices_.size()) {
      const std::uint64_t index = indices_[next_++];
      auto bytes = events_.get(index);
      if (!bytes) continue;
      E record;
      if (!parse_into(std::span<const std::uint8_t>(*bytes), params_, record)) continue;
      if (corrections_.pedestals) {
        if (!correct(*corrections_.pedestals, record, corrections_.params)) {
          return std::expected<E, CorrectionError>(std::unexpect, CorrectionError{});
        }
      }
      return std::expected<E, CorrectionError>(std::move(record));
    }
    return std::nullopt;
  }

 private:
  std::span<const std::uint64_t> indices_;
  std::size_t next_ = 0;
  const EventReader& events_;
  const Params& params_;
  Corrections corrections_;
};

}  // namespace zoviveve::calibration
