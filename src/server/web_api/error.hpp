// The API error: what a handler answers when it cannot do what was asked.
//
// Each kind has a fixed message and HTTP status; its position in the enum is
// the `error_id` clients read, so the order is part of the wire format. The
// response body is the compact JSON object {"error_id":N,"message":"..."}.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "src/server/web_api/http.hpp"

namespace zodazive_zu::web_api {

enum class RequestError : std::uint8_t {
  Unknown = 0,
  InvalidArguments,
  InvalidConnectionType,
  ConfigurationFailed,
  NoConnection,
  ConnectionFailed,
  DisconnectFailed,
  AlreadyExists,
  InvalidAcquisitionName,
  NoSuchAcquisition,
  EventOutOfBounds,
  EventReadFailed,
  WorkersNotStarted,
  Timeout,
};

inline constexpr std::size_t kRequestErrorCount = 14;

// The kind's fixed text (also used in handler log events).
std::string_view message(RequestError error);
// The kind's HTTP status.
std::uint16_t status(RequestError error);
// The kind's position, 0 to 13.
inline std::uint64_t error_id(RequestError error) { return static_cast<std::uint64_t>(error); }

// The JSON body of a failed request.
struct ErrorResponse {
  std::uint64_t error_id = 0;
  std::string message;

  // Compact JSON, keys "error_id" then "message".
  std::string to_json() const;
};

// Status of the kind, "application/json", the ErrorResponse body.
HttpResponse into_response(RequestError error);

}  // namespace zodazive_zu::web_api
