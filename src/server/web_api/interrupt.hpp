// Process-wide watch of the interrupt signal (SIGINT) that never takes it away
// from its previous owner.
//
// The first subscription installs one sigaction handler for the whole process.
// The handler wakes a watcher thread through a pipe and then calls the handler
// that was installed before it (Python's, which raises KeyboardInterrupt), or
// does what the previous disposition said. The watcher thread calls every
// subscriber; subscribers post onto their own executors. SIGINT is never reset
// to its default disposition.
#pragma once

#include <cstdint>
#include <functional>

namespace zodazive_zu::web_api::interrupt {

using Callback = std::function<void()>;

// Registers `callback` for the next interrupts. Returns a token for
// `unsubscribe`, or 0 when the handler could not be installed.
std::uint64_t subscribe(Callback callback);
// Once unsubscribe returns, the callback is not running and will not run
// again (called from inside a callback, it cannot wait for that call itself).
void unsubscribe(std::uint64_t token);

// How many interrupt signals the process has received since the handler was
// installed; counted in the signal handler itself, before Python sees them.
std::uint64_t count();

// Test hook: what a SIGINT delivery does, without the signal.
void notify_for_tests();

}  // namespace zodazive_zu::web_api::interrupt
