/*
 * Exercises the logging library end to end: EnvFilter directives, RollingFileWriter files chosen
 * by an injectable clock, NonBlockingWriter's bounded queue in front of a file, a recording sink
 * or a pipe-backed ConsoleWriter, the timestamp format, the process-wide setup, and the span and
 * event facade read back through Capture. Tests of setup_default_global_logging run in a forked
 * child, because a second install in one process fails and the child sets its own environment; the
 * child reports through its exit code and through files in a per-test directory, since its memory
 * is not shared with the parent.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include "src/logging/log.hpp"
#include "src/logging/rolling_file.hpp"
#include "src/logging/setup.hpp"
#include "src/server/runtime/log_failure.hpp"

namespace fs = std::filesystem;
using namespace std::chrono;

namespace {

// The process id in the name keeps parallel test processes apart, and any leftover from an earlier
// run is removed first.
fs::path temp_dir(const std::string& name) {
  fs::path p = fs::temp_directory_path() / ("zz-log-" + name + "-" + std::to_string(::getpid()));
  fs::remove_all(p);
  fs::create_directories(p);
  return p;
}

std::string read_file(const fs::path& p) {
  std::ifstream in(p);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Builds a UTC instant from a civil date via sys_days, so hours in file names and timestamps do
// not depend on the local zone.
system_clock::time_point utc(int y, unsigned mo, unsigned d, int h, int mi) {
  return sys_days{year{y} / month{mo} / day{d}} + hours{h} + minutes{mi};
}

// Runs `child` in a forked process and returns its exit code (the child
// reports failed checks through its exit status).
int run_in_child(const std::function<int()>& child) {
  // The child leaves through _exit with child's result, so it never runs the parent's remaining
  // tests or static destructors.
  pid_t pid = ::fork();
  if (pid == 0) ::_exit(child());
  int status = 0;
  ::waitpid(pid, &status, 0);
  // A child that did not exit normally, for instance one killed by a signal, is reported as 100.
  return WIFEXITED(status) ? WEXITSTATUS(status) : 100;
}

}  // namespace

TEST(EnvFilter, DirectivesSelectByTargetPrefixAndLevel) {
  struct Case {
    const char* directives;
    const char* target;
    logging::Level level;
    bool enabled;
  };
  using L = logging::Level;
  // A target=level directive covers that target and the targets beneath it, at that level or more
  // severe; a bare level covers all other targets, and an empty or unparsable directive enables
  // nothing.
  const Case cases[] = {
      {"zodazive_zu=debug", "zodazive_zu::workers::storager", L::Debug, true},
      {"zodazive_zu=debug", "zodazive_zu", L::Error, true},
      {"zodazive_zu=debug", "zodazive_zu::web_api", L::Trace, false},
      {"zodazive_zu=debug", "zoviveve::acquisition", L::Error, false},
      {"zodazive_zu=debug", "system", L::Error, false},
      {"zodazive_zu=info", "zodazive_zu::connection", L::Debug, false},
      {"zodazive_zu=info", "zodazive_zu::connection", L::Warn, true},
      {"warn,zodazive_zu::web_api=trace", "other", L::Warn, true},
      {"warn,zodazive_zu::web_api=trace", "other", L::Info, false},
      {"warn,zodazive_zu::web_api=trace", "zodazive_zu::web_api::board", L::Trace, true},
      {"", "zodazive_zu", L::Error, false},
      {"zodazive_zu=bogus", "zodazive_zu", L::Error, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.directives) + " / " + c.target);
    EXPECT_EQ(logging::EnvFilter::parse(c.directives).enabled(c.target, c.level), c.enabled);
  }
}

TEST(RollingFileWriter, NamesFilesByUtcHourAndSwitchesAtTheBoundary) {
  fs::path dir = temp_dir("roll");
  // The clock lambda reads this shared time point, so the test moves time by assigning through
  // now.
  auto now = std::make_shared<system_clock::time_point>(utc(2024, 3, 7, 13, 5));
  // false asks for hourly files named prefix.YYYY-MM-DD-HH; true gives daily names, as the
  // file_name check shows.
  auto w = logging::RollingFileWriter::open(dir, "proc 4242", false, [now] { return *now; });
  ASSERT_TRUE(w.has_value());
  (*w)->write("first\n");
  *now = utc(2024, 3, 7, 13, 59);
  (*w)->write("second\n");
  *now = utc(2024, 3, 7, 14, 0);
  (*w)->write("third\n");
  (*w)->flush();
  // 13:05 and 13:59 fall in hour 13 and share its file; 14:00 starts the next one.
  EXPECT_EQ(read_file(dir / "proc 4242.2024-03-07-13"), "first\nsecond\n");
  EXPECT_EQ(read_file(dir / "proc 4242.2024-03-07-14"), "third\n");
  EXPECT_EQ(logging::RollingFileWriter::file_name("proc 1", true, utc(2024, 12, 31, 23, 0)),
            "proc 1.2024-12-31");
}

TEST(RollingFileWriter, CreatesTheDirectoryChainOrFails) {
  fs::path dir = temp_dir("chain");
  auto w = logging::RollingFileWriter::open(dir / "a" / "b", "p", false);
  ASSERT_TRUE(w.has_value());
  EXPECT_TRUE(fs::exists((*w)->current_path()));

  std::ofstream(dir / "blocker") << "x";
  // A regular file where a directory must go makes open return an error rather than throw.
  auto bad = logging::RollingFileWriter::open(dir / "blocker" / "logs", "p", false);
  EXPECT_FALSE(bad.has_value());
}

TEST(NonBlockingWriter, DropsNewLinesWhenFullAndWritesEveryAcceptedLine) {
  fs::path dir = temp_dir("queue");
  // The clock is read by every file write: holding it blocks the writer thread.
  auto opened = std::make_shared<std::atomic<bool>>(false);
  auto release = std::make_shared<std::atomic<bool>>(false);
  auto w = logging::RollingFileWriter::open(dir, "p", false, [opened, release] {
    if (opened->load())
      while (!release->load()) std::this_thread::yield();
    return utc(2024, 1, 1, 0, 0);
  });
  ASSERT_TRUE(w.has_value());
  // Set only after open returns, so any clock read during open does not spin.
  opened->store(true);
  std::string accepted;
  std::size_t refused = 0;
  {
    // The queue holds 4 lines while the writer thread is stuck, so most of the 50 pushes are
    // refused.
    logging::NonBlockingWriter writer(std::move(*w), 4);
    for (int i = 0; i < 50; ++i) {
      std::string line = "line " + std::to_string(i) + "\n";
      if (writer.push(line))
        accepted += line;
      else
        ++refused;
    }
    EXPECT_GT(refused, 0u);
    EXPECT_EQ(writer.dropped(), refused);
    // Released before flush, which would otherwise wait forever on the blocked writer thread.
    release->store(true);
    writer.flush();
  }
  // The file holds exactly the accepted lines in push order, so no accepted line was lost or
  // reordered.
  EXPECT_EQ(read_file(dir / "p.2024-01-01-00"), accepted);
}

// Each line reaches the output as one write of its own, whatever its length,
// in the order the lines were queued.
TEST(NonBlockingWriter, HandsEachLineToItsOutputWhole) {
  // Records each write as a separate string; the vector is shared so it outlives the writer, which
  // owns its sink.
  struct Recorder : logging::LineSink {
    explicit Recorder(std::shared_ptr<std::vector<std::string>> lines) : lines(std::move(lines)) {}
    void write(std::string_view line) override { lines->emplace_back(line); }
    std::shared_ptr<std::vector<std::string>> lines;
  };
  auto written = std::make_shared<std::vector<std::string>>();
  // Empty, newline-only and 100,000-byte lines show that length never splits or merges a write.
  const std::vector<std::string> lines = {
      "a\n", "\n", "", std::string(100'000, 'x') + "\n", "bc\n", std::string(300, 'y') + "\n"};
  {
    logging::NonBlockingWriter writer(std::make_unique<Recorder>(written));
    for (int round = 0; round < 3; ++round) {
      for (const auto& line : lines) EXPECT_TRUE(writer.push(line));
      writer.flush();  // the next round goes through the buffers the writer handed back
    }
  }
  std::vector<std::string> expected;
  for (int round = 0; round < 3; ++round)
    expected.insert(expected.end(), lines.begin(), lines.end());
  EXPECT_EQ(*written, expected);
}

TEST(LoggingSetup, TimestampsAreUtcToTheMicrosecond) {
  struct Case {
    system_clock::time_point time;
    const char* text;
  };
  // In this order: the same second again, the next one, then an earlier one.
  const Case cases[] = {
      {utc(2024, 1, 1, 0, 0), "2024-01-01T00:00:00.000000Z"},
      {utc(2024, 1, 1, 0, 0) + microseconds(5), "2024-01-01T00:00:00.000005Z"},
      {utc(2024, 1, 1, 0, 0) + microseconds(999'999), "2024-01-01T00:00:00.999999Z"},
      {utc(2024, 1, 1, 0, 0) + microseconds(1'120'000), "2024-01-01T00:00:01.120000Z"},
      {utc(2023, 12, 31, 23, 59) + microseconds(59'000'001), "2023-12-31T23:59:59.000001Z"},
      {utc(2026, 12, 13, 8, 29) + microseconds(5'335'346), "2026-12-13T08:29:05.335346Z"},
  };
  // 1'120'000 µs carries into the seconds as 01.120000, and 59'000'001 µs after 23:59 gives
  // 23:59:59.000001.
  for (const auto& c : cases) EXPECT_EQ(logging::timestamp(c.time), c.text);
}

// A console whose pipe nobody reads: pushing never waits, what does not fit
// is dropped and counted, and once the pipe is read again every accepted line
// arrives in order with the count of the dropped ones.
TEST(ConsoleWriter, APipeThatStopsReadingNeverBlocksTheEmitters) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  std::vector<std::string> accepted;
  std::string out;
  std::thread reader;
  std::size_t dropped = 0;
  {
    // The third argument formats the report of dropped lines that the writer emits once output
    // flows again.
    logging::NonBlockingWriter writer(
        std::make_unique<logging::ConsoleWriter>(fds[1]), 64,
        [](std::uint64_t n) { return "dropped " + std::to_string(n) + "\n"; });
    // Far more than a pipe holds (64 KiB) and than the queue holds.
    for (int i = 0; i < 2000; ++i) {
      // About 1 KB per line, so 2000 lines come to some 2 MB.
      std::string line = "line " + std::to_string(i) + " " + std::string(1000, 'x') + "\n";
      if (writer.push(line)) accepted.push_back(line);
    }
    // Taken while nothing reads the pipe, before the reader starts.
    dropped = writer.dropped();
    EXPECT_GT(dropped, 0u);
    // Reads until end of file, which comes only once the write end is closed.
    reader = std::thread([&] {
      char buf[65536];
      for (ssize_t n; (n = ::read(fds[0], buf, sizeof buf)) > 0;)
        out.append(buf, static_cast<std::size_t>(n));
    });
    // Now that the pipe drains, flush waits for the queued lines to be written.
    writer.flush();
    EXPECT_TRUE(writer.push("last\n"));  // and with it the count of the dropped lines
    writer.flush();
  }
  ::close(fds[1]);
  // Joined only after the write end is closed, since until then read blocks instead of returning
  // 0.
  reader.join();
  ::close(fds[0]);
  accepted.push_back("last\n");

  std::vector<std::string> lines;
  std::uint64_t reported = 0;
  std::istringstream in(out);
  // Dropped-count reports are summed, as there may be more than one, and every other line must
  // match the accepted ones in order.
  for (std::string line; std::getline(in, line);) {
    if (line.starts_with("dropped "))
      reported += std::stoull(line.substr(8));
    else
      lines.push_back(line + "\n");
  }
  EXPECT_EQ(lines, accepted);
  EXPECT_EQ(reported, dropped);
}

// Stopping a writer whose pipe is full and never read again gives the output
// up instead of waiting for it.
TEST(ConsoleWriter, StopsWhileThePipeStaysFull) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  {
    // 1000 lines of 1001 bytes fill the pipe, and nothing ever reads it.
    logging::NonBlockingWriter writer(std::make_unique<logging::ConsoleWriter>(fds[1]), 1000);
    for (int i = 0; i < 1000; ++i) writer.push(std::string(1000, 'x') + "\n");
    // flush_for gives up after 10 ms and returns false; the destructor at the end of the scope
    // must not wait on the pipe either, or the test would hang.
    EXPECT_FALSE(writer.flush_for(milliseconds(10)));
  }
  ::close(fds[0]);
  ::close(fds[1]);
}

TEST(LoggingSetup, InstallsOnceWritesEnvAndLogsServerTargetsToTheUserDataDir) {
  fs::path dir = temp_dir("setup");
  // Run in a child because setup installs a process-wide subscriber and the child changes its own
  // environment.
  int rc = run_in_child([&]() -> int {
    ::setenv("XDG_DATA_HOME", dir.c_str(), 1);
    ::setenv("_LOG_LEVEL", "zoviveve=trace", 1);
    if (!logging::setup_default_global_logging()) return 1;
    if (std::string(std::getenv("_LOG_LEVEL")) != "zodazive_zu=debug") return 2;
    // The debug event inside this span is written, since the installed filter enables debug for
    // zodazive_zu targets.
    logging::Span span("zodazive_zu::workers::storager", logging::Level::Info, "run",
                       {{"chunk", "3"}});
    span.debug("server line", {{"error", "\"x\""}});
    logging::event("zoviveve::acquisition", logging::Level::Error, "library line");
    logging::event("zodazive_zu::web_api", logging::Level::Trace, "trace line");
    // A second install fails with SetGlobalDefault, yet the first logger keeps writing.
    auto again = logging::setup_default_global_logging();
    if (again || again.error().kind() != logging::Error::Kind::SetGlobalDefault) return 3;
    if (again.error().message() != "failed to set global default subscriber") return 4;
    logging::event("zodazive_zu", logging::Level::Info, "after second call");
    // Flushed explicitly because _exit in run_in_child skips destructors that might flush.
    logging::handler()->flush();
    return 0;
  });
  ASSERT_EQ(rc, 0);
  // Log files go under XDG_DATA_HOME, in the logs folder of the application directory.
  fs::path logs = dir / "Ridiv Ezevidozud" / "logs";
  std::vector<fs::path> files;
  for (auto& e : fs::directory_iterator(logs)) files.push_back(e.path());
  ASSERT_EQ(files.size(), 1u);
  EXPECT_TRUE(files[0].filename().string().starts_with("proc "));
  std::string text = read_file(files[0]);
  // Line shape: span name with its fields, then target, message and event fields.
  EXPECT_NE(text.find("run{chunk=3}: zodazive_zu::workers::storager: server line error=\"x\""),
            std::string::npos)
      << text;
  EXPECT_NE(text.find("after second call"), std::string::npos);
  EXPECT_EQ(text.find("library line"), std::string::npos);
  EXPECT_EQ(text.find("trace line"), std::string::npos);
}

TEST(LoggingSetup, FileNameCarriesTheProcessId) {
  fs::path dir = temp_dir("pid");
  pid_t child = 0;
  int rc = run_in_child([&]() -> int {
    ::setenv("XDG_DATA_HOME", dir.c_str(), 1);
    if (!logging::setup_default_global_logging()) return 1;
    logging::handler()->flush();
    // The pid is passed through a file because the child's writes to child do not reach the
    // parent.
    std::ofstream(dir / "pid") << ::getpid();
    return 0;
  });
  ASSERT_EQ(rc, 0);
  std::ifstream(dir / "pid") >> child;
  // Used only in the failure message; the search accepts a file of any period.
  std::string expected = logging::RollingFileWriter::file_name("proc " + std::to_string(child),
                                                               false, system_clock::now());
  // The hour may have turned since the child ran; accept either period.
  bool found = false;
  for (auto& e : fs::directory_iterator(dir / "Ridiv Ezevidozud" / "logs"))
    found |= e.path().filename().string().starts_with("proc " + std::to_string(child) + ".");
  EXPECT_TRUE(found) << expected;
}

// The console names the file and line of each event by its path in the
// project, whatever the folder the project was built in: an event of this
// test and one logged inside the server library.
TEST(LoggingSetup, ConsoleNamesSourceFilesRelativeToTheProject) {
  fs::path dir = temp_dir("location");
  int line = 0;
  int rc = run_in_child([&]() -> int {
    ::setenv("XDG_DATA_HOME", dir.c_str(), 1);
    int out = ::open((dir / "console").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    // stdout is pointed at a file so the console output can be read back.
    if (out < 0 || ::dup2(out, STDOUT_FILENO) < 0) return 1;
    if (!logging::setup_default_global_logging()) return 2;
    // Records the line of the event call that follows; it goes out through a file since the
    // child's memory is separate.
    line = __LINE__ + 1;
    logging::event("zodazive_zu", logging::Level::Info, "from the test");
    // An event logged from inside the server library, which the console must name by that
    // library's source file.
    zodazive_zu::runtime::log_failure("zodazive_zu", "Reader",
                                      std::make_exception_ptr(std::runtime_error("gone")));
    logging::handler()->flush();
    std::ofstream(dir / "line") << line;
    return 0;
  });
  ASSERT_EQ(rc, 0);
  std::ifstream(dir / "line") >> line;
  std::string console = read_file(dir / "console");
  EXPECT_NE(
      console.find(") tests/logging/logging_test.cpp:" + std::to_string(line) + ": from the test"),
      std::string::npos)
      << console;
  const std::string library = ") src/server/runtime/log_failure.cpp:";
  const std::size_t at = console.find(library);
  ASSERT_NE(at, std::string::npos) << console;
  // The line number must have at least one digit, and ": Reader ended " (15 characters) must
  // follow it.
  const std::size_t after_line = console.find_first_not_of("0123456789", at + library.size());
  EXPECT_GT(after_line, at + library.size()) << console;
  EXPECT_EQ(console.compare(after_line, 15, ": Reader ended "), 0) << console;
}

// A relative XDG_DATA_HOME is ignored in favour of HOME/.local/share.
TEST(LoggingSetup, RelativeXdgDataHomeFallsBackToHome) {
  fs::path home = temp_dir("home");
  int rc = run_in_child([&]() -> int {
    ::setenv("XDG_DATA_HOME", "relative/dir", 1);
    ::setenv("HOME", home.c_str(), 1);
    auto d = logging::user_data_dir();
    return d && *d == home / ".local" / "share" ? 0 : 1;
  });
  EXPECT_EQ(rc, 0);
}

TEST(LoggingSetup, UncreatableLogFolderIsCreateLogDirectory) {
  fs::path dir = temp_dir("blocked");
  // A file with the application folder's name blocks creating the log directory.
  std::ofstream(dir / "Ridiv Ezevidozud") << "a file in the way";
  int rc = run_in_child([&]() -> int {
    ::setenv("XDG_DATA_HOME", dir.c_str(), 1);
    auto r = logging::setup_default_global_logging();
    if (r) return 1;
    if (r.error().kind() != logging::Error::Kind::CreateLogDirectory) return 2;
    if (r.error().message() != "failed to create log directory") return 3;
    // A failed setup leaves no handler installed.
    return logging::handler() == nullptr ? 0 : 4;
  });
  EXPECT_EQ(rc, 0);
}

TEST(Facade, SpansNestAndDebugFormsQuote) {
  // Captures events whose target falls under zodazive_zu, so the zoviveve event is left out.
  logging::Capture capture("zodazive_zu");
  logging::Span outer("zodazive_zu::web_api", logging::Level::Info, "connect_udp",
                      {{"query", logging::debug_str("a\"b\n")}});
  // Passing outer as parent nests the spans, so the line lists both names, outermost first.
  logging::Span inner("zodazive_zu::connection", logging::Level::Info, "open", {}, &outer);
  inner.error("", {{"error", "failed"}});
  logging::event("zoviveve::acquisition", logging::Level::Error, "not captured");
  auto lines = capture.lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].spans, (std::vector<std::string>{"connect_udp", "open"}));
  // debug_str quotes the value and escapes its quote and newline; a span without fields shows only
  // its name.
  EXPECT_EQ(lines[0].span_fields, "connect_udp{query=\"a\\\"b\\n\"}:open");
  EXPECT_EQ(lines[0].fields.at(0).value, "failed");
  EXPECT_EQ(logging::debug_path("/tmp/x y"), "\"/tmp/x y\"");
}

// Lazy fields are rendered once, when something is logged in the span (here
// through a child span), and not at all for a span nothing is logged in.
TEST(Facade, LazyFieldsRenderOnlyWhenTheSpanIsUsed) {
  logging::Capture capture("zodazive_zu");
  int renders = 0;
  // Each render bumps the counter and puts its number in the field, so S1 proves a single render.
  auto fields = [&renders] {
    ++renders;
    return logging::Fields{{"state", "S" + std::to_string(renders)}};
  };
  {
    logging::Span quiet("zodazive_zu::web_api", logging::Level::Info, "info",
                        logging::LazyFields{fields});
  }
  // A span in which nothing is logged never renders its lazy fields.
  EXPECT_EQ(renders, 0);
  logging::Span outer("zodazive_zu::web_api", logging::Level::Info, "read",
                      logging::LazyFields{fields});
  logging::Span inner("zodazive_zu::workers", logging::Level::Info, "wait", {}, &outer);
  inner.error("", {{"error", "timed out"}});
  outer.error("", {{"error", "again"}});
  // Two events, one through the child span, share that single render.
  EXPECT_EQ(renders, 1);
  auto lines = capture.lines();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0].span_fields, "read{state=S1}:wait");
  EXPECT_EQ(lines[1].span_fields, "read{state=S1}");
}
