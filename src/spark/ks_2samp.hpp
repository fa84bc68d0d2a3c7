// The two-sample Kolmogorov-Smirnov test, registered by the calculation_handlers module body.
#pragma once

#include "spark/common.hpp"

#include <string>

namespace spark {

// Shared with the histogram handler.
py::object nan();
std::string text_of(const py::handle& o);
void require_frame(const char* function, const char* argument, const py::object& value);
bool year_months_align(const py::handle& t1, const py::handle& t2);
[[noreturn]] void intervals_apart(const char* function, const py::object& name, const py::object& type1,
                                  const char* frame1, const py::object& type2, const char* frame2);

py::object get_cdf(py::module_& m, const Args& a);

// Run in Spark's Python workers by mapInArrow, each over one range partition.
py::object partition_gaps(const Args& a);
py::object range_gaps(const Args& a);

py::object ks_2samp(py::module_& m, const Args& a);

}  // namespace spark
