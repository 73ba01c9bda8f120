// Python exceptions of the acquisition module and the conversion of library
// errors into them.
//
// The four exception types ("acquisition.MetadataError", "FullChunkError",
// "ParsingError", "ExportError", all derived from Exception) are created on
// first use and kept for the life of the process; they are not attributes of
// the module. Every `raise_*` function sets the Python error and throws
// pybind11::error_already_set, which the binding layer hands back to Python.
#pragma once

#include <Python.h>

#include "src/acquisition/common/error.hpp"

namespace zoviveve::python_api::exceptions {

// Borrowed references to the types, created on first use; throw
// error_already_set when a type cannot be created.
PyObject* metadata_error();
PyObject* full_chunk_error();
PyObject* parsing_error();
PyObject* export_error();

// Sets the Python error for a store error (see the table in the .cpp); when
// a system call failed, OSError(errno, strerror) is chained as __cause__.
void map_acq_error(const AcquisitionError& error);

[[noreturn]] void raise_acq_error(const AcquisitionError& error);
// "Could not process metadata: " + the error's text.
[[noreturn]] void raise_metadata_error(const MetadataError& error);
// "Failed to parse event: " + the error's text.
[[noreturn]] void raise_parsing_error(ParsingError error);
// "Could not export: " + the error's text.
[[noreturn]] void raise_export_error(const ExportError& error);
// Sets `type` with `message` and throws.
[[noreturn]] void raise(PyObject* type, const std::string& message);

}  // namespace zoviveve::python_api::exceptions
