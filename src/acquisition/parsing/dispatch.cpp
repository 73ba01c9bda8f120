/*
 * Maps board model names to Parser values and runs the matching record parser. The result is
 * wrapped in the Event variant at the alternative of the same record type.
 */
#include "src/acquisition/parsing/dispatch.hpp"

#include <array>
#include <utility>

namespace zoviveve::parsing {

std::string_view name(Parser parser) {
  switch (parser) {
    case Parser::Zintrav1:
      return "Zintrav1";
    case Parser::Tesmov2:
      return "Tesmov2";
    case Parser::Pelicv3:
      return "Pelicv3";
    case Parser::Vantorv3:
      return "Vantorv3";
    case Parser::Ferrow:
      return "Ferrow";
    case Parser::Umbrixv1:
      return "Umbrixv1";
  }
  // Reached only with a value outside the enumerators.
  return "Umbrixv1";
}

[[nodiscard]] std::expected<Parser, ParsingError> model_dispatch(std::string_view model) {
  // Exact match with linear search, where the first hit wins; two model names lead to Ferrow.
  static constexpr std::array<std::pair<std::string_view, Parser>, 7> kTable{{
      {"zintra", Parser::Zintrav1},
      {"tesmov2", Parser::Tesmov2},
      {"pelicv3", Parser::Pelicv3},
      {"vantorv3", Parser::Vantorv3},
      {"ferrow_tesmo", Parser::Ferrow},
      {"ferrow_pelic", Parser::Ferrow},
      {"divavir1_evora2", Parser::Umbrixv1},
  }};
  for (const auto& [text, parser] : kTable)
    if (model == text) return parser;
  return std::unexpected(ParsingError::UnsupportedModel);
}

[[nodiscard]] std::expected<Event, ParsingError> parse_event(Parser parser,
                                                             std::span<const std::uint8_t> bytes,
                                                             const Params& params) {
  // visit_parser instantiates the lambda for the parser's record type, so parse_into runs with the
  // concrete E. Parse errors pass through unchanged.
  return visit_parser(parser,
                      [&]<class E>(std::type_identity<E>) -> std::expected<Event, ParsingError> {
                        auto r = parse_into<E>(bytes, params);
                        if (!r) return std::unexpected(r.error());
                        return Event(std::in_place_type<E>, std::move(*r));
                      });
}

[[nodiscard]] std::expected<Event, ParsingError> parse_event(std::span<const std::uint8_t> bytes,
                                                             const Params& params) {
  // This overload looks up the model on every call; callers parsing many events resolve the parser
  // once and use the other overload.
  auto parser = model_dispatch(params.model);
  if (!parser) return std::unexpected(parser.error());
  return parse_event(*parser, bytes, params);
}

}  // namespace zoviveve::parsing
