/*
 * Pins, for every RequestError kind, its numeric id, its HTTP status and the exact JSON body
 * into_response builds, and checks that ErrorResponse escapes quotes and line feeds in its
 * message. The cases run in id order from 0 to 13, matching the range the ErrorResponse schema
 * allows.
 */
#include <gtest/gtest.h>

#include "src/server/web_api/error.hpp"

namespace zodazive_zu::web_api {
namespace {

TEST(RequestError, EveryKindHasItsIdStatusAndBody) {
  struct Case {
    RequestError error;
    std::uint64_t id;
    unsigned status;
    std::string body;
  };
  const Case cases[] = {
      {RequestError::Unknown, 0, 500, R"({"error_id":0,"message":"unknown error occurred"})"},
      {RequestError::InvalidArguments, 1, 400, R"({"error_id":1,"message":"invalid arguments"})"},
      {RequestError::InvalidConnectionType, 2, 409,
       R"({"error_id":2,"message":"invalid connection type"})"},
      {RequestError::ConfigurationFailed, 3, 500,
       R"({"error_id":3,"message":"failed to configure connection"})"},
      {RequestError::NoConnection, 4, 409, R"({"error_id":4,"message":"there is no connection"})"},
      {RequestError::ConnectionFailed, 5, 400,
       R"({"error_id":5,"message":"failed to open a connection"})"},
      {RequestError::DisconnectFailed, 6, 500,
       R"({"error_id":6,"message":"failed to disconnect"})"},
      {RequestError::AlreadyExists, 7, 400, R"({"error_id":7,"message":"already exists"})"},
      {RequestError::InvalidAcquisitionName, 8, 400,
       R"({"error_id":8,"message":"acquisition name is invalid"})"},
      {RequestError::NoSuchAcquisition, 9, 400,
       R"({"error_id":9,"message":"no acquisition with the given name"})"},
      {RequestError::EventOutOfBounds, 10, 400,
       R"({"error_id":10,"message":"event index out of bounds"})"},
      {RequestError::EventReadFailed, 11, 500,
       R"({"error_id":11,"message":"event could not be read"})"},
      {RequestError::WorkersNotStarted, 12, 412,
       R"({"error_id":12,"message":"workers were not started"})"},
      {RequestError::Timeout, 13, 408,
       R"({"error_id":13,"message":"timed out while waiting for a response"})"},
  };
  // Compilation fails if the number of kinds changes without a matching case being added here.
  static_assert(std::size(cases) == kRequestErrorCount);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    EXPECT_EQ(error_id(c.error), c.id);
    EXPECT_EQ(status(c.error), c.status);
    HttpResponse r = into_response(c.error);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.content_type, "application/json");
    EXPECT_EQ(r.body, c.body);
    // The error response sets its content type through the field, not through extra headers.
    EXPECT_TRUE(r.headers.empty());
  }
}

// 49 is the length of the Unknown body above, {"error_id":0,"message":"unknown error occurred"}:
// 24 characters up to the colon after "message", 24 for the quoted message, and the closing brace.
TEST(RequestError, UnknownBodyIsExactly49Characters) {
  EXPECT_EQ(into_response(RequestError::Unknown).body.size(), 49u);
}

TEST(ErrorResponse, EscapesItsMessage) {
  // The id is passed through as given, and to_json escapes the quotes and the line feed rather
  // than writing them raw.
  ErrorResponse r{3, "a \"quoted\"\nline"};
  EXPECT_EQ(r.to_json(), R"({"error_id":3,"message":"a \"quoted\"\nline"})");
}

}  // namespace
}  // namespace zodazive_zu::web_api
