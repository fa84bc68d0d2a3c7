// vesk.spark.datasets.base_spark_dataset: BaseSparkDatasetMixin.
#include "spark/datasets/base_spark_dataset.hpp"

namespace spark {

void body_base_spark_dataset(py::module_&) {}

}  // namespace spark
