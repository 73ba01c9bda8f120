/*
 * Calls FTDI's D3XX functions through addresses found by name in the process-wide library, turning
 * each non-zero status into a D3xxError. Each symbol has a cell that is filled on its first
 * successful lookup and reused after; failed lookups are not stored, so later calls retry.
 * list_devices asks for a count and then a node array, and Device methods pass their handle to the
 * pipe functions, aborting the pipe when a transfer fails. set_library swaps the library that new
 * lookups use, and reset_symbols clears the cells.
 */
#include "src/ft60x/ft60x.hpp"

#include "src/base/utf8.hpp"

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <mutex>

#include "src/base/mutex.hpp"
#include "src/base/thread_annotations.hpp"

namespace ft60x {

using namespace ffi::types;

std::string D3xxError::debug() const {
  switch (kind_) {
    case Kind::LibraryNotLoaded:
      return "LibraryNotLoaded";
    case Kind::Status:
      return "Status(" + std::to_string(status_) + ")";
    case Kind::LibraryLoading: {
      std::string out = "LibraryLoading(\"";
      for (char c : text_) {
        if (c == '"' || c == '\\') out += '\\';
        out += c;
      }
      return out + "\")";
    }
  }
  return "LibraryNotLoaded";
}

// ---------------------------------------------------------------------------
// Library handle and symbol cells

namespace assets {
namespace {
zz::base::Mutex g_library_mutex;
// Keeps the current library alive; g_library_ptr mirrors its raw pointer so library() reads
// without locking.
std::shared_ptr<Library> g_library GUARDED_BY(g_library_mutex);
std::atomic<Library*> g_library_ptr{nullptr};
}  // namespace

// The acquire load pairs with set_library's release store, so callers see a fully built library.
Library* library() { return g_library_ptr.load(std::memory_order_acquire); }

void set_library(std::shared_ptr<Library> library) {
  zz::base::MutexLock lk(g_library_mutex);
  // The previous library stays alive: addresses looked up from it may still be in use.
  static auto* retired = new std::vector<std::shared_ptr<Library>>();
  if (g_library) retired->push_back(g_library);
  g_library = std::move(library);
  g_library_ptr.store(g_library.get(), std::memory_order_release);
}
}  // namespace assets

namespace ffi::lib {
namespace {
struct Cell {
  explicit Cell(const char* n) : name(n) {}
  const char* name;
  zz::base::Mutex mutex;  // one lookup at a time; others wait for its result (guards no member)
  std::atomic<void*> address{nullptr};
};

// Order must match Symbol, since lookup indexes this array by the enum value.
Cell g_cells[] = {
    Cell("FT_CreateDeviceInfoList"), Cell("FT_GetDeviceInfoList"),
    Cell("FT_GetDeviceInfoDetail"),  Cell("FT_Close"),
    Cell("FT_WritePipeEx"),          Cell("FT_ReadPipe"),
    Cell("FT_SetPipeTimeout"),       Cell("FT_AbortPipe"),
};
enum Symbol {
  CreateDeviceInfoList,
  GetDeviceInfoList,
  GetDeviceInfoDetail,
  Close,
  WritePipeEx,
  ReadPipe,
  SetPipeTimeout,
  AbortPipe
};

// Double-checked: a lock-free load returns a cached address; otherwise the cell's mutex lets one
// thread query the library while others wait and recheck. Errors are returned without being
// stored.
[[nodiscard]] std::expected<void*, D3xxError> lookup(Symbol symbol) {
  Cell& cell = g_cells[symbol];
  if (void* a = cell.address.load(std::memory_order_acquire)) return a;
  zz::base::MutexLock lk(cell.mutex);
  if (void* a = cell.address.load(std::memory_order_acquire)) return a;
  auto* library = assets::library();
  if (!library) return std::unexpected(D3xxError::library_not_loaded());
  auto address = library->symbol(cell.name);
  if (!address) return std::unexpected(D3xxError::library_loading(address.error()));
  cell.address.store(*address, std::memory_order_release);
  return *address;
}

// Fn must match the symbol's real signature; the cast does not check it.
template <class Fn>
[[nodiscard]] std::expected<Fn, D3xxError> function(Symbol symbol) {
  auto a = lookup(symbol);
  if (!a) return std::unexpected(a.error());
  return reinterpret_cast<Fn>(*a);
}

// Zero is success; any other status becomes a Status error holding that value.
[[nodiscard]] std::expected<void, D3xxError> check(FT_STATUS status) {
  if (status == 0) return {};
  return std::unexpected(D3xxError::from(status));
}
}  // namespace

// Each cell's mutex makes the clear wait for a lookup in progress on that cell.
void reset_symbols() {
  for (auto& cell : g_cells) {
    zz::base::MutexLock lk(cell.mutex);
    cell.address.store(nullptr);
  }
}

// Reads without the cells' mutexes, so the answer can change right after.
bool any_symbol_filled() {
  for (auto& cell : g_cells)
    if (cell.address.load()) return true;
  return false;
}
}  // namespace ffi::lib

using namespace ffi::lib;

// ---------------------------------------------------------------------------
// Text fields

std::expected<std::string, D3xxError> ffi::types::c_str_to_string(std::span<const char> field) {
  // Stops at the first NUL or the field's end: "AB\0C" gives "AB", and a field without NUL is used
  // whole.
  std::size_t n = 0;
  while (n < field.size() && field[n] != '\0') ++n;
  if (!zz::base::valid_utf8(std::string_view(field.data(), n)))
    return std::unexpected(D3xxError::from(FT_OTHER_ERROR));
  return std::string(field.data(), n);
}

std::expected<std::string, D3xxError> DeviceInfo::serial_number() const {
  return c_str_to_string(serial_number_field);
}
std::expected<std::string, D3xxError> DeviceInfo::description() const {
  return c_str_to_string(description_field);
}

// ---------------------------------------------------------------------------
// Listing

[[nodiscard]] std::expected<std::vector<DeviceInfo>, D3xxError> list_devices() {
  auto create = function<FT_CreateDeviceInfoList_t>(CreateDeviceInfoList);
  if (!create) return std::unexpected(create.error());
  DWORD count = 0;
  if (auto r = check((*create)(&count)); !r) return std::unexpected(r.error());

  auto get = function<FT_GetDeviceInfoList_t>(GetDeviceInfoList);
  if (!get) return std::unexpected(get.error());
  // At least the usual 32 nodes, more when the library announced more, so it
  // never writes past the buffer; only nodes inside the buffer are read,
  // whatever count the library reports back.
  std::vector<FT_DEVICE_LIST_INFO_NODE> nodes(std::max<std::size_t>(count, MIN_LIST_NODES));
  // Zeroed so nodes the library leaves alone read as empty entries.
  std::memset(nodes.data(), 0, nodes.size() * sizeof(FT_DEVICE_LIST_INFO_NODE));
  DWORD capacity = static_cast<DWORD>(nodes.size());
  count = capacity;
  if (auto r = check((*get)(nodes.data(), &count)); !r) return std::unexpected(r.error());

  // Clamped to the buffer: if creation reported 40, the buffer holds 40 and a reported 45 still
  // reads 40; with 3 devices the buffer holds 32 and 3 are read.
  std::size_t n = std::min<std::size_t>(count, nodes.size());
  std::vector<DeviceInfo> out;
  out.reserve(n);
  for (std::size_t i = 0; i < n; ++i) {
    DeviceInfo info;
    // The list position, which info() later passes to GetDeviceInfoDetail.
    info.index = i;
    info.flags = nodes[i].Flags;
    info.type = nodes[i].Type;
    info.id = nodes[i].ID;
    info.loc_id = nodes[i].LocId;
    // Raw copies; decoding and the UTF-8 check wait for serial_number() and description().
    std::memcpy(info.serial_number_field.data(), nodes[i].SerialNumber, 16);
    std::memcpy(info.description_field.data(), nodes[i].Description, 32);
    info.handle = nodes[i].ftHandle;
    out.push_back(info);
  }
  return out;
}

// ---------------------------------------------------------------------------
// Device

namespace {
// Aborts `pipe` after a failed transfer; the abort's own failure wins.
D3xxError abort_after(void* handle, std::uint8_t pipe, D3xxError transfer_error) {
  auto abort = function<FT_AbortPipe_t>(AbortPipe);
  if (!abort) return abort.error();
  if (auto r = check((*abort)(handle, pipe)); !r) return r.error();
  return transfer_error;
}
}  // namespace

Device::~Device() {
  // If the lookup fails nothing is closed.
  if (auto close = function<FT_Close_t>(Close)) (void)(*close)(handle_);
}

// Relists devices and returns the entry carrying this handle; null handles never match, and no
// match gives status 2.
std::expected<std::size_t, D3xxError> Device::index() const {
  auto devices = list_devices();
  if (!devices) return std::unexpected(devices.error());
  for (const auto& d : *devices)
    if (d.handle != nullptr && d.handle == handle_) return d.index;
  return std::unexpected(D3xxError::from(FT_DEVICE_NOT_FOUND));
}

// Finds the index first, then asks for that entry's details, with serial and description written
// straight into the info's fields.
std::expected<DeviceInfo, D3xxError> Device::info() const {
  auto index = this->index();
  if (!index) return std::unexpected(index.error());
  auto detail = function<FT_GetDeviceInfoDetail_t>(GetDeviceInfoDetail);
  if (!detail) return std::unexpected(detail.error());
  DeviceInfo info;
  info.index = *index;
  ULONG flags = 0, type = 0, id = 0, loc_id = 0;
  FT_HANDLE handle = nullptr;
  if (auto r =
          check((*detail)(static_cast<DWORD>(*index), &flags, &type, &id, &loc_id,
                          info.serial_number_field.data(), info.description_field.data(), &handle));
      !r)
    return std::unexpected(r.error());
  info.flags = flags;
  info.type = type;
  info.id = id;
  info.loc_id = loc_id;
  info.handle = handle;
  return info;
}

std::expected<std::size_t, D3xxError> Device::write(std::uint8_t pipe,
                                                    std::span<const std::uint8_t> bytes) const {
  // Checked before any lookup, so a bad pipe fails with status 6 even without a library.
  if (pipe > 0x81) return std::unexpected(D3xxError::from(FT_INVALID_PARAMETER));
  auto write = function<FT_WritePipeEx_t>(WritePipeEx);
  if (!write) return std::unexpected(write.error());
  ULONG transferred = 0;
  FT_STATUS status = (*write)(handle_, pipe, bytes.data(), static_cast<ULONG>(bytes.size()),
                              &transferred, nullptr);
  if (status != 0) return std::unexpected(abort_after(handle_, pipe, D3xxError::from(status)));
  return transferred;
}

std::expected<std::size_t, D3xxError> Device::read(std::uint8_t pipe,
                                                   std::span<std::uint8_t> buffer) const {
  // Checked before any lookup, so a bad pipe fails with status 6 even without a library.
  if (pipe < 0x82 || pipe > 0x85) return std::unexpected(D3xxError::from(FT_INVALID_PARAMETER));
  auto read = function<FT_ReadPipe_t>(ReadPipe);
  if (!read) return std::unexpected(read.error());
  ULONG transferred = 0;
  FT_STATUS status = (*read)(handle_, pipe, buffer.data(), static_cast<ULONG>(buffer.size()),
                             &transferred, nullptr);
  if (status != 0) return std::unexpected(abort_after(handle_, pipe, D3xxError::from(status)));
  return transferred;
}

std::expected<void, D3xxError> Device::set_timeout(std::uint8_t pipe,
                                                   std::chrono::nanoseconds timeout) const {
  auto set = function<FT_SetPipeTimeout_t>(SetPipeTimeout);
  if (!set) return std::unexpected(set.error());
  // Truncated to whole milliseconds, so 1.5 ms sends 1 and 999 µs sends 0; negatives send 0.
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(timeout).count();
  return check((*set)(handle_, pipe, static_cast<ULONG>(ms < 0 ? 0 : ms)));
}

std::string Device::debug() const {
  char buf[64];
  std::snprintf(buf, sizeof buf, "Device { handle: %p }", handle_);
  return buf;
}

}  // namespace ft60x
