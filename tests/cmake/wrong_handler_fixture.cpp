// A route whose handler takes the server state by value: the route table
// must refuse it with its one message (tests/CMakeLists.txt builds this file
// and expects the build to fail with that message).
#include "src/server/web_api/route_table.hpp"

namespace zodazive_zu::web_api {

boost::asio::awaitable<HttpResponse> takes_state_by_value(state::ServerState state);

[[maybe_unused]] const RouteInputs refused = inputs<&takes_state_by_value>();

}  // namespace zodazive_zu::web_api
