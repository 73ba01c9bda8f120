// The per-connection coroutine: Beast parsing and serialising. Kept apart from
// the listener because Beast's HTTP templates are costly to compile.
#include "src/server/web_api/http_session.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>

#include "src/logging/log.hpp"
#include "src/server/web_api/error.hpp"

namespace zodazive_zu::web_api::detail {

namespace http = boost::beast::http;
using boost::asio::use_awaitable;

namespace {

constexpr std::string_view kTarget = "zodazive_zu::web_api";
constexpr auto kNoThrow = boost::asio::as_tuple(use_awaitable);
constexpr std::size_t kFirstRead = 4096;

bool is_disconnect(const boost::system::error_code& ec) {
  return ec == http::error::end_of_stream || ec == boost::asio::error::eof ||
         ec == boost::asio::error::connection_reset ||
         ec == boost::asio::error::operation_aborted || ec == boost::asio::error::broken_pipe ||
         ec == boost::asio::error::bad_descriptor;
}

HttpRequest to_request(http::request<http::string_body>&& message) {
  HttpRequest request;
  request.method = method_from_text(message.method_string());
  request.target = std::string(message.target());
  for (const auto& field : message)
    request.headers.emplace_back(std::string(field.name_string()), std::string(field.value()));
  request.body = std::move(message.body());
  return request;
}

http::response<http::string_body> to_message(HttpResponse&& response, unsigned version,
                                             bool keep_alive, bool head) {
  http::response<http::string_body> message{static_cast<http::status>(response.status), version};
  if (response.content_type) message.set(http::field::content_type, *response.content_type);
  for (auto& [name, value] : response.headers) message.set(name, value);
  message.keep_alive(keep_alive);
  if (head) {
    message.content_length(response.body.size());  // what a GET would carry, without the bytes
  } else {
    message.body() = std::move(response.body);
    message.prepare_payload();
  }
  return message;
}

}  // namespace

void fail(const boost::system::error_code& ec, std::string_view what) {
  if (logging::enabled(kTarget, logging::Level::Debug))
    logging::event(kTarget, logging::Level::Debug, "Connection failed",
                   {{"during", std::string(what)}, {"error", ec.message()}});
}

boost::asio::awaitable<void> Session::run(std::shared_ptr<const Router> router) {
  boost::beast::flat_buffer buffer;
  for (;;) {
    idle_ = true;
    if (draining_) break;
    http::request_parser<http::string_body> parser;
    parser.body_limit(boost::none);

    // Between requests: the first byte of the next one must come within the
    // idle time; from that byte on, the whole header within its own limit.
    if (buffer.size() == 0) {
      stream_.expires_after(limits_.idle);
      auto [first_ec, first_n] =
          co_await stream_.async_read_some(buffer.prepare(kFirstRead), kNoThrow);
      if (first_ec) {
        if (!is_disconnect(first_ec)) fail(first_ec, "wait for a request");
        break;
      }
      buffer.commit(first_n);
    }
    stream_.expires_after(limits_.header);
    auto [header_ec, header_n] =
        co_await http::async_read_header(stream_, buffer, parser, kNoThrow);
    (void)header_n;
    if (header_ec) {
      if (!is_disconnect(header_ec)) fail(header_ec, "read header");
      // A request that cannot be parsed gets a bare 400 before the connection
      // closes; one that ran out of time has lost its socket already.
      if (!is_disconnect(header_ec) && header_ec != boost::beast::error::timeout) {
        http::response<http::string_body> bad{http::status::bad_request, 11};
        bad.keep_alive(false);
        bad.prepare_payload();
        stream_.expires_after(limits_.idle);
        co_await http::async_write(stream_, bad, kNoThrow);
      }
      break;
    }
    idle_ = false;

    // The body has no size limit and no overall deadline, but it must keep
    // coming: each read must make progress within the idle time.
    const unsigned version = parser.get().version();
    boost::system::error_code body_ec;
    while (!parser.is_done() && !body_ec) {
      stream_.expires_after(limits_.idle);
      auto [ec, n] = co_await http::async_read_some(stream_, buffer, parser, kNoThrow);
      (void)n;
      body_ec = ec;
    }
    if (body_ec) {
      if (!is_disconnect(body_ec)) fail(body_ec, "read body");
      if (!is_disconnect(body_ec) && body_ec != boost::beast::error::timeout) {
        auto message = to_message(
            text_response(400, "Failed to buffer the request body: " + body_ec.message()), version,
            false, false);
        stream_.expires_after(limits_.idle);
        co_await http::async_write(stream_, message, kNoThrow);
      }
      break;
    }
    stream_.expires_never();  // the handler takes the time it needs

    auto request_message = parser.release();
    const bool keep_alive = request_message.keep_alive();
    HttpRequest request = to_request(std::move(request_message));
    const bool head = request.method == Method::Head;

    HttpResponse response;
    try {
      response = co_await router->handle(std::move(request));
    } catch (const std::exception& e) {
      logging::event(kTarget, logging::Level::Error, "Handler failed", {{"error", e.what()}});
      response = into_response(RequestError::Unknown);
    }

    auto message = to_message(std::move(response), version, keep_alive && !draining_, head);
    // A client that does not take its answer within the idle time is dropped.
    stream_.expires_after(limits_.idle);
    auto [write_ec, write_n] = co_await http::async_write(stream_, message, kNoThrow);
    (void)write_n;
    if (write_ec) {
      if (!is_disconnect(write_ec)) fail(write_ec, "write");
      break;
    }
    if (message.need_eof()) break;
  }
  boost::system::error_code ignored;
  stream_.socket().shutdown(boost::asio::ip::tcp::socket::shutdown_send, ignored);
  stream_.socket().close(ignored);
}

void Session::drain() {
  boost::asio::post(stream_.get_executor(), [self = shared_from_this()] {
    self->draining_ = true;
    if (self->idle_) self->stream_.cancel();
  });
}

void Session::close() {
  boost::asio::post(stream_.get_executor(), [self = shared_from_this()] {
    self->draining_ = true;
    self->stream_.cancel();
    boost::system::error_code ignored;
    self->stream_.socket().shutdown(boost::asio::ip::tcp::socket::shutdown_both, ignored);
  });
}

}  // namespace zodazive_zu::web_api::detail
