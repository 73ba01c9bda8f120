/*
 * Embeds the debug panel page at compile time and serves it as UTF-8 HTML on GET for "/" and
 * "/index.html". HEAD is answered through the router's GET fallback.
 */
#include "src/server/web_api/site/debug.hpp"

namespace zodazive_zu::web_api::site {

namespace {
constexpr std::string_view kPage =
#include "src/server/web_api/site/panel.html.inc"
    ;
}  // namespace

std::string_view debug_panel_html() { return kPage; }

HttpResponse debug() {
  return HttpResponse{200, std::string("text/html; charset=utf-8"), std::string(kPage), {}};
}

void add_routes(Router& router) {
  auto handler = [](HttpRequest) -> boost::asio::awaitable<HttpResponse> { co_return debug(); };
  router.get("/", handler);
  router.get("/index.html", handler);
}

}  // namespace zodazive_zu::web_api::site
