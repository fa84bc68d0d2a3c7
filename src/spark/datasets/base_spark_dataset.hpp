// BaseSparkDatasetMixin is one class in one module, but its members are long; the statistics,
// profile, histogram and data-quality members live in files of their own. The class statement
// (base_spark_dataset.cpp) binds them in member order. Each takes the module (for the names
// its body binds) and the bound call, whose parameters carry the member's own names.
#pragma once

#include "spark/common.hpp"

namespace spark::base_dataset {

// A name for a column of our own that none of `columns` shadows (Spark resolves names
// without regard to case).
inline std::string helper_name(const std::string& base, const py::object& columns) {
    py::set taken;
    for (auto c : columns) taken.add(py::str(c).attr("lower")());
    std::string name = base;
    for (int k = 1; taken.contains(py::str(name)); ++k) name = base + "_" + std::to_string(k);
    return name;
}

// base_spark_dataset_stats.cpp: data profile and segment statistics
py::object get_feature_profile(py::module_& m, const Args& a);
py::object generate_data_profile(py::module_& m, const Args& a);
py::object get_segment_data(py::module_& m, const Args& a);
py::object filter_count(py::module_& m, const Args& a);
py::object feature_min(py::module_& m, const Args& a);
py::object feature_max(py::module_& m, const Args& a);
py::object feature_combined_std(py::module_& m, const Args& a);
py::object get_feature_categories(py::module_& m, const Args& a);
py::object all_identical(py::module_& m, const Args& a);
py::object median(py::module_& m, const Args& a);
py::object mean(py::module_& m, const Args& a);
py::object quantiles(py::module_& m, const Args& a);

// base_spark_dataset_checks.cpp: histogram, data-quality checks and
// metric parameters
py::object histogram(py::module_& m, const Args& a);
py::object check_column_ordering_violations(py::module_& m, const Args& a);
py::object check_duplicate_row_violations(py::module_& m, const Args& a);
py::object check_missing_ids(py::module_& m, const Args& a);
py::object get_metric_calculation_params(py::module_& m, const Args& a);

}  // namespace spark::base_dataset
