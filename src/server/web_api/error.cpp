/*
 * Maps each RequestError to its message and HTTP status through two tables indexed by the enum's
 * numeric value. It also builds the JSON body {"error_id", "message"} that a failed handler
 * answers with. Both tables must follow the enum's order and hold kRequestErrorCount entries.
 */
#include "src/server/web_api/error.hpp"

#include <nlohmann/json.hpp>

namespace zodazive_zu::web_api {

namespace {
constexpr std::array<std::string_view, kRequestErrorCount> kMessages = {
    "unknown error occurred",      "invalid arguments",
    "invalid connection type",     "failed to configure connection",
    "there is no connection",      "failed to open a connection",
    "failed to disconnect",        "already exists",
    "acquisition name is invalid", "no acquisition with the given name",
    "event index out of bounds",   "event could not be read",
    "workers were not started",    "timed out while waiting for a response",
};

// Each status sits at the same index as its message. For example, the last message, "timed out
// while waiting for a response", has status 408.
constexpr std::array<std::uint16_t, kRequestErrorCount> kStatuses = {
    500, 400, 409, 500, 409, 400, 500, 400, 400, 400, 400, 500, 412, 408,
};
}  // namespace

std::string_view message(RequestError error) {
  // An out-of-range value falls back to entry 0, "unknown error occurred" with status 500, instead
  // of reading past the array.
  auto i = static_cast<std::size_t>(error);
  return i < kMessages.size() ? kMessages[i] : kMessages[0];
}

std::uint16_t status(RequestError error) {
  auto i = static_cast<std::size_t>(error);
  return i < kStatuses.size() ? kStatuses[i] : kStatuses[0];
}

std::string ErrorResponse::to_json() const {
  nlohmann::ordered_json j;
  j["error_id"] = error_id;
  j["message"] = message;
  // Compact output, with invalid UTF-8 replaced instead of thrown, so building the error body
  // cannot itself fail on its text.
  return j.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

HttpResponse into_response(RequestError error) {
  ErrorResponse body{error_id(error), std::string(message(error))};
  return json_text_response(body.to_json(), status(error));
}

}  // namespace zodazive_zu::web_api
