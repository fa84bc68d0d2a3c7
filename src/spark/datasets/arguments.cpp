/*
 * Checks the Python values passed for named arguments of the dataset code, and either returns them
 * in a settled form or raises a TypeError or ValueError that names the argument and the type or
 * value it got. The column names become a list, the split weights become three floats, and the
 * seed becomes an int. Frames and their column names are only checked. A ZeroDivisionError raised
 * when guessing kinds on an empty frame is raised again with a message that says how to skip the
 * guess. The functions keep no state and may be called in any order.
 */
#include "spark/datasets/arguments.hpp"

#include <cmath>

namespace spark::arguments {

namespace {

// How a type is named in a message: builtins by their name, the rest with their module.
std::string type_name(const py::handle& value) {
    // None is reported as "None", not by its type's name; a numpy.float64 gives "numpy.float64", a
    // list gives "list".
    if (value.is_none()) return "None";
    py::object type = py::type::of(value);
    std::string module = py::str(type.attr("__module__"));
    std::string name = py::str(type.attr("__qualname__"));
    return module == "builtins" ? name : module + "." + name;
}

[[noreturn]] void type_error(const std::string& message) { throw py::type_error(message); }

}  // namespace

py::object column_names(const py::object& value, const char* argument) {
    // None passes through unchanged, which makes the argument optional.
    if (value.is_none()) return value;
    return required_column_names(value, argument);
}

py::list required_column_names(const py::object& value, const char* argument) {
    // A str, bytes or bytearray is iterable, but it would yield letters or bytes, so it is refused
    // with a hint to wrap it in a list.
    if (py::isinstance<py::str>(value) || py::isinstance<py::bytes>(value) ||
        py::isinstance(value, builtin("bytearray")))
        type_error(std::string(argument) + " must be a collection of column names, not a " + type_name(value) +
                   " (for one column write [" + std::string(py::repr(value)) + "])");
    PyObject* it = PyObject_GetIter(value.ptr());
    if (!it) {
        // Only a TypeError from getting the iterator means "not iterable"; any other error is
        // passed on.
        if (!PyErr_ExceptionMatches(PyExc_TypeError)) throw py::error_already_set();
        PyErr_Clear();
        type_error(std::string(argument) + " must be a collection of column names, not " + type_name(value));
    }
    py::list names;
    auto iter = py::reinterpret_steal<py::object>(it);
    while (PyObject* item = PyIter_Next(iter.ptr())) names.append(py::reinterpret_steal<py::object>(item));
    if (PyErr_Occurred()) throw py::error_already_set();
    return names;
}

void require_frame(const py::object& value, const char* argument, bool none_allowed) {
    if (none_allowed && value.is_none()) return;
    if (py::isinstance(value, py::module_::import("pyspark.sql").attr("DataFrame"))) return;
    type_error(std::string(argument) + " must be a Spark DataFrame (pyspark.sql.DataFrame)" +
               (none_allowed ? " or None" : "") + ", not " + type_name(value));
}

void require_columns(const py::object& frame, const char* argument) {
    // A frame with zero columns cannot hold the target, so it is refused here, before any later
    // step looks for it.
    if (py::len(frame.attr("columns")) == 0)
        throw py::value_error(std::string(argument) + " has no columns: it must hold at least the target column");
}

py::list split_weights(const py::object& value, const char* argument, bool empty_allowed) {
    const std::string name(argument);
    // a set has no order to tell the splits apart; a str would be read letter by letter
    if (!PySequence_Check(value.ptr()) || py::isinstance<py::str>(value) || py::isinstance<py::bytes>(value))
        type_error(name + " must be a sequence of three proportions (training, validation, testing), not " +
                   type_name(value));
    py::list weights;
    // a boolean is a number to Python, but no proportion, as it is no seed
    py::object np_bool = py::module_::import("numpy").attr("bool_");
    for (auto item : value) {
        // numpy.bool_ is no subclass of bool, so it needs its own check.
        if (py::isinstance<py::str>(item) || !PyNumber_Check(item.ptr()) || py::isinstance<py::bool_>(item) ||
            py::isinstance(item, np_bool))
            type_error(name + " must hold numbers, not " + type_name(item));
        // A complex number is a number but raises TypeError on float(), which is reported as not
        // real.
        PyObject* as_float = PyNumber_Float(item.ptr());
        if (!as_float) {
            if (!PyErr_ExceptionMatches(PyExc_TypeError)) throw py::error_already_set();
            PyErr_Clear();
            type_error(name + " must hold real numbers, not " + type_name(item));
        }
        weights.append(py::reinterpret_steal<py::object>(as_float));
    }
    const std::string given = py::repr(value);
    // An empty sequence returns before the length check, and only when empty_allowed is set.
    if (py::len(weights) == 0 && empty_allowed) return weights;
    if (py::len(weights) != 3)
        throw py::value_error(name + " must be three proportions (training, validation, testing), got " + given);
    double sum = 0.0;
    for (auto w : weights) {
        double x = w.cast<double>();
        // Weights are not scaled to sum to one: (0.8, 0.2, 0) passes as given, while (0, 0, 0)
        // fails the sum check below.
        if (std::isnan(x) || std::isinf(x) || x < 0.0)
            throw py::value_error(name + " must hold proportions that are neither negative, NaN nor infinite, got " +
                                  given);
        sum += x;
    }
    if (sum == 0.0) throw py::value_error(name + " must hold a proportion above zero, got " + given);
    return weights;
}

py::object seed(const py::object& value, const char* argument) {
    if (value.is_none()) return value;
    // bool is a subclass of int, so it must be refused before PyNumber_Index accepts it.
    if (py::isinstance<py::bool_>(value))
        type_error(std::string(argument) + " must be an integer, not bool");
    // This accepts ints and objects with __index__, such as numpy integers, but not floats: 3.0 is
    // a TypeError.
    PyObject* index = PyNumber_Index(value.ptr());
    if (!index) {
        if (!PyErr_ExceptionMatches(PyExc_TypeError)) throw py::error_already_set();
        PyErr_Clear();
        type_error(std::string(argument) + " must be an integer, not " + type_name(value));
    }
    auto as_int = py::reinterpret_steal<py::object>(index);
    int overflow = 0;
    PyLong_AsLongLongAndOverflow(as_int.ptr(), &overflow);
    if (PyErr_Occurred()) throw py::error_already_set();
    // The seed must fit a signed 64-bit integer: 2**63 sets overflow and is refused.
    if (overflow)
        throw py::value_error(std::string(argument) + " must lie between -2**63 and 2**63 - 1, got " +
                              std::string(py::str(as_int)));
    return as_int;
}

bool has_duplicate_columns(const py::object& frame) {
    py::list columns = frame.attr("columns");
    py::object distinct = builtin("set")(columns);
    if (py::len(distinct) != py::len(columns)) return true;
    // Spark resolves names regardless of case unless told otherwise: `a` and `A` are then one
    // ambiguous name.
    std::string sensitive = py::str(frame.attr("sparkSession").attr("conf").attr("get")("spark.sql.caseSensitive"));
    // Any value of the setting other than the exact text "true" leaves the case-insensitive check
    // below to run.
    if (sensitive == "true") return false;
    py::set lowered;
    for (auto c : columns) lowered.add(c.attr("lower")());
    // ["a", "A"] gives one lowered name against two columns, so the frame counts as having
    // duplicates.
    return py::len(lowered) != py::len(columns);
}

py::object guess_kinds(const py::object& guess, const py::object& frame) {
    try {
        return guess(frame);
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_ZeroDivisionError)) throw;
        // as `raise ZeroDivisionError(...) from error`: the type stays for callers that catch it
        py::object error = py::reinterpret_borrow<py::object>(PyExc_ZeroDivisionError)(py::str(
            "The dataframe has no rows to guess column kinds from. Pass the kind lists to avoid the guess: "
            "the categorical features, with the target among them when it is categorical."));
        // Both setters steal a reference, hence one inc_ref each; PyErr_Restore steals the type
        // and value, hence the INCREF and the release. No traceback is given.
        PyException_SetCause(error.ptr(), e.value().inc_ref().ptr());
        PyException_SetContext(error.ptr(), e.value().inc_ref().ptr());
        Py_INCREF(PyExc_ZeroDivisionError);
        PyErr_Restore(PyExc_ZeroDivisionError, error.release().ptr(), nullptr);
        throw py::error_already_set();
    }
}

}  // namespace spark::arguments
