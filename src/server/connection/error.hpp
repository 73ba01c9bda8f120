// The error shared by every board transport and by the device listing.
//
// Six kinds without payload, one byte wide. message() is the fixed text shown
// in log events and never changes; name() is the debug form (the kind's name).
//
//   std::expected<std::size_t, ConnectionError> r = ...;
//   if (!r && r.error() == ConnectionError::Timeout) ...
#pragma once

#include <cstdint>
#include <string_view>

namespace zodazive_zu::connection {

class ConnectionError {
 public:
  enum class Kind : std::uint8_t {
    ConnectFailed,
    ConnectionDropped,
    ConfigurationFailed,
    Timeout,
    ListDevicesFailed,
    Other,
  };

  constexpr ConnectionError(Kind kind) : kind_(kind) {}  // NOLINT: implicit from a kind

  // The kinds as values: ConnectionError::Timeout and so on.
  static const ConnectionError ConnectFailed;
  static const ConnectionError ConnectionDropped;
  static const ConnectionError ConfigurationFailed;
  static const ConnectionError Timeout;
  static const ConnectionError ListDevicesFailed;
  static const ConnectionError Other;

  constexpr Kind kind() const { return kind_; }
  std::string_view message() const;
  std::string_view name() const;
  std::string_view debug() const { return name(); }

  friend constexpr bool operator==(ConnectionError a, ConnectionError b) {
    return a.kind_ == b.kind_;
  }

 private:
  Kind kind_;
};

inline constexpr ConnectionError ConnectionError::ConnectFailed{Kind::ConnectFailed};
inline constexpr ConnectionError ConnectionError::ConnectionDropped{Kind::ConnectionDropped};
inline constexpr ConnectionError ConnectionError::ConfigurationFailed{Kind::ConfigurationFailed};
inline constexpr ConnectionError ConnectionError::Timeout{Kind::Timeout};
inline constexpr ConnectionError ConnectionError::ListDevicesFailed{Kind::ListDevicesFailed};
inline constexpr ConnectionError ConnectionError::Other{Kind::Other};

static_assert(sizeof(ConnectionError) == 1);

}  // namespace zodazive_zu::connection
