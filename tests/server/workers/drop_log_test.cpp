#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "src/logging/log.hpp"

#include "src/server/workers/drop_log.hpp"
#include "tests/support/runtime.hpp"

using namespace zodazive_zu::workers;
using namespace std::chrono_literals;

namespace {

constexpr const char* TARGET = "zodazive_zu::workers::drop_log_test";

struct Logged {
  std::size_t lines = 0;
  std::size_t count = 0;
  std::size_t bytes = 0;
};

// What the captured lines with `message` add up to.
Logged logged(const logging::Capture& capture, const std::string& message) {
  Logged out;
  for (const auto& line : capture.lines()) {
    if (line.message != message) continue;
    ++out.lines;
    for (const auto& f : line.fields) {
      if (f.name == "count") out.count += std::stoull(f.value);
      if (f.name == "bytes") out.bytes += std::stoull(f.value);
    }
  }
  return out;
}

// Long enough that a test waiting for the full count cannot fail on a slow
// machine; the counts come within a period (and a little) of the last drop.
constexpr auto DEADLINE = std::chrono::milliseconds(20000);

}  // namespace

// A run of drops followed by no further drop (and no finish) reaches the log
// in full: the first drop at once, the rest once the period since that line
// has passed, in a line that carries the span of the drops.
TEST(DropLog, ARunOfDropsIsLoggedInFullWithoutAFurtherDrop) {
  struct Case {
    const char* name;
    std::chrono::milliseconds period;
    int drops;
    bool on_other_thread;
  };
  const Case cases[] = {
      {"short period", 200ms, 20, false},
      {"default period", 1000ms, 20, false},
      {"drops on a thread that ends", 200ms, 20, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string message = std::string("Dropped things: ") + c.name;
    logging::Capture capture(TARGET, logging::Level::Trace);
    logging::Span span(TARGET, logging::Level::Info, "dropping_loop");
    DropLog log(TARGET, logging::Level::Error, message, c.period);
    auto drop_all = [&] {
      for (int i = 0; i < c.drops; ++i) log.dropped(3, 30, &span);
    };
    if (c.on_other_thread) {
      std::thread(drop_all).join();
    } else {
      drop_all();
    }
    const std::size_t dropped = 3 * static_cast<std::size_t>(c.drops);
    EXPECT_EQ(log.total(), dropped);
    EXPECT_TRUE(test_support::eventually([&] { return logged(capture, message).count == dropped; },
                                         DEADLINE))
        << "logged " << logged(capture, message).count << " of " << dropped;
    const Logged l = logged(capture, message);
    EXPECT_EQ(l.bytes, 10 * dropped);
    for (const auto& line : capture.lines()) {
      EXPECT_EQ(line.level, logging::Level::Error);
      EXPECT_EQ(line.spans, std::vector<std::string>{"dropping_loop"});
    }
    // Nothing more to tell: the end adds no line.
    log.finish(&span);
    EXPECT_EQ(logged(capture, message).lines, l.lines);
  }
}

// However fast the drops come, lines are a period apart at least: a flood
// never floods the log, and the flood's count is all there once it stops.
TEST(DropLog, LinesAreAPeriodApartUnderAFlood) {
  const std::string message = "Dropped things in a flood";
  const auto period = 100ms;
  logging::Capture capture(TARGET, logging::Level::Error);
  DropLog log(TARGET, logging::Level::Error, message, period);
  const auto start = std::chrono::steady_clock::now();
  std::size_t dropped = 0;
  while (std::chrono::steady_clock::now() - start < 500ms) {
    log.dropped(1, 8);
    ++dropped;
  }
  ASSERT_TRUE(test_support::eventually([&] { return logged(capture, message).count == dropped; },
                                       DEADLINE));
  const auto elapsed = std::chrono::steady_clock::now() - start;
  const Logged l = logged(capture, message);
  EXPECT_EQ(l.bytes, 8 * dropped);
  EXPECT_GE(l.lines, 2u);
  EXPECT_LE(l.lines, 1 + static_cast<std::size_t>(elapsed / period));
}

// What is counted and not yet logged is logged at the end of the counter:
// by finish() at once, or by its destruction when nobody called finish().
TEST(DropLog, CountsNotYetLoggedAreLoggedAtTheEnd) {
  struct Case {
    const char* name;
    int drops;
    bool finish;
    std::size_t lines;  // the first drop's, and the rest's
  };
  const Case cases[] = {
      {"finish", 5, true, 2},
      {"destroyed", 5, false, 2},
      {"one drop, finished", 1, true, 1},
      {"no drop", 0, true, 0},
      {"no drop, destroyed", 0, false, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string message = std::string("Dropped things at the end: ") + c.name;
    logging::Capture capture(TARGET, logging::Level::Warn);
    {
      // A period no test outlives: only the end can log the rest.
      DropLog log(TARGET, logging::Level::Warn, message, std::chrono::hours(1));
      for (int i = 0; i < c.drops; ++i) log.dropped(2, 5);
      if (c.finish) {
        log.finish();
        EXPECT_EQ(logged(capture, message).count, 2u * c.drops);
      }
    }
    const Logged l = logged(capture, message);
    EXPECT_EQ(l.count, 2u * c.drops);
    EXPECT_EQ(l.bytes, 5u * c.drops);
    EXPECT_EQ(l.lines, c.lines);
  }
}

// A counter moved to another owner keeps its counts and its place among the
// counters whose runs are logged.
TEST(DropLog, AMovedCounterKeepsItsCounts) {
  const std::string message = "Dropped things, moved";
  logging::Capture capture(TARGET, logging::Level::Error);
  std::optional<DropLog> first(std::in_place, TARGET, logging::Level::Error, message, 100ms);
  first->dropped(1, 1);
  first->dropped(1, 1);
  DropLog moved(std::move(*first));
  first.reset();
  moved.dropped(1, 1);
  EXPECT_EQ(moved.total(), 3u);
  EXPECT_TRUE(
      test_support::eventually([&] { return logged(capture, message).count == 3; }, DEADLINE));
}

// Counters on several threads, made and dropped while others still wait for
// their line (the logging of the waiting ones starts and ends with them):
// every count reaches the log.
TEST(DropLog, CountersOnManyThreadsAreAllLogged) {
  const std::string message = "Dropped things on many threads";
  logging::Capture capture(TARGET, logging::Level::Warn);
  constexpr int THREADS = 4, ROUNDS = 20, DROPS = 50;
  std::atomic<std::size_t> dropped{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < THREADS; ++t) {
    threads.emplace_back([&, t] {
      for (int r = 0; r < ROUNDS; ++r) {
        DropLog log(TARGET, logging::Level::Warn, message, 1ms * (1 + t));
        for (int i = 0; i < DROPS; ++i) {
          log.dropped(1, 1);
          if (i % 10 == 0) std::this_thread::sleep_for(1ms);
        }
        dropped += DROPS;
        // Every other counter ends with counts waiting, without finish().
        if (r % 2 == 0) log.finish();
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(dropped.load(), std::size_t{THREADS * ROUNDS * DROPS});
  EXPECT_TRUE(test_support::eventually(
      [&] { return logged(capture, message).count == dropped.load(); }, DEADLINE))
      << "logged " << logged(capture, message).count << " of " << dropped.load();
  // A counter made afterwards is still logged without a further drop.
  const std::string later = "Dropped things after the others";
  DropLog log(TARGET, logging::Level::Warn, later, 50ms);
  for (int i = 0; i < 10; ++i) log.dropped(1, 1);
  EXPECT_TRUE(
      test_support::eventually([&] { return logged(capture, later).count == 10; }, DEADLINE));
}
