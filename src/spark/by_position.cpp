#include "spark/by_position.hpp"
#include "spark/row_hash.hpp"
#include "spark/type_classes.hpp"

#include <string>
#include <vector>

namespace spark {

namespace {

// A field name as Spark compares names without case sensitivity (Java's equalsIgnoreCase, one
// UTF-16 unit at a time): its units, ASCII letters in lower case.
std::u16string name_units(const py::str& name) {
    const std::string bytes = py::bytes(name.attr("encode")("utf-16-le"));
    std::u16string units;
    for (size_t i = 0; i + 1 < bytes.size(); i += 2) {
        char16_t u = static_cast<char16_t>(static_cast<unsigned char>(bytes[i]) |
                                           static_cast<unsigned char>(bytes[i + 1]) << 8);
        if (u >= 'A' && u <= 'Z') u = static_cast<char16_t>(u - 'A' + 'a');
        units += u;
    }
    return units;
}

// Whether Spark may take two field names for one. A unit outside ASCII is taken to match any,
// since some match ASCII letters (the Kelvin sign a k, a dotted capital I an i).
bool names_may_meet(const std::u16string& a, const std::u16string& b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i)
        if (a[i] < 128 && b[i] < 128 && a[i] != b[i]) return false;
    return true;
}

}  // namespace

// Whether Spark may take two field names of the struct for one: it reads a field by name and
// refuses a name that another field repeats or matches in another case.
bool names_clash(const py::handle& type) {
    py::list members = type.attr("fields");
    std::vector<std::u16string> units;
    for (auto f : members) units.push_back(name_units(py::str(f.attr("name"))));
    for (size_t i = 0; i < units.size(); ++i)
        for (size_t j = i + 1; j < units.size(); ++j)
            if (names_may_meet(units[i], units[j])) return true;
    return false;
}

namespace {
py::object fresh_field_names(const Types& t, const py::handle& type, bool (*renamed)(const py::handle&));

// The type of a value of type `type` read under fresh field names (and its year-month intervals
// as months), back under its own names: intervals as their months, every field, element and
// value nullable, since a rewrite may loosen them and a cast will not make them NOT NULL.
py::object own_names_type(const Types& t, const py::handle& type) {
    if (py::isinstance(type, t.year_month)) return t.long_();
    if (py::isinstance(type, t.array)) return t.array(own_names_type(t, type.attr("elementType")), true);
    if (py::isinstance(type, t.map))
        return t.map(own_names_type(t, type.attr("keyType")), own_names_type(t, type.attr("valueType")), true);
    if (!py::isinstance(type, t.structure)) return py::reinterpret_borrow<py::object>(type);
    py::list members = type.attr("fields"), fields;
    for (auto f : members)
        fields.append(t.field(f.attr("name"), own_names_type(t, f.attr("dataType")), true, f.attr("metadata")));
    return t.structure(fields);
}
}  // namespace

py::object handed_back_type(const py::handle& type) {
    Types types;
    return own_names_type(types, type);
}

py::object year_months_handed_back(const py::object& frame) {
    // struct fields whose names clash are read by the fresh names that the cast below gives them
    Types types;
    py::list fields = frame.attr("schema").attr("fields");
    py::list fresh;
    bool any = false;
    for (auto f : fields) {
        const bool months = holds_year_month(f.attr("dataType"));
        any = any || months;
        fresh.append(months ? fresh_field_names(types, f.attr("dataType"), names_clash) : py::none());
    }
    if (!any) return frame;
    // By position: a frame may hold two columns of one name (the ordering check's ids).
    py::list positional, exprs;
    for (size_t i = 0; i < fields.size(); ++i) {
        const std::string p = "c" + std::to_string(i);
        positional.append(p);
        py::object f = fields[i];
        exprs.append(year_months_as_months(p, f.attr("dataType")) + " AS " +
                     quote_ident(py::str(f.attr("name"))));
    }
    py::object months = cast_by_position(frame, fresh).attr("toDF")(*positional).attr("selectExpr")(*exprs);
    // the structs that the rewrite did not rebuild go back to their own names too
    py::list own;
    for (size_t i = 0; i < fields.size(); ++i)
        own.append(fresh[i].is_none() ? py::none() : own_names_type(types, fields[i].attr("dataType")));
    return cast_by_position(months, own);
}

namespace {

// Whether the struct's own field names repeat one exactly, which Arrow refuses.
bool repeats_own_names(const py::handle& type) {
    py::set seen;
    py::list members = type.attr("fields");
    for (auto f : members) {
        py::str name = f.attr("name");
        if (seen.contains(name)) return true;
        seen.add(name);
    }
    return false;
}

// The type with fresh names (f0, f1, ...) for the fields of each struct that `renamed` picks, at
// any depth, the rest kept; None when it picks none.
py::object fresh_field_names(const Types& t, const py::handle& type, bool (*renamed)(const py::handle&)) {
    if (py::isinstance(type, t.array)) {
        py::object element = fresh_field_names(t, type.attr("elementType"), renamed);
        if (element.is_none()) return element;
        return t.array(element, type.attr("containsNull"));
    }
    if (py::isinstance(type, t.map)) {
        py::object key = fresh_field_names(t, type.attr("keyType"), renamed),
                   value = fresh_field_names(t, type.attr("valueType"), renamed);
        if (key.is_none() && value.is_none()) return py::none();
        return t.map(key.is_none() ? type.attr("keyType") : key,
                                 value.is_none() ? type.attr("valueType") : value, type.attr("valueContainsNull"));
    }
    if (!py::isinstance(type, t.structure)) return py::none();
    const bool repeats = renamed(type);
    bool changed = repeats;
    py::list members = type.attr("fields"), fields;
    for (size_t i = 0; i < members.size(); ++i) {
        py::object f = members[i], inner = fresh_field_names(t, f.attr("dataType"), renamed);
        changed = changed || !inner.is_none();
        fields.append(t.field(repeats ? py::str("f" + std::to_string(i)) : py::str(f.attr("name")),
                                            inner.is_none() ? f.attr("dataType") : inner, f.attr("nullable"),
                                            f.attr("metadata")));
    }
    if (!changed) return py::none();
    return t.structure(fields);
}

// Where a type holds a struct that repeats a field name exactly: built once per column, so that
// each value is walked without asking its type again.
struct Shape {
    enum class Kind { as_is, array, map, structure } kind = Kind::as_is;
    bool repeats = false;  // a struct that repeats a field name itself
    py::list names;        // a struct's field names
    std::vector<Shape> inner;

    Shape(const Types& t, const py::handle& type) {
        if (py::isinstance(type, t.array)) {
            inner.emplace_back(t, type.attr("elementType"));
            if (inner[0].kind != Kind::as_is) kind = Kind::array;
        } else if (py::isinstance(type, t.map)) {
            inner.emplace_back(t, type.attr("keyType"));
            inner.emplace_back(t, type.attr("valueType"));
            if (inner[0].kind != Kind::as_is || inner[1].kind != Kind::as_is) kind = Kind::map;
        } else if (py::isinstance(type, t.structure)) {
            repeats = repeats_own_names(type);
            bool below = false;
            py::list members = type.attr("fields");
            for (auto f : members) {
                names.append(f.attr("name"));
                inner.emplace_back(t, f.attr("dataType"));
                below = below || inner.back().kind != Kind::as_is;
            }
            if (repeats || below) kind = Kind::structure;
        }
        if (kind == Kind::as_is) inner.clear();
    }
};

// The Python objects a value is rebuilt with.
struct Builders {
    py::object row = py::module_::import("pyspark.sql").attr("Row");
    py::object ndarray = py::module_::import("numpy").attr("ndarray");
    py::object empty = py::module_::import("numpy").attr("empty");
    py::object list = builtin("list");
};

// What PySpark made of `value`, read under fresh_field_names, with each struct that repeats a
// name as a Row of its own names, as PySpark hands such a struct back without Arrow (a dict
// cannot hold both fields); everything else as PySpark made it.
py::object own_field_names(const Shape& s, const py::object& value, const Builders& b) {
    using Kind = Shape::Kind;
    if (s.kind == Kind::as_is || value.is_none()) return value;
    if (s.kind == Kind::array) {
        const bool array = py::isinstance(value, b.ndarray);
        if (!array && !py::isinstance<py::list>(value)) return value;
        py::list items;
        for (auto item : value) items.append(own_field_names(s.inner[0], py::reinterpret_borrow<py::object>(item), b));
        if (!array) return items;
        // one object per element, as Arrow hands back an array of structs
        py::object out = b.empty(items.size(), "dtype"_a = builtin("object"));
        for (size_t i = 0; i < items.size(); ++i) out[py::int_(i)] = items[i];
        return out;
    }
    if (s.kind == Kind::map) {
        if (!py::isinstance<py::dict>(value)) return value;
        py::dict out;
        for (auto item : py::reinterpret_borrow<py::dict>(value))
            out[own_field_names(s.inner[0], py::reinterpret_borrow<py::object>(item.first), b)] =
                own_field_names(s.inner[1], py::reinterpret_borrow<py::object>(item.second), b);
        return out;
    }
    // a struct: a dict of its fields, or a sequence of their values (a Row)
    const bool dict = py::isinstance<py::dict>(value);
    if (!dict && !py::isinstance<py::tuple>(value) && !py::isinstance(value, b.ndarray)) return value;
    py::list items = b.list(dict ? value.attr("values")() : value);
    if (items.size() != s.names.size()) return value;
    py::list converted;
    for (size_t i = 0; i < items.size(); ++i) converted.append(own_field_names(s.inner[i], items[i], b));
    if (dict && !s.repeats) {
        py::dict out;
        for (size_t i = 0; i < items.size(); ++i) out[s.names[i]] = converted[i];
        return out;
    }
    return b.row(*s.names)(*converted);
}

}  // namespace

py::object cast_by_position(const py::object& frame, const py::list& types) {
    py::list fields = schema_fields(frame);
    std::vector<bool> cast(fields.size(), false);
    bool any = false;
    for (size_t i = 0; i < fields.size() && i < types.size(); ++i) {
        py::object own = fields[i].attr("dataType");
        py::object wanted = types[i];
        cast[i] = !wanted.is_none() && !wanted.equal(own);
        any = any || cast[i];
    }
    if (!any) return frame;
    // By position: a frame may hold two columns of one name (the ordering check's ids).
    py::list names = frame.attr("columns"), positional, columns;
    for (size_t i = 0; i < names.size(); ++i) positional.append("c" + std::to_string(i));
    py::object by_position = frame.attr("toDF")(*positional);
    for (size_t i = 0; i < names.size(); ++i) {
        py::object c = F("col")(positional[i]);
        if (cast[i]) c = c.attr("cast")(types[i]);
        columns.append(c.attr("alias")(names[i]));
    }
    return by_position.attr("select")(*columns);
}

py::object positional_type(const py::handle& type) {
    Types types;
    return fresh_field_names(types, type, names_clash);
}

py::object fields_by_position(const py::object& frame) {
    Types types;
    py::list fresh;
    for (auto f : schema_fields(frame)) fresh.append(fresh_field_names(types, f.attr("dataType"), names_clash));
    return cast_by_position(frame, fresh);
}

py::object pandas_handed_back(const py::object& frame) {
    py::object back = year_months_handed_back(frame);
    Types types;
    py::list fields = schema_fields(back);
    py::list fresh;
    bool any = false;
    for (auto f : fields) {
        fresh.append(fresh_field_names(types, f.attr("dataType"), repeats_own_names));
        any = any || !fresh[fresh.size() - 1].is_none();
    }
    if (!any) return back.attr("toPandas")();
    // Arrow, PySpark's default conversion, refuses a struct that repeats a field name in the
    // middle of the job, and PySpark's conversion without it goes by the session's settings,
    // which other threads share. Such a column goes through toPandas under fresh field names,
    // cast by position with the types as objects (a user-defined type has no SQL name), so that
    // each value comes back as under distinct names: times in the session's zone, PySpark's dtypes.
    py::object pandas = cast_by_position(back, fresh).attr("toPandas")();
    Builders builders;
    py::object series = py::module_::import("pandas").attr("Series");
    for (size_t i = 0; i < fields.size(); ++i) {
        if (fresh[i].is_none()) continue;
        const Shape shape(types, fields[i].attr("dataType"));
        py::object every = py::slice(py::none(), py::none(), py::none());
        py::object column = pandas.attr("iloc")[py::make_tuple(every, py::int_(i))];
        py::list values;
        for (auto v : column) values.append(own_field_names(shape, py::reinterpret_borrow<py::object>(v), builders));
        pandas.attr("isetitem")(i, series(values, "index"_a = pandas.attr("index"), "dtype"_a = builtin("object"),
                                          "name"_a = fields[i].attr("name")));
    }
    return pandas;
}

}  // namespace spark
