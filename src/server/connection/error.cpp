/*
 * Maps each ConnectionError kind to its fixed log message and to its debug name.
 */
#include "src/server/connection/error.hpp"

namespace zodazive_zu::connection {

// Every kind has a case; the return after the switch covers a kind_ holding a value outside the
// enum, which reads as the Other message.
std::string_view ConnectionError::message() const {
  switch (kind_) {
    case Kind::ConnectFailed:
      return "failed to connect";
    case Kind::ConnectionDropped:
      return "cannot communicate because the connection was dropped";
    case Kind::ConfigurationFailed:
      return "failed to configure connection";
    case Kind::Timeout:
      return "operation took too long";
    case Kind::ListDevicesFailed:
      return "failed to list devices";
    case Kind::Other:
      return "some other error";
  }
  return "some other error";
}

// Same fallback as message(): an out-of-range kind_ is named "Other", matching its message.
std::string_view ConnectionError::name() const {
  switch (kind_) {
    case Kind::ConnectFailed:
      return "ConnectFailed";
    case Kind::ConnectionDropped:
      return "ConnectionDropped";
    case Kind::ConfigurationFailed:
      return "ConfigurationFailed";
    case Kind::Timeout:
      return "Timeout";
    case Kind::ListDevicesFailed:
      return "ListDevicesFailed";
    case Kind::Other:
      return "Other";
  }
  return "Other";
}

}  // namespace zodazive_zu::connection
