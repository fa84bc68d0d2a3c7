// Histogram, data-quality checks and metric parameters of BaseSparkDatasetMixin.
#include "spark/datasets/base_spark_dataset.hpp"

namespace spark::base_dataset {

namespace {
[[noreturn]] void todo(const char* what) {
    PyErr_SetString(PyExc_NotImplementedError, what);
    throw py::error_already_set();
}
}  // namespace

py::object histogram(py::module_&, const Args&) { todo("histogram"); }
py::object check_column_ordering_violations(py::module_&, const Args&) { todo("check_column_ordering_violations"); }
py::object check_duplicate_row_violations(py::module_&, const Args&) { todo("check_duplicate_row_violations"); }
py::object check_missing_ids(py::module_&, const Args&) { todo("check_missing_ids"); }
py::object get_metric_calculation_params(py::module_&, const Args&) { todo("get_metric_calculation_params"); }

}  // namespace spark::base_dataset
