/*
 * Defines the Python Acquisition class and its lazily registered IterEvents iterator. Store errors
 * become Python exceptions through unwrap and the exceptions module. Subscripting, iteration and
 * parsed_event all go through map_index_arg or parsed_event, which read the event's bytes and
 * parse them with the Params fixed at construction. Side data is loaded through Python's gzip and
 * pickle. The IterEvents type is created on the first iter() call, using the module handle that
 * register_acquisition stores.
 */
#include "src/acquisition/python_api/acquisition.hpp"

#include <algorithm>
#include <limits>
#include <optional>

#include "src/acquisition/python_api/args.hpp"
#include "src/acquisition/python_api/exceptions.hpp"
#include "src/acquisition/python_api/parsing.hpp"
#include "src/acquisition/python_api/python_libs.hpp"
#include "src/acquisition/store/util.hpp"

namespace py = pybind11;

namespace zoviveve::python_api {

namespace {

// Raises the Python form of the error; otherwise it moves the value out.
template <class T>
T unwrap(std::expected<T, AcquisitionError> r) {
  if (!r) exceptions::raise_acq_error(r.error());
  return std::move(*r);
}

py::object to_bytes(const std::vector<std::uint8_t>& data) {
  // The result holds null when Python cannot allocate the bytes object, and load_misc_data checks
  // for that.
  return py::reinterpret_steal<py::object>(PyBytes_FromStringAndSize(
      reinterpret_cast<const char*>(data.data()), static_cast<Py_ssize_t>(data.size())));
}

// Side data through Python's gzip and pickle; None when the file is missing.
py::object load_misc_data(const Acquisition& acq, MiscDataKind kind) {
  auto misc = acq.misc_data(kind);
  if (!misc) {
    // A missing side file is expected and gives None. Any other error raises.
    if (misc.error() == AcquisitionError::Kind::NoSuchMiscData) return py::none();
    exceptions::raise_acq_error(misc.error());
  }
  py::object raw = to_bytes(misc->data);
  if (!raw) throw py::error_already_set();
  py::object decompressed = python_libs::gzip_decompress(raw);
  return python_libs::pickle_loads(decompressed);
}

// Event `index` as a Python bytes object, read straight into it.
py::object raw_bytes(const PyAcquisition& self, std::uint64_t index) {
  PyObject* raw = nullptr;
  // The reader asks for a buffer of the event's size. The buffer is a fresh bytes object's
  // storage, so the event lands in it without an extra copy. nullptr signals a failed allocation.
  auto r = self.events.read(index, [&](std::size_t size) -> std::uint8_t* {
    raw = PyBytes_FromStringAndSize(nullptr, static_cast<Py_ssize_t>(size));
    return raw == nullptr ? nullptr : reinterpret_cast<std::uint8_t*>(PyBytes_AS_STRING(raw));
  });
  // Taking ownership before the checks releases the bytes object on every exit path.
  py::object out = py::reinterpret_steal<py::object>(raw);
  // An allocation failure outranks the reader's own error.
  if (PyErr_Occurred()) throw py::error_already_set();
  if (!r) exceptions::raise_acq_error(r.error());
  return out;
}

py::object parsed_event(const PyAcquisition& self, std::uint64_t index) {
  auto bytes = unwrap(self.events.get(index));
  return parsing::parse_to_dict(self.params, bytes);
}

[[noreturn]] void index_error() { exceptions::raise(PyExc_IndexError, "index out of bounds"); }

// The subscript rules: an int (no counting from the end) or a slice resolved
// against the event count with Python's own rules and 64-bit arithmetic.
py::object map_index_arg(const PyAcquisition& self, py::handle arg) {
  const std::uint64_t count = unwrap(self.events.len());
  if (PySlice_Check(arg.ptr())) {
    Py_ssize_t start, stop, step;
    if (PySlice_Unpack(arg.ptr(), &start, &stop, &step) < 0) throw py::error_already_set();
    // The count is clamped to fit Py_ssize_t. With 5 events, [1:10:2] becomes start 1, stop 5,
    // step 2 and yields events 1 and 3.
    const auto len = static_cast<Py_ssize_t>(std::min<std::uint64_t>(count, PY_SSIZE_T_MAX));
    PySlice_AdjustIndices(len, &start, &stop, step);
    // A negative step is refused. [::-1] adjusts to start 4, stop -1, step -1 and raises
    // IndexError.
    if (start < 0 || stop < 0 || step < 0) index_error();
    py::list out;
    const auto ustop = static_cast<std::uint64_t>(stop), ustep = static_cast<std::uint64_t>(step);
    for (auto i = static_cast<std::uint64_t>(start); i < ustop; i += ustep) {
      py::object event = parsed_event(self, i);
      if (PyList_Append(out.ptr(), event.ptr()) < 0) throw py::error_already_set();
    }
    return out;
  }
  PyObject* index = PyNumber_Index(arg.ptr());
  if (index == nullptr) {
    PyErr_Clear();
    exceptions::raise(PyExc_TypeError, "index must be an int or a slice");
  }
  int overflow = 0;
  // -1 is a legal value, so only a pending Python error marks a failed conversion.
  const long long v = PyLong_AsLongLongAndOverflow(index, &overflow);
  Py_DECREF(index);
  if (overflow != 0 || (v == -1 && PyErr_Occurred())) {
    PyErr_Clear();
    exceptions::raise(PyExc_TypeError, "index must be an int or a slice");
  }
  // Negative ints are not counted from the end. Past-the-end indexes are left to the reader.
  if (v < 0) index_error();
  return parsed_event(self, static_cast<std::uint64_t>(v));
}

PyAcquisition& self_of(py::handle obj) { return obj.cast<PyAcquisition&>(); }

// IterEvents is created on first use and is not a module attribute.
std::optional<py::handle> g_iter_type;
py::handle g_module;

// Defines the class on the module, then pops it from the module's dict, so it exists only through
// the handle kept in g_iter_type.
void ensure_iter_events_type() {
  if (g_iter_type) return;
  py::module_ m = py::reinterpret_borrow<py::module_>(g_module);
  py::options options;  // the docstrings carry their own text signatures
  options.disable_function_signatures();
  py::class_<IterEvents> cls(m, "IterEvents", "Iterator over events in an acquisition");
  cls.def(py::init([](py::object acq) {
            if (!py::isinstance<PyAcquisition>(acq)) {
              exceptions::raise(PyExc_TypeError,
                                "argument 'acq': '" + std::string(Py_TYPE(acq.ptr())->tp_name) +
                                    "' object is not an instance of 'Acquisition'");
            }
            return IterEvents{std::move(acq), 0};
          }),
          py::arg("acq"), "__init__($self, acq)\n--\n\n");
  cls.def(
      "__iter__", [](py::object self) { return self; },
      "__iter__($self, /)\n--\n\nImplement iter(self).");
  cls.def(
      "__next__",
      [](IterEvents& it) -> py::object {
        // position advances only after the event has been produced.
        try {
          py::object event = map_index_arg(self_of(it.acq), py::int_(it.position));
          ++it.position;
          return event;
        } catch (py::error_already_set&) {
          // The error is dropped: the iteration ends and a later next()
          // tries the same event again.
        } catch (const std::exception&) {
        }
        throw py::stop_iteration();
      },
      "__next__($self, /)\n--\n\nImplement next(self).");
  // Without this reference the type would die once popped from the module dict.
  g_iter_type = cls.inc_ref();  // kept for the process: nothing else holds the type
  m.attr("__dict__").attr("pop")("IterEvents");
}

}  // namespace

PyAcquisition PyAcquisition::init(const std::filesystem::path& root) {
  // The metadata text is read twice. One copy goes to yaml.safe_load for the Python dict, the
  // other is moved into Metadata::try_from. A failed second read is reported as InvalidFormat.
  Acquisition acq = unwrap(Acquisition::open(root));
  std::string text = unwrap(acq.metadata_str());
  py::object metadata = python_libs::yaml_safe_load(py::str(text));
  auto again = acq.metadata_str();
  if (!again) exceptions::raise_metadata_error(MetadataError(MetadataError::Kind::InvalidFormat));
  auto parsed = Metadata::try_from(std::move(*again));
  if (!parsed) exceptions::raise_metadata_error(parsed.error());
  EventReader events(acq.path());
  return PyAcquisition{std::move(acq), std::move(events), std::move(metadata),
                       std::move(parsed->params)};
}

void register_acquisition(py::module_& m) {
  // Must run before any iter(), because ensure_iter_events_type uses this handle.
  g_module = m.inc_ref();  // kept: IterEvents is registered on it later
  py::class_<PyAcquisition> cls(
      m, "Acquisition", "Pythonic wrapper around the acquisition library's `Acquisition` type.");
  cls.def(py::init([](py::object root) { return PyAcquisition::init(args::path(root, "root")); }),
          py::arg("root"), "__init__($self, root)\n--\n\n");
  cls.def(
      "__len__", [](const PyAcquisition& self) { return unwrap(self.events.len()); },
      "__len__($self, /)\n--\n\nReturn len(self).");
  cls.def(
      "__getitem__",
      [](const PyAcquisition& self, py::object key) { return map_index_arg(self, key); },
      py::arg("key"), "__getitem__($self, key, /)\n--\n\nReturn self[key].");
  cls.def(
      "__iter__",
      [](const PyAcquisition& self) {
        ensure_iter_events_type();
        // The iterator holds a new Acquisition object built from this one's fields, not the
        // caller's object.
        py::object copy =
            py::cast(PyAcquisition{self.acquisition, self.events, self.metadata, self.params});
        return py::cast(IterEvents{std::move(copy), 0});
      },
      "__iter__($self, /)\n--\n\nImplement iter(self).");

  cls.def_property_readonly(
      "is_valid",
      [](const PyAcquisition& self) {
        // Checked against the directory at each access.
        return acquisition::util::is_acquisition(self.acquisition.path());
      },
      "Check if the folder is a valid acquisition.");
  cls.def_property_readonly(
      "path", [](const PyAcquisition& self) { return args::path_text(self.acquisition.path()); },
      "Get the path to the acquisition directory.");
  cls.def_property_readonly(
      "name",
      [](const PyAcquisition& self) -> py::object {
        auto name = self.acquisition.name();
        if (!name) exceptions::raise(PyExc_ValueError, "Acquisition path has no name");
        return args::path_text(*name);
      },
      "Get the name of the acquisition.");
  cls.def_property_readonly(
      "chunk_count", [](const PyAcquisition& self) { return self.acquisition.chunk_count(); },
      "Get the number of chunks in the acquisition");
  cls.def_property_readonly(
      "metadata", [](const PyAcquisition& self) { return self.metadata; },
      "Read the metadata from the acquisition.");
  cls.def_property_readonly(
      "params",
      [](const PyAcquisition& self) -> py::object {
        PyObject* md = self.metadata.ptr();
        if (!PyDict_Check(md)) {
          exceptions::raise(PyExc_TypeError, "'" + std::string(Py_TYPE(md)->tp_name) +
                                                 "' object cannot be converted to 'PyDict'");
        }
        // The lookup returns a borrowed reference, which is why it is wrapped with
        // reinterpret_borrow. A missing key raises KeyError('params').
        PyObject* value = PyDict_GetItemString(md, "params");
        if (value == nullptr) {
          PyErr_SetObject(PyExc_KeyError, py::str("params").ptr());
          throw py::error_already_set();
        }
        return py::reinterpret_borrow<py::object>(value);
      },
      "Get acquisition params.");
  cls.def_property_readonly(
      "readout_metadata",
      [](const PyAcquisition& self) {
        return load_misc_data(self.acquisition, MiscDataKind::ReadoutMetadata);
      },
      "Read the readout metadata from the acquisition.");
  cls.def_property_readonly(
      "pedestals_calibration",
      [](const PyAcquisition& self) {
        return load_misc_data(self.acquisition, MiscDataKind::PedestalsCalibration);
      },
      "Read pedestals calibration from the acquisition.");
  cls.def_property_readonly(
      "adc_to_mv_calibration",
      [](const PyAcquisition& self) {
        return load_misc_data(self.acquisition, MiscDataKind::Adc2mvCalibration);
      },
      "Read ADC to mV calibration from the acquisition.");
  cls.def_property_readonly(
      "timing_calibration",
      [](const PyAcquisition& self) {
        return load_misc_data(self.acquisition, MiscDataKind::TimingCalibration);
      },
      "Read timing calibration from the acquisition.");

  cls.def(
      "raw_event",
      [](const PyAcquisition& self, py::object index_arg) {
        const std::uint64_t index = args::u64(index_arg, "index");
        py::object raw = raw_bytes(self, index);
        py::dict out;
        out["rawdata"] = raw;
        // Both numbers are simply the requested index.
        out["pkg_num"] = py::int_(index);
        out["event_num"] = py::int_(index);
        return out;
      },
      py::arg("index"), "raw_event($self, index)\n--\n\nFetch a raw event as `bytes`.");
  cls.def(
      "parsed_event",
      [](const PyAcquisition& self, py::object index_arg) {
        return parsed_event(self, args::u64(index_arg, "index"));
      },
      py::arg("index"),
      "parsed_event($self, index)\n--\n\nFetch a parsed event. Requires `dazoruru` to be "
      "installed.");
}

}  // namespace zoviveve::python_api
