"""Builders on a real Spark session: build and its random split, the one-frame and the three-frame
factories, the date conversion, and the bias builder's factories and build."""

import datetime
import random
import threading

import numpy as np
import pytest

from vesk.spark.datasets import BiasSparkDataset, SimpleSparkDataset
from vesk.spark.datasets.builders import BiasSparkDatasetBuilder, SimpleSparkDatasetBuilder
from vesk.spark.datasets.builders import simple_dataset_builder

DatasetError = simple_dataset_builder.DatasetError


@pytest.fixture(scope="module")
def frame(spark):
    """id (unique long), code (two integer values: categorical), score (double), g and y (strings)."""
    rows = [(i, i % 2, i * 0.5, "ab"[i % 3 == 0], "yn"[i % 5 == 0]) for i in range(3000)]
    return spark.createDataFrame(rows, "id long, code int, score double, g string, y string")


@pytest.fixture(scope="module")
def rows200(spark):
    rows = [(i, i * 0.5, "ab"[i % 3 == 0], "yn"[i % 5 == 0]) for i in range(200)]
    return spark.createDataFrame(rows, "id long, score double, g string, y string")


@pytest.fixture(scope="module")
def small(spark):
    return spark.createDataFrame([(1, 2.0, "x", 0.5), (2, 3.0, "y", 1.5)], "a int, b double, c string, y double")


def ids(frame):
    return sorted(r[0] for r in frame.select("id").collect())


# ---- build --------------------------------------------------------------------------------------

def test_build_splits_every_row_into_exactly_one_split(rows200):
    b = SimpleSparkDatasetBuilder.from_spark_dataframe(rows200, cat_features=["y", "g"], random_seed=11)
    ds = b.build()
    assert isinstance(ds, SimpleSparkDataset)
    parts = [b.training_data, b.validation_data, b.test_data]
    assert sorted(sum((ids(p) for p in parts), [])) == list(range(200))
    assert all(p.count() > 20 for p in parts)
    assert ds._training_data is parts[0] and ds._validation_data is parts[1] and ds._testing_data is parts[2]
    # every build splits again, into a new dataset
    again = b.build()
    assert again is not ds and b.training_data is not parts[0]


def test_build_hands_the_state_to_the_dataset(spark, monkeypatch):
    seen = {}

    def record(**kwargs):
        seen.update(kwargs)
        return "dataset"

    monkeypatch.setattr(simple_dataset_builder, "SimpleSparkDataset", record)
    train = spark.createDataFrame([(1, "a")], "x int, y string")
    b = (SimpleSparkDatasetBuilder().add_feature_training_data(train).add_feature_test_data(train)
         .add_feature_names(["x"]).add_target_name("y"))
    assert b.build() == "dataset"
    assert list(seen) == ["training_data", "validation_data", "testing_data", "feature_names", "categorical_features",
                          "continuous_features", "id_features", "date_features", "target_name", "prediction_name",
                          "target_categorical", "name"]
    assert seen["testing_data"] is train and seen["validation_data"] is None
    assert seen["feature_names"] is b.feature_names
    assert (seen["name"], seen["prediction_name"], seen["target_categorical"]) == ("", None, True)


def test_build_stops_at_the_first_split_with_a_row(spark, spark_one_job, count_jobs, monkeypatch):
    monkeypatch.setattr(simple_dataset_builder, "SimpleSparkDataset", lambda **kw: kw)
    # a split after the first one with a row is never evaluated
    poison = spark.range(1).selectExpr("raise_error('evaluated') as x")
    b = SimpleSparkDatasetBuilder().add_feature_training_data(spark.range(3)).add_feature_validation_data(poison)
    assert b.build()["validation_data"] is poison
    split = SimpleSparkDatasetBuilder().add_feature_data(spark_one_job.range(1000)).add_train_test_valid_splits(
        (0.8, 0.2, 0.0))
    with count_jobs() as jobs:
        split.build()
    assert jobs.jobs == 1


def test_build_without_any_data_raises_before_any_spark_job(spark, count_jobs):
    with count_jobs() as jobs:
        with pytest.raises(DatasetError, match=r"^No training, test or validation data provided\.$"):
            SimpleSparkDatasetBuilder().build()
    assert jobs.jobs == 0
    # a frame to split but no proportions: nothing is split
    only_feature_data = SimpleSparkDatasetBuilder().add_feature_data(spark.range(3))
    with pytest.raises(DatasetError):
        only_feature_data.build()
    assert only_feature_data.training_data is None


@pytest.mark.parametrize("builder_cls", [SimpleSparkDatasetBuilder, BiasSparkDatasetBuilder])
def test_build_refuses_splits_that_all_hold_no_row(spark, builder_cls):
    empty = spark.createDataFrame([], "x int, y int")
    b = builder_cls().add_feature_training_data(empty).add_feature_validation_data(empty)
    with pytest.raises(DatasetError, match="No training, test or validation data provided."):
        b.build()


def test_build_goes_on_when_only_a_later_split_has_rows(spark):
    empty = spark.createDataFrame([], "x int, y string")
    rows = spark.createDataFrame([(1, "a"), (2, "b")], "x int, y string")
    b = (SimpleSparkDatasetBuilder().add_feature_training_data(empty).add_feature_test_data(rows)
         .add_feature_names(["x"]).add_continuous_features(["x"]).add_target_name("y"))
    # proportions without a frame to split: the frames set by hand are used
    b.add_train_test_valid_splits()
    ds = b.build()
    assert ds._testing_data.count() == 2 and ds._training_data.count() == 0


@pytest.mark.parametrize("splits", [(0.5, 0.5), (0.2, 0.2, 0.2, 0.4), (0.5, -0.5, 1.0), (0, 0, 0)])
def test_build_refuses_proportions_set_by_hand_that_cannot_split_and_changes_no_frame(spark, splits, count_jobs):
    b = SimpleSparkDatasetBuilder().add_feature_data(spark.range(10)).add_train_test_valid_splits((0.5, 0.5, 0.0))
    b.splits = splits
    with count_jobs() as jobs, pytest.raises(ValueError, match=r"^splits must "):
        b.build()
    assert jobs.jobs == 0 and b.training_data is None
    no_seed = SimpleSparkDatasetBuilder().add_feature_data(spark.range(10))
    no_seed.splits = (0.5, 0.5, 0.0)
    with pytest.raises(AttributeError, match="random_seed"):
        no_seed.build()


@pytest.mark.parametrize("splits", [(1, 0, 0), (1.0, 0, 0), [0, 1, 0], (3, 1, 1), np.array([0, 0, 1])])
def test_build_hands_spark_integer_proportions_as_floats(rows200, splits):
    b = SimpleSparkDatasetBuilder.from_spark_dataframe(rows200, splits=splits, cat_features=["y", "g"])
    stored = b.splits
    ds = b.build()
    # what the setter stores is not changed by the split
    assert b.splits is stored
    counts = [ds._training_data.count(), ds._validation_data.count(), ds._testing_data.count()]
    assert sum(counts) == 200
    if sum(splits) == 1:
        assert counts == [200 * int(p) for p in splits]
    else:
        assert all(c > 0 for c in counts)


# ---- one-frame factory --------------------------------------------------------------------------

@pytest.mark.parametrize("target", [None, ""])
def test_one_frame_factory_defaults_the_target_to_the_last_column(small, target):
    b = SimpleSparkDatasetBuilder.from_spark_dataframe(small, target_feature=target)
    assert (b.target_name, b.feature_names, b.feature_data) == ("y", ["a", "b", "c"], small)
    assert (b.splits, b.random_seed) == ((0.6, 0.2, 0.2), 2)
    # a double target is continuous, the string column categorical
    assert b.target_categorical is False
    assert (b.categorical_features, sorted(b.continuous_features)) == (["c"], ["a", "b"])
    assert (b.name, b.prediction_name, b.training_data) == ("", None, None)


def test_one_frame_factory_refuses_a_target_that_is_not_a_column(small):
    with pytest.raises(DatasetError) as e:
        SimpleSparkDatasetBuilder.from_spark_dataframe(small, target_feature="z")
    assert e.value.args == ("Target feature z not present in dataframe.",)


def test_categorical_target_listed_by_the_caller_needs_no_spark_job(small, count_jobs):
    cats = ["y", "a"]
    with count_jobs() as jobs:
        b = SimpleSparkDatasetBuilder.from_spark_dataframe(small, target_feature="y", cat_features=cats,
                                                           cont_features=["c"])
    assert jobs.jobs == 0
    assert cats == ["y", "a"]
    assert b.target_categorical is True
    # the continuous list given with a categorical one has no effect
    assert (b.categorical_features, sorted(b.continuous_features)) == (["a"], ["b", "c"])


@pytest.mark.parametrize("kwargs,categorical,continuous", [
    # guessed over the whole frame: code has 2 values in 3000 rows, g and y are strings
    ({}, ["code", "g"], ["id", "score"]),
    ({"cat_features": []}, [], ["code", "g", "id", "score"]),
    ({"cont_features": ["id", "score"]}, ["code", "g"], ["id", "score"]),
    ({"cat_features": ["g", "code", "g"], "id_features": None}, ["g", "code", "g"], ["id", "score"]),
    ({"cat_features": ["g", "code", "g"], "id_features": []}, ["code", "g"], ["id", "score"]),
    ({"cat_features": ["g", "id"], "id_features": ["id"]}, ["g"], ["code", "score"]),
    ({"date_features": ["score"]}, ["code", "g"], ["id"]),
])
def test_one_frame_factory_settles_the_feature_kinds(frame, kwargs, categorical, continuous):
    b = SimpleSparkDatasetBuilder.from_spark_dataframe(frame, target_feature="y", **kwargs)
    ordered = "cat_features" in kwargs and kwargs.get("id_features") is None
    assert (b.categorical_features if ordered else sorted(b.categorical_features)) == categorical
    assert sorted(b.continuous_features) == continuous
    assert b.id_features == (kwargs.get("id_features") or [])
    assert b.target_categorical is True
    assert b.feature_names == ["id", "code", "score", "g"]


def test_one_frame_factory_keeps_the_prediction_column_a_feature(frame):
    b = SimpleSparkDatasetBuilder.from_spark_dataframe(frame, target_feature="code", prediction_feature="g",
                                                       dataset_name="named")
    assert b.prediction_name == "g" and "g" in b.feature_names and "g" in b.categorical_features
    assert b.target_name == "code" and b.target_categorical is True and b.name == "named"


def test_one_frame_factory_refuses_the_target_as_an_id(frame):
    with pytest.raises(DatasetError, match=r"The features \{'y'\} are not in the set"):
        SimpleSparkDatasetBuilder.from_spark_dataframe(frame, target_feature="y", id_features=["y"])


# ---- date conversion ----------------------------------------------------------------------------

@pytest.fixture(scope="module")
def dated(spark):
    return spark.createDataFrame([(1, "2024-03-05 10:11:12", "05/03/2024", "x")], "a int, d string, e string, y string")


@pytest.mark.parametrize("date_features,fmt,converted,text", [
    (["d"], "", "d", "2024-03-05 10:11:12"),
    (["e", "e"], "dd/MM/yyyy", "e", "2024-03-05 00:00:00"),
])
def test_date_columns_convert_in_place(dated, date_features, fmt, converted, text):
    for convert in (SimpleSparkDatasetBuilder.convert_date_columns, SimpleSparkDatasetBuilder().convert_date_columns):
        out = convert(dated, date_features, True, fmt)
        assert out.columns == dated.columns
        types = dict(out.dtypes)
        assert types.pop(converted) == "timestamp"
        assert types == {n: t for n, t in dated.dtypes if n != converted}
        assert out.selectExpr(f"cast({converted} as string)").first()[0] == text


@pytest.mark.parametrize("args", [(["x"], True), (["d"], False), (None, True), (["d"],)])
def test_date_conversion_that_converts_nothing_returns_the_frame_itself(dated, args):
    assert SimpleSparkDatasetBuilder.convert_date_columns(dated, *args) is dated


def test_one_frame_factory_converts_listed_dates_only_when_asked(dated):
    kw = dict(target_feature="y", cat_features=["y"], datetime_format="dd/MM/yyyy")
    b = SimpleSparkDatasetBuilder.from_spark_dataframe(dated, date_features=["e"], convert_date_cols=True, **kw)
    assert dict(b.feature_data.dtypes)["e"] == "timestamp" and b.date_features == ["e"]
    unconverted = SimpleSparkDatasetBuilder.from_spark_dataframe(dated, convert_date_cols=True, **kw)
    assert unconverted.feature_data is dated


# ---- three-frame factory ------------------------------------------------------------------------

@pytest.fixture(scope="module")
def parts(spark):
    schema = "a int, b double, p string, y string"
    make = lambda rows: spark.createDataFrame(rows, schema)  # noqa: E731
    row = lambda i: (i, i / 3, "pq"[i % 2], "yn"[i % 3 == 0])  # noqa: E731
    return make([row(i) for i in range(40)]), make([row(i) for i in range(40, 50)]), make([row(i) for i in range(50, 60)])


def test_three_frame_factory_keeps_the_frames_and_splits_nothing(parts):
    train, valid, test = parts
    b = SimpleSparkDatasetBuilder.from_split_spark_dataframes(train, valid, test, prediction_feature="p")
    assert b.training_data is train and b.validation_data is valid and b.test_data is test
    assert (b.splits, b.feature_data, b.name) == ((), None, "")
    assert not hasattr(b, "random_seed")
    assert (b.target_name, b.feature_names, b.prediction_name) == ("y", ["a", "b", "p"], "p")
    # p, a string, would be guessed categorical but, as the prediction, it is taken out
    assert b.categorical_features == [] and sorted(b.continuous_features) == ["a", "b", "p"]
    assert b.target_categorical is True
    ds = b.build()
    assert ds._training_data is train and ds._validation_data is valid and ds._testing_data is test


def test_three_frame_factory_keeps_a_prediction_the_caller_lists_as_categorical(parts):
    b = SimpleSparkDatasetBuilder.from_split_spark_dataframes(*parts, prediction_feature="p", cat_features=["p"],
                                                              cont_features=["b"])
    assert b.categorical_features == ["p"] and sorted(b.continuous_features) == ["a", "b"]


def test_three_frame_factory_fills_missing_splits_with_empty_frames(parts):
    valid = parts[1]
    b = SimpleSparkDatasetBuilder.from_split_spark_dataframes(validation=valid, cont_features=["a"])
    assert b.validation_data is valid
    for empty in (b.training_data, b.test_data):
        assert empty.schema == valid.schema and empty.count() == 0
    assert (b.target_name, b.feature_names) == ("y", ["a", "b", "p"])
    assert sorted(b.categorical_features) == ["b", "p"] and b.continuous_features == ["a"]


@pytest.mark.parametrize("position,message", [
    (0, "Duplicate columns in training dataframe."),
    (1, "Duplicate columns in validation dataframe."),
    (2, "Duplicate columns in testing dataframe."),
])
def test_three_frame_factory_refuses_repeated_columns(spark, parts, position, message):
    frames = list(parts)
    frames[position] = spark.createDataFrame([(1, 2)], "a int, b int").toDF("a", "a")
    with pytest.raises(DatasetError) as e:
        SimpleSparkDatasetBuilder.from_split_spark_dataframes(*frames)
    assert e.value.args == (message,)


@pytest.mark.parametrize("position,columns,message", [
    (1, ["a", "b", "p", "y", "extra"], "Validation dataframe contains columns not in training dataframe: ['extra']"),
    (2, ["a", "b", "y"], "Testing dataframe lacks columns of training dataframe: ['p']"),
    # what a frame adds comes first, whatever it lacks
    (1, ["a", "b", "p", "extra"],
     "Validation dataframe contains columns not in training dataframe: ['extra'], "
     "and lacks columns of training dataframe: ['y']"),
    (2, ["a", "b", "q", "y"],
     "Testing dataframe contains columns not in training dataframe: ['q'], and lacks columns of training dataframe: ['p']"),
])
def test_three_frame_factory_names_the_columns_a_frame_lacks_and_adds(spark, parts, position, columns, message):
    frames = list(parts)
    frames[position] = spark.createDataFrame([tuple(range(len(columns)))], ", ".join(f"{c} int" for c in columns))
    with pytest.raises(DatasetError) as e:
        SimpleSparkDatasetBuilder.from_split_spark_dataframes(*frames)
    assert e.value.args == (message,)


def test_three_frame_factory_without_training_compares_with_the_first_frame_given(spark, parts):
    _, valid, _ = parts
    test = spark.createDataFrame([(1, 2)], "a int, y int")
    with pytest.raises(DatasetError) as e:
        SimpleSparkDatasetBuilder.from_split_spark_dataframes(validation=valid, testing=test)
    assert e.value.args == ("Testing dataframe lacks columns of validation dataframe: ['b', 'p']",)


def test_three_frame_factory_pairs_columns_by_name(parts):
    train, valid, test = parts
    shuffled = test.select("y", "p", "b", "a")
    b = SimpleSparkDatasetBuilder.from_split_spark_dataframes(train, valid, shuffled, cont_features=["a", "b"])
    assert b.test_data.columns == ["a", "b", "p", "y"]
    assert b.test_data.collect() == test.collect()


def test_three_frame_factory_refuses_an_empty_target_name(parts):
    with pytest.raises(DatasetError) as e:
        SimpleSparkDatasetBuilder.from_split_spark_dataframes(*parts, target_feature="")
    assert e.value.args == ("Target feature  not present in dataframe.",)


def test_three_frame_factory_converts_dates_in_every_split(spark):
    schema = "d string, y string"
    train = spark.createDataFrame([("2024-01-02", "a")], schema)
    b = SimpleSparkDatasetBuilder.from_split_spark_dataframes(
        training=train, date_features=["d"], convert_date_cols=True, cat_features=["y"], id_features=[])
    for part in (b.training_data, b.validation_data, b.test_data):
        assert dict(part.dtypes)["d"] == "timestamp"
    assert b.training_data.first()["d"] == datetime.datetime(2024, 1, 2)
    assert (b.date_features, b.categorical_features, b.continuous_features) == (["d"], [], [])


def test_three_frame_factory_works_in_a_thread_without_an_active_session(parts):
    valid = parts[1]
    out = {}

    def run():
        from pyspark.sql import SparkSession
        out["active"] = SparkSession.getActiveSession()
        try:
            out["builder"] = SimpleSparkDatasetBuilder.from_split_spark_dataframes(validation=valid,
                                                                                  cat_features=["y"])
        except Exception as e:  # reported below
            out["error"] = e

    worker = threading.Thread(target=run)
    worker.start()
    worker.join()
    assert out["active"] is None
    assert "error" not in out, out.get("error")
    assert out["builder"].training_data.columns == valid.columns and out["builder"].training_data.count() == 0


def unlike_a_set(names, taken, target):
    """The names in an order other than the one in which their set less `taken` iterates in this
    interpreter (a set's order changes with the hash seed), the target left out of both."""
    order, shuffle = list(names), random.Random(0).shuffle
    while [n for n in set(order) - set(taken) if n != target] == [n for n in order if n not in taken + [target]]:
        shuffle(order)
    return order


@pytest.mark.parametrize("factory", ["from_spark_dataframe", "from_split_spark_dataframes"])
def test_categorical_features_left_by_a_continuous_list_keep_the_frame_order(spark, factory):
    continuous = ["c5", "c1", "c3"]
    columns = unlike_a_set([f"c{i}" for i in range(8)] + ["y"], continuous, "y")
    frame = spark.createDataFrame([tuple(range(9))], ", ".join(f"{n} int" for n in columns))
    b = getattr(SimpleSparkDatasetBuilder, factory)(frame, target_feature="y", cont_features=continuous)
    features = [n for n in columns if n != "y"]
    assert b.categorical_features == [n for n in features if n not in continuous]
    assert b.continuous_features == [n for n in features if n in continuous]


# ---- bias builder -------------------------------------------------------------------------------

def test_bias_factories_return_bias_builders_with_the_protected_column(frame, parts):
    class Sub(BiasSparkDatasetBuilder):
        pass

    cats = ["g", "code", "g"]
    one = Sub.from_spark_dataframe(frame, target_feature="y", predicted_feature="code", cat_features=cats,
                                   protected_feature="g")
    assert type(one) is Sub and (one.protected_name, one.retain_protected_feature) == ("g", False)
    assert one.prediction_name == "code" and "g" in one.feature_names
    # only the first occurrence goes, from a copy
    assert one.categorical_features == ["code", "g"] and cats == ["g", "code", "g"]
    kept = Sub.from_split_spark_dataframes(*parts, cat_features=["p"], protected_feature="p",
                                           retain_protected_feature=1, predicted_feature="a")
    assert type(kept) is Sub and kept.categorical_features == ["p"] and kept.retain_protected_feature == 1
    assert kept.prediction_name == "a" and kept.training_data is parts[0]
    # simple factories called on the bias class make bias builders too
    assert type(SimpleSparkDatasetBuilder.from_spark_dataframe.__func__(Sub, frame, cat_features=["y"])) is Sub


@pytest.mark.parametrize("call,message", [
    (lambda f, p: BiasSparkDatasetBuilder.from_spark_dataframe(f, target_feature="zz"),
     "Target feature zz not present in dataframe."),
    (lambda f, p: BiasSparkDatasetBuilder.from_spark_dataframe(f),
     "No protected feature specified. You might want to use a SimpleDataset."),
    (lambda f, p: BiasSparkDatasetBuilder.from_spark_dataframe(f, protected_feature=""),
     "Protected feature  not present in dataframe."),
    (lambda f, p: BiasSparkDatasetBuilder.from_split_spark_dataframes(target_feature="zz"),
     "No protected feature specified. You might want to use a SimpleDataset."),
    (lambda f, p: BiasSparkDatasetBuilder.from_split_spark_dataframes(None, p[1], p[2].drop("p"),
                                                                      protected_feature="p"),
     "Protected feature p not present in testing dataframe."),
    (lambda f, p: BiasSparkDatasetBuilder.from_split_spark_dataframes(p[0].drop("b"), p[1], protected_feature="b"),
     "Protected feature b not present in training dataframe."),
])
def test_bias_factories_refuse_a_missing_protected_column(frame, parts, call, message):
    with pytest.raises(DatasetError) as e:
        call(frame, parts)
    assert e.value.args == (message,)


def test_bias_factory_refuses_a_builder_of_another_kind(frame, monkeypatch):
    monkeypatch.setattr(SimpleSparkDatasetBuilder, "from_spark_dataframe",
                        classmethod(lambda cls, **kwargs: SimpleSparkDatasetBuilder()))
    with pytest.raises(Exception, match="^Problem with the builder$") as e:
        BiasSparkDatasetBuilder.from_spark_dataframe(frame, protected_feature="g")
    assert type(e.value) is Exception


def test_bias_build_passes_the_protected_column_and_the_flag_unchanged(rows200):
    b = BiasSparkDatasetBuilder.from_spark_dataframe(rows200, cat_features=["y", "g"], protected_feature="g",
                                                     splits=(0.8, 0.2, 0.0)).set_retain_protected_feature(1)
    ds = b.build()
    assert isinstance(ds, BiasSparkDataset)
    assert ds._retain_protected_feature == 1 and ds.protected_name == "g"
    assert ds._testing_data is b.test_data and b.test_data.count() == 0
    assert sorted(ids(b.training_data) + ids(b.validation_data)) == list(range(200))
    with pytest.raises(ValueError, match="Protected name not provided"):
        b.add_protected_name(None).build()
