// Errors that the workers put into their replies, and what a worker request
// yields when no reply comes.
//
// The worker errors have no display text: their textual form is the debug form,
// the variant name (`SendFailed`), and for WorkerError the variant name with the
// inner error in parentheses (`Connection(SendFailed)`).
//
// NoReply is the explicit outcome of a request that got no reply: the command
// could not be handed to the controller (NotSent), no reply with its id came
// within the time-out (TimedOut), or the controller ended without serving it
// (Ended). Handles report it next to the worker's own
// error as WorkerFailure<E>; HTTP handlers answer it with RequestError::Timeout.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>

namespace zodazive_zu::workers {

enum class ConnectionWorkerError : std::uint8_t { NoConnection, ConnectionFailed, SendFailed };
enum class PackageWorkerError : std::uint8_t { NotInitialized };
enum class StorageWorkerError : std::uint8_t { InvalidPath };
enum class AnswerWorkerError : std::uint8_t { ReceiveTimeout, SendFailed };

std::string_view debug(ConnectionWorkerError e);
std::string_view debug(PackageWorkerError e);
std::string_view debug(StorageWorkerError e);
std::string_view debug(AnswerWorkerError e);

// One of the workers' errors, tagged with the worker it came from.
class WorkerError {
 public:
  using Inner = std::variant<ConnectionWorkerError, PackageWorkerError, StorageWorkerError,
                             AnswerWorkerError>;
  enum class Kind : std::uint8_t { Connection, Package, Storage, Answer };

  WorkerError(ConnectionWorkerError e)
      : inner_(e) {}  // NOLINT: implicit, as WorkerError::Connection(e)
  WorkerError(PackageWorkerError e) : inner_(e) {}  // NOLINT
  WorkerError(StorageWorkerError e) : inner_(e) {}  // NOLINT
  WorkerError(AnswerWorkerError e) : inner_(e) {}   // NOLINT

  Kind kind() const { return static_cast<Kind>(inner_.index()); }
  const Inner& inner() const { return inner_; }
  template <class E>
  const E* get() const {
    return std::get_if<E>(&inner_);
  }

  std::string debug() const;  // Connection(SendFailed)

  friend bool operator==(const WorkerError&, const WorkerError&) = default;

 private:
  Inner inner_;
};

enum class NoReply : std::uint8_t {
  NotSent,   // every receiving end of the command channel is gone
  TimedOut,  // no reply with the request's id within the time-out
  Ended,     // the controller ended (after its Stop) without serving the command
};
std::string_view debug(NoReply n);

// The failure of a worker handle's operation: the worker's error E, or no reply.
template <class E>
class WorkerFailure {
 public:
  WorkerFailure(E error) : value_(error) {}              // NOLINT: implicit
  WorkerFailure(NoReply no_reply) : value_(no_reply) {}  // NOLINT

  bool is_no_reply() const { return std::holds_alternative<NoReply>(value_); }
  // The worker's error; only when !is_no_reply().
  const E& error() const { return std::get<E>(value_); }
  NoReply no_reply() const { return std::get<NoReply>(value_); }

  // The worker error's debug form, or NoReply(TimedOut).
  std::string debug() const {
    if (is_no_reply()) return "NoReply(" + std::string(workers::debug(no_reply())) + ")";
    if constexpr (std::is_same_v<E, WorkerError>) {
      return error().debug();
    } else {
      return std::string(workers::debug(error()));
    }
  }

  friend bool operator==(const WorkerFailure&, const WorkerFailure&) = default;
  friend bool operator==(const WorkerFailure& f, const E& e) {
    return !f.is_no_reply() && f.error() == e;
  }
  friend bool operator==(const WorkerFailure& f, NoReply n) {
    return f.is_no_reply() && f.no_reply() == n;
  }

 private:
  std::variant<E, NoReply> value_;
};

}  // namespace zodazive_zu::workers
