/*
 * Checks Pedestals::correct, which subtracts table entries in place from per-channel sample lists.
 * The table row comes from each window label and the column from the sample's position inside its
 * window. Events are given as flat lists with offsets, and table entries encode channel, window
 * and sample. Each case checks the corrected values or that correct returns no value.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <string>
#include <vector>

#include "src/acquisition/calibration/pedestals.hpp"

using zoviveve::ListsView;
using zoviveve::Params;
using zoviveve::calibration::Pedestals;

namespace {

// Lists are stored back to back in values; offsets starts at 0 and gains each list's end, so list
// c spans offsets[c] to offsets[c+1], and {{1,2},{},{3}} gives offsets 0,2,2,3.
template <class T>
struct Flat {
  std::vector<T> values;
  std::vector<std::size_t> offsets{0};
  Flat() = default;
  Flat(std::initializer_list<std::vector<T>> lists) {
    for (const auto& l : lists) {
      values.insert(values.end(), l.begin(), l.end());
      offsets.push_back(values.size());
    }
  }
  ListsView<T> view() { return {values, offsets}; }
  ListsView<const T> cview() const { return {values, offsets}; }
  std::vector<T> at(std::size_t c) const {
    return {values.begin() + offsets[c], values.begin() + offsets[c + 1]};
  }
};

// Windows is fixed at 512 in every case; only the channel count and the samples per window vary.
Params params(std::uint64_t channels, std::uint64_t samples) {
  Params p;
  p.model = "pelicv3";
  p.channels = channels;
  p.windows = 512;
  p.samples = samples;
  return p;
}

// table[c][g][s] = 100 c + 10 g + s for small tables; window labels up to `windows`-1.
Pedestals table(std::size_t channels, std::size_t windows, std::size_t samples) {
  // Entries are 1000 c + 10 g + s, so channel 1, window 7, sample 2 holds 1072.
  Pedestals t;
  t.data.resize(channels);
  for (std::size_t c = 0; c < channels; ++c) {
    t.data[c].resize(windows);
    for (std::size_t g = 0; g < windows; ++g)
      for (std::size_t s = 0; s < samples; ++s)
        t.data[c][g].push_back(float(1000 * c + 10 * g + s));
  }
  return t;
}

}  // namespace

TEST(PedestalsCorrect, SubtractsByWindowLabelAndSamplePosition) {
  // Labels 7 and 8 with four samples each: the first window's zeros lose 70 to 73, and the second
  // window's ones lose 80 to 83, giving -79 to -82.
  Pedestals t = table(1, 10, 4);
  Flat<float> data{{0, 0, 0, 0, 1, 1, 1, 1}};
  Flat<std::uint16_t> labels{{7, 8}};
  ASSERT_TRUE(t.correct(data.view(), labels.cview(), params(1, 4)).has_value());
  EXPECT_EQ(data.at(0), (std::vector<float>{-70, -71, -72, -73, -79, -80, -81, -82}));
}

TEST(PedestalsCorrect, WrappedLabelsUseTheirOwnTableEntries) {
  Pedestals t = table(1, 512, 1);
  Flat<float> data{{0, 0, 0}};
  // Each label picks its own row, 5100 and 5110 for 510 and 511, while label 0 subtracts 0 and
  // leaves the last value at 0.
  Flat<std::uint16_t> labels{{510, 511, 0}};
  ASSERT_TRUE(t.correct(data.view(), labels.cview(), params(1, 1)).has_value());
  EXPECT_EQ(data.at(0), (std::vector<float>{-5100, -5110, 0}));
}

TEST(PedestalsCorrect, ChannelsWithoutLabelsOrDataAreLeftAlone) {
  Pedestals empty;  // no channel at all: would fail if consulted
  struct Case {
    const char* name;
    Flat<float> data;
    Flat<std::uint16_t> labels;
    std::uint64_t channels;
  };
  // Each case leaves correct nothing to subtract within the requested channels, so it must succeed
  // without reading the empty table.
  Case cases[] = {
      {"labels but no data", {{}}, {{3}}, 1},
      {"data but no labels", {{1, 2}}, {{}}, 1},
      {"no channels asked for", {{1, 2}}, {{3}}, 0},
      {"lists beyond the channel count", {{}, {5, 6}}, {{}, {1}}, 1},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto before = c.data.values;
    EXPECT_TRUE(empty.correct(c.data.view(), c.labels.cview(), params(c.channels, 2)).has_value());
    EXPECT_EQ(c.data.values, before);
  }
}

TEST(PedestalsCorrect, FailsWhereTableOrEventLacksAnEntry) {
  struct Case {
    const char* name;
    Pedestals table;
    Flat<float> data;
    Flat<std::uint16_t> labels;
    std::uint64_t channels;
    std::uint64_t samples;
  };
  // Cases cover a channel past the table, fewer label or data lists than channels, labels equal to
  // or past the row count, a sample position past a row, more data than labels times samples, and
  // zero samples.
  Case cases[] = {
      {"channel not in table", table(2, 4, 2), {{}, {}, {1, 2}}, {{}, {}, {0}}, 4, 2},
      {"event lacks a label list", table(2, 4, 2), {{1, 2}, {}}, {{0}}, 2, 2},
      {"event lacks a data list", table(2, 4, 2), {{1, 2}}, {{0}, {1}}, 2, 2},
      {"window label beyond table", table(1, 256, 2), {{1, 2}}, {{300}}, 1, 2},
      {"window label equal to the table's row count", table(1, 256, 2), {{1, 2}}, {{256}}, 1, 2},
      {"later window label equal to the row count", table(1, 4, 1), {{1, 2}}, {{3, 4}}, 1, 1},
      {"sample position beyond table row", table(1, 4, 1), {{1, 2}}, {{0}}, 1, 2},
      {"too few labels for the data", table(1, 4, 2), {{1, 2, 3}}, {{0}}, 1, 2},
      {"samples zero", table(1, 4, 2), {{1, 2}}, {{0}}, 1, 0},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_FALSE(c.table.correct(c.data.view(), c.labels.cview(), params(c.channels, c.samples))
                     .has_value());
  }
}

TEST(PedestalsCorrect, RaggedTableWorksWhereEntriesExist) {
  Pedestals t;
  // Rows hold two, zero and one entries: label 0 covers both samples (10 - 1.5 = 8.5, 10 - 2 = 8),
  // and label 2 with one sample reaches its single entry.
  t.data = {{{1.5f, 2.0f}, {}, {0.25f}}};
  Flat<float> data{{10, 10}};
  Flat<std::uint16_t> labels{{0}};
  ASSERT_TRUE(t.correct(data.view(), labels.cview(), params(1, 2)).has_value());
  EXPECT_EQ(data.at(0), (std::vector<float>{8.5f, 8.0f}));
  Flat<float> nan_data{{std::nanf("")}};
  Flat<std::uint16_t> two{{2}};
  ASSERT_TRUE(t.correct(nan_data.view(), two.cview(), params(1, 1)).has_value());
  // NaN minus 0.25 stays NaN, and NaN never compares equal, so isnan is checked instead.
  EXPECT_TRUE(std::isnan(nan_data.values[0]));
}
