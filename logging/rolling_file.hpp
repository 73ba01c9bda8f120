// Log files that roll over by UTC period, and the background writer in front of them.
//
// RollingFileWriter appends lines to "<prefix>.<YYYY-MM-DD-HH>" (hourly) or
// "<prefix>.<YYYY-MM-DD>" (daily) in one directory, switching to the next
// period's file on the first write after the boundary; earlier files are left
// alone. NonBlockingWriter puts lines into a bounded queue served by one thread,
// dropping new lines when the queue is full, so emitting never waits for the disk.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdio>
#include <deque>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <system_error>
#include <thread>

namespace logging {

class RollingFileWriter {
 public:
  using Clock = std::function<std::chrono::system_clock::time_point()>;

  // Opens the current period's file (creating the directory chain when the
  // first open fails, then retrying once).
  static std::expected<std::unique_ptr<RollingFileWriter>, std::error_code> open(
      std::filesystem::path directory, std::string prefix, bool daily, Clock clock = nullptr);
  ~RollingFileWriter();

  // Appends `line` as is to the file of the current period. Failures are dropped.
  void write(std::string_view line);
  void flush();

  // File name for a time point: prefix + "." + UTC date[-hour].
  static std::string file_name(const std::string& prefix, bool daily,
                               std::chrono::system_clock::time_point t);
  std::filesystem::path current_path() const { return directory_ / current_name_; }

 private:
  RollingFileWriter(std::filesystem::path directory, std::string prefix, bool daily, Clock clock)
      : directory_(std::move(directory)), prefix_(std::move(prefix)), daily_(daily),
        clock_(std::move(clock)) {}
  std::error_code open_current(std::chrono::system_clock::time_point now);

  std::filesystem::path directory_;
  std::string prefix_;
  bool daily_;
  Clock clock_;
  std::string current_name_;
  std::FILE* file_ = nullptr;
};

class NonBlockingWriter {
 public:
  static constexpr std::size_t kDefaultCapacity = 128'000;

  NonBlockingWriter(std::unique_ptr<RollingFileWriter> file,
                    std::size_t capacity = kDefaultCapacity);
  // Writes out what is queued, then stops the thread.
  ~NonBlockingWriter();

  // Queues one line; returns false (and drops it) when the queue is full.
  bool push(std::string line);
  // Waits until every line queued so far is written and flushed to the file.
  void flush();
  std::size_t dropped() const;

 private:
  void run();

  std::unique_ptr<RollingFileWriter> file_;
  std::size_t capacity_;
  mutable std::mutex mutex_;
  std::condition_variable wake_;
  std::condition_variable idle_;
  std::deque<std::string> queue_;
  std::size_t dropped_ = 0;
  std::uint64_t pushed_ = 0;
  std::uint64_t written_ = 0;
  bool stopping_ = false;
  std::thread thread_;
};

}  // namespace logging
