// Swapping the process-wide D2XX backend for a test.
#pragma once

#include <memory>
#include <utility>

#include "src/d2xx/ft.hpp"

namespace test_support {

// Makes `backend` the process-wide D2XX backend while alive.
struct BackendScope {
  explicit BackendScope(std::shared_ptr<d2xx::Backend> backend)
      : previous(d2xx::set_backend(std::move(backend))) {}
  ~BackendScope() { d2xx::set_backend(previous); }
  std::shared_ptr<d2xx::Backend> previous;
};

}  // namespace test_support
