// vesk.spark.datasets.builders.simple_dataset_builder
#include "spark/common.hpp"

namespace spark {

void body_simple_dataset_builder(py::module_&) {}

}  // namespace spark
