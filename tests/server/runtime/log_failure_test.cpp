/*
 * Runs one coroutine per case through co_spawn, with a LogFailure for the Reader task as its
 * completion handler, on a fresh io_context. It captures everything logged under the test target.
 * Each captured line is reduced to its level name, message and any error field, and that list is
 * compared with what the case expects.
 */
#include "src/server/runtime/log_failure.hpp"
#include "src/logging/log.hpp"

#include <gtest/gtest.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <chrono>
#include <stdexcept>
#include <string>
#include <vector>

namespace asio = boost::asio;
using namespace std::chrono_literals;
using zodazive_zu::runtime::LogFailure;

namespace {

// Both the Capture and the LogFailure are given this target, so the capture sees exactly what
// LogFailure logs.
constexpr std::string_view kTarget = "zodazive_zu::test";

// A task that throws is logged at ERROR with its text; a task that ends, or
// that is cancelled as tasks are stopped, logs nothing.
TEST(LogFailure, ExceptionsThatEndSpawnedTasksAreLoggedCancellationsAreNot) {
  struct Case {
    std::string name;
    std::function<asio::awaitable<void>()> task;
    // Empty means the case expects nothing to be logged.
    std::vector<std::string> logged;  // "LEVEL message error"
  };
  const std::vector<Case> cases = {
      {"throws",
       []() -> asio::awaitable<void> {
         throw std::runtime_error("device vanished");
         // Only present so the lambda is a coroutine returning an awaitable; the throw above means
         // it is never reached.
         co_return;
       },
       {"ERROR Reader ended with an exception device vanished"}},
      {"ends", []() -> asio::awaitable<void> { co_return; }, {}},
      {"cancelled",
       []() -> asio::awaitable<void> {
         asio::steady_timer timer(co_await asio::this_coro::executor, 1h);
         // A zero-delay timer cancels the hour-long one from inside the run, so the case ends at
         // once instead of waiting an hour.
         asio::steady_timer canceller(co_await asio::this_coro::executor, 0ms);
         canceller.async_wait([&timer](auto) { timer.cancel(); });
         // An aborted wait ends the task with an exception, yet the case expects no line.
         co_await timer.async_wait(asio::use_awaitable);  // throws operation_aborted
       },
       {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new capture for each case keeps lines from an earlier case out of this one's list.
    logging::Capture capture{std::string(kTarget)};
    asio::io_context io;
    asio::co_spawn(io, c.task(), LogFailure{kTarget, "Reader"});
    // Returns once the spawned task has finished and its completion handler has run, so all
    // logging is done.
    io.run();
    std::vector<std::string> logged;
    for (const auto& line : capture.lines()) {
      std::string entry = std::string(logging::level_name(line.level)) + " " + line.message;
      for (const auto& field : line.fields)
        if (field.name == "error") entry += " " + field.value;
      logged.push_back(entry);
    }
    EXPECT_EQ(logged, c.logged);
  }
}

}  // namespace
