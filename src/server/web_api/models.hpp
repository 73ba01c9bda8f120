// The vocabulary of the HTTP API: query models, JSON body models, response
// models and the conversions that turn them into internal values.
//
// Query models keep their field table (`fields()`, see query_model.hpp for what
// derives from it), body models provide `from_json`, response models `to_json`
// (compact, keys in declaration order, absent values as null). Models that
// handlers record in their log spans have `debug()`: the type name and its
// fields in braces, e.g. DataFormatConfig { model: "m", events: "fa", answers: "0a" }.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/udp.hpp>
#include <nlohmann/json.hpp>

#include "src/base/hex.hpp"
#include "src/base/result.hpp"
#include "src/server/connection/info.hpp"
#include "src/server/web_api/extract.hpp"
#include "src/server/web_api/http.hpp"
#include "src/server/web_api/query_model.hpp"
#include "src/server/workers/packager_config.hpp"
#include "src/system/system_info.hpp"

namespace zodazive_zu::web_api::state {
struct ServerState;
}

namespace zodazive_zu::web_api::models {

using zz::base::Result;

// Compact JSON text; invalid UTF-8 in strings is replaced, never thrown on.
std::string dump(const nlohmann::ordered_json& value);
// 200, "application/json", the compact JSON text.
HttpResponse json_response(const nlohmann::ordered_json& value);

// ---- hexadecimal text ------------------------------------------------------

using zz::base::hex_decode;
using zz::base::HexError;

// ---- query models ----------------------------------------------------------
//
// Each keeps its field table (`fields()`, query_model.hpp): keys, texts and
// types from which its decoder, its debug form and its documented parameters
// derive.

template <class M>
using QueryFields = std::span<const extract::QueryField<M>>;

struct AcquisitionName {
  static constexpr std::string_view kName = "AcquisitionName";
  std::string name;
  static QueryFields<AcquisitionName> fields();
  std::string debug() const { return extract::debug_query(*this); }
};

// The five switches ask for the detail of the same name; a switch is on when
// present and non-zero.
struct AcquisitionShowParams {
  static constexpr std::string_view kName = "AcquisitionShowParams";
  std::string name;
  std::optional<std::uint64_t> path, metadata, len, chunk_count, total_size;
  static QueryFields<AcquisitionShowParams> fields();
  std::string debug() const { return extract::debug_query(*this); }
};

struct AcquisitionShowAllParams {
  static constexpr std::string_view kName = "AcquisitionShowAllParams";
  std::optional<std::uint64_t> path, metadata, len, chunk_count, total_size;
  static QueryFields<AcquisitionShowAllParams> fields();
  std::string debug() const { return extract::debug_query(*this); }
};

inline bool switch_on(const std::optional<std::uint64_t>& s) { return s.value_or(0) != 0; }

// Query of PUT /acq/output and body of GET /acq/output.
struct OutputAcquisition {
  static constexpr std::string_view kName = "OutputAcquisition";
  std::optional<std::string> name;
  static QueryFields<OutputAcquisition> fields();
  std::string debug() const { return extract::debug_query(*this); }
  nlohmann::ordered_json to_json() const;
};

struct EventLocator {
  static constexpr std::string_view kName = "EventLocator";
  std::string acquisition;
  std::uint64_t index = 0;
  static QueryFields<EventLocator> fields();
  std::string debug() const { return extract::debug_query(*this); }
};

struct MiscDataLocator {
  static constexpr std::string_view kName = "MiscDataLocator";
  std::string acquisition;
  std::string type;  // the side-data kind's name (query key "type")
  static QueryFields<MiscDataLocator> fields();
  std::string debug() const { return extract::debug_query(*this); }
};

struct AcquisitionMoveRequest {
  static constexpr std::string_view kName = "AcquisitionMoveRequest";
  std::string source_name;
  std::string dest_name;
  static QueryFields<AcquisitionMoveRequest> fields();
  std::string debug() const { return extract::debug_query(*this); }
};

struct DataFormatConfig {
  static constexpr std::string_view kName = "DataFormatConfig";
  std::string model;
  std::string events;   // hexadecimal event stop word
  std::string answers;  // hexadecimal answer stop word
  static QueryFields<DataFormatConfig> fields();
  std::string debug() const { return extract::debug_query(*this); }
  // Decodes `events`, then `answers`; the first invalid word is the failure.
  [[nodiscard]] std::expected<workers::PackagerConfig, HexError> parse() const;
};

// Not a text: a parse failure of a socket address.
struct AddrParseError {
  std::string message() const { return "invalid socket address syntax"; }
};

using UdpEndpoint = boost::asio::ip::udp::endpoint;

// Numeric socket address: "a.b.c.d:port" or "[v6%scope]:port"; no name lookup.
[[nodiscard]] std::expected<UdpEndpoint, AddrParseError> parse_socket_address(
    std::string_view text);

struct UdpConnectionAddress {
  static constexpr std::string_view kName = "UdpConnectionAddress";
  std::string board;     // address the board receives on
  std::string receiver;  // address the board sends to
  static QueryFields<UdpConnectionAddress> fields();
  std::string debug() const { return extract::debug_query(*this); }
  // (board, receiver); `board` is parsed first.
  [[nodiscard]] std::expected<std::pair<UdpEndpoint, UdpEndpoint>, AddrParseError> parse() const;
};

struct SerialConfiguration {
  static constexpr std::string_view kName = "SerialConfiguration";
  std::optional<std::string> port;
  std::optional<std::uint32_t> baud_rate;
  std::optional<std::uint8_t> rts_cts;  // exactly 1 enables RTS/CTS
  std::optional<std::uint64_t> timeout_ms;
  static QueryFields<SerialConfiguration> fields();
  std::string debug() const { return extract::debug_query(*this); }
};

// A nested record: a query string cannot carry it (any `timeouts` key fails).
struct D2xxTimeouts {
  static constexpr std::string_view kName = "D2xxTimeouts";
  static constexpr std::string_view kStructName = "struct D2xxTimeouts";
  std::uint64_t read_timeout_ms = 0;
  std::uint64_t write_timeout_ms = 0;
  std::string debug() const;
  bool operator==(const D2xxTimeouts&) const = default;
};

struct D2xxConfiguration {
  static constexpr std::string_view kName = "D2xxConfiguration";
  std::optional<std::string> serial_number;
  std::optional<std::uint32_t> baud_rate;
  std::optional<std::uint8_t> rts_cts;
  std::optional<D2xxTimeouts> timeouts;
  static QueryFields<D2xxConfiguration> fields();
  std::string debug() const { return extract::debug_query(*this); }
};

struct D3xxConfiguration {
  static constexpr std::string_view kName = "D3xxConfiguration";
  std::optional<std::string> serial_number;
  std::optional<D2xxTimeouts> timeouts;
  static QueryFields<D3xxConfiguration> fields();
  std::string debug() const { return extract::debug_query(*this); }
};

// ---- JSON bodies -----------------------------------------------------------

struct AcquisitionMetadata {
  static constexpr std::string_view kName = "AcquisitionMetadata";
  std::string metadata;  // YAML text of the acquisition's metadata
  [[nodiscard]] static std::expected<AcquisitionMetadata, extract::JsonDataError> from_json(
      const extract::JsonNode& node);
};

// Packages as hexadecimal text: the form in which commands, answers and
// events travel through the API.
struct DataPackages {
  static constexpr std::string_view kName = "DataPackages";
  std::vector<std::string> packages;
  [[nodiscard]] static std::expected<DataPackages, extract::JsonDataError> from_json(
      const extract::JsonNode& node);
  // Lower-case hexadecimal, two digits per byte, order kept.
  static DataPackages from_raw(const std::vector<std::vector<std::uint8_t>>& raw);
  // Upper and lower case accepted; the first invalid text fails the call.
  [[nodiscard]] std::expected<std::vector<std::vector<std::uint8_t>>, HexError> to_bytes() const;
  std::string debug() const;
  nlohmann::ordered_json to_json() const;
};

// ---- responses -------------------------------------------------------------

struct AcquisitionDetails {
  std::optional<std::string> path;
  std::optional<std::string> metadata;
  std::optional<std::uint64_t> len;
  std::optional<std::uint64_t> chunk_count;
  std::optional<std::uint64_t> total_size;
  nlohmann::ordered_json to_json() const;
};

// One key per acquisition, in the order of the list.
struct AllAcquisitionDetails {
  std::vector<std::pair<std::string, AcquisitionDetails>> acquisitions;
  nlohmann::ordered_json to_json() const;
};

struct AcquisitionList {
  std::vector<std::string> acquisitions;
  nlohmann::ordered_json to_json() const;
};

// Body of GET /connection/list: {"devices":[...]}, each entry an object with
// one key, the variant name.
struct DeviceList {
  std::vector<::zodazive_zu::connection::DeviceListEntry> devices;
  nlohmann::ordered_json to_json() const;
};

// Body of GET /connection/info. `connection_type` and `connection_info` are
// null exactly when `connected` is false; the connection's details are written
// as the record of its kind alone, without a variant name.
struct ConnectionInfoResponse {
  bool connected = false;
  std::optional<std::string> connection_type;  // "udp", "serial", "d2xx" or "d3xx"
  std::optional<::zodazive_zu::connection::ConnectionInfo> connection_info;

  // The details of a connection could not be read (a UDP socket without its
  // addresses, a D3XX information query that failed).
  struct Unreadable {};

  static ConnectionInfoResponse disconnected() { return {}; }
  // From the current connection, if any (the copy is released on return).
  // No connection never fails; the D3XX query takes the device lock.
  static boost::asio::awaitable<Result<ConnectionInfoResponse, Unreadable>> create(
      std::optional<::zodazive_zu::connection::Connection> connection);
  // Kind names in the order of the connection variants (Udp, Serial, D2xx, D3xx).
  static std::string_view connection_type_name(std::size_t variant_index);
  nlohmann::ordered_json to_json() const;
};

// Body of GET /server/debug-info.
struct SystemInfo {
  system::SystemInfo system;
  std::uint64_t disk_usage = 0;
  std::string working_dir;

  // Blocking (file system, the host's kernel files and the snapshot's 200 ms
  // pause): run it on the blocking pool. The acquisitions directly inside
  // `state.root` (acquisition::util::list_acquisitions), each counted with its
  // total size, 0 when that cannot be computed (an unreadable root counts
  // nothing), and the host snapshot (system::SystemInfo::current), usage
  // measured over its pause. Never fails.
  static SystemInfo current(const state::ServerState& state);

  nlohmann::ordered_json to_json() const;
};

}  // namespace zodazive_zu::web_api::models
