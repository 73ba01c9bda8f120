/*
 * Builds the host's device list from three sources: tty entries under a sysfs tree, the
 * process-wide D2XX backend, and the FT60x library. Each lister opens its own span and reports
 * failure through one helper that logs the error there and returns ListDevicesFailed. list_devices
 * runs all three in turn and concatenates whatever succeeded. The D2XX lister sorts its nodes by a
 * tuple key before numbering them, so the reported index depends on that order.
 */
#include "src/server/connection/list.hpp"

#include "src/d2xx/ft.hpp"
#include "src/ft60x/ft60x.hpp"
#include "src/logging/log.hpp"
#include "src/server/connection/format.hpp"

#include <algorithm>
#include <fstream>
#include <tuple>

namespace fs = std::filesystem;

namespace zodazive_zu::connection {

namespace {
constexpr std::string_view TARGET = "zodazive_zu::connection";

// The error is logged in the caller's span, so each lister's failure appears under its own name.
[[nodiscard]] std::expected<DeviceList, ConnectionError> failed(const logging::Span& span) {
  span.error("", {{"error", std::string(ConnectionError::ListDevicesFailed.message())}});
  return std::unexpected(ConnectionError::ListDevicesFailed);
}

// A missing or unreadable file yields an empty string, which never equals "0", so such a port is
// kept.
std::string read_first_line(const fs::path& path) {
  std::ifstream in(path);
  std::string line;
  std::getline(in, line);
  return line;
}

// Rank of a D2XX device type: code 1 sorts before code 0, the rest in order.
std::uint32_t type_rank(std::uint32_t type) {
  // Example: types 0, 1, 2 get ranks 1, 0, 2, so type 1 sorts first without colliding with type 2.
  if (type == 1) return 0;
  if (type == 0) return 1;
  return type;
}
}  // namespace

[[nodiscard]] std::expected<DeviceList, ConnectionError> list_serial_devices(
    const fs::path& sysfs_root) {
  logging::Span span(TARGET, logging::Level::Info, "list_serial_devices");
  std::error_code ec;
  fs::directory_iterator it(sysfs_root / "class" / "tty", ec);
  if (ec) return failed(span);
  std::vector<std::string> names;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    // An error while advancing fails the whole serial listing, dropping names already gathered.
    if (ec) return failed(span);
    const fs::path entry = it->path();
    std::error_code e2;
    // Virtual terminals, ptys and the console have no device behind them.
    if (!fs::exists(entry / "device", e2)) continue;
    // If the driver link cannot be read, e2 is set and the name is empty, so the entry is kept.
    const auto driver = fs::read_symlink(entry / "device" / "driver", e2).filename().string();
    if (driver == "serial8250" && read_first_line(entry / "type") == "0")
      continue;  // no UART there
    names.push_back(entry.filename().string());
  }
  // Directory order is unspecified; sorting gives a stable byte-wise order.
  std::sort(names.begin(), names.end());
  DeviceList out;
  for (const auto& name : names) out.push_back(DeviceListEntry{SerialDeviceEntry{"/dev/" + name}});
  return out;
}

[[nodiscard]] std::expected<DeviceList, ConnectionError> list_d2xx_devices() {
  logging::Span span(TARGET, logging::Level::Info, "list_d2xx_devices");
  auto backend = d2xx::backend();
  std::uint32_t count = 0;
  if (backend->FT_CreateDeviceInfoList(&count) != d2xx::FT_OK) return failed(span);
  std::vector<d2xx::FT_DEVICE_LIST_INFO_NODE> nodes(count);
  std::uint32_t filled = count;
  if (count > 0 && backend->FT_GetDeviceInfoList(nodes.data(), &filled) != d2xx::FT_OK)
    return failed(span);
  // The backend may fill fewer nodes than it counted: count 3, filled 2 keeps two. The minimum
  // also never keeps more than the buffer holds.
  nodes.resize(std::min(filled, count));

  struct Device {
    bool open;
    bool high_speed;
    std::uint32_t type;
    std::uint16_t vendor;
    std::uint16_t product;
    std::string serial_number;
    std::string description;
    auto key() const {
      // Compared field by field: closed (false) before open, !high_speed puts high-speed first,
      // then rank, IDs and strings byte-wise.
      return std::tuple(open, !high_speed, type_rank(type), vendor, product,
                        std::string_view(serial_number), std::string_view(description));
    }
  };
  std::vector<Device> devices;
  devices.reserve(nodes.size());
  for (const auto& n : nodes) {
    devices.push_back(Device{
        (n.Flags & d2xx::FT_FLAGS_OPENED) != 0, (n.Flags & d2xx::FT_FLAGS_HISPEED) != 0, n.Type,
        static_cast<std::uint16_t>(n.ID >> 16), static_cast<std::uint16_t>(n.ID & 0xFFFF),
        utf8_lossy_field(n.SerialNumber), utf8_lossy_field(n.Description)});
  }
  std::stable_sort(devices.begin(), devices.end(),
                   [](const Device& a, const Device& b) { return a.key() < b.key(); });

  DeviceList out;
  for (std::size_t position = 0; position < devices.size(); ++position) {
    const auto& d = devices[position];
    // The position is still used up: with an unnamed device first, the next entry gets index 1.
    if (d.serial_number.empty()) continue;
    // The probe open leaves alone a device that is in use: opening one bound
    // to the kernel's serial driver would detach it from its /dev/ttyUSB port.
    if (!d.open) {
      d2xx::FT_HANDLE handle = nullptr;
      // The probe's result is not checked; a device that fails to open is still listed.
      if (backend->FT_OpenEx(d.serial_number.c_str(), d2xx::FT_OPEN_BY_SERIAL_NUMBER, &handle) ==
          d2xx::FT_OK)
        (void)backend->FT_Close(handle);
    }
    out.push_back(
        DeviceListEntry{D2xxDeviceEntry{d.serial_number, std::nullopt, position, d.description}});
  }
  return out;
}

[[nodiscard]] std::expected<DeviceList, ConnectionError> list_d3xx_devices() {
  logging::Span span(TARGET, logging::Level::Info, "list_d3xx_devices");
  auto devices = ft60x::list_devices();
  if (!devices) return failed(span);
  DeviceList out;
  for (const auto& d : *devices) {
    auto serial = d.serial_number();
    auto description = d.description();
    // An unreadable serial or description, or an empty serial, skips that device instead of
    // failing the list.
    if (!serial || !description || serial->empty()) continue;
    out.push_back(DeviceListEntry{D3xxDeviceEntry{*serial, *description}});
  }
  return out;
}

[[nodiscard]] std::expected<DeviceList, ConnectionError> list_devices(const fs::path& sysfs_root) {
  auto serial = list_serial_devices(sysfs_root);
  auto d2xx = list_d2xx_devices();
  auto d3xx = list_d3xx_devices();
  // With any lister succeeding, the others' failures show only in their logged errors.
  if (!serial && !d2xx && !d3xx) return std::unexpected(ConnectionError::ListDevicesFailed);
  DeviceList out;
  for (auto* group : {&serial, &d2xx, &d3xx})
    if (*group) out.insert(out.end(), (*group)->begin(), (*group)->end());
  return out;
}

}  // namespace zodazive_zu::connection
