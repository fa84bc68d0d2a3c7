#include "spark/row_hash.hpp"
#include "spark/by_position.hpp"
#include "spark/type_classes.hpp"

#include <optional>
#include <vector>

namespace spark {

namespace {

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

// A field of a struct value: its own name, its type and the SQL text that reads it.
struct Field {
    std::string name;
    py::object type;
    std::string sql;
};

bool holds(const Types& t, const py::handle& type, const py::handle& cls);

// The fields of struct `expr` of type `type`, in order, each read by position. A struct whose
// names clash is read by the fresh names (f0, f1, ...) that fields_by_position gave it: Spark
// reads a field by name and cannot tell such names apart. The others are read by their names.
std::vector<Field> struct_fields(const std::string& expr, const py::handle& type) {
    py::list members = type.attr("fields");
    const bool clash = names_clash(type);
    std::vector<Field> out;
    for (size_t i = 0; i < members.size(); ++i) {
        py::str name = members[i].attr("name");
        out.push_back({std::string(name), members[i].attr("dataType"),
                       expr + "." + (clash ? "f" + std::to_string(i) : quote_ident(name))});
    }
    return out;
}

// A rewrite of values: SQL text of `expr` of Spark type `type`, nothing where it changes nothing.
using Rewrite = std::optional<std::string> (*)(const Types&, const std::string&, const py::handle&, int);

// A struct with `rewrite` applied to each field, nothing when no field changes. The fields keep
// their names, repeated ones too.
std::optional<std::string> struct_rewritten(const Types& t, const std::string& expr, const py::handle& type, int depth,
                                            Rewrite rewrite) {
    std::string fields;
    bool rewritten = false;
    for (const Field& f : struct_fields(expr, type)) {
        auto field = rewrite(t, f.sql, f.type, depth);
        rewritten = rewritten || field.has_value();
        if (!fields.empty()) fields += ", ";
        fields += field.value_or(f.sql) + " as " + quote_ident(f.name);
    }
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
        for (const Field& f : struct_fields(expr, type))
            parts += std::string(parts.empty() ? "" : ", ', ', ") + text_literal(f.name + ": ") + ", " +
                     nested_text(t, f.sql, f.type, depth);
        return "if(" + expr + " is null, null, concat('{', " + parts + (parts.empty() ? "" : ", ") + "'}'))";
    }
    return std::nullopt;
}

}  // namespace

std::string year_months_as_months(const std::string& expr, const py::handle& type) {
    Types types;
    return months_inside(types, expr, type, 0).value_or(expr);
}

std::optional<std::string> readable_text_sql(const std::string& expr, const py::handle& type) {
    Types types;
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
    for (const Field& f : struct_fields(expr, type)) out.emplace_back(f.name, f.sql);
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
