/*
 * Turns raw request text into values for the handlers' models. Query strings are split and
 * form-decoded into ordered pairs. JSON bodies are read by nlohmann's SAX reader into a JsonNode
 * tree that keeps every object member in document order. The assign_json_value overloads then walk
 * that tree, pushing a segment onto a shared JsonPath before they descend and popping it after, so
 * each error names where it arose. The rejection helpers wrap the failure texts with the fixed
 * prefixes and statuses clients see.
 */
#include "src/server/web_api/extract.hpp"

#include <algorithm>
#include <cctype>
#include <charconv>

#include <boost/url/encoding_opts.hpp>
#include <boost/url/pct_string_view.hpp>
#include <nlohmann/json.hpp>

#include "src/base/hex.hpp"
#include "src/base/utf8.hpp"
#include "src/logging/log.hpp"

namespace zodazive_zu::web_api::extract {

namespace {

using zz::base::hex_value;

// Decoding that keeps malformed escapes as they are, for texts Boost.URL refuses.
std::string lenient_decode(std::string_view text) {
  // "+" becomes a blank and "%" plus two hex digits becomes that byte. Anything else is copied
  // unchanged, including a "%" without two hex digits after it, so "a%zz+b" gives "a%zz b".
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (c == '+') {
      out += ' ';
    } else if (c == '%' && i + 2 < text.size() && hex_value(text[i + 1]) >= 0 &&
               hex_value(text[i + 2]) >= 0) {
      out += static_cast<char>(hex_value(text[i + 1]) * 16 + hex_value(text[i + 2]));
      i += 2;
    } else {
      out += c;
    }
  }
  return out;
}

}  // namespace

// Boost.URL's strict decoding, with plus read as space, is tried first. The lenient decoder takes
// over when the text holds a malformed escape. An escape can yield any byte, so either result
// passes through utf8_lossy.
std::string form_decode(std::string_view text) {
  std::string raw;
  auto checked = boost::urls::make_pct_string_view(text);
  if (checked) {
    boost::urls::encoding_opts opts;
    opts.space_as_plus = true;
    raw = checked->decode(opts);
  } else {
    raw = lenient_decode(text);
  }
  return zz::base::utf8_lossy(raw);
}

std::vector<std::pair<std::string, std::string>> parse_form(std::string_view query) {
  std::vector<std::pair<std::string, std::string>> pairs;
  // Each round cuts the text at the next "&", so "a=1&&b" yields ("a","1") and ("b",""). Only the
  // first "=" splits a piece, so "k=x=y" gives the value "x=y".
  while (!query.empty()) {
    auto amp = query.find('&');
    std::string_view piece = query.substr(0, amp);
    query = amp == std::string_view::npos ? std::string_view{} : query.substr(amp + 1);
    if (piece.empty()) continue;
    auto eq = piece.find('=');
    if (eq == std::string_view::npos) {
      pairs.emplace_back(form_decode(piece), std::string{});
    } else {
      pairs.emplace_back(form_decode(piece.substr(0, eq)), form_decode(piece.substr(eq + 1)));
    }
  }
  return pairs;
}

[[nodiscard]] std::expected<std::uint64_t, std::string> parse_unsigned(std::string_view text,
                                                                       std::uint64_t max) {
  if (text.empty()) return std::unexpected("cannot parse integer from empty string");
  std::string_view digits = text;
  if (digits.front() == '+') digits.remove_prefix(1);
  if (digits.empty()) return std::unexpected("invalid digit found in string");
  std::uint64_t value = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') return std::unexpected("invalid digit found in string");
    std::uint64_t d = static_cast<std::uint64_t>(c - '0');
    // The check runs before multiplying. With max 255 and text "256", the value after "25" is 25
    // and the digit 6 gives (255 - 6) / 10 = 24; since 25 > 24, the number is refused.
    if (value > (max - d) / 10) return std::unexpected("number too large to fit in target type");
    value = value * 10 + d;
  }
  return value;
}

std::string invalid_type_string(std::string_view value, std::string_view expected) {
  return "invalid type: string " + logging::debug_str(value) + ", expected " +
         std::string(expected);
}

Rejection query_rejection(std::string_view failure) {
  return Rejection{400, "Failed to deserialize query string: " + std::string(failure)};
}

// ---- JSON ------------------------------------------------------------------

namespace {

// SAX handler that builds the JsonNode tree. stack_ points at the open arrays and objects,
// innermost last, and each value is written into the slot the innermost one offers. A parent's
// vector only grows while that parent is innermost, so the deeper pointers on the stack stay
// valid. Any callback returning false stops the reader.
class TreeBuilder {
 public:
  using json = nlohmann::json;

  bool null() { return put(JsonNode{}); }
  bool boolean(bool v) {
    JsonNode n;
    n.kind = JsonNode::Kind::Bool;
    n.boolean = v;
    return put(std::move(n));
  }
  bool number_integer(json::number_integer_t v) {
    JsonNode n;
    n.kind = JsonNode::Kind::Int;
    n.integer = v;
    return put(std::move(n));
  }
  bool number_unsigned(json::number_unsigned_t v) {
    JsonNode n;
    n.kind = JsonNode::Kind::UInt;
    n.unsigned_integer = v;
    return put(std::move(n));
  }
  bool number_float(json::number_float_t v, const json::string_t&) {
    JsonNode n;
    n.kind = JsonNode::Kind::Float;
    n.floating = v;
    return put(std::move(n));
  }
  bool string(json::string_t& v) {
    JsonNode n;
    n.kind = JsonNode::Kind::String;
    n.string = std::move(v);
    return put(std::move(n));
  }
  bool binary(json::binary_t&) { return fail("binary values are not JSON"); }
  bool start_object(std::size_t) { return open(JsonNode::Kind::Object); }
  // A key adds a member with a null value, which the next value callback overwrites through
  // slot(). Repeated keys add separate members, so decode_json_struct can see them.
  bool key(json::string_t& k) {
    stack_.back()->members.push_back(JsonMember{std::move(k), JsonNode{}});
    return true;
  }
  bool end_object() {
    stack_.pop_back();
    return true;
  }
  bool start_array(std::size_t) { return open(JsonNode::Kind::Array); }
  bool end_array() {
    stack_.pop_back();
    return true;
  }
  // Drops the library's bracketed prefix, up to and including "] ", so the rejection carries only
  // the reader's message.
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& ex) {
    std::string_view what = ex.what();
    if (!what.empty() && what.front() == '[') {
      auto close = what.find("] ");
      if (close != std::string_view::npos) what.remove_prefix(close + 2);
    }
    return fail(what);
  }

  JsonNode root;
  std::string error;

 private:
  // The root when nothing is open, a new last element of an open array, or the value of the member
  // that the last key created.
  JsonNode* slot() {
    if (stack_.empty()) return &root;
    JsonNode* top = stack_.back();
    if (top->kind == JsonNode::Kind::Array) {
      top->items.emplace_back();
      return &top->items.back();
    }
    return &top->members.back().value;
  }
  bool put(JsonNode&& n) {
    *slot() = std::move(n);
    return true;
  }
  bool open(JsonNode::Kind kind) {
    // The check comes before the node opens, so 128 containers may nest and the 129th is refused.
    if (stack_.size() >= kJsonDepthLimit) return fail("recursion limit exceeded");
    JsonNode* n = slot();
    n->kind = kind;
    stack_.push_back(n);
    return true;
  }
  bool fail(std::string_view text) {
    if (error.empty()) error = text;
    return false;
  }

  std::vector<JsonNode*> stack_;
};

}  // namespace

[[nodiscard]] std::expected<JsonNode, std::string> parse_json(std::string_view body) {
  TreeBuilder builder;
  // The final argument makes the reader strict, so text after the single value is an error.
  bool ok = nlohmann::json::sax_parse(body, &builder, nlohmann::json::input_format_t::json, true);
  if (!ok) {
    if (builder.error.empty()) builder.error = "invalid JSON";
    return std::unexpected(std::move(builder.error));
  }
  return std::move(builder.root);
}

namespace {
std::string float_text(double v) {
  // Fixed notation of a large double runs past 300 digits. "5" becomes "5.0" and 1e20 becomes
  // "100000000000000000000.0". "inf" and "nan" contain "n", so they are left alone.
  char buf[400];
  auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed);
  std::string s(buf, r.ptr);
  if (s.find_first_of(".eEn") == std::string::npos) s += ".0";
  return s;
}
}  // namespace

std::string describe_unexpected(const JsonNode& node) {
  switch (node.kind) {
    case JsonNode::Kind::Null:
      return "null";
    case JsonNode::Kind::Bool:
      return std::string("boolean `") + (node.boolean ? "true" : "false") + "`";
    case JsonNode::Kind::Int:
      return "integer `" + std::to_string(node.integer) + "`";
    case JsonNode::Kind::UInt:
      return "integer `" + std::to_string(node.unsigned_integer) + "`";
    case JsonNode::Kind::Float:
      return "floating point `" + float_text(node.floating) + "`";
    case JsonNode::Kind::String:
      return "string " + logging::debug_str(node.string);
    case JsonNode::Kind::Array:
      return "sequence";
    case JsonNode::Kind::Object:
      return "map";
  }
  return "value";
}

std::string JsonPath::text() const {
  std::string out;
  for (const auto& s : segments) {
    // Indexes attach without a dot, so the segments "a", "[0]", "b" give "a[0].b".
    if (!out.empty() && !s.starts_with('[')) out += '.';
    out += s;
  }
  return out;
}

JsonDataError json_error(const JsonPath& path, std::string message, bool syntax) {
  return JsonDataError{path.text(), std::move(message), syntax};
}

std::optional<JsonDataError> assign_json_value(std::string& field, const JsonNode& node,
                                               JsonPath& path) {
  if (node.kind != JsonNode::Kind::String)
    return json_error(path, "invalid type: " + describe_unexpected(node) + ", expected a string");
  field = node.string;
  return std::nullopt;
}

std::optional<JsonDataError> assign_json_value(std::vector<std::string>& field,
                                               const JsonNode& node, JsonPath& path) {
  if (node.kind != JsonNode::Kind::Array)
    return json_error(path, "invalid type: " + describe_unexpected(node) + ", expected a sequence");
  field.clear();
  field.reserve(node.items.size());
  // Each element's index is pushed before decoding and popped after. An error in element 2 of
  // "names" therefore reads "names[2]", and the path is back as the caller left it either way.
  for (std::size_t i = 0; i < node.items.size(); ++i) {
    path.segments.push_back("[" + std::to_string(i) + "]");
    std::string element;
    auto failure = assign_json_value(element, node.items[i], path);
    path.segments.pop_back();
    if (failure) return failure;
    field.push_back(std::move(element));
  }
  return std::nullopt;
}

std::optional<Rejection> check_json_content_type(const HttpRequest& request) {
  static const Rejection kMissing{415, "Expected request with `Content-Type: application/json`"};
  auto header = request.header("content-type");
  if (!header) return kMissing;
  // Parameters after ";" are dropped, then blanks are trimmed and letters lowered.
  // "Application/Problem+JSON; charset=utf-8" becomes "application/problem+json", which the
  // "+json" suffix accepts. A missing header, a value without "/", or any other type gets the same
  // 415.
  std::string mime(header->substr(0, header->find(';')));
  auto trim = [](std::string& s) {
    s.erase(0, s.find_first_not_of(" \t"));
    s.erase(s.find_last_not_of(" \t") + 1);
  };
  trim(mime);
  std::ranges::transform(mime, mime.begin(), [](unsigned char c) { return std::tolower(c); });
  auto slash = mime.find('/');
  if (slash == std::string::npos) return kMissing;
  std::string_view type = std::string_view(mime).substr(0, slash);
  std::string_view subtype = std::string_view(mime).substr(slash + 1);
  if (type == "application" && (subtype == "json" || subtype.ends_with("+json")))
    return std::nullopt;
  return kMissing;
}

Rejection json_syntax_rejection(std::string_view reader_text) {
  return Rejection{400, "Failed to parse the request body as JSON: " + std::string(reader_text)};
}

Rejection json_data_rejection(const JsonDataError& error) {
  // A path is prefixed only for errors below the root. Errors marked syntax, such as surplus array
  // elements, get the 400 JSON-syntax answer instead of 422.
  std::string detail = error.path.empty() ? error.message : error.path + ": " + error.message;
  if (error.syntax) return json_syntax_rejection(detail);
  return Rejection{422, "Failed to deserialize the JSON body into the target type: " + detail};
}

}  // namespace zodazive_zu::web_api::extract
