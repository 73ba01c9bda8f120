/*
 * Checks the Linux system snapshot in two layers: the detail parsers that turn kernel text such as
 * /proc/stat, /proc/cpuinfo, /proc/meminfo, /proc/mounts and a process's stat and io files into
 * values, and SystemInfo, which combines them into a snapshot and serializes it to JSON. The
 * parser tests feed fixed text, so their expected sums can be traced by hand. The live snapshot
 * tests can only check ranges and relations, since the numbers depend on the machine. The
 * two-reading overload of SystemInfo::current lets usage percentages be checked with exact numbers
 * and no real pause.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <limits>
#include <thread>

#include "src/system/system_info.hpp"

namespace zodazive_zu::system {
namespace {

// The aggregate "cpu" line is skipped and the "intr" line ignored, which leaves one entry per
// numbered processor, in file order.
TEST(KernelFiles, ProcStatGivesBusyAndTotalPerProcessor) {
  auto cpus = detail::parse_proc_stat(
      "cpu  100 0 50 1000 10 0 0 0 0 0\n"
      "cpu0 10 1 5 100 4 2 3 1 7 0\n"
      "cpu1 0 0 0 50 0 0 0 0 0 0\n"
      "intr 1 2 3\n");
  ASSERT_EQ(cpus.size(), 2u);
  EXPECT_EQ(cpus[0].first, "cpu0");
  // Busy is user, nice, system, irq, softirq and steal: 10+1+5+2+3+1 = 22. Idle (100) and iowait
  // (4) are left out, and the guest column (7) is not counted at all.
  EXPECT_EQ(cpus[0].second.busy, 10u + 1 + 5 + 2 + 3 + 1);
  // Total is busy plus idle and iowait: 22 + 100 + 4 = 126. The guest value 7 is still excluded.
  EXPECT_EQ(cpus[0].second.total, 10u + 1 + 5 + 2 + 3 + 1 + 100 + 4);
  EXPECT_EQ(cpus[1].first, "cpu1");
  EXPECT_EQ(cpus[1].second.busy, 0u);
}

TEST(KernelFiles, CpuinfoBlocks) {
  // Each block separated by a blank line becomes one processor. Keys and values are split at the
  // colon, and the tabs and spaces around them are trimmed, so brand holds no leading space.
  auto cpus = detail::parse_cpuinfo(
      "processor\t: 0\nvendor_id\t: GenuineIntel\nmodel name\t: Intel(R) Xeon(R) 2.20GHz\ncpu "
      "MHz\t\t: 2199.998\n\n"
      "processor\t: 1\nvendor_id\t: GenuineIntel\nmodel name\t: Intel(R) Xeon(R) 2.20GHz\ncpu "
      "MHz\t\t: 1800.5\n");
  ASSERT_EQ(cpus.size(), 2u);
  EXPECT_EQ(cpus[0].vendor_id, "GenuineIntel");
  EXPECT_EQ(cpus[0].brand, "Intel(R) Xeon(R) 2.20GHz");
  EXPECT_DOUBLE_EQ(cpus[1].mhz, 1800.5);
}

TEST(KernelFiles, MeminfoInBytes) {
  // Values with a kB suffix are multiplied by 1024, so 16384 kB gives 16777216 bytes. A count with
  // no unit, like HugePages_Total, is kept as it is.
  auto mem = detail::parse_meminfo(
      "MemTotal:       16384 kB\nMemAvailable:    8192 kB\nSwapTotal:           0 "
      "kB\nHugePages_Total: 3\n");
  EXPECT_EQ(mem.at("MemTotal"), 16384u * 1024);
  EXPECT_EQ(mem.at("MemAvailable"), 8192u * 1024);
  EXPECT_EQ(mem.at("SwapTotal"), 0u);
  EXPECT_EQ(mem.at("HugePages_Total"), 3u);
}

TEST(KernelFiles, OsReleaseAndLongVersion) {
  // Double and single quotes around values are stripped, and the line starting with # is skipped.
  auto rel = detail::parse_os_release(
      "PRETTY_NAME=\"Debian GNU/Linux 12 (bookworm)\"\nNAME=\"Debian "
      "GNU/Linux\"\nVERSION_ID='12'\n# comment\nID=debian\n");
  EXPECT_EQ(rel.at("NAME"), "Debian GNU/Linux");
  EXPECT_EQ(rel.at("VERSION_ID"), "12");
  EXPECT_EQ(rel.at("ID"), "debian");
  // The text joins "Linux", the version id and the name with single spaces.
  EXPECT_EQ(detail::os_version_text("12", "Debian GNU/Linux"), "Linux 12 Debian GNU/Linux");
  // Missing parts become empty strings while both separators stay, giving "Linux" followed by two
  // spaces.
  EXPECT_EQ(detail::os_version_text(std::nullopt, std::nullopt), "Linux  ");
}

TEST(KernelFiles, MountsKeepRealDisksOnce) {
  // Of ten lines three survive. Dropped are the pseudo file systems, a second mount of an already
  // seen device, the loop device image and the /run/lock mount; /run/media is kept. The octal
  // escape \040 in a mount point is decoded to a space.
  auto disks = detail::parse_disk_mounts(
      "sysfs /sys sysfs rw 0 0\n"
      "proc /proc proc rw 0 0\n"
      "/dev/sda1 / ext4 rw 0 0\n"
      "/dev/sda1 /var/lib/docker ext4 rw 0 0\n"
      "tmpfs /run tmpfs rw 0 0\n"
      "/dev/sdb1 /media/my\\040disk vfat rw 0 0\n"
      "/dev/sdc1 /run/media/usb ext4 rw 0 0\n"
      "/dev/sdd1 /run/lock ext4 rw 0 0\n"
      "/dev/loop0 /snap/core squashfs ro 0 0\n"
      "overlay /merged overlay rw 0 0\n");
  ASSERT_EQ(disks.size(), 3u);
  EXPECT_EQ(disks[0].device, "/dev/sda1");
  EXPECT_EQ(disks[0].mount_point, "/");
  EXPECT_EQ(disks[1].mount_point, "/media/my disk");
  EXPECT_EQ(disks[2].device, "/dev/sdc1");
}

TEST(KernelFiles, ProcessStatWithAwkwardName) {
  // The name is taken between the first "(" and the last ")", so the parentheses inside it
  // survive. Fields are counted after the closing one: utime is 250, stime 50 and starttime 98765.
  auto s = detail::parse_process_stat(
      "1234 (my (odd) name) S 1 1234 1234 0 -1 4194560 100 0 0 0 250 50 0 0 20 0 4 0 98765 1000 "
      "300 ...");
  ASSERT_TRUE(s);
  EXPECT_EQ(s->comm, "my (odd) name");
  // cpu_ticks is utime plus stime, 250 + 50 = 300. The child times that follow are both zero here.
  EXPECT_EQ(s->cpu_ticks, 300u);
  EXPECT_EQ(s->start_ticks, 98765u);
  // Text with no parenthesised name yields no value instead of partial fields.
  EXPECT_FALSE(detail::parse_process_stat("garbage"));
}

TEST(KernelFiles, ProcessIo) {
  // Only read_bytes and write_bytes are taken; rchar and wchar are ignored.
  auto [read, written] = detail::parse_process_io(
      "rchar: 10\nwchar: 20\nsyscr: 1\nsyscw: 2\nread_bytes: 4096\nwrite_bytes: "
      "8192\ncancelled_write_bytes: 0\n");
  EXPECT_EQ(read, 4096u);
  EXPECT_EQ(written, 8192u);
}

TEST(SnapshotJson, KeysInOrderFloatsShortestNonFiniteNull) {
  // Keys keep declaration order, not sorted order. Unset optionals print as null and unset
  // counters as 0 (total_swap). A NaN usage becomes null, and 12.3f prints as 12.3 instead of its
  // longer float expansion.
  SystemInfo info;
  info.name = "Debian GNU/Linux";
  info.os_version = "Linux 12 Debian GNU/Linux";
  info.disks = {DiskInfo{"/dev/sda1", 100, 40}};
  info.cpus = {
      CpuInfo{"cpu0", "Xeon", "GenuineIntel", 12.3f, 2200},
      CpuInfo{"cpu1", "Xeon", "GenuineIntel", std::numeric_limits<float>::quiet_NaN(), 2200}};
  info.total_memory = 1000;
  info.used_memory = 500;
  info.networks = {{"eth0", NetworkInfo{5, 6}}, {"lo", NetworkInfo{7, 8}}};
  info.process = ProcessInfo{"python3", 4096, 12.5f, 1, 2, 3};
  info.up_time = 99;
  EXPECT_EQ(
      info.to_json().dump(),
      R"({"name":"Debian GNU/Linux","kernel_version":null,"os_version":"Linux 12 Debian GNU/Linux",)"
      R"("host_name":null,"disks":[{"name":"/dev/sda1","total_space":100,"available_space":40}],)"
      R"("cpus":[{"name":"cpu0","brand":"Xeon","vendor_id":"GenuineIntel","usage":12.3,"frequency":2200},)"
      R"({"name":"cpu1","brand":"Xeon","vendor_id":"GenuineIntel","usage":null,"frequency":2200}],)"
      R"("total_memory":1000,"used_memory":500,"total_swap":0,"used_swap":0,)"
      R"("networks":{"eth0":{"total_received":5,"total_transmitted":6},"lo":{"total_received":7,"total_transmitted":8}},)"
      R"("process":{"name":"python3","memory":4096,"cpu_usage":12.5,"disk_bytes_written":1,"disk_bytes_read":2,"run_time":3},)"
      R"("up_time":99})");
}

TEST(Snapshot, DescribesThisMachineAndProcess) {
  // One thread kept busy for the whole snapshot, its pause included.
  std::atomic<bool> stop = false;
  // The spinner makes this process's CPU time grow across the whole usage window, so
  // process.cpu_usage must come out above zero.
  std::thread spinner([&] {
    // volatile keeps the compiler from removing the otherwise useless increment loop.
    volatile std::uint64_t n = 0;
    while (!stop.load(std::memory_order_relaxed)) n = n + 1;
  });
  const auto asked = std::chrono::steady_clock::now();
  SystemInfo info = SystemInfo::current();
  const auto took = std::chrono::steady_clock::now() - asked;
  stop = true;
  spinner.join();

  // Usage is measured over a pause of the snapshot's own.
  EXPECT_GE(took, SystemInfo::kUsageWindow);
  ASSERT_FALSE(info.cpus.empty());
  // The aggregate line is excluded, so the count equals the number of logical processors.
  EXPECT_EQ(info.cpus.size(), std::thread::hardware_concurrency());
  for (const auto& cpu : info.cpus) {
    EXPECT_TRUE(cpu.name.starts_with("cpu"));
    EXPECT_GE(cpu.usage, 0.0f);
    EXPECT_LE(cpu.usage, 100.0f);
  }
  EXPECT_GT(info.total_memory, 0u);
  EXPECT_LE(info.used_memory, info.total_memory);
  EXPECT_LE(info.used_swap, info.total_swap);
  EXPECT_GT(info.up_time, 0u);
  ASSERT_TRUE(info.kernel_version);
  EXPECT_FALSE(info.kernel_version->empty());
  ASSERT_TRUE(info.os_version);
  EXPECT_TRUE(info.os_version->starts_with("Linux "));
  EXPECT_FALSE(info.process.name.empty());
  EXPECT_GT(info.process.memory, 0u);
  // The busy thread ran during the pause.
  EXPECT_GT(info.process.cpu_usage, 0.0f);
  EXPECT_LE(info.process.cpu_usage, 100.0f);
  bool has_loopback = false;
  // Every Linux host has a loopback interface, so "lo" must appear among the networks.
  for (const auto& [name, net] : info.networks) has_loopback = has_loopback || name == "lo";
  EXPECT_TRUE(has_loopback);
  for (const auto& d : info.disks) EXPECT_LE(d.available_space, d.total_space);
}

TEST(Snapshot, UsageIsMeasuredBetweenTheTwoReadings) {
  using namespace std::chrono_literals;
  UsageReading before, now;
  // The two readings are 2 s apart. cpu0's busy count rises 100→150 while its total rises
  // 1000→1200, so its usage is 50/200 = 25%.
  before.at = std::chrono::steady_clock::time_point{} + 10s;
  now.at = before.at + 2s;
  for (int c = 0; c < 8; ++c) {
    const std::string name = "cpu" + std::to_string(c);
    before.cpus.push_back({name, {100, 1000}});
    // cpu0 busy for a quarter of its time, the others idle.
    now.cpus.push_back({name, {c == 0 ? 150u : 100u, 1200}});
  }
  // One processor's worth of work for the whole window, on 8 processors.
  before.process_cpu_seconds = 3.0;
  now.process_cpu_seconds = 5.0;
  // The process gains 2 CPU seconds over a 2 s window on 8 processors: 2 / (2 × 8) = 12.5%.
  // Process usage is therefore averaged over all processors, not one.
  SystemInfo info = SystemInfo::current(before, now);
  ASSERT_EQ(info.cpus.size(), 8u);
  EXPECT_FLOAT_EQ(info.cpus[0].usage, 25.0f);
  EXPECT_FLOAT_EQ(info.cpus[1].usage, 0.0f);
  EXPECT_FLOAT_EQ(info.process.cpu_usage, 12.5f);
}

TEST(Snapshot, CachedTextsStayTheSame) {
  // Each call waits kUsageWindow, so this test takes at least two windows. The texts must still
  // match between the calls.
  SystemInfo a = SystemInfo::current();
  SystemInfo b = SystemInfo::current();
  EXPECT_EQ(a.name, b.name);
  EXPECT_EQ(a.os_version, b.os_version);
  EXPECT_EQ(a.host_name, b.host_name);
}

}  // namespace
}  // namespace zodazive_zu::system
