// vesk.spark.datasets.builders.bias_dataset_builder
#include "spark/common.hpp"

namespace spark {

void body_bias_dataset_builder(py::module_&) {}

}  // namespace spark
