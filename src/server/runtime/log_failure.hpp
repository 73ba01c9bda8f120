// The end of a spawned coroutine that nobody awaits. co_spawn hands an
// exception that ended the coroutine to its completion handler only; a
// handler that drops it hides why a reader, a session or a worker task
// stopped. runtime::Task (task.hpp), which starts every such coroutine,
// reports it here:
//
//   runtime::Task::spawn(data, run_answer_task(...), runtime::LogFailure{TARGET, "Answer task"});
#pragma once

#include <exception>
#include <string_view>

namespace zodazive_zu::runtime {

// Logs `failure` at ERROR on `target` as "<what> ended with an exception",
// with the field `error` holding the exception's text. Nothing is logged when
// there is no exception, nor for a cancellation (operation_aborted): that is
// how these tasks are stopped on purpose.
void log_failure(std::string_view target, std::string_view what, std::exception_ptr failure);

// What a Task reports its end with; also a completion handler for co_spawn
// that only does that.
struct LogFailure {
  std::string_view target;
  std::string_view what;
  void operator()(std::exception_ptr failure) const {
    log_failure(target, what, std::move(failure));
  }
};

}  // namespace zodazive_zu::runtime
