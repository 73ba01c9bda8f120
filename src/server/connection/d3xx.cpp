/*
 * Implements the D3XX transport. open_in is the single opening path: it logs a span and always
 * fails with ConnectFailed, and both open and open_with_timeout go through it. A connection keeps
 * the ft60x device and its DeviceLock in one shared Inner, so copies of a connection share one
 * device and one lock. info, set_timeouts and send take that lock by suspending the coroutine,
 * while recv blocks its thread on the same queue, so device calls never overlap.
 */
#include "src/server/connection/d3xx.hpp"

#include "src/logging/log.hpp"
#include "src/server/connection/format.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace asio = boost::asio;

namespace zodazive_zu::connection {

namespace {
constexpr std::string_view TARGET = "zodazive_zu::connection::d3xx";

}  // namespace

struct D3xxConnection::Inner {
  DeviceLock lock;
  std::unique_ptr<ft60x::Device> device;
};

D3xxConnection::D3xxConnection(std::unique_ptr<ft60x::Device> device, std::string serial_number)
    : inner_(std::make_shared<Inner>(Inner{DeviceLock(), std::move(device)})),
      serial_number_(std::move(serial_number)) {}

std::expected<D3xxConnection, ConnectionError> D3xxConnection::open(
    const std::string& serial_number) {
  return open_in(serial_number, nullptr);
}

std::expected<D3xxConnection, ConnectionError> D3xxConnection::open_in(
    const std::string& serial_number, const logging::Span* parent) {
  logging::Span span(TARGET, logging::Level::Info, "new",
                     {{"_serial", logging::debug_str(serial_number)}}, parent);
  // Opening an FT60x device needs FTDI's D3XX library, which is never loaded here.
  span.error("D3XX connections are only supported on Windows");
  // Logs the error's fixed message ("failed to connect") as a field, after the explanatory text.
  span.error("", {{"error", std::string(ConnectionError::ConnectFailed.message())}});
  return std::unexpected(ConnectionError::ConnectFailed);
}

asio::awaitable<Result<D3xxConnection, ConnectionError>> D3xxConnection::open_with_timeout(
    const std::string& serial_number, std::chrono::nanoseconds timeout) {
  logging::Span span(
      TARGET, logging::Level::Info, "new_with_timeout",
      {{"serial", logging::debug_str(serial_number)}, {"timeout", duration_text(timeout)}});
  // The first attempt runs at once, before any timer, so a time-out of 0 still tries once; its
  // error is the one reported if every retry fails.
  auto first = open_in(serial_number, &span);
  if (first) co_return std::move(*first);
  const ConnectionError first_error = first.error();

  auto executor = co_await asio::this_coro::executor;
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  asio::steady_timer timer(executor);
  for (int n = 1;; ++n) {
    // Each sleep is measured from now and grows linearly: retry 1 waits 30 ms, retry 2 waits 60
    // ms, retry 3 waits 90 ms.
    auto wake = std::chrono::steady_clock::now() + RETRY_BASE_DELAY * n;
    // With a 100 ms time-out, retry 1 wakes at about 30 ms and retry 2 at about 90 ms; for n=3 the
    // wake would be about 180 ms, at or past the deadline, so the loop sleeps to the deadline and
    // stops without a third retry.
    if (wake >= deadline) {
      // The time-out elapses during this sleep: wait it out and give up.
      timer.expires_at(deadline);
      // The wait's result is ignored, because the loop ends right after either way.
      co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
      break;
    }
    timer.expires_at(wake);
    auto [ec] = co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
    if (ec) break;  // cancelled: give up with the first error
    auto attempt = open_in(serial_number, &span);
    if (attempt) co_return std::move(*attempt);
    // A failed retry that finishes past the deadline ends the loop without sleeping again.
    if (std::chrono::steady_clock::now() >= deadline) break;
  }
  // Only the first attempt's error is logged and returned; the retries' errors are not kept.
  span.error("", {{"error", std::string(first_error.message())}});
  co_return std::unexpected(first_error);
}

asio::awaitable<Result<D3xxConnectionInfo, ConnectionError>> D3xxConnection::info() const {
  logging::Span span(TARGET, logging::Level::Info, "info");
  // The local shared_ptr keeps Inner alive while the coroutine is suspended in async_lock,
  // independent of this object.
  auto inner = inner_;
  D3xxConnectionInfo out{serial_number_, ""};
  {
    auto guard = co_await inner->lock.async_lock();
    auto info = inner->device->info();
    if (!info) {
      // Releases the lock before logging, so the device passes to the next waiter first.
      guard.reset();
      span.error("", {{"error", std::string(ConnectionError::Other.message())}});
      co_return std::unexpected(ConnectionError::Other);
    }
    // A missing description becomes an empty string rather than an error.
    out.description = info->description().value_or("");
  }
  co_return out;
}

asio::awaitable<Result<void, ConnectionError>> D3xxConnection::set_timeouts(
    std::chrono::nanoseconds read, std::chrono::nanoseconds write) const {
  logging::Span span(TARGET, logging::Level::Info, "set_timeouts",
                     {{"read", duration_text(read)}, {"write", duration_text(write)}});
  auto inner = inner_;
  bool ok;
  {
    auto guard = co_await inner->lock.async_lock();
    // The write pipe is set first, and && skips the read pipe when that fails; if only the read
    // pipe fails, the write pipe keeps its new time-out.
    ok = inner->device->set_timeout(WRITE_PIPE, write) &&
         inner->device->set_timeout(READ_PIPE, read);
  }
  if (!ok) {
    span.error("", {{"error", std::string(ConnectionError::ConfigurationFailed.message())}});
    co_return std::unexpected(ConnectionError::ConfigurationFailed);
  }
  co_return std::expected<void, ConnectionError>{};
}

asio::awaitable<Result<std::size_t, ConnectionError>> D3xxConnection::send(
    std::span<const std::uint8_t> bytes) const {
  auto inner = inner_;
  auto guard = co_await inner->lock.async_lock();
  auto n = inner->device->write(WRITE_PIPE, bytes);
  // A failed write is reported as Timeout, whatever its cause.
  if (!n) co_return std::unexpected(ConnectionError::Timeout);
  // A transfer that took only part of the command is a failure, never a cut-off success.
  if (*n != bytes.size()) co_return std::unexpected(ConnectionError::Timeout);
  co_return *n;
}

std::expected<std::size_t, ConnectionError> D3xxConnection::recv(
    std::span<std::uint8_t> buffer) const {
  // Blocks this thread in the same arrival-order queue that the coroutine callers use.
  auto guard = inner_->lock.lock();
  auto n = inner_->device->read(READ_PIPE, buffer);
  // A failed read is Timeout; a read that returns 0 bytes is a success of 0.
  if (!n) return std::unexpected(ConnectionError::Timeout);
  return *n;
}

std::string D3xxConnection::debug() const {
  return "D3xxConnection { inner: DeviceLock { data: " + inner_->device->debug() +
         " }, serial_number: " + logging::debug_str(serial_number_) + " }";
}

}  // namespace zodazive_zu::connection
