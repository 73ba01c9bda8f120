/*
 * Builds the OpenAPI pieces declared in api_models.hpp. Each into_params returns a JSON array of
 * query parameters made with query_parameter, and each schema returns a component name paired with
 * a schema built from object_schema, schema_ref, nullable and the other helpers of api_schema.hpp.
 * Schemas point at one another by component name through schema_ref and optional_ref, so a name
 * such as "AcquisitionDetails" or "D2xxTimeouts" must equal the first member of the pair returned
 * by that model's schema(). A parameter and a body property that describe the same field take
 * their text from the constants below or from the text namespace, so both are worded alike.
 */
#include "src/web_api/api_models.hpp"

namespace zodazive_zu::web_api::api {

namespace {

// Description texts used both by into_params and by schema() of the same model; editing one
// changes the query parameter and the body property together.
constexpr std::string_view kAcquisitionNameText = "Name of an acquisition";
constexpr std::string_view kSerialNumberText =
    "The serial number. If specified, this will close and reopen the connection.";
constexpr std::string_view kBaudRateText = "The baud rate. If provided, this will adjust the baud rate.";
constexpr std::string_view kTimeoutsText =
    "Timeout for I/O operations. If provided, this will adjust the timeout.";

// The five detail switches of the show queries.
void add_show_switches(Json& params) {
  // Each switch is passed with false and a nullable unsigned integer schema; the order here is the
  // order they appear in the list, after any parameters already in params.
  static constexpr std::pair<std::string_view, std::string_view> kSwitches[] = {
      {"path", "Whether to include the acquisition path"},
      {"metadata", "Whether to include the acquisition metadata"},
      {"len", "Whether to include the acquisition length"},
      {"chunk_count", "Whether to include the acquisition chunk count"},
      {"total_size", "Whether to include the acquisition total size"},
  };
  // Appends rather than replaces, so AcquisitionShowParams keeps its leading name parameter and
  // AcquisitionShowAllParams gets only these five.
  for (auto [name, text] : kSwitches) params.push_back(query_parameter(name, false, nullable(uint_schema()), text));
}

// A string query parameter passed with true whose description is first_line, a blank line, then
// the HOST:PORT format note; for name "board" the description has two paragraphs, the second being
// the format line.
Json udp_address_text_param(std::string_view name, std::string_view first_line) {
  std::string text = std::string(first_line) + "\n\nMust be formatted as `\"{HOST}:{PORT}\"`.";
  return query_parameter(name, true, string_schema(), text);
}

}  // namespace

// ---- parameter lists ------------------------------------------------------------------

Json ApiModel<models::AcquisitionName>::into_params() {
  return Json::array({query_parameter("name", true, string_schema(), kAcquisitionNameText)});
}

// Name comes first, then the five switches appended by add_show_switches, six parameters in all.
Json ApiModel<models::AcquisitionShowParams>::into_params() {
  Json params = Json::array({query_parameter("name", true, string_schema(), kAcquisitionNameText)});
  add_show_switches(params);
  return params;
}

Json ApiModel<models::AcquisitionShowAllParams>::into_params() {
  Json params = Json::array();
  add_show_switches(params);
  return params;
}

Json ApiModel<models::OutputAcquisition>::into_params() {
  // The name is nullable and passed with false, matching the OutputAcquisition schema property
  // below, which shares text::kOutputName.
  return Json::array({query_parameter("name", false, nullable(string_schema()), text::kOutputName)});
}

Json ApiModel<models::EventLocator>::into_params() {
  return Json::array({
      query_parameter("acquisition", true, string_schema(), "Name of the acquisition."),
      query_parameter("index", true, uint_schema(), "Index of the event within the acquisition."),
  });
}

Json ApiModel<models::MiscDataLocator>::into_params() {
  return Json::array({
      query_parameter("acquisition", true, string_schema(), "Name of the acquisition."),
      query_parameter("type", true, string_schema(), "Name of the misc data type"),
  });
}

Json ApiModel<models::AcquisitionMoveRequest>::into_params() {
  return Json::array({
      query_parameter("source_name", true, string_schema(), "Name of the source acquisition"),
      query_parameter("dest_name", true, string_schema(), "Name of the destination acquisition"),
  });
}

// Stop words are described as hex strings; the string schema itself does not restrict them to hex
// characters.
Json ApiModel<models::DataFormatConfig>::into_params() {
  return Json::array({
      query_parameter("model", true, string_schema(), "Board model"),
      query_parameter("events", true, string_schema(), "Hex-encoded stop word for events."),
      query_parameter("answers", true, string_schema(), "Hex-encoded stop word for answers."),
  });
}

// Both addresses are string parameters passed with true and formatted as HOST:PORT, built through
// udp_address_text_param.
Json ApiModel<models::UdpConnectionAddress>::into_params() {
  return Json::array({
      udp_address_text_param("board", "Socket address which the board receives data on."),
      udp_address_text_param("receiver", "Socket address which the board sends data to."),
  });
}

// Every serial parameter is nullable and passed with false, so any subset may be given; the port
// and timeout texts are written inline while baud_rate and rts_cts share their texts with the D2XX
// model.
Json ApiModel<models::SerialConfiguration>::into_params() {
  return Json::array({
      query_parameter("port", false, nullable(string_schema()),
                      "The serial port. If specified, this will close and reopen the connection."),
      query_parameter("baud_rate", false, nullable(uint32_schema()), kBaudRateText),
      query_parameter("rts_cts", false, nullable(uint32_schema()), text::kRtsCts),
      query_parameter("timeout_ms", false, nullable(uint_schema()),
                      "Timeout in milliseconds for I/O operations. If provided, this will adjust\nthe timeout."),
  });
}

// timeouts refers to the D2xxTimeouts component through optional_ref instead of an inline schema,
// so that component must be in the document for the reference to resolve.
Json ApiModel<models::D2xxConfiguration>::into_params() {
  return Json::array({
      query_parameter("serial_number", false, nullable(string_schema()), kSerialNumberText),
      query_parameter("baud_rate", false, nullable(uint32_schema()), kBaudRateText),
      query_parameter("rts_cts", false, nullable(uint32_schema()), text::kRtsCts),
      query_parameter("timeouts", false, optional_ref("D2xxTimeouts"), kTimeoutsText),
  });
}

// The same serial_number and timeouts parameters as D2xxConfiguration, without baud rate or flow
// control.
Json ApiModel<models::D3xxConfiguration>::into_params() {
  return Json::array({
      query_parameter("serial_number", false, nullable(string_schema()), kSerialNumberText),
      query_parameter("timeouts", false, optional_ref("D2xxTimeouts"), kTimeoutsText),
  });
}

// ---- component schemas ------------------------------------------------------------------

NamedSchema ApiModel<models::AcquisitionMetadata>::schema() {
  // The first member of the returned pair is the component name that schema_ref and optional_ref
  // elsewhere point at.
  return {"AcquisitionMetadata",
          object_schema("Schema for acquisition metadata.",
                        {{"metadata", string_schema(), true,
                          "Metadata for an acquisition, expected to be YAML-encoded."}})};
}

NamedSchema ApiModel<models::OutputAcquisition>::schema() {
  return {"OutputAcquisition",
          object_schema("Schema/parameter model representing a target acquisition.",
                        {{"name", nullable(string_schema()), false, std::string(text::kOutputName)}})};
}

NamedSchema ApiModel<models::AcquisitionDetails>::schema() {
  // Each property uses the short form with only a name and a schema, no flag or description, and
  // each is nullable; the names match the five show switches.
  return {"AcquisitionDetails", object_schema("Schema for information regarding an acquisition.",
                                              {
                                                  {"path", nullable(string_schema())},
                                                  {"metadata", nullable(string_schema())},
                                                  {"len", nullable(uint_schema())},
                                                  {"chunk_count", nullable(uint_schema())},
                                                  {"total_size", nullable(uint_schema())},
                                              })};
}

NamedSchema ApiModel<models::AllAcquisitionDetails>::schema() {
  // A map from acquisition name to AcquisitionDetails is expressed as an object whose
  // additionalProperties refer to that component.
  Json map;
  map["type"] = "object";
  map["additionalProperties"] = schema_ref("AcquisitionDetails");
  Json s;
  // allOf joins the map with a bare object type, and the description is set on this wrapper rather
  // than on the map itself.
  s["allOf"] = Json::array({std::move(map), Json{{"type", "object"}}});
  s["description"] = "Schema for information about all acquisitions.";
  return {"AllAcquisitionDetails", std::move(s)};
}

NamedSchema ApiModel<models::AcquisitionList>::schema() {
  return {"AcquisitionList",
          object_schema("Schema for listing acquisition names.",
                        {{"acquisitions", array_of(string_schema()), true,
                          "Names of available acquisitions in the root directory of the server."}})};
}

NamedSchema ApiModel<models::DataPackages>::schema() {
  // One schema serves commands, answers and events; the read and write operations both refer to
  // DataPackages by this name.
  return {"DataPackages",
          object_schema("Schema for hex-encoded data packages.\n\nCan be used for commands, answers, and events.",
                        {{"packages", array_of(string_schema()), true, "Hex-encoded data packages"}})};
}

NamedSchema ApiModel<models::DeviceList>::schema() {
  // Entries are referenced by name, so DeviceListEntry must be registered as a component too.
  return {"DeviceList", object_schema("Schema for listing available devices.",
                                      {{"devices", array_of(schema_ref("DeviceListEntry")), true,
                                        "Vector of available devices."}})};
}

NamedSchema ApiModel<models::ConnectionInfoResponse>::schema() {
  // connection_info uses optional_ref to ConnectionInfo, the oneOf of the connection kinds built
  // further down, and has no flag or description of its own.
  return {"ConnectionInfoResponse",
          object_schema("Schema representing information about the current connection.",
                        {
                            {"connected", boolean_schema(), true,
                             "Indicates whether or not there is an open connection."},
                            {"connection_type", nullable(string_schema()), false,
                             "Indicates the type of connection, if one exists.\n\n"
                             "Values are `\"udp\"`, `\"serial\"`, and `\"d2xx\"`."},
                            {"connection_info", optional_ref("ConnectionInfo")},
                        })};
}

NamedSchema ApiModel<models::D2xxConfiguration>::schema() {
  return {"D2xxConfiguration", object_schema("Parameter model for configuring D2XX connections.",
                                             {
                                                 {"serial_number", nullable(string_schema()), false,
                                                  std::string(kSerialNumberText)},
                                                 {"baud_rate", nullable(uint32_schema()), false,
                                                  std::string(kBaudRateText)},
                                                 {"rts_cts", nullable(uint32_schema()), false,
                                                  std::string(text::kRtsCts)},
                                                 {"timeouts", optional_ref("D2xxTimeouts")},
                                             })};
}

NamedSchema ApiModel<models::D3xxConfiguration>::schema() {
  return {"D3xxConfiguration", object_schema("Parameter model for configuring D3XX connections.",
                                             {
                                                 {"serial_number", nullable(string_schema()), false,
                                                  std::string(kSerialNumberText)},
                                                 {"timeouts", optional_ref("D2xxTimeouts")},
                                             })};
}

NamedSchema ApiModel<models::D2xxTimeouts>::schema() {
  // Both timeouts are passed with true and a plain unsigned integer schema, unlike the nullable
  // fields of the configuration models that refer to this schema.
  return {"D2xxTimeouts",
          object_schema("Schema/parameter model for timeouts for a D2XX connection.",
                        {
                            {"read_timeout_ms", uint_schema(), true, "The read timeout in milliseconds."},
                            {"write_timeout_ms", uint_schema(), true, "The write timeout in milliseconds."},
                        })};
}

NamedSchema ApiModel<models::SystemInfo>::schema() {
  // The system property refers to a component named system.SystemInfo instead of inlining its
  // schema; disk_usage and working_dir are plain values passed with true.
  return {"SystemInfo", object_schema("Struct holding debug information about the server.",
                                      {
                                          {"system", schema_ref("system.SystemInfo"), true},
                                          {"disk_usage", uint_schema(), true,
                                           "The total disk usage in bytes.\n\n"
                                           "This is the sum of the size of all acquisitions"},
                                          {"working_dir", string_schema(), true,
                                           "The working directory of the server."},
                                      })};
}

// ---- board connections ------------------------------------------------------------------

namespace {

// One alternative of the device-list entry: {"<kind>": {fields}}.
Json device_alternative(std::string_view kind, std::string_view description, const std::vector<Property>& fields) {
  // Wraps the fields in an object with one property named after the kind, passed with true, and no
  // description on the outer object; for kind "Serial" the result describes {"Serial": {"port":
  // ...}}.
  return object_schema(std::nullopt, {{std::string(kind), object_schema(description, fields), true}});
}

}  // namespace

NamedSchema ApiModel<zodazive_zu::connection::DeviceListEntry>::schema() {
  Json s;
  // Three alternatives, each an object keyed by its kind; under oneOf a valid entry matches
  // exactly one of Serial, D2xx or D3xx.
  s["oneOf"] = Json::array({
      device_alternative("Serial", "Represents a serial device.", {{"port", string_schema(), true}}),
      device_alternative("D2xx", "Represents a D2XX device.",
                         {
                             {"serial_number", string_schema(), true},
                             {"com_port", nullable(uint32_schema())},
                             {"index", uint_schema(), true},
                             {"description", string_schema(), true},
                         }),
      device_alternative("D3xx", "Represents a D3XX device.",
                         {
                             {"serial_number", string_schema(), true},
                             {"description", string_schema(), true},
                         }),
  });
  return {"DeviceListEntry", std::move(s)};
}

NamedSchema ApiModel<zodazive_zu::connection::ConnectionInfo>::schema() {
  Json s;
  // Only references, so each of the four names must exist as a component; the description sits
  // beside oneOf on the same object.
  s["oneOf"] = Json::array({schema_ref("UdpConnectionInfo"), schema_ref("SerialConnectionInfo"), schema_ref("D2xxConnectionInfo"),
                            schema_ref("D3xxConnectionInfo")});
  s["description"] = "Wrapper enum containing information about a connection.";
  return {"ConnectionInfo", std::move(s)};
}

NamedSchema ApiModel<zodazive_zu::connection::UdpConnectionInfo>::schema() {
  // The description holds a Markdown heading and a fenced code example as plain text; the quotes
  // and backslash-n inside the example are escaped so they show literally in the rendered
  // description.
  return {"UdpConnectionInfo",
          object_schema("Holds information about a UDP connection.\n\n"
                        "# Examples\n\n"
                        "```cpp\n"
                        "UdpSocket socket = UdpSocket::bind(\"127.0.0.1:5001\");\n"
                        "socket.connect(\"127.0.0.1:5000\");\n"
                        "auto info = UdpConnectionInfo::from(socket);\n"
                        "std::cout << info->board_ip << ':' << info->board_port << '\\n';\n"
                        "```",
                        {
                            {"board_ip", string_schema(), true, "The IP address of the board."},
                            {"board_port", uint32_schema(), true, "The port used for communication."},
                            {"receiver_ip", string_schema(), true, "The IP address which the board sends data to."},
                            {"receiver_port", uint32_schema(), true, "The port which the board sends data to."},
                        })};
}

NamedSchema ApiModel<zodazive_zu::connection::SerialConnectionInfo>::schema() {
  // rts_cts is a boolean here, while the configuration parameter for it uses an unsigned integer
  // schema described by text::kRtsCts.
  return {"SerialConnectionInfo",
          object_schema("Holds information about a serial connection.\n\n"
                        "# Examples\n\n"
                        "```cpp\n"
                        "auto connection = SerialConnection::open(\"/dev/ttyUSB0\", 115200);\n"
                        "auto info = connection->info();\n"
                        "std::cout << info.port << \" at \" << info.baud_rate << \" baud\\n\";\n"
                        "```",
                        {
                            {"port", string_schema(), true, "The serial port."},
                            {"baud_rate", uint32_schema(), true, "Baud rate of the connection."},
                            {"rts_cts", boolean_schema(), true, "Whether flow control is set to RTS/CTS."},
                        })};
}

NamedSchema ApiModel<zodazive_zu::connection::D2xxConnectionInfo>::schema() {
  // com_port is the only nullable property and is passed with false; the other three are passed
  // with true.
  return {"D2xxConnectionInfo",
          object_schema("Holds information about a D2XX connection.\n\n"
                        "# Examples\n\n"
                        "```cpp\n"
                        "auto connection = D2xxConnection::open(\"FT123456\", 115200);\n"
                        "auto info = connection->info();\n"
                        "std::cout << info.serial_number << \" at \" << info.baud_rate << \" baud\\n\";\n"
                        "```",
                        {
                            {"serial_number", string_schema(), true, "Serial number of the device."},
                            {"com_port", nullable(uint32_schema()), false, "Corresponding COM port if available."},
                            {"baud_rate", uint32_schema(), true, "Baud rate of the connection"},
                            {"rts_cts", boolean_schema(), true, "Whether flow control is set to RTS/CTS."},
                        })};
}

}  // namespace zodazive_zu::web_api::api
