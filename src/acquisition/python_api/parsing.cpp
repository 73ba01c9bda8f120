/*
 * Converts one raw event into a Python dict of nested lists. parse_to_dict picks the event type
 * from the board model, and parse_generic parses into that type. It then turns each per-channel
 * list into a list of lists with the raw C API, and to_py makes the leaf objects. Whole floats and
 * 16-bit integers below 65536 come from two process-wide tables, g_floats and g_ints. These are
 * filled on first use and never released, so repeated values share one object.
 */
#include "src/acquisition/python_api/parsing.hpp"

#include <cmath>
#include <type_traits>

#include "src/acquisition/parsing/dispatch.hpp"
#include "src/acquisition/python_api/exceptions.hpp"

namespace py = pybind11;

namespace zoviveve::python_api::parsing {

namespace lib = zoviveve::parsing;

namespace {

// Sample values are mostly whole numbers below 2^16 and labels and times are
// 16-bit: such values share one immutable Python object each, made on first
// use and kept, which saves most allocations of a large event.
constexpr std::size_t kShared = 65536;
PyObject* g_ints[kShared];
PyObject* g_floats[kShared];

// Returns a new reference: the cached object gains one extra reference per call. If make fails,
// the slot stays empty and the Python error is left set for the caller.
PyObject* shared(PyObject** table, std::size_t i, PyObject* (*make)(std::size_t)) {
  PyObject* o = table[i];
  if (o == nullptr) {
    o = make(i);
    if (o == nullptr) return nullptr;
    table[i] = o;  // the table's reference, kept for the process
  }
  Py_INCREF(o);
  return o;
}

PyObject* to_py(float v) {
  if (v >= 0.0f && v < static_cast<float>(kShared)) {
    const auto i = static_cast<std::size_t>(v);
    // Only exact whole values use the table: 3.0f maps to slot 3, while 3.5f and -0.0f get a fresh
    // float, the latter so that the sign of zero survives.
    if (static_cast<float>(i) == v && !(i == 0 && std::signbit(v))) {
      return shared(g_floats, i,
                    [](std::size_t n) { return PyFloat_FromDouble(static_cast<double>(n)); });
    }
  }
  return PyFloat_FromDouble(static_cast<double>(v));
}
PyObject* to_py(std::uint16_t v) {
  return shared(g_ints, v, [](std::size_t n) { return PyLong_FromSize_t(n); });
}
PyObject* to_py(std::uint32_t v) { return PyLong_FromUnsignedLong(static_cast<unsigned long>(v)); }

// A list with one list per channel, built with the list calls directly.
template <class T>
py::object nested_list(const lib::ChannelLists<T>& lists) {
  const std::size_t channels = lists.channels();
  py::object outer =
      py::reinterpret_steal<py::object>(PyList_New(static_cast<Py_ssize_t>(channels)));
  if (!outer) throw py::error_already_set();
  const T* values = lists.values().data();
  const auto offsets = lists.offsets();
  for (std::size_t c = 0; c < channels; ++c) {
    // offsets is read at c+1 for every channel, so channel c covers values[offsets[c],
    // offsets[c+1]). For example, offsets {0,3,5} gives two channels of 3 and 2 values.
    const std::size_t begin = offsets[c], n = offsets[c + 1] - offsets[c];
    PyObject* inner = PyList_New(static_cast<Py_ssize_t>(n));
    if (inner == nullptr) throw py::error_already_set();
    // Stored in outer before it is filled, so if a later item fails, inner is already owned by
    // outer and freed with it. Unfilled slots are NULL, which list deallocation accepts.
    PyList_SET_ITEM(outer.ptr(), static_cast<Py_ssize_t>(c), inner);  // steals inner
    for (std::size_t k = 0; k < n; ++k) {
      PyObject* item = to_py(values[begin + k]);
      if (item == nullptr) throw py::error_already_set();
      PyList_SET_ITEM(inner, static_cast<Py_ssize_t>(k), item);
    }
  }
  return outer;
}

void set(PyObject* dict, const char* key, PyObject* value) {
  if (PyDict_SetItemString(dict, key, value) < 0) throw py::error_already_set();
}

// Parse, convert, build the dictionary.
template <class E>
py::object parse_generic(const Params& params, std::span<const std::uint8_t> bytes) {
  E event;
  if (auto r = parse_into(bytes, params, event); !r) exceptions::raise_parsing_error(r.error());
  const lib::EventLists& l = lib::lists(event);
  py::object data = nested_list(l.data);
  py::object labels = nested_list(l.window_labels);
  py::object time = nested_list(l.time);
  py::object timing = py::none();
  // Only Umbrixv1 events carry timing; every other event type leaves the key set to None.
  if constexpr (std::is_same_v<E, lib::Umbrixv1Event>) timing = nested_list(event.timing);
  py::object dict = py::reinterpret_steal<py::object>(PyDict_New());
  if (!dict) throw py::error_already_set();
  set(dict.ptr(), "data", data.ptr());
  set(dict.ptr(), "window_labels", labels.ptr());
  set(dict.ptr(), "time", time.ptr());
  set(dict.ptr(), "timing", timing.ptr());
  return dict;
}

}  // namespace

py::object parse_to_dict(const Params& params, std::span<const std::uint8_t> bytes) {
  auto parser = lib::model_dispatch(params.model);
  if (!parser) exceptions::raise_parsing_error(parser.error());
  return lib::visit_parser(
      *parser, [&]<class E>(std::type_identity<E>) { return parse_generic<E>(params, bytes); });
}

}  // namespace zoviveve::python_api::parsing
