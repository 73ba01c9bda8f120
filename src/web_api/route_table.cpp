/*
 * Registers each route of a table on the router with one shared copy of the server state, and
 * turns each route's documentation and inputs into an OpenAPI operation object.
 */
#include "src/web_api/route_table.hpp"

#include <cctype>
#include <memory>

namespace zodazive_zu::web_api {

void register_routes(Router& router, const RouteTable& table, const state::ServerState& state) {
  // The single copy made here is shared by every route's closure, so the caller's state need not
  // outlive registration.
  auto shared = std::make_shared<const state::ServerState>(state);
  for (const ApiRoute& route : table.routes) {
    router.route(route.method, route.path,
                 [state = shared, handler = route.inputs.handler](HttpRequest request) {
                   return handler(state, std::move(request));
                 });
  }
}

std::string operation_key(Method method) {
  std::string key(method_text(method));
  // Bytes pass through unsigned char so tolower stays defined for any byte; method text "GET"
  // becomes "get".
  for (char& c : key) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return key;
}

api::Json operation_json(const ApiRoute& route, std::string_view tag) {
  api::Operation op{
      .operation_id = std::string(route.doc.operation_id),
      .summary = std::string(route.doc.summary),
      .description = std::string(route.doc.description),
      .responses = route.doc.responses,
  };
  if (route.inputs.parameters != nullptr) op.parameters = route.inputs.parameters();
  // A JSON body schema takes precedence when raw_body is also set. Raw bodies are documented as a
  // required binary octet-stream.
  if (!route.inputs.json_body.empty()) {
    op.request_body = api::json_request_body(route.inputs.json_body);
  } else if (route.inputs.raw_body) {
    api::Json body;
    body["description"] = std::string(route.doc.body_description);
    body["content"] =
        api::Json{{"application/octet-stream",
                   api::Json{{"schema", api::Json{{"type", "string"}, {"format", "binary"}}}}}};
    body["required"] = true;
    op.request_body = std::move(body);
  }
  return api::operation_json(op, tag);
}

}  // namespace zodazive_zu::web_api
