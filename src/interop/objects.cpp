#include "interop/objects.hpp"

#include <pybind11/stl.h>

namespace interop {

namespace {

std::vector<ModuleDef>& module_defs() {
    static std::vector<ModuleDef> defs;  // plain data only: no Python object outlives the interpreter
    return defs;
}

const ModuleDef* find_def(const std::string& full_name) {
    for (const auto& d : module_defs())
        if (full_name == d.name) return &d;
    return nullptr;
}

std::string module_name(const py::module_& m) { return py::str(m.attr("__name__")); }

void mark_module(py::module_& m, const std::string& full_name, bool is_package, py::object spec) {
    auto parent = full_name.substr(0, full_name.rfind('.'));
    if (!spec) {
        spec = py::module_::import("importlib.machinery")
                   .attr("ModuleSpec")(full_name, py::none(), py::arg("is_package") = is_package);
    } else if (is_package) {
        spec.attr("submodule_search_locations") = py::list();
    }
    m.attr("__spec__") = spec;
    m.attr("__loader__") = spec.attr("loader");
    m.attr("__package__") = is_package ? full_name : parent;
    if (is_package) m.attr("__path__") = py::list();
}

}  // namespace

py::object function(const py::module_& m, const std::string& name, std::vector<Param> params, Body body,
                    py::object return_annotation, const char* doc) {
    auto f = make_function(FunctionSpec{module_name(m), name, std::move(params), std::move(return_annotation),
                                        doc ? py::object(py::str(doc)) : py::object()},
                           std::move(body));
    m.attr(name.c_str()) = f;
    return f;
}

py::object decorated_function(const py::module_& m, py::object decorator, const std::string& name,
                              std::vector<Param> params, Body body, py::object return_annotation,
                              const char* doc) {
    auto f = make_function(FunctionSpec{module_name(m), name, std::move(params), std::move(return_annotation),
                                        doc ? py::object(py::str(doc)) : py::object()},
                           std::move(body));
    py::object bound = decorator(f);
    m.attr(name.c_str()) = bound;
    return bound;
}

ClassBuilder::ClassBuilder(const py::module_& m, std::string name, py::tuple bases, const char* doc)
    : module_(m), name_(std::move(name)), bases_(std::move(bases)) {
    ns_["__module__"] = module_name(m);
    ns_["__qualname__"] = name_;
    ns_["__doc__"] = doc ? py::object(py::str(doc)) : py::object(py::none());
}

py::object ClassBuilder::make(const std::string& name, std::vector<Param> params, Body body, py::object ret) {
    return make_function(FunctionSpec{module_name(module_), name_ + "." + name, std::move(params), std::move(ret), {}},
                         std::move(body));
}

ClassBuilder& ClassBuilder::attr(const std::string& name, py::object value) {
    ns_[py::str(name)] = std::move(value);
    return *this;
}

ClassBuilder& ClassBuilder::method(const std::string& name, std::vector<Param> params, Body body,
                                   py::object return_annotation) {
    return attr(name, make(name, std::move(params), std::move(body), std::move(return_annotation)));
}

ClassBuilder& ClassBuilder::classmethod(const std::string& name, std::vector<Param> params, Body body,
                                        py::object return_annotation) {
    auto f = make(name, std::move(params), std::move(body), std::move(return_annotation));
    return attr(name, py::module_::import("builtins").attr("classmethod")(f));
}

ClassBuilder& ClassBuilder::staticmethod(const std::string& name, std::vector<Param> params, Body body,
                                         py::object return_annotation) {
    auto f = make(name, std::move(params), std::move(body), std::move(return_annotation));
    return attr(name, py::module_::import("builtins").attr("staticmethod")(f));
}

ClassBuilder& ClassBuilder::memoized(const std::string& name, std::vector<Param> params, Body body,
                                     py::object return_annotation) {
    auto f = make(name, std::move(params), std::move(body), std::move(return_annotation));
    auto cache = py::module_::import("functools").attr("lru_cache")(py::arg("maxsize") = 128);
    return attr(name, cache(f));
}

ClassBuilder& ClassBuilder::property(const std::string& name, Body getter, Body setter,
                                     py::object return_annotation) {
    auto get = make(name, {arg("self")}, std::move(getter), std::move(return_annotation));
    py::object set = py::none();
    if (setter) set = make(name, {arg("self"), arg("value")}, std::move(setter), {});
    return attr(name, py::module_::import("builtins").attr("property")(get, set));
}

py::object ClassBuilder::build() {
    py::dict ns = ns_;
    auto fill = py::cpp_function([ns](py::dict target) { target.attr("update")(ns); });
    auto cls = py::module_::import("types").attr("new_class")(name_, bases_, py::dict(), fill);
    module_.attr(name_.c_str()) = cls;
    return cls;
}

void init_package(py::module_& m, const std::vector<ModuleDef>& defs) {
    module_defs() = defs;
    const std::string name = module_name(m);
    py::object spec = py::getattr(m, "__spec__", py::none());
    mark_module(m, name, true, spec.is_none() ? py::object() : spec);
    py::module_::import("sys").attr("modules")[py::str(name)] = m;
}

py::module_ import_module(const std::string& full_name) {
    auto modules = py::module_::import("sys").attr("modules");
    if (modules.contains(full_name)) return modules[py::str(full_name)].cast<py::module_>();
    const ModuleDef* def = find_def(full_name);
    if (!def) return py::module_::import(full_name.c_str());

    auto parent_name = full_name.substr(0, full_name.rfind('.'));
    py::module_ parent = import_module(parent_name);
    if (modules.contains(full_name)) return modules[py::str(full_name)].cast<py::module_>();

    py::module_ m = py::module_::import("types").attr("ModuleType")(full_name).cast<py::module_>();
    mark_module(m, full_name, def->is_package, {});
    modules[py::str(full_name)] = m;
    try {
        def->body(m);
    } catch (...) {
        if (modules.contains(full_name)) modules.attr("pop")(full_name);
        throw;
    }
    parent.attr(full_name.substr(full_name.rfind('.') + 1).c_str()) = m;
    return m;
}

py::object import_from(const std::string& module, const char* name) {
    py::module_ m = import_module(module);
    if (!py::hasattr(m, name)) {
        // the host's wording for a failed `from ... import ...`
        PyErr_Format(PyExc_ImportError, "cannot import name '%s' from '%s'", name, module.c_str());
        throw py::error_already_set();
    }
    return m.attr(name);
}

}  // namespace interop
