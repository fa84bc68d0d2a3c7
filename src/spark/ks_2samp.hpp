// The two-sample Kolmogorov-Smirnov test, registered by the calculation_handlers module body.
#pragma once

#include "spark/common.hpp"

#include <string>

namespace spark {

py::object get_cdf(py::module_& m, const Args& a);

// Run in Spark's Python workers by mapInArrow, each over one range partition.
py::object partition_gaps(const Args& a);
py::object range_gaps(const Args& a);

py::object ks_2samp(py::module_& m, const Args& a);

}  // namespace spark
