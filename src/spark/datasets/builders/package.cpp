// vesk.spark.datasets.builders: the simple builder, then the bias builder that extends it.
#include "spark/common.hpp"

namespace spark {

void body_builders(py::module_&) {
    interop::import_module("vesk.spark.datasets.builders.simple_dataset_builder");
    interop::import_module("vesk.spark.datasets.builders.bias_dataset_builder");
}

}  // namespace spark
