/*
 * Provides a Backend that reports an empty device list and fails every open with
 * FT_DEVICE_NOT_FOUND, so callers take their no-device path. No handle is ever handed out, so
 * every per-handle call answers FT_INVALID_HANDLE without touching its arguments.
 */
#include "d2xx/libftdi_backend.hpp"

namespace d2xx {
namespace {
class Stub final : public Backend {
 public:
  // Both listing calls set the count to zero, so a caller sizing a node array from it allocates
  // nothing, and the array pointer is never read.
  FT_STATUS FT_CreateDeviceInfoList(std::uint32_t* count) override { *count = 0; return FT_OK; }
  FT_STATUS FT_GetDeviceInfoList(FT_DEVICE_LIST_INFO_NODE*, std::uint32_t* count) override { *count = 0; return FT_OK; }
  FT_STATUS FT_OpenEx(const void*, std::uint32_t, FT_HANDLE*) override { return FT_DEVICE_NOT_FOUND; }
  FT_STATUS FT_Close(FT_HANDLE) override { return FT_INVALID_HANDLE; }
  FT_STATUS FT_GetDeviceInfo(FT_HANDLE, std::uint32_t*, std::uint32_t*, char*, char*, void*) override { return FT_INVALID_HANDLE; }
  FT_STATUS FT_SetBaudRate(FT_HANDLE, std::uint32_t) override { return FT_INVALID_HANDLE; }
  FT_STATUS FT_SetDataCharacteristics(FT_HANDLE, std::uint8_t, std::uint8_t, std::uint8_t) override { return FT_INVALID_HANDLE; }
  FT_STATUS FT_SetFlowControl(FT_HANDLE, std::uint16_t, std::uint8_t, std::uint8_t) override { return FT_INVALID_HANDLE; }
  FT_STATUS FT_SetTimeouts(FT_HANDLE, std::uint32_t, std::uint32_t) override { return FT_INVALID_HANDLE; }
  FT_STATUS FT_Purge(FT_HANDLE, std::uint32_t) override { return FT_INVALID_HANDLE; }
  FT_STATUS FT_Write(FT_HANDLE, const void*, std::uint32_t, std::uint32_t*) override { return FT_INVALID_HANDLE; }
  FT_STATUS FT_Read(FT_HANDLE, void*, std::uint32_t, std::uint32_t*) override { return FT_INVALID_HANDLE; }
};
}  // namespace
// Each call builds a fresh shared object.
std::shared_ptr<Backend> make_libftdi_backend() { return std::make_shared<Stub>(); }
}  // namespace d2xx
