// Runs one coroutine to completion on a private io_context (test helper).
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include <chrono>
#include <stdexcept>

namespace zz_test {

template <class T>
T run(boost::asio::awaitable<T> task) {
  boost::asio::io_context io;
  auto future = boost::asio::co_spawn(io, std::move(task), boost::asio::use_future);
  // io.run() returns only once the spawned coroutine has finished, so the future is ready, and
  // get() rethrows any exception the coroutine ended with.
  io.run();
  return future.get();
}

template <class F>
auto run_with(F make_task) {
  boost::asio::io_context io;
  // make_task gets the executor first, so the coroutine can build I/O objects bound to this same
  // io_context.
  auto future = boost::asio::co_spawn(io, make_task(io.get_executor()), boost::asio::use_future);
  io.run();
  return future.get();
}

}  // namespace zz_test
