#include <gtest/gtest.h>

#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>

#include "src/server/web_api/server_task.hpp"
#include "tests/support/runtime.hpp"

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

// Children of this process that have ended and were not waited for.
int zombie_children() {
  int zombies = 0;
  const std::string self = std::to_string(::getpid());
  for (const auto& entry : fs::directory_iterator("/proc")) {
    const std::string name = entry.path().filename();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream stat(entry.path() / "stat");
    std::string line;
    if (!std::getline(stat, line)) continue;
    // pid (comm) state ppid ...: the name may hold spaces and parentheses.
    const auto close = line.rfind(')');
    if (close == std::string::npos) continue;
    std::istringstream rest(line.substr(close + 1));
    std::string state, ppid;
    rest >> state >> ppid;
    if (ppid == self && state == "Z") ++zombies;
  }
  return zombies;
}

// PATH set for the test's lifetime, restored afterwards.
struct PathOverride {
  explicit PathOverride(const std::string& path) {
    if (const char* p = std::getenv("PATH")) old = p;
    ::setenv("PATH", path.c_str(), 1);
  }
  ~PathOverride() {
    if (old) {
      ::setenv("PATH", old->c_str(), 1);
    } else {
      ::unsetenv("PATH");
    }
  }
  std::optional<std::string> old;
};

}  // namespace

// The desktop's URL opener is a child process: once it has exited it is
// waited for, so no ended child stays behind per opened page.
TEST(OpenDocs, TheUrlOpenerIsWaitedForOnceItExits) {
  const fs::path dir = fs::temp_directory_path() / ("zz-open-docs-" + std::to_string(::getpid()));
  fs::remove_all(dir);
  fs::create_directories(dir);
  const fs::path opened = dir / "opened";
  {
    std::ofstream script(dir / "xdg-open");
    script << "#!/bin/sh\necho \"$1\" > '" << opened.string() << ".tmp'\nmv '" << opened.string()
           << ".tmp' '" << opened.string() << "'\n";
  }
  fs::permissions(dir / "xdg-open", fs::perms::owner_all);
  ASSERT_EQ(zombie_children(), 0);
  {
    const PathOverride path(dir.string() + ":/usr/bin:/bin");
    test_support::Runtime rt(1);
    const boost::asio::ip::tcp::endpoint addr(boost::asio::ip::make_address("127.0.0.1"), 7878);
    rt.run(zodazive_zu::web_api::api::open_docs(addr, true));
    ASSERT_TRUE(test_support::eventually([&] { return fs::exists(opened); }, 10000ms));
  }
  std::ifstream url(opened);
  std::string line;
  std::getline(url, line);
  EXPECT_EQ(line, "http://127.0.0.1:7878/api");
  EXPECT_TRUE(test_support::eventually([] { return zombie_children() == 0; }, 10000ms))
      << zombie_children() << " ended children were not waited for";
  fs::remove_all(dir);
}
