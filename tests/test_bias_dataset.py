"""BiasSparkDataset: the protected column, its members and query overrides, comparison and filtering."""

import inspect
import typing

import pytest
from pyspark.errors import AnalysisException
from pyspark.sql import DataFrame
from pyspark.sql import functions as F

import vesk.datasets
from vesk.datasets import DatasetSegment
from vesk.spark.datasets import bias_spark_dataset as module
from vesk.spark.datasets.base_spark_dataset import BaseSparkDatasetMixin
from vesk.spark.datasets.bias_spark_dataset import BiasSparkDataset, BiasSparkPredictionCache
from vesk.spark.datasets.simple_spark_dataset import SimpleSparkDataset
from vesk.spark.utils import hash_df

from inline_table import inline_table

ZEROS = "0" * 16
KINDS = dict(
    feature_names=["id", "age", "sex", "income"],
    categorical_features=["sex"],
    continuous_features=["age", "income"],
    id_features=["id"],
    target_name="label",
)


def generated(spark, n):
    return spark.range(n).selectExpr(
        "cast(id as int) as id", "cast(20 + id % 40 as int) as age",
        "element_at(array('f', 'm'), cast(id % 2 + 1 as int)) as sex",
        "cast(100.0 * id as double) as income", "cast(id % 3 = 0 as int) as label")


def make(training=None, validation=None, testing=None, **kw):
    return BiasSparkDataset(training_data=training, validation_data=validation, testing_data=testing,
                            **{**KINDS, "protected_name": "sex", **kw})


@pytest.fixture(scope="module")
def data(spark):
    return generated(spark, 40)


@pytest.fixture(scope="module")
def splits(data):
    return data.filter("id < 24"), data.filter("id >= 24 and id < 32"), data.filter("id >= 32")


@pytest.fixture(scope="module")
def dataset(splits):
    return make(*splits, name="people")


@pytest.fixture(scope="module")
def retained(splits):
    return make(*splits, retain_protected_feature=True)


@pytest.fixture(scope="module")
def scored(data):
    """Not retained, with a prediction column."""
    frame = data.withColumn("pred", (F.col("age") % 2).cast("int"))
    return BiasSparkDataset(training_data=frame.filter("id < 24"), validation_data=frame.filter("id >= 24"),
                            feature_names=["id", "age", "sex", "income", "pred"],
                            categorical_features=["sex", "pred"], continuous_features=["age", "income"],
                            id_features=["id"], target_name="label", protected_name="sex", prediction_name="pred")


# ---- class and module ----------------------------------------------------------------------------

def test_class_statement():
    assert BiasSparkDataset.__mro__[:3] == (BiasSparkDataset, BaseSparkDatasetMixin, vesk.datasets.BiasDataset)
    assert BiasSparkDataset.__orig_bases__ == (BaseSparkDatasetMixin, vesk.datasets.BiasDataset[DataFrame, DataFrame])
    assert BiasSparkDataset.__doc__ == "\n    Implementation of the BiasDataset class using spark dataframes\n    "
    own = [k for k in vars(BiasSparkDataset) if not k.startswith("_") or k == "__init__"]
    assert own == [
        "__init__", "protected_name", "protected_training", "protected_validation", "protected_testing", "protected",
        "get_restricted_features", "compare_feature", "get_metric_calculation_params",
        "get_protected_metric_calculation_params", "filter", "get_segment_data", "cache_predictions",
        "get_predictions_cache"]
    for name in own[1:6]:
        prop = vars(BiasSparkDataset)[name]
        assert isinstance(prop, property) and prop.fset is None
    # a plain method, not the mixin's memo table
    assert not hasattr(BiasSparkDataset.get_segment_data, "cache_info")


def test_member_signatures():
    init = inspect.signature(BiasSparkDataset.__init__)
    names = list(init.parameters)[1:]
    assert names == [
        "training_data", "validation_data", "testing_data", "feature_names", "categorical_features",
        "continuous_features", "date_features", "id_features", "history", "target_name", "protected_name",
        "prediction_name", "name", "target_categorical", "retain_protected_feature", "is_algorithmic"]
    defaults = [init.parameters[n].default for n in names]
    assert defaults == [None] * 13 + [True, False, False]
    assert init.parameters["protected_name"].annotation == typing.Optional[str]
    assert init.parameters["retain_protected_feature"].annotation is bool

    def ret(name):
        member = vars(BiasSparkDataset)[name]
        return inspect.signature(member.fget if isinstance(member, property) else member).return_annotation

    assert ret("protected_name") is str
    assert ret("protected") is DataFrame
    assert ret("get_restricted_features") == typing.Tuple[str, ...]
    assert ret("get_metric_calculation_params") is typing.Tuple
    assert ret("get_protected_metric_calculation_params") is typing.Any
    assert ret("filter") == "BiasSparkDataset"
    assert ret("get_segment_data") is inspect.Signature.empty
    assert ret("get_predictions_cache") == typing.Optional[BiasSparkPredictionCache]
    segment = inspect.signature(BiasSparkDataset.get_segment_data)
    assert [(p.name, p.default) for p in list(segment.parameters.values())[1:]] == [
        ("name", inspect.Parameter.empty), ("dataset_segment", DatasetSegment.ALL), ("mask", "")]


def test_module_namespace():
    assert module.__doc__ is None and not hasattr(module, "__all__")
    assert module.hash_df is hash_df
    assert module.BiasDataset is vesk.datasets.BiasDataset
    assert module.Any is typing.Any


def test_positional_arguments_put_protected_before_prediction(splits):
    training, validation, testing = splits
    ds = BiasSparkDataset(training, validation, testing, ["id", "age", "sex", "income"], ["sex"], ["age", "income"],
                          None, ["id"], None, "label", "sex", None, "by position", True, None, True)
    assert (ds.protected_name, ds.prediction_name, ds.name) == ("sex", None, "by position")
    assert ds._retain_protected_feature is None  # stored as passed
    assert ds.overall_checksum == ZEROS


# ---- constructor -----------------------------------------------------------------------------------

def test_without_a_protected_name(splits):
    with pytest.raises(ValueError, match="^Protected name not provided$"):
        make(*splits, protected_name=None)
    # the mixin's checks come first
    with pytest.raises(ValueError, match="Expected training, validation or test data."):
        make(protected_name=None)


def test_a_protected_column_missing_from_the_data_is_reported_for_training(splits):
    with pytest.raises(ValueError, match=r"^Protected name not present in training data\.$"):
        make(*splits, protected_name="religion")


def test_a_testing_split_alone_passes_the_protected_checks(splits):
    ds = make(testing=splits[2])
    assert ds.protected_training.columns == ["sex"]
    assert ds.protected.count() == splits[2].count()


@pytest.mark.parametrize("flag", [False, None, 0, ""])
def test_a_protected_column_not_retained_leaves_the_model_features(splits, flag):
    ds = make(*splits, retain_protected_feature=flag)
    for frame in [ds.features, ds.features_training, ds.features_validation, ds.features_testing]:
        assert frame.columns == ["age", "income"]
    assert ds._retain_protected_feature is flag


def test_a_retained_protected_column_stays_in_its_feature_position(retained):
    assert retained.features.columns == ["age", "sex", "income"]
    assert retained.features_testing.columns == ["age", "sex", "income"]


@pytest.mark.parametrize("protected,kinds,why", [
    ("id", {}, "an id feature"),
    ("day", {"date_features": ["day"]}, "a date feature"),
    ("label", {}, "the target"),
])
def test_a_protected_id_date_or_target_column_must_be_retained(spark, protected, kinds, why):
    frame = spark.range(4).selectExpr("cast(id as int) as id", "cast(id as double) as x",
                                      "date_add(date'2024-01-01', cast(id as int)) as day", "cast(id % 2 as int) as label")
    args = dict(training_data=frame, feature_names=["id", "x", "day"], continuous_features=["x"],
                id_features=["id"], target_name="label", protected_name=protected, **kinds)
    if protected != "day":
        args["categorical_features"] = ["day"]
    with pytest.raises(ValueError, match=f"Protected name '{protected}' cannot be left out.*it is {why}"):
        BiasSparkDataset(**args)
    ds = BiasSparkDataset(**args, retain_protected_feature=True)
    assert ds.protected_name == protected
    assert ds.protected.count() == 4


def test_checksums_match_the_simple_dataset(dataset, splits):
    simple = SimpleSparkDataset(training_data=splits[0], validation_data=splits[1], testing_data=splits[2], **KINDS)
    assert list(dataset.checksum.items()) == list(simple.checksum.items())
    assert dataset.overall_checksum == simple.overall_checksum
    assert dataset.checksum["validation_data"] == format(hash_df(splits[1]) % 2 ** 64, "016x")


def test_is_algorithmic_gives_zero_checksums(splits, count_jobs):
    with count_jobs() as jobs:
        ds = make(*splits, is_algorithmic=True)
    assert set(ds.checksum.values()) == {ZEROS} and ds.overall_checksum == ZEROS
    assert jobs.jobs == 0


def test_the_three_checksums_take_one_spark_job(spark_one_job, count_jobs):
    frame = generated(spark_one_job, 30)
    with count_jobs() as jobs:
        make(frame.filter("id < 10"), frame.filter("id >= 10 and id < 20"), frame.filter("id >= 20"))
    assert jobs.jobs == 1


def test_a_new_dataset_has_no_prediction_cache(dataset):
    assert dataset.get_predictions_cache() is None


# ---- protected-feature members ---------------------------------------------------------------------

def test_restricted_features_and_name_lists(dataset, retained, scored):
    assert dataset.get_restricted_features() == ("label", "sex")
    assert dataset.all_feature_names == ("id", "age", "income")
    assert dataset.feature_names == ("age", "income")
    assert scored.get_restricted_features() == ("label", "pred", "sex")
    assert retained.get_restricted_features() == ("label",)
    assert retained.all_feature_names == ("id", "age", "sex", "income")
    assert retained.feature_names == ("age", "sex", "income")


def test_kind_setters_drop_a_protected_column_that_is_not_retained(splits):
    ds = make(*splits)
    ds.categorical_features = ["sex"]
    assert "sex" not in ds.categorical_features


@pytest.mark.parametrize("segment,frame", [
    (DatasetSegment.TRAINING, "_training_data"),
    (DatasetSegment.VALIDATION, "_validation_data"),
    (DatasetSegment.TESTING, "_testing_data"),
    (DatasetSegment.ALL, "_all_data"),
    ("neither", "_all_data"),
])
def test_protected_segment_data(dataset, segment, frame):
    got = dataset.get_segment_data("sex", segment)
    assert got.columns == ["sex"]
    source = getattr(dataset, frame)
    assert sorted(got.collect()) == sorted(source.select("sex").collect())
    masked = dataset.get_segment_data("sex", segment, "age > 40")
    assert sorted(masked.collect()) == sorted(source.filter("age > 40").select("sex").collect())


def test_protected_properties_are_the_split_columns(dataset, splits):
    for prop, split in zip(["protected_training", "protected_validation", "protected_testing"], splits):
        assert sorted(getattr(dataset, prop).collect()) == sorted(split.select("sex").collect())
    assert dataset.protected.count() == 40


def test_segment_data_memoises_other_columns_only(dataset):
    assert dataset.get_segment_data("sex") is not dataset.get_segment_data("sex")
    assert dataset.get_segment_data("label") is dataset.get_segment_data("label")


def test_protected_mask_errors_pass_through_unwrapped(dataset):
    with pytest.raises(AnalysisException):
        dataset.get_segment_data("sex", DatasetSegment.ALL, "nowhere > 1")


def test_statistics_reach_the_protected_column(dataset):
    assert dataset.feature_min("sex") == "f"
    assert dataset.feature_max("sex", DatasetSegment.TESTING) == "m"


def test_metric_params_not_retained_with_predictions(scored):
    frame, prediction, target, protected = scored.get_metric_calculation_params()
    assert frame.columns == ["age", "income", "label", "sex", "pred"]
    assert (prediction, target, protected) == ("pred", "label", ["sex"])
    assert frame.count() == 16


def test_metric_params_retained(retained):
    frame, prediction, target, protected = retained.get_metric_calculation_params("id < 28")
    assert frame.columns == ["age", "sex", "income", "label"]
    assert (prediction, target, protected) == (None, "label", ["sex"])
    # filtered on a column that is not selected
    assert frame.count() == 4


def test_protected_metric_params_is_the_name(dataset):
    assert dataset.get_protected_metric_calculation_params() == "sex"
    assert dataset.get_protected_metric_calculation_params("age > 1") == "sex"


# ---- compare_feature -------------------------------------------------------------------------------

def test_compare_protected_against_a_simple_dataset_is_false(dataset, splits):
    simple = SimpleSparkDataset(training_data=splits[0], validation_data=splits[1], testing_data=splits[2], **KINDS)
    assert dataset.compare_feature(simple, "sex") is False
    assert dataset.compare_feature(simple, "age") is True


def test_compare_protected_reads_the_other_protected_column_under_its_own_name(spark, dataset, data):
    renamed = data.withColumnRenamed("sex", "gender")
    other = BiasSparkDataset(training_data=renamed, feature_names=["id", "age", "gender", "income"],
                             categorical_features=["gender"], continuous_features=["age", "income"],
                             id_features=["id"], target_name="label", protected_name="gender")
    assert dataset.compare_feature(other, "sex") is True
    flipped = renamed.withColumn("gender", F.when(F.col("id") == 0, "m").otherwise(F.col("gender")))
    other = BiasSparkDataset(training_data=flipped, feature_names=["id", "age", "gender", "income"],
                             categorical_features=["gender"], continuous_features=["age", "income"],
                             id_features=["id"], target_name="label", protected_name="gender")
    assert dataset.compare_feature(other, "sex") is False
    assert other.compare_feature(dataset, "gender") is False


# ---- filter ----------------------------------------------------------------------------------------

def test_filter_keeps_a_protected_column_that_is_not_retained_apart(dataset):
    derived = dataset.filter("age > 30", DatasetSegment.TRAINING)
    assert type(derived) is BiasSparkDataset
    assert derived.name == "people|age > 30"
    assert derived.protected_name == "sex" and not derived._retain_protected_feature
    assert derived.all_feature_names == dataset.all_feature_names
    assert derived.features.columns == ["age", "income"]
    assert derived.overall_checksum == ZEROS
    assert derived.number_of_samples == dataset._training_data.filter("age > 30").count()
    assert derived.history is dataset.history


def test_filter_keeps_a_retained_protected_column_once_in_its_place(retained):
    derived = retained.filter("sex = 'f'")
    assert derived._retain_protected_feature is True
    assert derived.all_feature_names == ("id", "age", "sex", "income")
    assert derived.protected.distinct().collect() == [("f",)]


def test_filter_of_a_dataset_with_predictions(scored):
    derived = scored.filter("pred = 0")
    assert derived.prediction_name is None
    assert "pred" not in derived._validation_data.columns
    assert derived.get_restricted_features() == ("label", "sex")
    assert derived.number_of_samples == scored._all_data.filter("pred = 0").count()
