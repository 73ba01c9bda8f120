// The state shared by every request handler: the output (acquisition root)
// directory, the worker set, the pool for blocking file work and the readings
// that the debug information measures usage from (the first one taken when
// the state is created). Copies share them all; nothing here needs a lock of
// its own. Request handlers take it by reference, and their caller keeps it
// alive until the handler's coroutine has completed (the router shares one
// copy among its routes).
#pragma once

#include <filesystem>
#include <memory>
#include <string>

#include <boost/asio/any_io_executor.hpp>

#include "src/workers/mod.hpp"
#include "system/system_info.hpp"

namespace zodazive_zu::web_api::state {

struct ServerState {
  std::filesystem::path root;
  workers::Workers workers;
  boost::asio::any_io_executor blocking;  // the runtime's blocking pool
  std::shared_ptr<system::UsageTracker> usage;

  static ServerState create(std::filesystem::path root, boost::asio::any_io_executor blocking,
                            workers::WorkersOptions options = {}) {
    if (!options.blocking) options.blocking = blocking;  // device and acquisition opens
    auto w = workers::Workers::create(root, options);
    return ServerState{std::move(root), std::move(w), std::move(blocking),
                       std::make_shared<system::UsageTracker>()};
  }

  std::string debug() const;
};

}  // namespace zodazive_zu::web_api::state
