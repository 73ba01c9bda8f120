// Adapters between the router and typed handlers: decode the request's query
// string or JSON body into the handler's model first, and answer the
// framework's rejection without calling the handler when that fails.
//
//   router.put("/connection/udp", [state](HttpRequest r) {
//     return with_query(std::move(r), state, &connection::connect_udp);
//   });
//
// The coroutine owns copies of the request and the state, so nothing it uses
// belongs to the router's closure.
#pragma once

#include <utility>

#include <boost/asio/awaitable.hpp>

#include "src/web_api/extract.hpp"
#include "src/web_api/http.hpp"
#include "src/web_api/state.hpp"

namespace zodazive_zu::web_api {

template <class Model>
using TypedHandler = boost::asio::awaitable<HttpResponse> (*)(state::ServerState, Model);

template <class Model>
boost::asio::awaitable<HttpResponse> with_query(HttpRequest request, state::ServerState state,
                                                TypedHandler<Model> handler) {
  auto payload = extract_query<Model>(request);
  if (!payload) co_return payload.error().into_response();
  co_return co_await handler(std::move(state), std::move(*payload));
}

template <class Model>
boost::asio::awaitable<HttpResponse> with_json(HttpRequest request, state::ServerState state,
                                               TypedHandler<Model> handler) {
  auto payload = extract_json<Model>(request);
  if (!payload) co_return payload.error().into_response();
  co_return co_await handler(std::move(state), std::move(*payload));
}

}  // namespace zodazive_zu::web_api
