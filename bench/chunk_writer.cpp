// Chunk writer and event lookup throughput.
//
// 1. WriteChunkFile::write for 64 B, 1 KiB and 8 KiB events against plain
//    write() calls through a buffer of the writer's size (large writes
//    bypassing it) of the same bytes to the same filesystem, measured in the
//    same run, interleaved, median of several rounds. Neither side syncs: both
//    measure the path into the page cache, which is what the board stream
//    meets. Run with the default buffer and with the smallest one (8 KiB).
// 2. Acquisition::get of 100,000 1 KiB events in random order from an
//    acquisition of several chunks.
//
// Usage: bench_chunk_writer [directory]   (default: the temporary directory)
//        ZZ_BENCH_MB=<MiB per round> (default 256), ZZ_BENCH_ROUNDS (default 5)
#include <fcntl.h>
#include <unistd.h>
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "src/acquisition/store/acquisition.hpp"
#include "src/acquisition/store/chunk.hpp"

namespace fs = std::filesystem;
using namespace zoviveve::acquisition;
using Clock = std::chrono::steady_clock;

namespace {

double seconds_since(Clock::time_point t0) {
  return std::chrono::duration<double>(Clock::now() - t0).count();
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

std::vector<std::uint8_t> make_event(std::size_t size, std::uint32_t seed) {
  std::vector<std::uint8_t> v(size);
  for (std::size_t i = 0; i < size; ++i) v[i] = static_cast<std::uint8_t>(seed * 31 + i);
  return v;
}

// Seconds to write `count` events of `size` bytes through WriteChunkFile,
// including the final truncate.
double run_chunk_writer(const fs::path& dir, std::size_t buffer, std::size_t count,
                        const std::vector<std::uint8_t>& event) {
  auto t0 = Clock::now();
  {
    auto w = chunk::WriteChunkFileBuilder()
                 .metadata(std::string_view("params: {}\n"))
                 .capacity(std::uint64_t{4000} * 1000 * 1000)
                 .buffering(buffer)
                 .open(dir, 0);
    if (!w) std::abort();
    for (std::size_t i = 0; i < count; ++i)
      if (!w->write(event)) std::abort();
    if (!w->truncate()) std::abort();
  }
  double s = seconds_since(t0);
  fs::remove(chunk::bin_path(dir, 0));
  fs::remove(chunk::idx_path(dir, 0));
  return s;
}

// The writer's default buffer size.
std::size_t default_buffer() {
  return static_cast<std::size_t>(
      std::clamp<std::uint64_t>(chunk::WriteChunkFileBuilder().buffering(), chunk::MIN_WRITE_BUFFER,
                                chunk::MAX_WRITE_BUFFER));
}

// Seconds to write the same bytes with write() through a buffer of `cap`
// bytes (writes at least that large bypass it), as the writer does.
double run_plain_write(const fs::path& dir, std::size_t cap, std::size_t count,
                       const std::vector<std::uint8_t>& event) {
  auto path = dir / "plain.bin";
  auto t0 = Clock::now();
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) std::abort();
  auto buf = std::make_unique_for_overwrite<std::uint8_t[]>(cap);
  std::size_t len = 0;
  auto put = [&](const std::uint8_t* p, std::size_t n) {
    while (n > 0) {
      ssize_t k = ::write(fd, p, n);
      if (k <= 0) std::abort();
      p += k;
      n -= static_cast<std::size_t>(k);
    }
  };
  for (std::size_t i = 0; i < count; ++i) {
    if (len + event.size() > cap) {
      put(buf.get(), len);
      len = 0;
    }
    if (event.size() >= cap) {
      put(event.data(), event.size());
    } else {
      std::memcpy(buf.get() + len, event.data(), event.size());
      len += event.size();
    }
  }
  put(buf.get(), len);
  ::close(fd);
  double s = seconds_since(t0);
  fs::remove(path);
  return s;
}

void bench_writer(const fs::path& dir, std::size_t buffer, std::size_t mib, int rounds) {
  std::printf(
      "Chunk writer vs plain buffered write(), %zu KiB buffers, %zu MiB per round, median of %d "
      "rounds\n",
      buffer / 1024, mib, rounds);
  std::printf("%8s %14s %12s %14s %12s %8s\n", "event", "writer ev/s", "writer MB/s", "plain ev/s",
              "plain MB/s", "ratio");
  for (std::size_t size : {std::size_t{64}, std::size_t{1024}, std::size_t{8192}}) {
    const std::size_t count = mib * 1024 * 1024 / size;
    const auto event = make_event(size, 7);
    // One warm-up of each so that both start from the same cache state.
    run_chunk_writer(dir, buffer, count / 8, event);
    run_plain_write(dir, buffer, count / 8, event);
    std::vector<double> w, p;
    for (int r = 0; r < rounds; ++r) {
      w.push_back(run_chunk_writer(dir, buffer, count, event));
      p.push_back(run_plain_write(dir, buffer, count, event));
    }
    const double ws = median(w), ps = median(p);
    const double bytes = static_cast<double>(count * size);
    std::printf("%7zuB %14.0f %12.1f %14.0f %12.1f %8.2f\n", size, count / ws, bytes / ws / 1e6,
                count / ps, bytes / ps / 1e6, ps / ws);
  }
}

void bench_get(const fs::path& dir) {
  constexpr std::size_t kEvents = 100'000;
  constexpr std::size_t kSize = 1024;
  const auto root = dir / "bench-acq";
  fs::remove_all(root);
  zoviveve::Metadata md;
  md.params.model = "bench";
  auto acq = Acquisition::create(root, md);
  if (!acq) std::abort();
  // About 20 MB per chunk: five chunks for 100,000 1 KiB events.
  auto builder = chunk::WriteChunkFileBuilder()
                     .metadata(std::string_view("params: {}\n"))
                     .capacity(20'000'000);
  std::size_t written = 0;
  while (written < kEvents) {
    auto w = builder.open(root, acq->chunk_count());
    if (!w) std::abort();
    while (written < kEvents && w->last_event_offset() + kSize < w->capacity()) {
      if (!w->write(make_event(kSize, static_cast<std::uint32_t>(written)))) std::abort();
      ++written;
    }
  }
  std::vector<std::uint64_t> order(kEvents);
  for (std::size_t i = 0; i < kEvents; ++i) order[i] = i;
  std::mt19937_64 rng(42);
  std::shuffle(order.begin(), order.end(), rng);

  std::vector<double> times;
  for (int r = 0; r < 3; ++r) {
    auto t0 = Clock::now();
    std::size_t total = 0;
    for (auto i : order) {
      auto ev = acq->get(i);
      if (!ev || ev->size() != kSize) std::abort();
      total += ev->size();
    }
    times.push_back(seconds_since(t0));
    if (total != kEvents * kSize) std::abort();
  }
  const double s = median(times);
  std::printf(
      "\nAcquisition::get, %zu events of %zu B in random order, %llu chunks: %.0f events/s "
      "(%.1f us per event, median of 3)\n",
      kEvents, kSize, static_cast<unsigned long long>(acq->chunk_count()), kEvents / s,
      s / kEvents * 1e6);
  fs::remove_all(root);
}

}  // namespace

int main(int argc, char** argv) {
  fs::path base = argc > 1 ? fs::path(argv[1]) : fs::temp_directory_path();
  const char* mb = std::getenv("ZZ_BENCH_MB");
  const char* rounds = std::getenv("ZZ_BENCH_ROUNDS");
  fs::path dir = base / ("zz-bench-" + std::to_string(::getpid()));
  fs::create_directories(dir);
  const std::size_t mib = mb ? std::strtoul(mb, nullptr, 10) : 256;
  const int n = rounds ? std::atoi(rounds) : 5;
  bench_writer(dir, default_buffer(), mib, n);
  std::printf("\n");
  bench_writer(dir, 64 * 1024, mib, n);
  std::printf("\n");
  bench_writer(dir, chunk::MIN_WRITE_BUFFER, mib, n);
  bench_get(dir);
  fs::remove_all(dir);
  return 0;
}
