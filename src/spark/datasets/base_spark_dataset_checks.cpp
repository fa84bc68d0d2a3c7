// Histogram, data-quality checks and metric parameters of BaseSparkDatasetMixin.
#include "spark/datasets/base_spark_dataset.hpp"

#include "spark/by_position.hpp"
#include "spark/datasets/arguments.hpp"
#include "spark/histograms.hpp"
#include "spark/row_hash.hpp"

#include <pybind11/eval.h>

#include <string>

namespace spark::base_dataset {

namespace {

py::list columns_of(const py::iterable& names) {
    py::list cols;
    for (auto name : names) cols.append(named_col(name));
    return cols;
}

// The ids a check names its rows by: the given names, or the dataset's id features for None.
py::list ids_or_default(const py::object& self, const py::object& given, const char* argument) {
    py::object names = arguments::column_names(given, argument);
    if (names.is_none()) return builtin("list")(self.attr("id_feature_names"));
    return names;
}

// format_string reads `%` as the start of a conversion: a literal one is written twice.
std::string format_literal(const std::string& text) {
    std::string out;
    for (char ch : text) {
        out += ch;
        if (ch == '%') out += '%';
    }
    return out;
}

// name=value for each record-id column of `frame`, joined by "|"; a null text when there is
// none. Values whose %s text is Spark's internal form (a date's days, a binary's address) go in
// as readable text, the same on every call; the others as %s writes them. Evaluated over
// fields_by_position(frame), so that a struct's fields are read by position, user-defined types too.
py::object record_id(py::module_& m, const py::object& frame, const py::list& names) {
    if (names.empty()) return m.attr("lit")(py::none()).attr("cast")(m.attr("StringType")());
    std::string format;
    py::list cols;
    for (auto name : names) {
        if (!format.empty()) format += "|";
        format += format_literal(py::str(name)) + "=%s";
        auto text = readable_text_sql(quote_ident(py::str(name)), field_type(frame, name));
        cols.append(text ? F("expr")(*text) : named_col(name));
    }
    return m.attr("format_string")(format, *cols);
}

// The names of all_feature_names without `excluded`, each once, in code-point order.
py::list sorted_other_features(const py::object& all_feature_names, const py::object& excluded) {
    py::set names(all_feature_names);
    for (auto name : excluded) names.attr("discard")(name);
    return builtin("sorted")(names);
}

// Every name of `ids` must be an id feature.
void check_ids(const py::object& ids, const py::object& id_feature_names) {
    for (auto aid : ids)
        if (!contains(id_feature_names, aid)) value_error(std::string(py::str(aid)) + " is not a valid id feature.");
}

// One row per distinct value of the frame's one column and its count, under a name that the
// column's own cannot shadow.
py::object value_counts(const py::object& frame, const py::object& value) {
    std::string count_col = helper_name("count", frame.attr("columns"));
    return frame.attr("groupBy")(value).attr("agg")(F("expr")("count(1) AS " + quote_ident(count_col)));
}

// The rows of `frame`, computed over fields_by_position of the dataset's frame, with each column's
// type from `types` (the dataset's own, None for a column of the check's own), field names
// included. Year-month intervals come back as their months: PySpark cannot hand them back. The
// record id already reads them so: format_string writes an interval's months.
py::object iterrows(const py::object& frame, const py::list& types) {
    return pandas_handed_back(cast_by_position(frame, types)).attr("iterrows")();
}

// The types of the frame's columns, in order, and `extra` Nones after them.
py::list column_types(const py::object& frame, size_t extra) {
    py::list types;
    for (auto f : schema_fields(frame)) types.append(f.attr("dataType"));
    for (size_t i = 0; i < extra; ++i) types.append(py::none());
    return types;
}

// The whole-number test: a generator expression over the collected values, compiled inside
// a class and function of the names that give it its qualified name. Compiling it on each
// call costs a fraction of a millisecond, next to the Spark jobs of a histogram, and keeps
// no Python object in a C++ static.
py::object integer_value_test(const py::list& unique_values) {
    py::dict ns;
    ns["__builtins__"] = py::module_::import("builtins");
    py::exec(R"(
class BaseSparkDatasetMixin:
    def histogram(unique_values):
        return (x == int(x) for x in unique_values)
)",
             ns);
    return ns["BaseSparkDatasetMixin"].attr("histogram")(unique_values);
}

// SQL text by which a subset column decides duplicates: NaN in a float column is missing, the
// same value as null (as pandas' duplicated has it), and a map is compared by its entries sorted
// by key, whatever order they were inserted in. NaN inside arrays, structs and maps is compared
// as Spark compares it.
std::string duplicate_key_sql(const py::object& frame, const py::handle& name) {
    py::object type = field_type(frame, name);
    const std::string quoted = quote_ident(py::str(name));
    if (holds_map(type)) return comparable_sql(quoted, type);
    return without_nan_sql(quoted, type);
}

}  // namespace

py::object histogram(py::module_& m, const Args& a) {
    const py::object &self = a["self"], &feature_name = a["feature_name"], &bins = a["bins"];
    py::object all_data = self.attr("_all_data");
    py::list columns = all_data.attr("columns");
    if (!contains(columns, feature_name))
        value_error("No feature, protected feature or target " + std::string(py::str(feature_name)) + " in dataset.");
    py::list feature_types, data_types;
    for (auto field : schema_fields(all_data)) {
        data_types.append(field.attr("dataType"));
        feature_types.append(field.attr("dataType").attr("typeName")());
    }
    py::object position = columns.attr("index")(feature_name);
    py::object type_name = feature_types[position], field_type = data_types[position];
    // A filter of our own rather than na.drop(), which reads the column's name as a path and
    // fails on a dot or a backtick in it.
    const std::string type_text = py::str(type_name);
    // Conditions as SQL text: each Column method is a few calls into the JVM.
    const std::string quoted = quote_ident(py::str(feature_name));
    py::object value = named_col(feature_name);
    const std::string present = without_nan_sql(quoted, field_type) + " IS NOT NULL";
    py::object feature_df = all_data.attr("select")(value).attr("where")(present);

    if (!contains(self.attr("spark_numeric_types"), type_name)) {
        // Year-month intervals counted as their months, which PySpark can hand back; distinct
        // intervals have distinct months.
        // Struct fields read by position, then back under their own names for the labels.
        const std::string months = year_months_as_months(quoted, field_type);
        if (months != quoted) {
            value = F("expr")(months).attr("cast")(handed_back_type(field_type)).attr("alias")(py::str(feature_name));
            feature_df = fields_by_position(feature_df);
        }
        // One row per distinct value; sorting them here spares Spark a range-partitioning job.
        py::list rows = value_counts(feature_df, value).attr("collect")();
        rows = builtin("sorted")(rows, "key"_a = py::module_::import("operator").attr("itemgetter")(1),
                                 "reverse"_a = true);
        py::list values, counts;
        for (auto row : rows) {
            values.append(py::str(row[py::int_(0)]));
            counts.append(row[py::int_(1)]);
        }
        return py::make_tuple(values, counts);
    }

    // One value with a fractional part (or an infinity, whose remainder is NaN) settles the
    // question without the values, whose grouping on a continuous column costs several times
    // the histogram itself. The probe stops at the first such row.
    bool fractional = false;
    if (type_text == "float" || type_text == "double" || type_text == "decimal") {
        py::list probe = feature_df.attr("where")(quoted + " % 1 != 0").attr("limit")(1).attr("collect")();
        fractional = !probe.empty();
    }

    bool is_encoded = false;
    size_t value_count = 0;
    py::object histogram_data = py::none();
    if (!fractional) {
        // The distinct values with their counts, at most 101 of them: for one bin per value
        // they already hold the bins' counts, and no other pass over the column is needed.
        py::list unique_values, counts;
        for (auto row : value_counts(feature_df, value).attr("limit")(101).attr("collect")()) {
            unique_values.append(row[py::int_(0)]);
            counts.append(row[py::int_(1)]);
        }
        value_count = unique_values.size();
        if (value_count == 0) return py::list(py::make_tuple(py::list(), py::list()));
        is_encoded = value_count <= 100 && truthy(builtin("all")(integer_value_test(unique_values)));
        if (is_encoded) {
            histogram_data =
                numeric_histogram_of_counts(field_type, unique_values, counts, py::int_(value_count));
        }
    }
    py::object bin_count = is_encoded ? py::object(py::int_(value_count)) : bins;
    if (histogram_data.is_none())
        histogram_data = m.attr("computeNumericHistogram")(feature_df, feature_name, bin_count);
    py::object edges = histogram_data[py::int_(0)];
    py::object round = builtin("round");
    // Decimal edges are labelled in a context of their own: the caller's (28 digits by default)
    // cannot hold an edge of a decimal(38, s) column with two places, nor a centre between two
    // edges near 10^30. 100 digits hold both exactly; ties go to the even neighbour, as round's.
    const bool decimal_edges = type_text == "decimal";
    py::object context, cents;
    if (decimal_edges) {
        context = wide_decimal_context("ROUND_HALF_EVEN");
        cents = py::module_::import("decimal").attr("Decimal")("0.01");
    }
    py::list labels;
    if (is_encoded) {
        // Bin 0 by its lower edge, the others by their centre, each as a whole number
        // (ties to even).
        const size_t n = value_count;
        for (size_t i = 0; i < n; ++i) {
            py::object edge = edges[py::int_(i)];
            py::object next = edges[py::int_(i + 1)];
            if (decimal_edges) {
                py::object point = edge;
                if (i > 0)
                    point = context.attr("add")(
                        edge, context.attr("divide")(context.attr("subtract")(next, edge), py::int_(2)));
                labels.append(py::str(builtin("int")(context.attr("to_integral_value")(point))));
                continue;
            }
            py::object point = edge;
            if (i > 0) point = edge + true_divide(next - edge, py::int_(2));
            labels.append(py::str(round(point)));
        }
    } else {
        for (auto edge : edges)
            labels.append(decimal_edges ? py::str(edge.attr("quantize")(cents, "context"_a = context))
                                        : py::str(round(edge, 2)));
    }
    py::list result;
    result.append(labels);
    result.append(histogram_data[py::int_(1)]);
    return result;
}

py::object check_column_ordering_violations(py::module_& m, const Args& a) {
    const py::object &self = a["self"], &gt_feature = a["gt_feature"], &lt_feature = a["lt_feature"];
    py::object all_feature_names = self.attr("all_feature_names");
    py::object target_name = self.attr("target_name");
    for (const py::object& name : {gt_feature, lt_feature})
        if (!contains(all_feature_names, name) && !truthy(compare(name, target_name, Py_EQ)))
            value_error("Feature or target " + std::string(py::str(name)) + " does not exist.");

    py::list id_list = ids_or_default(self, a["ids"], "ids");
    check_ids(id_list, self.attr("id_feature_names"));
    py::list record_cols =
        id_list.empty() ? sorted_other_features(all_feature_names, py::make_tuple(lt_feature, gt_feature)) : id_list;

    // The id is computed from the row's own columns next to them, so a user column that
    // shares its name keeps its values.
    py::object data = self.attr("_all_data");
    py::list include_columns, types;
    include_columns.append(record_id(m, data, record_cols).attr("alias")("order_violation_id"));
    types.append(py::none());
    py::list included;
    included.append(lt_feature);
    included.append(gt_feature);
    for (auto aid : id_list) included.append(aid);
    for (auto name : included) {
        include_columns.append(named_col(name));
        types.append(field_type(data, name));
    }
    // NaN is missing, as null is: a row missing either value is no violation (Spark ranks NaN
    // above every number, so NaN > x holds). Types from the schema, the condition as SQL text:
    // no job, and few calls into the JVM.
    auto value = [&](const py::object& name) {
        return without_nan_sql(quote_ident(py::str(name)), field_type(data, name));
    };
    const std::string violated = value(lt_feature) + " > " + value(gt_feature);
    py::object violations = fields_by_position(data).attr("where")(violated).attr("select")(include_columns);
    return iterrows(violations, types);
}

py::object check_duplicate_row_violations(py::module_& m, const Args& a) {
    const py::object& self = a["self"];
    // Both read before any check, so that a wrong kind of argument is told first.
    py::list id_list = ids_or_default(self, a["ids"], "ids");
    py::object subset_arg = arguments::column_names(a["duplicate_features_subset"], "duplicate_features_subset");
    check_ids(id_list, self.attr("id_feature_names"));

    py::object all_feature_names = self.attr("all_feature_names");
    // Each subset name once, in the order given (or the feature order).
    py::list subset;
    {
        py::set seen;
        py::object source = subset_arg.is_none() ? all_feature_names : subset_arg;
        py::set id_set(id_list);
        for (auto name : source) {
            if (seen.contains(name) || (subset_arg.is_none() && id_set.contains(name))) continue;
            seen.add(name);
            subset.append(name);
        }
    }
    py::list record_cols = id_list.empty() ? sorted_other_features(all_feature_names, subset) : id_list;

    // Rows are duplicates when their subset keys agree, missing values agreeing with missing
    // ones: a window over the keys groups them as groupBy does, where an equality join would
    // drop every row holding a null.
    py::object all_features = self.attr("all_features");
    py::object read = fields_by_position(all_features);
    std::string marker = helper_name("is_duplicate", all_features.attr("columns"));
    std::string within;
    py::list sort_keys;
    for (auto name : subset) {
        const std::string key = duplicate_key_sql(read, name);
        within += (within.empty() ? "" : ", ") + key;
        sort_keys.append(F("expr")(key));
    }
    if (!within.empty()) within = "PARTITION BY " + within;
    py::object duplicates = read.attr("selectExpr")("*", "count(1) OVER (" + within + ") AS " + quote_ident(marker))
                                .attr("where")(quote_ident(marker) + " > 1")
                                .attr("drop")(marker);
    // The offending rows are few next to the data and all go to the caller: one partition
    // sorts them without the sampling job of a global sort. Sorted by the same keys, so that
    // the members of a group (a NaN and a null, two orders of one map) stay together.
    py::object ordered = duplicates.attr("repartition")(1);
    if (!subset.empty()) ordered = ordered.attr("sortWithinPartitions")(*sort_keys);
    py::object result =
        ordered.attr("select")("*", record_id(m, all_features, record_cols).attr("alias")("duplicate_record_id"));
    return iterrows(result, column_types(all_features, 1));
}

py::object check_missing_ids(py::module_& m, const Args& a) {
    const py::object &self = a["self"], &id_feature = a["id_feature"];
    py::object primary_ids = arguments::column_names(a["primary_ids"], "primary_ids");
    if (primary_ids.is_none()) {
        py::list others;
        for (auto name : self.attr("id_feature_names"))
            if (!truthy(compare(py::reinterpret_borrow<py::object>(name), id_feature, Py_EQ)) && !others.contains(name))
                others.append(name);
        primary_ids = others;
    }
    py::list id_list(primary_ids);
    py::list record_cols =
        id_list.empty() ? sorted_other_features(self.attr("all_feature_names"), py::make_tuple(id_feature)) : id_list;
    // A NaN id is missing, as a null one is.
    py::object features = self.attr("all_features");
    const std::string absent =
        without_nan_sql(quote_ident(py::str(id_feature)), field_type(self.attr("_all_data"), id_feature)) + " IS NULL";
    py::object missing = fields_by_position(features).attr("where")(absent).attr("select")(
        "*", record_id(m, features, record_cols).attr("alias")("missing_record_id"));
    return iterrows(missing, column_types(features, 1));
}

py::object get_metric_calculation_params(py::module_& m, const Args& a) {
    const py::object &self = a["self"], &condition = a["condition"];
    // a copy: py::list of a list is the list itself, and the stored one must not grow
    py::list cols = builtin("list")(self.attr("_non_id_date_features"));
    cols.append(self.attr("target_name"));
    if (truthy(self.attr("has_predictions"))) cols.append(self.attr("prediction_name"));
    py::object data = self.attr("_validation_data");
    if (truthy(compare(condition, py::str(""), Py_NE))) data = data.attr("filter")(condition);
    data = data.attr("select")(columns_of(cols));
    return py::make_tuple(data, self.attr("prediction_name"), self.attr("target_name"), py::none());
}

}  // namespace spark::base_dataset
