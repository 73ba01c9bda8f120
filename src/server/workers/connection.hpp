// The connection worker: owner of the server's one board connection.
//
// ConnectionWorker is a cloneable handle (every copy reaches the same two
// channels). Its methods send one command each to the controller
// `run_connection_task_controller`, which carries the commands out one at a
// time in arrival order: it opens a UDP, serial, D2XX or D3XX connection in place
// of the current one, hands out copies of the current connection, writes
// command bytes to the board, and starts a board reader (reader.hpp) for every
// connection it opens. At any time there is at most one connection and one reader.
//
//   auto worker = ConnectionWorker::create(from_board_tx, threads);
//   co_spawn(ex, worker.start(), ...);                 // runs the controller until Stop
//   auto r = co_await worker.connect_udp(board, receiver);
//   if (!r && r.error().is_no_reply()) ...             // no reply within RESPONSE_TIMEOUT
//   else if (!r) ... r.error().error() ...             // ConnectionWorkerError
//
// Releasing a connection (disconnect, replacement, stop) drops the keep-alive
// sender, aborts the reader task and drops the connection. A UDP reader is
// stopped by stopping receiving on its socket, which wakes it at once; a
// serial, D2XX or D3XX reader's loop ends when it sees the keep-alive channel
// gone. The socket or device closes when its last copy goes: the reader's as
// its thread ends, a copy handed out by GetConnection when its holder drops
// it. Until then such a copy still describes its connection, and the receiver
// address, serial port or device stays taken. Nothing waits for the old
// reader, which may be held up for long (a device read, a write holding the
// device): the next connection's reader joins the line behind it
// (reader_line.hpp), so its new-connection mark and its bytes follow the old
// reader's last bytes on the data channel, and the packager never joins the
// bytes of two connections.
//
// A UDP, serial or D2XX connect binds or opens the new connection before it
// releases the current one, which stays in place, its reader running, when
// that fails. So a connect to the receiver address, serial port or D2XX
// device that the current connection holds fails (sockets are bound without
// address reuse, devices opened for exclusive use): disconnect first. Serial
// and D2XX devices are opened on the blocking pool: the controller shares its
// thread with the data path.
#pragma once

#include "src/base/mutex.hpp"
#include "src/base/result.hpp"
#include "src/base/thread_annotations.hpp"
#include "src/server/connection/connection.hpp"
#include "src/server/runtime/blocking.hpp"
#include "src/server/runtime/channel.hpp"
#include "src/server/runtime/executors.hpp"
#include "src/server/workers/error.hpp"
#include "src/server/workers/reader.hpp"
#include "src/server/workers/request_reply.hpp"

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/udp.hpp>

#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

namespace zodazive_zu::workers {

using zz::base::Result;
namespace connection {

using ::zodazive_zu::connection::Connection;
using SocketAddress = boost::asio::ip::udp::endpoint;

inline constexpr std::chrono::nanoseconds D3XX_CONNECT_TIMEOUT = std::chrono::milliseconds(800);

// What a handle reports when the controller gave no reply.
inline constexpr std::string_view NO_REPLY_MESSAGE =
    "connection worker request failed; the channels were dropped";

struct ConnectUdp {
  SocketAddress board;  // the socket is connected to it: sends go there, only its datagrams arrive
  SocketAddress receiver;  // the socket is bound to it: the board sends here
};
struct ConnectSerial {
  std::string port;
  std::uint32_t baud_rate;
};
struct ConnectD2xx {
  std::string serial_number;
  std::uint32_t baud_rate;
};
struct ConnectD3xx {
  std::string serial_number;
};
struct GetConnection {};
struct Disconnect {};
struct SendCommand {
  Bytes bytes;
};
struct Stop {};

using CommandInner = std::variant<ConnectUdp, ConnectSerial, ConnectD2xx, ConnectD3xx,
                                  GetConnection, Disconnect, SendCommand, Stop>;

// The success value of a reply: a copy of the current connection (the reply to
// GetConnection, empty when there is none), or nothing.
struct ResponseInner {
  struct None {};
  struct CurrentConnection {
    std::optional<Connection> connection;
  };
  std::variant<None, CurrentConnection> value;

  bool is_none() const { return std::holds_alternative<None>(value); }
  // "None", or "Connection(Some(..))" / "Connection(None)".
  std::string debug() const;
};

using Reply = Result<ResponseInner, ConnectionWorkerError>;
using Command = WorkerCommand<CommandInner>;
using Response = WorkerResponse<Reply>;
using ResponseHandler = WorkerResponseHandler<CommandInner, Reply>;

// The controller's current connection, published for handles that only need
// a copy of it: reading it costs no round trip through the controller. The
// view is open while a controller runs; a closed view (before the start, after
// Stop) sends callers through the controller, whose channels then answer as
// they always did.
class ConnectionView {
 public:
  // The controller's connection (empty when none), or nullopt when closed.
  std::optional<std::optional<Connection>> read() const {
    zz::base::MutexLock lock(mutex_);
    if (!open_) return std::nullopt;
    return current_;
  }
  // Opens the view with `current`.
  void publish(std::optional<Connection> current) {
    zz::base::MutexLock lock(mutex_);
    open_ = true;
    current_ = std::move(current);
  }
  void close() {
    zz::base::MutexLock lock(mutex_);
    open_ = false;
    current_.reset();
  }

 private:
  mutable zz::base::Mutex mutex_;
  bool open_ GUARDED_BY(mutex_) = false;
  std::optional<Connection> current_ GUARDED_BY(mutex_);
};

// The controller. Returns after Stop, or when the command channel has no
// sender left, or when a reply cannot be sent.
// Runs on the data runtime (its sockets and reader tasks go there); serial
// and D2XX devices are opened on `blocking`, or on a thread of `threads`
// when it is empty.
boost::asio::awaitable<void> run_connection_task_controller(
    runtime::Receiver<Command> command_rx, ResponseSender<Reply> response_tx,
    DataSender from_board_tx, std::shared_ptr<runtime::ThreadGroup> threads,
    std::shared_ptr<ConnectionView> view = nullptr, runtime::BlockingExecutor blocking = {});

// "[0A, FF]": the bytes as upper-case hexadecimal pairs.
std::string hex_list(const Bytes& bytes);

}  // namespace connection

class ConnectionWorker {
 public:
  using Failure = WorkerFailure<ConnectionWorkerError>;

  ConnectionWorker(runtime::Receiver<connection::Command> command_rx,
                   ResponseSender<connection::Reply> response_tx, DataSender from_board_tx,
                   connection::ResponseHandler response_handler,
                   std::shared_ptr<runtime::ThreadGroup> threads,
                   runtime::BlockingExecutor blocking = {});

  // Makes both channels and the handler. `threads` runs the device readers;
  // `timeout` is RESPONSE_TIMEOUT in the server; `blocking` opens serial and
  // D2XX devices (empty: a thread of `threads`).
  static ConnectionWorker create(DataSender from_board_tx,
                                 std::shared_ptr<runtime::ThreadGroup> threads,
                                 std::chrono::nanoseconds timeout = RESPONSE_TIMEOUT,
                                 runtime::BlockingExecutor blocking = {});

  // Runs the controller in the awaiting task (on the data runtime);
  // completes when it ends.
  boost::asio::awaitable<void> start() const;
  // Sends Stop; the reply (or its absence) is ignored.
  boost::asio::awaitable<void> stop() const;

  boost::asio::awaitable<Result<connection::ResponseInner, Failure>> request(
      connection::CommandInner command) const;

  // A copy of the current connection (empty when none), or no reply. Read
  // from the controller's published view while it runs.
  boost::asio::awaitable<Result<std::optional<connection::Connection>, NoReply>> connection() const;
  boost::asio::awaitable<Result<void, Failure>> connect_udp(
      connection::SocketAddress board, connection::SocketAddress receiver) const;
  boost::asio::awaitable<Result<void, Failure>> connect_serial(std::string_view port,
                                                               std::uint32_t baud_rate) const;
  boost::asio::awaitable<Result<void, Failure>> connect_d2xx(std::string_view serial_number,
                                                             std::uint32_t baud_rate) const;
  boost::asio::awaitable<Result<void, Failure>> connect_d3xx(std::string_view serial_number) const;
  boost::asio::awaitable<Result<void, Failure>> disconnect() const;
  boost::asio::awaitable<Result<void, Failure>> send_command(Bytes bytes) const;

  const connection::ResponseHandler& response_handler() const { return response_handler_; }
  const DataSender& from_board_tx() const { return from_board_tx_; }

  // ConnectionWorker { command_rx: .., response_tx: .., from_board_tx: .., response_handler: .. }
  std::string debug() const;

 private:
  boost::asio::awaitable<Result<void, Failure>> request_unit(
      connection::CommandInner command) const;

  runtime::Receiver<connection::Command> command_rx_;
  ResponseSender<connection::Reply> response_tx_;
  DataSender from_board_tx_;
  connection::ResponseHandler response_handler_;
  std::shared_ptr<runtime::ThreadGroup> threads_;
  runtime::BlockingExecutor blocking_;  // opens devices; may be empty
  std::shared_ptr<connection::ConnectionView> view_ =
      std::make_shared<connection::ConnectionView>();
};

}  // namespace zodazive_zu::workers
