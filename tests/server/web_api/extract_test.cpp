/*
 * Tests the request extractors. parse_form splits a query into ordered, percent-decoded name-value
 * pairs, and parse_unsigned reads a decimal number up to a given maximum. extract_query and
 * extract_json build a model from a request's query string or JSON body. Query failures must match
 * an exact text with status 400. JSON failures answer 415 for a missing or non-JSON Content-Type,
 * 400 when the body is not valid JSON, and 422 when it is valid but has the wrong shape. Each
 * rejection becomes a plain-text response carrying that text.
 */
#include <gtest/gtest.h>

#include "src/server/web_api/extract.hpp"
#include "src/server/web_api/models.hpp"

namespace zodazive_zu::web_api {
namespace {

using namespace models;

// Pairs keep their query order. Empty segments such as the one in a=1&&b= are dropped, and a
// segment without '=' gets an empty value. Only the first '=' splits, so k=a=b keeps a=b as its
// value.
TEST(FormDecoding, SplitsDecodesAndRepairs) {
  struct Case {
    std::string query;
    std::vector<std::pair<std::string, std::string>> pairs;
  };
  // '+' becomes a blank in the raw text before percent-decoding, so %2B still yields a literal
  // plus. Names are decoded like values. A '%' without two hex digits after it stays as written.
  // Decoded bytes that are not valid UTF-8, like the lone %FF, are replaced by the bytes shown,
  // and the x after them is kept.
  const Case cases[] = {
      {"", {}},
      {"a=1&b=2", {{"a", "1"}, {"b", "2"}}},
      {"a=1&&b=", {{"a", "1"}, {"b", ""}}},
      {"flag", {{"flag", ""}}},
      {"k=a=b", {{"k", "a=b"}}},
      {"name=my+run%20one", {{"name", "my run one"}}},
      {"%6Eame=x%2By", {{"name", "x+y"}}},
      {"bad=100%&pct=%zz", {{"bad", "100%"}, {"pct", "%zz"}}},
      {"u=%C3%A9", {{"u", "\xC3\xA9"}}},
      {"u=%FFx", {{"u", "\xEF\xBF\xBDx"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.query);
    EXPECT_EQ(extract::parse_form(c.query), c.pairs);
  }
}

// Only decimal digits are accepted, with an optional leading '+' and leading zeros. A '-', a blank
// or a decimal point is an invalid digit, and so is a lone '+', which is not reported as empty.
// With max 255, 256 is too large; with UINT32_MAX, 4294967296 is one past the limit.
TEST(NumberParsing, AcceptsDecimalWithinWidthAndNamesTheFailure) {
  struct Case {
    std::string text;
    std::uint64_t max;
    std::expected<std::uint64_t, std::string> result;
  };
  // These texts are compared verbatim because the query extractor passes them on inside its
  // rejection text, as the QueryRejections cases show.
  const std::string empty = "cannot parse integer from empty string";
  const std::string digit = "invalid digit found in string";
  const std::string large = "number too large to fit in target type";
  // In 99999999999999999999x the digits exceed UINT64_MAX before the x is reached, and the
  // overflow is the failure reported, not the bad digit.
  const Case cases[] = {
      {"0", 255, 0},
      {"+7", 255, 7},
      {"255", 255, 255},
      {"007", 255, 7},
      {"256", 255, std::unexpected(large)},
      {"", 255, std::unexpected(empty)},
      {"+", 255, std::unexpected(digit)},
      {"-1", 255, std::unexpected(digit)},
      {" 1", 255, std::unexpected(digit)},
      {"1.0", 255, std::unexpected(digit)},
      {"18446744073709551615", UINT64_MAX, UINT64_MAX},
      {"18446744073709551616", UINT64_MAX, std::unexpected(large)},
      {"99999999999999999999x", UINT64_MAX, std::unexpected(large)},
      {"4294967296", UINT32_MAX, std::unexpected(large)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(extract::parse_unsigned(c.text, c.max), c.result);
  }
}

HttpRequest request_to(std::string target) {
  HttpRequest r;
  r.target = std::move(target);
  return r;
}

// Returns "accepted" on success, so a query that should fail shows up as a text mismatch in the
// table. Every rejection must carry status 400.
template <class Model>
std::string rejection_text(std::string target) {
  auto r = extract_query<Model>(request_to(std::move(target)));
  if (r) return "accepted";
  EXPECT_EQ(r.error().status, 400u);
  return r.error().text;
}

// The table is built before the loop, so each extraction and its 400 check in rejection_text run
// while the array is initialised. The loop only compares texts.
TEST(QueryRejections, AnswerWithTheDecoderText) {
  const std::string prefix = "Failed to deserialize query string: ";
  struct Case {
    std::string name;
    std::string text;
    std::string expected;
  };
  // A target without '?' behaves like an empty query, and board is reported missing before
  // receiver. Failures follow pair order: in index=q&index=1 the first pair's bad digit is met
  // before the repeat. A bare len has an empty value, which is rejected as empty. In
  // timeout_ms=+20 the '+' becomes a blank, and a leading blank is an invalid digit.
  const Case cases[] = {
      {"no query string", rejection_text<UdpConnectionAddress>("/connection/udp"),
       prefix + "missing field `board`"},
      {"board missing", rejection_text<UdpConnectionAddress>("/c?receiver=1.2.3.4:5"),
       prefix + "missing field `board`"},
      {"receiver missing", rejection_text<UdpConnectionAddress>("/c?board=1.2.3.4:5"),
       prefix + "missing field `receiver`"},
      {"repeated name", rejection_text<AcquisitionName>("/acq?name=x&name=y"),
       prefix + "duplicate field `name`"},
      {"repeated optional", rejection_text<SerialConfiguration>("/c?baud_rate=1&baud_rate=2"),
       prefix + "duplicate field `baud_rate`"},
      {"repeated wins over missing", rejection_text<EventLocator>("/e?acquisition=a&acquisition=b"),
       prefix + "duplicate field `acquisition`"},
      {"bare switch", rejection_text<AcquisitionShowParams>("/acq/show?name=a&len"),
       prefix + "cannot parse integer from empty string"},
      {"bad index", rejection_text<EventLocator>("/e?acquisition=a&index=x1"),
       prefix + "invalid digit found in string"},
      {"rts_cts of 256", rejection_text<SerialConfiguration>("/c?rts_cts=256"),
       prefix + "number too large to fit in target type"},
      {"baud rate beyond 32 bits", rejection_text<D2xxConfiguration>("/c?baud_rate=4294967296"),
       prefix + "number too large to fit in target type"},
      {"timeouts", rejection_text<D2xxConfiguration>("/c?timeouts=5"),
       prefix + "invalid type: string \"5\", expected struct D2xxTimeouts"},
      {"empty timeouts", rejection_text<D3xxConfiguration>("/c?timeouts"),
       prefix + "invalid type: string \"\", expected struct D2xxTimeouts"},
      {"first failure in pair order", rejection_text<EventLocator>("/e?index=q&index=1"),
       prefix + "invalid digit found in string"},
      {"data format missing answers", rejection_text<DataFormatConfig>("/s?model=m&events=fa"),
       prefix + "missing field `answers`"},
      {"move missing dest", rejection_text<AcquisitionMoveRequest>("/m?source_name=a"),
       prefix + "missing field `dest_name`"},
      {"plus is a blank in a query", rejection_text<SerialConfiguration>("/c?timeout_ms=+20"),
       prefix + "invalid digit found in string"},
      {"misc type missing", rejection_text<MiscDataLocator>("/m?acquisition=a"),
       prefix + "missing field `type`"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.text, c.expected);
  }
}

// into_response keeps the 400 status, sets a plain-text UTF-8 type and puts the rejection text in
// the body unchanged.
TEST(QueryRejections, AnswerIsPlainText) {
  auto r = extract_query<AcquisitionName>(request_to("/acq"));
  ASSERT_FALSE(r);
  HttpResponse response = r.error().into_response();
  EXPECT_EQ(response.status, 400u);
  EXPECT_EQ(response.content_type, "text/plain; charset=utf-8");
  EXPECT_EQ(response.body, "Failed to deserialize query string: missing field `name`");
}

// A switch given as 1 is on. Given as 0 it is off, though the field still holds 0. An absent
// switch is off.
TEST(QueryModels, DecodeAcceptedQueries) {
  {
    auto q = extract_query<AcquisitionShowParams>(
        request_to("/acq/show?name=a&len=1&metadata=0&verbose=1"));
    ASSERT_TRUE(q);
    EXPECT_EQ(q->name, "a");
    EXPECT_TRUE(switch_on(q->len));
    EXPECT_FALSE(switch_on(q->metadata));
    EXPECT_FALSE(switch_on(q->path));
    EXPECT_EQ(q->metadata, std::optional<std::uint64_t>(0));
  }
  {
    // port= gives a present empty string, not an absent field. %2B20 decodes to +20, which
    // parse_unsigned accepts as 20, unlike the bare +20 that the rejection table refuses.
    auto q = extract_query<SerialConfiguration>(request_to("/c?port=&rts_cts=1&timeout_ms=%2B20"));
    ASSERT_TRUE(q);
    EXPECT_EQ(q->port, std::optional<std::string>(""));
    EXPECT_EQ(q->rts_cts, std::optional<std::uint8_t>(1));
    EXPECT_EQ(q->timeout_ms, std::optional<std::uint64_t>(20));
    EXPECT_FALSE(q->baud_rate);
  }
  {
    // read_timeout_ms does not fill the timeouts struct, and %20 in a value decodes to a blank.
    auto q =
        extract_query<D2xxConfiguration>(request_to("/c?read_timeout_ms=5&serial_number=FT%20X"));
    ASSERT_TRUE(q);
    EXPECT_FALSE(q->timeouts);
    EXPECT_EQ(q->serial_number, std::optional<std::string>("FT X"));
  }
  {
    // A target with no query string at all is accepted for this model, and name stays empty.
    auto q = extract_query<OutputAcquisition>(request_to("/acq/output"));
    ASSERT_TRUE(q);
    EXPECT_FALSE(q->name);
  }
  {
    auto q = extract_query<MiscDataLocator>(request_to("/m?type=pedestals&acquisition=r%2F1"));
    ASSERT_TRUE(q);
    EXPECT_EQ(q->type, "pedestals");
    EXPECT_EQ(q->acquisition, "r/1");
  }
  {
    auto q = extract_query<AcquisitionShowAllParams>(
        request_to("/acq/show-all?total_size=3&name=ignored"));
    ASSERT_TRUE(q);
    EXPECT_TRUE(switch_on(q->total_size));
  }
}

// Builds a PUT to /board/raw. Passing std::nullopt leaves the Content-Type header out entirely,
// which the 415 case without a content type relies on.
HttpRequest json_request(std::string body,
                         std::optional<std::string> content_type = "application/json") {
  HttpRequest r;
  r.method = Method::Put;
  r.target = "/board/raw";
  if (content_type) r.headers.emplace_back("Content-Type", *content_type);
  r.body = std::move(body);
  return r;
}

// Unknown keys are skipped whatever their value, even when repeated. An array holding the field
// values in order decodes like the object. Blanks around tokens, media-type parameters, a +json
// suffix and an upper-case type are accepted.
TEST(JsonBodies, AcceptedShapes) {
  struct Case {
    std::string name;
    std::string body;
    std::string content_type;
    std::vector<std::string> packages;
  };
  const Case cases[] = {
      {"object", R"({"packages":["ad01","FF"]})", "application/json", {"ad01", "FF"}},
      {"extra key", R"({"other":[1,{"x":null}],"packages":[]})", "application/json", {}},
      {"repeated unknown key", R"({"x":1,"x":2,"packages":["00"]})", "application/json", {"00"}},
      {"array of the field values", R"([["ab"]])", "application/json", {"ab"}},
      {"charset parameter",
       " { \"packages\" : [ \"0a\" ] } \n",
       "application/json; charset=utf-8",
       {"0a"}},
      {"json suffix", R"({"packages":[]})", "application/vnd.board+json", {}},
      {"upper-case type", R"({"packages":[]})", "Application/JSON", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = extract_json<DataPackages>(json_request(c.body, c.content_type));
    ASSERT_TRUE(r) << r.error().text;
    EXPECT_EQ(r->packages, c.packages);
  }
}

// In a 422 text, a path such as packages[1] comes before the reason. text/json is refused with 415
// even though its subtype is json.
TEST(JsonBodies, RejectionsCarryStatusAndText) {
  const std::string data = "Failed to deserialize the JSON body into the target type: ";
  const std::string syntax = "Failed to parse the request body as JSON: ";
  const std::string media = "Expected request with `Content-Type: application/json`";
  struct Case {
    std::string name;
    std::string body;
    std::optional<std::string> content_type;
    unsigned status;
    std::string text;  // exact, or a prefix when `prefix_only`
    bool prefix_only = false;
  };
  // [[],[]] is reported as trailing characters with status 400, not as a length error with 422.
  // 200 nested brackets hit the reader's recursion limit.
  const Case cases[] = {
      {"no content type", R"({"packages":[]})", std::nullopt, 415, media},
      {"text content type", R"({"packages":[]})", "text/plain", 415, media},
      {"json as text subtype", R"({"packages":[]})", "text/json", 415, media},
      {"bare array of packages", R"(["ab"])", "application/json", 422,
       data + "[0]: invalid type: string \"ab\", expected a sequence"},
      {"missing field", R"({"package":[]})", "application/json", 422,
       data + "missing field `packages`"},
      {"repeated field", R"({"packages":[],"packages":["00"]})", "application/json", 422,
       data + "duplicate field `packages`"},
      {"number in list", R"({"packages":["00",5]})", "application/json", 422,
       data + "packages[1]: invalid type: integer `5`, expected a string"},
      {"negative number", R"({"packages":[-5]})", "application/json", 422,
       data + "packages[0]: invalid type: integer `-5`, expected a string"},
      {"float", R"({"packages":[2.0]})", "application/json", 422,
       data + "packages[0]: invalid type: floating point `2.0`, expected a string"},
      {"null list", R"({"packages":null})", "application/json", 422,
       data + "packages: invalid type: null, expected a sequence"},
      {"map in list", R"({"packages":[{}]})", "application/json", 422,
       data + "packages[0]: invalid type: map, expected a string"},
      {"string body", R"("ab")", "application/json", 422,
       data + "invalid type: string \"ab\", expected struct DataPackages"},
      {"boolean body", "true", "application/json", 422,
       data + "invalid type: boolean `true`, expected struct DataPackages"},
      {"empty array", "[]", "application/json", 422,
       data + "invalid length 0, expected struct DataPackages with 1 element"},
      {"too many elements", R"([[],[]])", "application/json", 400, syntax + "trailing characters"},
      {"empty body", "", "application/json", 400, syntax, true},
      {"truncated", R"({"packages":["ab")", "application/json", 400, syntax, true},
      {"two values", R"({"packages":[]} {})", "application/json", 400, syntax, true},
      {"single quotes", R"({'packages':[]})", "application/json", 400, syntax, true},
      {"deep nesting", std::string(200, '[') + std::string(200, ']'), "application/json", 400,
       syntax + "recursion limit exceeded"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = extract_json<DataPackages>(json_request(c.body, c.content_type));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().status, c.status);
    // The text must start with the prefix and be longer than it, so a rejection that lacks the
    // reader's own description fails.
    if (c.prefix_only) {
      EXPECT_TRUE(r.error().text.starts_with(c.text)) << r.error().text;
      EXPECT_GT(r.error().text.size(), c.text.size()) << "the reader's description is missing";
    } else {
      EXPECT_EQ(r.error().text, c.text);
    }
    // Every rejection, whatever its status, is answered as plain text.
    EXPECT_EQ(r.error().into_response().content_type, "text/plain; charset=utf-8");
  }
}

// The error names the struct being read, and a nested mismatch is prefixed with the field name.
// The newline inside the string survives decoding.
TEST(JsonBodies, AcquisitionMetadataNamesItsStruct) {
  auto ok = extract_json<AcquisitionMetadata>(json_request(R"({"metadata":"params: {}\n"})"));
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->metadata, "params: {}\n");
  auto bad = extract_json<AcquisitionMetadata>(json_request("7"));
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().text,
            "Failed to deserialize the JSON body into the target type: invalid type: integer `7`, "
            "expected struct AcquisitionMetadata");
  auto wrong = extract_json<AcquisitionMetadata>(json_request(R"({"metadata":["x"]})"));
  ASSERT_FALSE(wrong);
  EXPECT_EQ(wrong.error().text,
            "Failed to deserialize the JSON body into the target type: metadata: invalid type: "
            "sequence, expected a string");
}

// Each element is 10 characters, plus a comma after the first. 200000 of them come to 2199999
// characters, and the 15 framing characters bring the body to 2200014 bytes, above the 2097152
// that 2u << 20 gives.
TEST(JsonBodies, ReadsLargeBodies) {
  std::string body = R"({"packages":[)";
  for (int i = 0; i < 200000; ++i) body += (i ? ",\"" : "\"") + std::string("deadbeef") + "\"";
  body += "]}";
  ASSERT_GT(body.size(), 2u << 20);
  auto r = extract_json<DataPackages>(json_request(body));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->packages.size(), 200000u);
}

}  // namespace
}  // namespace zodazive_zu::web_api
