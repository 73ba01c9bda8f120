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

Json string_schema();                         // {"type":"string"}
Json boolean_schema();                        // {"type":"boolean"}
Json uint_schema();                           // {"type":"integer","minimum":0.0}
Json uint32_schema();                         // {"type":"integer","format":"int32","minimum":0.0}
Json nullable(Json schema);                   // adds "nullable":true
Json array_of(Json items);                    // {"type":"array","items":...}
Json schema_ref(std::string_view component);  // {"$ref":"#/components/schemas/<component>"}
// {"type":"object","allOf":[ref],"nullable":true}: an object of the component, or null.
Json optional_ref(std::string_view component);
// {"type":"object","nullable":true,"enum":[null]}: the JSON value null and nothing else.
Json null_schema();
// {"type":"string","format":"binary"}: bytes as they are.
Json binary_schema();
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

// One answer of an operation as a route table row states it: its status, its
// description and, where its body is a JSON component, that component.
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

// One answer as the document writes it: the description and the bodies it
// can carry, by media type, in the order given.
struct ResponseDoc {
  std::string description;
  std::vector<std::pair<std::string, Json>> content = {};  // media type, schema

  // Adds `schema` under `media_type`, unless that media type is there already.
  void add_content(std::string_view media_type, Json schema);
};

struct Operation {
  std::string operation_id{};
  std::string summary{};
  std::string description{};
  std::optional<Json> parameters = std::nullopt;      // an array; left out when absent
  std::optional<Json> request_body = std::nullopt;    // left out when absent
  std::map<std::string, ResponseDoc> responses = {};  // by status, written in that order
};

// Request body {"content":{"application/json":{"schema":ref[,"example":...]}},"required":true}.
Json json_request_body(std::string_view component, std::optional<Json> example = std::nullopt);

// The operation object, tagged with `tag`.
Json operation_json(const Operation& op, std::string_view tag);

// ---- maps -----------------------------------------------------------------------

// The same object with its members sorted by key (byte order).
Json sorted(const Json& object);

}  // namespace zodazive_zu::web_api::api
