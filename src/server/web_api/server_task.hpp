// The server task: builds the shared state and the router, binds the address
// and runs the HTTP server, the workers and the documentation-page opener
// together until all three have ended.
//
//   auto task = ServerTask::spawn({runtime::TaskExecutor(io.get_executor()),
//                                  runtime::BlockingExecutor(pool.get_executor())},
//                                 addr, output, false);
//   ...
//   task->abort();                        // ends the task from any state, from any thread
//   task->wait_for(std::chrono::seconds(5));
//
// An interrupt signal (SIGINT) stops the workers and lets the HTTP server drain
// its connections; PUT "/server/shutdown" stops the workers only. Once the
// server drains or is aborted, requests waiting for stopped workers end at
// once rather than after the workers' time-out.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "src/base/mutex.hpp"
#include "src/base/thread_annotations.hpp"
#include "src/server/runtime/executors.hpp"
#include "src/server/runtime/task.hpp"
#include "src/server/web_api/http_server.hpp"
#include "src/server/web_api/router.hpp"
#include "src/server/web_api/state.hpp"

namespace zodazive_zu::web_api {

// The executors a server task runs on.
struct ServeRuntime {
  runtime::TaskExecutor io;            // the task runtime: the listener, the task
  runtime::BlockingExecutor blocking;  // its pool for blocking file work
  // The workers and the board's data path (reader, packager, controllers),
  // on threads of their own, so that HTTP work never delays the board's
  // stream. Empty: the workers run on `io`.
  runtime::DataExecutor data{};
  // The dedicated threads of the workers (board readers, storage writers),
  // which the runtime's owner joins before it stops the runtime. Empty: the
  // worker set makes its own.
  std::shared_ptr<runtime::ThreadGroup> threads{};
  // The HTTP connections, handed out in turn to these HTTP threads. Empty:
  // the connections run on strands of `io`.
  std::vector<runtime::HttpExecutor> http{};
};

// A handle on a running server task, shared with its owner.
class ServeControl {
 public:
  // Closes the listener and every connection at once; the task then ends.
  // Safe from any thread, before or after the task got that far.
  void abort();
  bool aborted() const;
  // True once the task has bound its listening address.
  bool bound() const;

  enum class BindOutcome { Bound, Failed, Pending };
  // Waits at most `limit` until the task has bound its address, failed to, or
  // ended before it got that far (Failed).
  BindOutcome wait_bound(std::chrono::steady_clock::duration limit) const;

  // Used by serve_forever while its HTTP server exists; `stop_workers` starts
  // stopping the workers and returns at once; `abandon_workers` ends the
  // waits for workers that have ended (Workers::abandon), since no answer
  // reaches anyone once the server is closed. An abort calls all three.
  void attach(std::shared_ptr<HttpServer> server, std::function<void()> stop_workers,
              std::function<void()> abandon_workers);
  void detach();
  // Used by serve_forever when the bind failed, and when the task ends.
  void bind_failed();
  // True once the workers have ended (PUT "/server/shutdown", an interrupt).
  bool workers_ended() const;
  void set_workers_ended();

 private:
  mutable zz::base::Mutex mutex_;
  mutable std::condition_variable cv_;
  std::shared_ptr<HttpServer> server_ GUARDED_BY(mutex_);
  std::function<void()> stop_workers_ GUARDED_BY(mutex_);
  std::function<void()> abandon_workers_ GUARDED_BY(mutex_);
  bool aborted_ GUARDED_BY(mutex_) = false;
  bool bound_ GUARDED_BY(mutex_) = false;
  bool bind_failed_ GUARDED_BY(mutex_) = false;
  bool workers_ended_ GUARDED_BY(mutex_) = false;
};

// serve_forever spawned as a runtime::Task on the task runtime, with the
// means to abort it (through its ServeControl: the task itself takes no
// cancellation) and to wait for its end from a thread outside the runtime.
class ServerTask {
 public:
  static std::shared_ptr<ServerTask> spawn(ServeRuntime runtime,
                                           boost::asio::ip::tcp::endpoint addr,
                                           std::filesystem::path output, bool open_docs);
  // Closes the task's server and stops its workers; the task then ends.
  void abort();
  // Waits at most `limit` for the outcome of the task's bind.
  ServeControl::BindOutcome wait_bound(std::chrono::steady_clock::duration limit) const;
  // Waits at most `limit` for the task to end; true when it has.
  bool wait_for(std::chrono::steady_clock::duration limit);
  bool done() const;
  // True once the task has bound its listening address.
  bool bound() const;
  // True when an interrupt signal came after the task started: its interrupt
  // watch then stops the workers and drains the server by itself.
  bool interrupted() const;
  // True once the task's workers have ended (PUT "/server/shutdown", an
  // interrupt); the HTTP server may still be serving.
  bool workers_ended() const;

 private:
  std::uint64_t interrupts_at_start_ = 0;
  std::shared_ptr<ServeControl> control_ = std::make_shared<ServeControl>();
  runtime::Task task_;
};

// Registers the API's route tables (routes.hpp), the documentation routes and
// the debug panel on `router` for `state`.
void add_routes(Router& router, const state::ServerState& state);

boost::asio::awaitable<void> serve_forever(boost::asio::ip::tcp::endpoint addr,
                                           std::filesystem::path output, bool open_docs,
                                           std::shared_ptr<ServeControl> control,
                                           ServeRuntime runtime);

// A subscription to the process's interrupt signals (see interrupt.hpp).
struct InterruptWatch;

// Completes after an interrupt signal, once the workers are stopped. Without
// a watch it subscribes when it first runs.
boost::asio::awaitable<void> shutdown_handler(state::ServerState state,
                                              std::shared_ptr<InterruptWatch> watch = nullptr);

// True when the server at `addr` gave any HTTP answer within `timeout`.
boost::asio::awaitable<bool> ping_server(std::chrono::steady_clock::duration timeout,
                                         boost::asio::ip::tcp::endpoint addr);

namespace api {
// Waits 100 ms, then asks the desktop to open the documentation page.
boost::asio::awaitable<void> open_docs(boost::asio::ip::tcp::endpoint addr, bool enabled);
}  // namespace api

}  // namespace zodazive_zu::web_api
