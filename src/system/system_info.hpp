// A snapshot of the host the server runs on: operating system, processors,
// memory, disks, network interfaces and the server's own process. Read from
// /proc, /sys, uname and statvfs; used by the debug information of the API.
//
// Processor and process usage are rates, measured between two readings of the
// counters. `SystemInfo::current(usage)` takes one reading and measures from
// the reading about a window before it that `usage` took in the background
// (see UsageSampler), so a snapshot never waits; it reads a few small kernel
// files. It never fails; what cannot be read is left empty or zero. The OS
// name, kernel version, long OS version and host name are read once per
// process and cached.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "src/base/thread_annotations.hpp"

namespace zodazive_zu::system {

namespace detail {
struct CpuTimes {
  std::uint64_t busy = 0;
  std::uint64_t total = 0;
};
}  // namespace detail

// One reading of the counters that usage is computed from.
struct UsageReading {
  std::vector<std::pair<std::string, detail::CpuTimes>> cpus;  // per processor, from /proc/stat
  double process_cpu_seconds = 0;                              // this process, all threads
  std::chrono::steady_clock::time_point at;

  static UsageReading take();
};

// Readings taken in the background so that a snapshot measures usage over
// the last `window` (the time just before the request) without waiting for
// it. While started, a thread of its own takes a reading every `period` and
// keeps those of the last `window` + two periods; a snapshot measures from the
// newest kept reading at least `window` before it, so over `window` to
// `window` + `period`, or from the oldest one kept while none is that old
// (just after the start).
// A reading costs a read of /proc/stat and a clock (some tens of
// microseconds). stop() ends and joins the thread at once (the destructor
// stops it too); the kept readings stay usable. Safe to use from several
// threads.
//
//   auto usage = std::make_shared<UsageSampler>();
//   usage->start();
//   SystemInfo info = SystemInfo::current(*usage);   // any thread, any time
//   usage->stop();                                   // with the server
class UsageSampler {
 public:
  static constexpr std::chrono::milliseconds kDefaultWindow{200};
  static constexpr std::chrono::milliseconds kDefaultPeriod{100};

  // Keeps a first reading taken now; no thread runs until start().
  explicit UsageSampler(std::chrono::steady_clock::duration window = kDefaultWindow,
                        std::chrono::steady_clock::duration period = kDefaultPeriod);
  UsageSampler(const UsageSampler&) = delete;
  UsageSampler& operator=(const UsageSampler&) = delete;
  ~UsageSampler();

  // Starts the sampling thread; nothing when it runs already or was stopped.
  // False when no thread could be started (snapshots then measure from the
  // oldest reading kept).
  bool start();
  // Ends the sampling thread and waits for it; idempotent.
  void stop();
  bool running() const;

  // Keeps `reading` (later than those kept) and lets go of readings no
  // snapshot can measure from any more. The thread keeps one per period.
  void keep(UsageReading reading);

  // The reading to measure `now` from.
  UsageReading since(const UsageReading& now) const;

 private:
  void run();

  const std::chrono::steady_clock::duration window_;
  const std::chrono::steady_clock::duration period_;
  mutable std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<UsageReading> kept_ GUARDED_BY(mutex_);  // oldest first, never empty
  bool stopping_ GUARDED_BY(mutex_) = false;
  std::thread thread_ GUARDED_BY(mutex_);
};

struct CpuInfo {
  std::string name;
  std::string brand;
  std::string vendor_id;
  float usage = 0;              // percent busy over the measuring window
  std::uint64_t frequency = 0;  // MHz
};

struct DiskInfo {
  std::string name;
  std::uint64_t total_space = 0;
  std::uint64_t available_space = 0;
};

struct NetworkInfo {
  std::uint64_t total_received = 0;
  std::uint64_t total_transmitted = 0;
};

struct ProcessInfo {
  std::string name;
  std::uint64_t memory = 0;  // resident bytes
  float cpu_usage = 0;       // percent of the whole machine
  std::uint64_t disk_bytes_written = 0;
  std::uint64_t disk_bytes_read = 0;
  std::uint64_t run_time = 0;  // seconds
};

struct SystemInfo {
  std::optional<std::string> name;
  std::optional<std::string> kernel_version;
  std::optional<std::string> os_version;
  std::optional<std::string> host_name;
  std::vector<DiskInfo> disks;
  std::vector<CpuInfo> cpus;
  std::uint64_t total_memory = 0;
  std::uint64_t used_memory = 0;
  std::uint64_t total_swap = 0;
  std::uint64_t used_swap = 0;
  std::vector<std::pair<std::string, NetworkInfo>> networks;  // keyed by interface name
  ProcessInfo process;
  std::uint64_t up_time = 0;

  // A snapshot now, usage measured from a reading kept by `usage`.
  static SystemInfo current(const UsageSampler& usage);
  // The same from two given readings (`before` earlier than `now`).
  static SystemInfo current(const UsageReading& before, const UsageReading& now);

  // Keys in declaration order; a non-finite usage is written as null.
  nlohmann::ordered_json to_json() const;
};

// A 32-bit float as JSON, written with its shortest decimal form (12.5, not
// 12.5000000001); null when not finite.
nlohmann::ordered_json float_json(float value);

// Parsers of the kernel's text files, exposed for tests.
namespace detail {

// "cpuN ..." lines of /proc/stat, in order (the aggregate "cpu" line is left out).
std::vector<std::pair<std::string, CpuTimes>> parse_proc_stat(std::string_view text);

struct CpuDescription {
  std::string vendor_id;
  std::string brand;
  double mhz = 0;
};
// One entry per "processor" block of /proc/cpuinfo.
std::vector<CpuDescription> parse_cpuinfo(std::string_view text);

// "Key: value kB" lines of /proc/meminfo, values in bytes.
std::map<std::string, std::uint64_t, std::less<>> parse_meminfo(std::string_view text);

// KEY=value lines of os-release, quotes removed.
std::map<std::string, std::string, std::less<>> parse_os_release(std::string_view text);

struct Mount {
  std::string device;
  std::string mount_point;
  std::string fs_type;
};
// /proc/mounts entries (octal escapes decoded) that are real disks: a device
// under /dev, not a pseudo or read-only image file system, not under /sys,
// /proc, /dev or /run (except /run/media); each device once.
std::vector<Mount> parse_disk_mounts(std::string_view text);

struct ProcessStat {
  std::string comm;
  std::uint64_t cpu_ticks = 0;    // utime + stime
  std::uint64_t start_ticks = 0;  // since boot
};
std::optional<ProcessStat> parse_process_stat(std::string_view text);

// "read_bytes" and "write_bytes" of /proc/<pid>/io.
std::pair<std::uint64_t, std::uint64_t> parse_process_io(std::string_view text);

std::string os_version_text(std::optional<std::string_view> version,
                            std::optional<std::string_view> name);

}  // namespace detail

}  // namespace zodazive_zu::system
