/*
 * Gives each worker error, and NoReply, its debug text: the enumerator's name, or "?" for a value
 * none of the listed cases match. WorkerError's text wraps its inner error's text in the name of
 * the worker it came from.
 */
#include "src/server/workers/error.hpp"

namespace zodazive_zu::workers {

std::string_view debug(ConnectionWorkerError e) {
  switch (e) {
    case ConnectionWorkerError::NoConnection:
      return "NoConnection";
    case ConnectionWorkerError::ConnectionFailed:
      return "ConnectionFailed";
    case ConnectionWorkerError::SendFailed:
      return "SendFailed";
  }
  // Reached only for a value outside the enumerators, such as one cast from a raw byte.
  return "?";
}

std::string_view debug(PackageWorkerError e) {
  switch (e) {
    case PackageWorkerError::NotInitialized:
      return "NotInitialized";
  }
  return "?";
}

std::string_view debug(StorageWorkerError e) {
  switch (e) {
    case StorageWorkerError::InvalidPath:
      return "InvalidPath";
  }
  return "?";
}

std::string_view debug(AnswerWorkerError e) {
  switch (e) {
    case AnswerWorkerError::ReceiveTimeout:
      return "ReceiveTimeout";
    case AnswerWorkerError::SendFailed:
      return "SendFailed";
  }
  return "?";
}

std::string_view debug(NoReply n) {
  switch (n) {
    case NoReply::NotSent:
      return "NotSent";
    case NoReply::TimedOut:
      return "TimedOut";
    case NoReply::Ended:
      return "Ended";
  }
  return "?";
}

std::string WorkerError::debug() const {
  // Must keep the order of Inner's alternatives, since index() picks the name: a
  // StorageWorkerError is index 2, giving "Storage(InvalidPath)".
  static constexpr std::string_view names[] = {"Connection", "Package", "Storage", "Answer"};
  // The generic lambda makes visit call the debug overload for the held alternative's type.
  const std::string_view inner = std::visit([](auto e) { return workers::debug(e); }, inner_);
  return std::string(names[inner_.index()]) + "(" + std::string(inner) + ")";
}

}  // namespace zodazive_zu::workers
