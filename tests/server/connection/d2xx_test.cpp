/*
 * Tests D2xxConnection against a d2xx::FakeBackend, which records each driver call as text, so
 * most tests compare fake->calls() with the exact sequence the connection should issue. The
 * fixture swaps the process-wide backend in before each test and puts the previous one back
 * afterwards. Tests that need their own device list build a new FakeBackend and install it with
 * BackendScope instead. Failures are injected with fail(), and logging::Capture checks which log
 * lines, spans and fields each path emits. Configuration tests work through Connection copies to
 * show that all copies share one device and one set of settings.
 */
#include "src/d2xx/fake_backend.hpp"
#include "src/logging/log.hpp"
#include "src/server/connection/connection.hpp"
#include "tests/server/connection/run.hpp"
#include "tests/support/d2xx_backend.hpp"

#include <gtest/gtest.h>

#include <numeric>

using namespace zodazive_zu::connection;
using test_support::BackendScope;
using zz_test::run;
using Calls = std::vector<std::string>;

namespace {

// Installs a fake D2XX backend with one device "FT1" for the test's duration.
struct D2xxFixture : ::testing::Test {
  void SetUp() override {
    fake = std::make_shared<d2xx::FakeBackend>();
    fake->add_device({.serial_number = "FT1", .description = "Board bridge"});
    // set_backend returns the backend it replaced. Keeping it lets TearDown restore that backend,
    // so later tests, including the default-backend test at the end, do not keep pointing at this
    // FakeBackend.
    previous = d2xx::set_backend(fake);
  }
  void TearDown() override { d2xx::set_backend(previous); }

  std::shared_ptr<d2xx::FakeBackend> fake;
  std::shared_ptr<d2xx::Backend> previous;
};

// A successful open makes these five calls in this order. The failure test below cuts this list at
// the failing step.
const Calls open_calls = {
    "FT_OpenEx(\"FT1\", 1)", "FT_SetDataCharacteristics(8, 0, 0)", "FT_SetBaudRate(115200)",
    "FT_SetTimeouts(5, 5)",  "FT_SetFlowControl(0x0000, 0, 0)",
};

using D2xxConnectionTest = D2xxFixture;

TEST_F(D2xxConnectionTest, OpensWithTheExactCallSequenceAndReportsItsSettings) {
  logging::Capture capture("zodazive_zu::connection");
  auto c = D2xxConnection::open("FT1", 115200);
  ASSERT_TRUE(c.has_value());
  EXPECT_EQ(fake->calls(), open_calls);
  // A device opened by serial number reports no COM port, and rts_cts is off, which matches the
  // 0x0000 flow-control call above.
  EXPECT_EQ(c->info(), (D2xxConnectionInfo{"FT1", std::nullopt, 115200, false}));

  auto attempt = capture.find("Attempting to connect D2XX device");
  ASSERT_EQ(attempt.size(), 1u);
  EXPECT_EQ(attempt[0].span_fields, "new{serial=\"FT1\" baud_rate=115200}");
  auto baud = capture.find("Setting baud rate");
  ASSERT_EQ(baud.size(), 1u);
  // The baud-rate line is logged inside the "new" span of open, so its span list runs from outer
  // to inner.
  EXPECT_EQ(baud[0].spans, (std::vector<std::string>{"new", "set_baud_rate"}));
}

TEST_F(D2xxConnectionTest, EachFailingOpenStepClosesTheDeviceOnce) {
  struct Case {
    std::string failing;
    ConnectionError error;
    std::size_t calls_before_close;  // calls of open_calls made before FT_Close
  };
  // Each step fails in turn. Only a failing FT_OpenEx maps to ConnectFailed; every later step maps
  // to ConfigurationFailed. calls_before_close counts the failing call itself: for example,
  // FT_SetBaudRate is the third entry of open_calls.
  const Case cases[] = {
      {"FT_OpenEx", ConnectionError::ConnectFailed, 1},
      {"FT_SetDataCharacteristics", ConnectionError::ConfigurationFailed, 2},
      {"FT_SetBaudRate", ConnectionError::ConfigurationFailed, 3},
      {"FT_SetTimeouts", ConnectionError::ConfigurationFailed, 4},
      {"FT_SetFlowControl", ConnectionError::ConfigurationFailed, 5},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.failing);
    // A fresh backend per case keeps the recorded calls and failure settings of one case out of
    // the next.
    auto fake = std::make_shared<d2xx::FakeBackend>();
    fake->add_device({.serial_number = "FT1", .description = ""});
    BackendScope scope(fake);
    fake->fail(c.failing);
    logging::Capture capture("zodazive_zu::connection");
    auto r = D2xxConnection::open("FT1", 115200);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error(), c.error);
    Calls expected(open_calls.begin(), open_calls.begin() + c.calls_before_close);
    // When FT_OpenEx itself fails there is no handle to close, so no FT_Close is expected. After
    // any later failure, exactly one close follows.
    if (c.failing != "FT_OpenEx") expected.push_back("FT_Close(\"FT1\")");
    EXPECT_EQ(fake->calls(), expected);
    // No handle may stay open after a failed open, whichever step failed.
    EXPECT_EQ(fake->open_handles(), 0u);
    bool logged = false;
    // A match needs an Error line in the "new" span that carries a single "error" field whose
    // value is the error's message.
    for (const auto& l : capture.lines())
      if (l.level == logging::Level::Error && l.spans == std::vector<std::string>{"new"} &&
          l.fields.size() == 1 && l.fields[0].name == "error" &&
          l.fields[0].value == c.error.message())
        logged = true;
    EXPECT_TRUE(logged);
  }
}

TEST_F(D2xxConnectionTest, CloseRunsOnceAtTheLastCopysDrop) {
  std::optional<Connection> a;
  {
    auto c = D2xxConnection::open("FT1", 9600);
    ASSERT_TRUE(c.has_value());
    // The D2xxConnection c goes out of scope at the brace below, yet the device must stay open
    // because this Connection copy still holds it.
    a = Connection(*c);
  }
  std::optional<Connection> b = *a;
  // Clearing the record after open leaves only the calls made by the two drops below.
  fake->clear_calls();
  a.reset();
  // Dropping one of two copies must not close the device.
  EXPECT_TRUE(fake->calls().empty());
  b.reset();
  EXPECT_EQ(fake->calls(), Calls{"FT_Close(\"FT1\")"});
  // Reopening succeeds only because the last drop really released the handle.
  EXPECT_TRUE(D2xxConnection::open("FT1", 9600).has_value());
}

TEST_F(D2xxConnectionTest, ConfigurationCallsTheirArgumentsAndCells) {
  auto c = D2xxConnection::open("FT1", 9600);
  ASSERT_TRUE(c.has_value());
  const Connection copy(*c);
  // d is reached through a copy while the checks read c->info(), so the settings cells must be
  // shared between the connection and its copies.
  const auto& d = *copy.d2xx();
  fake->clear_calls();

  ASSERT_TRUE(run(d.set_flow_control_rts_cts(true)).has_value());
  EXPECT_TRUE(c->info().rts_cts);
  ASSERT_TRUE(run(d.set_flow_control_rts_cts(false)).has_value());
  EXPECT_FALSE(c->info().rts_cts);
  ASSERT_TRUE(
      run(d.set_timeouts(std::chrono::milliseconds(2), std::chrono::milliseconds(3))).has_value());
  // 1'999'900 ns is 1.9999 ms and is truncated to 1 ms, and one second becomes 1000 ms, which
  // gives FT_SetTimeouts(1, 1000) below.
  ASSERT_TRUE(run(d.set_timeouts(std::chrono::nanoseconds(1'999'900), std::chrono::seconds(1)))
                  .has_value());
  ASSERT_TRUE(run(d.set_baud_rate(57600)).has_value());
  EXPECT_EQ(c->info().baud_rate, 57600u);
  EXPECT_EQ(fake->calls(),
            (Calls{"FT_SetFlowControl(0x0100, 0, 0)", "FT_SetFlowControl(0x0000, 0, 0)",
                   "FT_SetTimeouts(2, 3)", "FT_SetTimeouts(1, 1000)", "FT_SetBaudRate(57600)"}));

  // Rejected changes leave the cells as they were.
  fake->fail("FT_SetBaudRate");
  fake->fail("FT_SetFlowControl");
  EXPECT_EQ(run(d.set_baud_rate(1)).error(), ConnectionError::ConfigurationFailed);
  EXPECT_EQ(run(d.set_flow_control_rts_cts(true)).error(), ConnectionError::ConfigurationFailed);
  // The baud rate stays 57600 and rts_cts stays false, the values from before the two failed
  // calls.
  EXPECT_EQ(c->info(), (D2xxConnectionInfo{"FT1", std::nullopt, 57600, false}));
  // A time-out beyond 32 bits of milliseconds is refused without a call.
  fake->clear_calls();
  // 24*365*200 hours is 1,752,000 hours, or 6,307,200,000,000 ms, far above the 4,294,967,295 that
  // a 32-bit count can hold.
  EXPECT_EQ(
      run(d.set_timeouts(std::chrono::hours(24 * 365 * 200), std::chrono::milliseconds(1))).error(),
      ConnectionError::ConfigurationFailed);
  EXPECT_TRUE(fake->calls().empty());
}

TEST_F(D2xxConnectionTest, ClearBuffersPurgesInputThenOutputAndStopsAtTheFirstFailure) {
  auto c = D2xxConnection::open("FT1", 9600);
  ASSERT_TRUE(c.has_value());
  fake->clear_calls();
  ASSERT_TRUE(run(c->clear_buffers()).has_value());
  // FT_Purge(1) is issued before FT_Purge(2), matching "input then output" in the test name.
  EXPECT_EQ(fake->calls(), (Calls{"FT_Purge(1)", "FT_Purge(2)"}));

  fake->clear_calls();
  // The first purge fails with FT_IO_ERROR, so the output purge must not be attempted at all.
  fake->fail("FT_Purge", d2xx::FT_IO_ERROR, 1);
  logging::Capture capture("zodazive_zu::connection");
  auto r = run(c->clear_buffers());
  ASSERT_FALSE(r.has_value());
  // FT_IO_ERROR maps to ConnectionError::Other and is logged as "some other error" under the
  // clear_input_buffer span.
  EXPECT_EQ(r.error(), ConnectionError::Other);
  EXPECT_EQ(fake->calls(), Calls{"FT_Purge(1)"});
  // An empty search string matches every captured line, so this asserts that the failure produced
  // exactly one log line.
  auto lines = capture.find("");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].spans, std::vector<std::string>{"clear_input_buffer"});
  EXPECT_EQ(lines[0].fields[0].value, "some other error");
}

TEST_F(D2xxConnectionTest, SendWritesEveryByteAndAShortfallIsATimeout) {
  auto c = D2xxConnection::open("FT1", 3000000);
  ASSERT_TRUE(c.has_value());
  std::vector<std::uint8_t> bytes(1000);
  std::iota(bytes.begin(), bytes.end(), 0);

  // The device takes 64 bytes per FT_Write: the rest is written until all went.
  fake->set_write_chunk(64);
  // With 64-byte writes, the 1000 bytes take 15 full writes (960 bytes) plus one of 40, and send
  // still reports all 1000.
  auto sent = run(Connection(*c).send(bytes));
  ASSERT_TRUE(sent.has_value());
  EXPECT_EQ(*sent, bytes.size());
  EXPECT_EQ(fake->written("FT1"), bytes);

  // A device that stops taking bytes: a failure, never a cut-off success.
  fake->set_write_stalled(true);
  // A stalled device accepts no bytes, and send reports Timeout instead of a count below 1000.
  auto stalled = run(Connection(*c).send(bytes));
  ASSERT_FALSE(stalled.has_value());
  EXPECT_EQ(stalled.error(), ConnectionError::Timeout);

  fake->set_write_stalled(false);
  fake->fail("FT_Write");
  // A failing FT_Write on the blocking path is also reported as Timeout.
  EXPECT_EQ(c->send_blocking(bytes).error(), ConnectionError::Timeout);
}

TEST_F(D2xxConnectionTest, RecvReturnsWhatArrivedWithinTheReadTimeout) {
  auto c = D2xxConnection::open("FT1", 9600);
  ASSERT_TRUE(c.has_value());
  std::vector<std::uint8_t> buffer(4096);
  // When nothing arrives within the read timeout, recv succeeds with 0 bytes rather than failing.
  auto idle = c->recv(buffer);
  ASSERT_TRUE(idle.has_value());
  EXPECT_EQ(*idle, 0u);

  std::vector<std::uint8_t> all(256);
  std::iota(all.begin(), all.end(), 0);
  ASSERT_TRUE(c->send_blocking(all).has_value());  // the fake loops it back
  auto n = c->recv(buffer);
  ASSERT_TRUE(n.has_value());
  ASSERT_EQ(*n, all.size());
  EXPECT_TRUE(std::equal(all.begin(), all.end(), buffer.begin()));

  fake->fail("FT_Read");
  // A failing FT_Read, unlike an empty read, is an error.
  EXPECT_FALSE(c->recv(buffer).has_value());
}

TEST_F(D2xxConnectionTest, DescriptionIsTheFieldUpToItsNulDecodedLossily) {
  struct Case {
    std::string name;
    std::string description;
    std::optional<std::string> expected;
    bool fails;
  };
  // A 64-byte description with no NUL must come back whole, so the field is not assumed to end in
  // a terminator.
  const std::string full64(64, 'D');
  const Case cases[] = {
      {"plain", "Board bridge", "Board bridge", false},
      {"exactly 64 bytes without a NUL", full64, full64, false},
      {"invalid UTF-8 replaced",
       "A\xff"
       "B",
       "A\xEF\xBF\xBD"
       "B",
       false},
      {"query fails", "x", std::nullopt, true},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    auto f = std::make_shared<d2xx::FakeBackend>();
    f->add_device({.serial_number = "FT9", .description = k.description});
    BackendScope scope(f);
    {
      auto c = D2xxConnection::open("FT9", 9600);
      ASSERT_TRUE(c.has_value());
      // The failure is set only after open succeeds, so it affects description() alone.
      if (k.fails) f->fail("FT_GetDeviceInfo");
      f->clear_calls();
      EXPECT_EQ(run(c->description()), k.expected);
      // Each case, the failing one included, makes exactly one FT_GetDeviceInfo call.
      EXPECT_EQ(f->calls(), Calls{"FT_GetDeviceInfo(null)"});
    }
  }
}

TEST_F(D2xxConnectionTest, ASerialNumberWithANulByteIsConnectFailedWithoutACall) {
  // Giving the length 5 explicitly keeps the embedded NUL in the std::string. open rejects it
  // before reaching the backend, as the empty call record shows.
  auto r = D2xxConnection::open(std::string("FT1\0x", 5), 9600);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), ConnectionError::ConnectFailed);
  EXPECT_TRUE(fake->calls().empty());
}

TEST_F(D2xxConnectionTest, DebugForm) {
  auto c = D2xxConnection::open("FT1", 9600);
  ASSERT_TRUE(c.has_value());
  // The debug text shows the lock only as DeviceLock { .. }, then lists serial number, baud rate
  // and flow control.
  EXPECT_EQ(
      Connection(*c).debug(),
      "D2xx(D2xxConnection { inner: DeviceLock { .. }, serial_number: \"FT1\", baud_rate: 9600, "
      "rts_cts_enabled: false })");
  EXPECT_EQ(Connection(*c).kind_name(), "d2xx");
}

TEST(LibftdiBackend, AConnectThroughTheDefaultBackendToAMissingDeviceFails) {
  auto previous = d2xx::set_backend(nullptr);  // back to the default on next use
  // No attached device is expected to carry this serial, so the default backend's open must fail
  // with ConnectFailed.
  auto r = D2xxConnection::open("ZZ-NO-SUCH-SERIAL", 9600);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), ConnectionError::ConnectFailed);
  // Without this restore, the default backend would stay installed for every later test.
  d2xx::set_backend(previous);
}

}  // namespace
