// Per-column work in plans of a bounded number of columns, united in one job.
#include "spark/column_plans.hpp"
#include "spark/row_hash.hpp"

#include <algorithm>
#include <map>
#include <string>

namespace spark {

size_t columns_per_plan() {
    py::object width = py::module_::import("vesk.spark.utils").attr("_columns_per_plan");
    if (!py::isinstance<py::int_>(width))
        throw py::type_error("_columns_per_plan must be an integer, not " +
                             std::string(py::str(py::type::of(width).attr("__name__"))));
    const long w = width.cast<long>();
    if (w < 1) throw py::value_error("_columns_per_plan must be at least 1, got " + std::to_string(w));
    return static_cast<size_t>(w);
}

std::vector<std::pair<size_t, size_t>> column_runs(size_t n) {
    const size_t width = columns_per_plan();
    std::vector<std::pair<size_t, size_t>> runs;
    for (size_t begin = 0; begin < n; begin += width) runs.emplace_back(begin, std::min(n, begin + width));
    return runs;
}

namespace {

// Plans of the same columns united pairwise: each union re-checks the plans under it, so a chain
// of n costs n * n / 2 checks, a tree n log n (a second at sixty plans).
py::object union_all(std::vector<py::object> level) {
    while (level.size() > 1) {
        std::vector<py::object> next;
        for (size_t p = 0; p < level.size(); p += 2)
            next.push_back(p + 1 < level.size() ? level[p].attr("union")(level[p + 1]) : level[p]);
        level.swap(next);
    }
    return level[0];
}

}  // namespace

py::list collect_united(const std::vector<py::object>& plans) {
    if (plans.empty()) return py::list();
    // Every plan projected to all the columns, in one order, then united by position: uniting by
    // name re-resolves the whole union at every step, far slower.
    std::vector<std::string> names;
    py::dict types;
    for (const py::object& plan : plans)
        for (auto field : schema_fields(plan)) {
            py::object name = field.attr("name");
            if (types.contains(name)) continue;
            types[name] = field.attr("dataType");
            names.push_back(py::str(name));
        }
    std::vector<py::object> level;
    for (const py::object& plan : plans) {
        py::set own(plan.attr("columns"));
        py::list columns;
        for (const std::string& name : names) {
            py::str key(name);
            columns.append(own.contains(key) ? named_col(key)
                                             : F("lit")(py::none()).attr("cast")(types[key]).attr("alias")(key));
        }
        level.push_back(plan.attr("select")(*columns));
    }
    return union_all(level).attr("collect")();
}

namespace {

std::string type_name(const py::object& data_type) { return py::str(data_type.attr("typeName")()); }

// The column as Spark SQL text, NaN as null, and maps (at any depth) as their entries sorted by
// key: Spark groups no map, and two maps of the same entries inserted in another order are one value.
std::string value_sql(const CountedColumn& col) {
    const std::string q = quote_ident(py::str(col.name)), t = type_name(col.data_type);
    if (t == "float" || t == "double") return "IF(isnan(" + q + "), NULL, " + q + ")";
    return comparable_sql(q, col.data_type);
}

std::string joined(const std::vector<std::string>& parts) {
    std::string out;
    for (const std::string& p : parts) out += (out.empty() ? "" : ", ") + p;
    return out;
}

// The column index of a narrow row, from the position its value had in the array. The indexes
// are an array literal, which generated code reads from its references rather than writing it
// in: plans of the same shape share their compiled code.
std::string index_sql(const std::vector<std::string>& indexes) {
    return "element_at(array(" + joined(indexes) + "), pos + 1) AS i";
}

// Narrow (pos, value) rows of the given values: the values of one row go into one array,
// exploded by position. An array of one primitive type is built and read without boxing its
// values, where `stack` makes an object of every value (several times slower).
py::object narrow_rows(const py::object& frame, const std::vector<std::string>& values, const char* value,
                       bool keep_missing) {
    py::object rows =
        frame.attr("selectExpr")("posexplode(array(" + joined(values) + ")) AS (pos, " + std::string(value) + ")");
    if (!keep_missing) rows = rows.attr("where")(std::string(value) + " IS NOT NULL");
    return rows;
}

}  // namespace

// Whole numbers, dates, timestamps and decimals of up to 18 digits are counted as set bits: a
// value x becomes the key (column, x >> 8) and bit x & 255 of four 64-bit words, or-ed together
// per key, so a run of nearby values (ids, days, seconds, cents) costs one key instead of one
// per value. A timestamp is split into its whole seconds (the bits) and its microseconds (part
// of the key), which keeps it exact. Every other type is counted distinct as itself, one
// family per type, so that distinctness is exactly Spark's own (its grouping makes -0.0 equal
// to 0.0, in structs and arrays too).
namespace {

// Narrow (i, c) rows of the columns cols[begin, end): c values of column i per row, one plan per
// family of types.
void distinct_parts(const py::object& frame, const std::vector<CountedColumn>& cols, size_t begin, size_t end,
                    bool missing_is_a_value, std::vector<py::object>& parts) {
    std::vector<std::string> whole, whole_at, scales;
    bool scaled = false;
    std::vector<std::string> order;
    std::map<std::string, std::pair<std::vector<std::string>, std::vector<std::string>>> typed;  // values, indexes
    for (size_t k = begin; k < end; ++k) {
        const CountedColumn& col = cols[k];
        const std::string t = type_name(col.data_type), v = value_sql(col), idx = std::to_string(col.index);
        // a decimal of up to 18 digits is a whole number of its last digit's units
        const bool small_decimal = t == "decimal" && col.data_type.attr("precision").cast<long>() <= 18;
        if (t == "byte" || t == "short" || t == "integer" || t == "long" || t == "date" || t == "timestamp" ||
            small_decimal) {
            const bool micros = t == "timestamp";
            std::string units = "CAST(" + v + " AS BIGINT)";
            if (micros) units = "unix_micros(" + v + ")";
            if (t == "date") units = "CAST(unix_date(" + v + ") AS BIGINT)";
            if (small_decimal) {
                const long scale = col.data_type.attr("scale").cast<long>();
                if (scale > 0) units = "CAST(" + v + " * 1" + std::string(size_t(scale), '0') + "BD AS BIGINT)";
            }
            whole.push_back(units);
            whole_at.push_back(idx);
            scales.push_back(micros ? "1000000L" : "1L");
            scaled |= micros;
            continue;
        }
        const bool floating = t == "float" || t == "double";
        const std::string key = floating ? "double" : std::string(py::str(col.data_type.attr("json")()));
        auto it = typed.find(key);
        if (it == typed.end()) {
            order.push_back(key);
            it = typed.emplace(key, std::make_pair(std::vector<std::string>(), std::vector<std::string>())).first;
        }
        it->second.first.push_back(t == "float" ? "CAST(" + v + " AS DOUBLE)" : v);
        it->second.second.push_back(idx);
    }

    py::object expr = F("expr");
    if (!whole.empty()) {
        py::object rows = narrow_rows(frame, whole, "m", missing_is_a_value);
        if (scaled) {
            rows = rows.attr("selectExpr")(index_sql(whole_at), "element_at(array(" + joined(scales) + "), pos + 1) AS s",
                                           "m")
                       .attr("selectExpr")("i", "s", "m", "pmod(m, s) AS sub")
                       .attr("selectExpr")("i", "sub", "(m - sub) div s AS whole");
        } else {
            rows = rows.attr("selectExpr")(index_sql(whole_at), "0L AS sub", "m AS whole");
        }
        py::list words;
        for (int w = 0; w < 4; ++w)
            words.append(F("bit_or")(expr("IF((shiftright(whole, 6) & 3) = " + std::to_string(w) +
                                          ", shiftleft(1L, whole & 63), 0L)"))
                             .attr("alias")("w" + std::to_string(w)));
        // a missing value is the key with a null word index: one more value when it counts
        parts.push_back(rows.attr("selectExpr")("i", "shiftright(whole, 8) AS h", "sub", "whole")
                            .attr("groupBy")("i", "h", "sub")
                            .attr("agg")(*words)
                            .attr("selectExpr")("i", "bit_count(w0) + bit_count(w1) + bit_count(w2) + bit_count(w3)"
                                                     " + IF(h IS NULL, 1, 0) AS c"));
    }
    for (const std::string& key : order) {
        const auto& [values, indexes] = typed[key];
        parts.push_back(narrow_rows(frame, values, "v", missing_is_a_value)
                            .attr("selectExpr")(index_sql(indexes), "v")
                            .attr("distinct")()
                            .attr("selectExpr")("i", "1 AS c"));
    }
}

}  // namespace

py::object distinct_counts(const py::object& frame, const std::vector<CountedColumn>& cols, bool missing_is_a_value) {
    std::vector<py::object> parts;
    for (const auto& [begin, end] : column_runs(cols.size()))
        distinct_parts(frame, cols, begin, end, missing_is_a_value, parts);
    if (parts.empty()) return py::none();
    // one sum over all the parts: their last exchange and stage are shared
    py::object united = union_all(parts);
    return united.attr("groupBy")("i").attr("agg")(F("sum")("c").attr("alias")("n"));
}

}  // namespace spark
