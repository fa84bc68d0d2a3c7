"""Prediction caches, on their own and as the datasets fill and refill them."""

import inspect
import typing

import pytest
from pyspark.errors import ParseException
from pyspark.sql import DataFrame

from vesk.datasets import PredictionCache
from vesk.spark.datasets.bias_spark_dataset import BiasSparkDataset, BiasSparkPredictionCache
from vesk.spark.datasets.simple_spark_dataset import SimpleSparkDataset, SimpleSparkPredictionCache

from inline_table import inline_table

CACHES = [SimpleSparkPredictionCache, BiasSparkPredictionCache]


@pytest.fixture(scope="module")
def predictions(spark):
    return inline_table(spark, "x int, sex string, label int, pred int",
                        [(i, "fm"[i % 2], i % 2, (i // 2) % 2) for i in range(10)])


@pytest.fixture(scope="module")
def other_predictions(spark):
    return inline_table(spark, "x int, sex string, label int, score int", [(i, "f", 1, 1) for i in range(3)])


def new_cache(cls, frame, prediction="pred"):
    if cls is BiasSparkPredictionCache:
        return cls(frame, "label", "sex", prediction)
    return cls(frame, "label", prediction)


# ---- the classes -----------------------------------------------------------------------------------

@pytest.mark.parametrize("cls", CACHES)
def test_class_statement(cls):
    assert cls.__orig_bases__ == (PredictionCache[DataFrame, DataFrame],)
    assert cls.__doc__ is None
    own = [k for k in vars(cls) if not k.startswith("_") or k == "__init__"]
    assert own == ["__init__", "get_data", "get_target", "get_protected", "get_predicted", "set_cache"]
    frame_or_name = typing.Union[DataFrame, str]
    for name, ret in [("get_data", DataFrame), ("get_target", frame_or_name),
                      ("get_protected", typing.Optional[frame_or_name]), ("get_predicted", frame_or_name)]:
        sig = inspect.signature(getattr(cls, name))
        assert sig.return_annotation == ret
        assert [(p.name, p.default, p.annotation) for p in list(sig.parameters.values())[1:]] == [
            ("condition", "", str)]
    labels = ["df", "target_label", "protected_label", "predicted_label"]
    if cls is SimpleSparkPredictionCache:
        labels.remove("protected_label")
    for name in ["__init__", "set_cache"]:
        sig = inspect.signature(getattr(cls, name))
        assert list(sig.parameters)[1:] == labels
        assert sig.return_annotation is inspect.Signature.empty


def test_the_caches_are_not_published():
    import vesk.spark.datasets as package

    assert not hasattr(package, "SimpleSparkPredictionCache")
    assert not hasattr(package, "BiasSparkPredictionCache")


# ---- reading and refilling -------------------------------------------------------------------------

@pytest.mark.parametrize("cls", CACHES)
def test_get_data_hands_out_the_cached_frame(cls, predictions):
    cache = new_cache(cls, predictions)
    whole = cache.get_data()
    assert whole is cache.get_data("") is cache.get_data()
    assert whole.is_cached
    filtered = cache.get_data("label = 1")
    assert filtered is not cache.get_data("label = 1")
    assert filtered.count() == 5


@pytest.mark.parametrize("cls", CACHES)
def test_labels_ignore_the_condition(cls, predictions):
    cache = new_cache(cls, predictions, prediction="not a column")
    for condition in ["", "label = 1", "whatever"]:
        assert cache.get_target(condition) == "label"
        assert cache.get_predicted(condition) == "not a column"
        assert cache.get_protected(condition) == ("sex" if cls is BiasSparkPredictionCache else None)


@pytest.mark.parametrize("cls", CACHES)
def test_set_cache_replaces_frame_and_names(cls, predictions, other_predictions):
    cache = new_cache(cls, predictions)
    before = cache.get_data("label = 1")
    new_cache_args = (other_predictions, "x", "sex", "score") if cls is BiasSparkPredictionCache else (
        other_predictions, "x", "score")
    assert cache.set_cache(*new_cache_args) is None
    assert cache.get_data("label = 1").count() == 3
    assert cache.get_data() is not predictions and cache.get_data().columns[-1] == "score"
    assert (cache.get_target(), cache.get_predicted()) == ("x", "score")
    # a frame handed out before keeps the old content
    assert before.count() == 5


@pytest.mark.parametrize("cls", CACHES)
def test_a_failing_set_cache_keeps_the_previous_state(cls, predictions):
    cache = new_cache(cls, predictions)
    bad_args = ("not a frame", "a", "b", "c") if cls is BiasSparkPredictionCache else ("not a frame", "a", "b")
    with pytest.raises(AttributeError):
        cache.set_cache(*bad_args)
    assert cache.get_data().count() == 10
    assert cache.get_target() == "label"
    with pytest.raises(AttributeError):
        cls(*bad_args)


def test_bias_cache_takes_target_protected_prediction_in_order(predictions):
    cache = BiasSparkPredictionCache(predictions, "t", "p", "y")
    assert (cache.get_target(), cache.get_protected(), cache.get_predicted()) == ("t", "p", "y")


def test_a_bad_condition_fails_in_spark(predictions):
    cache = new_cache(SimpleSparkPredictionCache, predictions)
    with pytest.raises(ParseException):
        cache.get_data("label = = 1")


# ---- through the datasets --------------------------------------------------------------------------

@pytest.fixture(params=["simple", "bias"])
def dataset(request, spark):
    frame = inline_table(spark, "x int, sex string, label int", [(i, "fm"[i % 2], i % 2) for i in range(6)])
    kinds = dict(training_data=frame, feature_names=["x", "sex"], continuous_features=["x"],
                 categorical_features=["sex"], is_algorithmic=True)
    if request.param == "simple":
        return SimpleSparkDataset(**kinds)
    return BiasSparkDataset(**kinds, protected_name="sex")


def test_cache_predictions_makes_then_refills_one_cache(dataset, predictions, other_predictions):
    assert dataset.get_predictions_cache() is None
    assert dataset.cache_predictions(predictions, "pred", "") is None
    cache = dataset.get_predictions_cache()
    expected = BiasSparkPredictionCache if isinstance(dataset, BiasSparkDataset) else SimpleSparkPredictionCache
    assert type(cache) is expected
    assert cache.get_data().count() == 10 and cache.get_data() is cache.get_data()
    assert cache.get_target() == "label" and cache.get_predicted() == "pred"
    assert cache.get_protected() == ("sex" if expected is BiasSparkPredictionCache else None)

    assert dataset.cache_predictions(other_predictions, "score", "x > 0") is None
    assert dataset.get_predictions_cache() is cache
    assert cache.get_predicted() == "score"
    assert cache.get_data().count() == 2
    assert cache.get_data("x > 1").count() == 1


def test_cache_predictions_with_a_condition_caches_the_passing_rows(dataset, predictions):
    dataset.cache_predictions(predictions, "pred", "x >= 4")
    cache = dataset.get_predictions_cache()
    assert cache.get_data().count() == 6
    assert cache.get_data("label = 1").count() == 3


def test_a_condition_spark_rejects_changes_nothing(dataset, predictions):
    with pytest.raises(ParseException):
        dataset.cache_predictions(predictions, "pred", "x >")
    assert dataset.get_predictions_cache() is None
    dataset.cache_predictions(predictions, "pred", "")
    cache = dataset.get_predictions_cache()
    with pytest.raises(ParseException):
        dataset.cache_predictions(predictions, "other", "x >")
    assert dataset.get_predictions_cache() is cache and cache.get_predicted() == "pred"


def test_a_derived_dataset_starts_without_a_cache(dataset, predictions):
    dataset.cache_predictions(predictions, "pred", "")
    assert dataset.filter("x > 1").get_predictions_cache() is None
