// Helpers shared by the runtime, worker and web API tests: running coroutines
// to completion and polling with a deadline.
#pragma once

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include <chrono>
#include <functional>
#include <future>
#include <thread>
#include <vector>

namespace test_support {

// An io_context run by `threads` threads until destroyed.
class Runtime {
 public:
  explicit Runtime(int threads = 4) : guard_(io_.get_executor()) {
    for (int i = 0; i < threads; ++i) threads_.emplace_back([this] { io_.run(); });
  }
  ~Runtime() {
    guard_.reset();
    io_.stop();
    for (auto& t : threads_) t.join();
  }
  boost::asio::io_context& io() { return io_; }
  auto executor() { return io_.get_executor(); }

  // Runs `aw` on the runtime and waits (bounded) for its result.
  template <class Awaitable>
  auto run(Awaitable aw, std::chrono::seconds limit = std::chrono::seconds(20)) {
    auto fut = boost::asio::co_spawn(io_, std::move(aw), boost::asio::use_future);
    if (fut.wait_for(limit) != std::future_status::ready) {
      throw std::runtime_error("coroutine did not finish in time");
    }
    return fut.get();
  }

 private:
  boost::asio::io_context io_;
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> guard_;
  std::vector<std::thread> threads_;
};

// Polls `cond` until it holds or `limit` passes.
inline bool eventually(const std::function<bool()>& cond,
                       std::chrono::milliseconds limit = std::chrono::milliseconds(5000)) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (cond()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return cond();
}

}  // namespace test_support
