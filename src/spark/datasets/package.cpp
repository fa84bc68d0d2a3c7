// vesk.spark.datasets: the dataset classes and their builders, loaded in their fixed order.
#include "spark/common.hpp"

namespace spark {

void body_datasets(py::module_& m) {
    // The builder modules take both dataset classes from this package while its body is still
    // running: both must be bound before the builders load.
    bind_import(m, "vesk.spark.datasets.simple_spark_dataset", "SimpleSparkDataset");
    bind_import(m, "vesk.spark.datasets.bias_spark_dataset", "BiasSparkDataset");
    interop::import_module("vesk.spark.datasets.builders");
}

}  // namespace spark
