// Data profile and segment statistics of BaseSparkDatasetMixin.
#include "spark/datasets/base_spark_dataset.hpp"
#include "spark/by_position.hpp"
#include "spark/column_plans.hpp"
#include "spark/decimal_union.hpp"
#include "spark/row_hash.hpp"

#include <algorithm>
#include <map>
#include <string>
#include <vector>

namespace spark::base_dataset {

namespace {

py::object nan(py::module_& m) { return m.attr("math").attr("nan"); }

bool equals(const py::object& a, const py::object& b) { return truthy(compare(a, b, Py_EQ)); }

py::object empty_text() { return py::str(""); }

// A column name as the statistics take it: a name given as text is the top-level column of
// that name (quoted, so dots and backticks in it stay part of the name); anything else, such
// as a Column, is handed to Spark as it was passed.
py::object as_column(const py::object& name) {
    if (py::isinstance<py::str>(name)) return named_col(name);
    return name;
}

// The text form of a name, as a column.
py::object text_column(const py::object& name) { return named_col(py::str(name)); }

// The type of the values a statistic aggregates, which decides how they are read: NaN of a
// float column as null, so that every aggregate skips it as it skips null (Spark ranks NaN above
// every number: max, the percentiles and the mean would report it), and year-month intervals
// handed back as months. The type comes from the plan, also for an expression: no job. A
// segment frame of the one named column answers from its own schema, which the frame keeps
// (and the memo keeps the frame), sparing an analysis per call.
py::object value_type(const py::object& frame, const py::object& name, const py::object& column) {
    if (py::isinstance<py::str>(name)) {
        py::list fields = frame.attr("schema").attr("fields");
        if (fields.size() == 1) return fields[0].attr("dataType");
    }
    return column_type(frame, column);
}

// The aggregate of a statistic over the segment frame, read with `first`. Spark's result for
// year-month intervals comes back as its months: PySpark cannot hand the intervals back.
py::object first_of(const py::object& frame, const py::object& type, const py::object& agg) {
    py::object result = frame.attr("select")(agg);
    if (holds_year_month(type)) result = year_months_handed_back(result);
    return result.attr("first")();
}

// The segment frame through the instance, every argument by keyword: a subclass's override
// answers, and the statistics share their memo entries.
py::object segment_frame(const py::object& dataset, const Args& a) {
    return dataset.attr("get_segment_data")("name"_a = a["name"], "dataset_segment"_a = a["dataset_segment"],
                                            "mask"_a = a["mask"]);
}

// Which split a segment addresses: 0 training, 1 validation, 2 testing, 3 anything else.
int split_of(py::module_& m, const py::object& dataset_segment) {
    py::object segments = m.attr("DatasetSegment");
    const char* names[] = {"TRAINING", "VALIDATION", "TESTING"};
    for (int i = 0; i < 3; ++i)
        if (equals(dataset_segment, segments.attr(names[i]))) return i;
    return 3;
}

py::object first_field(const py::object& row) { return row[py::int_(0)]; }

// ---- data profile ----------------------------------------------------------------------

enum class Figures { Bounds, Date, Distinct };

// What one profiled column needs, read from the schema: no job.
struct ProfiledColumn {
    py::object name;
    py::object atype;
    Figures figures;
    bool bounded;           // whether the minimum and maximum are computed
    py::object value;       // the column with NaN as null: missing values are null; of a bounded
                            // column, with its year-month intervals as months
    py::object data_type;   // Spark type of the column
    std::string type_name;  // its typeName()
    py::object read_type;   // the type it is read as by position (by_position_where_rewritten), or None
};

// Where struct fields whose names clash are read in a rewrite (maps as sorted entries, year-month
// intervals as months), the type fields_by_position would cast such a column to: a cast given as
// type objects names user-defined types too, where SQL text cannot. None for a column used as it
// is, whose bounds keep their field names.
py::object read_type_of(const py::object& type) {
    if (!holds_map(type) && !holds_year_month(type)) return py::none();
    return positional_type(type);
}

// The frame with each column cast to its read_type_of, by position.
py::object by_position_where_rewritten(const py::object& frame) {
    py::list types;
    for (auto f : schema_fields(frame)) types.append(read_type_of(f.attr("dataType")));
    return cast_by_position(frame, types);
}

// The values whose distinct count is taken: maps by their sorted entries, as the checksums hash
// them, so that two maps of the same entries are one value.
py::object distinct_value(const ProfiledColumn& col) {
    if (!holds_map(col.data_type)) return col.value;
    return F("expr")(comparable_sql(quote_ident(py::str(col.name)),
                                    col.read_type.is_none() ? col.data_type : col.read_type));
}

// `data_type` may be given from a schema read once; empty, it is resolved from the frame.
ProfiledColumn plan_column(py::module_& m, const py::object& frame, const py::object& feature,
                           const py::object& atype, py::object data_type = {}) {
    py::object types = m.attr("FeatureType");
    ProfiledColumn col;
    col.name = feature;
    col.atype = atype;
    py::object c = named_col(feature);
    col.data_type = data_type ? data_type : column_type(frame, c);
    col.type_name = py::str(col.data_type.attr("typeName")());
    col.read_type = read_type_of(col.data_type);
    col.value = without_nan(c, col.data_type);
    if (equals(atype, types.attr("Continuous"))) {
        col.figures = Figures::Bounds;
    } else if (equals(atype, types.attr("Date"))) {
        col.figures = Figures::Date;
        if (col.type_name != "timestamp" && col.type_name != "timestamp_ntz" && col.type_name != "date")
            throw py::type_error("date feature " + std::string(py::repr(feature)) + " holds values of type " +
                                 std::string(py::str(col.data_type.attr("simpleString")())) +
                                 "; a date feature must hold timestamps or dates");
    } else {
        col.figures = Figures::Distinct;
    }
    // a column without an order (a map made continuous) has no bounds, as a categorical one
    col.bounded = col.figures != Figures::Distinct && has_order(col.data_type);
    if (col.bounded) {
        // year-month intervals bounded as their months: PySpark cannot hand the intervals back;
        // a value read by position goes back to its own field names
        const std::string quoted = quote_ident(py::str(feature)),
                          months = year_months_as_months(quoted, col.data_type);
        if (months != quoted) col.value = F("expr")(months);
        if (!col.read_type.is_none()) col.value = col.value.attr("cast")(handed_back_type(col.data_type));
    }
    return col;
}

// The aggregates that give a date feature's bounds as whole units since the epoch: microseconds
// for a timestamp, days for a calendar date; a timestamp without time zone comes back as its
// wall-clock value and is read as UTC. A continuous column's bounds are its values as they are.
py::object date_bound(const ProfiledColumn& col, const py::object& bound) {
    if (col.figures != Figures::Date) return bound;
    if (col.type_name == "timestamp") return F("unix_micros")(bound);
    if (col.type_name == "date") return F("unix_date")(bound);
    return bound;
}

// POSIX seconds of what date_bound gave; null stays null.
py::object posix_seconds(const ProfiledColumn& col, const py::object& value) {
    if (value.is_none()) return py::none();
    if (col.type_name == "timestamp") return true_divide(value, py::int_(1000000));
    if (col.type_name == "date") return builtin("float")(value * py::int_(86400));
    py::module_ dt = py::module_::import("datetime");
    py::object micros = (value - dt.attr("datetime")(1970, 1, 1)).attr("__floordiv__")(
        dt.attr("timedelta")("microseconds"_a = 1));
    return true_divide(micros, py::int_(1000000));
}

// The aggregates of one column over the frame it is read from: present count, then the two
// bounds when its type has them. Missing values are null in `value`, so count, min and max
// all skip them (Spark orders NaN above every number: a plain max would report it).
void bound_aggregates(py::module_& m, const ProfiledColumn& col, py::list& aggs) {
    aggs.append(F("count")(col.value));
    if (!col.bounded) return;
    aggs.append(date_bound(col, m.attr("spark_min")(col.value)));
    aggs.append(date_bound(col, m.attr("spark_max")(col.value)));
}

struct ColumnFigures {
    py::object minimum, maximum, distinct, missing;
};

// Reads what bound_aggregates put in the row, from position `at` on.
ColumnFigures read_bounds(py::module_& m, const ProfiledColumn& col, const py::object& row, size_t& at,
                          const py::object& rows) {
    ColumnFigures f;
    py::object present = row[py::int_(at++)];
    f.missing = rows - present;
    f.minimum = f.maximum = nan(m);
    if (!col.bounded) return f;
    if (col.figures == Figures::Bounds) {
        f.minimum = row[py::int_(at++)];
        f.maximum = row[py::int_(at++)];
    } else if (col.figures == Figures::Date) {
        f.minimum = posix_seconds(col, row[py::int_(at++)]);
        f.maximum = posix_seconds(col, row[py::int_(at++)]);
    }
    return f;
}

py::object feature_profile_record(py::module_& m, const ProfiledColumn& col, const ColumnFigures& f,
                                  const py::object& samples) {
    // a dataset without rows has no missing share
    py::object share = equals(samples, py::int_(0)) ? nan(m) : true_divide(f.missing, samples);
    return m.attr("FeatureDataProfile")("feature"_a = col.name, "condition"_a = py::none(), "type"_a = col.atype,
                                        "minimum"_a = f.minimum, "maximum"_a = f.maximum,
                                        "distinct_values"_a = f.distinct, "missing_values"_a = f.missing,
                                        "missing_values_percentage"_a = share);
}

}  // namespace

py::object get_feature_profile(py::module_& m, const Args& a) {
    py::object self = a["self"], feature = a["feature"], feature_vals = a["feature_vals"], atype = a["atype"];
    py::object samples = self.attr("number_of_samples");
    ProfiledColumn col = plan_column(m, feature_vals, feature, atype);
    // every figure of the column in one aggregate
    py::list aggs;
    aggs.append(F("count")(F("lit")(1)));
    bound_aggregates(m, col, aggs);
    if (col.figures != Figures::Bounds) aggs.append(F("count_distinct")(distinct_value(col)));
    py::object row = by_position_where_rewritten(feature_vals).attr("select")(*aggs).attr("first")();
    size_t at = 1;
    ColumnFigures f = read_bounds(m, col, row, at, row[py::int_(0)]);
    // a continuous column's distinct count is the dataset's row count
    f.distinct = col.figures == Figures::Bounds ? samples : py::object(row[py::int_(at)]);
    return feature_profile_record(m, col, f, samples);
}

py::object generate_data_profile(py::module_& m, const Args& a) {
    py::object self = a["self"];
    if (!a["group_by"].is_none()) {
        PyErr_SetString(PyExc_NotImplementedError, "Group By not implemented for Spark");
        throw py::error_already_set();
    }
    py::object profile = m.attr("DataProfile")("name"_a = self.attr("name"), "hash"_a = self.attr("overall_checksum"));
    py::object types = m.attr("FeatureType");

    // Profiled columns in profile order: the features, the target, the prediction column.
    std::vector<std::pair<py::object, py::object>> order;
    for (auto name_h : self.attr("all_feature_names")) {
        py::object name = py::reinterpret_borrow<py::object>(name_h);
        const char* kind = "Date";
        if (truthy(self.attr("is_categorical_feature")(name)))
            kind = "Categorical";
        else if (truthy(self.attr("is_continuous_feature")(name)))
            kind = "Continuous";
        else if (truthy(self.attr("is_id_feature")(name)))
            kind = "ID";
        order.emplace_back(name, types.attr(kind));
    }
    order.emplace_back(self.attr("_target_name"),
                       types.attr(truthy(self.attr("_target_categorical")) ? "Categorical" : "Continuous"));
    if (truthy(self.attr("has_predictions")))
        order.emplace_back(self.attr("_prediction_name"),
                           types.attr(truthy(self.attr("_prediction_categorical")) ? "Categorical" : "Continuous"));

    // Every column is a column of the union. A column listed twice is computed once.
    py::object data = self.attr("_all_data");
    py::object samples = self.attr("number_of_samples");
    // Column types from one read of the schema; a name it does not hold exactly (Spark
    // resolves names case-insensitively) is resolved by Spark, which also reports a missing one.
    py::dict schema_types;
    for (auto field : schema_fields(data))
        if (!schema_types.contains(field.attr("name"))) schema_types[field.attr("name")] = field.attr("dataType");
    std::vector<ProfiledColumn> cols;
    std::vector<size_t> col_of;
    py::dict planned;  // (name, type) -> index in cols
    for (auto& [name, atype] : order) {
        py::object key = py::make_tuple(name, atype);
        if (!planned.contains(key)) {
            py::object data_type = schema_types.contains(name) ? py::object(schema_types[name]) : py::object();
            planned[key] = py::int_(cols.size());
            cols.push_back(plan_column(m, data, name, atype, data_type));
        }
        col_of.push_back(planned[key].cast<size_t>());
    }

    data = by_position_where_rewritten(data);
    // Plans of a few columns each, all in one job: per run of columns one aggregate of their
    // counts and bounds (a struct, so that the united rows stay narrow), and the distinct counts
    // of the runs of counted columns, on narrow (column, value) rows.
    std::vector<py::object> plans;
    const auto runs = column_runs(cols.size());
    for (size_t r = 0; r < runs.size(); ++r) {
        py::list aggs;
        if (r == 0) aggs.append(F("count")(F("lit")(1)));
        for (size_t i = runs[r].first; i < runs[r].second; ++i) bound_aggregates(m, cols[i], aggs);
        py::list fields;
        for (size_t j = 0; j < py::len(aggs); ++j) fields.append(aggs[j].attr("alias")("f" + std::to_string(j)));
        plans.push_back(data.attr("select")(F("struct")(*fields).attr("alias")("b" + std::to_string(r))));
    }
    std::vector<CountedColumn> counted;
    for (size_t i = 0; i < cols.size(); ++i)
        if (cols[i].figures != Figures::Bounds)
            counted.push_back({long(i), cols[i].name,
                               cols[i].read_type.is_none() ? cols[i].data_type : cols[i].read_type});
    if (!counted.empty()) plans.push_back(distinct_counts(data, counted, false));

    std::vector<py::object> bounds(runs.size());
    std::vector<ColumnFigures> figures(cols.size());
    for (auto row : collect_united(plans)) {
        // the united rows have the distinct counts' columns only when some column is counted
        py::object i = counted.empty() ? py::none() : py::object(row["i"]);
        if (!i.is_none()) {
            figures[i.cast<size_t>()].distinct = row["n"];
            continue;
        }
        for (size_t r = 0; r < runs.size(); ++r) {
            py::object b = row[py::str("b" + std::to_string(r))];
            if (!b.is_none()) bounds[r] = b;
        }
    }
    py::object rows = bounds[0][py::int_(0)];
    for (size_t r = 0; r < runs.size(); ++r) {
        size_t at = r == 0 ? 1 : 0;
        for (size_t i = runs[r].first; i < runs[r].second; ++i) {
            py::object distinct = figures[i].distinct;
            figures[i] = read_bounds(m, cols[i], bounds[r], at, rows);
            // a continuous column's distinct count is the dataset's row count; a counted column
            // without a value has no narrow row
            figures[i].distinct = cols[i].figures == Figures::Bounds ? samples : distinct ? distinct : py::int_(0);
        }
    }

    for (size_t i = 0; i < order.size(); ++i)
        profile.attr("add_feature_profile")(feature_profile_record(m, cols[col_of[i]], figures[col_of[i]], samples));
    return profile;
}

// ---- segment statistics ------------------------------------------------------------------

py::object get_segment_data(py::module_& m, const Args& a) {
    py::object self = a["self"], name = a["name"], mask = a["mask"];
    static const char* const accessors[] = {"feature_training", "feature_validation", "feature_testing", "feature"};
    static const char* const targets[] = {"target_training", "target_validation", "target_testing", "target"};
    static const char* const frames[] = {"_training_data", "_validation_data", "_testing_data", "_all_data"};
    const int split = split_of(m, a["dataset_segment"]);
    if (truthy(compare(name, self.attr("target_name"), Py_NE))) return self.attr(accessors[split])(name, mask);
    if (equals(mask, empty_text())) return self.attr(targets[split]);
    py::object filtered = self.attr(frames[split]).attr("filter")(mask);
    return filtered.attr("select")(named_col(self.attr("target_name")));
}

py::object filter_count(py::module_& m, const Args& a) {
    py::object self = a["self"], condition = a["condition"];
    static const char* const frames[] = {"_training_data", "_validation_data", "_testing_data", "_all_data"};
    py::object frame = self.attr(frames[split_of(m, a["dataset_segment"])]);
    if (!equals(condition, empty_text())) frame = frame.attr("filter")("condition"_a = condition);
    return frame.attr("count")();
}

py::object feature_min(py::module_& m, const Args& a) {
    py::object frame = segment_frame(a["self"], a), column = as_column(a["name"]);
    py::object type = value_type(frame, a["name"], column);
    return first_field(first_of(frame, type, m.attr("spark_min")(without_nan(column, type))));
}

py::object feature_max(py::module_& m, const Args& a) {
    py::object frame = segment_frame(a["self"], a), column = as_column(a["name"]);
    py::object type = value_type(frame, a["name"], column);
    return first_field(first_of(frame, type, m.attr("spark_max")(without_nan(column, type))));
}

py::object feature_combined_std(py::module_& m, const Args& a) {
    py::object self = a["self"], other = a["other_dataset"];
    py::object other_backend = other.attr("data_backend");
    if (truthy(compare(other_backend, self.attr("data_backend"), Py_NE)))
        throw py::value_error("Incompatible dataset backends");
    py::object mine = segment_frame(self, a);
    py::object theirs = segment_frame(other, a);
    // The deviation is taken of doubles: decimals whose union would round their places are
    // made doubles before it, each from its own exact value.
    py::list mine_fields = schema_fields(mine), their_fields = schema_fields(theirs);
    if (mine_fields.size() == 1 && their_fields.size() == 1 &&
        union_rounds({mine_fields[0].attr("dataType"), their_fields[0].attr("dataType")})) {
        auto as_double = [](const py::object& frame, const py::object& field) {
            py::object name = field.attr("name");
            return frame.attr("select")(named_col(name).attr("cast")("double").attr("alias")(name));
        };
        mine = as_double(mine, mine_fields[0]);
        theirs = as_double(theirs, their_fields[0]);
    }
    py::object both = mine.attr("union")(theirs);
    // the union's own type: the two sides may differ (an integer and a double column)
    py::object column = as_column(a["name"]);
    py::object values = without_nan(column, column_type(both, column));
    return first_field(both.attr("select")(m.attr("spark_std")(values)).attr("first")());
}

namespace {

// The distinct values sorted on the host: nulls first, NaN last, the rest by the host's order.
// Only for what Spark cannot order, whose values PySpark cannot hand back either.
py::tuple categories_sorted_on_host(py::module_& m, const py::object& frame) {
    py::list rows = frame.attr("dropDuplicates")().attr("collect")();
    py::list nulls, nans, values;
    py::object isnan = m.attr("math").attr("isnan");
    for (auto row : rows) {
        py::object v = row[py::int_(0)];
        if (v.is_none())
            nulls.append(v);
        else if (py::isinstance<py::float_>(v) && truthy(isnan(v)))
            nans.append(v);
        else
            values.append(v);
    }
    values.attr("sort")();
    return py::tuple(nulls + values + nans);
}

}  // namespace

py::object get_feature_categories(py::module_& m, const Args& a) {
    py::object frame = year_months_handed_back(segment_frame(a["self"], a));
    py::list fields = schema_fields(frame);
    if (fields.size() != 1) return categories_sorted_on_host(m, frame);
    py::object type = fields[0].attr("dataType");
    if (!sortable_once_maps_sorted(type)) return categories_sorted_on_host(m, frame);
    // Sorted by Spark, in its ascending order at every depth (nulls first, NaN above every number),
    // which the host cannot compare inside lists and Rows. Each value goes by its key: every
    // timestamp in it as its instant in microseconds (handed back as local times, two instants of
    // an hour that the driver's zone repeats would meet), then every map as its entries sorted by
    // key, so that maps of the same entries are one category whatever their insertion order. One
    // value of each key comes back, with 0.0 for -0.0 as Spark's DISTINCT hands it back, whichever
    // row came first. The distinct values are sorted by range across tasks, so that no task holds
    // them all: the range bounds cost a sampling job of their own.
    py::object values = frame.attr("toDF")("v");
    // Struct fields whose names clash are keyed from a copy cast by type objects (which name
    // user-defined types too, where SQL text cannot), and the value kept is cast back by position.
    py::object fresh = positional_type(type);
    const std::string read = fresh.is_none() ? "v" : "p";
    const std::string key = category_key_sql(read, fresh.is_none() ? type : fresh, true);
    py::object sorted;
    if (key == read) {
        sorted = values.attr("dropDuplicates")().attr("orderBy")("v");
    } else {
        if (!fresh.is_none())
            values = values.attr("select")(F("col")("v").attr("cast")(fresh).attr("alias")("p"));
        // keys are unique, and a value holding a map cannot be compared: sorted by key alone
        py::object distinct = values.attr("selectExpr")(key + " AS k", read + " AS v").attr("groupBy")("k").attr("agg")(
            F("first")("v").attr("alias")("v"));
        py::object kept = F("expr")(zeros_unsigned("v", fresh.is_none() ? type : fresh));
        if (!fresh.is_none()) kept = kept.attr("cast")(handed_back_type(type));
        sorted = distinct.attr("select")(F("col")("k"), kept.attr("alias")("v")).attr("orderBy")("k").attr("select")("v");
    }
    py::list rows = sorted.attr("collect")();
    py::list categories;
    for (auto row : rows) categories.append(row[py::int_(0)]);
    return py::tuple(categories);
}

// Whether the segment holds exactly one value, as get_feature_categories counts them: Spark refuses
// to group maps, so a frame holding one, at any depth, goes by the categories' key (maps as their
// entries sorted by key, whatever their insertion order). Only whether two keys exist comes back,
// which spares handing back values that PySpark cannot read. Other frames as they are.
py::object all_identical(py::module_&, const Args& a) {
    py::object segment = segment_frame(a["self"], a);
    py::list fields = schema_fields(segment);
    bool maps = false;
    for (auto f : fields) maps = maps || holds_map(f.attr("dataType"));
    if (!maps) {
        py::object frame = year_months_handed_back(segment);
        py::list rows = frame.attr("dropDuplicates")().attr("limit")(2).attr("collect")();
        return py::bool_(rows.size() == 1);
    }
    // Struct fields whose names clash are keyed from a copy cast by type objects, which name
    // user-defined types too; columns go by position, whatever their names.
    py::list types, positional, keys;
    for (size_t i = 0; i < fields.size(); ++i) {
        py::object type = fields[i].attr("dataType");
        py::object fresh = positional_type(type);
        const std::string c = "c" + std::to_string(i);
        types.append(fresh);
        positional.append(c);
        keys.append(category_key_sql(c, fresh.is_none() ? type : fresh) + " AS " + c);
    }
    py::object keyed = cast_by_position(segment, types).attr("toDF")(*positional).attr("selectExpr")(*keys);
    py::list rows = keyed.attr("dropDuplicates")().attr("limit")(2).attr("select")(F("lit")(1)).attr("collect")();
    return py::bool_(rows.size() == 1);
}

// Spark takes the percentiles of a decimal column as doubles and casts each back to the column's
// type: one that rounds to 10^(p - s) or beyond (a value near the top of the type) comes back
// null, although the segment holds values. Such an element is the percentile of the values as
// doubles, which Spark ranked; the others keep the column's type. The second job runs only when
// a null element came back, so that every other call still costs its one job.
py::object decimal_percentiles_held(py::module_& m, const py::object& frame, const py::object& column,
                                    const py::object& type, const py::object& fractions, int accuracy,
                                    const py::object& value) {
    if (std::string(py::str(type.attr("typeName")())) != "decimal" || !py::isinstance<py::list>(value))
        return value;
    py::list elements = value;
    bool held = true;
    for (auto e : elements) held = held && !e.is_none();
    if (held) return value;
    py::object agg = m.attr("F").attr("percentile_approx")(column.attr("cast")("double"), fractions, accuracy);
    py::object row = frame.attr("select")(agg).attr("first")();
    py::list doubles = row[py::int_(0)];
    py::list result;
    for (size_t i = 0; i < elements.size(); ++i)
        result.append(elements[i].is_none() ? py::object(doubles[i]) : py::object(elements[i]));
    return result;
}

py::object median(py::module_& m, const Args& a) {
    py::object frame = segment_frame(a["self"], a), column = text_column(a["name"]);
    py::object type = value_type(frame, a["name"], column);
    py::list fractions;
    fractions.append(0.5);
    py::object agg = m.attr("F").attr("percentile_approx")(without_nan(column, type), fractions, 10000);
    py::object value = first_of(frame, type, agg.attr("alias")("median"))["median"];
    if (value.is_none()) return nan(m);
    value = decimal_percentiles_held(m, frame, column, type, fractions, 10000, value);
    return value[py::int_(0)];
}

// The mean of a decimal(p, s) column with p > 28, whose average Spark may not hold: its type
// decimal(min(38, p + 4), min(38, s + 4)) keeps fewer integer digits than the values, and its sum
// (decimal(38, s)) overflows near 10^(38 - s). One aggregate gives Spark's average where it holds,
// else the exact sum over the count, rounded half up to the average's scale, and where the sum
// overflows too, the mean of the values as doubles. try_avg and try_sum are null on overflow,
// with ANSI on or off.
py::object wide_decimal_mean(py::module_& m, const py::object& frame, const py::object& column,
                             const py::object& type) {
    py::object row = frame
                         .attr("select")(F("try_avg")(column), F("try_sum")(column), F("count")(column),
                                         m.attr("spark_mean")(column.attr("cast")("double")))
                         .attr("first")();
    py::object avg = row[py::int_(0)], sum = row[py::int_(1)], count = row[py::int_(2)];
    if (!avg.is_none()) return avg;
    if (truthy(compare(count, py::int_(0), Py_EQ))) return nan(m);
    if (sum.is_none()) return row[py::int_(3)];
    // The quotient to 100 digits, then to the scale. A quotient by a count below 10^19 that is no
    // tie at the scale differs from one within 20 digits past it; the mean has at most 42 digits
    // down to the scale, so the first rounding cannot make or cross a tie.
    py::object context = wide_decimal_context("ROUND_HALF_UP");
    const int scale = std::min(38, type.attr("scale").cast<int>() + 4);
    py::object quantum = py::module_::import("decimal").attr("Decimal")(py::make_tuple(0, py::make_tuple(1), -scale));
    return context.attr("divide")(sum, count).attr("quantize")(quantum, "context"_a = context);
}

py::object mean(py::module_& m, const Args& a) {
    py::object frame = segment_frame(a["self"], a), column = text_column(a["name"]);
    py::object type = value_type(frame, a["name"], column);
    if (std::string(py::str(type.attr("typeName")())) == "decimal" && type.attr("precision").cast<int>() > 28)
        return wide_decimal_mean(m, frame, column, type);
    py::object agg = m.attr("spark_mean")(without_nan(column, type));
    py::object value = first_of(frame, type, agg.attr("alias")("mean"))["mean"];
    if (value.is_none()) return nan(m);
    return value;
}

py::object quantiles(py::module_& m, const Args& a) {
    py::object frame = segment_frame(a["self"], a), column = text_column(a["name"]);
    py::object type = value_type(frame, a["name"], column);
    py::object quantile_vals = a["quantile_vals"];
    py::object agg = m.attr("F").attr("percentile_approx")(without_nan(column, type), quantile_vals, 1000000);
    py::object result = frame.attr("select")(agg.attr("alias")("quantiles"));
    if (holds_year_month(type)) result = year_months_handed_back(result);
    py::list rows = result.attr("collect")();
    py::object first_row = rows[0];
    py::object value = first_row["quantiles"];
    if (!value.is_none()) return decimal_percentiles_held(m, frame, column, type, quantile_vals, 1000000, value);
    py::list nans;
    for (size_t i = 0, n = py::len(quantile_vals); i < n; ++i) nans.append(nan(m));
    return nans;
}

}  // namespace spark::base_dataset
