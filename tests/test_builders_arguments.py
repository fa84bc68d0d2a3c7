"""What the builders and the dataset constructors accept as arguments on a real Spark session:
column names in any collection read once, Spark frames only, seeds Spark can take, and clear
errors for frames with repeated columns, without rows, or with columns that disagree."""

import numpy as np
import pytest

from vesk.biasparams import BiasParams
from vesk.spark.datasets import BiasSparkDataset, SimpleSparkDataset
from vesk.spark.datasets.builders import BiasSparkDatasetBuilder, SimpleSparkDatasetBuilder
from vesk.spark.datasets.builders import simple_dataset_builder

DatasetError = simple_dataset_builder.DatasetError
S, B = SimpleSparkDatasetBuilder, BiasSparkDatasetBuilder


@pytest.fixture(scope="module")
def frame(spark):
    """id (unique long: continuous when not an id), a (int), g (string), y (string target)."""
    rows = [(i, i % 7, "ab"[i % 3 == 0], "yn"[i % 5 == 0]) for i in range(60)]
    return spark.createDataFrame(rows, "id long, a int, g string, y string")


def bias_params():
    return BiasParams(protected="g", privileged=["a"], unprivileged=["b"], positive_outcome_label="y",
                      negative_outcome_label="n")


def no_binding_text(error):
    text = str(error)
    for word in ("Py4J", "py4j", "java", "pybind11", "std::", "incompatible function arguments"):
        assert word not in text


# ---- column names: any collection, read once --------------------------------------------------

COLLECTIONS = [
    pytest.param(lambda names: list(names), id="list"),
    pytest.param(lambda names: tuple(names), id="tuple"),
    pytest.param(lambda names: set(names), id="set"),
    pytest.param(lambda names: (n for n in names), id="generator"),
    pytest.param(lambda names: iter(names), id="iterator"),
    pytest.param(lambda names: dict.fromkeys(names).keys(), id="dict-keys"),
]


@pytest.mark.parametrize("make", COLLECTIONS)
def test_one_call_dataset_reads_every_name_list_once(frame, make):
    ds = S.dataset(frame, label="y", id_col=make(["id"]), cat_col=make(["g", "y"]), register_creation=False)
    assert ds.id_feature_names == ("id",)
    assert set(ds.categorical_features) == {"g"} and ds.continuous_features == ("a",)
    assert ds.target_categorical is True
    ds = S.dataset(frame, label="y", cont_col=make(["id", "a"]), date_col=make([]), register_creation=False)
    assert set(ds.continuous_features) == {"id", "a"} and ds.categorical_features == ("g",)


@pytest.mark.parametrize("make", COLLECTIONS)
def test_bias_builders_and_split_factories_read_the_lists_once(frame, make):
    ds = B.dataset(frame, label="y", id_col=make(["id"]), cat_col=make(["g", "y"]), bias_params=bias_params(),
                   register_creation=False)
    assert type(ds) is BiasSparkDataset and ds.id_feature_names == ("id",) and ds.feature_names == ("a",)
    b = S.from_split_spark_dataframes(frame, frame.limit(5), id_features=make(["id"]), cat_features=make(["g"]))
    assert (b.id_features, b.categorical_features, b.continuous_features) == (["id"], ["g"], ["a"])
    b = B.from_split_spark_dataframes(frame, id_features=make(["id"]), cat_features=make(["g", "y"]),
                                      protected_feature="g", retain_protected_feature=False)
    assert (b.id_features, b.categorical_features, b.target_categorical) == (["id"], [], True)


@pytest.mark.parametrize("make", COLLECTIONS)
def test_kind_setters_read_their_argument_once(frame, make):
    b = S().add_feature_names(make(["id", "a", "g"]))
    assert sorted(b.feature_names) == ["a", "g", "id"]
    b = S().add_feature_names(["id", "a", "g"]).add_id_features(make(["id"])).add_date_features(make([]))
    b.add_categorical_features(make(["g"]))
    assert (b.id_features, b.categorical_features, b.continuous_features) == (["id"], ["g"], ["a"])
    b.add_categorical_features(make([]))
    assert (b.categorical_features, sorted(b.continuous_features)) == ([], ["a", "g"])
    b.add_continuous_features(make(["a"]))
    assert (b.continuous_features, b.categorical_features) == (["a"], ["g"])


@pytest.mark.parametrize("make", COLLECTIONS)
def test_dataset_constructor_and_kind_setters_read_names_once(frame, make):
    ds = SimpleSparkDataset(training_data=frame, feature_names=make(["id", "a", "g"]), id_features=make(["id"]),
                            categorical_features=make(["g"]), continuous_features=make(["a"]), target_name="y")
    if not isinstance(make([]), set):  # a set has no order to keep
        assert ds.all_feature_names == ("id", "a", "g")
    assert (ds.id_feature_names, ds.categorical_features, ds.continuous_features) == (("id",), ("g",), ("a",))
    ds.categorical_features = make(["a", "g"])
    assert sorted(ds.categorical_features) == ["a", "g"] and ds.continuous_features == ()
    ds.continuous_features = make(["g"])
    assert ds.continuous_features == ("g",) and ds.categorical_features == ("a",)


def test_date_conversion_reads_the_date_names_once(spark):
    df = spark.createDataFrame([("2024-01-02", 1)], "d string, y int")
    out = S.convert_date_columns(df, (n for n in ["d"]), True)
    assert dict(out.dtypes)["d"] == "timestamp"


def test_a_list_of_feature_names_stays_the_callers_own(frame):
    names = ["id"]
    b = S().add_feature_names(names)
    names.append("a")
    assert b.feature_names is names


def dataset_setter(ds, kind, value):
    setattr(ds, kind, value)


@pytest.mark.parametrize("call,argument", [
    (lambda f: S.dataset(f, label="y", id_col="id"), "id_col"),
    (lambda f: S.dataset(f, label="y", cat_col="g"), "cat_col"),
    (lambda f: S.datasets(f, label="y", cont_col=b"a"), "cont_col"),
    (lambda f: B.dataset(f, label="y", date_col="d", bias_params=bias_params()), "date_col"),
    (lambda f: B.datasets(f, label="y", id_col="id", bias_params=bias_params()), "id_col"),
    (lambda f: S.from_spark_dataframe(f, id_features="id"), "id_features"),
    (lambda f: S.from_split_spark_dataframes(f, cat_features="g"), "cat_features"),
    (lambda f: B.from_spark_dataframe(f, cont_features="a", protected_feature="g"), "cont_features"),
    (lambda f: B.from_split_spark_dataframes(f, date_features="d", protected_feature="g"), "date_features"),
    (lambda f: S().add_feature_names(["id"]).add_id_features("id"), "id_features"),
    (lambda f: S().add_feature_names(["g"]).add_categorical_features(bytearray(b"g")), "categorical_features"),
    (lambda f: S().add_feature_names("ab"), "feature_names"),
    (lambda f: S.convert_date_columns(f, "d", True), "date_features"),
    (lambda f: SimpleSparkDataset(training_data=f, feature_names="id a g".split(), id_features="id"), "id_features"),
    (lambda f: SimpleSparkDataset(training_data=f, feature_names="ag"), "feature_names"),
])
def test_one_text_where_names_are_expected_is_refused(frame, call, argument):
    with pytest.raises(TypeError, match=rf"^{argument} must be a collection of column names, not a (str|bytes"
                                        rf"|bytearray) \(for one column write \[") as e:
        call(frame)
    no_binding_text(e.value)


@pytest.mark.parametrize("value,shown", [("a", "a str"), (None, "None"), (5, "int")])
def test_dataset_kind_setters_refuse_what_is_no_collection_of_names(frame, value, shown):
    ds = SimpleSparkDataset(training_data=frame, feature_names=["id", "a", "g"], continuous_features=["id", "a"],
                            categorical_features=["g"], target_name="y")
    for kind in ("categorical_features", "continuous_features"):
        with pytest.raises(TypeError, match=rf"^{kind} must be a collection of column names, not {shown}"):
            setattr(ds, kind, value)
    assert (set(ds.continuous_features), ds.categorical_features) == ({"id", "a"}, ("g",))


def test_none_keeps_its_meaning(frame):
    # None: no list given, so the kinds are guessed
    ds = S.dataset(frame, label="y", id_col=None, cat_col=None, cont_col=None, register_creation=False)
    assert ds.id_feature_names == () and set(ds.all_feature_names) == {"id", "a", "g"}
    b = S().add_feature_names(None)
    assert b.feature_names is None
    with pytest.raises(ValueError, match="No feature names specified."):
        SimpleSparkDataset(training_data=frame, feature_names=None)


def test_a_failing_generator_passes_its_error_through(frame):
    def names():
        yield "id"
        raise LookupError("from the caller")

    with pytest.raises(LookupError, match="from the caller"):
        S.dataset(frame, label="y", id_col=names())


# ---- Spark frames only ----------------------------------------------------------------------------

@pytest.mark.parametrize("call,argument,none_allowed", [
    (lambda x, f: S.dataset(x), "features", False),
    (lambda x, f: B.dataset(x, bias_params=bias_params()), "features", False),
    (lambda x, f: S.datasets(f, validation_features=x), "validation_features", True),
    (lambda x, f: B.datasets(f, testing_features=x, bias_params=bias_params()), "testing_features", True),
    (lambda x, f: S.from_spark_dataframe(x), "spark_df", False),
    (lambda x, f: B.from_spark_dataframe(x, protected_feature="g"), "spark_df", False),
    (lambda x, f: S.from_split_spark_dataframes(x), "training", True),
    (lambda x, f: B.from_split_spark_dataframes(f, x, protected_feature="g"), "validation", True),
    (lambda x, f: S().add_feature_data(x), "feature_data", True),
    (lambda x, f: S().add_feature_training_data(x), "training_data", True),
    (lambda x, f: S().add_feature_test_data(x), "test_data", True),
    (lambda x, f: S.convert_date_columns(x, ["d"], True), "df", False),
    (lambda x, f: SimpleSparkDataset(training_data=x, feature_names=[]), "training_data", True),
    (lambda x, f: BiasSparkDataset(training_data=f, testing_data=x, feature_names=["id", "a", "g"],
                                   categorical_features=["g"], continuous_features=["id", "a"]),
     "testing_data", True),
])
def test_anything_but_a_spark_frame_is_refused_naming_the_argument(frame, call, argument, none_allowed):
    pandas_frame = frame.limit(3).toPandas()
    with pytest.raises(TypeError) as e:
        call(pandas_frame, frame)
    assert str(e.value).startswith(f"{argument} must be a Spark DataFrame (pyspark.sql.DataFrame)")
    kind = type(pandas_frame)  # its module path differs by pandas version
    assert str(e.value).endswith(f"not {kind.__module__}.{kind.__qualname__}")
    no_binding_text(e.value)
    if none_allowed:
        return
    with pytest.raises(TypeError, match=rf"^{argument} must be a Spark DataFrame \(pyspark.sql.DataFrame\), "
                                        r"not None$"):
        call(None, frame)


def test_a_missing_split_may_still_be_none(frame):
    b = S().add_feature_validation_data(frame).add_feature_validation_data(None)
    assert b.validation_data is None
    ds = S.datasets(frame, validation_features=None, testing_features=None, label="y", cat_col=["g", "y"],
                    register_creation=False)
    assert ds._validation_data.count() == 0


# ---- random_seed --------------------------------------------------------------------------------

@pytest.mark.parametrize("seed,error,shown", [
    (2 ** 70, ValueError, r"must lie between -2\*\*63 and 2\*\*63 - 1, got 1180591620717411303424"),
    (2 ** 63, ValueError, "must lie between"),
    (-2 ** 63 - 1, ValueError, "must lie between"),
    (2.0, TypeError, "must be an integer, not float"),
    ("7", TypeError, "must be an integer, not str"),
    (True, TypeError, "must be an integer, not bool"),
])
@pytest.mark.parametrize("call", [
    lambda f, seed: S.dataset(f, label="y", random_seed=seed),
    lambda f, seed: B.dataset(f, label="y", random_seed=seed, bias_params=bias_params()),
    lambda f, seed: S.from_spark_dataframe(f, random_seed=seed),
    lambda f, seed: B.from_spark_dataframe(f, random_seed=seed, protected_feature="g"),
    lambda f, seed: S().add_train_test_valid_splits((0.5, 0.5, 0.0), seed),
])
def test_seeds_spark_cannot_take_are_refused(frame, call, seed, error, shown, count_jobs):
    with count_jobs() as jobs, pytest.raises(error, match=rf"^random_seed {shown}") as e:
        call(frame, seed)
    no_binding_text(e.value)
    assert jobs.jobs == 0


def ids(df):
    return sorted(r[0] for r in df.select("id").collect())


def test_seeds_at_the_ends_of_the_range_numpy_integers_and_none_split_the_frame(frame):
    def split(seed):
        ds = S.dataset(frame, label="y", cat_col=["g", "y"], random_seed=seed, register_creation=False)
        return ids(ds._training_data), ids(ds._validation_data)

    assert split(np.int64(5)) == split(5)
    b = S().add_train_test_valid_splits((0.5, 0.5, 0.0), np.int32(9))
    assert type(b.random_seed) is int and b.random_seed == 9
    for seed in (2 ** 63 - 1, -2 ** 63, None):  # None: Spark draws a seed
        training, validation = split(seed)
        assert sorted(training + validation) == list(range(60))


# ---- split proportions ---------------------------------------------------------------------------

@pytest.mark.parametrize("splits,error,shown", [
    ((0.5, 0.5), ValueError, r"must be three proportions \(training, validation, testing\), got \(0.5, 0.5\)"),
    ((), ValueError, r"must be three proportions .*, got \(\)"),
    ((0.9, -0.1, 0.2), ValueError, "must hold proportions that are neither negative, NaN nor infinite"),
    ((0, 0, 0), ValueError, r"must hold a proportion above zero, got \(0, 0, 0\)"),
    ((0.8, None, 0.2), TypeError, "must hold numbers, not None"),
    ((True, 1, 1), TypeError, "must hold numbers, not bool"),
    ([0.6, 0.2, False], TypeError, "must hold numbers, not bool"),
    ((np.bool_(True), 1, 1), TypeError, r"must hold numbers, not numpy\.bool"),
])
@pytest.mark.parametrize("call,argument", [
    (lambda f, splits: S.dataset(f, label="y", train_valid_test_splits=splits), "train_valid_test_splits"),
    (lambda f, splits: B.dataset(f, label="y", train_valid_test_splits=splits, bias_params=bias_params()),
     "train_valid_test_splits"),
    (lambda f, splits: S.from_spark_dataframe(f, splits=splits), "splits"),
    (lambda f, splits: B.from_spark_dataframe(f, splits=splits, protected_feature="g"), "splits"),
])
def test_split_proportions_that_cannot_split_the_frame_are_refused_before_any_job(frame, call, argument, splits,
                                                                                 error, shown, count_jobs):
    with count_jobs() as jobs, pytest.raises(error, match=rf"^{argument} {shown}") as e:
        call(frame, splits)
    no_binding_text(e.value)
    assert jobs.jobs == 0


@pytest.mark.parametrize("splits", [(1, 0, 0), (1.0, 0, 0)])
def test_one_call_datasets_split_by_integer_proportions(frame, splits):
    for ds in (S.dataset(frame, label="y", train_valid_test_splits=splits, register_creation=False),
               B.dataset(frame, label="y", train_valid_test_splits=splits, bias_params=bias_params(),
                         register_creation=False)):
        assert ids(ds._training_data) == list(range(60))
        assert ds._validation_data.count() == 0 and ds._testing_data.count() == 0


# ---- frames without columns, continuous names that are no columns ---------------------------------

@pytest.mark.parametrize("call,argument", [
    (lambda x, f: S.dataset(x), "features"),
    (lambda x, f: B.dataset(x, label="y", bias_params=bias_params()), "features"),
    (lambda x, f: S.datasets(f, testing_features=x, label="y"), "testing_features"),
    (lambda x, f: B.datasets(x, bias_params=bias_params()), "training_features"),
    (lambda x, f: S.from_spark_dataframe(x), "spark_df"),
    (lambda x, f: B.from_spark_dataframe(x, protected_feature="g"), "spark_df"),
    (lambda x, f: S.from_split_spark_dataframes(x), "training"),
    (lambda x, f: S.from_split_spark_dataframes(f, x, target_feature="y"), "validation"),
    (lambda x, f: B.from_split_spark_dataframes(None, None, x, protected_feature="g"), "testing"),
    (lambda x, f: SimpleSparkDataset(training_data=x, feature_names=[]), "training_data"),
    (lambda x, f: SimpleSparkDataset(validation_data=x, feature_names=[], target_name="y"), "validation_data"),
    (lambda x, f: BiasSparkDataset(training_data=f, testing_data=x, feature_names=["id", "a", "g"],
                                   categorical_features=["g"], continuous_features=["id", "a"], protected_name="g"),
     "testing_data"),
])
def test_a_frame_without_columns_is_refused_naming_it_before_any_job(spark, frame, call, argument, count_jobs):
    no_columns = spark.range(3).select()
    with count_jobs() as jobs, pytest.raises(ValueError) as e:
        call(no_columns, frame)
    assert str(e.value) == f"{argument} has no columns: it must hold at least the target column"
    assert jobs.jobs == 0


@pytest.mark.parametrize("call", [
    lambda f: S.dataset(f, label="y", cont_col=["a", "xx"]),
    # with categorical names given the continuous ones are not used: a typo is still one
    lambda f: S.dataset(f, label="y", cat_col=["g"], cont_col=["xx"]),
    lambda f: S.datasets(f, validation_features=f.limit(5), label="y", cont_col=("xx",)),
    lambda f: B.dataset(f, label="y", cont_col=["xx"], bias_params=bias_params()),
    lambda f: B.datasets(f, label="y", cont_col=["xx"], bias_params=bias_params()),
    lambda f: S.from_spark_dataframe(f, cont_features=["xx", "id"]),
    lambda f: S.from_split_spark_dataframes(validation=f, cont_features=iter(["xx"])),
    lambda f: B.from_spark_dataframe(f, cont_features=["xx"], protected_feature="g"),
    lambda f: B.from_split_spark_dataframes(f, cont_features=["xx"], protected_feature="g"),
])
def test_continuous_names_that_are_no_columns_are_refused_before_any_job(frame, call, count_jobs):
    with count_jobs() as jobs, pytest.raises(DatasetError) as e:
        call(frame)
    assert e.value.args == ("The features {'xx'} are not in the set",)
    assert jobs.jobs == 0


def test_the_target_and_the_prediction_column_may_be_named_continuous(spark):
    rows = [(i, i * 0.5, "ab"[i % 2], float(i % 3)) for i in range(30)]
    df = spark.createDataFrame(rows, "id long, p double, g string, y double")
    ds = S.dataset(df, label="y", prediction="p", cont_col=["id", "p", "y"], register_creation=False)
    assert ds.categorical_features == ("g",) and set(ds.continuous_features) == {"id", "p"}
    assert ds.target_categorical is False


# ---- frames with repeated columns, without rows, or with other columns ---------------------------

@pytest.mark.parametrize("call", [
    lambda f: S.dataset(f, label="y"),
    lambda f: S.from_spark_dataframe(f),
    lambda f: B.dataset(f, label="y", bias_params=bias_params()),
    lambda f: B.from_spark_dataframe(f, protected_feature="g"),
])
@pytest.mark.parametrize("names", [["id", "g", "g", "y"], ["id", "a", "g", "G"]])
def test_one_frame_with_repeated_columns_is_refused_before_any_job(spark, call, names, count_jobs):
    rows = [(i, i % 3, "ab"[i % 2], "yn"[i % 5 == 0]) for i in range(20)]
    df = spark.createDataFrame(rows, "id long, a int, g string, y string").toDF(*names)
    if names[-1] != "y":
        df = df.withColumn("y", df["id"] % 2)
    with count_jobs() as jobs, pytest.raises(DatasetError) as e:
        call(df)
    assert e.value.args == ("Duplicate columns in dataframe.",)
    assert jobs.jobs == 0


def test_names_differing_in_case_are_distinct_when_spark_is_told_so(spark, frame):
    case_sensitive = spark.newSession()
    case_sensitive.conf.set("spark.sql.caseSensitive", "true")
    df = case_sensitive.createDataFrame([(i, i % 3, "ab"[i % 2], "yn"[i % 5 == 0]) for i in range(20)],
                                        "id long, a int, A string, y string")
    b = S.from_spark_dataframe(df, cat_features=["A", "y"])
    assert b.feature_names == ["id", "a", "A"] and b.categorical_features == ["A"]


@pytest.mark.parametrize("call", [
    lambda f: S.dataset(f, label="y"),
    # the kinds of the features given, the integer target's kind is still guessed
    lambda f: S.dataset(f, label="a", cont_col=["id"]),
    lambda f: S.from_spark_dataframe(f),
    lambda f: B.dataset(f, label="y", bias_params=bias_params()),
    lambda f: S.datasets(f, validation_features=f, testing_features=f, label="y"),
    lambda f: B.from_split_spark_dataframes(f, protected_feature="g", target_feature="a"),
])
def test_a_frame_without_rows_says_why_the_guess_fails(frame, call):
    with pytest.raises(ZeroDivisionError) as e:
        call(frame.limit(0))
    assert str(e.value) == ("The dataframe has no rows to guess column kinds from. Pass the kind lists to avoid the "
                            "guess: the categorical features, with the target among them when it is categorical.")
    assert isinstance(e.value.__cause__, ZeroDivisionError)


def test_with_the_kind_lists_a_frame_without_rows_reaches_the_data_check(frame):
    with pytest.raises(DatasetError, match="No training, test or validation data provided."):
        S.dataset(frame.limit(0), label="y", cat_col=["g", "y"])
