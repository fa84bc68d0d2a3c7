// vesk.spark.calculation_handlers: the histogram handler, and the module body that registers it
// beside the two-sample Kolmogorov-Smirnov test.
#include "spark/by_position.hpp"
#include "spark/common.hpp"
#include "spark/decimal_union.hpp"
#include "spark/histograms.hpp"
#include "spark/ks_2samp.hpp"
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

py::object gt(const py::object& a, const py::object& b) { return compare(a, b, Py_GT); }

py::object inplace(PyObject* (*op)(PyObject*, PyObject*), const py::object& a, const py::object& b) {
    PyObject* r = op(a.ptr(), b.ptr());
    if (!r) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(r);
}

py::object negative(const py::object& a) {
    PyObject* r = PyNumber_Negative(a.ptr());
    if (!r) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(r);
}

py::object id_func(const Args& a) { return a[0]; }

py::object scale_range(py::module_& m, const Args& a) {
    py::object input = a["input"];
    const py::object &lo = a["min"], &hi = a["max"];
    py::object np = m.attr("np");
    input = inplace(PyNumber_InPlaceAdd, input, negative(np.attr("min")(input)));
    py::object span = hi - lo;
    input = inplace(PyNumber_InPlaceMultiply, input, true_divide(span, np.attr("max")(input)));
    input = inplace(PyNumber_InPlaceAdd, input, lo);
    return builtin("list")(input);
}

// ---- histogram handler -------------------------------------------------------------------

// A collected value as a key the host can hash, equal to the other frame's key where Spark's
// values are equal. Keys only align the two lists and are never returned, so their form is free:
// lists (and the Rows of structs, which may hold lists) become tuples, bytearrays bytes, and
// every NaN one shared object, since Spark groups NaN with NaN but two NaN floats never meet.
py::object host_key(const py::handle& value, const py::object& shared_nan) {
    PyObject* v = value.ptr();
    if (PyFloat_Check(v)) {
        if (std::isnan(PyFloat_AS_DOUBLE(v))) return shared_nan;
    } else if (PyList_Check(v) || PyTuple_Check(v)) {
        py::list items;
        for (auto item : value) items.append(host_key(item, shared_nan));
        return py::tuple(items);
    } else if (PyByteArray_Check(v)) {
        return builtin("bytes")(value);
    }
    return py::reinterpret_borrow<py::object>(value);
}

py::object categorical_counter(py::module_& m, const py::object& given, const py::object& column_name,
                               const py::object& given_type, const py::object& shared_nan) {
    // Struct fields whose names clash read by position through a cast given as type objects,
    // which names user-defined types too: keys keep no field names.
    py::object frame = fields_by_position(given);
    py::object type = frame.is(given) ? given_type : field_type(frame, column_name);
    py::object c = named_col(column_name), key = c;
    // Year-month intervals counted by their months, which PySpark can hand back; distinct
    // intervals have distinct months, and an interval is null exactly when its months are.
    // Timestamps by their microseconds, as instants: handed back as local times, two instants
    // of an hour that the driver's zone repeats would meet. Maps, which Spark cannot group, by
    // their entries sorted by key, after the others so that the sorted keys are the rewritten
    // ones: equal whatever their insertion order. All rewrites follow the shape of the type alone.
    const std::string quoted = quote_ident(py::str(column_name));
    const std::string sql = category_key_sql(quoted, type);
    if (sql != quoted) key = F("expr")(sql).attr("alias")(py::str(column_name));
    py::object counted = without_nan(c, type);
    py::list rows = frame.attr("groupBy")(key).attr("agg")(m.attr("count")(counted)).attr("collect")();
    py::dict counts;
    for (auto row : rows) {
        py::object k = host_key(row[py::int_(0)], shared_nan), n = row[py::int_(1)];
        counts[k] = counts.contains(k) ? n + counts[k] : n;
    }
    return m.attr("Counter")(counts);
}

py::list shares(const py::object& counter, const py::object& keys, const py::object& total) {
    py::list out;
    if (!truthy(gt(total, py::int_(0)))) return out;
    for (auto key : keys) out.append(true_divide(counter[key], total));
    return out;
}

py::object categorical_way(py::module_& m, const py::object& expected, const py::object& actual,
                           const py::object& column_name) {
    py::object type1 = field_type(expected, column_name), type2 = field_type(actual, column_name);
    // Months meet only months: as keys they would equal the other frame's numbers and mix two
    // kinds of category. The schemas tell, before any job.
    if (!year_months_align(type1, type2))
        intervals_apart("spark_histogram_handler", column_name, type1, "expected_dist", type2, "new_dist");
    py::object shared_nan = nan();
    py::object expected_values_counter = categorical_counter(m, expected, column_name, type1, shared_nan);
    py::object actual_values_counter = categorical_counter(m, actual, column_name, type2, shared_nan);
    py::object sum = builtin("sum");
    py::object expect_num_samples = sum(expected_values_counter.attr("values")());
    py::object new_num_samples = sum(actual_values_counter.attr("values")());
    // Counter addition keeps only keys with a positive count, expected frame's keys first.
    py::object combined_counter = expected_values_counter + actual_values_counter;
    return py::make_tuple(shares(expected_values_counter, combined_counter, expect_num_samples),
                          shares(actual_values_counter, combined_counter, new_num_samples));
}

// A name for a column of ours beside the caller's `column`: Spark compares names without
// regard to case.
std::string unlike(std::string name, const std::string& column) {
    auto lower = [](std::string t) {
        for (auto& ch : t) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
        return t;
    };
    while (lower(name) == lower(column)) name += "_";
    return name;
}

// The value column of both frames, under its own name: renaming it, or any projection over
// every row, costs a good part of a pass over cached data. NaN stays in: the aggregates pass
// it over and the bucket range leaves it out. The expressions are SQL text, since in PySpark
// every function or operator of a Column costs round trips to the JVM.
struct Samples {
    py::object expected, actual;  // the value column alone
    std::string column;           // its name, quoted
    std::string value;            // the value as a double, in SQL
    std::string tag, guess;       // names of our columns
    // Decimals (whole numbers beside them): each frame's values can be compared exactly with
    // decimal edges, in its own type.
    bool exact = false;
    // Whether one type holds both frames' values: else Spark's union would round the places of
    // one, so the frames are united as doubles, and their exact bounds taken each on its own.
    bool common = true;
    int scale = 0;       // exact: the most places of the two types
    py::object type[2];  // each frame's column type

    Samples(const py::object& expected_dist, const py::object& new_dist, const py::object& column_name) {
        const std::string name = py::str(column_name);
        column = quote_ident(name);
        tag = unlike("frame", name);
        guess = unlike("guess", name);
        py::object T = py::module_::import("pyspark.sql.types");
        py::object numeric = T.attr("NumericType");
        bool doubles = true, decimal = false, whole_or_decimal = true;
        int whole_digits = 0, fraction_digits = 0;
        for (int i = 0; i < 2; ++i) {
            py::object part = (i == 0 ? expected_dist : new_dist).attr("selectExpr")(column);
            py::object t = part.attr("schema").attr("fields")[py::int_(0)].attr("dataType");
            if (!py::isinstance(t, numeric))
                throw py::value_error("spark_histogram_handler: column " + text_of(column_name) + " of " +
                                      (i == 0 ? "expected_dist" : "new_dist") + " has type " +
                                      std::string(py::str(t.attr("simpleString")())) +
                                      "; numeric buckets need a numeric column (is_categorical=True counts "
                                      "categories)");
            doubles = doubles && std::string(py::str(t.attr("typeName")())) == "double";
            decimal = decimal || py::isinstance(t, T.attr("DecimalType"));
            int whole = 0, fraction = 0;
            if (decimal_digits(t, whole, fraction)) {
                whole_digits = std::max(whole_digits, whole);
                fraction_digits = std::max(fraction_digits, fraction);
            } else {
                whole_or_decimal = false;
            }
            type[i] = t;
            (i == 0 ? expected : actual) = part;
        }
        value = doubles ? column : "CAST(" + column + " AS DOUBLE)";
        exact = decimal && whole_or_decimal;
        // as Spark's union widens them (a bigint as 20 digits), not as the casts below hold them
        common = !exact || !union_rounds({type[0], type[1]});
        scale = fraction_digits;
    }

    // A frame's value column as it enters a union: as it is, or as a double where no type holds both.
    std::string united() const { return common ? column : value + " AS " + column; }

    // The values of both frames, the expected frame's first.
    py::object values() const {
        if (common) return expected.attr("union")(actual);
        return expected.attr("selectExpr")(united()).attr("union")(actual.attr("selectExpr")(united()));
    }

    // The same, each beside the tag of its frame: 0 for the expected frame, 1 for the new one.
    py::object tagged() const {
        return expected.attr("selectExpr")(united(), "0 AS " + tag)
            .attr("union")(actual.attr("selectExpr")(united(), "1 AS " + tag));
    }

    // The value with NaN as null, for the aggregates that would take NaN for the largest value.
    std::string present() const { return "nanvl(" + value + ", CAST(NULL AS DOUBLE))"; }
};

// A double as Spark SQL text: the shortest text that reads back as the same double.
std::string sql_double(const py::handle& e) {
    py::object f = builtin("float")(e);
    const double d = f.cast<double>();
    if (std::isinf(d)) return d > 0 ? "CAST('Infinity' AS DOUBLE)" : "CAST('-Infinity' AS DOUBLE)";
    return std::string(py::repr(f)) + "D";
}

// A NumPy array of floats as a Java double[], in one transfer of its bytes: py4j's own
// conversion of a list makes one round trip to the JVM per element (seconds for 10,000).
py::object java_doubles(const py::object& session, const py::object& values) {
    py::object sc = session.attr("sparkContext");
    py::object jvm = sc.attr("_jvm");
    py::object np = py::module_::import("numpy");
    py::object big_endian = np.attr("ascontiguousarray")(values, "dtype"_a = ">f8");
    py::object array = sc.attr("_gateway").attr("new_array")(jvm.attr("double"), py::len(big_endian));
    py::object bytes = builtin("bytearray")(big_endian.attr("tobytes")());
    jvm.attr("java").attr("nio").attr("ByteBuffer").attr("wrap")(bytes).attr("asDoubleBuffer")().attr("get")(array);
    return array;
}

// Doubles as a constant SQL array: one string, split and cast by Spark (and folded into a
// literal before the query runs), where a literal per element would cost round trips to the
// JVM each.
std::string double_array(const py::object& values) {
    std::string text = py::str(py::str(",").attr("join")(builtin("map")(builtin("repr"), values)));
    return "CAST(split('" + text + "', ',') AS ARRAY<DOUBLE>)";
}

// For evenly spaced edges, the bucket of a value by arithmetic: the guess
// floor((value - lo) * scale) is corrected by comparing the value with the edges next to it.
// The guess grows with the value, so its error over a bucket lies between its errors at the
// bucket's lower edge and just below its upper edge; checked here for every bucket, with the
// same double arithmetic as Spark's. A scale a hair below n / (hi - lo) makes the guess at
// most one too low, and one comparison corrects it; else a guess at most one off either way
// takes two. Gives the SQL of the guess and of the bucket from it, or nothing when the edges
// do not allow it.
std::pair<std::string, std::string> arithmetic_bucket(const py::object& np, const py::object& edges, long n,
                                                      const std::string& value, const std::string& guess) {
    const double lo = edges[py::int_(0)].cast<double>(), hi = edges[py::int_(n)].cast<double>();
    if (n < 2 || !std::isfinite(lo) || !std::isfinite(hi) || !std::isfinite(hi - lo) || !(hi > lo)) return {};
    if (!truthy(np.attr("all")(compare(np.attr("diff")(edges), py::int_(0), Py_GT)))) return {};
    py::object slice = builtin("slice");
    py::object lower = edges[slice(py::none(), py::int_(-1))];
    py::object below_upper = np.attr("nextafter")(edges[slice(py::int_(1), py::none())], -INFINITY);
    py::object index = np.attr("arange")(n);
    // least and largest error of the guess over all buckets, the maximum included
    auto errors = [&](double scale) {
        auto at = [&](const py::object& v) {
            return np.attr("clip")(np.attr("floor")((v - py::float_(lo)) * py::float_(scale)), 0, n - 1);
        };
        py::object e = np.attr("concatenate")(py::make_tuple(at(lower) - index, at(below_upper) - index,
                                                             at(np.attr("array")(py::make_tuple(hi))) - py::int_(n - 1)));
        return std::make_pair(np.attr("min")(e).cast<double>(), np.attr("max")(e).cast<double>());
    };
    const std::string last = std::to_string(n - 1);
    auto guess_sql = [&](double scale) {
        return "CAST(LEAST(GREATEST(FLOOR((" + value + " - " + sql_double(py::float_(lo)) + ") * " +
               sql_double(py::float_(scale)) + "), 0), " + last + ") AS INT)";
    };
    const std::string array = double_array(edges.attr("tolist")());
    const std::string up =
        "IF(" + guess + " < " + last + " AND " + value + " >= element_at(" + array + ", " + guess + " + 2), 1, 0)";
    const double scale = static_cast<double>(n) / (hi - lo), low_scale = scale * (1.0 - std::ldexp(1.0, -40));
    if (!std::isfinite(scale)) return {};
    auto low = errors(low_scale);
    if (low.first >= -1 && low.second <= 0) return {guess_sql(low_scale), guess + " + " + up};
    auto both = errors(scale);
    if (both.first >= -1 && both.second <= 1)
        return {guess_sql(scale),
                guess + " - IF(" + value + " < element_at(" + array + ", " + guess + " + 1), 1, 0) + " + up};
    return {};
}

// Each frame's counts per bucket (a 2 x n array) as fractions of its total; empty for a frame
// without a counted value.
py::tuple fractions_of(const py::object& np, const py::object& counts) {
    py::list out;
    for (long f = 0; f < 2; ++f) {
        py::object c = counts[py::int_(f)];
        py::object total = np.attr("sum")(c);
        py::list fractions;
        if (truthy(gt(total, py::int_(0)))) fractions = builtin("list")(true_divide(c, total));
        out.append(fractions);
    }
    return py::tuple(out);
}

// Counts of both frames per bucket in one aggregate. Bucket i holds [edges[i], edges[i+1]),
// the last one also its upper edge: the rule of numpy.histogram, and of Bucketizer, whose
// generated code does not grow with the number of buckets. Evenly spaced edges need no
// search at all. Bucketizer wants strictly ascending splits, so it gets the distinct edges;
// a repeated edge is an empty bucket.
py::object count_buckets(py::module_& m, const Samples& samples, const py::object& given_edges) {
    py::object np = m.attr("np");
    py::object edges = np.attr("asarray")(given_edges, "dtype"_a = "float64") + py::float_(0.0);
    const long n = static_cast<long>(py::len(edges)) - 1;
    py::object lo = builtin("float")(edges[py::int_(0)]), hi = builtin("float")(edges[py::int_(n)]);
    const std::string lo_text = sql_double(lo), hi_text = sql_double(hi);
    // NaN lies above every double in Spark's order: the range leaves it out, with nulls
    const std::string& v = samples.value;
    py::object inside = samples.tagged().attr("where")(v + " >= " + lo_text + " AND " + v + " <= " + hi_text);

    py::object bucketed = inside;
    std::string value = v;
    std::string bucket = "0";  // one distinct bucket (or none): no search needed
    py::object bucket_of = py::none();  // bucket of each distinct edge, when they differ
    const auto arithmetic = arithmetic_bucket(np, edges, n, v, samples.guess);
    if (!arithmetic.first.empty()) {
        bucketed = inside.attr("selectExpr")(samples.tag, samples.column, arithmetic.first + " AS " + samples.guess);
        bucket = arithmetic.second;
    } else {
        py::object distinct = np.attr("unique")(edges);
        // bucket j of the distinct edges is the last bucket starting at its lower edge
        bucket_of = np.attr("minimum")(
            np.attr("searchsorted")(edges, distinct, "side"_a = "right") - py::int_(1), n - 1).attr("tolist")();
        if (py::len(distinct) >= 3) {
            py::object bucketizer = py::module_::import("pyspark.ml.feature")
                                        .attr("Bucketizer")("inputCol"_a = "value", "outputCol"_a = "bucket");
            bucketizer.attr("_java_obj").attr("setSplits")(
                java_doubles(samples.expected.attr("sparkSession"), distinct));
            // its binary search orders -0.0 below 0.0, outside a bucket starting at 0
            bucketed = bucketizer.attr("transform")(inside.attr("selectExpr")(v + " + 0.0D AS value", samples.tag));
            value = "value";
            // as an int: the column's own metadata names every bucket, and would travel with
            // each collected row
            bucket = "CAST(bucket AS INT)";
        }
    }
    // With a repeated upper edge the last bucket is [hi, hi]: only the maximum belongs to it.
    const bool top_repeated = truthy(compare(edges[py::int_(n - 1)], edges[py::int_(n)], Py_EQ));
    if (top_repeated) bucket = "CASE WHEN " + value + " = " + hi_text + " THEN -1 ELSE " + bucket + " END";
    // the bucket computed in the grouping itself: a projection of its own costs more
    py::object rows = bucketed.attr("groupBy")(samples.tag, F("expr")(bucket).attr("alias")("bucket"))
                          .attr("count")()
                          .attr("collect")();

    py::object counts = np.attr("zeros")(py::make_tuple(2, n), "dtype"_a = "int64");
    for (auto row : rows) {
        const long j = row[py::int_(1)].cast<long>();
        py::object i = j < 0 ? py::object(py::int_(n - 1)) : bucket_of.is_none() ? py::object(py::int_(j))
                                                                                : bucket_of[py::int_(j)];
        py::tuple at = py::make_tuple(row[py::int_(0)], i);
        counts[at] = counts[at] + row[py::int_(2)];
    }
    return fractions_of(np, counts);
}

// Counts of both frames over decimal edges that doubles cannot tell apart, compared exactly in
// Spark, in one aggregate: each frame's values against the edges in its own type. `quantiles`:
// edges from the least to the largest value, which hold every value, and evenly spaced only by
// chance, so searched by comparisons (the division of evenly spaced ones costs more).
py::object exact_count_buckets(py::module_& m, const Samples& samples, const py::list& edges,
                               bool quantiles = false) {
    py::object np = m.attr("np");
    const long n = static_cast<long>(edges.size()) - 1;
    py::object parts = py::none();
    for (int f = 0; f < 2; ++f) {
        const py::object& frame = f == 0 ? samples.expected : samples.actual;
        const ExactBuckets b = exact_buckets(edges, samples.type[f], samples.column, "value", quantiles, !quantiles);
        if (!b.any) continue;  // no value of this frame within the edges
        py::object part = frame.attr("selectExpr")(b.value + " AS value")
                              .attr("where")(b.inside)
                              .attr("selectExpr")(std::to_string(f) + " AS frame", b.bucket + " AS bucket");
        parts = parts.is_none() ? part : parts.attr("union")(part);
    }
    py::object counts = np.attr("zeros")(py::make_tuple(2, n), "dtype"_a = "int64");
    if (!parts.is_none()) {
        for (auto row : py::list(parts.attr("groupBy")("frame", "bucket").attr("count")().attr("collect")())) {
            py::tuple at = py::make_tuple(row[py::int_(0)], row[py::int_(1)]);
            counts[at] = counts[at] + row[py::int_(2)];
        }
    }
    return fractions_of(np, counts);
}

// 10^k as a Spark SQL decimal literal, never in exponent form.
std::string power_of_ten(int k) {
    return decimal_literal(decimal_type()("1E" + std::to_string(k)));
}

// Quantile buckets of decimals that doubles cannot tell apart. percentile_approx ranks doubles,
// so it is asked for the percentiles of each value's distance from the least, exact and then
// rounded once to a double: ranks the doubles of the distances keep, as those of the same layout
// at small numbers do. Spark's decimal difference would round a place away (decimal(38, s > 6)
// loses one), so the distance is formed in whole numbers that round nothing: the value in units
// of 10^-scale, modulo a power of ten above the range, taken apart by pmod into two bigint halves
// of 18 digits. A percentile is the distance of a value of the frames, and that value (the least
// whose distance is at least the percentile) is the edge it stands for: a value lies at or past
// it exactly where its own distance lies at or past the percentile. So the frames are counted
// against those values, exactly, by comparisons alone: the distance costs more than a search.
py::object exact_quantile_buckets(py::module_& m, const Samples& samples, const py::object& lo, const py::object& hi,
                                  const py::object& points) {
    py::object context = exact_decimal_context();
    py::object floor = py::module_::import("math").attr("floor"), len = builtin("len"), str = builtin("str");
    auto units = [&](const py::object& d, int scale) { return floor(context.attr("scaleb")(d, scale)); };
    // The finer type's places; fewer where the distances would need more than two halves (only
    // beside a frame without values: values this close for doubles lie within 28 digits).
    int scale = samples.scale, digits = 0;
    for (;; --scale) {
        digits = len(str(units(hi, scale) - units(lo, scale))).cast<int>();
        if (digits <= 36 || scale == 0) break;
    }
    const py::int_ ten_to_18 = py::int_(10).attr("__pow__")(18);
    const int low_digits = std::min(digits, 18), high_digits = digits - low_digits;
    const py::object least = units(lo, scale);
    const py::object least_low = least.attr("__mod__")(py::int_(10).attr("__pow__")(low_digits));
    const py::object least_high =
        least.attr("__floordiv__")(ten_to_18).attr("__mod__")(py::int_(10).attr("__pow__")(high_digits));
    // digits from..to-1 of a value's units, as a bigint
    auto part = [&](const std::string& x, int from, int to) {
        return "(pmod(" + x + ", " + power_of_ten(to - scale) + ") div " + power_of_ten(from - scale) + ")";
    };
    auto bigint = [](const py::object& v) { return std::string(py::str(v)) + "L"; };
    auto pow10_bigint = [&](int k) { return bigint(py::int_(10).attr("__pow__")(k)); };
    py::object spark_decimal = py::module_::import("pyspark.sql.types").attr("DecimalType");
    py::object decimal = decimal_type();
    // Distances below 10^15 units, whose decimals of `scale` places (at most 36: with the sign
    // and the wrap, a remainder below 1 needs two whole digits more) a double tells apart.
    const bool in_places = digits <= 15 && (scale <= 36 || low_digits >= scale);
    const py::object least_value = context.attr("scaleb")(decimal(least), -scale);
    const py::object least_whole_part = builtin("abs")(least).attr("__floordiv__")(py::int_(10).attr("__pow__")(scale));
    const int least_whole = truthy(least_whole_part) ? len(str(least_whole_part)).cast<int>() : 0;
    py::object frames[2];
    for (int f = 0; f < 2; ++f) {
        int whole = 0, places = 0;
        decimal_digits(samples.type[f], whole, places);
        const std::string x = py::isinstance(samples.type[f], spark_decimal)
                                  ? samples.column
                                  : "CAST(" + samples.column + " AS DECIMAL(" + std::to_string(whole) + ",0))";
        // The low digits by one remainder and one product, where the product is a whole number
        // (no place of the value's lies past the units) whose type holds it in any session: the
        // decimal division of `part` costs several times as much.
        const int mod_places = std::max(scale - low_digits, 0), rest_places = std::max(places, mod_places);
        const std::string low = scale >= places && scale < 38 && rest_places + low_digits <= 38
                                    ? "CAST(pmod(" + x + ", " + power_of_ten(low_digits - scale) + ") * " +
                                          power_of_ten(scale) + " AS BIGINT)"
                                    : part(x, 0, low_digits);
        std::string distance;
        if (in_places) {
            // Below 10^15 units: the distance as a decimal of `scale` places, y = D * 10^-scale,
            // whose double tells every D apart and gives it back. The value less the least where
            // the difference's type holds all places (38 digits or fewer), else its remainder
            // modulo 10^digits units less the least's, wrapped: small decimals, cheap to subtract
            // and to cast.
            if (whole + 1 + scale <= 38 && least_whole + 1 + scale <= 38) {
                distance = "CAST(" + x + " - " + decimal_literal(least_value) + " AS DOUBLE)";
            } else {
                const std::string modulus = power_of_ten(low_digits - scale);
                const std::string y = "(pmod(" + x + ", " + modulus + ") - " +
                                      decimal_literal(context.attr("scaleb")(decimal(least_low), -scale)) + ")";
                distance = "CAST(IF(" + y + " < 0, " + y + " + " + modulus + ", " + y + ") AS DOUBLE)";
            }
        } else if (high_digits == 0) {
            distance =
                "CAST(pmod(" + low + " - " + bigint(least_low) + ", " + pow10_bigint(low_digits) + ") AS DOUBLE)";
        } else {
            const std::string high = part(x, 18, digits);
            const std::string borrow = "IF(" + low + " < " + bigint(least_low) + ", 1, 0)";
            const std::string low_distance = "pmod(" + low + " - " + bigint(least_low) + ", " + pow10_bigint(18) + ")";
            const std::string high_distance = "pmod(" + high + " - " + bigint(least_high) + " - " + borrow + ", " +
                                              pow10_bigint(high_digits) + ")";
            // below 10^36: exact in decimal(38,0), whose double is rounded once
            distance = "CAST(CAST(" + high_distance + " AS DECIMAL(18,0)) * " + power_of_ten(18) + " + " +
                       low_distance + " AS DOUBLE)";
        }
        frames[f] = (f == 0 ? samples.expected : samples.actual).attr("selectExpr")(distance + " AS " + samples.column);
    }
    py::list positions = true_divide(points, py::int_(100)).attr("tolist")();
    const std::string& d = samples.column;
    py::list percentiles = frames[0].attr("union")(frames[1])
                               .attr("selectExpr")("percentile_approx(" + d + ", " + double_array(positions) + ")")
                               .attr("collect")()[py::int_(0)][py::int_(0)];
    // Each inner percentile as the value it stands for: units(lo) + D, D the least distance whose
    // double is at least the percentile (of whole numbers: the percentile itself below 2^53, past
    // it the least above the midpoint with the double below, or at it where it rounds up). The
    // ends are the least and largest value: the distances' own, whose doubles end the range.
    py::object to_float = builtin("float");
    auto least_reaching = [&](const py::handle& percentile) -> py::object {
        const double p = percentile.cast<double>();
        if (in_places)  // D * 10^-scale, rounded once: the nearest whole number gives D back
            return context.attr("to_integral_value")(context.attr("scaleb")(decimal.attr("from_float")(percentile), scale))
                .attr("__int__")();
        if (!(p > 0)) return py::int_(0);
        if (p < 9007199254740992.0) return py::int_(static_cast<long long>(std::ceil(p)));
        py::object twice_mid = builtin("int")(percentile) + builtin("int")(py::float_(std::nextafter(p, 0.0)));
        py::object at = negative(negative(twice_mid).attr("__floordiv__")(py::int_(2)));  // ceil(mid)
        while (to_float(at).cast<double>() < p) at = at + py::int_(1);
        return at;
    };
    py::list edges;
    edges.append(lo);
    const long n = static_cast<long>(percentiles.size()) - 1;
    for (long i = 1; i < n; ++i) {
        py::object edge = context.attr("scaleb")(decimal(least + least_reaching(percentiles[py::int_(i)])), -scale);
        edges.append(builtin("max")(edge, lo));  // below lo where lo has places past the scale
    }
    edges.append(hi);
    return exact_count_buckets(m, samples, edges, true);
}

// Buckets per call: their edges travel to the executors with every task, and both frames'
// counts come back per bucket. The tests run this many on a small frame in every way.
constexpr long kMaxBins = 100000;

// Caller-given breakpoints as floats, checked: every one of them is a bucket edge.
py::list checked_breakpoints(const py::object& breakpoints) {
    py::list given;
    try {
        given = builtin("list")(breakpoints);
    } catch (py::error_already_set& err) {
        if (!err.matches(PyExc_TypeError)) throw;
        throw py::type_error("spark_histogram_handler: breakpoints must be a sequence of numbers, not " +
                             std::string(py::str(py::type::of(breakpoints).attr("__name__"))));
    }
    if (static_cast<long>(given.size()) - 1 > kMaxBins)
        throw py::value_error("spark_histogram_handler: breakpoints give " + std::to_string(given.size() - 1) +
                              " buckets; at most " + std::to_string(kMaxBins) + " are supported");
    py::list edges;
    py::object to_float = builtin("float");
    py::object isnan = py::module_::import("math").attr("isnan");
    for (auto b : given) {
        py::object e;
        try {
            e = to_float(b);
        } catch (py::error_already_set& err) {
            if (!err.matches(PyExc_TypeError) && !err.matches(PyExc_ValueError) && !err.matches(PyExc_OverflowError))
                throw;
            throw py::value_error("spark_histogram_handler: breakpoints must be numbers within the range of a "
                                  "double, got " + text_of(b));
        }
        if (truthy(isnan(e))) throw py::value_error("spark_histogram_handler: breakpoints must not be NaN");
        if (edges.size() > 0 && truthy(gt(edges[edges.size() - 1], e)))
            throw py::value_error("spark_histogram_handler: breakpoints must be in ascending order, got " +
                                  text_of(breakpoints));
        edges.append(e);
    }
    if (edges.size() < 2)
        throw py::value_error("spark_histogram_handler: breakpoints need at least two values (the edges of one "
                              "bucket), got " + std::to_string(edges.size()));
    return edges;
}

// Checked breakpoints as the exact decimals they are (a float's own binary value, taken without
// the caller's context, which Decimal(float) would signal in), for a decimal column: ascending
// as they are, not only as doubles.
py::list exact_breakpoints(const py::object& breakpoints) {
    py::object decimal = py::module_::import("decimal").attr("Decimal");
    py::object integral = py::module_::import("numbers").attr("Integral");
    py::object index = py::module_::import("operator").attr("index"), to_float = builtin("float");
    py::list exact;
    for (auto b : py::list(builtin("list")(breakpoints))) {
        py::object e = py::isinstance(b, decimal)    ? py::reinterpret_borrow<py::object>(b)
                       : py::isinstance(b, integral) ? decimal(index(b))
                                                     : decimal.attr("from_float")(to_float(b));
        if (exact.size() > 0 && truthy(gt(exact[exact.size() - 1], e)))
            throw py::value_error("spark_histogram_handler: breakpoints must be in ascending order, got " +
                                  text_of(breakpoints));
        exact.append(e);
    }
    return exact;
}

// A bin count as a Python function would take it: a whole number (4.0 included), or a
// TypeError for what is not a number at all.
py::object checked_bin_count(const py::object& number_of_bins) {
    const std::string got = text_of(number_of_bins);
    py::object numbers = py::module_::import("numbers");
    py::object n;
    if (py::isinstance<py::bool_>(number_of_bins) || py::isinstance(number_of_bins, py::module_::import("numpy").attr("bool_")))
        throw py::type_error("spark_histogram_handler: number_of_bins must be a whole number or None, not bool");
    if (py::isinstance(number_of_bins, numbers.attr("Integral"))) {
        n = py::module_::import("operator").attr("index")(number_of_bins);
    } else if (py::isinstance(number_of_bins, numbers.attr("Real"))) {
        py::object f = builtin("float")(number_of_bins);
        if (!truthy(f.attr("is_integer")()))
            throw py::value_error("spark_histogram_handler: number_of_bins must be a whole number, got " + got);
        n = builtin("int")(f);
    } else {
        throw py::type_error("spark_histogram_handler: number_of_bins must be a whole number or None, not " +
                             std::string(py::str(py::type::of(number_of_bins).attr("__name__"))));
    }
    if (truthy(compare(n, py::int_(1), Py_LT)))
        throw py::value_error("spark_histogram_handler: number_of_bins must be at least 1, got " + got);
    if (truthy(gt(n, py::int_(kMaxBins))))
        throw py::value_error("spark_histogram_handler: number_of_bins must be at most " + std::to_string(kMaxBins) +
                              ", got " + got);
    return n;
}

// Percent points 0..100 in num_bins equal steps.
py::object percent_points(py::module_& m, const py::object& num_bins) {
    py::object np = m.attr("np");
    return true_divide(np.attr("arange")(0, num_bins + py::int_(1)), num_bins) * py::int_(100);
}

// The bin count derived from the row count lies in 10..64 for any row count a Spark frame can
// have, so asking for the quantiles of all these bin counts keeps them in the bounds' aggregate.
constexpr long kMinDerivedBins = 10;
constexpr long kMaxDerivedBins = 64;

py::object data_way(py::module_& m, const py::object& expected, const py::object& actual,
                    const py::object& column_name, const py::object& number_of_bins, const py::object& bucket_type) {
    const bool bins = bucket_type.equal(py::str("bins"));
    const bool quantiles = !bins && bucket_type.equal(py::str("quantiles"));
    if (!bins && !quantiles)
        throw py::value_error("spark_histogram_handler: bucket_type must be 'bins' or 'quantiles', got " +
                              text_of(bucket_type));
    py::object num_bins = number_of_bins.is_none() ? py::object() : checked_bin_count(number_of_bins);

    const Samples samples(expected, actual, column_name);
    py::object np = m.attr("np");

    // Positions asked of percentile_approx, and where each lands in its result.
    py::list positions;
    py::dict position_index;
    if (quantiles) {
        std::vector<py::object> counts;
        if (num_bins) counts.push_back(num_bins);
        else
            for (long k = kMinDerivedBins; k <= kMaxDerivedBins; ++k) counts.push_back(py::int_(k));
        for (const auto& k : counts) {
            for (auto p : true_divide(percent_points(m, k), py::int_(100)).attr("tolist")()) {
                if (position_index.contains(p)) continue;
                position_index[p] = py::int_(positions.size());
                positions.append(p);
            }
        }
    }
    // A cast to double taken once per row, beneath the aggregates that share it: the aggregate
    // would cast for each of them, and a wide decimal's double costs more than reading it.
    const bool cast = samples.value != samples.column;
    const std::string present_name = unlike("present", py::str(column_name));
    const std::string present = cast ? present_name : samples.present();
    auto aggregated = [&](const py::object& frame, const py::list& aggs) {
        if (!cast) return frame.attr("selectExpr")(*aggs);
        return frame.attr("selectExpr")(samples.column, samples.present() + " AS " + present_name)
            .attr("selectExpr")(*aggs);
    };
    py::list aggs;
    aggs.append("count(1)");
    aggs.append("min(" + present + ")");
    aggs.append("max(" + present + ")");
    if (quantiles) aggs.append("percentile_approx(" + present + ", " + double_array(positions) + ")");
    // exact bounds of decimals, for edges that doubles cannot tell apart
    const size_t exact_bounds = aggs.size();
    const bool exact = samples.exact && (bins || samples.common);
    if (exact) {
        // as text where each frame's own aggregate enters a union: text keeps them whatever the types
        const std::string as = samples.common ? ")" : ") AS STRING)";
        const std::string cast = samples.common ? "" : "CAST(";
        aggs.append(cast + "min(" + samples.column + as);
        aggs.append(cast + "max(" + samples.column + as);
    }
    py::object n_rows, min_combined, max_combined, lo = py::none(), hi = py::none();
    py::object pct;
    py::object decimal = py::module_::import("decimal").attr("Decimal");
    py::object least = builtin("min"), most = builtin("max");
    auto combined = [](const py::object& f, const py::object& a, const py::object& b) {
        return a.is_none() ? b : f(a, b);
    };
    if (samples.common || quantiles) {
        py::object bounds = aggregated(samples.values(), aggs).attr("collect")()[py::int_(0)];
        n_rows = bounds[py::int_(0)];
        min_combined = bounds[py::int_(1)];
        max_combined = bounds[py::int_(2)];
        if (quantiles) pct = bounds[py::int_(3)];
        if (exact && !bounds[py::int_(exact_bounds)].is_none()) {
            lo = bounds[py::int_(exact_bounds)];
            hi = bounds[py::int_(exact_bounds + 1)];
        }
    } else {
        // Each frame's own aggregates, in one job: a union of their values would round the places
        // of one type. Combined here, the exact bounds as the decimals they are.
        py::list rows = aggregated(expected, aggs).attr("union")(aggregated(actual, aggs)).attr("collect")();
        n_rows = py::int_(0);
        min_combined = max_combined = py::none();
        for (auto row : rows) {
            n_rows = n_rows + row[py::int_(0)];
            if (row[py::int_(1)].is_none()) continue;
            min_combined = combined(least, min_combined, row[py::int_(1)]);
            max_combined = combined(most, max_combined, row[py::int_(2)]);
            lo = combined(least, lo, decimal(row[py::int_(exact_bounds)]));
            hi = combined(most, hi, decimal(row[py::int_(exact_bounds + 1)]));
        }
    }

    // Nothing to bucket: no edges can be derived, and neither frame has a counted value.
    if (!truthy(n_rows) || min_combined.is_none()) return py::make_tuple(py::list(), py::list());
    py::object math = py::module_::import("math");
    if (truthy(math.attr("isinf")(min_combined)) || truthy(math.attr("isinf")(max_combined)))
        throw py::value_error("spark_histogram_handler: column " + text_of(column_name) +
                              " holds an infinite value; bucket edges derived from the data must be finite");
    if (!num_bins) {
        py::object log_n = np.attr("log10")(n_rows);
        num_bins = builtin("max")(kMinDerivedBins, builtin("round")(py::float_(1.0) + py::float_(3.322) * log_n));
    }
    py::object points = percent_points(m, num_bins);
    py::list edges;
    if (bins) {
        // Equal widths need the range as a double: beyond it every edge but the first is
        // infinite, and all values fall into one bucket whatever the samples.
        if (truthy(math.attr("isinf")(max_combined - min_combined)))
            throw py::value_error("spark_histogram_handler: column " + text_of(column_name) + " runs from " +
                                  text_of(min_combined) + " to " + text_of(max_combined) +
                                  ", a range wider than the largest double; equal-width bucket edges cannot be "
                                  "derived from it (bucket_type='quantiles' or breakpoints can bucket it)");
        if (!lo.is_none()) {
            py::object context = exact_decimal_context(), half = decimal("0.5");
            py::object low = lo, high = hi;
            if (low.equal(high)) {
                low = context.attr("subtract")(low, half);
                high = context.attr("add")(high, half);
            }
            py::object step = histogram_step(low, high, num_bins);
            py::list exact_edges = histogram_edges(low, high, step, num_bins.cast<long>());
            if (!doubles_hold_apart(exact_edges, true)) return exact_count_buckets(m, samples, exact_edges);
        }
        py::object low = min_combined, high = max_combined;
        if (low.equal(high)) {
            // one value only: a unit range around it, as numpy.histogram does
            low = low - py::float_(0.5);
            high = high + py::float_(0.5);
        }
        edges = m.attr("scale_range")(points, low, high);
        // scaling may miss the bounds by a rounding error; the maximum must stay inside
        edges[py::int_(0)] = low;
        edges[py::int_(edges.size() - 1)] = high;
    } else {
        if (samples.exact && !samples.common) {
            // Two types no decimal holds: their quantiles came from doubles. Where doubles may not
            // tell the buckets apart, each frame's exact bounds decide, in a job of their own.
            const double a = min_combined.cast<double>(), b = max_combined.cast<double>();
            if (!steps_far_above_rounding(a, b, num_bins.cast<long>())) {
                const std::string least_sql = "CAST(min(" + samples.column + ") AS STRING)",
                                  most_sql = "CAST(max(" + samples.column + ") AS STRING)";
                py::list rows = expected.attr("selectExpr")(least_sql, most_sql)
                                    .attr("union")(actual.attr("selectExpr")(least_sql, most_sql))
                                    .attr("collect")();
                for (auto row : rows) {
                    if (row[py::int_(0)].is_none()) continue;
                    lo = combined(least, lo, decimal(row[py::int_(0)]));
                    hi = combined(most, hi, decimal(row[py::int_(1)]));
                }
            }
        }
        if (!lo.is_none() && !lo.equal(hi)) {
            py::object step = histogram_step(lo, hi, num_bins);
            if (!doubles_hold_apart(histogram_edges(lo, hi, step, num_bins.cast<long>()), true))
                return exact_quantile_buckets(m, samples, lo, hi, points);
        }
        for (auto p : true_divide(points, py::int_(100)).attr("tolist")()) edges.append(pct[position_index[p]]);
        edges[py::int_(0)] = min_combined;
        edges[py::int_(edges.size() - 1)] = max_combined;
    }
    return count_buckets(m, samples, edges);
}

py::object histogram_handler(py::module_& m, const Args& a) {
    const py::object &expected_dist = a["expected_dist"], &new_dist = a["new_dist"];
    require_frame("spark_histogram_handler", "expected_dist", expected_dist);
    require_frame("spark_histogram_handler", "new_dist", new_dist);
    py::object column_name = expected_dist.attr("schema")[py::int_(0)].attr("name");
    if (truthy(a["is_categorical"])) return categorical_way(m, expected_dist, new_dist, column_name);
    const py::object& breakpoints = a["breakpoints"];
    if (!breakpoints.is_none()) {
        py::list edges = checked_breakpoints(breakpoints);
        const Samples samples(expected_dist, new_dist, column_name);
        if (samples.exact) {
            py::list exact = exact_breakpoints(breakpoints);
            if (!doubles_hold_apart(exact)) return exact_count_buckets(m, samples, exact);
        }
        return count_buckets(m, samples, edges);
    }
    return data_way(m, expected_dist, new_dist, column_name, a["number_of_bins"], a["bucket_type"]);
}

}  // namespace

void body_calculation_handlers(py::module_& m) {
    bind_import(m, "collections", "Counter");
    for (const char* name : {"List", "Optional", "Tuple"}) bind_import(m, "typing", name);
    bind_module(m, "numpy", "np");
    bind_module(m, "scipy", "sp");
    auto proxy = bind_import(m, "vesk.calculation_handlers", "proxy_calculation_for_type");
    auto spark_df = bind_import(m, "pyspark.sql.dataframe", "DataFrame", "SparkDataframe");
    bind_import(m, "pyspark.sql.functions", "abs", "spark_abs");
    for (const char* name : {"col", "count", "cume_dist", "last", "percentile_approx"})
        bind_import(m, "pyspark.sql.functions", name);
    bind_import(m, "pyspark.sql.functions", "max", "spark_max");
    bind_import(m, "pyspark.sql.functions", "min", "spark_min");
    bind_import(m, "pyspark.sql.window", "Window");
    bind_import(m, "vesk.spark.utils", "computeNumericHistogram2");

    py::object List = m.attr("List"), Optional = m.attr("Optional"), Tuple = m.attr("Tuple");
    py::object str = builtin("str"), int_ = builtin("int"), float_ = builtin("float"), bool_ = builtin("bool");

    interop::function(m, "id_func", {arg("x")}, id_func);
    interop::function(m, "scale_range", {arg("input"), arg("min"), arg("max")},
                      [m](const Args& a) mutable { return scale_range(m, a); });

    py::object fractions = py::object(List[float_]);
    interop::function(m, "spark_histogram_handler",
                      {arg("expected_dist").ann(spark_df), arg("new_dist").ann(spark_df),
                       arg("number_of_bins").ann(Optional[int_]).dflt(py::none()),
                       arg("bucket_type").ann(str).dflt(py::str("bins")),
                       arg("is_categorical").ann(bool_).dflt(py::bool_(false)),
                       arg("breakpoints").ann(Optional[fractions]).dflt(py::none()), starstar("kwargs")},
                      [m](const Args& a) mutable { return histogram_handler(m, a); },
                      Tuple[py::make_tuple(fractions, fractions)]);
    interop::function(m, "get_cdf", {arg("df").ann(spark_df), arg("col_name").ann(str)},
                      [m](const Args& a) mutable { return get_cdf(m, a); }, spark_df);

    // Shipped to Spark's Python workers by mapInArrow: pickled by reference to these classes.
    interop::ClassBuilder(m, "_RangeGaps", py::make_tuple(builtin("object")))
        .method("__call__", {arg("self"), arg("batches")}, range_gaps)
        .build();
    interop::ClassBuilder(m, "_PartitionGaps", py::make_tuple(builtin("object")))
        .method("__call__", {arg("self"), arg("batches")}, partition_gaps)
        .build();

    // the registration is asked for before the function exists
    py::object decorator = proxy("ks_2samp", spark_df);
    interop::decorated_function(m, decorator, "spark_ks_2samp", {arg("df1").ann(spark_df), arg("df2").ann(spark_df)},
                                [m](const Args& a) mutable { return ks_2samp(m, a); },
                                Tuple[py::make_tuple(float_, float_)]);
}

}  // namespace spark
