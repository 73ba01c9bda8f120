// The HTTP/1.1 server: a listener that accepts connections and one session
// coroutine per connection that reads requests (keep-alive, no body size
// limit), hands them to the Router and writes the answers.
//
//   auto router = std::make_shared<Router>();  ... register routes ...
//   HttpServer server(runtime::TaskExecutor(io.get_executor()), router);
//   // or: sessions handed out in turn to the HTTP threads
//   HttpServer server(task_executor, router, {}, {http_a, http_b});   // HttpExecutors
//   auto bound = server.bind(endpoint);        // logs and returns the error on failure
//   co_await server.run();                     // until shutdown() and every session ended
//
// `shutdown()` is graceful: no new connection is accepted, a request in
// progress is answered, idle connections are closed, and `run()` returns once
// the last session has ended. `close()` ends everything at once. Both may be
// called from any thread, also before `run()`.
//
// Every connection has deadlines (SessionLimits): a request header must arrive
// whole soon after its first byte, and a connection that waits for its next
// request, whose body stops coming or whose answer is not taken is closed after
// an idle time. Slow or silent clients therefore never hold a session for long.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/system/error_code.hpp>

#include "src/server/runtime/executors.hpp"
#include "src/server/web_api/router.hpp"

namespace zodazive_zu::web_api {

// Deadlines of every connection.
struct SessionLimits {
  // A request header must have arrived whole this long after its first byte.
  std::chrono::steady_clock::duration header = std::chrono::seconds(30);
  // A kept-alive connection waiting for its next request is closed after this
  // long, and so is one whose request body stops coming for as long or whose
  // answer is not taken within it.
  std::chrono::steady_clock::duration idle = std::chrono::seconds(120);
};

class HttpServer {
 public:
  // The listener runs on `executor`. Each accepted connection runs on a strand
  // of `executor`, or, when `session_executors` is not empty, on the next of
  // them in turn: each is an HTTP thread (an io_context that one thread
  // runs), so that a session's I/O, its handlers and the replies they await
  // all stay on that thread without any lock.
  HttpServer(runtime::TaskExecutor executor, std::shared_ptr<const Router> router,
             SessionLimits limits = {}, std::vector<runtime::HttpExecutor> session_executors = {});
  ~HttpServer();
  HttpServer(const HttpServer&) = delete;
  HttpServer& operator=(const HttpServer&) = delete;

  // Opens, binds and listens; returns the address actually bound (port 0
  // becomes the chosen port). A failure is logged at ERROR with the address.
  [[nodiscard]] std::expected<boost::asio::ip::tcp::endpoint, boost::system::error_code> bind(
      const boost::asio::ip::tcp::endpoint& endpoint);

  // Accepts until shutdown() or close(), then waits for the sessions to end.
  boost::asio::awaitable<void> run();

  void shutdown();
  void close();

  struct Shared;

 private:
  static boost::asio::awaitable<void> accept_loop(std::shared_ptr<Shared> shared);

  std::shared_ptr<Shared> shared_;
};

}  // namespace zodazive_zu::web_api
