/*
 * Implements log files named per UTC hour or day, and a queue that moves the writing onto one
 * background thread. RollingFileWriter::write derives the file name from the clock on every call
 * and reopens when the name changes. NonBlockingWriter::push only appends to a bounded deque under
 * the mutex, and run swaps the whole deque out, writes it without the lock, flushes, then adds to
 * written_. flush waits on that count, and the destructor lets run drain the queue before joining.
 */
#include "logging/rolling_file.hpp"

#include <ctime>

#include <fmt/format.h>
#include <pthread.h>

namespace logging {

std::string RollingFileWriter::file_name(const std::string& prefix, bool daily,
                                         std::chrono::system_clock::time_point t) {
  // gmtime_r makes the name UTC and uses no shared static buffer.
  std::time_t secs = std::chrono::system_clock::to_time_t(t);
  std::tm tm{};
  ::gmtime_r(&secs, &tm);
  // tm_year counts from 1900 and tm_mon from 0; zero padding gives four-digit-year names equal
  // length so they sort in time order.
  if (daily) return fmt::format("{}.{:04}-{:02}-{:02}", prefix, tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday);
  return fmt::format("{}.{:04}-{:02}-{:02}-{:02}", prefix, tm.tm_year + 1900, tm.tm_mon + 1,
                     tm.tm_mday, tm.tm_hour);
}

std::expected<std::unique_ptr<RollingFileWriter>, std::error_code> RollingFileWriter::open(
    std::filesystem::path directory, std::string prefix, bool daily, Clock clock) {
  if (!clock) clock = [] { return std::chrono::system_clock::now(); };
  std::unique_ptr<RollingFileWriter> w(
      new RollingFileWriter(std::move(directory), std::move(prefix), daily, std::move(clock)));
  auto now = w->clock_();
  // A failed first open is taken as a missing directory: create_directories is tried, then one
  // more open, whose error is returned.
  if (auto ec = w->open_current(now)) {
    std::error_code dir_ec;
    std::filesystem::create_directories(w->directory_, dir_ec);
    if (dir_ec) return std::unexpected(dir_ec);
    if (auto ec2 = w->open_current(now)) return std::unexpected(ec2);
  }
  return w;
}

RollingFileWriter::~RollingFileWriter() {
  if (file_) std::fclose(file_);
}

std::error_code RollingFileWriter::open_current(std::chrono::system_clock::time_point now) {
  std::string name = file_name(prefix_, daily_, now);
  // "a" appends to an existing file of the same period; the "e" flag is the glibc close-on-exec
  // extension.
  std::FILE* f = std::fopen((directory_ / name).c_str(), "ae");
  if (f == nullptr) return std::error_code(errno, std::generic_category());
  // The old file is closed only after the new one opened, so a failed open leaves writing on the
  // previous file.
  if (file_) std::fclose(file_);
  file_ = f;
  current_name_ = std::move(name);
  return {};
}

void RollingFileWriter::write(std::string_view line) {
  auto now = clock_();
  // Any name change reopens, including a clock stepping back, which appends to the earlier
  // period's file again.
  if (file_name(prefix_, daily_, now) != current_name_) {
    if (file_) std::fflush(file_);
    if (open_current(now)) {
      // Keep writing to the previous file when the new one cannot be opened.
    }
  }
  if (file_) std::fwrite(line.data(), 1, line.size(), file_);
}

void RollingFileWriter::flush() {
  if (file_) std::fflush(file_);
}

NonBlockingWriter::NonBlockingWriter(std::unique_ptr<RollingFileWriter> file, std::size_t capacity)
    : file_(std::move(file)), capacity_(capacity) {
  // thread_ is declared last and started here, so the mutex, queue and file exist before run
  // touches them.
  thread_ = std::thread([this] { run(); });
  ::pthread_setname_np(thread_.native_handle(), "log-writer");
}

NonBlockingWriter::~NonBlockingWriter() {
  {
    std::lock_guard lock(mutex_);
    // Set under the lock so run's wait predicate cannot miss it between checking and sleeping.
    stopping_ = true;
  }
  wake_.notify_all();
  if (thread_.joinable()) thread_.join();
}

bool NonBlockingWriter::push(std::string line) {
  {
    std::lock_guard lock(mutex_);
    // A capacity of 0 drops every line; lines pushed after the destructor began also count as
    // dropped.
    if (queue_.size() >= capacity_ || stopping_) {
      ++dropped_;
      return false;
    }
    queue_.push_back(std::move(line));
    ++pushed_;
  }
  wake_.notify_one();
  return true;
}

void NonBlockingWriter::flush() {
  std::unique_lock lock(mutex_);
  // Only lines pushed before this call are awaited.
  std::uint64_t target = pushed_;
  idle_.wait(lock, [&] { return written_ >= target || !thread_.joinable(); });
}

std::size_t NonBlockingWriter::dropped() const {
  std::lock_guard lock(mutex_);
  return dropped_;
}

void NonBlockingWriter::run() {
  std::deque<std::string> batch;
  std::unique_lock lock(mutex_);
  for (;;) {
    wake_.wait(lock, [&] { return stopping_ || !queue_.empty(); });
    // Stops only once the queue is empty, so lines queued before shutdown are still written.
    if (queue_.empty() && stopping_) break;
    // batch is empty here, so the swap takes the whole queue at once and push can go on during
    // disk writes.
    batch.swap(queue_);
    lock.unlock();
    for (auto& line : batch) file_->write(line);
    file_->flush();
    std::size_t n = batch.size();
    batch.clear();
    lock.lock();
    // Counted after the file flush, so a waiting flush() returns only once its lines were handed
    // to fflush.
    written_ += n;
    idle_.notify_all();
  }
}

}  // namespace logging
