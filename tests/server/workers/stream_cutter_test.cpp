#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <random>
#include <string>

#include "src/server/workers/stream_cutter.hpp"

using namespace zodazive_zu::workers::packager;

namespace {

Bytes operator+(Bytes a, const Bytes& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}
Bytes fill(std::size_t n, std::uint8_t v = 0) { return Bytes(n, v); }

const Bytes EVENT_WORD{0xFA, 0xCE, 0xFE, 0xED};
const Bytes ANSWER_WORD{0x0A, 0x0B};
PackagerConfig default_config() { return {"vantorv3", EVENT_WORD, ANSWER_WORD}; }

// The cutting rule position by position, as plainly as it can be written.
Packages reference_cut(const Bytes& buf, const PackagerConfig& c, std::size_t scan_start) {
  const std::size_t E = c.event_stop_word.size(), A = c.answer_stop_word.size();
  auto lies_at = [&](std::size_t i, const Bytes& w) {
    return i + w.size() <= buf.size() && std::equal(w.begin(), w.end(), buf.begin() + i);
  };
  Packages out;
  std::size_t cut_end = 0;
  const std::size_t back = std::max(E, A);
  for (std::size_t i = scan_start > back ? scan_start - back : 0; i < buf.size(); ++i) {
    const std::size_t measure = i + A - std::min(cut_end, i);
    if (measure > 16) {
      if (lies_at(i, c.event_stop_word) && i + E >= cut_end) {
        out.events.emplace_back(buf.begin() + cut_end, buf.begin() + i + E);
        cut_end = i + E;
      }
    } else if (lies_at(i, c.answer_stop_word) && i + A >= cut_end) {
      out.answers.emplace_back(buf.begin() + cut_end, buf.begin() + i + A);
      cut_end = i + A;
    }
  }
  out.consumed = cut_end;
  return out;
}

std::string show(const std::vector<Bytes>& packages) {
  std::string s;
  for (const auto& p : packages) s += std::to_string(p.size()) + " ";
  return s;
}

}  // namespace

TEST(Cutter, CutsAtStopWordsByTheSixteenByteMeasure) {
  const Bytes answer = Bytes{0xAD, 0x00, 0x00, 0x01, 0x00, 0x00} + ANSWER_WORD;
  const Bytes event = fill(22, 0x11) + EVENT_WORD;
  const Bytes six_word{1, 2, 3, 4, 5, 6};
  struct Case {
    const char* name;
    PackagerConfig config;
    Bytes input;
    std::vector<Bytes> answers;
    std::vector<Bytes> events;
    std::size_t consumed;
  };
  const Case cases[] = {
      {"answer then event", default_config(), answer + event, {answer}, {event}, 34},
      {"event stop word too close to the start is data",
       default_config(),
       fill(4) + EVENT_WORD + fill(20) + EVENT_WORD,
       {},
       {fill(4) + EVENT_WORD + fill(20) + EVENT_WORD},
       32},
      {"answer measure 22 is no cut", default_config(), fill(20) + ANSWER_WORD, {}, {}, 0},
      {"answer of 16 bytes",
       default_config(),
       fill(14) + ANSWER_WORD,
       {fill(14) + ANSWER_WORD},
       {},
       16},
      {"answer of 17 bytes is no cut", default_config(), fill(15) + ANSWER_WORD, {}, {}, 0},
      {"event stop word inside an answer is data",
       default_config(),
       fill(2) + EVENT_WORD + fill(2) + ANSWER_WORD,
       {fill(2) + EVENT_WORD + fill(2) + ANSWER_WORD},
       {},
       10},
      {"event judged with the answer word's length: measure 15",
       {"m", six_word, {0x0A}},
       fill(14) + six_word,
       {},
       {},
       0},
      {"event judged with the answer word's length: measure 17",
       {"m", six_word, {0x0A}},
       fill(16) + six_word,
       {},
       {fill(16) + six_word},
       22},
      {"empty event stop word",
       {"m", {}, {0x0A}},
       fill(40, 0x55),
       {},
       {fill(16, 0x55), fill(16, 0x55)},
       32},
      {"answer word at the end of the event word gives an empty answer",
       {"m", EVENT_WORD, {0xFE, 0xED}},
       fill(20, 0x11) + EVENT_WORD + fill(20, 0x22) + EVENT_WORD,
       {Bytes{}, Bytes{}},
       {fill(20, 0x11) + EVENT_WORD, fill(20, 0x22) + EVENT_WORD},
       48},
      // The answer word CE FE lies inside the event word just cut: it would end
      // before the event's end, so it is data and nothing runs backwards.
      {"answer word inside the event word is no cut",
       {"m", EVENT_WORD, {0xCE, 0xFE}},
       fill(20, 0x11) + EVENT_WORD + fill(3, 0x22),
       {},
       {fill(20, 0x11) + EVENT_WORD},
       24},
      {"empty buffer", default_config(), {}, {}, {}, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Packages p = packages(c.input, c.config, 0);
    EXPECT_EQ(p.answers, c.answers);
    EXPECT_EQ(p.events, c.events);
    EXPECT_EQ(p.consumed, c.consumed);
  }
}

TEST(Cutter, StopWordSplitAcrossArrivalsIsFound) {
  const Bytes answer = Bytes{0xAD, 0x00, 0x00, 0x01, 0x00, 0x00} + ANSWER_WORD;
  const Bytes event = fill(22, 0x11) + EVENT_WORD;
  const Bytes stream = answer + event;
  StreamCutter cutter(default_config(), 1 << 20);
  std::size_t dropped = 0;

  cutter.append(std::span(stream).subspan(0, 5));
  Packages p = cutter.cut(dropped);
  EXPECT_TRUE(p.answers.empty());
  EXPECT_TRUE(p.events.empty());

  cutter.append(std::span(stream).subspan(5, 27));
  p = cutter.cut(dropped);
  EXPECT_EQ(p.answers, std::vector<Bytes>{answer});
  EXPECT_TRUE(p.events.empty());

  cutter.append(std::span(stream).subspan(32, 2));
  p = cutter.cut(dropped);
  EXPECT_TRUE(p.answers.empty());
  EXPECT_EQ(p.events, std::vector<Bytes>{event});
  EXPECT_TRUE(cutter.empty());
  EXPECT_EQ(dropped, 0u);
}

// Random streams of answers and events with filler bytes that may hold partial
// stop words, fed in random pieces: the packages in order plus what is left in
// the buffer give back the input, and the cut is the same as on the whole
// stream at once.
TEST(Cutter, RandomChunkingsLoseNothingAndCutAsTheWholeStream) {
  std::mt19937 rng(12345);
  const PackagerConfig config = default_config();
  for (int round = 0; round < 200; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    Bytes stream;
    const int n_packages = std::uniform_int_distribution<>(0, 30)(rng);
    for (int k = 0; k < n_packages; ++k) {
      const bool is_answer = rng() % 3 == 0;
      const std::size_t len = is_answer ? rng() % 15 : 13 + rng() % 200;
      for (std::size_t b = 0; b < len; ++b) {
        // Bytes of the stop words' alphabet make near-misses likely.
        static const std::uint8_t alphabet[] = {0x00, 0xFA, 0xCE, 0xFE, 0x0A, 0x11};
        stream.push_back(alphabet[rng() % 6]);
      }
      const Bytes& word = is_answer ? ANSWER_WORD : EVENT_WORD;
      stream.insert(stream.end(), word.begin(), word.end());
    }
    for (int b = rng() % 40; b > 0; --b) stream.push_back(static_cast<std::uint8_t>(rng()));

    const Packages whole = packages(stream, config, 0);

    StreamCutter cutter(config, 1 << 20);
    std::vector<Bytes> answers, events;
    std::size_t pos = 0;
    while (pos < stream.size()) {
      const std::size_t len = std::min<std::size_t>(1 + rng() % 64, stream.size() - pos);
      cutter.append(std::span(stream).subspan(pos, len));
      pos += len;
      std::size_t dropped = 0;
      Packages p = cutter.cut(dropped);
      ASSERT_EQ(dropped, 0u);
      for (auto& a : p.answers) answers.push_back(std::move(a));
      for (auto& e : p.events) events.push_back(std::move(e));
    }
    EXPECT_EQ(answers, whole.answers);
    EXPECT_EQ(events, whole.events);

    // The batch cut hands the same events over in the buffer itself, here
    // with buffers given back and reused as the packager does.
    StreamCutter batching(config, 1 << 20);
    std::vector<Bytes> batch_answers, batch_events;
    Bytes spare;
    for (std::size_t at = 0; at < stream.size();) {
      const std::size_t len = std::min<std::size_t>(1 + rng() % 64, stream.size() - at);
      batching.append(std::span(stream).subspan(at, len));
      at += len;
      std::size_t dropped = 0;
      zodazive_zu::workers::EventBatch batch =
          batching.cut_events(batch_answers, dropped, std::move(spare));
      ASSERT_EQ(dropped, 0u);
      for (std::size_t i = 0; i < batch.size(); ++i) {
        batch_events.emplace_back(batch[i].begin(), batch[i].end());
      }
      spare = std::move(batch).release();
    }
    EXPECT_EQ(batch_answers, whole.answers);
    EXPECT_EQ(batch_events, whole.events);
    const auto batch_left = batching.buffered();
    EXPECT_EQ(Bytes(batch_left.begin(), batch_left.end()),
              Bytes(stream.begin() + whole.consumed, stream.end()));

    // Lay the packages back down in stream order (each list is in order; at
    // every point the next package is the one that continues the stream),
    // then the bytes still in the buffer: that is the input.
    Bytes rebuilt;
    std::size_t ai = 0, ei = 0;
    auto continues = [&](const Bytes& p) {
      return rebuilt.size() + p.size() <= stream.size() &&
             std::equal(p.begin(), p.end(), stream.begin() + rebuilt.size());
    };
    while (ai < answers.size() || ei < events.size()) {
      const bool a_ok = ai < answers.size() && continues(answers[ai]);
      const bool e_ok = ei < events.size() && continues(events[ei]);
      ASSERT_TRUE(a_ok || e_ok) << "packages do not continue the stream at " << rebuilt.size();
      const bool take_answer = a_ok && (!e_ok || answers[ai].size() <= events[ei].size());
      const Bytes& next = take_answer ? answers[ai++] : events[ei++];
      rebuilt.insert(rebuilt.end(), next.begin(), next.end());
    }
    EXPECT_EQ(rebuilt.size(), whole.consumed);
    EXPECT_EQ(cutter.size(), stream.size() - rebuilt.size());
    const auto left = cutter.buffered();
    EXPECT_EQ(rebuilt + Bytes(left.begin(), left.end()), stream);
  }
}

// A large message is cut where it lies (cut_message), a small one joins the
// buffer as before: mixed in any order, with packages shorter or longer than
// the messages, the events and answers are those of the whole stream, in
// order, and what stays buffered is the stream's uncut end.
TEST(Cutter, MessagesCutWhereTheyLieCutAsTheWholeStream) {
  struct Case {
    const char* name;
    std::size_t min_event, max_event;      // event package lengths
    std::size_t min_message, max_message;  // message lengths
    std::size_t small;                     // messages shorter than this are appended
  };
  const Case cases[] = {
      {"events shorter than the messages", 13, 200, 1, 30000, 0},
      {"events longer than the messages", 3000, 20000, 100, 6000, 0},
      {"events across a few messages", 500, 15000, 1000, 20000, 0},
      {"small messages appended between large ones", 13, 2000, 1, 20000, 5000},
  };
  std::mt19937 rng(4242);
  const PackagerConfig config = default_config();
  auto between = [&](std::size_t lo, std::size_t hi) { return lo + rng() % (hi - lo + 1); };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    for (int round = 0; round < 30; ++round) {
      SCOPED_TRACE("round " + std::to_string(round));
      Bytes stream;
      for (int k = std::uniform_int_distribution<>(0, 400)(rng); k > 0; --k) {
        const bool is_answer = rng() % 4 == 0;
        const std::size_t len = is_answer ? rng() % 15 : between(c.min_event, c.max_event);
        static const std::uint8_t alphabet[] = {0x00, 0xFA, 0xCE, 0xFE, 0x0A, 0x11};
        for (std::size_t b = 0; b < len; ++b) stream.push_back(alphabet[rng() % 6]);
        const Bytes& word = is_answer ? ANSWER_WORD : EVENT_WORD;
        stream.insert(stream.end(), word.begin(), word.end());
      }
      for (int b = rng() % 40; b > 0; --b) stream.push_back(static_cast<std::uint8_t>(rng()));
      const Packages whole = packages(stream, config, 0);

      StreamCutter cutter(config, 1 << 24);
      std::vector<Bytes> answers, events;
      Bytes spare;
      auto take = [&](std::vector<zodazive_zu::workers::EventBatch>& batches) {
        for (auto& batch : batches) {
          for (std::size_t i = 0; i < batch.size(); ++i)
            events.emplace_back(batch[i].begin(), batch[i].end());
          spare = std::move(batch).release();  // reused, old bytes and all
        }
        batches.clear();
      };
      std::vector<zodazive_zu::workers::EventBatch> batches;
      std::size_t dropped = 0;
      for (std::size_t at = 0; at < stream.size();) {
        const std::size_t len = std::min(between(c.min_message, c.max_message), stream.size() - at);
        Bytes message(stream.begin() + at, stream.begin() + at + len);
        at += len;
        if (len < c.small) {
          cutter.append(message);
          continue;
        }
        if (!cutter.scanned())
          batches.push_back(cutter.cut_events(answers, dropped, std::move(spare)));
        ASSERT_EQ(dropped, 0u);
        (void)cutter.cut_message(std::move(message), answers, batches, dropped, std::move(spare));
        ASSERT_EQ(dropped, 0u);
        take(batches);
      }
      batches.push_back(cutter.cut_events(answers, dropped, std::move(spare)));
      take(batches);
      EXPECT_EQ(answers, whole.answers);
      EXPECT_EQ(events, whole.events);
      const auto left = cutter.buffered();
      EXPECT_EQ(Bytes(left.begin(), left.end()),
                Bytes(stream.begin() + whole.consumed, stream.end()));
    }
  }
}

TEST(Cutter, MatchesThePlainRuleOnArbitraryStopWords) {
  std::mt19937 rng(777);
  auto word = [&](std::size_t max_len) {
    Bytes w(rng() % (max_len + 1));
    for (auto& b : w) b = static_cast<std::uint8_t>(rng() % 3);
    return w;
  };
  for (int round = 0; round < 3000; ++round) {
    const PackagerConfig config{"m", word(20), word(20)};
    Bytes buf(rng() % 300);
    for (auto& b : buf) b = static_cast<std::uint8_t>(rng() % 3);
    const std::size_t scan_start = buf.empty() ? 0 : rng() % (buf.size() + 1);
    SCOPED_TRACE(config.debug() + " size " + std::to_string(buf.size()) + " scan start " +
                 std::to_string(scan_start));
    const Packages fast = packages(buf, config, scan_start);
    const Packages plain = reference_cut(buf, config, scan_start);
    ASSERT_EQ(fast.events, plain.events) << show(fast.events) << "| " << show(plain.events);
    ASSERT_EQ(fast.answers, plain.answers);
    ASSERT_EQ(fast.consumed, plain.consumed);
    std::size_t total = 0;
    for (const auto& p : fast.answers) total += p.size();
    for (const auto& p : fast.events) total += p.size();
    ASSERT_EQ(total, fast.consumed);
  }
}

TEST(StreamCutter, BufferBeyondCapacityDropsTheOldestBytes) {
  StreamCutter cutter(default_config(), 64);
  std::size_t dropped = 0;
  Bytes junk(100);
  for (std::size_t i = 0; i < junk.size(); ++i) junk[i] = static_cast<std::uint8_t>(0x20 + i);
  cutter.append(junk);
  Packages p = cutter.cut(dropped);
  EXPECT_TRUE(p.events.empty());
  EXPECT_EQ(dropped, 36u);
  EXPECT_EQ(cutter.size(), 64u);

  // The newest bytes are kept: an event ending now holds them.
  cutter.append(EVENT_WORD);
  p = cutter.cut(dropped);
  EXPECT_EQ(dropped, 0u);
  ASSERT_EQ(p.events.size(), 1u);
  EXPECT_EQ(p.events[0], Bytes(junk.begin() + 36, junk.end()) + EVENT_WORD);
}

// A stream without stop words is dropped as fast as it comes once the buffer
// is full. The bytes that stay are not moved to the front on every pass: over
// a long stream they move a few times per byte appended, whichever way the
// packager cuts (the Umbrix loop's cut, the default loop's cut of the buffer
// and its cut of a large message where it lies). What is kept is the newest
// bytes, and a package that ends afterwards holds them.
TEST(StreamCutter, DroppingTheOldestBytesDoesNotMoveTheRestEachPass) {
  using zodazive_zu::workers::EventBatch;
  struct Case {
    const char* name;
    // One pass over `message`: the packages' events, in order.
    std::function<std::vector<Bytes>(StreamCutter&, Bytes, std::size_t&)> pass;
  };
  auto events_of = [](std::vector<EventBatch>& batches) {
    std::vector<Bytes> out;
    for (auto& b : batches) {
      for (std::size_t i = 0; i < b.size(); ++i) out.emplace_back(b[i].begin(), b[i].end());
    }
    return out;
  };
  const Case cases[] = {
      {"cut",
       [](StreamCutter& c, Bytes m, std::size_t& dropped) {
         c.append(m);
         return c.cut(dropped).events;
       }},
      {"cut_events",
       [&](StreamCutter& c, Bytes m, std::size_t& dropped) {
         c.append(m);
         std::vector<Bytes> answers;
         std::vector<EventBatch> batches;
         batches.push_back(c.cut_events(answers, dropped));
         return events_of(batches);
       }},
      {"cut_message",
       [&](StreamCutter& c, Bytes m, std::size_t& dropped) {
         std::vector<Bytes> answers;
         std::vector<EventBatch> batches;
         (void)c.cut_message(std::move(m), answers, batches, dropped);
         return events_of(batches);
       }},
  };
  constexpr std::size_t kCapacity = 64 << 10;
  constexpr std::size_t kMessage = 512;
  constexpr std::size_t kPasses = 4000;  // 2 MB: 32 times the capacity
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    StreamCutter cutter(default_config(), kCapacity);
    Bytes last;  // the newest kCapacity bytes of the stream
    std::size_t moved = 0, total_dropped = 0;
    for (std::size_t pass = 0; pass < kPasses; ++pass) {
      Bytes message(kMessage);
      for (std::size_t i = 0; i < kMessage; ++i) {
        message[i] = static_cast<std::uint8_t>(0x20 + (pass * 7 + i) % 0x80);
      }
      last.insert(last.end(), message.begin(), message.end());
      if (last.size() > kCapacity) last.erase(last.begin(), last.end() - kCapacity);
      const std::uint8_t* before = cutter.buffered().data();
      const std::size_t held = cutter.size();
      std::size_t dropped = 0;
      ASSERT_TRUE(c.pass(cutter, message, dropped).empty());
      total_dropped += dropped;
      // Unmoved, what was held and stays is where it was.
      if (held > dropped && cutter.buffered().data() != before + dropped) {
        moved += held - dropped;
      }
    }
    EXPECT_EQ(total_dropped, kPasses * kMessage - kCapacity);
    EXPECT_LE(moved, 5 * kPasses * kMessage)
        << "the bytes that stay moved " << moved / (kPasses * kMessage) << " times per byte";
    const auto held = cutter.buffered();
    ASSERT_EQ(Bytes(held.begin(), held.end()), last);

    // A package that ends now holds the newest bytes.
    std::size_t dropped = 0;
    const auto events = c.pass(cutter, EVENT_WORD, dropped);
    EXPECT_EQ(dropped, 0u);
    EXPECT_EQ(events, std::vector<Bytes>{last + EVENT_WORD});
    EXPECT_TRUE(cutter.empty());
  }
}

// Random streams through a small buffer, so that bytes are dropped and cut
// in every order: every way of cutting gives what the plain rule gives on a
// buffer that erases what leaves it (cut, then drop the oldest beyond the
// capacity, then scan on from the end).
TEST(StreamCutter, DropsAndCutsAsAPlainBufferWould) {
  using zodazive_zu::workers::EventBatch;
  std::mt19937 rng(99);
  const PackagerConfig config = default_config();
  for (int round = 0; round < 300; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    const std::size_t capacity = 16 + rng() % 3000;
    const int way = round % 3;  // cut, cut_events, cut_message
    StreamCutter cutter(config, capacity);
    Bytes plain;
    std::size_t plain_scan = 0;
    Bytes spare;
    for (int step = 0; step < 60; ++step) {
      Bytes message;
      const std::size_t len = 1 + rng() % 1500;
      static const std::uint8_t alphabet[] = {0x00, 0xFA, 0xCE, 0xFE, 0xED, 0x0A, 0x0B, 0x11};
      for (std::size_t b = 0; b < len; ++b) message.push_back(alphabet[rng() % 8]);
      // The plain buffer.
      plain.insert(plain.end(), message.begin(), message.end());
      const Packages want = packages(plain, config, plain_scan);
      plain.erase(plain.begin(), plain.begin() + static_cast<std::ptrdiff_t>(want.consumed));
      std::size_t want_dropped = 0;
      if (plain.size() > capacity) {
        want_dropped = plain.size() - capacity;
        plain.erase(plain.begin(), plain.begin() + static_cast<std::ptrdiff_t>(want_dropped));
      }
      plain_scan = plain.size();

      std::vector<Bytes> answers, events;
      std::size_t dropped = 0;
      if (way == 0) {
        cutter.append(message);
        Packages got = cutter.cut(dropped);
        answers = std::move(got.answers);
        events = std::move(got.events);
      } else {
        std::vector<EventBatch> batches;
        if (way == 1) {
          cutter.append(message);
          batches.push_back(cutter.cut_events(answers, dropped, std::move(spare)));
        } else {
          (void)cutter.cut_message(std::move(message), answers, batches, dropped, std::move(spare));
        }
        for (auto& b : batches) {
          for (std::size_t i = 0; i < b.size(); ++i) events.emplace_back(b[i].begin(), b[i].end());
          spare = std::move(b).release();
        }
      }
      ASSERT_EQ(answers, want.answers) << "step " << step;
      ASSERT_EQ(events, want.events) << "step " << step;
      ASSERT_EQ(dropped, want_dropped) << "step " << step;
      const auto held = cutter.buffered();
      ASSERT_EQ(Bytes(held.begin(), held.end()), plain) << "step " << step;
    }
  }
}

TEST(PackagerConfig, DebugText) {
  EXPECT_EQ((PackagerConfig{"divavir1_evora2", {0xFA, 0xCE}, {}}).debug(),
            "PackagerConfig { model: \"divavir1_evora2\", event_stop_word: [250, 206], "
            "answer_stop_word: [] }");
}
