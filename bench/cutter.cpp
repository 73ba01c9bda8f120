// Package cutter throughput.
//
// Cutter/Stream: a stream of 1 KiB events fed to the packager's buffer in
// 1484-byte pieces (the payload of one board datagram), every package cut and
// copied out. Memmem/Stream: a plain memmem scan for the event stop word over
// the same bytes, the limit of any cutter. Cutter/LargeEvent: one event of the
// given size fed the same way; its time should grow linearly with the size.
#include <benchmark/benchmark.h>

#include <string.h>
#include <cstring>
#include <random>

#include "src/server/workers/stream_cutter.hpp"

using namespace zodazive_zu::workers::packager;

namespace {

const Bytes EVENT_WORD{0xFA, 0xCE, 0xFE, 0xED};
const Bytes ANSWER_WORD{0x0A, 0x0B};
constexpr std::size_t PIECE = 1484;

Bytes make_stream(std::size_t event_size, std::size_t total) {
  std::mt19937 rng(1);
  Bytes s;
  s.reserve(total + event_size);
  while (s.size() < total) {
    for (std::size_t i = 0; i + EVENT_WORD.size() < event_size; ++i) {
      auto b = static_cast<std::uint8_t>(rng());
      s.push_back(b == 0x0A || b == 0xFA ? 0x55 : b);
    }
    s.insert(s.end(), EVENT_WORD.begin(), EVENT_WORD.end());
  }
  return s;
}

StreamCutter make_cutter() {
  return StreamCutter({"vantorv3", EVENT_WORD, ANSWER_WORD}, std::size_t{1} << 30);
}

std::size_t feed(StreamCutter& cutter, const Bytes& stream) {
  std::size_t events = 0;
  std::size_t dropped = 0;
  for (std::size_t pos = 0; pos < stream.size(); pos += PIECE) {
    const std::size_t len = std::min(PIECE, stream.size() - pos);
    cutter.append(std::span(stream).subspan(pos, len));
    Packages p = cutter.cut(dropped);
    events += p.events.size();
    benchmark::DoNotOptimize(p);
  }
  return events;
}

void cutter_stream(benchmark::State& state) {
  const Bytes stream = make_stream(1024, 32 << 20);
  StreamCutter cutter = make_cutter();
  for (auto _ : state) benchmark::DoNotOptimize(feed(cutter, stream));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * stream.size()));
}

void memmem_stream(benchmark::State& state) {
  const Bytes stream = make_stream(1024, 32 << 20);
  for (auto _ : state) {
    std::size_t hits = 0;
    const std::uint8_t* p = stream.data();
    const std::uint8_t* end = p + stream.size();
    while (p < end) {
      const void* hit = ::memmem(p, end - p, EVENT_WORD.data(), EVENT_WORD.size());
      if (hit == nullptr) break;
      ++hits;
      p = static_cast<const std::uint8_t*>(hit) + EVENT_WORD.size();
    }
    benchmark::DoNotOptimize(hits);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * stream.size()));
}

void cutter_large_event(benchmark::State& state) {
  // One cutter for all iterations, as in the packager loop: its buffer keeps
  // the room it grew to, so this measures the steady state per event.
  const Bytes stream = make_stream(static_cast<std::size_t>(state.range(0)), 1);
  StreamCutter cutter = make_cutter();
  for (auto _ : state) benchmark::DoNotOptimize(feed(cutter, stream));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * stream.size()));
}

}  // namespace

BENCHMARK(cutter_stream)->Name("Cutter/Stream")->Unit(benchmark::kMillisecond);
BENCHMARK(memmem_stream)->Name("Memmem/Stream")->Unit(benchmark::kMillisecond);
BENCHMARK(cutter_large_event)
    ->Name("Cutter/LargeEvent")
    ->Arg(1'000'000)
    ->Arg(10'000'000)
    ->Arg(100'000'000)
    ->Unit(benchmark::kMillisecond);
BENCHMARK_MAIN();
