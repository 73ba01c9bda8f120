/*
 * Defines the web API's request and response models. Each query model's from_query pairs query
 * keys with its members through a static field table passed to extract::decode_query. Its debug()
 * builds struct-like text through DebugStruct and the dbg overloads. Response models build
 * ordered_json objects, and dump and json_response serialize them. The hex helpers convert between
 * bytes and lowercase hex text for DataFormatConfig::parse and DataPackages, and
 * parse_socket_address turns "host:port" text into UDP endpoints for UdpConnectionAddress.
 * ConnectionInfoResponse::create and SystemInfo::current gather live connection, disk and system
 * data for their responses.
 */
#include "src/web_api/models.hpp"

#include <arpa/inet.h>
#include <net/if.h>

#include <array>
#include <charconv>
#include <system_error>

#include "acquisition/acquisition/util.hpp"
#include "logging/log.hpp"
#include "src/web_api/state.hpp"
#include "system/utf8.hpp"

namespace zodazive_zu::web_api::models {

using extract::query_field;
using nlohmann::ordered_json;

// Serializes compactly (indent -1 gives no newlines) and leaves non-ASCII text unescaped. Invalid
// UTF-8 in a string is replaced with U+FFFD instead of throwing, so one malformed byte in a field
// cannot abort a response.
std::string dump(const ordered_json& value) {
  return value.dump(-1, ' ', false, ordered_json::error_handler_t::replace);
}

// JSON responses built from ordered_json go through dump, so they all share its compact form and
// UTF-8 replacement.
HttpResponse json_response(const ordered_json& value) { return json_text_response(dump(value)); }

namespace {

// Debug forms of field values.
std::string dbg(const std::string& s) { return logging::debug_str(s); }
// Any unsigned type is widened to 64 bits before printing, so a uint8_t field prints as a number
// such as 7 rather than as a raw character.
template <std::unsigned_integral U>
std::string dbg(U v) {
  return std::to_string(static_cast<std::uint64_t>(v));
}
std::string dbg(const D2xxTimeouts& t) { return t.debug(); }
template <class T>
std::string dbg(const std::optional<T>& v) {
  // An engaged optional prints as Some(...) around the inner value's debug form; an empty one
  // prints as None.
  return v ? "Some(" + dbg(*v) + ")" : std::string("None");
}
// Elements are printed bracketed and comma-separated, each in its string debug form, e.g. [a, b]
// with each element quoted as debug_str does.
std::string dbg(const std::vector<std::string>& v) {
  std::string out = "[";
  for (std::size_t i = 0; i < v.size(); ++i) {
    if (i != 0) out += ", ";
    out += dbg(v[i]);
  }
  return out + "]";
}

// Builds text like Name { a: 1, b: None } one field at a time; first records whether the opening
// brace has been written yet.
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
  // If no field was ever added, the result is the bare name with no braces.
  std::string finish() { return first ? out : out + " }"; }
};

template <class T>
ordered_json opt_json(const std::optional<T>& v) {
  // An empty optional becomes JSON null, so its key still appears in the output object.
  return v ? ordered_json(*v) : ordered_json(nullptr);
}

}  // namespace

// ---- hexadecimal -------------------------------------------------------------

std::string HexError::message() const {
  // Odd length is reported on its own, and character and index are left at zero for it.
  if (kind == Kind::OddLength) return "Odd number of digits";
  // Quote and backslash are escaped so the offending character reads unambiguously inside the
  // quotes.
  std::string c = character == '\'' ? "\\'" : character == '\\' ? "\\\\" : std::string(1, character);
  return "Invalid character '" + c + "' at position " + std::to_string(index);
}

std::expected<std::vector<std::uint8_t>, HexError> hex_decode(std::string_view text) {
  // Length is checked before any digit, so "abc" reports odd length even though every character is
  // valid.
  if (text.size() % 2 != 0) return std::unexpected(HexError{HexError::Kind::OddLength, 0, 0});
  auto digit = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  std::vector<std::uint8_t> out;
  out.reserve(text.size() / 2);
  for (std::size_t i = 0; i < text.size(); i += 2) {
    int hi = digit(text[i]);
    // The reported index points into text at the first bad digit: "a1Zz" fails at 'Z' with index
    // 2. Empty text decodes to an empty vector.
    if (hi < 0) return std::unexpected(HexError{HexError::Kind::InvalidCharacter, text[i], i});
    int lo = digit(text[i + 1]);
    if (lo < 0) return std::unexpected(HexError{HexError::Kind::InvalidCharacter, text[i + 1], i + 1});
    // The high nibble comes first: "A7" gives 10*16+7 = 167.
    out.push_back(static_cast<std::uint8_t>(hi * 16 + lo));
  }
  return out;
}

// Output is always lowercase, two characters per byte: {0xAB, 0x01} gives "ab01", and hex_decode
// reads it back unchanged.
std::string hex_encode(std::span<const std::uint8_t> bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.resize(bytes.size() * 2);
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    out[2 * i] = kDigits[bytes[i] >> 4];
    out[2 * i + 1] = kDigits[bytes[i] & 0x0F];
  }
  return out;
}

// ---- query models --------------------------------------------------------------

std::expected<AcquisitionName, QueryResult> AcquisitionName::from_query(Query query) {
  // As a function-local static, the field table is built on the first call and reused. Each entry
  // ties a query key to the member it fills.
  static const std::array fields = {query_field<&AcquisitionName::name>("name")};
  return extract::decode_query<AcquisitionName>(query, fields);
}
std::string AcquisitionName::debug() const {
  return DebugStruct("AcquisitionName").field("name", name).finish();
}

std::expected<AcquisitionShowParams, QueryResult> AcquisitionShowParams::from_query(Query query) {
  using M = AcquisitionShowParams;
  // The key strings are what clients send, so renaming a member leaves the query syntax unchanged
  // as long as these strings stay.
  static const std::array fields = {
      query_field<&M::name>("name"),         query_field<&M::path>("path"),
      query_field<&M::metadata>("metadata"), query_field<&M::len>("len"),
      query_field<&M::chunk_count>("chunk_count"), query_field<&M::total_size>("total_size")};
  return extract::decode_query<M>(query, fields);
}
std::string AcquisitionShowParams::debug() const {
  return DebugStruct("AcquisitionShowParams")
      .field("name", name)
      .field("path", path)
      .field("metadata", metadata)
      .field("len", len)
      .field("chunk_count", chunk_count)
      .field("total_size", total_size)
      .finish();
}

// Takes the same keys as AcquisitionShowParams minus name.
std::expected<AcquisitionShowAllParams, QueryResult> AcquisitionShowAllParams::from_query(Query query) {
  using M = AcquisitionShowAllParams;
  static const std::array fields = {
      query_field<&M::path>("path"), query_field<&M::metadata>("metadata"),
      query_field<&M::len>("len"), query_field<&M::chunk_count>("chunk_count"),
      query_field<&M::total_size>("total_size")};
  return extract::decode_query<M>(query, fields);
}
std::string AcquisitionShowAllParams::debug() const {
  return DebugStruct("AcquisitionShowAllParams")
      .field("path", path)
      .field("metadata", metadata)
      .field("len", len)
      .field("chunk_count", chunk_count)
      .field("total_size", total_size)
      .finish();
}

std::expected<OutputAcquisition, QueryResult> OutputAcquisition::from_query(Query query) {
  static const std::array fields = {query_field<&OutputAcquisition::name>("name")};
  return extract::decode_query<OutputAcquisition>(query, fields);
}
std::string OutputAcquisition::debug() const {
  return DebugStruct("OutputAcquisition").field("name", name).finish();
}
ordered_json OutputAcquisition::to_json() const {
  ordered_json j;
  // The key is written even when name is absent, with value null.
  j["name"] = opt_json(name);
  return j;
}

std::expected<EventLocator, QueryResult> EventLocator::from_query(Query query) {
  static const std::array fields = {query_field<&EventLocator::acquisition>("acquisition"),
                                    query_field<&EventLocator::index>("index")};
  return extract::decode_query<EventLocator>(query, fields);
}
std::string EventLocator::debug() const {
  return DebugStruct("EventLocator").field("acquisition", acquisition).field("index", index).finish();
}

std::expected<MiscDataLocator, QueryResult> MiscDataLocator::from_query(Query query) {
  static const std::array fields = {query_field<&MiscDataLocator::acquisition>("acquisition"),
                                    query_field<&MiscDataLocator::type>("type")};
  return extract::decode_query<MiscDataLocator>(query, fields);
}
std::string MiscDataLocator::debug() const {
  return DebugStruct("MiscDataLocator").field("acquisition", acquisition).field("type", type).finish();
}

std::expected<AcquisitionMoveRequest, QueryResult> AcquisitionMoveRequest::from_query(Query query) {
  static const std::array fields = {query_field<&AcquisitionMoveRequest::source_name>("source_name"),
                                    query_field<&AcquisitionMoveRequest::dest_name>("dest_name")};
  return extract::decode_query<AcquisitionMoveRequest>(query, fields);
}
std::string AcquisitionMoveRequest::debug() const {
  return DebugStruct("AcquisitionMoveRequest")
      .field("source_name", source_name)
      .field("dest_name", dest_name)
      .finish();
}

std::expected<DataFormatConfig, QueryResult> DataFormatConfig::from_query(Query query) {
  static const std::array fields = {query_field<&DataFormatConfig::model>("model"),
                                    query_field<&DataFormatConfig::events>("events"),
                                    query_field<&DataFormatConfig::answers>("answers")};
  return extract::decode_query<DataFormatConfig>(query, fields);
}
std::string DataFormatConfig::debug() const {
  return DebugStruct("DataFormatConfig")
      .field("model", model)
      .field("events", events)
      .field("answers", answers)
      .finish();
}
// events is decoded before answers, so when both are invalid only the events error is returned.
// model is passed through unchanged.
std::expected<workers::PackagerConfig, HexError> DataFormatConfig::parse() const {
  auto event_word = hex_decode(events);
  if (!event_word) return std::unexpected(event_word.error());
  auto answer_word = hex_decode(answers);
  if (!answer_word) return std::unexpected(answer_word.error());
  return workers::PackagerConfig{model, std::move(*event_word), std::move(*answer_word)};
}

// Accepts "a.b.c.d:port" or "[ipv6]:port" with an optional numeric scope "%n". Every failure maps
// to the same AddrParseError, with no detail about which part was wrong.
std::expected<UdpEndpoint, AddrParseError> parse_socket_address(std::string_view text) {
  auto parse_port = [](std::string_view p) -> std::optional<std::uint16_t> {
    // At most five digits are allowed, checked before accumulating, so the value cannot overflow.
    // "65535" passes, "65536" fails the range check and "123456" fails on length; signs and spaces
    // are rejected.
    if (p.empty() || p.size() > 5) return std::nullopt;
    unsigned value = 0;
    for (char c : p) {
      if (c < '0' || c > '9') return std::nullopt;
      value = value * 10 + static_cast<unsigned>(c - '0');
    }
    if (value > 65535) return std::nullopt;
    return static_cast<std::uint16_t>(value);
  };
  if (!text.empty() && text.front() == '[') {
    auto close = text.find(']');
    // close+1 < size keeps the index of the ':' in range; "[::1]" and "[::1]x80" are rejected
    // here.
    if (close == std::string_view::npos || close + 1 >= text.size() || text[close + 1] != ':')
      return std::unexpected(AddrParseError{});
    std::string_view host = text.substr(1, close - 1);
    std::uint32_t scope = 0;
    // Only a numeric scope is accepted: "[fe80::1%3]:9000" gives scope 3, while an interface name
    // such as "%eth0" fails from_chars.
    if (auto pct = host.find('%'); pct != std::string_view::npos) {
      std::string_view s = host.substr(pct + 1);
      auto [ptr, ec] = std::from_chars(s.data(), s.data() + s.size(), scope);
      // An empty scope ("%" at the end) and trailing non-digits are rejected; from_chars also
      // reports values too large for uint32 as an error.
      if (s.empty() || ec != std::errc{} || ptr != s.data() + s.size())
        return std::unexpected(AddrParseError{});
      host = host.substr(0, pct);
    }
    std::array<unsigned char, 16> bytes{};
    if (inet_pton(AF_INET6, std::string(host).c_str(), bytes.data()) != 1)
      return std::unexpected(AddrParseError{});
    // An empty port after the colon, as in "[::1]:", is rejected by parse_port.
    auto port = parse_port(text.substr(close + 2));
    if (!port) return std::unexpected(AddrParseError{});
    return UdpEndpoint(boost::asio::ip::address_v6(bytes, scope), *port);
  }
  // The last colon splits host from port, so any earlier colon stays in the host and is refused by
  // the check below.
  auto colon = text.rfind(':');
  if (colon == std::string_view::npos) return std::unexpected(AddrParseError{});
  std::string host(text.substr(0, colon));
  // Only digits and dots pass, so host names and an unbracketed IPv6 like "::1:80" (host "::1")
  // are refused before inet_pton is called.
  if (host.find_first_not_of("0123456789.") != std::string::npos)
    return std::unexpected(AddrParseError{});
  std::array<unsigned char, 4> bytes{};
  if (inet_pton(AF_INET, host.c_str(), bytes.data()) != 1) return std::unexpected(AddrParseError{});
  auto port = parse_port(text.substr(colon + 1));
  if (!port) return std::unexpected(AddrParseError{});
  return UdpEndpoint(boost::asio::ip::address_v4(bytes), *port);
}

std::expected<UdpConnectionAddress, QueryResult> UdpConnectionAddress::from_query(Query query) {
  static const std::array fields = {query_field<&UdpConnectionAddress::board>("board"),
                                    query_field<&UdpConnectionAddress::receiver>("receiver")};
  return extract::decode_query<UdpConnectionAddress>(query, fields);
}
std::string UdpConnectionAddress::debug() const {
  return DebugStruct("UdpConnectionAddress").field("board", board).field("receiver", receiver).finish();
}
std::expected<std::pair<UdpEndpoint, UdpEndpoint>, AddrParseError> UdpConnectionAddress::parse() const {
  // board is parsed first, so when both are invalid only board's error comes back.
  auto b = parse_socket_address(board);
  if (!b) return std::unexpected(b.error());
  auto r = parse_socket_address(receiver);
  if (!r) return std::unexpected(r.error());
  return std::pair{*b, *r};
}

std::expected<SerialConfiguration, QueryResult> SerialConfiguration::from_query(Query query) {
  using M = SerialConfiguration;
  static const std::array fields = {
      query_field<&M::port>("port"), query_field<&M::baud_rate>("baud_rate"),
      query_field<&M::rts_cts>("rts_cts"), query_field<&M::timeout_ms>("timeout_ms")};
  return extract::decode_query<M>(query, fields);
}
std::string SerialConfiguration::debug() const {
  return DebugStruct("SerialConfiguration")
      .field("port", port)
      .field("baud_rate", baud_rate)
      .field("rts_cts", rts_cts)
      .field("timeout_ms", timeout_ms)
      .finish();
}

std::string D2xxTimeouts::debug() const {
  return DebugStruct("D2xxTimeouts")
      .field("read_timeout_ms", read_timeout_ms)
      .field("write_timeout_ms", write_timeout_ms)
      .finish();
}

std::expected<D2xxConfiguration, QueryResult> D2xxConfiguration::from_query(Query query) {
  using M = D2xxConfiguration;
  static const std::array fields = {
      query_field<&M::serial_number>("serial_number"), query_field<&M::baud_rate>("baud_rate"),
      query_field<&M::rts_cts>("rts_cts"), query_field<&M::timeouts>("timeouts")};
  return extract::decode_query<M>(query, fields);
}
std::string D2xxConfiguration::debug() const {
  return DebugStruct("D2xxConfiguration")
      .field("serial_number", serial_number)
      .field("baud_rate", baud_rate)
      .field("rts_cts", rts_cts)
      .field("timeouts", timeouts)
      .finish();
}

std::expected<D3xxConfiguration, QueryResult> D3xxConfiguration::from_query(Query query) {
  using M = D3xxConfiguration;
  static const std::array fields = {query_field<&M::serial_number>("serial_number"),
                                    query_field<&M::timeouts>("timeouts")};
  return extract::decode_query<M>(query, fields);
}
std::string D3xxConfiguration::debug() const {
  return DebugStruct("D3xxConfiguration")
      .field("serial_number", serial_number)
      .field("timeouts", timeouts)
      .finish();
}

// ---- JSON bodies -----------------------------------------------------------------

std::expected<AcquisitionMetadata, extract::JsonDataError> AcquisitionMetadata::from_json(
    const extract::JsonNode& node) {
  static const std::array fields = {extract::json_field<&AcquisitionMetadata::metadata>("metadata")};
  extract::JsonPath path;
  return extract::decode_json_struct<AcquisitionMetadata>(node, "AcquisitionMetadata", fields, path);
}

std::expected<DataPackages, extract::JsonDataError> DataPackages::from_json(const extract::JsonNode& node) {
  static const std::array fields = {extract::json_field<&DataPackages::packages>("packages")};
  extract::JsonPath path;
  return extract::decode_json_struct<DataPackages>(node, "DataPackages", fields, path);
}

// Each raw package becomes one lowercase hex string, keeping order and count.
DataPackages DataPackages::from_raw(const std::vector<std::vector<std::uint8_t>>& raw) {
  DataPackages out;
  out.packages.reserve(raw.size());
  for (const auto& bytes : raw) out.packages.push_back(hex_encode(bytes));
  return out;
}

// Stops at the first package that is not valid hex and returns its error. The error's index is a
// position inside that package's string, not in the whole list.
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
  return DebugStruct("DataPackages").field("packages", packages).finish();
}

ordered_json DataPackages::to_json() const {
  ordered_json j;
  j["packages"] = packages;
  return j;
}

// ---- responses -------------------------------------------------------------------

ordered_json AcquisitionDetails::to_json() const {
  // All five keys are always present, with null wherever the value is unknown.
  ordered_json j;
  j["path"] = opt_json(path);
  j["metadata"] = opt_json(metadata);
  j["len"] = opt_json(len);
  j["chunk_count"] = opt_json(chunk_count);
  j["total_size"] = opt_json(total_size);
  return j;
}

ordered_json AllAcquisitionDetails::to_json() const {
  // Starting from object() makes an empty map serialize as {}; a default ordered_json would stay
  // null.
  ordered_json j = ordered_json::object();
  // Keys are acquisition names, written in the map's iteration order.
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
  // Set to an empty array first, so a list with no devices gives [] instead of null.
  j["devices"] = ordered_json::array();
  for (const auto& d : devices) j["devices"].push_back(d.to_json());
  return j;
}

// Maps a variant index to its name: 0 udp, 1 serial, 2 d2xx, 3 d3xx. Any other index gives an
// empty view.
std::string_view ConnectionInfoResponse::connection_type_name(std::size_t variant_index) {
  static constexpr std::array<std::string_view, 4> kNames = {"udp", "serial", "d2xx", "d3xx"};
  return variant_index < kNames.size() ? kNames[variant_index] : std::string_view{};
}

boost::asio::awaitable<std::expected<ConnectionInfoResponse, ConnectionInfoResponse::Unreadable>>
ConnectionInfoResponse::create(std::optional<::zodazive_zu::connection::Connection> connection) {
  // No connection is not an error: it yields the disconnected response.
  if (!connection) co_return disconnected();
  auto info = co_await ::zodazive_zu::connection::ConnectionInfo::from(*connection);
  // A connection whose info cannot be read is reported as Unreadable, which is distinct from being
  // disconnected.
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
  // Absent info serializes as null, so the key is kept.
  j["connection_info"] = connection_info ? connection_info->to_json() : ordered_json(nullptr);
  return j;
}

// Adds acquisition_size for each direct entry of root, without recursing, for files and
// directories alike. An error opening root leaves 0, and an error partway through stops the loop
// and returns the sum so far without reporting the error.
std::uint64_t SystemInfo::sum_acquisition_sizes(const std::filesystem::path& root,
                                     const AcquisitionSize& acquisition_size) {
  std::uint64_t total = 0;
  std::error_code ec;
  for (std::filesystem::directory_iterator it(root, ec), end; !ec && it != end; it.increment(ec))
    total += acquisition_size(it->path());
  return total;
}

SystemInfo SystemInfo::current(const std::filesystem::path& root, const AcquisitionSize& acquisition_size,
                               system::UsageTracker& usage) {
  SystemInfo info;
  info.disk_usage = sum_acquisition_sizes(root, acquisition_size);
  info.system = system::SystemInfo::current(usage);
  // Bytes that are not valid UTF-8 in the path are replaced rather than failing, so the text can
  // always be placed in JSON.
  info.working_dir = system::utf8_lossy(root.native());
  return info;
}

SystemInfo SystemInfo::current(const state::ServerState& state) {
  SystemInfo info;
  // This overload sizes acquisitions through the acquisition listing rather than a callback; one
  // whose total_size is empty adds nothing.
  for (const auto& acquisition : zoviveve::acquisition::util::list_acquisitions(state.root)) {
    auto size = acquisition.total_size();
    if (size) info.disk_usage += *size;
  }
  // Usage is measured against the tracker shared by every copy of the state.
  info.system = system::SystemInfo::current(*state.usage);
  info.working_dir = system::utf8_lossy(state.root.native());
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
