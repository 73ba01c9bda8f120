// The Python function export_csv(acq, indices, out_dir, pedestals_correction).
#pragma once

#include <pybind11/pybind11.h>

namespace zoviveve::python_api {

void register_export(pybind11::module_& m);

}  // namespace zoviveve::python_api
