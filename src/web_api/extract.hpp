// Request extraction: turning a query string or a JSON body into a model
// before a handler runs, and the plain-text rejections when that fails.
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

#include "src/web_api/http.hpp"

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
std::expected<std::uint64_t, std::string> parse_unsigned(std::string_view text, std::uint64_t max);

template <class T>
struct is_optional : std::false_type {};
template <class T>
struct is_optional<std::optional<T>> : std::true_type {};

// A nested record that a query string cannot carry; it names itself in the
// decoder's text ("struct D2xxTimeouts").
template <class T>
concept NestedStruct = requires { T::kStructName; };

// Assigns a decoded query value to a field; returns the failure text.
inline std::optional<std::string> assign_query_value(std::string& field, std::string_view value) {
  field.assign(value);
  return std::nullopt;
}

template <std::unsigned_integral U>
std::optional<std::string> assign_query_value(U& field, std::string_view value) {
  auto parsed = parse_unsigned(value, std::numeric_limits<U>::max());
  if (!parsed) return parsed.error();
  field = static_cast<U>(*parsed);
  return std::nullopt;
}

std::string invalid_type_string(std::string_view value, std::string_view expected);

template <NestedStruct S>
std::optional<std::string> assign_query_value(S&, std::string_view value) {
  return invalid_type_string(value, S::kStructName);
}

template <class T>
std::optional<std::string> assign_query_value(std::optional<T>& field, std::string_view value) {
  T inner{};
  if (auto failure = assign_query_value(inner, value)) return failure;
  field = std::move(inner);
  return std::nullopt;
}

// One field of a query model: its key, whether it must appear, and how to set it.
template <class Model>
struct QueryField {
  std::string_view key;
  bool required;
  std::optional<std::string> (*assign)(Model&, std::string_view);
};

template <class C, class M>
C class_of(M C::*);

template <auto Member>
auto query_field(std::string_view key) {
  using Model = decltype(class_of(Member));
  using Type = std::remove_cvref_t<decltype(std::declval<Model&>().*Member)>;
  return QueryField<Model>{key, !is_optional<Type>::value,
                           [](Model& m, std::string_view v) { return assign_query_value(m.*Member, v); }};
}

// Decodes a query string (absent: empty) into a model described by `fields`.
template <class Model>
std::expected<Model, std::string> decode_query(std::optional<std::string_view> query,
                                               std::span<const QueryField<Model>> fields) {
  Model model{};
  std::vector<bool> seen(fields.size(), false);
  for (const auto& [key, value] : parse_form(query.value_or(""))) {
    for (std::size_t i = 0; i < fields.size(); ++i) {
      if (fields[i].key != key) continue;
      if (seen[i]) return std::unexpected("duplicate field `" + key + "`");
      if (auto failure = fields[i].assign(model, value)) return std::unexpected(std::move(*failure));
      seen[i] = true;
      break;
    }
  }
  for (std::size_t i = 0; i < fields.size(); ++i)
    if (fields[i].required && !seen[i])
      return std::unexpected("missing field `" + std::string(fields[i].key) + "`");
  return model;
}

Rejection query_rejection(std::string_view failure);

// ---- JSON bodies ---------------------------------------------------------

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
  std::vector<std::pair<std::string, JsonNode>> members;
};

// Nesting deeper than this is refused as malformed.
inline constexpr std::size_t kJsonDepthLimit = 128;

// One JSON value, whitespace around it allowed; the error is the reader's text.
std::expected<JsonNode, std::string> parse_json(std::string_view body);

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
std::expected<Model, JsonDataError> decode_json_struct(const JsonNode& node,
                                                       std::string_view struct_name,
                                                       std::span<const JsonField<Model>> fields,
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

// The query model of a request, or the framework's rejection. The model
// provides `static std::expected<Model, std::string> from_query(std::optional<std::string_view>)`.
template <class Model>
std::expected<Model, Rejection> extract_query(const HttpRequest& request) {
  auto decoded = Model::from_query(request.query());
  if (!decoded) return std::unexpected(extract::query_rejection(decoded.error()));
  return std::move(*decoded);
}

// The JSON body model of a request, or the framework's rejection.
template <class Model>
std::expected<Model, Rejection> extract_json(const HttpRequest& request) {
  if (auto rejected = extract::check_json_content_type(request)) return std::unexpected(*rejected);
  auto tree = extract::parse_json(request.body);
  if (!tree) return std::unexpected(extract::json_syntax_rejection(tree.error()));
  auto decoded = Model::from_json(*tree);
  if (!decoded) return std::unexpected(extract::json_data_rejection(decoded.error()));
  return std::move(*decoded);
}

}  // namespace zodazive_zu::web_api
