#include "src/acquisition/calibration/pedestals.hpp"

#include <algorithm>

namespace zoviveve::calibration {

std::expected<void, CorrectionError> Pedestals::correct(ListsView<float> data,
                                                        ListsView<const std::uint16_t> labels,
                                                        const Params& params) const {
  const std::uint64_t channels = params.channels;
  const std::uint64_t samples = params.samples;
  for (std::uint64_t c = 0; c < channels; ++c) {
    if (c >= labels.channels()) return std::unexpected(CorrectionError{});
    const auto l = labels[c];
    if (l.empty()) continue;
    if (c >= data.channels()) return std::unexpected(CorrectionError{});
    const auto d = data[c];
    if (d.empty()) continue;
    if (c >= this->data.size()) return std::unexpected(CorrectionError{});
    if (samples == 0) return std::unexpected(CorrectionError{});
    const auto& windows = this->data[c];
    // Walk the values window by window: value k is window k / samples,
    // position k % samples.
    std::size_t k = 0;
    for (std::uint64_t w = 0; k < d.size(); ++w) {
      if (w >= l.size()) return std::unexpected(CorrectionError{});
      const std::uint16_t g = l[w];
      if (g >= windows.size()) return std::unexpected(CorrectionError{});
      const auto& row = windows[g];
      const std::size_t n =
          static_cast<std::size_t>(std::min<std::uint64_t>(samples, d.size() - k));
      if (n > row.size()) {
        // Values up to the row's end are still corrected, as the table walk
        // would; the event is discarded by the caller anyway.
        for (std::size_t s = 0; s < row.size(); ++s) d[k + s] -= row[s];
        return std::unexpected(CorrectionError{});
      }
      for (std::size_t s = 0; s < n; ++s) d[k + s] -= row[s];
      k += n;
    }
  }
  return {};
}

}  // namespace zoviveve::calibration
