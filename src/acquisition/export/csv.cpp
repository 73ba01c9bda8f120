/*
 * Turns parsed events into CSV records. channels() picks the columns once for all events,
 * write_header writes them, and write_event lays out each event as samples × (merged window count)
 * rows. In those rows, a channel's values start at the row of its first window label.
 * merge_window_labels decides the row order of the windows across channels. The header and every
 * event row must have the same number of fields, because Writer refuses a record whose count
 * differs from the first record's.
 */
#include "src/acquisition/export/csv.hpp"

#include <algorithm>
#include <string>

#include "src/base/checked.hpp"

namespace zoviveve::csv {

// Merges the channels' label lists by taking the smallest front label each round, with one
// exception. When wrapped and increasing lists coexist, the front of a wrapped list (last label
// below first) goes first, unless an increasing list also holds it. Example: A = [1022, 1023, 0,
// 1] and B = [0, 1] give 1022 and 1023 from A (A wraps, B increases, neither label is in B). Then
// 0 and 1 are taken from both lists at once, so the result is [1022, 1023, 0, 1].
std::vector<std::uint16_t> merge_window_labels(const ListsView<const std::uint16_t>& labels) {
  // A cursor over the unmerged tail of one channel's labels; a one-label tail is neither wrapped
  // nor increasing.
  struct Rest {
    const std::uint16_t* begin;
    const std::uint16_t* end;
    bool empty() const { return begin == end; }
    std::uint16_t first() const { return *begin; }
    std::uint16_t last() const { return end[-1]; }
    bool wrapped() const { return last() < first(); }
    bool increasing() const { return first() < last(); }
    bool contains(std::uint16_t g) const { return std::find(begin, end, g) != end; }
  };
  // Empty channels get no cursor. Each label is taken at most once, so total bounds the result
  // size.
  std::vector<Rest> work;
  std::size_t total = 0;
  for (std::size_t c = 0; c < labels.channels(); ++c) {
    const auto l = labels[c];
    if (!l.empty()) {
      work.push_back({l.data(), l.data() + l.size()});
      total += l.size();
    }
  }
  std::vector<std::uint16_t> result;
  result.reserve(total);
  while (!work.empty()) {
    // Recomputed every round, since a wrapped list stops counting as wrapped once its cursor
    // passes the wrap point.
    bool any_wrapped = false, any_increasing = false;
    for (const auto& r : work) {
      any_wrapped |= r.wrapped();
      any_increasing |= r.increasing();
    }
    bool found = false;
    std::uint16_t d = 0;
    // A wrapped list's front may precede smaller labels, because those lie after the wrap. A front
    // that an increasing list also holds is not chosen here and falls to the plain minimum.
    if (any_wrapped && any_increasing) {
      for (const auto& r : work) {
        if (!r.wrapped()) continue;
        const std::uint16_t g = r.first();
        bool elsewhere = std::any_of(work.begin(), work.end(), [&](const Rest& o) {
          return o.increasing() && o.contains(g);
        });
        if (!elsewhere && (!found || g < d)) {
          d = g;
          found = true;
        }
      }
    }
    // d is always some cursor's front, so each round advances at least one cursor and the loop
    // ends.
    if (!found) {
      for (const auto& r : work) {
        if (!found || r.first() < d) {
          d = r.first();
          found = true;
        }
      }
    }
    // Equal labels in a row collapse into one window.
    if (result.empty() || result.back() != d) result.push_back(d);
    for (auto& r : work) {
      // Every list whose front is d advances, so a label shared by several channels becomes one
      // window.
      if (r.first() == d) ++r.begin;
    }
    std::erase_if(work, [](const Rest& r) { return r.empty(); });
  }
  return result;
}

// seen grows to the largest channel count of any event. A channel gets columns only if some event
// has data in it; labels or times alone do not count.
std::vector<std::uint64_t> channels(std::span<const EventView> events) {
  std::vector<bool> seen;
  for (const auto& e : events) {
    if (seen.size() < e.data.channels()) seen.resize(e.data.channels(), false);
    for (std::size_t c = 0; c < e.data.channels(); ++c) {
      if (!e.data[c].empty()) seen[c] = true;
    }
  }
  std::vector<std::uint64_t> out;
  for (std::size_t c = 0; c < seen.size(); ++c) {
    if (seen[c]) out.push_back(c);
  }
  return out;
}

[[nodiscard]] std::expected<void, ExportError> write_header(Writer& writer,
                                                            std::span<const std::uint64_t> channels,
                                                            bool with_timing) {
  // The column order per channel matches the order of the fields write_event writes on each row.
  writer.field("acq_num");
  writer.field("evt_num");
  for (std::uint64_t c : channels) {
    const std::string num = std::to_string(c);
    writer.field("windnum_ch" + num);
    writer.field("data_ch" + num);
    writer.field("time_ch" + num);
    if (with_timing) writer.field("timing_ch" + num);
  }
  if (!writer.end_record()) return std::unexpected(ExportError::csv(writer.error()));
  return {};
}

namespace {

// Where one listed channel's values go in the event's rows.
struct Placement {
  bool present = false;
  std::uint64_t first_row = 0;
  std::span<const float> data;
  std::span<const std::uint16_t> labels;
  std::span<const std::uint16_t> time;
  std::span<const std::uint32_t> timing;
};

}  // namespace

[[nodiscard]] std::expected<void, ExportError> write_event(Writer& writer, std::uint64_t samples,
                                                           const EventView& event,
                                                           std::span<const std::uint64_t> channels,
                                                           bool with_timing, std::uint64_t number) {
  // rows is samples × merged windows; for example, samples 4 and 4 merged windows give 16 rows.
  const std::vector<std::uint16_t> merged = merge_window_labels(event.window_labels);
  const std::uint64_t s = samples;
  const auto product = zz::base::checked_mul(s, merged.size());
  if (!product) return {};  // cannot be a real event: leave it out
  const std::uint64_t rows = *product;
  // With zero samples or no labels there is nothing to write.
  if (rows == 0) return {};

  // A channel absent from this event keeps present false and gets empty fields. Every check runs
  // before any row is written, so a rejected event leaves no partial rows.
  std::vector<Placement> place(channels.size());
  for (std::size_t j = 0; j < channels.size(); ++j) {
    const std::uint64_t c = channels[j];
    if (c >= event.data.channels() || event.data[c].empty()) continue;
    // The lists of a channel with data must line up with its labels; an event
    // that breaks this is left out rather than read past its lists.
    if (c >= event.window_labels.channels() || c >= event.time.channels()) return {};
    const auto labels = event.window_labels[c];
    const auto data = event.data[c];
    // data and time hold samples values per window; for example, 2 labels with samples 4 need 8 of
    // each.
    const auto expected_len = zz::base::checked_mul(labels.size(), s);
    if (labels.empty() || !expected_len || data.size() != *expected_len ||
        event.time[c].size() != *expected_len) {
      return {};
    }
    // Timing has one value per window and is read as timing[k / s].
    if (with_timing && (c >= event.timing.channels() || event.timing[c].size() != labels.size()))
      return {};
    // The channel fills consecutive rows from its first label's window. Example: merged [1022,
    // 1023, 0, 1], s 4 and labels [0, 1] give pos 2, first_row 8 and rows 8 to 15. Row 13 gives k
    // 5, which writes label labels[1] and data[5].
    const auto pos = static_cast<std::uint64_t>(
        std::find(merged.begin(), merged.end(), labels.front()) - merged.begin());
    if (pos >= merged.size()) return {};
    const std::uint64_t first_row = pos * s;  // pos < merged.size(), so no overflow
    // The channel's values must end within the event's rows.
    if (data.size() > rows - first_row) return {};
    place[j] = {true,          first_row,
                data,          labels,
                event.time[c], with_timing ? event.timing[c] : std::span<const std::uint32_t>{}};
  }

  // acq_num is always 0, and evt_num is written through number() as a float.
  const float evt = static_cast<float>(number);
  for (std::uint64_t r = 0; r < rows; ++r) {
    writer.integer(0);
    writer.number(evt);
    for (const auto& p : place) {
      if (p.present && r >= p.first_row && r - p.first_row < p.data.size()) {
        const std::uint64_t k = r - p.first_row;
        // k / s is the window's index within this channel's labels.
        writer.integer(p.labels[k / s]);
        writer.number(p.data[k]);
        writer.integer(p.time[k]);
        if (with_timing) writer.number(static_cast<float>(p.timing[k / s]));
      } else {
        writer.empty();
        writer.empty();
        writer.empty();
        if (with_timing) writer.empty();
      }
    }
    // A failed record ends the whole export with the writer's error text.
    if (!writer.end_record()) return std::unexpected(ExportError::csv(writer.error()));
  }
  return {};
}

[[nodiscard]] std::expected<void, ExportError> export_events(std::span<const EventView> events,
                                                             ByteWriter& out, std::uint64_t samples,
                                                             bool with_timing) {
  Writer writer(out);
  const std::vector<std::uint64_t> listed = channels(events);
  // With no events, the header has no timing columns, whatever with_timing says.
  const bool timing_columns = with_timing && !events.empty();
  if (auto r = write_header(writer, listed, timing_columns); !r) return r;
  std::uint64_t number = 0;
  for (const auto& e : events) {
    if (auto r = write_event(writer, samples, e, listed, timing_columns, number); !r) return r;
    // number advances for skipped events too, so evt_num keeps each event's position in the list.
    ++number;
  }
  // Pushes the writer's buffer and then flushes the sink itself.
  if (!writer.flush()) return std::unexpected(ExportError::csv(writer.error()));
  return {};
}

}  // namespace zoviveve::csv
