"""Model predictions through a pandas UDF, and precalculated predictions."""

import inspect

import numpy as np
import pandas as pd
import pytest
from sklearn.datasets import load_iris
from sklearn.linear_model import LinearRegression, LogisticRegression

import vesk.model
from vesk.spark import predictions_from_sklearn
from vesk.spark.model import SparkPrecalculatedModel


@pytest.fixture(scope="module")
def iris(spark):
    data = load_iris(as_frame=True).frame
    data.columns = ["sepal_length", "sepal_width", "petal_length", "petal_width", "target"]
    data["target"] = data["target"].astype("int32")
    data.insert(0, "row_id", np.arange(len(data), dtype="int64"))
    # the Spark type a pandas int32 column is given differs by version: set it, so that the
    # predictions (int64 from the model) have a type to be cast to
    return data, spark.createDataFrame(data, "row_id bigint, sepal_length double, sepal_width double, "
                                             "petal_length double, petal_width double, target int")


FEATURES = ["sepal_length", "sepal_width", "petal_length", "petal_width"]


@pytest.fixture(scope="module")
def classifier(iris):
    data, _ = iris
    return LogisticRegression(max_iter=500).fit(data[FEATURES], data["target"])


def test_predictions_run_in_spark_workers_and_match_the_model(iris, classifier):
    data, df = iris
    out, name = predictions_from_sklearn(classifier, df, feature_cols=FEATURES, target_label="target")
    assert name == "predictions"
    got = out.orderBy("row_id").toPandas()
    assert got["predictions"].tolist() == classifier.predict(data[FEATURES]).tolist()
    assert dict(out.dtypes)["predictions"] == dict(df.dtypes)["target"] == "int"  # cast to the target's type
    assert out.columns == list(data.columns) + ["predictions"]


def test_default_features_leave_out_target_and_excluded_columns(iris):
    data, df = iris
    model = LinearRegression().fit(data[FEATURES], data["target"])
    out, name = predictions_from_sklearn(model, df, prediction_label="score", target_label="target",
                                         exclude_labels=["row_id"])
    got = out.orderBy("row_id").toPandas()["score"].to_numpy()
    assert name == "score"
    # int target: predictions were cast, i.e. truncated toward zero
    assert np.array_equal(got, np.trunc(model.predict(data[FEATURES])).astype(int))


def test_without_target_the_prediction_is_a_double(iris):
    data, df = iris
    model = LinearRegression().fit(data[FEATURES], data["petal_width"] * 2)
    out, _ = predictions_from_sklearn(model, df.select(*FEATURES))
    assert dict(out.dtypes)["predictions"] == "double"
    got = out.toPandas()["predictions"].to_numpy()
    assert np.allclose(sorted(got), sorted(model.predict(data[FEATURES])))


def test_given_feature_cols_are_used_unchanged(iris):
    data, df = iris
    cols = ["petal_width", "target"]  # the target stays a feature when the caller lists it
    model = LinearRegression().fit(data[cols], data["sepal_length"])
    out, _ = predictions_from_sklearn(model, df, feature_cols=cols, target_label="target", exclude_labels=cols)
    assert out.count() == len(data)


def test_unknown_target_label_fails_in_the_schema_lookup(iris, classifier):
    _, df = iris
    with pytest.raises(KeyError):
        predictions_from_sklearn(classifier, df, feature_cols=FEATURES, target_label="nope")


def test_names_with_dots_and_backticks_are_names(spark, iris):
    data, _ = iris
    names = {"sepal_length": "sepal.length", "sepal_width": "sepal`width", "petal_length": "petal length",
             "petal_width": "petal.width`"}
    renamed = data.rename(columns=names)
    model = LogisticRegression(max_iter=500).fit(renamed[list(names.values())], renamed["target"])
    df = spark.createDataFrame(renamed)
    out, name = predictions_from_sklearn(model, df, prediction_label="pred.x", target_label="target",
                                         exclude_labels=["row_id"])
    assert name == "pred.x"
    assert dict(out.dtypes)["pred.x"] == dict(df.dtypes)["target"]
    got = out.orderBy("row_id").toPandas()["pred.x"]
    assert got.tolist() == model.predict(renamed[list(names.values())]).tolist()


@pytest.mark.parametrize("kwargs", [
    {"target_label": "target"},
    {"target_label": "target", "feature_cols": []},
    {"exclude_labels": ["target"]},
])
def test_no_feature_columns_is_a_clear_error(iris, classifier, kwargs):
    _, df = iris
    with pytest.raises(ValueError, match="no feature columns"):
        predictions_from_sklearn(classifier, df.select("target"), **kwargs)


@pytest.mark.parametrize("label", ["prediction_label", "target_label"])
def test_labels_must_be_text(iris, classifier, label):
    _, df = iris
    with pytest.raises(TypeError, match=label):
        predictions_from_sklearn(classifier, df, feature_cols=FEATURES, **{label: 1})


def test_keyword_call_and_signature():
    params = inspect.signature(predictions_from_sklearn).parameters
    assert list(params) == ["model", "df", "feature_cols", "prediction_label", "target_label", "exclude_labels"]
    assert all(p.default is None for p in list(params.values())[2:])


@pytest.fixture
def stored(spark):
    rows = [(1, "a", 0.1), (2, "b", 0.2), (2, "b", 0.2), (3, "c", 0.3), (3, "c", 0.35)]
    return spark.createDataFrame(rows, "id int, key string, pred double")


def sorted_rows(df):
    return sorted((tuple(r) for r in df.collect()), key=repr)


def test_precalculated_model_joins_its_predictions(spark, stored):
    model = SparkPrecalculatedModel(stored, "pred")
    x = spark.createDataFrame([(1, "a", 10), (2, "b", 20), (3, "c", 30), (4, "d", 40)], "id int, key string, v int")
    out = model.predict(x)
    assert out.columns == ["id", "key", "v", "pred"]
    assert sorted_rows(out) == sorted_rows(spark.createDataFrame(
        [(1, "a", 10, 0.1), (2, "b", 20, 0.2), (3, "c", 30, 0.3), (3, "c", 30, 0.35), (4, "d", 40, None)],
        "id int, key string, v int, pred double"))


def test_precalculated_model_replaces_a_stale_prediction_column(spark, stored):
    model = SparkPrecalculatedModel(stored, "pred")
    x = spark.createDataFrame([(1, "a", -1.0), (2, "b", -1.0)], "id int, key string, pred double")
    out = model.predict(x)
    assert out.columns == ["id", "key", "pred"]
    assert sorted_rows(out) == [(1, "a", 0.1), (2, "b", 0.2)]


def test_precalculated_model_state(stored):
    first, second = SparkPrecalculatedModel(stored, "pred"), SparkPrecalculatedModel(stored, "pred")
    assert isinstance(first, vesk.model.BaseModel)
    assert first.features.is_cached
    assert first.model_fitted is first and first.prediction_label == "pred"
    assert first.model_label != second.model_label
    assert len(first.model_label) == 55 and first.model_label.startswith("SparkPrecalculated_")
    assert first.fit(None, None) is None
    assert SparkPrecalculatedModel(stored, "pred", model_label="").model_label == ""


def test_subclass_name_prefixes_the_label_and_the_error(stored):
    class Stored(SparkPrecalculatedModel):
        NAME = "Stored"

    model = Stored(stored, "pred")
    assert model.model_label.startswith("Stored_")
    with pytest.raises(ValueError, match="^Stored can only predict on a spark dataframe$"):
        model.predict(pd.DataFrame({"id": [1]}))


def test_precalculated_model_refuses_non_spark_input(stored):
    with pytest.raises(ValueError, match="^SparkPrecalculated can only predict on a spark dataframe$"):
        SparkPrecalculatedModel(stored, "pred").predict(pd.DataFrame({"id": [1]}))


@pytest.mark.parametrize("subclassed", [False, True])
def test_predictions_hand_precalculated_models_to_their_own_predict(spark, stored, subclassed):
    cls = type("Sub", (SparkPrecalculatedModel,), {}) if subclassed else SparkPrecalculatedModel
    model = cls(stored, "pred")
    x = spark.createDataFrame([(1, "a")], "id int, key string")
    out, name = predictions_from_sklearn(model, x, prediction_label="ignored")
    assert name == "pred"
    assert sorted_rows(out) == [(1, "a", 0.1)]
