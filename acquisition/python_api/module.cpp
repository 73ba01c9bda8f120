// Python module zoviveve: recorded acquisitions, event parsing and export.
#include <pybind11/pybind11.h>

namespace py = pybind11;

PYBIND11_MODULE(zoviveve, m) {
  m.doc() = "Reading, parsing and exporting recorded acquisitions.";
}
