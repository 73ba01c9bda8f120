// The route table: method and exact path to a handler.
//
// A handler takes the fully read request and returns the response; it runs as
// a coroutine on the server's runtime, so it may await workers and timers.
// Handlers capture what they need (for example a copy of the server state)
// when they are registered:
//
//   router.put("/server/data-format", [state](HttpRequest req) -> awaitable<HttpResponse> {
//     auto query = extract_query<models::DataFormatConfig>(req);
//     if (!query) co_return query.error().into_response();
//     ...
//     co_return json_null_response();
//   });
//
// Unknown paths are answered 404 with an empty body; a known path asked with a
// method it does not serve is answered 405 with an empty body and an Allow
// header. HEAD is served by the GET handler, without the body.
#pragma once

#include <functional>
#include <initializer_list>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "src/server/web_api/http.hpp"

namespace zodazive_zu::web_api {

using Handler = std::function<boost::asio::awaitable<HttpResponse>(HttpRequest)>;

class Router {
 public:
  // Registers `handler` for `method` on `path`; registering one method twice
  // on a path is a programming error (std::logic_error).
  Router& route(Method method, std::string_view path, Handler handler);
  Router& route(std::initializer_list<Method> methods, std::string_view path,
                const Handler& handler);
  Router& get(std::string_view path, Handler handler) {
    return route(Method::Get, path, std::move(handler));
  }
  Router& put(std::string_view path, Handler handler) {
    return route(Method::Put, path, std::move(handler));
  }
  Router& post(std::string_view path, Handler handler) {
    return route(Method::Post, path, std::move(handler));
  }
  Router& del(std::string_view path, Handler handler) {
    return route(Method::Delete, path, std::move(handler));
  }

  // Adds every route of `other` (same rules as `route`).
  Router& merge(const Router& other);

  // Answers one request: the handler's response, or 404/405. A handler that
  // throws is answered with RequestError::Unknown and logged.
  boost::asio::awaitable<HttpResponse> handle(HttpRequest request) const;

 private:
  struct Route {
    std::string path;
    std::vector<std::pair<Method, Handler>> methods;
  };
  std::vector<Route> routes_;
};

// The framework's bare answers.
HttpResponse not_found_response();
HttpResponse method_not_allowed_response(std::string allow);

}  // namespace zodazive_zu::web_api
