// A snapshot of the host the server runs on: operating system, processors,
// memory, disks, network interfaces and the server's own process. Read from
// /proc, /sys, uname and statvfs; used by the debug information of the API.
//
// Processor and process usage are rates: `SystemInfo::current()` reads their
// counters, sleeps 200 ms and reads them again, so each snapshot measures over
// a pause of its own and blocks its thread for it (run it on the blocking
// pool). Nothing is kept from one snapshot to the next except the OS name,
// kernel version, long OS version and host name, which are read once per
// process. It never fails; what cannot be read is left empty or zero.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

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

  // The time between the two readings that usage is measured over.
  static constexpr std::chrono::milliseconds kUsageWindow{200};

  // A snapshot now, usage measured over the next kUsageWindow: blocks for it.
  static SystemInfo current();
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
