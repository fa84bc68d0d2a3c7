"""Model predictions through a pandas UDF, and precalculated predictions."""

import inspect

import numpy as np
import pandas as pd
import pytest
from sklearn.datasets import load_iris
from sklearn.linear_model import LinearRegression, LogisticRegression
from sklearn.metrics import accuracy_score

import vesk.model
from vesk.spark import predictions_from_sklearn, spark_accuracy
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


@pytest.fixture(scope="module")
def labelled(spark):
    """Two features and a target given as one label form after another; about a tenth of the
    labels disagree with the features, so no model gets all rows right."""
    rng = np.random.default_rng(5)
    x = rng.normal(size=(200, 2))
    y = (x[:, 0] + x[:, 1] + rng.normal(scale=0.3, size=200) > 0)
    return pd.DataFrame({"a": x[:, 0], "b": x[:, 1]}), y


def scored(spark, labelled, fit_labels, target, target_type):
    """A classifier fitted on `fit_labels`, applied to a frame whose target column holds `target`."""
    features, y = labelled
    model = LogisticRegression().fit(features, fit_labels(y))
    pdf = features.assign(label=target(y), row=np.arange(len(y)))
    df = spark.createDataFrame(pdf, f"a double, b double, label {target_type}, row int")
    out, name = predictions_from_sklearn(model, df, target_label="label", exclude_labels=["row"])
    return model, features, pdf, out.orderBy("row")


TEXT = {"01": lambda y: np.where(y, "1", "0"), "negpos": lambda y: np.where(y, "pos", "neg"),
        "int": lambda y: y.astype(int), "bool": lambda y: y}


@pytest.mark.parametrize("fit, target", [
    ("01", "01"),  # text labels that look like numbers stay the text they were
    ("negpos", "negpos"),
    ("int", "01"),  # labels of another type: as text, as pandas writes them
    ("bool", "bool"),
])
def test_text_target_is_predicted_as_the_models_labels(spark, labelled, fit, target):
    model, features, pdf, out = scored(spark, labelled, TEXT[fit], lambda y: TEXT[target](y).astype(str), "string")
    expected = pd.Series(model.predict(features)).astype(str)
    assert dict(out.dtypes)["predictions"] == "string"
    assert out.toPandas()["predictions"].tolist() == expected.tolist()
    assert spark_accuracy("predictions", "label", out) == round(accuracy_score(pdf["label"], expected), 2) > 0.8


@pytest.mark.parametrize("fit, target_type, convert", [
    ("int", "bigint", lambda p: p.astype(int)),
    ("int", "double", lambda p: p.astype(float)),
    ("bool", "boolean", lambda p: p.astype(bool)),
    ("int", "boolean", lambda p: p.astype(bool)),  # 0/1 cast to false/true
])
def test_number_and_boolean_targets_take_the_models_predictions_cast(spark, labelled, fit, target_type, convert):
    model, features, _, out = scored(spark, labelled, TEXT[fit], TEXT[fit], target_type)
    assert dict(out.dtypes)["predictions"] == target_type
    assert out.toPandas()["predictions"].tolist() == convert(model.predict(features)).tolist()


@pytest.mark.parametrize("kwargs, destination", [
    ({"target_label": "label"}, r"the type of the target column 'label' \(int\)"),
    ({"exclude_labels": ["label"]}, "the prediction column 'predictions', of type double"),
])
def test_text_predictions_that_cannot_be_numbers_say_so(spark, labelled, kwargs, destination):
    features, y = labelled
    model = LogisticRegression().fit(features, TEXT["negpos"](y))
    df = spark.createDataFrame(features.assign(label=y.astype("int32")), "a double, b double, label int")
    out, _ = predictions_from_sklearn(model, df, **kwargs)
    # raised in the Python worker: Spark hands it on wrapped, with our text in its message
    with pytest.raises(Exception, match=r"predictions_from_sklearn: the predictions of LogisticRegression\.predict "
                                        r"hold '(neg|pos)' \(str\), which cannot be put in " + destination):
        out.collect()


def test_a_target_type_that_cannot_hold_numbers_is_refused_up_front(spark, labelled):
    features, y = labelled
    model = LogisticRegression().fit(features, y.astype(int))
    day = pd.Timestamp("2024-01-01").date()
    df = spark.createDataFrame(features.assign(label=day), "a double, b double, label date")
    with pytest.raises(TypeError, match=r"predictions_from_sklearn: the model's predictions \(doubles\) cannot be "
                                        r"put in the type of the target column 'label' \(date\)"):
        predictions_from_sklearn(model, df, target_label="label")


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
