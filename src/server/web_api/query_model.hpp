// Query models: a model that travels in a query string keeps one table of its
// fields, and everything about its query form derives from that table: the
// decoder, the debug form its handlers log, its OpenAPI parameter list and,
// for the few that are documented as a schema too, its component schema.
//
//   struct EventLocator {
//     static constexpr std::string_view kName = "EventLocator";
//     std::string acquisition;
//     std::uint64_t index = 0;
//     static std::span<const extract::QueryField<EventLocator>> fields();
//   };
//   std::span<const extract::QueryField<EventLocator>> EventLocator::fields() {
//     static const std::array table = {
//         query_field<&EventLocator::acquisition>("acquisition", "Name of the acquisition."),
//         query_field<&EventLocator::index>("index", "Index of the event within the
//         acquisition.")};
//     return table;
//   }
//
//   extract_query<EventLocator>(request)    // the model, or the framework's 400 rejection
//   extract::debug_query(locator)           // EventLocator { acquisition: "a", index: 3 }
//   extract::query_parameters<EventLocator>()  // [{"name":"acquisition","in":"query",...}, ...]
//
// A field's type decides how its value is decoded, shown and described: text
// (string), unsigned integers (64-bit: integer, minimum 0; narrower ones:
// also format int32), a nested record that a query string cannot carry
// (NestedStruct: every value is refused; documented as a reference to its
// component), and std::optional of these (not required; nullable). The
// decoding rules and failure texts are those of extract.hpp.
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

#include "src/logging/log.hpp"
#include "src/server/web_api/api_schema.hpp"
#include "src/server/web_api/extract.hpp"
#include "src/server/web_api/http.hpp"

namespace zodazive_zu::web_api::extract {

template <class T>
struct is_optional : std::false_type {};
template <class T>
struct is_optional<std::optional<T>> : std::true_type {};

template <class T>
struct without_optional {
  using type = T;
};
template <class T>
struct without_optional<std::optional<T>> {
  using type = T;
};

// A nested record that a query string cannot carry. It names itself in the
// decoder's text ("struct D2xxTimeouts"), is documented as its component
// `kName`, and has a debug form of its own.
template <class T>
concept NestedStruct = requires(const T& t) {
  T::kStructName;
  T::kName;
  { t.debug() } -> std::convertible_to<std::string>;
};

// ---- decoding a value; the result is the failure text ------------------------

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

// ---- debug form of a value ---------------------------------------------------

inline std::string debug_value(const std::string& value) { return logging::debug_str(value); }

template <std::unsigned_integral U>
std::string debug_value(U value) {
  return std::to_string(static_cast<std::uint64_t>(value));
}

template <NestedStruct S>
std::string debug_value(const S& value) {
  return value.debug();
}

template <class T>
std::string debug_value(const std::optional<T>& value) {
  return value ? "Some(" + debug_value(*value) + ")" : std::string("None");
}

// ---- documented schema of a value --------------------------------------------

template <class T>
api::Json value_schema() {
  if constexpr (is_optional<T>::value) {
    using Inner = typename T::value_type;
    if constexpr (NestedStruct<Inner>) {
      return api::optional_ref(Inner::kName);
    } else {
      return api::nullable(value_schema<Inner>());
    }
  } else if constexpr (std::is_same_v<T, std::string>) {
    return api::string_schema();
  } else if constexpr (std::is_same_v<T, std::uint64_t>) {
    return api::uint_schema();
  } else if constexpr (std::unsigned_integral<T>) {
    return api::uint32_schema();
  } else {
    static_assert(NestedStruct<T>, "a query field is text, an unsigned integer or a nested record");
    return api::schema_ref(T::kName);
  }
}

// ---- the field table ---------------------------------------------------------

template <class Model>
struct QueryField {
  std::string_view key;          // the query key, also the field's name in the debug form
  bool required;                 // false for std::optional fields
  std::string_view description;  // the documented text
  std::optional<std::string> (*assign)(Model&, std::string_view);
  std::string (*debug)(const Model&);
  api::Json (*schema)();
  bool nested;  // holds another record: as a schema property it carries no description
};

template <class C, class M>
C model_of(M C::*);

template <auto Member>
QueryField<decltype(model_of(Member))> query_field(std::string_view key,
                                                   std::string_view description) {
  using Model = decltype(model_of(Member));
  using Type = std::remove_cvref_t<decltype(std::declval<Model&>().*Member)>;
  return QueryField<Model>{
      key,
      !is_optional<Type>::value,
      description,
      [](Model& m, std::string_view v) { return assign_query_value(m.*Member, v); },
      [](const Model& m) { return debug_value(m.*Member); },
      &value_schema<Type>,
      NestedStruct<typename without_optional<Type>::type>,
  };
}

template <class M>
concept QueryModel = requires {
  { M::kName } -> std::convertible_to<std::string_view>;
  { M::fields() } -> std::convertible_to<std::span<const QueryField<M>>>;
};

// Decodes a query string (absent: empty) into the model.
template <QueryModel M>
[[nodiscard]] std::expected<M, std::string> decode_query(std::optional<std::string_view> query) {
  const std::span<const QueryField<M>> fields = M::fields();
  M model{};
  std::vector<bool> seen(fields.size(), false);
  for (const auto& [key, value] : parse_form(query.value_or(""))) {
    for (std::size_t i = 0; i < fields.size(); ++i) {
      if (fields[i].key != key) continue;
      if (seen[i]) return std::unexpected("duplicate field `" + key + "`");
      if (auto failure = fields[i].assign(model, value))
        return std::unexpected(std::move(*failure));
      seen[i] = true;
      break;
    }
  }
  for (std::size_t i = 0; i < fields.size(); ++i)
    if (fields[i].required && !seen[i])
      return std::unexpected("missing field `" + std::string(fields[i].key) + "`");
  return model;
}

// `Name { key: value, ... }`, values in their debug forms; `Name` alone
// without fields.
template <QueryModel M>
std::string debug_query(const M& model) {
  std::string out(M::kName);
  bool first = true;
  for (const auto& field : M::fields()) {
    out += first ? " { " : ", ";
    first = false;
    out += field.key;
    out += ": ";
    out += field.debug(model);
  }
  return first ? out : out + " }";
}

// One query parameter per field, in field order.
template <QueryModel M>
api::Json query_parameters() {
  api::Json params = api::Json::array();
  for (const auto& field : M::fields())
    params.push_back(
        api::query_parameter(field.key, field.required, field.schema(), field.description));
  return params;
}

// The model as an object schema: one property per field with its text (none
// for a nested record), the required fields listed.
template <QueryModel M>
api::Json query_model_schema(std::string_view description) {
  std::vector<api::Property> properties;
  for (const auto& field : M::fields()) {
    std::optional<std::string> text;
    if (!field.nested) text = std::string(field.description);
    properties.emplace_back(std::string(field.key), field.schema(), field.required,
                            std::move(text));
  }
  return api::object_schema(description, properties);
}

}  // namespace zodazive_zu::web_api::extract

namespace zodazive_zu::web_api {

// The query model of a request, or the framework's rejection.
template <extract::QueryModel Model>
[[nodiscard]] std::expected<Model, Rejection> extract_query(const HttpRequest& request) {
  auto decoded = extract::decode_query<Model>(request.query());
  if (!decoded) return std::unexpected(extract::query_rejection(decoded.error()));
  return std::move(*decoded);
}

}  // namespace zodazive_zu::web_api
