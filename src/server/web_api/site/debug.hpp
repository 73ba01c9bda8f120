// The debug panel: one self-contained HTML page (its own script, nothing
// loaded from elsewhere) that polls the API every second and shows the
// server, connection, acquisitions, process, system, processor, storage and
// network figures.
#pragma once

#include <string_view>

#include "src/server/web_api/http.hpp"
#include "src/server/web_api/router.hpp"

namespace zodazive_zu::web_api::site {

// The page, a constant of the program.
std::string_view debug_panel_html();

// 200, "text/html; charset=utf-8", the page.
HttpResponse debug();

// Registers GET "/" and GET "/index.html".
void add_routes(Router& router);

}  // namespace zodazive_zu::web_api::site
