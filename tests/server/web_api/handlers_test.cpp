// The "/connection", "/board" and "/server" handlers driven through the
// router without a socket: a real worker set on a runtime of its own, D2XX
// devices from the fake backend.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <future>
#include <mutex>
#include <string>
#include <string_view>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_future.hpp>
#include <nlohmann/json.hpp>

#include "src/acquisition/store/acquisition.hpp"
#include "src/d2xx/fake_backend.hpp"
#include "src/logging/log.hpp"
#include "src/server/runtime/blocking.hpp"
#include "src/server/web_api/api.hpp"
#include "src/server/web_api/connection.hpp"
#include "src/server/web_api/error.hpp"
#include "src/server/web_api/server_task.hpp"
#include "tests/support/runtime.hpp"

namespace zodazive_zu::web_api {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using conn_list = ::zodazive_zu::connection::DeviceList;

// One request of a table. expect sends it without a body, then compares its status and exact body.
struct Case {
  std::string name;
  Method method;
  std::string target;
  unsigned status;
  std::string body;
};

// A scratch directory per fixture, named from the process id and a per-process counter so each
// fixture gets its own. It is removed with its contents at destruction.
class TempRoot {
 public:
  TempRoot() {
    path_ = fs::temp_directory_path() /
            ("zz_handlers_" + std::to_string(::getpid()) + "_" + std::to_string(counter_++));
    fs::create_directories(path_);
  }
  ~TempRoot() { fs::remove_all(path_); }
  const fs::path& path() const { return path_; }

 private:
  static inline int counter_ = 0;
  fs::path path_;
};

// The body into_response makes for an error, so expected texts follow whatever wording the error
// maps to.
std::string error_body(RequestError e) { return into_response(e).body; }

// A server without a listener: the state, its routes and running workers.
class Handlers : public ::testing::Test {
 protected:
  void SetUp() override { start(std::chrono::seconds(2)); }

  // The fake backend is installed before the state is created, and the backend it replaces is kept
  // for TearDown. The workers run on rt as a coroutine whose future becomes ready when run ends.
  // TearDown and the shutdown test use that future to tell whether the workers still run.
  void start(std::chrono::nanoseconds worker_timeout) {
    fake = std::make_shared<d2xx::FakeBackend>();
    fake->add_device({.serial_number = "FT1", .description = "Board A", .loopback = false});
    fake->add_device({.serial_number = "FT2", .description = "Board B", .loopback = false});
    previous_backend = d2xx::set_backend(fake);
    workers::WorkersOptions options;
    options.timeout = worker_timeout;
    options.threads = threads;
    state.emplace(state::ServerState::create(
        root.path(), zodazive_zu::runtime::BlockingExecutor(pool.get_executor()), options));
    add_routes(router, *state);
    running = asio::co_spawn(rt.io(), state->workers.run(), asio::use_future);
  }

  // Stops the workers only if they are still running, since a test may already have shut them
  // down. The 10 s wait bounds a stop that does not end.
  void TearDown() override {
    if (running.valid() && running.wait_for(0s) != std::future_status::ready) {
      rt.run(state->workers.stop());
      running.wait_for(10s);
    }
    // A stop does not wait for the board reader's thread, which posts its end
    // into the runtime: it is joined before the runtime goes, as in the server.
    EXPECT_TRUE(threads->join_for(5s)) << "a worker thread did not end";
    // The state is destroyed while the fake backend is still installed, and only then is the
    // previous backend restored.
    state.reset();
    d2xx::set_backend(previous_backend);
  }

  // The JSON header and body are set only for a non-empty body. A call without a body therefore
  // sends no Content-Type, and /board/raw answers it with 415.
  static HttpRequest make_request(Method method, std::string target, std::string body = "") {
    HttpRequest request;
    request.method = method;
    request.target = std::move(target);
    if (!body.empty()) {
      request.headers.emplace_back("Content-Type", "application/json");
      request.body = std::move(body);
    }
    return request;
  }

  // Runs the router's coroutine on rt and blocks until it answers.
  HttpResponse call(Method method, std::string target, std::string body = "") {
    return rt.run(router.handle(make_request(method, std::move(target), std::move(body))));
  }

  void expect(const Case& c) {
    SCOPED_TRACE(c.name);
    HttpResponse r = call(c.method, c.target);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.body, c.body);
  }

  std::string info() { return call(Method::Get, "/connection/info").body; }

  // FT_* calls of one kind made since the last clear_calls().
  std::vector<std::string> calls(std::string_view prefix) const {
    std::vector<std::string> out;
    for (auto& c : fake->calls())
      if (c.starts_with(prefix)) out.push_back(c);
    return out;
  }

  // Members are destroyed in reverse order, so the router and state go before the pool and rt they
  // run on. The thread group is shared through the worker options, so TearDown can join the
  // threads started from there.
  test_support::Runtime rt{4};
  asio::thread_pool pool{2};
  std::shared_ptr<zodazive_zu::runtime::ThreadGroup> threads =
      std::make_shared<zodazive_zu::runtime::ThreadGroup>();
  TempRoot root;
  std::shared_ptr<d2xx::FakeBackend> fake;
  std::shared_ptr<d2xx::Backend> previous_backend;
  std::optional<state::ServerState> state;
  Router router;
  std::future<void> running;
};

// The body that successful handlers in these tests answer with.
const std::string kNull = "null";

// The connect sets the given baud rate, and a later PUT without serial_number reconfigures the
// open device. An empty query makes no FT_Set call. A new serial number replaces FT1 and takes
// 115200 when no baud rate is given.
TEST_F(Handlers, D2xxConnectsWithTheGivenBaudRateAndReconfiguresTheOpenDevice) {
  fake->clear_calls();
  expect({"connect", Method::Put, "/connection/d2xx?serial_number=FT1&baud_rate=9600", 200, kNull});
  // The connect applies the baud rate; no second setting is made.
  EXPECT_EQ(calls("FT_SetBaudRate"), std::vector<std::string>{"FT_SetBaudRate(9600)"});
  EXPECT_EQ(info(), R"({"connected":true,"connection_type":"d2xx","connection_info":)"
                    R"({"serial_number":"FT1","com_port":null,"baud_rate":9600,"rts_cts":false}})");

  fake->clear_calls();
  expect({"reconfigure", Method::Put, "/connection/d2xx?baud_rate=19200&rts_cts=1", 200, kNull});
  EXPECT_EQ(calls("FT_SetBaudRate"), std::vector<std::string>{"FT_SetBaudRate(19200)"});
  // Only the number of flow-control calls is checked, not their arguments.
  EXPECT_EQ(calls("FT_SetFlowControl").size(), 1u);
  EXPECT_EQ(info(), R"({"connected":true,"connection_type":"d2xx","connection_info":)"
                    R"({"serial_number":"FT1","com_port":null,"baud_rate":19200,"rts_cts":true}})");

  // rts_cts other than 1 turns flow control off; no query changes nothing.
  expect({"rts_cts 2", Method::Put, "/connection/d2xx?rts_cts=2", 200, kNull});
  fake->clear_calls();
  expect({"no query", Method::Put, "/connection/d2xx", 200, kNull});
  EXPECT_TRUE(calls("FT_Set").empty());
  EXPECT_EQ(info(),
            R"({"connected":true,"connection_type":"d2xx","connection_info":)"
            R"({"serial_number":"FT1","com_port":null,"baud_rate":19200,"rts_cts":false}})");

  // Serial number alone: 115200.
  expect({"connect FT2", Method::Put, "/connection/d2xx?serial_number=FT2", 200, kNull});
  EXPECT_EQ(info(),
            R"({"connected":true,"connection_type":"d2xx","connection_info":)"
            R"({"serial_number":"FT2","com_port":null,"baud_rate":115200,"rts_cts":false}})");
}

// The fake backend, except that the one call named by gate() waits, once it
// has been entered, until release(): a device that takes its time to answer.
class GatedBackend final : public d2xx::Backend {
 public:
  // Wraps the fake, so device state and the call record still come from it.
  explicit GatedBackend(std::shared_ptr<d2xx::FakeBackend> inner) : inner_(std::move(inner)) {}

  // Arms one call by name and resets both flags, so each case starts with the gate neither entered
  // nor released.
  void gate(std::string_view call) {
    std::lock_guard lock(mutex_);
    gated_ = call;
    entered_ = released_ = false;
  }
  // False if no gated call started within the limit.
  bool wait_entered(std::chrono::seconds limit) {
    std::unique_lock lock(mutex_);
    return cv_.wait_for(lock, limit, [&] { return entered_; });
  }
  // Notifies after the lock is dropped. The call waiting in hold then wakes and forwards to the
  // fake.
  void release() {
    {
      std::lock_guard lock(mutex_);
      released_ = true;
    }
    cv_.notify_all();
  }

  // Here and in every override below, hold runs first in the calling thread, so a gated call
  // blocks that thread before the fake sees it.
  d2xx::FT_STATUS FT_CreateDeviceInfoList(std::uint32_t* count) override {
    hold("FT_CreateDeviceInfoList");
    return inner_->FT_CreateDeviceInfoList(count);
  }
  d2xx::FT_STATUS FT_GetDeviceInfoList(d2xx::FT_DEVICE_LIST_INFO_NODE* nodes,
                                       std::uint32_t* count) override {
    hold("FT_GetDeviceInfoList");
    return inner_->FT_GetDeviceInfoList(nodes, count);
  }
  d2xx::FT_STATUS FT_OpenEx(const void* arg, std::uint32_t flags,
                            d2xx::FT_HANDLE* handle) override {
    hold("FT_OpenEx");
    return inner_->FT_OpenEx(arg, flags, handle);
  }
  d2xx::FT_STATUS FT_Close(d2xx::FT_HANDLE handle) override {
    hold("FT_Close");
    return inner_->FT_Close(handle);
  }
  d2xx::FT_STATUS FT_GetDeviceInfo(d2xx::FT_HANDLE handle, std::uint32_t* type, std::uint32_t* id,
                                   char* serial_number, char* description, void* dummy) override {
    hold("FT_GetDeviceInfo");
    return inner_->FT_GetDeviceInfo(handle, type, id, serial_number, description, dummy);
  }
  d2xx::FT_STATUS FT_SetBaudRate(d2xx::FT_HANDLE handle, std::uint32_t baud_rate) override {
    hold("FT_SetBaudRate");
    return inner_->FT_SetBaudRate(handle, baud_rate);
  }
  d2xx::FT_STATUS FT_SetDataCharacteristics(d2xx::FT_HANDLE handle, std::uint8_t word_length,
                                            std::uint8_t stop_bits, std::uint8_t parity) override {
    hold("FT_SetDataCharacteristics");
    return inner_->FT_SetDataCharacteristics(handle, word_length, stop_bits, parity);
  }
  d2xx::FT_STATUS FT_SetFlowControl(d2xx::FT_HANDLE handle, std::uint16_t mode, std::uint8_t xon,
                                    std::uint8_t xoff) override {
    hold("FT_SetFlowControl");
    return inner_->FT_SetFlowControl(handle, mode, xon, xoff);
  }
  d2xx::FT_STATUS FT_SetTimeouts(d2xx::FT_HANDLE handle, std::uint32_t read_timeout,
                                 std::uint32_t write_timeout) override {
    hold("FT_SetTimeouts");
    return inner_->FT_SetTimeouts(handle, read_timeout, write_timeout);
  }
  d2xx::FT_STATUS FT_Purge(d2xx::FT_HANDLE handle, std::uint32_t mask) override {
    hold("FT_Purge");
    return inner_->FT_Purge(handle, mask);
  }
  d2xx::FT_STATUS FT_Write(d2xx::FT_HANDLE handle, const void* buffer, std::uint32_t length,
                           std::uint32_t* written) override {
    hold("FT_Write");
    return inner_->FT_Write(handle, buffer, length, written);
  }
  d2xx::FT_STATUS FT_Read(d2xx::FT_HANDLE handle, void* buffer, std::uint32_t length,
                          std::uint32_t* returned) override {
    hold("FT_Read");
    return inner_->FT_Read(handle, buffer, length, returned);
  }

 private:
  // Clearing gated_ before waiting lets later calls of the same name through. The condition wait
  // releases the mutex, so gate, wait_entered and release still work while a call is held.
  void hold(std::string_view call) {
    std::unique_lock lock(mutex_);
    if (gated_ != call) return;
    gated_.clear();  // one call waits, later ones pass
    entered_ = true;
    cv_.notify_all();
    cv_.wait(lock, [&] { return released_; });
  }

  std::shared_ptr<d2xx::FakeBackend> inner_;
  std::mutex mutex_;
  std::condition_variable cv_;
  std::string gated_;
  bool entered_ = false;
  bool released_ = false;
};

// Each request that asks the device is served by one thread, as the server
// serves each connection on one HTTP thread. While its device call waits,
// another request for that thread must be answered: the device call runs
// elsewhere.
TEST_F(Handlers, DeviceCallsLeaveTheirHttpThreadFree) {
  // The connect passes through the wrapper while no gate is armed.
  auto gated = std::make_shared<GatedBackend>(fake);
  d2xx::set_backend(gated);
  expect({"connect", Method::Put, "/connection/d2xx?serial_number=FT1&baud_rate=9600", 200, kNull});
  struct DeviceCase {
    std::string name;
    std::string_view call;  // the device call that waits
    Method method;
    std::string target;
    std::string body;
  };
  const DeviceCase cases[] = {
      {"baud rate", "FT_SetBaudRate", Method::Put, "/connection/d2xx?baud_rate=19200", ""},
      {"flow control", "FT_SetFlowControl", Method::Put, "/connection/d2xx?rts_cts=1", ""},
      {"clearing", "FT_Purge", Method::Put, "/connection/clear", ""},
      {"own entry of the device list", "FT_GetDeviceInfo", Method::Get, "/connection/list", ""},
      {"read command", "FT_Write", Method::Get, "/board/raw", R"({"packages":["ad010000"]})"},
  };
  // A single thread: the second request can be answered only if the gated device call does not
  // occupy it.
  test_support::Runtime http{1};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    gated->gate(c.call);
    auto slow = asio::co_spawn(http.io(), router.handle(make_request(c.method, c.target, c.body)),
                               asio::use_future);
    // Waits until the device call has been entered, so the second request is sent while the first
    // is held.
    ASSERT_TRUE(gated->wait_entered(20s));
    auto other =
        asio::co_spawn(http.io(), router.handle(make_request(Method::Get, "/")), asio::use_future);
    // Both results are read before release and checked after it, so a failing expectation never
    // leaves the gated call held. slow must then finish once released.
    const bool other_answered = other.wait_for(20s) == std::future_status::ready;
    const bool slow_still_waiting = slow.wait_for(0s) != std::future_status::ready;
    gated->release();
    EXPECT_TRUE(other_answered);
    EXPECT_TRUE(slow_still_waiting);
    ASSERT_EQ(slow.wait_for(20s), std::future_status::ready);
  }
}

TEST_F(Handlers, D2xxAndD3xxFailures) {
  // Without a connection, reconfiguring either device type answers 409 and an unknown serial
  // number answers 400. The query errors come from extraction, with its own texts.
  const Case before_connect[] = {
      {"reconfigure nothing", Method::Put, "/connection/d2xx?baud_rate=9600", 409,
       error_body(RequestError::NoConnection)},
      {"d3xx reconfigure nothing", Method::Put, "/connection/d3xx", 409,
       error_body(RequestError::NoConnection)},
      {"unknown device", Method::Put, "/connection/d2xx?serial_number=NOPE", 400,
       error_body(RequestError::ConnectionFailed)},
      {"timeouts cannot come from a query", Method::Put, "/connection/d2xx?timeouts=5", 400,
       "Failed to deserialize query string: invalid type: string \"5\", expected struct "
       "D2xxTimeouts"},
      {"rts_cts too large", Method::Put, "/connection/d2xx?rts_cts=256", 400,
       "Failed to deserialize query string: number too large to fit in target type"},
  };
  for (const auto& c : before_connect) expect(c);

  expect({"connect", Method::Put, "/connection/d2xx?serial_number=FT1", 200, kNull});
  const Case connected[] = {
      // A failed connect keeps the open device.
      {"unknown device keeps FT1", Method::Put, "/connection/d2xx?serial_number=NOPE", 400,
       error_body(RequestError::ConnectionFailed)},
      {"serial route on a d2xx connection", Method::Put, "/connection/serial", 409,
       error_body(RequestError::InvalidConnectionType)},
      {"d3xx route on a d2xx connection", Method::Put, "/connection/d3xx", 409,
       error_body(RequestError::InvalidConnectionType)},
  };
  for (const auto& c : connected) expect(c);
  // The failed connect left FT1 open.
  EXPECT_NE(info().find(R"("serial_number":"FT1")"), std::string::npos);

  // A refused setting answers 500 and skips the later ones; the device stays open.
  fake->fail("FT_SetBaudRate");
  fake->clear_calls();
  expect({"baud rate refused", Method::Put, "/connection/d2xx?baud_rate=9600&rts_cts=1", 500,
          error_body(RequestError::ConfigurationFailed)});
  EXPECT_TRUE(calls("FT_SetFlowControl").empty());
  // The stored settings are still those of the connect, 115200 without flow control, so the
  // refused rate was not recorded.
  EXPECT_EQ(info(),
            R"({"connected":true,"connection_type":"d2xx","connection_info":)"
            R"({"serial_number":"FT1","com_port":null,"baud_rate":115200,"rts_cts":false}})");
}

TEST_F(Handlers, D3xxConnectFailsAfterTheWorkersRetries) {
  const auto start = std::chrono::steady_clock::now();
  expect({"d3xx connect", Method::Put, "/connection/d3xx?serial_number=X", 400,
          error_body(RequestError::ConnectionFailed)});
  EXPECT_GE(std::chrono::steady_clock::now() - start, 700ms);  // the worker's open keeps retrying
}

// list_connections_with takes the enumeration as a function. The listed devices are therefore
// fixed here, and only the open device's own entry comes from the fake.
TEST_F(Handlers, DeviceListAppendsTheOpenD2xxDevice) {
  auto enumerated = [] {
    return std::expected<conn_list, ::zodazive_zu::connection::ConnectionError>(
        conn_list{{::zodazive_zu::connection::SerialDeviceEntry{"/dev/ttyUSB0"}},
                  {::zodazive_zu::connection::D2xxDeviceEntry{"FT1", std::nullopt, 1, "Board A"}}});
  };
  // Runs the handler directly on rt, without the router.
  auto list = [&] { return rt.run(connection::list_connections_with(*state, enumerated)).body; };
  const std::string listed =
      R"({"Serial":{"port":"/dev/ttyUSB0"}},{"D2xx":{"serial_number":"FT1","com_port":null,"index":1,"description":"Board A"}})";
  EXPECT_EQ(list(), "{\"devices\":[" + listed + "]}");

  expect({"connect", Method::Put, "/connection/d2xx?serial_number=FT1", 200, kNull});
  // Listed twice: once as enumerated, once as the open device (index 0).
  EXPECT_EQ(
      list(),
      "{\"devices\":[" + listed +
          R"(,{"D2xx":{"serial_number":"FT1","com_port":null,"index":0,"description":"Board A"}}]})");
  // No description: no own entry, still 200.
  fake->fail("FT_GetDeviceInfo");
  EXPECT_EQ(list(), "{\"devices\":[" + listed + "]}");

  // An enumeration failure answers 500 with the Unknown text. It logs exactly one error line,
  // inside the list_connections span, with the error's text as its only field.
  auto failing = [] {
    return std::expected<conn_list, ::zodazive_zu::connection::ConnectionError>(
        std::unexpected(::zodazive_zu::connection::ConnectionError::ListDevicesFailed));
  };
  logging::Capture capture("zodazive_zu::web_api", logging::Level::Info);
  HttpResponse r = rt.run(connection::list_connections_with(*state, failing));
  EXPECT_EQ(r.status, 500u);
  EXPECT_EQ(r.body, error_body(RequestError::Unknown));
  auto lines = capture.lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].level, logging::Level::Error);
  EXPECT_EQ(lines[0].target, "zodazive_zu::web_api::connection");
  EXPECT_EQ(lines[0].spans, std::vector<std::string>{"list_connections"});
  ASSERT_EQ(lines[0].fields.size(), 1u);
  EXPECT_EQ(lines[0].fields[0].name, "error");
  EXPECT_EQ(lines[0].fields[0].value, "unknown error occurred");
}

// The answer stored here must survive every clear that fails before both purges succeed, and be
// emptied once they do.
TEST_F(Handlers, ClearBuffersPurgesTheDeviceThenTheAnswersThenThePackager) {
  state->workers.answer.answers().insert(7, {0xAD});
  expect({"nothing open", Method::Put, "/connection/clear", 409,
          error_body(RequestError::NoConnection)});
  EXPECT_EQ(state->workers.answer.answers().size(), 1u);

  expect({"connect", Method::Put, "/connection/d2xx?serial_number=FT1", 200, kNull});
  // Input purge refused: nothing further happens.
  fake->fail("FT_Purge", d2xx::FT_IO_ERROR, 1);
  // The failure applies once, as the next clear shows by reaching both purges; here only
  // FT_Purge(1) is made.
  fake->clear_calls();
  expect(
      {"purge refused", Method::Put, "/connection/clear", 500, error_body(RequestError::Unknown)});
  EXPECT_EQ(calls("FT_Purge"), std::vector<std::string>{"FT_Purge(1)"});
  EXPECT_EQ(state->workers.answer.answers().size(), 1u);

  // No data format yet: buffers and answers cleared, then 412.
  fake->clear_calls();
  // 412 comes only after the purges and the clearing of the answers, so the answers are empty
  // despite the error.
  expect({"no data format", Method::Put, "/connection/clear", 412,
          error_body(RequestError::WorkersNotStarted)});
  EXPECT_EQ(calls("FT_Purge"), (std::vector<std::string>{"FT_Purge(1)", "FT_Purge(2)"}));
  EXPECT_EQ(state->workers.answer.answers().size(), 0u);

  // Once a data format is set, the clear completes with 200.
  expect({"data format", Method::Put, "/server/data-format?model=m&events=FACE&answers=0a", 200,
          kNull});
  expect({"cleared", Method::Put, "/connection/clear", 200, kNull});
}

// After one good write, a failing FT_Write ends the request with 500 and the Unknown text. Only
// the first request's bytes reach the device. Two lines are logged: the write failure inside the
// write span, then the error line whose span fields hold the payload and the state in their debug
// form.
TEST_F(Handlers, WriteFailureIsLoggedAndLaterCommandsAreNotSent) {
  expect({"connect", Method::Put, "/connection/d2xx?serial_number=FT1", 200, kNull});
  auto put = [&](std::string body) { return call(Method::Put, "/board/raw", std::move(body)); };
  EXPECT_EQ(put(R"({"packages":["0102"]})").body, kNull);

  fake->fail("FT_Write");
  logging::Capture capture("zodazive_zu::web_api", logging::Level::Info);
  HttpResponse r = put(R"({"packages":["0304","0506"]})");
  EXPECT_EQ(r.status, 500u);
  EXPECT_EQ(r.body, error_body(RequestError::Unknown));
  EXPECT_EQ(fake->written("FT1"), (std::vector<std::uint8_t>{0x01, 0x02}));
  auto lines = capture.lines();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0].message, "Failed to write data to board: Connection(SendFailed)");
  EXPECT_EQ(lines[0].spans, std::vector<std::string>{"write"});
  EXPECT_EQ(lines[1].fields.size(), 1u);
  EXPECT_EQ(lines[1].fields[0].value, "unknown error occurred");
  EXPECT_NE(lines[1].span_fields.find(R"(payload=DataPackages { packages: ["0304", "0506"] })"),
            std::string::npos)
      << lines[1].span_fields;
  EXPECT_NE(lines[1].span_fields.find("state=ServerState { root: "), std::string::npos);
}

// A read whose command cannot be written answers 500 with the Unknown text.
TEST_F(Handlers, ReadAnswersUnknownWhenACommandCannotBeWritten) {
  expect({"connect", Method::Put, "/connection/d2xx?serial_number=FT1", 200, kNull});
  expect({"data format", Method::Put, "/server/data-format?model=m&events=FACE&answers=0a", 200,
          kNull});
  fake->fail("FT_Write");
  HttpResponse r = call(Method::Get, "/board/raw", R"({"packages":["ad010000","0102"]})");
  EXPECT_EQ(r.status, 500u);
  EXPECT_EQ(r.body, error_body(RequestError::Unknown));
}

TEST_F(Handlers, ConnectionInfoOfASocketWithoutAddressesIsUnknown) {
  // Binding port 0 on loopback gets a free port to use as the board address.
  asio::ip::udp::socket board(rt.io(), {asio::ip::address_v4::loopback(), 0});
  const auto board_port = board.local_endpoint().port();
  expect({"connect", Method::Put,
          "/connection/udp?board=127.0.0.1:" + std::to_string(board_port) + "&receiver=127.0.0.1:0",
          200, kNull});
  // A copy of the connection the worker holds.
  auto copy = rt.run(state->workers.connection.connection());
  ASSERT_TRUE(copy && *copy && (*copy)->udp());
  (*copy)->udp()->socket().close();  // closes it for every copy, the worker's included
  // Without the socket's addresses the info cannot be built, so it answers 500 with the Unknown
  // text.
  expect({"info", Method::Get, "/connection/info", 500, error_body(RequestError::Unknown)});
  // The worker still holds the connection: a serial reconfiguration sees a UDP one.
  expect({"serial", Method::Put, "/connection/serial", 409,
          error_body(RequestError::InvalidConnectionType)});
}

// Each case is refused by extraction or routing. An empty capture at Trace level is taken to mean
// no handler ran. PUT on the GET-only debug route answers 405 with an empty body.
TEST_F(Handlers, RejectedRequestsRunNoHandler) {
  logging::Capture capture("zodazive_zu::web_api", logging::Level::Trace);
  const Case cases[] = {
      {"udp without receiver", Method::Put, "/connection/udp?board=127.0.0.1:5", 400,
       "Failed to deserialize query string: missing field `receiver`"},
      {"data format without model", Method::Put, "/server/data-format?events=aa&answers=bb", 400,
       "Failed to deserialize query string: missing field `model`"},
      {"serial baud rate empty", Method::Put, "/connection/serial?baud_rate=", 400,
       "Failed to deserialize query string: cannot parse integer from empty string"},
      {"serial port twice", Method::Put, "/connection/serial?port=a&port=b", 400,
       "Failed to deserialize query string: duplicate field `port`"},
      {"board raw without JSON", Method::Put, "/board/raw", 415,
       "Expected request with `Content-Type: application/json`"},
      {"debug info is served by GET only", Method::Put, "/server/debug-info", 405, ""},
  };
  for (const auto& c : cases) expect(c);
  EXPECT_TRUE(capture.lines().empty());
}

// The document and the router come from the same route tables: every
// documented operation, sent with its method to its path, reaches a handler or
// the extraction before it (never the framework's 404 or 405). Shutdown goes
// last, since it stops the workers.
TEST_F(Handlers, EveryDocumentedOperationIsServed) {
  // Visits every path and operation key of the generated document. A key that operation_key gives
  // for none of the four methods fails the test.
  const auto doc = api::ApiDoc::openapi();
  std::vector<std::pair<Method, std::string>> operations;
  for (const auto& [path, item] : doc["paths"].items())
    for (const auto& [key, operation] : item.items()) {
      Method method = Method::Other;
      for (Method m : {Method::Get, Method::Post, Method::Put, Method::Delete})
        if (operation_key(m) == key) method = m;
      ASSERT_NE(method, Method::Other) << key;
      operations.emplace_back(method, path);
    }
  // Moves shutdown to the end while keeping the order of the other operations.
  std::stable_partition(operations.begin(), operations.end(),
                        [](const auto& op) { return op.second != "/server/shutdown"; });
  ASSERT_FALSE(operations.empty());
  for (const auto& [method, path] : operations) {
    SCOPED_TRACE(std::string(method_text(method)) + " " + path);
    // Requests go out without a query or body, so answers such as 400, 409 or 415 are fine. Only
    // 404 and 405 would mean an operation is not routed.
    const unsigned status = call(method, path).status;
    EXPECT_NE(status, 404u);
    EXPECT_NE(status, 405u);
  }
}

// events and answers must be hex with an even number of digits. Empty words are accepted, case
// does not matter, and an extra key does not cause a rejection.
TEST_F(Handlers, DataFormatChecksTheStopWords) {
  const Case cases[] = {
      {"odd digits", Method::Put, "/server/data-format?model=m&events=abc&answers=0a", 400,
       error_body(RequestError::InvalidArguments)},
      {"not hex", Method::Put, "/server/data-format?model=m&events=0a&answers=zz", 400,
       error_body(RequestError::InvalidArguments)},
      {"empty words, extra key", Method::Put, "/server/data-format?model=x&events=&answers=&more=1",
       200, kNull},
      {"upper case", Method::Put, "/server/data-format?model=m&events=FACE&answers=0A", 200, kNull},
  };
  for (const auto& c : cases) expect(c);
}

// The root holds one acquisition with an extra file, a directory that is not an acquisition
// holding 5000 bytes, and a plain file. disk_usage must equal the acquisition's own total_size, so
// the other two are not counted.
TEST_F(Handlers, DebugInfoCountsOnlyTheAcquisitionsOfTheRoot) {
  zoviveve::Metadata metadata;
  metadata.params.model = "vantorv3";
  auto acq = zoviveve::Acquisition::create(root.path() / "run", metadata);
  ASSERT_TRUE(acq);
  std::ofstream(root.path() / "run" / "side") << std::string(100, 'x');
  fs::create_directory(root.path() / "not an acquisition");
  std::ofstream(root.path() / "not an acquisition" / "big") << std::string(5000, 'y');
  std::ofstream(root.path() / "plain") << "z";

  HttpResponse r = call(Method::Get, "/server/debug-info");
  ASSERT_EQ(r.status, 200u);
  EXPECT_EQ(r.content_type, "application/json");
  // ordered_json keeps key order, so the order of the answer's keys is checked too.
  auto json = nlohmann::ordered_json::parse(r.body);
  EXPECT_EQ(json["disk_usage"].get<std::uint64_t>(), acq->total_size().value());
  EXPECT_EQ(json["working_dir"].get<std::string>(), root.path().string());
  std::vector<std::string> keys;
  for (auto& [k, v] : json.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"system", "disk_usage", "working_dir"}));
}

// After the workers were stopped, every request that needs one still gets an
// answer: 408 once the worker time-out has passed.
class StoppedWorkers : public Handlers {
 protected:
  // A short worker time-out, so each 408 case answers after about 150 ms instead of two seconds.
  void SetUp() override { start(150ms); }
};

// Shutdown ends the workers' run, and TearDown then finds running ready and skips its stop. Every
// later request that needs a worker waits out the time-out and answers 408, including a read with
// no packages.
TEST_F(StoppedWorkers, RequestsThatNeedAStoppedWorkerAnswerTimeout) {
  HttpResponse r = call(Method::Put, "/server/shutdown");
  // The whole response is compared: status 200 and an empty body.
  EXPECT_EQ(r, (HttpResponse{200, std::nullopt, "", {}}));
  ASSERT_EQ(running.wait_for(5s), std::future_status::ready);

  const std::string timeout = error_body(RequestError::Timeout);
  const Case cases[] = {
      {"udp", Method::Put, "/connection/udp?board=127.0.0.1:9&receiver=127.0.0.1:0", 408, timeout},
      {"serial", Method::Put, "/connection/serial", 408, timeout},
      {"d2xx", Method::Put, "/connection/d2xx", 408, timeout},
      {"d3xx", Method::Put, "/connection/d3xx", 408, timeout},
      {"list", Method::Get, "/connection/list", 408, timeout},
      {"info", Method::Get, "/connection/info", 408, timeout},
      {"clear", Method::Put, "/connection/clear", 408, timeout},
      {"disconnect", Method::Put, "/connection/disconnect", 408, timeout},
      {"data format", Method::Put, "/server/data-format?model=m&events=aa&answers=bb", 408,
       timeout},
  };
  for (const auto& c : cases) expect(c);
  for (const char* body : {R"({"packages":["ad01"]})", R"({"packages":[]})"}) {
    SCOPED_TRACE(body);
    HttpResponse read = call(Method::Get, "/board/raw", body);
    EXPECT_EQ(read.status, 408u);
    EXPECT_EQ(read.body, timeout);
  }
  HttpResponse write = call(Method::Put, "/board/raw", R"({"packages":["ad01"]})");
  EXPECT_EQ(write.status, 408u);
  // A second shutdown still answers 200 with an empty body.
  EXPECT_EQ(call(Method::Put, "/server/shutdown"), (HttpResponse{200, std::nullopt, "", {}}));
}

}  // namespace
}  // namespace zodazive_zu::web_api
