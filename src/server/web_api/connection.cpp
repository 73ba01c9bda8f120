/*
 * HTTP handlers for the board connection. Each handler opens a span and then does one of two
 * things: it asks the connection worker to connect or disconnect, or it fetches a copy of the
 * worker's current connection and runs device calls on that copy through the blocking pool.
 * Failures become a RequestError through `fail`. A worker request with no reply becomes Timeout;
 * the worker's own error becomes the handler's chosen error. The configuration handlers connect
 * first when an identifier is given, then apply the optional settings in a fixed order and stop at
 * the first refusal. routes() registers the eight handlers with their documentation.
 */
#include "src/server/web_api/connection.hpp"

#include <chrono>
#include <cstdint>
#include <exception>
#include <optional>
#include <utility>

#include "src/logging/log.hpp"
#include "src/server/web_api/blocking.hpp"
#include "src/server/web_api/error.hpp"
#include "src/server/web_api/handler.hpp"

namespace zodazive_zu::web_api::connection {

namespace asio = boost::asio;
namespace conn = ::zodazive_zu::connection;

namespace {

constexpr std::string_view kTarget = "zodazive_zu::web_api::connection";
// Used when a serial or D2XX connect request carries no baud rate.
constexpr std::uint32_t kDefaultBaudRate = 115200;

// A worker request that failed: no reply is Timeout, the worker's own error
// is `otherwise`.
template <class E>
RequestError worker_failure(const workers::WorkerFailure<E>& failure, RequestError otherwise) {
  return failure.is_no_reply() ? RequestError::Timeout : otherwise;
}

// A count of milliseconds as a duration; counts beyond what the duration can
// hold (about 292 years) are held at its largest value instead of wrapping.
std::chrono::nanoseconds from_millis(std::uint64_t ms) {
  // The largest whole count of milliseconds whose nanosecond value fits in the signed count: max()
  // / 1'000'000, about 9.22e12 ms. Multiplying anything larger by a million would overflow.
  constexpr auto kMaxMillis =
      static_cast<std::uint64_t>(std::chrono::nanoseconds::max().count() / 1'000'000);
  if (ms > kMaxMillis) return std::chrono::nanoseconds::max();
  // The cast cannot go negative because `ms` is at most kMaxMillis here. For example, 250 becomes
  // 250'000'000 ns.
  return std::chrono::milliseconds(static_cast<std::int64_t>(ms));
}

}  // namespace

asio::awaitable<HttpResponse> connect_udp(const state::ServerState& state,
                                          models::UdpConnectionAddress payload) {
  auto span = handler_span(kTarget, "connect_udp", [&] {
    return logging::Fields{{"state", state.debug()}, {"payload", payload.debug()}};
  });
  auto addresses = payload.parse();
  // An address that is not an IP literal with a port stops here with 400, before the worker is
  // asked to drop or replace anything.
  if (!addresses) co_return fail(span, RequestError::InvalidArguments);
  auto r = co_await state.workers.connection.connect_udp(addresses->first, addresses->second);
  if (!r) co_return fail(span, worker_failure(r.error(), RequestError::ConnectionFailed));
  co_return json_null_response();
}

asio::awaitable<HttpResponse> configure_serial(const state::ServerState& state,
                                               models::SerialConfiguration payload) {
  auto span = handler_span(kTarget, "configure_serial", [&] {
    return logging::Fields{{"state", state.debug()}, {"payload", payload.debug()}};
  });
  // With a port, the worker opens the port at the given or default baud rate. That is why the
  // later baud-rate step runs only when no port was given.
  if (payload.port) {
    auto r = co_await state.workers.connection.connect_serial(
        *payload.port, payload.baud_rate.value_or(kDefaultBaudRate));
    if (!r) co_return fail(span, worker_failure(r.error(), RequestError::ConnectionFailed));
  }
  // The connection is fetched after any connect, so the settings reach the newly opened port. An
  // empty outer result means the worker did not reply; a null inner pointer means nothing is open.
  auto current = co_await state.workers.connection.connection();
  if (!current) co_return fail(span, RequestError::Timeout);
  // No connection and a connection of another kind both end as InvalidConnectionType (409). The
  // D2XX and D3XX handlers check NoConnection separately first.
  const conn::SerialConnection* serial = *current ? (*current)->serial() : nullptr;
  if (serial == nullptr) co_return fail(span, RequestError::InvalidConnectionType);

  // Settings reach the port through calls that may block (a USB bridge
  // answers them over the bus): on the blocking pool.
  if (payload.baud_rate && !payload.port) {
    // `current` stays alive in this coroutine frame across each await, which keeps the connection
    // that `serial` was taken from alive while the pool runs the operation.
    auto op = serial->set_baud_rate(*payload.baud_rate);
    auto r = co_await on_blocking_pool(state.blocking, std::move(op));
    if (!r) co_return fail(span, RequestError::ConfigurationFailed);
  }
  if (payload.timeout_ms) {
    auto op = serial->set_timeout(from_millis(*payload.timeout_ms));
    co_await on_blocking_pool(state.blocking, std::move(op));
  }
  if (payload.rts_cts) {
    // Only exactly 1 turns RTS/CTS on. Any other value, for example 0 or 2, turns it off.
    auto op = serial->set_flow_control_rts_cts(*payload.rts_cts == 1);
    auto r = co_await on_blocking_pool(state.blocking, std::move(op));
    if (!r) co_return fail(span, RequestError::ConfigurationFailed);
  }
  co_return json_null_response();
}

asio::awaitable<HttpResponse> configure_d2xx(const state::ServerState& state,
                                             models::D2xxConfiguration payload) {
  auto span = handler_span(kTarget, "configure_d2xx", [&] {
    return logging::Fields{{"state", state.debug()}, {"payload", payload.debug()}};
  });
  if (payload.serial_number) {
    // The worker replaces the open connection with the D2XX device found by this serial number,
    // opened at the given baud rate or 115200.
    auto r = co_await state.workers.connection.connect_d2xx(
        *payload.serial_number, payload.baud_rate.value_or(kDefaultBaudRate));
    if (!r) co_return fail(span, worker_failure(r.error(), RequestError::ConnectionFailed));
  }
  auto current = co_await state.workers.connection.connection();
  if (!current) co_return fail(span, RequestError::Timeout);
  // An empty connection answers NoConnection (409) before the kind is checked. A connection of
  // another kind then answers InvalidConnectionType (409).
  if (!*current) co_return fail(span, RequestError::NoConnection);
  const conn::D2xxConnection* d2xx = (*current)->d2xx();
  if (d2xx == nullptr) co_return fail(span, RequestError::InvalidConnectionType);

  // Device calls block their thread: on the blocking pool.
  if (payload.baud_rate && !payload.serial_number) {
    auto op = d2xx->set_baud_rate(*payload.baud_rate);
    auto r = co_await on_blocking_pool(state.blocking, std::move(op));
    if (!r) co_return fail(span, RequestError::ConfigurationFailed);
  }
  if (payload.timeouts) {
    // The read and write time-outs are converted separately. Each one is held at the duration's
    // maximum when its millisecond count is too large.
    auto op = d2xx->set_timeouts(from_millis(payload.timeouts->read_timeout_ms),
                                 from_millis(payload.timeouts->write_timeout_ms));
    auto r = co_await on_blocking_pool(state.blocking, std::move(op));
    if (!r) co_return fail(span, RequestError::ConfigurationFailed);
  }
  if (payload.rts_cts) {
    auto op = d2xx->set_flow_control_rts_cts(*payload.rts_cts == 1);
    auto r = co_await on_blocking_pool(state.blocking, std::move(op));
    if (!r) co_return fail(span, RequestError::ConfigurationFailed);
  }
  co_return json_null_response();
}

asio::awaitable<HttpResponse> connect_d3xx(const state::ServerState& state,
                                           models::D3xxConfiguration payload) {
  auto span = handler_span(kTarget, "connect_d3xx", [&] {
    return logging::Fields{{"state", state.debug()}, {"payload", payload.debug()}};
  });
  if (payload.serial_number) {
    // D3XX takes no baud rate at connect time; only the serial number is passed to the worker.
    auto r = co_await state.workers.connection.connect_d3xx(*payload.serial_number);
    if (!r) co_return fail(span, worker_failure(r.error(), RequestError::ConnectionFailed));
  }
  auto current = co_await state.workers.connection.connection();
  if (!current) co_return fail(span, RequestError::Timeout);
  if (!*current) co_return fail(span, RequestError::NoConnection);
  const conn::D3xxConnection* d3xx = (*current)->d3xx();
  if (d3xx == nullptr) co_return fail(span, RequestError::InvalidConnectionType);
  // The time-outs are the only setting for D3XX. There is no baud-rate or flow-control step.
  if (payload.timeouts) {
    auto op = d3xx->set_timeouts(from_millis(payload.timeouts->read_timeout_ms),
                                 from_millis(payload.timeouts->write_timeout_ms));
    auto r = co_await on_blocking_pool(state.blocking, std::move(op));
    if (!r) co_return fail(span, RequestError::ConfigurationFailed);
  }
  co_return json_null_response();
}

asio::awaitable<HttpResponse> list_connections(const state::ServerState& state) {
  // Production enumerates the system's devices. list_connections_with takes any lister, so the
  // enumeration can be swapped out.
  return list_connections_with(state, [] { return conn::list_devices(); });
}

asio::awaitable<HttpResponse> list_connections_with(const state::ServerState& state,
                                                    DeviceLister lister) {
  auto span = handler_span(kTarget, "list_connections", [&] {
    return logging::Fields{{"state", state.debug()}};
  });
  // The lister is moved into the job so it lives with the job on the blocking pool. The request's
  // own thread does not wait on the enumeration.
  auto job = [lister = std::move(lister)] { return lister(); };
  auto list_op = run_job<std::expected<conn::DeviceList, conn::ConnectionError>>(state.blocking,
                                                                                 std::move(job));
  auto listed = co_await std::move(list_op);
  // There are two failure layers: the job producing no result, or the enumeration returning a
  // ConnectionError. Either one answers Unknown (500).
  if (!listed || !*listed) co_return fail(span, RequestError::Unknown);

  // The enumerated devices come first. The open connection's own entry, if any, is appended after
  // them.
  models::DeviceList list{std::move(**listed)};
  auto current = co_await state.workers.connection.connection();
  if (!current) co_return fail(span, RequestError::Timeout);
  if (*current) {
    // Describing a D2XX device asks the device: on the blocking pool.
    auto entry_op = conn::DeviceListEntry::from_connection(**current);
    auto own = co_await on_blocking_pool(state.blocking, std::move(entry_op));
    // When no entry comes back for the open connection, the list is answered without it and still
    // gets 200.
    if (own) list.devices.push_back(std::move(*own));
  }
  co_return models::json_response(list.to_json());
}

asio::awaitable<HttpResponse> connection_info(const state::ServerState& state) {
  auto span = handler_span(kTarget, "connection_info", [&] {
    return logging::Fields{{"state", state.debug()}};
  });
  auto current = co_await state.workers.connection.connection();
  if (!current) co_return fail(span, RequestError::Timeout);
  // Only the D3XX information is asked of the device; that goes to the
  // blocking pool, the others are at hand.
  const bool asks_device = *current && (*current)->kind() == conn::Connection::Kind::D3xx;
  auto op = models::ConnectionInfoResponse::create(std::move(*current));
  // Only the D3XX case goes to the blocking pool. Otherwise the operation is awaited directly,
  // since its details are already at hand.
  auto placed = asks_device ? on_blocking_pool(state.blocking, std::move(op)) : std::move(op);
  auto response = co_await std::move(placed);
  if (!response) co_return fail(span, RequestError::Unknown);
  co_return models::json_response(response->to_json());
}

asio::awaitable<HttpResponse> clear_buffers(const state::ServerState& state) {
  auto span = handler_span(kTarget, "clear_buffers", [&] {
    return logging::Fields{{"state", state.debug()}};
  });
  {
    auto current = co_await state.workers.connection.connection();
    if (!current) co_return fail(span, RequestError::Timeout);
    if (!*current) co_return fail(span, RequestError::NoConnection);
    // Clearing is a device call: on the blocking pool.
    std::expected<void, conn::ConnectionError> cleared;
    // with_byte_stream gives an operation only for kinds that have a byte stream. Otherwise
    // `cleared` keeps its default value, which holds success, and the handler goes on to the
    // resets.
    auto op = (*current)->with_byte_stream([](const auto& c) { return c.clear_buffers(); });
    if (op) cleared = co_await on_blocking_pool(state.blocking, std::move(*op));
    if (!cleared) co_return fail(span, RequestError::Unknown);
  }  // the copy of the connection is released here
  // The answer store is reset without waiting for a reply. The packager reset is then awaited; a
  // packager that was never given a data format answers WorkersNotStarted (412).
  state.workers.answer.reset();
  auto reset = co_await state.workers.package.reset();
  if (!reset) co_return fail(span, worker_failure(reset.error(), RequestError::WorkersNotStarted));
  co_return json_null_response();
}

asio::awaitable<HttpResponse> disconnect(const state::ServerState& state) {
  auto span = handler_span(kTarget, "disconnect", [&] {
    return logging::Fields{{"state", state.debug()}};
  });
  auto r = co_await state.workers.connection.disconnect();
  // Disconnecting with nothing open succeeds. Only a worker error (DisconnectFailed, 500) or no
  // reply (Timeout) fails here.
  if (!r) co_return fail(span, worker_failure(r.error(), RequestError::DisconnectFailed));
  co_return json_null_response();
}

namespace {

// The answers of the connect-or-configure operations.
std::vector<api::Response> connect_responses() {
  // Shared by the serial, D2XX and D3XX routes, which all connect or reconfigure.
  return {{"200", "Successfully connected"},
          {"400", "Connection could not be established"},
          {"409", "Attempted to reconfigure a non-existent connection"}};
}

// The errors of the D2XX and D3XX operations.
std::vector<RequestError> ftdi_errors() {
  // Shared by the D2XX and D3XX routes. Each error's status comes from the table in error.cpp.
  return {RequestError::ConnectionFailed, RequestError::Timeout, RequestError::NoConnection,
          RequestError::InvalidConnectionType, RequestError::ConfigurationFailed};
}

}  // namespace

const RouteTable& routes() {
  // Built once on the first call. The entries' order is the order in which the routes are
  // registered.
  static const RouteTable table{
      "connection",
      {
          {Method::Put,
           "/connection/udp",
           inputs<&connect_udp>(),
           {.operation_id = "connect_udp",
            .summary = "Connect to a board over UDP.",
            .description = "Connect to a board over UDP.\n\n"
                           "This will disconnect any open connection before attempting to connect.",
            .responses = {{"200", "Successfully connected"},
                          {"400", "Connection could not be established due to invalid addresses"}},
            .ok_body = OkBody::JsonNull,
            .errors = {RequestError::InvalidArguments, RequestError::ConnectionFailed,
                       RequestError::Timeout}}},
          {Method::Put,
           "/connection/serial",
           inputs<&configure_serial>(),
           {.operation_id = "configure_serial",
            .summary = "Connect to a board over a serial port.",
            .description = "Connect to a board over a serial port.\n\n"
                           "This method can also be used to configure an open connection, as long\n"
                           "as the \"port\" field is not provided.\n\n"
                           "If connecting, this method will disconnect any open connection before\n"
                           "attempting to connect.\n",
            .responses = connect_responses(),
            .ok_body = OkBody::JsonNull,
            .errors = {RequestError::ConnectionFailed, RequestError::Timeout,
                       RequestError::InvalidConnectionType, RequestError::ConfigurationFailed}}},
          {Method::Put,
           "/connection/d2xx",
           inputs<&configure_d2xx>(),
           {.operation_id = "configure_d2xx",
            .summary = "Connect to a board through D2XX.",
            .description = "Connect to a board through D2XX.\n\n"
                           "This method can also be used to configure an open connection, as long\n"
                           "as the \"serial_number\" field is not provided.\n\n"
                           "If connecting, this method will disconnect any open connection before\n"
                           "attempting to connect.\n",
            .responses = connect_responses(),
            .ok_body = OkBody::JsonNull,
            .errors = ftdi_errors()}},
          {Method::Put,
           "/connection/d3xx",
           inputs<&connect_d3xx>(),
           {.operation_id = "connect_d3xx",
            .summary = "Connect to a board through D3XX.",
            .description =
                "Connect to a board through D3XX.\n\n"
                "This method can also be used to configure an open connection, as long\n"
                "as the \"serial_number\" field is not provided.\n\n"
                "If connecting, the open connection is replaced only once the device is\n"
                "open; a device that cannot be opened leaves it as it was. D3XX\n"
                "connections are only supported on Windows.\n",
            .responses = connect_responses(),
            .ok_body = OkBody::JsonNull,
            .errors = ftdi_errors()}},
          {Method::Get,
           "/connection/list",
           inputs<&list_connections>(),
           {.operation_id = "list_connections",
            .summary = "List all devices connected to the system.",
            .description = "List all devices connected to the system.\n\n"
                           "Includes the currently connected device, if any.",
            .responses = {{"200", "Successfully listed devices", "DeviceList"},
                          {"500", "Server failed to list devices"}},
            .errors = {RequestError::Unknown, RequestError::Timeout}}},
          {Method::Get,
           "/connection/info",
           inputs<&connection_info>(),
           {.operation_id = "connection_info",
            .summary = "Get information about the current connection.",
            .description = "Get information about the current connection.",
            .responses = {{"200", "Successfully fetched connection details",
                           "ConnectionInfoResponse"},
                          {"500", "Server failed to fetch connection details"}},
            .errors = {RequestError::Timeout, RequestError::Unknown}}},
          {Method::Put,
           "/connection/clear",
           inputs<&clear_buffers>(),
           {.operation_id = "clear_buffers",
            .summary = "Clear input and output buffers for the current connection.",
            .description = "Clear input and output buffers for the current connection.",
            .responses = {{"200", "Successfully cleared buffers"},
                          {"409", "There is no connection"},
                          {"500", "Server failed to clear buffers"}},
            .ok_body = OkBody::JsonNull,
            .errors = {RequestError::Timeout, RequestError::NoConnection, RequestError::Unknown,
                       RequestError::WorkersNotStarted}}},
          {Method::Put,
           "/connection/disconnect",
           inputs<&disconnect>(),
           {.operation_id = "disconnect",
            .summary = "Disconnect any open connection.",
            .description = "Disconnect any open connection.",
            .responses = {{"200", "Successfully disconnected"},
                          {"500", "Server failed to disconnect"}},
            .ok_body = OkBody::JsonNull,
            .errors = {RequestError::Timeout, RequestError::DisconnectFailed}}},
      }};
  return table;
}

}  // namespace zodazive_zu::web_api::connection
