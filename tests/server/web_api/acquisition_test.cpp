/*
 * Tests the acquisition HTTP handlers against a real server state rooted in a per-test temporary
 * directory. Its workers are never started, so worker-bound requests time out. Each handler runs
 * to completion on its own io_context. The captured log lines are then checked for level, target,
 * spans and fields, and the directory is checked for leftovers. The last test calls
 * compute_details directly on an opened acquisition.
 */
#include <gtest/gtest.h>

#include <unistd.h>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_future.hpp>

#include "src/logging/log.hpp"
#include "src/server/web_api/acquisition.hpp"
#include "tests/server/web_api/metadata_text.hpp"

namespace zodazive_zu::web_api::acquisition {
namespace {

namespace fs = std::filesystem;
using boost::asio::awaitable;

// A server state whose workers are never started: every worker request ends
// without a reply after a short time-out.
class AcquisitionHandlers : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id and the test name keep concurrent runs and different tests out of each
    // other's directories; remove_all clears anything left by an earlier run.
    base_ = fs::temp_directory_path() /
            ("zz-acq-handlers-" + std::to_string(::getpid()) + "-" +
             ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(base_);
    root_ = base_ / "root";
    fs::create_directories(root_);
    workers::WorkersOptions options;
    // With no workers started, a 50 ms wait is how worker requests end, as 408 responses, without
    // slowing the tests.
    options.timeout = std::chrono::milliseconds(50);
    state_.emplace(state::ServerState::create(
        root_, zodazive_zu::runtime::BlockingExecutor(pool_.get_executor()), options));
  }
  void TearDown() override {
    // The state was built with an executor of pool_, so it goes first; the pool is then joined
    // before the files are removed.
    state_.reset();
    pool_.join();
    fs::remove_all(base_);
  }

  HttpResponse run(std::function<awaitable<HttpResponse>(const state::ServerState&)> handler) {
    boost::asio::io_context io;
    // use_future makes get() below rethrow if the handler coroutine throws, instead of the test
    // seeing a default response.
    auto future = boost::asio::co_spawn(io, handler(*state_), boost::asio::use_future);
    io.run();
    return future.get();
  }

  // Writes the shared metadata text into a new directory under the root, which is what the tests
  // treat as an acquisition.
  void make_acquisition(const std::string& name) {
    fs::create_directories(root_ / name);
    std::ofstream(root_ / name / "metadata.yml") << kPelicv3Metadata;
  }

  fs::path base_;  // holds the root and nothing else
  fs::path root_;
  boost::asio::thread_pool pool_{2};
  std::optional<state::ServerState> state_;
};

TEST_F(AcquisitionHandlers, FailuresAreLoggedInTheHandlersSpan) {
  make_acquisition("a");
  struct Case {
    const char* label;
    std::function<awaitable<HttpResponse>(const state::ServerState&)> handler;
    unsigned status;
    std::optional<std::string> span;   // none: nothing is logged
    std::optional<std::string> error;  // the logged message
  };
  // Failures detected before any worker is asked give 400; requests handed to the unstarted
  // workers give 408 after the time-out. The later 400 cases expect nothing logged in the captured
  // target.
  const Case cases[] = {
      {"create, bad metadata",
       [](const state::ServerState& s) { return create(s, {"x"}, {"params: ["}); }, 400, "create",
       "invalid arguments"},
      {"create, name leaves the root",
       [](const state::ServerState& s) { return create(s, {"../x"}, {kPelicv3Metadata}); }, 400,
       "create", "acquisition name is invalid"},
      {"create, exists",
       [](const state::ServerState& s) { return create(s, {"a"}, {kPelicv3Metadata}); }, 400,
       "create", "already exists"},
      {"delete, missing", [](const state::ServerState& s) { return delete_(s, {"nothing"}); }, 400,
       "delete", "acquisition name is invalid"},
      {"delete, no reply", [](const state::ServerState& s) { return delete_(s, {"a"}); }, 408,
       "delete", "timed out while waiting for a response"},
      {"get_output, no reply", [](const state::ServerState& s) { return get_output(s); }, 408,
       "get_output", "timed out while waiting for a response"},
      {"set_output, no reply",
       [](const state::ServerState& s) { return set_output(s, {std::string("a")}); }, 408,
       "set_output", "timed out while waiting for a response"},
      {"show, missing",
       [](const state::ServerState& s) {
         models::AcquisitionShowParams q;
         q.name = "missing";
         return show(s, q);
       },
       400, "show", "no acquisition with the given name"},
      {"show, success",
       [](const state::ServerState& s) {
         models::AcquisitionShowParams q;
         q.name = "a";
         q.len = 1;
         return show(s, q);
       },
       200, std::nullopt, std::nullopt},
      {"show_all, success", [](const state::ServerState& s) { return show_all(s, {}); }, 200,
       std::nullopt, std::nullopt},
      {"list, success", [](const state::ServerState& s) { return list(s); }, 200, std::nullopt,
       std::nullopt},
      {"move, not an acquisition",
       [](const state::ServerState& s) {
         // Expected to fail with 400 while logging nothing in this target.
         return move_acquisition(s, {"missing", "b"});
       },
       400, std::nullopt, std::nullopt},
      {"event, out of bounds",
       [](const state::ServerState& s) {
         return event(s, {"a", 0});
       },
       400, std::nullopt, std::nullopt},
      {"misc_data, unknown kind",
       [](const state::ServerState& s) {
         return misc_data(s, {"a", "nope"});
       },
       400, std::nullopt, std::nullopt},
      {"set_misc_data, missing",
       [](const state::ServerState& s) {
         return set_misc_data(s, {"missing", "readout_metadata"}, "x");
       },
       400, std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    logging::Capture capture("zodazive_zu::web_api");
    HttpResponse r = run(c.handler);
    EXPECT_EQ(r.status, c.status) << r.body;
    auto lines = capture.lines();
    if (!c.span) {
      EXPECT_TRUE(lines.empty());
      continue;
    }
    // A failure yields exactly one Error line whose only span is the handler's name and whose only
    // field is the error text.
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].level, logging::Level::Error);
    EXPECT_EQ(lines[0].target, "zodazive_zu::web_api::acquisition");
    ASSERT_EQ(lines[0].spans, std::vector<std::string>{*c.span});
    ASSERT_EQ(lines[0].fields.size(), 1u);
    EXPECT_EQ(lines[0].fields[0].name, "error");
    EXPECT_EQ(lines[0].fields[0].value, *c.error);
  }
  // Nothing was removed or created by the failures.
  EXPECT_TRUE(fs::exists(root_ / "a" / "metadata.yml"));
  // The "../x" create would land in base_/x, beside the root, so exactly one entry in base_ shows
  // that it created nothing.
  EXPECT_EQ(std::distance(fs::directory_iterator(base_), fs::directory_iterator()), 1);
}

// The move handler logs nothing of its own: the store's lines for the move
// are the only ones, with the store's target.
TEST_F(AcquisitionHandlers, MoveIsLoggedByTheStoreOnly) {
  make_acquisition("a");
  // An existing "taken" gives the second case a destination that is already used.
  make_acquisition("taken");
  struct Case {
    const char* label;
    std::string source, dest;
    unsigned status;
    std::optional<logging::Level> level;  // none: no line
    std::string message;
  };
  // The cases run in order and build on each other: the first moves a to b, so the later ones use
  // b as their source. A destination whose parent "no" is missing gives 500 along with the OS
  // error text.
  const std::vector<Case> cases = {
      {"moved", "a", "b", 200, logging::Level::Info,
       "Moved acquisition from " + logging::debug_path(root_ / "a") + " to " +
           logging::debug_path(root_ / "b")},
      {"destination exists", "b", "taken", 400, std::nullopt, ""},
      {"destination's parent missing", "b", "no/such", 500, logging::Level::Error,
       "Failed to move acquisition from " + logging::debug_path(root_ / "b") + " to " +
           logging::debug_path(root_ / "no" / "such") +
           " due to Os { code: 2, kind: NotFound, message: \"No such file or directory\" }"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    logging::Capture capture;
    HttpResponse r = run([&](const state::ServerState& s) {
      return move_acquisition(s, {c.source, c.dest});
    });
    EXPECT_EQ(r.status, c.status) << r.body;
    auto lines = capture.lines();
    if (!c.level) {
      EXPECT_TRUE(lines.empty());
      continue;
    }
    ASSERT_EQ(lines.size(), 1u);
    // The line carries the store's target rather than the handler's, and has no spans or fields of
    // its own.
    EXPECT_EQ(lines[0].target, "zoviveve::acquisition");
    EXPECT_EQ(lines[0].level, *c.level);
    EXPECT_EQ(lines[0].message, c.message);
    EXPECT_TRUE(lines[0].fields.empty());
    EXPECT_TRUE(lines[0].spans.empty());
  }
  // Only the first case changed anything: a is now b.
  EXPECT_TRUE(fs::exists(root_ / "b" / "metadata.yml"));
  EXPECT_FALSE(fs::exists(root_ / "a"));
}

TEST_F(AcquisitionHandlers, SpanFieldsHoldTheArgumentsDebugForms) {
  logging::Capture capture("zodazive_zu::web_api");
  // A delete of a name that does not exist fails at once, so one line is logged and its span
  // fields can be read.
  HttpResponse r = run([](const state::ServerState& s) { return delete_(s, {"nothing"}); });
  ASSERT_EQ(r.status, 400u);
  auto lines = capture.lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].span_fields.find("state"), std::string::npos) << lines[0].span_fields;
  EXPECT_NE(lines[0].span_fields.find("payload"), std::string::npos) << lines[0].span_fields;
  EXPECT_NE(lines[0].span_fields.find("\"nothing\""), std::string::npos) << lines[0].span_fields;
}

TEST_F(AcquisitionHandlers, DetailsAreComputedInOrderAndOnlyWhenAsked) {
  make_acquisition("a");
  auto acq = zoviveve::Acquisition::open(root_ / "a");
  ASSERT_TRUE(acq);
  // With no flags set nothing is computed, and each field serializes as null.
  auto none = compute_details(*acq, {});
  ASSERT_TRUE(none);
  EXPECT_EQ(none->to_json().dump(),
            R"({"path":null,"metadata":null,"len":null,"chunk_count":null,"total_size":null})");
  auto all = compute_details(*acq, {true, true, true, true, true});
  ASSERT_TRUE(all);
  EXPECT_EQ(all->path, (root_ / "a").string());
  EXPECT_EQ(all->metadata, kPelicv3Metadata);
  EXPECT_EQ(all->len, 0u);
  EXPECT_EQ(all->chunk_count, 0u);
  // A fresh acquisition holds only its metadata file, so the total size equals the metadata length
  // and both counts are 0.
  EXPECT_EQ(all->total_size, std::string(kPelicv3Metadata).size());

  // Unreadable metadata fails only when asked for.
  std::ofstream(root_ / "a" / "metadata.yml", std::ios::binary) << "\xff";
  // The flags follow the field order path, metadata, len, chunk_count, total_size, so only the
  // second flag reads the metadata text. With that flag set, the call fails as Unknown.
  EXPECT_EQ(compute_details(*acq, {false, true, false, false, false}).error(),
            RequestError::Unknown);
  // Every other detail, the total size included, is still computed from the broken file.
  EXPECT_TRUE(compute_details(*acq, {true, false, true, true, true}));
}

}  // namespace
}  // namespace zodazive_zu::web_api::acquisition
