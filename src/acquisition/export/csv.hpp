// CSV export of parsed events: one record per sample and merged window.
//
// The functions here work on `EventView`s, read-only views of a parsed event
// record's per-channel lists, so they serve every board family; the Umbrixv1
// family adds a timing column per channel (`with_timing`).
//
// A file holds a header record ("acq_num", "evt_num", then "windnum_chC",
// "data_chC", "time_chC" [, "timing_chC"] for every listed channel C) and, per
// event, samples × (merged window count) records. Every value goes through a
// 32-bit float and is written as in number.hpp; a channel without a value in a
// record has empty fields.
#pragma once

#include <cstdint>
#include <expected>
#include <span>
#include <vector>

#include "src/acquisition/common/error.hpp"
#include "src/acquisition/common/lists_view.hpp"
#include "src/acquisition/export/writer.hpp"

namespace zoviveve::csv {

struct EventView {
  ListsView<const float> data;
  ListsView<const std::uint16_t> window_labels;
  ListsView<const std::uint16_t> time;
  ListsView<const std::uint32_t> timing;  // Umbrixv1 only
};

// Order of the windows across the channels of one event. Labels count round
// the board's ring, so a channel's labels may wrap from the top back to 0.
std::vector<std::uint16_t> merge_window_labels(const ListsView<const std::uint16_t>& labels);

// Channels with a non-empty data list in at least one event, ascending.
std::vector<std::uint64_t> channels(std::span<const EventView> events);

[[nodiscard]] std::expected<void, ExportError> write_header(Writer& writer,
                                                            std::span<const std::uint64_t> channels,
                                                            bool with_timing);

// Writes the records of one event numbered `number`. An event whose lists do
// not line up (a channel's data, time or timing not matching its labels and
// `samples`, or not fitting the merged windows) writes nothing.
[[nodiscard]] std::expected<void, ExportError> write_event(Writer& writer, std::uint64_t samples,
                                                           const EventView& event,
                                                           std::span<const std::uint64_t> channels,
                                                           bool with_timing, std::uint64_t number);

// Header plus every event (numbered 0, 1, ... in list order), then a flush.
[[nodiscard]] std::expected<void, ExportError> export_events(std::span<const EventView> events,
                                                             ByteWriter& out, std::uint64_t samples,
                                                             bool with_timing);

}  // namespace zoviveve::csv
