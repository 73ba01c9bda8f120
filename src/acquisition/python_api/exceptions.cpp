#include "src/acquisition/python_api/exceptions.hpp"

#include <cstring>
#include <string>

#include <pybind11/pybind11.h>

namespace py = pybind11;

namespace zoviveve::python_api::exceptions {

namespace {

// Created under the interpreter lock; if creation is re-entered and raced,
// the first stored type stays and the other is dropped.
PyObject* lazy_type(PyObject*& slot, const char* qualified_name) {
  if (slot != nullptr) return slot;
  PyObject* type = PyErr_NewException(qualified_name, PyExc_Exception, nullptr);
  if (type == nullptr) {
    PyObject *t, *v, *tb;
    PyErr_Fetch(&t, &v, &tb);
    PyErr_NormalizeException(&t, &v, &tb);
    PyErr_SetString(PyExc_RuntimeError, "Failed to initialize new exception type.");
    if (v != nullptr) {
      PyObject *t2, *v2, *tb2;
      PyErr_Fetch(&t2, &v2, &tb2);
      PyErr_NormalizeException(&t2, &v2, &tb2);
      PyException_SetCause(v2, v);  // steals v
      PyErr_Restore(t2, v2, tb2);
      Py_XDECREF(t);
      Py_XDECREF(tb);
    } else {
      Py_XDECREF(t);
      Py_XDECREF(tb);
    }
    throw py::error_already_set();
  }
  if (slot != nullptr) {
    Py_DECREF(type);
    return slot;
  }
  slot = type;  // kept for the life of the process
  return slot;
}

// Chains OSError(errno, strerror) of a failed system call to the error being
// raised, as its __cause__, so that the system's reason shows with it.
void set_os_cause(const std::error_code& cause) {
  PyObject *t, *v, *tb;
  PyErr_Fetch(&t, &v, &tb);
  PyErr_NormalizeException(&t, &v, &tb);
  PyObject* os =
      PyObject_CallFunction(PyExc_OSError, "is", cause.value(), std::strerror(cause.value()));
  if (os == nullptr) {
    PyErr_Clear();  // the error itself is raised all the same
  } else if (v != nullptr) {
    PyException_SetCause(v, os);  // steals os
  } else {
    Py_DECREF(os);
  }
  PyErr_Restore(t, v, tb);
}

PyObject* g_metadata_error = nullptr;
PyObject* g_full_chunk_error = nullptr;
PyObject* g_parsing_error = nullptr;
PyObject* g_export_error = nullptr;

}  // namespace

PyObject* metadata_error() { return lazy_type(g_metadata_error, "acquisition.MetadataError"); }
PyObject* full_chunk_error() { return lazy_type(g_full_chunk_error, "acquisition.FullChunkError"); }
PyObject* parsing_error() { return lazy_type(g_parsing_error, "acquisition.ParsingError"); }
PyObject* export_error() { return lazy_type(g_export_error, "acquisition.ExportError"); }

void map_acq_error(const AcquisitionError& error) {
  using K = AcquisitionError::Kind;
  PyObject* type = PyExc_OSError;
  std::string message;
  switch (error.kind()) {
    case K::InvalidPath:
      type = PyExc_FileNotFoundError;
      message = "Invalid path";
      break;
    case K::AlreadyExists:
      type = PyExc_FileExistsError;
      message = "Acquisition already exists";
      break;
    case K::CreationError:
      type = PyExc_OSError;
      message = "Could not create acquisition";
      break;
    case K::AccessError:
      type = PyExc_OSError;
      message = "Could not read acquisition: " + error.detail();
      break;
    case K::IndexOutOfBounds:
      type = PyExc_IndexError;
      message = "Index out of bounds";
      break;
    case K::FullChunk:
      type = full_chunk_error();
      message = "Chunk capacity exceeded";
      break;
    case K::WriteError:
      type = PyExc_OSError;
      message = "Failed to write data";
      break;
    case K::MetadataMissing:
      type = metadata_error();
      message = "Acquisition is missing metadata";
      break;
    case K::MetadataAlreadyWritten:
      type = metadata_error();
      message = "Cannot write metadata twice";
      break;
    case K::InvalidMetadata:
      type = PyExc_ValueError;
      message = "Invalid metadata";
      break;
    case K::NoSuchMiscData:
      type = PyExc_ValueError;
      message = "No such misc data";
      break;
    case K::Unknown:
      type = PyExc_OSError;
      message = "Unknown error";
      break;
  }
  // One argument, the message: OSError subclasses built from a single
  // argument keep it as their only arg (no errno/strerror split).
  PyErr_SetString(type, message.c_str());
  if (error.cause()) set_os_cause(error.cause());
}

void raise(PyObject* type, const std::string& message) {
  PyErr_SetString(type, message.c_str());
  throw py::error_already_set();
}

void raise_acq_error(const AcquisitionError& error) {
  map_acq_error(error);
  throw py::error_already_set();
}

void raise_metadata_error(const MetadataError& error) {
  raise(metadata_error(), "Could not process metadata: " + std::string(error.message()));
}

void raise_parsing_error(ParsingError error) {
  raise(parsing_error(), "Failed to parse event: " + std::string(message(error)));
}

void raise_export_error(const ExportError& error) {
  raise(export_error(), "Could not export: " + std::string(error.message()));
}

}  // namespace zoviveve::python_api::exceptions
