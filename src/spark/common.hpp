// Shared by the module bodies of the package.
#pragma once

#include "interop/objects.hpp"

#include <string>

namespace spark {

using interop::arg;
using interop::Args;
using interop::kwonly;
using interop::star;
using interop::starstar;
using namespace pybind11::literals;

inline py::object builtin(const char* name) { return py::module_::import("builtins").attr(name); }

// `from <module> import <name> [as <alias>]` into the module namespace.
inline py::object bind_import(py::module_& m, const std::string& module, const char* name,
                              const char* alias = nullptr) {
    py::object value = interop::import_from(module, name);
    m.attr(alias ? alias : name) = value;
    return value;
}

// `import <module> [as <alias>]`
inline py::object bind_module(py::module_& m, const char* module, const char* alias) {
    py::object value = py::module_::import(module);
    m.attr(alias) = value;
    return value;
}

// A column name as a Spark SQL identifier: between backticks, inner backticks doubled.
std::string quote_ident(const std::string& name);

// A year-month interval (of any fields) as its whole months, in SQL: PySpark cannot hand such an
// interval back to Python, and the months order as the intervals do.
inline std::string months_sql(const std::string& interval) {
    return "CAST(CAST(" + interval + " AS INTERVAL MONTH) AS BIGINT)";
}

// The general text of a host number, as Spark SQL reads it: str() of the number.
inline std::string number_text(const py::handle& value) { return py::str(value); }

inline py::object true_divide(const py::handle& a, const py::handle& b) {
    PyObject* r = PyNumber_TrueDivide(a.ptr(), b.ptr());
    if (!r) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(r);
}

// A function of pyspark.sql.functions that the module does not bind as a name of its own.
inline py::object F(const char* name) { return py::module_::import("pyspark.sql.functions").attr(name); }

// pybind11's comparison operators give a C++ bool; a Column comparison must stay a Column.
inline py::object compare(const py::object& a, const py::object& b, int op) {
    PyObject* r = PyObject_RichCompare(a.ptr(), b.ptr(), op);
    if (!r) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(r);
}

inline bool truthy(const py::handle& o) {
    int r = PyObject_IsTrue(o.ptr());
    if (r < 0) throw py::error_already_set();
    return r != 0;
}

inline bool is_float_type(const py::handle& data_type) {
    std::string t = py::str(data_type.attr("typeName")());
    return t == "float" || t == "double";
}

// The fields of a frame's schema, owned by the list: a frame may hand out a new schema on every
// read, which a loop over `frame.attr("schema").attr("fields")` would free before reading it.
inline py::list schema_fields(const py::handle& frame) {
    py::object schema = frame.attr("schema");
    return schema.attr("fields");
}

// Decimal contexts of our own, every setting given (a bare Context() copies the process's
// DefaultContext): the caller's context is neither used nor changed, whatever its precision,
// rounding or traps. `prec` digits, `rounding` by name ("ROUND_HALF_EVEN", ...); an invalid
// operation, a division by zero and an overflow raise, as in the default context.
inline py::object decimal_context(const py::object& prec, const char* rounding, bool exact = false) {
    py::module_ decimal = py::module_::import("decimal");
    py::list traps;
    for (const char* t : {"InvalidOperation", "DivisionByZero", "Overflow"}) traps.append(decimal.attr(t));
    // exact arithmetic: a result that would be rounded raises instead
    if (exact)
        for (const char* t : {"Inexact", "Rounded"}) traps.append(decimal.attr(t));
    return decimal.attr("Context")("prec"_a = prec, "rounding"_a = decimal.attr(rounding),
                                   "Emin"_a = decimal.attr("MIN_EMIN"), "Emax"_a = decimal.attr("MAX_EMAX"),
                                   "capitals"_a = 1, "clamp"_a = 0, "flags"_a = py::list(), "traps"_a = traps);
}

// The arithmetic of the default context: 28 digits, ties to even.
inline py::object default_decimal_context() { return decimal_context(py::int_(28), "ROUND_HALF_EVEN"); }

// 100 digits with the given rounding: room to spare for any decimal(38, s) value.
inline py::object wide_decimal_context(const char* rounding) { return decimal_context(py::int_(100), rounding); }

// Exact addition, subtraction, multiplication and scaling of decimals of any length (never a
// division, which would not end).
inline py::object exact_decimal_context() {
    return decimal_context(py::module_::import("decimal").attr("MAX_PREC"), "ROUND_HALF_EVEN", true);
}

// The type of one column of a frame, read from the plan without running a job.
inline py::object column_type(const py::object& frame, const py::object& column) {
    return frame.attr("select")(column).attr("schema").attr("fields")[py::int_(0)].attr("dataType");
}

// The column with NaN turned into null: NaN is a missing value, like null.
inline py::object without_nan(const py::object& column, const py::object& data_type) {
    if (!is_float_type(data_type)) return column;
    return F("when")(~F("isnan")(column), column);
}

// The same in SQL text, for conditions and aggregates written as text (one call into the JVM).
inline std::string without_nan_sql(const std::string& sql, const py::handle& data_type) {
    if (!is_float_type(data_type)) return sql;
    return "CASE WHEN isnan(" + sql + ") THEN NULL ELSE " + sql + " END";
}

// Spark column of a (possibly dotted) top-level column name. Parsed from the quoted name: one
// call into the JVM, where `col` makes several (PySpark 4 records where each column was made).
inline py::object named_col(const py::handle& name) { return F("expr")(quote_ident(py::str(name))); }

// The type of a top-level column, from the frame's schema: PySpark keeps it once read, so a
// frame read often (a dataset's union) costs no call into the JVM. A name the schema does not
// spell once exactly as given (Spark may match it without regard to case) is left to Spark.
inline py::object field_type(const py::object& frame, const py::handle& name) {
    py::object found;
    int matches = 0;
    for (auto field : schema_fields(frame))
        if (py::str(field.attr("name")).equal(name)) {
            found = field.attr("dataType");
            ++matches;
        }
    return matches == 1 ? found : column_type(frame, named_col(name));
}

// `item in container`, answered by the host.
inline bool contains(const py::handle& container, const py::handle& item) {
    int r = PySequence_Contains(container.ptr(), item.ptr());
    if (r < 0) throw py::error_already_set();
    return r != 0;
}

// The distinct names of a sequence in their first-seen order: set semantics (an unhashable
// name fails as a set would) without the hash-seed dependent order of a set.
inline py::list distinct_names(const py::handle& names) {
    return py::list(py::dict(builtin("dict").attr("fromkeys")(names)));
}

[[noreturn]] inline void value_error(const std::string& message) { throw py::value_error(message); }
[[noreturn]] inline void value_error(const py::object& message) { throw py::value_error(py::str(message)); }

// The module bodies, in package order.
void body_package(py::module_& m);
void body_utils(py::module_& m);
void body_model(py::module_& m);
void body_calculation_handlers(py::module_& m);
void body_metrics(py::module_& m);
void body_datasets(py::module_& m);
void body_base_spark_dataset(py::module_& m);
void body_simple_spark_dataset(py::module_& m);
void body_bias_spark_dataset(py::module_& m);
void body_builders(py::module_& m);
void body_simple_dataset_builder(py::module_& m);
void body_bias_dataset_builder(py::module_& m);

}  // namespace spark
