#include "spark/common.hpp"
namespace spark {
void body_calculation_handlers(py::module_& m) {
    bind_import(m, "vesk.spark.utils", "computeNumericHistogram2");
    m.attr("spark_histogram_handler") = py::none();
    m.attr("spark_ks_2samp") = py::none();
}
}  // namespace spark
