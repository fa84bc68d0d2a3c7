// vesk.spark.datasets.builders.simple_dataset_builder: DatasetError and the fluent builder of a
// SimpleSparkDataset, with its factories from one frame (split at random) or three, and the
// one-call class methods that build a dataset and report it to vesk.
#include "spark/datasets/builders/builders.hpp"

#include <cctype>

namespace spark::builders {

// Sets the host's pending error from the exception type and the message object, then throws
// error_already_set so pybind11 carries that exact exception back to the caller rather than making
// one of its own.
void raise_with(const py::handle& exc_type, const py::object& message) {
    PyErr_SetObject(exc_type.ptr(), message.ptr());
    throw py::error_already_set();
}

// DatasetError is looked up on the module at each call, so it is the class this module creates
// during its body.
void dataset_error(const py::module_& m, const py::object& message) { raise_with(m.attr("DatasetError"), message); }

// Mirrors the host's tuple unpacking. It reads at most n + 1 items, so an endless iterator is
// never drained, and it raises the same ValueError or TypeError texts the host would.
std::vector<py::object> unpack(const py::object& seq, size_t n) {
    PyObject* it = PyObject_GetIter(seq.ptr());
    if (!it) {
        // Any error from getting the iterator other than a TypeError propagates unchanged. A
        // TypeError is cleared and replaced by the host's "cannot unpack non-iterable" message,
        // naming the object's type.
        if (!PyErr_ExceptionMatches(PyExc_TypeError)) throw py::error_already_set();
        PyErr_Clear();
        throw py::type_error("cannot unpack non-iterable " +
                             std::string(Py_TYPE(seq.ptr())->tp_name) + " object");
    }
    auto iter = py::reinterpret_steal<py::object>(it);
    std::vector<py::object> out;
    // one more than needed is asked for, as the host does, to find a sequence that is too long
    while (out.size() <= n) {
        PyObject* item = PyIter_Next(iter.ptr());
        if (!item) {
            // A null from PyIter_Next is either exhaustion (no error set, so stop) or a failure
            // inside the iterator (error set, so rethrow).
            if (PyErr_Occurred()) throw py::error_already_set();
            break;
        }
        out.push_back(py::reinterpret_steal<py::object>(item));
    }
    if (out.size() > n) throw py::value_error("too many values to unpack (expected " + std::to_string(n) + ")");
    if (out.size() < n)
        throw py::value_error("not enough values to unpack (expected " + std::to_string(n) + ", got " +
                              std::to_string(out.size()) + ")");
    return out;
}

namespace {

// The random split runs only when proportions were stored and a single feature frame was given. It
// then overwrites any training, validation or test frame set through the setters before the
// non-empty check runs on the result.
void split_and_require_data(const py::module_& m, const py::object& self) {
    py::object splits = self.attr("splits");
    if (py::len(splits) > 0 && !self.attr("feature_data").is_none()) {
        py::object feature_data = self.attr("feature_data");
        // floats: Spark takes its weights as doubles and fails on Python integers
        py::list weights = arguments::split_weights(splits, "splits", false);
        py::object seed = self.attr("random_seed");
        // randomSplit returns one frame per weight; unpacking to exactly three raises ValueError
        // if the weights gave any other count.
        auto parts = unpack(feature_data.attr("randomSplit")(weights, seed), 3);
        self.attr("training_data") = parts[0];
        self.attr("validation_data") = parts[1];
        self.attr("test_data") = parts[2];
    }
    // The dataset refuses splits whose union would round decimals; so does the build, before
    // the jobs that look for rows.
    refuse_rounding_union({{"training", self.attr("training_data")},
                           {"validation", self.attr("validation_data")},
                           {"testing", self.attr("test_data")}},
                          "uniting the splits", ONE_TYPE_PER_SPLIT);
    // Emptiness stops at the first row of the first split that has one; counting every row of a
    // split would decide the same at the cost of a full scan.
    for (const char* split : {"training_data", "validation_data", "test_data"}) {
        py::object frame = self.attr(split);
        // Returns at the first split that is present and holds a row. For example, with training
        // None, validation empty and testing holding one row, it returns while looking at testing.
        // When all are None or empty, it falls through to DatasetError.
        if (!frame.is_none() && !truthy(frame.attr("isEmpty")())) return;
    }
    dataset_error(m, py::str("No training, test or validation data provided."));
}

// Row 0 holds the factories' keyword names, row 1 the one-call methods' names. Each list is read
// under the name the caller used, so errors mention that argument.
KindLists read_kind_lists(const Args& a, bool one_call) {
    const char* const names[2][4] = {{"cat_features", "cont_features", "id_features", "date_features"},
                                      {"cat_col", "cont_col", "id_col", "date_col"}};
    const auto& n = names[one_call ? 1 : 0];
    auto read = [&](const char* name) { return arguments::column_names(a[name], name); };
    return {read(n[0]), read(n[1]), read(n[2]), read(n[3])};
}

// The frame type is checked first; the columns check runs only for a frame that is present, since
// a None split is allowed where none_allowed is true.
void require_frame_with_columns(const py::object& frame, const char* argument, bool none_allowed) {
    arguments::require_frame(frame, argument, none_allowed);
    if (!frame.is_none()) arguments::require_columns(frame, argument);
}

}  // namespace

// The split runs first so that the keywords below pick up the frames it just produced, not the
// ones stored before build.
py::object build_dataset(const py::module_& m, const py::object& self, bool bias) {
    split_and_require_data(m, self);
    py::dict kw;
    kw["training_data"] = self.attr("training_data");
    kw["validation_data"] = self.attr("validation_data");
    // The builder's test_data attribute is passed under the dataset's testing_data keyword.
    kw["testing_data"] = self.attr("test_data");
    for (const char* name : {"feature_names", "categorical_features", "continuous_features", "id_features",
                             "date_features", "target_name", "prediction_name", "target_categorical"})
        kw[name] = self.attr(name);
    if (bias) {
        kw["protected_name"] = self.attr("protected_name");
        kw["retain_protected_feature"] = self.attr("retain_protected_feature");
    }
    kw["name"] = self.attr("name");
    // The dataset class is looked up on the module by name at build time. Only the bias variant
    // receives the protected column keywords.
    return m.attr(bias ? "BiasSparkDataset" : "SimpleSparkDataset")(**kw);
}

void refuse_prediction_as_label(const py::module_& m, const py::object& prediction, const py::object& label) {
    // A None prediction never conflicts. Otherwise the host's == decides, so a prediction of "y"
    // with a label of None passes here.
    if (!prediction.is_none() && truthy(compare(prediction, label, Py_EQ)))
        dataset_error(m, py::str("The prediction column cannot be the same as the target/label column"));
}

OneFrameArgs read_one_frame_args(const Args& a) {
    // The checks run in a fixed order (frame, kind lists, seed, proportions), which decides which
    // error a caller with several bad arguments sees first.
    require_frame_with_columns(a["spark_df"], "spark_df", false);
    KindLists kinds = read_kind_lists(a, false);
    py::object seed = arguments::seed(a["random_seed"], "random_seed");
    // The proportions are only validated here. The raw value is passed on later to
    // add_train_test_valid_splits, which normalises it.
    arguments::split_weights(a["splits"], "splits", false);
    return {a["spark_df"], kinds, seed};
}

KindLists read_split_args(const Args& a) {
    // Each of the three frames may be None here; missing splits are filled in later by the
    // factory.
    for (const char* split : {"training", "validation", "testing"}) require_frame_with_columns(a[split], split, true);
    return read_kind_lists(a, false);
}

py::object one_frame_target(const py::module_& m, const py::object& frame, const py::object& target) {
    py::object columns = frame.attr("columns");
    // Any false target, None or an empty string, picks the last column. For example, columns ["a",
    // "b", "y"] give "y".
    if (!truthy(target)) return columns.attr("__getitem__")(-1);
    // A named target must be one of the frame's columns, or DatasetError names it.
    if (!contains(columns, target))
        dataset_error(m, py::str("Target feature {} not present in dataframe.").format(target));
    return target;
}

// Translates one-call argument names into factory keywords: features becomes spark_df,
// training_features becomes training and so on, and cat_col becomes cat_features. Each value is
// checked under the one-call name.
py::dict one_call_keywords(const Args& a, bool one_frame) {
    py::dict kw;
    if (one_frame) {
        require_frame_with_columns(a["features"], "features", false);
        kw["spark_df"] = a["features"];
    } else {
        for (const char* split : {"training", "validation", "testing"}) {
            std::string argument = std::string(split) + "_features";
            // The std::string keeps the composed argument name alive while its c_str is used for
            // the lookup and the error message.
            require_frame_with_columns(a[argument.c_str()], argument.c_str(), true);
            kw[split] = a[argument.c_str()];
        }
    }
    KindLists kinds = read_kind_lists(a, true);
    kw["cat_features"] = kinds.categorical;
    kw["cont_features"] = kinds.continuous;
    kw["id_features"] = kinds.id;
    kw["date_features"] = kinds.date;
    if (one_frame) {
        // The seed is checked and then passed on as checked. The proportions below are checked but
        // passed as the caller gave them.
        kw["random_seed"] = arguments::seed(a["random_seed"], "random_seed");
        arguments::split_weights(a["train_valid_test_splits"], "train_valid_test_splits", false);
        kw["splits"] = a["train_valid_test_splits"];
    }
    // The label may be None; the factory then settles on the last column.
    kw["target_feature"] = a["label"];
    kw["convert_date_cols"] = a["convert_date_cols"];
    kw["datetime_format"] = a["datetime_format"];
    kw["dataset_name"] = a["name"];
    return kw;
}

py::object build_and_report(const py::module_& m, const py::object& builder, const py::object& prediction,
                            const py::object& register_creation) {
    // without a label the factory took the last column, which may be the prediction column
    refuse_prediction_as_label(m, prediction, builder.attr("target_name"));
    py::object dataset = builder.attr("build")();
    // The creation event is sent only after build succeeded, and only when register_creation is
    // true.
    if (truthy(register_creation)) m.attr("handle_event")(m.attr("Events").attr("DATASET_CREATED"), dataset);
    return dataset;
}

}  // namespace spark::builders

namespace spark {

namespace {

using builders::dataset_error;
using builders::raise_with;
using builders::unpack;

// list.remove deletes only the first occurrence; the membership guard keeps a missing item from
// raising ValueError.
void remove_first(const py::object& list, const py::object& item) {
    if (contains(list, item)) list.attr("remove")(item);
}

py::object host_set(const py::handle& items) { return builtin("set")(items); }

// sorted(set(names) - set(excluded))
py::object sorted_without(const py::object& names, const py::object& excluded) {
    // The result is sorted, so the original order is lost. For example, ["b", "a", "c"] without
    // ["c"] gives ["a", "b"].
    return builtin("sorted")(host_set(names) - host_set(excluded));
}

// DatasetError for the names (None: none given) that are not among `known`.
void refuse_names_outside(const py::module_& m, const py::object& names, const py::object& known) {
    // None means nothing was given, so nothing is refused. The message lists the set difference,
    // in the set's own order.
    if (names.is_none()) return;
    py::object given = host_set(names), allowed = host_set(known);
    if (!truthy(given.attr("issubset")(allowed)))
        dataset_error(m, py::str("The features {} are not in the set").format(given - allowed));
}

// Puts the builder back in its empty state. The empty splits tuple means build will not split
// feature_data. random_seed is not set here; build reads it only when splits is non-empty, and
// add_train_test_valid_splits sets both together.
py::object reset(const Args& a) {
    const py::object& self = a["self"];
    self.attr("feature_data") = py::none();
    self.attr("name") = py::str("");
    self.attr("training_data") = py::none();
    self.attr("validation_data") = py::none();
    self.attr("test_data") = py::none();
    self.attr("feature_names") = py::list();
    self.attr("categorical_features") = py::list();
    self.attr("continuous_features") = py::list();
    self.attr("date_features") = py::list();
    self.attr("id_features") = py::list();
    self.attr("target_name") = py::str("");
    self.attr("prediction_name") = py::none();
    // Targets count as categorical until set_continuous_target runs.
    self.attr("target_categorical") = py::bool_(true);
    self.attr("splits") = py::tuple();
    return self;
}

py::object add_train_test_valid_splits(const Args& a) {
    const py::object &self = a["self"], &splits = a["train_valid_test_splits"];
    // The seed and the proportions are both validated before anything is stored, so a bad call
    // leaves the builder unchanged.
    py::object seed = arguments::seed(a["random_seed"], "random_seed");
    arguments::split_weights(splits, "train_valid_test_splits", true);
    // left to right from the integer 0, plain addition: no compensated float sum
    py::object split_sum = py::int_(0);
    // Starting from int 0 keeps integer proportions summing as integers.
    for (auto p : splits) split_sum = split_sum + py::reinterpret_borrow<py::object>(p);
    // Proportions that do not sum to exactly 1 are divided by their sum. For example, (2, 1, 1)
    // sums to 4 and is stored as (0.5, 0.25, 0.25).
    if (truthy(compare(split_sum, py::float_(1.0), Py_NE))) {
        py::list normalised;
        for (auto p : splits) normalised.append(true_divide(p, split_sum));
        self.attr("splits") = py::tuple(normalised);
    } else {
        // Proportions summing to 1 are stored as the very object given, not converted to a tuple.
        self.attr("splits") = splits;
    }
    self.attr("random_seed") = seed;
    return self;
}

// The four feature-kind setters: `kind` is replaced in place by the given names, handed with the
// other kinds to ensure_mutual_exclusion, and `complement` (if any) recomputed so that every
// feature that is neither id nor date keeps a kind.
py::object set_kind(const py::module_& m, const py::object& self, const py::object& value, const char* kind,
                    bool distinct, std::vector<const char*> others, const char* complement) {
    // The names are read and checked against feature_names before the kind is cleared, so a
    // refused call leaves the kind as it was.
    py::list names = arguments::required_column_names(value, kind);
    refuse_names_outside(m, names, self.attr("feature_names"));
    // The builder's own list is changed in place, so any outside reference to it sees the new
    // contents.
    py::object target = self.attr(kind);
    target.attr("clear")();
    // The builder's own list given here leaves the kind empty, as a list read after clearing would.
    if (value.is(target)) names = py::list();
    // Only the continuous setter passes distinct = true, which drops repeated names.
    target.attr("extend")(distinct ? distinct_names(names) : py::object(names));
    py::list other_lists;
    for (const char* other : others) other_lists.append(self.attr(other));
    m.attr("ensure_mutual_exclusion")(target, other_lists);
    // The complement is every feature name that is in neither this kind, the id list nor the date
    // list. For example, with features [a, b, c, d], id [d] and categorical set to [a], continuous
    // becomes [b, c].
    if (complement) {
        // in the order of the feature names: a set's order changes with the hash seed
        py::object taken = host_set(target).attr("union")(self.attr("id_features"), self.attr("date_features"));
        py::list rest;
        for (auto name : distinct_names(self.attr("feature_names")))
            if (!contains(taken, name)) rest.append(name);
        py::object comp = self.attr(complement);
        comp.attr("clear")();
        comp.attr("extend")(rest);
    }
    return self;
}

// Iterates the frame's columns rather than the date list, so date names absent from the frame are
// ignored and column order is kept. Each converted column replaces the original under the same
// name.
py::object convert_date_columns(const py::module_& m, const Args& a) {
    const py::object &df = a["df"], &convert = a["convert_date_cols"], &fmt = a["datetime_format"];
    arguments::require_frame(df, "df", false);
    py::object dates = arguments::column_names(a["date_features"], "date_features");
    // A None date list means no column is converted.
    if (dates.is_none()) dates = py::list();
    py::object result = df;
    for (auto name_h : df.attr("columns")) {
        py::object name = py::reinterpret_borrow<py::object>(name_h);
        if (!contains(dates, name) || !truthy(convert)) continue;
        py::object to_timestamp = m.attr("spark_to_timestamp");
        py::object column = named_col(name);
        // An empty format string calls to_timestamp without a format; any other string is passed
        // as the format.
        py::object converted = truthy(compare(fmt, py::str(""), Py_EQ)) ? to_timestamp(column) : to_timestamp(column, fmt);
        result = result.attr("withColumn")(name, converted);
    }
    return result;
}

// The guessed categorical columns of a frame: the first of the two lists the guess returns.
py::object guessed_categorical(const py::module_& m, const py::object& frame) {
    // The guess must return exactly two lists, or unpack raises ValueError.
    return unpack(arguments::guess_kinds(m.attr("spark_guess_cont_cat_col"), frame), 2)[0];
}

py::object one_name(const py::object& name) {
    py::list only;
    only.append(name);
    return only;
}

// What both factories settle the same way once the target is known: the target's kind (the
// categorical part of a guess on it: [target] or empty) and the categorical list, without the id
// and date features. A prediction column (null handle: none) is taken out of a list that the
// caller did not give.
std::pair<py::object, py::object> settle_kinds(const py::module_& m, const py::object& frame, const py::object& target,
                                               const builders::KindLists& kinds, const py::object& prediction) {
    // cat_target ends up as [target] or an empty list and decides the target's kind. cat_auto is
    // the categorical feature list.
    py::object cat_target, cat_auto;
    // When categorical names were given, they are copied. If the target is among them, it is taken
    // out and counts as categorical; otherwise only the target's own column is guessed.
    if (!kinds.categorical.is_none()) {
        cat_auto = builtin("list")(kinds.categorical);
        if (contains(cat_auto, target)) {
            cat_auto.attr("remove")(target);
            cat_target = one_name(target);
        } else {
            cat_target = guessed_categorical(m, frame.attr("select")(named_col(target)));
        }
    } else {
        // With neither categorical nor continuous names given, one guess over the whole frame
        // supplies both the categorical list and the target's kind.
        if (kinds.continuous.is_none()) {
            py::object guessed = guessed_categorical(m, frame);
            // A column's kind depends only on its own distinct values and the row count: the guess
            // over the whole frame tells the target's kind as a guess on its column alone would, one
            // aggregate fewer.
            cat_target = contains(guessed, target) ? one_name(target) : py::object(py::list());
            cat_auto = builtin("list")(guessed);
        } else {
            // With only continuous names given, every other column of the frame counts as
            // categorical, and the target's kind comes from a guess on its column alone.
            cat_target = guessed_categorical(m, frame.attr("select")(named_col(target)));
            // the columns not given as continuous, in the frame's order
            py::object continuous = host_set(kinds.continuous);
            py::list rest;
            for (auto name : distinct_names(frame.attr("columns")))
                if (!contains(continuous, name)) rest.append(name);
            cat_auto = rest;
        }
        // The target, and the prediction column when one is named, are removed only from lists
        // this function built, never from a list the caller gave.
        remove_first(cat_auto, target);
        if (prediction && !prediction.is_none()) remove_first(cat_auto, prediction);
    }
    // Removing id and date names also sorts the list, so the order differs depending on whether
    // either was given. For example, [c, a, b] without id [b] gives [a, c].
    if (!kinds.id.is_none()) cat_auto = sorted_without(cat_auto, kinds.id);
    if (!kinds.date.is_none()) cat_auto = sorted_without(cat_auto, kinds.date);
    return {cat_target, cat_auto};
}

// The frame's columns less the first occurrence of the target.
py::object without_target(const py::object& frame, const py::object& target) {
    py::object names = builtin("list")(frame.attr("columns"));
    remove_first(names, target);
    return names;
}

// A factory's date conversion, reached through `cls` so that a subclass's own version runs.
py::object converted_dates(const py::object& cls, const py::object& frame, const py::object& dates, const Args& a) {
    // Returns the frame untouched when no date names were given or conversion is off.
    if (dates.is_none() || !truthy(a["convert_date_cols"])) return frame;
    return cls.attr("convert_date_columns")(frame, "date_features"_a = dates,
                                            "convert_date_cols"_a = a["convert_date_cols"],
                                            "datetime_format"_a = a["datetime_format"]);
}

// The end of both factories' chains: the id, date and categorical features, then a prediction
// column still to be named (null handle: none), the target's kind and the name.
py::object finish_builder(py::object builder, const builders::KindLists& kinds, const py::object& cat_auto,
                          const py::object& prediction, const py::object& cat_target, const py::object& name) {
    // The id and date lists are set before the categorical one because the categorical setter's
    // complement excludes the current id and date features. In the other order, continuous would
    // still hold them.
    auto given_or_empty = [](const py::object& names) { return names.is_none() ? py::object(py::list()) : names; };
    builder = builder.attr("add_id_features")(given_or_empty(kinds.id));
    builder = builder.attr("add_date_features")(given_or_empty(kinds.date));
    builder = builder.attr("add_categorical_features")(cat_auto);
    // A null handle skips this step, for callers that already set the prediction name.
    if (prediction && !prediction.is_none()) builder = builder.attr("add_prediction_name")(prediction);
    // An empty cat_target switches the target to continuous; otherwise reset's categorical default
    // stays.
    if (py::len(cat_target) == 0) builder = builder.attr("set_continuous_target")();
    if (!name.is_none()) builder = builder.attr("add_name")(name);
    return builder;
}

py::object from_spark_dataframe(const py::module_& m, const Args& a) {
    const py::object& cls = a["cls"];
    auto [spark_df, kinds, seed] = builders::read_one_frame_args(a);
    // Duplicate column names are refused before the target is resolved.
    if (arguments::has_duplicate_columns(spark_df)) dataset_error(m, py::str("Duplicate columns in dataframe."));
    py::object target = builders::one_frame_target(m, spark_df, a["target_feature"]);
    // Continuous names must be columns of the frame; categorical, id and date names are checked
    // later by the setters against feature_names.
    refuse_names_outside(m, kinds.continuous, spark_df.attr("columns"));

    // the one-frame factory leaves a prediction column among the guesses
    auto [cat_target, cat_auto] = settle_kinds(m, spark_df, target, kinds, py::object());
    // Every column except the target becomes a feature, including any prediction column.
    py::object feature_names = without_target(spark_df, target);
    py::object data = converted_dates(cls, spark_df, kinds.date, a);

    py::object builder = cls();
    // feature_names must be set before finish_builder's kind setters, which refuse names outside
    // it.
    builder = builder.attr("add_feature_names")(feature_names);
    builder = builder.attr("add_target_name")(target);
    builder = builder.attr("add_feature_data")(data);
    // The raw proportions and the checked seed go through the builder's own method, which
    // normalises the proportions.
    builder = builder.attr("add_train_test_valid_splits")(a["splits"], seed);
    return finish_builder(builder, kinds, cat_auto, a["prediction_feature"], cat_target, a["dataset_name"]);
}

// Which columns a split adds and which it lacks, against the first split given. What it adds
// comes first: callers match the start of that message.
py::str column_disagreement(const std::string& split, const py::object& columns, const char* reference_split,
                            const py::object& reference) {
    // reference is the first given frame's columns. lacks holds reference columns missing here,
    // adds holds columns only here.
    py::list lacks, adds;
    for (auto c : reference)
        if (!contains(columns, py::reinterpret_borrow<py::object>(c))) lacks.append(c);
    for (auto c : columns)
        if (!contains(reference, py::reinterpret_borrow<py::object>(c))) adds.append(c);
    // Capitalises the split name. For example, columns [a, b, d] against training's [a, b, c] in
    // the validation split give "Validation dataframe contains columns not in training dataframe:
    // ['d'], and lacks columns of training dataframe: ['c']".
    std::string frame = std::string(1, static_cast<char>(std::toupper(split[0]))) + split.substr(1) + " dataframe";
    std::string other = std::string(reference_split) + " dataframe";
    std::string lacking = "lacks columns of " + other + ": " + std::string(py::repr(lacks));
    std::string adding = "contains columns not in " + other + ": " + std::string(py::repr(adds));
    if (py::len(lacks) && py::len(adds)) return py::str(frame + " " + adding + ", and " + lacking);
    return py::str(frame + " " + (py::len(adds) ? adding : lacking));
}

py::object from_split_spark_dataframes(const py::module_& m, const Args& a) {
    const py::object& cls = a["cls"];
    py::object frames[3] = {a["training"], a["validation"], a["testing"]};
    const char* split_names[3] = {"training", "validation", "testing"};
    py::object target = a["target_feature"];
    builders::KindLists kinds = builders::read_split_args(a);
    const py::object& prediction = a["prediction_feature"];

    // Frames given later must have the columns of the first one: union pairs columns by position.
    py::object reference;
    // A null handle in reference means no frame has been seen yet. reference_split records which
    // split supplied it, for messages.
    int reference_split = 0;
    for (int i = 0; i < 3; ++i) {
        if (frames[i].is_none()) continue;
        py::object columns = frames[i].attr("columns");
        if (arguments::has_duplicate_columns(frames[i]))
            dataset_error(m, py::str("Duplicate columns in {} dataframe.").format(split_names[i]));
        if (!reference) {
            reference = columns;
            reference_split = i;
            continue;
        }
        // Comparing the name sets catches added or missing columns; duplicates were refused just
        // above.
        if (!truthy(compare(host_set(columns), host_set(reference), Py_EQ)))
            dataset_error(m, column_disagreement(split_names[i], columns, split_names[reference_split], reference));
        // Same names in a different order are reordered with select, because union later pairs
        // columns by position.
        if (!truthy(compare(columns, reference, Py_EQ))) {
            // same names in another order: put them in the first frame's order
            py::list ordered;
            for (auto c : reference) ordered.append(named_col(c));
            frames[i] = frames[i].attr("select")(*ordered);
        }
    }

    // The kinds are guessed over the union of the splits, columns in one order: it must not round
    // what they hold.
    refuse_rounding_union({{"training", frames[0]}, {"validation", frames[1]}, {"testing", frames[2]}},
                          "uniting the splits", ONE_TYPE_PER_SPLIT);

    // The empty frames for missing splits come from the thread's session, or from the frames'
    // own session when this thread has none.
    py::object session = m.attr("SparkSession").attr("getActiveSession")();
    // The first given frame supplies the schema, and its session when the thread has no active
    // one.
    py::object schema = py::none();
    for (auto& frame : frames) {
        if (frame.is_none()) continue;
        if (session.is_none()) session = frame.attr("sparkSession");
        schema = frame.attr("schema");
        break;
    }
    for (auto& frame : frames)
        if (frame.is_none()) frame = session.attr("createDataFrame")(py::list(), "schema"_a = schema);
    py::object &training = frames[0], &validation = frames[1], &testing = frames[2];
    py::object combined = training.attr("union")(validation).attr("union")(testing);

    // A None target takes training's last column, as a str. Only here is the target tested against
    // training's columns, which all frames now share.
    if (target.is_none())
        target = builtin("str")(training.attr("columns").attr("__getitem__")(-1));
    else if (!contains(training.attr("columns"), target))
        dataset_error(m, py::str("Target feature {} not present in dataframe.").format(target));
    // Continuous names must be columns of the combined frame.
    refuse_names_outside(m, kinds.continuous, combined.attr("columns"));

    // Unlike the one-frame factory, this one passes the prediction name, so it is removed from a
    // categorical list the caller did not give.
    auto [cat_target, cat_auto] = settle_kinds(m, combined, target, kinds, prediction);
    py::object feature_names = without_target(combined, target);
    // Dates are converted per split after the kinds were guessed on the unconverted union.
    for (py::object* frame : {&training, &testing, &validation}) *frame = converted_dates(cls, *frame, kinds.date, a);

    py::object builder = cls();
    builder = builder.attr("add_feature_names")(feature_names);
    builder = builder.attr("add_target_name")(target);
    // The prediction name, even None, is set here, so finish_builder below gets a null handle and
    // does not set it again.
    builder = builder.attr("add_prediction_name")(prediction);
    builder = builder.attr("add_feature_training_data")(training);
    builder = builder.attr("add_feature_validation_data")(validation);
    builder = builder.attr("add_feature_test_data")(testing);
    return finish_builder(builder, kinds, cat_auto, py::object(), cat_target, a["dataset_name"]);
}

py::object one_call_dataset(const py::module_& m, const Args& a) {
    // Argument checks in one_call_keywords run before the label check and the target check.
    py::dict kw = builders::one_call_keywords(a, true);
    const py::object& prediction = a["prediction"];
    // Checks the label the caller named. build_and_report checks again against the target the
    // factory settles on.
    builders::refuse_prediction_as_label(m, prediction, a["label"]);
    // A Spark dataset takes its target from the features frame, so any separate target frame is
    // refused.
    if (!a["target"].is_none())
        throw py::value_error("For a spark dataset the target should be in the same dataframe as the features");
    kw["prediction_feature"] = prediction;
    // The module's simple builder class is called, not the class the method was called on.
    py::object builder = m.attr("SimpleSparkDatasetBuilder").attr("from_spark_dataframe")(**kw);
    return builders::build_and_report(m, builder, prediction, a["register_creation"]);
}

// Unlike the one-frame method, the target frames are refused before the label check.
py::object one_call_datasets(const py::module_& m, const Args& a) {
    py::dict kw = builders::one_call_keywords(a, false);
    for (const char* split : {"training", "validation", "testing"}) {
        if (!a[(std::string(split) + "_target").c_str()].is_none())
            throw py::value_error("For a spark dataset the " + std::string(split) +
                                  " target should be in the same dataframe as the features");
    }
    const py::object& prediction = a["prediction"];
    builders::refuse_prediction_as_label(m, prediction, a["label"]);
    kw["prediction_feature"] = prediction;
    py::object builder = m.attr("SimpleSparkDatasetBuilder").attr("from_split_spark_dataframes")(**kw);
    return builders::build_and_report(m, builder, prediction, a["register_creation"]);
}

}  // namespace

void body_simple_dataset_builder(py::module_& m) {
    bind_import(m, "collections", "OrderedDict");
    for (const char* name : {"List", "Optional", "Tuple", "TypeVar"}) bind_import(m, "typing", name);
    auto spark_df = bind_import(m, "pyspark.sql", "DataFrame", "SparkDataFrame");
    bind_import(m, "pyspark.sql", "SparkSession");
    bind_import(m, "pyspark.sql.functions", "to_timestamp", "spark_to_timestamp");
    bind_import(m, "vesk.config", "use_config_for_missing_args");
    bind_import(m, "vesk.config", "use_config_section_for_missing_args");
    bind_import(m, "vesk.db.events", "Events");
    bind_import(m, "vesk.db.events", "handle_event");
    auto simple_dataset = bind_import(m, "vesk.datasets", "SimpleDataset");
    bind_import(m, "vesk.utils", "ensure_mutual_exclusion");
    // The Spark guessing helper is bound under the name spark_guess_cont_cat_col, which
    // settle_kinds looks up.
    bind_import(m, "vesk.spark.utils", "guess_cont_cat_col", "spark_guess_cont_cat_col");
    // the package is still running its body: it has bound the dataset classes, not the builders
    bind_import(m, "vesk.spark.datasets", "SimpleSparkDataset");
    // The type variable's bound is given as a name string, since the class does not exist yet at
    // this point.
    m.attr("SimpleSparkDatasetBuilderType") =
        m.attr("TypeVar")("SimpleSparkDatasetBuilderType", "bound"_a = "SimpleSparkDatasetBuilder");

    // DatasetError derives from Exception and is the class that dataset_error raises.
    interop::ClassBuilder(m, "DatasetError", py::make_tuple(builtin("Exception")), "Base class for dataset errors")
        .build();

    py::object str = builtin("str"), int_ = builtin("int"), bool_ = builtin("bool"), float_ = builtin("float");
    py::object List = m.attr("List"), Optional = m.attr("Optional"), Tuple = m.attr("Tuple");
    py::object names = List[str];
    py::object opt_str = Optional[str], opt_names = Optional[names], opt_df = Optional[spark_df];
    py::object three_floats = Tuple[py::make_tuple(float_, float_, float_)];
    py::str self_type("SimpleSparkDatasetBuilder");
    auto none = [] { return py::object(py::none()); };
    auto splits_default = [](double a, double b, double c) { return py::object(py::make_tuple(a, b, c)); };

    // The builder is created with no base classes.
    interop::ClassBuilder cb(m, "SimpleSparkDatasetBuilder", py::tuple(), "\n    A builder for the SimpleDataset class\n    ");
    cb.method("__init__", {arg("self")}, [](const Args& a) {
        // Construction goes through reset, so a new builder and a reset one start in the same
        // state.
        a["self"].attr("reset")();
        return py::object(py::none());
    });
    cb.method("reset", {arg("self")}, reset, self_type);

    // The setters that store one value as given.
    // A frame may be None (no such split), never anything but a Spark DataFrame. Feature names
    // in a list are kept as that list, which the builder then follows; other collections are
    // read once into a list.
    enum class Checked { nothing, frame, names };
    // member is the method name, param its argument, attribute the builder field it sets, and
    // checked picks the validation applied.
    struct Setter {
        const char* member;
        const char* param;
        const char* attribute;
        py::object annotation;
        bool returns_builder;
        Checked checked;
    };
    // add_feature_test_data still returns the builder; it is only registered without the builder
    // as its return annotation.
    const Setter setters[] = {
        {"add_name", "dataset_name", "name", str, true, Checked::nothing},
        {"add_target_name", "target_name", "target_name", str, true, Checked::nothing},
        {"add_prediction_name", "prediction_name", "prediction_name", str, true, Checked::nothing},
        {"add_feature_names", "feature_names", "feature_names", names, true, Checked::names},
        {"add_feature_training_data", "training_data", "training_data", spark_df, true, Checked::frame},
        {"add_feature_validation_data", "validation_data", "validation_data", spark_df, true, Checked::frame},
        {"add_feature_test_data", "test_data", "test_data", spark_df, false, Checked::frame},
        {"add_feature_data", "feature_data", "feature_data", spark_df, true, Checked::frame},
    };
    for (const auto& s : setters) {
        // The strings are copied so that the lambda owns them after the table entry goes out of
        // scope.
        std::string param = s.param, attribute = s.attribute;
        Checked checked = s.checked;
        cb.method(
            s.member, {arg("self"), arg(param).ann(s.annotation)},
            [param, attribute, checked](const Args& a) {
                py::object value = a[param.c_str()];
                if (checked == Checked::frame) arguments::require_frame(value, param.c_str(), true);
                // A list of names is stored as that very object; any other collection is read once
                // into a new list.
                if (checked == Checked::names && !py::isinstance<py::list>(value))
                    value = arguments::column_names(value, param.c_str());
                a["self"].attr(attribute.c_str()) = value;
                return a["self"];
            },
            s.returns_builder ? py::object(self_type) : py::object());
    }
    // The defaults are proportions (0.6, 0.2, 0.2) and seed 2.
    cb.method("add_train_test_valid_splits",
              {arg("self"), arg("train_valid_test_splits").ann(three_floats).dflt(splits_default(0.6, 0.2, 0.2)),
               arg("random_seed").dflt(py::int_(2))},
              add_train_test_valid_splits, self_type);
    // The continuous setter is the only one that drops repeated names, and it recomputes the
    // categorical list as its complement.
    cb.method("add_continuous_features", {arg("self"), arg("continuous_features").ann(names)},
              [m](const Args& a) {
                  return set_kind(m, a["self"], a["continuous_features"], "continuous_features", true,
                                  {"categorical_features", "id_features", "date_features"}, "categorical_features");
              },
              self_type);
    // Setting categorical names recomputes continuous as every remaining feature that is neither
    // id nor date.
    cb.method("add_categorical_features", {arg("self"), arg("categorical_features").ann(names)},
              [m](const Args& a) {
                  return set_kind(m, a["self"], a["categorical_features"], "categorical_features", false,
                                  {"continuous_features", "id_features", "date_features"}, "continuous_features");
              },
              self_type);
    // Id and date setters have no complement; finish_builder sets them before the categorical list
    // so that complement excludes them.
    cb.method("add_id_features", {arg("self"), arg("id_features").ann(names)},
              [m](const Args& a) {
                  return set_kind(m, a["self"], a["id_features"], "id_features", false,
                                  {"continuous_features", "categorical_features", "date_features"}, nullptr);
              },
              self_type);
    cb.method("add_date_features", {arg("self"), arg("date_features").ann(names)},
              [m](const Args& a) {
                  return set_kind(m, a["self"], a["date_features"], "date_features", false,
                                  {"continuous_features", "categorical_features", "id_features"}, nullptr);
              },
              self_type);
    cb.method("set_categorical_target", {arg("self")},
              [](const Args& a) {
                  a["self"].attr("target_categorical") = py::bool_(true);
                  return a["self"];
              },
              self_type);
    cb.method("set_continuous_target", {arg("self")},
              [](const Args& a) {
                  a["self"].attr("target_categorical") = py::bool_(false);
                  return a["self"];
              },
              self_type);
    // build returns the module's SimpleSparkDataset, built from the builder's state after any
    // random split.
    cb.method("build", {arg("self")}, [m](const Args& a) { return builders::build_dataset(m, a["self"], false); },
              simple_dataset);

    // The one-frame factory defaults to proportions (0.6, 0.2, 0.2) and seed 2; every kind list
    // defaults to None, which means guess.
    cb.classmethod("from_spark_dataframe",
                   {arg("cls"), arg("spark_df").ann(spark_df),
                    arg("splits").ann(three_floats).dflt(splits_default(0.6, 0.2, 0.2)),
                    arg("target_feature").ann(opt_str).dflt(none()), arg("prediction_feature").ann(opt_str).dflt(none()),
                    arg("cat_features").ann(opt_names).dflt(none()), arg("cont_features").ann(opt_names).dflt(none()),
                    arg("id_features").ann(opt_names).dflt(none()), arg("date_features").ann(opt_names).dflt(none()),
                    arg("dataset_name").ann(opt_str).dflt(none()), arg("convert_date_cols").dflt(py::bool_(false)),
                    arg("datetime_format").ann(str).dflt(py::str("")), arg("random_seed").ann(int_).dflt(py::int_(2))},
                   [m](const Args& a) { return from_spark_dataframe(m, a); }, self_type);
    // Every split frame defaults to None, which becomes an empty frame with the first given
    // frame's schema.
    cb.classmethod("from_split_spark_dataframes",
                   {arg("cls"), arg("training").ann(opt_df).dflt(none()), arg("validation").ann(opt_df).dflt(none()),
                    arg("testing").ann(opt_df).dflt(none()), arg("target_feature").ann(opt_str).dflt(none()),
                    arg("prediction_feature").ann(opt_str).dflt(none()), arg("cat_features").ann(opt_names).dflt(none()),
                    arg("cont_features").ann(opt_names).dflt(none()), arg("id_features").ann(opt_names).dflt(none()),
                    arg("date_features").ann(opt_names).dflt(none()), arg("convert_date_cols").dflt(py::bool_(false)),
                    arg("datetime_format").ann(str).dflt(py::str("")), arg("dataset_name").ann(opt_str).dflt(none())},
                   [m](const Args& a) { return from_split_spark_dataframes(m, a); }, self_type);
    // A static method, so the factories can reach a subclass's override through cls.
    cb.staticmethod("convert_date_columns",
                    {arg("df"), arg("date_features").ann(names), arg("convert_date_cols").ann(bool_).dflt(py::bool_(false)),
                     arg("datetime_format").ann(str).dflt(py::str(""))},
                    [m](const Args& a) { return convert_date_columns(m, a); });

    // One-call class methods: the configuration decorator wraps the plain function, classmethod
    // wraps what the decorator returns.
    py::object classmethod = builtin("classmethod");
    {
        // The one-call dataset method defaults to proportions (0.8, 0.2, 0.0), with
        // register_creation true.
        py::object decorator = m.attr("use_config_for_missing_args");
        py::object f = cb.make(
            "dataset",
            {arg("cls"), arg("features").ann(spark_df), arg("target").ann(opt_df).dflt(none()),
             arg("label").ann(opt_str).dflt(none()), arg("prediction").ann(opt_str).dflt(none()),
             arg("cat_col").ann(opt_names).dflt(none()), arg("cont_col").ann(opt_names).dflt(none()),
             arg("id_col").ann(opt_names).dflt(none()), arg("date_col").ann(opt_names).dflt(none()),
             arg("train_valid_test_splits").ann(three_floats).dflt(splits_default(0.8, 0.2, 0.0)),
             arg("random_seed").ann(int_).dflt(py::int_(2)), arg("convert_date_cols").ann(bool_).dflt(py::bool_(false)),
             arg("datetime_format").ann(str).dflt(py::str("")), arg("name").ann(opt_str).dflt(none()),
             arg("register_creation").ann(bool_).dflt(py::bool_(true))},
            [m](const Args& a) { return one_call_dataset(m, a); }, simple_dataset);
        // The class attribute is the classmethod wrapped around the decorated function.
        cb.attr("dataset", classmethod(decorator(f)));
    }
    {
        // The split one-call method uses the decorator built for the "dataset" section.
        py::object decorator = m.attr("use_config_section_for_missing_args")("section_name"_a = "dataset");
        py::object f = cb.make(
            "datasets",
            {arg("cls"), arg("training_features").ann(opt_df).dflt(none()),
             arg("training_target").ann(opt_df).dflt(none()), arg("validation_features").ann(opt_df).dflt(none()),
             arg("validation_target").ann(opt_df).dflt(none()), arg("testing_features").ann(opt_df).dflt(none()),
             arg("testing_target").ann(opt_df).dflt(none()), arg("label").ann(opt_str).dflt(none()),
             arg("prediction").ann(opt_str).dflt(none()), arg("cat_col").ann(opt_names).dflt(none()),
             arg("cont_col").ann(opt_names).dflt(none()), arg("id_col").ann(opt_names).dflt(none()),
             arg("date_col").ann(opt_names).dflt(none()), arg("convert_date_cols").dflt(py::bool_(false)),
             arg("datetime_format").dflt(py::str("")), arg("name").ann(opt_str).dflt(none()),
             arg("register_creation").ann(bool_).dflt(py::bool_(true))},
            [m](const Args& a) { return one_call_datasets(m, a); }, simple_dataset);
        cb.attr("datasets", classmethod(decorator(f)));
    }
    // The class is created only here, after every method has been registered.
    cb.build();
}

}  // namespace spark
