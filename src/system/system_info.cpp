/*
 * Builds a snapshot of the host and of the server's own process from Linux /proc, /sys and /etc
 * text files and a few system calls, and renders it as ordered JSON. The `detail` parsers take
 * plain text, so any text can be fed to them, and each of them yields zeros or nothing for missing
 * lines. `SystemInfo::current` needs two `UsageReading`s taken some time apart, because CPU use is
 * a rate: the change in counters between them over the time between them. OS name, OS version,
 * kernel and host name are read only once per process and cached.
 */
#include "src/system/system_info.hpp"

#include <sys/statvfs.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <chrono>
#include <cmath>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <thread>

#include "src/base/utf8.hpp"

namespace zodazive_zu::system {

namespace {

// A file that cannot be opened gives an empty string, which every caller treats as absent data.
// The file is read to its end through the stream buffer rather than by its size, which /proc files
// report as 0.
std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return {};
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// An all-blank input gives an empty view. The result points into `s`, so `s` must outlive it.
std::string_view trim(std::string_view s) {
  auto b = s.find_first_not_of(" \t\r\n");
  if (b == std::string_view::npos) return {};
  auto e = s.find_last_not_of(" \t\r\n");
  return s.substr(b, e - b + 1);
}

// `from_chars` stops at the first non-digit, so "123 kB" gives 123. On a failed or overflowing
// parse `v` is left at 0.
std::uint64_t to_u64(std::string_view s) {
  s = trim(s);
  std::uint64_t v = 0;
  std::from_chars(s.data(), s.data() + s.size(), v);
  return v;
}

// Only spaces and tabs separate fields, and runs of them yield no empty fields: "  a\tb " gives
// {"a", "b"}. The views point into `line`.
std::vector<std::string_view> split_ws(std::string_view line) {
  std::vector<std::string_view> out;
  std::size_t i = 0;
  while (i < line.size()) {
    while (i < line.size() && (line[i] == ' ' || line[i] == '\t')) ++i;
    std::size_t b = i;
    while (i < line.size() && line[i] != ' ' && line[i] != '\t') ++i;
    if (i > b) out.push_back(line.substr(b, i - b));
  }
  return out;
}

// Passes each line without its '\n'. A final newline adds no empty last line, but blank lines in
// the middle are passed as empty: "a\n\nb\n" gives "a", "", "b".
template <class F>
void for_each_line(std::string_view text, F&& f) {
  while (!text.empty()) {
    auto nl = text.find('\n');
    f(text.substr(0, nl));
    if (nl == std::string_view::npos) break;
    text.remove_prefix(nl + 1);
  }
}

// /proc/mounts writes blanks in paths as a backslash and three octal digits: "\040" gives 0*64 +
// 4*8 + 0 = 32, a space. A backslash without three octal digits after it is copied as it is.
std::string unescape_octal(std::string_view s) {
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '\\' && i + 3 < s.size() &&
        std::all_of(s.begin() + static_cast<long>(i) + 1, s.begin() + static_cast<long>(i) + 4,
                    [](char c) { return c >= '0' && c <= '7'; })) {
      out += static_cast<char>((s[i + 1] - '0') * 64 + (s[i + 2] - '0') * 8 + (s[i + 3] - '0'));
      i += 3;
    } else {
      out += s[i];
    }
  }
  return out;
}

struct CachedTexts {
  std::optional<std::string> name, kernel_version, os_version, host_name;
};

// Filled once, on the first call, under the language's rule for function-local statics. Changes
// made later, such as a new host name, are not seen.
const CachedTexts& cached_texts() {
  static const CachedTexts texts = [] {
    CachedTexts t;
    auto release = detail::parse_os_release(read_file("/etc/os-release"));
    // The second file is read only when the first gives no entries at all, whether it is missing
    // or empty.
    if (release.empty()) release = detail::parse_os_release(read_file("/usr/lib/os-release"));
    std::optional<std::string_view> name, version;
    if (auto it = release.find("NAME"); it != release.end() && !it->second.empty())
      name = it->second;
    if (auto it = release.find("VERSION_ID"); it != release.end() && !it->second.empty())
      version = it->second;
    if (name) t.name = std::string(*name);
    // `os_version` is set even when os-release gave neither field.
    t.os_version = detail::os_version_text(version, name);
    struct utsname u {};
    if (uname(&u) == 0) {
      if (u.release[0] != '\0') t.kernel_version = zz::base::utf8_lossy(u.release);
    }
    // Zeroed, and at most 255 bytes are passed, so the last byte stays a terminator even if the
    // name is cut short.
    char host[256] = {};
    if (gethostname(host, sizeof host - 1) == 0 && host[0] != '\0')
      t.host_name = zz::base::utf8_lossy(host);
    return t;
  }();
  return texts;
}

}  // namespace

namespace detail {

// Keeps only the per-processor lines "cpu0", "cpu1", …; the combined "cpu" line has length 3 and
// is skipped. Counters missing at the end stay 0. Busy time leaves out idle and iowait, and the
// total adds them back: "cpu0 10 2 3 80 5 1 1 0" gives busy 10+2+3+1+1+0 = 17 and total 17+80+5 =
// 102.
std::vector<std::pair<std::string, CpuTimes>> parse_proc_stat(std::string_view text) {
  std::vector<std::pair<std::string, CpuTimes>> out;
  for_each_line(text, [&](std::string_view line) {
    auto f = split_ws(line);
    if (f.size() < 5 || !f[0].starts_with("cpu") || f[0].size() == 3) return;
    // user nice system idle iowait irq softirq steal (guest time is already in user)
    std::uint64_t v[8] = {};
    for (std::size_t i = 0; i < 8 && i + 1 < f.size(); ++i) v[i] = to_u64(f[i + 1]);
    CpuTimes t;
    t.busy = v[0] + v[1] + v[2] + v[5] + v[6] + v[7];
    t.total = t.busy + v[3] + v[4];
    out.emplace_back(std::string(f[0]), t);
  });
  return out;
}

// Each "processor" line starts a new description, and keys before the first one are dropped. The
// position in the result is the order of the blocks, which `current` matches to the N in "cpuN".
// An unparsable MHz value stays 0.
std::vector<CpuDescription> parse_cpuinfo(std::string_view text) {
  std::vector<CpuDescription> out;
  for_each_line(text, [&](std::string_view line) {
    auto colon = line.find(':');
    if (colon == std::string_view::npos) return;
    auto key = trim(line.substr(0, colon));
    auto value = trim(line.substr(colon + 1));
    if (key == "processor") {
      out.emplace_back();
    } else if (!out.empty()) {
      if (key == "vendor_id")
        out.back().vendor_id = std::string(value);
      else if (key == "model name")
        out.back().brand = std::string(value);
      else if (key == "cpu MHz") {
        double mhz = 0;
        std::from_chars(value.data(), value.data() + value.size(), mhz);
        out.back().mhz = mhz;
      }
    }
  });
  return out;
}

// A "kB" unit is turned into bytes: "MemTotal:  16384 kB" gives 16777216. Values with no unit are
// kept as they are, and a repeated key keeps its last value.
std::map<std::string, std::uint64_t, std::less<>> parse_meminfo(std::string_view text) {
  std::map<std::string, std::uint64_t, std::less<>> out;
  for_each_line(text, [&](std::string_view line) {
    auto colon = line.find(':');
    if (colon == std::string_view::npos) return;
    auto f = split_ws(line.substr(colon + 1));
    if (f.empty()) return;
    std::uint64_t v = to_u64(f[0]);
    if (f.size() > 1 && f[1] == "kB") v *= 1024;
    out[std::string(trim(line.substr(0, colon)))] = v;
  });
  return out;
}

// One matching pair of double or single quotes is stripped from the value, with no further
// unescaping. Keys are not trimmed, and a repeated key keeps its last value.
std::map<std::string, std::string, std::less<>> parse_os_release(std::string_view text) {
  std::map<std::string, std::string, std::less<>> out;
  for_each_line(text, [&](std::string_view line) {
    line = trim(line);
    if (line.empty() || line.front() == '#') return;
    auto eq = line.find('=');
    if (eq == std::string_view::npos) return;
    std::string_view value = line.substr(eq + 1);
    if (value.size() >= 2 && (value.front() == '"' || value.front() == '\'') &&
        value.back() == value.front())
      value = value.substr(1, value.size() - 2);
    out[std::string(line.substr(0, eq))] = std::string(value);
  });
  return out;
}

// Keeps real block devices under /dev/, but not loop devices, and skips the listed pseudo
// filesystem types. It also skips mounts under /sys, /proc, /dev and /run, except /run/media. A
// device mounted twice is reported once, at its first listed mount point.
std::vector<Mount> parse_disk_mounts(std::string_view text) {
  static const std::set<std::string, std::less<>> kSkippedTypes = {
      "rootfs",  "sysfs",    "proc",        "devtmpfs",  "cgroup",  "cgroup2",
      "pstore",  "squashfs", "rpc_pipefs",  "iso9660",   "tmpfs",   "devpts",
      "overlay", "autofs",   "mqueue",      "debugfs",   "tracefs", "securityfs",
      "fusectl", "configfs", "binfmt_misc", "hugetlbfs", "bpf",     "nsfs"};
  std::vector<Mount> out;
  std::set<std::string, std::less<>> devices;
  for_each_line(text, [&](std::string_view line) {
    auto f = split_ws(line);
    if (f.size() < 3) return;
    Mount m{unescape_octal(f[0]), unescape_octal(f[1]), std::string(f[2])};
    if (!m.device.starts_with("/dev/") || m.device.starts_with("/dev/loop")) return;
    if (kSkippedTypes.contains(m.fs_type)) return;
    // Matches the directory itself or a path below it, so "/sys" and "/sys/x" match but "/sysroot"
    // does not.
    auto under = [&](std::string_view dir) {
      return m.mount_point == dir || m.mount_point.starts_with(std::string(dir) + "/");
    };
    if (under("/sys") || under("/proc") || under("/dev")) return;
    if (under("/run") && !under("/run/media")) return;
    if (!devices.insert(m.device).second) return;
    out.push_back(std::move(m));
  });
  return out;
}

std::optional<ProcessStat> parse_process_stat(std::string_view text) {
  // pid (comm) state ppid ... ; comm may hold blanks and parentheses.
  auto open = text.find('(');
  // `rfind` is used because the command name may itself hold ')'; the last one ends it.
  auto close = text.rfind(')');
  if (open == std::string_view::npos || close == std::string_view::npos || close < open)
    return std::nullopt;
  ProcessStat s;
  s.comm = zz::base::utf8_lossy(text.substr(open + 1, close - open - 1));
  auto f = split_ws(text.substr(close + 1));
  // f[0] is field 3 (state); utime is field 14, stime 15, starttime 22.
  if (f.size() < 20) return std::nullopt;
  s.cpu_ticks = to_u64(f[11]) + to_u64(f[12]);
  s.start_ticks = to_u64(f[19]);
  return s;
}

// Missing keys, or an unreadable file, give 0. Only exact key names count, so "rchar" and "wchar"
// are ignored.
std::pair<std::uint64_t, std::uint64_t> parse_process_io(std::string_view text) {
  std::uint64_t read = 0, written = 0;
  for_each_line(text, [&](std::string_view line) {
    auto colon = line.find(':');
    if (colon == std::string_view::npos) return;
    auto key = trim(line.substr(0, colon));
    if (key == "read_bytes") read = to_u64(line.substr(colon + 1));
    if (key == "write_bytes") written = to_u64(line.substr(colon + 1));
  });
  return {read, written};
}

std::string os_version_text(std::optional<std::string_view> version,
                            std::optional<std::string_view> name) {
  // With version "12" and name "X" this gives "Linux 12 X". With neither field it gives "Linux "
  // followed by one more space.
  return "Linux " + std::string(version.value_or("")) + " " + std::string(name.value_or(""));
}

}  // namespace detail

// Non-finite values become JSON null. `to_chars` writes the shortest decimal that reads back as
// the same float, and parsing that as a double makes 0.1f appear as 0.1 rather than
// 0.100000001490116119384765625.
nlohmann::ordered_json float_json(float value) {
  if (!std::isfinite(value)) return nullptr;
  char buf[64];
  auto r = std::to_chars(buf, buf + sizeof buf, value);
  double shortest = 0;
  std::from_chars(buf, r.ptr, shortest);
  return shortest;
}

UsageReading UsageReading::take() {
  UsageReading r;
  r.cpus = detail::parse_proc_stat(read_file("/proc/stat"));
  struct timespec ts {};
  if (clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts) == 0)
    r.process_cpu_seconds = static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
  r.at = std::chrono::steady_clock::now();
  return r;
}

// Blocks the calling thread for `kUsageWindow`, and the CPU use is averaged over that window.
SystemInfo SystemInfo::current() {
  const UsageReading before = UsageReading::take();
  std::this_thread::sleep_for(kUsageWindow);
  const UsageReading now = UsageReading::take();
  return current(before, now);
}

SystemInfo SystemInfo::current(const UsageReading& first, const UsageReading& second) {
  SystemInfo info;
  const CachedTexts& texts = cached_texts();
  info.name = texts.name;
  info.kernel_version = texts.kernel_version;
  info.os_version = texts.os_version;
  info.host_name = texts.host_name;

  // Processors.
  auto descriptions = detail::parse_cpuinfo(read_file("/proc/cpuinfo"));
  // The processors listed are those of the second reading; a processor seen only in the first is
  // left out.
  for (std::size_t i = 0; i < second.cpus.size(); ++i) {
    const auto& [name, now] = second.cpus[i];
    CpuInfo cpu;
    cpu.name = name;
    auto before = std::find_if(first.cpus.begin(), first.cpus.end(),
                               [&](const auto& c) { return c.first == name; });
    // Usage is set only when the processor appears in both readings and its total has grown. Busy
    // going from 17 to 47 while total goes from 102 to 202 gives 100*30/100 = 30. `min` keeps a
    // falling busy counter at 0, and the result is capped at 100.
    if (before != first.cpus.end() && now.total > before->second.total) {
      double busy = static_cast<double>(now.busy - std::min(now.busy, before->second.busy));
      double total = static_cast<double>(now.total - before->second.total);
      cpu.usage = static_cast<float>(std::min(100.0, 100.0 * busy / total));
    }
    std::size_t index = 0;
    // Parses the number after "cpu": "cpu3" gives 3, matched to the fourth processor block of
    // /proc/cpuinfo.
    std::from_chars(name.data() + 3, name.data() + name.size(), index);
    if (index < descriptions.size()) {
      cpu.brand = descriptions[index].brand;
      cpu.vendor_id = descriptions[index].vendor_id;
      cpu.frequency = static_cast<std::uint64_t>(descriptions[index].mhz);
    }
    auto khz = read_file("/sys/devices/system/cpu/" + name + "/cpufreq/scaling_cur_freq");
    // Where cpufreq reports a current frequency in kHz, it replaces the /proc/cpuinfo MHz value:
    // 2400000 gives 2400.
    if (!trim(khz).empty()) cpu.frequency = to_u64(khz) / 1000;
    info.cpus.push_back(std::move(cpu));
  }

  // Disks.
  for (const auto& m : detail::parse_disk_mounts(read_file("/proc/mounts"))) {
    struct statvfs st {};
    // Mounts that `statvfs` fails on are left out. Available space uses `f_bavail`, the blocks
    // free to unprivileged users.
    if (statvfs(m.mount_point.c_str(), &st) != 0) continue;
    info.disks.push_back(DiskInfo{zz::base::utf8_lossy(m.device),
                                  static_cast<std::uint64_t>(st.f_blocks) * st.f_frsize,
                                  static_cast<std::uint64_t>(st.f_bavail) * st.f_frsize});
  }

  // Network interfaces.
  std::error_code ec;
  // An error while listing ends the loop without a report, and unreadable counters become 0.
  for (std::filesystem::directory_iterator it("/sys/class/net", ec), end; !ec && it != end;
       it.increment(ec)) {
    auto stats = it->path() / "statistics";
    NetworkInfo net{to_u64(read_file(stats / "rx_bytes")), to_u64(read_file(stats / "tx_bytes"))};
    info.networks.emplace_back(zz::base::utf8_lossy(it->path().filename().string()), net);
  }
  // Sorted by interface name, because directory order is unspecified.
  std::ranges::sort(info.networks, {}, &std::pair<std::string, NetworkInfo>::first);

  // Memory.
  auto mem = detail::parse_meminfo(read_file("/proc/meminfo"));
  auto get = [&](std::string_view key) -> std::uint64_t {
    auto it = mem.find(key);
    return it == mem.end() ? 0 : it->second;
  };
  info.total_memory = get("MemTotal");
  // MemAvailable is used when present; otherwise free plus buffers plus cache stands in for it.
  std::uint64_t available = mem.contains("MemAvailable")
                                ? get("MemAvailable")
                                : get("MemFree") + get("Buffers") + get("Cached");
  // `min` gives 0 rather than wrapping around when available exceeds total.
  info.used_memory = info.total_memory - std::min(info.total_memory, available);
  info.total_swap = get("SwapTotal");
  info.used_swap = info.total_swap - std::min(info.total_swap, get("SwapFree"));

  double uptime = 0;
  {
    auto text = read_file("/proc/uptime");
    // The first number in /proc/uptime is seconds since boot; parsing stops at the space before
    // the second.
    std::from_chars(text.data(), text.data() + text.size(), uptime);
  }
  info.up_time = static_cast<std::uint64_t>(uptime);

  // The server's own process.
  const double ticks_per_second = static_cast<double>(sysconf(_SC_CLK_TCK));
  if (auto stat = detail::parse_process_stat(read_file("/proc/self/stat"))) {
    info.process.name = stat->comm;
    // The start time is in clock ticks since boot, so dividing by ticks per second gives seconds
    // since boot. Run time is uptime minus that, or 0 if the start is not earlier.
    double start = static_cast<double>(stat->start_ticks) / ticks_per_second;
    info.process.run_time = uptime > start ? static_cast<std::uint64_t>(uptime - start) : 0;
  }
  const double seconds = std::chrono::duration<double>(second.at - first.at).count();
  if (seconds > 0) {
    double used = std::max(0.0, second.process_cpu_seconds - first.process_cpu_seconds);
    double cpus = info.cpus.empty() ? 1.0 : static_cast<double>(info.cpus.size());
    // Divided by the processor count, so 100 means every processor is busy: 0.5 s of CPU over a
    // 0.25 s window on 4 processors gives 100*0.5/0.25/4 = 50.
    info.process.cpu_usage = static_cast<float>(100.0 * used / seconds / cpus);
  }
  {
    const std::string statm_text = read_file("/proc/self/statm");
    auto statm = split_ws(statm_text);
    // The second statm field counts resident pages; times the page size it gives bytes.
    if (statm.size() > 1)
      info.process.memory = to_u64(statm[1]) * static_cast<std::uint64_t>(sysconf(_SC_PAGESIZE));
    auto [read, written] = detail::parse_process_io(read_file("/proc/self/io"));
    info.process.disk_bytes_read = read;
    info.process.disk_bytes_written = written;
  }
  return info;
}

// `ordered_json` keeps keys in insertion order. Absent texts and non-finite floats become null,
// and networks form an object keyed by interface name.
nlohmann::ordered_json SystemInfo::to_json() const {
  using json = nlohmann::ordered_json;
  auto opt = [](const std::optional<std::string>& s) -> json {
    return s ? json(*s) : json(nullptr);
  };
  json j;
  j["name"] = opt(name);
  j["kernel_version"] = opt(kernel_version);
  j["os_version"] = opt(os_version);
  j["host_name"] = opt(host_name);
  j["disks"] = json::array();
  for (const auto& d : disks) {
    json dj;
    dj["name"] = d.name;
    dj["total_space"] = d.total_space;
    dj["available_space"] = d.available_space;
    j["disks"].push_back(std::move(dj));
  }
  j["cpus"] = json::array();
  for (const auto& c : cpus) {
    json cj;
    cj["name"] = c.name;
    cj["brand"] = c.brand;
    cj["vendor_id"] = c.vendor_id;
    cj["usage"] = float_json(c.usage);
    cj["frequency"] = c.frequency;
    j["cpus"].push_back(std::move(cj));
  }
  j["total_memory"] = total_memory;
  j["used_memory"] = used_memory;
  j["total_swap"] = total_swap;
  j["used_swap"] = used_swap;
  j["networks"] = json::object();
  for (const auto& [iface, n] : networks) {
    json nj;
    nj["total_received"] = n.total_received;
    nj["total_transmitted"] = n.total_transmitted;
    j["networks"][iface] = std::move(nj);
  }
  json pj;
  pj["name"] = process.name;
  pj["memory"] = process.memory;
  pj["cpu_usage"] = float_json(process.cpu_usage);
  pj["disk_bytes_written"] = process.disk_bytes_written;
  pj["disk_bytes_read"] = process.disk_bytes_read;
  pj["run_time"] = process.run_time;
  j["process"] = std::move(pj);
  j["up_time"] = up_time;
  return j;
}

}  // namespace zodazive_zu::system
