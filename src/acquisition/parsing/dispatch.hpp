// From a board model to its parser.
//
//   model (exact, case-sensitive)   parser     record
//   "zintra"                        Zintrav1   Zintrav1Event
//   "tesmov2"                       Tesmov2    Tesmov2Event
//   "pelicv3"                       Pelicv3    Pelicv3Event
//   "vantorv3"                      Vantorv3   Vantorv3Event
//   "ferrow_tesmo", "ferrow_pelic"  Ferrow     FerrowEvent
//   "divavir1_evora2"               Umbrixv1   Umbrixv1Event
//   anything else                   UnsupportedModel
//
// Callers that parse many events choose the parser once:
//
//   auto parser = parsing::model_dispatch(params.model);
//   if (!parser) return parser.error();
//   parsing::visit_parser(*parser, [&]<class E>(std::type_identity<E>) {
//     E event;  // reused for every event
//     for (...) if (parsing::parse_into(bytes, params, event)) use(parsing::lists(event));
//   });
#pragma once

#include <cstdint>
#include <expected>
#include <span>
#include <string_view>
#include <type_traits>
#include <variant>

#include "src/acquisition/common/error.hpp"
#include "src/acquisition/parsing/events.hpp"
#include "src/acquisition/parsing/ferrow.hpp"
#include "src/acquisition/parsing/pelicv3.hpp"
#include "src/acquisition/parsing/tesmov2.hpp"
#include "src/acquisition/parsing/umbrixv1.hpp"
#include "src/acquisition/parsing/vantorv3.hpp"
#include "src/acquisition/parsing/zintrav1.hpp"
#include "src/acquisition/store/metadata.hpp"

namespace zoviveve::parsing {

enum class Parser : std::uint8_t { Zintrav1, Tesmov2, Pelicv3, Vantorv3, Ferrow, Umbrixv1 };

std::string_view name(Parser parser);  // "Zintrav1", ...

// The parser of a board model (table above); UnsupportedModel otherwise.
[[nodiscard]] std::expected<Parser, ParsingError> model_dispatch(std::string_view model);

// Any family's record; the alternative's index is the Parser's value.
using Event = std::variant<Zintrav1Event, Tesmov2Event, Pelicv3Event, Vantorv3Event, FerrowEvent,
                           Umbrixv1Event>;

namespace detail {
template <Parser P, class E>
inline constexpr bool event_of =
    std::is_same_v<std::variant_alternative_t<static_cast<std::size_t>(P), Event>, E>;
}  // namespace detail
// Code indexes Event by a Parser's value (and back): the two orders must agree.
static_assert(detail::event_of<Parser::Zintrav1, Zintrav1Event> &&
                  detail::event_of<Parser::Tesmov2, Tesmov2Event> &&
                  detail::event_of<Parser::Pelicv3, Pelicv3Event> &&
                  detail::event_of<Parser::Vantorv3, Vantorv3Event> &&
                  detail::event_of<Parser::Ferrow, FerrowEvent> &&
                  detail::event_of<Parser::Umbrixv1, Umbrixv1Event> &&
                  std::variant_size_v<Event> == static_cast<std::size_t>(Parser::Umbrixv1) + 1,
              "Event alternatives must follow the order of Parser");

// Calls f(std::type_identity<E>{}) with the record type E of the parser.
template <class F>
decltype(auto) visit_parser(Parser parser, F&& f) {
  switch (parser) {
    case Parser::Zintrav1:
      return f(std::type_identity<Zintrav1Event>{});
    case Parser::Tesmov2:
      return f(std::type_identity<Tesmov2Event>{});
    case Parser::Pelicv3:
      return f(std::type_identity<Pelicv3Event>{});
    case Parser::Vantorv3:
      return f(std::type_identity<Vantorv3Event>{});
    case Parser::Ferrow:
      return f(std::type_identity<FerrowEvent>{});
    case Parser::Umbrixv1:
      break;
  }
  return f(std::type_identity<Umbrixv1Event>{});
}

// Parses one event with the parser of params.model.
[[nodiscard]] std::expected<Event, ParsingError> parse_event(std::span<const std::uint8_t> bytes,
                                                             const Params& params);
[[nodiscard]] std::expected<Event, ParsingError> parse_event(Parser parser,
                                                             std::span<const std::uint8_t> bytes,
                                                             const Params& params);

}  // namespace zoviveve::parsing
