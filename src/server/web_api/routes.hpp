// The route tables of the API, one per area, in registration order: "/server"
// (config), "/connection", "/board", "/acq". The server registers them and the
// OpenAPI document describes them, both from these tables.
#pragma once

#include <span>

#include "src/server/web_api/route_table.hpp"

namespace zodazive_zu::web_api {

std::span<const RouteTable* const> api_route_tables();

}  // namespace zodazive_zu::web_api
