// The OpenAPI path items of the endpoint handlers outside the acquisition
// routes. Each `__path_<handler>` names the documented path of its handler
// and builds the path item holding its one operation, tagged with the tag it
// is given:
//
//   auto item = board::__path_write::path_item("board");   // {"put": {...}}
//   doc_paths[board::__path_write::path] ...
//
// The documented path and method are those of the document, which in one
// place (debug_info, documented as PUT) differ from the served route.
#pragma once

#include <string_view>

#include "src/web_api/api_schema.hpp"

namespace zodazive_zu::web_api {

#define ZZ_API_PATH(handler, doc_path)                              \
  struct __path_##handler {                                         \
    static constexpr std::string_view path = doc_path;              \
    static api::Json path_item(std::string_view default_tag);       \
  }

namespace board {
ZZ_API_PATH(write, "/board/raw");
ZZ_API_PATH(read, "/board/raw");
}  // namespace board

namespace config {
ZZ_API_PATH(set_packager_configuration, "/server/data-format");
ZZ_API_PATH(shutdown, "/server/shutdown");
ZZ_API_PATH(debug_info, "/server/debug-info");
}  // namespace config

namespace connection {
ZZ_API_PATH(connect_udp, "/connection/udp");
ZZ_API_PATH(configure_serial, "/connection/serial");
ZZ_API_PATH(configure_d2xx, "/connection/d2xx");
ZZ_API_PATH(connect_d3xx, "/connection/d3xx");
ZZ_API_PATH(disconnect, "/connection/disconnect");
ZZ_API_PATH(clear_buffers, "/connection/clear");
ZZ_API_PATH(connection_info, "/connection/info");
ZZ_API_PATH(list_connections, "/connection/list");
}  // namespace connection

#undef ZZ_API_PATH

}  // namespace zodazive_zu::web_api
