// Members that the simple and the bias Spark dataset share: both define them (the bias one
// adds its protected column), so the common work lives here once.
#pragma once

#include "spark/common.hpp"

#include <functional>
#include <initializer_list>
#include <vector>

namespace spark::spark_dataset {

// The start of both dataset modules: their imports in statement order (typing names, the
// vesk.datasets names, DataFrame, hash_df, the mixin), then the class of their prediction cache
// (`with_protected` adds the protected label).
void bind_module_start(py::module_& m, std::initializer_list<const char*> typing_names,
                       std::initializer_list<const char*> dataset_names, const char* cache_class, bool with_protected);

// The constructor's parameters with their annotations and defaults, read from the module's names;
// the bias dataset's add its protected column after the target and the retain flag after the
// target's kind.
std::vector<interop::Param> init_params(const py::module_& m, bool bias);

// super(cls, self): the class is made after its members, so they reach it through a holder.
using ClassHolder = std::shared_ptr<py::object>;
py::object super_of(const ClassHolder& cls, const py::object& self);

// The first step of both constructors: the mixin's constructor with its thirteen keywords from
// the call. A split without columns is refused first, naming it: it has no target column.
void init_mixin(const ClassHolder& cls, const Args& a);

// The two steps of compare_feature: the row counts, then whether two one-column frames hold
// the same multiset of values: the feature's, or the target's when it is named (stops at the
// first row of the difference).
bool sizes_differ(const py::object& self, const py::object& other);
bool same_values(const py::object& mine, const std::function<py::object()>& theirs);
bool same_feature(const py::object& self, const py::object& other, const py::object& afeature);

// The keywords of the dataset that filter derives, apart from the fields that a class adds. A
// prediction column is left out of the splits and the kind lists: the derived dataset has none.
// Its checksums are not computed (is_algorithmic).
py::dict derived_keywords(py::module_& m, const py::object& self, const py::object& condition,
                          const py::object& segment);

// cache_predictions and get_predictions_cache, the last members of both classes; the cache takes
// the target and, with `with_protected`, the protected column between the frame and the
// prediction name.
void add_cache_members(interop::ClassBuilder& cb, py::module_& m, const char* cache_class, bool with_protected);

}  // namespace spark::spark_dataset
