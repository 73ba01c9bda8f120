/*
 * Checks the OpenAPI document that ApiDoc::openapi builds and the router from ui() that serves it
 * with the Swagger UI page. doc() builds the document once, and most tests compare key order,
 * dumped JSON text or both against fixed expectations, so a change in the order members are
 * written breaks them. The operations test walks every row of api_route_tables(). From each row's
 * inputs and doc it derives the keys, parameters, request body and responses that must appear,
 * then checks that the document holds nothing beyond those rows. The UI test sends requests
 * through Router::handle, each on its own io_context.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include "src/base/version.hpp"
#include "src/server/web_api/api.hpp"
#include "src/server/web_api/api_models.hpp"
#include "src/server/web_api/route_table.hpp"
#include "src/server/web_api/routes.hpp"

namespace zodazive_zu::web_api::api {
namespace {

// Builds the document on the first call and returns that same instance afterwards; the
// function-local static is initialised once, so every test reads one shared build.
const Json& doc() {
  static const Json d = ApiDoc::openapi();
  return d;
}

// Lists an object's member names in the order its iterator yields them, so comparing the result
// with a Strings literal checks both which keys exist and the order they come in.
std::vector<std::string> keys(const Json& object) {
  std::vector<std::string> out;
  for (auto it = object.begin(); it != object.end(); ++it) out.push_back(it.key());
  return out;
}

using Strings = std::vector<std::string>;

// The top-level and info keys must appear in exactly these orders; info.version is compared with
// the build's version constant rather than a fixed number, so the test follows it.
TEST(ApiDoc, TopLevelAndInfo) {
  EXPECT_EQ(keys(doc()),
            (Strings{"openapi", "info", "servers", "security", "paths", "components"}));
  // Requests go to the server that serves the document; no authentication.
  EXPECT_EQ(doc()["servers"].dump(),
            R"([{"url":"/","description":"The server that serves this document"}])");
  EXPECT_EQ(doc()["security"].dump(), "[]");
  EXPECT_EQ(doc()["openapi"], "3.0.3");
  const Json& info = doc()["info"];
  EXPECT_EQ(keys(info), (Strings{"title", "description", "contact", "license", "version"}));
  EXPECT_EQ(info["title"], "zodazive_zu");
  EXPECT_EQ(info["version"], zz::base::kVersion);
  EXPECT_EQ(keys(info["contact"]), (Strings{"name", "email"}));
  // Comparing the dump shows the license holds only a name member, and that name is empty.
  EXPECT_EQ(info["license"].dump(), R"({"name":""})");
  EXPECT_EQ(keys(doc()["components"]), (Strings{"schemas"}));
}

// The document's operations are the rows of the route tables, which the
// router serves: each row appears under its path and method with its
// operation id, its area's tag, its texts, its responses and what its handler
// takes from the request, and the document holds no other operation.
TEST(ApiDoc, OperationsAreTheRouteTableRows) {
  const Json& paths = doc()["paths"];
  // Collects every path and method key pair the route tables define, to compare at the end with
  // the pairs the document actually holds.
  std::set<std::pair<std::string, std::string>> rows;  // path, method key
  std::set<std::string_view> ids;
  // Each table must contribute at least one row; the table's tag labels the failure.
  for (const RouteTable* table : api_route_tables()) {
    EXPECT_FALSE(table->routes.empty()) << table->tag;
    for (const ApiRoute& route : table->routes) {
      const std::string path(route.path);
      // The key is the method's name under a path item, the same names the order check below looks
      // up among get, post, put and delete.
      const std::string key = operation_key(route.method);
      SCOPED_TRACE(key + " " + path);
      // A second row with the same path and method fails here; a reused operation id fails on the
      // next line.
      EXPECT_TRUE(rows.emplace(path, key).second) << "two rows serve it";
      EXPECT_TRUE(ids.insert(route.doc.operation_id).second) << "operation id taken";
      // ASSERT ends the whole test at the first missing operation, because indexing
      // paths[path][key] below would otherwise read members that are not there.
      ASSERT_TRUE(paths.contains(path) && paths[path].contains(key));
      const Json& op = paths[path][key];

      // Expected keys follow the document's order: parameters only when the row has a parameter
      // description, requestBody when it takes a JSON model or raw bytes, and responses always
      // last. E.g. a row with parameters and a JSON body expects tags, summary, description,
      // operationId, parameters, requestBody, responses.
      Strings expected_keys = {"tags", "summary", "description", "operationId"};
      if (route.inputs.parameters != nullptr) expected_keys.push_back("parameters");
      if (!route.inputs.json_body.empty() || route.inputs.raw_body)
        expected_keys.push_back("requestBody");
      expected_keys.push_back("responses");
      EXPECT_EQ(keys(op), expected_keys);
      // Each operation carries exactly one tag, that of the table its row came from.
      EXPECT_EQ(op["tags"], Json::array({std::string(table->tag)}));
      EXPECT_EQ(op["operationId"], route.doc.operation_id);
      EXPECT_EQ(op["summary"], route.doc.summary);
      EXPECT_EQ(op["description"], route.doc.description);

      // Query parameters only; an optional one's schema is nullable, a
      // required one's is not.
      std::set<std::string> names;
      // value() yields an empty array when the operation has no parameters, so the loop then
      // checks nothing; a repeated parameter name within one operation fails the insert.
      for (const auto& p : op.value("parameters", Json::array())) {
        EXPECT_EQ(keys(p), (Strings{"name", "in", "description", "required", "schema"}));
        EXPECT_EQ(p["in"], "query");
        EXPECT_TRUE(names.insert(p["name"].get<std::string>()).second) << p.dump();
        // nullable counts as false when absent, so a required parameter must omit it or set it
        // false, and an optional one must set it true.
        EXPECT_EQ(p["schema"].value("nullable", false), !p["required"].get<bool>()) << p.dump();
      }

      // Every request body carries an example.
      EXPECT_FALSE(route.doc.body_example.empty() && op.contains("requestBody"));
      // A JSON body names its component schema, always counts as required, and carries the example
      // passed through parse and dump, so whitespace in the row's example text does not affect the
      // comparison.
      if (!route.inputs.json_body.empty()) {
        EXPECT_EQ(op["requestBody"].dump(),
                  R"({"content":{"application/json":{"schema":{"$ref":"#/components/schemas/)" +
                      std::string(route.inputs.json_body) + R"("},"example":)" +
                      Json::parse(route.doc.body_example).dump() + R"(}},"required":true})");
      } else if (route.inputs.raw_body) {
        // A raw body must have its own description; its example is written verbatim as a string
        // under the binary schema.
        EXPECT_FALSE(route.doc.body_description.empty());
        EXPECT_EQ(
            op["requestBody"].dump(),
            R"({"description":")" + std::string(route.doc.body_description) +
                R"(","content":{"application/octet-stream":{"schema":{"type":"string","format":"binary"},"example":")" +
                std::string(route.doc.body_example) + R"("}},"required":true})");
      }

      // The statuses: the row's, each error's and the framework's rejections
      // of what the handler decodes, written by status. The bodies: the row's
      // component or its 200 body, the ErrorResponse of an error, the plain
      // text of a rejection.
      std::map<std::string, std::set<std::string>> expected;  // status -> content
      // Each status in the row's responses may appear only once; one with a json_ref adds that
      // schema reference as content, one without adds the status with an empty content set.
      for (const Response& r : route.doc.responses) {
        EXPECT_FALSE(expected.contains(r.status)) << r.status;
        auto& content = expected[r.status];
        if (r.json_ref) content.insert("application/json " + schema_ref(*r.json_ref).dump());
      }
      // Every row must document a 200; ok_body then adds the null-only JSON schema or the binary
      // body to that status.
      ASSERT_TRUE(expected.contains("200"));
      if (route.doc.ok_body == OkBody::JsonNull)
        expected["200"].insert(
            R"(application/json {"type":"object","nullable":true,"enum":[null]})");
      if (route.doc.ok_body == OkBody::Bytes)
        expected["200"].insert(R"(application/octet-stream {"type":"string","format":"binary"})");
      // Each error adds the ErrorResponse reference under the status that status(e) maps it to,
      // merging with any entry the row already gave there; e.g. RequestError::Timeout maps to 408.
      for (RequestError e : route.doc.errors)
        expected[std::to_string(status(e))].insert(
            R"(application/json {"$ref":"#/components/schemas/ErrorResponse"})");
      const std::string rejected = R"(text/plain {"$ref":"#/components/schemas/Rejection"})";
      // Decoded query parameters can be rejected with 400, and a decoded JSON body with 400, 415
      // or 422, all as plain text; the sets merge duplicates, so a row with both inputs gets one
      // Rejection entry under 400.
      if (route.inputs.parameters != nullptr) expected["400"].insert(rejected);
      if (!route.inputs.json_body.empty())
        for (const char* s : {"400", "415", "422"}) expected[s].insert(rejected);

      // Rebuilds the same status-to-content map from the document; a response without content maps
      // to an empty set, which matches a status the row named without a json_ref.
      std::map<std::string, std::set<std::string>> documented;
      Strings statuses;
      for (const auto& [status, r] : op["responses"].items()) {
        statuses.push_back(status);
        EXPECT_FALSE(r["description"].get<std::string>().empty()) << status;
        auto& content = documented[status];
        if (!r.contains("content")) continue;
        for (const auto& [type, media] : r["content"].items()) {
          // Response media types hold a schema and no other member, such as an example.
          EXPECT_EQ(keys(media), Strings{"schema"});
          content.insert(type + " " + media["schema"].dump());
        }
      }
      EXPECT_EQ(documented, expected);
      // Statuses must be written in ascending string order; for three-digit codes this equals
      // numeric order.
      EXPECT_TRUE(std::is_sorted(statuses.begin(), statuses.end()));
      // The row's texts are kept as they are.
      for (const Response& r : route.doc.responses)
        EXPECT_EQ(op["responses"][r.status]["description"], r.description) << r.status;
    }
  }
  // Keeps the comparisons below from passing vacuously when every table is empty.
  ASSERT_FALSE(rows.empty());

  // Nothing else: paths written sorted, the operations of a path in the order
  // get, post, put, delete.
  std::set<std::pair<std::string, std::string>> documented;
  Strings path_keys = keys(paths);
  // Path keys must come out sorted, as the comment above requires.
  EXPECT_TRUE(std::is_sorted(path_keys.begin(), path_keys.end()));
  const Strings order = {"get", "post", "put", "delete"};
  for (const auto& [path, item] : paths.items()) {
    // last holds the order index of the previous method under this path. A key outside the list
    // gets at == 4 and fails, and a method listed earlier than its predecessor fails too, e.g. put
    // (2) after delete (3).
    std::size_t last = 0;
    for (const auto& [key, op] : item.items()) {
      documented.emplace(path, key);
      const auto at =
          static_cast<std::size_t>(std::find(order.begin(), order.end(), key) - order.begin());
      EXPECT_TRUE(at < order.size() && at >= last) << key << " " << path;
      last = at;
    }
  }
  // The document's path and method pairs must equal the rows exactly, so an operation that no row
  // defines fails here.
  EXPECT_EQ(documented, rows);
}

// Pins the full JSON of a few operations, plus selected texts, so a wording change in a row's docs
// shows up here.
TEST(ApiDoc, OperationTextsAreExact) {
  const Json& paths = doc()["paths"];
  struct Case {
    std::string path, method, json;
  };
  const std::vector<Case> cases = {
      {"/connection/udp", "put",
       R"({"tags":["connection"],"summary":"Connect to a board over UDP.","description":"Connect to a board over UDP.\n\nThis will disconnect any open connection before attempting to connect.","operationId":"connect_udp","parameters":[{"name":"board","in":"query","description":"Socket address which the board receives data on.\n\nMust be formatted as `\"{HOST}:{PORT}\"`.","required":true,"schema":{"type":"string"}},{"name":"receiver","in":"query","description":"Socket address which the board sends data to.\n\nMust be formatted as `\"{HOST}:{PORT}\"`.","required":true,"schema":{"type":"string"}}],"responses":{"200":{"description":"Successfully connected","content":{"application/json":{"schema":{"type":"object","nullable":true,"enum":[null]}}}},"400":{"description":"Connection could not be established due to invalid addresses","content":{"application/json":{"schema":{"$ref":"#/components/schemas/ErrorResponse"}},"text/plain":{"schema":{"$ref":"#/components/schemas/Rejection"}}}},"408":{"description":"Timed out while waiting for a response","content":{"application/json":{"schema":{"$ref":"#/components/schemas/ErrorResponse"}}}}}})"},
      {"/server/shutdown", "put",
       R"({"tags":["config"],"summary":"Shut down the server.","description":"Shut down the server.","operationId":"shutdown","responses":{"200":{"description":"The workers were stopped; the answer has an empty body"}}})"},
      {"/acq/output", "get",
       R"({"tags":["acquisition"],"summary":"Get the output acquisition.","description":"Get the output acquisition.\n\nGets the name of the acquisition currently used for data output.","operationId":"get_output","responses":{"200":{"description":"Always","content":{"application/json":{"schema":{"$ref":"#/components/schemas/OutputAcquisition"}}}},"408":{"description":"Timed out while waiting for a response","content":{"application/json":{"schema":{"$ref":"#/components/schemas/ErrorResponse"}}}}}})"},
      {"/acq/move", "put",
       R"({"tags":["acquisition"],"summary":"Move acquisition from one place to another.","description":"Move acquisition from one place to another.\n\nCurrently this only works for renaming within the root directory","operationId":"move_acquisition","parameters":[{"name":"source_name","in":"query","description":"Name of the source acquisition","required":true,"schema":{"type":"string"}},{"name":"dest_name","in":"query","description":"Name of the destination acquisition","required":true,"schema":{"type":"string"}}],"responses":{"200":{"description":"Successfully moved acquisition","content":{"application/json":{"schema":{"type":"object","nullable":true,"enum":[null]}}}},"400":{"description":"No acquisition with the given name or invalid destination name","content":{"application/json":{"schema":{"$ref":"#/components/schemas/ErrorResponse"}},"text/plain":{"schema":{"$ref":"#/components/schemas/Rejection"}}}},"500":{"description":"Server failed to move the acquisition for an unknown reason","content":{"application/json":{"schema":{"$ref":"#/components/schemas/ErrorResponse"}}}}}})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method + " " + c.path);
    // Comparing dumped text makes key order and string escaping count, not just the values.
    EXPECT_EQ(paths[c.path][c.method].dump(), c.json);
  }

  // Texts with their exact line feeds and quotes.
  const Json& d2xx = paths["/connection/d2xx"]["put"];
  const Json& d3xx = paths["/connection/d3xx"]["put"];
  EXPECT_EQ(d2xx["description"],
            "Connect to a board through D2XX.\n\nThis method can also be used to configure an open "
            "connection, as "
            "long\nas the \"serial_number\" field is not provided.\n\nIf connecting, this method "
            "will disconnect any "
            "open connection before\nattempting to connect.\n");
  EXPECT_EQ(d3xx["summary"], "Connect to a board through D3XX.");
  // The D3XX text must not carry over the D2XX wording, while its responses must equal the D2XX
  // ones exactly.
  EXPECT_EQ(d3xx["description"].get<std::string>().find("D2XX"), std::string::npos);
  EXPECT_EQ(d3xx["responses"], d2xx["responses"]);
  EXPECT_EQ(paths["/server/data-format"]["put"]["summary"],
            "Set the stop words that cut events and answers from the data stream.");
  EXPECT_NE(paths["/board/raw"]["get"]["description"].get<std::string>().find(
                "Browsers cannot\nsend a body with GET"),
            std::string::npos);
  EXPECT_EQ(paths["/board/raw"]["get"]["summary"], "Read register(s) on the board");
  const std::string serial_description = paths["/connection/serial"]["put"]["description"];
  // The serial description keeps its trailing line feed rather than being trimmed.
  EXPECT_EQ(serial_description.back(), '\n');
  EXPECT_EQ(paths["/acq/misc-data"]["get"]["summary"], "Get misc data from an acquisition");

  // Statuses the row gives no text for are described by what leads to them.
  const Json& write = paths["/board/raw"]["put"]["responses"];
  // These statuses get texts from what leads to them rather than from the row: the three
  // rejections of a JSON body, a 409 no-connection error, a 412 and a 500.
  EXPECT_EQ(write["400"]["description"], "Invalid arguments; the body is not JSON");
  EXPECT_EQ(write["415"]["description"],
            "The body is not declared as JSON (`Content-Type: application/json`)");
  EXPECT_EQ(write["422"]["description"], "The JSON body does not fit the model");
  EXPECT_EQ(write["409"]["description"], "No board connection");
  EXPECT_EQ(paths["/connection/clear"]["put"]["responses"]["412"]["description"],
            "Workers were not started");
  EXPECT_EQ(paths["/acq/show"]["get"]["responses"]["500"]["description"], "Unknown error occurred");

  // Parameters of the serial and FTDI operations.
  EXPECT_EQ(
      paths["/connection/d2xx"]["put"]["parameters"][3].dump(),
      R"({"name":"timeouts","in":"query","description":"Timeout for I/O operations. If provided, this will adjust the timeout.","required":false,"schema":{"type":"object","allOf":[{"$ref":"#/components/schemas/D2xxTimeouts"}],"nullable":true}})");
  // Parameters keep the row's declared order, so indices pick fixed fields; index 1 has the int32
  // format and index 3 has none, and both are nullable and non-negative.
  EXPECT_EQ(paths["/connection/serial"]["put"]["parameters"][1]["schema"].dump(),
            R"({"type":"integer","format":"int32","minimum":0.0,"nullable":true})");
  EXPECT_EQ(paths["/connection/serial"]["put"]["parameters"][3]["schema"].dump(),
            R"({"type":"integer","minimum":0.0,"nullable":true})");
  const std::string rts = paths["/connection/serial"]["put"]["parameters"][2]["description"];
  EXPECT_TRUE(rts.starts_with(
      "Whether RTS/CTS flow control is enabled. If provided, this will enable/disable\n"
      "RTS/CTS flow control.\n\n"))
      << rts;
  // Searches for a second blank-line break after the first; npos means the text after the first
  // paragraph contains no further break.
  EXPECT_EQ(rts.find("\n\n", rts.find("\n\n") + 2), std::string::npos)
      << "one further paragraph only";
}

// Component names must come out in byte order, which places the lowercase system.SystemInfo last.
TEST(ApiDoc, ComponentSchemas) {
  const Json& schemas = doc()["components"]["schemas"];
  EXPECT_EQ(keys(schemas), (Strings{"AcquisitionDetails",  "AcquisitionList",
                                    "AcquisitionMetadata", "AllAcquisitionDetails",
                                    "ConnectionInfo",      "ConnectionInfoResponse",
                                    "D2xxConfiguration",   "D2xxConnectionInfo",
                                    "D2xxTimeouts",        "D3xxConfiguration",
                                    "D3xxConnectionInfo",  "DataPackages",
                                    "DeviceList",          "DeviceListEntry",
                                    "ErrorResponse",       "OutputAcquisition",
                                    "Rejection",           "SerialConnectionInfo",
                                    "SystemInfo",          "UdpConnectionInfo",
                                    "system.SystemInfo"}));

  struct Case {
    std::string name, json;
  };
  // These schemas are compared as whole dumped text, so their key order, minimum values written as
  // floats and descriptions are all fixed.
  const std::vector<Case> exact =
      {
          {"D2xxTimeouts",
           R"({"type":"object","description":"Schema/parameter model for timeouts for a D2XX connection.","required":["read_timeout_ms","write_timeout_ms"],"properties":{"read_timeout_ms":{"type":"integer","description":"The read timeout in milliseconds.","minimum":0.0},"write_timeout_ms":{"type":"integer","description":"The write timeout in milliseconds.","minimum":0.0}}})"},
          {"AllAcquisitionDetails",
           R"({"allOf":[{"type":"object","additionalProperties":{"$ref":"#/components/schemas/AcquisitionDetails"}},{"type":"object"}],"description":"Schema for information about all acquisitions."})"},
          {"AcquisitionDetails",
           R"({"type":"object","description":"Schema for information regarding an acquisition.","properties":{"chunk_count":{"type":"integer","minimum":0.0,"nullable":true},"len":{"type":"integer","minimum":0.0,"nullable":true},"metadata":{"type":"string","nullable":true},"path":{"type":"string","nullable":true},"total_size":{"type":"integer","minimum":0.0,"nullable":true}}})"},
          {"DataPackages",
           R"({"type":"object","description":"Schema for hex-encoded data packages.\n\nCan be used for commands, answers, and events.","required":["packages"],"properties":{"packages":{"type":"array","items":{"type":"string"},"description":"Hex-encoded data packages"}}})"},
          {"ErrorResponse",
           R"({"type":"object","description":"The body of a request that a handler could not carry out: the number of the error's kind and its fixed message.","required":["error_id","message"],"properties":{"error_id":{"type":"integer","description":"The error's kind, from 0 to 13; its number never changes.","minimum":0.0,"maximum":13.0},"message":{"type":"string","description":"The kind's message, for example \"there is no connection\"."}}})"},
          {"Rejection",
           R"({"type":"string","description":"Why the query string or the body could not be decoded, as plain text; no handler ran. For example \"Failed to deserialize query string: missing field `name`\"."})"},
          {"ConnectionInfo", R"({"oneOf":[{"$ref":"#/components/schemas/UdpConnectionInfo"},{"$ref":"#/components/schemas/SerialConnectionInfo"},{"$ref":"#/components/schemas/D2xxConnectionInfo"},{"$ref":"#/components/schemas/D3xxConnectionInfo"}],"description":"Wrapper enum containing information about a connection."})"},
          {"SystemInfo",
           R"({"type":"object","description":"Struct holding debug information about the server.","required":["system","disk_usage","working_dir"],"properties":{"disk_usage":{"type":"integer","description":"The total disk usage in bytes.\n\nThis is the sum of the size of all acquisitions","minimum":0.0},"system":{"$ref":"#/components/schemas/system.SystemInfo"},"working_dir":{"type":"string","description":"The working directory of the server."}}})"},
      };
  for (const auto& c : exact) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(schemas[c.name].dump(), c.json);
  }

  // The device-list entry: one alternative per device kind.
  const Json& entry = schemas["DeviceListEntry"];
  // The entry holds only oneOf, with no type or description beside it.
  EXPECT_EQ(keys(entry), (Strings{"oneOf"}));
  EXPECT_EQ(
      entry["oneOf"][0].dump(),
      R"({"type":"object","required":["Serial"],"properties":{"Serial":{"type":"object","description":"Represents a serial device.","required":["port"],"properties":{"port":{"type":"string"}}}}})");
  // Required lists follow the fields' declared order rather than being sorted.
  EXPECT_EQ(entry["oneOf"][1]["properties"]["D2xx"]["required"],
            Json::array({"serial_number", "index", "description"}));
  EXPECT_EQ(entry["oneOf"][2]["properties"]["D3xx"]["required"],
            Json::array({"serial_number", "description"}));

  // Required lists keep field order; optional references carry no description.
  EXPECT_EQ(schemas["ConnectionInfoResponse"]["required"], Json::array({"connected"}));
  EXPECT_EQ(schemas["ConnectionInfoResponse"]["properties"]["connection_type"]["description"],
            "Indicates the type of connection, if one exists.\n\nValues are `\"udp\"`, "
            "`\"serial\"`, and `\"d2xx\"`.");
  // An optional reference is written as an object with allOf around the reference plus nullable,
  // since it cannot sit beside $ref directly.
  EXPECT_EQ(
      schemas["ConnectionInfoResponse"]["properties"]["connection_info"].dump(),
      R"({"type":"object","allOf":[{"$ref":"#/components/schemas/ConnectionInfo"}],"nullable":true})");
  // No required key is written when a model has no required fields.
  EXPECT_FALSE(schemas["D2xxConfiguration"].contains("required"));
  EXPECT_FALSE(schemas["D3xxConfiguration"]["properties"]["timeouts"].contains("description"));
  EXPECT_EQ(schemas["UdpConnectionInfo"]["required"],
            Json::array({"board_ip", "board_port", "receiver_ip", "receiver_port"}));
  EXPECT_EQ(schemas["D2xxConnectionInfo"]["required"],
            Json::array({"serial_number", "baud_rate", "rts_cts"}));
  EXPECT_EQ(schemas["D2xxConnectionInfo"]["properties"]["baud_rate"]["description"],
            "Baud rate of the connection");
  for (const char* name : {"UdpConnectionInfo", "SerialConnectionInfo", "D2xxConnectionInfo"}) {
    SCOPED_TRACE(name);
    // These connection schemas keep a Markdown examples section that opens a code block inside
    // their description.
    EXPECT_NE(schemas[name]["description"].get<std::string>().find("\n\n# Examples\n\n```"),
              std::string::npos);
  }
}

// Walks objects and arrays recursively, collecting the string value of every $ref member at any
// depth; scalars end the recursion, and each $ref value is read as a string.
void collect_refs(const Json& j, std::set<std::string>& refs) {
  if (j.is_object()) {
    for (auto it = j.begin(); it != j.end(); ++it) {
      if (it.key() == "$ref") refs.insert(it.value().get<std::string>());
      collect_refs(it.value(), refs);
    }
  } else if (j.is_array()) {
    for (const auto& v : j) collect_refs(v, refs);
  }
}

TEST(ApiDoc, EveryReferenceResolves) {
  std::set<std::string> refs;
  collect_refs(doc(), refs);
  std::set<std::string> dangling;
  const std::string prefix = "#/components/schemas/";
  for (const auto& r : refs) {
    // Every reference must point into the local component schemas; ASSERT stops at the first one
    // that does not.
    ASSERT_TRUE(r.starts_with(prefix)) << r;
    if (!doc()["components"]["schemas"].contains(r.substr(prefix.size()))) dangling.insert(r);
  }
  // Comparing with an empty set prints every unresolved reference at once on failure.
  EXPECT_EQ(dangling, std::set<std::string>{});
  // Requires two references known to be used, one nested in SystemInfo and one in the
  // ConnectionInfo alternatives, so a walk that finds nothing cannot pass.
  EXPECT_TRUE(refs.contains(prefix + "system.SystemInfo") &&
              refs.contains(prefix + "D3xxConnectionInfo"));
  // A fresh build must dump identically to the cached one, so repeated builds cannot diverge.
  EXPECT_EQ(ApiDoc::openapi().dump(), doc().dump()) << "the document is the same every time";
}

// Runs one request through the router synchronously: co_spawn starts the handle coroutine on a
// local io_context, run() drives it to completion, and future.get() returns the response or
// rethrows what the coroutine threw. Despite its name it sends any method.
HttpResponse get(const Router& router, std::string target, Method method = Method::Get) {
  boost::asio::io_context io;
  HttpRequest request;
  request.method = method;
  request.target = std::move(target);
  auto future =
      boost::asio::co_spawn(io, router.handle(std::move(request)), boost::asio::use_future);
  io.run();
  return future.get();
}

// Returns the first header whose name matches exactly, case-sensitively, or nullopt when none
// does.
std::optional<std::string> header(const HttpResponse& r, std::string_view name) {
  for (const auto& [k, v] : r.headers)
    if (k == name) return v;
  return std::nullopt;
}

TEST(ApiUi, ServesPageAssetsAndDocument) {
  Router router = ui();

  // The path without its trailing slash answers with a 303 redirect to the page.
  HttpResponse redirect = get(router, "/api");
  EXPECT_EQ(redirect.status, 303u);
  EXPECT_EQ(header(redirect, "Location"), "/api/");

  HttpResponse page = get(router, "/api/");
  EXPECT_EQ(page.status, 200u);
  EXPECT_EQ(page.content_type, "text/html; charset=utf-8");
  // The page must reference each asset by name, and each of these must be served with status 200
  // and a non-empty body.
  for (const char* file : {"swagger-ui.css", "swagger-ui-bundle.js",
                           "swagger-ui-standalone-preset.js", "swagger-initializer.js"}) {
    SCOPED_TRACE(file);
    EXPECT_NE(page.body.find(file), std::string::npos);
    HttpResponse asset = get(router, std::string("/api/") + file);
    EXPECT_EQ(asset.status, 200u);
    EXPECT_FALSE(asset.body.empty());
  }
  EXPECT_EQ(get(router, "/api/swagger-ui-bundle.js").content_type,
            "text/javascript; charset=utf-8");
  // Bytes 1 to 3 of a PNG file read "PNG", so this checks that the image is served as its raw
  // bytes.
  EXPECT_EQ(get(router, "/api/favicon-32x32.png").body.substr(1, 3), "PNG");

  // The initializer must point the UI at the served document, use the base layout and enable
  // trying out requests.
  std::string init = get(router, "/api/swagger-initializer.js").body;
  EXPECT_NE(init.find(R"(url: "/openapi.json")"), std::string::npos) << init;
  EXPECT_NE(init.find(R"(layout: "BaseLayout")"), std::string::npos) << init;
  EXPECT_NE(init.find("tryItOutEnabled: true"), std::string::npos) << init;

  HttpResponse document = get(router, "/openapi.json");
  EXPECT_EQ(document.status, 200u);
  EXPECT_EQ(document.content_type, "application/json");
  // The served body equals a fresh build's dump, and a second fetch returns the same text.
  EXPECT_EQ(document.body, ApiDoc::openapi().dump());
  EXPECT_EQ(get(router, "/openapi.json").body, document.body);
  // The document route answers other methods with 405, and an unknown asset under /api/ gets 404.
  EXPECT_EQ(get(router, "/openapi.json", Method::Put).status, 405u);
  EXPECT_EQ(get(router, "/api/no-such-file.js").status, 404u);
}

}  // namespace
}  // namespace zodazive_zu::web_api::api
