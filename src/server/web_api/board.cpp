/*
 * Handles the two /board/raw routes. Both take a DataPackages body of hex strings and decode it to
 * byte commands, on the blocking pool when the body is large. Write passes the commands to
 * send_write_commands and answers JSON null. Read fetches the current connection and has the
 * answer worker send each command and collect its reply, then returns the replies as DataPackages.
 * Failures become RequestError values through fail(). routes() pairs each handler with its OpenAPI
 * description.
 */
#include "src/server/web_api/board.hpp"

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "src/logging/log.hpp"
#include "src/server/web_api/blocking.hpp"
#include "src/server/web_api/error.hpp"
#include "src/server/web_api/handler.hpp"

namespace zodazive_zu::web_api::board {

namespace asio = boost::asio;
namespace conn = ::zodazive_zu::connection;

namespace {

// This is the log target that both handlers pass to handler_span.
constexpr std::string_view kTarget = "zodazive_zu::web_api::board";

using Commands = std::vector<std::vector<std::uint8_t>>;

// The packages as bytes: InvalidArguments for text that is not hexadecimal.
std::expected<Commands, RequestError> decode(const models::DataPackages& payload) {
  // The error detail from to_bytes is dropped, so any decoding failure becomes InvalidArguments.
  auto bytes = payload.to_bytes();
  if (!bytes) return std::unexpected(RequestError::InvalidArguments);
  return std::move(*bytes);
}

// Adds up the sizes of all packages. For example, two 40 KiB packages total 80 KiB, which is at
// least 65536, so they are decoded on the pool; a single package one byte under 64 KiB is not.
bool large(const models::DataPackages& payload) {
  std::size_t size = 0;
  for (const auto& package : payload.packages) size += package.size();
  return size >= kLargeBody;
}

// decode(), on the blocking pool for large payloads. `payload` is handed
// there and back, so that the handler's span still shows it (Unknown if that
// task fails).
asio::awaitable<Result<Commands, RequestError>> decode_packages(const state::ServerState& state,
                                                                models::DataPackages& payload) {
  // Small payloads are decoded on the calling thread, and the payload is not moved.
  if (!large(payload)) co_return decode(payload);
  struct Decoded {
    models::DataPackages payload;
    std::expected<Commands, RequestError> bytes;
  };
  // The payload is moved into the job and moved back at 469 on success. If run_job fails, the
  // caller's payload stays moved-from.
  auto job = [payload = std::move(payload)]() mutable {
    auto bytes = decode(payload);
    return Decoded{std::move(payload), std::move(bytes)};
  };
  auto op = run_job<Decoded>(state.blocking, std::move(job));
  auto decoded = co_await std::move(op);
  // This failure comes from run_job itself (the job threw, was dropped, or was cancelled) and
  // carries Unknown, not a decoding error.
  if (!decoded) co_return std::unexpected(decoded.error());
  payload = std::move(decoded->payload);
  co_return std::move(decoded->bytes);
}

// Writes one command on a copy of a device connection, on the blocking pool.
workers::answers::SendCommand device_sender(conn::Connection copy,
                                            runtime::BlockingExecutor blocking) {
  // The closure owns the connection copy and the executor, so every call of the returned
  // SendCommand sends on that same copy.
  return [copy = std::move(copy), blocking = std::move(blocking)](
             std::span<const std::uint8_t> bytes) -> asio::awaitable<bool> {
    auto op = copy.send(bytes);
    // The send runs as a whole on the blocking pool, and any error is reduced to false.
    auto sent = co_await on_blocking_pool(blocking, std::move(op));
    co_return sent.has_value();
  };
}

}  // namespace

asio::awaitable<HttpResponse> write(const state::ServerState& state, models::DataPackages payload) {
  auto span = handler_span(kTarget, "write", [&] {
    return logging::Fields{{"state", state.debug()}, {"payload", payload.debug()}};
  });
  // The awaitable is named before it is awaited, as blocking.hpp asks for every job and operation.
  auto decoding = decode_packages(state, payload);
  auto commands = co_await std::move(decoding);
  if (!commands) co_return fail(span, commands.error());
  auto r = co_await state.workers.send_write_commands(std::move(*commands));
  if (!r) {
    // No reply from the worker becomes Timeout. Otherwise only a ConnectionWorkerError of
    // NoConnection becomes NoConnection; every other worker error is logged and answered as
    // Unknown.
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

asio::awaitable<HttpResponse> read(const state::ServerState& state, models::DataPackages payload) {
  auto span = handler_span(kTarget, "read", [&] {
    return logging::Fields{{"payload", payload.debug()}};
  });
  auto decoding = decode_packages(state, payload);
  auto commands = co_await std::move(decoding);
  if (!commands) co_return fail(span, commands.error());
  // An empty outer value means the connection worker did not answer (Timeout), and an empty inner
  // value means there is no board connection.
  auto current = co_await state.workers.connection.connection();
  if (!current) co_return fail(span, RequestError::Timeout);
  if (!*current) co_return fail(span, RequestError::NoConnection);
  // A datagram is sent at once; a device write blocks its thread until the
  // device took the bytes, so it goes to the blocking pool.
  const bool datagrams = (*current)->kind() == conn::Connection::Kind::Udp;
  // For UDP, read_all is given the connection itself. For other connections it gets device_sender,
  // which moves each blocking device write to the pool.
  auto read_op =
      datagrams ? state.workers.answer.read_all(std::move(**current), std::move(*commands))
                : state.workers.answer.read_all(device_sender(std::move(**current), state.blocking),
                                                std::move(*commands));
  // The inner connection has already been moved into read_op, so resetting leaves `current` empty
  // while the reads are awaited.
  current->reset();
  auto results = co_await std::move(read_op);  // the copy of the connection goes with it

  std::vector<std::vector<std::uint8_t>> answers;
  answers.reserve(results.size());
  for (auto& result : results) {
    // The first failed result ends the request: ReceiveTimeout becomes Timeout, and any other
    // answer error becomes Unknown. Answers are kept in the order of the results.
    if (!result) {
      co_return fail(span, result.error() == workers::AnswerWorkerError::ReceiveTimeout
                               ? RequestError::Timeout
                               : RequestError::Unknown);
    }
    answers.push_back(std::move(*result));
  }
  co_return models::json_response(models::DataPackages::from_raw(answers).to_json());
}

const RouteTable& routes() {
  // The table is a function-local static, built once on first call. In each row,
  // inputs<&handler>() binds request extraction to the handler, and the documentation fields
  // describe its statuses, example body and possible RequestErrors.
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
  // Returns a reference to the static, which lives for the rest of the program.
  return table;
}

}  // namespace zodazive_zu::web_api::board
