#include <gtest/gtest.h>

#include "src/server/workers/umbrix.hpp"

using namespace zodazive_zu::workers::packager::umbrix;
using namespace std::chrono_literals;

namespace {

// A package carrying `number`; the high nibbles of bytes 3 and 4 and bytes
// 0-2 hold noise that must not count. `tag` tells packages apart.
Bytes package(std::uint16_t number, std::uint8_t tag, std::size_t length = 8) {
  Bytes p(length, tag);
  p[0] = 0xFF;
  p[3] = static_cast<std::uint8_t>(0xA0 | (number >> 12));
  p[4] = static_cast<std::uint8_t>(0x50 | ((number >> 8) & 0x0F));
  p[5] = static_cast<std::uint8_t>(number & 0xFF);
  return p;
}

Bytes join(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

const Clock::time_point T0{};

}  // namespace

TEST(Umbrix, EventNumberFromNibblesAndByteFive) {
  EXPECT_EQ(event_number(package(0x1234, 0)), 0x1234);
  EXPECT_EQ(event_number(package(65535, 0)), 65535);
  EXPECT_EQ(event_number(Bytes{0, 0, 0, 0xFF, 0xFF, 0x01}), 0xFF01);
  EXPECT_EQ(event_number(Bytes{0, 0, 0, 0, 0}), std::nullopt);
}

TEST(Umbrix, JoinsPackagesWithin1500OfTheFirstNumber) {
  struct Case {
    const char* name;
    std::vector<std::uint16_t> numbers;
    // For each package: the index of the first package of the event it
    // finished (-1: none).
    std::vector<int> finishes;
    std::size_t open_count;  // packages in the event left open
  };
  const Case cases[] = {
      {"10, 11, 1510 join; 1511 is more than 1500 from 10",
       {10, 11, 1510, 1511},
       {-1, -1, -1, 0},
       1},
      {"the reference is the first number, not the latest", {10, 1500, 2000}, {-1, -1, 0}, 1},
      {"no wrap-around: 65535 then 0", {65535, 0}, {-1, 0}, 1},
      {"going down counts too", {3000, 1500, 1499}, {-1, -1, 0}, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EventBuilder builder(T0);
    std::vector<Bytes> sent;
    std::size_t first_open = 0;
    for (std::size_t k = 0; k < c.numbers.size(); ++k) {
      auto finished = builder.add(package(c.numbers[k], static_cast<std::uint8_t>(k)));
      if (c.finishes[k] < 0) {
        EXPECT_FALSE(finished) << "package " << k;
        continue;
      }
      ASSERT_TRUE(finished) << "package " << k;
      Bytes expected;
      for (std::size_t m = c.finishes[k]; m < k; ++m) {
        auto p = package(c.numbers[m], static_cast<std::uint8_t>(m));
        expected.insert(expected.end(), p.begin(), p.end());
      }
      EXPECT_EQ(*finished, expected);
      first_open = k;
    }
    EXPECT_EQ(builder.data().size(), c.open_count * 8);
    EXPECT_EQ(builder.number(), c.numbers[first_open]);
  }
}

TEST(Umbrix, PackagesShorterThanSixBytesAreDropped) {
  EventBuilder builder(T0);
  EXPECT_FALSE(builder.add(Bytes{1, 2, 3, 4, 5}));
  EXPECT_TRUE(builder.data().empty());
  EXPECT_EQ(builder.number(), std::nullopt);
  const Bytes six = package(7, 0, 6);
  EXPECT_FALSE(builder.add(six));
  EXPECT_EQ(builder.data(), six);
}

TEST(Umbrix, QuietStreamFinishesTheOpenEvent) {
  struct Case {
    const char* name;
    Clock::duration gap;
    bool flushed;
  };
  const Case cases[] = {
      {"60 ms", 60ms, true},
      {"40 ms", 40ms, false},
      {"exactly 50 ms is not more", 50ms, false},
      {"50 ms and 1 ns", 50ms + 1ns, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Noticed when the next data arrive, before they are cut.
    {
      EventBuilder builder(T0);
      EXPECT_FALSE(builder.data_arrived(T0));
      builder.add(package(10, 1));
      builder.add(package(11, 2));
      auto out = builder.data_arrived(T0 + c.gap);
      EXPECT_EQ(out.has_value(), c.flushed);
      if (c.flushed) {
        EXPECT_EQ(*out, join({package(10, 1), package(11, 2)}));
        // The number was cleared: a far number now opens without finishing.
        EXPECT_FALSE(builder.add(package(9000, 3)));
        EXPECT_EQ(builder.number(), 9000);
      } else {
        EXPECT_EQ(builder.data().size(), 16u);
      }
    }
    // Noticed by the timer while no data arrive.
    {
      EventBuilder builder(T0);
      builder.data_arrived(T0);
      builder.add(package(10, 1));
      ASSERT_TRUE(builder.flush_deadline());
      EXPECT_GT(*builder.flush_deadline() - T0, 50ms);
      auto out = builder.quiet(T0 + c.gap);
      EXPECT_EQ(out.has_value(), c.flushed);
      if (c.flushed) {
        EXPECT_EQ(*out, package(10, 1));
        EXPECT_FALSE(builder.flush_deadline());
        EXPECT_EQ(builder.number(), std::nullopt);
      }
    }
  }
}

TEST(Umbrix, TimerDeadlineFollowsTheLastData) {
  EventBuilder builder(T0);
  EXPECT_FALSE(builder.flush_deadline());  // nothing open
  builder.data_arrived(T0 + 10ms);
  builder.add(package(1, 1));
  const auto deadline = *builder.flush_deadline();
  EXPECT_FALSE(builder.quiet(deadline - 1ns));
  builder.data_arrived(T0 + 30ms);  // more data push the deadline on
  EXPECT_EQ(*builder.flush_deadline() - deadline, 20ms);
  EXPECT_FALSE(builder.quiet(deadline));
  EXPECT_TRUE(builder.quiet(*builder.flush_deadline()));
}

// An open event that would pass the capacity is dropped whole with the rest of
// its packages, counted; what ends it (a far number, a quiet stream) starts the
// next event afresh, and an event up to the capacity is joined as before. A
// mark leaves the dropped event its number: the rest of it after the mark is
// dropped too, and a tail after the mark still goes out alone.
TEST(Umbrix, AnEventPastTheCapacityIsDroppedWholeAndCounted) {
  enum Then { FarNumber, Quiet, MarkThenRest, MarkThenTail };
  struct Case {
    const char* name;
    Then then;  // what follows the dropped event
  };
  const Case cases[] = {
      {"far number", FarNumber},
      {"quiet", Quiet},
      {"a mark, then the rest of the event", MarkThenRest},
      {"a mark, then a tail", MarkThenTail},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EventBuilder b(T0, 24);
    EXPECT_EQ(b.add(package(10, 1)), std::nullopt);
    EXPECT_EQ(b.add(package(11, 2)), std::nullopt);
    EXPECT_EQ(b.add(package(12, 3)), std::nullopt);  // 24 bytes: the capacity
    EXPECT_EQ(b.data(), join({package(10, 1), package(11, 2), package(12, 3)}));
    EXPECT_EQ(b.add(package(13, 4)), std::nullopt);  // past it
    EXPECT_EQ(b.add(package(14, 5)), std::nullopt);
    EXPECT_TRUE(b.data().empty());
    EXPECT_EQ(b.flush_deadline(), std::nullopt);
    EXPECT_EQ(b.take_dropped(), (std::pair<std::size_t, std::size_t>{1, 40}));
    std::size_t rest = 0;  // bytes of the dropped event after the mark
    switch (c.then) {
      case FarNumber:
        EXPECT_EQ(b.add(package(3000, 7)), std::nullopt);  // the dropped event is not sent
        break;
      case Quiet:
        EXPECT_EQ(b.data_arrived(T0 + 60ms), std::nullopt);
        EXPECT_EQ(b.add(package(15, 6)), std::nullopt);
        EXPECT_EQ(b.add(package(3000, 7)), package(15, 6));
        break;
      case MarkThenRest:
        EXPECT_EQ(b.mark(), std::nullopt);
        EXPECT_EQ(b.add(package(15, 6)), std::nullopt);
        EXPECT_TRUE(b.data().empty());
        rest = 8;
        EXPECT_EQ(b.add(package(3000, 7)), std::nullopt);
        break;
      case MarkThenTail:
        // The tail's bytes read a number far from the dropped event's and
        // near the next package's: it goes out alone all the same.
        EXPECT_EQ(b.mark(), std::nullopt);
        EXPECT_EQ(b.add(package(3001, 6, 7)), std::nullopt);
        EXPECT_EQ(b.add(package(3000, 7)), package(3001, 6, 7));
        break;
    }
    EXPECT_EQ(b.data(), package(3000, 7));
    EXPECT_EQ(b.number(), 3000);
    EXPECT_EQ(b.take_dropped(), (std::pair<std::size_t, std::size_t>{0, rest}));
  }
}

// After a mark (bytes lost, or a new board) the first package may be the end
// of a package whose head was lost: its bytes 3-5 are sample data, not an
// event number. It waits for the next package: shorter than that one, it is
// such an end and goes out alone, and the next package opens the event; not
// shorter, it opens the event and the next is judged against it. A quiet
// stream or another mark sends a waiting package as it sends any open event.
// Without a mark every package is joined by its number alone.
TEST(Umbrix, TheFirstPackageAfterAMarkWaitsForTheNext) {
  struct Step {
    enum { Add, Mark, Quiet } what;
    std::uint16_t number = 0;
    std::size_t length = 8;
  };
  const Step mark{Step::Mark}, quiet{Step::Quiet};
  auto add = [](std::uint16_t number, std::size_t length = 8) {
    return Step{Step::Add, number, length};
  };
  struct Case {
    const char* name;
    std::vector<Step> steps;
    // The events sent, each as the indices of its steps' packages, and
    // then the open event.
    std::vector<std::vector<std::size_t>> sent;
    std::vector<std::size_t> open;
  };
  const Case cases[] = {
      {"a short one whose number is near the next's",
       {mark, add(3001, 7), add(3000), add(3001), add(9000)},
       {{1}, {2, 3}},
       {4}},
      {"a short one whose number is far",
       {mark, add(9100, 7), add(3000), add(3001), add(9000)},
       {{1}, {2, 3}},
       {4}},
      {"a whole one opens the event", {mark, add(3000), add(3001), add(9000)}, {{1, 2}}, {3}},
      {"a longer one opens the event", {mark, add(3000, 9), add(3001), add(9000)}, {{1, 2}}, {3}},
      {"one too short to carry a number is passed over",
       {mark, add(3001, 5), add(3001, 7), add(3000)},
       {{2}},
       {3}},
      {"quiet sends it, and ends the wait",
       {mark, add(3001, 7), quiet, add(3000, 7), add(3001)},
       {{1}},
       {3, 4}},
      {"another mark sends it, and the wait begins again",
       {mark, add(3001, 7), mark, add(3002, 7), add(3000), add(3001)},
       {{1}, {3}},
       {4, 5}},
      {"a mark before any package", {mark, quiet, add(3001, 7), add(3000)}, {{2}}, {3}},
      {"without a mark a short one joins by its number", {add(3001, 7), add(3000)}, {}, {0, 1}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto package_of = [&](std::size_t k) {  // the package of step k
      const auto tag = static_cast<std::uint8_t>(k);
      const Step& s = c.steps[k];
      return s.length < MIN_PACKAGE_LENGTH ? Bytes(s.length, tag)
                                           : package(s.number, tag, s.length);
    };
    auto bytes_of = [&](const std::vector<std::size_t>& steps) {
      Bytes out;
      for (const std::size_t k : steps) {
        const Bytes p = package_of(k);
        out.insert(out.end(), p.begin(), p.end());
      }
      return out;
    };
    EventBuilder builder(T0);
    auto now = T0;
    std::vector<Bytes> sent;
    for (std::size_t k = 0; k < c.steps.size(); ++k) {
      const Step& s = c.steps[k];
      std::optional<Bytes> out;
      if (s.what == Step::Add) {
        out = builder.add(package_of(k));
      } else if (s.what == Step::Mark) {
        out = builder.mark();
      } else {
        now += 60ms;
        out = builder.data_arrived(now);
      }
      if (out) sent.push_back(std::move(*out));
    }
    std::vector<Bytes> expected;
    for (const auto& e : c.sent) expected.push_back(bytes_of(e));
    EXPECT_EQ(sent, expected);
    EXPECT_EQ(builder.data(), bytes_of(c.open));
  }
}

// After a mark the stream may begin with the last bytes of a stop word (of
// an event or of an answer) whose package the mark cut: the first package is
// then longer than the next by fewer bytes than that stop word and begins
// with that many of its last bytes. Those bytes are dropped, counted, and the
// rest opens the event by its own number. Bytes that may be whole are kept:
// any other head, a whole stop word, a head the next package does not
// measure (quiet, or no mark).
TEST(Umbrix, AStopWordsEndBeforeTheFirstPackageAfterAMarkIsDropped) {
  const Bytes stop_word{0xFA, 0xCE, 0xFE, 0xED}, answer_word{0x0A, 0x0B};
  const Bytes p3000 = package(3000, 1), p3001 = package(3001, 2);
  struct Case {
    const char* name;
    bool mark;
    Bytes head;  // before p3000
    bool quiet;  // the stream is quiet before p3001
    std::vector<Bytes> sent;
    Bytes open;
    std::size_t dropped;  // bytes of the head dropped
  };
  auto with_head = [&](const Bytes& head) { return join({head, p3000}); };
  const Bytes ed{0xED}, feed{0xFE, 0xED}, cefeed{0xCE, 0xFE, 0xED}, other{0xAB, 0xED};
  const Bytes b0b{0x0B};
  const Case cases[] = {
      {"one byte", true, ed, false, {}, join({p3000, p3001}), 1},
      {"two bytes", true, feed, false, {}, join({p3000, p3001}), 2},
      {"three bytes", true, cefeed, false, {}, join({p3000, p3001}), 3},
      {"the answer stop word's last byte", true, b0b, false, {}, join({p3000, p3001}), 1},
      {"a whole answer stop word", true, answer_word, false, {with_head(answer_word)}, p3001, 0},
      // Its bytes 3-5 read a number near 3001: kept, it joins by it.
      {"the answer's end without a mark", false, b0b, false, {}, join({with_head(b0b), p3001}), 0},
      // Its bytes 3-5 are not p3000's number: p3001 lies far from them.
      {"no stop word's end", true, other, false, {with_head(other)}, p3001, 0},
      {"a whole stop word", true, stop_word, false, {with_head(stop_word)}, p3001, 0},
      {"quiet before the next", true, cefeed, true, {with_head(cefeed)}, p3001, 0},
      {"without a mark", false, feed, false, {with_head(feed)}, p3001, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EventBuilder b(T0, 1 << 20, stop_word, answer_word);
    std::vector<Bytes> sent;
    if (c.mark) {
      EXPECT_EQ(b.mark(), std::nullopt);
    }
    EXPECT_EQ(b.add(with_head(c.head)), std::nullopt);
    if (c.quiet) {
      if (auto e = b.data_arrived(T0 + 60ms)) sent.push_back(std::move(*e));
    }
    if (auto e = b.add(p3001)) sent.push_back(std::move(*e));
    EXPECT_EQ(sent, c.sent);
    EXPECT_EQ(b.data(), c.open);
    EXPECT_EQ(b.take_lead_dropped(),
              (std::pair<std::size_t, std::size_t>{c.dropped > 0 ? 1 : 0, c.dropped}));
    EXPECT_EQ(b.take_lead_dropped(), (std::pair<std::size_t, std::size_t>{0, 0}));
  }
}
