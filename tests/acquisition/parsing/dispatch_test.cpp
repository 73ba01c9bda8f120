/*
 * Checks that model names map to parsers by exact match only, that parse_event runs the parser its
 * model names, and that each Parser value's record type sits at that value's index in the Event
 * variant. Because of that last rule, index() and the enum value can be compared directly.
 */
#include <gtest/gtest.h>

#include <string>

#include "src/acquisition/parsing/dispatch.hpp"
#include "tests/acquisition/parsing/builders.hpp"

namespace zoviveve::parsing {
namespace {

// Only the listed spellings are accepted. Case changes, padding spaces, a trailing NUL (kept by
// the length-8 string), bare family prefixes and the enum's own names all fail with
// UnsupportedModel.
TEST(ModelDispatch, ExactTable) {
  struct Case {
    std::string model;
    std::optional<Parser> parser;
  };
  const std::vector<Case> cases = {
      {"zintra", Parser::Zintrav1},
      {"tesmov2", Parser::Tesmov2},
      {"pelicv3", Parser::Pelicv3},
      {"vantorv3", Parser::Vantorv3},
      {"ferrow_tesmo", Parser::Ferrow},
      {"ferrow_pelic", Parser::Ferrow},
      {"divavir1_evora2", Parser::Umbrixv1},
      {"Pelicv3", std::nullopt},
      {"PELICV3", std::nullopt},
      {"pelicv3 ", std::nullopt},
      {" pelicv3", std::nullopt},
      {std::string("pelicv3\0", 8), std::nullopt},
      {"pelic", std::nullopt},
      {"ferrow", std::nullopt},
      {"umbrixv1", std::nullopt},
      {"zintrav1", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.model);
    auto r = model_dispatch(c.model);
    if (c.parser) {
      ASSERT_TRUE(r);
      EXPECT_EQ(*r, *c.parser);
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error(), ParsingError::UnsupportedModel);
    }
  }
}

TEST(ModelDispatch, ParseEventUsesTheModelsParser) {
  // 14 words that Pelicv3 accepts with samples 4; every family gets the same bytes.
  const ztest::Bytes bytes = ztest::to_bytes({0, 0, 0, 0x0002, 2, 4, 6, 8, 0x0204, 2, 4, 6, 8, 0});
  auto p = ztest::params("pelicv3", 2, 16, 4);
  auto e = parse_event(bytes, p);
  ASSERT_TRUE(e);
  ASSERT_EQ(e->index(), static_cast<std::size_t>(Parser::Pelicv3));
  // The second block, with samples 4, lands in channel 1, so that channel's data list holds 4
  // values.
  EXPECT_EQ(std::get<Pelicv3Event>(*e).data.size(1), 4u);

  // Tesmov2 reads the same layout, so the same bytes succeed.
  p.model = "tesmov2";
  e = parse_event(bytes, p);
  ASSERT_TRUE(e);
  EXPECT_EQ(e->index(), static_cast<std::size_t>(Parser::Tesmov2));

  p.model = "zintra";  // too short for a Zintrav1 group
  EXPECT_EQ(parse_event(bytes, p).error(), ParsingError::UnexpectedLength);

  p.model = "Zintra";
  EXPECT_EQ(parse_event(bytes, p).error(), ParsingError::UnsupportedModel);

  // visit_parser hands out the record type of each parser.
  for (Parser parser : {Parser::Zintrav1, Parser::Tesmov2, Parser::Pelicv3, Parser::Vantorv3,
                        Parser::Ferrow, Parser::Umbrixv1}) {
    SCOPED_TRACE(name(parser));
    // The generic lambda receives std::type_identity<E>, so it can name the record type without
    // parsing anything. The index of an Event built with that type must equal the enum value.
    const std::size_t index = visit_parser(parser, []<class E>(std::type_identity<E>) {
      return Event(std::in_place_type<E>).index();
    });
    EXPECT_EQ(index, static_cast<std::size_t>(parser));
  }
}

}  // namespace
}  // namespace zoviveve::parsing
