// vesk.spark.utils: DataFrame hash, numeric histograms in Spark SQL, column-kind guess and
// model predictions through a pandas UDF.
#include "spark/common.hpp"

namespace spark {

namespace {

// Counts per bucket of width_bucket(value, min_val, max_val, bins), completed with zero
// against the generated buckets 1..n; returns the n counts in bucket order.
py::list bucket_counts(py::module_& m, const py::object& df, const py::object& value_col, const py::object& min_val,
                       const py::object& max_val, const py::object& step, const py::object& bins, long n) {
    py::object df_buckets = df.attr("sparkSession").attr("sql")("select id+1 as bucket from range(" +
                                                                 std::to_string(n) + ")");
    std::string bucket_expr = "width_bucket(" + quote_ident(py::str(value_col)) + ", " + number_text(min_val) +
                              ", " + number_text(max_val) + ", " + number_text(bins) + ") as bucket";
    py::object grouped = df.attr("selectExpr")(bucket_expr).attr("groupBy")("bucket").attr("count")();
    // The grouped side holds at most n + 2 rows: broadcasting it spares a shuffle of both sides.
    py::object histdf = df_buckets
                            .attr("join")(F("broadcast")(grouped), "on"_a = "bucket", "how"_a = "left_outer")
                            .attr("selectExpr")("bucket",
                                                number_text(min_val) + " + (bucket - 0.5) * " + number_text(step) +
                                                    " as value",
                                                "nvl(count, 0) as count");
    // at most n rows come back: ordering them here spares Spark a range-partitioning job
    py::list rows = builtin("sorted")(histdf.attr("collect")(), "key"_a = py::module_::import("operator").attr("itemgetter")(0));
    py::list counts;
    for (auto row : rows) counts.append(row[py::int_(2)]);
    return counts;
}

py::list edges_of(const py::object& min_val, const py::object& step, long bins) {
    py::list edges;
    for (long i = 0; i <= bins; ++i) edges.append(min_val + py::int_(i) * step);
    return edges;
}

py::object hash_df(py::module_& m, const Args& a) {
    const py::object& df = a[0];
    py::list cols;
    for (auto c : df.attr("columns")) cols.append(named_col(c));
    // Row count and hash sum in one aggregate. The sum runs in decimal(38,0), which cannot
    // overflow, and is wrapped to 64 bits here: the same value whatever the ANSI setting.
    py::object hashes = df.attr("select")(m.attr("xxhash64")(*cols).attr("alias")("hash"));
    py::object row = hashes
                         .attr("select")(F("count")(F("lit")(1)),
                                         m.attr("spark_sum")(m.attr("col")("hash").attr("cast")("decimal(38,0)")))
                         .attr("first")();
    if (py::int_(row[py::int_(0)]).cast<long long>() <= 0) return py::int_(0);
    py::object total = builtin("int")(row[py::int_(1)]);
    py::object two64 = py::int_(1).attr("__lshift__")(64);
    py::object two63 = py::int_(1).attr("__lshift__")(63);
    py::object wrapped = total.attr("__mod__")(two64);
    if (wrapped.attr("__ge__")(two63).cast<bool>()) wrapped = wrapped - two64;
    return wrapped;
}

py::object compute_numeric_histogram(py::module_& m, const Args& a) {
    const py::object &df = a[0], &value_col = a[1], &bins = a[2];
    std::string name = py::str(value_col);
    py::object c = named_col(value_col);
    py::object field_type = column_type(df, c);
    // NaN is a missing value, never a bound
    py::object values = without_nan(c, field_type);
    py::object row = df.attr("select")(m.attr("spark_min")(values), m.attr("spark_max")(values),
                                       F("count")(values))
                         .attr("first")();
    py::object min_val = row[py::int_(0)], max_val = row[py::int_(1)];
    const long long present = row[py::int_(2)].cast<long long>();
    py::object math = py::module_::import("math");
    if (present == 0) {
        py::object nan = math.attr("nan");
        py::object step = true_divide(nan, bins);  // bins 0 still fails as a division by zero
        long n = bins.cast<long>();
        py::list counts;
        for (long i = 0; i < n; ++i) counts.append(0);
        return py::make_tuple(edges_of(nan, step, n), counts);
    }
    for (const py::object& bound : {min_val, max_val}) {
        if (is_float_type(field_type) && math.attr("isinf")(bound).cast<bool>())
            throw py::value_error("column '" + name + "' holds an infinite value; histogram bounds must be finite");
    }
    py::object step = true_divide(max_val - min_val, bins);
    const long n = bins.cast<long>();
    py::list counts;
    if (min_val.equal(max_val)) {
        // width_bucket gives no bucket when the bounds are equal: every value sits at the top
        for (long i = 0; i + 1 < n; ++i) counts.append(0);
        if (n > 0) counts.append(present);
    } else {
        counts = bucket_counts(m, df, value_col, min_val, max_val, step, bins, n + 1);
        // the top bucket holds the values equal to the maximum
        py::object top = counts[py::int_(n)];
        if (top.cast<long long>() != 0) counts[py::int_(n - 1)] = py::object(counts[py::int_(n - 1)]) + top;
        counts.attr("pop")();
    }
    return py::make_tuple(edges_of(min_val, step, n), counts);
}

py::object compute_numeric_histogram2(py::module_& m, const Args& a) {
    const py::object &df = a[0], &value_col = a[1], &max_val = a[2], &min_val = a[3], &bins = a[4];
    py::object step = true_divide(max_val - min_val, bins);
    const long n = bins.cast<long>();
    py::list counts = bucket_counts(m, df, value_col, min_val, max_val, step, bins, n);
    return py::make_tuple(edges_of(min_val, step, n), counts);
}

py::object guess_cont_cat_col(py::module_& m, const Args& a) {
    const py::object& data = a[0];
    py::list numeric_types, float_types;
    for (const char* t : {"ByteType", "ShortType", "IntegerType", "LongType", "FloatType", "DoubleType", "DecimalType"})
        numeric_types.append(m.attr(t)().attr("typeName")());
    for (const char* t : {"FloatType", "DoubleType"}) float_types.append(m.attr(t)().attr("typeName")());

    py::list fields = data.attr("schema").attr("fields");
    py::list categorical, counted;
    // Row count and exact distinct counts (a null counting as one value) in one aggregate.
    py::list aggs;
    aggs.append(F("count")(F("lit")(1)));
    for (auto field : fields) {
        py::object type_name = field.attr("dataType").attr("typeName")();
        if (!numeric_types.contains(type_name) || float_types.contains(type_name)) continue;
        py::object c = named_col(field.attr("name"));
        aggs.append(F("count_distinct")(c) +
                   F("coalesce")(F("max")(F("when")(c.attr("isNull")(), 1)), F("lit")(0)));
        counted.append(field);
    }
    py::object row = data.attr("agg")(*aggs).attr("first")();
    py::object data_len = row[py::int_(0)];
    size_t next = 1;
    for (auto field : fields) {
        py::object type_name = field.attr("dataType").attr("typeName")();
        if (!numeric_types.contains(type_name)) {
            categorical.append(field.attr("name"));
            continue;
        }
        if (float_types.contains(type_name)) continue;
        py::object distinct = builtin("float")(row[py::int_(next++)]);
        if (true_divide(distinct, data_len) < py::float_(0.001)) categorical.append(field.attr("name"));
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
    if (prediction_label.is_none()) prediction_label = py::str("predictions");
    if (exclude_labels.is_none()) exclude_labels = py::list();
    if (feature_cols.is_none()) {
        py::list cols;
        for (auto field : df.attr("schema").attr("fields")) {
            py::object name = field.attr("name");
            if (!name.equal(target_label) && !exclude_labels.contains(name)) cols.append(name);
        }
        feature_cols = cols;
    }
    py::object clf_model = df.attr("sparkSession").attr("sparkContext").attr("broadcast")(model);
    py::object predictor = m.attr("_BatchPredictor")();
    predictor.attr("feature_cols") = feature_cols;
    predictor.attr("clf_model") = clf_model;
    py::object udf = m.attr("pandas_udf")("double")(predictor);
    py::object out = df.attr("withColumn")(prediction_label, udf(*feature_cols));
    if (!target_label.is_none()) {
        py::object target_type = out.attr("schema")[target_label].attr("dataType");
        out = out.attr("withColumn")(prediction_label, m.attr("col")(prediction_label).attr("cast")(target_type));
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
