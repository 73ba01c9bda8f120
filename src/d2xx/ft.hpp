// Our FTDI D2XX layer: the FT_* calls the board connections make, with the
// status convention of FTDI's D2XX library (0 is success, anything else a
// failure), behind one interface with two backends:
//   - the libftdi1 backend (src/d2xx/libftdi_backend.hpp), the process default,
//     so real FTDI USB bridges work on Linux;
//   - a fake backend (src/d2xx/fake_backend.hpp) for tests: it records calls,
//     scripts failures and loops written data back to reads.
//
// A connection keeps the backend it opened its handle with and makes every
// later call on that backend, so swapping the process default never sends a
// handle to a backend that did not make it.
#pragma once

#include <cstdint>
#include <memory>

namespace d2xx {

using FT_STATUS = std::uint32_t;
using FT_HANDLE = void*;

// Status values (FTDI's numbering).
inline constexpr FT_STATUS FT_OK = 0;
inline constexpr FT_STATUS FT_INVALID_HANDLE = 1;
inline constexpr FT_STATUS FT_DEVICE_NOT_FOUND = 2;
inline constexpr FT_STATUS FT_DEVICE_NOT_OPENED = 3;
inline constexpr FT_STATUS FT_IO_ERROR = 4;
inline constexpr FT_STATUS FT_INSUFFICIENT_RESOURCES = 5;
inline constexpr FT_STATUS FT_INVALID_PARAMETER = 6;
inline constexpr FT_STATUS FT_INVALID_BAUD_RATE = 7;
inline constexpr FT_STATUS FT_OTHER_ERROR = 18;

// FT_OpenEx flag: the argument is a NUL-terminated serial number.
inline constexpr std::uint32_t FT_OPEN_BY_SERIAL_NUMBER = 1;
// FT_SetDataCharacteristics values.
inline constexpr std::uint8_t FT_BITS_8 = 8;
inline constexpr std::uint8_t FT_STOP_BITS_1 = 0;
inline constexpr std::uint8_t FT_PARITY_NONE = 0;
// FT_SetFlowControl modes.
inline constexpr std::uint16_t FT_FLOW_NONE = 0x0000;
inline constexpr std::uint16_t FT_FLOW_RTS_CTS = 0x0100;
// FT_Purge masks.
inline constexpr std::uint32_t FT_PURGE_RX = 1;
inline constexpr std::uint32_t FT_PURGE_TX = 2;
// Device-list flags.
inline constexpr std::uint32_t FT_FLAGS_OPENED = 1;
inline constexpr std::uint32_t FT_FLAGS_HISPEED = 2;

// Device type codes (FTDI's numbering).
inline constexpr std::uint32_t FT_DEVICE_BM = 0;
inline constexpr std::uint32_t FT_DEVICE_AM = 1;
inline constexpr std::uint32_t FT_DEVICE_100AX = 2;
inline constexpr std::uint32_t FT_DEVICE_UNKNOWN = 3;
inline constexpr std::uint32_t FT_DEVICE_2232C = 4;
inline constexpr std::uint32_t FT_DEVICE_232R = 5;
inline constexpr std::uint32_t FT_DEVICE_2232H = 6;
inline constexpr std::uint32_t FT_DEVICE_4232H = 7;
inline constexpr std::uint32_t FT_DEVICE_232H = 8;
inline constexpr std::uint32_t FT_DEVICE_X_SERIES = 9;

// One entry of the device list.
struct FT_DEVICE_LIST_INFO_NODE {
  std::uint32_t Flags = 0;  // bit 0: open, bit 1: high-speed
  std::uint32_t Type = 0;
  std::uint32_t ID = 0;  // vendor id << 16 | product id
  std::uint32_t LocId = 0;
  char SerialNumber[16] = {};
  char Description[64] = {};
  FT_HANDLE ftHandle = nullptr;
};

class Backend {
 public:
  virtual ~Backend() = default;
  // Builds the device list and reports its length.
  virtual FT_STATUS FT_CreateDeviceInfoList(std::uint32_t* count) = 0;
  // Fills at most *count nodes of the list built last; *count becomes the number filled.
  virtual FT_STATUS FT_GetDeviceInfoList(FT_DEVICE_LIST_INFO_NODE* nodes, std::uint32_t* count) = 0;
  // `arg` is a NUL-terminated serial number (flags FT_OPEN_BY_SERIAL_NUMBER).
  virtual FT_STATUS FT_OpenEx(const void* arg, std::uint32_t flags, FT_HANDLE* handle) = 0;
  virtual FT_STATUS FT_Close(FT_HANDLE handle) = 0;
  // `serial_number` and `description` are buffers of 16 and 64 bytes; `dummy` is null.
  virtual FT_STATUS FT_GetDeviceInfo(FT_HANDLE handle, std::uint32_t* type, std::uint32_t* id,
                                     char* serial_number, char* description, void* dummy) = 0;
  virtual FT_STATUS FT_SetBaudRate(FT_HANDLE handle, std::uint32_t baud_rate) = 0;
  virtual FT_STATUS FT_SetDataCharacteristics(FT_HANDLE handle, std::uint8_t word_length,
                                              std::uint8_t stop_bits, std::uint8_t parity) = 0;
  virtual FT_STATUS FT_SetFlowControl(FT_HANDLE handle, std::uint16_t mode, std::uint8_t xon,
                                      std::uint8_t xoff) = 0;
  // Milliseconds.
  virtual FT_STATUS FT_SetTimeouts(FT_HANDLE handle, std::uint32_t read_timeout,
                                   std::uint32_t write_timeout) = 0;
  virtual FT_STATUS FT_Purge(FT_HANDLE handle, std::uint32_t mask) = 0;
  // Returns when all bytes are queued or the write time-out has passed.
  virtual FT_STATUS FT_Write(FT_HANDLE handle, const void* buffer, std::uint32_t length,
                             std::uint32_t* written) = 0;
  // Returns when `length` bytes were read or the read time-out has passed.
  virtual FT_STATUS FT_Read(FT_HANDLE handle, void* buffer, std::uint32_t length,
                            std::uint32_t* returned) = 0;
};

// The process-wide backend: the libftdi1 backend unless replaced.
std::shared_ptr<Backend> backend();
// Replaces the process-wide backend; returns the previous one. Handles already
// open stay with the backend that opened them.
std::shared_ptr<Backend> set_backend(std::shared_ptr<Backend> backend);

}  // namespace d2xx
