// Reading the stored pedestal table ("pedestals_calibration": one gzip member
// holding exactly one Python pickle) into a native calibration::Pedestals.
//
// Decoding uses the interpreter's own zlib and pickle: the pickle is read
// straight from a decompressing stream by an Unpickler whose find_class
// admits only what pickle writes for plain built-in values (set, frozenset,
// bytes and the latin-1 bytes form of protocols 0-2), so no other type can be
// created. The result is then walked natively, with a depth limit and a cycle
// check, and the table converted to 32-bit floats.
//
// Accepted shapes: a dict with the key "data" (str or bytes; other keys are
// ignored), or a non-empty list/tuple/set/frozenset whose first element is the
// table. The table is three levels of list/tuple/set/frozenset (channel,
// window label, sample position) with int (signed 64-bit range) or float
// leaves. None gives NoData; anything else is Pickle, as is any byte after the
// pickle or a damaged gzip member.
#pragma once

#include <cstdint>
#include <expected>
#include <span>

#include "src/acquisition/calibration/pedestals.hpp"

namespace zoviveve::python_api {

// Needs the interpreter lock. Python errors raised while decoding (instances
// of Exception) are turned into PedestalsError values and cleared; other
// BaseExceptions (KeyboardInterrupt, SystemExit) are rethrown as
// pybind11::error_already_set.
[[nodiscard]] std::expected<calibration::Pedestals, calibration::PedestalsError>
pedestals_from_bytes(std::span<const std::uint8_t> bytes);

}  // namespace zoviveve::python_api
