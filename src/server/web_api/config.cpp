/*
 * HTTP handlers for the server's own settings. Each one opens a logging span, then works through
 * the shared workers or the blocking pool, and turns a failure into a RequestError answer through
 * `fail`. set_packager_configuration parses the stop words before it contacts the packager.
 * shutdown waits for the workers to stop, and debug_info builds the system snapshot away from the
 * request thread. routes() ties each handler to its method, path and documentation in one table.
 */
#include "src/server/web_api/config.hpp"

#include <exception>

#include "src/logging/log.hpp"
#include "src/server/runtime/blocking.hpp"
#include "src/server/web_api/error.hpp"
#include "src/server/web_api/handler.hpp"

namespace zodazive_zu::web_api::config {

namespace asio = boost::asio;

namespace {

constexpr std::string_view kTarget = "zodazive_zu::web_api::config";

}  // namespace

asio::awaitable<HttpResponse> set_packager_configuration(const state::ServerState& state,
                                                         models::DataFormatConfig payload) {
  auto span = handler_span(kTarget, "set_packager_configuration", [&] {
    return logging::Fields{{"state", state.debug()}, {"payload", payload.debug()}};
  });
  auto config = payload.parse();
  // Parsing happens before the worker is contacted, so a payload with bad hexadecimal returns 400
  // and the packager keeps its previous configuration.
  if (!config) co_return fail(span, RequestError::InvalidArguments);
  auto r = co_await state.workers.package.set_configuration(std::move(*config));
  // The worker never answers a configuration with an error: only no reply fails.
  if (!r)
    co_return fail(span, r.error().is_no_reply() ? RequestError::Timeout : RequestError::Unknown);
  co_return json_null_response();
}

asio::awaitable<HttpResponse> shutdown(const state::ServerState& state) {
  auto span = handler_span(kTarget, "shutdown", [&] {
    return logging::Fields{{"state", state.debug()}};
  });
  span.info("Shutting down server...");
  // Completes once the three stop requests have completed, replied or not: a
  // worker that was stopped before counts as stopped.
  co_await state.workers.stop();
  // A 200 with an empty body, unlike the JSON "null" that the other PUT handlers answer.
  co_return HttpResponse{200, std::nullopt, "", {}};
}

asio::awaitable<HttpResponse> debug_info(const state::ServerState& state) {
  auto span = handler_span(kTarget, "debug_info", [&] {
    return logging::Fields{{"state", state.debug()}};
  });
  std::optional<models::SystemInfo> info;
  try {
    // The snapshot keeps one pool thread for its pause.
    auto job = [state]() { return models::SystemInfo::current(state); };
    info = co_await runtime::run_blocking(state.blocking, std::move(job));
  } catch (const std::exception&) {
    info.reset();
  }
  if (!info) co_return fail(span, RequestError::Unknown);
  co_return models::json_response(info->to_json());
}

const RouteTable& routes() {
  // A function-local static is built once, on the first call, with thread-safe initialisation.
  // Later calls return the same table by reference.
  static const RouteTable table{
      "config",
      {
          {Method::Put,
           "/server/data-format",
           inputs<&set_packager_configuration>(),
           {.operation_id = "set_packager_configuration",
            .summary = "Set the stop words that cut events and answers from the data stream.",
            .description =
                "Set the stop words that cut events and answers from the data stream.\n\n"
                "Setting the stop words will also (re)start the packager.",
            .responses = {{"200", "Set stop words successfully"},
                          {"400", "Stop words were not valid hex"}},
            .ok_body = OkBody::JsonNull,
            .errors = {RequestError::InvalidArguments, RequestError::Timeout,
                       RequestError::Unknown}}},
          {Method::Put,
           "/server/shutdown",
           inputs<&shutdown>(),
           {.operation_id = "shutdown",
            .summary = "Shut down the server.",
            .description = "Shut down the server.",
            .responses = {{"200", "The workers were stopped; the answer has an empty body"}}}},
          {Method::Get,
           "/server/debug-info",
           inputs<&debug_info>(),
           {.operation_id = "debug_info",
            .summary = "Get debug information",
            .description = "Get debug information",
            .responses = {{"200", "Successfully retrieved system info", "SystemInfo"},
                          {"500", "Failed to retrieve system info"}},
            .errors = {RequestError::Unknown}}},
      }};
  return table;
}

}  // namespace zodazive_zu::web_api::config
