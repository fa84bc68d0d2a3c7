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

// The general text of a host number, as Spark SQL reads it: str() of the number.
inline std::string number_text(const py::handle& value) { return py::str(value); }

inline py::object true_divide(const py::handle& a, const py::handle& b) {
    PyObject* r = PyNumber_TrueDivide(a.ptr(), b.ptr());
    if (!r) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(r);
}

// Spark column of a (possibly dotted) top-level column name.
inline py::object named_col(const py::handle& name) {
    return py::module_::import("pyspark.sql.functions").attr("col")(quote_ident(py::str(name)));
}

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
