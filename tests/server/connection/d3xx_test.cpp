/*
 * Tests D3XX connections and the ft60x layer with a table of extern "C" functions that a
 * ft60x::assets::Library resolves by name. Each function records its call as text in the FakeD3xx
 * that the global lib points to. It then returns the status set for that function, or 0 when none
 * is set. WithFakeLibrary installs the library and clears cached symbols both before and after
 * each test, so symbols are resolved again against the current library. Tests without the fixture
 * run with no library installed and check the LibraryNotLoaded and connect-timeout paths.
 */
#include "src/ft60x/ft60x.hpp"
#include "src/logging/log.hpp"
#include "src/server/connection/connection.hpp"
#include "src/server/connection/list.hpp"
#include "tests/server/connection/run.hpp"

#include <gtest/gtest.h>

#include <cstring>
#include <map>

using namespace zodazive_zu::connection;
using namespace ft60x::ffi::types;
using zz_test::run;

namespace {

// A stand-in D3XX library: the functions below, found by name, with behaviour
// set by the test through `lib`.
struct FakeD3xx {
  std::vector<std::string> calls;
  std::map<std::string, FT_STATUS> status;  // per function; 0 when absent
  DWORD created = 0;                        // count reported by FT_CreateDeviceInfoList
  DWORD reported = 0;                       // count written back by FT_GetDeviceInfoList
  // Holds the count the caller passed in, which is the capacity of its node buffer.
  DWORD capacity_seen = 0;
  std::string description = "FT601";
  // When non-zero, this is the byte count both transfers report. When zero, writes report the full
  // length and reads report nothing.
  ULONG transferred = 0;
};
// The extern "C" functions take no context, so they reach the current test's state through this
// global. It is null outside WithFakeLibrary.
FakeD3xx* lib = nullptr;

// call names the function for the status lookup, while text is what gets recorded, often with the
// call's arguments.
FT_STATUS result(const std::string& call, std::string text) {
  lib->calls.push_back(std::move(text));
  auto it = lib->status.find(call);
  return it == lib->status.end() ? 0 : it->second;
}

extern "C" {
FT_STATUS fake_create(DWORD* count) {
  *count = lib->created;
  return result("FT_CreateDeviceInfoList", "FT_CreateDeviceInfoList");
}
FT_STATUS fake_get_list(FT_DEVICE_LIST_INFO_NODE* nodes, DWORD* count) {
  lib->capacity_seen = *count;
  // Fills no more nodes than the buffer holds, even when created exceeds the capacity.
  for (DWORD i = 0; i < std::min(lib->created, *count); ++i) {
    nodes[i].ftHandle = reinterpret_cast<void*>(static_cast<std::uintptr_t>(0x100 + i));
    std::snprintf(nodes[i].SerialNumber, 16, "SN%u", i);
  }
  *count = lib->reported;
  return result("FT_GetDeviceInfoList", "FT_GetDeviceInfoList");
}
FT_STATUS fake_detail(DWORD index, ULONG*, ULONG*, ULONG*, ULONG*, void* serial, void* description,
                      FT_HANDLE*) {
  std::snprintf(static_cast<char*>(serial), 16, "SN%u", index);
  // All 32 bytes are zeroed first. A description shorter than 32 bytes is therefore followed by a
  // NUL, while one of 32 or more fills the field with no NUL.
  std::memset(description, 0, 32);
  std::memcpy(description, lib->description.data(),
              std::min<std::size_t>(32, lib->description.size()));
  return result("FT_GetDeviceInfoDetail", "FT_GetDeviceInfoDetail(" + std::to_string(index) + ")");
}
FT_STATUS fake_close(FT_HANDLE) { return result("FT_Close", "FT_Close"); }
FT_STATUS fake_write(FT_HANDLE, UCHAR pipe, const UCHAR*, ULONG length, ULONG* transferred, void*) {
  *transferred = lib->transferred ? lib->transferred : length;
  return result("FT_WritePipeEx",
                "FT_WritePipeEx(" + std::to_string(pipe) + ", " + std::to_string(length) + ")");
}
FT_STATUS fake_read(FT_HANDLE, UCHAR pipe, UCHAR*, ULONG length, ULONG* transferred, void*) {
  *transferred = lib->transferred;
  return result("FT_ReadPipe",
                "FT_ReadPipe(" + std::to_string(pipe) + ", " + std::to_string(length) + ")");
}
FT_STATUS fake_timeout(FT_HANDLE, UCHAR pipe, ULONG ms) {
  return result("FT_SetPipeTimeout",
                "FT_SetPipeTimeout(" + std::to_string(pipe) + ", " + std::to_string(ms) + ")");
}
FT_STATUS fake_abort(FT_HANDLE, UCHAR pipe) {
  return result("FT_AbortPipe", "FT_AbortPipe(" + std::to_string(pipe) + ")");
}
}

struct FakeLibrary final : ft60x::assets::Library {
  std::expected<void*, std::string> symbol(const char* name) override {
    static const std::map<std::string, void*> table = {
        {"FT_CreateDeviceInfoList", reinterpret_cast<void*>(&fake_create)},
        {"FT_GetDeviceInfoList", reinterpret_cast<void*>(&fake_get_list)},
        {"FT_GetDeviceInfoDetail", reinterpret_cast<void*>(&fake_detail)},
        {"FT_Close", reinterpret_cast<void*>(&fake_close)},
        {"FT_WritePipeEx", reinterpret_cast<void*>(&fake_write)},
        {"FT_ReadPipe", reinterpret_cast<void*>(&fake_read)},
        {"FT_SetPipeTimeout", reinterpret_cast<void*>(&fake_timeout)},
        {"FT_AbortPipe", reinterpret_cast<void*>(&fake_abort)},
    };
    auto it = table.find(name);
    // An unknown name yields an error string rather than a null pointer.
    if (it == table.end()) return std::unexpected(std::string("undefined symbol: ") + name);
    return it->second;
  }
};

// Installs the fake library for one test, and takes it away again.
struct WithFakeLibrary : ::testing::Test {
  void SetUp() override {
    lib = &state;
    // Resetting here, before the new library is installed, means no function pointer resolved for
    // an earlier library survives into this test.
    ft60x::ffi::lib::reset_symbols();
    ft60x::assets::set_library(std::make_shared<FakeLibrary>());
  }
  void TearDown() override {
    // Symbols are reset after the library is removed, so later tests start with nothing cached.
    ft60x::assets::set_library(nullptr);
    ft60x::ffi::lib::reset_symbols();
    lib = nullptr;
  }
  FakeD3xx state;
};

TEST(D3xxConnection, ConnectRetriesUntilTheTimeoutLoggingEachAttempt) {
  struct Case {
    std::string serial;
    std::chrono::milliseconds timeout;
    std::size_t attempts;
  };
  // Attempts at 0, 30, 90, 180, 300, 450 and 630 ms inside 800 ms; one for 0.
  const Case cases[] = {{"FT601A", std::chrono::milliseconds(800), 7},
                        {"", std::chrono::milliseconds(0), 1}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.timeout.count());
    logging::Capture capture("zodazive_zu::connection");
    auto start = std::chrono::steady_clock::now();
    auto error = run([&]() -> boost::asio::awaitable<std::optional<ConnectionError>> {
      auto r = co_await D3xxConnection::open_with_timeout(c.serial, c.timeout);
      if (r) co_return std::nullopt;
      co_return r.error();
    }());
    auto took = std::chrono::steady_clock::now() - start;
    EXPECT_EQ(error, ConnectionError::ConnectFailed);
    // Retrying continues until the timeout has passed, so the whole call takes at least c.timeout,
    // even for 0 ms.
    EXPECT_GE(took, c.timeout);
    auto attempts = capture.find("D3XX connections are only supported on Windows");
    // Each attempt logs this message once, so the number of lines equals the number of attempts.
    EXPECT_EQ(attempts.size(), c.attempts);
    for (const auto& a : attempts) {
      EXPECT_EQ(a.level, logging::Level::Error);
      // Each attempt's error is logged inside "new", nested under "new_with_timeout".
      EXPECT_EQ(a.spans, (std::vector<std::string>{"new_with_timeout", "new"}));
    }
    // The outer span ends with the first error.
    auto last = capture.lines().back();
    EXPECT_EQ(last.spans, std::vector<std::string>{"new_with_timeout"});
    EXPECT_EQ(last.fields[0].value, "failed to connect");
  }
}

TEST(Ft60x, WithoutTheLibraryEveryOperationIsLibraryNotLoaded) {
  // With no library installed and the symbols reset, no function can be resolved.
  ft60x::ffi::lib::reset_symbols();
  auto list = ft60x::list_devices();
  ASSERT_FALSE(list.has_value());
  EXPECT_EQ(list.error().kind(), ft60x::D3xxError::Kind::LibraryNotLoaded);
  // Listing fails before filling any symbol.
  EXPECT_FALSE(ft60x::ffi::lib::any_symbol_filled());
  // Any pointer serves as the handle here, because the read fails before the device is used.
  ft60x::Device device(reinterpret_cast<void*>(1));
  std::uint8_t buffer[4];
  EXPECT_EQ(device.read(0x82, buffer).error().debug(), "LibraryNotLoaded");
  EXPECT_FALSE(list_d3xx_devices().has_value());
}

TEST(Ft60x, TextFields) {
  struct Case {
    std::string name;
    std::string field;
    std::optional<std::string> text;
  };
  const Case cases[] = {
      {"up to the NUL", std::string("SN1\0junk", 8), "SN1"},
      {"whole field without a NUL", "0123456789ABCDEF", "0123456789ABCDEF"},
      {"not UTF-8", "A\xC3(", std::nullopt},
      {"overlong", "\xC0\xAF", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // c_str_to_string takes the text up to the first NUL, or the whole field when there is none,
    // and rejects text that is not valid UTF-8.
    auto r = c_str_to_string(c.field);
    if (c.text) {
      ASSERT_TRUE(r.has_value());
      EXPECT_EQ(*r, *c.text);
    } else {
      ASSERT_FALSE(r.has_value());
      // Both invalid inputs, the truncated sequence and the overlong one, give the same
      // D3xxError::from(32).
      EXPECT_EQ(r.error(), ft60x::D3xxError::from(32));
    }
  }
}

using Ft60xWithLibrary = WithFakeLibrary;

TEST_F(Ft60xWithLibrary, ListingNeverReadsPastTheBuffer) {
  struct Case {
    DWORD created, reported;
    std::size_t entries;
    DWORD capacity;
  };
  // The capacity is 32, or the created count when that is larger: 0 and 3 devices get 32, and 40
  // get 40. When 1000 are reported into a 32-node buffer, only 32 entries come back.
  const Case cases[] = {{0, 0, 0, 32}, {3, 3, 3, 32}, {40, 40, 40, 40}, {3, 1000, 32, 32}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.reported);
    state.created = c.created;
    state.reported = c.reported;
    auto list = ft60x::list_devices();
    ASSERT_TRUE(list.has_value());
    EXPECT_EQ(list->size(), c.entries);
    EXPECT_EQ(state.capacity_seen, c.capacity);
    // Entries are numbered from 0 upward in list order.
    for (std::size_t i = 0; i < list->size(); ++i) EXPECT_EQ((*list)[i].index, i);
  }
}

TEST_F(Ft60xWithLibrary, PipesAreCheckedBeforeAnyCallAndFailedTransfersAbortThePipe) {
  ft60x::Device device(reinterpret_cast<void*>(0x100));
  std::uint8_t buffer[8] = {};
  // Writing to 0x82, reading from 0x02 and reading from 0x86 are all refused with from(6) before
  // any library function runs.
  EXPECT_EQ(device.write(0x82, buffer).error(), ft60x::D3xxError::from(6));
  EXPECT_EQ(device.read(0x02, buffer).error(), ft60x::D3xxError::from(6));
  EXPECT_EQ(device.read(0x86, buffer).error(), ft60x::D3xxError::from(6));
  EXPECT_TRUE(state.calls.empty());

  // A failed read is followed by FT_AbortPipe on the same pipe, and when the abort succeeds the
  // read's status is returned.
  state.status["FT_ReadPipe"] = 19;
  EXPECT_EQ(device.read(0x82, buffer).error(), ft60x::D3xxError::from(19));
  state.status["FT_AbortPipe"] = 4;
  // When the abort fails as well, its status replaces the read's.
  EXPECT_EQ(device.read(0x82, buffer).error(), ft60x::D3xxError::from(4));
  EXPECT_TRUE(device.set_timeout(0x02, std::chrono::milliseconds(1500)).has_value());
  // Pipe 0x82 is recorded as 130 and pipe 0x02 as 2.
  EXPECT_EQ(state.calls, (std::vector<std::string>{"FT_ReadPipe(130, 8)", "FT_AbortPipe(130)",
                                                   "FT_ReadPipe(130, 8)", "FT_AbortPipe(130)",
                                                   "FT_SetPipeTimeout(2, 1500)"}));
}

TEST_F(Ft60xWithLibrary, AnOpenConnectionsOperations) {
  // With two devices listed, index 1 carries serial SN1, which matches this connection.
  state.created = 2;
  state.reported = 2;
  // The connection is built directly from a handle, so no listing or open calls are made.
  D3xxConnection c(std::make_unique<ft60x::Device>(reinterpret_cast<void*>(0x101)), "SN1");
  const Connection copy(c);

  ASSERT_TRUE(
      run(copy.d3xx()->set_timeouts(std::chrono::milliseconds(100), std::chrono::milliseconds(50)))
          .has_value());
  // The second argument goes to pipe 2 first, then the first argument to pipe 130, the pipe that
  // reads use.
  EXPECT_EQ(state.calls,
            (std::vector<std::string>{"FT_SetPipeTimeout(2, 50)", "FT_SetPipeTimeout(130, 100)"}));

  auto info = run(copy.d3xx()->info());
  ASSERT_TRUE(info.has_value());
  EXPECT_EQ(*info, (D3xxConnectionInfo{"SN1", "FT601"}));
  state.description = "bad \xff";
  // A description that is not valid UTF-8 becomes empty instead of making info() fail.
  EXPECT_EQ(run(copy.d3xx()->info())->description, "");

  const std::vector<std::uint8_t> command{1, 2, 3};
  EXPECT_EQ(run(copy.send(command)), 3u);
  state.transferred = 2;  // a partial transfer is not a success
  EXPECT_EQ(run(copy.send(command)).error(), ConnectionError::Timeout);
  std::vector<std::uint8_t> buffer(4096);
  // The transferred value of 2 set above also applies to reads, so recv returns 2 bytes.
  EXPECT_EQ(c.recv(buffer), 2u);
  state.status["FT_ReadPipe"] = 19;
  // A failing read maps to ConnectionError::Timeout.
  EXPECT_EQ(c.recv(buffer).error(), ConnectionError::Timeout);
  EXPECT_EQ(copy.kind_name(), "d3xx");
}

}  // namespace
