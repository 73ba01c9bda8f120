// Where work runs, in the type of the executor that runs it.
//
// A server runs its work on four kinds of executor (HACKING.md, "Threads and
// executors", lists every thread):
//
//   HttpExecutor      one HTTP thread (an io_context that one thread runs):
//                     the connections dealt to it, their handlers
//   DataExecutor      the data runtime: the worker controllers, the packager
//                     and answer tasks
//   TaskExecutor      the task runtime: the listener, the server task, its
//                     interrupt watch, the start and stop probes
//   BlockingExecutor  the blocking pool (BlockingPool, blocking_pool.hpp):
//                     file system work, device opens, decoding large bodies
//
// The first three never block: every thread of theirs serves many tasks, and
// one that waits holds all the others up. Blocking work goes to the pool, and
// `run_blocking` (blocking.hpp) takes only a BlockingExecutor, so handing it
// the executor of an HTTP or data thread does not compile; long-lived loops
// get a thread of their own (`run_on_thread`).
//
// Each is a thin wrapper around Asio's executor, made explicitly by the owner
// of the runtime (or a test standing in for it); `asio()` hands the executor
// to Asio where Asio needs it (co_spawn, sockets, timers, strands). A
// default-made one is empty: "none given".
#pragma once

#include <boost/asio/any_io_executor.hpp>

#include <utility>

namespace zodazive_zu::runtime {

namespace place {
struct Http;
struct Data;
struct Task;
struct Blocking;
}  // namespace place

template <class Place>
class TypedExecutor {
 public:
  TypedExecutor() = default;
  explicit TypedExecutor(boost::asio::any_io_executor executor) : executor_(std::move(executor)) {}

  // Asio's executor, for Asio's calls.
  const boost::asio::any_io_executor& asio() const { return executor_; }
  explicit operator bool() const { return static_cast<bool>(executor_); }

 private:
  boost::asio::any_io_executor executor_;
};

using HttpExecutor = TypedExecutor<place::Http>;
using DataExecutor = TypedExecutor<place::Data>;
using TaskExecutor = TypedExecutor<place::Task>;
using BlockingExecutor = TypedExecutor<place::Blocking>;

}  // namespace zodazive_zu::runtime
