/*
 * Handles the shutdown request: logs it in an INFO span, waits until the workers have stopped,
 * then answers 200 with an empty body.
 */
#include "src/web_api/config.hpp"

#include "logging/log.hpp"

namespace zodazive_zu::web_api::config {

namespace {
constexpr std::string_view kTarget = "zodazive_zu::web_api::config";
}

boost::asio::awaitable<HttpResponse> shutdown(state::ServerState state) {
  logging::Span span(kTarget, logging::Level::Info, "shutdown", {{"state", state.debug()}});
  span.info("Shutting down server...");
  co_await state.workers.stop();
  co_return HttpResponse{200, std::nullopt, "", {}};
}

}  // namespace zodazive_zu::web_api::config
