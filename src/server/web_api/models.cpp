/*
 * Gives the web API's request and response models their query field tables, JSON bodies and debug
 * texts. Query models list their keys and help texts in static tables, and the member types decide
 * how each value is decoded. Body models decode through extract's JSON field tables. Some models
 * turn their text fields into typed values: hex stop words, hex packages and socket addresses.
 * Response models build ordered JSON, so keys come out in the order they are set, and `dump`
 * writes it compactly for `json_response`.
 */
#include "src/server/web_api/models.hpp"

#include <arpa/inet.h>
#include <net/if.h>

#include <array>
#include <charconv>
#include <system_error>

#include "src/acquisition/store/util.hpp"
#include "src/base/hex.hpp"
#include "src/base/utf8.hpp"
#include "src/logging/log.hpp"
#include "src/server/web_api/state.hpp"

namespace zodazive_zu::web_api::models {

using extract::query_field;
using nlohmann::ordered_json;

std::string dump(const ordered_json& value) {
  // Indent -1 gives one line with no newlines; ensure_ascii false keeps non-ASCII text as UTF-8.
  // The replace handler puts U+FFFD in place of invalid UTF-8 instead of throwing from inside a
  // handler.
  return value.dump(-1, ' ', false, ordered_json::error_handler_t::replace);
}

HttpResponse json_response(const ordered_json& value) { return json_text_response(dump(value)); }

namespace {

// Debug forms of the records that are not query models (those derive theirs
// from their field tables).
std::string dbg(std::uint64_t v) { return extract::debug_value(v); }
// Each element goes through extract::debug_value and is joined with ", " inside brackets; an empty
// vector gives "[]".
std::string dbg(const std::vector<std::string>& v) {
  std::string out = "[";
  for (std::size_t i = 0; i < v.size(); ++i) {
    if (i != 0) out += ", ";
    out += extract::debug_value(v[i]);
  }
  return out + "]";
}

// Builds "Name { a: x, b: y }" one field at a time: the first field opens the brace and each later
// one adds ", ". A record with no fields stays just "Name".
struct DebugStruct {
  std::string out;
  bool first = true;
  explicit DebugStruct(std::string_view name) : out(name) {}
  template <class T>
  DebugStruct& field(std::string_view name, const T& value) {
    out += first ? " { " : ", ";
    first = false;
    out += name;
    out += ": ";
    out += dbg(value);
    return *this;
  }
  // The closing brace is added only when a field opened one, so a struct with no fields never gets
  // a lone " }".
  std::string finish() { return first ? out : out + " }"; }
};

template <class T>
ordered_json opt_json(const std::optional<T>& v) {
  // An absent value becomes JSON null, so the key still appears in the output rather than being
  // left out.
  return v ? ordered_json(*v) : ordered_json(nullptr);
}

}  // namespace

// ---- query models --------------------------------------------------------------
//
// The field tables: query keys, documented texts and, through the member
// types, how each value is decoded and described.

namespace {

constexpr std::string_view kAcquisitionNameText = "Name of an acquisition";
constexpr std::string_view kSerialNumberText =
    "The serial number. If specified, this will close and reopen the connection.";
constexpr std::string_view kBaudRateText =
    "The baud rate. If provided, this will adjust the baud rate.";
constexpr std::string_view kRtsCtsText =
    "Whether RTS/CTS flow control is enabled. If provided, this will enable/disable\n"
    "RTS/CTS flow control.\n\n"
    "The value is an 8-bit unsigned integer (1 turns flow control on, any other value "
    "turns it off) because parameter descriptions support no booleans.";
constexpr std::string_view kTimeoutsText =
    "Timeout for I/O operations. If provided, this will adjust the timeout.";

// The five detail switches of the show queries, after the fields before them.
template <class M, std::size_t N>
auto with_show_switches(std::array<extract::QueryField<M>, N> first) {
  // The first N entries keep their order and the five switches always follow in this fixed order.
  // With N = 0, as for AcquisitionShowAllParams, the table is just the five switches.
  std::array<extract::QueryField<M>, N + 5> all{};
  std::copy(first.begin(), first.end(), all.begin());
  all[N] = query_field<&M::path>("path", "Whether to include the acquisition path");
  all[N + 1] = query_field<&M::metadata>("metadata", "Whether to include the acquisition metadata");
  all[N + 2] = query_field<&M::len>("len", "Whether to include the acquisition length");
  all[N + 3] =
      query_field<&M::chunk_count>("chunk_count", "Whether to include the acquisition chunk count");
  all[N + 4] =
      query_field<&M::total_size>("total_size", "Whether to include the acquisition total size");
  return all;
}

}  // namespace

// Each table is built once, on the first call, and reused by every later call.
QueryFields<AcquisitionName> AcquisitionName::fields() {
  static const std::array table = {
      query_field<&AcquisitionName::name>("name", kAcquisitionNameText)};
  return table;
}

QueryFields<AcquisitionShowParams> AcquisitionShowParams::fields() {
  static const auto table = with_show_switches(
      std::array{query_field<&AcquisitionShowParams::name>("name", kAcquisitionNameText)});
  return table;
}

QueryFields<AcquisitionShowAllParams> AcquisitionShowAllParams::fields() {
  static const auto table =
      with_show_switches(std::array<extract::QueryField<AcquisitionShowAllParams>, 0>{});
  return table;
}

QueryFields<OutputAcquisition> OutputAcquisition::fields() {
  static const std::array table = {query_field<&OutputAcquisition::name>(
      "name", "Name of the acquisition. Without a name there is no target acquisition.")};
  return table;
}
ordered_json OutputAcquisition::to_json() const {
  ordered_json j;
  j["name"] = opt_json(name);
  return j;
}

QueryFields<EventLocator> EventLocator::fields() {
  static const std::array table = {
      query_field<&EventLocator::acquisition>("acquisition", "Name of the acquisition."),
      query_field<&EventLocator::index>("index", "Index of the event within the acquisition.")};
  return table;
}

QueryFields<MiscDataLocator> MiscDataLocator::fields() {
  static const std::array table = {
      query_field<&MiscDataLocator::acquisition>("acquisition", "Name of the acquisition."),
      query_field<&MiscDataLocator::type>("type", "Name of the misc data type")};
  return table;
}

QueryFields<AcquisitionMoveRequest> AcquisitionMoveRequest::fields() {
  static const std::array table = {query_field<&AcquisitionMoveRequest::source_name>(
                                       "source_name", "Name of the source acquisition"),
                                   query_field<&AcquisitionMoveRequest::dest_name>(
                                       "dest_name", "Name of the destination acquisition")};
  return table;
}

QueryFields<DataFormatConfig> DataFormatConfig::fields() {
  static const std::array table = {
      query_field<&DataFormatConfig::model>("model", "Board model"),
      query_field<&DataFormatConfig::events>("events", "Hex-encoded stop word for events."),
      query_field<&DataFormatConfig::answers>("answers", "Hex-encoded stop word for answers.")};
  return table;
}
// Events are decoded before answers, so a bad events word returns its error and answers is never
// read.
std::expected<workers::PackagerConfig, HexError> DataFormatConfig::parse() const {
  auto event_word = hex_decode(events);
  if (!event_word) return std::unexpected(event_word.error());
  auto answer_word = hex_decode(answers);
  if (!answer_word) return std::unexpected(answer_word.error());
  return workers::PackagerConfig{model, std::move(*event_word), std::move(*answer_word)};
}

[[nodiscard]] std::expected<UdpEndpoint, AddrParseError> parse_socket_address(
    std::string_view text) {
  // Only 1 to 5 ASCII digits pass, with no sign or spaces. "65536" passes the length check and is
  // rejected by the range check. "080" is read as 80. Five digits keep value at most 99999, so it
  // cannot overflow.
  auto parse_port = [](std::string_view p) -> std::optional<std::uint16_t> {
    if (p.empty() || p.size() > 5) return std::nullopt;
    unsigned value = 0;
    for (char c : p) {
      if (c < '0' || c > '9') return std::nullopt;
      value = value * 10 + static_cast<unsigned>(c - '0');
    }
    if (value > 65535) return std::nullopt;
    return static_cast<std::uint16_t>(value);
  };
  // Bracketed form "[host]:port", with an optional numeric scope after '%'. For example
  // "[fe80::1%2]:8080" gives host fe80::1, scope 2 and port 8080. A named scope such as "%eth0"
  // fails from_chars and is rejected.
  if (!text.empty() && text.front() == '[') {
    auto close = text.find(']');
    // Rejects a missing ']', a text ending at the bracket such as "[::1]", and anything other than
    // ':' right after the bracket.
    if (close == std::string_view::npos || close + 1 >= text.size() || text[close + 1] != ':')
      return std::unexpected(AddrParseError{});
    // Takes the text between the brackets; the scope, if any, is cut off below before inet_pton
    // sees it.
    std::string_view host = text.substr(1, close - 1);
    std::uint32_t scope = 0;
    if (auto pct = host.find('%'); pct != std::string_view::npos) {
      std::string_view s = host.substr(pct + 1);
      auto [ptr, ec] = std::from_chars(s.data(), s.data() + s.size(), scope);
      if (s.empty() || ec != std::errc{} || ptr != s.data() + s.size())
        return std::unexpected(AddrParseError{});
      host = host.substr(0, pct);
    }
    std::array<unsigned char, 16> bytes{};
    if (inet_pton(AF_INET6, std::string(host).c_str(), bytes.data()) != 1)
      return std::unexpected(AddrParseError{});
    auto port = parse_port(text.substr(close + 2));
    if (!port) return std::unexpected(AddrParseError{});
    return UdpEndpoint(boost::asio::ip::address_v6(bytes, scope), *port);
  }
  auto colon = text.rfind(':');
  if (colon == std::string_view::npos) return std::unexpected(AddrParseError{});
  std::string host(text.substr(0, colon));
  // Only digits and dots may reach inet_pton, so host names such as "localhost" are refused here.
  // An empty host passes this check and then fails in inet_pton.
  if (host.find_first_not_of("0123456789.") != std::string::npos)
    return std::unexpected(AddrParseError{});
  std::array<unsigned char, 4> bytes{};
  if (inet_pton(AF_INET, host.c_str(), bytes.data()) != 1) return std::unexpected(AddrParseError{});
  auto port = parse_port(text.substr(colon + 1));
  if (!port) return std::unexpected(AddrParseError{});
  return UdpEndpoint(boost::asio::ip::address_v4(bytes), *port);
}

QueryFields<UdpConnectionAddress> UdpConnectionAddress::fields() {
  static const std::array table = {
      query_field<&UdpConnectionAddress::board>("board",
                                                "Socket address which the board receives data "
                                                "on.\n\nMust be formatted as `\"{HOST}:{PORT}\"`."),
      query_field<&UdpConnectionAddress::receiver>(
          "receiver",
          "Socket address which the board sends data to.\n\nMust be formatted as "
          "`\"{HOST}:{PORT}\"`.")};
  return table;
}
std::expected<std::pair<UdpEndpoint, UdpEndpoint>, AddrParseError> UdpConnectionAddress::parse()
    const {
  // Board is parsed before receiver, and the first one that fails decides the error.
  auto b = parse_socket_address(board);
  if (!b) return std::unexpected(b.error());
  auto r = parse_socket_address(receiver);
  if (!r) return std::unexpected(r.error());
  return std::pair{*b, *r};
}

QueryFields<SerialConfiguration> SerialConfiguration::fields() {
  using M = SerialConfiguration;
  static const std::array table = {
      query_field<&M::port>(
          "port", "The serial port. If specified, this will close and reopen the connection."),
      query_field<&M::baud_rate>("baud_rate", kBaudRateText),
      query_field<&M::rts_cts>("rts_cts", kRtsCtsText),
      query_field<&M::timeout_ms>("timeout_ms",
                                  "Timeout in milliseconds for I/O operations. If provided, this "
                                  "will adjust\nthe timeout.")};
  return table;
}

std::string D2xxTimeouts::debug() const {
  // Produces "<kName> { read_timeout_ms: …, write_timeout_ms: … }", with each value written by
  // extract::debug_value.
  return DebugStruct(kName)
      .field("read_timeout_ms", read_timeout_ms)
      .field("write_timeout_ms", write_timeout_ms)
      .finish();
}

QueryFields<D2xxConfiguration> D2xxConfiguration::fields() {
  using M = D2xxConfiguration;
  static const std::array table = {
      query_field<&M::serial_number>("serial_number", kSerialNumberText),
      query_field<&M::baud_rate>("baud_rate", kBaudRateText),
      query_field<&M::rts_cts>("rts_cts", kRtsCtsText),
      query_field<&M::timeouts>("timeouts", kTimeoutsText)};
  return table;
}

QueryFields<D3xxConfiguration> D3xxConfiguration::fields() {
  using M = D3xxConfiguration;
  static const std::array table = {
      query_field<&M::serial_number>("serial_number", kSerialNumberText),
      query_field<&M::timeouts>("timeouts", kTimeoutsText)};
  return table;
}

// ---- JSON bodies -----------------------------------------------------------------

std::expected<AcquisitionMetadata, extract::JsonDataError> AcquisitionMetadata::from_json(
    const extract::JsonNode& node) {
  // The field table is built once. Each call starts a fresh JsonPath, so any error it reports is
  // placed relative to this node.
  static const std::array fields = {
      extract::json_field<&AcquisitionMetadata::metadata>("metadata")};
  extract::JsonPath path;
  return extract::decode_json_struct<AcquisitionMetadata>(node, kName, fields, path);
}

std::expected<DataPackages, extract::JsonDataError> DataPackages::from_json(
    const extract::JsonNode& node) {
  static const std::array fields = {extract::json_field<&DataPackages::packages>("packages")};
  extract::JsonPath path;
  return extract::decode_json_struct<DataPackages>(node, kName, fields, path);
}

// Each raw package becomes one hex string, in the same order; to_bytes reverses this.
DataPackages DataPackages::from_raw(const std::vector<std::vector<std::uint8_t>>& raw) {
  DataPackages out;
  out.packages.reserve(raw.size());
  for (const auto& bytes : raw) out.packages.push_back(zz::base::hex_encode(bytes));
  return out;
}

// All packages must decode: the first bad hex string returns its error and discards the packages
// already decoded.
std::expected<std::vector<std::vector<std::uint8_t>>, HexError> DataPackages::to_bytes() const {
  std::vector<std::vector<std::uint8_t>> out;
  out.reserve(packages.size());
  for (const auto& text : packages) {
    auto bytes = hex_decode(text);
    if (!bytes) return std::unexpected(bytes.error());
    out.push_back(std::move(*bytes));
  }
  return out;
}

std::string DataPackages::debug() const {
  return DebugStruct(kName).field("packages", packages).finish();
}

ordered_json DataPackages::to_json() const {
  ordered_json j;
  j["packages"] = packages;
  return j;
}

// ---- responses -------------------------------------------------------------------

ordered_json AcquisitionDetails::to_json() const {
  ordered_json j;
  // Every switch key is always written, with null for a detail that was not asked for or not
  // found.
  j["path"] = opt_json(path);
  j["metadata"] = opt_json(metadata);
  j["len"] = opt_json(len);
  j["chunk_count"] = opt_json(chunk_count);
  j["total_size"] = opt_json(total_size);
  return j;
}

ordered_json AllAcquisitionDetails::to_json() const {
  // Starting from an empty object makes no acquisitions serialise as {} rather than null, which a
  // default ordered_json would give.
  ordered_json j = ordered_json::object();
  for (const auto& [name, details] : acquisitions) j[name] = details.to_json();
  return j;
}

ordered_json AcquisitionList::to_json() const {
  ordered_json j;
  j["acquisitions"] = acquisitions;
  return j;
}

ordered_json DeviceList::to_json() const {
  ordered_json j;
  // The array is set explicitly so that an empty device list serialises as [] and not null.
  j["devices"] = ordered_json::array();
  for (const auto& d : devices) j["devices"].push_back(d.to_json());
  return j;
}

std::string_view ConnectionInfoResponse::connection_type_name(std::size_t variant_index) {
  static constexpr std::array<std::string_view, 4> kNames = {"udp", "serial", "d2xx", "d3xx"};
  // Index 0 gives "udp" and 3 gives "d3xx"; an index of 4 or more gives an empty view instead of
  // reading out of range.
  return variant_index < kNames.size() ? kNames[variant_index] : std::string_view{};
}

boost::asio::awaitable<Result<ConnectionInfoResponse, ConnectionInfoResponse::Unreadable>>
ConnectionInfoResponse::create(std::optional<::zodazive_zu::connection::Connection> connection) {
  // There are three outcomes. No connection gives the disconnected response. A connection whose
  // info cannot be read gives the Unreadable error. Otherwise the response is marked connected,
  // with the connection's kind name and its info.
  if (!connection) co_return disconnected();
  auto info = co_await ::zodazive_zu::connection::ConnectionInfo::from(*connection);
  if (!info) co_return std::unexpected(Unreadable{});
  ConnectionInfoResponse response;
  response.connected = true;
  response.connection_type = std::string(connection->kind_name());
  response.connection_info = std::move(*info);
  co_return response;
}

ordered_json ConnectionInfoResponse::to_json() const {
  ordered_json j;
  j["connected"] = connected;
  j["connection_type"] = opt_json(connection_type);
  // Missing connection info serialises as null, keeping the key present as opt_json does for
  // connection_type.
  j["connection_info"] = connection_info ? connection_info->to_json() : ordered_json(nullptr);
  return j;
}

SystemInfo SystemInfo::current(const state::ServerState& state) {
  SystemInfo info;
  // Adds up the total size of every acquisition under the root. An acquisition whose size cannot
  // be read is skipped, so one unreadable acquisition lowers the sum instead of failing the whole
  // answer.
  for (const auto& acquisition : zoviveve::acquisition::util::list_acquisitions(state.root)) {
    auto size = acquisition.total_size();
    if (size) info.disk_usage += *size;
  }
  info.system = system::SystemInfo::current();
  info.working_dir = zz::base::utf8_lossy(state.root.native());
  return info;
}

ordered_json SystemInfo::to_json() const {
  ordered_json j;
  j["system"] = system.to_json();
  j["disk_usage"] = disk_usage;
  j["working_dir"] = working_dir;
  return j;
}

}  // namespace zodazive_zu::web_api::models
