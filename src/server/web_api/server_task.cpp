#include "src/server/web_api/server_task.hpp"

#include <cerrno>
#include <string>
#include <system_error>
#include <thread>
#include <utility>

#include <spawn.h>
#include <sys/wait.h>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "src/base/mutex.hpp"
#include "src/logging/log.hpp"
#include "src/server/runtime/log_failure.hpp"
#include "src/server/runtime/task.hpp"
#include "src/server/web_api/api.hpp"
#include "src/server/web_api/client.hpp"
#include "src/server/web_api/interrupt.hpp"
#include "src/server/web_api/routes.hpp"
#include "src/server/web_api/site/debug.hpp"

extern char** environ;

namespace zodazive_zu::web_api {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using asio::ip::tcp;

namespace {
constexpr std::string_view kTarget = "zodazive_zu::web_api";
}  // namespace

std::string state::ServerState::debug() const {
  return "ServerState { root: " + logging::debug_path(root) + ", workers: " + workers.debug() +
         " }";
}

// ---------------------------------------------------------------------------
// ServeControl

void ServeControl::abort() {
  std::shared_ptr<HttpServer> server;
  std::function<void()> stop_workers;
  std::function<void()> abandon_workers;
  {
    zz::base::MutexLock lock(mutex_);
    aborted_ = true;
    server = server_;
    if (!workers_ended_) stop_workers = std::exchange(stop_workers_, nullptr);
    abandon_workers = std::exchange(abandon_workers_, nullptr);
  }
  if (server) server->close();
  if (abandon_workers) abandon_workers();
  if (stop_workers) stop_workers();
}

bool ServeControl::aborted() const {
  zz::base::MutexLock lock(mutex_);
  return aborted_;
}

bool ServeControl::bound() const {
  zz::base::MutexLock lock(mutex_);
  return bound_;
}

ServeControl::BindOutcome ServeControl::wait_bound(
    std::chrono::steady_clock::duration limit) const {
  zz::base::MutexLock lock(mutex_);
  cv_.wait_for(lock.native(), limit, [&]() REQUIRES(mutex_) { return bound_ || bind_failed_; });
  if (bound_) return BindOutcome::Bound;
  return bind_failed_ ? BindOutcome::Failed : BindOutcome::Pending;
}

void ServeControl::bind_failed() {
  {
    zz::base::MutexLock lock(mutex_);
    if (bound_) return;
    bind_failed_ = true;
  }
  cv_.notify_all();
}

bool ServeControl::workers_ended() const {
  zz::base::MutexLock lock(mutex_);
  return workers_ended_;
}

void ServeControl::set_workers_ended() {
  zz::base::MutexLock lock(mutex_);
  workers_ended_ = true;
}

void ServeControl::attach(std::shared_ptr<HttpServer> server, std::function<void()> stop_workers,
                          std::function<void()> abandon_workers) {
  bool close_now;
  {
    zz::base::MutexLock lock(mutex_);
    server_ = server;
    bound_ = true;
    close_now = aborted_;
    if (!close_now) {
      stop_workers_ = std::move(stop_workers);
      abandon_workers_ = std::move(abandon_workers);
    }
  }
  cv_.notify_all();
  if (close_now) {
    server->close();
    abandon_workers();
    stop_workers();
  }
}

void ServeControl::detach() {
  zz::base::MutexLock lock(mutex_);
  server_.reset();
  stop_workers_ = nullptr;
  abandon_workers_ = nullptr;
}

// ---------------------------------------------------------------------------
// Routes

void add_routes(Router& router, const state::ServerState& state) {
  for (const RouteTable* table : api_route_tables()) register_routes(router, *table, state);
  router.merge(api::ui());
  site::add_routes(router);
}

// ---------------------------------------------------------------------------
// serve_forever

// The watcher thread sets `fired` and cancels the timer on the watch's strand;
// the flag catches an interrupt that comes before the wait starts.
struct InterruptWatch {
  asio::strand<asio::any_io_executor> strand;
  asio::steady_timer timer;
  bool fired = false;
  std::uint64_t token = 0;

  explicit InterruptWatch(asio::any_io_executor ex)
      : strand(asio::make_strand(ex)),
        timer(strand, std::chrono::steady_clock::time_point::max()) {}
  ~InterruptWatch() { close(); }

  // Stops watching; once it returns, no interrupt posts onto `strand` any
  // more, so the runtime behind it may go.
  void close() {
    if (token != 0) interrupt::unsubscribe(std::exchange(token, 0));
  }

  static std::shared_ptr<InterruptWatch> subscribe(asio::any_io_executor ex) {
    auto watch = std::make_shared<InterruptWatch>(ex);
    std::weak_ptr<InterruptWatch> weak = watch;
    watch->token = interrupt::subscribe([weak] {
      if (auto w = weak.lock()) {
        asio::post(w->strand, [w] {
          w->fired = true;
          w->timer.cancel();
        });
      }
    });
    if (watch->token == 0) {
      logging::event(kTarget, logging::Level::Error, "failed to install interrupt handler");
    }
    return watch;
  }
};

asio::awaitable<void> shutdown_handler(state::ServerState state,
                                       std::shared_ptr<InterruptWatch> watch) {
  if (!watch) watch = InterruptWatch::subscribe(co_await asio::this_coro::executor);
  for (;;) {
    co_await asio::post(watch->strand, asio::use_awaitable);
    if (watch->fired) break;
    auto [ec] = co_await watch->timer.async_wait(asio::as_tuple(asio::use_awaitable));
    (void)ec;
    auto cs = co_await asio::this_coro::cancellation_state;
    if (cs.cancelled() != asio::cancellation_type::none) co_return;
  }
  logging::event(kTarget, logging::Level::Warn, "Interrupted. Cleaning up...");
  co_await state.workers.stop();
  logging::event(kTarget, logging::Level::Debug, "Cleanup successful");
}

namespace {

// The HTTP server ends when it is shut down or closed (ServeControl::abort).
// A cancellation of the server task must not reach its socket operations: the
// acceptor may already be closed on another thread, and Asio cancels socket
// operations without that thread's lock.
asio::awaitable<void> run_http(std::shared_ptr<HttpServer> server) {
  co_await asio::this_coro::reset_cancellation_state(
      [](asio::cancellation_type) { return asio::cancellation_type::none; });
  co_await server->run();
}

asio::awaitable<void> run_workers(state::ServerState state, std::shared_ptr<ServeControl> control) {
  co_await state.workers.run();
  control->set_workers_ended();
}

asio::awaitable<void> stop_workers(state::ServerState state) { co_await state.workers.stop(); }

asio::awaitable<void> watch_interrupt(state::ServerState state, std::shared_ptr<HttpServer> server,
                                      std::shared_ptr<InterruptWatch> watch) {
  co_await shutdown_handler(state, std::move(watch));
  // The connections finish the requests in progress: those waiting for a
  // stopped worker end now, with no reply, rather than after its time-out.
  state.workers.abandon();
  server->shutdown();
}
}  // namespace

asio::awaitable<void> serve_forever(tcp::endpoint addr, fs::path output, bool open_docs,
                                    std::shared_ptr<ServeControl> control, ServeRuntime runtime) {
  // The task ends through `control` (ServeControl::abort), never by a
  // cancellation: Asio hands a cancellation to the children of a parallel
  // group inline, on this strand, while they run on other threads.
  co_await asio::this_coro::reset_cancellation_state(asio::disable_cancellation());
  std::error_code ec;
  fs::path root = fs::canonical(output, ec);
  if (ec) root = output;
  logging::event(kTarget, logging::Level::Info, "Creating server");

  workers::WorkersOptions options;
  options.threads = runtime.threads;
  auto state = state::ServerState::create(root, runtime.blocking, options);
  auto router = std::make_shared<Router>();
  add_routes(*router, state);
  auto server = std::make_shared<HttpServer>(runtime.io, router, SessionLimits{}, runtime.http);
  // Watch for interrupts before the listener answers anyone: a signal that
  // comes right after start() returns must reach this server.
  auto watch = InterruptWatch::subscribe(runtime.io.asio());
  // The server's runtime is stopped and freed soon after this task ends.
  struct CloseWatch {
    std::shared_ptr<InterruptWatch> watch;
    ~CloseWatch() { watch->close(); }
  } close_watch{watch};
  auto bound = server->bind(addr);
  if (!bound) {
    // Logged by bind with its cause; start() learns of it at once.
    control->bind_failed();
    co_return;
  }
  control->attach(
      server,
      [state, ex = runtime.io] {
        (void)runtime::Task::spawn(ex, stop_workers(state),
                                   runtime::LogFailure{kTarget, "Stopping the workers"});
      },
      [workers = state.workers] { workers.abandon(); });
  struct Detach {
    std::shared_ptr<ServeControl> control;
    ~Detach() { control->detach(); }
  } detach{control};

  logging::event(kTarget, logging::Level::Info, "Running server on " + client::endpoint_text(addr));

  // The interrupt watch: stops the workers, then lets the server drain. It
  // is aborted when this task ends.
  auto interrupt_watch = watch_interrupt(state, server, watch);
  struct AbortInterrupt {
    runtime::Task task;
    ~AbortInterrupt() { task.abort(); }
  } abort_interrupt{runtime::Task::spawn(runtime.io, std::move(interrupt_watch),
                                         runtime::LogFailure{kTarget, "Interrupt watch"})};

  // The three operations are named before they are awaited: g++ 12 mishandles
  // temporaries and structured bindings across co_await.
  auto http = asio::co_spawn(runtime.io.asio(), run_http(server), asio::deferred);
  auto workers = asio::co_spawn(runtime.data ? runtime.data.asio() : runtime.io.asio(),
                                run_workers(state, control), asio::deferred);
  auto docs = asio::co_spawn(runtime.io.asio(), api::open_docs(*bound, open_docs), asio::deferred);
  auto all =
      asio::experimental::make_parallel_group(std::move(http), std::move(workers), std::move(docs));
  auto results =
      co_await std::move(all).async_wait(asio::experimental::wait_for_all(), asio::use_awaitable);
  (void)results;  // the HTTP server's final error is discarded
}

asio::awaitable<bool> ping_server(std::chrono::steady_clock::duration timeout, tcp::endpoint addr) {
  auto ex = co_await asio::this_coro::executor;
  auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    auto left = deadline - std::chrono::steady_clock::now();
    if (left <= std::chrono::steady_clock::duration::zero()) co_return false;
    auto r = co_await client::request("GET", addr, "/the/route/does/not/matter", left);
    if (r) co_return true;
    if (std::chrono::steady_clock::now() + std::chrono::milliseconds(10) >= deadline)
      co_return false;
    asio::steady_timer pause(ex, std::chrono::milliseconds(10));
    co_await pause.async_wait(asio::use_awaitable);
  }
}

asio::awaitable<void> api::open_docs(tcp::endpoint addr, bool enabled) {
  if (!enabled) co_return;
  asio::steady_timer wait(co_await asio::this_coro::executor, std::chrono::milliseconds(100));
  co_await wait.async_wait(asio::use_awaitable);
  std::string url = "http://" + client::endpoint_text(addr) + "/api";
  const char* argv[] = {"xdg-open", url.c_str(), nullptr};
  pid_t pid = 0;
  if (::posix_spawnp(&pid, "xdg-open", nullptr, nullptr, const_cast<char**>(argv), environ) != 0) {
    logging::event(kTarget, logging::Level::Warn, "Failed to open the documentation page");
    co_return;
  }
  // The opener may run as long as the browser it started: a thread of its
  // own waits for this one child (no other child of the process is touched),
  // so that it does not stay behind as a zombie, and nothing else waits.
  try {
    std::thread([pid] {
      while (::waitpid(pid, nullptr, 0) == -1 && errno == EINTR) {
      }
    }).detach();
  } catch (const std::system_error& e) {
    logging::event(kTarget, logging::Level::Warn,
                   std::string("Cannot wait for the documentation page opener: ") + e.what());
  }
}

// ---------------------------------------------------------------------------
// ServerTask

std::shared_ptr<ServerTask> ServerTask::spawn(ServeRuntime runtime, tcp::endpoint addr,
                                              fs::path output, bool open_docs) {
  auto task = std::make_shared<ServerTask>();
  task->interrupts_at_start_ = interrupt::count();
  auto serve = serve_forever(addr, std::move(output), open_docs, task->control_, runtime);
  task->task_ = runtime::Task::spawn(runtime.io, std::move(serve),
                                     runtime::LogFailure{kTarget, "Server task"},
                                     // A task that ended before it bound has failed to.
                                     [control = task->control_] { control->bind_failed(); });
  return task;
}

void ServerTask::abort() { control_->abort(); }

bool ServerTask::wait_for(std::chrono::steady_clock::duration limit) {
  return task_.ended().wait_blocking_for(limit);
}

bool ServerTask::bound() const { return control_->bound(); }

ServeControl::BindOutcome ServerTask::wait_bound(std::chrono::steady_clock::duration limit) const {
  return control_->wait_bound(limit);
}

bool ServerTask::interrupted() const { return interrupt::count() != interrupts_at_start_; }

bool ServerTask::workers_ended() const { return control_->workers_ended(); }

bool ServerTask::done() const { return task_.done(); }

}  // namespace zodazive_zu::web_api
