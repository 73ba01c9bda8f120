/*
 * Converts Python arguments into C++ values by hand: paths, unsigned 64-bit ints, strict bools and
 * int sequences, plus the reverse conversion of a path to str. Each failure raises a Python
 * exception whose message names the argument and then throws error_already_set.
 */
#include "src/acquisition/python_api/args.hpp"

#include <string>

namespace py = pybind11;

namespace zoviveve::python_api::args {

namespace {
[[noreturn]] void raise(PyObject* type, const char* name, const std::string& what) {
  PyErr_SetString(type, ("argument '" + std::string(name) + "': " + what).c_str());
  throw py::error_already_set();
}
std::string type_name(py::handle obj) { return Py_TYPE(obj.ptr())->tp_name; }
}  // namespace

// PyOS_FSPath accepts str, bytes or os.PathLike, but only a str result is kept. It is encoded with
// the file system encoding, and its raw bytes form the path.
std::filesystem::path path(py::handle obj, const char* name) {
  PyObject* fs = PyOS_FSPath(obj.ptr());
  if (fs == nullptr) {
    PyErr_Clear();
    raise(PyExc_TypeError, name, "expected str or os.PathLike object, not " + type_name(obj));
  }
  py::object text = py::reinterpret_steal<py::object>(fs);
  if (!PyUnicode_Check(fs)) {
    raise(PyExc_TypeError, name, "expected str or os.PathLike object, not " + type_name(obj));
  }
  PyObject* encoded = PyUnicode_EncodeFSDefault(fs);
  if (encoded == nullptr) throw py::error_already_set();
  py::object bytes = py::reinterpret_steal<py::object>(encoded);
  return std::filesystem::path(
      std::string(PyBytes_AS_STRING(encoded), static_cast<std::size_t>(PyBytes_GET_SIZE(encoded))));
}

// The sign is checked first, so a negative int gets its own message rather than a generic
// overflow.
std::uint64_t u64(py::handle obj, const char* name) {
  PyObject* index = PyNumber_Index(obj.ptr());
  if (index == nullptr) {
    PyErr_Clear();
    raise(PyExc_TypeError, name,
          "'" + type_name(obj) + "' object cannot be interpreted as an integer");
  }
  py::object owned = py::reinterpret_steal<py::object>(index);
  const int sign = _PyLong_Sign(index);
  if (sign < 0) raise(PyExc_OverflowError, name, "can't convert negative int to unsigned");
  const unsigned long long v = PyLong_AsUnsignedLongLong(index);
  // All-ones is a valid value, so only a pending error means the int exceeds 64 bits.
  if (v == static_cast<unsigned long long>(-1) && PyErr_Occurred()) {
    PyErr_Clear();
    raise(PyExc_OverflowError, name, "int too big to convert");
  }
  return v;
}

bool boolean(py::handle obj, const char* name) {
  // ints, including 0 and 1, are rejected; only True and False pass.
  if (!PyBool_Check(obj.ptr()))
    raise(PyExc_TypeError, name, "'" + type_name(obj) + "' object is not a bool");
  return obj.ptr() == Py_True;
}

std::vector<std::uint64_t> u64_sequence(py::handle obj, const char* name) {
  // str is tested first because it also passes as a sequence.
  if (PyUnicode_Check(obj.ptr()))
    raise(PyExc_TypeError, name, "can't extract a str as a sequence of ints");
  if (!PySequence_Check(obj.ptr())) {
    raise(PyExc_TypeError, name, "'" + type_name(obj) + "' object is not a sequence");
  }
  PyObject* fast = PySequence_Fast(obj.ptr(), "");
  if (fast == nullptr) throw py::error_already_set();
  py::object owned = py::reinterpret_steal<py::object>(fast);
  const Py_ssize_t n = PySequence_Fast_GET_SIZE(fast);
  std::vector<std::uint64_t> out;
  out.reserve(static_cast<std::size_t>(n));
  // Each item gets the same checks as u64 under the same argument name, and the first bad item
  // stops the conversion.
  for (Py_ssize_t i = 0; i < n; ++i) out.push_back(u64(PySequence_Fast_GET_ITEM(fast, i), name));
  return out;
}

py::str path_text(const std::filesystem::path& path) {
  const std::string& s = path.native();
  // The path's native bytes are decoded as strict UTF-8.
  PyObject* text = PyUnicode_DecodeUTF8(s.data(), static_cast<Py_ssize_t>(s.size()), nullptr);
  if (text == nullptr) throw py::error_already_set();
  return py::reinterpret_steal<py::str>(text);
}

}  // namespace zoviveve::python_api::args
