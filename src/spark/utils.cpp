// vesk.spark.utils: DataFrame hash, numeric histograms in Spark SQL, column-kind guess and
// model predictions through a pandas UDF.
#include "spark/by_position.hpp"
#include "spark/column_plans.hpp"
#include "spark/common.hpp"
#include "spark/histograms.hpp"
#include "spark/row_hash.hpp"

#include <algorithm>
#include <cmath>
#include <functional>
#include <stdexcept>
#include <limits>
#include <optional>
#include <unordered_map>
#include <utility>
#include <vector>

namespace spark {

namespace {

py::object hash_df(py::module_& /*m*/, const Args& a) {
    const py::object& df = a[0];
    // Row count and hash sum in one aggregate. The sum runs in decimal(38,0), which cannot
    // overflow, and is wrapped to 64 bits here: the same value whatever the ANSI setting.
    // struct fields whose names clash read by position: names are not hashed
    py::object frame = fields_by_position(df);
    py::object row = frame.attr("selectExpr")("count(1)", "sum(CAST(" + row_hash_sql(frame) + " AS DECIMAL(38,0)))")
                         .attr("first")();
    if (py::int_(row[py::int_(0)]).cast<long long>() <= 0) return py::int_(0);
    py::object total = builtin("int")(row[py::int_(1)]);
    py::object two64 = py::int_(1).attr("__lshift__")(64);
    py::object two63 = py::int_(1).attr("__lshift__")(63);
    py::object wrapped = total.attr("__mod__")(two64);
    if (wrapped.attr("__ge__")(two63).cast<bool>()) wrapped = wrapped - two64;
    return wrapped;
}

// Both histograms count numbers and booleans (as 0 and 1), and a column of nulls alone; any other
// type is refused from the schema, before any job: dates and timestamps have no numeric step,
// text would be cast (dropped or counted) as numbers, and maps or variants have no order.
void refuse_non_numeric(const char* function, const std::string& name, const py::object& type) {
    py::object T = py::module_::import("pyspark.sql.types");
    for (const char* t : {"NumericType", "BooleanType", "NullType"})
        if (py::isinstance(type, T.attr(t))) return;
    throw py::type_error(std::string(function) + ": column '" + name + "' has type " +
                         std::string(py::str(type.attr("simpleString")())) +
                         "; a numeric histogram needs a numeric column");
}

py::object compute_numeric_histogram(py::module_& /*m*/, const Args& a) {
    const py::object &df = a[0], &value_col = a[1];
    const long n = checked_bins("computeNumericHistogram", a[2]);
    const py::int_ bins(n);
    std::string name = py::str(value_col);
    // The type from the frame's schema and the queries as SQL text: each Column built in
    // Python is a few calls into the JVM, which a histogram of 20 buckets feels.
    py::object type = field_type(df, value_col);
    refuse_non_numeric("computeNumericHistogram", name, type);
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
        return py::make_tuple(histogram_edges(nan, nan, step, n), counts);
    }
    if (is_float_type(type)) {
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
    py::object step = histogram_step(min_val, max_val, bins);
    py::list edges = histogram_edges(min_val, max_val, step, n);
    py::list counts;
    if (min_val.equal(max_val)) {
        // Every edge is the one value, which the last bucket holds: a count is all it takes.
        py::object present = df.attr("selectExpr")("count(" + values + ")").attr("first")()[py::int_(0)];
        for (long i = 0; i + 1 < n; ++i) counts.append(0);
        if (n > 0) counts.append(present);
    } else {
        counts = count_in_buckets(df, quoted, type, edges, step, n, max_val, values != quoted);
    }
    return py::make_tuple(edges, counts);
}

}  // namespace


namespace {

py::object compute_numeric_histogram2(py::module_& /*m*/, const Args& a) {
    const py::object &df = a[0], &value_col = a[1];
    py::object max_val = a[2], min_val = a[3];
    const long n = checked_bins("computeNumericHistogram2", a[4]);
    py::object type = field_type(df, value_col);
    refuse_non_numeric("computeNumericHistogram2", py::str(value_col), type);
    py::object step = histogram_step(min_val, max_val, py::int_(n));
    // Whole-number bounds on a decimal column whose edges doubles cannot tell apart (past 2^53,
    // close together) are the decimals they equal, and the values compare with them exactly.
    py::object decimal = decimal_type();
    if (py::isinstance<py::float_>(step) && py::isinstance(type, py::module_::import("pyspark.sql.types").attr("DecimalType")) &&
        py::isinstance<py::int_>(min_val) && py::isinstance<py::int_>(max_val)) {
        py::object lo = decimal(min_val), hi = decimal(max_val);
        py::object exact_step = histogram_step(lo, hi, py::int_(n));
        if (!doubles_hold_apart(histogram_edges(lo, hi, exact_step, n), true)) {
            min_val = lo;
            max_val = hi;
            step = exact_step;
        }
    }
    // the bounds travel as doubles in the query text, where Spark reads no nan or inf
    py::object math = py::module_::import("math");
    if (!math.attr("isfinite")(min_val).cast<bool>() || !math.attr("isfinite")(step).cast<bool>())
        throw py::value_error("computeNumericHistogram2: the bounds and the range between them must be finite, got "
                              "max_val=" + std::string(py::repr(max_val)) + ", min_val=" +
                              std::string(py::repr(min_val)));
    std::string value = quote_ident(py::str(value_col));
    // A whole-number bound beside a decimal one is the decimal it equals: the edges, and the
    // exact comparisons made of them, are decimals throughout.
    py::list edges = histogram_edges(min_val, max_val, step, n);
    py::list counts = count_in_buckets(df, value, type, edges, step, n, py::none(), true);
    return py::make_tuple(edges, counts);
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

// The first prediction that a double column cannot hold (not a number, a boolean or missing),
// or None: Arrow's own refusal names neither the model nor the column.
py::object first_non_number(const py::object& series) {
    py::module_ pd = py::module_::import("pandas");
    py::object types = pd.attr("api").attr("types");
    if (truthy(types.attr("is_bool_dtype")(series)) ||
        (truthy(types.attr("is_numeric_dtype")(series)) && !truthy(types.attr("is_complex_dtype")(series))))
        return py::none();
    py::object real = py::module_::import("numbers").attr("Real"), np_bool = py::module_::import("numpy").attr("bool_");
    py::object is_scalar = types.attr("is_scalar"), isna = pd.attr("isna");
    py::object values = series.attr("tolist")();
    for (auto v : values) {
        if (py::isinstance(v, real) || py::isinstance(v, np_bool)) continue;
        if (truthy(is_scalar(v)) && truthy(isna(v))) continue;
        return py::reinterpret_borrow<py::object>(v);
    }
    return py::none();
}

// Per-batch prediction function shipped to Spark's Python workers: pickled by reference to
// its class plus its state (the broadcast model, the feature list, the output type and where the
// predictions go, for errors).
py::object batch_predict(const Args& a) {
    const py::object& self = a[0];
    py::module_ pd = py::module_::import("pandas");
    py::object frame = pd.attr("concat")(py::list(a.varargs()), "axis"_a = 1);
    frame.attr("columns") = self.attr("feature_cols");
    py::object model = self.attr("clf_model").attr("value");
    py::object series = pd.attr("Series")(model.attr("predict")(frame));
    if (py::str(self.attr("output")).equal(py::str("string"))) {
        // the model's own labels as text, missing ones as null
        py::object missing = series.attr("isna")();
        return series.attr("astype")(builtin("str")).attr("where")(~missing, py::none());
    }
    py::object bad = first_non_number(series);
    if (!bad.is_none())
        throw py::type_error(py::str("predictions_from_sklearn: the predictions of {}.predict hold {!r} ({}), which "
                                     "cannot be put in {}")
                                 .format(py::type::of(model).attr("__qualname__"), bad,
                                         py::type::of(bad).attr("__name__"), self.attr("destination")));
    return series;
}

bool is_text_type(const py::object& data_type) {
    py::module_ types = py::module_::import("pyspark.sql.types");
    for (const char* name : {"StringType", "CharType", "VarcharType"})
        if (py::hasattr(types, name) && py::isinstance(data_type, types.attr(name))) return true;
    return false;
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
        for (auto field : schema_fields(df)) {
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
    // A text target is predicted as the model's labels as text, which compare equal to its values;
    // any other target as doubles cast to its type.
    py::object target_type = py::none();
    if (!target_label.is_none()) target_type = df.attr("schema")[target_label].attr("dataType");
    const bool text = !target_type.is_none() && is_text_type(target_type);
    py::str destination =
        target_type.is_none()
            ? py::str("the prediction column {!r}, of type double (no target_label)").format(prediction_label)
            : py::str("the type of the target column {!r} ({})")
                  .format(target_label, target_type.attr("simpleString")());
    py::object clf_model = df.attr("sparkSession").attr("sparkContext").attr("broadcast")(model);
    py::object predictor = m.attr("_BatchPredictor")();
    predictor.attr("feature_cols") = feature_cols;
    predictor.attr("clf_model") = clf_model;
    predictor.attr("output") = py::str(text ? "string" : "double");
    predictor.attr("destination") = destination;
    py::object udf = m.attr("pandas_udf")(predictor.attr("output"))(predictor);
    // Names, not expressions: a dot or a backtick is part of the name.
    py::list columns;
    for (auto c : feature_cols) columns.append(py::isinstance<py::str>(c) ? named_col(c) : py::reinterpret_borrow<py::object>(c));
    py::object out = df.attr("withColumn")(prediction_label, udf(*columns));
    if (!target_type.is_none()) {
        py::object cast = named_col(prediction_label).attr("cast")(target_type);
        try {
            out = out.attr("withColumn")(prediction_label, cast);
        } catch (py::error_already_set& e) {
            // Spark's refusal of the cast names neither the model nor the target column
            py::object analysis = py::module_::import("pyspark.errors").attr("AnalysisException");
            if (!e.matches(analysis)) throw;
            py::object error = e.value();
            // getErrorClass is the older name of getCondition
            py::object condition =
                error.attr(py::hasattr(error, "getCondition") ? "getCondition" : "getErrorClass")();
            if (condition.is_none() || !truthy(py::str(condition).attr("startswith")("DATATYPE_MISMATCH"))) throw;
            py::object err = builtin("TypeError")(
                py::str("predictions_from_sklearn: the model's predictions (doubles) cannot be put in {}")
                    .format(destination));
            err.attr("__cause__") = error;
            PyErr_SetObject(PyExc_TypeError, err.ptr());
            throw py::error_already_set();
        }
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
    py::object hist_result = Tuple[py::make_tuple(List[float_], List[int_])];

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
    py::object series = m.attr("pd").attr("Series");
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
