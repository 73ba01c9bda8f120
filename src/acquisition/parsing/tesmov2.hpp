// Tesmov2 events: the Pelicv3 layout, keys and defaults (pelicv3.hpp); the
// record wraps the Pelicv3Event and failures are the Pelicv3 parser's.
#pragma once

#include <cstdint>
#include <expected>
#include <span>

#include "src/acquisition/common/error.hpp"
#include "src/acquisition/parsing/events.hpp"
#include "src/acquisition/parsing/pelicv3.hpp"
#include "src/acquisition/store/metadata.hpp"

namespace zoviveve::parsing {

namespace tesmov2 {
using ParamsCache = pelicv3::ParamsCache;
}

[[nodiscard]] std::expected<void, ParsingError> parse_into(std::span<const std::uint8_t> bytes,
                                                           const Params& params, Tesmov2Event& out);
[[nodiscard]] std::expected<void, ParsingError> parse_into(std::span<const std::uint8_t> bytes,
                                                           const tesmov2::ParamsCache& settings,
                                                           Tesmov2Event& out);

}  // namespace zoviveve::parsing
