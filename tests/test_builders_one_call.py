"""The one-call class methods of both builders: checks, configuration, the creation event and the
datasets they build on a real Spark session."""

import pytest

import vesk.config as config
from vesk.biasparams import BiasParams
from vesk.db import events as vesk_events
from vesk.db.events import Events
from vesk.spark.datasets import BiasSparkDataset, SimpleSparkDataset
from vesk.spark.datasets.builders import BiasSparkDatasetBuilder, SimpleSparkDatasetBuilder
from vesk.spark.datasets.builders import simple_dataset_builder

DatasetError = simple_dataset_builder.DatasetError
CLASH = "The prediction column cannot be the same as the target/label column"
NO_PROTECTED = "No protected feature specified. You might want to use a SimpleDataset."
CATEGORICAL = ["g", "p", "y"]


@pytest.fixture(scope="module")
def frame(spark):
    rows = [(i, i * 0.5, "ab"[i % 3 == 0], "yn"[i % 4 == 0], "yn"[i % 5 == 0]) for i in range(200)]
    return spark.createDataFrame(rows, "id long, score double, g string, p string, y string")


@pytest.fixture
def received():
    vesk_events.clear_events()
    yield vesk_events.received
    vesk_events.clear_events()


@pytest.fixture
def set_config():
    saved = dict(config.get_config())
    yield config.set_config
    config.set_config(saved)


def bias_params():
    return BiasParams(protected="g", privileged=["a"], unprivileged=["b"], positive_outcome_label="y",
                      negative_outcome_label="n")


def ids(frame):
    return sorted(r[0] for r in frame.select("id").collect())


def test_dataset_splits_the_frame_into_training_and_validation(frame, received):
    ds = SimpleSparkDatasetBuilder.dataset(frame, label="y", cat_col=CATEGORICAL, name="wine")
    assert type(ds) is SimpleSparkDataset and ds.name == "wine"
    # the default proportions (0.8, 0.2, 0.0) leave the testing split empty
    assert ds._testing_data.count() == 0
    assert sorted(ids(ds._training_data) + ids(ds._validation_data)) == list(range(200))
    assert received == [(Events.DATASET_CREATED, ds)]


class NoSimpleFactories(SimpleSparkDatasetBuilder):
    @classmethod
    def from_spark_dataframe(cls, *args, **kwargs):
        raise AssertionError("the one-call methods use their own builder's factories")

    from_split_spark_dataframes = from_spark_dataframe


class NoBiasFactories(BiasSparkDatasetBuilder):
    from_spark_dataframe = vars(NoSimpleFactories)["from_spark_dataframe"]
    from_split_spark_dataframes = from_spark_dataframe


@pytest.mark.parametrize("call,kind,reported,retained", [
    (lambda f: NoSimpleFactories.dataset(f, label="y", cat_col=CATEGORICAL), SimpleSparkDataset, True, None),
    (lambda f: SimpleSparkDatasetBuilder.datasets(f, validation_features=f.limit(5), cat_col=CATEGORICAL,
                                                  prediction="p", register_creation=False),
     SimpleSparkDataset, False, None),
    # with no label the target is the last column, y: the prediction column p is no clash
    (lambda f: NoBiasFactories.dataset(f, prediction="p", cat_col=CATEGORICAL, bias_params=bias_params(),
                                       remove_protected_from_features=False, register_creation=1),
     BiasSparkDataset, True, True),
    (lambda f: NoBiasFactories.datasets(testing_features=f, label="y", cat_col=CATEGORICAL, bias_params=bias_params(),
                                        register_creation=False),
     BiasSparkDataset, False, False),
])
def test_one_call_methods_build_through_their_own_class_and_report_unless_told_not_to(
        frame, received, call, kind, reported, retained):
    ds = call(frame)
    assert type(ds) is kind
    assert ds.target_name == "y"
    assert received == ([(Events.DATASET_CREATED, ds)] if reported else [])
    if retained is not None:
        assert ds.protected_name == "g" and ds._retain_protected_feature is retained
        # kept among the model features only when retained
        assert ("g" in ds.feature_names) is retained
        # unless retained, the protected column is taken out of the caller's categorical list
        assert ("g" in ds._categorical_features) is retained


@pytest.mark.parametrize("call,error,message", [
    (lambda f: SimpleSparkDatasetBuilder.dataset(f, label="y", prediction="y"), DatasetError, CLASH),
    # the clash is tested before the target frame
    (lambda f: SimpleSparkDatasetBuilder.dataset(f, target=f, label="y", prediction="y"), DatasetError, CLASH),
    (lambda f: SimpleSparkDatasetBuilder.dataset(f, target=f), ValueError,
     "For a spark dataset the target should be in the same dataframe as the features"),
    # the target frames are tested before the clash, training first
    (lambda f: SimpleSparkDatasetBuilder.datasets(f, training_target=f, label="y", prediction="y"), ValueError,
     "For a spark dataset the training target should be in the same dataframe as the features"),
    (lambda f: SimpleSparkDatasetBuilder.datasets(f, validation_target=f, testing_target=f), ValueError,
     "For a spark dataset the validation target should be in the same dataframe as the features"),
    (lambda f: SimpleSparkDatasetBuilder.datasets(f, testing_target=0), ValueError,
     "For a spark dataset the testing target should be in the same dataframe as the features"),
    (lambda f: SimpleSparkDatasetBuilder.datasets(f, label="p", prediction="p"), DatasetError, CLASH),
    (lambda f: BiasSparkDatasetBuilder.dataset(f, label="y", prediction="y"), DatasetError, CLASH),
    (lambda f: BiasSparkDatasetBuilder.datasets(f, label="y", prediction="y"), DatasetError, CLASH),
    (lambda f: BiasSparkDatasetBuilder.dataset(f, label="y"), DatasetError, NO_PROTECTED),
    (lambda f: BiasSparkDatasetBuilder.datasets(f, label="y"), DatasetError, NO_PROTECTED),
])
def test_one_call_methods_refuse_bad_arguments_before_building(frame, received, call, error, message):
    with pytest.raises(error) as e:
        call(frame)
    assert type(e.value) is error and e.value.args == (message,)
    assert received == []


@pytest.mark.parametrize("call", [
    lambda f: SimpleSparkDatasetBuilder.dataset(f, prediction="p", cat_col=CATEGORICAL),
    lambda f: SimpleSparkDatasetBuilder.datasets(f, validation_features=f.limit(3), prediction="p",
                                                 cat_col=CATEGORICAL),
    lambda f: BiasSparkDatasetBuilder.dataset(f, prediction="p", cat_col=CATEGORICAL, bias_params=bias_params()),
    lambda f: BiasSparkDatasetBuilder.datasets(f, prediction="p", cat_col=CATEGORICAL, bias_params=bias_params()),
], ids=["simple-dataset", "simple-datasets", "bias-dataset", "bias-datasets"])
def test_prediction_column_taken_as_the_default_target_is_refused(frame, received, call):
    # no label: the factory takes the last column, here the prediction column itself
    with pytest.raises(DatasetError) as e:
        call(frame.select("id", "score", "g", "y", "p"))
    assert e.value.args == (CLASH,)
    assert received == []


def test_configuration_fills_the_arguments_left_out(frame, set_config, received):
    set_config({"name": "top", "cat_col": CATEGORICAL, "train_valid_test_splits": (0.5, 0.0, 0.5),
                "dataset": {"label": "y", "name": "sectioned", "cat_col": CATEGORICAL, "protected": "g",
                            "privileged": ["a"]}})
    one = SimpleSparkDatasetBuilder.dataset(frame, label="y")
    assert one.name == "top" and one._validation_data.count() == 0
    assert sorted(ids(one._training_data) + ids(one._testing_data)) == list(range(200))
    # what the caller passes wins over the configuration
    three = SimpleSparkDatasetBuilder.datasets(frame, name="given", register_creation=False)
    assert (three.name, three.target_name) == ("given", "y")
    assert [ds for _, ds in received] == [one]
    params = BiasSparkDatasetBuilder.bias_params(unprivileged=["b"])
    assert (params.protected, params.privileged, params.unprivileged, params.positive_outcome_label) == \
        ("g", ["a"], ["b"], None)


def test_bias_params_returns_the_given_record_or_a_new_one():
    record = bias_params()
    assert BiasSparkDatasetBuilder.bias_params(record, protected="other") is record
    assert BiasSparkDatasetBuilder.bias_params() == BiasParams(
        protected=None, privileged=None, unprivileged=None, positive_outcome_label=None, negative_outcome_label=None)
    made = BiasSparkDatasetBuilder().bias_params(None, "g", ["a"], ["b"], 1, 0)
    assert made == BiasParams(protected="g", privileged=["a"], unprivileged=["b"], positive_outcome_label=1,
                              negative_outcome_label=0)


def test_handle_event_errors_reach_the_caller(frame, monkeypatch):
    def refuse(event, dataset):
        raise RuntimeError("store unavailable")

    monkeypatch.setattr(simple_dataset_builder, "handle_event", refuse)
    with pytest.raises(RuntimeError, match="store unavailable"):
        SimpleSparkDatasetBuilder.datasets(frame.limit(10), cat_col=CATEGORICAL)
