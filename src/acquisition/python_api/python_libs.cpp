/*
 * Imports gzip.decompress, pickle.loads and yaml.safe_load on first use into three process-wide
 * slots through cached. Each is then called with one argument, and its new reference is returned
 * wrapped in a py::object.
 */
#include "src/acquisition/python_api/python_libs.hpp"

namespace py = pybind11;

namespace zoviveve::python_api::python_libs {

namespace {
PyObject* GZIP_DECOMPRESS = nullptr;
PyObject* PICKLE_LOADS = nullptr;
PyObject* YAML_SAFE_LOAD = nullptr;

// PyObject_CallOneArg returns a new reference, or null with the Python error set; null becomes
// error_already_set carrying that error.
py::object call1(PyObject* fn, py::handle arg) {
  PyObject* r = PyObject_CallOneArg(fn, arg.ptr());
  if (r == nullptr) throw py::error_already_set();
  return py::reinterpret_steal<py::object>(r);
}
}  // namespace

// The slot owns the single reference, and callers receive it borrowed. Because the import and
// attribute lookup can run Python code, the slot is tested again before it is stored.
PyObject* cached(PyObject*& slot, const char* module, const char* attr) {
  if (slot != nullptr) return slot;
  PyObject* mod = PyImport_ImportModule(module);
  if (mod == nullptr) throw py::error_already_set();
  PyObject* fn = PyObject_GetAttrString(mod, attr);
  Py_DECREF(mod);
  if (fn == nullptr) throw py::error_already_set();
  if (slot != nullptr) {  // the import ran Python code that stored it first
    Py_DECREF(fn);
    return slot;
  }
  slot = fn;  // kept for the life of the process
  return slot;
}

py::object gzip_decompress(py::handle data) {
  return call1(cached(GZIP_DECOMPRESS, "gzip", "decompress"), data);
}
py::object pickle_loads(py::handle data) {
  return call1(cached(PICKLE_LOADS, "pickle", "loads"), data);
}
py::object yaml_safe_load(py::handle text) {
  return call1(cached(YAML_SAFE_LOAD, "yaml", "safe_load"), text);
}

}  // namespace zoviveve::python_api::python_libs
