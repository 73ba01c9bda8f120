/*
 * Sends one HTTP/1.1 request with an empty body over a fresh TCP connection and returns only the
 * answer's status code. A single deadline is armed on the stream before connecting, so `timeout`
 * bounds the connect, the write and the read together rather than each step. At every step Beast's
 * own time-out error is turned into boost::asio::error::timed_out; any other transport error is
 * returned as it came.
 */
#include "src/server/web_api/client.hpp"

#include <string>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http.hpp>

namespace zodazive_zu::web_api::client {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;

std::string endpoint_text(const asio::ip::tcp::endpoint& addr) {
  if (addr.address().is_v6()) {
    return "[" + addr.address().to_string() + "]:" + std::to_string(addr.port());
  }
  return addr.address().to_string() + ":" + std::to_string(addr.port());
}

asio::awaitable<Result<unsigned, boost::system::error_code>> request(
    std::string_view method, asio::ip::tcp::endpoint addr, std::string_view target,
    std::chrono::steady_clock::duration timeout) {
  auto ex = co_await asio::this_coro::executor;
  beast::tcp_stream stream(ex);
  stream.expires_after(timeout);
  auto [ec] = co_await stream.async_connect(addr, asio::as_tuple(asio::use_awaitable));
  if (ec) co_return std::unexpected(ec == beast::error::timeout ? asio::error::timed_out : ec);

  http::request<http::empty_body> req{http::string_to_verb(method), std::string(target), 11};
  req.set(http::field::host, endpoint_text(addr));
  // Asking the peer to close after its answer keeps the exchange to exactly one request and one
  // response on this connection.
  req.set(http::field::connection, "close");
  req.prepare_payload();
  auto [wec, wn] = co_await http::async_write(stream, req, asio::as_tuple(asio::use_awaitable));
  if (wec) co_return std::unexpected(wec == beast::error::timeout ? asio::error::timed_out : wec);

  beast::flat_buffer buffer;
  http::response<http::string_body> res;
  auto [rec, rn] =
      co_await http::async_read(stream, buffer, res, asio::as_tuple(asio::use_awaitable));
  if (rec) co_return std::unexpected(rec == beast::error::timeout ? asio::error::timed_out : rec);
  boost::system::error_code ignored;
  // A shutdown error is ignored because the status is already in hand; the stream closes its
  // socket when it leaves scope.
  stream.socket().shutdown(asio::ip::tcp::socket::shutdown_both, ignored);
  co_return res.result_int();
}

}  // namespace zodazive_zu::web_api::client
