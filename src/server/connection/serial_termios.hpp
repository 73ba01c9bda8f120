// Port settings through the kernel's termios2 interface (any baud rate, not
// only the B* constants), kept apart because its kernel header cannot be
// included together with <termios.h>.
//
// Every setter applies its change and then reads the settings back: the
// result is true only when the port really holds what was asked for.
#pragma once

#include <cstdint>
#include <optional>

namespace zodazive_zu::connection::serial_termios {

struct Settings {
  std::uint32_t baud_rate = 0;  // output speed
  bool rts_cts = false;
  bool raw = false;  // 8N1, CLOCAL|CREAD, no processing, no software flow control
};

// Raw 8N1 with no flow control at `baud_rate` (> 0), VMIN 0 / VTIME 0.
bool configure_raw(int fd, std::uint32_t baud_rate);
// Changes only the speed (both directions). 0 is refused.
bool set_baud_rate(int fd, std::uint32_t baud_rate);
bool set_rts_cts(int fd, bool enabled);
std::optional<Settings> read_settings(int fd);

// Queue discards (TCFLSH): input received but not read, output written but not sent.
bool flush_input(int fd);
bool flush_output(int fd);

}  // namespace zodazive_zu::connection::serial_termios
