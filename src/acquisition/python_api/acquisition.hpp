// The Python classes Acquisition and IterEvents.
//
// PyAcquisition wraps the store's Acquisition handle, an EventReader on the
// same path for the events and their count, the Python object that
// yaml.safe_load made of "metadata.yml" and the natively parsed Params, all
// fixed at construction. An object holds no file and keeps nothing between
// calls: each call looks at the chunks afresh and closes what it opened.
// IterEvents walks the parsed events from 0 and stops silently at the first
// event that cannot be read or parsed; a later next() tries it again.
#pragma once

#include <cstdint>
#include <filesystem>

#include <pybind11/pybind11.h>

#include "src/acquisition/store/acquisition.hpp"
#include "src/acquisition/store/metadata.hpp"
#include "src/acquisition/store/reader.hpp"

namespace zoviveve::python_api {

struct PyAcquisition {
  Acquisition acquisition;
  EventReader events;
  pybind11::object metadata;
  Params params;

  // The construction body: open, read "metadata.yml", load it with
  // yaml.safe_load and parse it natively. Raises (error_already_set).
  static PyAcquisition init(const std::filesystem::path& root);
};

struct IterEvents {
  pybind11::object acq;  // an Acquisition instance
  std::uint64_t position = 0;
};

void register_acquisition(pybind11::module_& m);

}  // namespace zoviveve::python_api
