// vesk.spark.metrics: performance and fairness metrics on Spark DataFrames.
#include "spark/common.hpp"

#include <cmath>
#include <string>

namespace spark {

namespace {

py::object nan(py::module_& m) { return m.attr("math").attr("nan"); }

py::object equals(const py::object& a, const py::object& b) { return compare(a, b, Py_EQ); }

// Share of `rows` where `condition` holds, from one aggregate: numerator and denominator
// together, a null condition counting as false.
py::object share(py::module_& m, const py::object& rows, const py::object& condition) {
    py::object mark = m.attr("spark_when")(condition, 1).attr("otherwise")(0);
    py::object avg_row = rows.attr("select")(m.attr("avg")(mark)).attr("first")();
    if (avg_row.is_none()) return nan(m);
    py::object avg_value = avg_row[py::int_(0)];
    if (avg_value.is_none()) return nan(m);
    return builtin("round")(avg_value, 2);
}

// A prediction, label or protected column with NaN read as null: a missing value matches
// nothing, not even another missing one (Spark's `=` holds for NaN = NaN).
py::object present(const py::object& data, const py::object& name) {
    return without_nan(named_col(name), field_type(data, name));
}

py::object accuracy(py::module_& m, const Args& a) {
    const py::object& data = a["data"];
    return share(m, data, equals(present(data, a["pred"]), present(data, a["label"])));
}

// Share of the rows labelled `outcome` that are predicted as labelled.
py::object rate(py::module_& m, const Args& a, const char* outcome) {
    const py::object& data = a["data"];
    py::object label = present(data, a["label"]);
    py::object rows = data.attr("filter")(equals(label, m.attr("lit")(a[outcome])));
    return share(m, rows, equals(present(data, a["pred"]), label));
}

py::object demographic_parity(py::module_& m, const Args& a) {
    const py::object& data = a["data"];
    return share(m, data, equals(present(data, a["pred"]), m.attr("lit")(a["positive_outcome_label"])));
}

// Calls the module's current rate, as a Python global lookup would.
py::object delegate(py::module_& m, const Args& a, const char* rate_name, const char* outcome) {
    py::dict kw;
    kw["pred"] = a["pred"];
    kw["label"] = a["label"];
    kw[outcome] = a[outcome];
    kw["data"] = a["data"];
    return m.attr(rate_name)(**kw);
}

py::object individual_fairness(const Args&) {
    PyErr_SetString(PyExc_NotImplementedError, "Individual fairness not implemented for spark datasets.");
    throw py::error_already_set();
}

std::string short_repr(const py::handle& value) { return py::str(py::module_::import("reprlib").attr("repr")(value)); }

[[noreturn]] void group_type_error(const char* name, const py::handle& value, const char* why) {
    throw py::type_error(std::string("spark_metric_diff: ") + name +
                         " must be a value of the protected column or a collection of such values, not " + why +
                         short_repr(value));
}

// Whether `value` is a collection of values: iterable and not text, bytes or a Column (a
// Column's __iter__ only refuses).
bool is_collection(const py::handle& value) {
    if (py::isinstance<py::str>(value) || py::isinstance<py::bytes>(value) ||
        py::isinstance(value, builtin("bytearray")) ||
        py::isinstance(value, py::module_::import("pyspark.sql").attr("Column")))
        return false;
    return py::isinstance(value, py::module_::import("collections.abc").attr("Iterable"));
}

// One value of a group: a NumPy scalar as the plain value Spark takes as a literal.
py::object group_value(const char* name, const py::handle& value, const py::handle& whole) {
    if (py::isinstance(value, py::module_::import("collections.abc").attr("Mapping")) || is_collection(value))
        group_type_error(name, whole, "a collection holding collections: ");
    py::module_ np = py::module_::import("numpy");
    // item() of a nanosecond datetime64 or timedelta64 is a bare int: through microseconds, as
    // Spark holds them, it is a datetime or timedelta (NaT None)
    if (py::isinstance(value, np.attr("datetime64"))) return value.attr("astype")("datetime64[us]").attr("item")();
    if (py::isinstance(value, np.attr("timedelta64"))) return value.attr("astype")("timedelta64[us]").attr("item")();
    if (py::isinstance(value, np.attr("generic"))) return value.attr("item")();
    return py::reinterpret_borrow<py::object>(value);
}

// pandas if it is loaded, else None: a pandas object can only come from a caller who loaded it.
py::object loaded_pandas() { return py::module_::import("sys").attr("modules").attr("get")("pandas"); }

// A null or NaN member of a group (None, a float or Decimal NaN, pandas.NA, pandas.NaT; a NumPy
// NaN or NaT has become a float NaN or None already): a missing protected value is in no
// group, so it selects nothing. Left in, a NaN literal would make Spark compare a text column
// as doubles.
bool is_missing(const py::handle& value, const py::object& pd) {
    if (value.is_none()) return true;
    if (PyFloat_Check(value.ptr())) return std::isnan(PyFloat_AS_DOUBLE(value.ptr()));
    if (py::isinstance(value, py::module_::import("decimal").attr("Decimal")))
        return value.attr("is_nan")().cast<bool>();
    if (pd.is_none()) return false;
    for (const char* marker : {"NA", "NaT"}) {
        py::object missing = pd.attr(marker);
        if (py::isinstance(value, py::type::of(missing))) return true;
    }
    return false;
}

// `protected IN (...)` for a group given as one value or as any collection of values (list,
// tuple, set, range, NumPy array, pandas Series, ...). A mapping or a pandas DataFrame is
// refused: its keys (column labels) or its values could be meant.
py::object group(const py::object& protected_col, const Args& a, const char* name) {
    const py::object& given = a[name];
    if (py::isinstance(given, py::module_::import("collections.abc").attr("Mapping")))
        group_type_error(name, given, "a mapping: ");
    py::object pd = loaded_pandas();
    if (!pd.is_none() && py::isinstance(given, pd.attr("DataFrame"))) group_type_error(name, given, "a DataFrame: ");
    py::list values;
    auto add = [&](const py::handle& member) {
        py::object value = group_value(name, member, given);
        if (!is_missing(value, pd)) values.append(value);
    };
    py::object ndarray = py::module_::import("numpy").attr("ndarray");
    if (py::isinstance(given, ndarray) && given.attr("ndim").cast<long>() == 0) {
        // A 0-d array is one value, though it claims to be iterable.
        add(given[py::tuple()]);
    } else if (is_collection(given)) {
        for (auto v : given) add(v);
    } else {
        add(given);
    }
    try {
        return protected_col.attr("isin")(values);
    } catch (py::error_already_set& e) {
        // PySpark's literal conversion fails with whatever its bridge raises (an AttributeError
        // of the JVM gateway, ...); what is wrong is the argument.
        if (!e.matches(PyExc_Exception)) throw;
        py::object err = builtin("TypeError")(std::string("spark_metric_diff: ") + name +
                                              " is or holds a value that Spark cannot take as a literal: " +
                                              short_repr(given));
        err.attr("__cause__") = e.value();
        PyErr_SetObject(PyExc_TypeError, err.ptr());
        throw py::error_already_set();
    }
}

py::object metric_value(const py::object& metric, const py::object& data, const Args& a) {
    py::object result = metric("data"_a = data, "pred"_a = a["pred"], "label"_a = a["label"],
                               "positive_outcome_label"_a = a["positive_outcome_label"],
                               "negative_outcome_label"_a = a["negative_outcome_label"]);
    return result[metric.attr("__name__")];
}

py::object metric_diff(py::module_& m, const Args& a) {
    const py::object &metric = a["metric"], &data = a["data"];
    if (py::object(metric.attr("__name__")).equal(py::str("individual_fairness_cf"))) return nan(m);
    py::object protected_col = present(data, a["protected"]);
    py::object priv_data = data.attr("filter")(group(protected_col, a, "privileged"));
    py::object unpriv_data = data.attr("filter")(group(protected_col, a, "unprivileged"));
    py::object res_priv = metric_value(metric, priv_data, a);
    py::object res_unpriv = metric_value(metric, unpriv_data, a);
    if (res_unpriv.equal(py::int_(0))) return nan(m);
    return res_priv - res_unpriv;
}

}  // namespace

void body_metrics(py::module_& m) {
    m.attr("__doc__") = py::str("\nMetric calculations for spark dataframes\n\n");
    bind_module(m, "math", "math");
    for (const char* name : {"Any", "Callable"}) bind_import(m, "typing", name);
    auto proxy = bind_import(m, "vesk.calculation_handlers", "proxy_calculation_for_type");
    auto spark_df = bind_import(m, "pyspark.sql.dataframe", "DataFrame", "SparkDataframe");
    for (const char* name : {"col", "lit", "avg"}) bind_import(m, "pyspark.sql.functions", name);
    bind_import(m, "pyspark.sql.functions", "when", "spark_when");

    py::object str = builtin("str"), float_ = builtin("float"), dict = builtin("dict");
    py::object Any = m.attr("Any"), Callable = m.attr("Callable");

    // Each registration is asked for before its function exists, then handed the function.
    auto define = [&](const char* calculation, const char* name, std::vector<interop::Param> params,
                      interop::Body body, py::object ret = {}) {
        py::object decorator = proxy(calculation, spark_df);
        interop::decorated_function(m, decorator, name, std::move(params), std::move(body), std::move(ret));
    };

    define("accuracy", "spark_accuracy",
           {arg("pred").ann(str), arg("label").ann(str), arg("data").ann(spark_df), starstar("kwargs")},
           [m](const Args& a) mutable { return accuracy(m, a); });
    define("true_pos_rate", "spark_true_pos_rate",
           {arg("pred").ann(str), arg("label").ann(str), arg("positive_outcome_label").ann(str),
            arg("data").ann(spark_df), starstar("kwargs")},
           [m](const Args& a) mutable { return rate(m, a, "positive_outcome_label"); });
    define("true_neg_rate", "spark_true_neg_rate",
           {arg("pred").ann(str), arg("label").ann(str), arg("negative_outcome_label").ann(str),
            arg("data").ann(spark_df), starstar("kwargs")},
           [m](const Args& a) mutable { return rate(m, a, "negative_outcome_label"); });
    define("demographic_parity", "spark_demographic_parity",
           {arg("pred").ann(str), arg("positive_outcome_label").ann(Any), arg("data").ann(spark_df),
            starstar("kwargs")},
           [m](const Args& a) mutable { return demographic_parity(m, a); });
    define("equal_odds_tpr", "spark_equal_odds_tpr",
           {arg("pred").ann(str), arg("label").ann(str), arg("positive_outcome_label").ann(Any),
            arg("data").ann(spark_df), starstar("kwargs")},
           [m](const Args& a) mutable { return delegate(m, a, "spark_true_pos_rate", "positive_outcome_label"); });
    define("equal_odds_tnr", "spark_equal_odds_tnr",
           {arg("pred").ann(str), arg("label").ann(str), arg("negative_outcome_label").ann(Any),
            arg("data").ann(spark_df), starstar("kwargs")},
           [m](const Args& a) mutable { return delegate(m, a, "spark_true_neg_rate", "negative_outcome_label"); });
    define("equal_opportunity", "spark_equal_opportunity",
           {arg("pred").ann(str), arg("label").ann(str), arg("positive_outcome_label").ann(Any),
            arg("data").ann(spark_df), starstar("kwargs")},
           [m](const Args& a) mutable { return delegate(m, a, "spark_true_pos_rate", "positive_outcome_label"); },
           dict);
    define("individual_fairness", "spark_individual_fairness",
           {arg("data"), arg("pred"), star("args"), starstar("kwargs")}, individual_fairness);
    define("metric_diff", "spark_metric_diff",
           {arg("metric").ann(Callable), arg("pred").ann(str), arg("label").ann(str), arg("protected").ann(str),
            arg("data").ann(spark_df), arg("privileged").ann(str), arg("unprivileged").ann(str),
            arg("positive_outcome_label").ann(str), arg("negative_outcome_label").ann(str), star("args"),
            starstar("kwargs")},
           [m](const Args& a) mutable { return metric_diff(m, a); }, float_);
}

}  // namespace spark
