// What the simple and the bias builder share: raising with one finished message, the host's
// unpacking of a fixed number of values, and the random split with the test for data.
#pragma once

#include "spark/common.hpp"
#include "spark/datasets/arguments.hpp"

#include <vector>

namespace spark::builders {

// `raise exc_type(message)`
[[noreturn]] void raise_with(const py::handle& exc_type, const py::object& message);

// `raise DatasetError(message)` with the builder module's DatasetError.
[[noreturn]] void dataset_error(const py::module_& m, const py::object& message);

// `a, b, ... = seq` for n names, with the host's errors.
std::vector<py::object> unpack(const py::object& seq, size_t n);

// The first half of both builders' `build`: splits `feature_data` at random into the three
// frames when proportions were given, then raises the module's DatasetError when no split holds
// a row. A split is tested with an emptiness test that stops at its first row.
void split_and_require_data(const py::module_& m, const py::object& self);

// The keywords that both builders' `build` pass to their dataset, in order, from the state.
py::dict dataset_keywords(const py::object& self, bool bias);

// One-call methods: the prediction column cannot be the target, neither the one the caller named
// nor the one the factory settled on when the caller named none.
void refuse_prediction_as_label(const py::module_& m, const py::object& prediction, const py::object& label);

// The four kind lists of a factory (cat_features, ...) or of a one-call method (cat_col, ...),
// each read once into a list of its own (None stays None).
struct KindLists {
    py::object categorical, continuous, id, date;
};
KindLists read_kind_lists(const Args& a, bool one_call);

// The end of every one-call method: the prediction column cannot be the target that the factory
// settled on, then `build`, then the creation event when asked; returns the dataset.
py::object build_and_report(const py::module_& m, const py::object& builder, const py::object& prediction,
                            const py::object& register_creation);

}  // namespace spark::builders
