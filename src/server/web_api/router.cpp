/*
 * Maps exact request paths and methods to handlers. Each Route holds one path and its
 * method/handler pairs in registration order. route() finds or appends the entry for a path and
 * rejects a method that path already has; the list overload and merge() repeat that call once per
 * method. handle() finds the path first, then the handler for the method, with HEAD falling back
 * to GET, and turns a handler's exception into a logged RequestError::Unknown response.
 */
#include "src/server/web_api/router.hpp"

#include <exception>
#include <stdexcept>

#include <boost/asio/use_awaitable.hpp>

#include "src/logging/log.hpp"
#include "src/server/web_api/error.hpp"

namespace zodazive_zu::web_api {

namespace {
constexpr std::string_view kTarget = "zodazive_zu::web_api";
}

Router& Router::route(Method method, std::string_view path, Handler handler) {
  auto it =
      std::find_if(routes_.begin(), routes_.end(), [&](const Route& r) { return r.path == path; });
  if (it == routes_.end()) {
    routes_.push_back(Route{std::string(path), {}});
    // push_back may reallocate the vector, so the iterator is taken again, pointing at the new
    // last entry.
    it = std::prev(routes_.end());
  }
  for (const auto& [m, h] : it->methods)
    if (m == method)
      throw std::logic_error("route " + std::string(method_text(method)) + " " + std::string(path) +
                             " registered twice");
  it->methods.emplace_back(method, std::move(handler));
  return *this;
}

Router& Router::route(std::initializer_list<Method> methods, std::string_view path,
                      const Handler& handler) {
  // If a method is already on the path, this throws partway and leaves the methods before it
  // registered.
  for (Method m : methods) route(m, path, handler);
  return *this;
}

Router& Router::merge(const Router& other) {
  for (const auto& r : other.routes_)
    for (const auto& [m, h] : r.methods) route(m, r.path, h);
  return *this;
}

HttpResponse not_found_response() { return HttpResponse{404, std::nullopt, {}, {}}; }

HttpResponse method_not_allowed_response(std::string allow) {
  return HttpResponse{405, std::nullopt, {}, {{"Allow", std::move(allow)}}};
}

boost::asio::awaitable<HttpResponse> Router::handle(HttpRequest request) const {
  const std::string_view path = request.path();
  const Route* route = nullptr;
  // route() keeps paths unique, so at most one entry can match.
  for (const auto& r : routes_)
    if (r.path == path) route = &r;
  if (route == nullptr) co_return not_found_response();

  const Handler* handler = nullptr;
  Method wanted = request.method == Method::Head ? Method::Get : request.method;
  for (const auto& [m, h] : route->methods)
    if (m == request.method) handler = &h;
  // An exact HEAD handler wins; HEAD falls back to GET only when the path has no HEAD handler.
  if (handler == nullptr && wanted != request.method)
    for (const auto& [m, h] : route->methods)
      if (m == wanted) handler = &h;
  if (handler == nullptr) {
    std::string allow;
    for (const auto& [m, h] : route->methods) {
      if (!allow.empty()) allow += ',';
      allow += method_text(m);
      // The pairs keep registration order, so GET then PUT gives "GET,HEAD,PUT".
      if (m == Method::Get) allow += ",HEAD";
    }
    co_return method_not_allowed_response(std::move(allow));
  }

  std::string failure;
  try {
    co_return co_await (*handler)(std::move(request));
  } catch (const std::exception& e) {
    failure = e.what();
  } catch (...) {
    failure = "unknown exception";
  }
  logging::event(kTarget, logging::Level::Error, "Handler failed", {{"error", failure}});
  co_return into_response(RequestError::Unknown);
}

}  // namespace zodazive_zu::web_api
