/*
 * Tests Metadata's YAML handling. try_from should accept valid documents and fill the four fixed
 * params fields, and it should refuse a wide range of malformed ones with a single error kind and
 * message. to_yaml should write params first, with model, channels, windows and samples in that
 * order, then the extra params, then registers in their source order. Parsing and writing should
 * round-trip values and tags without change. The last test checks that MiscDataKind names convert
 * exactly in both directions. The canon helper compares nodes while ignoring flow versus block
 * style.
 */
#include <gtest/gtest.h>

#include "src/acquisition/store/metadata.hpp"

using zoviveve::Metadata;
using zoviveve::MetadataError;
using zoviveve::MiscData;
using zoviveve::MiscDataKind;

namespace {

// Type, tag and content of a node, whatever the style it was written in.
std::string canon(const YAML::Node& n) {
  // The prefix is the node type's enum value plus its tag, so two nodes with the same text but a
  // different type or tag give different strings.
  std::string out = std::to_string(static_cast<int>(n.Type())) + "<" + n.Tag() + ">";
  if (n.IsScalar()) return out + n.Scalar();
  if (n.IsSequence()) {
    out += "[";
    // Every child is followed by a comma, so an empty sequence becomes "[]" and a one-item
    // sequence becomes "[x,]"; both sides of a comparison are built the same way.
    for (const auto& item : n) out += canon(item) + ",";
    return out + "]";
  }
  if (n.IsMap()) {
    out += "{";
    for (const auto& kv : n) out += canon(kv.first) + ":" + canon(kv.second) + ",";
    return out + "}";
  }
  // A null or undefined node is described only by its type and tag.
  return out;
}

const char* kBase =
    "params:\n  model: vantorv3\n  channels: 8\n  windows: 4\n  samples: 64\nregisters:\n  r1: 5\n";

TEST(MetadataYaml, AcceptsValidDocuments) {
  struct Case {
    const char* name;
    const char* text;
    const char* model;
    std::uint64_t channels, windows, samples;
  };
  // These cases cover the edges that must still be accepted: "18446744073709551615" is the largest
  // u64, the leading zeros in "007" read as decimal 7, a numeric model such as 123 is kept as the
  // text "123", and the same key may appear in separate mappings.
  const Case cases[] = {
      {"plain", kBase, "vantorv3", 8, 4, 64},
      {"extra top-level key",
       "comment: hi\nparams: {model: m, channels: 1, windows: 2, samples: 3}\nregisters: {}\n", "m",
       1, 2, 3},
      {"flow style",
       "{params: {model: m, channels: 0, windows: 0, samples: 0}, registers: {a: [1, 2]}}", "m", 0,
       0, 0},
      {"u64 max",
       "params: {model: m, channels: 18446744073709551615, windows: 1, samples: 1}\nregisters: "
       "{}\n",
       "m", UINT64_MAX, 1, 1},
      {"explicit int tag",
       "params: {model: m, channels: !!int 7, windows: 1, samples: 1}\nregisters: {}\n", "m", 7, 1,
       1},
      {"numeric model is text",
       "params: {model: 123, channels: 1, windows: 1, samples: 1}\nregisters: {}\n", "123", 1, 1,
       1},
      {"quoted model",
       "params: {model: 'a b', channels: 1, windows: 1, samples: 1}\nregisters: {}\n", "a b", 1, 1,
       1},
      {"anchors resolved",
       "base: &n 12\nparams: {model: m, channels: *n, windows: *n, samples: 1}\nregisters: {}\n",
       "m", 12, 12, 1},
      {"same name in different mappings",
       "params: {model: m, channels: 1, windows: 1, samples: 1, x: {a: 1}, y: {a: 2}}\nregisters: "
       "{a: 1}\n",
       "m", 1, 1, 1},
      {"1 and '1' are different keys",
       "params: {model: m, channels: 1, windows: 1, samples: 1}\nregisters: {1: a, '1': b}\n", "m",
       1, 1, 1},
      {"leading zeros",
       "params: {model: m, channels: 007, windows: 1, samples: 1}\nregisters: {}\n", "m", 7, 1, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto md = Metadata::try_from(c.text);
    // On failure, the debug() text of the error is printed beside the case name.
    ASSERT_TRUE(md.has_value()) << md.error().debug();
    EXPECT_EQ(md->params.model, c.model);
    EXPECT_EQ(md->params.channels, c.channels);
    EXPECT_EQ(md->params.windows, c.windows);
    EXPECT_EQ(md->params.samples, c.samples);
    // Registers must come back as a mapping, even when the source mapping is empty.
    EXPECT_TRUE(md->registers.IsMap());
  }
}

TEST(MetadataYaml, RefusesInvalidDocuments) {
  struct Case {
    const char* name;
    const char* text;
  };
  // For channels, only plain unsigned decimal digits within u64 pass: -1, +3, '3', 0x10, 1e3, 2.5,
  // ~, !!str 3 and one past the u64 maximum are all refused. Duplicate keys are refused at any
  // depth, including through an alias or equal mapping keys, and plain a and quoted 'a' count as
  // the same key. A six-level tenfold alias chain, a self-referencing alias and a second document
  // are refused as well.
  const Case cases[] = {
      {"empty text", ""},
      {"only a comment", "# nothing\n"},
      {"not a mapping", "- 1\n- 2\n"},
      {"scalar document", "hello"},
      {"not YAML", "params: [unclosed\n"},
      {"missing params", "registers: {}\n"},
      {"missing registers", "params: {model: m, channels: 1, windows: 1, samples: 1}\n"},
      {"registers not a mapping",
       "params: {model: m, channels: 1, windows: 1, samples: 1}\nregisters: [1]\n"},
      {"registers null", "params: {model: m, channels: 1, windows: 1, samples: 1}\nregisters:\n"},
      {"params not a mapping", "params: 3\nregisters: {}\n"},
      {"missing model", "params: {channels: 1, windows: 1, samples: 1}\nregisters: {}\n"},
      {"missing samples", "params: {model: m, channels: 1, windows: 1}\nregisters: {}\n"},
      {"model is a mapping",
       "params: {model: {a: 1}, channels: 1, windows: 1, samples: 1}\nregisters: {}\n"},
      {"negative channels",
       "params: {model: m, channels: -1, windows: 1, samples: 1}\nregisters: {}\n"},
      {"fractional channels",
       "params: {model: m, channels: 2.5, windows: 1, samples: 1}\nregisters: {}\n"},
      {"signed channels",
       "params: {model: m, channels: +3, windows: 1, samples: 1}\nregisters: {}\n"},
      {"quoted channels",
       "params: {model: m, channels: '3', windows: 1, samples: 1}\nregisters: {}\n"},
      {"hex channels",
       "params: {model: m, channels: 0x10, windows: 1, samples: 1}\nregisters: {}\n"},
      {"exponent channels",
       "params: {model: m, channels: 1e3, windows: 1, samples: 1}\nregisters: {}\n"},
      {"channels over u64",
       "params: {model: m, channels: 18446744073709551616, windows: 1, samples: 1}\nregisters: "
       "{}\n"},
      {"channels null", "params: {model: m, channels: ~, windows: 1, samples: 1}\nregisters: {}\n"},
      {"channels string tag",
       "params: {model: m, channels: !!str 3, windows: 1, samples: 1}\nregisters: {}\n"},
      {"Model in capitals",
       "params: {Model: m, channels: 1, windows: 1, samples: 1}\nregisters: {}\n"},
      {"params twice",
       "params: {model: m, channels: 1, windows: 1, samples: 1}\nparams: {model: m, channels: 1, "
       "windows: 1, samples: 1}\nregisters: {}\n"},
      {"channels twice",
       "params: {model: m, channels: 1, channels: 2, windows: 1, samples: 1}\nregisters: {}\n"},
      {"duplicate register",
       "params: {model: m, channels: 1, windows: 1, samples: 1}\nregisters: {a: 1, b: 2, a: 3}\n"},
      {"duplicate nested key",
       "params: {model: m, channels: 1, windows: 1, samples: 1}\nregisters: {a: [{x: 1, x: 2}]}\n"},
      {"quoted and plain same key",
       "params: {model: m, channels: 1, windows: 1, samples: 1}\nregisters: {a: 1, 'a': 2}\n"},
      {"duplicate through alias",
       "k: &k a\nparams: {model: m, channels: 1, windows: 1, samples: 1}\nregisters: {a: 1, *k : "
       "2}\n"},
      {"duplicate mapping key",
       "params: {model: m, channels: 1, windows: 1, samples: 1}\nregisters: {? {x: 1} : 1, ? {x: "
       "1} : 2}\n"},
      {"self-referencing alias",
       "params: {model: m, channels: 1, windows: 1, samples: 1}\nregisters: &r {a: *r}\n"},
      {"alias expansion bomb",
       "a: &a [x, x, x, x, x, x, x, x, x, x]\nb: &b [*a, *a, *a, *a, *a, *a, *a, *a, *a, *a]\n"
       "c: &c [*b, *b, *b, *b, *b, *b, *b, *b, *b, *b]\nd: &d [*c, *c, *c, *c, *c, *c, *c, *c, *c, "
       "*c]\n"
       "e: &e [*d, *d, *d, *d, *d, *d, *d, *d, *d, *d]\nf: &f [*e, *e, *e, *e, *e, *e, *e, *e, *e, "
       "*e]\n"
       "params: {model: m, channels: 1, windows: 1, samples: 1}\nregisters: {f: *f}\n"},
      {"two documents",
       "params: {model: m, channels: 1, windows: 1, samples: 1}\nregisters: {}\n---\nx: 1\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto md = Metadata::try_from(c.text);
    ASSERT_FALSE(md.has_value());
    // Every refusal shares one kind and one fixed message; the details must be in the non-empty
    // yaml_error().
    EXPECT_EQ(md.error().kind(), MetadataError::Kind::SerializationFailed);
    EXPECT_EQ(md.error().message(), "failed to serialized");
    EXPECT_FALSE(md.error().yaml_error().empty());
  }
}

// The source writes registers before params, lists samples first, and has an extra top-level
// comment key. The expected output drops comment, puts the fixed fields in fixed order, keeps gain
// and mode in their source order, and keeps the register order zeta, alpha, mid, including b
// before a inside mid, all in block style.
TEST(MetadataYaml, WritesParamsFirstThenRegistersKeepingOrder) {
  auto md = Metadata::try_from(
      "comment: dropped\n"
      "registers:\n  zeta: 1\n  alpha: [1, 2]\n  mid: {b: 2, a: 1}\n"
      "params:\n  samples: 64\n  gain: 2\n  model: vantorv3\n  mode: fast\n  channels: 8\n  "
      "windows: 4\n");
  ASSERT_TRUE(md.has_value()) << md.error().debug();
  auto text = md->to_yaml();
  ASSERT_TRUE(text.has_value());
  EXPECT_EQ(*text,
            "params:\n"
            "  model: vantorv3\n"
            "  channels: 8\n"
            "  windows: 4\n"
            "  samples: 64\n"
            "  gain: 2\n"
            "  mode: fast\n"
            "registers:\n"
            "  zeta: 1\n"
            "  alpha:\n"
            "    - 1\n"
            "    - 2\n"
            "  mid:\n"
            "    b: 2\n"
            "    a: 1\n");
}

TEST(MetadataYaml, RoundTripKeepsValuesAndTypes) {
  struct Case {
    const char* name;
    const char* text;
  };
  const Case cases[] = {
      {"quoted strings that look like other types",
       "params: {model: '12', channels: 1, windows: 1, samples: 1, a: '5', b: 'true', c: '~', d: "
       "''}\n"
       "registers: {'7': 'null'}\n"},
      {"empty registers",
       "params: {model: m, channels: 1, windows: 1, samples: 1}\nregisters: {}\n"},
      {"aliases expanded",
       "x: &v [1, 2]\nparams: {model: m, channels: 1, windows: 1, samples: 1, l: *v}\nregisters: "
       "{a: *v}\n"},
      {"tags kept",
       "params: {model: m, channels: 1, windows: 1, samples: 1, t: !!str 5, u: !local "
       "x}\nregisters: {}\n"},
      {"nested and nulls",
       "params: {model: m, channels: 1, windows: 1, samples: 1, n: ~}\nregisters: {a: {b: [{c: d}, "
       "~, 1.5]}}\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto first = Metadata::try_from(c.text);
    ASSERT_TRUE(first.has_value()) << first.error().debug();
    auto text = first->to_yaml();
    ASSERT_TRUE(text.has_value());
    auto second = Metadata::try_from(*text);
    ASSERT_TRUE(second.has_value()) << *text;
    auto again = second->to_yaml();
    ASSERT_TRUE(again.has_value());
    // Writing the reparsed text must give the same text again, so one round trip already reaches a
    // stable form.
    EXPECT_EQ(*text, *again);
    EXPECT_EQ(second->params.model, first->params.model);
    // Each extra value reads back with the same text and the same tag.
    EXPECT_EQ(canon(second->registers), canon(first->registers));
    // The extra params are compared pair by pair in iteration order: the key text and the value's
    // canonical form, tag included.
    ASSERT_EQ(second->params.extra.size(), first->params.extra.size());
    auto a = first->params.extra.begin();
    auto b = second->params.extra.begin();
    for (; a != first->params.extra.end(); ++a, ++b) {
      EXPECT_EQ(a->first.Scalar(), b->first.Scalar());
      EXPECT_EQ(canon(a->second), canon(b->second)) << *text;
    }
  }
  // The quoted '12' model and the quoted '5' stay strings.
  auto md = Metadata::try_from(cases[0].text);
  auto text = md->to_yaml();
  EXPECT_NE(text->find("model: \"12\""), std::string::npos) << *text;
  EXPECT_NE(text->find("a: \"5\""), std::string::npos) << *text;
  EXPECT_NE(text->find("\"7\": \"null\""), std::string::npos) << *text;
}

TEST(MetadataYaml, WritesMetadataBuiltInCode) {
  Metadata md;
  md.params.model = "umbrixv1";
  md.params.channels = 16;
  md.params.windows = 2;
  md.params.samples = 32;
  // An extra value can be assigned straight from an integer; it is written as a plain 2.
  md.params.extra["gain"] = 2;
  // The string "0x1F" is expected to be written unquoted.
  md.registers["r0"] = "0x1F";
  auto text = md.to_yaml();
  ASSERT_TRUE(text.has_value());
  EXPECT_EQ(*text,
            "params:\n  model: umbrixv1\n  channels: 16\n  windows: 2\n  samples: 32\n  gain: 2\n"
            "registers:\n  r0: 0x1F\n");
  Metadata empty;
  // A default Metadata writes an empty model as "" and an empty register set as {}, and that text
  // has to parse again.
  EXPECT_EQ(*empty.to_yaml(),
            "params:\n  model: \"\"\n  channels: 0\n  windows: 0\n  samples: 0\nregisters: {}\n");
  ASSERT_TRUE(Metadata::try_from(*empty.to_yaml()).has_value());
}

TEST(MiscDataKindNames, MatchExactly) {
  struct Case {
    MiscDataKind kind;
    const char* name;
  };
  const Case cases[] = {
      {MiscDataKind::ReadoutMetadata, "readout_metadata"},
      {MiscDataKind::PedestalsCalibration, "pedestals_calibration"},
      {MiscDataKind::TimingCalibration, "timing_calibration"},
      {MiscDataKind::Adc2mvCalibration, "adc2mv_calibration"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(zoviveve::to_string(c.kind), c.name);
    auto k = zoviveve::misc_data_kind_from_str(c.name);
    ASSERT_TRUE(k.has_value());
    EXPECT_EQ(*k, c.kind);
  }
  // Matching is exact and case-sensitive: no whitespace is trimmed, a partial name such as
  // "pedestals" is refused, and so is the empty string.
  for (const char* bad : {"Pedestals_calibration", "pedestals_calibration ",
                          " pedestals_calibration", "", "pedestals", "adc2mv_calibration\n"}) {
    SCOPED_TRACE(bad);
    auto k = zoviveve::misc_data_kind_from_str(bad);
    ASSERT_FALSE(k.has_value());
    EXPECT_EQ(k.error().kind(), MetadataError::Kind::InvalidFormat);
    EXPECT_EQ(k.error().message(), "invalid metadata format");
  }
  auto blob = MiscData::make({1, 2, 3}, MiscDataKind::TimingCalibration);
  // into_data is called on an rvalue and must return the same bytes that were passed to make.
  EXPECT_EQ(std::move(blob).into_data(), (std::vector<std::uint8_t>{1, 2, 3}));
}

}  // namespace
