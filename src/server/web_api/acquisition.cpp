// Acquisition management: create, delete, list, move, and the output
// acquisition. The content handlers are in acquisition_content.cpp.
#include "src/server/web_api/acquisition.hpp"

#include <exception>
#include <filesystem>
#include <optional>
#include <system_error>
#include <utility>
#include <vector>

#include "src/acquisition/store/util_async.hpp"
#include "src/base/name.hpp"
#include "src/base/utf8.hpp"
#include "src/logging/log.hpp"
#include "src/server/web_api/blocking.hpp"
#include "src/server/web_api/extract.hpp"
#include "src/server/web_api/handler.hpp"

namespace zodazive_zu::web_api::acquisition {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using asio::awaitable;
using zoviveve::Acquisition;
using zoviveve::AcquisitionError;
using Kind = zoviveve::AcquisitionError::Kind;
using zz::base::classify_name;
using zz::base::is_valid_name;
using zz::base::NameKind;

namespace {

// Logging target handed to handler_span by each handler in this file that opens a span;
// move_acquisition opens none.
constexpr std::string_view kTarget = "zodazive_zu::web_api::acquisition";

// True when `path` has every component of `root` as its leading components
// and at least one more. Both are canonical.
bool strictly_inside(const fs::path& path, const fs::path& root) {
  // Walks both component sequences in step, so the test is on whole components: with root /data,
  // the path /database fails at its second component ("database" is not "data"), even though the
  // strings share a prefix.
  auto p = path.begin();
  for (auto r = root.begin(); r != root.end(); ++r, ++p) {
    if (r->empty()) continue;  // a trailing separator of the root
    if (p == path.end() || *p != *r) return false;
  }
  // Once every root component has matched, any further non-empty component puts the path below the
  // root. Root /data with /data/run1 stops at "run1" and gives true, while /data itself runs out
  // and gives false, so the root never counts as inside itself.
  for (; p != path.end(); ++p)
    if (!p->empty()) return true;
  return false;
}

// True when `path` equals `dir` or lies below it (whole components).
bool same_or_inside(const fs::path& path, const fs::path& dir) {
  // Equality is tried first because strictly_inside rejects the directory itself; delete_ needs
  // both, so an output naming the removed directory or any subdirectory of it is caught.
  return path == dir || strictly_inside(path, dir);
}

}  // namespace

// Maps the name's kind to the refusal a handler should give. A name below the root passes, and the
// root and its parent get whichever error the caller chose for them. A refused name, or any kind
// that leaves the switch, gets InvalidAcquisitionName.
std::optional<RequestError> name_refusal(std::string_view name, RequestError root_or_parent) {
  switch (classify_name(name)) {
    case NameKind::Below:
      return std::nullopt;
    case NameKind::Root:
    case NameKind::Parent:
      return root_or_parent;
    case NameKind::Refused:
      break;
  }
  return RequestError::InvalidAcquisitionName;
}

// ---------------------------------------------------------------------------
// POST "/acq"

awaitable<HttpResponse> create(const state::ServerState& state, models::AcquisitionName query,
                               models::AcquisitionMetadata body) {
  // The field callback returns no fields here, while the other spans in this file carry the state
  // and the request.
  auto span = handler_span(kTarget, "create", [] { return logging::Fields{}; });
  // Reading the metadata and making the acquisition (its metadata written
  // and synced) take long for large metadata: on the blocking pool.
  const std::optional<RequestError> refused =
      name_refusal(query.name, RequestError::AlreadyExists);  // the root and its parent exist
  // The refusal is decided before the job but only acted on inside it, after the metadata has
  // parsed; a refused name gets an empty path that the job never reaches.
  auto job = [text = std::move(body.metadata),
              path = refused ? fs::path() : state.root / query.name,
              refused]() mutable -> std::expected<void, RequestError> {
    // Metadata is checked first, so a bad body wins over a bad name. A request naming the root
    // with unparseable metadata gets InvalidArguments; with valid metadata it gets AlreadyExists,
    // the error create passes to name_refusal.
    auto metadata = zoviveve::Metadata::try_from(std::move(text));
    if (!metadata) return std::unexpected(RequestError::InvalidArguments);
    if (refused) return std::unexpected(*refused);
    auto created = Acquisition::create(path, *metadata);
    if (!created) {
      // Only the two kinds the client can correct get their own errors; every other store failure
      // is reported as Unknown.
      switch (created.error().kind()) {
        case Kind::InvalidPath:
          return std::unexpected(RequestError::InvalidAcquisitionName);
        case Kind::AlreadyExists:
          return std::unexpected(RequestError::AlreadyExists);
        default:
          return std::unexpected(RequestError::Unknown);
      }
    }
    return {};
  };
  // The job runs on the blocking pool while this coroutine is suspended; its unexpected value
  // comes back as the error of result.
  auto op = run_job<void>(state.blocking, std::move(job));
  auto result = co_await std::move(op);
  if (!result) co_return fail(span, result.error());
  co_return json_null_response();
}

// ---------------------------------------------------------------------------
// DELETE "/acq"

awaitable<HttpResponse> delete_(const state::ServerState& state, models::AcquisitionName payload) {
  auto span = handler_span(kTarget, "delete", [&] {
    return logging::Fields{{"state", state.debug()}, {"payload", payload.debug()}};
  });
  // Only refused names end here, before any file access. The root and its parent still go to the
  // job, so the root is canonicalised first, and an unusable root reports Unknown rather than
  // NoSuchAcquisition.
  const NameKind kind = classify_name(payload.name);
  if (kind == NameKind::Refused) co_return fail(span, RequestError::InvalidAcquisitionName);
  // Resolving, testing and removing run on the blocking pool.
  auto resolve = [root = state.root, kind,
                  joined = kind == NameKind::Below
                               ? state.root / payload.name
                               : fs::path()]() -> std::expected<fs::path, RequestError> {
    std::error_code ec;
    // The root is canonicalised so that it can be compared component by component with the
    // canonical target, even when the configured root contains a symlink or a relative spelling.
    const fs::path resolved_root = fs::canonical(root, ec);
    if (ec) return std::unexpected(RequestError::Unknown);
    // The root itself and its parent are not inside the root.
    if (kind != NameKind::Below) return std::unexpected(RequestError::NoSuchAcquisition);
    // canonical needs the path to exist, so a name with nothing behind it gets
    // InvalidAcquisitionName; a name that is a symlink resolves to where it points.
    fs::path target = fs::canonical(joined, ec);
    if (ec) return std::unexpected(RequestError::InvalidAcquisitionName);
    const bool is_dir = fs::is_directory(target, ec);
    // The containment test runs on resolved paths: a link below the root that leads outside it, a
    // plain file, or a directory that resolves to the root itself all answer NoSuchAcquisition.
    if (ec || !is_dir || !strictly_inside(target, resolved_root))
      return std::unexpected(RequestError::NoSuchAcquisition);
    return target;
  };
  auto resolve_op = run_job<fs::path>(state.blocking, std::move(resolve));
  const std::expected<fs::path, RequestError> target = co_await std::move(resolve_op);
  if (!target) co_return fail(span, target.error());

  // The storage worker is asked for its current output before anything is removed; getting no
  // answer fails the request as Timeout and leaves the directory in place.
  auto output_op = state.workers.storage.output();
  auto output = co_await std::move(output_op);
  if (!output) co_return fail(span, RequestError::Timeout);
  // An empty optional means no output is set, so there is nothing to clear.
  if (*output) {
    // The output is cleared when its name is the name sent, or when the name
    // joined to the root resolves to the directory being removed or to
    // something inside it (the same acquisition under another spelling): the
    // writer must not go on recording into a directory that no longer exists.
    bool clear = **output == payload.name;
    // The plain string compare settles the common case; only when it differs is the output name
    // resolved on the blocking pool.
    if (!clear) {
      auto same = [out_path = state.root / **output, target = *target] {
        std::error_code ec;
        // weakly_canonical, unlike canonical, accepts a path whose tail does not exist. If
        // resolution still fails, the output is treated as a different acquisition and left set.
        const fs::path resolved = fs::weakly_canonical(out_path, ec);
        return !ec && same_or_inside(resolved, target);
      };
      auto same_op = run_job<bool>(state.blocking, std::move(same));
      const std::expected<bool, RequestError> same_dir = co_await std::move(same_op);
      // The job returns a plain bool, so an error here is not one of its results; the delete stops
      // with nothing removed.
      if (!same_dir) co_return fail(span, same_dir.error());
      clear = *same_dir;
    }
    if (clear) {
      std::optional<std::string> none;
      // Clearing comes before removal. If the worker refuses or does not answer, the request fails
      // and the directory stays, so removal happens only after the clear has succeeded.
      auto clear_op = state.workers.storage.set_output(std::move(none));
      auto cleared = co_await std::move(clear_op);
      if (!cleared)
        co_return fail(
            span, cleared.error().is_no_reply() ? RequestError::Timeout : RequestError::Unknown);
    }
  }

  auto remove = [target = *target]() -> std::expected<void, RequestError> {
    std::error_code ec;
    // remove_all works on the canonical target, so it removes the directory the name resolves to
    // and everything under it. Any error, even after part of the tree is gone, is answered as
    // Unknown.
    fs::remove_all(target, ec);
    if (ec) return std::unexpected(RequestError::Unknown);
    return {};
  };
  auto remove_op = run_job<void>(state.blocking, std::move(remove));
  const std::expected<void, RequestError> removed = co_await std::move(remove_op);
  if (!removed) co_return fail(span, removed.error());
  co_return json_null_response();
}

// ---------------------------------------------------------------------------
// GET and PUT "/acq/output"

awaitable<HttpResponse> get_output(const state::ServerState& state) {
  auto span = handler_span(kTarget, "get_output", [&] {
    return logging::Fields{{"state", state.debug()}};
  });
  // The same storage-worker query that delete_ uses; an unanswered query is the only failure and
  // is reported as Timeout.
  auto op = state.workers.storage.output();
  auto output = co_await std::move(op);
  if (!output) co_return fail(span, RequestError::Timeout);
  // The name is moved into the model as it is, an empty optional when no output is set.
  models::OutputAcquisition answer{std::move(*output)};
  co_return models::json_response(answer.to_json());
}

awaitable<HttpResponse> set_output(const state::ServerState& state,
                                   models::OutputAcquisition query) {
  auto span = handler_span(kTarget, "set_output", [&] {
    return logging::Fields{{"state", state.debug()}, {"query", query.debug()}};
  });
  // The root itself and its parent go on to the storage worker, which opens
  // no name that leaves the root and answers them as no acquisition.
  if (query.name && classify_name(*query.name) == NameKind::Refused)
    co_return fail(span, RequestError::InvalidAcquisitionName);
  std::optional<std::string> name = query.name;
  auto op = state.workers.storage.set_output(std::move(name));
  auto result = co_await std::move(op);
  // Any error other than a missing reply is answered as NoSuchAcquisition, whatever the worker's
  // reason.
  if (!result)
    co_return fail(span, result.error().is_no_reply() ? RequestError::Timeout
                                                      : RequestError::NoSuchAcquisition);
  co_return json_null_response();
}

// ---------------------------------------------------------------------------
// GET "/acq/list"

awaitable<HttpResponse> list(const state::ServerState& state) {
  auto span = handler_span(kTarget, "list", [&] {
    return logging::Fields{{"state", state.debug()}};
  });
  auto op = zoviveve::acquisition::util::list_acquisitions_async(state.root, state.blocking.asio());
  std::vector<Acquisition> found = co_await std::move(op);
  models::AcquisitionList answer;
  answer.acquisitions.reserve(found.size());
  for (const auto& acq : found) {
    // Each acquisition is reported by the last component of its path, its name under the root.
    auto name = acq.path().filename().string();
    // A name that is empty or not valid UTF-8 cannot be sent back as a JSON string, so it is left
    // out instead of failing the whole list.
    if (name.empty() || !zz::base::valid_utf8(name)) continue;
    answer.acquisitions.push_back(std::move(name));
  }
  co_return models::json_response(answer.to_json());
}

// ---------------------------------------------------------------------------
// PUT "/acq/move"

awaitable<HttpResponse> move_acquisition(const state::ServerState& state,
                                         models::AcquisitionMoveRequest query) {
  // A source that is not below the root is no acquisition; the root itself
  // and its parent exist, so a move onto them finds its destination taken.
  if (!is_valid_name(query.source_name))
    co_return into_response(RequestError::InvalidAcquisitionName);
  // The destination check is split. A refused name fails at once, while the root or its parent
  // become InvalidArguments, returned inside the job only after the source has opened. For
  // example, a missing source with the root as destination answers InvalidAcquisitionName, and an
  // existing source with the same destination answers InvalidArguments.
  const std::optional<RequestError> dest_refused =
      name_refusal(query.dest_name, RequestError::InvalidArguments);
  if (dest_refused == RequestError::InvalidAcquisitionName)
    co_return into_response(RequestError::InvalidAcquisitionName);
  auto job = [source = state.root / query.source_name,
              dest = dest_refused ? fs::path() : state.root / query.dest_name,
              dest_refused]() -> std::expected<void, RequestError> {
    // Opening the source is the existence check and also gives the object that performs the move;
    // every open failure becomes InvalidAcquisitionName.
    auto acq = Acquisition::open(source);
    if (!acq) return std::unexpected(RequestError::InvalidAcquisitionName);
    if (dest_refused) return std::unexpected(*dest_refused);
    // A rename onto the same directory succeeds and changes nothing.
    std::error_code ec;
    // equivalent compares file identities after resolving, so two spellings of the source
    // directory, or a link to it, count as the same. When dest does not exist, the call yields
    // false or an error and the move goes ahead.
    if (fs::equivalent(source, dest, ec) && !ec) return {};
    auto moved = acq->move_to(dest);
    if (!moved) {
      const auto kind = moved.error().kind();
      // The two kinds a client can correct, a bad or a taken destination, both become
      // InvalidArguments; any other failure is Unknown.
      if (kind == Kind::InvalidPath || kind == Kind::AlreadyExists)
        return std::unexpected(RequestError::InvalidArguments);
      return std::unexpected(RequestError::Unknown);
    }
    return {};
  };
  auto op = run_job<void>(state.blocking, std::move(job));
  const std::expected<void, RequestError> result = co_await std::move(op);
  // This handler opens no span: errors go straight to into_response instead of through fail.
  if (!result) co_return into_response(result.error());
  co_return json_null_response();
}

// ---------------------------------------------------------------------------
// Routes

namespace {

// A body that POST "/acq" accepts: the metadata of a Pelicv3 board.
constexpr std::string_view kMetadataExample =
    R"({"metadata":"params:\n  model: pelicv3\n  channels: 4\n  windows: 256\n  samples: 4\n)"
    R"(registers: {}\n"})";

}  // namespace

// The table is a function-local static, built once on the first call and shared by every caller.
// Each entry pairs a method and path with inputs<> for its handler and the documentation shown for
// it.
const RouteTable& routes() {
  static const RouteTable table{
      "acquisition",
      {
          {Method::Post,
           "/acq",
           inputs<&create>(),
           {.operation_id = "create",
            .summary = "Create a new acquisition.",
            .description = "Create a new acquisition.\n\nCreates a new acquisition in the root "
                           "directory of the "
                           "server.\nThe acquisition cannot already exist.",
            .responses = {{"200", "Acquisition created successfully"},
                          {"400", "Acquisition name is invalid"},
                          {"500", "Server failed to create acquisition"}},
            .body_example = kMetadataExample,
            .ok_body = OkBody::JsonNull,
            .errors = {RequestError::InvalidArguments, RequestError::InvalidAcquisitionName,
                       RequestError::AlreadyExists, RequestError::Unknown}}},
          {Method::Delete,
           "/acq",
           inputs<&delete_>(),
           {.operation_id = "delete",
            .summary = "Delete an acquisition.",
            .description =
                "Delete an acquisition.\n\nDeletes an existing acquisition with the given name.",
            .responses = {{"200", "Successfully deleted the acquisition"},
                          {"400", "No acquisition with the given name"},
                          {"500", "Server failed to delete acquisition"}},
            .ok_body = OkBody::JsonNull,
            .errors = {RequestError::InvalidAcquisitionName, RequestError::NoSuchAcquisition,
                       RequestError::Unknown, RequestError::Timeout}}},
          {Method::Put,
           "/acq/output",
           inputs<&set_output>(),
           {.operation_id = "set_output",
            .summary = "Set the output acquisition.",
            .description = "Set the output acquisition.\n\nSets the name of the acquisition "
                           "currently used for "
                           "data output.\nMust be an existing acquisition.",
            .responses = {{"200", "Output changed successfully"},
                          {"400", "No acquisition with the given name"}},
            .ok_body = OkBody::JsonNull,
            .errors = {RequestError::InvalidAcquisitionName, RequestError::NoSuchAcquisition,
                       RequestError::Timeout}}},
          {Method::Get,
           "/acq/output",
           inputs<&get_output>(),
           {.operation_id = "get_output",
            .summary = "Get the output acquisition.",
            .description = "Get the output acquisition.\n\nGets the name of the acquisition "
                           "currently used for "
                           "data output.",
            .responses = {{"200", "Always", "OutputAcquisition"}},
            .errors = {RequestError::Timeout}}},
          {Method::Get,
           "/acq/event",
           inputs<&event>(),
           {.operation_id = "event",
            .summary = "Fetch an event from an acquisition.",
            .description =
                "Fetch an event from an acquisition.\n\nGets a single event from an acquisition as "
                "raw binary.",
            .responses = {{"200", "Successfully retrieved acquisition information"},
                          {"400",
                           "No acquisition with the given name, or the index is out of bounds."}},
            .ok_body = OkBody::Bytes,
            .errors = {RequestError::InvalidAcquisitionName, RequestError::NoSuchAcquisition,
                       RequestError::EventOutOfBounds, RequestError::Unknown}}},
          {Method::Get,
           "/acq/show",
           inputs<&show>(),
           {.operation_id = "show",
            .summary = "Fetch acquisition details.",
            .description = "Fetch acquisition details.\n\nGets a YAML-encoded string describing "
                           "the acquisition.",
            .responses = {{"200", "Successfully retrieved acquisition information",
                           "AcquisitionDetails"},
                          {"400", "No acquisition with the given name"}},
            .errors = {RequestError::InvalidAcquisitionName, RequestError::NoSuchAcquisition,
                       RequestError::Unknown}}},
          {Method::Get,
           "/acq/show-all",
           inputs<&show_all>(),
           {.operation_id = "show_all",
            .summary = "Fetch details for all acquisitions.",
            .description = "Fetch details for all acquisitions.",
            .responses = {{"200", "Successfully retrieved acquisition information",
                           "AllAcquisitionDetails"},
                          {"400", "No acquisition with the given name"}},
            .errors = {RequestError::Unknown}}},
          {Method::Get,
           "/acq/list",
           inputs<&list>(),
           {.operation_id = "list",
            .summary = "List all acquisitions.",
            .description =
                "List all acquisitions.\n\nGets a list of all acquisitions existing in the root "
                "directory of the server.",
            .responses = {{"200", "Successfully retrieved acquisition information",
                           "AcquisitionList"}}}},
          {Method::Put,
           "/acq/move",
           inputs<&move_acquisition>(),
           {.operation_id = "move_acquisition",
            .summary = "Move acquisition from one place to another.",
            .description =
                "Move acquisition from one place to another.\n\nCurrently this only works for "
                "renaming within the root directory",
            .responses = {{"200", "Successfully moved acquisition"},
                          {"400", "No acquisition with the given name or invalid destination name"},
                          {"500", "Server failed to move the acquisition for an unknown reason"}},
            .ok_body = OkBody::JsonNull,
            .errors = {RequestError::InvalidAcquisitionName, RequestError::InvalidArguments,
                       RequestError::Unknown}}},
          {Method::Get,
           "/acq/misc-data",
           inputs<&misc_data>(),
           {.operation_id = "misc_data",
            .summary = "Get misc data from an acquisition",
            .description = "Get misc data from an acquisition",
            .responses = {{"200", "Successfully retrieved misc data"},
                          {"400", "No acquisition with the given name or no such misc data"},
                          {"500", "Server failed to read misc data"}},
            .ok_body = OkBody::Bytes,
            .errors = {RequestError::InvalidArguments, RequestError::InvalidAcquisitionName,
                       RequestError::NoSuchAcquisition, RequestError::Unknown}}},
          {Method::Put,
           "/acq/misc-data",
           inputs<&set_misc_data>(),
           {.operation_id = "set_misc_data",
            .summary = "Set misc data for an acquisition",
            .description = "Set misc data for an acquisition",
            .responses = {{"200", "Successfully set misc data"},
                          {"400", "No acquisition with the given name or no such misc data"},
                          {"500", "Server failed to write misc data"}},
            .body_description = "Raw misc data",
            .body_example = "any bytes; the server stores them as they are",
            .ok_body = OkBody::JsonNull,
            .errors = {RequestError::InvalidArguments, RequestError::InvalidAcquisitionName,
                       RequestError::NoSuchAcquisition, RequestError::Unknown}}},
      }};
  return table;
}

}  // namespace zodazive_zu::web_api::acquisition
