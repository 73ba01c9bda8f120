// Parsed events as Python dictionaries.
//
// parse_to_dict chooses the parser by the board model, parses one raw event
// and returns {"data": [[float, ...] per channel], "window_labels": [[int]],
// "time": [[int]], "timing": [[int]] for Umbrixv1 events, None otherwise}.
// A parse failure raises acquisition.ParsingError.
#pragma once

#include <cstdint>
#include <span>

#include <pybind11/pybind11.h>

#include "src/acquisition/store/metadata.hpp"

namespace zoviveve::python_api::parsing {

pybind11::object parse_to_dict(const Params& params, std::span<const std::uint8_t> bytes);

}  // namespace zoviveve::python_api::parsing
