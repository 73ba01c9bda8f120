// Process-wide logging set-up of the server.
//
// setup_default_global_logging installs, once per process, the receiver of all
// events: a filter read back from the environment variable _LOG_LEVEL (which the
// set-up writes as "zodazive_zu=debug", so only the server's own modules log),
// compact lines on standard output, and full lines in hourly UTC log files
// "proc <pid>.<YYYY-MM-DD-HH>" under "<per-user data dir>/Ridiv Ezevidozud/logs".
// Both outputs are written by background threads that drop lines (and later
// say how many) when their queue is full: emitting a line never waits for the
// disk, nor for a console or pipe that stopped reading. At exit, queued lines
// get half a second per output to be written.
// Later calls fail with Error::SetGlobalDefault and leave the first in force.
#pragma once

#include <chrono>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

#include "src/logging/log.hpp"

namespace logging {

class NonBlockingWriter;

class Error {
 public:
  enum class Kind { SetGlobalDefault, CreateLogDirectory, NoDefaultDirectory };
  Error(Kind kind, std::error_code cause = {}) : kind_(kind), cause_(cause) {}  // NOLINT
  Kind kind() const { return kind_; }
  std::error_code cause() const { return cause_; }
  std::string_view message() const;

 private:
  Kind kind_;
  std::error_code cause_;
};

// "target=level" directives, comma separated; a bare level applies to every
// target. An event is enabled by the directive with the longest target that
// its own target begins with; without one it is off.
class EnvFilter {
 public:
  static EnvFilter parse(std::string_view directives);
  bool enabled(std::string_view target, Level level) const;

 private:
  std::vector<std::pair<std::string, Level>> directives_;
};

struct LogHandler {
  // Console lines queued at most (a console line is a few hundred bytes).
  static constexpr std::size_t kConsoleCapacity = 16'384;

  std::shared_ptr<NonBlockingWriter> guard;    // the running file writer, once installed
  std::shared_ptr<NonBlockingWriter> console;  // the running console writer, once installed
  std::filesystem::path directory;
  bool rotate_daily = false;
  bool debug = false;
  bool console_details = false;

  // Installs this handler process-wide and keeps it in HANDLER for the rest
  // of the process; returns the stored handler.
  [[nodiscard]] static std::expected<LogHandler*, Error> install(LogHandler handler);

  // Writes out every console and file line queued so far (used in tests).
  void flush() const;
};

// The installed handler, or null.
LogHandler* handler();

// The time of a log line: UTC to the microsecond, "2026-12-13T08:29:05.335346Z".
std::string timestamp(std::chrono::system_clock::time_point t);

// The per-user local data directory: $XDG_DATA_HOME when absolute, else
// $HOME (or the account's home) + "/.local/share".
std::optional<std::filesystem::path> user_data_dir();

[[nodiscard]] std::expected<void, Error> setup_default_global_logging();

}  // namespace logging
