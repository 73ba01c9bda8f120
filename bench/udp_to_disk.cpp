// End to end, UDP to disk: the worker set against a strong plain receiver.
//
// A board process (started per run, so its work is not counted) sends numbered
// events over loopback, cut into datagrams of a 16-byte header and a payload,
// paced to a rate in bursts of up to 43 datagrams per system call (UDP
// segmentation offload, or sendmmsg where the kernel lacks it). Receivers:
//   baseline  the yardstick: one thread takes datagrams with recvmmsg, 64 a
//             call, straight into 4 MiB buffers (headers split off by the
//             iovecs), a second thread write()s each full buffer to a file;
//   workers   the server's worker set (its UDP reader, the packager, the
//             storage worker writing chunk files), its workers on a runtime
//             of their own as in the server;
//   no-bound  the worker set without the latency bound and without syncing
//             finished chunks: what those two cost.
// A run passes when every event arrived byte for byte. Figures:
//   1. highest rate without loss: rates rise by a factor; at each rate every
//      receiver runs once per round, interleaved; a rate passes for a receiver
//      when all its rounds were lossless, and its highest rate is the top of
//      the unbroken run of passing rates. The loss at the first failing rate
//      is printed too.
//   2. CPU seconds (user + system, the receiving process only) per GB
//      recorded, median over the rounds at the highest rate all receivers
//      passed.
//   3. durability lag: the age of the oldest event not yet indexed on disk,
//      sampled every millisecond while a steady stream flows, at 300 events/s
//      of 160 bytes (one per datagram) and at 100,000 events/s of 1 KiB.
// Ratios are workers / baseline (and no-bound / baseline).
//
//   bench_udp_to_disk [--seconds 2] [--rounds 3] [--start 100000] [--factor 1.25]
//                     [--max 3000000] [--dir DIR] [--skip-rates] [--skip-lag]
//                     [--only baseline|workers|no-bound]
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/udp.h>
#include <spawn.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <filesystem>
#include <map>
#include <mutex>
#include <new>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include "src/acquisition/store/acquisition.hpp"
#include "src/logging/log.hpp"
#include "src/server/connection/udp.hpp"
#include "src/server/workers/worker_set.hpp"

namespace fs = std::filesystem;
namespace asio = boost::asio;
using namespace zodazive_zu;
using namespace std::chrono;
using Clock = steady_clock;

namespace {

constexpr std::size_t HEADER = 16;
constexpr std::uint8_t STOP_WORD[4] = {0xFA, 0xCE, 0xFE, 0xED};

// ---------------------------------------------------------------------------
// The stream: event n is `size` bytes, n in four bytes of six bits (0x20 +
// bits), a pattern of n, and the stop word; no byte before the stop word is
// 0xE0 or above, so the stop word never appears inside an event.

// Byte j is 0x20 + j % 0xC0: the pattern of every event, copied rather than
// computed so that the board keeps up with fast rates.
const std::vector<std::uint8_t>& pattern(std::size_t size) {
  static std::vector<std::uint8_t> p;
  if (p.size() < 0xC0 + size) {
    p.resize(0xC0 + size);
    for (std::size_t j = 0; j < p.size(); ++j) p[j] = static_cast<std::uint8_t>(0x20 + j % 0xC0);
  }
  return p;
}

void fill_event(std::uint8_t* e, std::size_t size, std::uint64_t n) {
  for (int i = 0; i < 4; ++i) e[i] = static_cast<std::uint8_t>(0x20 + ((n >> (6 * i)) & 0x3F));
  // e[i] = 0x20 + (n * 7 + i) % 0xC0 for i from 4 to size - 5.
  std::memcpy(e + 4, pattern(size).data() + (n * 7 + 4) % 0xC0, size - 8);
  std::memcpy(e + size - 4, STOP_WORD, 4);
}

struct Shape {
  std::size_t event = 1024;    // bytes per event
  std::size_t payload = 1484;  // bytes per datagram after its header
};

// ---------------------------------------------------------------------------
// The board, in a child process.

// In memory shared with the board process; followed by one double per event:
// when its last byte was sent (monotonic seconds).
struct Shared {
  double started = 0;
  double finished = 0;
  std::uint64_t datagrams = 0;
  double* sent_at() { return reinterpret_cast<double*>(this + 1); }
};

double now_s() { return duration<double>(Clock::now().time_since_epoch()).count(); }

int udp_socket(std::uint16_t port, sockaddr_in* bound = nullptr) {
  int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(port);
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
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

sockaddr_in loopback(std::uint16_t port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(port);
  return a;
}

// Sends `count` events at `rate` from `from` to `to`. Runs in the child.
void board(Shared* shared, std::uint16_t from, std::uint16_t to, double rate, std::uint64_t count,
           Shape shape) {
  ::prctl(PR_SET_TIMERSLACK, 1UL);
  int fd = udp_socket(from);
  int sndbuf = 8 << 20;
  ::setsockopt(fd, SOL_SOCKET, SO_SNDBUFFORCE, &sndbuf, sizeof sndbuf);
  const sockaddr_in target = loopback(to);
  ::connect(fd, reinterpret_cast<const sockaddr*>(&target), sizeof target);
  const std::size_t dgram = HEADER + shape.payload;
  const std::size_t burst_max = std::max<std::size_t>(1, std::min<std::size_t>(43, 65000 / dgram));
  std::vector<std::uint8_t> burst(burst_max * dgram);
  std::vector<std::uint8_t> event(shape.event);
  bool gso = true;
  std::vector<mmsghdr> msgs(burst_max);
  std::vector<iovec> iovs(burst_max);

  const std::uint64_t total = count * shape.event;
  std::uint64_t produced = 0;                             // stream bytes put into datagrams
  std::uint64_t next_event = 0, event_pos = shape.event;  // generator state
  std::uint64_t completed = 0;                            // events whose last byte went out
  auto next_byte_run = [&](std::uint8_t* out, std::size_t n) {
    while (n > 0) {
      if (event_pos == shape.event) {
        fill_event(event.data(), shape.event, next_event++);
        event_pos = 0;
      }
      const std::size_t take = std::min<std::size_t>(n, shape.event - event_pos);
      std::memcpy(out, event.data() + event_pos, take);
      out += take;
      event_pos += take;
      n -= take;
    }
  };
  const double bytes_per_s = rate * static_cast<double>(shape.event);
  const double start = now_s();
  shared->started = start;
  while (produced < total) {
    const double due = (now_s() - start) * bytes_per_s;
    std::size_t k = 0;
    std::size_t last_len = 0;
    while (k < burst_max && produced < total && (static_cast<double>(produced) < due)) {
      const std::size_t len =
          static_cast<std::size_t>(std::min<std::uint64_t>(shape.payload, total - produced));
      std::uint8_t* d = burst.data() + k * dgram;
      std::memset(d, 0xF5, HEADER);
      next_byte_run(d + HEADER, len);
      produced += len;
      last_len = len;
      ++k;
      if (len < shape.payload) break;  // the short last one ends a burst
    }
    if (k == 0) {
      timespec ts{0, 20'000};
      ::nanosleep(&ts, nullptr);
      continue;
    }
    const std::size_t bytes = (k - 1) * dgram + HEADER + last_len;
    bool sent = false;
    if (gso && k > 1) {
      char control[CMSG_SPACE(sizeof(std::uint16_t))] = {};
      iovec iov{burst.data(), bytes};
      msghdr m{};
      m.msg_iov = &iov;
      m.msg_iovlen = 1;
      m.msg_control = control;
      m.msg_controllen = sizeof control;
      cmsghdr* c = CMSG_FIRSTHDR(&m);
      c->cmsg_level = SOL_UDP;
      c->cmsg_type = UDP_SEGMENT;
      c->cmsg_len = CMSG_LEN(sizeof(std::uint16_t));
      const std::uint16_t seg = static_cast<std::uint16_t>(dgram);
      std::memcpy(CMSG_DATA(c), &seg, sizeof seg);
      for (;;) {
        if (::sendmsg(fd, &m, 0) >= 0) {
          sent = true;
          break;
        }
        if (errno == ENOBUFS || errno == EAGAIN) {
          timespec ts{0, 10'000};
          ::nanosleep(&ts, nullptr);
          continue;
        }
        gso = false;
        break;
      }
    }
    if (!sent) {
      for (std::size_t i = 0; i < k; ++i) {
        iovs[i] = iovec{burst.data() + i * dgram, i + 1 == k ? HEADER + last_len : dgram};
        msgs[i] = mmsghdr{};
        msgs[i].msg_hdr.msg_iov = &iovs[i];
        msgs[i].msg_hdr.msg_iovlen = 1;
      }
      std::size_t done = 0;
      while (done < k) {
        const int r = ::sendmmsg(fd, msgs.data() + done, static_cast<unsigned>(k - done), 0);
        if (r > 0) {
          done += static_cast<std::size_t>(r);
        } else {
          timespec ts{0, 10'000};
          ::nanosleep(&ts, nullptr);
        }
      }
    }
    shared->datagrams += k;
    const double t = now_s();
    while (completed < count && (completed + 1) * shape.event <= produced)
      shared->sent_at()[completed++] = t;
  }
  shared->finished = now_s();
  ::close(fd);
}

// A board process: started at once, it waits for the go, then sends. It is
// this program again (posix_spawn, which shares no pages with the parent), not
// a fork: a forked child living through the run would leave every page of the
// receiving process copy-on-write, and the receivers' first write to each page
// of memory they kept from earlier runs would cost a page copy.
class BoardProcess {
 public:
  BoardProcess(double rate, std::uint64_t count, Shape shape)
      : count_(count), shape_(shape), from_(free_port()) {
    bytes_ = sizeof(Shared) + count * sizeof(double);
    const int mem = ::memfd_create("board", 0);  // inherited by the board
    if (mem < 0 || ::ftruncate(mem, static_cast<off_t>(bytes_)) != 0) std::abort();
    void* m = ::mmap(nullptr, bytes_, PROT_READ | PROT_WRITE, MAP_SHARED, mem, 0);
    if (m == MAP_FAILED) std::abort();
    shared_ = new (m) Shared;
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) std::abort();
    const int go_read = ::fcntl(fds[0], F_DUPFD, 3);  // without O_CLOEXEC
    ::close(fds[0]);
    const std::string args[] = {"--board",
                                std::to_string(mem),
                                std::to_string(go_read),
                                std::to_string(bytes_),
                                std::to_string(from_),
                                std::to_string(rate),
                                std::to_string(count),
                                std::to_string(shape.event),
                                std::to_string(shape.payload)};
    std::vector<char*> argv{const_cast<char*>("bench_udp_to_disk")};
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    if (::posix_spawn(&pid_, "/proc/self/exe", nullptr, nullptr, argv.data(), environ) != 0) {
      std::abort();
    }
    ::close(go_read);
    ::close(mem);
    go_ = fds[1];
  }
  ~BoardProcess() {
    if (go_ >= 0) {
      const std::uint16_t none = 0;
      (void)::write(go_, &none, sizeof none);
      ::close(go_);
    }
    wait();
    ::munmap(shared_, bytes_);
  }
  std::uint16_t port() const { return from_; }
  void go(std::uint16_t to) {
    (void)::write(go_, &to, sizeof to);
    ::close(go_);
    go_ = -1;
  }
  void wait() {
    if (pid_ > 0) {
      int status = 0;
      ::waitpid(pid_, &status, 0);
      pid_ = -1;
    }
  }
  double achieved() const {
    const double s = shared_->finished - shared_->started;
    return s > 0 ? static_cast<double>(count_) / s : 0;
  }
  // When event n was sent completely (0: not yet).
  double sent_at(std::uint64_t n) const { return n < count_ ? shared_->sent_at()[n] : 0; }
  bool finished() const { return shared_->finished != 0; }

 private:
  std::uint64_t count_;
  Shape shape_;
  std::uint16_t from_;
  std::size_t bytes_ = 0;
  Shared* shared_ = nullptr;
  pid_t pid_ = -1;
  int go_ = -1;
};

// CPU seconds of this process's threads, by thread name.
std::map<std::string, double> thread_cpu() {
  std::map<std::string, double> out;
  const double tick = static_cast<double>(::sysconf(_SC_CLK_TCK));
  for (const auto& task : fs::directory_iterator("/proc/self/task")) {
    std::string name;
    if (FILE* f = std::fopen((task.path() / "comm").c_str(), "r")) {
      char buf[64] = {};
      if (std::fgets(buf, sizeof buf, f)) name = buf;
      std::fclose(f);
    }
    if (!name.empty() && name.back() == '\n') name.pop_back();
    if (FILE* f = std::fopen((task.path() / "stat").c_str(), "r")) {
      char buf[1024] = {};
      const std::size_t n = std::fread(buf, 1, sizeof buf - 1, f);
      std::fclose(f);
      const char* p = std::strrchr(buf, ')');
      unsigned long utime = 0, stime = 0;
      if (p && n > 0 &&
          std::sscanf(p + 2, "%*c %*d %*d %*d %*d %*d %*u %*u %*u %*u %*u %lu %lu", &utime,
                      &stime) == 2)
        out[name] += static_cast<double>(utime + stime) / tick;
    }
  }
  return out;
}

double cpu_seconds() {
  rusage u{};
  ::getrusage(RUSAGE_SELF, &u);
  return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
         static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

// ---------------------------------------------------------------------------
// Checking what arrived.

// Events of the expected stream found whole and in order in `events`, which
// may lack some and may hold broken ones where datagrams went missing.
struct Tally {
  std::uint64_t good = 0;
  bool clean = true;  // nothing broken, nothing missing, nothing extra
};

class Checker {
 public:
  Checker(std::uint64_t count, Shape shape)
      : count_(count), shape_(shape), expected_(shape.event) {}
  void event(const std::uint8_t* e, std::size_t len) {
    if (len == shape_.event) {
      std::uint64_t n = 0;
      for (int i = 0; i < 4; ++i) n |= std::uint64_t(e[i] - 0x20) << (6 * i);
      if (n >= next_ && n < count_) {
        fill_event(expected_.data(), shape_.event, n);
        if (std::memcmp(e, expected_.data(), len) == 0) {
          if (n != next_) tally_.clean = false;
          next_ = n + 1;
          ++tally_.good;
          return;
        }
      }
    }
    tally_.clean = false;
  }
  Tally done() {
    if (tally_.good != count_) tally_.clean = false;
    return tally_;
  }

 private:
  std::uint64_t count_;
  Shape shape_;
  std::vector<std::uint8_t> expected_;
  std::uint64_t next_ = 0;
  Tally tally_;
};

std::vector<std::uint8_t> read_file(const fs::path& p) {
  std::vector<std::uint8_t> out;
  int fd = ::open(p.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return out;
  struct stat st {};
  ::fstat(fd, &st);
  out.resize(static_cast<std::size_t>(st.st_size));
  std::size_t done = 0;
  while (done < out.size()) {
    ssize_t n = ::pread(fd, out.data() + done, out.size() - done, static_cast<off_t>(done));
    if (n <= 0) break;
    done += static_cast<std::size_t>(n);
  }
  out.resize(done);
  ::close(fd);
  return out;
}

Tally check_acquisition(const fs::path& dir, std::uint64_t count, Shape shape) {
  Checker checker(count, shape);
  for (std::uint64_t c = 0;; ++c) {
    const fs::path idx = dir / (std::to_string(c) + ".idx");
    if (!fs::exists(idx)) break;
    const auto index = read_file(idx);
    const auto bin = read_file(dir / (std::to_string(c) + ".bin"));
    for (std::size_t k = 0; k + 8 <= index.size(); k += 8) {
      std::uint32_t off, len;
      std::memcpy(&off, index.data() + k, 4);
      std::memcpy(&len, index.data() + k + 4, 4);
      if (std::uint64_t{off} + len > bin.size()) {
        checker.event(nullptr, 0);
        continue;
      }
      checker.event(bin.data() + off, len);
    }
  }
  return checker.done();
}

std::uint64_t indexed(const fs::path& dir) {
  std::uint64_t total = 0;
  for (std::uint64_t c = 0;; ++c) {
    struct stat st {};
    if (::stat((dir / (std::to_string(c) + ".idx")).c_str(), &st) != 0) break;
    total += static_cast<std::uint64_t>(st.st_size) / 8;
  }
  return total;
}

// ---------------------------------------------------------------------------
// Receivers. Each runs one stream of `count` events at `rate` and reports.

struct Result {
  double delivered = 0;  // fraction of events recorded whole
  bool clean = false;
  double cpu = 0;                   // seconds, receiving process, during the run
  double bytes = 0;                 // bytes recorded
  double achieved = 0;              // the board's rate
  double lag_max = 0, lag_p99 = 0;  // seconds (lag runs only)
  std::string where;                // where the worker set lost events, from its log
  std::string threads;              // CPU seconds by thread (worker set only)
};

// The counts of the worker set's drop lines, by where the events were lost.
std::string losses(const logging::Capture& log) {
  std::map<std::string, std::uint64_t> by;
  for (const auto& line : log.lines()) {
    for (const auto& f : line.fields) {
      if (f.name == "count") by[line.message] += std::stoull(f.value);
    }
  }
  std::string out;
  for (const auto& [message, count] : by) {
    out += (out.empty() ? "" : "; ") + message + ": " + std::to_string(count);
  }
  return out;
}

// The yardstick: recvmmsg into large buffers, a writer thread doing big writes.
Result run_baseline(const fs::path& dir, double rate, std::uint64_t count, Shape shape) {
  BoardProcess boardp(rate, count, shape);
  constexpr std::size_t SEGMENT = 4 << 20, SEGMENTS = 16, BATCH = 64;
  const std::uint16_t port = free_port();
  int rx = udp_socket(port);
  connection::enlarge_receive_buffer(rx);  // the same buffer as a board socket
  timeval tv{0, 100'000};
  ::setsockopt(rx, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  const fs::path file = dir / "baseline.bin";
  int out = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);

  struct Segment {
    std::unique_ptr<std::uint8_t[]> data = std::make_unique<std::uint8_t[]>(SEGMENT);
    std::size_t len = 0;
  };
  // Kept from run to run, and touched before the first: the worker set keeps
  // its buffers too, so neither pays for fresh pages once warm.
  static std::vector<Segment> segments(SEGMENTS);
  for (auto& s : segments) s.len = 0;
  std::mutex mutex;
  std::condition_variable cv;
  std::deque<Segment*> full, free_list;
  for (auto& s : segments) free_list.push_back(&s);
  bool receiving_done = false;
  std::atomic<bool> board_done{false};

  const double cpu0 = cpu_seconds();
  std::thread writer([&] {
    ::pthread_setname_np(::pthread_self(), "base-writer");
    for (;;) {
      Segment* s;
      {
        std::unique_lock lock(mutex);
        cv.wait(lock, [&] { return !full.empty() || receiving_done; });
        if (full.empty()) return;
        s = full.front();
        full.pop_front();
      }
      std::size_t done = 0;
      while (done < s->len) {
        ssize_t n = ::write(out, s->data.get() + done, s->len - done);
        if (n <= 0) break;
        done += static_cast<std::size_t>(n);
      }
      s->len = 0;
      {
        std::lock_guard lock(mutex);
        free_list.push_back(s);
      }
      cv.notify_all();
    }
  });
  std::thread receiver([&] {
    ::pthread_setname_np(::pthread_self(), "base-receiver");
    auto take_free = [&] {
      std::unique_lock lock(mutex);
      cv.wait(lock, [&] { return !free_list.empty(); });
      Segment* s = free_list.front();
      free_list.pop_front();
      return s;
    };
    auto hand_over = [&](Segment* s) {
      {
        std::lock_guard lock(mutex);
        full.push_back(s);
      }
      cv.notify_all();
    };
    std::uint8_t heads[BATCH][HEADER];
    iovec iov[BATCH][2];
    mmsghdr msgs[BATCH];
    const std::size_t slot = shape.payload;
    Segment* seg = take_free();
    for (;;) {
      if (SEGMENT - seg->len < BATCH * slot) {
        hand_over(seg);
        seg = take_free();
      }
      for (std::size_t i = 0; i < BATCH; ++i) {
        iov[i][0] = iovec{heads[i], HEADER};
        iov[i][1] = iovec{seg->data.get() + seg->len + i * slot, slot};
        msgs[i] = mmsghdr{};
        msgs[i].msg_hdr.msg_iov = iov[i];
        msgs[i].msg_hdr.msg_iovlen = 2;
      }
      const int n = ::recvmmsg(rx, msgs, BATCH, MSG_WAITFORONE, nullptr);
      if (n <= 0) {
        if (board_done) break;
        continue;
      }
      std::size_t pos = seg->len;
      for (int i = 0; i < n; ++i) {
        if (msgs[i].msg_len <= HEADER) continue;
        const std::size_t p = msgs[i].msg_len - HEADER;
        std::uint8_t* from = seg->data.get() + seg->len + static_cast<std::size_t>(i) * slot;
        if (from != seg->data.get() + pos) std::memmove(seg->data.get() + pos, from, p);
        pos += p;
      }
      seg->len = pos;
    }
    hand_over(seg);
    {
      std::lock_guard lock(mutex);
      receiving_done = true;
    }
    cv.notify_all();
  });
  boardp.go(port);
  boardp.wait();
  board_done = true;
  // Both threads still run (the receiver waits out its time-out).
  std::string by_thread;
  for (const auto& [name, cpu] : thread_cpu()) {
    if (name.starts_with("base-")) by_thread += " " + name + " " + std::to_string(cpu).substr(0, 4);
  }
  receiver.join();
  writer.join();
  ::close(out);
  Result r;
  r.cpu = cpu_seconds() - cpu0;
  r.achieved = boardp.achieved();
  r.threads = by_thread;
  ::close(rx);
  // Check: the file holds the events back to back; where datagrams went
  // missing, the events are found again after the next stop word.
  const auto got = read_file(file);
  Checker checker(count, shape);
  std::size_t at = 0;
  while (at < got.size()) {
    const void* hit = ::memmem(got.data() + at, got.size() - at, STOP_WORD, sizeof STOP_WORD);
    const std::size_t end =
        hit ? static_cast<const std::uint8_t*>(hit) - got.data() + sizeof STOP_WORD : got.size();
    checker.event(got.data() + at, end - at);
    at = end;
  }
  const Tally t = checker.done();
  r.delivered = static_cast<double>(t.good) / static_cast<double>(count);
  r.clean = t.clean && got.size() == count * shape.event;
  r.bytes = static_cast<double>(got.size());
  fs::remove(file);
  return r;
}

// The worker set, its workers on a runtime of their own as in the server.
Result run_workers(const fs::path& dir, double rate, std::uint64_t count, Shape shape,
                   bool latency_bound, bool sample_lag) {
  BoardProcess boardp(rate, count, shape);
  logging::Capture log("zodazive_zu", logging::Level::Warn);
  const fs::path root = dir / "root";
  fs::remove_all(root);
  fs::create_directories(root);
  zoviveve::Metadata metadata;
  metadata.params.model = "vantorv3";
  (void)zoviveve::Acquisition::create(root / "run", metadata);

  asio::io_context io, data;
  auto io_guard = asio::make_work_guard(io);
  auto data_guard = asio::make_work_guard(data);
  std::vector<std::thread> threads;
  for (int i = 0; i < 4; ++i) threads.emplace_back([&] { io.run(); });
  {  // one thread, as in the server
    threads.emplace_back([&] {
      ::pthread_setname_np(::pthread_self(), "zz-data");
      data.run();
    });
  }
  auto run = [&](auto aw) { return asio::co_spawn(io, std::move(aw), asio::use_future).get(); };

  workers::WorkersOptions options;
  if (!latency_bound) {
    options.storage.flush_latency = hours(1);
    options.storage.sync = false;
  }
  workers::Workers w = workers::Workers::create(root, options);
  auto running = asio::co_spawn(data, w.run(), asio::use_future);
  const std::uint16_t port = free_port();
  workers::connection::SocketAddress board_ep{asio::ip::address_v4::loopback(), boardp.port()};
  workers::connection::SocketAddress receiver{asio::ip::address_v4::loopback(), port};
  bool ok = run(w.connection.connect_udp(board_ep, receiver)).has_value();
  workers::PackagerConfig config{
      "vantorv3", workers::Bytes(STOP_WORD, STOP_WORD + 4), {0x0A, 0x0B}};
  ok = ok && run(w.package.set_configuration(std::move(config))).has_value();
  std::optional<std::string> name = "run";
  ok = ok && run(w.storage.set_output(std::move(name))).has_value();
  if (!ok) std::fprintf(stderr, "set-up failed\n");

  const fs::path acq = root / "run";
  std::vector<double> lags;
  std::atomic<bool> sampling{sample_lag};
  std::thread sampler;
  if (sample_lag) {
    sampler = std::thread([&] {
      while (sampling) {
        const std::uint64_t n = indexed(acq);
        const double sent = boardp.sent_at(n);
        if (sent > 0)
          lags.push_back(now_s() - sent);
        else if (n < count)
          lags.push_back(0);
        std::this_thread::sleep_for(milliseconds(1));
      }
    });
  }
  const double cpu0 = cpu_seconds();
  boardp.go(port);
  boardp.wait();
  // Let the pipeline drain: until every event is indexed, or the count stops growing.
  std::uint64_t last = 0;
  for (int still = 0; still < 20;) {
    const std::uint64_t now = indexed(acq);
    if (now >= count) break;
    std::this_thread::sleep_for(milliseconds(25));
    still = now == last ? still + 1 : 0;
    last = now;
  }
  sampling = false;
  if (sampler.joinable()) sampler.join();
  std::string by_thread;
  for (const auto& [name, cpu] : thread_cpu()) {
    if (cpu >= 0.01) by_thread += " " + name + " " + std::to_string(cpu).substr(0, 4);
  }
  std::optional<std::string> none;
  (void)run(w.storage.set_output(std::move(none)));  // finalises the chunk
  Result r;
  r.cpu = cpu_seconds() - cpu0;
  r.achieved = boardp.achieved();
  run(w.stop());
  running.wait_for(seconds(10));
  io_guard.reset();
  data_guard.reset();
  io.stop();
  data.stop();
  for (auto& t : threads) t.join();

  const Tally t = check_acquisition(acq, count, shape);
  r.delivered = static_cast<double>(t.good) / static_cast<double>(count);
  r.clean = ok && t.clean;
  r.bytes = static_cast<double>(t.good * shape.event);
  r.where = losses(log);
  r.threads = by_thread;
  if (!lags.empty()) {
    std::sort(lags.begin(), lags.end());
    r.lag_max = lags.back();
    r.lag_p99 = lags[lags.size() * 99 / 100];
  }
  fs::remove_all(root);
  return r;
}

struct Receiver {
  const char* name;
  Result (*run)(const fs::path&, double, std::uint64_t, Shape);
};

Result workers_bounded(const fs::path& d, double r, std::uint64_t c, Shape s) {
  return run_workers(d, r, c, s, true, false);
}
Result workers_unbounded(const fs::path& d, double r, std::uint64_t c, Shape s) {
  return run_workers(d, r, c, s, false, false);
}

double median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

struct Args {
  double seconds = 2, start = 100000, factor = 1.25, max = 3e6;
  int rounds = 3;
  fs::path dir = fs::temp_directory_path();
  bool rates = true, lag = true;
  std::string only;  // run just this receiver
};

Args parse(int argc, char** argv) {
  Args a;
  for (int i = 1; i < argc; ++i) {
    const std::string k = argv[i];
    auto value = [&] { return i + 1 < argc ? std::string(argv[++i]) : std::string(); };
    if (k == "--seconds")
      a.seconds = std::atof(value().c_str());
    else if (k == "--rounds")
      a.rounds = std::atoi(value().c_str());
    else if (k == "--start")
      a.start = std::atof(value().c_str());
    else if (k == "--factor")
      a.factor = std::atof(value().c_str());
    else if (k == "--max")
      a.max = std::atof(value().c_str());
    else if (k == "--dir")
      a.dir = value();
    else if (k == "--skip-rates")
      a.rates = false;
    else if (k == "--skip-lag")
      a.lag = false;
    else if (k == "--only")
      a.only = value();
    else {
      std::fprintf(stderr, "unknown argument %s\n", k.c_str());
      std::exit(2);
    }
  }
  return a;
}

}  // namespace

// The board process: bench_udp_to_disk --board MEMFD GO_FD BYTES FROM RATE COUNT EVENT PAYLOAD
int board_main(char** argv) {
  const int mem = std::atoi(argv[2]), go = std::atoi(argv[3]);
  const auto bytes = std::strtoull(argv[4], nullptr, 10);
  void* m = ::mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_SHARED, mem, 0);
  if (m == MAP_FAILED) return 1;
  const auto from = static_cast<std::uint16_t>(std::atoi(argv[5]));
  const double rate = std::strtod(argv[6], nullptr);
  const std::uint64_t count = std::strtoull(argv[7], nullptr, 10);
  const Shape shape{std::strtoull(argv[8], nullptr, 10), std::strtoull(argv[9], nullptr, 10)};
  std::uint16_t to = 0;
  if (::read(go, &to, sizeof to) == static_cast<ssize_t>(sizeof to) && to != 0) {
    board(static_cast<Shared*>(m), from, to, rate, count, shape);
  }
  return 0;
}

int main(int argc, char** argv) {
  if (argc == 10 && std::string_view(argv[1]) == "--board") return board_main(argv);
  const Args args = parse(argc, argv);
  const fs::path dir = args.dir / ("zz-udp-bench-" + std::to_string(::getpid()));
  fs::create_directories(dir);
  const Receiver receivers[] = {
      {"baseline", run_baseline}, {"workers", workers_bounded}, {"no-bound", workers_unbounded}};
  constexpr int R = 3;
  const Shape big{1024, 1484};

  if (args.rates) {
    // A receiver's search ends at its first failing rate, or where the board
    // could not keep the rate (then its figure is a lower bound: "board-limited").
    double best[R] = {0, 0, 0};
    bool searching[R] = {true, true, true};
    bool board_limited[R] = {false, false, false};
    if (!args.only.empty()) {
      for (int r = 0; r < R; ++r) searching[r] = args.only == receivers[r].name;
    }
    const bool ran[R] = {searching[0], searching[1], searching[2]};
    double first_loss[R] = {-1, -1, -1};
    double first_loss_rate[R] = {0, 0, 0};
    std::map<double, std::vector<double>> cpu_per_gb[R];  // rate -> samples of lossless runs
    double common = 0;                                    // the highest rate every receiver passed
    for (double rate = args.start; rate <= args.max; rate *= args.factor) {
      const auto count = static_cast<std::uint64_t>(rate * args.seconds);
      bool passed[R] = {true, true, true};
      bool short_board[R] = {false, false, false};
      double worst[R] = {1, 1, 1};
      for (int round = 0; round < args.rounds; ++round) {
        for (int r = 0; r < R; ++r) {
          if (!searching[r]) continue;
          // A lossless round in which the board fell short of the rate (a
          // stall of the board process) did not test the rate: it is run
          // again, up to twice.
          Result res = receivers[r].run(dir, rate, count, big);
          for (int again = 0;
               again < 2 && res.clean && res.delivered >= 1.0 && res.achieved < 0.97 * rate;
               ++again) {
            std::printf("%-9s %9.0f events/s round %d: the board sent %.0f/s; again\n",
                        receivers[r].name, rate, round + 1, res.achieved);
            res = receivers[r].run(dir, rate, count, big);
          }
          const bool ok = res.clean && res.delivered >= 1.0;
          passed[r] = passed[r] && ok;
          short_board[r] = short_board[r] || res.achieved < 0.97 * rate;
          worst[r] = std::min(worst[r], res.delivered);
          if (ok && res.bytes > 0) cpu_per_gb[r][rate].push_back(res.cpu / (res.bytes / 1e9));
          std::printf(
              "%-9s %9.0f events/s (%6.1f MB/s; board %9.0f/s) round %d: %s, %.3f%% lost, "
              "cpu %.2f s (%.2f s/GB)\n",
              receivers[r].name, rate, rate * 1024 / 1e6, res.achieved, round + 1,
              ok ? "no loss" : "LOSS", 100.0 * (1.0 - res.delivered), res.cpu,
              res.bytes > 0 ? res.cpu / (res.bytes / 1e9) : 0.0);
          if (!res.where.empty()) std::printf("          lost: %s\n", res.where.c_str());
          if (!res.threads.empty())
            std::printf("          cpu by thread:%s\n", res.threads.c_str());
          std::fflush(stdout);
        }
      }
      bool all = true;
      for (int r = 0; r < R; ++r) {
        if (!ran[r]) continue;
        if (!searching[r]) {
          all = false;
          continue;
        }
        if (!passed[r]) {
          searching[r] = false;
          all = false;
          first_loss[r] = 1.0 - worst[r];
          first_loss_rate[r] = rate;
        } else if (short_board[r]) {
          searching[r] = false;
          all = false;
          board_limited[r] = true;
        } else {
          best[r] = rate;
        }
      }
      if (all) common = rate;
      if (!searching[0] && !searching[1] && !searching[2]) break;
    }
    std::printf(
        "\nhighest rate without loss (1 KiB events, 1484-byte payloads, %d rounds of %.0f s):\n",
        args.rounds, args.seconds);
    for (int r = 0; r < R; ++r) {
      if (!ran[r]) continue;
      std::printf("  %-9s %9.0f events/s (%7.1f MB/s)", receivers[r].name, best[r],
                  best[r] * 1024 / 1e6);
      if (first_loss_rate[r] > 0)
        std::printf("; first lossy rate %.0f/s lost %.3f%% (worst round)", first_loss_rate[r],
                    100.0 * first_loss[r]);
      if (board_limited[r]) std::printf("; board-limited: at least this");
      std::printf("\n");
    }
    if (ran[0] && ran[1] && best[0] > 0)
      std::printf("  ratio workers/baseline %.2f, no-bound/baseline %.2f\n", best[1] / best[0],
                  best[2] / best[0]);
    if (common > 0) {
      const double b = median(cpu_per_gb[0][common]);
      std::printf(
          "CPU seconds (user + system) per GB recorded at %.0f events/s, median of rounds:\n",
          common);
      for (int r = 0; r < R; ++r) {
        if (!ran[r]) continue;
        const double v = median(cpu_per_gb[r][common]);
        std::printf("  %-9s %.3f s/GB (ratio to baseline %.2f)\n", receivers[r].name, v,
                    b > 0 ? v / b : 0.0);
      }
    }
    std::fflush(stdout);
  }

  if (args.lag) {
    struct LagCase {
      double rate;
      Shape shape;
      double seconds;
    };
    const LagCase cases[] = {{300, {160, 160}, 5}, {100000, big, 5}};
    std::printf("\ndurability lag (age of the oldest event not yet indexed, sampled every ms):\n");
    for (const auto& c : cases) {
      const auto count = static_cast<std::uint64_t>(c.rate * c.seconds);
      for (bool bound : {true, false}) {
        const Result res = run_workers(dir, c.rate, count, c.shape, bound, true);
        std::printf("  %-9s %7.0f events/s of %4zu B: max %8.1f ms, p99 %8.1f ms (%s)\n",
                    bound ? "workers" : "no-bound", c.rate, c.shape.event, res.lag_max * 1e3,
                    res.lag_p99 * 1e3, res.clean ? "no loss" : "LOSS");
        std::fflush(stdout);
      }
    }
  }
  fs::remove_all(dir);
}
