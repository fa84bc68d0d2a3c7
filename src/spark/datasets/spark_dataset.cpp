#include "spark/datasets/spark_dataset.hpp"

namespace spark::spark_dataset {

py::object super_of(const ClassHolder& cls, const py::object& self) { return builtin("super")(*cls, self); }

py::dict mixin_keywords(const Args& a) {
    py::dict kw;
    for (const char* name : {"training_data", "validation_data", "testing_data", "feature_names",
                             "categorical_features", "continuous_features", "id_features", "date_features",
                             "history", "target_name", "prediction_name", "target_categorical", "name"})
        kw[name] = a[name];
    return kw;
}

bool sizes_differ(const py::object& self, const py::object& other) {
    py::object mine = self.attr("number_of_samples");
    py::object theirs = other.attr("number_of_samples");
    return truthy(compare(mine, theirs, Py_NE));
}

bool same_values(const py::object& mine, const std::function<py::object()>& theirs) {
    // With equal row counts a one-sided multiset difference is empty exactly when both
    // columns hold the same values. isEmpty stops at its first row and brings none back.
    py::object except_all = mine.attr("exceptAll");
    py::object difference = except_all(theirs());
    return truthy(difference.attr("isEmpty")());
}

Derived derive(py::module_& m, const py::object& self, const py::object& condition, const py::object& segment) {
    py::object segments = m.attr("DatasetSegment");
    py::object all = segments.attr("ALL");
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
    auto kinds = [&](const char* property) -> py::object {
        py::object names = self.attr(property);
        if (prediction.is_none()) return names;
        py::list kept;
        for (auto n : names)
            if (truthy(compare(py::reinterpret_borrow<py::object>(n), prediction, Py_NE))) kept.append(n);
        return py::tuple(kept);
    };
    Derived d;
    d.training = split("TRAINING", "_training_data");
    d.validation = split("VALIDATION", "_validation_data");
    d.testing = split("TESTING", "_testing_data");
    d.feature_names = self.attr("all_feature_names");
    d.categorical = kinds("categorical_features");
    d.continuous = kinds("continuous_features");
    d.date = kinds("date_feature_names");
    d.id = kinds("id_feature_names");
    d.name = py::str("{}|{}").format(self.attr("name"), condition);
    return d;
}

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

void build_cache_class(py::module_& m, const char* name, bool with_protected) {
    py::object df = m.attr("DataFrame"), str = builtin("str");
    py::object Union = m.attr("Union"), Optional = m.attr("Optional");
    py::object frame_or_name = Union[py::make_tuple(df, str)];

    std::vector<interop::Param> params = {arg("self"), arg("df").ann(df), arg("target_label").ann(str)};
    if (with_protected) params.push_back(arg("protected_label").ann(str));
    params.push_back(arg("predicted_label").ann(str));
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

}  // namespace spark::spark_dataset
