// The routes of one API area as one table. Each row holds the method, the
// path the router serves, the handler with what it takes from the request,
// and the operation's documentation. The router (register_routes) and the
// OpenAPI document (api::ApiDoc) are both built from these rows, so the
// document names exactly the paths and methods that are served.
//
//   const RouteTable& routes() {
//     static const RouteTable table{"connection", {
//         {Method::Put, "/connection/udp", inputs<&connect_udp>(),
//          {.operation_id = "connect_udp",
//           .summary = "Connect to a board over UDP.",
//           .description = "Connect to a board over UDP.\n\n...",
//           .responses = {{"200", "Successfully connected"}},
//           .ok_body = OkBody::JsonNull,
//           .errors = {RequestError::InvalidArguments, RequestError::Timeout}}},
//     }};
//     return table;
//   }
//
// `inputs<&handler>()` reads the handler's parameters after the server state:
// a query model (query_model.hpp) is decoded from the query string and
// documented as the operation's parameters; a JSON body model (with
// `from_json` and `kName`) is decoded from the body and documented as a JSON
// request body referring to component `kName`; a std::string after a query
// model takes the raw body, documented as binary. The query is decoded before
// the body; a request that cannot be decoded gets the framework's rejection
// and the handler does not run. A large JSON body is decoded on the blocking
// pool (blocking.hpp).
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "src/base/result.hpp"
#include "src/server/web_api/api_schema.hpp"
#include "src/server/web_api/blocking.hpp"
#include "src/server/web_api/error.hpp"
#include "src/server/web_api/extract.hpp"
#include "src/server/web_api/http.hpp"
#include "src/server/web_api/query_model.hpp"
#include "src/server/web_api/router.hpp"
#include "src/server/web_api/state.hpp"

namespace zodazive_zu::web_api {

using zz::base::Result;

// A handler of the table: the state and the whole request. The coroutine
// holds a reference to the state and owns the request, so nothing it uses
// belongs to the router. The state is shared, not copied: a copy of it takes
// and drops a reference on every channel and worker it holds, counters that
// every HTTP thread would otherwise touch on every request.
using SharedState = std::shared_ptr<const state::ServerState>;
using RouteHandler = boost::asio::awaitable<HttpResponse> (*)(SharedState, HttpRequest);

// What a route takes from the request, as the router decodes it and the
// document describes it.
struct RouteInputs {
  RouteHandler handler = nullptr;
  api::Json (*parameters)() = nullptr;  // the query model's parameters, if any
  std::string_view json_body;           // component of the JSON body model, if any
  bool raw_body = false;                // the body's bytes as they are
};

// What a successful answer carries when the row names no component for it.
enum class OkBody : std::uint8_t {
  Empty,     // no body
  JsonNull,  // the JSON value null
  Bytes,     // raw bytes, "application/octet-stream"
};

// The documentation of one operation. A raw body is documented with
// `body_description`. The document lists the row's responses with their texts,
// adds the status of every error in `errors` (with the ErrorResponse body) and
// the framework's plain-text rejections of what the handler takes from the
// request (400 for a query string; 400, 415 and 422 for a JSON body).
struct OperationDoc {
  std::string_view operation_id;
  std::string_view summary;
  std::string_view description;
  std::vector<api::Response> responses;
  std::string_view body_description = {};
  // An example request body: JSON text for a JSON body, the bytes of a raw one.
  std::string_view body_example = {};
  OkBody ok_body = OkBody::Empty;         // the "200" answer's body, unless it names a component
  std::vector<RequestError> errors = {};  // every error the handler can answer
};

struct ApiRoute {
  Method method;
  std::string_view path;
  RouteInputs inputs;
  OperationDoc doc;
};

struct RouteTable {
  std::string_view tag;  // the tag of every operation of the area
  std::vector<ApiRoute> routes;
};

// Registers every row of `table` on `router`, in table order, each handler
// given one copy of `state` that the table's routes share.
void register_routes(Router& router, const RouteTable& table, const state::ServerState& state);

// "get", "put", "post", "delete": the key of an operation in its path item.
std::string operation_key(Method method);

// The operation object of `route`, tagged with `tag`.
api::Json operation_json(const ApiRoute& route, std::string_view tag);

namespace detail {

// The inputs a handler takes after the server state; kValid is false for a
// function of any other shape, which inputs() refuses with one message.
template <class F>
struct HandlerArguments {
  static constexpr bool kValid = false;
  using type = std::tuple<>;
};

template <class... Args>
struct HandlerArguments<boost::asio::awaitable<HttpResponse> (*)(const state::ServerState&,
                                                                 Args...)> {
  static constexpr bool kValid = true;
  using type = std::tuple<Args...>;
};

template <class T>
concept JsonModel = requires(const extract::JsonNode& node) {
  { T::kName } -> std::convertible_to<std::string_view>;
  T::from_json(node);
};

// The JSON body model of the request, or the answer that refuses it. A large
// body (kLargeBody) is decoded on the blocking pool rather than on the
// request's HTTP thread; should that task fail, the answer is
// RequestError::Unknown.
template <class Body>
boost::asio::awaitable<Result<Body, HttpResponse>> extract_json_body(
    const state::ServerState& state, HttpRequest request) {
  if (request.body.size() < kLargeBody) {
    auto small = extract_json<Body>(request);
    if (!small) co_return std::unexpected(small.error().into_response());
    co_return std::move(*small);
  }
  if (auto rejected = extract::check_json_content_type(request))
    co_return std::unexpected(rejected->into_response());
  auto job = [text = std::move(request.body)] { return decode_json<Body>(text); };
  auto op = run_job<std::expected<Body, Rejection>>(state.blocking, std::move(job));
  auto decoded = co_await std::move(op);
  if (!decoded) co_return std::unexpected(into_response(decoded.error()));
  if (!*decoded) co_return std::unexpected(decoded->error().into_response());
  co_return std::move(**decoded);
}

template <auto Handler>
RouteInputs route_inputs() {
  using Args = typename HandlerArguments<decltype(Handler)>::type;
  constexpr std::size_t kCount = std::tuple_size_v<Args>;
  RouteInputs in;
  if constexpr (kCount == 0) {
    in.handler = [](SharedState state, HttpRequest) -> boost::asio::awaitable<HttpResponse> {
      co_return co_await Handler(*state);
    };
  } else if constexpr (kCount == 1 && extract::QueryModel<std::tuple_element_t<0, Args>>) {
    using Query = std::tuple_element_t<0, Args>;
    in.handler = [](SharedState state,
                    HttpRequest request) -> boost::asio::awaitable<HttpResponse> {
      auto query = extract_query<Query>(request);
      if (!query) co_return query.error().into_response();
      auto op = Handler(*state, std::move(*query));
      co_return co_await std::move(op);
    };
    in.parameters = &extract::query_parameters<Query>;
  } else if constexpr (kCount == 1) {
    using Body = std::tuple_element_t<0, Args>;
    static_assert(detail::JsonModel<Body>, "a single input is a query model or a JSON body model");
    in.handler = [](SharedState state,
                    HttpRequest request) -> boost::asio::awaitable<HttpResponse> {
      auto extract = detail::extract_json_body<Body>(*state, std::move(request));
      auto body = co_await std::move(extract);
      if (!body) co_return std::move(body.error());
      auto op = Handler(*state, std::move(*body));
      co_return co_await std::move(op);
    };
    in.json_body = Body::kName;
  } else {
    static_assert(kCount == 2, "a handler takes a query model, then a body");
    using Query = std::tuple_element_t<0, Args>;
    using Body = std::tuple_element_t<1, Args>;
    static_assert(extract::QueryModel<Query>);
    in.parameters = &extract::query_parameters<Query>;
    if constexpr (std::is_same_v<Body, std::string>) {
      in.handler = [](SharedState state,
                      HttpRequest request) -> boost::asio::awaitable<HttpResponse> {
        auto query = extract_query<Query>(request);
        if (!query) co_return query.error().into_response();
        auto op = Handler(*state, std::move(*query), std::move(request.body));
        co_return co_await std::move(op);
      };
      in.raw_body = true;
    } else {
      static_assert(detail::JsonModel<Body>);
      in.handler = [](SharedState state,
                      HttpRequest request) -> boost::asio::awaitable<HttpResponse> {
        auto query = extract_query<Query>(request);
        if (!query) co_return query.error().into_response();
        auto extract = detail::extract_json_body<Body>(*state, std::move(request));
        auto body = co_await std::move(extract);
        if (!body) co_return std::move(body.error());
        auto op = Handler(*state, std::move(*query), std::move(*body));
        co_return co_await std::move(op);
      };
      in.json_body = Body::kName;
    }
  }
  return in;
}

}  // namespace detail

template <auto Handler>
RouteInputs inputs() {
  static_assert(detail::HandlerArguments<decltype(Handler)>::kValid,
                "a route's handler is declared as `boost::asio::awaitable<HttpResponse> "
                "handler(const state::ServerState& state[, Query query][, Body body])`: "
                "the server state by const reference, then a query model, a body, or both");
  if constexpr (detail::HandlerArguments<decltype(Handler)>::kValid)
    return detail::route_inputs<Handler>();
  else
    return {};
}

}  // namespace zodazive_zu::web_api
