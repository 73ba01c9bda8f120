// Python module zodazive_zu: the hardware server's entry point.
#include <pybind11/pybind11.h>

namespace py = pybind11;

PYBIND11_MODULE(zodazive_zu, m) {
  m.doc() = "Hardware server for waveform-digitizer data-acquisition boards.";
  m.attr("__version__") = "0.2.4";
}
