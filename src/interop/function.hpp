// A callable that looks and binds like a Python function, with its body in C++.
#pragma once

#include <pybind11/pybind11.h>

#include <functional>
#include <string>
#include <utility>
#include <vector>

namespace py = pybind11;

namespace interop {

enum class Kind { Positional, VarArgs, KeywordOnly, VarKwargs };

// One parameter of a signature. An empty `default_value` handle means required,
// an empty `annotation` handle means not annotated.
struct Param {
    std::string name;
    Kind kind = Kind::Positional;
    py::object default_value;
    py::object annotation;

    Param ann(py::object a) && {
        annotation = std::move(a);
        return std::move(*this);
    }
    Param dflt(py::object d) && {
        default_value = std::move(d);
        return std::move(*this);
    }
};

inline Param arg(std::string name) { return Param{std::move(name), Kind::Positional, {}, {}}; }
inline Param star(std::string name) { return Param{std::move(name), Kind::VarArgs, {}, {}}; }
inline Param kwonly(std::string name) { return Param{std::move(name), Kind::KeywordOnly, {}, {}}; }
inline Param starstar(std::string name) { return Param{std::move(name), Kind::VarKwargs, {}, {}}; }

// The arguments of one call, bound to the parameters: one value per parameter, in
// parameter order; `*args` is a tuple and `**kwargs` a dict.
class Args {
public:
    Args(const std::vector<Param>* params, std::vector<py::object> values)
        : params_(params), values_(std::move(values)) {}

    const py::object& operator[](int i) const { return values_.at(static_cast<size_t>(i)); }
    const py::object& operator[](const char* name) const;
    py::tuple varargs() const;
    py::dict varkw() const;

private:
    const std::vector<Param>* params_;
    std::vector<py::object> values_;
};

using Body = std::function<py::object(const Args&)>;

struct FunctionSpec {
    std::string module;
    std::string qualname;
    std::vector<Param> params;
    py::object return_annotation;  // empty handle: no return annotation
    py::object doc;                // empty handle: None
};

// A check of every named argument of every call, before the body runs: it raises (a Python
// error) to refuse a value that no body can serve. The function's qualname names it.
using ArgumentCheck = void (*)(const std::string& qualname, const std::string& parameter, const py::object& value);
void set_argument_check(ArgumentCheck check);

// Makes the callable; its __name__ is the last dotted part of the qualname.
py::object make_function(FunctionSpec spec, Body body);

// Makes the callable type, named "<scope>.function", once per interpreter; later calls (a
// re-import of the package) find it again. The scope does not publish it.
void register_function_type(py::module_& scope);

}  // namespace interop
