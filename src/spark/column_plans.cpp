// Per-column work in plans of a bounded number of columns, united in one job.
#include "spark/column_plans.hpp"

#include <algorithm>
#include <map>
#include <string>

namespace spark {

size_t columns_per_plan() {
    py::object width = py::module_::import("vesk.spark.utils").attr("_columns_per_plan");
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

py::list collect_united(const std::vector<py::object>& plans) {
    if (plans.empty()) return py::list();
    py::object united = plans[0];
    for (size_t p = 1; p < plans.size(); ++p)
        united = united.attr("unionByName")(plans[p], "allowMissingColumns"_a = true);
    return united.attr("collect")();
}

namespace {

std::string type_name(const py::object& data_type) { return py::str(data_type.attr("typeName")()); }

// The column as Spark SQL text, NaN as null.
std::string value_sql(const CountedColumn& col) {
    const std::string q = quote_ident(py::str(col.name)), t = type_name(col.data_type);
    if (t == "float" || t == "double") return "IF(isnan(" + q + "), NULL, " + q + ")";
    return q;
}

std::string joined(const std::vector<std::string>& parts) {
    std::string out;
    for (const std::string& p : parts) out += (out.empty() ? "" : ", ") + p;
    return out;
}

// The column index of a narrow row, from the position its value had in the array.
std::string index_sql(const std::vector<std::string>& indexes) {
    if (indexes.size() == 1) return indexes[0] + " AS i";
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

// Whole numbers, dates and timestamps are counted as set bits: a value x becomes the key
// (column, x >> 8) and bit x & 255 of four 64-bit words, or-ed together per key, so a run of
// nearby values (ids, days, seconds) costs one key instead of one per value. A timestamp is
// split into its whole seconds (the bits) and its microseconds (part of the key), which keeps
// it exact. Every other type is counted distinct as itself, one family per type, so that
// distinctness is exactly Spark's own (its grouping makes -0.0 equal to 0.0, in structs and
// arrays too).
std::vector<py::object> distinct_count_plans(const py::object& frame, const std::vector<CountedColumn>& cols,
                                             size_t begin, size_t end, bool missing_is_a_value) {
    std::vector<std::string> whole, whole_at, scales;
    bool scaled = false;
    std::vector<std::string> order;
    std::map<std::string, std::pair<std::vector<std::string>, std::vector<std::string>>> typed;  // values, indexes
    for (size_t k = begin; k < end; ++k) {
        const CountedColumn& col = cols[k];
        const std::string t = type_name(col.data_type), v = value_sql(col), idx = std::to_string(col.index);
        if (t == "byte" || t == "short" || t == "integer" || t == "long" || t == "date" || t == "timestamp") {
            const bool micros = t == "timestamp";
            whole.push_back(micros ? "unix_micros(" + v + ")"
                                   : t == "date" ? "CAST(unix_date(" + v + ") AS BIGINT)" : "CAST(" + v + " AS BIGINT)");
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

    py::object expr = F("expr"), sum = F("sum");
    std::vector<py::object> plans;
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
        plans.push_back(rows.attr("selectExpr")("i", "shiftright(whole, 8) AS h", "sub", "whole")
                            .attr("groupBy")("i", "h", "sub")
                            .attr("agg")(*words)
                            .attr("groupBy")("i")
                            .attr("agg")(sum(expr("bit_count(w0) + bit_count(w1) + bit_count(w2) + bit_count(w3)"
                                                  " + IF(h IS NULL, 1, 0)"))
                                             .attr("alias")("n")));
    }
    for (const std::string& key : order) {
        const auto& [values, indexes] = typed[key];
        plans.push_back(narrow_rows(frame, values, "v", missing_is_a_value)
                            .attr("selectExpr")(index_sql(indexes), "v")
                            .attr("distinct")()
                            .attr("groupBy")("i")
                            .attr("agg")(F("count")(F("lit")(1)).attr("alias")("n")));
    }
    return plans;
}

}  // namespace spark
