/*
 * Reads and writes the YAML text of an acquisition's metadata: a params mapping with four required
 * fields plus any further keys, and a registers mapping kept as a node. Reading runs in two
 * passes. load_checked first streams the text through StructureChecker, which rejects duplicate
 * keys, aliases into unfinished nodes and oversized alias expansion. Only then does yaml-cpp build
 * the node tree that try_from walks. Writing emits params, then registers, through emit_node,
 * which quotes again the scalars that were quoted when read, so a round trip keeps their types.
 */
#include "src/acquisition/store/metadata.hpp"

#include <array>
#include <charconv>
#include <cstdio>
#include <sstream>
#include <stdexcept>
#include <unordered_map>
#include <unordered_set>

#include <yaml-cpp/eventhandler.h>
#include <yaml-cpp/parser.h>

namespace zoviveve {
namespace {

// ---------------------------------------------------------------------------
// Structural checks on the event stream, before the node tree is built.
//
// yaml-cpp keeps both entries of a duplicated key and would build a cyclic
// node graph for an alias inside its own anchor, so the document is first
// walked as events: every mapping's keys must be distinct, an alias must name
// a finished node, and the document expanded through its aliases must stay
// small (a few kilobytes of text must not become gigabytes of nodes).
// ---------------------------------------------------------------------------

constexpr std::uint64_t kMaxExpandedNodes = 1'000'000;

// Thrown from the event callbacks to abort the parse; load_checked turns its message into the
// error text.
struct StructureError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

std::string at(const YAML::Mark& mark) {
  return "line " + std::to_string(mark.line + 1) + ", column " + std::to_string(mark.column + 1);
}

// One FNV-1a pass: each byte is xored in, then the hash is multiplied by the prime. h carries the
// state, so several strings can be chained into one hash.
std::uint64_t fnv1a(std::uint64_t h, std::string_view bytes) {
  for (unsigned char c : bytes) {
    h ^= c;
    h *= 0x100000001b3ULL;
  }
  return h;
}

// These are the plain scalars that count as null. The empty string is among them, which
// reads_as_non_string relies on before it indexes s[0].
bool is_yaml_null(std::string_view s) {
  return s.empty() || s == "~" || s == "null" || s == "Null" || s == "NULL";
}

// On a match, sets value and returns true; otherwise value is left as it was.
bool is_yaml_bool(std::string_view s, bool& value) {
  static constexpr std::array<std::string_view, 3> t{"true", "True", "TRUE"};
  static constexpr std::array<std::string_view, 3> f{"false", "False", "FALSE"};
  for (auto x : t)
    if (s == x) return value = true, true;
  for (auto x : f)
    if (s == x) return value = false, true;
  return false;
}

// The identity of a key for duplicate detection: plain scalars resolve to
// their type (so `1` and `01` are the same key, `1` and '1' are not); quoted
// scalars are strings; collections are identified by a hash of their content.
std::string scalar_identity(const std::string& tag, const std::string& value) {
  // Tag "?" marks a plain scalar. from_chars must consume the whole text, so "12ab", a leading
  // sign or an overflowing number stay strings, and only unsigned decimals become int.
  if (tag == "?") {
    if (is_yaml_null(value)) return "null";
    bool b = false;
    if (is_yaml_bool(value, b)) return b ? "bool:true" : "bool:false";
    std::uint64_t u = 0;
    auto [p, ec] = std::from_chars(value.data(), value.data() + value.size(), u);
    if (ec == std::errc() && p == value.data() + value.size()) return "int:" + std::to_string(u);
    return "str:" + value;
  }
  if (tag == "!") return "str:" + value;
  // Any other tag stays in the identity, so !!str 1 and a plain 1 are different keys.
  return "tag:" + tag + ":" + value;
}

// Each finished node reports an identity and a size to the frame of its parent. Collections hash
// their children's identities, so two equal mappings used as keys collide as duplicates.
class StructureChecker : public YAML::EventHandler {
 public:
  void OnDocumentStart(const YAML::Mark&) override {}
  void OnDocumentEnd() override {}

  void OnNull(const YAML::Mark& mark, YAML::anchor_t anchor) override {
    finish(mark, anchor, "null", 1);
  }
  // An anchor is recorded only when its node finishes, so an alias inside its own anchored
  // collection finds nothing and is refused. A valid alias contributes the anchored node's full
  // size, which is how expansion is counted.
  void OnAlias(const YAML::Mark& mark, YAML::anchor_t anchor) override {
    auto it = anchors_.find(anchor);
    if (it == anchors_.end()) throw StructureError("alias to an unfinished node at " + at(mark));
    finish(mark, 0, it->second.identity, it->second.size);
  }
  void OnScalar(const YAML::Mark& mark, const std::string& tag, YAML::anchor_t anchor,
                const std::string& value) override {
    finish(mark, anchor, scalar_identity(tag, value), 1);
  }
  void OnSequenceStart(const YAML::Mark& mark, const std::string& tag, YAML::anchor_t anchor,
                       YAML::EmitterStyle::value) override {
    open(mark, tag, anchor, false);
  }
  void OnSequenceEnd() override { close(); }
  void OnMapStart(const YAML::Mark& mark, const std::string& tag, YAML::anchor_t anchor,
                  YAML::EmitterStyle::value) override {
    open(mark, tag, anchor, true);
  }
  void OnMapEnd() override { close(); }

 private:
  // size starts at 1 for the collection itself and gains each child's size. expecting_key flips on
  // every child of a map, so the keys are the children in even positions.
  struct Frame {
    bool is_map = false;
    YAML::anchor_t anchor = 0;
    YAML::Mark mark;
    std::uint64_t hash = 0;
    std::uint64_t size = 1;
    bool expecting_key = true;
    std::unordered_set<std::string> keys;
  };
  struct Done {
    std::string identity;
    std::uint64_t size;
  };

  void open(const YAML::Mark& mark, const std::string& tag, YAML::anchor_t anchor, bool is_map) {
    // The hash starts from the kind and the tag, so [] and {}, or empty collections with different
    // tags, get different identities.
    std::uint64_t h = fnv1a(0xcbf29ce484222325ULL, is_map ? "map:" : "seq:");
    h = fnv1a(h, tag);
    Frame f;
    f.is_map = is_map;
    f.anchor = anchor;
    f.mark = mark;
    f.hash = h;
    stack_.push_back(std::move(f));
  }

  void close() {
    Frame f = std::move(stack_.back());
    stack_.pop_back();
    char buf[32];
    // The identity is "map#" or "seq#" followed by 16 hex digits of the hash; collections with the
    // same tag and the same children in the same order share it.
    std::snprintf(buf, sizeof buf, "%016llx", static_cast<unsigned long long>(f.hash));
    finish(f.mark, f.anchor, std::string(f.is_map ? "map#" : "seq#") + buf, f.size);
  }

  void finish(const YAML::Mark& mark, YAML::anchor_t anchor, std::string identity,
              std::uint64_t size) {
    // Recorded before the parent is looked at, so a top-level anchored node is also available to
    // later aliases.
    if (anchor != 0) anchors_[anchor] = Done{identity, size};
    if (stack_.empty()) {
      total_ += size;
      check_size();
      return;
    }
    Frame& parent = stack_.back();
    parent.size += size;
    // total_ gains every finished node's size, so each alias of a collection adds that
    // collection's whole size again; aliases of aliases that double each level pass
    // kMaxExpandedNodes quickly.
    total_ += size;
    check_size();
    if (parent.is_map) {
      // Only key positions are checked, so a value equal to a key is no duplicate.
      if (parent.expecting_key && !parent.keys.insert(identity).second)
        throw StructureError("duplicate key at " + at(mark));
      parent.expecting_key = !parent.expecting_key;
    }
    parent.hash = fnv1a(parent.hash, identity);
    // A NUL separates children, so children "ab","c" hash differently from "a","bc".
    parent.hash = fnv1a(parent.hash, std::string_view("\0", 1));
  }

  void check_size() const {
    if (total_ > kMaxExpandedNodes) throw StructureError("document expands to too many nodes");
  }

  std::vector<Frame> stack_;
  std::unordered_map<YAML::anchor_t, Done> anchors_;
  std::uint64_t total_ = 0;
};

// Parses one YAML document after checking its structure; the error text is
// the reader's message.
[[nodiscard]] std::expected<YAML::Node, std::string> load_checked(const std::string& text) {
  // Both StructureError and yaml-cpp's parse exceptions reach the catch below and become the error
  // text.
  try {
    {
      // The inner block ends the checking parser and its stream before YAML::Load parses the text
      // a second time to build nodes.
      std::istringstream in(text);
      YAML::Parser parser(in);
      StructureChecker checker;
      parser.HandleNextDocument(checker);
      StructureChecker rest;
      // HandleNextDocument returns true only when a further document exists; a fresh checker keeps
      // its state apart from the first.
      if (parser.HandleNextDocument(rest)) return std::unexpected("more than one YAML document");
    }
    return YAML::Load(text);
  } catch (const std::exception& e) {
    return std::unexpected(std::string(e.what()));
  }
}

// ---------------------------------------------------------------------------
// Field readers.
// ---------------------------------------------------------------------------

[[nodiscard]] std::expected<std::uint64_t, std::string> read_count(const YAML::Node& node,
                                                                   std::string_view key) {
  auto bad = [&] {
    return std::unexpected("params." + std::string(key) + ": expected an unsigned 64-bit integer");
  };
  if (!node.IsScalar()) return bad();
  const std::string& tag = node.Tag();
  // Only a plain scalar or an explicit !!int is accepted; a quoted "5" has tag "!" and is refused.
  if (tag != "?" && tag != "tag:yaml.org,2002:int") return bad();
  const std::string& s = node.Scalar();
  if (s.empty()) return bad();
  // Digits only, so signs, underscores, hex and "1e3" are refused; from_chars then refuses values
  // above 2^64-1, such as 18446744073709551616, as out of range.
  for (char c : s)
    if (c < '0' || c > '9') return bad();
  std::uint64_t v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || p != s.data() + s.size()) return bad();
  return v;
}

// The match is by text alone, so a quoted 'params' key also matches.
bool key_is(const YAML::Node& key, std::string_view name) {
  return key.IsScalar() && key.Scalar() == name;
}

// ---------------------------------------------------------------------------
// Writing.
// ---------------------------------------------------------------------------

// True when a string written plain would read back as something else than
// the same string (a null, a boolean or a number).
bool reads_as_non_string(std::string_view s) {
  if (is_yaml_null(s)) return true;
  static constexpr std::array<std::string_view, 24> words{
      "true", "True", "TRUE", "false", "False", "FALSE", "yes", "Yes", "YES", "no", "No",   "NO",
      "on",   "On",   "ON",   "off",   "Off",   "OFF",   "y",   "Y",   "n",   "N",  ".inf", ".nan"};
  for (auto w : words)
    if (s == w) return true;
  if (s == ".Inf" || s == ".INF" || s == "-.inf" || s == "+.inf" || s == ".NaN" || s == ".NAN" ||
      s == "-.Inf" || s == "+.Inf" || s == "-.INF" || s == "+.INF")
    return true;
  // Numbers: an optional sign, then digits, '.', '_', exponents, or 0x/0o/0b forms.
  std::size_t i = 0;
  // s is not empty here, because is_yaml_null already returned true for the empty string.
  if (s[i] == '+' || s[i] == '-') ++i;
  if (i == s.size()) return false;
  bool digit = false;
  // Any mix of digits with the characters listed below counts once a digit appears: "1.5e3",
  // "0x1F", "1_000" and "12:30" are quoted. "abc" has no digit, and a lone "+" already ended at
  // the length check.
  for (std::size_t j = i; j < s.size(); ++j) {
    char c = s[j];
    if (c >= '0' && c <= '9') {
      digit = true;
      continue;
    }
    if (c == '.' || c == '_' || c == 'e' || c == 'E' || c == '+' || c == '-' || c == 'x' ||
        c == 'o' || c == 'b' || c == ':' || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'))
      continue;
    return false;
  }
  return digit;
}

void emit_string(YAML::Emitter& out, const std::string& s) {
  // A model named "1.0" is written as "1.0" in double quotes, so it reads back as a string.
  if (reads_as_non_string(s)) out << YAML::DoubleQuoted;
  out << s;
}

void emit_tag(YAML::Emitter& out, const std::string& tag) {
  static constexpr std::string_view core = "tag:yaml.org,2002:";
  // Untagged plain ("?") and quoted ("!") scalars take no tag. A core tag is written in short
  // form, e.g. tag:yaml.org,2002:int as !!int.
  if (tag.empty() || tag == "?" || tag == "!") return;
  if (tag.starts_with(core))
    out << YAML::SecondaryTag(tag.substr(core.size()));
  else if (tag.starts_with("!"))
    out << YAML::LocalTag(tag.substr(1));
  else
    out << YAML::VerbatimTag(tag);
}

void emit_node(YAML::Emitter& out, const YAML::Node& node) {
  switch (node.Type()) {
    case YAML::NodeType::Undefined:
    case YAML::NodeType::Null:
      // An undefined node is written as null as well.
      out << YAML::Null;
      return;
    case YAML::NodeType::Scalar:
      emit_tag(out, node.Tag());
      // A scalar that was quoted where it was read stays a string.
      if (node.Tag() == "!" && reads_as_non_string(node.Scalar())) out << YAML::DoubleQuoted;
      out << node.Scalar();
      return;
    case YAML::NodeType::Sequence:
      emit_tag(out, node.Tag());
      // Empty collections are written inline ("[]", "{}"), as block style cannot show them.
      out << (node.size() == 0 ? YAML::Flow : YAML::Block) << YAML::BeginSeq;
      for (const auto& item : node) emit_node(out, item);
      out << YAML::EndSeq;
      return;
    case YAML::NodeType::Map:
      emit_tag(out, node.Tag());
      out << (node.size() == 0 ? YAML::Flow : YAML::Block) << YAML::BeginMap;
      for (const auto& kv : node) {
        out << YAML::Key;
        emit_node(out, kv.first);
        out << YAML::Value;
        emit_node(out, kv.second);
      }
      out << YAML::EndMap;
      return;
  }
}

}  // namespace

std::expected<Metadata, MetadataError> Metadata::try_from(std::string text) {
  auto fail = [](std::string why) {
    return std::unexpected(MetadataError::serialization(std::move(why)));
  };

  auto loaded = load_checked(text);
  if (!loaded) return fail(loaded.error());
  const YAML::Node& root = *loaded;
  // Empty text or a bare null document is reported as the missing params field.
  if (root.IsNull() || !root.IsDefined()) return fail("missing field `params`");
  if (!root.IsMap()) return fail("expected a mapping at the top level");

  YAML::Node params_node, registers_node;
  // Other top-level keys are passed over. Since duplicates were refused earlier, each of the two
  // keys is found at most once.
  for (const auto& kv : root) {
    if (key_is(kv.first, "params"))
      params_node = kv.second;
    else if (key_is(kv.first, "registers"))
      registers_node = kv.second;
  }
  if (!params_node.IsDefined()) return fail("missing field `params`");
  if (!registers_node.IsDefined()) return fail("missing field `registers`");
  if (!params_node.IsMap()) return fail("params: expected a mapping");
  if (!registers_node.IsMap()) return fail("registers: expected a mapping");

  Metadata md;
  bool have_model = false, have_channels = false, have_windows = false, have_samples = false;
  for (const auto& kv : params_node) {
    const YAML::Node& k = kv.first;
    const YAML::Node& v = kv.second;
    if (key_is(k, "model")) {
      if (!v.IsScalar()) return fail("params.model: expected a string");
      md.params.model = v.Scalar();
      have_model = true;
    } else if (key_is(k, "channels") || key_is(k, "windows") || key_is(k, "samples")) {
      // read_count is given the key text for its message, e.g. "params.windows: expected an
      // unsigned 64-bit integer".
      auto n = read_count(v, k.Scalar());
      if (!n) return fail(n.error());
      if (k.Scalar() == "channels") md.params.channels = *n, have_channels = true;
      if (k.Scalar() == "windows") md.params.windows = *n, have_windows = true;
      if (k.Scalar() == "samples") md.params.samples = *n, have_samples = true;
    } else {
      // force_insert appends the key and value nodes as read, in the order read; an unknown key
      // never fails.
      md.params.extra.force_insert(k, v);
    }
  }
  // Presence is checked after the loop, so the four fields may come in any order.
  if (!have_model) return fail("missing field `model`");
  if (!have_channels) return fail("missing field `channels`");
  if (!have_windows) return fail("missing field `windows`");
  if (!have_samples) return fail("missing field `samples`");
  md.registers = registers_node;
  return md;
}

std::expected<std::string, std::string> Metadata::to_yaml() const {
  try {
    // A null node counts as no entries; any other node that is not a mapping is refused before
    // anything is written.
    if (!params.extra.IsNull() && !params.extra.IsMap())
      return std::unexpected("params extra: expected a mapping");
    if (!registers.IsNull() && !registers.IsMap())
      return std::unexpected("registers: expected a mapping");
    YAML::Emitter out;
    out << YAML::Block << YAML::BeginMap;
    out << YAML::Key << "params" << YAML::Value << YAML::Block << YAML::BeginMap;
    out << YAML::Key << "model" << YAML::Value;
    emit_string(out, params.model);
    out << YAML::Key << "channels" << YAML::Value << params.channels;
    out << YAML::Key << "windows" << YAML::Value << params.windows;
    out << YAML::Key << "samples" << YAML::Value << params.samples;
    if (params.extra.IsMap()) {
      for (const auto& kv : params.extra) {
        out << YAML::Key;
        emit_node(out, kv.first);
        out << YAML::Value;
        emit_node(out, kv.second);
      }
    }
    out << YAML::EndMap;
    out << YAML::Key << "registers" << YAML::Value;
    if (registers.IsMap())
      emit_node(out, registers);
    else
      out << YAML::Flow << YAML::BeginMap << YAML::EndMap;
    out << YAML::EndMap;
    // Emitter errors are reported through good() and GetLastError rather than thrown.
    if (!out.good()) return std::unexpected(out.GetLastError());
    std::string text = out.c_str();
    // The emitter's text has no final newline, so one is added.
    text += '\n';
    return text;
  } catch (const std::exception& e) {
    return std::unexpected(std::string(e.what()));
  }
}

std::string to_string(MiscDataKind kind) {
  switch (kind) {
    case MiscDataKind::ReadoutMetadata:
      return "readout_metadata";
    case MiscDataKind::PedestalsCalibration:
      return "pedestals_calibration";
    case MiscDataKind::TimingCalibration:
      return "timing_calibration";
    case MiscDataKind::Adc2mvCalibration:
      return "adc2mv_calibration";
  }
  // Reached only for a value outside the four enumerators, such as one cast from a byte.
  return "readout_metadata";
}

[[nodiscard]] std::expected<MiscDataKind, MetadataError> misc_data_kind_from_str(
    std::string_view text) {
  // Each kind is compared with its to_string name, so parsing accepts exactly the names that
  // to_string writes.
  for (auto k : {MiscDataKind::ReadoutMetadata, MiscDataKind::PedestalsCalibration,
                 MiscDataKind::TimingCalibration, MiscDataKind::Adc2mvCalibration})
    if (text == to_string(k)) return k;
  return std::unexpected(MetadataError(MetadataError::Kind::InvalidFormat));
}

}  // namespace zoviveve
