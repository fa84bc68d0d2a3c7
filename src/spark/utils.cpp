// vesk.spark.utils: DataFrame hash, numeric histograms in Spark SQL, column-kind guess and
// model predictions through a pandas UDF.
#include "spark/column_plans.hpp"
#include "spark/common.hpp"
#include "spark/row_hash.hpp"

#include <algorithm>
#include <cmath>
#include <utility>
#include <vector>

namespace spark {

namespace {

// The most buckets a histogram may have: every bucket is a row that comes back to the
// driver, and far larger counts ran the driver out of heap.
constexpr long kMaxBins = 1000000;

std::string type_name_of(const py::handle& o) { return py::str(py::type::of(o).attr("__name__")); }

// `bins` read the way range() reads an int: anything with __index__ (bool and NumPy integers
// too), never a float. 0 passes: the step's division by zero reports it.
long checked_bins(const std::string& func, const py::object& bins) {
    py::object n;
    try {
        n = builtin("int")(py::module_::import("operator").attr("index")(bins));
    } catch (py::error_already_set& err) {
        if (!err.matches(PyExc_TypeError)) throw;
        throw py::type_error(func + ": bins must be an integer, not " + type_name_of(bins) + " (" +
                             std::string(py::repr(bins)) + ")");
    }
    if (truthy(compare(n, py::int_(0), Py_LT)))
        throw py::value_error(func + ": bins must be at least 1, got " + std::string(py::str(n)));
    if (truthy(compare(n, py::int_(kMaxBins), Py_GT)))
        throw py::value_error(func + ": bins must be at most " + std::to_string(kMaxBins) + ", got " +
                              std::string(py::str(n)));
    return n.cast<long>();
}

std::string width_bucket_sql(const std::string& value, const std::string& lo, const std::string& hi, long bins) {
    return "width_bucket(" + value + ", " + lo + ", " + hi + ", " + std::to_string(bins) + ") as bucket";
}

// Buckets of at most this many are collected as rows; more come back through Arrow, which
// brings a million in about a second where Row objects took ten.
constexpr long kRowCollectedBuckets = 10000;

// Counts per bucket of the bucket expression for the buckets 1..n, in bucket order. Only the
// grouped rows of buckets that hold values come back (at most n + 2, with bucket 0 and the null
// bucket); the empty ones are filled in here.
py::list bucket_counts(const py::object& df, const std::string& bucket_expr, long n) {
    py::object grouped = df.attr("selectExpr")(bucket_expr).attr("groupBy")("bucket").attr("count")();
    if (n <= kRowCollectedBuckets) {
        std::vector<long long> counts(static_cast<size_t>(n), 0);
        for (auto row : grouped.attr("collect")()) {
            py::object bucket = row[py::int_(0)];
            if (bucket.is_none()) continue;
            const long long b = bucket.cast<long long>();
            if (b >= 1 && b <= n) counts[static_cast<size_t>(b - 1)] = row[py::int_(1)].cast<long long>();
        }
        py::list out;
        for (long long c : counts) out.append(c);
        return out;
    }
    py::object np = py::module_::import("numpy");
    py::object table = grouped.attr("toArrow")();
    // the null bucket reads as NaN, which no comparison below lets through
    py::object buckets = table.attr("column")("bucket").attr("to_numpy")("zero_copy_only"_a = false);
    py::object counts = table.attr("column")("count").attr("to_numpy")("zero_copy_only"_a = false);
    py::object inside = compare(buckets, py::int_(1), Py_GE).attr("__and__")(compare(buckets, py::int_(n), Py_LE));
    py::object filled = np.attr("zeros")(n, "dtype"_a = "int64");
    py::object slots = (buckets.attr("__getitem__")(inside) - py::int_(1)).attr("astype")("int64");
    filled.attr("__setitem__")(slots, counts.attr("__getitem__")(inside));
    return filled.attr("tolist")();
}

py::list edges_of(const py::object& min_val, const py::object& step, long bins) {
    py::list edges;
    for (long i = 0; i <= bins; ++i) edges.append(min_val + py::int_(i) * step);
    return edges;
}

// An integer or Decimal as a Spark SQL decimal literal, never in exponent form.
std::string decimal_literal(const py::object& x) {
    std::string digits = py::isinstance<py::int_>(x) ? std::string(py::str(x))
                                                     : std::string(py::str(builtin("format")(x, "f")));
    return "(" + digits + "BD)";
}

// Integral or decimal bounds that differ but meet as doubles (2**53 and 2**53 + 1): width_bucket
// would see equal bounds and place no value. Counting instead from the minimum, in a decimal
// type that holds every value of the column exactly, turns the tiny range into doubles that
// keep the values apart (a column of 38 significant digits loses its last one in the subtraction;
// the counts still add up). One step of double slack covers Spark rounding a bound otherwise.
bool bounds_meet_as_doubles(const py::object& lo, const py::object& hi) {
    py::object math = py::module_::import("math"), to_float = builtin("float");
    py::object next = math.attr("nextafter")(to_float(lo), math.attr("inf"));
    return truthy(compare(next, to_float(hi), Py_GE));
}

std::string offset_value_sql(const std::string& value, const py::object& field_type, const py::object& lo,
                             const py::object& hi) {
    long scale = 0;
    if (std::string(py::str(field_type.attr("typeName")())) == "decimal") scale = field_type.attr("scale").cast<long>();
    py::object abs_ = builtin("abs");
    py::object widest = builtin("max")(abs_(lo), abs_(hi));
    long digits = static_cast<long>(py::len(py::str(builtin("int")(widest))));
    long precision = std::min(38L, digits + scale);
    return "cast(" + value + " as decimal(" + std::to_string(precision) + "," + std::to_string(scale) + ")) - " +
           decimal_literal(lo);
}

// Whether Spark reads the number text of `x` (or, for a decimal, its value) as the double
// nearest to it, as the host's float() does. Integer text and exponent form are parsed that way;
// positional text is a decimal whose unscaled digits become a double and are divided by a power
// of ten: nearest while those digits fit in 53 bits.
bool reads_as_nearest_double(const py::object& x) {
    std::string digits;
    if (py::isinstance<py::int_>(x)) return true;
    if (py::isinstance<py::float_>(x)) {
        std::string text = number_text(x);
        if (text.find_first_of("eE") != std::string::npos) return true;
        for (char ch : text)
            if (ch >= '0' && ch <= '9') digits += ch;
    } else {
        py::object sign_digits_exponent = x.attr("as_tuple")();
        for (auto d : sign_digits_exponent.attr("digits")) digits += std::string(py::str(d));
    }
    if (digits.empty()) return true;
    return truthy(compare(builtin("int")(py::str(digits)), py::int_(1).attr("__lshift__")(53), Py_LE));
}

py::object hash_df(py::module_& /*m*/, const Args& a) {
    const py::object& df = a[0];
    // Row count and hash sum in one aggregate. The sum runs in decimal(38,0), which cannot
    // overflow, and is wrapped to 64 bits here: the same value whatever the ANSI setting.
    py::object row = df.attr("selectExpr")("count(1)", "sum(CAST(" + row_hash_sql(df) + " AS DECIMAL(38,0)))")
                         .attr("first")();
    if (py::int_(row[py::int_(0)]).cast<long long>() <= 0) return py::int_(0);
    py::object total = builtin("int")(row[py::int_(1)]);
    py::object two64 = py::int_(1).attr("__lshift__")(64);
    py::object two63 = py::int_(1).attr("__lshift__")(63);
    py::object wrapped = total.attr("__mod__")(two64);
    if (wrapped.attr("__ge__")(two63).cast<bool>()) wrapped = wrapped - two64;
    return wrapped;
}

py::object compute_numeric_histogram(py::module_& /*m*/, const Args& a) {
    const py::object &df = a[0], &value_col = a[1];
    const long n = checked_bins("computeNumericHistogram", a[2]);
    const py::int_ bins(n);
    std::string name = py::str(value_col);
    // The type from the frame's schema and the queries as SQL text: each Column built in
    // Python is a few calls into the JVM, which a histogram of 20 buckets feels.
    py::object type = field_type(df, value_col);
    py::object math = py::module_::import("math");
    auto bounds = [&](const std::string& values) {
        return df.attr("selectExpr")("min(" + values + ")", "max(" + values + ")").attr("first")();
    };
    const std::string quoted = quote_ident(name);
    std::string values = quoted;
    py::object row = bounds(values);
    // NaN is a missing value, never a bound. Spark orders it above every number, so a NaN
    // maximum tells of one, and only then are the bounds asked for again without it: a column
    // without NaN is spared the test on every row.
    if (is_float_type(type) && !py::object(row[py::int_(1)]).is_none() &&
        math.attr("isnan")(row[py::int_(1)]).cast<bool>()) {
        values = without_nan_sql(quoted, type);
        row = bounds(values);
    }
    py::object min_val = row[py::int_(0)], max_val = row[py::int_(1)];
    if (min_val.is_none()) {  // no value present
        py::object nan = math.attr("nan");
        py::object step = true_divide(nan, bins);  // bins 0 still fails as a division by zero
        py::list counts;
        for (long i = 0; i < n; ++i) counts.append(0);
        return py::make_tuple(edges_of(nan, step, n), counts);
    }
    const bool floating = is_float_type(type);
    if (floating) {
        for (const py::object& bound : {min_val, max_val}) {
            if (math.attr("isinf")(bound).cast<bool>())
                throw py::value_error("column '" + name + "' holds an infinite value; histogram bounds must be finite");
        }
        // -1e308 to 1e308: every bucket would be infinitely wide
        if (!math.attr("isfinite")(max_val - min_val).cast<bool>())
            throw py::value_error("column '" + name + "' holds values from " + std::string(py::str(min_val)) +
                                  " to " + std::string(py::str(max_val)) +
                                  ", a range wider than the largest double; histogram bounds must be finite");
    }
    py::object step = true_divide(max_val - min_val, bins);
    py::list counts;
    if (min_val.equal(max_val)) {
        // width_bucket gives no bucket when the bounds are equal: every value sits at the top.
        // Counted only here, where the histogram query would count nothing.
        py::object present = df.attr("selectExpr")("count(" + values + ")").attr("first")()[py::int_(0)];
        for (long i = 0; i + 1 < n; ++i) counts.append(0);
        if (n > 0) counts.append(present);
    } else {
        std::string value = quoted, lo = number_text(min_val), hi = number_text(max_val);
        if (!floating && bounds_meet_as_doubles(min_val, max_val)) {
            value = offset_value_sql(value, type, min_val, max_val);
            lo = "0";
            hi = number_text(max_val - min_val);
        }
        counts = bucket_counts(df, width_bucket_sql(value, lo, hi, n), n + 1);
        // the top bucket holds the values equal to the maximum
        py::object top = counts[py::int_(n)];
        if (top.cast<long long>() != 0) counts[py::int_(n - 1)] = py::object(counts[py::int_(n - 1)]) + top;
        counts.attr("pop")();
    }
    return py::make_tuple(edges_of(min_val, step, n), counts);
}

}  // namespace

py::object numeric_histogram_of_counts(const py::object& field_type, const py::list& values, const py::list& counts,
                                       const py::object& bins) {
    const long n = checked_bins("computeNumericHistogram", bins);
    if (values.empty()) return py::none();
    py::object min_val = builtin("min")(values), max_val = builtin("max")(values);
    py::object step = true_divide(max_val - min_val, py::int_(n));
    std::vector<long long> per_bucket(static_cast<size_t>(n) + 2, 0);
    if (min_val.equal(max_val)) {
        per_bucket[static_cast<size_t>(n)] = builtin("sum")(counts).cast<long long>();
    } else {
        const bool floating = is_float_type(field_type);
        const bool decimal = std::string(py::str(field_type.attr("typeName")())) == "decimal";
        py::object to_float = builtin("float");
        const double lo = to_float(min_val).cast<double>(), hi = to_float(max_val).cast<double>();
        // what the query would refuse, or count from an offset: the query itself decides
        if (!std::isfinite(lo) || !std::isfinite(hi) || !std::isfinite(hi - lo)) return py::none();
        if (!floating && bounds_meet_as_doubles(min_val, max_val)) return py::none();
        if (!reads_as_nearest_double(min_val) || !reads_as_nearest_double(max_val)) return py::none();
        if (decimal) {
            for (auto v : values)
                if (!reads_as_nearest_double(py::reinterpret_borrow<py::object>(v))) return py::none();
        }
        // width_bucket's arithmetic in the same doubles, in its order: a value on an edge in
        // exact arithmetic can fall either side of it, and dividing by the bucket width instead
        // moves some of them
        const double range = hi - lo, buckets = static_cast<double>(n);
        for (size_t i = 0; i < values.size(); ++i) {
            const double d = to_float(values[i]).cast<double>();
            const long long b = d >= hi ? n + 1 : static_cast<long long>((d - lo) * buckets / range) + 1;
            if (b >= 1 && b <= n + 1) per_bucket[static_cast<size_t>(b)] += counts[i].cast<long long>();
        }
    }
    // the top bucket holds the values equal to the maximum
    per_bucket[static_cast<size_t>(n)] += per_bucket[static_cast<size_t>(n) + 1];
    py::list out;
    for (long i = 1; i <= n; ++i) out.append(per_bucket[static_cast<size_t>(i)]);
    return py::make_tuple(edges_of(min_val, step, n), out);
}

namespace {

py::object compute_numeric_histogram2(py::module_& /*m*/, const Args& a) {
    const py::object &df = a[0], &value_col = a[1], &max_val = a[2], &min_val = a[3];
    const long n = checked_bins("computeNumericHistogram2", a[4]);
    py::object step = true_divide(max_val - min_val, py::int_(n));
    // the bounds travel as doubles in the query text, where Spark reads no nan or inf
    py::object math = py::module_::import("math");
    if (!math.attr("isfinite")(min_val).cast<bool>() || !math.attr("isfinite")(step).cast<bool>())
        throw py::value_error("computeNumericHistogram2: the bounds and the range between them must be finite, got "
                              "max_val=" + std::string(py::repr(max_val)) + ", min_val=" +
                              std::string(py::repr(min_val)));
    std::string bucket_expr =
        width_bucket_sql(quote_ident(py::str(value_col)), number_text(min_val), number_text(max_val), n);
    py::list counts = bucket_counts(df, bucket_expr, n);
    return py::make_tuple(edges_of(min_val, step, n), counts);
}

// Exact distinct counts of the given columns (a null counting as one value), keyed on their
// index, in one job. One aggregate of many count_distinct would be expanded by Spark into k + 1
// copies of every row instead.
py::dict narrow_distinct_counts(const py::object& frame, const std::vector<CountedColumn>& columns) {
    py::dict counts;
    for (auto row : distinct_counts(frame, columns, true).attr("collect")()) counts[row["i"]] = row["n"];
    return counts;
}

py::object guess_cont_cat_col(py::module_& m, const Args& a) {
    const py::object& data = a[0];
    py::list numeric_types, float_types;
    for (const char* t : {"ByteType", "ShortType", "IntegerType", "LongType", "FloatType", "DoubleType", "DecimalType"})
        numeric_types.append(m.attr(t)().attr("typeName")());
    for (const char* t : {"FloatType", "DoubleType"}) float_types.append(m.attr(t)().attr("typeName")());

    py::list fields = data.attr("schema").attr("fields");
    py::list categorical;
    std::vector<CountedColumn> counted;
    long index = 0;
    for (auto field : fields) {
        py::object type_name = field.attr("dataType").attr("typeName")();
        if (!numeric_types.contains(type_name)) categorical.append(field.attr("name"));
        else if (!float_types.contains(type_name))
            counted.push_back({index, field.attr("name"), field.attr("dataType")});
        ++index;
    }
    py::object data_len = data.attr("count")();
    const long long rows = data_len.cast<long long>();
    py::object to_float = builtin("float");
    auto below_threshold = [&](const py::object& distinct) {
        return truthy(compare(true_divide(to_float(distinct), data_len), py::float_(0.001), Py_LT));
    };
    // Frames of 1 to 1000 rows: at least one value (a null counts) in at most 1000 rows is never
    // below the threshold, so the counted columns are continuous without counting them.
    if (!counted.empty() && (rows == 0 || rows > 1000)) {
        py::object zero = py::int_(0);
        below_threshold(zero);  // a frame without rows fails here, as a division by zero
        // A sample's distinct count is a lower bound of the frame's: a column whose sample
        // already reaches the threshold is continuous, and the exact count below skips it. Columns
        // of many values cost the most there; their one per cent sample shows them plainly.
        py::object sample = data.attr("sample")("withReplacement"_a = false, "fraction"_a = 0.01, "seed"_a = 7);
        py::dict lower = narrow_distinct_counts(sample, counted);
        std::vector<CountedColumn> undecided;
        for (const auto& column : counted) {
            py::object key = py::int_(column.index);
            if (below_threshold(lower.contains(key) ? py::object(lower[key]) : zero)) undecided.push_back(column);
        }
        if (!undecided.empty()) {
            py::dict exact = narrow_distinct_counts(data, undecided);
            for (const auto& column : undecided) {
                if (below_threshold(exact[py::int_(column.index)])) categorical.append(column.name);
            }
        }
    }
    py::object sorted = builtin("sorted");
    py::set cat_set(categorical);
    py::list continuous;
    py::set seen;
    for (auto name : data.attr("columns")) {
        if (cat_set.contains(name) || seen.contains(name)) continue;
        seen.add(name);
        continuous.append(name);
    }
    return py::make_tuple(sorted(cat_set), sorted(continuous));
}

// Per-batch prediction function shipped to Spark's Python workers: pickled by reference to
// its class plus its state (the broadcast model and the feature list).
py::object batch_predict(const Args& a) {
    const py::object& self = a[0];
    py::module_ pd = py::module_::import("pandas");
    py::object frame = pd.attr("concat")(py::list(a.varargs()), "axis"_a = 1);
    frame.attr("columns") = self.attr("feature_cols");
    return pd.attr("Series")(self.attr("clf_model").attr("value").attr("predict")(frame));
}

py::object predictions_from_sklearn(py::module_& m, const Args& a) {
    py::object model = a["model"], df = a["df"], feature_cols = a["feature_cols"];
    py::object prediction_label = a["prediction_label"], target_label = a["target_label"];
    py::object exclude_labels = a["exclude_labels"];
    // Precalculated predictions (subclasses included) answer through their own join;
    // their frame cannot be broadcast.
    if (py::isinstance(model, m.attr("SparkPrecalculatedModel")))
        return py::make_tuple(model.attr("predict")(df), model.attr("prediction_label"));
    // Spark would take a number for a field index or hand it to the JVM as it is
    for (const char* name : {"prediction_label", "target_label"}) {
        const py::object& label = a[name];
        if (!label.is_none() && !py::isinstance<py::str>(label))
            throw py::type_error(std::string("predictions_from_sklearn: ") + name + " must be a str or None, not " +
                                 type_name_of(label));
    }
    if (prediction_label.is_none()) prediction_label = py::str("predictions");
    if (exclude_labels.is_none()) exclude_labels = py::list();
    const bool chosen = feature_cols.is_none();
    if (chosen) {
        py::list cols;
        for (auto field : df.attr("schema").attr("fields")) {
            py::object name = field.attr("name");
            int excluded = PySequence_Contains(exclude_labels.ptr(), name.ptr());
            if (excluded < 0) throw py::error_already_set();
            if (!name.equal(target_label) && !excluded) cols.append(name);
        }
        feature_cols = cols;
    } else {
        feature_cols = builtin("list")(feature_cols);
    }
    if (py::len(feature_cols) == 0)
        throw py::value_error(chosen ? "predictions_from_sklearn: no feature columns: every column of df (" +
                                           std::string(py::repr(df.attr("columns"))) + ") is the target or excluded"
                                     : std::string("predictions_from_sklearn: no feature columns: feature_cols is empty"));
    py::object clf_model = df.attr("sparkSession").attr("sparkContext").attr("broadcast")(model);
    py::object predictor = m.attr("_BatchPredictor")();
    predictor.attr("feature_cols") = feature_cols;
    predictor.attr("clf_model") = clf_model;
    py::object udf = m.attr("pandas_udf")("double")(predictor);
    // Names, not expressions: a dot or a backtick is part of the name.
    py::list columns;
    for (auto c : feature_cols) columns.append(py::isinstance<py::str>(c) ? named_col(c) : py::reinterpret_borrow<py::object>(c));
    py::object out = df.attr("withColumn")(prediction_label, udf(*columns));
    if (!target_label.is_none()) {
        py::object target_type = out.attr("schema")[target_label].attr("dataType");
        out = out.attr("withColumn")(prediction_label, named_col(prediction_label).attr("cast")(target_type));
    }
    return py::make_tuple(out, prediction_label);
}

}  // namespace

void body_utils(py::module_& m) {
    for (const char* name : {"List", "Optional", "Tuple"}) bind_import(m, "typing", name);
    bind_module(m, "numpy", "np");
    bind_module(m, "pandas", "pd");
    auto proxy = bind_import(m, "vesk.calculation_handlers", "proxy_calculation_for_type");
    auto spark_df = bind_import(m, "pyspark.sql", "DataFrame", "SparkDataFrame");
    for (const char* name : {"col", "pandas_udf", "xxhash64"}) bind_import(m, "pyspark.sql.functions", name);
    bind_import(m, "pyspark.sql.functions", "max", "spark_max");
    bind_import(m, "pyspark.sql.functions", "min", "spark_min");
    bind_import(m, "pyspark.sql.functions", "sum", "spark_sum");
    for (const char* name : {"ByteType", "DecimalType", "DoubleType", "FloatType", "IntegerType", "LongType", "ShortType"})
        bind_import(m, "pyspark.sql.types", name);
    bind_import(m, "vesk.spark.model", "SparkPrecalculatedModel");
    m.attr("_columns_per_plan") = py::int_(kColumnsPerPlan);

    auto List = m.attr("List"), Optional = m.attr("Optional"), Tuple = m.attr("Tuple");
    auto str = builtin("str"), int_ = builtin("int"), float_ = builtin("float");
    auto hist_result = Tuple[py::make_tuple(List[float_], List[int_])];

    interop::function(m, "hash_df", {arg("df").ann(spark_df)}, [m](const Args& a) mutable { return hash_df(m, a); },
                      int_);
    interop::function(
        m, "computeNumericHistogram", {arg("df").ann(spark_df), arg("value_col").ann(str), arg("bins").ann(int_)},
        [m](const Args& a) mutable { return compute_numeric_histogram(m, a); }, hist_result);
    interop::function(m, "computeNumericHistogram2",
                      {arg("df").ann(spark_df), arg("value_col").ann(str), arg("max_val").ann(float_),
                       arg("min_val").ann(float_), arg("bins").ann(int_)},
                      [m](const Args& a) mutable { return compute_numeric_histogram2(m, a); }, hist_result);
    interop::function(m, "guess_cont_cat_col", {arg("data").ann(spark_df)},
                      [m](const Args& a) mutable { return guess_cont_cat_col(m, a); });

    // The pandas UDF reads its evaluation kind from these hints: Series in, Series out.
    auto inspect = py::module_::import("inspect");
    auto series = m.attr("pd").attr("Series");
    auto Parameter = inspect.attr("Parameter");
    interop::ClassBuilder(m, "_BatchPredictor", py::make_tuple(builtin("object")))
        .method("__call__", {arg("self"), star("cols").ann(series)}, batch_predict, series)
        .attr("__signature__",
              inspect.attr("Signature")(
                  py::make_tuple(Parameter("cols", Parameter.attr("VAR_POSITIONAL"), "annotation"_a = series)),
                  "return_annotation"_a = series))
        .attr("__annotations__", py::dict("cols"_a = series, "return"_a = series))
        .build();

    py::object decorator = proxy("predictions", spark_df);
    interop::decorated_function(
        m, decorator, "predictions_from_sklearn",
        {arg("model"), arg("df").ann(spark_df), arg("feature_cols").ann(Optional[List[str]]).dflt(py::none()),
         arg("prediction_label").ann(Optional[str]).dflt(py::none()),
         arg("target_label").ann(Optional[str]).dflt(py::none()),
         arg("exclude_labels").ann(Optional[List[str]]).dflt(py::none())},
        [m](const Args& a) mutable { return predictions_from_sklearn(m, a); });
}

}  // namespace spark
