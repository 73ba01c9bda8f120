// A thin wrapper over FTDI's D3XX library for FT60x USB bridges.
//
// The library is not linked: each function is looked up by name, on first
// use, in a process-wide library handle (assets::library()) and the address is
// kept in a once-filled cell. Nothing on Linux loads the library, so every
// operation here fails with D3xxError LibraryNotLoaded; the D3XX connection and
// the device listing are written against this wrapper all the same.
#pragma once

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <span>
#include <string>
#include <vector>

namespace ft60x {

class D3xxError {
 public:
  enum class Kind : std::uint8_t { LibraryLoading, Status, LibraryNotLoaded };

  static D3xxError library_loading(std::string loader_error) {
    D3xxError e(Kind::LibraryLoading);
    e.text_ = std::move(loader_error);
    return e;
  }
  // A D3XX status (non-zero). Codes outside 1..32 are kept as they are.
  static D3xxError from(std::uint64_t status) {
    D3xxError e(Kind::Status);
    e.status_ = status;
    return e;
  }
  static D3xxError library_not_loaded() { return D3xxError(Kind::LibraryNotLoaded); }

  Kind kind() const { return kind_; }
  std::uint64_t status() const { return status_; }  // Status only
  const std::string& loader_error() const { return text_; }
  // Debug form: LibraryNotLoaded, Status(2), LibraryLoading("...").
  std::string debug() const;

  friend bool operator==(const D3xxError& a, const D3xxError& b) {
    return a.kind_ == b.kind_ && a.status_ == b.status_ && a.text_ == b.text_;
  }

 private:
  explicit D3xxError(Kind kind) : kind_(kind) {}
  Kind kind_;
  std::uint64_t status_ = 0;
  std::string text_;
};

inline constexpr std::uint64_t FT_DEVICE_NOT_FOUND = 2;
inline constexpr std::uint64_t FT_INVALID_PARAMETER = 6;
inline constexpr std::uint64_t FT_OTHER_ERROR = 32;

namespace ffi::types {
using FT_STATUS = unsigned long;
using FT_HANDLE = void*;
using DWORD = std::uint32_t;
using ULONG = unsigned long;
using UCHAR = unsigned char;

// One device-list entry as the library lays it out (88 bytes).
struct FT_DEVICE_LIST_INFO_NODE {
  std::uint64_t Flags;
  std::uint64_t Type;
  std::uint64_t ID;
  std::uint64_t LocId;
  char SerialNumber[16];
  char Description[32];
  void* ftHandle;
};
static_assert(sizeof(FT_DEVICE_LIST_INFO_NODE) == 88);

// Signatures of the functions looked up.
using FT_CreateDeviceInfoList_t = FT_STATUS (*)(DWORD* count);
using FT_GetDeviceInfoList_t = FT_STATUS (*)(FT_DEVICE_LIST_INFO_NODE* nodes, DWORD* count);
using FT_GetDeviceInfoDetail_t = FT_STATUS (*)(DWORD index, ULONG* flags, ULONG* type, ULONG* id,
                                               ULONG* loc_id, void* serial_number,
                                               void* description, FT_HANDLE* handle);
using FT_Close_t = FT_STATUS (*)(FT_HANDLE handle);
using FT_WritePipeEx_t = FT_STATUS (*)(FT_HANDLE handle, UCHAR pipe, const UCHAR* buffer,
                                       ULONG length, ULONG* transferred, void* overlapped);
using FT_ReadPipe_t = FT_STATUS (*)(FT_HANDLE handle, UCHAR pipe, UCHAR* buffer, ULONG length,
                                    ULONG* transferred, void* overlapped);
using FT_SetPipeTimeout_t = FT_STATUS (*)(FT_HANDLE handle, UCHAR pipe, ULONG milliseconds);
using FT_AbortPipe_t = FT_STATUS (*)(FT_HANDLE handle, UCHAR pipe);

// The bytes of `field` up to its first NUL (all of them without one) as
// text when they are valid UTF-8; status 32 otherwise.
[[nodiscard]] std::expected<std::string, D3xxError> c_str_to_string(std::span<const char> field);
}  // namespace ffi::types

namespace assets {
// Where the D3XX functions come from: a loaded library's symbol lookup.
class Library {
 public:
  virtual ~Library() = default;
  // The function's address, or the loader's error text.
  [[nodiscard]] virtual std::expected<void*, std::string> symbol(const char* name) = 0;
};
// The process-wide library handle: null unless a platform that has the
// library installs one. Nothing on Linux does; tests install fakes.
Library* library();
void set_library(std::shared_ptr<Library> library);
}  // namespace assets

namespace ffi::lib {
// Empties the symbol cells (for tests that change the library).
void reset_symbols();
// Whether any symbol cell holds an address.
bool any_symbol_filled();
}  // namespace ffi::lib

// The device list buffer holds at least this many nodes (more when the
// library announces more devices).
inline constexpr std::size_t MIN_LIST_NODES = 32;

struct DeviceInfo {
  std::size_t index = 0;
  std::uint64_t flags = 0;
  std::uint64_t type = 0;
  std::uint64_t id = 0;
  std::uint64_t loc_id = 0;
  std::array<char, 16> serial_number_field{};
  std::array<char, 32> description_field{};
  void* handle = nullptr;

  [[nodiscard]] std::expected<std::string, D3xxError> serial_number() const;
  [[nodiscard]] std::expected<std::string, D3xxError> description() const;
};

[[nodiscard]] std::expected<std::vector<DeviceInfo>, D3xxError> list_devices();

// One open device; dropping it calls FT_Close (status ignored).
class Device {
 public:
  explicit Device(void* handle) : handle_(handle) {}
  Device(const Device&) = delete;
  Device& operator=(const Device&) = delete;
  ~Device();

  void* handle() const { return handle_; }
  [[nodiscard]] std::expected<std::size_t, D3xxError> index() const;
  [[nodiscard]] std::expected<DeviceInfo, D3xxError> info() const;
  // OUT pipes only (<= 0x81); aborts the pipe after a failed transfer.
  [[nodiscard]] std::expected<std::size_t, D3xxError> write(
      std::uint8_t pipe, std::span<const std::uint8_t> bytes) const;
  // Pipes 0x82..0x85 only; aborts the pipe after a failed transfer.
  [[nodiscard]] std::expected<std::size_t, D3xxError> read(std::uint8_t pipe,
                                                           std::span<std::uint8_t> buffer) const;
  [[nodiscard]] std::expected<void, D3xxError> set_timeout(std::uint8_t pipe,
                                                           std::chrono::nanoseconds timeout) const;

  std::string debug() const;  // Device { handle: 0x... }

 private:
  void* handle_;
};

}  // namespace ft60x
