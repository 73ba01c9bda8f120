/*
 * Implements the two line outputs and the queue that feeds them from one background thread.
 * Producers append to queue_text_ and queue_ends_ under mutex_. run swaps both buffers out, writes
 * and flushes them to the LineSink without the lock, then adds the batch count to written_, so
 * flush and flush_for can wait on idle_ for their snapshot of pushed_. The destructor sets
 * stopping_ and gives run a second to drain the queue and set finished_. Otherwise it calls
 * abandon, so an output stuck waiting gives up before the join.
 */
#include "src/logging/rolling_file.hpp"
#include "src/base/mutex.hpp"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <ctime>

#include <fmt/format.h>
#include <poll.h>
#include <pthread.h>
#include <unistd.h>

#include <utility>

namespace logging {

std::string RollingFileWriter::file_name(const std::string& prefix, bool daily,
                                         std::chrono::system_clock::time_point t) {
  // The fields are UTC; tm_year counts from 1900 and tm_mon from 0, hence the corrections below.
  std::time_t secs = std::chrono::system_clock::to_time_t(t);
  std::tm tm{};
  ::gmtime_r(&secs, &tm);
  if (daily)
    return fmt::format("{}.{:04}-{:02}-{:02}", prefix, tm.tm_year + 1900, tm.tm_mon + 1,
                       tm.tm_mday);
  return fmt::format("{}.{:04}-{:02}-{:02}-{:02}", prefix, tm.tm_year + 1900, tm.tm_mon + 1,
                     tm.tm_mday, tm.tm_hour);
}

std::expected<std::unique_ptr<RollingFileWriter>, std::error_code> RollingFileWriter::open(
    std::filesystem::path directory, std::string prefix, bool daily, Clock clock) {
  if (!clock) clock = [] { return std::chrono::system_clock::now(); };
  std::unique_ptr<RollingFileWriter> w(
      new RollingFileWriter(std::move(directory), std::move(prefix), daily, std::move(clock)));
  auto now = w->clock_();
  // A first failure is taken as a missing directory: the directory chain is created and the open
  // retried once, and the first error code is discarded.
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
  std::FILE* f = std::fopen((directory_ / name).c_str(), "ae");
  if (f == nullptr) return std::error_code(errno, std::generic_category());
  // The old file is closed only after the new one opened, so a failed switch leaves the writer on
  // its previous file.
  if (file_) std::fclose(file_);
  file_ = f;
  current_name_ = std::move(name);
  return {};
}

void RollingFileWriter::write(std::string_view line) {
  auto now = clock_();
  // The name is recomputed on every write, so the switch happens on the first write past an hour
  // or day boundary.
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

ConsoleWriter::ConsoleWriter(int fd) : fd_(fd) {}

void ConsoleWriter::write(std::string_view line) {
  pending_ += line;
  // Lines gather in memory until 64 KiB, and the writer thread's flush after each batch sends out
  // the rest.
  if (pending_.size() >= 65536) flush();
}

void ConsoleWriter::flush() {
  std::size_t off = 0;
  while (off < pending_.size() && !abandoned_.load(std::memory_order_relaxed)) {
    // Waits in slices, so that an abandon is seen while nothing can be written.
    pollfd p{fd_, POLLOUT, 0};
    int ready = ::poll(&p, 1, 100);
    // poll returns 0 after 100 ms. That case and EINTR loop back to the abandon check; other
    // errors stop writing.
    if (ready < 0 && errno != EINTR) break;
    if (ready <= 0) continue;
    if ((p.revents & POLLOUT) == 0) break;  // closed or in error: nothing will be taken
    // A pipe with room takes PIPE_BUF bytes at once without blocking.
    const std::size_t n = std::min<std::size_t>(pending_.size() - off, PIPE_BUF);
    ssize_t done = ::write(fd_, pending_.data() + off, n);
    if (done < 0) {
      if (errno == EINTR || errno == EAGAIN) continue;
      break;
    }
    off += static_cast<std::size_t>(done);
  }
  // Whatever is still pending after an abandon or an error is discarded, not kept for the next
  // flush.
  pending_.clear();
}

void ConsoleWriter::abandon() { abandoned_.store(true); }

NonBlockingWriter::NonBlockingWriter(std::unique_ptr<LineSink> output, std::size_t capacity,
                                     DropNotice notice)
    : output_(std::move(output)),
      capacity_(capacity),
      notice_(std::move(notice)),
      early_wake_(std::max<std::size_t>(1, std::min(kEarlyWake, capacity / 2))) {
  thread_ = std::thread([this] { run(); });
  ::pthread_setname_np(thread_.native_handle(), "log-writer");
}

NonBlockingWriter::~NonBlockingWriter() {
  zz::base::MutexLock lock(mutex_);
  stopping_ = true;
  wake_.notify_all();
  // If run has not finished within a second, abandon makes the output give up so that the join
  // below returns.
  if (!idle_.wait_for(lock.native(), std::chrono::seconds(1),
                      [&]() REQUIRES(mutex_) { return finished_; }))
    output_->abandon();
  // Unlocked before joining, because run must take mutex_ again to see stopping_ and finish.
  lock.unlock();
  if (thread_.joinable()) thread_.join();
}

bool NonBlockingWriter::push(std::string_view line) {
  bool wake = false;
  {
    zz::base::MutexLock lock(mutex_);
    if (queue_ends_.size() >= capacity_ || stopping_) {
      ++dropped_;
      return false;
    }
    queue_text_ += line;
    queue_ends_.push_back(queue_text_.size());
    ++pushed_;
    // A writer gathering its next batch is left alone unless a backlog builds up.
    wake = std::exchange(sleeping_, false) || queue_ends_.size() == early_wake_;
  }
  if (wake) wake_.notify_one();
  return true;
}

void NonBlockingWriter::flush() {
  zz::base::MutexLock lock(mutex_);
  // Only lines pushed before the call are waited for; finished_ also ends the wait once the thread
  // has stopped.
  std::uint64_t target = pushed_;
  if (written_ < target) {
    flush_wanted_ = true;
    wake_.notify_one();
  }
  idle_.wait(lock.native(), [&]() REQUIRES(mutex_) { return written_ >= target || finished_; });
}

bool NonBlockingWriter::flush_for(std::chrono::milliseconds timeout) {
  zz::base::MutexLock lock(mutex_);
  std::uint64_t target = pushed_;
  if (written_ < target) {
    flush_wanted_ = true;
    wake_.notify_one();
  }
  return idle_.wait_for(lock.native(), timeout,
                        [&]() REQUIRES(mutex_) { return written_ >= target || finished_; });
}

std::size_t NonBlockingWriter::dropped() const {
  zz::base::MutexLock lock(mutex_);
  return dropped_;
}

void NonBlockingWriter::run() {
  // A batch larger than this does not keep its buffer for the next one.
  constexpr std::size_t kKeptBytes = std::size_t{4} << 20;
  std::string text;
  std::vector<std::size_t> ends;
  zz::base::MutexLock lock(mutex_);
  for (;;) {
    if (queue_ends_.empty() && !stopping_) {
      sleeping_ = true;
      wake_.wait(lock.native(),
                 [&]() REQUIRES(mutex_) { return stopping_ || !queue_ends_.empty(); });
      sleeping_ = false;
    }
    // The loop ends only with the queue empty, so lines queued before stopping are still written.
    if (queue_ends_.empty() && stopping_) break;
    flush_wanted_ = false;
    // Swapping hands the writer's emptied buffers back to producers with their capacity.
    text.swap(queue_text_);
    ends.swap(queue_ends_);
    // Drops since the last batch are reported once, as one notice line written ahead of the batch.
    const std::size_t unreported = dropped_ - reported_;
    reported_ = dropped_;
    // The output is written without the lock, so push never waits for the disk or the console.
    lock.unlock();
    if (unreported > 0 && notice_) output_->write(notice_(unreported));
    std::size_t begin = 0;
    for (const std::size_t end : ends) {
      output_->write(std::string_view(text).substr(begin, end - begin));
      begin = end;
    }
    output_->flush();
    const std::size_t n = ends.size();
    text.clear();
    ends.clear();
    if (text.capacity() > kKeptBytes) {
      text.shrink_to_fit();
      ends.shrink_to_fit();
    }
    lock.lock();
    // written_ grows only after the output's flush, so a flush waiter woken on idle_ knows its
    // lines reached the output.
    written_ += n;
    idle_.notify_all();
    wake_.wait_for(lock.native(), kBatchDelay, [&]() REQUIRES(mutex_) {
      return stopping_ || flush_wanted_ || queue_ends_.size() >= early_wake_;
    });
  }
  finished_ = true;
  idle_.notify_all();
}

}  // namespace logging
