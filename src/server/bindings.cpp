// Python module zodazive_zu: the class Server, which runs the HTTP server and
// its workers on a runtime of its own.
//
// Every call keeps the interpreter lock while it blocks; no runtime thread ever
// takes it, so blocking here cannot deadlock. Arguments are converted by hand
// to give the exact exception types and messages callers rely on.
#include <Python.h>
#include <pybind11/pybind11.h>

#include <chrono>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_future.hpp>

#include "src/base/version.hpp"
#include "src/logging/setup.hpp"
#include "src/server/runtime/blocking_pool.hpp"
#include "src/server/web_api/client.hpp"
#include "src/server/web_api/server_task.hpp"

namespace py = pybind11;
namespace asio = boost::asio;
using asio::ip::tcp;

namespace zodazive_zu::bindings {

namespace {

constexpr auto SERVER_BRINGUP_TIMEOUT = std::chrono::seconds(1);
// Threads of the data runtime, which carries the packager and the worker
// controllers (the board reader and the storage writer have threads of their
// own). One: a second only adds hand-overs between threads, which cost the
// packager about half its time again at high rates.
constexpr unsigned DATA_THREADS = 1;
// Threads of the task runtime, which carries the listener, the server task,
// its interrupt watch and the start and stop probes; HTTP connections have
// threads of their own (Runtime).
constexpr unsigned TASK_THREADS = 2;
constexpr auto SHUTDOWN_REQUEST_TIMEOUT = std::chrono::seconds(10);
constexpr auto TASK_END_TIMEOUT = std::chrono::seconds(5);
// After an interrupt the task ends by itself once its interrupt handler has
// stopped the workers, which takes one worker time-out when they had ended
// already (PUT "/server/shutdown"), and the connections have finished.
constexpr auto INTERRUPTED_TASK_END_TIMEOUT = workers::RESPONSE_TIMEOUT + TASK_END_TIMEOUT;
// How long stopping waits for the board readers and storage writers (a
// writer finalises its chunk first).
constexpr auto WORKER_THREADS_END_TIMEOUT = std::chrono::seconds(5);
// How long stopping the runtime waits for the blocking pool's jobs (a device
// or disk call that hangs is left to end by itself).
constexpr auto BLOCKING_POOL_END_TIMEOUT = std::chrono::seconds(5);

// Raises a Python exception of `type` with `message` (for the pybind11 layer).
[[noreturn]] void raise(PyObject* type, const std::string& message) {
  PyErr_SetString(type, message.c_str());
  throw py::error_already_set();
}

std::string type_name(PyObject* o) { return Py_TYPE(o)->tp_name; }

std::string extract_text(PyObject* o, const char* argument) {
  if (!PyUnicode_Check(o)) {
    raise(PyExc_TypeError, std::string("argument '") + argument + "': '" + type_name(o) +
                               "' object cannot be converted to 'PyString'");
  }
  Py_ssize_t size = 0;
  const char* data = PyUnicode_AsUTF8AndSize(o, &size);
  if (data == nullptr) throw py::error_already_set();
  return std::string(data, static_cast<std::size_t>(size));
}

std::uint16_t extract_port(PyObject* o) {
  if (!PyLong_Check(o)) {
    // Same as the interpreter's own integer conversion.
    PyObject* index = PyNumber_Index(o);
    if (index == nullptr) {
      PyObject *type, *value, *tb;
      PyErr_Fetch(&type, &value, &tb);
      PyErr_NormalizeException(&type, &value, &tb);
      std::string msg = "argument 'addr': ";
      if (value != nullptr) {
        PyObject* s = PyObject_Str(value);
        // Lone surrogates cannot be encoded strictly: they are written escaped.
        PyObject* utf8 =
            s != nullptr ? PyUnicode_AsEncodedString(s, "utf-8", "backslashreplace") : nullptr;
        if (utf8 != nullptr) {
          msg.append(PyBytes_AS_STRING(utf8), static_cast<std::size_t>(PyBytes_GET_SIZE(utf8)));
        } else {
          PyErr_Clear();
        }
        Py_XDECREF(utf8);
        Py_XDECREF(s);
      }
      Py_XDECREF(type);
      Py_XDECREF(value);
      Py_XDECREF(tb);
      raise(PyExc_TypeError, msg);
    }
    Py_DECREF(index);
  }
  long v = PyLong_AsLong(o);
  if (v == -1 && PyErr_Occurred()) throw py::error_already_set();
  if (v < 0 || v > 65535)
    raise(PyExc_OverflowError, "out of range integral type conversion attempted");
  return static_cast<std::uint16_t>(v);
}

// "127.0.0.1" or "[::1]" with a port, as a numeric socket address.
std::optional<tcp::endpoint> parse_socket_address(const std::string& host, std::uint16_t port) {
  boost::system::error_code ec;
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    auto a = asio::ip::make_address_v6(host.substr(1, host.size() - 2), ec);
    if (ec) return std::nullopt;
    return tcp::endpoint(a, port);
  }
  // Dotted decimal with four parts, nothing else.
  int dots = 0;
  for (char c : host) {
    if (c == '.')
      ++dots;
    else if (c < '0' || c > '9')
      return std::nullopt;
  }
  if (dots != 3) return std::nullopt;
  auto a = asio::ip::make_address_v4(host, ec);
  if (ec) return std::nullopt;
  return tcp::endpoint(a, port);
}

}  // namespace

// The runtime of one Server: the HTTP threads, the task runtime, the data
// runtime and the blocking pool with their threads. Shared with the dedicated
// threads of the workers (ThreadGroup's anchor), so that one that outlives the
// server's bound on waiting for it still finds the runtime it posts its end
// into.
//
// Each HTTP thread runs an io_context of its own, and connections are handed
// out to them in turn: a connection's reads, handlers, awaited replies and
// writes then stay on one thread, and a handler queued there wakes no other
// thread (one io_context run by many threads wakes an idle one per handler).
// As many as the host has cores, as a web server runs one worker per core.
struct Runtime : std::enable_shared_from_this<Runtime> {
  Runtime() : data_work(data_io.get_executor()), work(io.get_executor()) {
    const unsigned n = std::max(2u, std::thread::hardware_concurrency());
    http_io.reserve(n);
    http_work.reserve(n);
    for (unsigned i = 0; i < n; ++i) {
      http_io.push_back(std::make_unique<asio::io_context>(1));
      http_work.emplace_back(http_io.back()->get_executor());
    }
  }
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;
  ~Runtime() { shutdown(); }

  void start_threads() {
    for (unsigned i = 0; i < TASK_THREADS; ++i) {
      threads.emplace_back([this] {
        ::pthread_setname_np(::pthread_self(), "zz-task");
        io.run();
      });
    }
    for (auto& context : http_io) {
      http_threads.emplace_back([c = context.get()] {
        ::pthread_setname_np(::pthread_self(), "zz-http");
        c->run();
      });
    }
    for (unsigned i = 0; i < DATA_THREADS; ++i) {
      data_threads.emplace_back([this] {
        ::pthread_setname_np(::pthread_self(), "zz-data");
        data_io.run();
      });
    }
  }

  // Where the server task's work goes (HACKING.md, "Threads and executors").
  web_api::ServeRuntime executors(std::shared_ptr<runtime::ThreadGroup> worker_threads) {
    web_api::ServeRuntime r{runtime::TaskExecutor(io.get_executor()),
                            runtime::BlockingExecutor(pool.get_executor()),
                            runtime::DataExecutor(data_io.get_executor()),
                            std::move(worker_threads),
                            {}};
    for (auto& context : http_io) r.http.emplace_back(context->get_executor());
    return r;
  }

  // Stops the runtimes and joins their threads and the pool. Idempotent. A
  // pool job that outlives its bound keeps this runtime, which it posts
  // into, until it ends.
  void shutdown() {
    work.reset();
    io.stop();
    for (auto& t : threads)
      if (t.joinable()) t.join();
    threads.clear();
    for (auto& w : http_work) w.reset();
    for (auto& context : http_io) context->stop();
    for (auto& t : http_threads)
      if (t.joinable()) t.join();
    http_threads.clear();
    data_work.reset();
    data_io.stop();
    for (auto& t : data_threads)
      if (t.joinable()) t.join();
    data_threads.clear();
    pool.stop();
    pool.join_for(BLOCKING_POOL_END_TIMEOUT, weak_from_this().lock());
  }

  // Declared before the HTTP side: what it still holds when its contexts go
  // away (sockets of the data runtime in connection copies) must find the
  // data runtime alive.
  asio::io_context data_io;
  std::vector<std::unique_ptr<asio::io_context>> http_io;
  asio::io_context io;
  runtime::BlockingPool pool;  // grows with the blocking jobs in flight
  asio::executor_work_guard<asio::io_context::executor_type> data_work;
  asio::executor_work_guard<asio::io_context::executor_type> work;
  std::vector<asio::executor_work_guard<asio::io_context::executor_type>> http_work;
  std::vector<std::thread> threads;
  std::vector<std::thread> http_threads;
  std::vector<std::thread> data_threads;
};

class Server {
 public:
  Server(tcp::endpoint address, std::string output)
      : address_(address),
        output_(std::move(output)),
        runtime_(std::make_shared<Runtime>()),
        worker_threads_(std::make_shared<runtime::ThreadGroup>(runtime_)) {
    try {
      runtime_->start_threads();
    } catch (const std::system_error& e) {
      runtime_->shutdown();
      raise(PyExc_RuntimeError, std::string("failed to start the runtime: ") + e.what());
    }
  }

  ~Server() {
    if (task_) {
      task_->abort();
      task_->wait_for(TASK_END_TIMEOUT);
      task_.reset();
    }
    shutdown_runtime();
  }

  void start() {
    if (auto r = logging::setup_default_global_logging(); !r) {
      if (r.error().kind() != logging::Error::Kind::SetGlobalDefault) {
        raise(PyExc_OSError, std::string(r.error().message()));
      }
    }
    // A second start while running replaces the first task cleanly.
    if (task_) stop();
    task_ =
        web_api::ServerTask::spawn(runtime_->executors(worker_threads_), address_, output_, false);
    // Our own bind comes first: whatever else may answer on the address, a
    // server that could not bind it has not started.
    bool answered = false;
    const auto started = std::chrono::steady_clock::now();
    if (task_->wait_bound(SERVER_BRINGUP_TIMEOUT) == web_api::ServeControl::BindOutcome::Bound) {
      const auto left = SERVER_BRINGUP_TIMEOUT - (std::chrono::steady_clock::now() - started);
      auto probe = asio::co_spawn(
          runtime_->io,
          web_api::ping_server(
              std::chrono::duration_cast<std::chrono::steady_clock::duration>(left), address_),
          asio::use_future);
      if (probe.wait_for(SERVER_BRINGUP_TIMEOUT + std::chrono::seconds(2)) ==
          std::future_status::ready) {
        answered = probe.get();
      }
    }
    if (!answered) {
      stop();
      raise(PyExc_TimeoutError, "Server is unresponsive");
    }
  }

  void stop() {
    if (!task_) return;
    auto task = std::move(task_);
    task_.reset();
    // The shutdown request goes only to our own listener: a task that never
    // bound must not stop whatever else answers on that address. After an
    // interrupt the task stops its workers and drains by itself.
    if (task->interrupted()) {
      task->wait_for(std::chrono::duration_cast<std::chrono::steady_clock::duration>(
          INTERRUPTED_TASK_END_TIMEOUT));
    } else if (task->bound() && !task->workers_ended()) {
      // (Workers stopped by PUT "/server/shutdown" would not reply again.)
      auto request = asio::co_spawn(
          runtime_->io,
          web_api::client::request("PUT", address_, "/server/shutdown", SHUTDOWN_REQUEST_TIMEOUT),
          asio::use_future);
      request.wait_for(SHUTDOWN_REQUEST_TIMEOUT + std::chrono::seconds(1));  // answer ignored
    }
    task->abort();
    task->wait_for(TASK_END_TIMEOUT);
    // The workers are gone with the task; their readers and writers end as
    // their connection and output went.
    worker_threads_->join_for(WORKER_THREADS_END_TIMEOUT);
  }

  // True once a started server's workers have ended by PUT "/server/shutdown"
  // or an interrupt, while its HTTP server may still answer.
  bool workers_ended() const { return task_ && task_->workers_ended(); }

  bool is_running() const {
    if (!task_) return false;
    asio::io_context io;
    tcp::socket socket(io);
    bool connected = false;
    socket.async_connect(address_, [&](boost::system::error_code ec) { connected = !ec; });
    io.run_for(std::chrono::seconds(1));
    boost::system::error_code ignored;
    socket.close(ignored);
    return connected;
  }

  py::tuple address() const {
    return py::make_tuple(address_.address().to_string(), address_.port());
  }

  py::str output_directory() const {
    PyObject* s =
        PyUnicode_DecodeUTF8(output_.data(), static_cast<Py_ssize_t>(output_.size()), "strict");
    if (s == nullptr) {
      PyErr_Clear();
      raise(PyExc_ValueError, "path is not valid utf-8");
    }
    return py::reinterpret_steal<py::str>(s);
  }

 private:
  // The workers' dedicated threads end before the runtime stops, so their
  // last posts are served; one that outlives the bound keeps the runtime
  // alive (the group's anchor) until it ends, and the runtime is freed then.
  void shutdown_runtime() {
    worker_threads_->join_for(WORKER_THREADS_END_TIMEOUT);
    runtime_->shutdown();
  }

  tcp::endpoint address_;
  std::string output_;
  std::shared_ptr<Runtime> runtime_;
  std::shared_ptr<runtime::ThreadGroup> worker_threads_;
  std::shared_ptr<web_api::ServerTask> task_;
};

namespace {

std::unique_ptr<Server> make_server(py::object addr, py::object output) {
  PyObject* a = addr.ptr();
  if (!PyTuple_Check(a)) {
    raise(PyExc_TypeError,
          "argument 'addr': '" + type_name(a) + "' object cannot be converted to 'PyTuple'");
  }
  if (PyTuple_GET_SIZE(a) != 2) {
    raise(PyExc_ValueError, "expected tuple of length 2, but got tuple of length " +
                                std::to_string(PyTuple_GET_SIZE(a)));
  }
  std::string host = extract_text(PyTuple_GET_ITEM(a, 0), "addr");
  std::uint16_t port = extract_port(PyTuple_GET_ITEM(a, 1));
  std::string out = extract_text(output.ptr(), "output");
  auto endpoint = parse_socket_address(host, port);
  if (!endpoint) raise(PyExc_ValueError, "invalid socket address syntax");
  return std::make_unique<Server>(*endpoint, std::move(out));
}

}  // namespace

}  // namespace zodazive_zu::bindings

PYBIND11_MODULE(zodazive_zu, m) {
  using zodazive_zu::bindings::Server;
  py::options options;
  options.disable_function_signatures();

  m.doc() = "Add bindings for zodazive_zu";
  py::list all;
  all.append("__version__");
  m.attr("__version__") = zz::base::kVersion;

  py::class_<Server>(m, "Server")
      .def(py::init(&zodazive_zu::bindings::make_server), py::arg("addr"), py::arg("output"))
      .def("start", &Server::start,
           "start($self)\n--\n\n"
           "Start the server\n\n"
           "Starts the server operations in the background using the attributes given to the\n"
           "constructor, and blocks until the server is found responsive or until\n"
           "`SERVER_BRINGUP_TIMEOUT` is reached. An unresponsive server is stopped and an\n"
           "error is returned.\n\n"
           "# Errors\n\n"
           "* `OSError` - the server fails to start\n"
           "* `TimeoutError` - the server is unresponsive")
      .def("stop", &Server::stop,
           "stop($self)\n--\n\n"
           "Stop the server\n\n"
           "This function stops the server operations.\n"
           "The server can be restarted by calling the `start` method again.")
      .def("is_running", &Server::is_running,
           "is_running($self)\n--\n\n"
           "Check if the server is running.\n\n"
           "A previously started server is probed by connecting to it.\n"
           "This function is infalliable.")
      .def_property_readonly("address", &Server::address,
                             "Get the address of the server.\n\n"
                             "This function is infalliable.")
      .def_property_readonly("output_directory", &Server::output_directory,
                             "Get the output directory of the server.\n\n"
                             "Errors:\n"
                             "    ValueError: the path is not valid utf-8");
  all.append("Server");
  m.attr("__all__") = all;

  // Not part of the class: for scripts that run the server until it is shut
  // down (scripts/serve.py).
  m.def(
      "_workers_ended", [](const Server& server) { return server.workers_ended(); },
      "_workers_ended(server)\n--\n\n"
      "True once the workers of the started `server` have ended (by PUT\n"
      "\"/server/shutdown\" or an interrupt) while its HTTP server may still answer.",
      py::arg("server"));
}
