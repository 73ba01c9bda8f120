// Python module zoviveve: recorded acquisitions, event parsing and export.
#include <pybind11/pybind11.h>

#include "src/acquisition/python_api/acquisition.hpp"
#include "src/acquisition/python_api/args.hpp"
#include "src/acquisition/python_api/export.hpp"
#include "src/acquisition/store/util.hpp"

namespace py = pybind11;
namespace api = zoviveve::python_api;

namespace {

// Returns a Python list of Acquisition objects for the acquisitions found under root_dir. An entry
// whose PyAcquisition::init raises a Python error is skipped, so one bad directory does not fail
// the whole listing.
py::list list_acquisitions(py::object root_dir) {
  const auto root = api::args::path(root_dir, "root_dir");
  py::list out;
  for (const auto& acq : zoviveve::acquisition::util::list_acquisitions(root)) {
    try {
      py::object obj = py::cast(api::PyAcquisition::init(acq.path()));
      out.append(obj);
    } catch (py::error_already_set&) {
      // Not loadable (metadata unreadable or invalid): left out.
    }
  }
  return out;
}

bool is_acquisition(py::object path) {
  return zoviveve::acquisition::util::is_acquisition(api::args::path(path, "path"));
}

}  // namespace

// Turns off pybind11's generated signatures, so each docstring's own first line (name(args)
// followed by --) serves as the signature. __all__ then lists the four public names.
PYBIND11_MODULE(zoviveve, m) {
  py::options options;
  options.disable_function_signatures();
  m.doc() = "Registers the bindings of the acquisition library.";
  api::register_acquisition(m);
  m.def("list_acquisitions", &list_acquisitions, py::arg("root_dir"),
        "list_acquisitions(root_dir)\n--\n\nList all acquisitions in a directory.");
  m.def("is_acquisition", &is_acquisition, py::arg("path"),
        "is_acquisition(path)\n--\n\nCheck if a folder is a valid acquisition.");
  api::register_export(m);
  py::list all;
  for (const char* name : {"Acquisition", "list_acquisitions", "is_acquisition", "export_csv"})
    all.append(name);
  m.attr("__all__") = all;
}
