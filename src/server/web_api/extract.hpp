// Request extraction: turning a query string or a JSON body into a model
// before a handler runs, and the plain-text rejections when that fails. The
// query models themselves, with their field tables, are in query_model.hpp.
//
// Query strings are form-decoded ("+" is a blank, percent escapes decoded,
// invalid UTF-8 replaced), pairs are taken in order, keys matched exactly,
// unknown keys skipped. The first failure ends decoding:
//   "duplicate field `name`", "missing field `name`",
//   "cannot parse integer from empty string", "invalid digit found in string",
//   "number too large to fit in target type",
//   "invalid type: string \"5\", expected struct D2xxTimeouts".
// The rejection is 400 "Failed to deserialize query string: <text>".
//
// JSON bodies need a JSON content type (415 otherwise), must be one JSON value
// (400 "Failed to parse the request body as JSON: ..."), and must fit the model
// (422 "Failed to deserialize the JSON body into the target type: <path>: <text>").
// Objects are matched by key (unknown keys skipped, repeated known keys refused);
// an array holding the field values in order is accepted as well.
#pragma once

#include <concepts>
#include <cstdint>
#include <expected>
#include <limits>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "src/server/web_api/http.hpp"

namespace zodazive_zu::web_api {

// A request the framework refuses before any handler runs.
struct Rejection {
  unsigned status = 400;
  std::string text;

  HttpResponse into_response() const { return text_response(status, text); }
  bool operator==(const Rejection&) const = default;
};

namespace extract {

// ---- query strings -------------------------------------------------------

// Form-decodes one key or value: "+" is a blank, "%XX" escapes are decoded
// (an invalid escape stays as it is), invalid UTF-8 becomes U+FFFD.
std::string form_decode(std::string_view text);

// Splits a query string into decoded (key, value) pairs, in order. Empty
// pieces between "&" are skipped; a piece without "=" has an empty value.
std::vector<std::pair<std::string, std::string>> parse_form(std::string_view query);

// Decimal digits with an optional leading "+", at most `max`.
[[nodiscard]] std::expected<std::uint64_t, std::string> parse_unsigned(std::string_view text,
                                                                       std::uint64_t max);

std::string invalid_type_string(std::string_view value, std::string_view expected);

Rejection query_rejection(std::string_view failure);

// ---- JSON bodies ---------------------------------------------------------

struct JsonMember;

// A parsed JSON value that keeps object members in document order, repeated
// keys included.
struct JsonNode {
  enum class Kind : std::uint8_t { Null, Bool, Int, UInt, Float, String, Array, Object };
  Kind kind = Kind::Null;
  bool boolean = false;
  std::int64_t integer = 0;
  std::uint64_t unsigned_integer = 0;
  double floating = 0.0;
  std::string string;
  std::vector<JsonNode> items;
  std::vector<JsonMember> members;
};

// One member of a JSON object: its key and its value. A class of its own, not
// a std::pair, so that JsonNode can hold a vector of them while incomplete.
struct JsonMember {
  std::string key;
  JsonNode value;
};

// Nesting deeper than this is refused as malformed.
inline constexpr std::size_t kJsonDepthLimit = 128;

// One JSON value, whitespace around it allowed; the error is the reader's text.
[[nodiscard]] std::expected<JsonNode, std::string> parse_json(std::string_view body);

// "integer `5`", "string \"ab\"", "sequence", "map", ... as in "invalid type: <x>, expected ...".
std::string describe_unexpected(const JsonNode& node);

// Where the offending value sits: keys joined by ".", indexes as "[i]".
struct JsonPath {
  std::vector<std::string> segments;
  std::string text() const;
};

// A body that does not fit the model; `syntax` marks failures that count as
// malformed JSON (too many array elements).
struct JsonDataError {
  std::string path;
  std::string message;
  bool syntax = false;
};

std::optional<JsonDataError> assign_json_value(std::string& field, const JsonNode& node,
                                               JsonPath& path);
std::optional<JsonDataError> assign_json_value(std::vector<std::string>& field,
                                               const JsonNode& node, JsonPath& path);

template <class Model>
struct JsonField {
  std::string_view key;
  std::optional<JsonDataError> (*assign)(Model&, const JsonNode&, JsonPath&);
};

template <class C, class M>
C class_of(M C::*);

template <auto Member>
auto json_field(std::string_view key) {
  using Model = decltype(class_of(Member));
  return JsonField<Model>{key, [](Model& m, const JsonNode& n, JsonPath& p) {
                            return assign_json_value(m.*Member, n, p);
                          }};
}

JsonDataError json_error(const JsonPath& path, std::string message, bool syntax = false);

// Decodes a record whose fields are all required.
template <class Model>
[[nodiscard]] std::expected<Model, JsonDataError> decode_json_struct(
    const JsonNode& node, std::string_view struct_name, std::span<const JsonField<Model>> fields,
    JsonPath& path) {
  Model model{};
  std::string expected = "struct " + std::string(struct_name);
  if (node.kind == JsonNode::Kind::Object) {
    std::vector<bool> seen(fields.size(), false);
    for (const auto& [key, value] : node.members) {
      for (std::size_t i = 0; i < fields.size(); ++i) {
        if (fields[i].key != key) continue;
        if (seen[i]) return std::unexpected(json_error(path, "duplicate field `" + key + "`"));
        path.segments.push_back(key);
        auto failure = fields[i].assign(model, value, path);
        path.segments.pop_back();
        if (failure) return std::unexpected(std::move(*failure));
        seen[i] = true;
        break;
      }
    }
    for (std::size_t i = 0; i < fields.size(); ++i)
      if (!seen[i])
        return std::unexpected(
            json_error(path, "missing field `" + std::string(fields[i].key) + "`"));
    return model;
  }
  if (node.kind == JsonNode::Kind::Array) {
    for (std::size_t i = 0; i < fields.size(); ++i) {
      if (i >= node.items.size()) {
        std::string msg = "invalid length " + std::to_string(node.items.size()) + ", expected " +
                          expected + " with " + std::to_string(fields.size()) + " element" +
                          (fields.size() == 1 ? "" : "s");
        return std::unexpected(json_error(path, std::move(msg)));
      }
      path.segments.push_back("[" + std::to_string(i) + "]");
      auto failure = fields[i].assign(model, node.items[i], path);
      path.segments.pop_back();
      if (failure) return std::unexpected(std::move(*failure));
    }
    if (node.items.size() > fields.size())
      return std::unexpected(json_error(path, "trailing characters", true));
    return model;
  }
  return std::unexpected(
      json_error(path, "invalid type: " + describe_unexpected(node) + ", expected " + expected));
}

// Content type check, parse, decode; the model provides
// `static std::expected<Model, JsonDataError> from_json(const JsonNode&)`.
std::optional<Rejection> check_json_content_type(const HttpRequest& request);
Rejection json_syntax_rejection(std::string_view reader_text);
Rejection json_data_rejection(const JsonDataError& error);

}  // namespace extract

// The JSON body model of a body whose content type has been checked, or the
// framework's rejection.
template <class Model>
[[nodiscard]] std::expected<Model, Rejection> decode_json(std::string_view body) {
  auto tree = extract::parse_json(body);
  if (!tree) return std::unexpected(extract::json_syntax_rejection(tree.error()));
  auto decoded = Model::from_json(*tree);
  if (!decoded) return std::unexpected(extract::json_data_rejection(decoded.error()));
  return std::move(*decoded);
}

// The JSON body model of a request, or the framework's rejection.
template <class Model>
[[nodiscard]] std::expected<Model, Rejection> extract_json(const HttpRequest& request) {
  if (auto rejected = extract::check_json_content_type(request)) return std::unexpected(*rejected);
  return decode_json<Model>(request.body);
}

}  // namespace zodazive_zu::web_api
