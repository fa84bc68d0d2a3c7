// vesk.spark.datasets.builders: the simple builder, then the bias builder that extends it.
#include "spark/common.hpp"

namespace spark {

void body_builders(py::module_& m) {
    bind_import(m, "vesk.spark.datasets.builders.simple_dataset_builder", "SimpleSparkDatasetBuilder");
    bind_import(m, "vesk.spark.datasets.builders.bias_dataset_builder", "BiasSparkDatasetBuilder");
    py::list all;
    for (const char* name : {"SimpleSparkDatasetBuilder", "BiasSparkDatasetBuilder"}) all.append(name);
    m.attr("__all__") = all;
}

}  // namespace spark
