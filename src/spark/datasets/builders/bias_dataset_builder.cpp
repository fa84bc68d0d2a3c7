// vesk.spark.datasets.builders.bias_dataset_builder: the builder of a BiasSparkDataset, the
// simple builder with a protected column and the flag that keeps it among the model features.
#include "spark/datasets/builders/builders.hpp"

namespace spark {

namespace {

using builders::dataset_error;
using builders::raise_with;

// Message given when a factory gets no protected feature.
const char* const no_protected = "No protected feature specified. You might want to use a SimpleDataset.";

// The simple factory of the same name, run for `cls` as the next class above the bias builder.
py::object simple_factory(const py::module_& m, const py::object& cls, const char* name) {
    // super(BiasSparkDatasetBuilder, cls) skips the bias builder's own factories and returns the
    // simple builder's factory of that name, bound to cls.
    return builtin("super")(m.attr("BiasSparkDatasetBuilder"), cls).attr(name);
}

// The caller's categorical list, copied, without the protected column unless it is retained.
py::object categorical_copy(const py::object& cat_features, const py::object& protected_feature,
                            const py::object& retain) {
    // None stays None. Otherwise a new list is made, so the caller's categorical list is never
    // changed.
    py::object copy = cat_features.is_none() ? py::object(py::none()) : builtin("list")(cat_features);
    // Removes the first occurrence only. For example, ["sex", "race"] with protected "sex" and
    // retain False gives ["race"].
    if (!truthy(retain) && !copy.is_none() && contains(copy, protected_feature)) copy.attr("remove")(protected_feature);
    return copy;
}

// What both factories do with the builder that the simple factory returned.
py::object finish(const py::module_& m, py::object builder, const Args& a) {
    // The prediction name is added only when one was given.
    if (!a["predicted_feature"].is_none()) builder = builder.attr("add_prediction_name")(a["predicted_feature"]);
    // Anything other than a BiasSparkDatasetBuilder coming back from the simple factory raises a
    // plain Exception.
    if (!py::isinstance(builder, m.attr("BiasSparkDatasetBuilder")))
        raise_with(builtin("Exception"), py::str("Problem with the builder"));
    // Both setters return the builder, so the protected name and the retain flag are set in one
    // chain and the builder is returned.
    return builder.attr("add_protected_name")(a["protected_feature"])
        .attr("set_retain_protected_feature")(a["retain_protected_feature"]);
}

// Clears the simple builder's state through its reset, then the two bias fields. Returns self so
// calls can chain.
py::object reset(const py::module_& m, const Args& a) {
    const py::object& self = a["self"];
    builtin("super")(m.attr("BiasSparkDatasetBuilder"), self).attr("reset")();
    self.attr("protected_name") = py::none();
    self.attr("retain_protected_feature") = py::bool_(false);
    return self;
}

void require_protected_name(const py::module_& m, const py::object& protected_feature) {
    // A None protected feature is refused with the no_protected message through dataset_error.
    if (protected_feature.is_none()) dataset_error(m, py::str(no_protected));
}

// The None check on the protected name comes before the column check, so a missing name gets its
// own message rather than a "not present" one.
py::object from_spark_dataframe(const py::module_& m, const Args& a) {
    const py::object &cls = a["cls"], &protected_feature = a["protected_feature"];
    auto [spark_df, kinds, seed] = builders::read_one_frame_args(a);
    py::object target = builders::one_frame_target(m, spark_df, a["target_feature"]);
    require_protected_name(m, protected_feature);
    // The protected column must be a column of the single input frame.
    if (!contains(spark_df.attr("columns"), protected_feature))
        dataset_error(m, py::str("Protected feature {} not present in dataframe.").format(protected_feature));
    py::object cat = categorical_copy(kinds.categorical, protected_feature, a["retain_protected_feature"]);
    py::object builder = simple_factory(m, cls, "from_spark_dataframe")(
        "spark_df"_a = spark_df, "splits"_a = a["splits"], "target_feature"_a = target, "cat_features"_a = cat,
        "cont_features"_a = kinds.continuous, "id_features"_a = kinds.id, "date_features"_a = kinds.date,
        "dataset_name"_a = a["dataset_name"], "convert_date_cols"_a = a["convert_date_cols"],
        "datetime_format"_a = a["datetime_format"], "random_seed"_a = seed);
    return finish(m, builder, a);
}

py::object from_split_spark_dataframes(const py::module_& m, const Args& a) {
    const py::object &cls = a["cls"], &protected_feature = a["protected_feature"];
    builders::KindLists kinds = builders::read_split_args(a);
    require_protected_name(m, protected_feature);
    // Splits given as None are skipped. Each given split must hold the protected column, and the
    // error names the split.
    for (const char* split : {"training", "validation", "testing"}) {
        const py::object& frame = a[split];
        if (!frame.is_none() && !contains(frame.attr("columns"), protected_feature))
            dataset_error(m, py::str("Protected feature {} not present in {} dataframe.").format(protected_feature, split));
    }
    py::object cat = categorical_copy(kinds.categorical, protected_feature, a["retain_protected_feature"]);
    py::object builder = simple_factory(m, cls, "from_split_spark_dataframes")(
        "training"_a = a["training"], "validation"_a = a["validation"], "testing"_a = a["testing"],
        "target_feature"_a = a["target_feature"], "cat_features"_a = cat, "cont_features"_a = kinds.continuous,
        "id_features"_a = kinds.id, "date_features"_a = kinds.date, "dataset_name"_a = a["dataset_name"],
        "convert_date_cols"_a = a["convert_date_cols"], "datetime_format"_a = a["datetime_format"]);
    return finish(m, builder, a);
}

// `dataset` (from one frame) and `datasets` (from three): the simple ones' road, with the protected
// column of the bias parameters and the retain flag that negates `remove_protected_from_features`.
py::object one_call(const py::module_& m, const Args& a, bool one_frame) {
    // Takes the protected column from bias_params, or None without params, which the factory then
    // refuses. The retain flag is the negation of remove_protected_from_features. For example, the
    // default True gives retain False, so the column leaves the categorical list.
    py::dict kw = builders::one_call_keywords(a, one_frame);
    const py::object& prediction = a["prediction"];
    // A prediction equal to the label is refused before any keyword is used.
    builders::refuse_prediction_as_label(m, prediction, a["label"]);
    const py::object& params = a["bias_params"];
    kw["predicted_feature"] = prediction;
    kw["protected_feature"] = params.is_none() ? py::object(py::none()) : params.attr("protected");
    kw["retain_protected_feature"] = py::bool_(!truthy(a["remove_protected_from_features"]));
    // The factory is looked up on BiasSparkDatasetBuilder itself, not on the calling class.
    py::object builder = m.attr("BiasSparkDatasetBuilder")
                             .attr(one_frame ? "from_spark_dataframe" : "from_split_spark_dataframes")(**kw);
    // build_and_report receives the builder together with the prediction name and the
    // register_creation flag.
    return builders::build_and_report(m, builder, prediction, a["register_creation"]);
}

py::object bias_params(const py::module_& m, const Args& a) {
    // Given params are returned as they are, and the separate arguments are then ignored.
    if (!a["bias_params"].is_none()) return a["bias_params"];
    // Otherwise a new BiasParams is built from the five separate arguments, any of which may still
    // be None.
    return m.attr("BiasParams")("protected"_a = a["protected"], "privileged"_a = a["privileged"],
                                "unprivileged"_a = a["unprivileged"],
                                "positive_outcome_label"_a = a["positive_outcome_label"],
                                "negative_outcome_label"_a = a["negative_outcome_label"]);
}

}  // namespace

void body_bias_dataset_builder(py::module_& m) {
    for (const char* name : {"List", "Optional", "Tuple"}) bind_import(m, "typing", name);
    auto bias_params_type = bind_import(m, "vesk.biasparams", "BiasParams");
    bind_import(m, "vesk.db.events", "Events");
    bind_import(m, "vesk.db.events", "handle_event");
    bind_import(m, "vesk.config", "use_config_for_missing_args");
    bind_import(m, "vesk.config", "use_config_section_for_missing_args");
    auto spark_df = bind_import(m, "pyspark.sql", "DataFrame", "SparkDataFrame");
    // the package is still running its body: it has bound the dataset classes, not the builders
    auto bias_dataset = bind_import(m, "vesk.spark.datasets", "BiasSparkDataset");
    const std::string simple = "vesk.spark.datasets.builders.simple_dataset_builder";
    bind_import(m, simple, "DatasetError");
    auto base = bind_import(m, simple, "SimpleSparkDatasetBuilder");

    py::object str = builtin("str"), int_ = builtin("int"), bool_ = builtin("bool"), float_ = builtin("float");
    py::object List = m.attr("List"), Optional = m.attr("Optional"), Tuple = m.attr("Tuple");
    py::object opt_str = Optional[str], opt_names = Optional[List[str]], opt_df = Optional[spark_df];
    py::object opt_params = Optional[bias_params_type];
    py::object three_floats = Tuple[py::make_tuple(float_, float_, float_)];
    // A string annotation, since the class it names is not built yet when the methods are
    // declared.
    py::str self_type("BiasSparkDatasetBuilder");
    auto none = [] { return py::object(py::none()); };
    py::object classmethod = builtin("classmethod");

    // The only base is the simple builder, whose reset, factories and state the functions here
    // call into.
    interop::ClassBuilder cb(m, "BiasSparkDatasetBuilder", py::make_tuple(base));
    // Sets __doc__ on the made function before attaching it, so the bound attribute carries the
    // text.
    auto with_doc = [&cb](const char* name, py::object f, const char* doc) {
        f.attr("__doc__") = py::str(doc);
        cb.attr(name, f);
    };
    with_doc("reset", cb.make("reset", {arg("self")}, [m](const Args& a) { return reset(m, a); }, {}),
             "Empties the builder, protected column and retain flag included; returns the builder.");
    with_doc("build",
             cb.make("build", {arg("self")}, [m](const Args& a) { return builders::build_dataset(m, a["self"], true); },
                     {}),
             "Splits the feature data at random when proportions were given, and returns a new "
             "BiasSparkDataset made from the builder's state.");
    with_doc("add_protected_name",
             cb.make("add_protected_name", {arg("self"), arg("protected_name").ann(str)},
                     [](const Args& a) {
                         a["self"].attr("protected_name") = a["protected_name"];
                         return a["self"];
                     },
                     self_type),
             "Sets the name of the protected column; returns the builder.");
    // Added with cb.method, unlike the methods above, so it gets no docstring here.
    cb.method("set_retain_protected_feature", {arg("self"), arg("retain_protected_feature").ann(bool_)},
              [](const Args& a) {
                  a["self"].attr("retain_protected_feature") = a["retain_protected_feature"];
                  return a["self"];
              },
              self_type);

    // Defaults: splits of 0.6, 0.2, 0.2, random seed 2, and the protected column dropped from the
    // model features unless retain_protected_feature is true.
    cb.classmethod("from_spark_dataframe",
                   {arg("cls"), arg("spark_df").ann(spark_df),
                    arg("splits").ann(three_floats).dflt(py::make_tuple(0.6, 0.2, 0.2)),
                    arg("target_feature").ann(opt_str).dflt(none()), arg("predicted_feature").ann(opt_str).dflt(none()),
                    arg("cat_features").ann(opt_names).dflt(none()), arg("cont_features").ann(opt_names).dflt(none()),
                    arg("id_features").ann(opt_names).dflt(none()), arg("date_features").ann(opt_names).dflt(none()),
                    arg("dataset_name").ann(opt_str).dflt(none()), arg("convert_date_cols").dflt(py::bool_(false)),
                    arg("datetime_format").ann(str).dflt(py::str("")), arg("random_seed").ann(int_).dflt(py::int_(2)),
                    arg("protected_feature").ann(opt_str).dflt(none()),
                    arg("retain_protected_feature").ann(bool_).dflt(py::bool_(false))},
                   [m](const Args& a) { return from_spark_dataframe(m, a); }, self_type);
    cb.classmethod("from_split_spark_dataframes",
                   {arg("cls"), arg("training").ann(opt_df).dflt(none()), arg("validation").ann(opt_df).dflt(none()),
                    arg("testing").ann(opt_df).dflt(none()), arg("target_feature").ann(opt_str).dflt(none()),
                    arg("predicted_feature").ann(opt_str).dflt(none()), arg("cat_features").ann(opt_names).dflt(none()),
                    arg("cont_features").ann(opt_names).dflt(none()), arg("id_features").ann(opt_names).dflt(none()),
                    arg("date_features").ann(opt_names).dflt(none()), arg("convert_date_cols").dflt(py::bool_(false)),
                    arg("datetime_format").ann(str).dflt(py::str("")), arg("dataset_name").ann(opt_str).dflt(none()),
                    arg("protected_feature").ann(opt_str).dflt(none()),
                    arg("retain_protected_feature").ann(bool_).dflt(py::bool_(false))},
                   [m](const Args& a) { return from_split_spark_dataframes(m, a); }, self_type);

    // One-call class methods: the configuration decorator wraps the plain function, classmethod
    // wraps what the decorator returns. Each decorator is had before its function is made.
    {
        // The plain decorator takes no section name, unlike the two below.
        py::object decorator = m.attr("use_config_for_missing_args");
        py::object f = cb.make(
            "dataset",
            {arg("cls"), arg("features").ann(spark_df), arg("label").ann(opt_str).dflt(none()),
             arg("prediction").ann(opt_str).dflt(none()), arg("cat_col").ann(opt_names).dflt(none()),
             arg("cont_col").ann(opt_names).dflt(none()), arg("train_valid_test_splits").dflt(py::make_tuple(0.8, 0.2, 0.0)),
             arg("id_col").ann(opt_names).dflt(none()), arg("date_col").ann(opt_names).dflt(none()),
             arg("bias_params").ann(opt_params).dflt(none()), arg("convert_date_cols").ann(bool_).dflt(py::bool_(false)),
             arg("datetime_format").ann(str).dflt(py::str("")),
             arg("remove_protected_from_features").ann(bool_).dflt(py::bool_(true)), arg("random_seed").dflt(py::int_(2)),
             arg("name").dflt(none()), arg("register_creation").ann(bool_).dflt(py::bool_(true))},
            [m](const Args& a) { return one_call(m, a, true); }, bias_dataset);
        // classmethod wraps the decorated function, so the decorator sees the plain function with
        // cls as its first parameter.
        cb.attr("dataset", classmethod(decorator(f)));
    }
    {
        // Calling the factory with the "dataset" section returns the decorator itself.
        py::object decorator = m.attr("use_config_section_for_missing_args")("section_name"_a = "dataset");
        py::object f = cb.make(
            "datasets",
            {arg("cls"), arg("training_features").ann(opt_df).dflt(none()),
             arg("validation_features").ann(opt_df).dflt(none()), arg("testing_features").ann(opt_df).dflt(none()),
             arg("label").ann(opt_str).dflt(none()), arg("prediction").ann(opt_str).dflt(none()),
             arg("cat_col").ann(opt_names).dflt(none()), arg("cont_col").ann(opt_names).dflt(none()),
             arg("bias_params").ann(opt_params).dflt(none()),
             arg("remove_protected_from_features").ann(bool_).dflt(py::bool_(true)),
             arg("id_col").ann(opt_names).dflt(none()), arg("date_col").ann(opt_names).dflt(none()),
             arg("convert_date_cols").dflt(py::bool_(false)), arg("datetime_format").ann(str).dflt(py::str("")),
             arg("name").ann(opt_str).dflt(none()), arg("register_creation").ann(bool_).dflt(py::bool_(true))},
            [m](const Args& a) { return one_call(m, a, false); }, bias_dataset);
        cb.attr("datasets", classmethod(decorator(f)));
    }
    {
        py::object decorator = m.attr("use_config_section_for_missing_args")("section_name"_a = "dataset");
        // Returns the given BiasParams, or builds one from the separate arguments. Missing
        // arguments may be filled from the "dataset" configuration section.
        py::object f = cb.make("bias_params",
                               {arg("cls"), arg("bias_params").ann(opt_params).dflt(none()),
                                arg("protected").dflt(none()), arg("privileged").dflt(none()),
                                arg("unprivileged").dflt(none()), arg("positive_outcome_label").dflt(none()),
                                arg("negative_outcome_label").dflt(none())},
                               [m](const Args& a) { return bias_params(m, a); }, {});
        cb.attr("bias_params", classmethod(decorator(f)));
    }
    // Builds the class once all factories and decorated methods are attached.
    cb.build();
}

}  // namespace spark
