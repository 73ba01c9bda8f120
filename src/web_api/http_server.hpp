// The HTTP/1.1 server: a listener that accepts connections and one session
// coroutine per connection that reads requests (keep-alive, no body size
// limit), hands them to the Router and writes the answers.
//
//   auto router = std::make_shared<Router>();  ... register routes ...
//   HttpServer server(io.get_executor(), router);
//   auto bound = server.bind(endpoint);        // logs and returns the error on failure
//   co_await server.run();                     // until shutdown() and every session ended
//
// `shutdown()` is graceful: no new connection is accepted, a request in
// progress is answered, idle connections are closed, and `run()` returns once
// the last session has ended. `close()` ends everything at once. Both may be
// called from any thread, also before `run()`.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/system/error_code.hpp>

#include "src/web_api/router.hpp"

namespace zodazive_zu::web_api {

class HttpServer {
 public:
  HttpServer(boost::asio::any_io_executor executor, std::shared_ptr<const Router> router);
  ~HttpServer();
  HttpServer(const HttpServer&) = delete;
  HttpServer& operator=(const HttpServer&) = delete;

  // Opens, binds and listens; returns the address actually bound (port 0
  // becomes the chosen port). A failure is logged at ERROR with the address.
  std::expected<boost::asio::ip::tcp::endpoint, boost::system::error_code> bind(
      const boost::asio::ip::tcp::endpoint& endpoint);

  // Accepts until shutdown() or close(), then waits for the sessions to end.
  boost::asio::awaitable<void> run();

  void shutdown();
  void close();

  // Connections currently open.
  std::size_t session_count() const;

  struct Shared;

 private:
  std::shared_ptr<Shared> shared_;
};

}  // namespace zodazive_zu::web_api
