#include "src/server/web_api/interrupt.hpp"

#include <atomic>
#include <cerrno>
#include <csignal>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <pthread.h>
#include <unistd.h>

#include "src/base/mutex.hpp"
#include "src/base/thread_annotations.hpp"

namespace zodazive_zu::web_api::interrupt {
namespace {

int g_pipe[2] = {-1, -1};
std::atomic<std::uint64_t> g_count{0};
static_assert(std::atomic<std::uint64_t>::is_always_lock_free);
struct sigaction g_previous {};

zz::base::Mutex& subscribers_mutex() {
  static auto* m = new zz::base::Mutex();
  return *m;
}
std::map<std::uint64_t, Callback>& subscribers() REQUIRES(subscribers_mutex()) {
  static auto* s = new std::map<std::uint64_t, Callback>();
  return *s;
}
std::uint64_t g_next_token GUARDED_BY(subscribers_mutex()) = 1;

// Held by the watcher while it calls the subscribers, so that unsubscribe can
// wait for a call in progress; it guards no data. Taken before
// subscribers_mutex(), never inside it.
zz::base::Mutex& calling_mutex() {
  static auto* m = new zz::base::Mutex();
  return *m;
}
std::atomic<std::thread::id> g_watcher_id{};

void on_sigint(int signo, siginfo_t* info, void* context) {
  int saved = errno;
  g_count.fetch_add(1, std::memory_order_relaxed);
  char byte = 1;
  [[maybe_unused]] ssize_t n =
      ::write(g_pipe[1], &byte, 1);  // a full pipe already wakes the watcher
  errno = saved;
  if (g_previous.sa_flags & SA_SIGINFO) {
    if (g_previous.sa_sigaction != nullptr) g_previous.sa_sigaction(signo, info, context);
  } else if (g_previous.sa_handler == SIG_DFL) {
    // The process had no handler: behave as before we came, and end it.
    ::signal(SIGINT, SIG_DFL);
    ::raise(SIGINT);
  } else if (g_previous.sa_handler != SIG_IGN && g_previous.sa_handler != nullptr) {
    g_previous.sa_handler(signo);
  }
}

void watch() {
  g_watcher_id.store(std::this_thread::get_id());
  for (;;) {
    char buf[64];
    ssize_t n = ::read(g_pipe[0], buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    zz::base::MutexLock calling(calling_mutex());
    std::vector<std::pair<std::uint64_t, Callback>> callbacks;
    {
      zz::base::MutexLock lock(subscribers_mutex());
      callbacks.assign(subscribers().begin(), subscribers().end());
    }
    for (auto& [token, cb] : callbacks) {
      // Skip one that was unsubscribed by an earlier callback of this round.
      bool current = false;
      {
        zz::base::MutexLock lock(subscribers_mutex());
        current = subscribers().contains(token);
      }
      if (current) cb();
    }
  }
}

bool install() {
  static const bool installed = [] {
    if (::pipe2(g_pipe, O_CLOEXEC) != 0) return false;
    ::fcntl(g_pipe[1], F_SETFL, O_NONBLOCK);
    struct sigaction sa {};
    sa.sa_sigaction = on_sigint;
    sa.sa_flags = SA_SIGINFO | SA_RESTART;
    sigemptyset(&sa.sa_mask);
    if (::sigaction(SIGINT, &sa, &g_previous) != 0) return false;
    // The watcher lives for the rest of the process, blocked in read().
    std::thread t(watch);
    ::pthread_setname_np(t.native_handle(), "sigint-watch");
    t.detach();
    return true;
  }();
  return installed;
}

}  // namespace

std::uint64_t subscribe(Callback callback) {
  if (!install()) return 0;
  zz::base::MutexLock lock(subscribers_mutex());
  std::uint64_t token = g_next_token++;
  subscribers().emplace(token, std::move(callback));
  return token;
}

void unsubscribe(std::uint64_t token) {
  {
    zz::base::MutexLock lock(subscribers_mutex());
    subscribers().erase(token);
  }
  // A call in progress may still use what the subscriber owns: wait for it,
  // unless this is the watcher itself, inside a callback.
  if (std::this_thread::get_id() != g_watcher_id.load())
    zz::base::MutexLock calling(calling_mutex());
}

std::uint64_t count() { return g_count.load(std::memory_order_relaxed); }

void notify_for_tests() {
  if (!install()) return;
  char byte = 1;
  [[maybe_unused]] ssize_t n = ::write(g_pipe[1], &byte, 1);
}

}  // namespace zodazive_zu::web_api::interrupt
