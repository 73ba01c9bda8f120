#include "src/server/workers/connection.hpp"

#include "src/base/hex.hpp"
#include "src/logging/log.hpp"
#include "src/server/runtime/log_failure.hpp"

#include "src/server/runtime/task.hpp"

#include <boost/asio/this_coro.hpp>

#include <exception>
#include <sstream>
#include <utility>

namespace zodazive_zu::workers {

namespace asio = boost::asio;
namespace conn = ::zodazive_zu::connection;

namespace connection {

namespace {

constexpr std::string_view TARGET = "zodazive_zu::workers::connection";

std::string endpoint_text(const SocketAddress& ep) {
  std::ostringstream out;
  out << ep;  // IPv6 in brackets, then ":port"
  return out.str();
}

std::string error_debug(const boost::system::error_code& ec) {
  return "Os { code: " + std::to_string(ec.value()) +
         ", category: " + logging::debug_str(ec.category().name()) +
         ", message: " + logging::debug_str(ec.message()) + " }";
}

// Runs the device write `write` on the blocking pool (a thread of its own
// without one), and replies to the command `id` with its outcome. Holds no
// part of the controller: it may end after the controller has.
template <class Write>
asio::awaitable<void> write_apart(std::uint64_t id, Write write, ResponseSender<Reply> responses,
                                  runtime::BlockingExecutor blocking,
                                  std::shared_ptr<runtime::ThreadGroup> threads) {
  Reply reply = std::unexpected(ConnectionWorkerError::SendFailed);
  try {
    auto op = runtime::run_off_thread(blocking, *threads, std::move(write));
    auto sent = co_await std::move(op);
    if (sent && *sent) reply = ResponseInner{};
  } catch (const std::exception& e) {
    logging::event(TARGET, logging::Level::Error, "Writing to the device failed",
                   {{"error", e.what()}});
  }
  // No receiver left: the worker has ended, and nobody waits for the reply.
  (void)responses.send(WorkerResponse<Reply>{id, std::move(reply)});
}

class Controller {
 public:
  Controller(runtime::DataExecutor ex, DataSender from_board_tx,
             std::shared_ptr<runtime::ThreadGroup> threads, std::shared_ptr<ConnectionView> view,
             runtime::BlockingExecutor blocking, const logging::Span& span)
      : ex_(std::move(ex)),
        from_board_tx_(std::move(from_board_tx)),
        threads_(std::move(threads)),
        view_(std::move(view)),
        blocking_(std::move(blocking)),
        span_(span),
        line_(from_board_tx_) {
    if (view_) view_->publish(std::nullopt);
  }

  ~Controller() {
    release();
    if (view_) view_->close();
  }

  // The next command, in arrival order; none when no sender is left.
  asio::awaitable<std::optional<Command>> next_command(const runtime::Receiver<Command>& commands) {
    return commands.receive();
  }
  bool ended() const { return ended_; }

  // The release steps: keep-alive sender dropped, reader aborted, connection
  // dropped. Nothing waits for the old reader: it ends at its next disconnect
  // test, which a device read or a write holding the device may put off for
  // long. The socket or device closes with its last copy: the reader's goes
  // as its thread ends, those handed out as their holders let go of them.
  void release() {
    keep_alive_.reset();
    abort_reader();
    current_.reset();
  }

  // A UDP reader is not cancelled through its task: it waits in the socket's
  // receive, and Asio's cancellation of a socket operation touches the
  // socket's reactor state without the socket's lock. Stopping receiving on
  // the socket ends the wait at once, and leaves the socket open for the
  // copies handed out, which still describe the connection and still send.
  void abort_reader() {
    if (reader_by_task_) reader_.abort();
    reader_ = {};
    if (current_) {
      if (const auto* udp = current_->udp()) udp->socket().stop_receiving();  // ends its reader
    }
  }

  // While a command may change the connection, the view is closed: readers
  // then queue behind the command as requests, and read its outcome after it.
  struct Changing {
    explicit Changing(Controller& c) : c(c) {
      if (c.view_) c.view_->close();
    }
    ~Changing() {
      if (c.view_ && !c.ended_) c.view_->publish(c.current_);
    }
    Changing(const Changing&) = delete;
    Changing& operator=(const Changing&) = delete;
    Controller& c;
  };

  // The commands.

  asio::awaitable<Reply> run(ConnectUdp& c) {
    const Changing changing(*this);
    // The socket is bound without address reuse: a receiver address that the
    // current connection holds cannot be bound, and the current connection
    // goes on as it was.
    auto bound = conn::UdpSocket::bind(ex_.asio(), c.receiver);
    if (!bound) co_return std::unexpected(ConnectionWorkerError::ConnectionFailed);
    span_.debug("Dropping existing connection in order to connect UDP");
    release();
    if (auto ec = (*bound)->connect(c.board)) {
      span_.error("Failed to connect UDP due to: " + error_debug(ec));
      (*bound)->close();
      co_return std::unexpected(ConnectionWorkerError::ConnectionFailed);
    }
    span_.debug("Connected to board: " + endpoint_text(c.board) + " via UDP");
    start_reader(Connection(conn::UdpConnection(std::move(*bound))));
    co_return ResponseInner{};
  }

  asio::awaitable<Reply> run(ConnectSerial& c) {
    const Changing changing(*this);
    auto open = [port = c.port, baud_rate = c.baud_rate] {
      return Opened<conn::SerialConnection>{conn::SerialConnection::open(port, baud_rate)};
    };
    auto connect =
        connect_device(std::move(open), "Dropping existing connection in order to connect serial");
    co_return co_await std::move(connect);
  }

  asio::awaitable<Reply> run(ConnectD2xx& c) {
    const Changing changing(*this);
    auto open = [serial = c.serial_number, baud_rate = c.baud_rate] {
      return Opened<conn::D2xxConnection>{conn::D2xxConnection::open(serial, baud_rate)};
    };
    auto connect =
        connect_device(std::move(open), "Dropping existing connection in order to connect D2XX");
    co_return co_await std::move(connect);
  }

  // The device is opened first, as for serial and D2XX: a D3XX connect that
  // fails (it always does on this platform) leaves the current connection and
  // its reader recording as they were.
  asio::awaitable<Reply> run(ConnectD3xx& c) {
    const Changing changing(*this);
    auto opened =
        co_await conn::D3xxConnection::open_with_timeout(c.serial_number, D3XX_CONNECT_TIMEOUT);
    if (!opened) co_return std::unexpected(ConnectionWorkerError::ConnectionFailed);
    if (current_) {
      span_.debug("Dropping existing connection in order to connect D3XX");
      release();
    }
    start_reader(Connection(std::move(*opened)));
    co_return ResponseInner{};
  }

  asio::awaitable<Reply> run(GetConnection&) {
    co_return ResponseInner{ResponseInner::CurrentConnection{current_}};
  }

  asio::awaitable<Reply> run(Disconnect&) {
    const Changing changing(*this);
    release();
    co_return ResponseInner{};
  }

  asio::awaitable<Reply> run(SendCommand& c) {
    log_sending(c.bytes);
    if (!current_) co_return std::unexpected(ConnectionWorkerError::NoConnection);
    auto sent = co_await current_->send(c.bytes);
    if (!sent) co_return std::unexpected(ConnectionWorkerError::SendFailed);
    co_return ResponseInner{};
  }

  // A command written to a serial or D2XX board holds the device until the
  // board has taken the bytes, up to the write's deadline (seconds for a long
  // command at a low baud rate), and may first wait for the device behind a
  // long read. The write runs away from this thread, which carries the data
  // path, on a copy of the connection, and replies when it ends; meanwhile
  // the controller takes the next commands, so a Disconnect or a connect
  // never waits for it. A release leaves the device open until the write
  // has dropped its copy, as it does for the old reader.
  bool run_apart(std::uint64_t id, CommandInner& command, const ResponseSender<Reply>& responses) {
    auto* c = std::get_if<SendCommand>(&command);
    if (c == nullptr || !current_ ||
        (current_->serial() == nullptr && current_->d2xx() == nullptr)) {
      return false;
    }
    log_sending(c->bytes);
    auto write = [target = *current_, bytes = std::move(c->bytes)] {
      return target.with_byte_stream([&](const auto& s) { return s.send_blocking(bytes); });
    };
    runtime::Task::spawn(ex_, write_apart(id, std::move(write), responses, blocking_, threads_),
                         runtime::LogFailure{TARGET, "Device write"});
    return true;
  }

  // The reader is released, not waited for: its thread ends at its next
  // disconnect test, and the server's own stop waits for its threads (bounded).
  asio::awaitable<Reply> run(Stop&) {
    const Changing changing(*this);
    release();
    ended_ = true;
    co_return ResponseInner{};
  }

 private:
  // What a device open away from the controller's thread yields.
  template <class Device>
  struct Opened {
    std::expected<Device, conn::ConnectionError> device =
        std::unexpected(conn::ConnectionError::ConnectFailed);
  };

  void log_sending(const Bytes& bytes) const {
    if (logging::enabled(TARGET, logging::Level::Debug)) {
      span_.debug("Sending command: " + hex_list(bytes));
    }
  }

  // Runs `job` on the blocking pool (a thread of its own without one): a
  // device open may block, and this controller's thread carries the data
  // path. A job that throws, or cannot run, yields its result type's default
  // (a failed open), logged.
  template <class Job>
  asio::awaitable<std::invoke_result_t<Job&&>> off_thread(Job job) {
    try {
      auto op = runtime::run_off_thread(blocking_, *threads_, std::move(job));
      co_return co_await std::move(op);
    } catch (const std::exception& e) {
      span_.error("Opening the device failed", {{"error", e.what()}});
    }
    co_return std::invoke_result_t<Job&&>{};
  }

  // Connects to the serial or D2XX device that `open` opens, away from this
  // thread. A device that cannot be opened (one the current connection holds
  // among them: both kinds are opened for exclusive use) leaves the current
  // connection and its reader as they were. Once it is open, the current
  // connection is released (logged as `dropping`) and the reader starts on
  // the new one.
  template <class Open>
  asio::awaitable<Reply> connect_device(Open open, std::string_view dropping) {
    auto opened = co_await off_thread(std::move(open));
    if (!opened.device) co_return std::unexpected(ConnectionWorkerError::ConnectionFailed);
    span_.debug(dropping);
    release();
    start_reader(Connection(std::move(*opened.device)));
    co_return ResponseInner{};
  }

  // The reader start steps for the new connection `c`. The reader joins the
  // line behind the readers of the connections before it: its stream, led by
  // the mark that tells the packager a new connection begins, follows their
  // last bytes on the data channel, however late those come.
  void start_reader(Connection c) {
    auto [alive, keep_alive] = runtime::keep_alive_channel();
    reader_ =
        runtime::Task::spawn(ex_, run_reader_impl(c, line_.join(), std::move(keep_alive), threads_),
                             runtime::LogFailure{TARGET, "Board reader task"});
    reader_by_task_ = c.udp() == nullptr;
    keep_alive_.emplace(std::move(alive));
    current_.emplace(std::move(c));
  }

  runtime::DataExecutor ex_;  // where the controller runs: its sockets and reader tasks
  DataSender from_board_tx_;
  std::shared_ptr<runtime::ThreadGroup> threads_;
  std::shared_ptr<ConnectionView> view_;  // what handles read of current_; may be null
  runtime::BlockingExecutor blocking_;    // opens devices; empty: a thread of threads_
  const logging::Span& span_;
  std::optional<Connection> current_;
  ReaderLine line_;  // the readers of this connection and those before it
  runtime::Task reader_;
  bool reader_by_task_ = false;  // see abort_reader
  bool ended_ = false;
  std::optional<runtime::KeepAliveSender> keep_alive_;
};

}  // namespace

std::string ResponseInner::debug() const {
  if (is_none()) return "None";
  const auto& c = std::get<CurrentConnection>(value).connection;
  return c ? "Connection(Some(" + c->debug() + "))" : "Connection(None)";
}

std::string hex_list(const Bytes& bytes) {
  std::string out = "[";
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    if (i) out += ", ";
    out += zz::base::hex_digit(bytes[i] >> 4, true);
    out += zz::base::hex_digit(bytes[i], true);
  }
  out += "]";
  return out;
}

asio::awaitable<void> run_connection_task_controller(runtime::Receiver<Command> command_rx,
                                                     ResponseSender<Reply> response_tx,
                                                     DataSender from_board_tx,
                                                     std::shared_ptr<runtime::ThreadGroup> threads,
                                                     std::shared_ptr<ConnectionView> view,
                                                     runtime::BlockingExecutor blocking) {
  logging::Span span(TARGET, logging::Level::Info, "run_connection_task_controller");
  auto ex = co_await asio::this_coro::executor;
  Controller controller(runtime::DataExecutor(std::move(ex)), std::move(from_board_tx),
                        std::move(threads), std::move(view), std::move(blocking), span);
  co_await serve_commands(controller, command_rx, response_tx);
  controller.release();
}

}  // namespace connection

ConnectionWorker::ConnectionWorker(runtime::Receiver<connection::Command> command_rx,
                                   ResponseSender<connection::Reply> response_tx,
                                   DataSender from_board_tx,
                                   connection::ResponseHandler response_handler,
                                   std::shared_ptr<runtime::ThreadGroup> threads,
                                   runtime::BlockingExecutor blocking)
    : command_rx_(std::move(command_rx)),
      response_tx_(std::move(response_tx)),
      from_board_tx_(std::move(from_board_tx)),
      response_handler_(std::move(response_handler)),
      threads_(std::move(threads)),
      blocking_(std::move(blocking)) {}

ConnectionWorker ConnectionWorker::create(DataSender from_board_tx,
                                          std::shared_ptr<runtime::ThreadGroup> threads,
                                          std::chrono::nanoseconds timeout,
                                          runtime::BlockingExecutor blocking) {
  auto ends = WorkerEnds<connection::CommandInner, connection::Reply>::make();
  connection::ResponseHandler handler(std::move(ends.command_tx), std::move(ends.response_rx),
                                      timeout);
  return ConnectionWorker(std::move(ends.command_rx), std::move(ends.response_tx),
                          std::move(from_board_tx), std::move(handler), std::move(threads),
                          std::move(blocking));
}

asio::awaitable<void> ConnectionWorker::start() const {
  co_await connection::run_connection_task_controller(command_rx_, response_tx_, from_board_tx_,
                                                      threads_, view_, blocking_);
}

asio::awaitable<void> ConnectionWorker::stop() const {
  connection::CommandInner command = connection::Stop{};
  // Replied or not, the controller is done: without a reply it has ended
  // already or does not answer, and the stop waits no longer in either case.
  (void)co_await response_handler_.request(std::move(command));
}

asio::awaitable<Result<connection::ResponseInner, ConnectionWorker::Failure>>
ConnectionWorker::request(connection::CommandInner command) const {
  auto reply = co_await response_handler_.request(std::move(command));
  co_return flatten(std::move(reply));
}

asio::awaitable<Result<void, ConnectionWorker::Failure>> ConnectionWorker::request_unit(
    connection::CommandInner command) const {
  auto reply = co_await response_handler_.request(std::move(command));
  co_return flatten_to_void(std::move(reply));
}

asio::awaitable<Result<std::optional<connection::Connection>, NoReply>>
ConnectionWorker::connection() const {
  if (auto shown = view_->read()) co_return std::move(*shown);
  connection::CommandInner command = connection::GetConnection{};
  auto reply = co_await request(std::move(command));
  if (!reply) {
    if (reply.error().is_no_reply()) co_return std::unexpected(reply.error().no_reply());
    co_return std::nullopt;
  }
  if (auto* c = std::get_if<connection::ResponseInner::CurrentConnection>(&reply->value)) {
    co_return std::move(c->connection);
  }
  co_return std::nullopt;
}

asio::awaitable<Result<void, ConnectionWorker::Failure>> ConnectionWorker::connect_udp(
    connection::SocketAddress board, connection::SocketAddress receiver) const {
  connection::CommandInner command = connection::ConnectUdp{board, receiver};
  co_return co_await request_unit(std::move(command));
}

asio::awaitable<Result<void, ConnectionWorker::Failure>> ConnectionWorker::connect_serial(
    std::string_view port, std::uint32_t baud_rate) const {
  connection::CommandInner command = connection::ConnectSerial{std::string(port), baud_rate};
  co_return co_await request_unit(std::move(command));
}

asio::awaitable<Result<void, ConnectionWorker::Failure>> ConnectionWorker::connect_d2xx(
    std::string_view serial_number, std::uint32_t baud_rate) const {
  connection::CommandInner command = connection::ConnectD2xx{std::string(serial_number), baud_rate};
  co_return co_await request_unit(std::move(command));
}

asio::awaitable<Result<void, ConnectionWorker::Failure>> ConnectionWorker::connect_d3xx(
    std::string_view serial_number) const {
  connection::CommandInner command = connection::ConnectD3xx{std::string(serial_number)};
  co_return co_await request_unit(std::move(command));
}

asio::awaitable<Result<void, ConnectionWorker::Failure>> ConnectionWorker::disconnect() const {
  connection::CommandInner command = connection::Disconnect{};
  co_return co_await request_unit(std::move(command));
}

asio::awaitable<Result<void, ConnectionWorker::Failure>> ConnectionWorker::send_command(
    Bytes bytes) const {
  connection::CommandInner command = connection::SendCommand{std::move(bytes)};
  co_return co_await request_unit(std::move(command));
}

std::string ConnectionWorker::debug() const {
  return "ConnectionWorker { command_rx: " + command_rx_.debug() +
         ", response_tx: " + response_tx_.debug() + ", from_board_tx: " + from_board_tx_.debug() +
         ", response_handler: " + response_handler_.debug() + " }";
}

}  // namespace zodazive_zu::workers
