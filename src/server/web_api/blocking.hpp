// Moving a handler's blocking work off its HTTP thread.
//
// Each HTTP thread serves many connections, one request after another; a
// handler that blocks that thread (file system calls, decoding a large body,
// device calls) holds up every other client dealt to it. Such work goes to
// the blocking pool (`ServerState::blocking`) and is awaited:
//
//   auto job = [path = state.root / name] { return Acquisition::open(path).has_value(); };
//   std::expected<bool, RequestError> found = co_await run_job<bool>(state.blocking,
//   std::move(job));
//
//   auto op = serial->set_baud_rate(rate);   // a coroutine whose device call blocks
//   auto set = co_await on_blocking_pool(state.blocking, std::move(op));
//
// run_job answers RequestError::Unknown when the job throws, is dropped or its
// wait is cancelled. on_blocking_pool runs a coroutine there as a whole (its
// log lines and results unchanged) and resumes the caller on its own executor;
// an exception of the coroutine is rethrown in the caller. Name each job and
// operation before awaiting it (see HACKING.md on GCC 12).
#pragma once

#include <cstddef>
#include <expected>
#include <type_traits>
#include <utility>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "src/base/result.hpp"
#include "src/server/runtime/blocking.hpp"
#include "src/server/runtime/executors.hpp"
#include "src/server/web_api/error.hpp"

namespace zodazive_zu::web_api {

using zz::base::Result;

// Request bodies from this size on are decoded on the blocking pool; smaller
// ones take well under a millisecond and are decoded where they arrive.
inline constexpr std::size_t kLargeBody = 64 * 1024;

template <class T, class Job>
boost::asio::awaitable<Result<T, RequestError>> run_job(runtime::BlockingExecutor blocking,
                                                        Job job) {
  std::expected<T, RequestError> result = std::unexpected(RequestError::Unknown);
  try {
    auto op = runtime::run_blocking(std::move(blocking), std::move(job));
    result = co_await std::move(op);
  } catch (...) {
    result = std::unexpected(RequestError::Unknown);
  }
  co_return result;
}

template <class T>
boost::asio::awaitable<T> on_blocking_pool(runtime::BlockingExecutor blocking,
                                           boost::asio::awaitable<T> op) {
  auto spawned = boost::asio::co_spawn(blocking.asio(), std::move(op), boost::asio::use_awaitable);
  if constexpr (std::is_void_v<T>) {
    co_await std::move(spawned);
  } else {
    co_return co_await std::move(spawned);
  }
}

}  // namespace zodazive_zu::web_api
