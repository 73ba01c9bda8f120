/*
 * Implements the D2XX backend calls over libftdi and libusb for FTDI USB bridges. Listing and
 * opening both go through scan, which turns each attached device into a Found record and hands it
 * to a visitor. An opened device lives as a heap Open whose address is the FT_HANDLE, registered
 * in open_ until FT_Close. Each Open runs a reader thread that fills a byte deque, and FT_Read,
 * FT_Purge and FT_Close meet that thread through the device's mutex and condition variable.
 * FT_GetDeviceInfoList only copies the snapshot left by the last FT_CreateDeviceInfoList.
 */
#include "src/d2xx/libftdi_backend.hpp"

#include <ftdi.h>
#include <libusb.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <climits>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "src/base/mutex.hpp"
#include "src/base/thread_annotations.hpp"

namespace d2xx {
namespace {

// The reader thread stops taking bytes from USB while this much is waiting
// unread; the bridge's own FIFO (and RTS/CTS, when on) then holds the board
// back instead of bytes being dropped here.
constexpr std::size_t MAX_BUFFERED = 1 << 20;
// The reader thread's USB read time-out; FTDI chips answer every latency
// period (16 ms by default) even when idle, so reads return well before it.
constexpr int READER_USB_TIMEOUT_MS = 100;

// Uses only the high byte of bcdDevice, so 0x0600 and 0x06FF both give FT_DEVICE_232R; an unlisted
// high byte gives FT_DEVICE_UNKNOWN.
std::uint32_t type_from_bcd(std::uint16_t bcd_device) {
  switch (bcd_device >> 8) {
    case 0x02:
      return FT_DEVICE_AM;
    case 0x04:
      return FT_DEVICE_BM;
    case 0x05:
      return FT_DEVICE_2232C;
    case 0x06:
      return FT_DEVICE_232R;
    case 0x07:
      return FT_DEVICE_2232H;
    case 0x08:
      return FT_DEVICE_4232H;
    case 0x09:
      return FT_DEVICE_232H;
    case 0x10:
      return FT_DEVICE_X_SERIES;
    default:
      return FT_DEVICE_UNKNOWN;
  }
}

bool high_speed(std::uint32_t type) {
  return type == FT_DEVICE_2232H || type == FT_DEVICE_4232H || type == FT_DEVICE_232H;
}

// Lets a unique_ptr free a libftdi context, so early returns in FT_OpenEx and scan release it.
struct ContextDeleter {
  void operator()(ftdi_context* c) const { ftdi_free(c); }
};
using Context = std::unique_ptr<ftdi_context, ContextDeleter>;

// ftdi_list_free takes the list's address, hence &l on this by-value copy.
struct ListDeleter {
  void operator()(ftdi_device_list* l) const { ftdi_list_free(&l); }
};

// One attached FTDI device as found on the bus.
struct Found {
  // Comes from scan's device list, which is freed when scan returns, so callers use it only inside
  // the visitor.
  libusb_device* dev;
  std::uint32_t type;
  // Vendor id in the high 16 bits, product id in the low 16: vendor 0x1234 with product 0x5678
  // gives 0x12345678.
  std::uint32_t id;
  // Bus shifted left by 4, OR'd with the port number: bus 1, port 3 gives 0x13.
  std::uint32_t loc_id;
  std::uint8_t bus;
  std::uint8_t address;
  std::string serial_number;
  std::string description;
};

// State of one opened device, created in FT_OpenEx and deleted in FT_Close; its address is the
// handle callers hold.
struct Open {
  Context ctx;
  std::uint8_t bus = 0;
  std::uint8_t address = 0;
  std::uint32_t type = 0;
  std::uint32_t id = 0;
  std::string serial_number;
  std::string description;

  // The reader's ftdi_read_data vs. an input purge; taken before `mutex`,
  // never inside it.
  zz::base::Mutex usb_read_mutex;
  zz::base::Mutex mutex ACQUIRED_AFTER(usb_read_mutex);
  // Serves both directions: the reader waits on it for room or stop, FT_Read waits for data,
  // failure or stop.
  std::condition_variable cv;
  std::deque<std::uint8_t> input GUARDED_BY(mutex);
  std::uint32_t read_timeout_ms GUARDED_BY(mutex) = 0;  // 0: wait until the request is filled
  bool failed GUARDED_BY(mutex) = false;                // USB reads failed: unplugged
  bool stop GUARDED_BY(mutex) = false;
  std::thread reader;  // started by the open, joined by the close

  // Loops on the reader thread: wait for room, read up to 4096 bytes holding only usb_read_mutex,
  // then append under mutex and wake waiters. Room is checked before the read, so the buffer can
  // pass MAX_BUFFERED by up to one chunk.
  void read_loop() {
    std::vector<unsigned char> chunk(4096);
    for (;;) {
      {
        zz::base::MutexLock lk(mutex);
        // Released by FT_Read's notify after it consumes bytes, by a purge, or by FT_Close's stop.
        cv.wait(lk.native(), [&]() REQUIRES(mutex) { return stop || input.size() < MAX_BUFFERED; });
        if (stop) return;
      }
      int n;
      {
        zz::base::MutexLock lk(usb_read_mutex);
        // Done outside `mutex` so FT_Read and FT_SetTimeouts are not held for a whole USB
        // time-out.
        n = ftdi_read_data(ctx.get(), chunk.data(), static_cast<int>(chunk.size()));
      }
      zz::base::MutexLock lk(mutex);
      // Zero bytes or a time-out just loops to another read.
      if (n > 0) {
        input.insert(input.end(), chunk.begin(), chunk.begin() + n);
        cv.notify_all();
      } else if (n < 0 && n != LIBUSB_ERROR_TIMEOUT) {
        // Any other error ends the thread for good; FT_Read still hands out buffered bytes and
        // reports FT_IO_ERROR once none remain.
        failed = true;
        cv.notify_all();
        return;
      }
    }
  }
};

class LibftdiBackend final : public Backend {
 public:
  // The visitor always returns false, so every device is scanned; the nodes become the snapshot
  // and count gets its size.
  FT_STATUS FT_CreateDeviceInfoList(std::uint32_t* count) override {
    std::vector<FT_DEVICE_LIST_INFO_NODE> nodes;
    auto status = scan([&](const Found& f, libusb_device* dev) {
      FT_DEVICE_LIST_INFO_NODE node;
      const bool ours = is_open_here(f.bus, f.address);
      // Opened means held by this process or with a kernel driver on interface 0.
      node.Flags = (ours || kernel_driver_bound(dev) ? FT_FLAGS_OPENED : 0) |
                   (high_speed(f.type) ? FT_FLAGS_HISPEED : 0);
      node.Type = f.type;
      node.ID = f.id;
      node.LocId = f.loc_id;
      // At most 15 serial and 63 description bytes, one short of the node fields.
      std::memcpy(node.SerialNumber, f.serial_number.data(),
                  std::min<std::size_t>(f.serial_number.size(), 15));
      std::memcpy(node.Description, f.description.data(),
                  std::min<std::size_t>(f.description.size(), 63));
      node.ftHandle = ours ? handle_of(f.bus, f.address) : nullptr;
      nodes.push_back(node);
      return false;
    });
    if (status != FT_OK) return status;
    // is_open_here locks mutex_ inside the scan, so the snapshot is stored only after scan
    // returns.
    zz::base::MutexLock lk(mutex_);
    list_ = std::move(nodes);
    *count = static_cast<std::uint32_t>(list_.size());
    return FT_OK;
  }

  FT_STATUS FT_GetDeviceInfoList(FT_DEVICE_LIST_INFO_NODE* nodes, std::uint32_t* count) override {
    zz::base::MutexLock lk(mutex_);
    // Copies at most the caller's *count, then writes back how many went.
    std::uint32_t n = std::min<std::uint32_t>(*count, static_cast<std::uint32_t>(list_.size()));
    std::copy_n(list_.begin(), n, nodes);
    *count = n;
    return FT_OK;
  }

  FT_STATUS FT_OpenEx(const void* arg, std::uint32_t flags, FT_HANDLE* handle) override {
    if (flags != FT_OPEN_BY_SERIAL_NUMBER || arg == nullptr) return FT_INVALID_PARAMETER;
    const std::string wanted(static_cast<const char*>(arg));
    auto device = std::make_unique<Open>();
    device->ctx.reset(ftdi_new());
    if (!device->ctx) return FT_INSUFFICIENT_RESOURCES;
    bool found = false;
    FT_STATUS open_status = FT_DEVICE_NOT_FOUND;
    // Stops at the first device with the wanted serial. One already open here, or one libftdi
    // cannot open, yields FT_DEVICE_NOT_OPENED; no match leaves FT_DEVICE_NOT_FOUND.
    auto status = scan([&](const Found& f, libusb_device* dev) {
      if (f.serial_number != wanted) return false;
      found = true;
      if (is_open_here(f.bus, f.address)) {
        open_status = FT_DEVICE_NOT_OPENED;
        return true;
      }
      if (ftdi_usb_open_dev(device->ctx.get(), dev) < 0) {
        open_status = FT_DEVICE_NOT_OPENED;
        return true;
      }
      device->bus = f.bus;
      device->address = f.address;
      device->type = f.type;
      device->id = f.id;
      device->serial_number = f.serial_number;
      device->description = f.description;
      open_status = FT_OK;
      return true;
    });
    if (status != FT_OK) return status;
    if (!found || open_status != FT_OK) return open_status;
    // Set before the reader starts, so each read returns within 100 ms and the thread can notice
    // stop.
    device->ctx->usb_read_timeout = READER_USB_TIMEOUT_MS;
    auto* raw = device.get();
    raw->reader = std::thread([raw] { raw->read_loop(); });
    zz::base::MutexLock lk(mutex_);
    open_.insert(raw);
    // From here open_ owns the Open and FT_Close deletes it; before this, the unique_ptr freed it
    // on every early return.
    device.release();
    *handle = raw;
    return FT_OK;
  }

  FT_STATUS FT_Close(FT_HANDLE handle) override {
    // Unregistered first, so no other call finds the handle during teardown.
    Open* d = take(handle);
    if (!d) return FT_INVALID_HANDLE;
    {
      zz::base::MutexLock lk(d->mutex);
      d->stop = true;
    }
    d->cv.notify_all();
    // Joined before ftdi_usb_close so the reader never uses a closed context; a read in flight
    // ends within the USB time-out, then the reader sees stop.
    if (d->reader.joinable()) d->reader.join();
    ftdi_usb_close(d->ctx.get());
    delete d;
    return FT_OK;
  }

  FT_STATUS FT_GetDeviceInfo(FT_HANDLE handle, std::uint32_t* type, std::uint32_t* id,
                             char* serial_number, char* description, void*) override {
    Open* d = find(handle);
    if (!d) return FT_INVALID_HANDLE;
    *type = d->type;
    *id = d->id;
    // Caller buffers must hold 16 and 64 bytes; zeroing them first leaves the copies
    // NUL-terminated.
    std::memset(serial_number, 0, 16);
    std::memcpy(serial_number, d->serial_number.data(),
                std::min<std::size_t>(d->serial_number.size(), 15));
    std::memset(description, 0, 64);
    std::memcpy(description, d->description.data(),
                std::min<std::size_t>(d->description.size(), 63));
    return FT_OK;
  }

  FT_STATUS FT_SetBaudRate(FT_HANDLE handle, std::uint32_t baud_rate) override {
    Open* d = find(handle);
    if (!d) return FT_INVALID_HANDLE;
    // libftdi takes an int, so 0 and anything above INT_MAX are refused before the cast.
    if (baud_rate == 0 || baud_rate > INT_MAX) return FT_INVALID_BAUD_RATE;
    return ftdi_set_baudrate(d->ctx.get(), static_cast<int>(baud_rate)) < 0 ? FT_INVALID_BAUD_RATE
                                                                            : FT_OK;
  }

  FT_STATUS FT_SetDataCharacteristics(FT_HANDLE handle, std::uint8_t word_length,
                                      std::uint8_t stop_bits, std::uint8_t parity) override {
    Open* d = find(handle);
    if (!d) return FT_INVALID_HANDLE;
    // stop_bits 0 means one stop bit and 2 means two; parity 0 to 4 indexes the table below as
    // none, odd, even, mark, space.
    if ((word_length != 7 && word_length != 8) || (stop_bits != 0 && stop_bits != 2) || parity > 4)
      return FT_INVALID_PARAMETER;
    auto bits = word_length == 7 ? BITS_7 : BITS_8;
    auto stop = stop_bits == 0 ? STOP_BIT_1 : STOP_BIT_2;
    static constexpr ftdi_parity_type parities[] = {NONE, ODD, EVEN, MARK, SPACE};
    return ftdi_set_line_property(d->ctx.get(), bits, stop, parities[parity]) < 0 ? FT_IO_ERROR
                                                                                  : FT_OK;
  }

  FT_STATUS FT_SetFlowControl(FT_HANDLE handle, std::uint16_t mode, std::uint8_t xon,
                              std::uint8_t xoff) override {
    Open* d = find(handle);
    if (!d) return FT_INVALID_HANDLE;
    int r;
    // 0x0100 selects RTS/CTS, 0x0200 DTR/DSR, 0x0400 XON/XOFF with the given characters; other
    // modes fail without a USB call.
    switch (mode) {
      case 0x0000:
        r = ftdi_setflowctrl(d->ctx.get(), SIO_DISABLE_FLOW_CTRL);
        break;
      case 0x0100:
        r = ftdi_setflowctrl(d->ctx.get(), SIO_RTS_CTS_HS);
        break;
      case 0x0200:
        r = ftdi_setflowctrl(d->ctx.get(), SIO_DTR_DSR_HS);
        break;
      case 0x0400:
        r = ftdi_setflowctrl_xonxoff(d->ctx.get(), xon, xoff);
        break;
      default:
        return FT_INVALID_PARAMETER;
    }
    return r < 0 ? FT_IO_ERROR : FT_OK;
  }

  FT_STATUS FT_SetTimeouts(FT_HANDLE handle, std::uint32_t read_timeout,
                           std::uint32_t write_timeout) override {
    Open* d = find(handle);
    if (!d) return FT_INVALID_HANDLE;
    zz::base::MutexLock lk(d->mutex);
    // Used by the next FT_Read; 0 waits for the full request, a stop or a failure.
    d->read_timeout_ms = read_timeout;
    // libusb takes 0 as "no limit", as the D2XX calls do.
    d->ctx->usb_write_timeout = static_cast<int>(std::min<std::uint32_t>(write_timeout, INT_MAX));
    return FT_OK;
  }

  FT_STATUS FT_Purge(FT_HANDLE handle, std::uint32_t mask) override {
    Open* d = find(handle);
    if (!d) return FT_INVALID_HANDLE;
    // The chip is flushed before the deque is emptied; usb_read_mutex keeps the reader out of
    // ftdi_read_data during the flush, and `mutex` is taken second, in the declared order.
    if (mask & FT_PURGE_RX) {
      zz::base::MutexLock usb(d->usb_read_mutex);  // no read in flight meanwhile
      if (ftdi_tciflush(d->ctx.get()) < 0) return FT_IO_ERROR;
      zz::base::MutexLock lk(d->mutex);
      d->input.clear();
      d->cv.notify_all();
    }
    if ((mask & FT_PURGE_TX) && ftdi_tcoflush(d->ctx.get()) < 0) return FT_IO_ERROR;
    return FT_OK;
  }

  FT_STATUS FT_Write(FT_HANDLE handle, const void* buffer, std::uint32_t length,
                     std::uint32_t* written) override {
    *written = 0;
    Open* d = find(handle);
    if (!d) return FT_INVALID_HANDLE;
    const auto* p = static_cast<const unsigned char*>(buffer);
    // Pieces of at most libftdi's write chunk size, never 0: length 10000 with chunk 4096 sends
    // 4096, 4096, 1808.
    const std::uint32_t chunk = std::max(1u, d->ctx->writebuffer_chunksize);
    while (*written < length) {
      int n = static_cast<int>(std::min(length - *written, chunk));
      int r = ftdi_write_data(d->ctx.get(), p + *written, n);
      if (r <= 0) break;  // time-out or failure: report what went
      *written += static_cast<std::uint32_t>(r);
    }
    // Any bytes sent count as FT_OK, with *written saying how many; length 0 returns FT_OK with no
    // USB call.
    return (*written == length || *written > 0) ? FT_OK : FT_IO_ERROR;
  }

  FT_STATUS FT_Read(FT_HANDLE handle, void* buffer, std::uint32_t length,
                    std::uint32_t* returned) override {
    *returned = 0;
    Open* d = find(handle);
    if (!d) return FT_INVALID_HANDLE;
    zz::base::MutexLock lk(d->mutex);
    // A zero length is ready at once.
    auto ready = [&]() REQUIRES(d->mutex) {
      return d->stop || d->failed || d->input.size() >= length;
    };
    if (d->read_timeout_ms == 0)
      d->cv.wait(lk.native(), ready);
    else
      d->cv.wait_for(lk.native(), std::chrono::milliseconds(d->read_timeout_ms), ready);
    if (d->input.empty() && d->failed) return FT_IO_ERROR;
    // Hands out whatever arrived, up to length: after a time-out with 3 of 10 bytes buffered it
    // copies 3 and returns FT_OK.
    std::uint32_t n = std::min<std::uint32_t>(length, static_cast<std::uint32_t>(d->input.size()));
    std::copy_n(d->input.begin(), n, static_cast<unsigned char*>(buffer));
    d->input.erase(d->input.begin(), d->input.begin() + n);
    *returned = n;
    d->cv.notify_all();  // room again for a paused reader thread
    return FT_OK;
  }

 private:
  // Walks the attached FTDI devices (FTDI's vendor id, its usual product ids)
  // until `visit` returns true.
  template <class Visit>
  FT_STATUS scan(Visit visit) {
    Context ctx(ftdi_new());
    if (!ctx) return FT_OTHER_ERROR;  // no USB context could be made
    ftdi_device_list* raw = nullptr;
    int n = ftdi_usb_find_all(ctx.get(), &raw, 0, 0);
    // Wrapped at once so the list is freed on every return, the error return included.
    std::unique_ptr<ftdi_device_list, ListDeleter> list(raw);
    if (n < 0) return FT_OTHER_ERROR;
    for (auto* it = raw; it; it = it->next) {
      libusb_device_descriptor desc{};
      // Devices whose descriptor cannot be read are skipped.
      if (libusb_get_device_descriptor(it->dev, &desc) != 0) continue;
      Found f{};
      f.dev = it->dev;
      f.type = type_from_bcd(desc.bcdDevice);
      f.id = (static_cast<std::uint32_t>(desc.idVendor) << 16) | desc.idProduct;
      f.bus = libusb_get_bus_number(it->dev);
      f.address = libusb_get_device_address(it->dev);
      f.loc_id = (static_cast<std::uint32_t>(f.bus) << 4) | libusb_get_port_number(it->dev);
      char description[64] = {};
      char serial[16] = {};
      // Reading the strings opens the device without detaching any driver.
      if (ftdi_usb_get_strings(ctx.get(), it->dev, nullptr, 0, description, sizeof description,
                               serial, sizeof serial) == 0) {
        f.description = description;
        f.serial_number = serial;
      }
      if (visit(f, it->dev)) break;
    }
    return FT_OK;
  }

  // Opens the device briefly with libusb to ask about interface 0; if that open fails the device
  // counts as unbound.
  static bool kernel_driver_bound(libusb_device* dev) {
    libusb_device_handle* h = nullptr;
    if (libusb_open(dev, &h) != 0) return false;
    bool bound = libusb_kernel_driver_active(h, 0) == 1;
    libusb_close(h);
    return bound;
  }

  bool is_open_here(std::uint8_t bus, std::uint8_t address) {
    return handle_of(bus, address) != nullptr;
  }
  FT_HANDLE handle_of(std::uint8_t bus, std::uint8_t address) {
    zz::base::MutexLock lk(mutex_);
    for (auto* d : open_)
      if (d->bus == bus && d->address == address) return d;
    return nullptr;
  }
  // Returns the Open only for a pointer this backend handed out and has not closed; any other
  // value gives null.
  Open* find(FT_HANDLE handle) {
    zz::base::MutexLock lk(mutex_);
    auto it = open_.find(static_cast<Open*>(handle));
    return it == open_.end() ? nullptr : *it;
  }
  // Also unregisters the handle, so a second FT_Close on it gets FT_INVALID_HANDLE.
  Open* take(FT_HANDLE handle) {
    zz::base::MutexLock lk(mutex_);
    auto it = open_.find(static_cast<Open*>(handle));
    if (it == open_.end()) return nullptr;
    Open* d = *it;
    open_.erase(it);
    return d;
  }

  zz::base::Mutex mutex_;
  std::set<Open*> open_ GUARDED_BY(mutex_);
  std::vector<FT_DEVICE_LIST_INFO_NODE> list_ GUARDED_BY(mutex_);
};

}  // namespace

std::shared_ptr<Backend> make_libftdi_backend() { return std::make_shared<LibftdiBackend>(); }

}  // namespace d2xx
