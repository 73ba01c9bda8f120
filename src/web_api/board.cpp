#include "src/web_api/board.hpp"

// GCC 12 reports a false mismatched new/delete on Asio's coroutine frame
// allocator when it inlines a coroutine body.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <optional>
#include <utility>
#include <vector>

#include "logging/log.hpp"
#include "src/web_api/error.hpp"
#include "src/web_api/route_adapters.hpp"

namespace zodazive_zu::web_api::board {

namespace asio = boost::asio;

namespace {

constexpr std::string_view kTarget = "zodazive_zu::web_api::board";

template <class MakeFields>
logging::Span handler_span(std::string_view name, MakeFields make_fields) {
  return logging::Span(kTarget, logging::Level::Info, name,
                       logging::LazyFields{std::move(make_fields)});
}

HttpResponse fail(const logging::Span& span, RequestError error) {
  span.error("", {{"error", std::string(message(error))}});
  return into_response(error);
}

}  // namespace

asio::awaitable<HttpResponse> write(state::ServerState state, models::DataPackages payload) {
  auto span = handler_span("write", [&] {
    return logging::Fields{{"state", state.debug()}, {"payload", payload.debug()}};
  });
  auto commands = payload.to_bytes();
  if (!commands) co_return fail(span, RequestError::InvalidArguments);
  auto r = co_await state.workers.send_write_commands(std::move(*commands));
  if (!r) {
    if (r.error().is_no_reply()) co_return fail(span, RequestError::Timeout);
    const workers::WorkerError& error = r.error().error();
    const auto* inner = error.get<workers::ConnectionWorkerError>();
    if (inner != nullptr && *inner == workers::ConnectionWorkerError::NoConnection)
      co_return fail(span, RequestError::NoConnection);
    span.error("Failed to write data to board: " + error.debug());
    co_return fail(span, RequestError::Unknown);
  }
  co_return json_null_response();
}

asio::awaitable<HttpResponse> read(state::ServerState state, models::DataPackages payload) {
  auto span = handler_span("read", [&] { return logging::Fields{{"payload", payload.debug()}}; });
  auto commands = payload.to_bytes();
  if (!commands) co_return fail(span, RequestError::InvalidArguments);
  auto current = co_await state.workers.connection.connection();
  if (!current) co_return fail(span, RequestError::Timeout);
  if (!*current) co_return fail(span, RequestError::NoConnection);
  auto results = co_await state.workers.answer.read_all(std::move(**current), std::move(*commands));
  current->reset();  // the copy of the connection is not needed any longer

  std::vector<std::vector<std::uint8_t>> answers;
  answers.reserve(results.size());
  for (auto& result : results) {
    if (!result) {
      co_return fail(span, result.error() == workers::AnswerWorkerError::ReceiveTimeout
                               ? RequestError::Timeout
                               : RequestError::Unknown);
    }
    answers.push_back(std::move(*result));
  }
  co_return models::json_response(models::DataPackages::from_raw(answers).to_json());
}

void add_routes(Router& router, const state::ServerState& state) {
  router.put("/board/raw", [state](HttpRequest r) { return with_json(std::move(r), state, &write); });
  router.get("/board/raw", [state](HttpRequest r) { return with_json(std::move(r), state, &read); });
}

}  // namespace zodazive_zu::web_api::board
