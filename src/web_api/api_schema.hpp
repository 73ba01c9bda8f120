// Building blocks of the OpenAPI document: schema short forms, object
// schemas, query parameters and operations, each written with its keys in the
// order the document uses (compact JSON, so order is part of the output).
//
// Maps of the document (properties, responses, paths, component schemas) are
// written sorted by key; the builders here take care of that for what they
// build, and `sorted` does it for the rest.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

namespace zodazive_zu::web_api::api {

using Json = nlohmann::ordered_json;

// ---- schema short forms -------------------------------------------------------

Json string_schema();                           // {"type":"string"}
Json boolean_schema();                          // {"type":"boolean"}
Json uint_schema();                             // {"type":"integer","minimum":0.0}
Json uint32_schema();                           // {"type":"integer","format":"int32","minimum":0.0}
Json nullable(Json schema);                     // adds "nullable":true
Json array_of(Json items);                      // {"type":"array","items":...}
Json schema_ref(std::string_view component);    // {"$ref":"#/components/schemas/<component>"}
Json optional_ref(std::string_view component);  // {"allOf":[ref],"nullable":true}
// The schema with "description" placed where the document writes it: after
// the type, items and format keys, before constraints and "nullable".
Json described(Json schema, std::string_view description);

// ---- object schemas -----------------------------------------------------------

struct Property {
  std::string name;
  Json schema;
  bool required = false;
  std::optional<std::string> description;  // goes into the property's schema

  Property(std::string name, Json schema, bool required = false,
           std::optional<std::string> description = std::nullopt)
      : name(std::move(name)),
        schema(std::move(schema)),
        required(required),
        description(std::move(description)) {}
};

// {"type":"object","description":...,"required":[...],"properties":{...}}:
// "required" lists the required names in the given order and is left out when
// empty; properties are written sorted by name.
Json object_schema(std::optional<std::string_view> description,
                   const std::vector<Property>& properties);

// ---- parameters -----------------------------------------------------------------

// One query parameter: name, "in":"query", description, required, schema.
Json query_parameter(std::string_view name, bool required, Json schema,
                     std::string_view description);

// ---- operations -------------------------------------------------------------------

struct Response {
  std::string status;
  std::string description;
  std::optional<std::string> json_ref;  // content "application/json" referring to this component

  Response(std::string status, std::string description,
           std::optional<std::string> json_ref = std::nullopt)
      : status(std::move(status)),
        description(std::move(description)),
        json_ref(std::move(json_ref)) {}
};

struct Operation {
  std::string operation_id{};
  std::string summary{};
  std::string description{};
  std::optional<Json> parameters = std::nullopt;    // an array; left out when absent
  std::optional<Json> request_body = std::nullopt;  // left out when absent
  std::vector<Response> responses = {};             // written sorted by status
};

// Request body {"content":{"application/json":{"schema":ref}},"required":true}.
Json json_request_body(std::string_view component);

// The operation object, tagged with `tag`.
Json operation_json(const Operation& op, std::string_view tag);

// ---- maps -----------------------------------------------------------------------

// The same object with its members sorted by key (byte order).
Json sorted(const Json& object);

}  // namespace zodazive_zu::web_api::api
