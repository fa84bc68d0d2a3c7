/*
 * Builds a package whose sub-modules are defined in C++, along with helpers that put native
 * functions and classes into modules. create_package or init_package stores the ModuleDef table
 * and package name in process-wide statics and puts a finder/loader on sys.meta_path; that
 * loader's classes are themselves made with ClassBuilder. import_module creates sub-modules
 * directly: it marks each with a spec, inserts it into sys.modules before running its body, and
 * removes it if the body throws. Imports that go through the import system reach the loader
 * instead, which imports the package first and then hands back the module the package body made.
 * function, decorated_function and ClassBuilder all wrap make_function, so the callables report
 * the module's __name__.
 */
#include "interop/objects.hpp"

#include <pybind11/stl.h>

namespace interop {

namespace {

// Replaced wholesale by each create_package or init_package call.
std::vector<ModuleDef>& module_defs() {
    static std::vector<ModuleDef> defs;  // plain data only: no Python object outlives the interpreter
    return defs;
}

std::string& package_name() {
    static std::string name;
    return name;
}

// Matches the full dotted name exactly. nullptr means the name is not one of this package's
// modules.
const ModuleDef* find_def(const std::string& full_name) {
    for (const auto& d : module_defs())
        if (full_name == d.name) return &d;
    return nullptr;
}

std::string module_name(const py::module_& m) { return py::str(m.attr("__name__")); }

py::object sys_modules() { return py::module_::import("sys").attr("modules"); }

const char* const loader_class_name = "SubmoduleLoader";

// This package's loader on sys.meta_path, or None.
py::object installed_loader() {
    // The loader is identified by its class qualname and package attribute rather than by
    // identity, so install_loader finds one already present instead of appending a second.
    py::list meta_path = py::module_::import("sys").attr("meta_path");
    for (auto finder : meta_path) {
        py::object cls = py::type::of(finder);
        if (py::str(py::getattr(cls, "__qualname__", py::none())).equal(py::str(loader_class_name)) &&
            py::getattr(finder, "package", py::none()).equal(py::str(package_name())))
            return py::reinterpret_borrow<py::object>(finder);
    }
    return py::none();
}

// Without an installed loader, the result is a plain ModuleSpec whose loader is None. Otherwise it
// is the loader's SubmoduleSpec class, whose _initializing read waits for the package.
py::object module_spec(const std::string& full_name, bool is_package) {
    py::object loader = installed_loader();
    if (loader.is_none())
        return py::module_::import("importlib.machinery")
            .attr("ModuleSpec")(full_name, py::none(), py::arg("is_package") = is_package);
    return loader.attr("module_spec")(full_name, loader, py::arg("is_package") = is_package);
}

void mark_module(py::module_& m, const std::string& full_name, bool is_package, py::object spec) {
    // For "pkg.sub" the parent is "pkg". A name without a dot yields the whole name.
    auto parent = full_name.substr(0, full_name.rfind('.'));
    if (!spec) {
        spec = module_spec(full_name, is_package);
    } else if (is_package && py::getattr(spec, "submodule_search_locations", py::none()).is_none()) {
        spec.attr("submodule_search_locations") = py::list();
    }
    m.attr("__spec__") = spec;
    m.attr("__loader__") = spec.attr("loader");
    m.attr("__package__") = is_package ? full_name : parent;
    if (is_package) m.attr("__path__") = spec.attr("submodule_search_locations");
}

// Waits while another thread runs the package's body: the host's import of a module that is
// still initialising blocks on that module's import lock (with the host's deadlock check),
// and lets the loading thread itself through.
void wait_for_package(const std::string& package) {
    py::object loaded = sys_modules().attr("get")(package);
    // When the package is not in sys.modules there is nothing to wait for.
    if (loaded.is_none()) return;
    py::object busy = py::getattr(py::getattr(loaded, "__spec__", py::none()), "_initializing", py::bool_(false));
    // PyObject_IsTrue returns -1 on error, and that error is rethrown.
    int r = PyObject_IsTrue(busy.ptr());
    if (r < 0) throw py::error_already_set();
    if (r) py::module_::import(package.c_str());
}

// Marks a spec whose module create_module found already made by the package body.
const char* const made_by_package = "made by the package body";

// Imports that reach the import system rather than the package body (another thread while
// the body runs, or a sub-module deleted from sys.modules) land here. The host reads a
// module's `__spec__._initializing` before it hands the module out of sys.modules; on our
// specs that read waits for the package, so another thread gets the whole package, never a
// half-made one.
py::object install_loader(const py::module_& package) {
    // The spec subclass replaces ModuleSpec's _initializing with a property whose getter first
    // waits for the package. Both getter and setter keep the real value in the instance __dict__,
    // so the import system's own writes still land there.
    py::object loader = installed_loader();
    if (!loader.is_none()) return loader;
    const std::string pkg = package_name();

    py::object spec_class =
        ClassBuilder(package, "SubmoduleSpec",
                     py::make_tuple(py::module_::import("importlib.machinery").attr("ModuleSpec")))
            .property(
                "_initializing",
                [pkg](const Args& a) -> py::object {
                    wait_for_package(pkg);
                    // Reads the value through __dict__ to avoid re-entering the property,
                    // defaulting to False when it was never set.
                    return py::dict(a["self"].attr("__dict__")).attr("get")("_initializing", false);
                },
                [](const Args& a) -> py::object {
                    py::dict(a["self"].attr("__dict__"))["_initializing"] = a["value"];
                    return py::none();
                })
            .create();

    py::object loader_class =
        ClassBuilder(package, loader_class_name, py::tuple())
            .attr("package", py::str(pkg))
            .attr("module_spec", spec_class)
            .method("find_spec",
                    {arg("self"), arg("fullname"), arg("path").dflt(py::none()), arg("target").dflt(py::none())},
                    [](const Args& a) -> py::object {
                        // Claims only names in the ModuleDef table. None lets the remaining
                        // finders handle other names.
                        const ModuleDef* def = find_def(py::str(a["fullname"]));
                        if (!def) return py::none();
                        const py::object& self = a["self"];
                        return self.attr("module_spec")(a["fullname"], self, py::arg("is_package") = def->is_package);
                    })
            .method("create_module", {arg("self"), arg("spec")},
                    [pkg](const Args& a) -> py::object {
                        const py::object& spec = a["spec"];
                        // The package body makes every sub-module: let it finish first (it
                        // runs here if nothing had imported the package yet).
                        py::module_::import(pkg.c_str());
                        py::object made = sys_modules().attr("get")(spec.attr("name"));
                        // When no module is found, returning None makes the import system create a
                        // fresh module, and exec_module then runs its body.
                        if (made.is_none()) return py::none();  // deleted since: made anew
                        // This marker tells exec_module that the body has already run.
                        spec.attr("loader_state") = made_by_package;
                        return made;
                    })
            .method("exec_module", {arg("self"), arg("module")},
                    [](const Args& a) -> py::object {
                        auto module = py::reinterpret_borrow<py::module_>(a["module"]);
                        py::object spec = module.attr("__spec__");
                        // The marker is cleared after one use, so it affects only this load.
                        if (py::getattr(spec, "loader_state", py::none()).equal(py::str(made_by_package))) {
                            spec.attr("loader_state") = py::none();
                            return py::none();
                        }
                        const std::string name = py::str(spec.attr("name"));
                        const ModuleDef* def = find_def(name);
                        if (!def) throw py::import_error("no module named '" + name + "' in this package");
                        def->body(module);
                        return py::none();
                    })
            .create();

    // The loader is appended at the end, so the finders already on sys.meta_path are consulted
    // first.
    loader = loader_class();
    py::module_::import("sys").attr("meta_path").attr("append")(loader);
    return loader;
}

// sys.modules[name] as an import sees it: None there stops the import.
py::module_ entry(const py::object& value, const std::string& full_name) {
    if (value.is_none()) {
        py::object error = py::module_::import("builtins").attr("ModuleNotFoundError")(
            "import of " + full_name + " halted; None in sys.modules", py::arg("name") = full_name);
        PyErr_SetObject(reinterpret_cast<PyObject*>(Py_TYPE(error.ptr())), error.ptr());
        throw py::error_already_set();
    }
    return py::reinterpret_borrow<py::module_>(value);
}

}  // namespace

// name becomes the qualname, and the callable is set on the module under that name.
py::object function(const py::module_& m, const std::string& name, std::vector<Param> params, Body body,
                    py::object return_annotation, const char* doc) {
    auto f = make_function(FunctionSpec{module_name(m), name, std::move(params), std::move(return_annotation),
                                        doc ? py::object(py::str(doc)) : py::object()},
                           std::move(body));
    m.attr(name.c_str()) = f;
    return f;
}

// The decorator receives the raw callable. The module attribute and the return value are the
// decorator's result.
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

// The namespace is seeded with __module__, __qualname__ and __doc__, with a null doc becoming
// None.
ClassBuilder::ClassBuilder(const py::module_& m, std::string name, py::tuple bases, const char* doc)
    : module_(m), name_(std::move(name)), bases_(std::move(bases)) {
    ns_["__module__"] = module_name(m);
    ns_["__qualname__"] = name_;
    ns_["__doc__"] = doc ? py::object(py::str(doc)) : py::object(py::none());
}

// Methods get the qualname "Class.name", which makes get_class report this function type for them.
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

// lru_cache keys on every argument, self included, so all arguments must be hashable. With maxsize
// 128, one cache is shared by all instances of the class.
ClassBuilder& ClassBuilder::memoized(const std::string& name, std::vector<Param> params, Body body,
                                     py::object return_annotation) {
    auto f = make(name, std::move(params), std::move(body), std::move(return_annotation));
    auto cache = py::module_::import("functools").attr("lru_cache")(py::arg("maxsize") = 128);
    return attr(name, cache(f));
}

// The getter takes (self) and the setter takes (self, value). Without a setter the property is
// read-only.
ClassBuilder& ClassBuilder::property(const std::string& name, Body getter, Body setter,
                                     py::object return_annotation) {
    auto get = make(name, {arg("self")}, std::move(getter), std::move(return_annotation));
    py::object set = py::none();
    if (setter) set = make(name, {arg("self"), arg("value")}, std::move(setter), {});
    return attr(name, py::module_::import("builtins").attr("property")(get, set));
}

// types.new_class lets the metaclass of the bases prepare the namespace and calls fill with it, so
// every collected attribute is present before the class is made. The class is not published; build
// does that.
py::object ClassBuilder::create() {
    py::dict ns = ns_;
    auto fill = py::cpp_function([ns](py::dict target) { target.attr("update")(ns); });
    return py::module_::import("types").attr("new_class")(name_, bases_, py::dict(), fill);
}

py::object ClassBuilder::build() {
    py::object cls = create();
    module_.attr(name_.c_str()) = cls;
    return cls;
}

// Stores the statics, creates the module named by spec.name and makes it a package at once by
// sharing one empty list as both __path__ and the spec's search locations. It then registers the
// function type and installs the loader.
py::module_ create_package(const py::object& spec, const std::vector<ModuleDef>& defs) {
    module_defs() = defs;
    package_name() = py::str(spec.attr("name"));
    auto m = py::reinterpret_steal<py::module_>(PyModule_NewObject(py::object(spec.attr("name")).ptr()));
    if (!m) throw py::error_already_set();
    // A package from the moment it is in sys.modules: another thread may import a
    // sub-module before the body has started.
    py::list path;
    spec.attr("submodule_search_locations") = path;
    m.attr("__path__") = path;
    register_function_type(m);
    install_loader(m);
    return m;
}

// Marks an existing module as the package, keeping its own spec if it has one, and then puts it
// into sys.modules.
void init_package(py::module_& m, const std::vector<ModuleDef>& defs) {
    module_defs() = defs;
    const std::string name = module_name(m);
    package_name() = name;
    install_loader(m);
    py::object spec = py::getattr(m, "__spec__", py::none());
    mark_module(m, name, true, spec.is_none() ? py::object() : spec);
    sys_modules()[py::str(name)] = m;
}

// Example for "pkg.a.b": it imports "pkg.a" first, which in turn imports "pkg". The recursion
// stops at a name that is already in sys.modules or has no ModuleDef, which then goes through the
// regular import.
py::module_ import_module(const std::string& full_name) {
    auto modules = sys_modules();
    if (modules.contains(full_name)) return entry(modules[py::str(full_name)], full_name);
    const ModuleDef* def = find_def(full_name);
    if (!def) return py::module_::import(full_name.c_str());

    auto parent_name = full_name.substr(0, full_name.rfind('.'));
    py::module_ parent = import_module(parent_name);
    // Checked again because importing the parent may have run code that already created this
    // module.
    if (modules.contains(full_name)) return entry(modules[py::str(full_name)], full_name);

    // Made here rather than through the import system: the package's thread takes no
    // sub-module import lock, so it cannot deadlock with a thread that holds one and waits
    // for the package.
    auto m = py::reinterpret_borrow<py::module_>(py::module_::import("types").attr("ModuleType")(full_name));
    mark_module(m, full_name, def->is_package, {});
    // Inserted before the body runs, so imports of this name from within the body find the module.
    modules[py::str(full_name)] = m;
    try {
        def->body(m);
    } catch (...) {
        // The entry is popped only if it is still there, since the body may have removed it.
        if (modules.contains(full_name)) modules.attr("pop")(full_name);
        throw;
    }
    // The module is bound on its parent only after its body succeeds.
    parent.attr(full_name.substr(full_name.rfind('.') + 1).c_str()) = m;
    return m;
}

// On a missing name it raises ImportError with the host's wording, e.g. "cannot import name 'x'
// from 'pkg.sub'".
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
