// vesk.spark.datasets.simple_spark_dataset: SimpleSparkDataset and its prediction cache.
#include "spark/datasets/checksums.hpp"
#include "spark/datasets/spark_dataset.hpp"

namespace spark {

namespace {

using spark_dataset::ClassHolder;

py::object init(const ClassHolder& cls, const Args& a) {
    const py::object& self = a["self"];
    spark_dataset::init_mixin(cls, a);
    checksums::store(self, a["is_algorithmic"]);
    self.attr("_prediction_cache") = py::none();
    return py::none();
}

// True only when both datasets have the same number_of_samples and the column holds the same
// multiset of values; the count check comes first because same_values is exact only for equal row
// counts, and it spares the Spark job when counts differ.
py::object compare_feature(const Args& a) {
    const py::object &self = a["self"], &other = a["other_dataset"];
    return py::bool_(!spark_dataset::sizes_differ(self, other) &&
                     spark_dataset::same_feature(self, other, a["afeature"]));
}

// derived_keywords sets is_algorithmic, so the filtered dataset is not hashed and gets all-zero
// checksums.
py::object filter(py::module_& m, const Args& a) {
    py::dict kw = spark_dataset::derived_keywords(m, a["self"], a["condition"], a["dataset_segment"]);
    // the class of this module, not of the instance
    return m.attr("SimpleSparkDataset")(**kw);
}

}  // namespace

void body_simple_spark_dataset(py::module_& m) {
    spark_dataset::bind_module_start(m, {"List", "Optional", "Sequence", "Tuple", "Union"},
                                     {"AbstractDataset", "DatasetSegment", "PredictionCache", "SimpleDataset"},
                                     "SimpleSparkPredictionCache", false);
    py::object df = m.attr("DataFrame"), str = builtin("str");
    py::object frames = py::make_tuple(df, df);
    py::object segments = m.attr("DatasetSegment");

    // Empty until the final build() assigns the class; __init__ captures the holder because
    // super() needs the class object, which does not exist while methods are still being declared.
    auto cls = std::make_shared<py::object>();
    interop::ClassBuilder cb(m, "SimpleSparkDataset",
                             py::make_tuple(m.attr("BaseSparkDatasetMixin"), m.attr("SimpleDataset")[frames]),
                             "\n    Implementation of the Simple dataset class using spark dataframes\n    ");
    cb.method("__init__", spark_dataset::init_params(m, false), [cls](const Args& a) { return init(cls, a); })
        .method("compare_feature",
                {arg("self"), arg("other_dataset").ann(m.attr("AbstractDataset")[frames]), arg("afeature").ann(str)},
                compare_feature)
        .method("filter",
                {arg("self"), arg("condition").ann(str), arg("dataset_segment").ann(segments).dflt(segments.attr("ALL"))},
                [m](const Args& a) mutable { return filter(m, a); }, py::str("SimpleSparkDataset"));
    spark_dataset::add_cache_members(cb, m, "SimpleSparkPredictionCache", false);
    *cls = cb.build();
}

}  // namespace spark
