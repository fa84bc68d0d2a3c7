"""SimpleSparkDataset: its class and constructor, split checksums, feature comparison and filtering."""

import inspect
import typing

import pytest
from pyspark.errors import AnalysisException, ParseException
from pyspark.sql import DataFrame
from pyspark.sql import functions as F

import vesk.datasets
from vesk.datasets import DatasetSegment
from vesk.spark.datasets import simple_spark_dataset as module
from vesk.spark.datasets.base_spark_dataset import BaseSparkDatasetMixin
from vesk.spark.datasets.simple_spark_dataset import SimpleSparkDataset, SimpleSparkPredictionCache
from vesk.spark.utils import hash_df

from inline_table import inline_table

ZEROS = "0" * 16
FEATURES = dict(
    feature_names=["id", "age", "city", "income"],
    categorical_features=["city"],
    continuous_features=["age", "income"],
    id_features=["id"],
    target_name="label",
)


def generated(spark, n):
    return spark.range(n).selectExpr(
        "cast(id as int) as id", "cast(20 + id % 40 as int) as age",
        "element_at(array('oslo', 'rome', 'lima'), cast(id % 3 + 1 as int)) as city",
        "cast(100.0 * id as double) as income", "cast(id % 2 as int) as label")


def driver_checksum(frame):
    """The 64-bit sum of the per-row hashes, formed on the driver, as 16 hex digits."""
    total = sum(r[0] for r in frame.select(F.xxhash64(*frame.columns)).collect())
    return format(total % 2 ** 64, "016x")


def make(training=None, validation=None, testing=None, **kw):
    return SimpleSparkDataset(training_data=training, validation_data=validation, testing_data=testing,
                              **{**FEATURES, **kw})


@pytest.fixture(scope="module")
def data(spark):
    return generated(spark, 60)


@pytest.fixture(scope="module")
def splits(data):
    return data.filter("id < 40"), data.filter("id >= 40 and id < 50"), data.filter("id >= 50")


@pytest.fixture(scope="module")
def dataset(splits):
    return make(*splits, name="loans")


# ---- class and module ----------------------------------------------------------------------------

def test_class_statement():
    assert SimpleSparkDataset.__mro__[:3] == (SimpleSparkDataset, BaseSparkDatasetMixin, vesk.datasets.SimpleDataset)
    assert SimpleSparkDataset.__orig_bases__ == (
        BaseSparkDatasetMixin, vesk.datasets.SimpleDataset[DataFrame, DataFrame])
    assert SimpleSparkDataset.__doc__ == "\n    Implementation of the Simple dataset class using spark dataframes\n    "
    own = [k for k in vars(SimpleSparkDataset) if not k.startswith("_") or k == "__init__"]
    assert own == ["__init__", "compare_feature", "filter", "cache_predictions", "get_predictions_cache"]
    assert SimpleSparkDataset.__module__ == "vesk.spark.datasets.simple_spark_dataset"


def test_member_signatures():
    init = inspect.signature(SimpleSparkDataset.__init__)
    assert list(init.parameters)[1:] == [
        "training_data", "validation_data", "testing_data", "feature_names", "categorical_features",
        "continuous_features", "date_features", "id_features", "history", "target_name", "prediction_name",
        "name", "target_categorical", "is_algorithmic"]
    defaults = {n: p.default for n, p in init.parameters.items() if n != "self"}
    assert defaults == {**{n: None for n in list(defaults)[:12]}, "target_categorical": True, "is_algorithmic": False}
    assert init.parameters["history"].annotation == typing.Optional[typing.List[typing.Tuple[str, str, dict]]]
    assert init.parameters["feature_names"].annotation == typing.Optional[typing.Sequence[str]]
    assert init.return_annotation is inspect.Signature.empty

    compare = inspect.signature(SimpleSparkDataset.compare_feature)
    assert compare.parameters["other_dataset"].annotation == vesk.datasets.AbstractDataset[DataFrame, DataFrame]
    filt = inspect.signature(SimpleSparkDataset.filter)
    assert filt.parameters["dataset_segment"].default is DatasetSegment.ALL
    assert filt.return_annotation == "SimpleSparkDataset"
    cache = inspect.signature(SimpleSparkDataset.cache_predictions)
    assert [p.default for p in list(cache.parameters.values())[1:]] == [inspect.Parameter.empty] * 3
    assert cache.return_annotation is None
    assert (inspect.signature(SimpleSparkDataset.get_predictions_cache).return_annotation
            == typing.Optional[SimpleSparkPredictionCache])


def test_module_namespace():
    assert module.__doc__ is None
    assert not hasattr(module, "__all__")
    assert module.hash_df is hash_df
    assert module.DataFrame is DataFrame
    assert module.BaseSparkDatasetMixin is BaseSparkDatasetMixin


def test_positional_arguments_follow_the_parameter_table(splits):
    training, validation, testing = splits
    ds = SimpleSparkDataset(training, validation, testing, ["id", "age", "city", "income"], ["city"],
                            ["age", "income"], None, ["id"], None, "label", None, "by position", False, True)
    assert ds.name == "by position"
    assert ds.id_feature_names == ("id",)
    assert ds.target_categorical is False
    assert ds.overall_checksum == ZEROS
    assert not hasattr(ds, "_is_algorithmic") and not hasattr(ds, "is_algorithmic")
    assert ds.get_predictions_cache() is None


# ---- checksums -----------------------------------------------------------------------------------

KEYS = ["training_data", "validation_data", "testing_data"]


def test_checksums_are_the_split_hashes_in_16_hex_digits(dataset, splits):
    assert list(dataset.checksum) == KEYS
    expected = [driver_checksum(s) for s in splits]
    assert list(dataset.checksum.values()) == expected
    for text in expected:
        assert len(text) == 16 and text == text.lower()
    assert list(dataset.checksum.values()) == [format(hash_df(s) % 2 ** 64, "016x") for s in splits]
    assert dataset.overall_checksum == format(sum(int(t, 16) for t in expected) % 2 ** 64, "016x")


def test_overall_checksum_is_the_hash_of_all_rows(dataset, data):
    assert dataset.overall_checksum == driver_checksum(data)


def test_a_negative_split_hash_is_stored_as_twos_complement(spark):
    frame = inline_table(spark, "id int, label int", [(k, k % 2) for k in range(8)])
    negative = next(frame.filter(f"id = {k}") for k in range(8) if hash_df(frame.filter(f"id = {k}")) < 0)
    ds = SimpleSparkDataset(training_data=negative, feature_names=["id"], continuous_features=["id"])
    assert ds.checksum["training_data"] == driver_checksum(negative)
    assert int(ds.checksum["training_data"], 16) >= 2 ** 63


def test_only_a_training_split_gives_zero_checksums_for_the_others(splits):
    ds = make(splits[0])
    assert ds.checksum["validation_data"] == ds.checksum["testing_data"] == ZEROS
    assert ds.overall_checksum == ds.checksum["training_data"] == driver_checksum(splits[0])


def test_checksums_ignore_row_order_and_partitioning(dataset, splits):
    shuffled = [s.orderBy(F.desc("income")).repartition(3) for s in splits]
    assert make(*shuffled).checksum == dataset.checksum


def test_a_frame_with_a_map_column_becomes_a_dataset_with_checksums(spark_one_job, count_jobs):
    def frame(entries):
        return spark_one_job.range(30).selectExpr("cast(id as int) as id", f"map({entries}) as `tags.map`",
                                                  "cast(id % 2 as int) as label")

    def build(data):
        return SimpleSparkDataset(training_data=data.filter("id < 20"), validation_data=data.filter("id >= 20"),
                                  feature_names=["id", "tags.map"], categorical_features=["tags.map"],
                                  continuous_features=["id"], target_name="label")

    data = frame("'a', id, 'b', id % 3")
    with count_jobs() as jobs:
        ds = build(data)
    assert jobs.jobs == 1
    hashes = [hash_df(data.filter("id < 20")), hash_df(data.filter("id >= 20")), 0]
    assert list(ds.checksum.values()) == [format(h % 2 ** 64, "016x") for h in hashes]
    assert ds.checksum["training_data"] != ZEROS
    assert ds.overall_checksum == format(sum(hashes) % 2 ** 64, "016x")
    # the same entries stored in another order give the same checksums
    assert build(frame("'b', id % 3, 'a', id")).checksum == ds.checksum


def test_moving_rows_between_splits_keeps_the_overall_checksum(dataset, data):
    moved = make(data.filter("id < 30"), data.filter("id >= 30 and id < 55"), data.filter("id >= 55"))
    assert moved.overall_checksum == dataset.overall_checksum
    assert moved.checksum["training_data"] == driver_checksum(data.filter("id < 30"))
    assert moved.checksum["training_data"] != dataset.checksum["training_data"]


def test_column_order_is_part_of_the_checksum(spark):
    a = inline_table(spark, "x int, y int, label int", [(1, 2, 0)])
    b = inline_table(spark, "y int, x int, label int", [(2, 1, 0)])
    kinds = dict(feature_names=["x", "y"], continuous_features=["x", "y"])
    assert (SimpleSparkDataset(training_data=a, **kinds).overall_checksum
            != SimpleSparkDataset(training_data=b, **kinds).overall_checksum)


def test_split_hashes_keep_their_own_column_types(spark):
    # an int and a long split hash differently; a union would widen the int one first
    ints = inline_table(spark, "x int, label int", [(1, 0), (2, 1)])
    longs = inline_table(spark, "x long, label int", [(3, 0)])
    ds = SimpleSparkDataset(training_data=ints, validation_data=longs, feature_names=["x"],
                            continuous_features=["x"])
    assert [ds.checksum[k] for k in KEYS[:2]] == [driver_checksum(ints), driver_checksum(longs)]


def overflowing(session):
    """Rows whose hashes add up beyond the 64-bit range (a plain 64-bit sum overflows under ANSI)."""
    return session.range(2000).selectExpr("cast(id as int) as id", "cast(id * 7919 as string) as s", "0 as label")


def test_overflowing_rows_do_overflow(spark):
    frame = overflowing(spark)
    raw = sum(r[0] for r in frame.select(F.xxhash64(*frame.columns)).collect())
    assert not -2 ** 63 <= raw < 2 ** 63


@pytest.mark.parametrize("session", ["spark", "spark_ansi_off"])
def test_checksums_wrap_the_same_with_ansi_on_and_off(request, session):
    frame = overflowing(request.getfixturevalue(session))
    ds = SimpleSparkDataset(training_data=frame.filter("id < 1500"), validation_data=frame.filter("id >= 1500"),
                            feature_names=["id", "s"], continuous_features=["id"], categorical_features=["s"])
    assert ds.checksum["training_data"] == driver_checksum(frame.filter("id < 1500"))
    assert ds.overall_checksum == driver_checksum(frame)


@pytest.mark.parametrize("flag", [True, 1, "yes"])
def test_a_true_is_algorithmic_hashes_nothing(splits, flag, count_jobs):
    with count_jobs() as jobs:
        ds = make(*splits, is_algorithmic=flag)
    assert dict(ds.checksum) == dict.fromkeys(KEYS, ZEROS)
    assert ds.overall_checksum == ZEROS
    assert jobs.jobs == 0


@pytest.mark.parametrize("flag", [False, 0, None])
def test_a_false_is_algorithmic_hashes_the_splits(dataset, splits, flag):
    assert make(*splits, is_algorithmic=flag).checksum == dataset.checksum


def test_the_three_checksums_take_one_spark_job(spark_one_job, count_jobs):
    frame = generated(spark_one_job, 30)
    parts = frame.filter("id < 10"), frame.filter("id >= 10 and id < 20"), frame.filter("id >= 20")
    with count_jobs() as jobs:
        ds = make(*parts)
    assert jobs.jobs == 1
    assert list(ds.checksum.values()) == [driver_checksum(p) for p in parts]


def test_rejected_arguments_fail_before_any_hashing(splits, count_jobs):
    with count_jobs() as jobs:
        with pytest.raises(ValueError, match="nope not in training data"):
            make(*splits, target_name="nope")
    assert jobs.jobs == 0


# ---- compare_feature -----------------------------------------------------------------------------

@pytest.fixture(scope="module")
def letters(spark):
    def build(values, target="label"):
        frame = inline_table(spark, f"letter string, {target} int", [(v, i % 2) for i, v in enumerate(values)])
        return SimpleSparkDataset(training_data=frame, feature_names=["letter"], categorical_features=["letter"],
                                  target_name=target)
    return build


@pytest.mark.parametrize("mine,theirs,same", [
    (["a", "b", "c"], ["c", "a", "b"], True),
    (["a", "a", "b"], ["a", "b", "b"], False),
    (["a", None, "b"], [None, "b", "a"], True),
    (["a", "b"], ["a", "b", "b"], False),
])
def test_compare_feature_is_a_multiset_equality_in_both_directions(letters, mine, theirs, same):
    a, b = letters(mine), letters(theirs)
    assert a.compare_feature(b, "letter") is same
    assert b.compare_feature(a, "letter") is same


def test_compare_feature_with_itself_is_true_for_every_column(dataset):
    for column in ["id", "age", "city", "income", "label"]:
        assert dataset.compare_feature(dataset, column) is True


def test_compare_feature_on_the_target_compares_the_other_target_whatever_its_name(letters):
    mine = letters(["a", "b", "c"])
    theirs = letters(["x", "y", "z"], target="outcome")
    assert mine.compare_feature(theirs, "label") is True
    ones = theirs._training_data.withColumn("outcome", F.lit(1))
    shifted = SimpleSparkDataset(training_data=ones, feature_names=["letter"], categorical_features=["letter"],
                                 target_name="outcome")
    assert mine.compare_feature(shifted, "label") is False


def test_compare_feature_on_a_missing_column(letters, dataset):
    with pytest.raises(AnalysisException):
        letters(["a", "b"]).compare_feature(letters(["a", "b"]), "nowhere")
    # different sizes answer before any column is read
    assert letters(["a"]).compare_feature(dataset, "nowhere") is False


# ---- filter --------------------------------------------------------------------------------------

@pytest.mark.parametrize("segment,counts", [
    (DatasetSegment.ALL, (20, 5, 5)),
    (DatasetSegment.TRAINING, (20, 0, 0)),
    (DatasetSegment.VALIDATION, (0, 5, 0)),
    (DatasetSegment.TESTING, (0, 0, 5)),
])
def test_filter_filters_the_chosen_splits(dataset, segment, counts):
    derived = dataset.filter("id % 2 = 0", segment)
    got = tuple(getattr(derived, f"_{s}_data").count() for s in ["training", "validation", "testing"])
    assert got == counts
    assert derived.number_of_samples == sum(counts)
    assert derived._testing_data.columns == dataset._testing_data.columns
    assert derived.feature("id").filter("id % 2 = 1").count() == 0


def test_filter_with_an_unknown_segment_fails_as_a_dataset_without_data(dataset):
    with pytest.raises(ValueError, match="Expected training, validation or test data."):
        dataset.filter("id > 0", "training")


def test_derived_dataset_fields(dataset):
    derived = dataset.filter("age > 30")
    assert type(derived) is SimpleSparkDataset
    assert derived.name == "loans|age > 30"
    assert derived.filter("income < 1000").name == "loans|age > 30|income < 1000"
    assert derived.id != dataset.id
    assert dict(derived.checksum) == dict.fromkeys(KEYS, ZEROS) and derived.overall_checksum == ZEROS
    assert derived.get_predictions_cache() is None
    assert (derived.target_name, derived.target_categorical) == (dataset.target_name, dataset.target_categorical)
    for kind in ["categorical_features", "continuous_features", "id_feature_names", "date_feature_names",
                 "all_feature_names"]:
        assert getattr(derived, kind) == getattr(dataset, kind), kind
    assert derived.number_of_samples == dataset.feature("age").filter("age > 30").count()


def test_derived_dataset_shares_the_history_list(splits):
    source = make(*splits, history=[("made", "by test", {})])
    derived = source.filter("age > 30")
    source.history.append(("later", "entry", {"k": 1}))
    assert derived.history is source.history


def test_a_dataset_without_a_name_names_its_derived_dataset_after_its_id(splits):
    source = make(*splits)
    assert source.filter("id = 3").name == f"{source.id}|id = 3"


def test_filter_that_keeps_no_row_still_builds(dataset):
    derived = dataset.filter("age > 1000")
    assert derived.number_of_samples == 0
    assert derived.overall_checksum == ZEROS


def test_filter_runs_no_spark_job(dataset, count_jobs):
    with count_jobs() as jobs:
        dataset.filter("age > 30")
    assert jobs.jobs == 0


@pytest.mark.parametrize("condition,error", [("age >", ParseException), ("nowhere > 1", AnalysisException)])
def test_filter_passes_spark_errors_through(dataset, condition, error):
    with pytest.raises(error):
        dataset.filter(condition)


def test_filter_of_a_subclass_returns_the_module_class(splits):
    class Mine(SimpleSparkDataset):
        pass

    source = Mine(training_data=splits[0], **FEATURES)
    assert type(source.filter("age > 30")) is SimpleSparkDataset


@pytest.fixture(scope="module")
def predicted(data):
    with_pred = data.withColumn("pred", (F.col("age") % 2).cast("int"))
    return SimpleSparkDataset(training_data=with_pred.filter("id < 40"), validation_data=with_pred.filter("id >= 40"),
                              feature_names=["id", "age", "city", "income", "pred"], categorical_features=["city", "pred"],
                              continuous_features=["age", "income"], id_features=["id"], target_name="label",
                              prediction_name="pred", name="scored")


def test_filter_leaves_the_prediction_column_out_of_the_derived_dataset(predicted):
    # the condition may still name the prediction column
    derived = predicted.filter("pred = 1 and age > 25")
    assert derived.prediction_name is None and not derived.has_predictions
    assert "pred" not in derived._training_data.columns
    assert "pred" not in derived.categorical_features + derived.all_feature_names
    assert derived.categorical_features == ("city",)
    expected = predicted._all_data.filter("pred = 1 and age > 25").count()
    assert derived.number_of_samples == expected > 0
    assert derived.get_metric_calculation_params()[0].columns == ["age", "city", "income", "label"]
