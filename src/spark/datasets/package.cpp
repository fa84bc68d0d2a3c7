// vesk.spark.datasets: the dataset classes and their builders, loaded in their fixed order.
#include "spark/common.hpp"

namespace spark {

void body_datasets(py::module_& m) {
    // The builder modules take the dataset classes from this package while its body runs: both
    // must be bound before the builders are imported.
    bind_import(m, "vesk.spark.datasets.simple_spark_dataset", "SimpleSparkDataset");
    bind_import(m, "vesk.spark.datasets.bias_spark_dataset", "BiasSparkDataset");
    const std::string builders = "vesk.spark.datasets.builders";
    bind_import(m, builders, "SimpleSparkDatasetBuilder");
    bind_import(m, builders, "BiasSparkDatasetBuilder");
    py::list all;
    for (const char* name : {"SimpleSparkDataset", "BiasSparkDataset", "SimpleSparkDatasetBuilder",
                             "BiasSparkDatasetBuilder"})
        all.append(name);
    m.attr("__all__") = all;
}

}  // namespace spark
