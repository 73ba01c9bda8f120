// The D2XX layer on libftdi1: real FTDI USB bridges (one interface per USB
// device, interface A) driven from Linux without FTDI's library.
//
// Each open handle runs a USB reader thread that moves incoming bytes into a
// buffer, so FT_Read with its short time-out never loses bytes: it waits up to
// the read time-out for the requested count and returns what is there.
// Purges use ftdi_tciflush / ftdi_tcoflush and also empty that buffer.
//
// The device list reports a device as open (flag bit 0) when this process has
// it open or a kernel driver (ftdi_sio, i.e. a /dev/ttyUSB port) is bound to
// it; opening it then detaches that driver (libftdi1's default).
#pragma once

#include "src/d2xx/ft.hpp"

#include <memory>

namespace d2xx {

std::shared_ptr<Backend> make_libftdi_backend();

}  // namespace d2xx
