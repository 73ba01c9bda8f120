/*
 * Builds the OpenAPI path items of the board, server configuration and connection operations. Each
 * path_item fills an Operation with method, operation id, summary, description, an optional
 * request body or query parameters and a list of answers, then hands it with default_tag to
 * api::path_item, which turns it into JSON. Query parameters come from ApiModel<...>::into_params,
 * and bodies and answer schemas are named components such as DataPackages, so those names must
 * match the components built in api_models.cpp.
 */
#include "src/web_api/api_paths.hpp"

#include "src/web_api/api_models.hpp"

namespace zodazive_zu::web_api {

using api::Json;
using api::Operation;

// ---- board --------------------------------------------------------------------------

Json board::__path_write::path_item(std::string_view default_tag) {
  // Operation is filled with designated initializers, which must follow the member order of
  // Operation; members left out, such as parameters here, keep their defaults.
  return api::path_item(
      Operation{
          .method = "put",
          .operation_id = "write",
          .summary = "Send non-read command(s) to the board.",
          .description =
              "Send non-read command(s) to the board.\n\n"
              "Sends one or more commands which are not \"read\" commands.\n"
              "This will write the commands to the board as quickly as possible,\n"
              "in the same order that the commands are given.\n\n"
              "Sending a \"read\" command using this method is discouraged, since it\n"
              "may misalign the responses for true read commands for the ASIC since\n"
              "they do not support command IDs.",
          .request_body = api::json_request_body("DataPackages"),
          .responses = {{"200", "Data written successfully"},
                        {"409", "No board connection"},
                        {"500", "Server failed to write data"}},
      },
      default_tag);
}

Json board::__path_read::path_item(std::string_view default_tag) {
  // A get operation that still takes a DataPackages body holding the read commands; each answer is
  // a status code and a description, and the optional third element names the body component, so
  // commands and answers share DataPackages.
  return api::path_item(
      Operation{
          .method = "get",
          .operation_id = "read",
          .summary = "Read register(s) on the board",
          .description =
              "Read register(s) on the board\n\n"
              "Sends one or more \"read\" commands to the board, awaits the responses,\n"
              "and returns them as part of the response. If successful, the responses\n"
              "are guaranteed to be in the same order as the corresponding commands.\n\n"
              "The commands and answers are both hex strings.",
          .request_body = api::json_request_body("DataPackages"),
          .responses = {{"200", "Read data successfully", "DataPackages"},
                        {"408", "Board did not send a response in time"},
                        {"409", "No board connection"},
                        {"500", "Server failed to read data"}},
      },
      default_tag);
}

// ---- server configuration -----------------------------------------------------------------

Json config::__path_set_packager_configuration::path_item(std::string_view default_tag) {
  // The stop words travel as query parameters from DataFormatConfig rather than as a body; the 400
  // answer covers words that are not valid hex.
  return api::path_item(
      Operation{
          .method = "put",
          .operation_id = "set_packager_configuration",
          .summary = "and answers from the data stream.",
          .description = "and answers from the data stream.\n\nSetting the stop words will also (re)start the packager.",
          .parameters = api::ApiModel<models::DataFormatConfig>::into_params(),
          .responses = {{"200", "Set stop words successfully"}, {"400", "Stop words were not valid hex"}},
      },
      default_tag);
}

Json config::__path_shutdown::path_item(std::string_view default_tag) {
  // No parameters, body or answers are given, so all of them keep the defaults of Operation.
  return api::path_item(
      Operation{
          .method = "put",
          .operation_id = "shutdown",
          .summary = "Shut down the server.",
          .description = "Shut down the server.",
      },
      default_tag);
}

Json config::__path_debug_info::path_item(std::string_view default_tag) {
  // The 200 answer names the component DebugInfo as its body schema.
  return api::path_item(
      Operation{
          .method = "put",
          .operation_id = "debug_info",
          .summary = "Get debug information",
          .description = "Get debug information",
          .responses = {{"200", "Successfully retrieved system info", "DebugInfo"},
                        {"500", "Failed to retrieve system info"}},
      },
      default_tag);
}

// ---- connection -------------------------------------------------------------------------

namespace {

// Summary, description and answers shared by the D2XX and D3XX operations.
Operation ftdi_operation(std::string operation_id, Json parameters) {
  // operation_id and parameters are taken by value and moved in; the D2XX and D3XX operations
  // differ only in these two members, sharing summary, description and answers.
  return Operation{
      .method = "put",
      .operation_id = std::move(operation_id),
      .summary = "Connect to a board through D2XX.",
      .description =
          "Connect to a board through D2XX.\n\n"
          "This method can also be used to configure an open connection, as long\n"
          "as the \"serial_number\" field is not provided.\n\n"
          "If connecting, this method will disconnect any open connection before\n"
          "attempting to connect.\n",
      .parameters = std::move(parameters),
      .responses = {{"200", "Successfully connected"},
                    {"400", "Connection could not be established"},
                    {"409", "Attempted to reconfigure a non-existent connection"}},
  };
}

}  // namespace

Json connection::__path_connect_udp::path_item(std::string_view default_tag) {
  // Both addresses are query parameters from UdpConnectionAddress; there is no 409 answer, unlike
  // the serial and FTDI operations, which can also reconfigure an open connection.
  return api::path_item(
      Operation{
          .method = "put",
          .operation_id = "connect_udp",
          .summary = "Connect to a board over UDP.",
          .description =
              "Connect to a board over UDP.\n\n"
              "This will disconnect any open connection before attempting to connect.",
          .parameters = api::ApiModel<models::UdpConnectionAddress>::into_params(),
          .responses = {{"200", "Successfully connected"},
                        {"400", "Connection could not be established due to invalid addresses"}},
      },
      default_tag);
}

Json connection::__path_configure_serial::path_item(std::string_view default_tag) {
  // Parameters come from SerialConfiguration, all nullable; the 409 answer belongs to the
  // reconfigure case, when port is left out and no connection is open.
  return api::path_item(
      Operation{
          .method = "put",
          .operation_id = "configure_serial",
          .summary = "Connect to a board over a serial port.",
          .description =
              "Connect to a board over a serial port.\n\n"
              "This method can also be used to configure an open connection, as long\n"
              "as the \"port\" field is not provided.\n\n"
              "If connecting, this method will disconnect any open connection before\n"
              "attempting to connect.\n",
          .parameters = api::ApiModel<models::SerialConfiguration>::into_params(),
          .responses = {{"200", "Successfully connected"},
                        {"400", "Connection could not be established"},
                        {"409", "Attempted to reconfigure a non-existent connection"}},
      },
      default_tag);
}

Json connection::__path_configure_d2xx::path_item(std::string_view default_tag) {
  // Built by ftdi_operation with the D2XX parameter list.
  return api::path_item(ftdi_operation("configure_d2xx", api::ApiModel<models::D2xxConfiguration>::into_params()),
                        default_tag);
}

Json connection::__path_connect_d3xx::path_item(std::string_view default_tag) {
  // The same shared operation with the D3XX parameter list, which holds only serial_number and
  // timeouts.
  return api::path_item(ftdi_operation("connect_d3xx", api::ApiModel<models::D3xxConfiguration>::into_params()),
                        default_tag);
}

Json connection::__path_disconnect::path_item(std::string_view default_tag) {
  // Takes no input; only 200 and 500 answers are listed.
  return api::path_item(
      Operation{
          .method = "put",
          .operation_id = "disconnect",
          .summary = "Disconnect any open connection.",
          .description = "Disconnect any open connection.",
          .responses = {{"200", "Successfully disconnected"}, {"500", "Server failed to disconnect"}},
      },
      default_tag);
}

Json connection::__path_clear_buffers::path_item(std::string_view default_tag) {
  // Unlike disconnect, this lists a 409 answer for the case where there is no connection.
  return api::path_item(
      Operation{
          .method = "put",
          .operation_id = "clear_buffers",
          .summary = "Clear input and output buffers for the current connection.",
          .description = "Clear input and output buffers for the current connection.",
          .responses = {{"200", "Successfully cleared buffers"},
                        {"409", "There is no connection"},
                        {"500", "Server failed to clear buffers"}},
      },
      default_tag);
}

Json connection::__path_connection_info::path_item(std::string_view default_tag) {
  // The 200 answer body is ConnectionInfoResponse, whose connected flag reports whether a
  // connection is open.
  return api::path_item(
      Operation{
          .method = "get",
          .operation_id = "connection_info",
          .summary = "Get information about the current connection.",
          .description = "Get information about the current connection.",
          .responses = {{"200", "Successfully fetched connection details", "ConnectionInfoResponse"},
                        {"500", "Server failed to fetch connection details"}},
      },
      default_tag);
}

Json connection::__path_list_connections::path_item(std::string_view default_tag) {
  // The 200 answer body is DeviceList, an array of DeviceListEntry alternatives.
  return api::path_item(
      Operation{
          .method = "get",
          .operation_id = "list_connections",
          .summary = "List all devices connected to the system.",
          .description = "List all devices connected to the system.\n\nIncludes the currently device, if connected.",
          .responses = {{"200", "Successfully listed devices", "DeviceList"},
                        {"500", "Server failed to list devices"}},
      },
      default_tag);
}

}  // namespace zodazive_zu::web_api
