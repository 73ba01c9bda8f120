#include "src/server/web_api/http_server.hpp"

#include <list>
#include <mutex>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "src/base/mutex.hpp"
#include "src/base/thread_annotations.hpp"
#include "src/logging/log.hpp"
#include "src/server/runtime/log_failure.hpp"
#include "src/server/runtime/task.hpp"
#include "src/server/web_api/http_session.hpp"

namespace zodazive_zu::web_api {

namespace {
constexpr std::string_view kTarget = "zodazive_zu::web_api";
constexpr auto kNoThrow = boost::asio::as_tuple(boost::asio::use_awaitable);

std::string endpoint_text(const boost::asio::ip::tcp::endpoint& ep) {
  auto address = ep.address();
  std::string host = address.is_v6() ? "[" + address.to_string() + "]" : address.to_string();
  return host + ":" + std::to_string(ep.port());
}
}  // namespace

struct HttpServer::Shared : std::enable_shared_from_this<Shared> {
  Shared(runtime::TaskExecutor ex, std::shared_ptr<const Router> r, SessionLimits l,
         std::vector<runtime::HttpExecutor> s)
      : executor(ex),
        session_executors(std::move(s)),
        strand(boost::asio::make_strand(ex.asio())),
        acceptor(strand),
        drained(strand, boost::asio::steady_timer::time_point::max()),
        router(std::move(r)),
        limits(l) {}

  runtime::TaskExecutor executor;
  std::vector<runtime::HttpExecutor> session_executors;  // each run by one thread
  std::size_t next_session = 0;                          // on `strand`
  boost::asio::strand<boost::asio::any_io_executor> strand;
  boost::asio::ip::tcp::acceptor acceptor;  // on `strand`
  boost::asio::steady_timer drained;        // on `strand`; cancelled when the last session ends
  std::shared_ptr<const Router> router;
  SessionLimits limits;

  mutable zz::base::Mutex mutex;
  std::list<std::weak_ptr<detail::Session>> sessions GUARDED_BY(mutex);
  bool stopping GUARDED_BY(mutex) = false;
  bool closing GUARDED_BY(mutex) = false;

  // The executor of the next accepted connection: an HTTP thread, or a
  // strand standing in for one. On `strand`.
  runtime::HttpExecutor session_executor() {
    if (session_executors.empty()) {
      return runtime::HttpExecutor(boost::asio::make_strand(executor.asio()));
    }
    auto& ex = session_executors[next_session];
    next_session = (next_session + 1) % session_executors.size();
    return ex;
  }

  void session_ended(std::list<std::weak_ptr<detail::Session>>::iterator it) {
    zz::base::MutexLock lock(mutex);
    sessions.erase(it);
    if (sessions.empty() && stopping)
      boost::asio::post(strand, [self = shared_from_this()] { self->drained.cancel(); });
  }

  void stop(bool immediately) {
    std::vector<std::shared_ptr<detail::Session>> live;
    {
      zz::base::MutexLock lock(mutex);
      stopping = true;
      closing = closing || immediately;
      for (auto& w : sessions)
        if (auto s = w.lock()) live.push_back(std::move(s));
    }
    boost::asio::post(strand, [self = shared_from_this()] {
      boost::system::error_code ignored;
      self->acceptor.close(ignored);
      zz::base::MutexLock lock(self->mutex);
      if (self->sessions.empty()) self->drained.cancel();
    });
    for (auto& s : live) immediately ? s->close() : s->drain();
  }
};

HttpServer::HttpServer(runtime::TaskExecutor executor, std::shared_ptr<const Router> router,
                       SessionLimits limits, std::vector<runtime::HttpExecutor> session_executors)
    : shared_(std::make_shared<Shared>(std::move(executor), std::move(router), limits,
                                       std::move(session_executors))) {}

HttpServer::~HttpServer() { close(); }

std::expected<boost::asio::ip::tcp::endpoint, boost::system::error_code> HttpServer::bind(
    const boost::asio::ip::tcp::endpoint& endpoint) {
  auto& acceptor = shared_->acceptor;
  boost::system::error_code ec;
  auto failed = [&](std::string_view step) {
    logging::event(kTarget, logging::Level::Error,
                   "Failed to bind " + endpoint_text(endpoint) + ": " + ec.message(),
                   {{"address", endpoint_text(endpoint)},
                    {"step", std::string(step)},
                    {"error", ec.message()}});
    boost::system::error_code ignored;
    acceptor.close(ignored);
    return std::unexpected(ec);
  };
  acceptor.open(endpoint.protocol(), ec);
  if (ec) return failed("open");
  acceptor.set_option(boost::asio::socket_base::reuse_address(true), ec);
  if (ec) return failed("reuse_address");
  acceptor.bind(endpoint, ec);
  if (ec) return failed("bind");
  acceptor.listen(boost::asio::socket_base::max_listen_connections, ec);
  if (ec) return failed("listen");
  auto local = acceptor.local_endpoint(ec);
  if (ec) return failed("local_endpoint");
  return local;
}

boost::asio::awaitable<void> HttpServer::run() {
  auto shared = shared_;
  // The accept loop runs as a coroutine of the server's strand: the acceptor,
  // the drained timer and the session counter belong to it, and each of its
  // waits resumes there (a coroutine that only posted itself onto the strand
  // would resume on its own executor after its first wait).
  co_await boost::asio::co_spawn(shared->strand, accept_loop(shared), boost::asio::use_awaitable);
}

boost::asio::awaitable<void> HttpServer::accept_loop(std::shared_ptr<Shared> shared) {
  while (shared->acceptor.is_open()) {
    const runtime::HttpExecutor session_ex = shared->session_executor();
    auto [ec, socket] = co_await shared->acceptor.async_accept(session_ex.asio(), kNoThrow);
    if (ec) {
      if (ec == boost::asio::error::operation_aborted || !shared->acceptor.is_open()) break;
      detail::fail(ec, "accept");
      // Out of descriptors and the like: give the system a moment before retrying.
      boost::asio::steady_timer pause(shared->strand, std::chrono::milliseconds(50));
      co_await pause.async_wait(kNoThrow);
      continue;
    }
    auto session = std::make_shared<detail::Session>(std::move(socket), shared->limits);
    std::list<std::weak_ptr<detail::Session>>::iterator slot;
    bool closing = false;
    {
      zz::base::MutexLock lock(shared->mutex);
      slot = shared->sessions.insert(shared->sessions.end(), session);
      closing = shared->stopping;
    }
    if (closing) session->drain();
    // The session's task runs on its connection's HTTP thread. It ends when
    // its connection closes (drain, close), never by an abort: Asio cancels
    // socket operations without the socket's lock.
    (void)runtime::Task::spawn(session_ex, session->run(shared->router),
                               runtime::LogFailure{kTarget, "HTTP session"},
                               [shared, slot, session] { shared->session_ended(slot); });
  }

  bool wait = false;
  {
    zz::base::MutexLock lock(shared->mutex);
    shared->stopping = true;
    wait = !shared->sessions.empty();
  }
  if (wait) co_await shared->drained.async_wait(kNoThrow);
}

void HttpServer::shutdown() { shared_->stop(false); }
void HttpServer::close() { shared_->stop(true); }

}  // namespace zodazive_zu::web_api
