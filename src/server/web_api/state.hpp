// The state shared by every request handler: the output (acquisition root)
// directory, the worker set and the pool for blocking file work. Copies share
// them all; nothing here needs a lock of its own. Request handlers take it by
// reference, and their caller keeps it alive until the handler's coroutine has
// completed (the router shares one copy among its routes).
#pragma once

#include <filesystem>
#include <string>

#include "src/server/runtime/executors.hpp"
#include "src/server/workers/worker_set.hpp"

namespace zodazive_zu::web_api::state {

struct ServerState {
  std::filesystem::path root;
  workers::Workers workers;
  runtime::BlockingExecutor blocking;  // the runtime's blocking pool

  static ServerState create(std::filesystem::path root, runtime::BlockingExecutor blocking,
                            workers::WorkersOptions options = {}) {
    if (!options.blocking) options.blocking = blocking;  // device and acquisition opens
    auto w = workers::Workers::create(root, options);
    return ServerState{std::move(root), std::move(w), std::move(blocking)};
  }

  std::string debug() const;
};

}  // namespace zodazive_zu::web_api::state
