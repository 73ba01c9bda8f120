// Statements that scripts/clang-check must report as a dropped Result, each on
// a line ending in `// dropped`, and statements it must let pass (every other
// one). tests/cmake/clang_check_test.py checks exactly that; the tests build
// the file with GCC too, which takes every dropped awaited result silently.
#include <functional>
#include <memory>
#include <tuple>
#include <type_traits>

#include <boost/asio/awaitable.hpp>

#include "src/base/result.hpp"

namespace awaited_results_fixture {

namespace asio = boost::asio;
using zz::base::Result;

enum class Failure { Timeout, Refused };
using Reply = Result<int, Failure>;  // an alias of a Result is one too

asio::awaitable<Result<void, Failure>> store();
asio::awaitable<Reply> ask(int question);
asio::awaitable<void> wait();
asio::awaitable<int> count();
Result<void, Failure> store_now();
// Runs `job` elsewhere and hands its result on, like runtime::run_blocking.
template <class Job>
asio::awaitable<std::invoke_result_t<Job>> run_blocking(int, Job job) {
  co_return job();
}

// Two classes with members of the same names, returning a Result in one
// class and not in the other.
class Worker {
 public:
  asio::awaitable<Result<void, Failure>> set_configuration(int c) const;
  asio::awaitable<void> stop() const;
};

class Package {
 public:
  asio::awaitable<void> set_configuration(int c) const;
  asio::awaitable<Result<void, Failure>> stop() const;
};

struct Workers {
  Worker worker;
  Package package;
};
struct State {
  Workers workers;
  int blocking = 0;
};

asio::awaitable<void> drops(State state, int n) {
  co_await store();                                                   // dropped
  co_await ask(1);                                                    // dropped
  co_await (state.workers.worker.set_configuration(n));               // dropped
  co_await state.workers.package.stop();                              // dropped
  co_await run_blocking(state.blocking, [] { return store_now(); });  // dropped
  auto push_config = [&](int c) { return state.workers.worker.set_configuration(c); };
  co_await push_config(n);                      // dropped
  store_now();                                  // dropped
  if (n > 0) co_await store();                  // dropped
  for (int i = 0; i < n; ++i) co_await ask(i);  // dropped
  auto op = ask(5);
  co_await std::move(op);  // dropped
}

asio::awaitable<Reply> keeps(State state, int n) {
  auto stored = co_await store();
  if (!stored) co_return std::unexpected(stored.error());
  Result<int, Failure> asked = co_await ask(1);
  const bool fine = (co_await ask(2)).has_value() && asked.has_value();
  std::ignore = co_await store();
  (void)co_await store();  // a result ignored on purpose
  co_await wait();
  const int c = co_await count();
  co_await state.workers.worker.stop();
  co_await state.workers.package.set_configuration(n);
  co_await run_blocking(state.blocking, [] { return 1; });
  co_await run_blocking(state.blocking, [] {});
  // co_await store();  in a comment
  if (fine && c > n) co_return co_await ask(4);
  co_return co_await ask(3);
}

}  // namespace awaited_results_fixture
