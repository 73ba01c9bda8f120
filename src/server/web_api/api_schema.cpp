/*
 * Implements the OpenAPI building blocks as functions that each return a fresh ordered JSON value,
 * so the order in which keys are inserted is the order in which they are written. The small schema
 * forms are nested by the composite builders. object_schema passes each property through described
 * and gathers the properties in a std::map, so they come out sorted by name. operation_json turns
 * the Operation's ResponseDoc map into a responses object that is already sorted by status. sorted
 * reorders any other object by key.
 */
#include "src/server/web_api/api_schema.hpp"

#include <algorithm>
#include <array>

namespace zodazive_zu::web_api::api {

Json string_schema() { return Json{{"type", "string"}}; }

Json boolean_schema() { return Json{{"type", "boolean"}}; }

Json uint_schema() {
  Json s;
  s["type"] = "integer";
  // The minimum is stored as the double 0.0, so it is serialised as 0.0 rather than as the integer
  // 0.
  s["minimum"] = 0.0;
  return s;
}

Json uint32_schema() {
  Json s;
  s["type"] = "integer";
  s["format"] = "int32";
  s["minimum"] = 0.0;
  return s;
}

Json nullable(Json schema) {
  schema["nullable"] = true;
  return schema;
}

Json array_of(Json items) {
  Json s;
  s["type"] = "array";
  s["items"] = std::move(items);
  return s;
}

Json schema_ref(std::string_view component) {
  return Json{{"$ref", "#/components/schemas/" + std::string(component)}};
}

Json optional_ref(std::string_view component) {
  Json s;
  s["type"] = "object";
  // The reference goes inside allOf so that "type" and "nullable" can be written beside it in the
  // same object.
  s["allOf"] = Json::array({schema_ref(component)});
  s["nullable"] = true;
  return s;
}

Json null_schema() {
  Json s;
  s["type"] = "object";
  s["nullable"] = true;
  s["enum"] = Json::array({nullptr});
  return s;
}

Json binary_schema() { return Json{{"type", "string"}, {"format", "binary"}}; }

Json described(Json schema, std::string_view description) {
  static constexpr std::array<std::string_view, 6> kBefore = {"type",  "title", "format",
                                                              "items", "allOf", "oneOf"};
  Json out = Json::object();
  bool placed = false;
  // Keys are copied in their original order, and "description" is inserted just before the first
  // key not listed in kBefore. For example, the uint32 schema becomes type, format, description,
  // minimum. A "$ref" key is not in kBefore, so a described reference gets its description first.
  for (auto it = schema.begin(); it != schema.end(); ++it) {
    bool before = std::find(kBefore.begin(), kBefore.end(), it.key()) != kBefore.end();
    if (!before && !placed) {
      out["description"] = std::string(description);
      placed = true;
    }
    out[it.key()] = it.value();
  }
  // This covers schemas made only of kBefore keys, such as the string schema, where the
  // description ends up last.
  if (!placed) out["description"] = std::string(description);
  return out;
}

Json object_schema(std::optional<std::string_view> description,
                   const std::vector<Property>& properties) {
  Json s;
  s["type"] = "object";
  if (description) s["description"] = std::string(*description);
  Json required = Json::array();
  // The std::map orders properties by name. If a name repeats, the later property's schema
  // replaces the earlier one.
  std::map<std::string, Json> props;
  for (const auto& p : properties) {
    if (p.required) required.push_back(p.name);
    props[p.name] = p.description ? described(p.schema, *p.description) : p.schema;
  }
  if (!required.empty()) s["required"] = std::move(required);
  if (!props.empty()) {
    Json obj = Json::object();
    for (auto& [name, schema] : props) obj[name] = std::move(schema);
    s["properties"] = std::move(obj);
  }
  return s;
}

Json query_parameter(std::string_view name, bool required, Json schema,
                     std::string_view description) {
  Json p;
  p["name"] = std::string(name);
  p["in"] = "query";
  p["description"] = std::string(description);
  p["required"] = required;
  p["schema"] = std::move(schema);
  return p;
}

void ResponseDoc::add_content(std::string_view media_type, Json schema) {
  // Only the first schema given for a media type is kept, and later ones are ignored.
  for (const auto& [type, existing] : content)
    if (type == media_type) return;
  content.emplace_back(std::string(media_type), std::move(schema));
}

Json json_request_body(std::string_view component, std::optional<Json> example) {
  Json media;
  media["schema"] = schema_ref(component);
  if (example) media["example"] = std::move(*example);
  Json body;
  body["content"] = Json{{"application/json", std::move(media)}};
  body["required"] = true;
  return body;
}

Json operation_json(const Operation& op, std::string_view tag) {
  Json o;
  o["tags"] = Json::array({std::string(tag)});
  o["summary"] = op.summary;
  o["description"] = op.description;
  o["operationId"] = op.operation_id;
  // Parameters and requestBody appear only when they are set, but "responses" is always written,
  // as {} when the map is empty.
  if (op.parameters) o["parameters"] = *op.parameters;
  if (op.request_body) o["requestBody"] = *op.request_body;
  Json rs = Json::object();
  // The std::map iterates statuses in string order, so "200" is written before "409".
  for (const auto& [status, r] : op.responses) {
    Json resp;
    resp["description"] = r.description;
    if (!r.content.empty()) {
      Json content = Json::object();
      // Each schema is wrapped as {"schema": ...}, and a response with no bodies has no "content"
      // key at all.
      for (const auto& [type, schema] : r.content) content[type] = Json{{"schema", schema}};
      resp["content"] = std::move(content);
    }
    rs[status] = std::move(resp);
  }
  o["responses"] = std::move(rs);
  return o;
}

Json sorted(const Json& object) {
  std::map<std::string, const Json*> keys;
  // Pointers into `object` stay valid because it is not changed here. The map orders the keys
  // bytewise before they are copied out.
  for (auto it = object.begin(); it != object.end(); ++it) keys[it.key()] = &it.value();
  Json out = Json::object();
  for (auto& [k, v] : keys) out[k] = *v;
  return out;
}

}  // namespace zodazive_zu::web_api::api
