/*
 * Checks the web API models: hex text to and from byte packages, parsing of data-format settings
 * and numeric socket addresses, compact JSON bodies written in declared key order, debug strings,
 * and the system information a ServerState reports for an acquisition root. Several tests are
 * tables of cases checked in a loop under SCOPED_TRACE, so a failure names its case. The DebugInfo
 * tests build real acquisitions in a temporary directory and compare the reported disk usage with
 * the sum of their own sizes, while ignoring other files under the root.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include <boost/asio/thread_pool.hpp>

#include "src/acquisition/store/acquisition.hpp"
#include "src/server/web_api/models.hpp"
#include "src/server/web_api/state.hpp"
#include "tests/server/web_api/metadata_text.hpp"

namespace zodazive_zu::web_api::models {
namespace {

using Bytes = std::vector<std::uint8_t>;

// Each byte becomes two lower-case digits: {0xAD, 0x01, 0xFF} gives "ad01ff", and an empty package
// stays "".
TEST(Hex, FromRawWritesLowerCaseDigits) {
  auto p = DataPackages::from_raw({Bytes{0xAD, 0x01, 0xFF}, Bytes{}, Bytes{0x0A}});
  EXPECT_EQ(p.packages, (std::vector<std::string>{"ad01ff", "", "0a"}));
  EXPECT_EQ(dump(p.to_json()), R"({"packages":["ad01ff","","0a"]})");
}

TEST(Hex, ToBytesAcceptsBothCasesAndFailsOnBadText) {
  struct Case {
    std::vector<std::string> texts;
    std::expected<std::vector<Bytes>, HexError> result;
    std::string message;
  };
  // Upper and lower case decode alike. "abc" has three digits, so OddLength. InvalidCharacter
  // carries the bad character and its index, as 1 for the 'g' of "0g".
  const Case cases[] = {
      {{"AD01ff", ""}, std::vector<Bytes>{Bytes{0xAD, 0x01, 0xFF}, Bytes{}}, ""},
      {{"00", "abc"},
       std::unexpected(HexError{HexError::Kind::OddLength, 0, 0}),
       "Odd number of digits"},
      {{"zz"},
       std::unexpected(HexError{HexError::Kind::InvalidCharacter, 'z', 0}),
       "Invalid character 'z' at position 0"},
      {{"0g"},
       std::unexpected(HexError{HexError::Kind::InvalidCharacter, 'g', 1}),
       "Invalid character 'g' at position 1"},
  };
  for (const auto& c : cases) {
    // The last text is the one a case is about.
    SCOPED_TRACE(c.texts.back());
    auto r = DataPackages{c.texts}.to_bytes();
    EXPECT_EQ(r, c.result);
    if (!r) {
      EXPECT_EQ(r.error().message(), c.message);
    }
  }
}

TEST(DataFormat, ParseGivesThePackagerConfig) {
  // An empty events text gives an empty stop word; "0a" decodes to {10}.
  auto ok = DataFormatConfig{"vantorv3", "", "0a"}.parse();
  ASSERT_TRUE(ok);
  EXPECT_EQ(*ok, (workers::PackagerConfig{"vantorv3", {}, {0x0A}}));
  EXPECT_EQ(ok->debug(),
            R"(PackagerConfig { model: "vantorv3", event_stop_word: [], answer_stop_word: [10] })");

  // "FACE" decodes, so the error here comes from the one-digit answers text "x".
  auto both = DataFormatConfig{"m", "FACE", "x"}.parse();
  ASSERT_FALSE(both);
  EXPECT_EQ(both.error().message(), "Odd number of digits");  // `answers` decoded after `events`
  // Both texts are bad, but the events error is the one reported.
  auto events_first = DataFormatConfig{"m", "zz", "x"}.parse();
  ASSERT_FALSE(events_first);
  EXPECT_EQ(events_first.error().message(), "Invalid character 'z' at position 0");

  // Stop words print as decimal bytes: 0xFA is 250, 0xCE is 206.
  EXPECT_EQ((workers::PackagerConfig{"m", {0xFA, 0xCE}, {}}).debug(),
            R"(PackagerConfig { model: "m", event_stop_word: [250, 206], answer_stop_word: [] })");
}

TEST(SocketAddresses, NumericFormsOnly) {
  struct Case {
    std::string text;
    std::string parsed;  // empty: refused
  };
  // Only a numeric IPv4 or bracketed IPv6 address with a port from 0 to 65535 is accepted, and an
  // IPv6 scope must be numeric. Host names, a missing or signed port, unbracketed IPv6, three-part
  // or zero-padded IPv4, and leading spaces are all refused.
  const Case cases[] = {
      {"192.168.1.10:500", "192.168.1.10:500"},
      {"[::1]:501", "[::1]:501"},
      {"[fe80::1%2]:7", "[fe80::1]:7"},
      {"0.0.0.0:0", "0.0.0.0:0"},
      {"1.2.3.4:65535", "1.2.3.4:65535"},
      {"localhost:500", ""},
      {"1.2.3.4:65536", ""},
      {"1.2.3.4", ""},
      {"1.2.3.4:", ""},
      {"1.2.3.4:+5", ""},
      {"::1:5", ""},
      {"[::1]", ""},
      {"[::1]:", ""},
      {"[fe80::1%eth0]:7", ""},
      {"1.2.3:4", ""},
      {"01.2.3.4:5", ""},
      {" 1.2.3.4:5", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto r = parse_socket_address(c.text);
    // An empty expected text marks a refusal; every refusal carries the same message.
    if (c.parsed.empty()) {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().message(), "invalid socket address syntax");
    } else {
      ASSERT_TRUE(r);
      std::ostringstream s;
      auto address = r->address();
      // Rebuilding from the address bytes drops the scope id, so "[fe80::1%2]:7" prints as
      // "[fe80::1]:7"; the scope is checked on its own later.
      if (address.is_v6())
        address = boost::asio::ip::address_v6(address.to_v6().to_bytes());  // scope aside
      // Streaming a udp endpoint writes IPv6 in brackets, matching the input form.
      s << boost::asio::ip::udp::endpoint(address, r->port());
      EXPECT_EQ(s.str(), c.parsed);
    }
  }
}

TEST(SocketAddresses, UdpConnectionAddressParsesBoardThenReceiver) {
  // The first address is the board's, the second the receiver's.
  auto ok = UdpConnectionAddress{"192.168.1.10:500", "[::1]:501"}.parse();
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->first.port(), 500);
  EXPECT_TRUE(ok->second.address().is_v6());
  auto scoped = parse_socket_address("[fe80::1%2]:7");
  ASSERT_TRUE(scoped);
  EXPECT_EQ(scoped->address().to_v6().scope_id(), 2u);
  // A bad address on either side fails the whole pair.
  EXPECT_FALSE((UdpConnectionAddress{"localhost:500", "1.2.3.4:5"}.parse()));
  EXPECT_FALSE((UdpConnectionAddress{"1.2.3.4:5", "localhost:500"}.parse()));
}

TEST(Responses, BodiesAreCompactOrderedAndWriteNull) {
  struct Case {
    std::string name;
    nlohmann::ordered_json json;
    std::string body;
  };
  // Only len is set, so every other field is written as null.
  AcquisitionDetails only_len;
  only_len.len = 12;
  // Fields in order path, metadata, len, chunk_count, total_size; the quotes in the path must come
  // out escaped.
  AcquisitionDetails full{"/data/run \"1\"", "params: {}\n", 3, 1, 4096};
  const Case cases[] = {
      {"output null", OutputAcquisition{}.to_json(), R"({"name":null})"},
      {"output named", OutputAcquisition{"run1"}.to_json(), R"({"name":"run1"})"},
      {"details with len only", only_len.to_json(),
       R"({"path":null,"metadata":null,"len":12,"chunk_count":null,"total_size":null})"},
      {"details full", full.to_json(),
       R"({"path":"/data/run \"1\"","metadata":"params: {}\n","len":3,"chunk_count":1,"total_size":4096})"},
      {"all details keep list order",
       AllAcquisitionDetails{{{"b", only_len}, {"a", AcquisitionDetails{}}}}.to_json(),
       R"({"b":{"path":null,"metadata":null,"len":12,"chunk_count":null,"total_size":null},)"
       R"("a":{"path":null,"metadata":null,"len":null,"chunk_count":null,"total_size":null}})"},
      {"no acquisitions", AllAcquisitionDetails{}.to_json(), "{}"},
      {"list", AcquisitionList{{"z", "a"}}.to_json(), R"({"acquisitions":["z","a"]})"},
      {"empty list", AcquisitionList{}.to_json(), R"({"acquisitions":[]})"},
      {"packages", DataPackages{}.to_json(), R"({"packages":[]})"},
      {"not connected", ConnectionInfoResponse::disconnected().to_json(),
       R"({"connected":false,"connection_type":null,"connection_info":null})"},
      {"connected over udp",
       ConnectionInfoResponse{
           true, std::string(ConnectionInfoResponse::connection_type_name(0)),
           zodazive_zu::connection::ConnectionInfo{
               zodazive_zu::connection::UdpConnectionInfo{"::1", 5, "127.0.0.1", 6}}}
           .to_json(),
       R"({"connected":true,"connection_type":"udp","connection_info":)"
       R"({"board_ip":"::1","board_port":5,"receiver_ip":"127.0.0.1","receiver_port":6}})"},
      {"connected over serial",
       ConnectionInfoResponse{
           true, "serial",
           zodazive_zu::connection::ConnectionInfo{
               zodazive_zu::connection::SerialConnectionInfo{"/dev/pts/3", 9600, true}}}
           .to_json(),
       R"({"connected":true,"connection_type":"serial","connection_info":)"
       R"({"port":"/dev/pts/3","baud_rate":9600,"rts_cts":true}})"},
      {"no devices", DeviceList{}.to_json(), R"({"devices":[]})"},
      {"devices",
       DeviceList{{zodazive_zu::connection::DeviceListEntry{
                       zodazive_zu::connection::SerialDeviceEntry{"/dev/ttyS0"}},
                   zodazive_zu::connection::DeviceListEntry{
                       zodazive_zu::connection::D2xxDeviceEntry{"FT1", std::nullopt, 0, "Board"}}}}
           .to_json(),
       R"({"devices":[{"Serial":{"port":"/dev/ttyS0"}},)"
       R"({"D2xx":{"serial_number":"FT1","com_port":null,"index":0,"description":"Board"}}]})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(dump(c.json), c.body);
  }
  // json_response sets status 200 and the JSON content type.
  HttpResponse r = json_response(AcquisitionList{}.to_json());
  EXPECT_EQ(r.status, 200u);
  EXPECT_EQ(r.content_type, "application/json");
  EXPECT_EQ(json_null_response().body, "null");
}

TEST(Responses, InvalidUtf8IsReplacedNotThrown) {
  // The 0xFF byte is not valid UTF-8, so dump writes the replacement character U+FFFD, encoded EF
  // BF BD, instead of throwing.
  EXPECT_EQ(dump(OutputAcquisition{"a\xFF"}.to_json()), "{\"name\":\"a\xEF\xBF\xBD\"}");
}

TEST(DebugForms, TypeNameAndFieldsInBraces) {
  struct Case {
    std::string text;
    std::string expected;
  };
  // Optional fields print as Some(x) or None, strings are quoted with their quotes escaped, and
  // nested types use the same braces form.
  const Case cases[] = {
      {AcquisitionName{"run \"1\""}.debug(), R"(AcquisitionName { name: "run \"1\"" })"},
      {DataFormatConfig{"m", "fa", "0a"}.debug(),
       R"(DataFormatConfig { model: "m", events: "fa", answers: "0a" })"},
      {UdpConnectionAddress{"1.2.3.4:5", "6.7.8.9:10"}.debug(),
       R"(UdpConnectionAddress { board: "1.2.3.4:5", receiver: "6.7.8.9:10" })"},
      {SerialConfiguration{"/dev/ttyUSB0", 115200, std::nullopt, 5}.debug(),
       R"(SerialConfiguration { port: Some("/dev/ttyUSB0"), baud_rate: Some(115200), rts_cts: None, timeout_ms: Some(5) })"},
      {D2xxConfiguration{std::nullopt, std::nullopt, 1, D2xxTimeouts{5, 6}}.debug(),
       "D2xxConfiguration { serial_number: None, baud_rate: None, rts_cts: Some(1), timeouts: "
       "Some(D2xxTimeouts { read_timeout_ms: 5, write_timeout_ms: 6 }) }"},
      {D3xxConfiguration{}.debug(), "D3xxConfiguration { serial_number: None, timeouts: None }"},
      {OutputAcquisition{}.debug(), "OutputAcquisition { name: None }"},
      {AcquisitionShowParams{"a", std::nullopt, 0, 1, std::nullopt, std::nullopt}.debug(),
       R"(AcquisitionShowParams { name: "a", path: None, metadata: Some(0), len: Some(1), chunk_count: None, total_size: None })"},
      {AcquisitionShowAllParams{}.debug(),
       "AcquisitionShowAllParams { path: None, metadata: None, len: None, chunk_count: None, "
       "total_size: None }"},
      {DataPackages{{"ad", "01"}}.debug(), R"(DataPackages { packages: ["ad", "01"] })"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.expected);
    EXPECT_EQ(c.text, c.expected);
  }
}

// A directory named by process id and a per-instance counter, so concurrent test processes and
// several directories in one test do not collide; it is removed with everything in it on
// destruction.
class TempDir {
 public:
  TempDir() {
    path_ = std::filesystem::temp_directory_path() /
            ("zz_models_" + std::to_string(::getpid()) + "_" + std::to_string(counter_++));
    std::filesystem::create_directories(path_);
  }
  ~TempDir() { std::filesystem::remove_all(path_); }
  const std::filesystem::path& path() const { return path_; }

 private:
  // static inline, so every instance shares one counter.
  static inline int counter_ = 0;
  std::filesystem::path path_;
};

// The debug information of a server whose workers never run: only the root
// and the usage tracker are read.
SystemInfo current_for(const std::filesystem::path& root) {
  // The pool only supplies an executor; its thread is joined when current_for returns.
  boost::asio::thread_pool pool(1);
  auto state =
      state::ServerState::create(root, zodazive_zu::runtime::BlockingExecutor(pool.get_executor()));
  return SystemInfo::current(state);
}

TEST(DebugInfo, DiskUsageSumsTheAcquisitionsOfTheRoot) {
  TempDir root;
  auto metadata = zoviveve::Metadata::try_from(kPelicv3Metadata);
  ASSERT_TRUE(metadata);
  std::uint64_t expected = 0;
  for (const char* name : {"run1", "run2"}) {
    auto acq = zoviveve::acquisition::Acquisition::create(root.path() / name, *metadata);
    ASSERT_TRUE(acq);
    // Even a fresh acquisition occupies some bytes, so a sum of zero would not pass unnoticed.
    auto size = acq->total_size();
    ASSERT_TRUE(size);
    EXPECT_GT(*size, 0u);
    expected += *size;
  }
  // A directory that is no acquisition and a loose file add bytes that must not be counted: the
  // expected usage is only the two runs' sizes, not the 5000-byte file.
  std::filesystem::create_directory(root.path() / "not an acquisition");
  std::ofstream(root.path() / "not an acquisition" / "big.bin") << std::string(5000, 'x');
  std::ofstream(root.path() / "file.txt") << "x";
  EXPECT_EQ(current_for(root.path()).disk_usage, expected);
}

TEST(DebugInfo, CurrentFillsEveryPartAndWritesKeysInOrder) {
  // A root that does not exist, with a name that is not valid UTF-8.
  TempDir parent;
  // This root is never created, so disk_usage is 0, and the 0xFF byte in its name must not break
  // reading the working directory.
  std::filesystem::path root = parent.path() / "runs\xFF";
  auto info = current_for(root);
  EXPECT_EQ(info.disk_usage, 0u);
  // The invalid byte appears as U+FFFD in the reported path.
  EXPECT_EQ(info.working_dir, parent.path().string() + "/runs\xEF\xBF\xBD");
  EXPECT_FALSE(info.system.cpus.empty());
  std::string body = dump(info.to_json());
  // Keys come in declared order: system first, then disk_usage, then working_dir.
  EXPECT_TRUE(body.starts_with(R"({"system":{"name":)")) << body.substr(0, 60);
  // The system object closes right before disk_usage, so the tail from its last "}," holds the
  // remaining two keys.
  auto tail = body.substr(body.rfind("},\"disk_usage\""));
  EXPECT_EQ(tail,
            "},\"disk_usage\":0,\"working_dir\":" + nlohmann::json(info.working_dir).dump() + "}");
}

}  // namespace
}  // namespace zodazive_zu::web_api::models
