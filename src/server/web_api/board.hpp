// Handlers of "/board/raw": the client's register-level access to the board.
//
// PUT writes commands through the connection worker, one at a time in the
// order given, stopping at the first failure. GET writes read commands on a
// copy of the open connection, all at once, each tagged with a fresh answer id
// (a command of 4 bytes or more starting with 0xAD; others wait under id 0),
// and answers the board's answers in command order. Writes on a serial or
// D2XX device, and decoding many packages, run on the blocking pool.
//
// Both run in an INFO span named after them (target
// "zodazive_zu::web_api::board") and log one ERROR event {error} before they
// answer a RequestError. A connection worker that gives no reply within its
// time-out is answered RequestError::Timeout (408).
#pragma once

#include <boost/asio/awaitable.hpp>

#include "src/server/web_api/http.hpp"
#include "src/server/web_api/models.hpp"
#include "src/server/web_api/route_table.hpp"
#include "src/server/web_api/state.hpp"

namespace zodazive_zu::web_api::board {

// PUT "/board/raw": 200 "null"; InvalidArguments (bad hexadecimal, nothing
// sent), NoConnection, or Unknown when a write fails (logged as "Failed to
// write data to board: Connection(SendFailed)").
boost::asio::awaitable<HttpResponse> write(const state::ServerState& state,
                                           models::DataPackages payload);

// GET "/board/raw": 200 {"packages":[...]} with one answer per command;
// InvalidArguments, NoConnection, or the first failure in command order:
// Timeout (no answer within 50 ms x min(n, 100)) or Unknown (a write failed).
boost::asio::awaitable<HttpResponse> read(const state::ServerState& state,
                                          models::DataPackages payload);

// PUT and GET "/board/raw", in this order, with their documentation (tag "board").
const RouteTable& routes();

}  // namespace zodazive_zu::web_api::board
