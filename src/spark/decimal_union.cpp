/*
 * Decides whether Spark's widening of decimal and integer types to one decimal of at most 38
 * digits would round values, and refuses such unions before any job runs. UnionTypes imports the
 * pyspark type classes once per top-level call and is passed down to rounds, which recurses
 * through arrays, maps and struct fields. union_rounds gives only the verdict for one set of
 * types. refuse_rounding_union lines up each frame's columns by name or position and raises a
 * ValueError for the first column that would round.
 */
#include "spark/decimal_union.hpp"

#include <algorithm>

namespace spark {

namespace {

// Holds the pyspark.sql.types classes that rounds tests against, fetched on construction.
struct UnionTypes {
    py::object decimal, array, map, structure, none;
    std::vector<std::pair<py::object, int>> integers;
    UnionTypes() {
        py::module_ t = py::module_::import("pyspark.sql.types");
        decimal = t.attr("DecimalType");
        array = t.attr("ArrayType");
        map = t.attr("MapType");
        structure = t.attr("StructType");
        none = t.attr("NullType");
        // the decimals Spark converts integers to when it unites them with decimals
        integers = {{t.attr("ByteType"), 3}, {t.attr("ShortType"), 5}, {t.attr("IntegerType"), 10},
                    {t.attr("LongType"), 20}};
    }
};

// The most whole digits and the most places that uniting `types` needs, where it rounds.
bool rounds(const UnionTypes& t, const std::vector<py::object>& given, int& whole, int& places) {
    // a column of nulls alone (void) unites with any type and widens none: the others decide
    std::vector<py::object> types;
    for (const auto& type : given)
        if (!py::isinstance(type, t.none)) types.push_back(type);
    // Fewer than two non-void types need no uniting, so nothing rounds.
    if (types.size() < 2) return false;
    auto all_of = [&](const py::object& cls) {
        for (const auto& type : types)
            if (!py::isinstance(type, cls)) return false;
        return true;
    };
    auto inner = [&](const char* attribute) {
        std::vector<py::object> parts;
        for (const auto& type : types) parts.push_back(type.attr(attribute));
        return rounds(t, parts, whole, places);
    };
    if (all_of(t.array)) return inner("elementType");
    // Keys are checked before values; whole and places come from whichever rounds first, by
    // short-circuit.
    if (all_of(t.map)) return inner("keyType") || inner("valueType");
    if (all_of(t.structure)) {
        std::vector<py::list> fields;
        for (const auto& type : types) fields.push_back(type.attr("fields"));
        for (const auto& f : fields)
            if (f.size() != fields[0].size()) return false;  // Spark refuses to unite them
        for (size_t i = 0; i < fields[0].size(); ++i) {
            std::vector<py::object> parts;
            for (const auto& f : fields) parts.push_back(f[i].attr("dataType"));
            // Fields pair up by position, not by name, and the first field that rounds decides.
            if (rounds(t, parts, whole, places)) return true;
        }
        return false;
    }
    int most_whole = 0, most_places = 0;
    bool any_decimal = false;
    for (const auto& type : types) {
        // w stays -1 unless the type is a decimal or a listed integer, so a double or string ends
        // the check with false.
        int w = -1, p = 0;
        if (py::isinstance(type, t.decimal)) {
            any_decimal = true;
            p = type.attr("scale").cast<int>();
            w = type.attr("precision").cast<int>() - p;
        } else {
            for (const auto& [cls, digits] : t.integers)
                if (py::isinstance(type, cls)) w = digits;
        }
        if (w < 0) return false;  // not a number Spark unites as a decimal
        most_whole = std::max(most_whole, w);
        most_places = std::max(most_places, p);
    }
    // Example: decimal(10,8) gives 2 whole and 8 places, decimal(38,0) gives 38 whole; 38 + 8 = 46
    // > 38, so whole = 38 and places = 8. Integers alone never round.
    if (!any_decimal || most_whole + most_places <= 38) return false;
    whole = most_whole;
    places = most_places;
    return true;
}

}  // namespace

bool union_rounds(const std::vector<py::object>& types) {
    // Only the verdict is returned; the digit counts are dropped.
    int whole = 0, places = 0;
    return rounds(UnionTypes(), types, whole, places);
}

void refuse_rounding_union(const std::vector<std::pair<std::string, py::object>>& frames, const std::string& uniting,
                           const std::string& mend, bool by_name) {
    py::object frame_type = py::module_::import("pyspark.sql").attr("DataFrame");
    std::vector<std::pair<std::string, py::list>> given;
    // Anything that is not a DataFrame, such as None for an absent split, is dropped before the
    // count of two.
    for (const auto& [label, frame] : frames)
        if (py::isinstance(frame, frame_type)) given.emplace_back(label, schema_fields(frame));
    if (given.size() < 2) return;
    auto names = [](const py::list& fields) {
        py::list out;
        for (auto f : fields) out.append(f.attr("name"));
        return out;
    };
    py::list reference = names(given[0].second);
    // With by_name every frame must list the first frame's column names in the same order,
    // otherwise the function returns quietly; without it only equal column counts are required.
    for (const auto& g : given)
        if (by_name ? !truthy(compare(names(g.second), reference, Py_EQ)) : g.second.size() != reference.size())
            return;
    UnionTypes t;
    for (size_t i = 0; i < py::len(reference); ++i) {
        std::vector<py::object> types;
        for (const auto& g : given) types.push_back(g.second[i].attr("dataType"));
        int whole = 0, places = 0;
        if (!rounds(t, types, whole, places)) continue;
        std::string where;
        // Labels join as "A in x, B in y and C in z" for three frames, with a comma before every
        // label but the last.
        for (size_t k = 0; k < given.size(); ++k) {
            if (k) where += k + 1 == given.size() ? " and " : ", ";
            where += std::string(py::str(types[k].attr("simpleString")())) + " in " + given[k].first;
        }
        // Only the first rounding column is reported, since the throw ends the scan.
        throw py::value_error("Column " + std::string(py::repr(reference[i])) + " is " + where +
                              ": no decimal type holds the values of all of them (that needs " +
                              std::to_string(whole) + " whole digits and " + std::to_string(places) +
                              " places, over Spark's 38 digits), so " + uniting + " would round them. " + mend);
    }
}

}  // namespace spark
