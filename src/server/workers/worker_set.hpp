// The worker set: the four workers of the server joined into one pipeline.
//
//   board reader --data--> packager --events--> storage worker --> chunk files
//                                   --answers-> answer worker  --> answer store
//
// `Workers::create` makes the channels and the handles; `run` runs the
// controllers of the connection, packager and storage workers in the awaiting
// task (and starts the answer task) until `stop`. Every copy of Workers holds
// every channel end, so no channel of the set is disconnected while a copy
// exists. What the HTTP handlers call:
//
//   co_await workers.connection.connect_udp(board, receiver);   // connection.hpp
//   co_await workers.package.set_configuration(config);         // packager.hpp
//   co_await workers.storage.set_output("run1");                // storager.hpp
//   co_await workers.answer.read_all(connection, commands);     // answers.hpp
//   co_await workers.send_write_commands(commands);
//   co_await workers.stop();
#pragma once

#include <chrono>
#include <cstddef>
#include <expected>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "src/base/result.hpp"
#include "src/server/runtime/blocking.hpp"
#include "src/server/runtime/executors.hpp"
#include "src/server/workers/answers.hpp"
#include "src/server/workers/connection.hpp"
#include "src/server/workers/error.hpp"
#include "src/server/workers/packager.hpp"
#include "src/server/workers/storager.hpp"

namespace zodazive_zu::workers {

using zz::base::Result;

struct WorkersOptions {
  storager::Options storage{};
  // The most memory the packager's buffer of uncut bytes takes (at most half
  // of events_queue_bytes, so that the package it ends leaves room in the
  // events queue for the events after it).
  std::size_t packager_buffer = zoviveve::acquisition::chunk::CHUNK_CAPACITY;
  // The most bytes of board data waiting for the packager; beyond it the
  // readers drop what they read, with a rate-limited ERROR line.
  std::size_t data_queue_bytes = DATA_QUEUE_BYTES;
  // The most bytes of events waiting for the storage writer; beyond it the
  // packager drops events with a rate-limited ERROR line.
  std::size_t events_queue_bytes = EVENTS_QUEUE_BYTES;
  std::chrono::nanoseconds timeout = RESPONSE_TIMEOUT;
  // The dedicated threads of the board readers and storage writers. The
  // server passes its own, which it joins before it stops the runtime; none
  // makes a group of the worker set's own.
  std::shared_ptr<runtime::ThreadGroup> threads = nullptr;
  // The pool that opens devices and acquisitions, away from the data path's
  // threads. Empty: each open gets a thread of `threads`.
  runtime::BlockingExecutor blocking{};
};

class Workers {
 public:
  // The root need not exist: it is used when an output is set.
  static Workers create(std::filesystem::path root, WorkersOptions options = {});

  // Runs the connection, packager and storage controllers and starts the
  // answer task, each on a strand of the awaiting task's executor, which in
  // the server is the data runtime. Completes when the three controllers
  // have ended (after stop).
  boost::asio::awaitable<void> run() const;
  // Stops the connection, packager and storage workers (the answer worker
  // keeps running). The three stop requests run side by side, yet each
  // worker is stopped only once the one before it in the data path has ended
  // (or its stop has completed without it), so what the reader delivered is
  // cut and what the packager cut is recorded. Completes when the three
  // requests have completed, replied or not: after at most about one
  // time-out when the workers have ended already. The storage worker replies
  // once its chunk is finalised.
  boost::asio::awaitable<void> stop() const;

  // One command package written to the board through the connection worker.
  boost::asio::awaitable<Result<void, WorkerFailure<WorkerError>>> send_write_command(
      Bytes command) const;
  // The packages in order; the first failure ends the loop and is returned.
  boost::asio::awaitable<Result<void, WorkerFailure<WorkerError>>> send_write_commands(
      std::vector<Bytes> commands) const;

  // Nobody is served any more (the server closes): requests waiting for the
  // connection, packager or storage worker once it has ended, and later
  // ones, end at once with no reply instead of waiting out their time-out.
  void abandon() const;

  std::string debug() const;

  ConnectionWorker connection;
  PackageWorker package;
  StorageWorker storage;
  answers::AnswerWorker answer;

 private:
  Workers(ConnectionWorker c, PackageWorker p, StorageWorker s, answers::AnswerWorker a,
          std::shared_ptr<runtime::ThreadGroup> threads)
      : connection(std::move(c)),
        package(std::move(p)),
        storage(std::move(s)),
        answer(std::move(a)),
        threads_(std::move(threads)) {}

  std::shared_ptr<runtime::ThreadGroup> threads_;  // the board readers' threads
};

}  // namespace zodazive_zu::workers
