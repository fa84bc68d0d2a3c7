/*
 * Shared pieces of the Spark dataset classes, switched by whether a protected label is carried.
 * bind_module_start binds typing, dataset and Spark names onto the module and builds its
 * prediction cache class, so it must run before init_params and add_cache_members, which read
 * those names back from the module. At construction init_mixin checks frame columns and forwards
 * keywords to the next class, while derived_keywords turns a filter into constructor keywords for
 * a new dataset. The cache class keeps one cached frame plus its column names and is refilled in
 * place.
 */
#include "spark/datasets/spark_dataset.hpp"

#include "spark/datasets/arguments.hpp"

namespace spark::spark_dataset {

// cls is dereferenced at call time, so this works only once the class builder's result has been
// stored in the holder.
py::object super_of(const ClassHolder& cls, const py::object& self) { return builtin("super")(*cls, self); }

// Thirteen keyword arguments are passed up by name, and is_algorithmic is not among them. Column
// checks run before super().__init__, so a frame missing required columns fails before any
// base-class state is set.
void init_mixin(const ClassHolder& cls, const Args& a) {
    py::dict kw;
    for (const char* name : {"training_data", "validation_data", "testing_data", "feature_names",
                             "categorical_features", "continuous_features", "id_features", "date_features",
                             "history", "target_name", "prediction_name", "target_categorical", "name"})
        kw[name] = a[name];
    // anything but a frame is the mixin's to refuse
    py::object frame_type = py::module_::import("pyspark.sql").attr("DataFrame");
    // The isinstance test decides which splits get require_columns; a split holding None skips the
    // check, and each checked frame is reported under its keyword name.
    for (const char* split : {"training_data", "validation_data", "testing_data"})
        if (py::isinstance(a[split], frame_type)) arguments::require_columns(a[split], split);
    super_of(cls, a["self"]).attr("__init__")(**kw);
}

bool sizes_differ(const py::object& self, const py::object& other) {
    py::object mine = self.attr("number_of_samples");
    py::object theirs = other.attr("number_of_samples");
    return truthy(compare(mine, theirs, Py_NE));
}

// theirs is a callable, so the other column is built only after exceptAll has been looked up on
// mine. With equal counts, mine 1,1,2 against theirs 1,2,2 leaves 1, giving false; mine 2,1,2
// against 1,2,2 leaves nothing, giving true. Without the count check, mine 1 against theirs 1,1
// would also leave nothing.
bool same_values(const py::object& mine, const std::function<py::object()>& theirs) {
    // With equal row counts a one-sided multiset difference is empty exactly when both
    // columns hold the same values. isEmpty stops at its first row and brings none back.
    py::object except_all = mine.attr("exceptAll");
    py::object other = theirs();
    // exceptAll compares in the types' union, which may round decimals: equal would not mean equal
    refuse_rounding_union({{"this dataset", mine}, {"the other dataset", other}}, "comparing them",
                          "Cast the column to one type in both datasets.", false);
    py::object difference = except_all(other);
    return truthy(difference.attr("isEmpty")());
}

// A name equal to target_name compares the target frames of both datasets; any other name compares
// what feature(afeature) returns on each side.
bool same_feature(const py::object& self, const py::object& other, const py::object& afeature) {
    if (truthy(compare(afeature, self.attr("target_name"), Py_NE)))
        return same_values(self.attr("feature")(afeature), [&] { return other.attr("feature")(afeature); });
    return same_values(self.attr("target"), [&] { return other.attr("target"); });
}

// Builds constructor keywords for a filtered copy: each selected split is filtered by condition,
// unselected splits become None, and the prediction column is removed from frames and feature-kind
// lists. For example, segment TESTING with condition "age > 30" on a dataset named sales gives
// None for training and validation, the filtered testing frame, and the name "sales|age > 30".
py::dict derived_keywords(py::module_& m, const py::object& self, const py::object& condition,
                          const py::object& segment) {
    py::object segments = m.attr("DatasetSegment");
    py::object all = segments.attr("ALL");
    // ALL selects every split; any other segment selects only the split with the matching member
    // name.
    auto selects = [&](const char* member) {
        return truthy(compare(segment, all, Py_EQ)) || truthy(compare(segment, segments.attr(member), Py_EQ));
    };
    py::object prediction = self.attr("prediction_name");
    auto split = [&](const char* member, const char* field) -> py::object {
        if (!selects(member)) return py::none();
        // the condition may name the prediction column: filter first, then leave it out
        py::object filtered = self.attr(field).attr("filter")(condition);
        return prediction.is_none() ? filtered : filtered.attr("drop")(prediction);
    };
    // Without a prediction column the property passes through unchanged; otherwise a tuple without
    // that name is returned in the same order. For example, ("a", "pred", "b") with prediction
    // "pred" gives ("a", "b").
    auto kinds = [&](const char* property) -> py::object {
        py::object names = self.attr(property);
        if (prediction.is_none()) return names;
        py::list kept;
        for (auto n : names)
            if (truthy(compare(py::reinterpret_borrow<py::object>(n), prediction, Py_NE))) kept.append(n);
        return py::tuple(kept);
    };
    py::dict kw;
    kw["training_data"] = split("TRAINING", "_training_data");
    kw["validation_data"] = split("VALIDATION", "_validation_data");
    kw["testing_data"] = split("TESTING", "_testing_data");
    kw["feature_names"] = self.attr("all_feature_names");
    kw["categorical_features"] = kinds("categorical_features");
    kw["continuous_features"] = kinds("continuous_features");
    kw["date_features"] = kinds("date_feature_names");
    kw["id_features"] = kinds("id_feature_names");
    kw["history"] = self.attr("history");
    kw["target_name"] = self.attr("target_name");
    kw["name"] = py::str("{}|{}").format(self.attr("name"), condition);
    kw["target_categorical"] = self.attr("target_categorical");
    kw["is_algorithmic"] = py::bool_(true);
    return kw;
}

namespace {

// An empty condition uses the predictions unfiltered. Arguments follow set_cache's positional
// order: frame, target label, protected label when present, then predicted label. The first call
// creates the cache object; later calls refill that same object rather than replacing it.
py::object cache_predictions(py::module_& m, const char* cache_class, const py::object& self,
                             const py::object& predictions, const py::object& prediction_name,
                             const py::object& condition, const py::tuple& labels) {
    py::object frame = truthy(compare(condition, py::str(""), Py_NE)) ? predictions.attr("filter")(condition)
                                                                      : predictions;
    py::list args;
    args.append(frame);
    for (auto label : labels) args.append(label);
    args.append(prediction_name);
    py::object cache = self.attr("_prediction_cache");
    if (cache.is_none())
        self.attr("_prediction_cache") = m.attr(cache_class)(*args);
    else
        cache.attr("set_cache")(*args);  // refilled in place: holders of the cache see the new frame
    return py::none();
}

// Defines a PredictionCache[DataFrame, DataFrame] subclass holding one cached frame and the names
// of its label columns; with_protected adds protected_label between target_label and
// predicted_label in both __init__ and set_cache.
void build_cache_class(py::module_& m, const char* name, bool with_protected) {
    py::object df = m.attr("DataFrame"), str = builtin("str");
    py::object Union = m.attr("Union"), Optional = m.attr("Optional");
    py::object frame_or_name = Union[py::make_tuple(df, str)];

    std::vector<interop::Param> params = {arg("self"), arg("df").ann(df), arg("target_label").ann(str)};
    if (with_protected) params.push_back(arg("protected_label").ann(str));
    params.push_back(arg("predicted_label").ann(str));
    // The count includes self: 4 without the protected label, 5 with it, and __init__ forwards
    // positions 1 to n-1.
    const size_t n = params.size();

    auto condition = [&] { return std::vector<interop::Param>{arg("self"), arg("condition").ann(str).dflt(py::str(""))}; };
    auto field = [](const char* f) {
        return [f](const Args& a) { return py::object(a["self"].attr(f)); };
    };

    interop::ClassBuilder(m, name, py::make_tuple(m.attr("PredictionCache")[py::make_tuple(df, df)]))
        .method("__init__", params,
                [n](const Args& a) {
                    py::list args;
                    for (size_t i = 1; i < n; ++i) args.append(a[static_cast<int>(i)]);
                    a["self"].attr("set_cache")(*args);
                    return py::object(py::none());
                })
        .method("get_data", condition(),
                [](const Args& a) {
                    py::object cached = a["self"].attr("_cache");
                    const py::object& cond = a["condition"];
                    // The empty string means no filter, so the cached frame itself is returned.
                    if (truthy(compare(cond, py::str(""), Py_EQ))) return cached;
                    return py::object(cached.attr("filter")(cond));
                },
                df)
        .method("get_target", condition(), field("_target_label"), frame_or_name)
        .method("get_protected", condition(),
                with_protected ? interop::Body(field("_protected_label"))
                               : interop::Body([](const Args&) { return py::object(py::none()); }),
                Optional[frame_or_name])
        .method("get_predicted", condition(), field("_predicted_label"), frame_or_name)
        .method("set_cache", params,
                [with_protected](const Args& a) {
                    const py::object& self = a["self"];
                    // cache() first: if it fails, the cache keeps its previous frame and names
                    py::object cached = a["df"].attr("cache")();
                    self.attr("_cache") = cached;
                    self.attr("_target_label") = a["target_label"];
                    if (with_protected) self.attr("_protected_label") = a["protected_label"];
                    self.attr("_predicted_label") = a["predicted_label"];
                    return py::object(py::none());
                })
        .build();
}

}  // namespace

// Must run first in a module body, because later helpers read DataFrame, the typing names,
// PredictionCache and the built cache class from the module's attributes.
void bind_module_start(py::module_& m, std::initializer_list<const char*> typing_names,
                       std::initializer_list<const char*> dataset_names, const char* cache_class, bool with_protected) {
    for (const char* name : typing_names) bind_import(m, "typing", name);
    for (const char* name : dataset_names) bind_import(m, "vesk.datasets", name);
    bind_import(m, "pyspark.sql.dataframe", "DataFrame");
    bind_import(m, "vesk.spark.utils", "hash_df");
    bind_import(m, "vesk.spark.datasets.base_spark_dataset", "BaseSparkDatasetMixin");
    build_cache_class(m, cache_class, with_protected);
}

// The order is __init__'s positional order. The simple class gets 15 parameters counting self;
// bias adds protected_name after target_name and retain_protected_feature after
// target_categorical, 17 in all. Every default is None except target_categorical (True),
// retain_protected_feature and is_algorithmic (False).
std::vector<interop::Param> init_params(const py::module_& m, bool bias) {
    py::object df = m.attr("DataFrame"), str = builtin("str"), bool_ = builtin("bool"), dict = builtin("dict");
    py::object Optional = m.attr("Optional");
    py::object frame = Optional[df], names = Optional[m.attr("Sequence")[str]], text = Optional[str];
    py::object history = Optional[m.attr("List")[m.attr("Tuple")[py::make_tuple(str, str, dict)]]];
    std::vector<interop::Param> params = {
        arg("self"),
        arg("training_data").ann(frame).dflt(py::none()),
        arg("validation_data").ann(frame).dflt(py::none()),
        arg("testing_data").ann(frame).dflt(py::none()),
        arg("feature_names").ann(names).dflt(py::none()),
        arg("categorical_features").ann(names).dflt(py::none()),
        arg("continuous_features").ann(names).dflt(py::none()),
        arg("date_features").ann(names).dflt(py::none()),
        arg("id_features").ann(names).dflt(py::none()),
        arg("history").ann(history).dflt(py::none()),
        arg("target_name").ann(text).dflt(py::none())};
    if (bias) params.push_back(arg("protected_name").ann(text).dflt(py::none()));
    params.push_back(arg("prediction_name").ann(text).dflt(py::none()));
    params.push_back(arg("name").ann(text).dflt(py::none()));
    params.push_back(arg("target_categorical").ann(bool_).dflt(py::bool_(true)));
    if (bias) params.push_back(arg("retain_protected_feature").ann(bool_).dflt(py::bool_(false)));
    params.push_back(arg("is_algorithmic").ann(bool_).dflt(py::bool_(false)));
    return params;
}

void add_cache_members(interop::ClassBuilder& cb, py::module_& m, const char* cache_class, bool with_protected) {
    py::object df = m.attr("DataFrame"), str = builtin("str");
    // The name is copied into a std::string so the method body owns it after this call returns; m
    // is captured by value and the lambda is mutable because cache_predictions takes a non-const
    // module.
    std::string cache = cache_class;
    cb.method("cache_predictions",
              {arg("self"), arg("predictions").ann(df), arg("prediction_name").ann(str), arg("condition").ann(str)},
              [m, cache, with_protected](const Args& a) mutable {
                  const py::object& self = a["self"];
                  // make_tuple's result is typed by its items: both branches must be a plain tuple
                  py::tuple labels = with_protected
                                         ? py::tuple(py::make_tuple(self.attr("target_name"), self.attr("protected_name")))
                                         : py::tuple(py::make_tuple(self.attr("target_name")));
                  return cache_predictions(m, cache.c_str(), self, a["predictions"], a["prediction_name"],
                                           a["condition"], labels);
              },
              py::none());
    // Returns None until cache_predictions has run once on the instance.
    cb.method("get_predictions_cache", {arg("self")},
              [](const Args& a) { return py::object(a["self"].attr("_prediction_cache")); },
              m.attr("Optional")[m.attr(cache_class)]);
}

}  // namespace spark::spark_dataset
