#include "spark/datasets/checksums.hpp"

#include <optional>
#include <string>

namespace spark::checksums {

namespace {

// Wraps an unbounded integer to the signed 64-bit range, as a 64-bit sum would.
py::object wrap64(const py::object& value) {
    py::object two64 = py::int_(1).attr("__lshift__")(64);
    py::object two63 = py::int_(1).attr("__lshift__")(63);
    py::object wrapped = value.attr("__mod__")(two64);
    if (truthy(compare(wrapped, two63, Py_GE))) wrapped = wrapped - two64;
    return wrapped;
}

// 16 lower-case hex digits of the value's low 64 bits (two's complement for negatives).
py::str hex64(const py::object& value) {
    py::object mask = py::int_(1).attr("__lshift__")(64) - py::int_(1);
    return builtin("format")(value & mask, "016x");
}

// The pyspark type classes that decide how a column is hashed.
struct Types {
    py::object map, array, structure, interval, variant;
    Types() {
        py::module_ t = py::module_::import("pyspark.sql.types");
        map = t.attr("MapType");
        array = t.attr("ArrayType");
        structure = t.attr("StructType");
        interval = t.attr("CalendarIntervalType");
        variant = t.attr("VariantType");
    }
};

// Whether Spark can order values of the type once its maps are rewritten to sorted entries.
bool sortable(const Types& t, const py::handle& type) {
    if (py::isinstance(type, t.interval) || py::isinstance(type, t.variant)) return false;
    if (py::isinstance(type, t.map))
        return sortable(t, type.attr("keyType")) && sortable(t, type.attr("valueType"));
    if (py::isinstance(type, t.array)) return sortable(t, type.attr("elementType"));
    if (py::isinstance(type, t.structure)) {
        for (auto f : type.attr("fields"))
            if (!sortable(t, f.attr("dataType"))) return false;
    }
    return true;
}

// SQL text of `expr` with every map inside it replaced by its entries sorted by key; nothing
// when the type holds no map, so such a value is hashed exactly as before. `depth` keeps the
// lambda variables of nested levels apart.
std::optional<std::string> without_maps(const Types& t, const std::string& expr, const py::handle& type, int depth) {
    const std::string d = std::to_string(depth);
    if (py::isinstance(type, t.map)) {
        py::object key = type.attr("keyType"), value = type.attr("valueType");
        std::string m = expr;
        if (auto v = without_maps(t, "v" + d, value, depth + 1))
            m = "transform_values(" + expr + ", (k" + d + ", v" + d + ") -> " + *v + ")";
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
        if (auto e = without_maps(t, "x" + d, type.attr("elementType"), depth + 1))
            return "transform(" + expr + ", x" + d + " -> " + *e + ")";
        return std::nullopt;
    }
    if (py::isinstance(type, t.structure)) {
        std::string fields;
        bool rewritten = false;
        for (auto f : type.attr("fields")) {
            std::string name = py::str(f.attr("name"));
            std::string access = expr + "." + quote_ident(name);
            auto field = without_maps(t, access, f.attr("dataType"), depth);
            rewritten = rewritten || field.has_value();
            if (!fields.empty()) fields += ", ";
            fields += field.value_or(access) + " as " + quote_ident(name);
        }
        // a null struct stays null rather than becoming a struct of nulls
        if (rewritten) return "if(" + expr + " is null, null, struct(" + fields + "))";
        return std::nullopt;
    }
    return std::nullopt;
}

}  // namespace

std::string hash_sql(const py::object& frame) {
    Types types;
    std::string args;
    for (auto field : frame.attr("schema").attr("fields")) {
        const std::string quoted = quote_ident(py::str(field.attr("name")));
        auto sql = without_maps(types, quoted, field.attr("dataType"), 0);
        args += (args.empty() ? "" : ", ") + (sql ? *sql : quoted);
    }
    return "xxhash64(" + args + ")";
}

py::list split_hashes(const py::object& training, const py::object& validation, const py::object& testing) {
    // Each split is hashed over its own columns before the union, so a split whose column
    // types differ from another's is not widened: its hashes are those hash_df computes.
    py::object tagged;
    const py::object splits[] = {training, validation, testing};
    for (int i = 0; i < 3; ++i) {
        py::object hashed = splits[i].attr("selectExpr")(hash_sql(splits[i]) + " AS hash", std::to_string(i) + " AS split");
        tagged = i == 0 ? hashed : tagged.attr("union")(hashed);
    }
    // One aggregate with a sum per split. Summing in decimal(38,0) cannot overflow, so the
    // result is the same with ANSI on or off; an empty split sums to null, hash 0.
    py::list sums;
    for (int i = 0; i < 3; ++i)
        sums.append("sum(CASE WHEN split = " + std::to_string(i) + " THEN CAST(hash AS DECIMAL(38,0)) END)");
    // collect, not first: first may run a second job to look past an empty partition
    py::object row = py::list(tagged.attr("selectExpr")(*sums).attr("collect")())[py::int_(0)];
    py::list out;
    for (int i = 0; i < 3; ++i) {
        py::object total = row[py::int_(i)];
        out.append(total.is_none() ? py::object(py::int_(0)) : wrap64(builtin("int")(total)));
    }
    return out;
}

void store(const py::object& self, const py::object& is_algorithmic) {
    self.attr("_checksum") = py::dict();
    py::object overall = py::int_(0);
    py::object training = self.attr("_training_data"), validation = self.attr("_validation_data"),
               testing = self.attr("_testing_data");
    // a derived dataset is not hashed: its checksums are all zeros
    py::list hashes = truthy(is_algorithmic) ? py::list(py::make_tuple(0, 0, 0))
                                             : split_hashes(training, validation, testing);
    py::object checksum = self.attr("checksum");
    const char* keys[] = {"training_data", "validation_data", "testing_data"};
    for (int i = 0; i < 3; ++i) {
        py::object h = hashes[py::int_(i)];
        overall = overall + h;
        checksum[py::str(keys[i])] = hex64(h);
    }
    self.attr("_overall_checksum") = hex64(overall);
}

}  // namespace spark::checksums
