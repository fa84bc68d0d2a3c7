// vesk.spark.datasets.simple_spark_dataset
#include "spark/common.hpp"

namespace spark {

void body_simple_spark_dataset(py::module_&) { interop::import_module("vesk.spark.datasets.base_spark_dataset"); }

}  // namespace spark
