// The state shared by every request handler: the output (acquisition root)
// directory, the worker set and the pool for blocking file work. Copies share
// the same workers and pool; nothing here needs a lock of its own.
#pragma once

#include <filesystem>
#include <string>

#include <boost/asio/any_io_executor.hpp>

#include "src/workers/mod.hpp"

namespace zodazive_zu::web_api::state {

struct ServerState {
  std::filesystem::path root;
  workers::Workers workers;
  boost::asio::any_io_executor blocking;  // the runtime's blocking pool

  static ServerState create(std::filesystem::path root, boost::asio::any_io_executor blocking,
                            workers::WorkersOptions options = {}) {
    auto w = workers::Workers::create(root, options);
    return ServerState{std::move(root), std::move(w), std::move(blocking)};
  }

  std::string debug() const;
};

}  // namespace zodazive_zu::web_api
