// vesk.spark.datasets.simple_spark_dataset: SimpleSparkDataset and its prediction cache.
#include "spark/datasets/checksums.hpp"
#include "spark/datasets/spark_dataset.hpp"

namespace spark {

namespace {

using spark_dataset::ClassHolder;

py::object init(const ClassHolder& cls, const Args& a) {
    const py::object& self = a["self"];
    spark_dataset::super_of(cls, self).attr("__init__")(**spark_dataset::mixin_keywords(a));
    checksums::store(self, a["is_algorithmic"]);
    self.attr("_prediction_cache") = py::none();
    return py::none();
}

py::object compare_feature(const Args& a) {
    const py::object &self = a["self"], &other = a["other_dataset"], &afeature = a["afeature"];
    if (spark_dataset::sizes_differ(self, other)) return py::bool_(false);
    if (truthy(compare(afeature, self.attr("target_name"), Py_NE)))
        return py::bool_(spark_dataset::same_values(self.attr("feature")(afeature),
                                                    [&] { return other.attr("feature")(afeature); }));
    return py::bool_(spark_dataset::same_values(self.attr("target"), [&] { return other.attr("target"); }));
}

py::object filter(py::module_& m, const Args& a) {
    const py::object& self = a["self"];
    auto d = spark_dataset::derive(m, self, a["condition"], a["dataset_segment"]);
    // the class of this module, not of the instance
    return m.attr("SimpleSparkDataset")(
        "training_data"_a = d.training, "validation_data"_a = d.validation, "testing_data"_a = d.testing,
        "feature_names"_a = d.feature_names, "categorical_features"_a = d.categorical,
        "continuous_features"_a = d.continuous, "date_features"_a = d.date, "id_features"_a = d.id,
        "history"_a = self.attr("history"), "target_name"_a = self.attr("target_name"), "name"_a = d.name,
        "target_categorical"_a = self.attr("target_categorical"), "is_algorithmic"_a = true);
}

}  // namespace

void body_simple_spark_dataset(py::module_& m) {
    for (const char* name : {"List", "Optional", "Sequence", "Tuple", "Union"}) bind_import(m, "typing", name);
    for (const char* name : {"AbstractDataset", "DatasetSegment", "PredictionCache", "SimpleDataset"})
        bind_import(m, "vesk.datasets", name);
    py::object df = bind_import(m, "pyspark.sql.dataframe", "DataFrame");
    bind_import(m, "vesk.spark.utils", "hash_df");
    py::object mixin = bind_import(m, "vesk.spark.datasets.base_spark_dataset", "BaseSparkDatasetMixin");

    spark_dataset::build_cache_class(m, "SimpleSparkPredictionCache", false);

    py::object str = builtin("str"), bool_ = builtin("bool"), dict = builtin("dict");
    py::object List = m.attr("List"), Optional = m.attr("Optional"), Sequence = m.attr("Sequence"),
               Tuple = m.attr("Tuple");
    py::object segments = m.attr("DatasetSegment");
    py::object frames = py::make_tuple(df, df);
    auto opt = [&](py::object t) { return Optional[t]; };
    auto names = opt(Sequence[str]);

    auto cls = std::make_shared<py::object>();
    py::object built =
        interop::ClassBuilder(m, "SimpleSparkDataset", py::make_tuple(mixin, m.attr("SimpleDataset")[frames]),
                              "\n    Implementation of the Simple dataset class using spark dataframes\n    ")
            .method("__init__",
                    {arg("self"), arg("training_data").ann(opt(df)).dflt(py::none()),
                     arg("validation_data").ann(opt(df)).dflt(py::none()),
                     arg("testing_data").ann(opt(df)).dflt(py::none()), arg("feature_names").ann(names).dflt(py::none()),
                     arg("categorical_features").ann(names).dflt(py::none()),
                     arg("continuous_features").ann(names).dflt(py::none()),
                     arg("date_features").ann(names).dflt(py::none()), arg("id_features").ann(names).dflt(py::none()),
                     arg("history").ann(opt(List[Tuple[py::make_tuple(str, str, dict)]])).dflt(py::none()),
                     arg("target_name").ann(opt(str)).dflt(py::none()),
                     arg("prediction_name").ann(opt(str)).dflt(py::none()), arg("name").ann(opt(str)).dflt(py::none()),
                     arg("target_categorical").ann(bool_).dflt(py::bool_(true)),
                     arg("is_algorithmic").ann(bool_).dflt(py::bool_(false))},
                    [cls](const Args& a) { return init(cls, a); })
            .method("compare_feature",
                    {arg("self"), arg("other_dataset").ann(m.attr("AbstractDataset")[frames]), arg("afeature").ann(str)},
                    compare_feature)
            .method("filter",
                    {arg("self"), arg("condition").ann(str),
                     arg("dataset_segment").ann(segments).dflt(segments.attr("ALL"))},
                    [m](const Args& a) mutable { return filter(m, a); }, py::str("SimpleSparkDataset"))
            .method("cache_predictions",
                    {arg("self"), arg("predictions").ann(df), arg("prediction_name").ann(str), arg("condition").ann(str)},
                    [m](const Args& a) mutable {
                        const py::object& self = a["self"];
                        return spark_dataset::cache_predictions(m, "SimpleSparkPredictionCache", self,
                                                                a["predictions"], a["prediction_name"],
                                                                a["condition"], py::make_tuple(self.attr("target_name")));
                    },
                    py::none())
            .method("get_predictions_cache", {arg("self")},
                    [](const Args& a) { return py::object(a["self"].attr("_prediction_cache")); },
                    Optional[m.attr("SimpleSparkPredictionCache")])
            .build();
    *cls = built;
}

}  // namespace spark
