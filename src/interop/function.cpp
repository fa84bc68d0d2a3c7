#include "interop/function.hpp"

#include <stdexcept>

namespace interop {

namespace {

struct NativeFunction {
    std::string name;
    std::string qualname;
    py::object module;
    py::object doc;
    std::vector<Param> params;
    py::object return_annotation;
    Body body;

    size_t n_positional = 0;  // positional-or-keyword parameters
    long varargs = -1;
    long varkw = -1;

    // built on first use; callers may mutate the annotation dict as on a Python function
    py::object annotations;
    py::object signature;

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

    py::object get_defaults() const {
        py::list out;
        for (const auto& p : params)
            if (p.kind == Kind::Positional && p.default_value) out.append(p.default_value);
        if (out.empty()) return py::none();
        return py::tuple(out);
    }

    py::object get_kwdefaults() const {
        py::dict out;
        for (const auto& p : params)
            if (p.kind == Kind::KeywordOnly && p.default_value) out[py::str(p.name)] = p.default_value;
        if (out.empty()) return py::none();
        return out;
    }

    py::object get_signature() {
        if (!signature) {
            auto inspect = py::module_::import("inspect");
            auto Parameter = inspect.attr("Parameter");
            auto empty = Parameter.attr("empty");
            py::list ps;
            for (const auto& p : params) {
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

    [[noreturn]] void type_error(const std::string& msg) const {
        throw py::type_error(qualname + "() " + msg);
    }

    static std::string quoted_list(const std::vector<std::string>& names) {
        // the host's wording: 'a', 'a' and 'b', 'a', 'b', and 'c'
        std::string out;
        for (size_t i = 0; i < names.size(); ++i) {
            if (i > 0) out += names.size() > 2 ? ", " : " ";
            if (i > 0 && i + 1 == names.size()) out += "and ";
            out += "'" + names[i] + "'";
        }
        return out;
    }

    Args bind(const py::args& args, const py::kwargs& kwargs) const {
        std::vector<py::object> values(params.size());
        const size_t given = args.size();
        if (given > n_positional && varargs < 0) {
            size_t with_default = 0;
            for (size_t i = 0; i < n_positional; ++i)
                if (params[i].default_value) ++with_default;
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
        for (size_t i = 0; i < given && i < n_positional; ++i) values[i] = args[i];
        if (varargs >= 0) {
            py::list rest;
            for (size_t i = n_positional; i < given; ++i) rest.append(args[i]);
            values[varargs] = py::tuple(rest);
        }
        py::dict extra;
        for (auto item : kwargs) {
            std::string key = py::str(item.first);
            bool matched = false;
            for (size_t i = 0; i < params.size(); ++i) {
                const auto& p = params[i];
                if (p.name != key || p.kind == Kind::VarArgs || p.kind == Kind::VarKwargs) continue;
                if (values[i]) type_error("got multiple values for argument '" + key + "'");
                values[i] = py::reinterpret_borrow<py::object>(item.second);
                matched = true;
                break;
            }
            if (matched) continue;
            if (varkw < 0) type_error("got an unexpected keyword argument '" + key + "'");
            extra[item.first] = item.second;
        }
        if (varkw >= 0) values[varkw] = extra;

        std::vector<std::string> missing_pos, missing_kw;
        for (size_t i = 0; i < params.size(); ++i) {
            const auto& p = params[i];
            if (values[i] || p.kind == Kind::VarArgs || p.kind == Kind::VarKwargs) continue;
            if (p.default_value)
                values[i] = p.default_value;
            else if (p.kind == Kind::KeywordOnly)
                missing_kw.push_back(p.name);
            else
                missing_pos.push_back(p.name);
        }
        if (!missing_pos.empty())
            type_error("missing " + std::to_string(missing_pos.size()) + " required positional argument" +
                       (missing_pos.size() == 1 ? "" : "s") + ": " + quoted_list(missing_pos));
        if (!missing_kw.empty())
            type_error("missing " + std::to_string(missing_kw.size()) + " required keyword-only argument" +
                       (missing_kw.size() == 1 ? "" : "s") + ": " + quoted_list(missing_kw));
        return Args(&params, std::move(values));
    }
};

py::object builtin_id(const py::object& o) { return py::module_::import("builtins").attr("id")(o); }

}  // namespace

const py::object& Args::operator[](const char* name) const {
    for (size_t i = 0; i < params_->size(); ++i)
        if ((*params_)[i].name == name) return values_[i];
    throw std::logic_error(std::string("no parameter named ") + name);
}

py::tuple Args::varargs() const {
    for (size_t i = 0; i < params_->size(); ++i)
        if ((*params_)[i].kind == Kind::VarArgs) return py::reinterpret_borrow<py::tuple>(values_[i]);
    return py::tuple();
}

py::dict Args::varkw() const {
    for (size_t i = 0; i < params_->size(); ++i)
        if ((*params_)[i].kind == Kind::VarKwargs) return py::reinterpret_borrow<py::dict>(values_[i]);
    return py::dict();
}

void register_function_type(py::module_& scope) {
    py::class_<NativeFunction> cls(scope, "function", py::dynamic_attr());
    // pybind11's registry holds the type without a reference; it must outlive the scope's attribute
    cls.inc_ref();
    cls
        .def("__call__",
             [](const NativeFunction& self, py::args args, py::kwargs kwargs) {
                 return self.body(self.bind(args, kwargs));
             })
        .def("__get__",
             [](py::object self, py::object obj, py::object) -> py::object {
                 if (obj.is_none()) return self;
                 return py::module_::import("types").attr("MethodType")(self, obj);
             },
             py::arg("obj"), py::arg("objtype") = py::none())
        .def("__repr__",
             [](py::object self) -> py::str {
                 auto& f = self.cast<const NativeFunction&>();
                 return py::str("<function {} at {:#x}>").format(f.qualname, builtin_id(self));
             })
        // module-level functions travel by reference: the unpickler imports them by name
        .def("__reduce__", [](const NativeFunction& self) { return self.qualname; })
        .def_property_readonly("__defaults__", &NativeFunction::get_defaults)
        .def_property_readonly("__kwdefaults__", &NativeFunction::get_kwdefaults)
        .def_property_readonly("__signature__", &NativeFunction::get_signature);
}

py::object make_function(FunctionSpec spec, Body body) {
    NativeFunction f;
    auto dot = spec.qualname.rfind('.');
    f.name = dot == std::string::npos ? spec.qualname : spec.qualname.substr(dot + 1);
    f.qualname = std::move(spec.qualname);
    f.module = py::str(spec.module);
    f.doc = spec.doc ? spec.doc : py::none();
    f.return_annotation = std::move(spec.return_annotation);
    f.params = std::move(spec.params);
    f.body = std::move(body);
    for (size_t i = 0; i < f.params.size(); ++i) {
        switch (f.params[i].kind) {
            case Kind::Positional: ++f.n_positional; break;
            case Kind::VarArgs: f.varargs = static_cast<long>(i); break;
            case Kind::VarKwargs: f.varkw = static_cast<long>(i); break;
            case Kind::KeywordOnly: break;
        }
    }
    py::object fn = py::cast(std::move(f));
    // Kept in the instance dict: the type's own slots of these names cannot hold descriptors.
    auto& native = fn.cast<NativeFunction&>();
    fn.attr("__name__") = native.name;
    fn.attr("__qualname__") = native.qualname;
    fn.attr("__module__") = native.module;
    fn.attr("__doc__") = native.doc;
    fn.attr("__annotations__") = native.get_annotations();
    return fn;
}

}  // namespace interop
