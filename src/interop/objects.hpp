// Modules, classes and members made from C++ with the host's own tools, so that they
// behave exactly like their pure-Python counterparts.
#pragma once

#include "interop/function.hpp"

#include <string>
#include <vector>

namespace interop {

// Defines a module-level function named `name` in `m` and returns it (undecorated).
py::object function(const py::module_& m, const std::string& name, std::vector<Param> params, Body body,
                    py::object return_annotation = {}, const char* doc = nullptr);

// Same, but the function is first handed to `decorator` and what it returns is bound.
py::object decorated_function(const py::module_& m, py::object decorator, const std::string& name,
                              std::vector<Param> params, Body body, py::object return_annotation = {},
                              const char* doc = nullptr);

// A class statement: the namespace is filled first, then the bases' metaclass builds it.
class ClassBuilder {
public:
    ClassBuilder(const py::module_& m, std::string name, py::tuple bases, const char* doc = nullptr);

    ClassBuilder& attr(const std::string& name, py::object value);
    ClassBuilder& method(const std::string& name, std::vector<Param> params, Body body,
                         py::object return_annotation = {});
    ClassBuilder& classmethod(const std::string& name, std::vector<Param> params, Body body,
                              py::object return_annotation = {});
    ClassBuilder& staticmethod(const std::string& name, std::vector<Param> params, Body body,
                               py::object return_annotation = {});
    // Least-recently-used memo of 128 entries, one table per member, keyed on the instance
    // and the arguments as passed.
    ClassBuilder& memoized(const std::string& name, std::vector<Param> params, Body body,
                           py::object return_annotation = {});
    ClassBuilder& property(const std::string& name, Body getter, Body setter = nullptr,
                           py::object return_annotation = {});

    // Builds the class and binds it in the module.
    py::object build();
    // Builds the class without binding it anywhere.
    py::object create();

    py::object make(const std::string& name, std::vector<Param> params, Body body, py::object ret);

private:
    py::module_ module_;
    std::string name_;
    py::tuple bases_;
    py::dict ns_;
};

// The module body of one module of this extension.
using ModuleBody = void (*)(py::module_&);

struct ModuleDef {
    const char* name;  // full dotted name
    bool is_package;
    ModuleBody body;
};

// Loads a module of this extension the way an import does: returns it from sys.modules if
// it is there, else creates it, enters it, runs its body (removing it again on failure) and
// binds it on its parent. Imports that come through the import system instead (another
// thread, a sub-module deleted from sys.modules) wait for the package to finish loading.
py::module_ import_module(const std::string& full_name);

// Makes the package's module object (for a Py_mod_create slot): already a package, with the
// loader of its sub-modules on sys.meta_path, before the import system enters it.
py::module_ create_package(const py::object& spec, const std::vector<ModuleDef>& defs);

// Marks an already existing module object as this extension's package and enters it.
void init_package(py::module_& m, const std::vector<ModuleDef>& defs);

// `from <module> import <name>` semantics for a module of this extension or any other.
py::object import_from(const std::string& module, const char* name);

}  // namespace interop
