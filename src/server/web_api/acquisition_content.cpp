// Acquisition content: details of one or all acquisitions, events and
// side-data files.
#include "src/server/web_api/acquisition.hpp"

#include <exception>
#include <filesystem>
#include <optional>
#include <utility>
#include <variant>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "src/acquisition/store/util.hpp"
#include "src/base/utf8.hpp"
#include "src/logging/log.hpp"
#include "src/server/web_api/blocking.hpp"
#include "src/server/web_api/handler.hpp"

namespace zodazive_zu::web_api::acquisition {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using asio::awaitable;
using zoviveve::Acquisition;
using Kind = zoviveve::AcquisitionError::Kind;

namespace {

// The logging target used by the show and show_all spans; event and the misc-data handlers open no
// span and turn their errors into responses directly with into_response.
constexpr std::string_view kTarget = "zodazive_zu::web_api::acquisition";

// Maps the five switches of a show or show-all query to DetailFlags in DetailFlags' field order,
// so any query type with path, metadata, len, chunk_count and total_size members that
// models::switch_on accepts works here.
template <class Query>
DetailFlags flags_of(const Query& q) {
  return DetailFlags{models::switch_on(q.path), models::switch_on(q.metadata),
                     models::switch_on(q.len), models::switch_on(q.chunk_count),
                     models::switch_on(q.total_size)};
}

// Copies the bytes one for one into a std::string, so event and misc-data bodies carry the stored
// bytes unchanged, with no encoding or check; an empty vector gives an empty string.
std::string to_text(const std::vector<std::uint8_t>& bytes) {
  return std::string(bytes.begin(), bytes.end());
}

}  // namespace

// ---------------------------------------------------------------------------
// details

[[nodiscard]] std::expected<models::AcquisitionDetails, RequestError> compute_details(
    const Acquisition& acquisition, DetailFlags flags) {
  // Only the details whose flag is on are assigned, and the first failing read returns at once, so
  // the later details are never computed; with every flag off, d is returned as it was
  // constructed.
  models::AcquisitionDetails d;
  if (flags.path) {
    std::string text = acquisition.path().string();
    // The path text goes into a JSON answer, so a path that is not valid UTF-8 fails the whole
    // request instead of being sent.
    if (!zz::base::valid_utf8(text)) return std::unexpected(RequestError::Unknown);
    d.path = std::move(text);
  }
  if (flags.metadata) {
    auto text = acquisition.metadata_str();
    if (!text) return std::unexpected(RequestError::Unknown);
    d.metadata = std::move(*text);
  }
  if (flags.len) {
    auto len = acquisition.len();
    if (!len) return std::unexpected(RequestError::Unknown);
    d.len = *len;
  }
  // Unlike the other details, chunk_count is assigned directly and has no failure case.
  if (flags.chunk_count) d.chunk_count = acquisition.chunk_count();
  if (flags.total_size) {
    auto size = acquisition.total_size();
    if (!size) return std::unexpected(RequestError::Unknown);
    d.total_size = *size;
  }
  return d;
}

awaitable<Result<models::AcquisitionDetails, RequestError>> details(
    Acquisition acquisition, DetailFlags flags, runtime::BlockingExecutor blocking) {
  // The acquisition is moved into the job, which runs on the blocking pool while this coroutine is
  // suspended; capturing by value keeps it alive for the job's whole run.
  auto job = [acquisition = std::move(acquisition), flags] {
    return compute_details(acquisition, flags);
  };
  auto op = run_job<models::AcquisitionDetails>(std::move(blocking), std::move(job));
  co_return co_await std::move(op);
}

// ---------------------------------------------------------------------------
// GET "/acq/show"

awaitable<HttpResponse> show(const state::ServerState& state, models::AcquisitionShowParams query) {
  auto span = handler_span(kTarget, "show", [&] {
    return logging::Fields{{"state", state.debug()}, {"query", query.debug()}};
  });
  // The root itself and its parent are no acquisition.
  if (auto refused = name_refusal(query.name, RequestError::NoSuchAcquisition))
    co_return fail(span, *refused);
  // The path is joined only after name_refusal has let the name through; opening the acquisition
  // and reading its details both happen inside the job, off the HTTP thread.
  auto job = [path = state.root / query.name,
              flags =
                  flags_of(query)]() -> std::expected<models::AcquisitionDetails, RequestError> {
    auto acq = Acquisition::open(path);
    // A path that Acquisition::open rejects is reported as NoSuchAcquisition, while any failure
    // inside compute_details stays RequestError::Unknown.
    if (!acq) return std::unexpected(RequestError::NoSuchAcquisition);
    return compute_details(*acq, flags);
  };
  auto op = run_job<models::AcquisitionDetails>(state.blocking, std::move(job));
  auto result = co_await std::move(op);
  if (!result) co_return fail(span, result.error());
  co_return models::json_response(result->to_json());
}

// ---------------------------------------------------------------------------
// GET "/acq/show-all"

awaitable<HttpResponse> show_all(const state::ServerState& state,
                                 models::AcquisitionShowAllParams query) {
  auto span = handler_span(kTarget, "show_all", [&] {
    return logging::Fields{{"state", state.debug()}, {"query", query.debug()}};
  });
  // The listing job captures its own copy of the root path and runs on the blocking pool like the
  // details jobs.
  auto listing = [root = state.root]() -> std::expected<std::vector<Acquisition>, RequestError> {
    std::vector<Acquisition> found = zoviveve::acquisition::util::list_acquisitions(root);
    // Each is opened once more: one that stopped qualifying fails the listing.
    for (const auto& acq : found)
      if (!Acquisition::open(acq.path())) return std::unexpected(RequestError::Unknown);
    return found;
  };
  auto list_op = run_job<std::vector<Acquisition>>(state.blocking, std::move(listing));
  auto listed = co_await std::move(list_op);
  if (!listed) co_return fail(span, listed.error());

  // An empty listing skips building the parallel group and answers with an object that has no
  // entries.
  models::AllAcquisitionDetails answer;
  if (!listed->empty()) {
    // Every acquisition's details are computed in parallel, one task each.
    const DetailFlags flags = flags_of(query);
    auto ex = co_await asio::this_coro::executor;
    using Task = decltype(asio::co_spawn(
        ex, std::declval<awaitable<Result<models::AcquisitionDetails, RequestError>>>(),
        asio::deferred));
    // Task is the type of a deferred co_spawn of one details coroutine; collecting them in a
    // vector gives the ranged form of make_parallel_group.
    std::vector<Task> tasks;
    tasks.reserve(listed->size());
    for (const auto& acq : *listed) {
      auto task = details(acq, flags, state.blocking);
      // With asio::deferred nothing starts here; the tasks start when the group is awaited, each
      // running on this coroutine's executor and each awaiting its own job on the blocking pool.
      tasks.push_back(asio::co_spawn(ex, std::move(task), asio::deferred));
    }
    auto group = asio::experimental::make_parallel_group(std::move(tasks));
    // wait_for_all waits for every task, even after one has failed; done holds the completion
    // order, then one exception_ptr and one result per task, both indexed like tasks and therefore
    // like *listed.
    auto done = co_await group.async_wait(asio::experimental::wait_for_all(), asio::use_awaitable);
    auto& errors = std::get<1>(done);
    auto& results = std::get<2>(done);

    answer.acquisitions.reserve(listed->size());
    // Entries are checked in listing order, and the first problem ends the request: a missing name
    // or one that is not valid UTF-8, or a task that threw, gives Unknown, and a task that
    // returned an error passes that error on. For example, if the second of three acquisitions
    // fails, nothing about the first is sent.
    for (std::size_t i = 0; i < listed->size(); ++i) {
      auto name = (*listed)[i].name();
      if (!name || !zz::base::valid_utf8(*name)) co_return fail(span, RequestError::Unknown);
      if (errors[i]) co_return fail(span, RequestError::Unknown);
      if (!results[i]) co_return fail(span, results[i].error());
      answer.acquisitions.emplace_back(std::move(*name), std::move(*results[i]));
    }
  }
  co_return models::json_response(answer.to_json());
}

// ---------------------------------------------------------------------------
// GET "/acq/event"

awaitable<HttpResponse> event(const state::ServerState& state, models::EventLocator query) {
  // The root and its parent are answered NoSuchAcquisition, the same answer as a missing
  // directory.
  if (auto refused = name_refusal(query.acquisition, RequestError::NoSuchAcquisition))
    co_return into_response(*refused);
  auto job = [path = state.root / query.acquisition,
              index = query.index]() -> std::expected<std::string, RequestError> {
    auto acq = Acquisition::open(path);
    if (!acq) return std::unexpected(RequestError::NoSuchAcquisition);
    auto bytes = acq->get(index);
    // Any failure of get, for example an index past the last event, is reported as
    // EventOutOfBounds.
    if (!bytes) return std::unexpected(RequestError::EventOutOfBounds);
    return to_text(*bytes);
  };
  auto op = run_job<std::string>(state.blocking, std::move(job));
  auto result = co_await std::move(op);
  if (!result) co_return into_response(result.error());
  co_return bytes_response(std::move(*result));
}

// ---------------------------------------------------------------------------
// GET and PUT "/acq/misc-data"

awaitable<HttpResponse> misc_data(const state::ServerState& state, models::MiscDataLocator query) {
  // The type is parsed before the name is checked, so a request with both a bad type and a bad
  // name is answered InvalidArguments.
  auto kind = zoviveve::misc_data_kind_from_str(query.type);
  if (!kind) co_return into_response(RequestError::InvalidArguments);
  if (auto refused = name_refusal(query.acquisition, RequestError::NoSuchAcquisition))
    co_return into_response(*refused);
  auto job = [path = state.root / query.acquisition,
              kind = *kind]() -> std::expected<std::string, RequestError> {
    auto acq = Acquisition::open(path);
    if (!acq) return std::unexpected(RequestError::NoSuchAcquisition);
    auto data = acq->misc_data(kind);
    // An acquisition that has no file of this kind gives InvalidArguments, the same answer as an
    // unknown type string; every other read failure gives Unknown.
    if (!data) {
      return std::unexpected(data.error().kind() == Kind::NoSuchMiscData
                                 ? RequestError::InvalidArguments
                                 : RequestError::Unknown);
    }
    return to_text(std::move(*data).into_data());
  };
  auto op = run_job<std::string>(state.blocking, std::move(job));
  auto result = co_await std::move(op);
  if (!result) co_return into_response(result.error());
  co_return bytes_response(std::move(*result));
}

awaitable<HttpResponse> set_misc_data(const state::ServerState& state,
                                      models::MiscDataLocator query, std::string body) {
  auto kind = zoviveve::misc_data_kind_from_str(query.type);
  if (!kind) co_return into_response(RequestError::InvalidArguments);
  if (auto refused = name_refusal(query.acquisition, RequestError::NoSuchAcquisition))
    co_return into_response(*refused);
  auto job = [path = state.root / query.acquisition, body = std::move(body),
              kind = *kind]() mutable -> std::expected<std::monostate, RequestError> {
    auto acq = Acquisition::open(path);
    if (!acq) return std::unexpected(RequestError::NoSuchAcquisition);
    // The acquisition must already open; this job never creates one. The body's bytes are copied
    // into the vector that MiscData::make receives.
    auto data = zoviveve::MiscData::make(std::vector<std::uint8_t>(body.begin(), body.end()), kind);
    body = std::string();  // the copy above is the one written
    // Only whether set_misc_data succeeded is tested, and any failure is answered Unknown.
    if (!acq->set_misc_data(data)) return std::unexpected(RequestError::Unknown);
    return std::monostate{};
  };
  auto op = run_job<std::monostate>(state.blocking, std::move(job));
  auto result = co_await std::move(op);
  if (!result) co_return into_response(result.error());
  // Success is answered with a JSON null body.
  co_return json_null_response();
}

}  // namespace zodazive_zu::web_api::acquisition
