// Handlers of the "/server" routes: the board's data format, the shutdown of
// the workers and the debug information snapshot.
//
// Every handler runs in an INFO span named after it (target
// "zodazive_zu::web_api::config") and logs one ERROR event {error} before it
// answers a RequestError. A worker that gives no reply within its time-out is
// answered RequestError::Timeout (408).
#pragma once

#include <boost/asio/awaitable.hpp>

#include "src/server/web_api/http.hpp"
#include "src/server/web_api/models.hpp"
#include "src/server/web_api/route_table.hpp"
#include "src/server/web_api/state.hpp"

namespace zodazive_zu::web_api::config {

// PUT "/server/data-format": decodes the stop words (InvalidArguments when
// either is not hexadecimal; the packager is then left as it was) and starts
// or restarts the packager with them. 200 "null".
boost::asio::awaitable<HttpResponse> set_packager_configuration(const state::ServerState& state,
                                                                models::DataFormatConfig payload);

// PUT "/server/shutdown": stops the connection, packager and storage workers
// (not the answer worker, not the HTTP server) and answers 200, empty body,
// also when a worker was already stopped.
boost::asio::awaitable<HttpResponse> shutdown(const state::ServerState& state);

// GET "/server/debug-info": the host snapshot, the acquisitions' disk usage and
// the root, collected on the blocking pool. Unknown when that work fails.
boost::asio::awaitable<HttpResponse> debug_info(const state::ServerState& state);

// The routes above, in this order, with their documentation (tag "config").
const RouteTable& routes();

}  // namespace zodazive_zu::web_api::config
