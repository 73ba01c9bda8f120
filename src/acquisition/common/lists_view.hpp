// A view of per-channel lists stored flat, the layout the event records use:
// channel c is values[offsets[c], offsets[c + 1]), and `offsets` has
// channels() + 1 entries (or none, for no channels). T may be const.
#pragma once

#include <cstddef>
#include <span>

namespace zoviveve {

template <class T>
struct ListsView {
  std::span<T> values;
  std::span<const std::size_t> offsets;

  std::size_t channels() const { return offsets.empty() ? 0 : offsets.size() - 1; }
  std::span<T> operator[](std::size_t c) const {
    return values.subspan(offsets[c], offsets[c + 1] - offsets[c]);
  }
};

}  // namespace zoviveve
