// vesk.spark.calculation_handlers: the histogram handler and the two-sample
// Kolmogorov-Smirnov test for Spark DataFrames.
#include "spark/common.hpp"

#include <cmath>
#include <string>
#include <vector>

namespace spark {

namespace {

py::object nan() { return py::module_::import("math").attr("nan"); }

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

std::string text_of(const py::handle& o) { return py::repr(o); }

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

py::object categorical_counter(py::module_& m, const py::object& frame, const py::object& column_name) {
    py::object c = named_col(column_name);
    py::object counted = without_nan(c, column_type(frame, c));
    py::dict counts;
    for (auto row : frame.attr("groupBy")(c).attr("agg")(m.attr("count")(counted)).attr("collect")())
        counts[row[py::int_(0)]] = row[py::int_(1)];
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
    py::object expected_values_counter = categorical_counter(m, expected, column_name);
    py::object actual_values_counter = categorical_counter(m, actual, column_name);
    py::object sum = builtin("sum");
    py::object expect_num_samples = sum(expected_values_counter.attr("values")());
    py::object new_num_samples = sum(actual_values_counter.attr("values")());
    // Counter addition keeps only keys with a positive count, expected frame's keys first.
    py::object combined_counter = expected_values_counter + actual_values_counter;
    return py::make_tuple(shares(expected_values_counter, combined_counter, expect_num_samples),
                          shares(actual_values_counter, combined_counter, new_num_samples));
}

// A double as Spark SQL text: the shortest text that reads back as the same double.
std::string sql_double(const py::handle& e) {
    py::object f = builtin("float")(e);
    const double d = f.cast<double>();
    if (std::isinf(d)) return d > 0 ? "CAST('Infinity' AS DOUBLE)" : "CAST('-Infinity' AS DOUBLE)";
    return std::string(py::str(f)) + "D";
}

// Largest i in [lo, hi] with edges[i] <= value, for a value within [edges[0], edges[n]]: a
// balanced CASE tree, so a row is placed after log2(n) comparisons. Built as one SQL text,
// since a Column per node costs a round trip to the JVM each.
std::string bucket_search(const std::vector<std::string>& edges, long lo, long hi) {
    if (lo == hi) return std::to_string(lo);
    long mid = (lo + hi + 1) / 2;
    return "CASE WHEN value >= " + edges[static_cast<size_t>(mid)] + " THEN " + bucket_search(edges, mid, hi) +
           " ELSE " + bucket_search(edges, lo, mid - 1) + " END";
}

// Both frames' value columns as doubles, NaN as null, tagged 0 (expected) and 1 (new).
py::object tagged_union(py::module_& m, const py::object& expected, const py::object& actual,
                        const py::object& column_name) {
    py::object c = named_col(column_name);
    py::object numeric = py::module_::import("pyspark.sql.types").attr("NumericType");
    py::list parts;
    int tag = 0;
    for (const py::object& frame : {expected, actual}) {
        py::object t = column_type(frame, c);
        if (!py::isinstance(t, numeric))
            throw py::value_error("spark_histogram_handler: column " + text_of(column_name) + " of " +
                                  (tag == 0 ? "expected_dist" : "new_dist") + " has type " +
                                  std::string(py::str(t.attr("simpleString")())) +
                                  "; numeric buckets need a numeric column (is_categorical=True counts categories)");
        py::object v = without_nan(c, t).attr("cast")("double");
        parts.append(frame.attr("select")(v.attr("alias")("value"), F("lit")(tag).attr("alias")("frame")));
        ++tag;
    }
    return parts[0].attr("union")(parts[1]);
}

// Up to this many buckets the CASE tree compiles; a larger one outgrows the JVM's method size.
constexpr long kTreeBuckets = 128;

// The bucket index of `value` for any number of buckets.
std::string bucket_index(const std::vector<std::string>& edges) {
    const long n = static_cast<long>(edges.size()) - 1;
    if (n <= kTreeBuckets) return bucket_search(edges, 0, n - 1);
    // the same search as a loop over the edge array: not compiled, but its size does not grow
    std::string array = "array(";
    for (size_t i = 0; i < edges.size(); ++i) array += (i ? ", " : "") + edges[i];
    array += ")";
    long steps = 0;
    while ((1L << steps) < n) ++steps;
    const std::string mid = "shiftright(acc.lo + acc.hi + 1, 1)";
    return "aggregate(sequence(1, " + std::to_string(steps) + "), named_struct('lo', 0, 'hi', " +
           std::to_string(n - 1) + "), (acc, step) -> IF(acc.lo >= acc.hi, acc, IF(value >= element_at(" + array +
           ", " + mid + " + 1), named_struct('lo', " + mid + ", 'hi', acc.hi), named_struct('lo', acc.lo, 'hi', " +
           mid + " - 1))), acc -> acc.lo)";
}

// Counts of both frames per bucket in one aggregate. Bucket i holds [edges[i], edges[i+1]),
// the last one also its upper edge: the rule of numpy.histogram.
py::object count_buckets(py::module_& m, const py::object& combined, const py::list& edges) {
    const long n = static_cast<long>(edges.size()) - 1;
    std::vector<std::string> text;
    for (auto e : edges) text.push_back(sql_double(e));
    py::object expr = F("expr");
    py::object inside = expr("value >= " + text.front() + " AND value <= " + text.back());
    py::object rows = combined.attr("where")(inside)
                          .attr("groupBy")(m.attr("col")("frame"), expr(bucket_index(text)).attr("alias")("bucket"))
                          .attr("count")()
                          .attr("collect")();
    py::list counts[2];
    for (long i = 0; i < n; ++i) {
        counts[0].append(0);
        counts[1].append(0);
    }
    for (auto row : rows)
        counts[row[py::int_(0)].cast<int>()][row[py::int_(1)]] = row[py::int_(2)];
    py::object np = m.attr("np");
    py::list out;
    for (auto& c : counts) {
        py::object total = np.attr("sum")(c);
        py::list fractions;
        if (truthy(gt(total, py::int_(0)))) fractions = builtin("list")(true_divide(np.attr("array")(c), total));
        out.append(fractions);
    }
    return py::tuple(out);
}

// Caller-given breakpoints as floats, checked: every one of them is a bucket edge.
py::list checked_breakpoints(const py::object& breakpoints) {
    py::list edges;
    py::object to_float = builtin("float");
    for (auto b : builtin("list")(breakpoints)) {
        py::object e;
        try {
            e = to_float(b);
        } catch (py::error_already_set& err) {
            if (!err.matches(PyExc_TypeError) && !err.matches(PyExc_ValueError)) throw;
            throw py::value_error("spark_histogram_handler: breakpoints must be numbers, got " + text_of(b));
        }
        if (py::module_::import("math").attr("isnan")(e).cast<bool>())
            throw py::value_error("spark_histogram_handler: breakpoints must not be NaN");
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

// Bucket indexes are Spark ints, and every edge travels in the query text.
constexpr long kMaxBins = 1000000;

py::object checked_bin_count(const py::object& number_of_bins) {
    py::object n;
    if (!py::isinstance<py::bool_>(number_of_bins)) {
        try {
            n = py::module_::import("operator").attr("index")(number_of_bins);
        } catch (py::error_already_set& err) {
            if (!err.matches(PyExc_TypeError)) throw;
            // a whole float such as 4.0 is fine
            if (py::isinstance<py::float_>(number_of_bins) &&
                number_of_bins.attr("is_integer")().cast<bool>())
                n = builtin("int")(number_of_bins);
        }
    }
    if (!n) throw py::value_error("spark_histogram_handler: number_of_bins must be a whole number, got " +
                                  text_of(number_of_bins));
    if (truthy(compare(n, py::int_(1), Py_LT)))
        throw py::value_error("spark_histogram_handler: number_of_bins must be at least 1, got " + text_of(n));
    if (truthy(gt(n, py::int_(kMaxBins))))
        throw py::value_error("spark_histogram_handler: number_of_bins must be at most " + std::to_string(kMaxBins) +
                              ", got " + text_of(n));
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

    py::object combined_dist = tagged_union(m, expected, actual, column_name);
    py::object v = m.attr("col")("value");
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
    py::list aggs;
    aggs.append(m.attr("count")(F("lit")(1)));
    aggs.append(m.attr("spark_min")(v));
    aggs.append(m.attr("spark_max")(v));
    if (quantiles) aggs.append(m.attr("percentile_approx")(v, positions));
    py::object bounds = combined_dist.attr("agg")(*aggs).attr("collect")()[py::int_(0)];

    const py::object n_rows = bounds[py::int_(0)];
    py::object min_combined = bounds[py::int_(1)], max_combined = bounds[py::int_(2)];
    // Nothing to bucket: no edges can be derived, and neither frame has a counted value.
    if (n_rows.cast<long long>() == 0 || min_combined.is_none()) return py::make_tuple(py::list(), py::list());
    py::object isinf = py::module_::import("math").attr("isinf");
    if (isinf(min_combined).cast<bool>() || isinf(max_combined).cast<bool>())
        throw py::value_error("spark_histogram_handler: column " + text_of(column_name) +
                              " holds an infinite value; bucket edges derived from the data must be finite");
    if (!num_bins) {
        py::object log_n = np.attr("log10")(n_rows);
        num_bins = builtin("max")(kMinDerivedBins, builtin("round")(py::float_(1.0) + py::float_(3.322) * log_n));
    }
    py::object points = percent_points(m, num_bins);
    py::list edges;
    if (bins) {
        py::object lo = min_combined, hi = max_combined;
        if (lo.equal(hi)) {
            // one value only: a unit range around it, as numpy.histogram does
            lo = lo - py::float_(0.5);
            hi = hi + py::float_(0.5);
        }
        edges = m.attr("scale_range")(points, lo, hi);
        // scaling may miss the bounds by a rounding error; the maximum must stay inside
        edges[py::int_(0)] = lo;
        edges[py::int_(edges.size() - 1)] = hi;
    } else {
        py::list pct = bounds[py::int_(3)];
        for (auto p : true_divide(points, py::int_(100)).attr("tolist")()) edges.append(pct[position_index[p]]);
        edges[py::int_(0)] = min_combined;
        edges[py::int_(edges.size() - 1)] = max_combined;
    }
    return count_buckets(m, combined_dist, edges);
}

py::object histogram_handler(py::module_& m, const Args& a) {
    const py::object &expected_dist = a["expected_dist"], &new_dist = a["new_dist"];
    py::object column_name = expected_dist.attr("schema")[py::int_(0)].attr("name");
    if (truthy(a["is_categorical"])) return categorical_way(m, expected_dist, new_dist, column_name);
    const py::object& breakpoints = a["breakpoints"];
    if (!breakpoints.is_none()) {
        py::list edges = checked_breakpoints(breakpoints);
        return count_buckets(m, tagged_union(m, expected_dist, new_dist, column_name), edges);
    }
    return data_way(m, expected_dist, new_dist, column_name, a["number_of_bins"], a["bucket_type"]);
}

// ---- Kolmogorov-Smirnov test ---------------------------------------------------------------

// Occurrences of each distinct value of `c`, nulls and NaN left out: a distributed aggregate,
// so no window ever sees more than one row per distinct value.
py::object value_counts(py::module_& m, const py::object& df, const py::object& c, const std::string& value,
                        const char* n) {
    return df.attr("select")(c.attr("alias")(value))
        .attr("na")
        .attr("drop")()
        .attr("groupBy")(named_col(py::str(value)))
        .attr("agg")(m.attr("count")(F("lit")(1)).attr("alias")(n));
}

py::object cumulative_window(py::module_& m, const py::object& order, bool whole) {
    py::object W = m.attr("Window");
    py::object upper = whole ? W.attr("unboundedFollowing") : W.attr("currentRow");
    return W.attr("orderBy")(order).attr("rowsBetween")(W.attr("unboundedPreceding"), upper);
}

py::object get_cdf(py::module_& m, const Args& a) {
    const py::object &df = a["df"], &col_name = a["col_name"];
    py::object name = df.attr("schema")[py::int_(0)].attr("name");
    py::object c = named_col(name);
    py::object counts = value_counts(m, df, c, py::str(name), "__vesk_count");
    py::object n = m.attr("col")("__vesk_count");
    py::object below = F("sum")(n).attr("over")(cumulative_window(m, c, false));
    py::object total = F("sum")(n).attr("over")(cumulative_window(m, c, true));
    return counts.attr("select")(c, true_divide(below, total).attr("alias")(col_name));
}

// Occurrences of each distinct value of one sample, beside a zero count for the other.
py::object tagged_counts(py::module_& m, const py::object& df, const py::object& c, bool first) {
    py::object none = F("lit")(0).attr("cast")("long");
    return value_counts(m, df, c, "value", "n").attr("select")(
        m.attr("col")("value"), (first ? m.attr("col")("n") : none).attr("alias")("n_1"),
        (first ? none : m.attr("col")("n")).attr("alias")("n_2"));
}

py::object ks_2samp(py::module_& m, const Args& a) {
    const py::object &df1 = a["df1"], &df2 = a["df2"];
    py::object name = df1.attr("schema")[py::int_(0)].attr("name");
    py::object col = m.attr("col");
    py::object zero = F("lit")(0);
    // Both samples' counts stacked under plain column names: no join, so frames of one lineage
    // (splits of one frame, or one frame twice) cannot be confused.
    py::object counts = tagged_counts(m, df1, named_col(name), true)
                            .attr("union")(tagged_counts(m, df2, named_col(name), false));
    // RANGE frames take in the other sample's row of the same value. A sample's distribution
    // is 0 below its smallest value: the sums run from the start.
    py::object W = m.attr("Window");
    py::object order = W.attr("orderBy")(col("value"));
    py::object upto = order.attr("rangeBetween")(W.attr("unboundedPreceding"), W.attr("currentRow"));
    py::object all = order.attr("rangeBetween")(W.attr("unboundedPreceding"), W.attr("unboundedFollowing"));
    py::object dists = counts.attr("select")(
        F("sum")(col("n_1")).attr("over")(upto).attr("alias")("cum_1"),
        F("sum")(col("n_2")).attr("over")(upto).attr("alias")("cum_2"),
        F("sum")(col("n_1")).attr("over")(all).attr("alias")("n1"),
        F("sum")(col("n_2")).attr("over")(all).attr("alias")("n2"));
    py::object cum_1 = col("cum_1"), cum_2 = col("cum_2"), t1 = col("n1"), t2 = col("n2");
    // The distance as an exact fraction over n1 * n2, while that product fits a long; the
    // statistic is then correctly rounded, not a difference of two rounded fractions.
    py::object fits = compare(t1.attr("cast")("double") * t2, F("lit")(4.0e18), Py_LT);
    py::object exact = F("when")(fits, m.attr("spark_abs")(cum_1 * t2 - cum_2 * t1));
    py::object both = gt(t1, zero) & gt(t2, zero);
    py::object rounded =
        F("when")(both, m.attr("spark_abs")(true_divide(cum_1, t1) - true_divide(cum_2, t2)));
    py::object row = dists.attr("agg")(m.attr("spark_max")(exact), m.attr("spark_max")(rounded),
                                       m.attr("spark_max")(t1), m.attr("spark_max")(t2))
                         .attr("collect")()[py::int_(0)];

    py::object n1 = row[py::int_(2)], n2 = row[py::int_(3)];
    const bool empty1 = n1.is_none() || n1.cast<long long>() == 0;
    const bool empty2 = n2.is_none() || n2.cast<long long>() == 0;
    if (empty1 || empty2) {
        std::string which = empty1 && empty2 ? "neither df1 nor df2 holds" : empty1 ? "df1 holds" : "df2 holds";
        throw py::value_error("spark_ks_2samp: " + which + " a value in column " + text_of(name) +
                              " that is neither null nor NaN; the test needs two non-empty samples");
    }
    py::object distance = row[py::int_(0)];
    py::object ks_stat = distance.is_none() ? builtin("float")(row[py::int_(1)]) : true_divide(distance, n1 * n2);
    py::object np = m.attr("np");
    py::object en = np.attr("sqrt")(true_divide(n1 * n2, builtin("float")(n1 + n2)));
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

    // the registration is asked for before the function exists
    py::object decorator = proxy("ks_2samp", spark_df);
    interop::decorated_function(m, decorator, "spark_ks_2samp", {arg("df1").ann(spark_df), arg("df2").ann(spark_df)},
                                [m](const Args& a) mutable { return ks_2samp(m, a); },
                                Tuple[py::make_tuple(float_, float_)]);
}

}  // namespace spark
