// End to end, UDP to disk.
//
// A sender on loopback paces numbered 1 KiB events, cut into 1484-byte
// payloads behind a 16-byte header (one board datagram each), at a given
// event rate for a given time. Two receivers take the stream:
//   workers  the whole worker set: connection worker and its UDP reader, the
//            packager, the storage worker writing chunk files;
//   minimal  one thread that receives each datagram and writes its payload
//            straight to a file (the limit on this machine).
// A run passes when every event arrived byte for byte. For each receiver the
// rate is raised step by step until a run loses something; the highest rate
// without loss is reported.
//
// The highest rate is that of the unbroken run of loss-free rates from the
// first one; the loss at every rate tried is printed beside it.
//
//   bench_udp_to_disk [seconds=10] [first_rate=20000] [factor=1.25] [max_rate=1e6]
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include "acquisition/acquisition/acquisition.hpp"
#include "src/connection/udp.hpp"
#include "src/workers/mod.hpp"

namespace fs = std::filesystem;
namespace asio = boost::asio;
using namespace zodazive_zu;
using namespace std::chrono;

namespace {

constexpr std::size_t EVENT = 1024;
constexpr std::size_t PAYLOAD = 1484;
double last_achieved = 0;  // events per second of the last run
const workers::Bytes EVENT_WORD{0xFA, 0xCE, 0xFE, 0xED};

void fill_event(std::uint8_t* e, std::uint64_t n) {
  for (int i = 0; i < 4; ++i) e[i] = static_cast<std::uint8_t>(0x20 + ((n >> (6 * i)) & 0x3F));
  for (std::size_t i = 4; i < EVENT - 4; ++i) e[i] = static_cast<std::uint8_t>(0x20 + (n * 7 + i) % 0xC0);
  std::memcpy(e + EVENT - 4, EVENT_WORD.data(), 4);
}

workers::Bytes stream_bytes(std::uint64_t events) {
  workers::Bytes s(events * EVENT);
  for (std::uint64_t n = 0; n < events; ++n) fill_event(s.data() + n * EVENT, n);
  return s;
}

int udp_socket(std::uint16_t port, sockaddr_in* bound = nullptr) {
  int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(port);
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  connection::enlarge_receive_buffer(fd);  // the same buffer as the board socket
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  if (bound) *bound = a;
  return fd;
}

std::uint16_t free_port() {
  sockaddr_in a{};
  int fd = udp_socket(0, &a);
  ::close(fd);
  return ntohs(a.sin_port);
}

// Sends `stream` to `port` as paced datagrams at `rate` events per second.
// A sender that fell behind (descheduled) catches up at most 8 datagrams at
// once, so no burst is larger than a board's would be; the achieved rate is
// returned.
double send_paced(int fd, std::uint16_t port, const workers::Bytes& stream, double rate) {
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  to.sin_port = htons(port);
  const double bytes_per_second = rate * EVENT;
  const double max_lag = 8.0 * PAYLOAD;
  std::uint8_t datagram[16 + PAYLOAD];
  std::memset(datagram, 0xEE, 16);
  const auto start = steady_clock::now();
  double credit_start = 0;  // bytes forgiven after a stall
  for (std::size_t pos = 0; pos < stream.size();) {
    double due = duration<double>(steady_clock::now() - start).count() * bytes_per_second -
                 credit_start;
    if (due - static_cast<double>(pos) > max_lag) {
      credit_start += due - static_cast<double>(pos) - max_lag;
      due = static_cast<double>(pos) + max_lag;
    }
    if (static_cast<double>(pos) > due) {
      std::this_thread::sleep_for(microseconds(20));
      continue;
    }
    const std::size_t len = std::min(PAYLOAD, stream.size() - pos);
    std::memcpy(datagram + 16, stream.data() + pos, len);
    ::sendto(fd, datagram, 16 + len, 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
    pos += len;
  }
  const double seconds = duration<double>(steady_clock::now() - start).count();
  return static_cast<double>(stream.size()) / EVENT / seconds;
}

double run_minimal(const fs::path& dir, const workers::Bytes& stream, double rate) {
  const std::uint16_t port = free_port();
  int rx = udp_socket(port);
  timeval tv{0, 200'000};
  ::setsockopt(rx, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  const fs::path file = dir / "minimal.bin";
  std::atomic<bool> sending{true};
  std::thread receiver([&] {
    std::FILE* out = std::fopen(file.c_str(), "wb");
    std::uint8_t buf[1500];
    for (;;) {
      ssize_t n = ::recv(rx, buf, sizeof buf, 0);
      if (n < 0) {
        if (!sending) break;
        continue;
      }
      if (n > 16) std::fwrite(buf + 16, 1, static_cast<std::size_t>(n - 16), out);
    }
    std::fclose(out);
  });
  int tx = udp_socket(0);
  last_achieved = send_paced(tx, port, stream, rate);
  sending = false;
  receiver.join();
  ::close(tx);
  ::close(rx);
  std::ifstream in(file, std::ios::binary);
  workers::Bytes got((std::istreambuf_iterator<char>(in)), {});
  fs::remove(file);
  if (got == stream) return 1.0;
  return static_cast<double>(got.size()) / static_cast<double>(stream.size()) - 1e-9;
}

double run_workers(const fs::path& dir, const workers::Bytes& stream, double rate) {
  const fs::path root = dir / "root";
  fs::remove_all(root);
  fs::create_directories(root);
  zoviveve::Metadata metadata;
  metadata.params.model = "vantorv3";
  (void)zoviveve::Acquisition::create(root / "run", metadata);

  asio::io_context io;
  auto guard = asio::make_work_guard(io);
  std::vector<std::thread> threads;
  for (int i = 0; i < 4; ++i) threads.emplace_back([&] { io.run(); });
  auto run = [&](auto aw) { return asio::co_spawn(io, std::move(aw), asio::use_future).get(); };

  workers::Workers w = workers::Workers::create(root);
  auto running = asio::co_spawn(io, w.run(), asio::use_future);
  sockaddr_in board_addr{};
  int board = udp_socket(0, &board_addr);
  const std::uint16_t port = free_port();
  workers::connection::SocketAddress board_ep{asio::ip::address_v4::loopback(),
                                              ntohs(board_addr.sin_port)};
  workers::connection::SocketAddress receiver{asio::ip::address_v4::loopback(), port};
  bool ok = run(w.connection.connect_udp(board_ep, receiver)).has_value();
  workers::PackagerConfig config{"vantorv3", EVENT_WORD, {0x0A, 0x0B}};
  ok = ok && run(w.package.set_configuration(std::move(config))).has_value();
  std::optional<std::string> name = "run";
  ok = ok && run(w.storage.set_output(std::move(name))).has_value();
  if (!ok) std::fprintf(stderr, "set-up failed\n");

  last_achieved = send_paced(board, port, stream, rate);
  // Let the pipeline drain: wait until the count stops growing.
  auto acq = zoviveve::Acquisition::open(root / "run");
  const std::uint64_t expected = stream.size() / EVENT;
  std::uint64_t last = 0;
  for (int still = 0; still < 10;) {
    std::this_thread::sleep_for(milliseconds(50));
    const std::uint64_t now = acq->len().value_or(0);
    if (now == expected) break;
    still = now == last ? still + 1 : 0;
    last = now;
  }
  std::optional<std::string> none;
  (void)run(w.storage.set_output(std::move(none)));
  const std::uint64_t recorded = acq->len().value_or(0);
  bool all = recorded == expected;
  for (std::uint64_t n = 0; all && n < expected; ++n) {
    auto e = acq->get(n);
    all = e && e->size() == EVENT && std::memcmp(e->data(), stream.data() + n * EVENT, EVENT) == 0;
  }
  run(w.stop());
  running.wait_for(seconds(10));
  ::close(board);
  guard.reset();
  io.stop();
  for (auto& t : threads) t.join();
  fs::remove_all(root);
  if (ok && all) return 1.0;
  return static_cast<double>(recorded) / static_cast<double>(expected) - 1e-9;
}

}  // namespace

int main(int argc, char** argv) {
  const double seconds_per_run = argc > 1 ? std::atof(argv[1]) : 10.0;
  const double first_rate = argc > 2 ? std::atof(argv[2]) : 20000.0;
  const double factor = argc > 3 ? std::atof(argv[3]) : 1.25;
  const double max_rate = argc > 4 ? std::atof(argv[4]) : 1e6;
  const fs::path dir = fs::temp_directory_path() / ("zz-udp-bench-" + std::to_string(::getpid()));
  fs::create_directories(dir);

  struct Receiver {
    const char* name;
    double (*run)(const fs::path&, const workers::Bytes&, double);
  };
  const Receiver receivers[] = {{"minimal", run_minimal}, {"workers", run_workers}};
  double best[2] = {0, 0};
  for (int r = 0; r < 2; ++r) {
    bool unbroken = true;
    for (double rate = first_rate;; rate *= factor) {
      const auto events = static_cast<std::uint64_t>(rate * seconds_per_run);
      const workers::Bytes stream = stream_bytes(events);
      const double delivered = receivers[r].run(dir, stream, rate);
      const bool ok = delivered >= 1.0;
      std::printf("%-8s %9.0f events/s (%7.1f MB/s; achieved %9.0f/s) for %.0f s: %s (%.3f%% lost)\n",
                  receivers[r].name, rate, rate * EVENT / 1e6, last_achieved, seconds_per_run,
                  ok ? "no loss" : "LOSS", ok ? 0.0 : 100.0 * (1.0 - delivered));
      std::fflush(stdout);
      if (!ok) unbroken = false;
      if (ok && unbroken) best[r] = rate;
      if (!ok && delivered < 0.8) break;  // well past the limit
      if (rate > max_rate) break;
    }
  }
  std::printf("highest rate without loss: minimal %.0f events/s (%.1f MB/s), workers %.0f events/s "
              "(%.1f MB/s), ratio %.2f\n",
              best[0], best[0] * EVENT / 1e6, best[1], best[1] * EVENT / 1e6,
              best[0] > 0 ? best[1] / best[0] : 0.0);
  fs::remove_all(dir);
}
