/*
 * Pins down the OpenAPI document that ApiDoc::openapi builds and the router that ui() returns for
 * its documentation page. The document tests compare key order, parameter and response lists, and
 * whole JSON dumps, so a change to any wording, field order or schema shape fails here. A table of
 * OpCase rows describes each operation compactly and is checked against the document in both
 * directions: each row must exist, and the document may hold no extra operation. The router tests
 * call Router::handle directly on a private io_context, with no socket, and check status codes,
 * headers, content types and bodies.
 */
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include "src/web_api/api.hpp"
#include "src/web_api/api_models.hpp"

namespace zodazive_zu::web_api::api {
namespace {

// Builds the document once and shares it between tests. The function-local static is initialised
// on first use, and C++ makes that initialisation thread-safe.
const Json& doc() {
  static const Json d = ApiDoc::openapi();
  return d;
}

// Returns the object's keys in iteration order. The checks below rely on Json keeping insertion
// order, since sorted keys would put "components" before "info".
std::vector<std::string> keys(const Json& object) {
  std::vector<std::string> out;
  for (auto it = object.begin(); it != object.end(); ++it) out.push_back(it.key());
  return out;
}

using Strings = std::vector<std::string>;

TEST(ApiDoc, TopLevelAndInfo) {
  EXPECT_EQ(keys(doc()), (Strings{"openapi", "info", "paths", "components"}));
  EXPECT_EQ(doc()["openapi"], "3.0.3");
  const Json& info = doc()["info"];
  EXPECT_EQ(keys(info), (Strings{"title", "description", "contact", "license", "version"}));
  EXPECT_EQ(info["title"], "zodazive_zu");
  EXPECT_EQ(info["version"], "0.2.4");
  EXPECT_EQ(keys(info["contact"]), (Strings{"name", "email"}));
  // The license object holds only an empty name.
  EXPECT_EQ(info["license"].dump(), R"({"name":""})");
  EXPECT_EQ(keys(doc()["components"]), (Strings{"schemas"}));
}

// One documented operation: what the document must say about it.
struct OpCase {
  // One row per path and method: id is the operationId, and tag is the only entry of tags.
  std::string path, method, id, tag;
  Strings params;           // "name" or "name?" for an optional parameter
  std::string body;         // "", a component name, or "raw"
  Strings responses;        // "status" or "status:Component"
};

TEST(ApiDoc, PathsOperationsParametersAndResponses) {
  // Rows are sorted by path, and within a path they follow get, post, put, delete order. The path
  // check below builds its expected key list from this order.
  const std::vector<OpCase> cases = {
      {"/acq", "post", "create", "acquisition", {"name"}, "AcquisitionMetadata", {"200", "400", "500"}},
      {"/acq", "delete", "delete", "acquisition", {"name"}, "", {"200", "400", "500"}},
      {"/acq/event", "get", "event", "acquisition", {"acquisition", "index"}, "", {"200", "400"}},
      {"/acq/list", "get", "list", "acquisition", {}, "", {"200:AcquisitionList"}},
      {"/acq/misc-data", "get", "misc_data", "acquisition", {"acquisition", "type"}, "", {"200", "400", "500"}},
      {"/acq/misc-data", "put", "set_misc_data", "acquisition", {"acquisition", "type"}, "raw", {"200", "400", "500"}},
      {"/acq/move", "put", "move_acquisition", "acquisition", {"source_name", "dest_name"}, "", {"200", "400", "500"}},
      {"/acq/output", "get", "get_output", "acquisition", {}, "", {"200:OutputAcquisition"}},
      {"/acq/output", "put", "set_output", "acquisition", {"name?"}, "", {"200", "400"}},
      {"/acq/show", "get", "show", "acquisition",
       {"name", "path?", "metadata?", "len?", "chunk_count?", "total_size?"}, "", {"200:AcquisitionDetails", "400"}},
      {"/acq/show-all", "get", "show_all", "acquisition",
       {"path?", "metadata?", "len?", "chunk_count?", "total_size?"}, "", {"200:AllAcquisitionDetails", "400"}},
      {"/board/raw", "get", "read", "board", {}, "DataPackages", {"200:DataPackages", "408", "409", "500"}},
      {"/board/raw", "put", "write", "board", {}, "DataPackages", {"200", "409", "500"}},
      {"/connection/clear", "put", "clear_buffers", "connection", {}, "", {"200", "409", "500"}},
      {"/connection/d2xx", "put", "configure_d2xx", "connection",
       {"serial_number?", "baud_rate?", "rts_cts?", "timeouts?"}, "", {"200", "400", "409"}},
      {"/connection/d3xx", "put", "connect_d3xx", "connection", {"serial_number?", "timeouts?"}, "",
       {"200", "400", "409"}},
      {"/connection/disconnect", "put", "disconnect", "connection", {}, "", {"200", "500"}},
      {"/connection/info", "get", "connection_info", "connection", {}, "", {"200:ConnectionInfoResponse", "500"}},
      {"/connection/list", "get", "list_connections", "connection", {}, "", {"200:DeviceList", "500"}},
      {"/connection/serial", "put", "configure_serial", "connection",
       {"port?", "baud_rate?", "rts_cts?", "timeout_ms?"}, "", {"200", "400", "409"}},
      {"/connection/udp", "put", "connect_udp", "connection", {"board", "receiver"}, "", {"200", "400"}},
      {"/server/data-format", "put", "set_packager_configuration", "config", {"model", "events", "answers"}, "",
       {"200", "400"}},
      {"/server/debug-info", "get", "debug_info", "config", {}, "", {"200:SystemInfo", "500"}},
      {"/server/shutdown", "put", "shutdown", "config", {}, "", {"200"}},
  };

  // The paths, sorted, and the operations of each in get, post, put, delete order.
  const Json& paths = doc()["paths"];
  // Adjacent rows with the same path collapse into one entry, so the two /acq rows give a single
  // "/acq". Rows for one path must therefore sit together.
  Strings expected_paths;
  for (const auto& c : cases)
    if (expected_paths.empty() || expected_paths.back() != c.path) expected_paths.push_back(c.path);
  EXPECT_EQ(keys(paths), expected_paths);
  // Spot checks for paths with two operations: post comes before delete, and get comes before put.
  EXPECT_EQ(keys(paths["/acq"]), (Strings{"post", "delete"}));
  EXPECT_EQ(keys(paths["/acq/output"]), (Strings{"get", "put"}));
  EXPECT_EQ(keys(paths["/acq/misc-data"]), (Strings{"get", "put"}));
  EXPECT_EQ(keys(paths["/board/raw"]), (Strings{"get", "put"}));
  // Comparing the total number of operations with the row count catches an operation missing from
  // the table, which the per-row loop below cannot see.
  std::size_t operations = 0;
  for (const auto& [path, item] : paths.items()) operations += item.size();
  EXPECT_EQ(operations, cases.size());

  for (const auto& c : cases) {
    SCOPED_TRACE(c.method + " " + c.path);
    // ASSERT ends this row before any lookup below touches a path or method that is missing.
    ASSERT_TRUE(paths.contains(c.path) && paths[c.path].contains(c.method));
    const Json& op = paths[c.path][c.method];
    // Operation keys appear in this fixed order. parameters and requestBody are present only when
    // the row calls for them.
    Strings expected_keys = {"tags", "summary", "description", "operationId"};
    if (!c.params.empty()) expected_keys.push_back("parameters");
    if (!c.body.empty()) expected_keys.push_back("requestBody");
    expected_keys.push_back("responses");
    EXPECT_EQ(keys(op), expected_keys);
    EXPECT_EQ(op["operationId"], c.id);
    EXPECT_EQ(op["tags"], Json::array({c.tag}));

    Strings params;
    // value() with an empty array as default lets an operation without parameters pass through
    // with no iterations.
    for (const auto& p : op.value("parameters", Json::array())) {
      EXPECT_EQ(keys(p), (Strings{"name", "in", "description", "required", "schema"}));
      EXPECT_EQ(p["in"], "query");
      bool required = p["required"].get<bool>();
      // Each parameter is recorded in the table's own "name" or "name?" form, so order and
      // optionality are compared in one step.
      params.push_back(p["name"].get<std::string>() + (required ? "" : "?"));
      // An optional parameter's schema is nullable; a required one's is not.
      EXPECT_EQ(p["schema"].value("nullable", false), !required) << p.dump();
    }
    EXPECT_EQ(params, c.params);

    // The raw misc-data body is a binary octet-stream with its own description. Component bodies
    // carry only a JSON reference and the required flag.
    if (c.body == "raw") {
      EXPECT_EQ(op["requestBody"].dump(),
                R"({"description":"Raw misc data","content":{"application/octet-stream":{"schema":{"type":"string","format":"binary"}}},"required":true})");
    } else if (!c.body.empty()) {
      EXPECT_EQ(op["requestBody"].dump(),
                R"({"content":{"application/json":{"schema":{"$ref":"#/components/schemas/)" + c.body +
                    R"("}}},"required":true})");
    }

    Strings responses;
    // items() yields status codes in document order, so the table's order, 200 first, is checked
    // too.
    for (const auto& [status, r] : op["responses"].items()) {
      std::string entry = status;
      if (r.contains("content")) {
        EXPECT_EQ(keys(r), (Strings{"description", "content"}));
        // A response with content must reference a component schema. The prefix is cut off, so
        // "#/components/schemas/AcquisitionList" becomes "AcquisitionList", which matches the
        // table.
        std::string ref = r["content"]["application/json"]["schema"]["$ref"];
        entry += ":" + ref.substr(std::string("#/components/schemas/").size());
      } else {
        EXPECT_EQ(keys(r), (Strings{"description"}));
      }
      responses.push_back(entry);
    }
    EXPECT_EQ(responses, c.responses);
  }
}

// Whole-operation dumps fix every text, key order and escape for a few operations. A change to any
// of their descriptions fails here.
TEST(ApiDoc, OperationTextsAreExact) {
  const Json& paths = doc()["paths"];
  struct Case {
    std::string path, method, json;
  };
  const std::vector<Case> cases = {
      {"/connection/udp", "put",
       R"({"tags":["connection"],"summary":"Connect to a board over UDP.","description":"Connect to a board over UDP.\n\nThis will disconnect any open connection before attempting to connect.","operationId":"connect_udp","parameters":[{"name":"board","in":"query","description":"Socket address which the board receives data on.\n\nMust be formatted as `\"{HOST}:{PORT}\"`.","required":true,"schema":{"type":"string"}},{"name":"receiver","in":"query","description":"Socket address which the board sends data to.\n\nMust be formatted as `\"{HOST}:{PORT}\"`.","required":true,"schema":{"type":"string"}}],"responses":{"200":{"description":"Successfully connected"},"400":{"description":"Connection could not be established due to invalid addresses"}}})"},
      {"/server/shutdown", "put",
       R"({"tags":["config"],"summary":"Shut down the server.","description":"Shut down the server.","operationId":"shutdown","responses":{"200":{"description":"The workers were stopped; the answer has an empty body"}}})"},
      {"/acq/output", "get",
       R"({"tags":["acquisition"],"summary":"Get the output acquisition.","description":"Get the output acquisition.\n\nGets the name of the acquisition currently used for data output.","operationId":"get_output","responses":{"200":{"description":"Always","content":{"application/json":{"schema":{"$ref":"#/components/schemas/OutputAcquisition"}}}}}})"},
      {"/acq/move", "put",
       R"({"tags":["acquisition"],"summary":"Move acquisition from one place to another.","description":"Move acquisition from one place to another.\n\nCurrently this only works for renaming within the root directory","operationId":"move_acquisition","parameters":[{"name":"source_name","in":"query","description":"Name of the source acquisition","required":true,"schema":{"type":"string"}},{"name":"dest_name","in":"query","description":"Name of the destination acquisition","required":true,"schema":{"type":"string"}}],"responses":{"200":{"description":"Successfully moved acquisition"},"400":{"description":"No acquisition with the given name or invalid destination name"},"500":{"description":"Server failed to move the acquisition for an unknown reason"}}})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method + " " + c.path);
    EXPECT_EQ(paths[c.path][c.method].dump(), c.json);
  }

  // Texts with their exact line feeds and quotes.
  const Json& d2xx = paths["/connection/d2xx"]["put"];
  const Json& d3xx = paths["/connection/d3xx"]["put"];
  // Line feeds inside the description are kept exactly as written, including the final one.
  EXPECT_EQ(d2xx["description"],
            "Connect to a board through D2XX.\n\nThis method can also be used to configure an open connection, as "
            "long\nas the \"serial_number\" field is not provided.\n\nIf connecting, this method will disconnect any "
            "open connection before\nattempting to connect.\n");
  EXPECT_EQ(d3xx["summary"], "Connect to a board through D3XX.");
  // The D3XX description must not reuse the D2XX wording, while both operations share identical
  // response entries.
  EXPECT_EQ(d3xx["description"].get<std::string>().find("D2XX"), std::string::npos);
  EXPECT_EQ(d3xx["responses"], d2xx["responses"]);
  EXPECT_EQ(paths["/server/data-format"]["put"]["summary"],
            "Set the stop words that cut events and answers from the data stream.");
  EXPECT_NE(paths["/board/raw"]["get"]["description"].get<std::string>().find("Browsers cannot\nsend a body with GET"),
            std::string::npos);
  EXPECT_EQ(paths["/board/raw"]["get"]["summary"], "Read register(s) on the board");
  const std::string serial_description = paths["/connection/serial"]["put"]["description"];
  EXPECT_EQ(serial_description.back(), '\n');
  EXPECT_EQ(paths["/acq/misc-data"]["get"]["summary"], "Get misc data from an acquisition");

  // Parameters of the serial and FTDI operations.
  EXPECT_EQ(paths["/connection/d2xx"]["put"]["parameters"][3].dump(),
            R"({"name":"timeouts","in":"query","description":"Timeout for I/O operations. If provided, this will adjust the timeout.","required":false,"schema":{"allOf":[{"$ref":"#/components/schemas/D2xxTimeouts"}],"nullable":true}})");
  // The second serial parameter is an optional int32 with a lower bound. The minimum prints as
  // 0.0, which means it is stored as a floating-point number.
  EXPECT_EQ(paths["/connection/serial"]["put"]["parameters"][1]["schema"].dump(),
            R"({"type":"integer","format":"int32","minimum":0.0,"nullable":true})");
  // The fourth serial parameter has the same shape but no format.
  EXPECT_EQ(paths["/connection/serial"]["put"]["parameters"][3]["schema"].dump(),
            R"({"type":"integer","minimum":0.0,"nullable":true})");
  const std::string rts = paths["/connection/serial"]["put"]["parameters"][2]["description"];
  EXPECT_TRUE(rts.starts_with("Whether RTS/CTS flow control is enabled. If provided, this will enable/disable\n"
                              "RTS/CTS flow control.\n\n"))
      << rts;
  // The second search starts two characters past the first blank line. npos here means the
  // description holds exactly one blank line.
  EXPECT_EQ(rts.find("\n\n", rts.find("\n\n") + 2), std::string::npos) << "one further paragraph only";
}

TEST(ApiDoc, ComponentSchemas) {
  const Json& schemas = doc()["components"]["schemas"];
  // Schema names are sorted byte-wise. That is why "system.SystemInfo" comes last: a lowercase
  // letter sorts after every uppercase one.
  EXPECT_EQ(keys(schemas),
            (Strings{"AcquisitionDetails", "AcquisitionList", "AcquisitionMetadata", "AllAcquisitionDetails",
                     "ConnectionInfo", "ConnectionInfoResponse", "D2xxConfiguration", "D2xxConnectionInfo",
                     "D2xxTimeouts", "D3xxConfiguration", "D3xxConnectionInfo", "DataPackages", "DeviceList",
                     "DeviceListEntry", "OutputAcquisition", "SerialConnectionInfo", "SystemInfo",
                     "UdpConnectionInfo", "system.SystemInfo"}));

  struct Case {
    std::string name, json;
  };
  // These exact dumps cover shapes that are easy to get subtly wrong: a map written as allOf with
  // additionalProperties, a oneOf wrapper, and a nested reference. Properties appear
  // alphabetically, while required lists keep field order, for example system, disk_usage,
  // working_dir.
  const std::vector<Case> exact = {
      {"D2xxTimeouts",
       R"({"type":"object","description":"Schema/parameter model for timeouts for a D2XX connection.","required":["read_timeout_ms","write_timeout_ms"],"properties":{"read_timeout_ms":{"type":"integer","description":"The read timeout in milliseconds.","minimum":0.0},"write_timeout_ms":{"type":"integer","description":"The write timeout in milliseconds.","minimum":0.0}}})"},
      {"AllAcquisitionDetails",
       R"({"allOf":[{"type":"object","additionalProperties":{"$ref":"#/components/schemas/AcquisitionDetails"}},{"type":"object"}],"description":"Schema for information about all acquisitions."})"},
      {"AcquisitionDetails",
       R"({"type":"object","description":"Schema for information regarding an acquisition.","properties":{"chunk_count":{"type":"integer","minimum":0.0,"nullable":true},"len":{"type":"integer","minimum":0.0,"nullable":true},"metadata":{"type":"string","nullable":true},"path":{"type":"string","nullable":true},"total_size":{"type":"integer","minimum":0.0,"nullable":true}}})"},
      {"DataPackages",
       R"({"type":"object","description":"Schema for hex-encoded data packages.\n\nCan be used for commands, answers, and events.","required":["packages"],"properties":{"packages":{"type":"array","items":{"type":"string"},"description":"Hex-encoded data packages"}}})"},
      {"ConnectionInfo",
       R"({"oneOf":[{"$ref":"#/components/schemas/UdpConnectionInfo"},{"$ref":"#/components/schemas/SerialConnectionInfo"},{"$ref":"#/components/schemas/D2xxConnectionInfo"},{"$ref":"#/components/schemas/D3xxConnectionInfo"}],"description":"Wrapper enum containing information about a connection."})"},
      {"SystemInfo",
       R"({"type":"object","description":"Struct holding debug information about the server.","required":["system","disk_usage","working_dir"],"properties":{"disk_usage":{"type":"integer","description":"The total disk usage in bytes.\n\nThis is the sum of the size of all acquisitions","minimum":0.0},"system":{"$ref":"#/components/schemas/system.SystemInfo"},"working_dir":{"type":"string","description":"The working directory of the server."}}})"},
  };
  for (const auto& c : exact) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(schemas[c.name].dump(), c.json);
  }

  // The device-list entry: one alternative per device kind.
  const Json& entry = schemas["DeviceListEntry"];
  // The entry is only a oneOf. Each alternative is an object with a single required property named
  // after the device kind, which wraps that kind's own fields.
  EXPECT_EQ(keys(entry), (Strings{"oneOf"}));
  EXPECT_EQ(entry["oneOf"][0].dump(),
            R"({"type":"object","required":["Serial"],"properties":{"Serial":{"type":"object","description":"Represents a serial device.","required":["port"],"properties":{"port":{"type":"string"}}}}})");
  EXPECT_EQ(entry["oneOf"][1]["properties"]["D2xx"]["required"], Json::array({"serial_number", "index", "description"}));
  EXPECT_EQ(entry["oneOf"][2]["properties"]["D3xx"]["required"], Json::array({"serial_number", "description"}));

  // Required lists keep field order; optional references carry no description.
  EXPECT_EQ(schemas["ConnectionInfoResponse"]["required"], Json::array({"connected"}));
  EXPECT_EQ(schemas["ConnectionInfoResponse"]["properties"]["connection_type"]["description"],
            "Indicates the type of connection, if one exists.\n\nValues are `\"udp\"`, `\"serial\"`, and `\"d2xx\"`.");
  // An optional reference is wrapped in allOf so that nullable can sit beside it. No description
  // is attached.
  EXPECT_EQ(schemas["ConnectionInfoResponse"]["properties"]["connection_info"].dump(),
            R"({"allOf":[{"$ref":"#/components/schemas/ConnectionInfo"}],"nullable":true})");
  // When every field is optional, the required list is left out entirely instead of being empty.
  EXPECT_FALSE(schemas["D2xxConfiguration"].contains("required"));
  EXPECT_FALSE(schemas["D3xxConfiguration"]["properties"]["timeouts"].contains("description"));
  EXPECT_EQ(schemas["UdpConnectionInfo"]["required"],
            Json::array({"board_ip", "board_port", "receiver_ip", "receiver_port"}));
  EXPECT_EQ(schemas["D2xxConnectionInfo"]["required"], Json::array({"serial_number", "baud_rate", "rts_cts"}));
  EXPECT_EQ(schemas["D2xxConnectionInfo"]["properties"]["baud_rate"]["description"], "Baud rate of the connection");
  // These three schemas end their description with an examples section: a Markdown heading
  // followed by a code fence.
  for (const char* name : {"UdpConnectionInfo", "SerialConnectionInfo", "D2xxConnectionInfo"}) {
    SCOPED_TRACE(name);
    EXPECT_NE(schemas[name]["description"].get<std::string>().find("\n\n# Examples\n\n```"), std::string::npos);
  }
}

// Walks the whole JSON tree depth-first and adds every "$ref" string to the set. Recursing into
// the "$ref" value itself is harmless, because a string has no children.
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

// Every reference must point into components/schemas and name a schema that exists. The dangling
// ones are gathered and compared to an empty set, so a failure lists them all at once.
TEST(ApiDoc, EveryReferenceResolves) {
  std::set<std::string> refs;
  collect_refs(doc(), refs);
  std::set<std::string> dangling;
  const std::string prefix = "#/components/schemas/";
  for (const auto& r : refs) {
    ASSERT_TRUE(r.starts_with(prefix)) << r;
    if (!doc()["components"]["schemas"].contains(r.substr(prefix.size()))) dangling.insert(r);
  }
  EXPECT_EQ(dangling, std::set<std::string>{});
  // Guards against a walk that finds nothing: two references known to occur must be among those
  // collected.
  EXPECT_TRUE(refs.contains(prefix + "system.SystemInfo") && refs.contains(prefix + "D3xxConnectionInfo"));
  // A fresh build must dump to the same text as the cached one, so the document carries no
  // per-call state.
  EXPECT_EQ(ApiDoc::openapi().dump(), doc().dump()) << "the document is the same every time";
}

// Sends one request through the router on a private io_context. run() returns once the handler
// coroutine has no work left, and by then the future is ready. The method defaults to GET but can
// be changed.
HttpResponse get(const Router& router, std::string target, Method method = Method::Get) {
  boost::asio::io_context io;
  HttpRequest request;
  request.method = method;
  request.target = std::move(target);
  auto future = boost::asio::co_spawn(io, router.handle(std::move(request)), boost::asio::use_future);
  io.run();
  return future.get();
}

// Returns the value of the first header whose name matches exactly, with case counted.
std::optional<std::string> header(const HttpResponse& r, std::string_view name) {
  for (const auto& [k, v] : r.headers)
    if (k == name) return v;
  return std::nullopt;
}

TEST(ApiUi, ServesPageAssetsAndDocument) {
  Router router = ui();

  // Without the trailing slash the page answers 303 with Location "/api/".
  HttpResponse redirect = get(router, "/api");
  EXPECT_EQ(redirect.status, 303u);
  EXPECT_EQ(header(redirect, "Location"), "/api/");

  HttpResponse page = get(router, "/api/");
  EXPECT_EQ(page.status, 200u);
  EXPECT_EQ(page.content_type, "text/html; charset=utf-8");
  // Each asset the page names must also be served under /api/ with a non-empty body.
  for (const char* file : {"swagger-ui.css", "swagger-ui-bundle.js", "swagger-ui-standalone-preset.js",
                           "swagger-initializer.js"}) {
    SCOPED_TRACE(file);
    EXPECT_NE(page.body.find(file), std::string::npos);
    HttpResponse asset = get(router, std::string("/api/") + file);
    EXPECT_EQ(asset.status, 200u);
    EXPECT_FALSE(asset.body.empty());
  }
  EXPECT_EQ(get(router, "/api/swagger-ui-bundle.js").content_type, "text/javascript; charset=utf-8");
  // A PNG file starts with one marker byte followed by the letters "PNG", so bytes 1 to 3 show
  // that an image was served.
  EXPECT_EQ(get(router, "/api/favicon-32x32.png").body.substr(1, 3), "PNG");

  // The initializer must point the page at the router's own /openapi.json, use the base layout,
  // and turn on trying requests from the page.
  std::string init = get(router, "/api/swagger-initializer.js").body;
  EXPECT_NE(init.find(R"(url: "/openapi.json")"), std::string::npos) << init;
  EXPECT_NE(init.find(R"(layout: "BaseLayout")"), std::string::npos) << init;
  EXPECT_NE(init.find("tryItOutEnabled: true"), std::string::npos) << init;

  HttpResponse document = get(router, "/openapi.json");
  EXPECT_EQ(document.status, 200u);
  EXPECT_EQ(document.content_type, "application/json");
  // The served body is the compact dump of the document, and a second request returns the same
  // text.
  EXPECT_EQ(document.body, ApiDoc::openapi().dump());
  EXPECT_EQ(get(router, "/openapi.json").body, document.body);
  // The document path accepts only GET, so PUT gets 405. An unknown file under /api/ gets 404.
  EXPECT_EQ(get(router, "/openapi.json", Method::Put).status, 405u);
  EXPECT_EQ(get(router, "/api/no-such-file.js").status, 404u);
}

}  // namespace
}  // namespace zodazive_zu::web_api::api
