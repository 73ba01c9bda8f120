// Parsing speed of Vantorv3 and Pelicv3 events of about 4 KiB (4 channels x 8
// windows x 64 samples, default settings), against a memcpy of the same bytes.
//
// Counters: items_per_second = events/s, bytes_per_second = input bytes/s,
// x_memcpy = time per parse / time per memcpy of the event's bytes, measured
// in the same process just before (1.0 would be copying speed).
//
// Variants per family:
//   settings  parse_into(bytes, ParamsCache, reused record)  the loop of an exporter
//   params    parse_into(bytes, Params, reused record)       settings read from YAML each event
//   fresh     parse_into<E>(bytes, Params)                   a new record per event
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <vector>

#include "src/acquisition/parsing/pelicv3.hpp"
#include "src/acquisition/parsing/vantorv3.hpp"

namespace {

using namespace zoviveve;
using namespace zoviveve::parsing;

constexpr std::uint16_t kChannels = 4, kWindows = 8, kSamples = 64;

std::vector<std::uint8_t> to_bytes(const std::vector<std::uint16_t>& words) {
  std::vector<std::uint8_t> out;
  for (auto w : words) {
    out.push_back(static_cast<std::uint8_t>(w >> 8));
    out.push_back(static_cast<std::uint8_t>(w));
  }
  return out;
}

std::uint16_t sample(unsigned i) {
  return static_cast<std::uint16_t>(((i * 2654435761u) >> 7) & 0x1FFE);
}

// 3 headers, 8 windows of 4 blocks (header + 64 samples) and a window word, 1 trailer.
std::vector<std::uint8_t> vantor_event() {
  std::vector<std::uint16_t> w{1, 2, 3};
  unsigned k = 0;
  for (std::uint16_t win = 0; win < kWindows; ++win) {
    for (std::uint16_t c = 0; c < kChannels; ++c) {
      w.push_back(static_cast<std::uint16_t>((c << 10) | (win << 1)));
      for (int n = 0; n < kSamples; ++n) w.push_back(sample(k++));
    }
    w.push_back(0);
  }
  w.push_back(0);
  return to_bytes(w);
}

// 3 headers, 32 blocks (header + 64 samples) in channel order per window, 1 trailer.
std::vector<std::uint8_t> pelic_event() {
  std::vector<std::uint16_t> w{1, 2, 3};
  unsigned k = 0;
  for (std::uint16_t win = 0; win < kWindows; ++win) {
    for (std::uint16_t c = 0; c < kChannels; ++c) {
      w.push_back(static_cast<std::uint16_t>((c << 9) | (win << 1)));
      for (int n = 0; n < kSamples; ++n) w.push_back(sample(k++));
    }
  }
  w.push_back(0);
  return to_bytes(w);
}

Params params(const char* model) {
  Params p;
  p.model = model;
  p.channels = kChannels;
  p.windows = 16;  // the ring; the event's 8 windows must be fewer
  p.samples = kSamples;
  return p;
}

// Seconds per memcpy of `bytes`, best of several runs.
double memcpy_seconds(const std::vector<std::uint8_t>& bytes) {
  std::vector<std::uint8_t> dst(bytes.size());
  double best = 1e9;
  constexpr int kReps = 20000;
  for (int run = 0; run < 7; ++run) {
    auto t0 = std::chrono::steady_clock::now();
    for (int i = 0; i < kReps; ++i) {
      std::memcpy(dst.data(), bytes.data(), bytes.size());
      benchmark::DoNotOptimize(dst.data());
      benchmark::ClobberMemory();
    }
    std::chrono::duration<double> d = std::chrono::steady_clock::now() - t0;
    best = std::min(best, d.count() / kReps);
  }
  return best;
}

void finish(benchmark::State& state, const std::vector<std::uint8_t>& bytes, double memcpy_s) {
  state.SetItemsProcessed(state.iterations());
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes.size()));
  state.counters["x_memcpy"] = benchmark::Counter(
      memcpy_s, benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
  state.counters["event_bytes"] = static_cast<double>(bytes.size());
}

void BM_Memcpy(benchmark::State& state, std::vector<std::uint8_t> (*make)()) {
  const auto bytes = make();
  std::vector<std::uint8_t> dst(bytes.size());
  for (auto _ : state) {
    std::memcpy(dst.data(), bytes.data(), bytes.size());
    benchmark::DoNotOptimize(dst.data());
    benchmark::ClobberMemory();
  }
  state.SetItemsProcessed(state.iterations());
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes.size()));
}

template <class E, class Cache>
void BM_Settings(benchmark::State& state, std::vector<std::uint8_t> (*make)(), const char* model) {
  const auto bytes = make();
  const Params p = params(model);
  const double m = memcpy_seconds(bytes);
  const auto settings = Cache::from(p);
  E event;
  if (!parse_into(bytes, *settings, event)) state.SkipWithError("event does not parse");
  for (auto _ : state) {
    auto r = parse_into(bytes, *settings, event);
    benchmark::DoNotOptimize(r);
    benchmark::DoNotOptimize(lists(event).data.values().data());
  }
  finish(state, bytes, m);
}

template <class E>
void BM_Params(benchmark::State& state, std::vector<std::uint8_t> (*make)(), const char* model) {
  const auto bytes = make();
  const Params p = params(model);
  const double m = memcpy_seconds(bytes);
  E event;
  for (auto _ : state) {
    auto r = parse_into(bytes, p, event);
    benchmark::DoNotOptimize(r);
    benchmark::DoNotOptimize(lists(event).data.values().data());
  }
  finish(state, bytes, m);
}

template <class E>
void BM_Fresh(benchmark::State& state, std::vector<std::uint8_t> (*make)(), const char* model) {
  const auto bytes = make();
  const Params p = params(model);
  const double m = memcpy_seconds(bytes);
  for (auto _ : state) {
    auto r = parse_into<E>(bytes, p);
    benchmark::DoNotOptimize(r);
  }
  finish(state, bytes, m);
}

void BM_Vantorv3_Memcpy(benchmark::State& s) { BM_Memcpy(s, vantor_event); }
void BM_Vantorv3_Settings(benchmark::State& s) {
  BM_Settings<Vantorv3Event, vantorv3::ParamsCache>(s, vantor_event, "vantorv3");
}
void BM_Vantorv3_Params(benchmark::State& s) {
  BM_Params<Vantorv3Event>(s, vantor_event, "vantorv3");
}
void BM_Vantorv3_Fresh(benchmark::State& s) {
  BM_Fresh<Vantorv3Event>(s, vantor_event, "vantorv3");
}
void BM_Pelicv3_Memcpy(benchmark::State& s) { BM_Memcpy(s, pelic_event); }
void BM_Pelicv3_Settings(benchmark::State& s) {
  BM_Settings<Pelicv3Event, pelicv3::ParamsCache>(s, pelic_event, "pelicv3");
}
void BM_Pelicv3_Params(benchmark::State& s) { BM_Params<Pelicv3Event>(s, pelic_event, "pelicv3"); }
void BM_Pelicv3_Fresh(benchmark::State& s) { BM_Fresh<Pelicv3Event>(s, pelic_event, "pelicv3"); }

BENCHMARK(BM_Vantorv3_Memcpy);
BENCHMARK(BM_Vantorv3_Settings);
BENCHMARK(BM_Vantorv3_Params);
BENCHMARK(BM_Vantorv3_Fresh);
BENCHMARK(BM_Pelicv3_Memcpy);
BENCHMARK(BM_Pelicv3_Settings);
BENCHMARK(BM_Pelicv3_Params);
BENCHMARK(BM_Pelicv3_Fresh);

}  // namespace

BENCHMARK_MAIN();
