/*
 * Builds both the router's routes and their OpenAPI operation objects from the rows of one
 * RouteTable. register_routes wraps each row's handler in a closure that holds one shared copy of
 * the server state, so every route of the table refers to that same copy. operation_json turns a
 * row into an api::Operation in this order: parameters and request body from the row's inputs,
 * then the row's own responses, then the statuses of its errors and of the framework's rejections.
 * A status the row gives no text for is described by the joined reasons that lead to it.
 */
#include "src/server/web_api/route_table.hpp"

#include <cctype>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace zodazive_zu::web_api {

void register_routes(Router& router, const RouteTable& table, const state::ServerState& state) {
  // Copied once here; after this call the closures never refer to the caller's `state`.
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
  // The cast to unsigned char keeps std::tolower defined for bytes above 127; "PUT" becomes "put".
  for (char& c : key) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return key;
}

namespace {

constexpr std::string_view kJson = "application/json";
constexpr std::string_view kText = "text/plain";

// "timed out while waiting for a response" -> "Timed out while waiting for a response".
std::string sentence(std::string text) {
  if (!text.empty()) text[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(text[0])));
  return text;
}

// A status the row gives no text for: the messages of its errors, then the
// reasons for the framework's rejections, joined by "; ".
struct Unlisted {
  std::vector<std::string> parts;

  // Keeps parts in first-seen order and drops repeats, so two errors sharing one message under one
  // status add it once.
  void add(std::string_view part) {
    for (const auto& p : parts)
      if (p == part) return;
    parts.emplace_back(part);
  }
  std::string text() const {
    std::string out;
    // E.g. {"the query string could not be decoded", "the body is not JSON"} gives "The query
    // string could not be decoded; the body is not JSON".
    for (const auto& p : parts) out += (out.empty() ? "" : "; ") + p;
    return sentence(std::move(out));
  }
};

}  // namespace

api::Json operation_json(const ApiRoute& route, std::string_view tag) {
  api::Operation op{
      .operation_id = std::string(route.doc.operation_id),
      .summary = std::string(route.doc.summary),
      .description = std::string(route.doc.description),
  };
  if (route.inputs.parameters != nullptr) op.parameters = route.inputs.parameters();
  if (!route.inputs.json_body.empty()) {
    std::optional<api::Json> example;
    if (!route.doc.body_example.empty()) example = api::Json::parse(route.doc.body_example);
    op.request_body = api::json_request_body(route.inputs.json_body, std::move(example));
  } else if (route.inputs.raw_body) {
    api::Json media;
    media["schema"] = api::binary_schema();
    if (!route.doc.body_example.empty()) media["example"] = std::string(route.doc.body_example);
    api::Json body;
    body["description"] = std::string(route.doc.body_description);
    body["content"] = api::Json{{"application/octet-stream", std::move(media)}};
    body["required"] = true;
    op.request_body = std::move(body);
  }

  // The row's own answers, with their texts.
  for (const api::Response& r : route.doc.responses) {
    api::ResponseDoc& doc = op.responses[r.status];
    doc.description = r.description;
    if (r.json_ref) doc.add_content(kJson, api::schema_ref(*r.json_ref));
  }
  // A body is added only when the row lists "200" without a component; OkBody::Empty adds nothing.
  if (auto ok = op.responses.find("200"); ok != op.responses.end() && ok->second.content.empty()) {
    if (route.doc.ok_body == OkBody::JsonNull) ok->second.add_content(kJson, api::null_schema());
    if (route.doc.ok_body == OkBody::Bytes)
      ok->second.add_content("application/octet-stream", api::binary_schema());
  }

  // The error answers and the rejections, under their statuses; a status the
  // row has no text for is described by what leads to it.
  std::map<std::string, Unlisted> unlisted;
  // `row` is a copy taken before any error or rejection is added, so a status created by an
  // earlier call still counts as unlisted for later calls and their reasons accumulate.
  auto answer = [&, row = op.responses](std::string status, std::string_view why,
                                        std::string_view media_type, const char* component) {
    if (!row.contains(status)) unlisted[status].add(why);
    op.responses[status].add_content(media_type, api::schema_ref(component));
  };
  for (RequestError error : route.doc.errors)
    answer(std::to_string(status(error)), message(error), kJson, "ErrorResponse");
  if (route.inputs.parameters != nullptr)
    answer("400", "the query string could not be decoded", kText, "Rejection");
  if (!route.inputs.json_body.empty()) {
    answer("400", "the body is not JSON", kText, "Rejection");
    answer("415", "the body is not declared as JSON (`Content-Type: application/json`)", kText,
           "Rejection");
    answer("422", "the JSON body does not fit the model", kText, "Rejection");
  }
  // Only statuses absent from the row are overwritten here; listed statuses keep the row's own
  // text.
  for (const auto& [status, why] : unlisted) op.responses[status].description = why.text();
  return api::operation_json(op, tag);
}

}  // namespace zodazive_zu::web_api
