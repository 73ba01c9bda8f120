/*
 * Applies serial settings through the Linux termios2 ioctls, which carry arbitrary numeric speeds.
 * Each setter reads the current termios2, changes only its own fields, writes it back, then
 * re-reads through read_settings and succeeds only if the re-read state matches the request. get
 * and put retry on EINTR, so an interrupted ioctl is not reported as a failure. Speeds go through
 * set_speed and are checked with a 3% tolerance.
 */
#include "src/server/connection/serial_termios.hpp"

#include <asm/termbits.h>  // struct termios2, BOTHER, TCGETS2/TCSETS2
#include <sys/ioctl.h>

#include <cerrno>
#include <cstdlib>

namespace zodazive_zu::connection::serial_termios {

namespace {

bool get(int fd, struct termios2& t) {
  while (::ioctl(fd, TCGETS2, &t) != 0)
    if (errno != EINTR) return false;
  return true;
}

bool put(int fd, const struct termios2& t) {
  while (::ioctl(fd, TCSETS2, &t) != 0)
    if (errno != EINTR) return false;
  return true;
}

struct Standard {
  std::uint32_t rate;
  unsigned code;
};
// Searched linearly by set_speed; a rate not listed, such as 250000, is sent as BOTHER with the
// number itself.
constexpr Standard standard_rates[] = {
    {50, B50},           {75, B75},           {110, B110},         {134, B134},
    {150, B150},         {200, B200},         {300, B300},         {600, B600},
    {1200, B1200},       {1800, B1800},       {2400, B2400},       {4800, B4800},
    {9600, B9600},       {19200, B19200},     {38400, B38400},     {57600, B57600},
    {115200, B115200},   {230400, B230400},   {460800, B460800},   {500000, B500000},
    {576000, B576000},   {921600, B921600},   {1000000, B1000000}, {1152000, B1152000},
    {1500000, B1500000}, {2000000, B2000000}, {2500000, B2500000}, {3000000, B3000000},
    {3500000, B3500000}, {4000000, B4000000},
};

// Standard rates use their B* code (so every termios user sees them); any
// other rate is given as a number (BOTHER).
void set_speed(struct termios2& t, std::uint32_t baud_rate) {
  unsigned code = BOTHER;
  for (const auto& s : standard_rates)
    if (s.rate == baud_rate) code = s.code;
  // Both the output and input speed fields are cleared, so no earlier code stays OR-ed with the
  // new one.
  t.c_cflag &= ~(CBAUD | (CBAUD << IBSHIFT));
  t.c_cflag |= code;  // input speed follows the output speed (input field left 0)
  t.c_ispeed = baud_rate;
  t.c_ospeed = baud_rate;
}

// A driver may round a rate to the nearest divisor it can make; more than 3%
// off (beyond what a UART tolerates) counts as not applied.
bool speed_matches(std::uint32_t actual, std::uint32_t wanted) {
  // Zero on either side fails; otherwise 0 against 0 would pass the tolerance check.
  if (wanted == 0 || actual == 0) return false;
  auto diff = std::llabs(static_cast<long long>(actual) - static_cast<long long>(wanted));
  // Integer form of |actual − wanted| ≤ 3% of wanted: for 9600 the limit is 288, so 9800 passes
  // (20000 ≤ 28800) and 10000 fails (40000 > 28800). The 64-bit products cannot overflow for any
  // 32-bit rate.
  return diff * 100 <= static_cast<long long>(wanted) * 3;
}

bool is_raw(const struct termios2& t) {
  const bool input_raw = (t.c_iflag & (IGNBRK | BRKINT | PARMRK | ISTRIP | INLCR | IGNCR | ICRNL |
                                       IXON | IXOFF | IXANY)) == 0;
  const bool output_raw = (t.c_oflag & OPOST) == 0;
  const bool local_raw = (t.c_lflag & (ECHO | ECHONL | ICANON | ISIG | IEXTEN)) == 0;
  const bool control = (t.c_cflag & CSIZE) == CS8 && (t.c_cflag & (PARENB | CSTOPB)) == 0 &&
                       (t.c_cflag & (CLOCAL | CREAD)) == (CLOCAL | CREAD);
  // Checks exactly the bits configure_raw clears or sets; VMIN and VTIME of 0 make a read return
  // at once with whatever is waiting.
  return input_raw && output_raw && local_raw && control && t.c_cc[VMIN] == 0 && t.c_cc[VTIME] == 0;
}

}  // namespace

std::optional<Settings> read_settings(int fd) {
  struct termios2 t {};
  if (!get(fd, t)) return std::nullopt;
  // Only the output speed is reported; set_speed always sets both speeds alike.
  return Settings{t.c_ospeed, (t.c_cflag & CRTSCTS) != 0, is_raw(t)};
}

bool configure_raw(int fd, std::uint32_t baud_rate) {
  if (baud_rate == 0) return false;  // speed 0 means hang up
  struct termios2 t {};
  if (!get(fd, t)) return false;
  // What cfmakeraw does, plus CLOCAL|CREAD and no flow control of either kind.
  t.c_iflag &= ~(IGNBRK | BRKINT | PARMRK | ISTRIP | INLCR | IGNCR | ICRNL | IXON | IXOFF | IXANY);
  t.c_oflag &= ~OPOST;
  t.c_lflag &= ~(ECHO | ECHONL | ICANON | ISIG | IEXTEN);
  // Clearing CRTSCTS here is why the read-back check below also requires hardware flow control to
  // be off.
  t.c_cflag &= ~(CSIZE | PARENB | CSTOPB | CRTSCTS);
  t.c_cflag |= CS8 | CLOCAL | CREAD;
  t.c_cc[VMIN] = 0;
  t.c_cc[VTIME] = 0;
  set_speed(t, baud_rate);
  if (!put(fd, t)) return false;
  auto s = read_settings(fd);
  // A driver that keeps any processing flag or rounds the speed by more than 3% makes this fail.
  return s && s->raw && !s->rts_cts && speed_matches(s->baud_rate, baud_rate);
}

bool set_baud_rate(int fd, std::uint32_t baud_rate) {
  if (baud_rate == 0) return false;
  struct termios2 t {};
  if (!get(fd, t)) return false;
  set_speed(t, baud_rate);
  if (!put(fd, t)) return false;
  auto s = read_settings(fd);
  // Only the speed is verified; the other flags stay as get returned them.
  return s && speed_matches(s->baud_rate, baud_rate);
}

bool set_rts_cts(int fd, bool enabled) {
  struct termios2 t {};
  if (!get(fd, t)) return false;
  if (enabled)
    t.c_cflag |= CRTSCTS;
  else
    t.c_cflag &= ~CRTSCTS;
  if (!put(fd, t)) return false;
  auto s = read_settings(fd);
  // Success needs the re-read flag to equal the request, not merely a zero from the ioctl.
  return s && s->rts_cts == enabled;
}

// TCIFLUSH drops received but unread bytes; TCOFLUSH drops written but untransmitted ones.
bool flush_input(int fd) { return ::ioctl(fd, TCFLSH, TCIFLUSH) == 0; }
bool flush_output(int fd) { return ::ioctl(fd, TCFLSH, TCOFLUSH) == 0; }

}  // namespace zodazive_zu::connection::serial_termios
