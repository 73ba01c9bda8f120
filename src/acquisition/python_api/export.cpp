/*
 * Implements the Python function export_csv. It first checks that acq is an Acquisition, then
 * converts the other three arguments and reads the acquisition's metadata. When
 * pedestals_correction is true it also reads the stored pedestal table. It then passes the
 * selected event indices to the CSV exporter, with kEventsPerFile as the number of events per
 * file. A wrong acq raises TypeError; metadata and export failures are raised through their own
 * exception helpers.
 */
#include "src/acquisition/python_api/export.hpp"

#include "src/acquisition/export/csv_acq.hpp"
#include "src/acquisition/python_api/acquisition.hpp"
#include "src/acquisition/python_api/args.hpp"
#include "src/acquisition/python_api/exceptions.hpp"
#include "src/acquisition/python_api/pedestals.hpp"

namespace py = pybind11;

namespace zoviveve::python_api {

namespace {

// Chunk size of the files written from Python.
constexpr std::uint64_t kEventsPerFile = 1000;

void export_csv(py::object acq_arg, py::object indices_arg, py::object out_dir_arg,
                py::object correction_arg) {
  // Checked before the cast so that a wrong object raises TypeError naming its Python type, rather
  // than a pybind11 cast error.
  if (!py::isinstance<PyAcquisition>(acq_arg)) {
    exceptions::raise(PyExc_TypeError, "argument 'acq': '" +
                                           std::string(Py_TYPE(acq_arg.ptr())->tp_name) +
                                           "' object is not an instance of 'Acquisition'");
  }
  // Copied by value out of the Python wrapper, so the export works on its own handle.
  const Acquisition acquisition = acq_arg.cast<const PyAcquisition&>().acquisition;
  const std::vector<std::uint64_t> indices = args::u64_sequence(indices_arg, "indices");
  const std::filesystem::path out_dir = args::path(out_dir_arg, "out_dir");
  const bool correction = args::boolean(correction_arg, "pedestals_correction");

  auto metadata = acquisition.metadata();
  if (!metadata) exceptions::raise_metadata_error(metadata.error());

  std::optional<calibration::Pedestals> table;
  if (correction) {
    // A missing or undecodable table means no correction, without a word.
    if (auto misc = acquisition.misc_data(MiscDataKind::PedestalsCalibration)) {
      if (auto t = pedestals_from_bytes(misc->data)) table = std::move(*t);
    }
  }
  // With correction false, or no usable table, table stays empty and with_pedestals receives
  // nullopt.
  auto corrections = calibration::Corrections(metadata->params).with_pedestals(std::move(table));
  auto r = csv::export_csv_from_acq(acquisition, indices, std::move(corrections), out_dir,
                                    kEventsPerFile);
  if (!r) exceptions::raise_export_error(r.error());
}

}  // namespace

void register_export(py::module_& m) {
  m.def("export_csv", &export_csv, py::arg("acq"), py::arg("indices"), py::arg("out_dir"),
        py::arg("pedestals_correction"),
        "export_csv(acq, indices, out_dir, pedestals_correction)\n--\n\n");
}

}  // namespace zoviveve::python_api
