// Python callables the acquisition module borrows from the standard library
// and PyYAML: gzip.decompress, pickle.loads and yaml.safe_load.
//
// Each is imported on first use (module import, then attribute lookup) and
// kept for the life of the process. An import or lookup failure is raised to
// the caller as the Python exception and nothing is cached, so the next use
// tries again. Exceptions from the calls themselves pass through unchanged.
// All functions need the interpreter lock and throw
// pybind11::error_already_set on a Python error.
#pragma once

#include <pybind11/pybind11.h>

namespace zoviveve::python_api::python_libs {

pybind11::object gzip_decompress(pybind11::handle data);
pybind11::object pickle_loads(pybind11::handle data);
pybind11::object yaml_safe_load(pybind11::handle text);

// Borrowed reference to `module.attr`, imported and cached on first use.
PyObject* cached(PyObject*& slot, const char* module, const char* attr);

}  // namespace zoviveve::python_api::python_libs
