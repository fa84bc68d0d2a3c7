"""BaseSparkDatasetMixin: properties, feature metadata, column access and predicates."""

import random

import pytest
from pyspark.errors import AnalysisException
from pyspark.sql import DataFrame

import vesk.spark.datasets.base_spark_dataset as module
from vesk.datasets import DataBackend, SimpleDataset
from vesk.spark.datasets.base_spark_dataset import BaseSparkDatasetMixin


class Plain(BaseSparkDatasetMixin, SimpleDataset[DataFrame, DataFrame]):
    pass


class Protected(Plain):
    """Keeps a protected column g out of its feature lists, as the bias dataset does."""

    def get_restricted_features(self):
        return super().get_restricted_features() + ("g",)


SCHEMA = "a int, b string, c double, d long, p int, t int"
TRAINING = [(1, "x", 0.5, 10, 0, 0), (2, "y", 1.5, 11, 1, 1), (3, "x", 2.5, 12, 1, 0)]
VALIDATION = [(4, "z", 3.5, 13, 0, 1)]
TESTING = [(5, "x", 4.5, 14, 1, 1), (5, "x", 4.5, 14, 1, 1)]  # a duplicate row counts twice


@pytest.fixture(scope="module")
def splits(spark):
    return [spark.createDataFrame(rows, SCHEMA) for rows in (TRAINING, VALIDATION, TESTING)]


def dataset(splits, cls=Plain, with_prediction=True, **kwargs):
    """Features a, b, c, d and p; d an id feature; p the prediction column unless left out; t the target."""
    training, validation, testing = splits
    if not with_prediction:
        training, validation, testing = (s.drop("p") for s in splits)
    args = dict(training_data=training, validation_data=validation, testing_data=testing,
                feature_names=["a", "b", "c", "d"] + (["p"] if with_prediction else []),
                categorical_features=["b"] + (["p"] if with_prediction else []), continuous_features=["a", "c"],
                id_features=["d"], prediction_name="p" if with_prediction else None)
    args.update(kwargs)
    return cls(**args)


@pytest.fixture
def ds(splits):
    return dataset(splits)


def rows(frame):
    return sorted(tuple(r) for r in frame.collect())


# ---- properties ----------------------------------------------------------------------------------

def test_bookkeeping_properties_hand_out_the_stored_objects(splits):
    history = []
    one = dataset(splits, history=history, name="one")
    two = dataset(splits, with_prediction=False)
    assert one.data_backend is DataBackend.SPARK and not (one.data_backend != two.data_backend)
    one.checksum["training_data"] = "00ff"
    assert one._checksum == {"training_data": "00ff"}
    one.history.append(("x", "y", {}))
    assert history == [("x", "y", {})]
    assert (one.name, one.overall_checksum) == ("one", "")
    with pytest.raises(AttributeError):
        one.name = "other"


def test_counts(ds):
    assert (ds.number_of_features, ds.number_of_id_features, ds.number_of_date_features) == (3, 1, 0)
    counts = (ds.number_of_training_samples, ds.number_of_validation_samples, ds.number_of_testing_samples)
    assert counts == (3, 1, 2)
    assert ds.number_of_samples == sum(counts)


@pytest.mark.parametrize("member,columns,n", [
    ("all_features", ["a", "b", "c", "d"], 6),
    ("features", ["a", "b", "c"], 6),
    ("id_features", ["d"], 6),
    ("date_features", [], 6),
    ("target", ["t"], 6),
    ("features_training", ["a", "b", "c"], 3),
    ("id_features_validation", ["d"], 1),
    ("target_testing", ["t"], 2),
    ("target_validation", ["t"], 1),
    ("prediction", ["p"], 6),
    ("prediction_training", ["p"], 3),
    ("prediction_testing", ["p"], 2),
])
def test_frame_properties_select_their_columns(ds, member, columns, n):
    frame = getattr(ds, member)
    assert frame.columns == columns
    assert frame.count() == n


def test_frame_properties_follow_the_lists_as_they_stand(ds):
    ds._non_id_date_features.remove("b")  # what the bias dataset does to its protected column
    assert ds.features_validation.columns == ["a", "c"]
    assert rows(ds.features_validation) == [(4, 3.5)]


def test_without_a_prediction_column(splits):
    ds = dataset(splits, with_prediction=False, target_categorical=False)
    frames = [ds.prediction, ds.prediction_training, ds.prediction_validation, ds.prediction_testing]
    assert all(f is ds.empty_pred for f in frames)
    assert (ds.prediction_name, ds.has_predictions) == (None, False)
    assert ds.prediction_categorical is False  # the target's kind


@pytest.mark.parametrize("with_prediction,predictions_categorical,target_categorical,expected", [
    (True, True, False, True),
    (True, False, True, False),
    (False, False, True, True),
    (False, True, False, False),
])
def test_prediction_categorical(splits, with_prediction, predictions_categorical, target_categorical, expected):
    ds = dataset(splits, with_prediction=with_prediction, predictions_categorical=predictions_categorical,
                 target_categorical=target_categorical)
    assert ds.prediction_categorical is expected


def test_a_missing_split_gives_empty_selections(splits):
    ds = dataset(splits, testing_data=None)
    assert ds.number_of_testing_samples == 0
    assert ds.features_testing.columns == ["a", "b", "c"] and ds.features_testing.count() == 0
    assert ds.number_of_samples == 4


def test_dotted_column_names_are_top_level_columns(spark):
    frame = spark.createDataFrame([(1, 2.0, 0)], ["x.y", "c", "t.u"])
    ds = Plain(training_data=frame, feature_names=["x.y", "c"], continuous_features=["x.y", "c"])
    assert ds.features.columns == ["x.y", "c"]
    assert rows(ds.target) == [(0,)]
    assert rows(ds.feature("x.y", "c > 1")) == [(1,)]


# ---- feature metadata ----------------------------------------------------------------------------

def test_restricted_names_and_name_lists(splits):
    ds = dataset(splits)
    assert ds.get_restricted_features() == ("t", "p")
    assert ds.all_feature_names == ("a", "b", "c", "d")
    assert ds.feature_names == ("a", "b", "c")
    assert ds.id_feature_names == ("d",) and ds.date_feature_names == ()
    plain = dataset(splits, with_prediction=False)
    assert plain.get_restricted_features() == ("t",)
    assert plain.all_feature_names == ("a", "b", "c", "d")


def test_name_lists_follow_an_override_of_the_restricted_names(spark):
    frame = spark.createDataFrame([(1, 2.0, "m", 0)], "a int, c double, g string, t int")
    ds = Protected(training_data=frame, feature_names=["a", "c", "g"], continuous_features=["a", "c"],
                   categorical_features=["g"])
    assert ds.all_feature_names == ds.feature_names == ("a", "c")
    assert ds.number_of_features == 2
    assert ds.all_features.columns == ["a", "c"]
    ds.categorical_features = ["a", "g"]
    assert ds.categorical_features == ("a",)
    assert sorted(ds.continuous_features) == ["c", "g"]


@pytest.mark.parametrize("setter,other", [
    ("categorical_features", "continuous_features"),
    ("continuous_features", "categorical_features"),
])
@pytest.mark.parametrize("value,kept,rest", [
    (["a", "t", "a"], ["a"], ["b", "c", "p"]),  # p is restricted: dropped from the value, kept as a feature
    ([], [], ["a", "b", "c", "p"]),
    (("c", "b"), ["b", "c"], ["a", "p"]),
])
def test_kind_setters(splits, setter, other, value, kept, rest):
    ds = dataset(splits)
    setattr(ds, setter, value)
    assert sorted(getattr(ds, setter)) == kept
    assert sorted(getattr(ds, other)) == rest
    assert isinstance(getattr(ds, setter), tuple) and isinstance(getattr(ds, "_" + setter), list)


def unlike_a_set(names, less):
    """The names in an order other than the one in which their set less `less` iterates in this
    interpreter (a set's order changes with the hash seed)."""
    order, shuffle = list(names), random.Random(0).shuffle
    while list(set(order) - set(less)) == [n for n in order if n not in less]:
        shuffle(order)
    return order


@pytest.mark.parametrize("setter,other", [
    ("categorical_features", "continuous_features"),
    ("continuous_features", "categorical_features"),
])
def test_kind_setters_keep_the_order_of_the_names(spark, setter, other):
    given = unlike_a_set(["c6", "c2", "t", "c4", "c0"], ["t"])
    features = unlike_a_set([f"c{i}" for i in range(8)], given + ["c7"])
    frame = spark.createDataFrame([tuple(range(9))], ", ".join(f"{n} int" for n in features + ["t"]))
    ds = Plain(training_data=frame, feature_names=features, continuous_features=[n for n in features if n != "c7"],
               id_features=["c7"], target_name="t")
    setattr(ds, setter, given + given[:1])
    # the names given, each once, less the target; every other feature that is no id in feature order
    assert getattr(ds, setter) == tuple(n for n in given if n != "t")
    assert getattr(ds, other) == tuple(n for n in features if n not in given + ["c7"])


@pytest.mark.parametrize("setter", ["categorical_features", "continuous_features"])
def test_kind_setter_refuses_unknown_names(ds, setter):
    cat, cont = ds._categorical_features, ds._continuous_features
    with pytest.raises(ValueError) as info:
        setattr(ds, setter, ["a", "x"])
    assert str(info.value) == "Feature(s) {'x'} not in dataset features."
    assert ds._categorical_features is cat and ds._continuous_features is cont


@pytest.mark.parametrize("setter", ["categorical_features", "continuous_features"])
def test_kind_setter_hands_the_stored_list_to_ensure_mutual_exclusion(ds, setter, monkeypatch):
    calls = []
    real = module.ensure_mutual_exclusion
    monkeypatch.setattr(module, "ensure_mutual_exclusion", lambda names, others: calls.append((names, others)))
    setattr(ds, setter, ["a", "d"])
    [(names, others)] = calls
    assert names is getattr(ds, "_" + setter)
    assert sorted(names) == ["a", "d"]  # the id feature reaches ensure_mutual_exclusion
    assert others == [ds._id_features, ds._date_features] and others[0] is ds._id_features
    real(names, others)  # the stand-in removes it in place
    assert getattr(ds, setter) == ("a",)


def test_categorical_features_hands_out_a_new_tuple(ds):
    before = ds.categorical_features
    ds.categorical_features = ["a"]
    assert before == ("b", "p") and ds.categorical_features == ("a",)


# ---- column access -------------------------------------------------------------------------------

def test_feature_with_and_without_mask(ds):
    assert rows(ds.feature("a")) == [(1,), (2,), (3,), (4,), (5,), (5,)]
    assert rows(ds.feature("a", "b = 'x' and c > 1")) == [(3,), (5,), (5,)]
    assert rows(ds.feature_training("c", "a > 1")) == [(1.5,), (2.5,)]
    assert rows(ds.feature_validation("b")) == [("z",)]
    assert rows(ds.feature_testing("a", mask="a < 0")) == []


@pytest.mark.parametrize("name,mask", [
    ("a", "a >>> ("),  # does not parse
    ("x", "a > 1"),  # no such column
    ("a", "nope > 1"),  # unresolved in the mask
])
def test_feature_turns_a_failing_mask_into_value_error(ds, name, mask):
    with pytest.raises(ValueError) as info:
        try:
            raise KeyError("handled by the caller")
        except KeyError:
            ds.feature(name, mask)
    assert str(info.value) == f'Problem with mask "{mask}" for feature "{name}"'
    # the Spark failure stays attached, whatever the caller was handling
    assert isinstance(info.value.__context__, AnalysisException)
    assert info.value.__cause__ is None


@pytest.mark.parametrize("call", [
    lambda ds: ds.feature("x"),
    lambda ds: ds.feature_training("a", "a >>> ("),
    lambda ds: ds.feature_testing("x", "a > 1"),
])
def test_spark_errors_pass_through_without_a_mask_or_on_a_split(ds, call):
    with pytest.raises(AnalysisException):
        call(ds)


def test_to_dataframe(ds):
    pdf = ds.to_dataframe()
    assert list(pdf.columns) == ["a", "b", "c", "d", "p", "t"]
    assert sorted(pdf.itertuples(index=False, name=None)) == sorted(TRAINING + VALIDATION + TESTING)


# ---- predicates ----------------------------------------------------------------------------------

@pytest.mark.parametrize("expr,numeric", [
    ("cast(1 as tinyint)", True), ("cast(1 as smallint)", True), ("1", True), ("1L", True),
    ("cast(1 as float)", True), ("1.5D", True), ("1.25BD", True), ("cast(1 as decimal(38,0))", True),
    ("'1'", False), ("date'2020-01-01'", False), ("timestamp'2020-01-01 00:00:00'", False), ("true", False),
])
def test_is_numerical(spark, expr, numeric):
    frame = spark.sql(f"select {expr} as v, 0 as t")
    ds = Plain(training_data=frame, feature_names=["v"], categorical_features=["v"])
    assert ds.is_numerical("v") is numeric
    assert ds.is_numerical("V") is None
    assert ds.is_numerical("nope") is None


def test_is_numerical_first_of_two_columns_decides(spark):
    frame = spark.createDataFrame([(1, "x", 0)], ["a", "a", "t"])
    ds = Plain(training_data=frame, feature_names=["a", "a"], categorical_features=["a"])
    assert ds.is_numerical("a") is True


@pytest.mark.parametrize("name,expected", [
    ("b", (True, False, False, False)),
    ("a", (False, True, False, False)),
    ("d", (False, False, True, False)),
    ("c", (False, False, False, True)),
    ("t", (False, False, False, False)),
    ("nope", (False, False, False, False)),
])
def test_kind_predicates(splits, name, expected):
    ds = dataset(splits, with_prediction=False, continuous_features=["a"], date_features=["c"])
    got = (ds.is_categorical_feature(name), ds.is_continuous_feature(name), ds.is_id_feature(name),
           ds.is_date_feature(name))
    assert got == expected


@pytest.mark.parametrize("target_categorical", [True, False])
def test_target_kind(splits, target_categorical):
    ds = dataset(splits, target_categorical=target_categorical)
    assert ds.is_target_categorical() is target_categorical
    assert ds.target_categorical is target_categorical
    assert ds.is_target_continuous() is (not target_categorical)


def test_target_categorical_asks_the_instance(splits):
    class Always(Plain):
        def is_target_categorical(self):
            return "asked"

    ds = dataset(splits, cls=Always, target_categorical=False)
    assert ds.target_categorical == "asked"
    assert ds.is_target_continuous() is True  # reads the field itself
