// CSV export of an acquisition's events into files of `chunk_size` events.
//
// The event numbers are cut into consecutive chunks; chunk k goes to
// "<acquisition name> (chunk k).csv" in the output directory (replaced when it
// exists). Each chunk's events are read, parsed with the board model's parser
// and corrected (calibration::Corrected), all held, then written (csv.hpp).
// Events that cannot be read, parsed or corrected are left out. The first
// failure stops the export; files of earlier chunks stay complete.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <span>

#include "src/acquisition/calibration/pedestals.hpp"
#include "src/acquisition/common/error.hpp"
#include "src/acquisition/export/csv.hpp"
#include "src/acquisition/parsing/events.hpp"
#include "src/acquisition/store/acquisition.hpp"
#include "src/acquisition/store/reader.hpp"

namespace zoviveve::csv {

// Failures: AccessError (metadata unreadable or invalid), InvalidPath (no
// usable acquisition name, or an output file that cannot be opened),
// ParsingError(UnsupportedModel), CsvError (a write failed). No event numbers:
// success without any file.
[[nodiscard]] std::expected<void, ExportError> export_csv_from_acq(
    const Acquisition& acquisition, std::span<const std::uint64_t> indices,
    calibration::Corrections corrections, const std::filesystem::path& out_dir,
    std::uint64_t chunk_size);

// One chunk into `file`, its events read through `reader`.
[[nodiscard]] std::expected<void, ExportError> export_chunk(const EventReader& reader,
                                                            const Params& params,
                                                            calibration::Corrections corrections,
                                                            std::span<const std::uint64_t> indices,
                                                            const std::filesystem::path& file);

// The file name of chunk k, or nothing when the acquisition has no usable
// name (no last component, "..", or not UTF-8 text).
std::optional<std::string> chunk_file_name(const Acquisition& acquisition, std::uint64_t chunk);

// Views of a parsed record's lists.
EventView view(const parsing::EventLists& event);
EventView view(const parsing::Tesmov2Event& event);
EventView view(const parsing::Umbrixv1Event& event);

}  // namespace zoviveve::csv
