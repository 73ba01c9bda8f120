// One accepted connection (internal to the HTTP server).
#pragma once

#include <atomic>
#include <memory>
#include <mutex>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/strand.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/system/error_code.hpp>

#include "src/server/web_api/http_server.hpp"
#include "src/server/web_api/router.hpp"

namespace zodazive_zu::web_api::detail {

// Logs a connection-level failure (reset peers, broken pipes) at DEBUG.
void fail(const boost::system::error_code& ec, std::string_view what);

class Session : public std::enable_shared_from_this<Session> {
 public:
  Session(boost::asio::ip::tcp::socket socket, SessionLimits limits)
      : stream_(std::move(socket)), limits_(limits) {}

  // Serves requests until the peer closes, a request asks to close, the server
  // drains, or a deadline of `limits` passes (the connection is then closed
  // without an answer); the socket is closed when it returns.
  boost::asio::awaitable<void> run(std::shared_ptr<const Router> router);

  // Asks the session to end after the request in progress; an idle session
  // ends at once. Any thread.
  void drain();
  // Ends the session at once. Any thread.
  void close();

 private:
  boost::beast::tcp_stream stream_;  // its executor serialises the session (a strand or one thread)
  SessionLimits limits_;
  bool idle_ = true;  // touched on the stream's executor only
  std::atomic<bool> draining_ = false;
};

}  // namespace zodazive_zu::web_api::detail
