/*
 * Maps HTTP method names to the Method enum and back, and splits a request target at its first
 * "?". It also looks headers up by name regardless of case and builds the plain-text, JSON and
 * byte responses that handlers return.
 */
#include "src/server/web_api/http.hpp"

#include <algorithm>
#include <cctype>

namespace zodazive_zu::web_api {

namespace {
// The cast to unsigned char keeps bytes above 127 within the range tolower accepts.
bool iequals(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) ==
                  std::tolower(static_cast<unsigned char>(y));
         });
}
}  // namespace

Method method_from_text(std::string_view text) {
  // Matching is case-sensitive, so "get" maps to Other.
  if (text == "GET") return Method::Get;
  if (text == "HEAD") return Method::Head;
  if (text == "POST") return Method::Post;
  if (text == "PUT") return Method::Put;
  if (text == "DELETE") return Method::Delete;
  if (text == "PATCH") return Method::Patch;
  if (text == "OPTIONS") return Method::Options;
  return Method::Other;
}

std::string_view method_text(Method method) {
  switch (method) {
    case Method::Get:
      return "GET";
    case Method::Head:
      return "HEAD";
    case Method::Post:
      return "POST";
    case Method::Put:
      return "PUT";
    case Method::Delete:
      return "DELETE";
    case Method::Patch:
      return "PATCH";
    case Method::Options:
      return "OPTIONS";
    case Method::Other:
      break;
  }
  // Other, and any value outside the enumerators, falls through to "OTHER".
  return "OTHER";
}

std::string_view HttpRequest::path() const {
  std::string_view t = target;
  // Without a "?", find returns npos and substr keeps the whole target, so "/acq/show" stays as it
  // is.
  return t.substr(0, t.find('?'));
}

std::optional<std::string_view> HttpRequest::query() const {
  std::string_view t = target;
  auto q = t.find('?');
  // A target ending in "?" yields an empty query, which differs from having no query at all.
  if (q == std::string_view::npos) return std::nullopt;
  return t.substr(q + 1);
}

std::optional<std::string_view> HttpRequest::header(std::string_view name) const {
  for (const auto& [k, v] : headers)
    if (iequals(k, name)) return std::string_view(v);
  return std::nullopt;
}

HttpResponse json_text_response(std::string json, unsigned status) {
  return HttpResponse{status, std::string("application/json"), std::move(json), {}};
}

HttpResponse json_null_response() { return json_text_response("null"); }

HttpResponse text_response(unsigned status, std::string text) {
  return HttpResponse{status, std::string("text/plain; charset=utf-8"), std::move(text), {}};
}

HttpResponse bytes_response(std::string bytes) {
  return HttpResponse{200, std::string("application/octet-stream"), std::move(bytes), {}};
}

}  // namespace zodazive_zu::web_api
