// The HTTP exchange as the API code sees it: a fully read request and the
// response to send, free of any socket or framework type, so that routing,
// extraction and handlers can be exercised without a connection.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace zodazive_zu::web_api {

enum class Method : std::uint8_t { Get, Head, Post, Put, Delete, Patch, Options, Other };

Method method_from_text(std::string_view text);
std::string_view method_text(Method method);

struct HttpRequest {
  Method method = Method::Get;
  std::string target;  // path and query as received, e.g. "/acq/show?name=a"
  std::vector<std::pair<std::string, std::string>> headers;  // in arrival order
  std::string body;

  // The part of the target before "?".
  std::string_view path() const;
  // The part after "?", or nothing when the target has no "?".
  std::optional<std::string_view> query() const;
  // First header of that name (case-insensitive), if any.
  std::optional<std::string_view> header(std::string_view name) const;
};

struct HttpResponse {
  unsigned status = 200;
  std::optional<std::string> content_type;  // no Content-Type header when absent
  std::string body;
  std::vector<std::pair<std::string, std::string>> headers;  // further headers

  bool operator==(const HttpResponse&) const = default;
};

// 200, "application/json", the given JSON text.
HttpResponse json_text_response(std::string json, unsigned status = 200);
// 200, "application/json", body "null": the answer of a success without data.
HttpResponse json_null_response();
// Plain text, "text/plain; charset=utf-8".
HttpResponse text_response(unsigned status, std::string text);
// 200, "application/octet-stream", the bytes as they are.
HttpResponse bytes_response(std::string bytes);

}  // namespace zodazive_zu::web_api
