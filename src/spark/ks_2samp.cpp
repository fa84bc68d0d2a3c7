// The two-sample Kolmogorov-Smirnov test for Spark DataFrames: the values compared, their
// cumulative counts and the largest gap between them.
#include "spark/ks_2samp.hpp"
#include "spark/by_position.hpp"
#include "spark/decimal_union.hpp"
#include "spark/histograms.hpp"
#include "spark/row_hash.hpp"
#include "spark/sample_checks.hpp"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <string>
#include <utility>
#include <vector>

namespace spark {

namespace {

py::object cumulative_window(py::module_& m, const py::object& order, bool whole) {
    py::object W = m.attr("Window");
    py::object upper = whole ? W.attr("unboundedFollowing") : W.attr("currentRow");
    return W.attr("orderBy")(order).attr("rowsBetween")(W.attr("unboundedPreceding"), upper);
}

}  // namespace

py::object get_cdf(py::module_& m, const Args& a) {
    const py::object &df = a["df"], &col_name = a["col_name"];
    require_frame("get_cdf", "df", df);
    if (!py::isinstance<py::str>(col_name))
        throw py::type_error("get_cdf: col_name must be a str, not " +
                             std::string(py::str(py::type::of(col_name).attr("__name__"))));
    py::object name = df.attr("schema")[py::int_(0)].attr("name");
    py::object col = m.attr("col");
    // Internal names only until the last select, so that no column name of the caller's
    // can meet one of ours. Equal values are one row, sharing one figure.
    py::object counts = df.attr("select")(named_col(name).attr("alias")("value"))
                            .attr("na")
                            .attr("drop")()
                            .attr("groupBy")("value")
                            .attr("agg")(m.attr("count")(F("lit")(1)).attr("alias")("n"));
    py::object n = col("n");
    py::object below = F("sum")(n).attr("over")(cumulative_window(m, col("value"), false));
    py::object total = F("sum")(n).attr("over")(cumulative_window(m, col("value"), true));
    return counts.attr("select")(col("value").attr("alias")(name), true_divide(below, total).attr("alias")(col_name));
}

namespace {

// What a partition's worker hands back: the corners of the convex hull of the points (C1, C2)
// of its own running sums, given in any order, the origin and its totals included. The gap
// C1·N2 − C2·N1 is linear in the point, so its largest and smallest value over the partition
// lie on these corners whatever N1 and N2 are: the sizes need no pass of their own, and the
// driver, which learns them from the totals, takes the gaps exactly in Python's integers.
py::object hull_batch(const py::object& c1_points, const py::object& c2_points) {
    py::object np = py::module_::import("numpy"), pa = py::module_::import("pyarrow");
    py::object int64 = np.attr("int64");
    py::object zero = np.attr("zeros")(1, "dtype"_a = int64);
    py::object concatenate = np.attr("concatenate");
    py::object c1 = concatenate(py::make_tuple(zero, c1_points)).attr("astype")(int64, "copy"_a = false);
    py::object c2 = concatenate(py::make_tuple(zero, c2_points)).attr("astype")(int64, "copy"_a = false);
    const long n = static_cast<long>(py::len(c1));
    py::object to_int = builtin("int");
    // (Q − P) × (R − P) for the points R at `idx`: positive on the left of P→Q. The counts of
    // one partition stay below 2^31, so the products fit in 64 bits.
    auto cross = [&](long p, long q, const py::object& idx) {
        py::object px = to_int(c1[py::int_(p)]), py_ = to_int(c2[py::int_(p)]);
        py::object qx = to_int(c1[py::int_(q)]), qy = to_int(c2[py::int_(q)]);
        py::object x = c1[idx], y = c2[idx];
        return (qx - px) * (y - py_) - (qy - py_) * (x - px);
    };
    // the origin and the totals, where both counts are largest, are corners
    const long end = to_int((c1 + c2).attr("argmax")()).cast<long>();
    std::vector<long> keep{0};
    if (end != 0) keep.push_back(end);
    struct Side {
        long p, q;
        py::object idx;
    };
    std::vector<Side> todo;
    if (end != 0) {
        py::object all = np.attr("arange")(n);
        py::object c = cross(0, end, all);
        todo.push_back({0, end, all[compare(c, py::int_(0), Py_GT)]});
        todo.push_back({end, 0, all[compare(c, py::int_(0), Py_LT)]});
    }
    // quickhull: the point farthest out beyond each side is a corner; the points beyond the two
    // new sides are all that is left to look at
    while (!todo.empty()) {
        Side side = std::move(todo.back());
        todo.pop_back();
        if (py::len(side.idx) == 0) continue;
        py::object c = cross(side.p, side.q, side.idx);
        const long far = to_int(side.idx[c.attr("argmax")()]).cast<long>();
        keep.push_back(far);
        py::object left = cross(side.p, far, side.idx), beyond = cross(far, side.q, side.idx);
        todo.push_back({side.p, far, side.idx[compare(left, py::int_(0), Py_GT)]});
        todo.push_back({far, side.q, side.idx[compare(beyond, py::int_(0), Py_GT)]});
    }
    py::list corners;
    for (long i : keep) corners.append(py::int_(i));
    py::object at = np.attr("array")(corners, "dtype"_a = int64);
    py::object part = py::module_::import("pyspark").attr("TaskContext").attr("get")().attr("partitionId")();
    py::list columns;
    columns.append(pa.attr("array")(np.attr("full")(py::len(at), part, "dtype"_a = np.attr("int32"))));
    columns.append(pa.attr("array")(c1[at]));
    columns.append(pa.attr("array")(c2[at]));
    py::list out;
    out.append(pa.attr("RecordBatch").attr("from_arrays")(columns, "names"_a = py::make_tuple("part", "c1", "c2")));
    return out;
}

// The schema of what hull_batch hands back.
constexpr const char* kHullSchema = "part int, c1 long, c2 long";

}  // namespace

// Runs in Spark's Python workers over one range partition of the per-value counts, in value
// order (values only Spark can order).
py::object partition_gaps(const Args& a) {
    py::object np = py::module_::import("numpy");
    py::list n1, n2;
    for (auto batch : a["batches"]) {
        n1.append(batch.attr("column")("n_1").attr("to_numpy")());
        n2.append(batch.attr("column")("n_2").attr("to_numpy")());
    }
    if (py::len(n1) == 0) return hull_batch(np.attr("zeros")(0), np.attr("zeros")(0));
    py::object cumsum = np.attr("cumsum"), concatenate = np.attr("concatenate");
    return hull_batch(cumsum(concatenate(n1)), cumsum(concatenate(n2)));
}

// Runs in Spark's Python workers over one range partition of the tagged values themselves
// (t 1 for df1, 0 for df2), in no order. Sorting here costs far less than sorting in Spark or
// grouping 2 x N values first; the running sums count at the last of each run of equal values.
py::object range_gaps(const Args& a) {
    py::object np = py::module_::import("numpy"), pa = py::module_::import("pyarrow");
    py::object types = pa.attr("types");
    py::list kept;
    for (auto batch : a["batches"])
        if (truthy(batch.attr("num_rows"))) kept.append(batch);
    if (py::len(kept) == 0) return hull_batch(np.attr("zeros")(0), np.attr("zeros")(0));
    py::object table = pa.attr("Table").attr("from_batches")(kept);
    py::object values = table.attr("column")(0).attr("combine_chunks")();
    py::object tags = table.attr("column")(1).attr("to_numpy")();
    py::object last = py::int_(py::len(values)) - py::int_(1);
    py::object type = values.attr("type");
    // dates and timestamps order as their whole numbers
    if (truthy(types.attr("is_date32")(type)))
        values = values.attr("cast")(pa.attr("int32")());
    else if (truthy(types.attr("is_timestamp")(type)))
        values = values.attr("cast")(pa.attr("int64")());
    type = values.attr("type");
    if (truthy(types.attr("is_integer")(type)) || truthy(types.attr("is_floating")(type))) {
        // NumPy's sort of plain numbers; df1's own sorted values give its counts at the last
        // of each run of equal values
        py::object v = values.attr("to_numpy")();
        py::object sorted = np.attr("sort")(v);
        py::object first = np.attr("sort")(v[compare(tags, py::int_(1), Py_EQ)]);
        py::object head = sorted[py::slice(py::int_(1), py::none(), py::none())];
        py::object tail = sorted[py::slice(py::none(), py::int_(-1), py::none())];
        py::object ends = np.attr("append")(np.attr("flatnonzero")(compare(head, tail, Py_NE)), last);
        py::object c1 = np.attr("searchsorted")(first, sorted[ends], "side"_a = "right");
        return hull_batch(c1, ends + py::int_(1) - c1);
    } else {
        // text, bytes, decimals, booleans: Arrow sorts and compares them as Spark does; a decimal
        // split into (whole part, fraction) orders by the two in turn
        py::object pc = py::module_::import("pyarrow.compute");
        py::list keys;
        py::object order;
        if (truthy(types.attr("is_struct")(type))) {
            py::list names, sort_keys;
            for (auto key : values.attr("flatten")()) {
                names.append(py::str(std::to_string(keys.size())));
                sort_keys.append(py::make_tuple(names[names.size() - 1], "ascending"));
                keys.append(key);
            }
            order = pc.attr("sort_indices")(pa.attr("Table").attr("from_arrays")(keys, "names"_a = names),
                                            "sort_keys"_a = sort_keys);
        } else {
            keys.append(values);
            order = pc.attr("sort_indices")(values);
        }
        py::object t = tags[order.attr("to_numpy")()];
        py::object differ;
        for (auto key : keys) {
            py::object sorted = key.attr("take")(order);
            py::object d = pc.attr("not_equal")(sorted.attr("slice")(1), sorted.attr("slice")(0, last))
                               .attr("to_numpy")("zero_copy_only"_a = false);
            differ = differ ? py::object(differ | d) : d;
        }
        py::object ends = np.attr("append")(np.attr("flatnonzero")(differ), last);
        py::object c1 = np.attr("cumsum")(t, "dtype"_a = np.attr("int64"))[ends];
        return hull_batch(c1, ends + py::int_(1) - c1);
    }
}

namespace {

// Whether two types hold whole numbers or decimals at the same places inside arrays and structs,
// and nothing else that a split of those would leave unmatched; `nested` notes whether one lies
// inside an array or a struct. A void (nulls alone) meets anything, split or not.
bool numbers_align(const py::handle& t1, const py::handle& t2, bool inside, bool& nested) {
    py::object T = py::module_::import("pyspark.sql.types");
    if (py::isinstance(t1, T.attr("NullType")) || py::isinstance(t2, T.attr("NullType"))) return true;
    int w1, s1, w2, s2;
    const bool n1 = decimal_digits(py::reinterpret_borrow<py::object>(t1), w1, s1);
    const bool n2 = decimal_digits(py::reinterpret_borrow<py::object>(t2), w2, s2);
    if (n1 || n2) {
        if (!(n1 && n2)) return false;
        nested = nested || inside;
        return true;
    }
    if (py::isinstance(t1, T.attr("ArrayType")) || py::isinstance(t2, T.attr("ArrayType"))) {
        return py::isinstance(t1, T.attr("ArrayType")) && py::isinstance(t2, T.attr("ArrayType")) &&
               numbers_align(t1.attr("elementType"), t2.attr("elementType"), true, nested);
    }
    if (py::isinstance(t1, T.attr("StructType")) || py::isinstance(t2, T.attr("StructType"))) {
        if (!py::isinstance(t1, T.attr("StructType")) || !py::isinstance(t2, T.attr("StructType"))) return false;
        py::list f1 = t1.attr("fields"), f2 = t2.attr("fields");
        if (f1.size() != f2.size()) return false;
        for (size_t i = 0; i < f1.size(); ++i)
            if (!numbers_align(f1[i].attr("dataType"), f2[i].attr("dataType"), true, nested))
                return false;
    }
    return true;
}

// `ref`, of type `type`, with every whole number and decimal inside it (in arrays and structs)
// as the pair (whole part, fraction): ordered as the values are, and of one type whatever the
// digits, so that no union rounds them. floor() and pmod() of a decimal are exact.
std::string numbers_split(const std::string& ref, const py::handle& type, int depth) {
    py::object T = py::module_::import("pyspark.sql.types");
    py::object t = py::reinterpret_borrow<py::object>(type);
    int whole, places;
    if (decimal_digits(t, whole, places))
        return "CASE WHEN " + ref + " IS NOT NULL THEN named_struct('whole', CAST(floor(" + ref +
               ") AS DECIMAL(38,0)), 'fraction', CAST(pmod(" + ref + ", 1) AS DECIMAL(38,38))) END";
    const std::string x = "x" + std::to_string(depth);
    if (py::isinstance(t, T.attr("ArrayType")))
        return "transform(" + ref + ", " + x + " -> " + numbers_split(x, t.attr("elementType"), depth + 1) + ")";
    if (py::isinstance(t, T.attr("StructType"))) {
        std::string fields;
        py::list members = t.attr("fields");
        const auto reads = struct_fields_sql(ref, t);
        for (size_t i = 0; i < reads.size(); ++i)
            fields += (fields.empty() ? "" : ", ") + numbers_split(reads[i].second, members[i].attr("dataType"), depth) +
                      " AS " + quote_ident(reads[i].first);
        return "IF(" + ref + " IS NULL, NULL, struct(" + fields + "))";
    }
    return ref;
}

// What the two samples' values are compared as: a key over each frame's column, giving both
// frames one type whose order is the values' own, so that no union widens them.
struct KsValues {
    enum class Key { value, months, decimal, split, nested };
    std::string column;       // quoted
    py::object type1, type2;  // the columns' own types
    Key key = Key::value;
    std::string decimal;      // Key::decimal: the type that holds both
    int fraction = 0;         // Key::split: digits after the point
    int scale1 = 0, scale2 = 0;

    // The key of the value `ref` of df1 (frame 1) or df2 (frame 2), in SQL.
    std::string of(const std::string& ref, int frame) const {
        switch (key) {
            case Key::value: return ref;
            // Python cannot hold these intervals, in arrays and structs neither; their months are
            // whole numbers the workers sort. A side of nulls alone stays as it is.
            case Key::months: return year_months_as_months(ref, frame == 1 ? type1 : type2);
            case Key::decimal: return "CAST(" + ref + " AS " + decimal + ")";
            case Key::nested: return numbers_split(ref, frame == 1 ? type1 : type2, 0);
            case Key::split: {
                // floor() and pmod() of a decimal are exact, and each part fits in 38 digits; a
                // whole number is its own whole part
                const std::string fraction_type = "DECIMAL(38," + std::to_string(fraction) + ")";
                const bool whole = (frame == 1 ? scale1 : scale2) == 0;
                return "CASE WHEN " + ref + " IS NOT NULL THEN named_struct('whole', CAST(" +
                       (whole ? ref : "floor(" + ref + ")") + " AS DECIMAL(38,0)), 'fraction', CAST(" +
                       (whole ? "0" : "pmod(" + ref + ", 1)") + " AS " + fraction_type + ")) END";
            }
        }
        return ref;
    }
};

KsValues ks_values(const py::object& df1, const py::object& df2, const py::object& name) {
    py::object T = py::module_::import("pyspark.sql.types");
    KsValues v;
    v.column = quote_ident(py::str(name));
    v.type1 = field_type(df1, name);
    v.type2 = field_type(df2, name);
    auto type_text = [](const py::object& t) { return std::string(py::str(t.attr("simpleString")())); };
    for (int i = 0; i < 2; ++i) {
        const py::object& t = i == 0 ? v.type1 : v.type2;
        if (!has_order(t))
            throw py::type_error("spark_ks_2samp: column " + text_of(name) + " of " + (i == 0 ? "df1" : "df2") +
                                 " has type " + type_text(t) + ", whose values have no order to compare");
    }
    // a column of nulls alone (type void) takes the other's type
    auto kind = [&](const py::object& t) {
        if (py::isinstance(t, T.attr("YearMonthIntervalType"))) return 1;
        if (py::isinstance(t, T.attr("DayTimeIntervalType"))) return 2;
        if (py::isinstance(t, T.attr("NullType"))) return -1;
        return 0;
    };
    const int kind1 = kind(v.type1), kind2 = kind(v.type2);
    if ((kind1 != kind2 && kind1 >= 0 && kind2 >= 0) || !year_months_align(v.type1, v.type2))
        intervals_apart("spark_ks_2samp", name, v.type1, "df1", v.type2, "df2");
    if (holds_year_month(v.type1) || holds_year_month(v.type2)) {
        v.key = KsValues::Key::months;
        return v;
    }
    // Decimals against decimals or whole numbers: Spark's widening may round fractions away, so
    // both go into a decimal that holds each value exactly, or, where none is wide enough, into
    // the pair (whole part, fraction), which orders as the values do. Against a float or a double
    // a decimal is compared as a double, the float of its value, as SciPy compares the floats
    // of two such columns: Spark's widening does that, correctly rounded.
    py::object decimal = T.attr("DecimalType");
    // The same inside arrays and structs, where the union's type would round: every number there
    // is split into its whole part and its fraction, on both sides.
    bool nested = false;
    if (!v.type1.equal(v.type2) && numbers_align(v.type1, v.type2, false, nested) &&
        nested && union_rounds({v.type1, v.type2})) {
        v.key = KsValues::Key::nested;
        return v;
    }
    int whole1, whole2;
    if (v.type1.equal(v.type2) || !(py::isinstance(v.type1, decimal) || py::isinstance(v.type2, decimal)) ||
        !decimal_digits(v.type1, whole1, v.scale1) || !decimal_digits(v.type2, whole2, v.scale2))
        return v;
    const int whole = std::max(whole1, whole2);
    v.fraction = std::max(v.scale1, v.scale2);
    if (whole + v.fraction <= 38) {
        v.key = KsValues::Key::decimal;
        v.decimal = "DECIMAL(" + std::to_string(whole + v.fraction) + "," + std::to_string(v.fraction) + ")";
    } else {
        v.key = KsValues::Key::split;
    }
    return v;
}

// Both samples' values under one name, tagged 1 (df1) and 0 (df2), nulls and NaN left out.
py::object tagged_samples(const py::object& df1, const py::object& df2, const KsValues& v) {
    return df1.attr("selectExpr")(v.of(v.column, 1) + " AS value", "CAST(1 AS TINYINT) AS t")
        .attr("union")(df2.attr("selectExpr")(v.of(v.column, 2) + " AS value", "CAST(0 AS TINYINT) AS t"))
        .attr("na")
        .attr("drop")();
}

// Whether Python's workers can sort values of this type as Spark orders them: numbers, dates,
// timestamps, and text and bytes compared byte by byte.
bool sortable_in_workers(const py::object& data_type) {
    py::object T = py::module_::import("pyspark.sql.types");
    for (const char* name : {"NumericType", "DateType", "TimestampType", "TimestampNTZType", "BooleanType",
                             "BinaryType"})
        if (py::isinstance(data_type, T.attr(name))) return true;
    if (py::isinstance(data_type, T.attr("StringType")))
        return std::string(py::str(py::getattr(data_type, "collation", py::str("UTF8_BINARY")))) == "UTF8_BINARY";
    return false;
}

// One frame's values counted per value and keyed; null and NaN, counted as groups of their own,
// are dropped after the count, so that no row is filtered on its own. Keyed after the count, so
// that only the few groups pay for it.
py::object value_counts(const py::object& df, const KsValues& v, int frame, const char* count_name) {
    py::object counts = df.attr("selectExpr")(v.column + " AS value")
                            .attr("groupBy")("value")
                            .attr("agg")(F("expr")(std::string("count(1) AS ") + count_name));
    counts = counts.attr("where")(without_nan_sql("value", frame == 1 ? v.type1 : v.type2) + " IS NOT NULL");
    if (v.key == KsValues::Key::value) return counts;
    return counts.attr("selectExpr")(v.of("value", frame) + " AS value", count_name);
}

// Rows looked at to tell whether the values repeat much, and the share of them that may be
// distinct for the values to count as repeating: drawn at random from D values, 10,000 rows
// hold about 9,700 distinct ones for D = 160,000, and all but a few for many millions.
constexpr long kProbeRows = 10000;
constexpr long kProbeDistinctPercent = 97;

// Whether the first rows of the samples repeat their values much, so that the per-value
// counts are few: a look at the head of df1 (and of df2 when df1 holds fewer rows), far cheaper
// than counting distinct values. Each frame on its own: a look through the tagged union costs
// more than twice as much.
bool values_repeat(const py::object& df1, const py::object& df2, const KsValues& v) {
    py::set seen;
    long k = 0;
    for (const py::object* df : {&df1, &df2}) {
        py::object values = df->attr("selectExpr")(v.of(v.column, df == &df1 ? 1 : 2) + " AS value")
                                .attr("na")
                                .attr("drop")();
        py::list head = values.attr("head")(kProbeRows - k);
        for (auto row : head) {
            if (PySet_Add(seen.ptr(), py::object(row[py::int_(0)]).ptr()) != 0) {
                PyErr_Clear();  // values Python cannot hash (arrays): take them for distinct
                return false;
            }
        }
        k += static_cast<long>(head.size());
        if (k >= kProbeRows) break;
    }
    const long d = static_cast<long>(seen.size());
    // fewer rows than asked for: that was all the data
    return k < kProbeRows || d * 100 <= kProbeDistinctPercent * kProbeRows;
}

py::value_error empty_sample_error(const py::object& name, bool empty1, bool empty2) {
    std::string which = empty1 && empty2 ? "neither df1 nor df2 holds a value" : empty1 ? "df1 holds no value"
                                                                                        : "df2 holds no value";
    return py::value_error("spark_ks_2samp: " + which + " in column " + text_of(name) +
                           " (only nulls and NaN, or no rows); the test needs two non-empty samples");
}

// The statistic and the p-value from the largest gap |C1·N2 − C2·N1| and the sizes.
py::object ks_result(py::module_& m, const py::object& largest, const py::object& n1, const py::object& n2) {
    py::object product = n1 * n2;
    // an exact fraction: the statistic is then correctly rounded
    py::object ks_stat = true_divide(largest, product);
    py::object np = m.attr("np");
    py::object en = np.attr("sqrt")(true_divide(product, builtin("float")(n1 + n2)));
    py::object prob;
    try {
        py::object sf = m.attr("sp").attr("stats").attr("kstwobign").attr("sf");
        py::object factor = en + py::float_(0.12) + true_divide(py::float_(0.11), en);
        prob = sf(factor * ks_stat);
    } catch (py::error_already_set& err) {
        if (!err.matches(PyExc_Exception)) throw;
        prob = nan();
    }
    return py::make_tuple(ks_stat, prob);
}

}  // namespace

py::object ks_2samp(py::module_& m, const Args& a) {
    const py::object &given1 = a["df1"], &given2 = a["df2"];
    require_frame("spark_ks_2samp", "df1", given1);
    require_frame("spark_ks_2samp", "df2", given2);
    py::object name = given1.attr("schema")[py::int_(0)].attr("name");
    // the columns' own types refused or taken first, as the caller gave them
    KsValues v = ks_values(given1, given2, name);
    // Struct fields whose names clash read by position through a cast given as type objects,
    // which names user-defined types too: only the values are compared, not the names.
    py::object df1 = fields_by_position(given1), df2 = fields_by_position(given2);
    if (!df1.is(given1) || !df2.is(given2)) v = ks_values(df1, df2, name);
    if (values_repeat(df1, df2, v)) {
        // Few distinct values: each frame counted per value on its own, and the two small
        // results stacked (a value of both frames is two rows) in one partition, without the
        // shuffles of a join. Running sums over a range frame give tied rows the sums of the
        // whole value. The sizes come from the same pass, and the gaps are exact in
        // decimal(38,0), which holds any product of two counts.
        const std::string upto = " OVER (ORDER BY value RANGE BETWEEN UNBOUNDED PRECEDING AND CURRENT ROW)";
        const std::string gap = "CAST(c1 AS DECIMAL(38,0)) * t2 - CAST(c2 AS DECIMAL(38,0)) * t1";
        py::object stacked =
            value_counts(df1, v, 1, "n")
                .attr("selectExpr")("value", "n AS n_1", "0L AS n_2")
                .attr("union")(value_counts(df2, v, 2, "n").attr("selectExpr")("value", "0L AS n_1", "n AS n_2"));
        py::object row = stacked.attr("coalesce")(1)
                             .attr("selectExpr")("sum(n_1)" + upto + " AS c1", "sum(n_2)" + upto + " AS c2",
                                                 "sum(n_1) OVER () AS t1", "sum(n_2) OVER () AS t2")
                             .attr("selectExpr")("max(" + gap + ")", "min(" + gap + ")", "max(t1)", "max(t2)")
                             .attr("collect")()[py::int_(0)];
        py::object n1 = row[py::int_(2)].is_none() ? py::object(py::int_(0)) : py::object(row[py::int_(2)]);
        py::object n2 = row[py::int_(3)].is_none() ? py::object(py::int_(0)) : py::object(row[py::int_(3)]);
        if (!truthy(n1) || !truthy(n2)) throw empty_sample_error(name, !truthy(n1), !truthy(n2));
        py::object to_int = builtin("int");
        py::object largest = builtin("max")(to_int(row[py::int_(0)]), -to_int(row[py::int_(1)]));
        return ks_result(m, largest, n1, n2);
    }

    // Many distinct values: the running sums run per value range, in parallel. Range
    // partitions keep equal values together, so each partition's runs of ties are whole.
    py::object tagged = tagged_samples(df1, df2, v);
    py::object ranges = tagged.attr("repartitionByRange")("value");
    py::object corners;
    if (v.key == KsValues::Key::split || sortable_in_workers(column_type(tagged, py::str("value")))) {
        // the rows themselves, each partition sorted by NumPy or Arrow in a worker
        corners = ranges.attr("mapInArrow")(m.attr("_RangeGaps")(), kHullSchema).attr("collect")();
    } else {
        // Values only Spark can order (arrays, structs, intervals, collated text): counted per
        // value and sorted in Spark; the exchange comes before the aggregate, which would not
        // shrink the rows, so they move once.
        py::object counts = ranges.attr("groupBy")("value")
                                .attr("agg")(F("expr")("sum(t) AS n_1"), F("expr")("count(1) - sum(t) AS n_2"))
                                .attr("sortWithinPartitions")("value")
                                .attr("select")("n_1", "n_2");
        corners = counts.attr("mapInArrow")(m.attr("_PartitionGaps")(), kHullSchema).attr("collect")();
    }

    // Each partition's totals are its largest corner; the partitions, in value order, shift
    // the gaps of those above them.
    py::dict totals;
    py::object max = builtin("max"), abs = builtin("abs"), to_int = builtin("int");
    for (auto row : corners) {
        py::object part = row[py::int_(0)];
        py::tuple point = py::make_tuple(to_int(row[py::int_(1)]), to_int(row[py::int_(2)]));
        totals[part] = totals.contains(part) ? max(totals[part], point) : py::object(point);
    }
    py::dict below;
    py::object n1 = py::int_(0), n2 = py::int_(0);
    for (auto part : builtin("sorted")(totals)) {
        below[part] = py::make_tuple(n1, n2);
        n1 = n1 + py::object(totals[part][py::int_(0)]);
        n2 = n2 + py::object(totals[part][py::int_(1)]);
    }
    if (!truthy(n1) || !truthy(n2)) throw empty_sample_error(name, !truthy(n1), !truthy(n2));
    py::object largest = py::int_(0);
    for (auto row : corners) {
        py::object shift = below[row[py::int_(0)]];
        py::object c1 = py::object(shift[py::int_(0)]) + to_int(row[py::int_(1)]);
        py::object c2 = py::object(shift[py::int_(1)]) + to_int(row[py::int_(2)]);
        largest = max(largest, abs(c1 * n2 - c2 * n1));
    }
    return ks_result(m, largest, n1, n2);
}


}  // namespace spark
