// A D2XX backend for tests: a scripted device list, a record of every call
// with its arguments, scripted failures, and devices that loop written bytes
// back to reads (or are fed by the test).
//
//   auto fake = std::make_shared<d2xx::FakeBackend>();
//   fake->add_device({.serial_number = "FT1", .description = "Board"});
//   fake->fail("FT_SetBaudRate", d2xx::FT_IO_ERROR);   // every later call fails
//   auto previous = d2xx::set_backend(fake);
//
// A read the script makes fail returns at once, as a real one does for an
// unplugged device.
//
// Calls are recorded without the handle, e.g. "FT_OpenEx(\"FT1\", 1)",
// "FT_SetFlowControl(0x0100, 0, 0)", "FT_Write(5)", "FT_Read(4096)".
#pragma once

#include "src/base/mutex.hpp"
#include "src/base/thread_annotations.hpp"
#include "src/d2xx/ft.hpp"

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace d2xx {

class FakeBackend final : public Backend {
 public:
  struct Device {
    std::uint32_t flags = 0;
    std::uint32_t type = FT_DEVICE_232H;
    std::uint32_t id = 0x04036014;
    std::uint32_t loc_id = 0;
    std::string serial_number;  // up to 15 bytes kept (16 with the NUL)
    std::string description;    // up to 64 bytes kept, without a NUL when exactly 64
    bool loopback = true;       // written bytes come back on reads
  };

  void add_device(Device device);

  // From now on `call` (a name such as "FT_Purge") returns `status`; after
  // `times` failures (when given) it succeeds again.
  void fail(std::string_view call, FT_STATUS status = FT_IO_ERROR, int times = -1);
  // FT_Write takes at most this many bytes per call (0: all of them).
  void set_write_chunk(std::uint32_t bytes);
  // FT_Write takes nothing at all (a device that stalls).
  void set_write_stalled(bool stalled);

  // While held, FT_OpenEx waits (a slow device open) until released.
  void hold_opens(bool held);
  // The FT_OpenEx calls waiting now.
  std::size_t opens_waiting() const;
  // The FT_Read calls waiting now for their bytes.
  std::size_t reads_waiting() const;

  std::vector<std::string> calls() const;
  void clear_calls();
  // How many times `call` (a name such as "FT_Read") was made, cleared or not.
  std::size_t count(std::string_view call) const;
  // Bytes that reached the device through FT_Write, in order.
  std::vector<std::uint8_t> written(std::string_view serial_number) const;
  // Bytes the device will return on reads.
  void feed(std::string_view serial_number, const std::vector<std::uint8_t>& bytes);
  std::size_t open_handles() const;

  FT_STATUS FT_CreateDeviceInfoList(std::uint32_t* count) override;
  FT_STATUS FT_GetDeviceInfoList(FT_DEVICE_LIST_INFO_NODE* nodes, std::uint32_t* count) override;
  FT_STATUS FT_OpenEx(const void* arg, std::uint32_t flags, FT_HANDLE* handle) override;
  FT_STATUS FT_Close(FT_HANDLE handle) override;
  FT_STATUS FT_GetDeviceInfo(FT_HANDLE handle, std::uint32_t* type, std::uint32_t* id,
                             char* serial_number, char* description, void* dummy) override;
  FT_STATUS FT_SetBaudRate(FT_HANDLE handle, std::uint32_t baud_rate) override;
  FT_STATUS FT_SetDataCharacteristics(FT_HANDLE handle, std::uint8_t word_length,
                                      std::uint8_t stop_bits, std::uint8_t parity) override;
  FT_STATUS FT_SetFlowControl(FT_HANDLE handle, std::uint16_t mode, std::uint8_t xon,
                              std::uint8_t xoff) override;
  FT_STATUS FT_SetTimeouts(FT_HANDLE handle, std::uint32_t read_timeout,
                           std::uint32_t write_timeout) override;
  FT_STATUS FT_Purge(FT_HANDLE handle, std::uint32_t mask) override;
  FT_STATUS FT_Write(FT_HANDLE handle, const void* buffer, std::uint32_t length,
                     std::uint32_t* written) override;
  FT_STATUS FT_Read(FT_HANDLE handle, void* buffer, std::uint32_t length,
                    std::uint32_t* returned) override;

 private:
  struct State {
    Device device;
    bool open = false;
    std::uint32_t read_timeout_ms = 0;
    std::deque<std::uint8_t> input;
    std::vector<std::uint8_t> written;
  };
  // Records the call; returns its scripted status (FT_OK when none).
  FT_STATUS record(std::string_view name, std::string text) REQUIRES(mutex_);
  State* state(FT_HANDLE handle) REQUIRES(mutex_);

  mutable zz::base::Mutex mutex_;
  std::condition_variable input_cv_;
  std::vector<State> devices_ GUARDED_BY(mutex_);
  std::vector<FT_DEVICE_LIST_INFO_NODE> list_ GUARDED_BY(mutex_);
  std::vector<std::string> calls_ GUARDED_BY(mutex_);
  struct Failure {
    FT_STATUS status;
    int times;
  };
  std::map<std::string, Failure, std::less<>> failures_ GUARDED_BY(mutex_);
  std::map<std::string, std::size_t, std::less<>> counts_ GUARDED_BY(mutex_);
  std::condition_variable opens_cv_;
  bool opens_held_ GUARDED_BY(mutex_) = false;
  std::size_t opens_waiting_ GUARDED_BY(mutex_) = 0;
  std::size_t reads_waiting_ GUARDED_BY(mutex_) = 0;
  std::uint32_t write_chunk_ GUARDED_BY(mutex_) = 0;
  bool write_stalled_ GUARDED_BY(mutex_) = false;
};

}  // namespace d2xx
