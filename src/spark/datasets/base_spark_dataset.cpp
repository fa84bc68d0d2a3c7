// vesk.spark.datasets.base_spark_dataset: BaseSparkDatasetMixin, the Spark implementation of
// the dataset interface. Construction, properties and feature metadata live here; the
// statistics, profile, histogram and data-quality members are bound from files of their own.
#include "spark/datasets/base_spark_dataset.hpp"
#include "spark/by_position.hpp"
#include "spark/datasets/arguments.hpp"
#include "spark/row_hash.hpp"

namespace spark {

namespace {

using interop::ClassBuilder;
using interop::Param;

const char* const CLASS = "BaseSparkDatasetMixin";

bool equals(const py::object& a, const py::object& b) { return truthy(compare(a, b, Py_EQ)); }

// A feature name as a Spark column: a dotted name is one top-level column, not a struct path.
py::object column(const py::handle& name) {
    if (py::isinstance<py::str>(name)) return named_col(name);
    return py::reinterpret_borrow<py::object>(name);
}

py::list columns(const py::handle& names) {
    py::list out;
    for (auto n : names) out.append(column(n));
    return out;
}

// ---- construction ---------------------------------------------------------------------------

py::object init(py::module_& m, const Args& a) {
    const py::object& self = a["self"];
    py::object feature_names = a["feature_names"];
    // None is refused here because `arguments::column_names` passes None through unchanged, so
    // without this check a missing name list would slip past every later check.
    if (feature_names.is_none()) throw py::value_error("No feature names specified.");
    // read once: the checks and the stored copy see the same names
    feature_names = arguments::column_names(feature_names, "feature_names");

    // Each kind list comes out as a real Python list: None becomes an empty list and any other
    // collection is read into a new one. Every later `contains` and `distinct_names` call can
    // therefore rely on a list.
    auto kind_list = [&a](const char* argument) {
        py::object given = arguments::column_names(a[argument], argument);
        return given.is_none() ? py::list() : py::list(given);
    };
    py::list categorical = kind_list("categorical_features");
    py::list continuous = kind_list("continuous_features");
    py::list date = kind_list("date_features");
    py::list ids = kind_list("id_features");
    // All three splits are checked before anything is stored on `self`. Each split may be None,
    // which stands for a missing split, but a value of any other type is refused with the split's
    // own argument name.
    for (const char* split : {"training_data", "validation_data", "testing_data"})
        arguments::require_frame(a[split], split, true);

    // An absent history becomes a fresh empty list for this instance rather than an object shared
    // between datasets.
    self.attr("_history") = a["history"].is_none() ? py::list() : a["history"];

    // Splits are scanned in the order training, validation, testing. The first one given supplies
    // the schema for the missing ones and, further down, a fallback session. For example, if only
    // `testing_data` is given, its schema is used to build empty training and validation frames.
    py::object splits[3] = {a["training_data"], a["validation_data"], a["testing_data"]};
    py::object data_schema, first_given;
    for (const auto& s : splits)
        if (!s.is_none()) {
            first_given = s;
            data_schema = s.attr("schema");
            break;
        }
    // Reached only when all three splits are None.
    if (!data_schema) throw py::value_error("Expected training, validation or test data.");

    py::object spark = m.attr("SparkSession").attr("getActiveSession")();
    // The active session is per thread: a worker thread has none, but the frames it was
    // given always carry theirs.
    if (spark.is_none()) spark = first_given.attr("sparkSession");
    if (spark.is_none()) throw py::value_error("Unable to create spark session.");

    // A frame with no columns and no rows. The prediction properties return it when the dataset
    // has no prediction column.
    self.attr("empty_pred") = spark.attr("createDataFrame")(py::list(), m.attr("StructType")());
    // Each missing split becomes an empty frame with the same schema. The column checks, the union
    // and the sample counts below then work without cases for None.
    for (auto& s : splits)
        if (s.is_none()) s = spark.attr("createDataFrame")(py::list(), "schema"_a = data_schema);
    const py::object &training = splits[0], &validation = splits[1], &testing = splits[2];

    // With no target given, the last training column is the target. For training columns `[a, b,
    // y]`, the target is `y`.
    py::object target_name = a["target_name"];
    if (target_name.is_none()) {
        py::list cols = training.attr("columns");
        target_name = cols[py::len(cols) - 1];
    }
    // A name must be a column of all three splits. It is checked in the order training,
    // validation, testing, and `value_error` raises for the first split that lacks it.
    auto check_column = [&](const py::object& name) {
        if (!contains(training.attr("columns"), name)) value_error(py::str("{} not in training data").format(name));
        if (!contains(validation.attr("columns"), name))
            value_error(py::str("{} not in validation data").format(name));
        if (!contains(testing.attr("columns"), name)) value_error(py::str("{} not in test data").format(name));
    };
    check_column(target_name);
    const py::object& prediction_name = a["prediction_name"];
    if (!prediction_name.is_none()) check_column(prediction_name);

    // Pairs each kind list with its error message, so one loop checks that every categorical,
    // continuous, date and id name is also among `feature_names`.
    const std::pair<py::list*, const char*> kinds[] = {
        {&categorical, "Categorical feature \"{}\" not present in features."},
        {&continuous, "Continuous feature\" {}\" not present in features."},
        {&date, "Date feature\" {}\" not present in features."},
        {&ids, "ID feature\" {}\" not present in features."},
    };
    for (const auto& [names, message] : kinds)
        for (auto f : distinct_names(*names))
            if (!contains(feature_names, f)) value_error(py::str(message).format(f));

    // A feature named as both categorical and continuous is refused. It is collected here from the
    // raw lists, before id and date features are removed.
    py::list features_cat_and_cont;
    for (auto f : distinct_names(categorical))
        if (contains(continuous, f)) features_cat_and_cont.append(f);
    if (py::len(features_cat_and_cont))
        value_error(py::str("Features {} are bothcategorical and continuous.").format(features_cat_and_cont));

    // Id and date features are dropped from the categorical and continuous lists that get stored.
    // For example, categorical `[a, id1]` with ids `[id1]` is kept as `[a]`.
    auto without_id_date = [&](const py::list& names) {
        py::list out;
        for (auto f : distinct_names(names))
            if (!contains(ids, f) && !contains(date, f)) out.append(f);
        return out;
    };
    py::list categorical_kept = without_id_date(categorical);
    py::list continuous_kept = without_id_date(continuous);

    // The empty frames built above are the ones stored, not None, so every split attribute is
    // always a DataFrame.
    self.attr("_training_data") = training;
    self.attr("_validation_data") = validation;
    self.attr("_testing_data") = testing;
    self.attr("_feature_names") = feature_names;
    self.attr("_categorical_features") = categorical_kept;
    self.attr("_continuous_features") = continuous_kept;
    self.attr("_date_features") = date;
    self.attr("_id_features") = ids;
    self.attr("_target_categorical") = a["target_categorical"];
    self.attr("_target_name") = target_name;
    self.attr("_prediction_name") = prediction_name;
    self.attr("_prediction_categorical") = a["predictions_categorical"];

    // The id is the text of a random UUID, and the name defaults to that same text.
    py::object id = py::str(m.attr("uuid").attr("uuid4")());
    self.attr("_id") = id;
    self.attr("_name") = a["name"].is_none() ? id : a["name"];
    // Both checksums start empty; nothing in this file fills them.
    self.attr("_overall_checksum") = py::str("");
    self.attr("_checksum") = py::dict();

    // Every feature name must fall into at least one of the kept categorical, kept continuous, id
    // or date lists. For example, features `[a, b, c]` with categorical `[a]`, continuous `[b]`
    // and no ids or dates leaves `{c}` unspecified, which raises.
    py::set unspecified(feature_names);
    for (const py::list* kind : {&categorical_kept, &continuous_kept, &ids, &date})
        unspecified = unspecified.attr("difference")(*kind);
    if (py::len(unspecified)) value_error(py::str("Category of features {} not specified.").format(unspecified));

    // Training must hold exactly one column more than the feature names. With 4 training columns,
    // exactly 3 feature names are expected.
    const size_t n = py::len(training.attr("columns"));
    if (py::len(feature_names) + 1 != n)
        value_error(py::str("Expecting {} feature names but you provided {}.").format(n, py::len(feature_names)));
    // List equality, so validation and testing must have the same columns in the same order as
    // training. The union below matches columns by position, not by name.
    if (!equals(validation.attr("columns"), training.attr("columns")))
        value_error(py::str("Expecting {} features in validationdata but you provided {}.")
                        .format(n, py::len(validation.attr("columns"))));
    if (!equals(testing.attr("columns"), training.attr("columns")))
        value_error(py::str("Expecting {} features in testdata but you provided {}.")
                        .format(n, py::len(testing.attr("columns"))));

    // Spark's union of decimal types would round what one decimal cannot hold; a split left
    // out is an empty frame of a given split's schema, which rounds nothing.
    refuse_rounding_union(
        {{"training", a["training_data"]}, {"validation", a["validation_data"]}, {"testing", a["testing_data"]}},
        "uniting the splits", ONE_TYPE_PER_SPLIT);
    // `DataFrame.union` lines columns up by position. That is why the identical ordering was
    // enforced above.
    py::object all_data = training.attr("union")(validation).attr("union")(testing);
    // An empty validation frame may report no partitions at all; the union needs at least one.
    long default_parallel_max = validation.attr("rdd").attr("getNumPartitions")().cast<long>();
    // Used as the `coalesce` target for the united frame, so it must be at least 1.
    if (default_parallel_max < 1) default_parallel_max = 1;
    // Merged down without a shuffle. A balanced layout (equal ranges of the row positions) was
    // measured against it: it paid for its extra pass over the splits only at 10M rows, and there
    // eight tasks of equal size at once ran a 4 GB driver out of memory in the profile where the
    // merged layout did not.
    self.attr("_all_data") = all_data.attr("coalesce")(default_parallel_max).attr("persist")();

    // Features that are neither id nor date, with the target and prediction names also left out.
    // This list drives the `features` and `features_<split>` selections and, through
    // `feature_names`, part of `number_of_features`.
    py::list non_id_date;
    for (auto f : feature_names) {
        if (contains(ids, f) || contains(date, f)) continue;
        py::object name = py::reinterpret_borrow<py::object>(f);
        if (equals(name, target_name) || equals(name, prediction_name)) continue;
        non_id_date.append(f);
    }
    self.attr("_non_id_date_features") = non_id_date;
    // `__init__` must return None. The dataset's whole state now lives in the underscore
    // attributes set above.
    return py::none();
}

// ---- feature metadata -----------------------------------------------------------------------

// The setter of one kind: `kind` gets the given names less the restricted ones, `other` every
// remaining feature that is neither an id nor a date feature.
void set_kind(py::module_& m, const py::object& self, const py::object& value, const char* kind,
              const char* other) {
    // the property's own name: the caller wrote `dataset.categorical_features = value`
    py::list given = distinct_names(arguments::required_column_names(value, kind + 1));
    // Accepted names are the feature names plus the restricted ones (target and prediction). Any
    // other name raises before either kind list is changed.
    py::set allowed(self.attr("_feature_names"));
    allowed.attr("update")(self.attr("get_restricted_features")());
    py::set unknown;
    for (auto f : given)
        if (!allowed.contains(f)) unknown.add(f);
    if (py::len(unknown)) value_error(py::str("Feature(s) {} not in dataset features.").format(unknown));

    // Restricted names pass the check above but are dropped from the stored list, so setting
    // `[target, a]` stores `[a]`.
    py::object restricted = self.attr("get_restricted_features")();
    py::list kept;
    for (auto f : given)
        if (!contains(restricted, f)) kept.append(f);
    // The opposite kind receives every feature that is not in the new list and is neither an id
    // nor a date. For example, features `[a, b, c]` with categorical set to `[a]` gives continuous
    // `[b, c]`.
    py::object ids = self.attr("_id_features"), dates = self.attr("_date_features");
    py::list rest;
    for (auto f : distinct_names(self.attr("_feature_names")))
        if (!contains(kept, f) && !contains(ids, f) && !contains(dates, f)) rest.append(f);
    // Both lists are replaced together, so a feature never ends up in both kinds or in neither,
    // unless it is an id or a date.
    self.attr(kind) = kept;
    self.attr(other) = rest;
    py::list others;
    others.append(ids);
    others.append(dates);
    // The newly stored list is passed with the id and date lists to the imported
    // `ensure_mutual_exclusion`, after assignment.
    m.attr("ensure_mutual_exclusion")(self.attr(kind), others);
}

// Feature names in stored order, minus the target and prediction names; ids and dates stay in. The
// restricted tuple is rebuilt for each name.
py::object all_feature_names(const py::object& self) {
    py::list out;
    for (auto f : self.attr("_feature_names"))
        if (!contains(self.attr("get_restricted_features")(), f)) out.append(f);
    return py::tuple(out);
}

// As `all_feature_names`, but id and date features are left out as well.
py::object feature_names(const py::object& self) {
    py::object ids = self.attr("_id_features"), dates = self.attr("_date_features");
    py::list out;
    for (auto f : self.attr("_feature_names")) {
        if (contains(ids, f) || contains(dates, f)) continue;
        if (contains(self.attr("get_restricted_features")(), f)) continue;
        out.append(f);
    }
    return py::tuple(out);
}

// One column of `frame`, filtered by `mask` unless it is the empty text.
py::object one_column(const py::object& frame, const py::object& name, const py::object& mask) {
    // The empty text means no filter. Any other text is handed to Spark's `filter` as a SQL
    // condition.
    if (equals(mask, py::str(""))) return frame.attr("select")(column(name));
    return frame.attr("filter")(mask).attr("select")(column(name));
}

py::object feature(const Args& a) {
    const py::object &self = a["self"], &name = a["name"], &mask = a["mask"];
    // With no mask there is no condition to blame, so this path sits outside the `try` and any
    // error passes through unchanged.
    if (equals(mask, py::str(""))) return one_column(self.attr("_all_data"), name, mask);
    try {
        return one_column(self.attr("_all_data"), name, mask);
    } catch (py::error_already_set& e) {
        // Only subclasses of `Exception` are rewrapped. Errors such as `KeyboardInterrupt`
        // propagate as they are.
        if (!e.matches(PyExc_Exception)) throw;
        // as `except Exception: raise ValueError(...)`: the caught error stays as the context
        py::object error = py::reinterpret_borrow<py::object>(PyExc_ValueError)(
            py::str("Problem with mask \"{}\" for feature \"{}\"").format(mask, name));
        // `PyException_SetContext` steals a reference to the context, hence the extra reference
        // taken with `inc_ref`.
        PyException_SetContext(error.ptr(), e.value().inc_ref().ptr());
        // restored, not set: setting would chain to whatever the caller is handling instead
        Py_INCREF(PyExc_ValueError);
        // `PyErr_Restore` steals one reference to the type and one to the value. That is why the
        // type is increfed and the value released, with no traceback.
        PyErr_Restore(PyExc_ValueError, error.release().ptr(), nullptr);
        // Rethrows the restored ValueError to C++ so it reaches Python through the binding layer.
        throw py::error_already_set();
    }
}

// Looks up the schema field whose name equals `afeature` and checks whether its type name is in
// `spark_numeric_types`. A name missing from the schema gives None, not False.
py::object is_numerical(const Args& a) {
    const py::object &self = a["self"], &afeature = a["afeature"];
    for (auto field : schema_fields(self.attr("_all_data")))
        if (equals(field.attr("name"), afeature))
            return py::bool_(contains(self.attr("spark_numeric_types"), field.attr("dataType").attr("typeName")()));
    return py::none();
}

// Either `(target,)` or `(target, prediction)`. It reads the `prediction_name` property, so it
// follows whatever that property returns.
py::object get_restricted_features(const py::object& self) {
    py::object prediction = self.attr("prediction_name");
    if (prediction.is_none()) return py::make_tuple(self.attr("_target_name"));
    return py::make_tuple(self.attr("_target_name"), prediction);
}

// ---- docstrings -----------------------------------------------------------------------------

const char* const DOC_CATEGORICAL = R"(Return the names of the categorical features stored in the dataset.

Returns:
    Tuple of the categorical feature names, without the target and the prediction column.
)";

const char* const DOC_CONTINUOUS = R"(Returns the names of the continuous features stored in the dataset.

Returns:
    Tuple of the continuous feature names, without the target and the prediction column.
)";

const char* const DOC_ALL_FEATURE_NAMES = R"(Return the names of the features stored in the dataset.

Returns:
    Tuple of the feature names, id and date features included, without the target and the
    prediction column.
)";

const char* const DOC_FEATURE_NAMES = R"(Return the names of the features stored in the dataset excluding the
id and date features.

Returns:
    Tuple of the feature names, without the id and date features, the target and the
    prediction column.
)";

const char* const DOC_ID_FEATURE_NAMES = R"(Return the names of the features that store ids.

Returns:
    Tuple of the id feature names.
)";

const char* const DOC_DATE_FEATURE_NAMES = R"(Return the names of the features that store dates.

Returns:
    Tuple of the date feature names.
)";

// Appends the shared Args and Returns sections to each `feature*` method's one-line opening.
std::string feature_doc(const char* opening) {
    return std::string(opening) + R"(

Args:
    name: name of the feature.
    mask: Spark SQL condition that keeps only the rows satisfying it; the empty text keeps
        every row.

Returns:
    Spark DataFrame holding the one column of the feature.
)";
}

// ---- the class statement --------------------------------------------------------------------

struct Members {
    // Kept so `memoized_property` can reach the `lru_cache` bound into the module.
    py::module_ m;
    ClassBuilder cb;

    // Builds a Python function through the class builder without attaching it, and sets `__doc__`
    // only when text is given.
    py::object fn(const std::string& name, std::vector<Param> params, interop::Body body, py::object ret = {},
                  const char* doc = nullptr) {
        py::object f = cb.make(name, std::move(params), std::move(body), std::move(ret));
        if (doc) f.attr("__doc__") = py::str(doc);
        return f;
    }

    void method(const std::string& name, std::vector<Param> params, interop::Body body, py::object ret = {},
                const char* doc = nullptr) {
        // Builds the function and stores it on the class under the same name.
        cb.attr(name, fn(name, std::move(params), std::move(body), std::move(ret), doc));
    }

    // A read-only property, or one whose setter is added later with `setter`.
    py::object property(const std::string& name, std::function<py::object(const py::object&)> get,
                        py::object ret = {}, const char* doc = nullptr) {
        // The getter is wrapped so the C++ callback receives only `self`. The returned property is
        // what `setter` needs to derive a writable one.
        py::object prop = builtin("property")(
            fn(name, {arg("self")}, [get](const Args& a) { return get(a["self"]); }, std::move(ret), doc));
        cb.attr(name, prop);
        return prop;
    }

    // `property.setter` returns a new property that carries both functions. Storing it under the
    // same name replaces the read-only one.
    void setter(const std::string& name, py::object getter_property, py::object value_ann, interop::Body body) {
        py::object f = fn(name, {arg("self"), arg("value").ann(std::move(value_ann))}, std::move(body));
        cb.attr(name, getter_property.attr("setter")(f));
    }

    // A read-only property over a getter memoised in a table of its own.
    void memoized_property(const std::string& name, std::function<py::object(const py::object&)> get,
                           py::object ret) {
        // Each memoised property gets its own cache of up to 128 entries, keyed by the dataset
        // instance. `count()` therefore starts a Spark job at most once per dataset while that
        // dataset stays in the cache.
        py::object memo = m.attr("lru_cache")("maxsize"_a = 128);
        py::object getter = memo(fn(name, {arg("self")}, [get](const Args& a) { return get(a["self"]); }, ret));
        cb.attr(name, builtin("property")(getter));
    }
};

}  // namespace

// Binds every module-level name that the member bodies and annotations look up through `m.attr`
// before the class is built. The names must therefore be in place first.
void body_base_spark_dataset(py::module_& m) {
    m.attr("__doc__") = py::str("Define Abstract Dataset class");
    bind_module(m, "math", "math");
    bind_module(m, "uuid", "uuid");
    bind_import(m, "functools", "lru_cache");
    bind_import(m, "numbers", "Number");
    for (const char* name : {"Any", "Dict", "Iterable", "List", "Optional", "Sequence", "Tuple"})
        bind_import(m, "typing", name);
    bind_module(m, "pandas", "pd");
    bind_module(m, "pyspark.sql.functions", "F");
    for (const char* name : {"DataProfile", "FeatureDataProfile", "FeatureType"})
        bind_import(m, "vesk.dataprofile", name);
    for (const char* name : {"AbstractDataset", "DataBackend", "DatasetSegment"}) bind_import(m, "vesk.datasets", name);
    bind_import(m, "vesk.utils", "ensure_mutual_exclusion");
    bind_import(m, "pyspark.sql", "SparkSession");
    bind_import(m, "pyspark.sql.dataframe", "DataFrame");
    for (const char* name : {"col", "format_string", "lit"}) bind_import(m, "pyspark.sql.functions", name);
    bind_import(m, "pyspark.sql.functions", "count", "spark_count");
    bind_import(m, "pyspark.sql.functions", "max", "spark_max");
    bind_import(m, "pyspark.sql.functions", "min", "spark_min");
    bind_import(m, "pyspark.sql.functions", "mean", "spark_mean");
    bind_import(m, "pyspark.sql.functions", "stddev", "spark_std");
    for (const char* name : {"ByteType", "DecimalType", "DoubleType", "FloatType", "IntegerType", "LongType",
                             "ShortType", "StringType", "StructType"})
        bind_import(m, "pyspark.sql.types", name);
    bind_import(m, "vesk.spark.utils", "computeNumericHistogram");

    py::object Any = m.attr("Any"), Dict = m.attr("Dict"), Iterable = m.attr("Iterable"), List = m.attr("List"),
               Optional = m.attr("Optional"), Sequence = m.attr("Sequence"), Tuple = m.attr("Tuple");
    py::object str = builtin("str"), bool_ = builtin("bool"), int_ = builtin("int"), float_ = builtin("float"),
               dict = builtin("dict");
    py::object DataFrame = m.attr("DataFrame"), Number = m.attr("Number");
    py::object segment_all = m.attr("DatasetSegment").attr("ALL");
    // `Tuple[str, ...]`, the annotation for every property that returns a tuple of names.
    py::object names_tuple = Tuple[py::make_tuple(str, py::ellipsis())];
    py::object opt_frame = Optional[DataFrame], opt_names = Optional[Sequence[str]], opt_str = Optional[str];
    py::object history_type = List[Tuple[py::make_tuple(str, str, dict)]];

    // The class has no base classes and the docstring "Spark Dataset Mixin". Members are added to
    // the builder until `cb.build()` at the end.
    Members c{m, ClassBuilder(m, CLASS, py::tuple(), "Spark Dataset Mixin")};
    ClassBuilder& cb = c.cb;

    // Spark type names such as `integer` or `decimal`, not type objects. `is_numerical` compares a
    // field's `typeName()` against them, so every decimal precision counts as numeric.
    py::list numeric_types;
    for (const char* t : {"ByteType", "ShortType", "IntegerType", "LongType", "FloatType", "DoubleType", "DecimalType"})
        numeric_types.append(m.attr(t)().attr("typeName")());
    cb.attr("spark_numeric_types", numeric_types);

    // 1
    c.method("__init__",
             {arg("self"), arg("training_data").ann(opt_frame).dflt(py::none()),
              arg("validation_data").ann(opt_frame).dflt(py::none()),
              arg("testing_data").ann(opt_frame).dflt(py::none()), arg("feature_names").ann(opt_names).dflt(py::none()),
              arg("categorical_features").ann(opt_names).dflt(py::none()),
              arg("continuous_features").ann(opt_names).dflt(py::none()),
              arg("date_features").ann(opt_names).dflt(py::none()), arg("id_features").ann(opt_names).dflt(py::none()),
              arg("history").ann(Optional[history_type]).dflt(py::none()),
              arg("target_name").ann(opt_str).dflt(py::none()), arg("prediction_name").ann(opt_str).dflt(py::none()),
              arg("name").ann(opt_str).dflt(py::none()), arg("target_categorical").ann(bool_).dflt(py::bool_(true)),
              arg("predictions_categorical").ann(bool_).dflt(py::bool_(true))},
             [m](const Args& a) mutable { return init(m, a); });

    // 2-10
    c.property("data_backend", [m](const py::object&) { return m.attr("DataBackend").attr("SPARK"); },
               m.attr("DataBackend"));
    // These getters return the stored objects themselves, so a caller that mutates the returned
    // dict or list changes the dataset.
    c.property("overall_checksum", [](const py::object& s) { return s.attr("_overall_checksum"); }, str);
    c.property("checksum", [](const py::object& s) { return s.attr("_checksum"); }, Dict[py::make_tuple(str, str)]);
    c.property("history", [](const py::object& s) { return s.attr("_history"); }, history_type);
    c.property("id", [](const py::object& s) { return s.attr("_id"); }, str);
    c.property("name", [](const py::object& s) { return s.attr("_name"); }, str);
    // Counts the `feature_names` property, so id and date features and the target and prediction
    // columns are not counted.
    c.property("number_of_features", [](const py::object& s) { return py::int_(py::len(s.attr("feature_names"))); },
               int_);
    c.property("number_of_id_features", [](const py::object& s) { return py::int_(py::len(s.attr("_id_features"))); },
               int_);
    c.property("number_of_date_features",
               [](const py::object& s) { return py::int_(py::len(s.attr("_date_features"))); }, int_);

    // 11-14
    for (const auto& [member, field] : std::vector<std::pair<const char*, const char*>>{
             {"number_of_samples", "_all_data"},
             {"number_of_training_samples", "_training_data"},
             {"number_of_validation_samples", "_validation_data"},
             {"number_of_testing_samples", "_testing_data"}}) {
        std::string f = field;
        // `f` is copied into the lambda because the loop's string pointers do not outlive it.
        c.memoized_property(member, [f](const py::object& s) { return s.attr(f.c_str()).attr("count")(); }, int_);
    }

    // 15-31: lazy selections
    c.property("all_features",
               [](const py::object& s) { return s.attr("_all_data").attr("select")(columns(s.attr("all_feature_names"))); },
               DataFrame);
    // A list attribute selects several columns. A single name such as `_target_name` selects one,
    // with a dotted name kept as one top-level column.
    auto selection = [&](const char* member, const char* frame, const char* names) {
        std::string fr = frame, nm = names;
        c.property(member,
                   [fr, nm](const py::object& s) {
                       py::object chosen = s.attr(nm.c_str());
                       py::object selected =
                           py::isinstance<py::list>(chosen) ? py::object(columns(chosen)) : column(chosen);
                       return s.attr(fr.c_str()).attr("select")(selected);
                   },
                   DataFrame);
    };
    // Each selection is lazy: Spark does no work until the returned frame is acted on.
    selection("features", "_all_data", "_non_id_date_features");
    selection("id_features", "_all_data", "_id_features");
    selection("date_features", "_all_data", "_date_features");
    for (const char* split : {"training", "validation", "testing"}) {
        // For example, `training` reads from `_training_data` and defines `features_training`,
        // `id_features_training`, `date_features_training` and `target_training`.
        std::string frame = std::string("_") + split + "_data", s = split;
        selection(("features_" + s).c_str(), frame.c_str(), "_non_id_date_features");
        selection(("id_features_" + s).c_str(), frame.c_str(), "_id_features");
        selection(("date_features_" + s).c_str(), frame.c_str(), "_date_features");
        selection(("target_" + s).c_str(), frame.c_str(), "_target_name");
    }
    selection("target", "_all_data", "_target_name");

    // 32-38
    for (const char* member : {"prediction", "prediction_training", "prediction_validation", "prediction_testing"}) {
        std::string name = member;
        // `substr(11)` drops the 11 characters of `prediction_`, so `prediction_testing` maps to
        // `_testing_data`.
        std::string frame = name == "prediction" ? "_all_data" : "_" + name.substr(11) + "_data";
        c.property(member,
                   [frame](const py::object& s) -> py::object {
                       // Without a prediction column, every prediction property returns the shared
                       // empty frame rather than raising.
                       if (!truthy(s.attr("has_predictions"))) return s.attr("empty_pred");
                       return s.attr(frame.c_str()).attr("select")(column(s.attr("_prediction_name")));
                   },
                   DataFrame);
    }
    c.property("prediction_name", [](const py::object& s) { return s.attr("_prediction_name"); }, opt_str);
    c.property("prediction_categorical",
               [](const py::object& s) -> py::object {
                   // With no predictions, the prediction's kind falls back to the target's.
                   if (truthy(s.attr("has_predictions"))) return s.attr("_prediction_categorical");
                   return s.attr("target_categorical");
               },
               bool_);
    // True exactly when a prediction name was given at construction; nothing in this file
    // reassigns `_prediction_name`.
    c.property("has_predictions", [](const py::object& s) { return py::bool_(!s.attr("_prediction_name").is_none()); },
               bool_);

    // 39-42
    py::object categorical = c.property(
        "categorical_features", [](const py::object& s) { return py::tuple(s.attr("_categorical_features")); },
        names_tuple, DOC_CATEGORICAL);
    // Setting the categorical features rewrites the continuous list to every remaining non-id,
    // non-date feature, and the continuous setter below mirrors it.
    c.setter("categorical_features", categorical, Sequence[str], [m](const Args& a) mutable {
        set_kind(m, a["self"], a["value"], "_categorical_features", "_continuous_features");
        return py::object(py::none());
    });
    py::object continuous = c.property(
        "continuous_features", [](const py::object& s) { return py::tuple(s.attr("_continuous_features")); },
        names_tuple, DOC_CONTINUOUS);
    c.setter("continuous_features", continuous, Sequence[str], [m](const Args& a) mutable {
        set_kind(m, a["self"], a["value"], "_continuous_features", "_categorical_features");
        return py::object(py::none());
    });

    // 43-48
    c.property("all_feature_names", all_feature_names, names_tuple, DOC_ALL_FEATURE_NAMES);
    c.property("feature_names", feature_names, names_tuple, DOC_FEATURE_NAMES);
    c.property("id_feature_names", [](const py::object& s) { return py::tuple(s.attr("_id_features")); }, names_tuple,
               DOC_ID_FEATURE_NAMES);
    c.property("date_feature_names", [](const py::object& s) { return py::tuple(s.attr("_date_features")); },
               names_tuple, DOC_DATE_FEATURE_NAMES);
    // Goes through the `is_target_categorical` method, so a subclass that overrides the method
    // changes this property as well.
    c.property("target_categorical", [](const py::object& s) { return s.attr("is_target_categorical")(); }, bool_);
    c.property("target_name", [](const py::object& s) { return s.attr("_target_name"); }, str);

    // 49-61
    auto name_mask = [&]() {
        // A fresh list per call, since each `method` call takes its parameters by move.
        return std::vector<Param>{arg("self"), arg("name").ann(str), arg("mask").ann(str).dflt(py::str(""))};
    };
    const std::string doc_feature = feature_doc("Returns all data in the dataset for the specified feature.");
    const std::string doc_training = feature_doc("Returns training data for the specified feature.");
    const std::string doc_validation = feature_doc("Returns validation data for the specified feature.");
    const std::string doc_testing = feature_doc("Returns testing data for the specified feature.");
    // Only `feature` rewraps a failing mask as a ValueError. The split variants below let Spark's
    // error through.
    c.method("feature", name_mask(), feature, DataFrame, doc_feature.c_str());
    for (const auto& [member, frame, doc] : std::vector<std::tuple<const char*, const char*, const std::string*>>{
             {"feature_training", "_training_data", &doc_training},
             {"feature_validation", "_validation_data", &doc_validation},
             {"feature_testing", "_testing_data", &doc_testing}}) {
        std::string fr = frame;
        // `fr` is copied into the lambda because the table's pointers do not outlive the loop.
        c.method(member, name_mask(),
                 [fr](const Args& a) { return one_column(a["self"].attr(fr.c_str()), a["name"], a["mask"]); },
                 DataFrame, doc->c_str());
    }
    c.method("is_target_categorical", {arg("self")}, [](const Args& a) { return a["self"].attr("_target_categorical"); },
             bool_);
    c.method("is_numerical", {arg("self"), arg("afeature").ann(str)}, is_numerical, bool_);
    auto kind_predicate = [&](const char* member, const char* field) {
        std::string f = field;
        c.method(member, {arg("self"), arg("afeature").ann(str)},
                 [f](const Args& a) { return py::bool_(contains(a["self"].attr(f.c_str()), a["afeature"])); }, bool_);
    };
    kind_predicate("is_categorical_feature", "_categorical_features");
    kind_predicate("is_continuous_feature", "_continuous_features");
    c.method("is_target_continuous", {arg("self")},
             [](const Args& a) { return py::bool_(!truthy(a["self"].attr("_target_categorical"))); }, bool_);
    kind_predicate("is_id_feature", "_id_features");
    kind_predicate("is_date_feature", "_date_features");
    c.method("get_restricted_features", {arg("self")}, [](const Args& a) { return get_restricted_features(a["self"]); },
             names_tuple);
    // year-month intervals as their months, which pandas can hold and PySpark hand back
    c.method("to_dataframe", {arg("self")},
             [](const Args& a) { return pandas_handed_back(a["self"].attr("_all_data")); },
             m.attr("pd").attr("DataFrame"), "Return this dataset as a Pandas Dataframe instance");

    // 62-78: bodies in base_spark_dataset_stats.cpp and base_spark_dataset_checks.cpp
    namespace bd = base_dataset;
    // Adapts a body that takes the module to the builder's `Args`-only body. The module is
    // captured by value.
    auto bound = [m](py::object (*member)(py::module_&, const Args&)) {
        return [m, member](const Args& a) mutable { return member(m, a); };
    };
    // Each statistic defaults to the whole dataset's segment and the empty mask, which means no
    // filter.
    auto segment = [&]() { return arg("dataset_segment").ann(m.attr("DatasetSegment")).dflt(segment_all); };
    auto mask = []() { return arg("mask").ann(builtin("str")).dflt(py::str("")); };
    auto stat = [&]() { return std::vector<Param>{arg("self"), arg("name").ann(str), segment(), mask()}; };

    c.method("get_feature_profile",
             {arg("self"), arg("feature").ann(str), arg("feature_vals").ann(DataFrame),
              arg("atype").ann(m.attr("FeatureType"))},
             bound(bd::get_feature_profile), m.attr("FeatureDataProfile"),
             "Generate a feature profile for a single feature");
    c.method("generate_data_profile", {arg("self"), arg("group_by").ann(opt_str).dflt(py::none())},
             bound(bd::generate_data_profile), m.attr("DataProfile"), "Create a data profile record");
    c.method("histogram", {arg("self"), arg("feature_name").ann(str), arg("bins").ann(int_).dflt(py::int_(15))},
             bound(bd::histogram));
    // These two go through the builder's `memoized` form, unlike the plain methods around them.
    cb.memoized("get_segment_data", stat(), bound(bd::get_segment_data), DataFrame);
    cb.memoized("filter_count", {arg("self"), arg("condition").ann(str), segment()}, bound(bd::filter_count), int_);
    c.method("feature_min", stat(), bound(bd::feature_min));
    c.method("feature_max", stat(), bound(bd::feature_max), Any);
    c.method("feature_combined_std",
             {arg("self"), arg("other_dataset").ann(py::str("AbstractDataset[DataFrame, DataFrame]")),
              arg("name").ann(str), segment(), mask()},
             bound(bd::feature_combined_std), float_);
    c.method("get_feature_categories", stat(), bound(bd::get_feature_categories), Tuple[py::make_tuple(Any, py::ellipsis())]);
    c.method("all_identical", stat(), bound(bd::all_identical), bool_);
    c.method("median", stat(), bound(bd::median), Number);
    c.method("mean", stat(), bound(bd::mean), Number);
    c.method("quantiles",
             {arg("self"), arg("name").ann(str), arg("quantile_vals").ann(List[float_]), segment(), mask()},
             bound(bd::quantiles), List[Number]);
    c.method("check_column_ordering_violations",
             {arg("self"), arg("gt_feature").ann(str), arg("lt_feature").ann(str),
              arg("ids").ann(Optional[names_tuple]).dflt(py::none())},
             bound(bd::check_column_ordering_violations), Iterable);
    c.method("check_duplicate_row_violations",
             {arg("self"), arg("duplicate_features_subset").ann(Optional[names_tuple]).dflt(py::none()),
              arg("ids").ann(Optional[names_tuple]).dflt(py::none())},
             bound(bd::check_duplicate_row_violations), Iterable);
    c.method("check_missing_ids",
             {arg("self"), arg("id_feature").ann(str), arg("primary_ids").ann(Optional[List[str]]).dflt(py::none())},
             bound(bd::check_missing_ids), Iterable);
    c.method("get_metric_calculation_params", {arg("self"), arg("condition").ann(str).dflt(py::str(""))},
             bound(bd::get_metric_calculation_params), Tuple);

    // Called once, after every member is registered.
    cb.build();
}

}  // namespace spark
