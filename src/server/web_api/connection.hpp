// Handlers of the "/connection" routes: opening, reconfiguring and closing the
// board connection, the device list, the connection's details and clearing
// the buffers between the board and the client.
//
// The connection belongs to the connection worker: handlers send it requests
// and, to change settings or clear buffers, work on a copy of its current
// connection (copies share the device, its lock and its settings cells).
// Those device calls, and describing a device, may block their thread: they
// run on the blocking pool, never on the request's HTTP thread.
//
// Every handler runs in an INFO span named after it (target
// "zodazive_zu::web_api::connection", fields `state` and `payload` in debug
// form) and logs one ERROR event {error} before it answers a RequestError. A
// worker that gives no reply within its time-out is answered
// RequestError::Timeout (408). Successes without data answer 200 "null".
#pragma once

#include <expected>
#include <functional>

#include <boost/asio/awaitable.hpp>

#include "src/server/connection/list.hpp"
#include "src/server/web_api/http.hpp"
#include "src/server/web_api/models.hpp"
#include "src/server/web_api/route_table.hpp"
#include "src/server/web_api/state.hpp"

namespace zodazive_zu::web_api::connection {

// PUT "/connection/udp". InvalidArguments for an address that is not an IP
// literal with a port; ConnectionFailed when the worker cannot bind or connect.
boost::asio::awaitable<HttpResponse> connect_udp(const state::ServerState& state,
                                                 models::UdpConnectionAddress payload);

// PUT "/connection/serial". With `port`: connects (115200 baud unless given),
// ConnectionFailed when the port cannot be opened. Then, on the open serial
// connection (InvalidConnectionType when there is none or another kind): the
// baud rate (only without `port`), the time-out, RTS/CTS (exactly 1 = on);
// ConfigurationFailed at the first setting refused, later ones not applied.
boost::asio::awaitable<HttpResponse> configure_serial(const state::ServerState& state,
                                                      models::SerialConfiguration payload);

// PUT "/connection/d2xx": as configure_serial for a D2XX device found by its
// serial number; NoConnection when nothing is open, InvalidConnectionType for
// another kind; then baud rate, time-outs, RTS/CTS.
boost::asio::awaitable<HttpResponse> configure_d2xx(const state::ServerState& state,
                                                    models::D2xxConfiguration payload);

// PUT "/connection/d3xx": connects when `serial_number` is given (this always
// fails here, ConnectionFailed after about 0.8 s, and the open connection
// stays), then sets the time-outs.
boost::asio::awaitable<HttpResponse> connect_d3xx(const state::ServerState& state,
                                                  models::D3xxConfiguration payload);

// How the device list is enumerated (connection::list_devices in the server).
using DeviceLister = std::function<std::expected<::zodazive_zu::connection::DeviceList,
                                                 ::zodazive_zu::connection::ConnectionError>()>;

// GET "/connection/list": the enumerated devices, then the open serial or
// D2XX connection's own entry. Unknown when every enumeration failed. The
// enumeration blocks, so it runs on the blocking pool.
boost::asio::awaitable<HttpResponse> list_connections(const state::ServerState& state);
boost::asio::awaitable<HttpResponse> list_connections_with(const state::ServerState& state,
                                                           DeviceLister lister);

// GET "/connection/info": {"connected":..,"connection_type":..,"connection_info":..}.
// Unknown when the open connection's details cannot be read.
boost::asio::awaitable<HttpResponse> connection_info(const state::ServerState& state);

// PUT "/connection/clear": the device buffers of an open serial or D2XX
// connection, then the answer store, then the packager's queue and buffer.
// NoConnection, Unknown (a buffer could not be cleared) or WorkersNotStarted
// (no data format was ever set); each failure leaves the later steps undone.
boost::asio::awaitable<HttpResponse> clear_buffers(const state::ServerState& state);

// PUT "/connection/disconnect": closes whatever is open; 200 also when nothing was.
boost::asio::awaitable<HttpResponse> disconnect(const state::ServerState& state);

// The routes above in registration order, with their documentation (tag
// "connection").
const RouteTable& routes();

}  // namespace zodazive_zu::web_api::connection
