/*
 * Implements a CPython callable type that binds its arguments the way a Python function does and
 * then runs a C++ body. register_function_type must first create the type and store it in the
 * current interpreter's dict. make_function then looks the type up, allocates an instance and
 * hands it a heap-allocated NativeFunction, which the instance owns until dealloc. On each call,
 * function_call binds the arguments through NativeFunction::bind, runs the optional process-wide
 * argument check, then the body, and set_python_error turns any C++ exception into a Python error.
 * Getters expose defaults, keyword defaults and a lazily built inspect.Signature.
 */
#include "interop/function.hpp"

#include <structmember.h>

#include <memory>
#include <stdexcept>

namespace interop {

namespace {

// The per-callable state behind one instance, reached through FunctionObject::impl. Args returned
// by bind point into params, so they must not outlive this object.
struct NativeFunction {
    std::string name;
    std::string qualname;
    py::object module;
    py::object doc;
    std::vector<Param> params;
    py::object return_annotation;
    Body body;

    // bind writes the i-th positional argument into slot i, so Positional parameters must come
    // first in params.
    size_t n_positional = 0;  // positional-or-keyword parameters
    // Index in params of the *args parameter, or -1 if there is none; set by make_function.
    long varargs = -1;
    // Index in params of the **kwargs parameter, or -1 if there is none.
    long varkw = -1;

    // built on first use; callers may mutate the annotation dict as on a Python function
    py::object annotations;
    // Cached inspect.Signature; empty until get_signature first runs.
    py::object signature;

    // Unannotated parameters are left out, and the return annotation goes under "return". For
    // example, parameters a: int and b with return str give {'a': int, 'return': str}. Later calls
    // return the same dict object.
    py::object get_annotations() {
        if (!annotations) {
            py::dict d;
            for (const auto& p : params)
                if (p.annotation) d[py::str(p.name)] = p.annotation;
            if (return_annotation) d["return"] = return_annotation;
            annotations = d;
        }
        return annotations;
    }

    // Only Positional parameters with a default contribute, in parameter order. The result is None
    // rather than an empty tuple, as for a Python function without defaults.
    py::object get_defaults() const {
        py::list out;
        for (const auto& p : params)
            if (p.kind == Kind::Positional && p.default_value) out.append(p.default_value);
        if (out.empty()) return py::none();
        return py::tuple(out);
    }

    // Maps each keyword-only parameter that has a default to that default. The result is None when
    // there are none.
    py::object get_kwdefaults() const {
        py::dict out;
        for (const auto& p : params)
            if (p.kind == Kind::KeywordOnly && p.default_value) out[py::str(p.name)] = p.default_value;
        if (out.empty()) return py::none();
        return out;
    }

    // Each Kind maps to the matching inspect.Parameter kind. A missing default or annotation
    // becomes Parameter.empty. Any Python error raised here leaves through guarded.
    py::object get_signature() {
        if (!signature) {
            auto inspect = py::module_::import("inspect");
            auto Parameter = inspect.attr("Parameter");
            auto empty = Parameter.attr("empty");
            py::list ps;
            for (const auto& p : params) {
                // Kind::Positional keeps this default.
                const char* kind = "POSITIONAL_OR_KEYWORD";
                if (p.kind == Kind::VarArgs) kind = "VAR_POSITIONAL";
                if (p.kind == Kind::KeywordOnly) kind = "KEYWORD_ONLY";
                if (p.kind == Kind::VarKwargs) kind = "VAR_KEYWORD";
                ps.append(Parameter(py::str(p.name), Parameter.attr(kind),
                                    py::arg("default") = p.default_value ? p.default_value : empty,
                                    py::arg("annotation") = p.annotation ? p.annotation : empty));
            }
            signature = inspect.attr("Signature")(
                ps, py::arg("return_annotation") = return_annotation ? return_annotation : empty);
        }
        return signature;
    }

    // Prefixes the qualname, as in "C.m() missing 1 required positional argument: 'x'". As a
    // py::type_error, set_python_error reports it as TypeError.
    [[noreturn]] void type_error(const std::string& msg) const {
        throw py::type_error(qualname + "() " + msg);
    }

    static std::string quoted_list(const std::vector<std::string>& names) {
        // the host's wording: 'a', 'a' and 'b', 'a', 'b', and 'c'
        std::string out;
        for (size_t i = 0; i < names.size(); ++i) {
            // The separator depends on the total count: two names get a bare space before "and ",
            // while three or more get commas, including before "and ".
            if (i > 0) out += names.size() > 2 ? ", " : " ";
            if (i > 0 && i + 1 == names.size()) out += "and ";
            out += "'" + names[i] + "'";
        }
        return out;
    }

    // Works in phases. It rejects surplus positionals when there is no *args, fills positional
    // slots, packs the rest into the *args tuple, matches keywords to named parameters or
    // **kwargs, and finally fills defaults and reports missing arguments.
    Args bind(const py::args& args, const py::kwargs& kwargs) const {
        std::vector<py::object> values(params.size());
        const size_t given = args.size();
        // Example: three positionals, one with a default, four given, plus one keyword-only
        // keyword. This yields "takes from 2 to 3 positional arguments but 4 positional arguments
        // (and 1 keyword-only argument) were given".
        if (given > n_positional && varargs < 0) {
            size_t with_default = 0;
            for (size_t i = 0; i < n_positional; ++i)
                if (params[i].default_value) ++with_default;
            // Only keywords naming keyword-only parameters are counted in the message.
            size_t kw_given = 0;
            for (auto item : kwargs) {
                std::string key = py::str(item.first);
                for (const auto& p : params)
                    if (p.kind == Kind::KeywordOnly && p.name == key) ++kw_given;
            }
            std::string takes;
            if (with_default)
                takes = "from " + std::to_string(n_positional - with_default) + " to " +
                        std::to_string(n_positional) + " positional arguments";
            else
                takes = std::to_string(n_positional) + " positional argument" + (n_positional == 1 ? "" : "s");
            std::string kw_text;
            if (kw_given)
                kw_text = " positional argument" + std::string(given == 1 ? "" : "s") + " (and " +
                          std::to_string(kw_given) + " keyword-only argument" + (kw_given == 1 ? "" : "s") + ")";
            type_error("takes " + takes + " but " + std::to_string(given) + kw_text +
                       (given == 1 && !kw_given ? " was given" : " were given"));
        }
        // When there are fewer arguments than positional slots, the slots left over stay empty for
        // the default and missing-argument phase below.
        for (size_t i = 0; i < given && i < n_positional; ++i) values[i] = args[i];
        if (varargs >= 0) {
            py::list rest;
            for (size_t i = n_positional; i < given; ++i) rest.append(args[i]);
            // The *args slot always receives a tuple, which is empty when no surplus arguments
            // were passed.
            values[varargs] = py::tuple(rest);
        }
        py::dict extra;
        for (auto item : kwargs) {
            std::string key = py::str(item.first);
            bool matched = false;
            for (size_t i = 0; i < params.size(); ++i) {
                const auto& p = params[i];
                // A keyword equal to a star parameter's name never binds to it. It goes to
                // **kwargs instead or raises as unexpected.
                if (p.name != key || p.kind == Kind::VarArgs || p.kind == Kind::VarKwargs) continue;
                // A slot that is already filled means a positional argument, or the same name, got
                // there first.
                if (values[i]) type_error("got multiple values for argument '" + key + "'");
                values[i] = py::reinterpret_borrow<py::object>(item.second);
                matched = true;
                break;
            }
            if (matched) continue;
            if (varkw < 0) type_error("got an unexpected keyword argument '" + key + "'");
            extra[item.first] = item.second;
        }
        // The **kwargs slot always receives a dict, which may be empty.
        if (varkw >= 0) values[varkw] = extra;

        std::vector<std::string> missing_pos, missing_kw;
        for (size_t i = 0; i < params.size(); ++i) {
            const auto& p = params[i];
            // Star slots are skipped because they were always filled above.
            if (values[i] || p.kind == Kind::VarArgs || p.kind == Kind::VarKwargs) continue;
            // The default object itself is reused on every call, as with a Python function.
            if (p.default_value)
                values[i] = p.default_value;
            else if (p.kind == Kind::KeywordOnly)
                missing_kw.push_back(p.name);
            else
                missing_pos.push_back(p.name);
        }
        // Missing positionals are reported first. Missing keyword-only arguments are reported only
        // when no positional is missing.
        if (!missing_pos.empty())
            type_error("missing " + std::to_string(missing_pos.size()) + " required positional argument" +
                       (missing_pos.size() == 1 ? "" : "s") + ": " + quoted_list(missing_pos));
        if (!missing_kw.empty())
            type_error("missing " + std::to_string(missing_kw.size()) + " required keyword-only argument" +
                       (missing_kw.size() == 1 ? "" : "s") + ": " + quoted_list(missing_kw));
        return Args(&params, std::move(values));
    }
};

}  // namespace

// Looks the name up linearly. An unknown name throws std::logic_error, which set_python_error
// reports as an internal RuntimeError.
const py::object& Args::operator[](const char* name) const {
    for (size_t i = 0; i < params_->size(); ++i)
        if ((*params_)[i].name == name) return values_[i];
    throw std::logic_error(std::string("no parameter named ") + name);
}

// Returns an empty tuple when the function declares no *args parameter.
py::tuple Args::varargs() const {
    for (size_t i = 0; i < params_->size(); ++i)
        if ((*params_)[i].kind == Kind::VarArgs) return py::reinterpret_borrow<py::tuple>(values_[i]);
    return py::tuple();
}

// Returns an empty dict when the function declares no **kwargs parameter.
py::dict Args::varkw() const {
    for (size_t i = 0; i < params_->size(); ++i)
        if ((*params_)[i].kind == Kind::VarKwargs) return py::reinterpret_borrow<py::dict>(values_[i]);
    return py::dict();
}

namespace {

// The instance layout of the callable type: a plain CPython object, so that nothing of
// the binding layer (its registry, its constructors, its error texts) is involved.
struct FunctionObject {
    // impl is owned by the instance and deleted in function_dealloc. dict and weakrefs are located
    // through the offsets published in function_members.
    PyObject_HEAD
    NativeFunction* impl;
    PyObject* dict;
    PyObject* weakrefs;
};

// The type keeps pointing at its name: it must live as long as the process.
std::string& function_type_name() {
    // Set once, by the first register_function_type call in the process, and never changed
    // afterwards.
    static std::string name;
    return name;
}

// Process-wide rather than per interpreter. Null means no check runs.
ArgumentCheck& argument_check() {
    static ArgumentCheck check = nullptr;
    return check;
}

// Does no null check, so it is valid only between make_function and dealloc.
NativeFunction& impl_of(PyObject* self) { return *reinterpret_cast<FunctionObject*>(self)->impl; }

// Turns the C++ exception in flight into the Python error a caller should see. Errors the
// body raised on purpose pass unchanged; a failed conversion inside the binding layer is a
// bad argument; anything else is our fault and must not show C++ names.
void set_python_error(const std::string& qualname) {
    // Rethrows the active exception, so it must be called from inside a catch handler.
    try {
        throw;
    } catch (py::error_already_set& e) {
        e.restore();
    } catch (const py::cast_error&) {
        PyErr_Format(PyExc_TypeError, "%s(): argument of an unsupported type", qualname.c_str());
    } catch (const py::reference_cast_error&) {
        PyErr_Format(PyExc_TypeError, "%s(): argument of an unsupported type", qualname.c_str());
    } catch (const py::builtin_exception& e) {
        e.set_error();
    } catch (const std::bad_alloc&) {
        PyErr_NoMemory();
    } catch (...) {
        PyErr_Format(PyExc_RuntimeError, "%s(): internal error in the native implementation", qualname.c_str());
    }
}

// This is the tp_call slot. args is always a tuple and kwargs may be null. It returns a new
// reference, or nullptr with a Python error set.
PyObject* function_call(PyObject* self, PyObject* args, PyObject* kwargs) {
    NativeFunction& f = impl_of(self);
    try {
        auto positional = py::reinterpret_borrow<py::args>(args);
        auto keywords = kwargs ? py::reinterpret_borrow<py::kwargs>(kwargs) : py::kwargs();
        Args bound = f.bind(positional, keywords);
        // The check is read once per call and sees only positional-or-keyword and keyword-only
        // values, including defaults that bind filled in, but never the *args or **kwargs
        // containers.
        if (ArgumentCheck check = argument_check()) {
            for (size_t i = 0; i < f.params.size(); ++i) {
                const Param& p = f.params[i];
                if (p.kind == Kind::Positional || p.kind == Kind::KeywordOnly)
                    check(f.qualname, p.name, bound[static_cast<int>(i)]);
            }
        }
        // release hands the body's reference to the caller.
        return f.body(bound).release().ptr();
    } catch (...) {
        set_python_error(f.qualname);
        return nullptr;
    }
}

// Binds as a method, as a Python function does.
PyObject* function_get(PyObject* self, PyObject* obj, PyObject*) {
    // Access through the class, or with None, gives the function itself, while access through an
    // instance gives a bound method.
    if (obj == nullptr || obj == Py_None) {
        Py_INCREF(self);
        return self;
    }
    return PyMethod_New(self, obj);
}

// Has the same shape as a Python function's repr, built from the qualname.
PyObject* function_repr(PyObject* self) {
    return PyUnicode_FromFormat("<function %s at %p>", impl_of(self).qualname.c_str(), self);
}

// Module-level functions travel by reference: the unpickler imports them by name.
PyObject* function_reduce(PyObject* self, PyObject*) {
    return PyUnicode_FromString(impl_of(self).qualname.c_str());
}

// Getters run host code (building a signature imports inspect): errors leave as Python errors.
template <typename Get>
PyObject* guarded(PyObject* self, Get get) {
    try {
        return get(impl_of(self)).release().ptr();
    } catch (...) {
        set_python_error(impl_of(self).qualname);
        return nullptr;
    }
}

PyObject* get_defaults(PyObject* self, void*) {
    return guarded(self, [](NativeFunction& f) { return f.get_defaults(); });
}
PyObject* get_kwdefaults(PyObject* self, void*) {
    return guarded(self, [](NativeFunction& f) { return f.get_kwdefaults(); });
}
PyObject* get_signature(PyObject* self, void*) {
    return guarded(self, [](NativeFunction& f) { return f.get_signature(); });
}

// pydoc names a routine in its heading only when `isinstance` calls it a Python or a
// built-in function. A native module-level function reports the latter (its type stays
// ours). Not a Python function: pickling tools would then copy it by value, as code. Not for
// class members either: inspect reads a "built-in" __init__ or __call__ as having no
// signature of its own.
PyObject* get_class(PyObject* self, void*) {
    // A dotted qualname marks a class member as made by ClassBuilder. For example, "parse" reports
    // builtin_function_or_method, while "Loader.find_spec" reports this type.
    PyObject* cls = impl_of(self).qualname.find('.') == std::string::npos
                        ? reinterpret_cast<PyObject*>(&PyCFunction_Type)
                        : reinterpret_cast<PyObject*>(Py_TYPE(self));
    Py_INCREF(cls);
    return cls;
}

int function_traverse(PyObject* self, visitproc visit, void* arg) {
    auto* o = reinterpret_cast<FunctionObject*>(self);
    // Instances of a heap type hold a reference to their type, so the type is visited too.
    Py_VISIT(Py_TYPE(self));
    Py_VISIT(o->dict);
    // Visiting the handles held by NativeFunction lets the collector find cycles through defaults,
    // annotations, the cached signature or the module name.
    if (NativeFunction* f = o->impl) {
        Py_VISIT(f->module.ptr());
        Py_VISIT(f->doc.ptr());
        Py_VISIT(f->return_annotation.ptr());
        Py_VISIT(f->annotations.ptr());
        Py_VISIT(f->signature.ptr());
        for (const auto& p : f->params) {
            Py_VISIT(p.default_value.ptr());
            Py_VISIT(p.annotation.ptr());
        }
    }
    return 0;
}

// Only the instance dict is cleared. The NativeFunction and its handles are released in dealloc.
int function_clear(PyObject* self) {
    Py_CLEAR(reinterpret_cast<FunctionObject*>(self)->dict);
    return 0;
}

void function_dealloc(PyObject* self) {
    auto* o = reinterpret_cast<FunctionObject*>(self);
    PyTypeObject* type = Py_TYPE(self);
    // Untracking comes first so the collector never sees a half-destroyed object.
    PyObject_GC_UnTrack(self);
    if (o->weakrefs) PyObject_ClearWeakRefs(self);
    Py_CLEAR(o->dict);
    delete o->impl;
    o->impl = nullptr;
    type->tp_free(self);
    // The type reference is dropped last because tp_free still needs the type.
    Py_DECREF(type);
}

// Instances come only from make_function: one made from Python would have no body.
PyObject* function_new(PyObject*, PyObject*, PyObject*) {
    PyErr_Format(PyExc_TypeError, "cannot create '%s' instances", function_type_name().c_str());
    return nullptr;
}

// The entries end with a null sentinel. function_new is cast through void(*)() to fit the
// PyCFunction field.
PyMethodDef function_methods[] = {
    {"__reduce__", function_reduce, METH_NOARGS, nullptr},
    {"__new__", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(function_new)),
     METH_VARARGS | METH_KEYWORDS | METH_STATIC, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

// __dict__ uses the generic accessors, which find the dict through the offset published below.
PyGetSetDef function_getset[] = {
    {"__defaults__", get_defaults, nullptr, nullptr, nullptr},
    {"__kwdefaults__", get_kwdefaults, nullptr, nullptr, nullptr},
    {"__signature__", get_signature, nullptr, nullptr, nullptr},
    {"__dict__", PyObject_GenericGetDict, PyObject_GenericSetDict, nullptr, nullptr},
    {"__class__", get_class, nullptr, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

// Under PyType_FromSpec, members named __dictoffset__ and __weaklistoffset__ set the type's dict
// and weak-reference offsets. This gives instances a __dict__ and weak-reference support.
PyMemberDef function_members[] = {
    {"__dictoffset__", T_PYSSIZET, offsetof(FunctionObject, dict), READONLY, nullptr},
    {"__weaklistoffset__", T_PYSSIZET, offsetof(FunctionObject, weakrefs), READONLY, nullptr},
    {nullptr, 0, 0, 0, nullptr},
};

// One type per interpreter, kept in the interpreter's own dict so that a re-import of the
// package finds it again instead of making a second one.
const char* const type_key = "interop.function";

// The returned pointer is borrowed, since the interpreter dict holds the reference. It throws when
// register_function_type has not run in this interpreter.
PyTypeObject* function_type() {
    PyObject* type = PyDict_GetItemString(PyInterpreterState_GetDict(PyInterpreterState_Get()), type_key);
    if (!type) throw std::logic_error("the function type is not registered");
    return reinterpret_cast<PyTypeObject*>(type);
}

}  // namespace

// Replaces any earlier check process-wide. Passing null disables checking.
void set_argument_check(ArgumentCheck check) { argument_check() = check; }

void register_function_type(py::module_& scope) {
    PyObject* registry = PyInterpreterState_GetDict(PyInterpreterState_Get());
    if (!registry) throw std::runtime_error("the interpreter has no dict for extension state");
    // A second call in the same interpreter returns here and changes nothing.
    if (PyDict_GetItemString(registry, type_key)) return;

    std::string& name = function_type_name();
    // The name is fixed by the first scope in the process, so a later interpreter reuses that name
    // whatever scope it passes.
    if (name.empty()) name = py::str(scope.attr("__name__")).cast<std::string>() + ".function";
    PyType_Slot slots[] = {
        {Py_tp_call, reinterpret_cast<void*>(function_call)},
        {Py_tp_descr_get, reinterpret_cast<void*>(function_get)},
        {Py_tp_repr, reinterpret_cast<void*>(function_repr)},
        {Py_tp_traverse, reinterpret_cast<void*>(function_traverse)},
        {Py_tp_clear, reinterpret_cast<void*>(function_clear)},
        {Py_tp_dealloc, reinterpret_cast<void*>(function_dealloc)},
        {Py_tp_methods, function_methods},
        {Py_tp_getset, function_getset},
        {Py_tp_members, function_members},
        {0, nullptr},
    };
    // Like the host's own function type: not instantiable from Python, not subclassable.
    PyType_Spec spec = {name.c_str(), sizeof(FunctionObject), 0,
                        Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC | Py_TPFLAGS_DISALLOW_INSTANTIATION |
                            Py_TPFLAGS_METHOD_DESCRIPTOR,
                        slots};
    // PyType_FromSpec returns a new reference. Once stored in the interpreter dict, that dict
    // holds the lasting one.
    auto type = py::reinterpret_steal<py::object>(PyType_FromSpec(&spec));
    if (!type) throw py::error_already_set();
    if (PyDict_SetItemString(registry, type_key, type.ptr()) < 0) throw py::error_already_set();
}

// Requires register_function_type to have run in the current interpreter. Until the instance takes
// ownership, the unique_ptr frees the state if allocation fails. __name__ is the part after the
// last dot, so "Cls.meth" gives "meth".
py::object make_function(FunctionSpec spec, Body body) {
    auto f = std::make_unique<NativeFunction>();
    auto dot = spec.qualname.rfind('.');
    f->name = dot == std::string::npos ? spec.qualname : spec.qualname.substr(dot + 1);
    f->qualname = std::move(spec.qualname);
    f->module = py::str(spec.module);
    f->doc = spec.doc ? spec.doc : py::none();
    f->return_annotation = std::move(spec.return_annotation);
    f->params = std::move(spec.params);
    f->body = std::move(body);
    for (size_t i = 0; i < f->params.size(); ++i) {
        switch (f->params[i].kind) {
            case Kind::Positional: ++f->n_positional; break;
            case Kind::VarArgs: f->varargs = static_cast<long>(i); break;
            case Kind::VarKwargs: f->varkw = static_cast<long>(i); break;
            case Kind::KeywordOnly: break;
        }
    }
    PyTypeObject* type = function_type();
    auto fn = py::reinterpret_steal<py::object>(type->tp_alloc(type, 0));
    if (!fn) throw py::error_already_set();
    // A reference is kept so the attributes below can be set after ownership passes to the
    // instance.
    NativeFunction& native = *f;
    reinterpret_cast<FunctionObject*>(fn.ptr())->impl = f.release();
    // Kept in the instance dict, where a Python function keeps them writable too.
    fn.attr("__name__") = native.name;
    fn.attr("__qualname__") = native.qualname;
    fn.attr("__module__") = native.module;
    fn.attr("__doc__") = native.doc;
    // Stores the same dict object that is cached in annotations, so edits through __annotations__
    // are also seen there.
    fn.attr("__annotations__") = native.get_annotations();
    return fn;
}

}  // namespace interop
