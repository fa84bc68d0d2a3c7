#include "spark/row_hash.hpp"

#include <optional>
#include <vector>

namespace spark {

namespace {

// The pyspark type classes that decide how a column is hashed, ordered or handed back.
struct Types {
    py::object map, array, structure, interval, variant, year_month, timestamp, timestamp_ntz, date, binary, day_time,
        time, user_defined, float_, double_, long_, field;
    // Whether the value walked was cast by fields_by_position: a struct whose names clash is read
    // by its fresh names rather than cast in SQL text.
    bool by_position = false;
    explicit Types(bool by_position = false) : by_position(by_position) {
        py::module_ t = py::module_::import("pyspark.sql.types");
        float_ = t.attr("FloatType");
        double_ = t.attr("DoubleType");
        long_ = t.attr("LongType");
        year_month = t.attr("YearMonthIntervalType");
        timestamp = t.attr("TimestampType");
        timestamp_ntz = t.attr("TimestampNTZType");
        date = t.attr("DateType");
        binary = t.attr("BinaryType");
        day_time = t.attr("DayTimeIntervalType");
        // the TIME type is newer than some PySpark versions we run on
        time = py::getattr(t, "TimeType", py::none());
        map = t.attr("MapType");
        array = t.attr("ArrayType");
        structure = t.attr("StructType");
        interval = t.attr("CalendarIntervalType");
        variant = t.attr("VariantType");
        user_defined = t.attr("UserDefinedType");
        field = t.attr("StructField");
    }
};

// Whether Spark can order values of the type once its maps are rewritten to sorted entries.
bool sortable(const Types& t, const py::handle& type) {
    if (py::isinstance(type, t.interval) || py::isinstance(type, t.variant)) return false;
    if (py::isinstance(type, t.map))
        return sortable(t, type.attr("keyType")) && sortable(t, type.attr("valueType"));
    if (py::isinstance(type, t.array)) return sortable(t, type.attr("elementType"));
    if (py::isinstance(type, t.structure)) {
        py::list members = type.attr("fields");
        for (auto f : members)
            if (!sortable(t, f.attr("dataType"))) return false;
    }
    return true;
}

// The type as SQL text that a cast reads back exactly: struct field names quoted, since a name
// may hold any character.
std::string type_sql(const Types& t, const py::handle& type) {
    if (py::isinstance(type, t.structure)) {
        std::string fields;
        py::object members = type.attr("fields");
        for (auto f : members)
            fields += (fields.empty() ? "" : ",") + quote_ident(py::str(f.attr("name"))) + ":" +
                      type_sql(t, f.attr("dataType"));
        return "struct<" + fields + ">";
    }
    if (py::isinstance(type, t.array)) return "array<" + type_sql(t, type.attr("elementType")) + ">";
    if (py::isinstance(type, t.map))
        return "map<" + type_sql(t, type.attr("keyType")) + "," + type_sql(t, type.attr("valueType")) + ">";
    return py::str(type.attr("simpleString")());
}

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

// A field of a struct value: its own name, its type and the SQL text that reads it.
struct Field {
    std::string name;
    py::object type;
    std::string sql;
};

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

bool holds(const Types& t, const py::handle& type, const py::handle& cls);

// The fields of struct `expr` of type `type`, in order, each read by position. A struct whose
// names clash is read by the fresh names fields_by_position gave it or, where the value was not
// so cast, cast in SQL text to the same types under fresh names (a cast between structs goes by
// position); the others are read by their names as they are. SQL text cannot name a user-defined
// type: such a cast is left unwritten, and `unreadable` says why, for a caller that reads the
// fields to raise.
std::vector<Field> struct_fields(const Types& t, const std::string& expr, const py::handle& type,
                                 std::string* unreadable = nullptr) {
    py::list members = type.attr("fields");
    const bool clash = names_clash(type);
    std::string positional = expr;
    if (clash && !t.by_position) {
        std::string fields;
        for (size_t i = 0; i < members.size(); ++i) {
            py::object field_type = members[i].attr("dataType");
            if (holds(t, field_type, t.user_defined)) {
                const std::string why = "field " + std::string(py::repr(members[i].attr("name"))) + " of type " +
                                        std::string(py::str(field_type.attr("simpleString")())) +
                                        " holds a user-defined type, which cannot be read by position here";
                if (!unreadable) throw py::type_error(why);
                *unreadable = why;
                break;
            }
            fields += (fields.empty() ? "f" : ",f") + std::to_string(i) + ":" + type_sql(t, field_type);
        }
        positional = "CAST(" + expr + " AS struct<" + fields + ">)";
    }
    std::vector<Field> out;
    for (size_t i = 0; i < members.size(); ++i) {
        py::str name = members[i].attr("name");
        out.push_back({std::string(name), members[i].attr("dataType"),
                       clash ? positional + ".f" + std::to_string(i) : expr + "." + quote_ident(name)});
    }
    return out;
}

// A rewrite of values: SQL text of `expr` of Spark type `type`, nothing where it changes nothing.
using Rewrite = std::optional<std::string> (*)(const Types&, const std::string&, const py::handle&, int);

// A struct with `rewrite` applied to each field, nothing when no field changes. The fields keep
// their names, repeated ones too.
std::optional<std::string> struct_rewritten(const Types& t, const std::string& expr, const py::handle& type, int depth,
                                            Rewrite rewrite) {
    std::string fields, unreadable;
    bool rewritten = false;
    for (const Field& f : struct_fields(t, expr, type, &unreadable)) {
        auto field = rewrite(t, f.sql, f.type, depth);
        rewritten = rewritten || field.has_value();
        if (!fields.empty()) fields += ", ";
        fields += field.value_or(f.sql) + " as " + quote_ident(f.name);
    }
    // a struct used as it is needs no field read
    if (rewritten && !unreadable.empty()) throw py::type_error(unreadable);
    // a null struct stays null rather than becoming a struct of nulls
    if (rewritten) return "if(" + expr + " is null, null, struct(" + fields + "))";
    return std::nullopt;
}

// A rewrite of one kind of value: its SQL text when `type` is of that kind, nothing otherwise.
// Each is one-to-one, keeps null as null and keeps values orderable.
using Leaf = std::optional<std::string> (*)(const Types&, const std::string&, const py::handle&);

std::optional<std::string> no_leaf(const Types&, const std::string&, const py::handle&) { return std::nullopt; }

// SQL text of `expr` with `leaf` applied to every value inside it and, with `sort_maps`, every
// map replaced by its entries sorted by key, at any depth; nothing where it changes nothing, so
// such a value is used exactly as before. One walk of the value as it is: each field is read
// from a struct of the type given. `depth` keeps the lambda variables of nested levels apart.
template <Leaf leaf, bool sort_maps>
std::optional<std::string> rewritten(const Types& t, const std::string& expr, const py::handle& type, int depth) {
    if (auto l = leaf(t, expr, type)) return l;
    const std::string d = std::to_string(depth);
    if (py::isinstance(type, t.map)) {
        py::object key = type.attr("keyType"), value = type.attr("valueType");
        // one-to-one, so the keys stay unique
        auto k = rewritten<leaf, sort_maps>(t, "k" + d, key, depth + 1);
        auto v = rewritten<leaf, sort_maps>(t, "v" + d, value, depth + 1);
        std::string m = expr;
        if (k) m = "transform_keys(" + m + ", (k" + d + ", v" + d + ") -> " + *k + ")";
        if (v) m = "transform_values(" + m + ", (k" + d + ", v" + d + ") -> " + *v + ")";
        if (!sort_maps) return (k || v) ? std::optional<std::string>(m) : std::nullopt;
        // sort_array orders whole entries and runs compiled; it needs every part orderable
        if (sortable(t, key) && sortable(t, value)) return "sort_array(map_entries(" + m + "))";
        // Keys are unique (Spark refuses duplicates, 0.0 and -0.0 and NaNs included) and never
        // hold maps, so ordering by key alone is total. Keys Spark cannot order (intervals) go
        // by their hash: equal hashes of two keys of one map are the only tie.
        std::string l = "l" + d + ".key", r = "r" + d + ".key";
        if (!sortable(t, key)) l = "xxhash64(" + l + ")", r = "xxhash64(" + r + ")";
        return "array_sort(map_entries(" + m + "), (l" + d + ", r" + d + ") -> case when " + l + " < " + r +
               " then -1 when " + l + " > " + r + " then 1 else 0 end)";
    }
    if (py::isinstance(type, t.array)) {
        if (auto e = rewritten<leaf, sort_maps>(t, "x" + d, type.attr("elementType"), depth + 1))
            return "transform(" + expr + ", x" + d + " -> " + *e + ")";
        return std::nullopt;
    }
    if (py::isinstance(type, t.structure)) return struct_rewritten(t, expr, type, depth, rewritten<leaf, sort_maps>);
    return std::nullopt;
}

// SQL text of `expr` with every map inside it replaced by its entries sorted by key; nothing
// when the type holds no map, so such a value is hashed exactly as before.
constexpr Rewrite without_maps = rewritten<no_leaf, true>;

// Whether the type, or any type inside it, is an instance of `cls`.
bool holds(const Types& t, const py::handle& type, const py::handle& cls) {
    if (py::isinstance(type, cls)) return true;
    if (py::isinstance(type, t.map)) return holds(t, type.attr("keyType"), cls) || holds(t, type.attr("valueType"), cls);
    if (py::isinstance(type, t.array)) return holds(t, type.attr("elementType"), cls);
    if (py::isinstance(type, t.structure)) {
        py::list members = type.attr("fields");
        for (auto f : members)
            if (holds(t, f.attr("dataType"), cls)) return true;
    }
    return false;
}

std::optional<std::string> months_of(const Types& t, const std::string& expr, const py::handle& type) {
    if (py::isinstance(type, t.year_month)) return months_sql(expr);
    return std::nullopt;
}

std::optional<std::string> micros_of(const Types& t, const std::string& expr, const py::handle& type) {
    if (py::isinstance(type, t.timestamp)) return "unix_micros(" + expr + ")";
    return std::nullopt;
}

std::optional<std::string> months_or_micros_of(const Types& t, const std::string& expr, const py::handle& type) {
    if (auto m = months_of(t, expr, type)) return m;
    return micros_of(t, expr, type);
}

constexpr Rewrite months_inside = rewritten<months_of, false>;

// A user-defined type beside its text. Grouping by a value compares its bytes, while sorting
// compares a user-defined type's -0.0 and 0.0 as equal; sorted by the value alone, a group of
// such values may come back split in two around the other one. The text (which tells -0.0 from
// 0.0, as the bytes do) orders such values apart, after Spark's own order.
std::optional<std::string> user_defined_beside_text(const Types& t, const std::string& expr, const py::handle& type) {
    if (py::isinstance(type, t.user_defined))
        return "if(" + expr + " is null, null, struct(" + expr + ", cast(" + expr + " as string)))";
    return months_or_micros_of(t, expr, type);
}

// -0.0 as 0.0, as Spark's grouping hands its keys back; the literal 0 takes the value's type.
std::optional<std::string> unsigned_zero_of(const Types& t, const std::string& expr, const py::handle& type) {
    if (py::isinstance(type, t.float_) || py::isinstance(type, t.double_))
        return "if(" + expr + " = 0, 0, " + expr + ")";
    return std::nullopt;
}

// A text as an SQL string literal. Names holding a quote or a backslash go by their UTF-8 bytes,
// which read the same whatever the parser's escaping setting.
std::string text_literal(const std::string& text) {
    if (text.find_first_of("'\\") == std::string::npos) return "'" + text + "'";
    static const char digits[] = "0123456789ABCDEF";
    std::string hex;
    for (unsigned char c : text) {
        hex += digits[c >> 4];
        hex += digits[c & 15];
    }
    return "decode(unhex('" + hex + "'), 'UTF-8')";
}

// A time of day as Spark casts it, with six digits after the point where there is a fraction,
// as Python's str() writes one. The cast does not depend on the session's datetime patterns.
std::string six_digit_fraction(const std::string& expr) {
    const std::string text = "cast(" + expr + " as string)";
    return "if(instr(" + text + ", '.') = 0, " + text + ", concat(substring_index(" + text +
           ", '.', 1), '.', rpad(substring_index(" + text + ", '.', -1), 6, '0')))";
}

// The session time zone's offset at instant `expr` as +HH:MM, seconds only where the offset has
// them, as Python writes one. From the shift of from_utc_timestamp rather than a datetime pattern,
// which a legacy parser setting would refuse.
std::string offset_text(const std::string& expr) {
    const std::string o = "((unix_micros(from_utc_timestamp(" + expr + ", current_timezone())) - unix_micros(" + expr +
                          ")) div 1000000)";
    return "concat(if(" + o + " < 0, '-', '+'), format_string('%02d:%02d', abs(" + o + ") div 3600, abs(" + o +
           ") div 60 % 60), if(abs(" + o + ") % 60 = 0, '', format_string(':%02d', abs(" + o + ") % 60)))";
}

// SQL text of `expr` as readable text where format_string's %s would print Spark's internal form;
// nothing where %s prints the value already (numbers, texts, booleans, year-month intervals as
// their months). Null where the value is null.
std::optional<std::string> readable(const Types& t, const std::string& expr, const py::handle& type, int depth);

// The text of a value inside an array, map or struct: "null" for a null one.
std::string nested_text(const Types& t, const std::string& expr, const py::handle& type, int depth) {
    if (auto text = readable(t, expr, type, depth)) return "coalesce(" + *text + ", 'null')";
    return "format_string('%s', " + expr + ")";
}

std::optional<std::string> readable(const Types& t, const std::string& expr, const py::handle& type, int depth) {
    const std::string d = std::to_string(depth);
    // an instant, in the session's zone with its offset: the wall-clock time alone names two
    // instants in the hour that daylight saving time repeats
    if (py::isinstance(type, t.timestamp)) return "concat(" + six_digit_fraction(expr) + ", " + offset_text(expr) + ")";
    if (py::isinstance(type, t.timestamp_ntz) || (!t.time.is_none() && py::isinstance(type, t.time)))
        return six_digit_fraction(expr);
    if (py::isinstance(type, t.date) || py::isinstance(type, t.day_time)) return "cast(" + expr + " as string)";
    if (py::isinstance(type, t.binary)) return "lower(hex(" + expr + "))";
    // a user-defined type as its class writes it (a vector's values), not as Spark stores it
    if (py::isinstance(type, t.user_defined)) return "cast(" + expr + " as string)";
    if (py::isinstance(type, t.array))
        return "concat('[', array_join(transform(" + expr + ", x" + d + " -> " +
               nested_text(t, "x" + d, type.attr("elementType"), depth + 1) + "), ', '), ']')";
    if (py::isinstance(type, t.map))
        return "concat('{', array_join(transform(map_entries(" + expr + "), e" + d + " -> concat(" +
               nested_text(t, "e" + d + ".key", type.attr("keyType"), depth + 1) + ", ' -> ', " +
               nested_text(t, "e" + d + ".value", type.attr("valueType"), depth + 1) + ")), ', '), '}')";
    if (py::isinstance(type, t.structure)) {
        std::string parts;
        for (const Field& f : struct_fields(t, expr, type))
            parts += std::string(parts.empty() ? "" : ", ', ', ") + text_literal(f.name + ": ") + ", " +
                     nested_text(t, f.sql, f.type, depth);
        return "if(" + expr + " is null, null, concat('{', " + parts + (parts.empty() ? "" : ", ") + "'}'))";
    }
    return std::nullopt;
}

}  // namespace

std::string year_months_as_months(const std::string& expr, const py::handle& type, bool by_position) {
    Types types(by_position);
    return months_inside(types, expr, type, 0).value_or(expr);
}

std::optional<std::string> readable_text_sql(const std::string& expr, const py::handle& type, bool by_position) {
    Types types(by_position);
    return readable(types, expr, type, 0);
}

std::string category_key_sql(const std::string& expr, const py::handle& type, bool sorted) {
    Types types;
    auto key = rewritten<months_or_micros_of, true>(types, expr, type, 0);
    if (!key) return expr;
    if (!sorted) return *key;
    return rewritten<user_defined_beside_text, true>(types, expr, type, 0).value_or(expr);
}

std::string zeros_unsigned(const std::string& expr, const py::handle& type) {
    Types types;
    return rewritten<unsigned_zero_of, false>(types, expr, type, 0).value_or(expr);
}

std::vector<std::pair<std::string, std::string>> struct_fields_sql(const std::string& expr, const py::handle& type) {
    Types types;
    std::vector<std::pair<std::string, std::string>> out;
    for (const Field& f : struct_fields(types, expr, type)) out.emplace_back(f.name, f.sql);
    return out;
}

std::string instants_as_micros(const std::string& expr, const py::handle& type) {
    Types types;
    return rewritten<micros_of, false>(types, expr, type, 0).value_or(expr);
}

bool holds_year_month(const py::handle& type) {
    Types types;
    return holds(types, type, types.year_month);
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
    // struct fields whose names clash read by the fresh names that the cast below gives them
    Types types(true);
    py::list fields = frame.attr("schema").attr("fields");
    py::list fresh;
    bool any = false;
    for (auto f : fields) {
        const bool months = holds(types, f.attr("dataType"), types.year_month);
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
        exprs.append(months_inside(types, p, f.attr("dataType"), 0).value_or(p) + " AS " +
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

std::string comparable_sql(const std::string& expr, const py::handle& type) {
    Types types;
    return without_maps(types, expr, type, 0).value_or(expr);
}

bool sortable_once_maps_sorted(const py::handle& type) {
    Types types;
    return sortable(types, type);
}

bool holds_map(const py::handle& type) {
    Types types;
    return holds(types, type, types.map);
}

bool has_order(const py::handle& type) {
    Types types;
    return !holds(types, type, types.map) && !holds(types, type, types.interval) && !holds(types, type, types.variant);
}

std::string row_hash_sql(const py::object& frame) {
    Types types;
    std::string args;
    for (auto field : schema_fields(frame)) {
        py::object type = field.attr("dataType");
        // xxhash64 refuses variants, and a variant has no canonical order of its own to hash by
        if (holds(types, type, types.variant))
            throw py::type_error("column " + std::string(py::repr(field.attr("name"))) + " of type " +
                                 std::string(py::str(type.attr("simpleString")())) +
                                 " cannot be hashed: variant values are not supported");
        const std::string quoted = quote_ident(py::str(field.attr("name")));
        auto sql = without_maps(types, quoted, type, 0);
        args += (args.empty() ? "" : ", ") + (sql ? *sql : quoted);
    }
    // xxhash64 takes at least one value; a frame without columns has rows of nothing to hash
    if (args.empty()) throw py::value_error("a frame without columns cannot be hashed: it has no values");
    return "xxhash64(" + args + ")";
}

}  // namespace spark
