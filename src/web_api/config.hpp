// Handlers of the "/server" routes.
#pragma once

#include <boost/asio/awaitable.hpp>

#include "src/web_api/http.hpp"
#include "src/web_api/router.hpp"
#include "src/web_api/state.hpp"

namespace zodazive_zu::web_api::config {

// PUT "/server/shutdown": stops the connection, packager and storage workers
// (not the answer worker, not the HTTP server) and answers 200, empty body.
boost::asio::awaitable<HttpResponse> shutdown(state::ServerState state);

}  // namespace zodazive_zu::web_api::config
