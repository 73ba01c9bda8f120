// Handlers of the "/acq" routes: creating, deleting, listing, moving and
// choosing the output acquisition (acquisition.cpp), and reading the content
// of acquisitions: details, events and side-data files
// (acquisition_content.cpp).
//
// Acquisitions live as directories in `ServerState::root` and are addressed by
// name: the name is joined to the root. Every route checks a name
// (zz::base::classify_name) before anything touches the file system. A name
// that does not stay strictly below the root as sent is never joined: one that
// addresses the root itself ("", ".") or its parent ("..") gets the route's
// own answer for that directory (it exists, it is no acquisition), see
// name_refusal; anything else (an absolute path, other ".." components, a NUL
// byte) is RequestError::InvalidAcquisitionName. DELETE "/acq" also resolves
// its target and only removes directories strictly inside the root.
//
// File work, and reading the metadata of a new acquisition, run on the
// blocking pool (`ServerState::blocking`) and are awaited, so that the other
// clients of the request's HTTP thread are not held up (blocking.hpp). A
// worker that does not reply is answered RequestError::Timeout.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "src/acquisition/store/acquisition.hpp"
#include "src/base/result.hpp"
#include "src/server/runtime/executors.hpp"
#include "src/server/web_api/error.hpp"
#include "src/server/web_api/http.hpp"
#include "src/server/web_api/models.hpp"
#include "src/server/web_api/route_table.hpp"
#include "src/server/web_api/state.hpp"

namespace zodazive_zu::web_api::acquisition {

using zz::base::Result;

// POST "/acq": reads the metadata and creates the acquisition directory.
boost::asio::awaitable<HttpResponse> create(const state::ServerState& state,
                                            models::AcquisitionName query,
                                            models::AcquisitionMetadata body);
// DELETE "/acq" ("delete" is a keyword): removes a directory strictly inside
// the root; clears the output first when the output's name is the name sent or
// resolves to the directory removed (or below it).
boost::asio::awaitable<HttpResponse> delete_(const state::ServerState& state,
                                             models::AcquisitionName payload);
// GET "/acq/output": {"name":...} of the storage worker's output.
boost::asio::awaitable<HttpResponse> get_output(const state::ServerState& state);
// PUT "/acq/output": sets (name) or clears (no name) the output.
boost::asio::awaitable<HttpResponse> set_output(const state::ServerState& state,
                                                models::OutputAcquisition query);
// GET "/acq/list": the names of the acquisitions directly inside the root.
boost::asio::awaitable<HttpResponse> list(const state::ServerState& state);
// PUT "/acq/move": renames an acquisition.
boost::asio::awaitable<HttpResponse> move_acquisition(const state::ServerState& state,
                                                      models::AcquisitionMoveRequest query);

// GET "/acq/show": the requested details of one acquisition.
boost::asio::awaitable<HttpResponse> show(const state::ServerState& state,
                                          models::AcquisitionShowParams query);
// GET "/acq/show-all": the requested details of every acquisition, by name.
boost::asio::awaitable<HttpResponse> show_all(const state::ServerState& state,
                                              models::AcquisitionShowAllParams query);
// GET "/acq/event": one event's bytes.
boost::asio::awaitable<HttpResponse> event(const state::ServerState& state,
                                           models::EventLocator query);
// GET "/acq/misc-data": the bytes of one side-data file.
boost::asio::awaitable<HttpResponse> misc_data(const state::ServerState& state,
                                               models::MiscDataLocator query);
// PUT "/acq/misc-data": replaces one side-data file with the body's bytes.
boost::asio::awaitable<HttpResponse> set_misc_data(const state::ServerState& state,
                                                   models::MiscDataLocator query, std::string body);

// The answer to a name that must not be joined to the root, or nothing for a
// name below the root: `root_or_parent` for the root itself and its parent,
// RequestError::InvalidAcquisitionName for any other.
[[nodiscard]] std::optional<RequestError> name_refusal(std::string_view name,
                                                       RequestError root_or_parent);

// Which details to compute.
struct DetailFlags {
  bool path = false;
  bool metadata = false;
  bool len = false;
  bool chunk_count = false;
  bool total_size = false;
};

// The details of one acquisition, computed on the calling thread in the order
// path, metadata, len, chunk_count, total_size; the first failure is
// RequestError::Unknown.
[[nodiscard]] std::expected<models::AcquisitionDetails, RequestError> compute_details(
    const zoviveve::Acquisition& acquisition, DetailFlags flags);

// compute_details as one task on the blocking pool; a failed task is
// RequestError::Unknown.
boost::asio::awaitable<Result<models::AcquisitionDetails, RequestError>> details(
    zoviveve::Acquisition acquisition, DetailFlags flags, runtime::BlockingExecutor blocking);

// The "/acq" routes in registration order, with their documentation (tag
// "acquisition").
const RouteTable& routes();

}  // namespace zodazive_zu::web_api::acquisition
