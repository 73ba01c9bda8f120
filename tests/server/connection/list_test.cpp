/*
 * Tests device listing: serial ports read from a sysfs-like directory tree, D2XX devices from a
 * FakeBackend, and list_devices combining both with the D3XX lister. FakeSysfs builds a throwaway
 * tree under the temp directory, with class/tty entries linked to device and driver directories,
 * and removes it on destruction. Each result is compared as the list of its entries' JSON strings,
 * which pins down both content and order. The failure cases show which partial results survive and
 * when the whole listing fails.
 */
#include "src/server/connection/list.hpp"
#include "src/d2xx/fake_backend.hpp"
#include "src/logging/log.hpp"
#include "tests/support/d2xx_backend.hpp"

#include <gtest/gtest.h>

#include <unistd.h>
#include <fstream>

namespace fs = std::filesystem;
using namespace zodazive_zu::connection;
using test_support::BackendScope;

namespace {

// A made-up /sys tree with class/tty entries.
struct FakeSysfs {
  FakeSysfs() {
    // The pid and a per-process counter keep trees from separate fixtures and parallel test
    // processes in different directories.
    root = fs::temp_directory_path() /
           ("zz-sysfs-" + std::to_string(::getpid()) + "-" + std::to_string(counter++));
    fs::create_directories(root / "class" / "tty");
    fs::create_directories(root / "devices");
  }
  ~FakeSysfs() { fs::remove_all(root); }
  // A tty; with `driver` it has a device behind it bound to that driver.
  void add(const std::string& name, const std::string& driver, const std::string& type = "") {
    auto dir = root / "class" / "tty" / name;
    fs::create_directories(dir);
    // The type file is written only when a type is given, so a tty without one has no such file.
    if (!type.empty()) std::ofstream(dir / "type") << type << "\n";
    // Without a driver the tty gets no device link at all.
    if (driver.empty()) return;
    auto dev = root / "devices" / name;
    auto drv = root / "drivers" / driver;
    fs::create_directories(dev);
    fs::create_directories(drv);
    // class/tty/<name>/device points at devices/<name>, whose driver link points at
    // drivers/<driver>.
    fs::create_directory_symlink(dev, dir / "device");
    fs::create_directory_symlink(drv, dev / "driver");
  }
  fs::path root;
  // inline lets the static counter be defined inside the class.
  static inline int counter = 0;
};

std::vector<std::string> json_of(const DeviceList& list) {
  std::vector<std::string> out;
  for (const auto& e : list) out.push_back(e.to_json_string());
  return out;
}

TEST(ListSerialDevices, PortsBackedByADeviceSortedByName) {
  FakeSysfs sys;
  sys.add("ttyUSB1", "ftdi_sio");
  sys.add("ttyACM0", "cdc_acm");
  sys.add("tty0", "");                  // virtual console: no device
  sys.add("ttyS0", "serial8250", "4");  // a real 16550A
  sys.add("ttyS1", "serial8250", "0");  // legacy slot without a UART
  auto list = list_serial_devices(sys.root);
  ASSERT_TRUE(list.has_value());
  // tty0 is left out for having no device, and ttyS1 for its type of 0. The rest appear as
  // /dev/<name>, sorted by name.
  EXPECT_EQ(json_of(*list), (std::vector<std::string>{R"({"Serial":{"port":"/dev/ttyACM0"}})",
                                                      R"({"Serial":{"port":"/dev/ttyS0"}})",
                                                      R"({"Serial":{"port":"/dev/ttyUSB1"}})"}));
}

struct D2xxListing : ::testing::Test {
  std::shared_ptr<d2xx::FakeBackend> fake = std::make_shared<d2xx::FakeBackend>();
  // fake is declared first, so it is initialised before scope installs it.
  BackendScope scope{fake};
};

TEST_F(D2xxListing, SortOrderAndPositions) {
  using D = d2xx::FakeBackend::Device;
  // Added in scrambled order; the expected order is by the listed keys.
  fake->add_device(D{.flags = d2xx::FT_FLAGS_OPENED | d2xx::FT_FLAGS_HISPEED,
                     .type = 8,
                     .id = 0x04036014,
                     .loc_id = 0,
                     .serial_number = "OPEN",
                     .description = "held elsewhere"});
  fake->add_device(D{.flags = 0,
                     .type = 5,
                     .id = 0x04036001,
                     .loc_id = 0,
                     .serial_number = "FULLSPEED",
                     .description = "232R"});
  fake->add_device(D{.flags = d2xx::FT_FLAGS_HISPEED,
                     .type = 0,
                     .id = 0x04036010,
                     .loc_id = 0,
                     .serial_number = "TYPE0",
                     .description = ""});
  fake->add_device(D{.flags = d2xx::FT_FLAGS_HISPEED,
                     .type = 1,
                     .id = 0x04036010,
                     .loc_id = 0,
                     .serial_number = "TYPE1",
                     .description = ""});
  fake->add_device(D{.flags = d2xx::FT_FLAGS_HISPEED,
                     .type = 2,
                     .id = 0x04036010,
                     .loc_id = 0,
                     .serial_number = "",
                     .description = "no serial"});
  fake->add_device(D{.flags = d2xx::FT_FLAGS_HISPEED,
                     .type = 8,
                     .id = 0x04036014,
                     .loc_id = 0,
                     .serial_number = "B",
                     .description = "x"});
  fake->add_device(D{.flags = d2xx::FT_FLAGS_HISPEED,
                     .type = 8,
                     .id = 0x04036014,
                     .loc_id = 0,
                     .serial_number = "A",
                     .description = "y"});
  fake->add_device(D{.flags = d2xx::FT_FLAGS_HISPEED,
                     .type = 8,
                     .id = 0x04036011,
                     .loc_id = 0,
                     .serial_number = "C",
                     .description = "z"});

  auto list = list_d2xx_devices();
  ASSERT_TRUE(list.has_value());
  auto entry = [](std::string sn, int index, std::string desc) {
    return R"({"D2xx":{"serial_number":")" + sn + R"(","com_port":null,"index":)" +
           std::to_string(index) + R"(,"description":")" + desc + R"("}})";
  };
  // Indices follow positions in the sorted order. The device without a serial number is dropped
  // but keeps its position, 2. The device flagged as opened comes last, with FULLSPEED, which
  // lacks FT_FLAGS_HISPEED, just before it. C, with the smaller id, precedes A and B, which are
  // ordered by serial number.
  EXPECT_EQ(json_of(*list),
            (std::vector<std::string>{
                entry("TYPE1", 0, ""), entry("TYPE0", 1, ""),  // position 2: no serial number
                entry("C", 3, "z"), entry("A", 4, "y"), entry("B", 5, "x"),
                entry("FULLSPEED", 6, "232R"), entry("OPEN", 7, "held elsewhere")}));
}

TEST_F(D2xxListing, ProbesClosedDevicesOnlyAndNeverTouchesAnOpenOne) {
  using D = d2xx::FakeBackend::Device;
  fake->add_device(
      D{.flags = 0, .type = 8, .id = 0, .loc_id = 0, .serial_number = "FREE", .description = ""});
  fake->add_device(D{.flags = d2xx::FT_FLAGS_OPENED,
                     .type = 8,
                     .id = 0,
                     .loc_id = 0,
                     .serial_number = "TTY",
                     .description = ""});
  auto list = list_d2xx_devices();
  ASSERT_TRUE(list.has_value());
  // Both devices are listed, but only FREE is opened and closed again. TTY carries FT_FLAGS_OPENED
  // and gets no call of its own.
  EXPECT_EQ(list->size(), 2u);
  EXPECT_EQ(fake->calls(),
            (std::vector<std::string>{"FT_CreateDeviceInfoList()", "FT_GetDeviceInfoList(2)",
                                      "FT_OpenEx(\"FREE\", 1)", "FT_Close(\"FREE\")"}));
}

TEST_F(D2xxListing, FailuresAndTheWholeListing) {
  FakeSysfs sys;
  sys.add("ttyUSB0", "ftdi_sio");
  fake->add_device({.serial_number = "FT1", .description = "Bridge"});

  logging::Capture capture("zodazive_zu::connection");
  // Serial entries come before D2XX entries in the combined list.
  auto all = list_devices(sys.root);
  ASSERT_TRUE(all.has_value());
  EXPECT_EQ(
      json_of(*all),
      (std::vector<std::string>{
          R"({"Serial":{"port":"/dev/ttyUSB0"}})",
          R"({"D2xx":{"serial_number":"FT1","com_port":null,"index":0,"description":"Bridge"}})"}));
  // The D3XX lister always fails here and says so once.
  auto errors = capture.find("");
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_EQ(errors[0].level, logging::Level::Error);
  EXPECT_EQ(errors[0].spans, std::vector<std::string>{"list_d3xx_devices"});
  EXPECT_EQ(errors[0].fields.size(), 1u);
  EXPECT_EQ(errors[0].fields[0].value, "failed to list devices");

  // Serial enumeration failing as well: the D2XX entries remain.
  auto without_serial = list_devices(sys.root / "missing");
  ASSERT_TRUE(without_serial.has_value());
  EXPECT_EQ(without_serial->size(), 1u);

  // All three failing: ListDevicesFailed.
  for (const char* call : {"FT_CreateDeviceInfoList", "FT_GetDeviceInfoList"}) {
    SCOPED_TRACE(call);
    auto f = std::make_shared<d2xx::FakeBackend>();
    f->add_device({.serial_number = "FT1", .description = ""});
    f->fail(call);
    BackendScope s(f);
    EXPECT_FALSE(list_d2xx_devices().has_value());
    auto none = list_devices(sys.root / "missing");
    ASSERT_FALSE(none.has_value());
    EXPECT_EQ(none.error(), ConnectionError::ListDevicesFailed);
  }
}

}  // namespace
