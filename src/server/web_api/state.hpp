// The state shared by every request handler: the output (acquisition root)
// directory, the worker set, the pool for blocking file work and the turns of
// the debug information's snapshots on that pool. Copies share them all;
// nothing here needs a lock of its own. Request handlers take it by reference,
// and their caller keeps it alive until the handler's coroutine has completed
// (the router shares one copy among its routes).
#pragma once

#include <cstddef>
#include <filesystem>
#include <string>

#include "src/server/runtime/executors.hpp"
#include "src/server/runtime/turns.hpp"
#include "src/server/workers/worker_set.hpp"

namespace zodazive_zu::web_api::state {

// A snapshot of the debug information holds a thread of the blocking pool for
// its 200 ms pause; at most this many hold one at once, half of the server's
// pool, so that a crowd of them leaves the other half to file and device work.
inline constexpr std::size_t kDebugInfoTurns = 4;

struct ServerState {
  std::filesystem::path root;
  workers::Workers workers;
  runtime::BlockingExecutor blocking;  // the runtime's blocking pool
  runtime::Turns debug_info_turns;

  static ServerState create(std::filesystem::path root, runtime::BlockingExecutor blocking,
                            workers::WorkersOptions options = {}) {
    if (!options.blocking) options.blocking = blocking;  // device and acquisition opens
    auto w = workers::Workers::create(root, options);
    return ServerState{std::move(root), std::move(w), std::move(blocking),
                       runtime::Turns(kDebugInfoTurns)};
  }

  std::string debug() const;
};

}  // namespace zodazive_zu::web_api::state
