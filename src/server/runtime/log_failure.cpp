/*
 * Reports the exception that ended an unawaited coroutine as one ERROR log event, reading its text
 * by rethrowing it; a null pointer or a cancellation logs nothing.
 */
#include "src/server/runtime/log_failure.hpp"

#include <boost/asio/error.hpp>
#include <boost/system/system_error.hpp>

#include <string>

#include "src/logging/log.hpp"

namespace zodazive_zu::runtime {

void log_failure(std::string_view target, std::string_view what, std::exception_ptr failure) {
  if (!failure) return;
  std::string text;
  try {
    // Rethrowing is the only way to reach the exception's type; system_error is caught first
    // because it also derives from std::exception.
    std::rethrow_exception(failure);
  } catch (const boost::system::system_error& e) {
    if (e.code() == boost::asio::error::operation_aborted) return;
    text = e.what();
  } catch (const std::exception& e) {
    text = e.what();
  } catch (...) {
    text = "unknown exception";
  }
  logging::event(target, logging::Level::Error, std::string(what) + " ended with an exception",
                 {{"error", std::move(text)}});
}

}  // namespace zodazive_zu::runtime
