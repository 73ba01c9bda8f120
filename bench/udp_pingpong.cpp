// A fake board on UDP, and the bare UDP ping-pong it is measured against.
//
//   bench_udp_pingpong board           fake board on 127.0.0.1: prints its port,
//                                      answers until standard input closes
//   bench_udp_pingpong pingpong N SEC [free]
//                                      the same board in a thread and a client
//                                      keeping N commands in flight for SEC
//                                      seconds; prints "p50_us <x> rate <y>"
//
// The ping-pong's board thread and client run on two different CPUs. Left to
// the scheduler, the two often share one CPU, and a datagram then reaches a
// thread that the sender woke on its own CPU: a round trip takes about 4 us
// instead of about 65 us, and runs flip between the two from one to the next.
// A real board's answer always comes from another device, so the yardstick is
// the round trip between two CPUs. "free" leaves the placement to the
// scheduler, for comparison.
//
// The board answers every read command AD xx <id> ... at once with one
// datagram: a 16-byte header, then AD xx 00 00 <id> 12 34 CA FE BA BE (the
// answer stop word CAFEBABE). Other datagrams get no answer. The ping-pong
// client sends exactly such read commands, so the yardstick does what the
// server's board reads do, minus the server.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <pthread.h>
#include <sched.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

int bound_socket() {
  const int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
  if (fd < 0) {
    std::perror("socket");
    std::exit(1);
  }
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    std::perror("bind");
    std::exit(1);
  }
  const int buffer = 4 << 20;
  ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &buffer, sizeof buffer);
  ::setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &buffer, sizeof buffer);
  return fd;
}

std::uint16_t port_of(int fd) {
  sockaddr_in a{};
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  return ntohs(a.sin_port);
}

// Answers read commands until `stop` is set (checked every 100 ms).
void run_board(int fd, const std::atomic<bool>& stop) {
  std::array<std::uint8_t, 2048> in{};
  std::array<std::uint8_t, 28> out{};
  pollfd p{fd, POLLIN, 0};
  while (!stop.load(std::memory_order_relaxed)) {
    if (::poll(&p, 1, 100) <= 0) continue;
    for (;;) {
      sockaddr_in from{};
      socklen_t len = sizeof from;
      const ssize_t n = ::recvfrom(fd, in.data(), in.size(), MSG_DONTWAIT,
                                   reinterpret_cast<sockaddr*>(&from), &len);
      if (n < 0) break;
      if (n < 4 || in[0] != 0xAD) continue;
      out.fill(0);
      const std::uint8_t answer[] = {0xAD, in[1], 0,    0,    in[2], in[3],
                                     0x12, 0x34,  0xCA, 0xFE, 0xBA,  0xBE};
      std::memcpy(out.data() + 16, answer, sizeof answer);
      ::sendto(fd, out.data(), out.size(), 0, reinterpret_cast<sockaddr*>(&from), len);
    }
  }
}

// The CPUs this process may run on.
std::vector<int> allowed_cpus() {
  cpu_set_t set;
  CPU_ZERO(&set);
  std::vector<int> cpus;
  if (::sched_getaffinity(0, sizeof set, &set) != 0) return cpus;
  for (int c = 0; c < CPU_SETSIZE; ++c) {
    if (CPU_ISSET(c, &set)) cpus.push_back(c);
  }
  return cpus;
}

// Keeps the calling thread on `cpu` (a no-op for a negative one).
void pin_to(int cpu) {
  if (cpu < 0) return;
  cpu_set_t set;
  CPU_ZERO(&set);
  CPU_SET(cpu, &set);
  if (::pthread_setaffinity_np(::pthread_self(), sizeof set, &set) != 0) {
    std::fprintf(stderr, "cannot pin a thread to CPU %d\n", cpu);
    std::exit(1);
  }
}

int board() {
  const int fd = bound_socket();
  std::printf("%u\n", port_of(fd));
  std::fflush(stdout);
  std::atomic<bool> stop{false};
  std::thread t([&] { run_board(fd, stop); });
  char c;
  while (::read(0, &c, 1) > 0) {
  }
  stop = true;
  t.join();
  ::close(fd);
  return 0;
}

int pingpong(int inflight, double seconds, bool pinned) {
  // The board on the first allowed CPU, the client half-way along the others.
  int board_cpu = -1;
  int client_cpu = -1;
  if (const auto cpus = allowed_cpus(); pinned && cpus.size() >= 2) {
    board_cpu = cpus.front();
    client_cpu = cpus[cpus.size() / 2];
  }
  const int board_fd = bound_socket();
  std::atomic<bool> stop{false};
  std::thread board_thread([&] {
    pin_to(board_cpu);
    run_board(board_fd, stop);
  });
  pin_to(client_cpu);

  const int fd = bound_socket();
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  to.sin_port = htons(port_of(board_fd));
  ::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to);

  // Slot k of the in-flight window carries id k; its send time is kept.
  std::vector<Clock::time_point> sent(static_cast<std::size_t>(inflight));
  auto send = [&](int k) {
    const std::uint8_t command[] = {0xAD, 0x01, static_cast<std::uint8_t>(k >> 8),
                                    static_cast<std::uint8_t>(k & 0xFF)};
    sent[k] = Clock::now();
    ::send(fd, command, sizeof command, 0);
  };
  for (int k = 0; k < inflight; ++k) send(k);

  std::vector<double> rtts;
  rtts.reserve(1 << 20);
  std::array<std::uint8_t, 64> in{};
  const auto start = Clock::now();
  const auto end = start + std::chrono::duration<double>(seconds);
  std::size_t done = 0;
  pollfd p{fd, POLLIN, 0};
  while (Clock::now() < end) {
    if (::poll(&p, 1, 100) <= 0) continue;
    const ssize_t n = ::recv(fd, in.data(), in.size(), 0);
    if (n < 22) continue;
    const int k = (in[20] << 8) | in[21];
    if (k >= inflight) continue;
    const auto now = Clock::now();
    rtts.push_back(std::chrono::duration<double, std::micro>(now - sent[k]).count());
    ++done;
    send(k);
  }
  const double elapsed = std::chrono::duration<double>(Clock::now() - start).count();
  stop = true;
  board_thread.join();
  ::close(fd);
  ::close(board_fd);
  if (rtts.empty()) {
    std::printf("p50_us nan rate 0\n");
    return 1;
  }
  std::nth_element(rtts.begin(), rtts.begin() + rtts.size() / 2, rtts.end());
  std::printf("p50_us %.2f rate %.0f\n", rtts[rtts.size() / 2], done / elapsed);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string mode = argc > 1 ? argv[1] : "";
  if (mode == "board") return board();
  const bool unpinned = argc == 5 && std::string(argv[4]) == "free";
  if (mode == "pingpong" && (argc == 4 || unpinned)) {
    return pingpong(std::atoi(argv[2]), std::atof(argv[3]), !unpinned);
  }
  std::fprintf(stderr, "usage: %s board | pingpong <in flight> <seconds> [free]\n", argv[0]);
  return 2;
}
