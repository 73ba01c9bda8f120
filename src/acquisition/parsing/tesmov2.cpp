/*
 * Parses tesmov2 events by handing the wrapped Pelicv3Event to the pelicv3 parse_into overloads,
 * so layout, settings and failures are those of pelicv3.
 */
#include "src/acquisition/parsing/tesmov2.hpp"

namespace zoviveve::parsing {

[[nodiscard]] std::expected<void, ParsingError> parse_into(std::span<const std::uint8_t> bytes,
                                                           const Params& params,
                                                           Tesmov2Event& out) {
  // Overload resolution picks the Pelicv3Event form because out.event has that type.
  return parse_into(bytes, params, out.event);
}

[[nodiscard]] std::expected<void, ParsingError> parse_into(std::span<const std::uint8_t> bytes,
                                                           const tesmov2::ParamsCache& settings,
                                                           Tesmov2Event& out) {
  return parse_into(bytes, settings, out.event);
}

}  // namespace zoviveve::parsing
