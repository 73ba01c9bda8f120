/*
 * Builds the component schemas of the OpenAPI document: each ApiModel<T>::schema specialization
 * returns a NamedSchema, the component's name paired with its JSON schema, assembled from the
 * helpers of api_schema.hpp (object_schema, string_schema, nullable, array_of and others). Some
 * components point to others by name through schema_ref or optional_ref, so those names
 * ("AcquisitionDetails", "DeviceListEntry", "ConnectionInfo", "system.SystemInfo" and the four
 * connection infos) must stay the same as the names these functions give. A few components are
 * derived from their query model by extract::query_model_schema, and only their description is
 * written here. The helpers in the anonymous namespaces (float_schema, record, device_alternative)
 * build repeated inner shapes and are not components themselves.
 */
#include "src/server/web_api/api_models.hpp"

namespace zodazive_zu::web_api::api {

// ---- component schemas ------------------------------------------------------------------

NamedSchema ApiModel<models::AcquisitionMetadata>::schema() {
  // "metadata" is the only property and it is required; the schema types it only as a string, and
  // the YAML expectation is stated in its text alone.
  return {"AcquisitionMetadata",
          object_schema("Schema for acquisition metadata.",
                        {{"metadata", string_schema(), true,
                          "Metadata for an acquisition, expected to be YAML-encoded."}})};
}

// The properties come from the model itself through extract::query_model_schema; only the
// description is written here.
NamedSchema ApiModel<models::OutputAcquisition>::schema() {
  return {"OutputAcquisition", extract::query_model_schema<models::OutputAcquisition>(
                                   "Schema/parameter model representing a target acquisition.")};
}

// All five details are nullable and given without the required flag, so a detail that the
// request's flags left off can be null or absent.
NamedSchema ApiModel<models::AcquisitionDetails>::schema() {
  return {"AcquisitionDetails", object_schema("Schema for information regarding an acquisition.",
                                              {
                                                  {"path", nullable(string_schema())},
                                                  {"metadata", nullable(string_schema())},
                                                  {"len", nullable(uint_schema())},
                                                  {"chunk_count", nullable(uint_schema())},
                                                  {"total_size", nullable(uint_schema())},
                                              })};
}

// The answer is an object that maps each acquisition name to an AcquisitionDetails reference
// through additionalProperties, for example {"a": {...}, "b": {...}}. It is wrapped in allOf
// together with a plain object schema, and the description sits beside the allOf.
NamedSchema ApiModel<models::AllAcquisitionDetails>::schema() {
  Json map;
  map["type"] = "object";
  map["additionalProperties"] = schema_ref("AcquisitionDetails");
  Json s;
  s["allOf"] = Json::array({std::move(map), Json{{"type", "object"}}});
  s["description"] = "Schema for information about all acquisitions.";
  return {"AllAcquisitionDetails", std::move(s)};
}

// A single required array of name strings.
NamedSchema ApiModel<models::AcquisitionList>::schema() {
  return {
      "AcquisitionList",
      object_schema("Schema for listing acquisition names.",
                    {{"acquisitions", array_of(string_schema()), true,
                      "Names of available acquisitions in the root directory of the server."}})};
}

// The hex encoding is stated only in the texts; the schema checks only that each package is a
// string.
NamedSchema ApiModel<models::DataPackages>::schema() {
  return {
      "DataPackages",
      object_schema(
          "Schema for hex-encoded data packages.\n\nCan be used for commands, answers, and events.",
          {{"packages", array_of(string_schema()), true, "Hex-encoded data packages"}})};
}

// Each device entry refers to the "DeviceListEntry" component defined further down by that exact
// name.
NamedSchema ApiModel<models::DeviceList>::schema() {
  return {"DeviceList", object_schema("Schema for listing available devices.",
                                      {{"devices", array_of(schema_ref("DeviceListEntry")), true,
                                        "Vector of available devices."}})};
}

// Only "connected" is required: connection_type is nullable and passed as not required, and
// connection_info is an optional reference to the "ConnectionInfo" component.
NamedSchema ApiModel<models::ConnectionInfoResponse>::schema() {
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

// Derived from the model's fields like OutputAcquisition, with only the description given here.
NamedSchema ApiModel<models::D2xxConfiguration>::schema() {
  return {"D2xxConfiguration", extract::query_model_schema<models::D2xxConfiguration>(
                                   "Parameter model for configuring D2XX connections.")};
}

// The same derivation as D2xxConfiguration, applied to the D3XX model.
NamedSchema ApiModel<models::D3xxConfiguration>::schema() {
  return {"D3xxConfiguration", extract::query_model_schema<models::D3xxConfiguration>(
                                   "Parameter model for configuring D3XX connections.")};
}

// Both timeouts are required unsigned integers, in milliseconds.
NamedSchema ApiModel<models::D2xxTimeouts>::schema() {
  return {"D2xxTimeouts",
          object_schema(
              "Schema/parameter model for timeouts for a D2XX connection.",
              {
                  {"read_timeout_ms", uint_schema(), true, "The read timeout in milliseconds."},
                  {"write_timeout_ms", uint_schema(), true, "The write timeout in milliseconds."},
              })};
}

// "system" refers to the component named "system.SystemInfo" below; renaming either side leaves
// that reference unresolved.
NamedSchema ApiModel<models::SystemInfo>::schema() {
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

NamedSchema ApiModel<ErrorResponse>::schema() {
  // The upper bound follows the number of RequestError kinds: with kRequestErrorCount kinds,
  // error_id runs from 0 to kRequestErrorCount - 1. The value is stored as a double in the JSON.
  Json error_id = uint_schema();
  error_id["maximum"] = static_cast<double>(kRequestErrorCount - 1);
  return {"ErrorResponse",
          object_schema("The body of a request that a handler could not carry out: the number "
                        "of the error's kind and its fixed message.",
                        {
                            {"error_id", std::move(error_id), true,
                             "The error's kind, from 0 to 13; its number never changes."},
                            {"message", string_schema(), true,
                             "The kind's message, for example \"there is no connection\"."},
                        })};
}

// Unlike ErrorResponse, this is a bare string schema with a description, not an object: the
// plain-text body sent when decoding fails.
NamedSchema ApiModel<Rejection>::schema() {
  return {"Rejection",
          described(string_schema(),
                    "Why the query string or the body could not be decoded, as plain text; no "
                    "handler ran. For example \"Failed to deserialize query string: missing "
                    "field `name`\".")};
}

// ---- the host snapshot ------------------------------------------------------------------

namespace {

// The schema of the snapshot's usage figures, which are each processor's usage and the process's
// cpu_usage.
Json float_schema() {
  Json s;
  s["type"] = "number";
  s["format"] = "float";
  s["nullable"] = true;  // a usage that is not a finite number is written as null
  return s;
}

// An object schema whose properties are all required, without texts.
Json record(std::optional<std::string_view> description,
            std::vector<std::pair<std::string, Json>> fields) {
  std::vector<Property> properties;
  // fields is taken by value and its names and schemas are moved out, so each property keeps the
  // caller's order and is marked required.
  for (auto& [name, schema] : fields)
    properties.emplace_back(std::move(name), std::move(schema), true);
  // The description may be nullopt, as it is for the disk and processor item schemas.
  return object_schema(description, properties);
}

}  // namespace

NamedSchema ApiModel<zodazive_zu::system::SystemInfo>::schema() {
  // networks maps each interface name to a record of its two byte counters, through
  // additionalProperties.
  Json networks;
  networks["type"] = "object";
  networks["additionalProperties"] =
      record("Byte counters of one network interface.",
             {{"total_received", uint_schema()}, {"total_transmitted", uint_schema()}});
  // The component's name differs from the server's "SystemInfo" above, which refers to this one by
  // it. record marks every field required, including the nullable strings, so those are always
  // present but may be null.
  return {
      "system.SystemInfo",
      record("Snapshot of the host: operating system, disks, processors, memory, network "
             "interfaces (by name), the server's own process and the up time in seconds.",
             {
                 {"name", nullable(string_schema())},
                 {"kernel_version", nullable(string_schema())},
                 {"os_version", nullable(string_schema())},
                 {"host_name", nullable(string_schema())},
                 {"disks", array_of(record(std::nullopt, {{"name", string_schema()},
                                                          {"total_space", uint_schema()},
                                                          {"available_space", uint_schema()}}))},
                 {"cpus", array_of(record(std::nullopt, {{"name", string_schema()},
                                                         {"brand", string_schema()},
                                                         {"vendor_id", string_schema()},
                                                         {"usage", float_schema()},
                                                         {"frequency", uint_schema()}}))},
                 {"total_memory", uint_schema()},
                 {"used_memory", uint_schema()},
                 {"total_swap", uint_schema()},
                 {"used_swap", uint_schema()},
                 {"networks", std::move(networks)},
                 {"process", record("The process that hosts the server.",
                                    {{"name", string_schema()},
                                     {"memory", uint_schema()},
                                     {"cpu_usage", float_schema()},
                                     {"disk_bytes_written", uint_schema()},
                                     {"disk_bytes_read", uint_schema()},
                                     {"run_time", uint_schema()}})},
                 {"up_time", uint_schema()},
             })};
}

// ---- board connections ------------------------------------------------------------------

namespace {

// One alternative of the device-list entry: {"<kind>": {fields}}.
Json device_alternative(std::string_view kind, std::string_view description,
                        const std::vector<Property>& fields) {
  // The outer object has no description, and the kind string is copied in as the name of its
  // single required property, for example {"Serial": {"port": ...}}.
  return object_schema(std::nullopt,
                       {{std::string(kind), object_schema(description, fields), true}});
}

}  // namespace

NamedSchema ApiModel<zodazive_zu::connection::DeviceListEntry>::schema() {
  Json s;
  // An entry takes one of three shapes, told apart by its single key: Serial, D2xx or D3xx. Only
  // the D2XX com_port is nullable and not required.
  s["oneOf"] = Json::array({
      device_alternative("Serial", "Represents a serial device.",
                         {{"port", string_schema(), true}}),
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
  // Refers to the four connection-info components defined below, one reference each, in this
  // order.
  s["oneOf"] = Json::array({schema_ref("UdpConnectionInfo"), schema_ref("SerialConnectionInfo"),
                            schema_ref("D2xxConnectionInfo"), schema_ref("D3xxConnectionInfo")});
  s["description"] = "Wrapper enum containing information about a connection.";
  return {"ConnectionInfo", std::move(s)};
}

NamedSchema ApiModel<zodazive_zu::connection::UdpConnectionInfo>::schema() {
  // The description holds a Markdown code example as plain text; only the four properties, all of
  // them required, take part in the schema.
  return {
      "UdpConnectionInfo",
      object_schema(
          "Holds information about a UDP connection.\n\n"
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
              {"receiver_ip", string_schema(), true,
               "The IP address which the board sends data to."},
              {"receiver_port", uint32_schema(), true, "The port which the board sends data to."},
          })};
}

// Port, baud rate and the RTS/CTS flag are all required.
NamedSchema ApiModel<zodazive_zu::connection::SerialConnectionInfo>::schema() {
  return {"SerialConnectionInfo",
          object_schema(
              "Holds information about a serial connection.\n\n"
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

// com_port is the only property that is nullable and not required; the other three are required.
NamedSchema ApiModel<zodazive_zu::connection::D2xxConnectionInfo>::schema() {
  return {"D2xxConnectionInfo",
          object_schema(
              "Holds information about a D2XX connection.\n\n"
              "# Examples\n\n"
              "```cpp\n"
              "auto connection = D2xxConnection::open(\"FT123456\", 115200);\n"
              "auto info = connection->info();\n"
              "std::cout << info.serial_number << \" at \" << info.baud_rate << \" baud\\n\";\n"
              "```",
              {
                  {"serial_number", string_schema(), true, "Serial number of the device."},
                  {"com_port", nullable(uint32_schema()), false,
                   "Corresponding COM port if available."},
                  {"baud_rate", uint32_schema(), true, "Baud rate of the connection"},
                  {"rts_cts", boolean_schema(), true, "Whether flow control is set to RTS/CTS."},
              })};
}

// Both properties are required strings, and there is no example text, unlike the other connection
// infos.
NamedSchema ApiModel<zodazive_zu::connection::D3xxConnectionInfo>::schema() {
  return {
      "D3xxConnectionInfo",
      object_schema("Holds information about a D3XX connection.",
                    {
                        {"serial_number", string_schema(), true, "Serial number of the device."},
                        {"description", string_schema(), true, "Description of the device."},
                    })};
}

}  // namespace zodazive_zu::web_api::api
