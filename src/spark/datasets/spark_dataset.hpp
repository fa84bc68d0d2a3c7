// Members that the simple and the bias Spark dataset share: both define them (the bias one
// adds its protected column), so the common work lives here once.
#pragma once

#include "spark/common.hpp"

#include <functional>

namespace spark::spark_dataset {

// super(cls, self): the class is made after its members, so they reach it through a holder.
using ClassHolder = std::shared_ptr<py::object>;
py::object super_of(const ClassHolder& cls, const py::object& self);

// The mixin's thirteen keywords, in the order the constructors pass them, from their own call.
py::dict mixin_keywords(const Args& a);

// The two steps of compare_feature: the row counts, then whether two one-column frames hold
// the same multiset of values (stops at the first row of the difference).
bool sizes_differ(const py::object& self, const py::object& other);
bool same_values(const py::object& mine, const std::function<py::object()>& theirs);

// What filter hands the constructor of the derived dataset, apart from the fields that a
// class adds. A prediction column is left out of the splits and the kind lists: the derived
// dataset has no prediction column.
struct Derived {
    py::object training, validation, testing;
    py::object feature_names, categorical, continuous, date, id;
    py::object name;
};
Derived derive(py::module_& m, const py::object& self, const py::object& condition, const py::object& segment);

// cache_predictions: `labels` are the names the cache takes between the frame and the
// prediction name (the target, and in a bias dataset the protected column).
py::object cache_predictions(py::module_& m, const char* cache_class, const py::object& self,
                             const py::object& predictions, const py::object& prediction_name,
                             const py::object& condition, const py::tuple& labels);

// The two prediction-cache classes; `with_protected` adds the protected label.
void build_cache_class(py::module_& m, const char* name, bool with_protected);

}  // namespace spark::spark_dataset
