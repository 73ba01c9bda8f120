/*
 * Tests the CSV export: float formatting, the quoting Writer, export_events turning per-channel
 * event lists into one record per window and sample, merge_window_labels, and the buffered
 * FileWriter. Events are built from Flat lists and written into StringSink, an in-memory
 * ByteWriter whose failure point is set by fail_after, so each test compares exact text or the
 * reported error.
 */
#include <gtest/gtest.h>

#include <bit>
#include <cerrno>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <limits>
#include <sstream>
#include <string>
#include <vector>

#include <unistd.h>

#include "src/acquisition/export/csv.hpp"
#include "src/acquisition/export/number.hpp"
#include "src/acquisition/export/writer.hpp"

namespace csv = zoviveve::csv;
using zoviveve::ExportError;

namespace {

// Collects everything written; can be told to fail from the n-th write on.
class StringSink : public csv::ByteWriter {
 public:
  std::string text;
  int fail_after = -1;  // writes allowed before failing; -1: never fail
  int writes = 0;
  bool flushed = false;
  bool write(std::string_view bytes) override {
    // A failed write is not counted and appends nothing, so fail_after 0 rejects the very first
    // write.
    if (fail_after >= 0 && writes >= fail_after) {
      error_ = "disk full";
      return false;
    }
    ++writes;
    text.append(bytes);
    return true;
  }
  bool flush() override {
    flushed = true;
    return true;
  }
  const std::string& error() const override { return error_; }

 private:
  std::string error_;
};

using Lists16 = std::vector<std::vector<std::uint16_t>>;
using ListsF = std::vector<std::vector<float>>;
using Lists32 = std::vector<std::vector<std::uint32_t>>;

// Nested per-channel lists stored flat, as the event records keep them.
template <class T>
struct Flat {
  std::vector<T> values;
  std::vector<std::size_t> offsets;
  // A default Flat holds no lists at all, unlike one holding an empty list; the missing-list cases
  // below depend on this difference.
  Flat() : offsets{0} {}
  Flat(std::initializer_list<std::vector<T>> lists) : Flat(std::vector<std::vector<T>>(lists)) {}
  explicit Flat(const std::vector<std::vector<T>>& lists) : offsets{0} {
    for (const auto& l : lists) {
      values.insert(values.end(), l.begin(), l.end());
      offsets.push_back(values.size());
    }
  }
  zoviveve::ListsView<const T> view() const { return {values, offsets}; }
};

// Per channel: sample values, one window label per window, one time per sample and one timing
// value per window.
struct Event {
  Flat<float> data;
  Flat<std::uint16_t> labels;
  Flat<std::uint16_t> time;
  Flat<std::uint32_t> timing;
  csv::EventView view() const { return {data.view(), labels.view(), time.view(), timing.view()}; }
};

// Fails the calling test if export_events reports an error or leaves the sink unflushed, and
// returns the text written.
std::string export_text(const std::vector<Event>& events, std::uint64_t samples, bool timing) {
  std::vector<csv::EventView> views;
  for (const auto& e : events) views.push_back(e.view());
  StringSink sink;
  auto r = csv::export_events(views, sink, samples, timing);
  EXPECT_TRUE(r.has_value());
  EXPECT_TRUE(sink.flushed);
  return sink.text;
}

}  // namespace

TEST(Number, ShortestPositionalText) {
  struct Case {
    float value;
    const char* text;
  };
  // No expected text uses an exponent: 1e20 and the largest float are written out in full, and
  // digits past the shortest ones that read back to the same float become zeros, so 123456789
  // gives 123456790. 16777217 has no float of its own and is cast to 16777216. NaN of either sign
  // gives an empty string, and infinities keep their sign.
  const Case cases[] = {
      {0.0f, "0"},
      {-0.0f, "-0"},
      {3.0f, "3"},
      {510.0f, "510"},
      {-7.0f, "-7"},
      {1.5f, "1.5"},
      {-2.25f, "-2.25"},
      {0.1f, "0.1"},
      {1e20f, "100000000000000000000"},
      {std::ldexp(1.0f, -23), "0.00000011920929"},
      {16777216.0f, "16777216"},
      {16777218.0f, "16777218"},
      {static_cast<float>(16777217u), "16777216"},
      {123456789.0f, "123456790"},
      {3.4028235e38f, "340282350000000000000000000000000000000"},
      {1e-45f, "0.000000000000000000000000000000000000000000001"},
      {0.3f, "0.3"},
      {100.25f, "100.25"},
      {-1234.5f, "-1234.5"},
      {std::numeric_limits<float>::infinity(), "inf"},
      {-std::numeric_limits<float>::infinity(), "-inf"},
      {std::numeric_limits<float>::quiet_NaN(), ""},
      {-std::numeric_limits<float>::quiet_NaN(), ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(csv::format_f32(c.value), c.text);
  }
}

TEST(Number, TextReadsBackAsTheSameFloat) {
  // A spread of bit patterns over the whole finite range, positive and negative.
  for (std::uint32_t bits = 1; bits < 0x7f800000u; bits += 0x000f4243u) {
    // 0x7f800000 is the bit pattern of positive infinity, so the loop visits about 2100 finite,
    // nonzero magnitudes, each with both signs.
    for (std::uint32_t sign : {0u, 0x80000000u}) {
      const float v = std::bit_cast<float>(bits | sign);
      const std::string text = csv::format_f32(v);
      SCOPED_TRACE(text);
      ASSERT_EQ(text.find_first_of("eE"), std::string::npos);
      EXPECT_EQ(std::strtof(text.c_str(), nullptr), v);
    }
  }
}

TEST(Writer, QuotesOnlyWhenNeededAndEndsRecordsWithLineFeed) {
  StringSink sink;
  csv::Writer w(sink);
  // Fields holding a comma, quote or line feed are quoted, with inner quotes doubled; empty() adds
  // an empty field, seen as a trailing comma.
  w.field("plain");
  w.field("a,b");
  w.field("say \"hi\"");
  ASSERT_TRUE(w.end_record());
  w.field("x");
  w.field("line\nbreak");
  w.empty();
  ASSERT_TRUE(w.end_record());
  ASSERT_TRUE(w.flush());
  EXPECT_EQ(sink.text, "plain,\"a,b\",\"say \"\"hi\"\"\"\nx,\"line\nbreak\",\n");
}

TEST(Writer, RefusesARecordOfAnotherWidth) {
  StringSink sink;
  csv::Writer w(sink);
  w.field("a");
  w.field("b");
  ASSERT_TRUE(w.end_record());
  w.field("c");
  // The first record fixes the width at two fields, so the one-field record is rejected and never
  // reaches the sink.
  EXPECT_FALSE(w.end_record());
  EXPECT_EQ(w.error(), "found record with 1 fields, but the previous record has 2 fields");
  ASSERT_TRUE(w.flush());
  EXPECT_EQ(sink.text, "a,b\n");
}

TEST(Export, WorkedExampleOneChannelTwoWindows) {
  // With two samples per window, labels 5 and 6 each cover two of the four data and time values,
  // giving one record per sample that repeats its window label.
  Event e{{{1.5f, 2.0f, 3.0f, 4.5f}}, {{5, 6}}, {{0, 1, 2, 3}}, {}};
  EXPECT_EQ(export_text({e}, 2, false),
            "acq_num,evt_num,windnum_ch0,data_ch0,time_ch0\n"
            "0,0,5,1.5,0\n"
            "0,0,5,2,1\n"
            "0,0,6,3,2\n"
            "0,0,6,4.5,3\n");
}

TEST(Export, ChannelsWithoutValuesInARecordAreEmptyFields) {
  // Channel 1 has no data and gets no columns; the windows are merged as 5 then 6, and in each
  // record the channel lacking that window leaves its three fields empty.
  Event e{{{1, 2}, {}, {3, 4}}, {{5}, {}, {6}}, {{0, 1}, {}, {0, 1}}, {}};
  EXPECT_EQ(export_text({e}, 2, false),
            "acq_num,evt_num,windnum_ch0,data_ch0,time_ch0,windnum_ch2,data_ch2,time_ch2\n"
            "0,0,5,1,0,,,\n"
            "0,0,5,2,1,,,\n"
            "0,0,,,,6,3,0\n"
            "0,0,,,,6,4,1\n");
}

TEST(Export, TimingColumnsRoundThroughFloat) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  // The one timing value is printed through float as 16777216 on both records of its window; -0
  // keeps its sign and NaN data becomes an empty field.
  Event e{{{-0.0f, nan}}, {{3}}, {{0, 1}}, {{16777217u}}};
  EXPECT_EQ(export_text({e}, 2, true),
            "acq_num,evt_num,windnum_ch0,data_ch0,time_ch0,timing_ch0\n"
            "0,0,3,-0,0,16777216\n"
            "0,0,3,,1,16777216\n");
}

TEST(Export, EventNumbersCountEveryEventAndLabelsOnlyChannelsAreNotListed) {
  Event a{{{7}}, {{1}, {2}}, {{0}}, {}};  // channel 1 has labels but no data
  Event empty{Flat<float>(ListsF(2)),
              Flat<std::uint16_t>(Lists16(2)),
              Flat<std::uint16_t>(Lists16(2)),
              {}};  // yields no records but takes number 1
  Event b{{{8}}, {{4}}, {{0}}, {}};
  // Channel 1's label 2 adds a record for window 2 where channel 0, the only one listed, is empty;
  // the empty event writes nothing but uses number 1, so b is event 2.
  EXPECT_EQ(export_text({a, empty, b}, 1, false),
            "acq_num,evt_num,windnum_ch0,data_ch0,time_ch0\n"
            "0,0,1,7,0\n"
            "0,0,,,\n"
            "0,2,4,8,0\n");
}

TEST(Export, NoEventsWritesOnlyTheHeader) {
  // With no events there are no channel columns, so only the two fixed columns appear even with
  // timing on.
  EXPECT_EQ(export_text({}, 4, true), "acq_num,evt_num\n");
}

TEST(Export, EventsWhoseListsDoNotLineUpAreLeftOut) {
  struct Case {
    const char* name;
    Event event;
    bool timing;
  };
  const Case cases[] = {
      {"data shorter than labels x samples", {{{1, 2, 3}}, {{0, 1}}, {{0, 1, 2}}, {}}, false},
      {"data longer than labels x samples",
       {{{1, 2, 3, 4, 5}}, {{0, 1}}, {{0, 1, 2, 3, 4}}, {}},
       false},
      {"time shorter than data", {{{1, 2, 3, 4}}, {{0, 1}}, {{0, 1}}, {}}, false},
      {"data without labels", {{{1, 2}}, {{}}, {{0, 1}}, {}}, false},
      {"missing label list", {{{1, 2}}, {}, {{0, 1}}, {}}, false},
      {"missing time list", {{{1, 2}}, {{0}}, {}, {}}, false},
      {"missing timing list", {{{1, 2}}, {{0}}, {{0, 1}}, {}}, true},
      {"timing shorter than labels", {{{1, 2, 3, 4}}, {{0, 1}}, {{0, 1, 2, 3}}, {{9}}}, true},
      // channel 1's window 1 comes after 0 in the merged list but its block
      // of two windows would run past the last row
      {"block past the end",
       {{{1, 2}, {3, 4, 5, 6}}, {{0}, {0, 0}}, {{0, 1}, {0, 1, 2, 3}}, {}},
       false},
  };
  // The good event follows each bad one; with one window of two samples it writes two records,
  // which must carry number 1.
  Event good{{{9, 9}, {9, 9}}, {{0}, {0}}, {{0, 1}, {0, 1}}, {{1}, {1}}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<csv::EventView> views{c.event.view(), good.view()};
    StringSink sink;
    ASSERT_TRUE(csv::export_events(views, sink, 2, c.timing).has_value());
    // The bad event writes nothing; the next one still gets number 1.
    std::istringstream lines(sink.text);
    std::string header, line;
    std::getline(lines, header);
    std::vector<std::string> rows;
    while (std::getline(lines, line)) rows.push_back(line);
    ASSERT_EQ(rows.size(), 2u) << sink.text;
    for (const auto& r : rows) EXPECT_EQ(r.rfind("0,1,", 0), 0u) << r;
  }
}

TEST(Export, WriteFailureIsCsvError) {
  Event e{{{1, 2}}, {{0}}, {{0, 1}}, {}};
  std::vector<csv::EventView> views{e.view()};
  StringSink sink;
  // With no writes allowed, the first write fails, and the sink's message comes back through
  // csv_error.
  sink.fail_after = 0;
  auto r = csv::export_events(views, sink, 2, false);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), ExportError::Kind::CsvError);
  EXPECT_EQ(r.error().message(), "error occurred while exporting as csv");
  EXPECT_EQ(r.error().csv_error(), "disk full");
}

TEST(MergeWindowLabels, OrdersWindowsAcrossChannels) {
  struct Case {
    Lists16 labels;
    std::vector<std::uint16_t> merged;
  };
  // Empty channels are skipped, a label repeated within one channel appears once, and the order
  // runs across the wrap from 511 to 0.
  const Case cases[] = {
      {{{510, 511, 0}, {511, 0, 1}}, {510, 511, 0, 1}},
      {{{0, 1, 2}, {511, 0, 1}}, {511, 0, 1, 2}},
      {{{509, 510, 511}, {510, 511, 0}}, {509, 510, 511, 0}},
      {{{511, 0}, {0}}, {0, 511, 0}},
      {{{}, {3, 4}, {}, {3, 4}}, {3, 4}},
      {{{5, 6}, {}, {6, 7}}, {5, 6, 7}},
      {{{}, {}}, {}},
      {{}, {}},
      {{{7, 7}}, {7}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.labels));
    EXPECT_EQ(csv::merge_window_labels(Flat<std::uint16_t>(c.labels).view()), c.merged);
  }
}

TEST(FileWriter, ReplacesAnExistingFileAndReportsOpenFailures) {
  namespace fs = std::filesystem;
  // The process id keeps separate runs out of each other's directory, and remove_all clears
  // leftovers from an earlier run.
  fs::path dir = fs::temp_directory_path() / ("zz-export-" + std::to_string(::getpid()));
  fs::remove_all(dir);
  fs::create_directories(dir);
  fs::path file = dir / "out.csv";
  { std::ofstream(file) << std::string(20000, 'x'); }
  {
    // The old 20000-byte file is longer than all later output, so the exact content check below
    // also shows that create truncates it.
    auto w = csv::FileWriter::create(file);
    ASSERT_TRUE(w.has_value());
    std::string big(7000, 'a');
    ASSERT_TRUE(w->write("head\n"));
    ASSERT_TRUE(w->write(big));
    ASSERT_TRUE(w->write("mid\n"));
    // Moved with bytes still buffered: the new writer owns the file and the
    // buffer, and flushes them when it goes; the moved-from one does nothing.
    csv::FileWriter moved(std::move(*w));
    ASSERT_TRUE(moved.write("tail\n"));
  }
  std::ifstream in(file);
  std::string content((std::istreambuf_iterator<char>(in)), {});
  EXPECT_EQ(content, "head\n" + std::string(7000, 'a') + "mid\ntail\n");
  // Creating inside a missing directory, or at a path that is a directory, fails instead of giving
  // a writer.
  EXPECT_FALSE(csv::FileWriter::create(dir / "missing" / "x.csv").has_value());
  EXPECT_FALSE(csv::FileWriter::create(dir).has_value());
  fs::remove_all(dir);
}

// A file whose writes fail (no space left): the failure is reported by the
// write that reaches the file, or by the flush, never dropped.
TEST(FileWriter, ReportsFailedWrites) {
  if (!std::filesystem::exists("/dev/full")) GTEST_SKIP() << "no /dev/full";
  struct Case {
    const char* name;
    std::size_t bytes;  // below or above the buffer
  };
  for (const auto& c : {Case{"buffered until the flush", 10},
                        Case{"written through", csv::FileWriter::kBufferSize + 1}}) {
    SCOPED_TRACE(c.name);
    // Writes to /dev/full fail with ENOSPC: ten bytes stay buffered, so the write succeeds and the
    // flush fails, while kBufferSize + 1 bytes reach the file at once and the write itself fails.
    auto w = csv::FileWriter::create("/dev/full");
    ASSERT_TRUE(w.has_value());
    const bool written = w->write(std::string(c.bytes, 'x'));
    const bool flushed = written && w->flush();
    EXPECT_FALSE(flushed);
    EXPECT_EQ(written, c.bytes < csv::FileWriter::kBufferSize);
    EXPECT_EQ(w->error(), std::strerror(ENOSPC));
  }
}
