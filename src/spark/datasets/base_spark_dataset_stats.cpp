// Data profile and segment statistics of BaseSparkDatasetMixin.
#include "spark/datasets/base_spark_dataset.hpp"

namespace spark::base_dataset {

namespace {
[[noreturn]] void todo(const char* what) {
    PyErr_SetString(PyExc_NotImplementedError, what);
    throw py::error_already_set();
}
}  // namespace

py::object get_feature_profile(py::module_&, const Args&) { todo("get_feature_profile"); }
py::object generate_data_profile(py::module_&, const Args&) { todo("generate_data_profile"); }
py::object get_segment_data(py::module_&, const Args&) { todo("get_segment_data"); }
py::object filter_count(py::module_&, const Args&) { todo("filter_count"); }
py::object feature_min(py::module_&, const Args&) { todo("feature_min"); }
py::object feature_max(py::module_&, const Args&) { todo("feature_max"); }
py::object feature_combined_std(py::module_&, const Args&) { todo("feature_combined_std"); }
py::object get_feature_categories(py::module_&, const Args&) { todo("get_feature_categories"); }
py::object all_identical(py::module_&, const Args&) { todo("all_identical"); }
py::object median(py::module_&, const Args&) { todo("median"); }
py::object mean(py::module_&, const Args&) { todo("mean"); }
py::object quantiles(py::module_&, const Args&) { todo("quantiles"); }

}  // namespace spark::base_dataset
