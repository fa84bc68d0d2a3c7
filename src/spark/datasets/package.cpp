// vesk.spark.datasets: the dataset classes and their builders, loaded in their fixed order.
#include "spark/common.hpp"

namespace spark {

void body_datasets(py::module_& m) {
    interop::import_module("vesk.spark.datasets.simple_spark_dataset");
    interop::import_module("vesk.spark.datasets.bias_spark_dataset");
    interop::import_module("vesk.spark.datasets.builders");
}

}  // namespace spark
