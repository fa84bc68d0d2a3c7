// How the datasets and the builders read their arguments: lists of column names, Spark frames
// and the seed of a random split. Each refuses a wrong kind of value with the TypeError or
// ValueError a Python function would raise, naming the argument, before any Spark work.
#pragma once

#include "spark/common.hpp"
#include "spark/decimal_union.hpp"

namespace spark::arguments {

// A collection of column names read exactly once into a new list, so that generators and
// iterators serve as well as lists, tuples and sets. None stays None. A str (or bytes) is
// refused: it would be read as one name per character.
py::object column_names(const py::object& value, const char* argument);

// The same where None is no collection either (the dataset's kind setters).
py::list required_column_names(const py::object& value, const char* argument);

// Refuses anything but a Spark DataFrame; None passes when `none_allowed` (a missing split).
void require_frame(const py::object& value, const char* argument, bool none_allowed);

// A frame that a dataset is made of holds at least the target column; one without columns is
// refused with a ValueError naming the argument. Reads the schema: no Spark job.
void require_columns(const py::object& frame, const char* argument);

// Split proportions as the floats that Spark's randomSplit takes (it refuses Python integers):
// three numbers, none negative, NaN or infinite, not all zero. A ValueError or TypeError naming
// the argument otherwise, before anything is split. An empty sequence means "no split" where
// `empty_allowed`, and gives an empty list.
py::list split_weights(const py::object& value, const char* argument, bool empty_allowed);

// The seed of a random split as a host int in the signed 64-bit range that Spark takes; None
// (Spark draws a seed) stays None. A bool is refused: it is a flag in the seed's place.
py::object seed(const py::object& value, const char* argument);

// Duplicate column names (by the session's case sensitivity) make every later reference to them
// ambiguous in Spark. Reads the schema and the session's setting: no Spark job.
bool has_duplicate_columns(const py::object& frame);

// Runs a guess of column kinds; on a frame without rows the guess divides by zero, and the
// ZeroDivisionError is raised again with a message that says why, the original as its cause.
py::object guess_kinds(const py::object& guess, const py::object& frame);

}  // namespace spark::arguments
