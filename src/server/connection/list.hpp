// The devices attached to the host: serial ports, D2XX devices, D3XX devices.
//
// Each lister runs in an INFO span ("list_serial_devices", "list_d2xx_devices",
// "list_d3xx_devices") and logs an ERROR event {error: "failed to list
// devices"} when it fails. All calls block the calling thread; no connection's
// device lock is taken.
#pragma once

#include "src/server/connection/info.hpp"

#include <expected>
#include <filesystem>
#include <vector>

namespace zodazive_zu::connection {

using DeviceList = std::vector<DeviceListEntry>;

// Serial entries, then D2XX entries, then D3XX entries; a failing lister counts
// as empty; ListDevicesFailed only when all three fail. `sysfs_root` is where
// "class/tty" is looked up ("/sys" normally; tests give a tree of their own).
[[nodiscard]] std::expected<DeviceList, ConnectionError> list_devices(
    const std::filesystem::path& sysfs_root = "/sys");

// Ports from <sysfs_root>/class/tty: every tty backed by a device ("device"
// link), except legacy 8250 UARTs that report no hardware (type 0); device
// paths "/dev/<name>", sorted by name.
[[nodiscard]] std::expected<DeviceList, ConnectionError> list_serial_devices(
    const std::filesystem::path& sysfs_root = "/sys");

// The D2XX device list of the process-wide backend, sorted (closed first,
// high-speed first, type ranked 1, 0, 2, 3, ..., vendor, product, serial
// number, description), `index` = position in that order. Devices without a
// serial number give no entry but use up their position. A device that is
// closed is opened and closed once as a probe; one that is open (held by a
// program or bound to a kernel driver as a serial port) is never touched.
[[nodiscard]] std::expected<DeviceList, ConnectionError> list_d2xx_devices();

// FT60x devices (always ListDevicesFailed here: the D3XX library is not loaded).
[[nodiscard]] std::expected<DeviceList, ConnectionError> list_d3xx_devices();

}  // namespace zodazive_zu::connection
