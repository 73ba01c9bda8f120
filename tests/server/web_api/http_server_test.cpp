// The HTTP server over a real loopback socket.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <set>
#include <sstream>
#include <thread>

#include <poll.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/streambuf.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/asio/write.hpp>

#include "src/logging/log.hpp"
#include "src/server/runtime/blocking.hpp"
#include "src/server/web_api/http_server.hpp"
#include "src/server/web_api/site/debug.hpp"

namespace zodazive_zu::web_api {
namespace {

namespace asio = boost::asio;
using asio::ip::tcp;
using namespace std::chrono_literals;

// A parsed response. Headers are kept as a list in wire order, so a repeated header survives and
// header() returns its first occurrence.
struct Reply {
  std::string status_line;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;

  // Compares names byte by byte after tolower, so "content-length" finds "Content-Length". The
  // cast to unsigned char keeps tolower defined for bytes above 0x7F.
  std::optional<std::string> header(std::string_view name) const {
    for (const auto& [k, v] : headers) {
      // Names of a different length cannot match, so the byte loop is skipped for them.
      if (k.size() != name.size()) continue;
      bool same = true;
      for (std::size_t i = 0; i < k.size(); ++i)
        same = same && std::tolower(static_cast<unsigned char>(k[i])) ==
                           std::tolower(static_cast<unsigned char>(name[i]));
      if (same) return v;
    }
    return std::nullopt;
  }
};

// A blocking client speaking raw HTTP/1.1, so the bytes on the wire are what
// the tests see.
class Client {
 public:
  // The io_context is used only for synchronous calls and is never run. Connecting blocks and
  // throws if the server refuses.
  explicit Client(tcp::endpoint server) : socket_(io_) { socket_.connect(server); }

  void send(std::string_view raw) { asio::write(socket_, asio::buffer(raw)); }

  // Reads one response off a connection that may carry several. Bytes already in buffer_ past the
  // header count toward the body, and anything beyond the body stays buffered for the next call.
  // Pass head=true for HEAD replies, which state a Content-Length but send no body.
  Reply receive(bool head = false) {
    Reply reply;
    // read_until may read past the blank line, so the rest of the parsing works on buffer_ rather
    // than on the socket.
    asio::read_until(socket_, buffer_, "\r\n\r\n");
    std::string all(asio::buffers_begin(buffer_.data()), asio::buffers_end(buffer_.data()));
    auto end = all.find("\r\n\r\n");
    std::string header_block = all.substr(0, end);
    // The +4 also drops the blank line's "\r\n\r\n", leaving buffer_ at the first body byte.
    buffer_.consume(end + 4);
    auto first = header_block.find("\r\n");
    reply.status_line = header_block.substr(0, first);
    // Headers start after the status line's CRLF; with no CRLF the header block is only the status
    // line, and the loop is skipped.
    std::size_t pos = first == std::string::npos ? header_block.size() : first + 2;
    while (pos < header_block.size()) {
      auto next = header_block.find("\r\n", pos);
      if (next == std::string::npos) next = header_block.size();
      std::string line = header_block.substr(pos, next - pos);
      auto colon = line.find(':');
      // colon + 2 skips the colon and the single space the server writes after it.
      reply.headers.emplace_back(line.substr(0, colon), line.substr(colon + 2));
      pos = next + 2;
    }
    std::size_t length = 0;
    // Without Content-Length the body is taken as empty; chunked replies are not decoded.
    if (auto cl = reply.header("Content-Length")) length = std::stoul(*cl);
    if (head) length = 0;
    // Example: Content-Length 10 with 4 body bytes already buffered reads exactly 6 more.
    if (buffer_.size() < length)
      asio::read(socket_, buffer_, asio::transfer_exactly(length - buffer_.size()));
    reply.body.assign(asio::buffers_begin(buffer_.data()),
                      asio::buffers_begin(buffer_.data()) + static_cast<long>(length));
    buffer_.consume(length);
    return reply;
  }

  Reply exchange(std::string_view raw, bool head = false) {
    send(raw);
    return receive(head);
  }

  // True when the server closed the connection (reads end of stream).
  bool closed_by_server() {
    boost::system::error_code ec;
    char c;
    // Blocks until a byte, end of stream or an error arrives; receiving a byte of data counts as
    // not closed.
    socket_.read_some(asio::buffer(&c, 1), ec);
    // A reset counts as closed too, since closing a socket that still holds unread data can end in
    // a reset rather than in an orderly end of stream.
    return ec == asio::error::eof || ec == asio::error::connection_reset;
  }

  // True when the server closes the connection within `limit`.
  bool closed_by_server_within(std::chrono::steady_clock::duration limit) {
    // A negative remaining time is clamped to 0, so poll then only checks and returns at once.
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(limit).count();
    pollfd p{socket_.native_handle(), POLLIN, 0};
    // A timeout or poll error means not closed; once readable, closed_by_server tells end of
    // stream apart from data.
    if (::poll(&p, 1, static_cast<int>(std::max<long long>(ms, 0))) <= 0) return false;
    return closed_by_server();
  }

  // Sends without throwing; false once the connection is gone.
  bool try_send(std::string_view raw) {
    boost::system::error_code ec;
    // The error_code overload reports the failure instead of throwing, so a mid-header close ends
    // the slow-sender loop quietly.
    asio::write(socket_, asio::buffer(raw), ec);
    return !ec;
  }

 private:
  // Declared before socket_, so it is constructed first and destroyed after the socket that uses
  // it.
  asio::io_context io_;
  tcp::socket socket_;
  // Kept across receive calls, so bytes of a later response read early are not lost.
  asio::streambuf buffer_;
};

// The parameter: 0 runs the connections on strands of the listener's
// io_context (two threads); n > 0 hands them out to n io_contexts that one
// thread each runs.
class HttpServerTest : public ::testing::TestWithParam<int> {
 protected:
  // Called from SetUp, not a constructor, so a subclass override such as HttpServerDeadlineTest's
  // is the one used.
  virtual SessionLimits limits() const { return {}; }

  void SetUp() override {
    auto router = std::make_shared<Router>();
    // Answers with the buffered body length, which shows whether the whole body reached the
    // handler.
    router->put("/echo-size", [](HttpRequest r) -> asio::awaitable<HttpResponse> {
      co_return text_response(200, std::to_string(r.body.size()));
    });
    // Publishes its timer and signals slow_started_, then waits up to 30s. A cancel ends the wait
    // with an error that redirect_error swallows, so the handler still answers "finished".
    router->get("/slow", [this](HttpRequest) -> asio::awaitable<HttpResponse> {
      auto executor = co_await asio::this_coro::executor;
      // The timer uses the handler's own executor; the test later posts its cancel there.
      slow_timer_ = std::make_shared<asio::steady_timer>(executor, 30s);
      // The local copy keeps the timer alive across the await whatever happens to slow_timer_.
      auto timer = slow_timer_;
      slow_started_.set_value();
      boost::system::error_code ec;
      co_await timer->async_wait(asio::redirect_error(asio::use_awaitable, ec));
      co_return text_response(200, "finished");
    });
    // Answers with the threads that ran the handler before and after it
    // awaited a job on another thread.
    router->get("/hop", [this](HttpRequest) -> asio::awaitable<HttpResponse> {
      const auto before = std::this_thread::get_id();
      auto job = [] { return std::this_thread::get_id(); };
      // pool_ has a single thread of its own, so the job never runs on a session or listener
      // thread.
      const runtime::BlockingExecutor pool(pool_.get_executor());
      const auto elsewhere = co_await runtime::run_blocking(pool, std::move(job));
      const auto after = std::this_thread::get_id();
      std::ostringstream out;
      // The body is "<before> <0|1> <after>"; the bool prints as 1 when the job ran on another
      // thread.
      out << before << " " << (elsewhere != before) << " " << after;
      co_return text_response(200, out.str());
    });
    site::add_routes(*router);
    std::vector<runtime::HttpExecutor> session_executors;
    // With parameter 0 no session executors are passed and the server falls back to strands on
    // io_.
    for (int i = 0; i < GetParam(); ++i) {
      session_io_.push_back(std::make_unique<asio::io_context>(1));
      session_executors.emplace_back(session_io_.back()->get_executor());
    }
    server_ = std::make_unique<HttpServer>(runtime::TaskExecutor(io_.get_executor()), router,
                                           limits(), std::move(session_executors));
    // Port 0 lets the OS choose a free port; bind returns the endpoint actually bound.
    auto bound = server_->bind(tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    ASSERT_TRUE(bound) << bound.error().message();
    endpoint_ = *bound;
    // done_ becomes ready when run() ends, and get() rethrows any exception it ended with.
    done_ = asio::co_spawn(io_, server_->run(), asio::use_future);
    // Two threads run io_, serving the accept loop and, with parameter 0, the sessions' strands.
    for (int i = 0; i < 2; ++i) threads_.emplace_back([this] { io_.run(); });
    for (auto& c : session_io_) {
      // Work guards keep each session context's run() from returning before any connection has
      // been handed to it.
      session_work_.emplace_back(c->get_executor());
      threads_.emplace_back([c = c.get()] { c->run(); });
    }
  }

  // Order matters: close the server and give run() up to 5s to end, stop the contexts, join every
  // thread and the pool, and only then destroy the server, so no handler still running can touch a
  // freed server.
  void TearDown() override {
    if (server_) server_->close();
    // done_ is invalid once a test has called get(), or if SetUp failed before co_spawn.
    if (done_.valid()) done_.wait_for(5s);
    io_.stop();
    session_work_.clear();
    for (auto& c : session_io_) c->stop();
    for (auto& t : threads_) t.join();
    pool_.join();
    server_.reset();
  }

  // Members are destroyed in reverse order, so the timer and the server go before the io_contexts
  // they refer to, and pool_ goes last.
  asio::thread_pool pool_{1};
  std::vector<std::unique_ptr<asio::io_context>> session_io_;
  std::vector<asio::executor_work_guard<asio::io_context::executor_type>> session_work_;
  asio::io_context io_;
  std::unique_ptr<HttpServer> server_;
  tcp::endpoint endpoint_;
  std::future<void> done_;
  std::vector<std::thread> threads_;
  // Set by /slow, so the test knows the request is inside its handler.
  std::promise<void> slow_started_;
  std::shared_ptr<asio::steady_timer> slow_timer_;
};

// Any unregistered path gets 404 with Content-Length 0 and no Content-Type.
TEST_P(HttpServerTest, UnroutedPathIs404WithEmptyBody) {
  Client c(endpoint_);
  Reply r = c.exchange("GET /the/route/does/not/matter HTTP/1.1\r\nHost: x\r\n\r\n");
  EXPECT_EQ(r.status_line, "HTTP/1.1 404 Not Found");
  EXPECT_EQ(r.header("Content-Length"), "0");
  EXPECT_FALSE(r.header("Content-Type"));
  EXPECT_EQ(r.body, "");
}

// "/" has a GET route, so POST there is 405, and Allow lists GET and HEAD.
TEST_P(HttpServerTest, OtherMethodOnKnownPathIs405) {
  Client c(endpoint_);
  Reply r = c.exchange("POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 0\r\n\r\n");
  EXPECT_EQ(r.status_line, "HTTP/1.1 405 Method Not Allowed");
  EXPECT_EQ(r.header("Allow"), "GET,HEAD");
  EXPECT_EQ(r.header("Content-Length"), "0");
  EXPECT_EQ(r.body, "");
}

// Three requests share one connection; the fourth asks for Connection: close, after which the
// server must close it.
TEST_P(HttpServerTest, PanelAtRootAndIndexOnOneKeptAliveConnection) {
  Client c(endpoint_);
  for (const char* path : {"/", "/index.html"}) {
    SCOPED_TRACE(path);
    Reply r = c.exchange(std::string("GET ") + path + " HTTP/1.1\r\nHost: x\r\n\r\n");
    EXPECT_EQ(r.status_line, "HTTP/1.1 200 OK");
    EXPECT_EQ(r.header("Content-Type"), "text/html; charset=utf-8");
    EXPECT_EQ(r.body, site::debug_panel_html());
  }
  // head=true stops receive from waiting for a body; Content-Length still gives the full panel
  // size.
  Reply head = c.exchange("HEAD / HTTP/1.1\r\nHost: x\r\n\r\n", true);
  EXPECT_EQ(head.status_line, "HTTP/1.1 200 OK");
  EXPECT_EQ(head.header("Content-Length"), std::to_string(site::debug_panel_html().size()));
  Reply after = c.exchange("GET /nothing HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
  EXPECT_EQ(after.status_line, "HTTP/1.1 404 Not Found");
  EXPECT_TRUE(c.closed_by_server());
}

TEST_P(HttpServerTest, BodiesOfSeveralMegabytesAreRead) {
  // 5u << 20 is 5 * 1048576 = 5242880 bytes.
  const std::string body(5u << 20, 'a');
  Client c(endpoint_);
  Reply r = c.exchange("PUT /echo-size HTTP/1.1\r\nHost: x\r\nContent-Length: " +
                       std::to_string(body.size()) + "\r\n\r\n" + body);
  EXPECT_EQ(r.status_line, "HTTP/1.1 200 OK");
  EXPECT_EQ(r.body, std::to_string(body.size()));
  // Chunks of 3 and 2 bytes, ended by the zero chunk, give a 5-byte body. The same connection is
  // reused after the large body.
  Reply chunked = c.exchange(
      "PUT /echo-size HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: "
      "chunked\r\n\r\n3\r\nabc\r\n2\r\nde\r\n0\r\n\r\n");
  EXPECT_EQ(chunked.body, "5");
}

TEST_P(HttpServerTest, MalformedRequestGets400AndClose) {
  Client c(endpoint_);
  // Not a valid request line, so the server answers 400 and drops the connection.
  Reply r = c.exchange("THIS IS NOT HTTP\r\n\r\n");
  EXPECT_EQ(r.status_line, "HTTP/1.1 400 Bad Request");
  EXPECT_TRUE(c.closed_by_server());
}

TEST_P(HttpServerTest, BrokenChunkedBodyIsAnsweredWithTheBufferingText) {
  Client c(endpoint_);
  // The header parses, but "zz" is not a hex chunk size, so the failure comes while buffering the
  // body and is answered with a text body.
  Reply r =
      c.exchange("PUT /echo-size HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\n");
  EXPECT_EQ(r.status_line, "HTTP/1.1 400 Bad Request");
  EXPECT_EQ(r.header("Content-Type"), "text/plain; charset=utf-8");
  EXPECT_TRUE(r.body.starts_with("Failed to buffer the request body: ")) << r.body;
}

TEST_P(HttpServerTest, ShutdownFinishesTheRequestInProgressAndClosesIdleConnections) {
  Client idle(endpoint_);
  EXPECT_EQ(idle.exchange("GET /x HTTP/1.1\r\nHost: x\r\n\r\n").status_line,
            "HTTP/1.1 404 Not Found");

  Client busy(endpoint_);
  busy.send("GET /slow HTTP/1.1\r\nHost: x\r\n\r\n");
  // Shutdown must happen while /slow is in progress, not before it arrives.
  ASSERT_EQ(slow_started_.get_future().wait_for(5s), std::future_status::ready);

  server_->shutdown();
  // The idle connection is closed right away.
  EXPECT_TRUE(idle.closed_by_server());
  // The server waits for the request in progress.
  EXPECT_EQ(done_.wait_for(50ms), std::future_status::timeout);
  // The cancel is posted to the timer's executor, so it runs on the thread that owns the handler,
  // not on the test thread.
  asio::post(slow_timer_->get_executor(), [t = slow_timer_] { t->cancel(); });

  Reply r = busy.receive();
  EXPECT_EQ(r.status_line, "HTTP/1.1 200 OK");
  EXPECT_EQ(r.body, "finished");
  // Replies finished after shutdown announce that the connection will close.
  EXPECT_EQ(r.header("Connection"), "close");
  EXPECT_TRUE(busy.closed_by_server());
  ASSERT_EQ(done_.wait_for(5s), std::future_status::ready);
  done_.get();

  boost::system::error_code ec;
  asio::io_context io;
  tcp::socket late(io);
  // The acceptor is closed, so connecting must fail.
  late.connect(endpoint_, ec);
  EXPECT_TRUE(ec) << "still accepting after shutdown";
}

// Shutdown while clients keep connecting and leaving: the last session's end
// and the accept loop's wait for it meet on the server's strand, and run()
// ends once every session has.
TEST_P(HttpServerTest, ShutdownWhileConnectionsComeAndGoEnds) {
  std::atomic<bool> go_on{true};
  std::atomic<int> answered{0};
  std::vector<std::thread> clients;
  for (int t = 0; t < 4; ++t) {
    clients.emplace_back([&] {
      while (go_on) {
        boost::system::error_code ec;
        asio::io_context io;
        tcp::socket s(io);
        s.connect(endpoint_, ec);
        // A refused connect means the server stopped accepting, which ends this client's loop.
        if (ec) return;  // no longer accepting
        const std::string_view request = "GET /x HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n";
        asio::write(s, asio::buffer(request), ec);
        char reply[256];
        // Any reply byte counts; read_some blocks until the reply arrives or the server closes.
        if (!ec && s.read_some(asio::buffer(reply), ec) > 0) ++answered;
      }
    });
  }
  // Bounded: clients that cannot connect end their loops instead of counting.
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  // Waits for 50 answers, so shutdown meets connections in flight.
  while (answered < 50 && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(1ms);
  EXPECT_GE(answered, 50) << "the clients were not answered";
  server_->shutdown();
  EXPECT_EQ(done_.wait_for(5s), std::future_status::ready) << "run() did not end";
  // Set only after run() has ended, so clients keep connecting through the whole shutdown.
  go_on = false;
  for (auto& c : clients) c.join();
  done_.get();
}

// Connections handed out to io_contexts of one thread each stay on their
// thread: the reply of a job on another thread resumes the handler where it
// started, and consecutive connections go to different threads in turn.
class HttpServerThreadsTest : public HttpServerTest {};

// With parameter 2, four connections each send three /hop requests.
TEST_P(HttpServerThreadsTest, ConnectionsStayOnTheirOwnThread) {
  std::vector<std::unique_ptr<Client>> clients;
  std::set<std::string> threads;
  for (int i = 0; i < 2 * GetParam(); ++i) {
    clients.push_back(std::make_unique<Client>(endpoint_));
    std::string first;
    for (int request = 0; request < 3; ++request) {
      Reply r = clients.back()->exchange("GET /hop HTTP/1.1\r\nHost: x\r\n\r\n");
      ASSERT_EQ(r.status_line, "HTTP/1.1 200 OK");
      std::istringstream in(r.body);
      std::string before, after;
      int hopped = 0;
      in >> before >> hopped >> after;
      // 1 means the job ran on the pool thread, not on the session's thread.
      EXPECT_EQ(hopped, 1) << "the job ran on the session's own thread";
      EXPECT_EQ(after, before) << "connection " << i << " resumed on another thread";
      if (request == 0) first = before;
      // Every request on a connection must start on the thread its first request ran on.
      EXPECT_EQ(before, first) << "connection " << i << " moved between requests";
    }
    // Collects one thread per connection; with 2 * GetParam connections handed out in turn, the
    // set should hold GetParam threads.
    threads.insert(first);
  }
  EXPECT_EQ(threads.size(), static_cast<std::size_t>(GetParam()))
      << "connections were not spread over every session thread";
}

class HttpServerDeadlineTest : public HttpServerTest {
 protected:
  // Headers must arrive within 2s and a connection may idle for 3s.
  SessionLimits limits() const override { return {.header = 2s, .idle = 3s}; }
};

// A client that sends its header one byte a second and many connections that
// send nothing (or nothing more after a request) hold no session for long; the
// server then answers as before.
TEST_P(HttpServerDeadlineTest, SlowHeadersAndIdleConnectionsAreClosed) {
  std::vector<std::unique_ptr<Client>> idle;
  // Forty connections that never send anything.
  for (int i = 0; i < 40; ++i) idle.push_back(std::make_unique<Client>(endpoint_));
  auto kept = std::make_unique<Client>(endpoint_);
  // One request, then silence, tests the idle limit after a completed exchange.
  EXPECT_EQ(kept->exchange("GET /x HTTP/1.1\r\nHost: x\r\n\r\n").status_line,
            "HTTP/1.1 404 Not Found");
  idle.push_back(std::move(kept));

  // 16 + 9 + 8 + 20 + 4 = 57 bytes; at one byte a second that far outlasts the 2s header limit.
  const std::string header =
      "GET / HTTP/1.1\r\nHost: x\r\nX-Slow: " + std::string(20, 's') + "\r\n\r\n";
  Client slow(endpoint_);
  std::size_t sent = 0;
  bool closed = false;
  // Each iteration sends one byte, then waits up to 1s for a close, so bytes go out about once a
  // second.
  while (!closed && sent < header.size()) {
    if (!slow.try_send(header.substr(sent, 1))) break;
    ++sent;
    closed = slow.closed_by_server_within(1s);
  }
  EXPECT_TRUE(closed) << sent << " bytes sent";
  // The close must come before the whole header was sent.
  EXPECT_LT(sent, header.size());

  // One 20s deadline shared by all connections; each waits only the time left.
  const auto deadline = std::chrono::steady_clock::now() + 20s;
  for (std::size_t i = 0; i < idle.size(); ++i)
    EXPECT_TRUE(idle[i]->closed_by_server_within(deadline - std::chrono::steady_clock::now()))
        << "connection " << i;

  // After the closes, a new connection is still served normally.
  Client fresh(endpoint_);
  Reply r = fresh.exchange("GET / HTTP/1.1\r\nHost: x\r\n\r\n");
  EXPECT_EQ(r.status_line, "HTTP/1.1 200 OK");
  EXPECT_EQ(r.body, site::debug_panel_html());
}

// Gives each instantiation a readable suffix instead of its raw parameter.
std::string executors_name(const ::testing::TestParamInfo<int>& info) {
  return info.param == 0 ? "Strands" : "ThreadsOfTheirOwn";
}
INSTANTIATE_TEST_SUITE_P(Executors, HttpServerTest, ::testing::Values(0, 2), executors_name);
// Only parameter 2, since this test needs session threads of their own.
INSTANTIATE_TEST_SUITE_P(Executors, HttpServerThreadsTest, ::testing::Values(2), executors_name);
INSTANTIATE_TEST_SUITE_P(Executors, HttpServerDeadlineTest, ::testing::Values(0, 2),
                         executors_name);

// A second bind to an endpoint already in use must fail with address_in_use and log exactly one
// error naming the address and port.
TEST(HttpServerBind, FailureIsLoggedWithTheAddress) {
  logging::Capture capture("zodazive_zu::web_api");
  asio::io_context io;
  auto router = std::make_shared<Router>();
  // io is never run; bind works synchronously.
  HttpServer first(zodazive_zu::runtime::TaskExecutor(io.get_executor()), router);
  auto bound = first.bind(tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  ASSERT_TRUE(bound);
  HttpServer second(zodazive_zu::runtime::TaskExecutor(io.get_executor()), router);
  auto again = second.bind(*bound);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error(), asio::error::address_in_use);
  auto lines = capture.find("Failed to bind 127.0.0.1:" + std::to_string(bound->port()));
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].level, logging::Level::Error);
}

}  // namespace
}  // namespace zodazive_zu::web_api
