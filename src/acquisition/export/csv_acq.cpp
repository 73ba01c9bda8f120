/*
 * Connects stored acquisitions to the CSV writer. export_csv_from_acq reads the metadata, cuts the
 * event numbers into chunks and names each chunk's file. export_chunk picks the record type from
 * the board model and keeps every event the Corrected stream yields. It wraps those events in
 * EventViews through the view overloads and hands them to export_events. The views point into the
 * held events, so those must stay alive and in place until the chunk is written.
 */
#include "src/acquisition/export/csv_acq.hpp"

#include <string>
#include <type_traits>
#include <vector>

#include "src/acquisition/calibration/corrected.hpp"
#include "src/acquisition/parsing/dispatch.hpp"
#include "src/base/utf8.hpp"

namespace zoviveve::csv {

namespace {

// The view borrows the lists' storage and is valid only while l is.
template <class T>
ListsView<const T> lists_view(const parsing::ChannelLists<T>& l) {
  return {l.values(), l.offsets()};
}

}  // namespace

EventView view(const parsing::EventLists& e) {
  // Timing stays empty for records that have none.
  return {lists_view(e.data), lists_view(e.window_labels), lists_view(e.time), {}};
}
EventView view(const parsing::Tesmov2Event& e) { return view(e.event); }
// Read through its EventLists base, then its timing lists are added.
EventView view(const parsing::Umbrixv1Event& e) {
  EventView v = view(static_cast<const parsing::EventLists&>(e));
  v.timing = lists_view(e.timing);
  return v;
}

std::optional<std::string> chunk_file_name(const Acquisition& acquisition, std::uint64_t chunk) {
  auto name = acquisition.name();
  // Rejecting '/', '.' and '..' keeps the result a single entry inside the output directory. For
  // example, the name run7 with chunk 2 gives "run7 (chunk 2).csv".
  if (!name || name->empty() || *name == "." || *name == ".." || !zz::base::valid_utf8(*name) ||
      name->find('/') != std::string::npos) {
    return std::nullopt;
  }
  return *name + " (chunk " + std::to_string(chunk) + ").csv";
}

[[nodiscard]] std::expected<void, ExportError> export_chunk(const EventReader& reader,
                                                            const Params& params,
                                                            calibration::Corrections corrections,
                                                            std::span<const std::uint64_t> indices,
                                                            const std::filesystem::path& file) {
  // The model is resolved before the file is opened, so an unsupported model creates no file.
  auto parser = parsing::model_dispatch(params.model);
  if (!parser) return std::unexpected(ExportError::parsing(parser.error()));
  return parsing::visit_parser(
      *parser, [&]<class E>(std::type_identity<E>) -> std::expected<void, ExportError> {
        // The file is created or truncated before any event is read, so a chunk whose events all
        // fail still gets a header-only file.
        auto out = FileWriter::create(file);
        if (!out) return std::unexpected(ExportError(ExportError::Kind::InvalidPath));
        std::vector<E> events;
        events.reserve(indices.size());
        calibration::Corrected<E> stream(indices, reader, params, std::move(corrections));
        // The loop ends when next() yields nothing; an item that tests false inside is left out.
        while (auto item = stream.next()) {
          if (*item) events.push_back(std::move(**item));
        }
        // Views are built only after events stops growing, because a reallocation would move the
        // records they point into.
        std::vector<EventView> views;
        views.reserve(events.size());
        for (const auto& e : events) views.push_back(view(e));
        // Only Umbrixv1 records get timing columns, and that choice is fixed at compile time.
        constexpr bool with_timing = std::is_same_v<E, parsing::Umbrixv1Event>;
        auto r = export_events(views, *out, params.samples, with_timing);
        // A failed final flush of the file is reported as a CSV error.
        if (r && !out->flush()) return std::unexpected(ExportError::csv(out->error()));
        return r;
      });
}

[[nodiscard]] std::expected<void, ExportError> export_csv_from_acq(
    const Acquisition& acquisition, std::span<const std::uint64_t> indices,
    calibration::Corrections corrections, const std::filesystem::path& out_dir,
    std::uint64_t chunk_size) {
  auto text = acquisition.metadata_str();
  // Metadata is checked before the empty-indices return, so unreadable metadata fails even when
  // there is nothing to export.
  if (!text)
    return std::unexpected(ExportError::access(MetadataError(MetadataError::Kind::InvalidFormat)));
  auto metadata = Metadata::try_from(std::move(*text));
  if (!metadata) return std::unexpected(ExportError::access(metadata.error()));
  const Params& params = metadata->params;
  if (indices.empty()) return {};
  // A chunk size of 0 means one event per file.
  if (chunk_size == 0) chunk_size = 1;
  const EventReader reader(acquisition.path());
  std::uint64_t chunk = 0;
  // Example: 5 indices with chunk_size 2 give chunks 0, 1 and 2 of 2, 2 and 1 events.
  for (std::size_t start = 0; start < indices.size(); start += chunk_size, ++chunk) {
    const std::size_t n =
        static_cast<std::size_t>(std::min<std::uint64_t>(chunk_size, indices.size() - start));
    auto name = chunk_file_name(acquisition, chunk);
    if (!name) return std::unexpected(ExportError(ExportError::Kind::InvalidPath));
    // corrections is passed by value, so each chunk works on its own copy.
    auto r = export_chunk(reader, params, corrections, indices.subspan(start, n), out_dir / *name);
    if (!r) return r;
  }
  return {};
}

}  // namespace zoviveve::csv
