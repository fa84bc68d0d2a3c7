// vesk.spark.datasets.bias_spark_dataset: BiasSparkDataset, a dataset with one protected
// column, and its prediction cache.
#include "spark/datasets/checksums.hpp"
#include "spark/datasets/spark_dataset.hpp"

namespace spark {

namespace {

using spark_dataset::ClassHolder;

// Rich comparison with Py_EQ that returns the Python result rather than a C++ bool, so every
// caller passes it through truthy before branching.
py::object eq(const py::object& a, const py::object& b) { return compare(a, b, Py_EQ); }

// Why a protected column that is not retained is missing from the model features.
std::string missing_reason(const py::object& self, const py::object& protected_name) {
    // The checks run in this order, so a name that is both the target and an id feature is
    // reported as the target. The prediction check is skipped when prediction_name is None, so an
    // unset prediction never matches.
    if (truthy(eq(protected_name, self.attr("target_name")))) return "the target";
    py::object prediction = self.attr("prediction_name");
    if (!prediction.is_none() && truthy(eq(protected_name, prediction))) return "the prediction column";
    if (py::tuple(self.attr("id_feature_names")).contains(protected_name)) return "an id feature";
    if (py::tuple(self.attr("date_feature_names")).contains(protected_name)) return "a date feature";
    return "not among the feature names";
}

// Runs the shared mixin initialisation before any check here. The checks below read
// _training_data, _validation_data, _testing_data and _non_id_date_features from self.
py::object init(const ClassHolder& cls, const Args& a) {
    const py::object& self = a["self"];
    spark_dataset::init_mixin(cls, a);

    const py::object& protected_name = a["protected_name"];
    // A None name is refused before the column checks, so it never reaches the membership tests
    // below.
    if (protected_name.is_none()) throw py::value_error("Protected name not provided");
    const std::pair<const char*, const char*> splits[] = {
        {"_training_data", "training"}, {"_validation_data", "validation"}, {"_testing_data", "testing"}};
    // Every split must hold the column. Splits are checked in training, validation, testing order,
    // and the error names the first split that lacks it.
    for (const auto& [field, label] : splits) {
        py::list columns = self.attr(field).attr("columns");
        if (!columns.contains(protected_name))
            throw py::value_error(std::string("Protected name not present in ") + label + " data.");
    }
    // Stored before the retain check because the protected_name property read just below returns
    // _protected_name.
    self.attr("_protected_name") = protected_name;

    // When the column is not retained, it is taken out of the stored feature list itself, not a
    // copy, because py::list of that attribute aliases it.
    if (!truthy(a["retain_protected_feature"])) {
        py::object name = self.attr("protected_name");
        py::list features = self.attr("_non_id_date_features");
        // For example, a protected name equal to target_name is refused with a message saying it
        // is "the target", produced by missing_reason.
        if (!features.contains(name)) {
            // Only a model feature can be set apart; anything else must be kept as it is.
            throw py::value_error(py::str("Protected name {!r} cannot be left out of the model features: it is "
                                          "{}. Pass retain_protected_feature=True to keep it as it is.")
                                      .format(name, missing_reason(self, name)));
        }
        // list.remove drops only the first occurrence of the name.
        features.attr("remove")(name);
    }

    checksums::store(self, a["is_algorithmic"]);
    self.attr("_retain_protected_feature") = a["retain_protected_feature"];
    // The prediction cache starts empty as None.
    self.attr("_prediction_cache") = py::none();
    return py::none();
}

// Returns a one-column frame holding the current protected column of the named frame attribute.
py::object protected_column(const py::object& self, const char* frame) {
    return self.attr(frame).attr("select")(named_col(self.attr("protected_name")));
}

// Extends the base class's tuple. For example, base ("id",) with protected "sex" not retained
// gives ("id", "sex"); when retained, the base tuple is returned unchanged.
py::object get_restricted_features(const ClassHolder& cls, const Args& a) {
    const py::object& self = a["self"];
    py::tuple base = spark_dataset::super_of(cls, self).attr("get_restricted_features")();
    if (truthy(self.attr("_retain_protected_feature"))) return base;
    return base + py::make_tuple(self.attr("protected_name"));
}

// Datasets of different sizes never compare equal, whatever the feature.
py::object compare_feature(py::module_& m, const Args& a) {
    const py::object &self = a["self"], &other = a["other_dataset"], &afeature = a["afeature"];
    if (spark_dataset::sizes_differ(self, other)) return py::bool_(false);
    // The protected feature matches only another BiasDataset. The other dataset's protected column
    // is passed as a callable for same_values to evaluate. Any other feature goes to same_feature.
    if (truthy(eq(afeature, self.attr("protected_name")))) {
        if (!py::isinstance(other, m.attr("BiasDataset"))) return py::bool_(false);
        return py::bool_(
            spark_dataset::same_values(self.attr("protected"), [&] { return other.attr("protected"); }));
    }
    return py::bool_(spark_dataset::same_feature(self, other, afeature));
}

// Builds the column list in this order: model features, target, protected column, then prediction.
// For example, features [age] with protected "sex" not retained, target y and prediction p gives
// [age, y, sex, p]; with sex retained it gives [age, sex, y, p].
py::object get_metric_calculation_params(const Args& a) {
    const py::object &self = a["self"], &condition = a["condition"];
    // a copy: py::list of a list would alias the stored model features
    py::list columns = builtin("list")(self.attr("_non_id_date_features"));
    py::object protected_name = self.attr("protected_name");
    columns.append(self.attr("target_name"));
    // A retained protected column is already among the features, so it is not selected twice.
    if (!columns.contains(protected_name)) columns.append(protected_name);
    // The prediction column is selected only when the dataset has predictions.
    if (truthy(self.attr("has_predictions"))) columns.append(self.attr("prediction_name"));
    // Metric parameters are always taken from the validation split.
    py::object frame = self.attr("_validation_data");
    // An empty condition means no filter; any other string is passed to the frame's filter as is.
    if (!truthy(eq(condition, py::str("")))) frame = frame.attr("filter")(condition);
    py::list selected;
    for (auto c : columns) selected.append(named_col(c));
    py::list protected_names;
    protected_names.append(protected_name);
    // prediction_name is returned as stored, even when no prediction column was selected. The
    // protected names go in as a one-element list.
    return py::make_tuple(frame.attr("select")(*selected), self.attr("prediction_name"), self.attr("target_name"),
                          protected_names);
}

// Builds a new BiasSparkDataset from the base keywords for the condition and segment, carrying
// over the protected name and the retain flag.
py::object filter(py::module_& m, const Args& a) {
    const py::object& self = a["self"];
    py::dict kw = spark_dataset::derived_keywords(m, self, a["condition"], a["dataset_segment"]);
    py::object protected_name = self.attr("protected_name");
    // a protected column left out of the model features is still a feature of the derived dataset
    py::list feature_names = builtin("list")(kw["feature_names"]);
    // The name is appended only when absent, so a retained protected column is not listed twice.
    if (!feature_names.contains(protected_name)) feature_names.append(protected_name);
    kw["feature_names"] = feature_names;
    kw["protected_name"] = protected_name;
    kw["retain_protected_feature"] = self.attr("_retain_protected_feature");
    return m.attr("BiasSparkDataset")(**kw);
}

// Names other than the protected one go to the base class's get_segment_data unchanged.
py::object get_segment_data(py::module_& m, const ClassHolder& cls, const Args& a) {
    const py::object &self = a["self"], &name = a["name"], &segment = a["dataset_segment"], &mask = a["mask"];
    if (truthy(compare(name, self.attr("protected_name"), Py_NE)))
        return spark_dataset::super_of(cls, self)
            .attr("get_segment_data")("name"_a = name, "dataset_segment"_a = segment, "mask"_a = mask);
    py::object segments = m.attr("DatasetSegment");
    // ALL, or any segment that matches none of the three below, falls through to _all_data and the
    // protected property.
    const char *frame = "_all_data", *property = "protected";
    if (truthy(eq(segment, segments.attr("TRAINING"))))
        frame = "_training_data", property = "protected_training";
    else if (truthy(eq(segment, segments.attr("VALIDATION"))))
        frame = "_validation_data", property = "protected_validation";
    else if (truthy(eq(segment, segments.attr("TESTING"))))
        frame = "_testing_data", property = "protected_testing";
    // With an empty mask, the protected property for the segment is returned. Otherwise the frame
    // is filtered first and then narrowed. For example, VALIDATION with mask "age > 30" gives
    // _validation_data.filter("age > 30").select(protected).
    if (truthy(eq(mask, py::str("")))) return self.attr(property);
    return self.attr(frame).attr("filter")(mask).attr("select")(named_col(self.attr("protected_name")));
}

}  // namespace

void body_bias_spark_dataset(py::module_& m) {
    spark_dataset::bind_module_start(m, {"Any", "List", "Optional", "Sequence", "Tuple", "Union"},
                                     {"AbstractDataset", "BiasDataset", "DatasetSegment", "PredictionCache"},
                                     "BiasSparkPredictionCache", true);
    py::object df = m.attr("DataFrame"), str = builtin("str");
    // Two DataFrame types, used to subscript the generic BiasDataset and AbstractDataset bases.
    py::object frames = py::make_tuple(df, df);
    py::object segments = m.attr("DatasetSegment");
    // Makes a fresh "condition" argument with an empty-string default each time it is called, for
    // the two metric methods.
    auto condition = [&] { return arg("condition").ann(str).dflt(py::str("")); };

    // The lambdas capture this pointer before the class exists, and it is filled by cb.build() at
    // the end. init and get_restricted_features therefore resolve their super class only once the
    // class is built.
    auto cls = std::make_shared<py::object>();
    interop::ClassBuilder cb(m, "BiasSparkDataset",
                             py::make_tuple(m.attr("BaseSparkDatasetMixin"), m.attr("BiasDataset")[frames]),
                             "\n    Implementation of the BiasDataset class using spark dataframes\n    ");
    // The protected properties have no setter. get_protected_metric_calculation_params returns
    // only the protected name, whatever the condition.
    cb.method("__init__", spark_dataset::init_params(m, true), [cls](const Args& a) { return init(cls, a); })
        .property("protected_name", [](const Args& a) { return py::object(a["self"].attr("_protected_name")); },
                  nullptr, str)
        .property("protected_training", [](const Args& a) { return protected_column(a["self"], "_training_data"); },
                  nullptr, df)
        .property("protected_validation", [](const Args& a) { return protected_column(a["self"], "_validation_data"); },
                  nullptr, df)
        .property("protected_testing", [](const Args& a) { return protected_column(a["self"], "_testing_data"); },
                  nullptr, df)
        .property("protected", [](const Args& a) { return protected_column(a["self"], "_all_data"); }, nullptr, df)
        .method("get_restricted_features", {arg("self")},
                [cls](const Args& a) { return get_restricted_features(cls, a); },
                m.attr("Tuple")[py::make_tuple(str, py::ellipsis())])
        .method("compare_feature",
                {arg("self"), arg("other_dataset").ann(m.attr("AbstractDataset")[frames]), arg("afeature").ann(str)},
                [m](const Args& a) mutable { return compare_feature(m, a); })
        .method("get_metric_calculation_params", {arg("self"), condition()}, get_metric_calculation_params,
                m.attr("Tuple"))
        .method("get_protected_metric_calculation_params", {arg("self"), condition()},
                [](const Args& a) { return py::object(a["self"].attr("protected_name")); }, m.attr("Any"))
        .method("filter",
                {arg("self"), arg("condition").ann(str), arg("dataset_segment").ann(segments).dflt(segments.attr("ALL"))},
                [m](const Args& a) mutable { return filter(m, a); }, py::str("BiasSparkDataset"))
        .method("get_segment_data",
                {arg("self"), arg("name").ann(str), arg("dataset_segment").ann(segments).dflt(segments.attr("ALL")),
                 arg("mask").ann(str).dflt(py::str(""))},
                [m, cls](const Args& a) mutable { return get_segment_data(m, cls, a); });
    // Cache members are added before build, so they are part of the built class.
    spark_dataset::add_cache_members(cb, m, "BiasSparkPredictionCache", true);
    *cls = cb.build();
}

}  // namespace spark
