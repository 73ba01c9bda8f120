// Statements that cmake/check_awaited_results.py must report, each on a line
// ending in `// dropped`, and statements it must let pass (every other one).
// The test check_awaited_results runs the check on this file; the tests build
// it too, which shows GCC 12 taking every dropped result without a warning.
#include <functional>
#include <memory>
#include <tuple>

#include <boost/asio/awaitable.hpp>

#include "src/base/result.hpp"

namespace awaited_results_fixture {

namespace asio = boost::asio;
using zz::base::Result;

enum class Failure { Timeout, Refused };
using Reply = Result<int, Failure>;  // an alias of a Result is one too
using Answer = Reply;                // and so is an alias of that alias

asio::awaitable<Result<void, Failure>> store();
asio::awaitable<Reply> ask(int question);
asio::awaitable<Answer> answer();
asio::awaitable<void> wait();
asio::awaitable<int> count();
// Hands the result of `op` on, like on_blocking_pool.
template <class T>
asio::awaitable<T> elsewhere(int where, asio::awaitable<T> op);

// Two classes with members of the same names, returning a Result in one
// class and not in the other.
class Worker {
 public:
  asio::awaitable<Result<void, Failure>> stop() const;
  asio::awaitable<void> run() const;
  asio::awaitable<void> restart() const;
};

class Server {
 public:
  asio::awaitable<void> stop() const;
  asio::awaitable<Result<void, Failure>> run() const;
  asio::awaitable<void> restart() const;
};

struct State {
  Worker worker;
  std::shared_ptr<Server> server;
};

using Stopper = Worker;  // an alias of a class stands for the class

class Owner {
 public:
  asio::awaitable<void> finish() const;

 private:
  Stopper stopper_;
  Server server_;
};

Worker& pick();

asio::awaitable<void> Worker::restart() const {
  co_await stop();        // dropped
  co_await this->stop();  // dropped
  co_await run();
}

asio::awaitable<void> Server::restart() const {
  co_await stop();
  co_await run();  // dropped
}

asio::awaitable<void> Owner::finish() const {
  co_await stopper_.stop();  // dropped
  co_await server_.stop();
}

// Which class W is, is not seen: reported rather than missed.
template <class W>
asio::awaitable<void> stop_one(W w) {
  co_await w.stop();  // dropped
}

// Parameters of callable types: what they return counts, not the functions
// of the same names.
using Sender = std::function<asio::awaitable<Reply>(int)>;

asio::awaitable<void> calls(const std::function<asio::awaitable<void>()>& store, Sender send) {
  co_await store();
  co_await send(1);  // dropped
}

asio::awaitable<void> drops(State state, const Worker& worker, int n) {
  co_await store();              // dropped
  co_await ask(1);               // dropped
  co_await answer();             // dropped
  co_await state.worker.stop();  // dropped
  co_await worker.stop();        // dropped
  co_await state.server->run();  // dropped
  if (n > 0) co_await store();   // dropped
  if (n > 1) {
    co_await store();  // dropped
  } else
    co_await ask(2);                            // dropped
  for (int i = 0; i < n; ++i) co_await ask(i);  // dropped
  while (n-- > 5) co_await store();             // dropped
  switch (n) {
    case 3:
      co_await store();  // dropped
      break;
    default:
      co_await ask(3);  // dropped
  }
  co_await ask(  // dropped
      4);
  auto op = ask(5);
  co_await std::move(op);  // dropped
  auto passed = store();
  co_await elsewhere(1, std::move(passed));  // dropped
  auto task = [n]() -> asio::awaitable<Result<int, Failure>> { co_return n; };
  co_await task();  // dropped
  // Which class `pick()` returns is not seen, and one `stop` returns a Result:
  // reported rather than missed.
  co_await pick().stop();  // dropped
}

asio::awaitable<Reply> keeps(State state, const Worker& worker, int n) {
  auto stored = co_await store();
  if (!stored) co_return std::unexpected(stored.error());
  Result<int, Failure> asked = co_await ask(1);
  if (!(co_await store()).has_value()) co_return std::unexpected(Failure::Refused);
  const bool fine = (co_await ask(2)).has_value() && asked.has_value();
  std::ignore = co_await store();
  (void)co_await store();  // a result ignored on purpose
  co_await wait();
  const int c = co_await count();
  co_await state.worker.run();
  co_await worker.run();
  co_await state.server->stop();
  auto later = wait();
  co_await elsewhere(2, std::move(later));
  auto counted = count();
  co_await elsewhere(3, std::move(counted));
  // co_await store();  in a comment
  const char* text = "co_await store();";
  std::ignore = text;
  if (fine && c > n) co_return co_await answer();
  co_return co_await ask(3);
}

}  // namespace awaited_results_fixture
