/*
 * Serves the two raw board routes on "/board/raw". The PUT handler turns the payload into bytes
 * and hands them to the write-command worker; the GET handler first asks the connection worker for
 * the current connection, then passes it with the commands to the answer worker and returns the
 * answers as DataPackages JSON. Both open an INFO span per request, and every failure goes through
 * `fail`, which logs on that span and builds the response. `routes()` pairs the handlers with
 * their documentation under the "board" tag.
 */
#include "src/web_api/board.hpp"

#include <optional>
#include <utility>
#include <vector>

#include "logging/log.hpp"
#include "src/web_api/error.hpp"

namespace zodazive_zu::web_api::board {

namespace asio = boost::asio;

namespace {

constexpr std::string_view kTarget = "zodazive_zu::web_api::board";

// The fields come from the callback wrapped in LazyFields, so the handler passes a lambda instead
// of building the debug strings itself.
template <class MakeFields>
logging::Span handler_span(std::string_view name, MakeFields make_fields) {
  return logging::Span(kTarget, logging::Level::Info, name,
                       logging::LazyFields{std::move(make_fields)});
}

// Logs the error with an empty message and an "error" field holding its text, so each rejected
// request leaves one error record on the handler's span.
HttpResponse fail(const logging::Span& span, RequestError error) {
  span.error("", {{"error", std::string(message(error))}});
  return into_response(error);
}

}  // namespace

asio::awaitable<HttpResponse> write(const state::ServerState& state, models::DataPackages payload) {
  auto span = handler_span("write", [&] {
    return logging::Fields{{"state", state.debug()}, {"payload", payload.debug()}};
  });
  // An empty result means the packages could not be turned into command bytes; nothing is sent
  // then.
  auto commands = payload.to_bytes();
  if (!commands) co_return fail(span, RequestError::InvalidArguments);
  auto r = co_await state.workers.send_write_commands(std::move(*commands));
  if (!r) {
    // A missing reply from the worker counts as a timeout, before the worker's own error is looked
    // at.
    if (r.error().is_no_reply()) co_return fail(span, RequestError::Timeout);
    const workers::WorkerError& error = r.error().error();
    // `get` yields null unless the worker error holds a ConnectionWorkerError; only its
    // NoConnection case gets its own answer, and every other error is logged with its debug text
    // and then answered as Unknown.
    const auto* inner = error.get<workers::ConnectionWorkerError>();
    if (inner != nullptr && *inner == workers::ConnectionWorkerError::NoConnection)
      co_return fail(span, RequestError::NoConnection);
    span.error("Failed to write data to board: " + error.debug());
    co_return fail(span, RequestError::Unknown);
  }
  // The success body is JSON null, matching `OkBody::JsonNull` in the route table.
  co_return json_null_response();
}

asio::awaitable<HttpResponse> read(const state::ServerState& state, models::DataPackages payload) {
  auto span = handler_span("read", [&] { return logging::Fields{{"payload", payload.debug()}}; });
  auto commands = payload.to_bytes();
  if (!commands) co_return fail(span, RequestError::InvalidArguments);
  // Two layers: an empty outer value means the connection worker gave no answer (Timeout), and an
  // empty inner value means there is no board connection.
  auto current = co_await state.workers.connection.connection();
  if (!current) co_return fail(span, RequestError::Timeout);
  if (!*current) co_return fail(span, RequestError::NoConnection);
  auto results = co_await state.workers.answer.read_all(std::move(**current), std::move(*commands));
  current->reset();  // the copy of the connection is not needed any longer

  std::vector<std::vector<std::uint8_t>> answers;
  answers.reserve(results.size());
  // The first failed result ends the request; answers already collected are discarded. Only
  // ReceiveTimeout maps to Timeout, anything else to Unknown.
  for (auto& result : results) {
    if (!result) {
      co_return fail(span, result.error() == workers::AnswerWorkerError::ReceiveTimeout
                               ? RequestError::Timeout
                               : RequestError::Unknown);
    }
    answers.push_back(std::move(*result));
  }
  // The raw answers are wrapped back into DataPackages, so the reply uses the same package format
  // as the request body.
  co_return models::json_response(models::DataPackages::from_raw(answers).to_json());
}

// Built once on first call as a function-local static. Both entries share the path and differ only
// by method; `errors` lists the RequestError values that the handler above can return.
const RouteTable& routes() {
  static const RouteTable table{
      "board",
      {
          {Method::Put,
           "/board/raw",
           inputs<&write>(),
           {.operation_id = "write",
            .summary = "Send non-read command(s) to the board.",
            .description = "Send non-read command(s) to the board.\n\n"
                           "Sends one or more commands which are not \"read\" commands.\n"
                           "This will write the commands to the board as quickly as possible,\n"
                           "in the same order that the commands are given.\n\n"
                           "Sending a \"read\" command using this method is discouraged, since it\n"
                           "may misalign the responses for true read commands for the ASIC since\n"
                           "they do not support command IDs.",
            .responses = {{"200", "Data written successfully"},
                          {"409", "No board connection"},
                          {"500", "Server failed to write data"}},
            .body_example = R"({"packages":["ad010203"]})",
            .ok_body = OkBody::JsonNull,
            .errors = {RequestError::InvalidArguments, RequestError::Timeout,
                       RequestError::NoConnection, RequestError::Unknown}}},
          {Method::Get,
           "/board/raw",
           inputs<&read>(),
           {.operation_id = "read",
            .summary = "Read register(s) on the board",
            .description =
                "Read register(s) on the board\n\n"
                "Sends one or more \"read\" commands to the board, awaits the responses,\n"
                "and returns them as part of the response. If successful, the responses\n"
                "are guaranteed to be in the same order as the corresponding commands.\n\n"
                "The commands and answers are both hex strings.\n\n"
                "The commands travel as a JSON body of this GET request. Browsers cannot\n"
                "send a body with GET, so this page cannot try the operation out; use an\n"
                "HTTP client that can, such as curl or Python's http.client.",
            .responses = {{"200", "Read data successfully", "DataPackages"},
                          {"408", "Board did not send a response in time"},
                          {"409", "No board connection"},
                          {"500", "Server failed to read data"}},
            .body_example = R"({"packages":["ad010000"]})",
            .errors = {RequestError::InvalidArguments, RequestError::Timeout,
                       RequestError::NoConnection, RequestError::Unknown}}},
      }};
  return table;
}

}  // namespace zodazive_zu::web_api::board
