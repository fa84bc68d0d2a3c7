// What the simple and the bias builder share: raising with one finished message, the host's
// unpacking of a fixed number of values, the build, and the reading of the factories' and the
// one-call methods' arguments.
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

// Both builders' `build`: splits `feature_data` at random into the three frames when proportions
// were given, raises the module's DatasetError when no split holds a row, and makes the module's
// dataset (the bias one with the protected column) from the builder's state.
py::object build_dataset(const py::module_& m, const py::object& self, bool bias);

// One-call methods: the prediction column cannot be the target, neither the one the caller named
// nor the one the factory settled on when the caller named none.
void refuse_prediction_as_label(const py::module_& m, const py::object& prediction, const py::object& label);

// The four kind lists of a factory (cat_features, ...), each read once into a list of its own
// (None stays None).
struct KindLists {
    py::object categorical, continuous, id, date;
};

// What a one-frame factory reads first, in both builders, before any Spark work: the frame (a
// Spark DataFrame with columns), the kind lists, the seed and the split proportions.
struct OneFrameArgs {
    py::object frame;
    KindLists kinds;
    py::object seed;
};
OneFrameArgs read_one_frame_args(const Args& a);

// The same for a split factory: the three frames (each a Spark DataFrame with columns, or None)
// are checked, and the kind lists read.
KindLists read_split_args(const Args& a);

// The target of a one-frame factory: the frame's last column when none is named (any false
// value), else a column of the frame.
py::object one_frame_target(const py::module_& m, const py::object& frame, const py::object& target);

// What a one-call method hands its factory, under the factory's keywords: the frames, the kind
// lists and, from one frame, the proportions and the seed, each checked under the one-call
// method's own argument name; then the target, the date conversion and the name.
py::dict one_call_keywords(const Args& a, bool one_frame);

// The end of every one-call method: the prediction column cannot be the target that the factory
// settled on, then `build`, then the creation event when asked; returns the dataset.
py::object build_and_report(const py::module_& m, const py::object& builder, const py::object& prediction,
                            const py::object& register_creation);

}  // namespace spark::builders
