// vesk.spark.model: a model whose predictions already exist as a Spark DataFrame.
#include "spark/decimal_union.hpp"

namespace spark {

namespace {

// Stores the frame of precalculated predictions persisted, so each predict joins against the
// cached frame rather than recomputing it. When no label is given, the default is built from the
// class's NAME and a uuid1, for example "SparkPrecalculated_" followed by the uuid text. It is
// read through type(self), so a subclass's NAME is used.
py::object init(py::module_& m, const Args& a) {
    const py::object& self = a["self"];
    self.attr("features") = a["features"].attr("persist")();
    self.attr("prediction_label") = a["prediction_label"];
    // The instance stands as its own fitted model, since its predictions already exist and fit
    // does nothing.
    self.attr("model_fitted") = self;
    py::object label = a["model_label"];
    if (label.is_none())
        label = py::str("{}_{}").format(builtin("type")(self).attr("NAME"), py::str(m.attr("uuid").attr("uuid1")()));
    self.attr("model_label") = label;
    return py::none();
}

// Attaches the stored prediction to each row of x by joining on the columns that x shares with the
// stored frame. The result keeps x's columns in their order, with the label added last when x
// lacked it.
py::object predict(py::module_& m, const Args& a) {
    const py::object &self = a["self"], &x = a["x"];
    if (!py::isinstance(x, m.attr("SparkDataFrame")))
        throw py::value_error(py::str("{} can only predict on a spark dataframe").format(self.attr("NAME")));
    py::object features = self.attr("features");
    py::object label = self.attr("prediction_label");
    py::list x_cols = x.attr("columns");
    // When x already holds the label column, its position is kept in the output, but its values
    // come from the stored frame.
    py::set shared = py::set(features.attr("columns")).attr("intersection")(x_cols);
    py::object left = x;
    if (shared.contains(label)) {
        // a stale prediction column in x is replaced by the stored one, not joined on
        shared.attr("discard")(label);
        left = x.attr("drop")(label);
    }
    if (shared.empty()) {
        // a join on no column would fail inside Spark with an error that names nothing of ours
        py::list stored_cols;
        for (auto c : py::list(features.attr("columns")))
            if (!c.equal(label)) stored_cols.append(c);
        throw py::value_error(
            py::str("{} can only predict on a frame that shares a column with its precalculated predictions: "
                    "x has none of {}")
                .format(self.attr("NAME"), stored_cols));
    }
    // the join compares each key in the union of its two types, which may round decimals
    py::list keys;
    // Keys are taken in the stored frame's column order, so both selects line up column for
    // column.
    for (auto c : py::list(features.attr("columns")))
        if (shared.contains(c)) keys.append(named_col(c));
    refuse_rounding_union({{"x", left.attr("select")(*keys)},
                           {"the stored predictions", features.attr("select")(*keys)}},
                          "joining them", "Cast the column to one type in x and in the stored predictions.");
    // Exact duplicate stored rows are removed so they cannot repeat a row of x. Stored rows that
    // share keys but differ elsewhere still each match.
    py::object stored = features.attr("dropDuplicates")("subset"_a = features.attr("columns"));
    // A left join keeps every row of x, and rows without a stored match get a null prediction.
    py::object joined = left.attr("join")(stored, "on"_a = py::list(shared), "how"_a = "left");
    py::list out;
    for (auto c : x_cols) out.append(named_col(c));
    if (!x_cols.contains(label)) out.append(named_col(label));
    return joined.attr("select")(*out);
}

}  // namespace

// fit takes x and y and returns None, so the class can be passed wherever a model is fitted first.
void body_model(py::module_& m) {
    bind_module(m, "uuid", "uuid");
    bind_import(m, "typing", "Optional");
    auto base = bind_import(m, "vesk.model", "BaseModel");
    auto spark_df = bind_import(m, "pyspark.sql", "DataFrame", "SparkDataFrame");
    auto str = builtin("str");

    interop::ClassBuilder(m, "SparkPrecalculatedModel", py::make_tuple(base))
        .attr("NAME", py::str("SparkPrecalculated"))
        .method("__init__",
                {arg("self"), arg("features").ann(spark_df), arg("prediction_label").ann(str),
                 arg("model_label").ann(m.attr("Optional")[str]).dflt(py::none())},
                [m](const Args& a) mutable { return init(m, a); }, py::none())
        .method("fit", {arg("self"), arg("x"), arg("y")}, [](const Args&) { return py::object(py::none()); })
        .method("predict", {arg("self"), arg("x").ann(spark_df)},
                [m](const Args& a) mutable { return predict(m, a); }, spark_df)
        .build();
}

}  // namespace spark
