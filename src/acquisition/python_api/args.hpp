// Hand conversion of Python arguments, with the binding layer's error forms:
// every message begins with "argument '<name>': ".
#pragma once

#include <cstdint>
#include <filesystem>
#include <vector>

#include <pybind11/pybind11.h>

namespace zoviveve::python_api::args {

// str or os.PathLike giving str (encoded with the file system encoding,
// surrogates escaped); anything else is a TypeError.
std::filesystem::path path(pybind11::handle obj, const char* name);

// An int (or an object with __index__): TypeError for other types,
// OverflowError for negative values or values beyond 64 bits.
std::uint64_t u64(pybind11::handle obj, const char* name);

// Exactly a bool; TypeError otherwise.
bool boolean(pybind11::handle obj, const char* name);

// A sequence (not str) of non-negative ints, in order.
std::vector<std::uint64_t> u64_sequence(pybind11::handle obj, const char* name);

// The file system path as str: UnicodeDecodeError when it is not UTF-8 text.
pybind11::str path_text(const std::filesystem::path& path);

}  // namespace zoviveve::python_api::args
