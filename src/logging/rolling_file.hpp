// The outputs of the log lines, and the background writer in front of them.
//
// RollingFileWriter appends lines to "<prefix>.<YYYY-MM-DD-HH>" (hourly) or
// "<prefix>.<YYYY-MM-DD>" (daily) in one directory, switching to the next
// period's file on the first write after the boundary; earlier files are left
// alone. ConsoleWriter writes lines to a file descriptor (standard output)
// that may stop taking them, as a pipe that nobody reads does.
// NonBlockingWriter puts lines into a bounded queue served by one thread,
// dropping new lines when the queue is full, so emitting never waits for the
// disk or the console; it counts what it drops and says so in its output once
// the output takes lines again.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdio>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>
#include <vector>

#include "src/base/mutex.hpp"
#include "src/base/thread_annotations.hpp"

namespace logging {

// Where a NonBlockingWriter's thread puts its lines.
class LineSink {
 public:
  virtual ~LineSink() = default;
  // Writes one line (failures are dropped).
  virtual void write(std::string_view line) = 0;
  // Hands what is buffered to the output.
  virtual void flush() {}
  // Called from another thread when the writer must stop soon: a write or
  // flush that waits for its output gives up and drops its lines.
  virtual void abandon() {}
};

class RollingFileWriter : public LineSink {
 public:
  using Clock = std::function<std::chrono::system_clock::time_point()>;

  // Opens the current period's file (creating the directory chain when the
  // first open fails, then retrying once).
  [[nodiscard]] static std::expected<std::unique_ptr<RollingFileWriter>, std::error_code> open(
      std::filesystem::path directory, std::string prefix, bool daily, Clock clock = nullptr);
  ~RollingFileWriter() override;

  // Appends `line` as is to the file of the current period. Failures are dropped.
  void write(std::string_view line) override;
  void flush() override;

  // File name for a time point: prefix + "." + UTC date[-hour].
  static std::string file_name(const std::string& prefix, bool daily,
                               std::chrono::system_clock::time_point t);
  std::filesystem::path current_path() const { return directory_ / current_name_; }

 private:
  RollingFileWriter(std::filesystem::path directory, std::string prefix, bool daily, Clock clock)
      : directory_(std::move(directory)),
        prefix_(std::move(prefix)),
        daily_(daily),
        clock_(std::move(clock)) {}
  std::error_code open_current(std::chrono::system_clock::time_point now);

  std::filesystem::path directory_;
  std::string prefix_;
  bool daily_;
  Clock clock_;
  std::string current_name_;
  std::FILE* file_ = nullptr;
};

// Lines to a file descriptor that is not ours alone (standard output): it is
// never switched to non-blocking mode. Lines are gathered and written when
// the descriptor has room, in pieces a pipe takes whole, so the writing
// thread waits only while nothing can be written, and gives up when
// abandoned.
class ConsoleWriter : public LineSink {
 public:
  explicit ConsoleWriter(int fd);
  void write(std::string_view line) override;
  void flush() override;
  void abandon() override;

 private:
  int fd_;
  std::string pending_;
  std::atomic<bool> abandoned_{false};
};

class NonBlockingWriter {
 public:
  static constexpr std::size_t kDefaultCapacity = 128'000;
  // After writing a batch the writer gathers the next one for this long
  // before it writes again, so that a steady stream of lines does not wake it
  // once per line; an idle writer is woken by the first line, a backlog of
  // `kEarlyWake` lines (or half the capacity) and `flush` cut the wait short.
  static constexpr std::chrono::milliseconds kBatchDelay{2};
  static constexpr std::size_t kEarlyWake = 1024;
  // The line that reports `count` dropped lines (with its newline).
  using DropNotice = std::function<std::string(std::uint64_t count)>;

  NonBlockingWriter(std::unique_ptr<LineSink> output, std::size_t capacity = kDefaultCapacity,
                    DropNotice notice = nullptr);
  // Writes out what is queued, then stops the thread; an output that takes
  // nothing for a second is abandoned.
  ~NonBlockingWriter();

  // Queues one line (copied); returns false (and drops it) when the queue is full.
  bool push(std::string_view line);
  // Waits until every line queued so far is written and flushed to the output.
  void flush();
  // The same, waiting at most `timeout`; false when it ran out.
  bool flush_for(std::chrono::milliseconds timeout);
  std::size_t dropped() const;

 private:
  void run();

  std::unique_ptr<LineSink> output_;
  std::size_t capacity_;
  DropNotice notice_;
  mutable zz::base::Mutex mutex_;
  std::condition_variable wake_;
  std::condition_variable idle_;
  // The queued lines, one after the other, and where each ends: no line
  // costs an allocation of its own, and the writer hands its emptied buffers
  // back with their capacity.
  std::string queue_text_ GUARDED_BY(mutex_);
  std::vector<std::size_t> queue_ends_ GUARDED_BY(mutex_);
  std::size_t dropped_ GUARDED_BY(mutex_) = 0;
  std::size_t reported_ GUARDED_BY(mutex_) = 0;  // drops already reported in the output
  std::uint64_t pushed_ GUARDED_BY(mutex_) = 0;
  std::uint64_t written_ GUARDED_BY(mutex_) = 0;
  const std::size_t early_wake_;
  // The writer waits for the next line without limit.
  bool sleeping_ GUARDED_BY(mutex_) = false;
  bool flush_wanted_ GUARDED_BY(mutex_) = false;  // a flush waits: write at once
  bool stopping_ GUARDED_BY(mutex_) = false;
  bool finished_ GUARDED_BY(mutex_) = false;
  std::thread thread_;  // started by the constructor, joined by the destructor
};

}  // namespace logging
