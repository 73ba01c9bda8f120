/*
 * Holds the process-wide Backend pointer under g_mutex. The first call to backend() creates the
 * libftdi backend unless set_backend has already installed one.
 */
#include "src/d2xx/ft.hpp"

#include "src/base/mutex.hpp"
#include "src/base/thread_annotations.hpp"
#include "src/d2xx/libftdi_backend.hpp"

#include <mutex>

namespace d2xx {
namespace {
zz::base::Mutex g_mutex;
std::shared_ptr<Backend>& current() REQUIRES(g_mutex) {
  // The heap pointer is never deleted, so the shared_ptr is not destroyed with statics, and a call
  // during exit still finds it.
  static auto* b = new std::shared_ptr<Backend>();
  return *b;
}
}  // namespace

std::shared_ptr<Backend> backend() {
  zz::base::MutexLock lk(g_mutex);
  auto& b = current();
  if (!b) b = make_libftdi_backend();
  return b;
}

std::shared_ptr<Backend> set_backend(std::shared_ptr<Backend> backend) {
  zz::base::MutexLock lk(g_mutex);
  auto previous = std::move(current());
  current() = std::move(backend);
  return previous;
}

}  // namespace d2xx
