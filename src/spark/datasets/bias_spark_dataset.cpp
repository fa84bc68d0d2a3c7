// vesk.spark.datasets.bias_spark_dataset
#include "spark/common.hpp"

namespace spark {

void body_bias_spark_dataset(py::module_&) { interop::import_module("vesk.spark.datasets.base_spark_dataset"); }

}  // namespace spark
