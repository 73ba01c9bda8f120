/*
 * Lists the four area route tables as a span over a function-local static array. The array is
 * built once, on the first call, and callers iterate it without copying.
 */
#include "src/server/web_api/routes.hpp"

#include <array>

#include "src/server/web_api/acquisition.hpp"
#include "src/server/web_api/board.hpp"
#include "src/server/web_api/config.hpp"
#include "src/server/web_api/connection.hpp"

namespace zodazive_zu::web_api {

std::span<const RouteTable* const> api_route_tables() {
  static const std::array<const RouteTable*, 4> tables = {&config::routes(), &connection::routes(),
                                                          &board::routes(), &acquisition::routes()};
  return tables;
}

}  // namespace zodazive_zu::web_api
