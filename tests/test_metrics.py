"""Performance and fairness metrics of vesk.spark.metrics."""

import inspect
import math

import numpy as np
import pytest
from pyspark.errors import AnalysisException
from pyspark.sql import DataFrame
from sklearn.metrics import accuracy_score, recall_score

import vesk.spark
from vesk import calculation_handlers as registry
from vesk.spark import metrics

NAN = float("nan")
COMPUTING = ["spark_accuracy", "spark_true_pos_rate", "spark_true_neg_rate", "spark_demographic_parity"]


def frame(session, rows, schema="pred string, label string"):
    return session.createDataFrame(rows, schema)


def call(name, data, pred="pred", label="label", pos="yes", neg="no", **extra):
    """Each metric with the keywords vesk passes it."""
    kwargs = {
        "spark_accuracy": dict(pred=pred, label=label),
        "spark_true_pos_rate": dict(pred=pred, label=label, positive_outcome_label=pos),
        "spark_true_neg_rate": dict(pred=pred, label=label, negative_outcome_label=neg),
        "spark_demographic_parity": dict(pred=pred, positive_outcome_label=pos),
        "spark_equal_odds_tpr": dict(pred=pred, label=label, positive_outcome_label=pos),
        "spark_equal_opportunity": dict(pred=pred, label=label, positive_outcome_label=pos),
        "spark_equal_odds_tnr": dict(pred=pred, label=label, negative_outcome_label=neg),
    }[name]
    return getattr(metrics, name)(data=data, **kwargs, **extra)


# --- module --------------------------------------------------------------------------------


def test_module_namespace_and_registrations():
    assert metrics.__doc__ == "\nMetric calculations for spark dataframes\n\n"
    names = {k for k in vars(metrics) if not k.startswith("__")}
    defined = ["spark_accuracy", "spark_true_pos_rate", "spark_true_neg_rate", "spark_demographic_parity",
               "spark_equal_odds_tpr", "spark_equal_odds_tnr", "spark_equal_opportunity",
               "spark_individual_fairness", "spark_metric_diff"]
    imported = {"math", "Any", "Callable", "proxy_calculation_for_type", "SparkDataframe", "col", "lit", "avg",
                "spark_when"}
    assert names == imported | set(defined)

    regs = [r for r in registry.registrations if r[0] not in ("predictions", "ks_2samp")]
    assert [r[0] for r in regs] == [name[len("spark_"):] for name in defined]
    for reg, name in zip(regs, defined):
        assert reg[1] is DataFrame
        assert reg[3] is getattr(metrics, name)  # the bound name is what the decorator returned
        if name != "spark_individual_fairness":
            assert getattr(vesk.spark, name) is reg[3]
    assert not hasattr(vesk.spark, "spark_individual_fairness")


DF = "pyspark.sql.dataframe.DataFrame"


@pytest.mark.parametrize(
    "name, signature",
    [
        ("spark_accuracy", f"(pred: str, label: str, data: {DF}, **kwargs)"),
        ("spark_true_pos_rate", f"(pred: str, label: str, positive_outcome_label: str, data: {DF}, **kwargs)"),
        ("spark_true_neg_rate", f"(pred: str, label: str, negative_outcome_label: str, data: {DF}, **kwargs)"),
        ("spark_demographic_parity", f"(pred: str, positive_outcome_label: Any, data: {DF}, **kwargs)"),
        ("spark_equal_odds_tpr", f"(pred: str, label: str, positive_outcome_label: Any, data: {DF}, **kwargs)"),
        ("spark_equal_odds_tnr", f"(pred: str, label: str, negative_outcome_label: Any, data: {DF}, **kwargs)"),
        ("spark_equal_opportunity",
         f"(pred: str, label: str, positive_outcome_label: Any, data: {DF}, **kwargs) -> dict"),
        ("spark_individual_fairness", "(data, pred, *args, **kwargs)"),
        ("spark_metric_diff",
         f"(metric: Callable, pred: str, label: str, protected: str, data: {DF}, privileged: str, "
         "unprivileged: str, positive_outcome_label: str, negative_outcome_label: str, *args, **kwargs) -> float"),
    ],
)
def test_signatures(name, signature):
    assert str(inspect.signature(getattr(metrics, name))) == signature


# --- rate metrics --------------------------------------------------------------------------


@pytest.fixture(scope="module")
def predictions(spark):
    rng = np.random.default_rng(17)
    label = rng.choice(["yes", "no"], size=301, p=[0.4, 0.6])
    flip = np.where(label == "yes", "no", "yes")
    pred = np.where(rng.random(301) < 0.72, label, flip)
    return label, pred, frame(spark, list(zip(pred.tolist(), label.tolist())))


@pytest.mark.parametrize(
    "name, reference",
    [
        ("spark_accuracy", lambda y, p: accuracy_score(y, p)),
        ("spark_true_pos_rate", lambda y, p: recall_score(y, p, pos_label="yes")),
        ("spark_true_neg_rate", lambda y, p: recall_score(y, p, pos_label="no")),
        ("spark_demographic_parity", lambda y, p: np.mean(p == "yes")),
        ("spark_equal_odds_tpr", lambda y, p: recall_score(y, p, pos_label="yes")),
        ("spark_equal_opportunity", lambda y, p: recall_score(y, p, pos_label="yes")),
        ("spark_equal_odds_tnr", lambda y, p: recall_score(y, p, pos_label="no")),
    ],
)
def test_metrics_agree_with_sklearn(predictions, name, reference):
    label, pred, data = predictions
    value = call(name, data, protected="group")  # extra keywords change nothing
    assert type(value) is float
    assert value == round(float(reference(label, pred)), 2)


@pytest.mark.parametrize("matches, rows, share", [(2, 3, 0.67), (1, 8, 0.12), (5, 8, 0.62), (3, 8, 0.38)])
def test_shares_round_to_two_places(spark, matches, rows, share):
    data = frame(spark, [(1, 1)] * matches + [(0, 1)] * (rows - matches), "pred int, label int")
    assert metrics.spark_accuracy("pred", "label", data) == share
    # all four parameters by position
    assert metrics.spark_true_pos_rate("pred", "label", 1, data) == share
    assert metrics.spark_demographic_parity("pred", 1, data) == share


@pytest.mark.parametrize(
    "rows, expected",
    [
        # a null prediction is a miss, a null label leaves the rates' rows but stays in accuracy's
        ([("yes", "yes"), (None, "yes"), ("no", None), ("yes", "no")],
         {"spark_accuracy": 0.25, "spark_true_pos_rate": 0.5, "spark_true_neg_rate": 0.0,
          "spark_demographic_parity": 0.5}),
        ([("yes", "no"), ("no", "no")],  # no positive row: only the true positive rate has nothing to measure
         {"spark_accuracy": 0.5, "spark_true_pos_rate": NAN, "spark_true_neg_rate": 0.5,
          "spark_demographic_parity": 0.5}),
        ([], {name: NAN for name in COMPUTING}),
    ],
)
def test_missing_values_and_empty_rows(spark, rows, expected):
    data = frame(spark, rows)
    got = {name: call(name, data) for name in COMPUTING}
    assert got.keys() == expected.keys()
    for name, value in expected.items():
        assert got[name] == value or (math.isnan(value) and math.isnan(got[name])), name


def test_dotted_column_names(spark):
    data = frame(spark, [("yes", "yes"), ("no", "yes"), ("no", "no")], "`p.x` string, `l.y` string")
    assert call("spark_accuracy", data, pred="p.x", label="l.y") == 0.67
    assert call("spark_true_pos_rate", data, pred="p.x", label="l.y") == 0.5


def test_unknown_column_passes_spark_error(spark):
    with pytest.raises(AnalysisException):
        call("spark_accuracy", frame(spark, [("yes", "yes")]), label="nope")


@pytest.mark.parametrize("name", COMPUTING + ["spark_equal_odds_tpr", "spark_equal_odds_tnr"])
def test_each_metric_runs_one_job(spark_one_job, count_jobs, name):
    data = spark_one_job.range(3000).selectExpr(
        "if(id % 3 = 0, 'yes', 'no') as pred", "if(id % 2 = 0, 'yes', 'no') as label")
    with count_jobs() as jobs:
        value = call(name, data)
    assert jobs.jobs == 1
    assert 0.0 <= value <= 1.0


@pytest.mark.parametrize(
    "name, rate, outcome",
    [
        ("spark_equal_odds_tpr", "spark_true_pos_rate", "positive_outcome_label"),
        ("spark_equal_opportunity", "spark_true_pos_rate", "positive_outcome_label"),
        ("spark_equal_odds_tnr", "spark_true_neg_rate", "negative_outcome_label"),
    ],
)
def test_delegating_metrics_call_the_current_rate(predictions, monkeypatch, name, rate, outcome):
    _, _, data = predictions
    real = getattr(metrics, rate)
    seen = []

    def spy(**kwargs):
        seen.append(kwargs)
        return real(**kwargs)

    monkeypatch.setattr(metrics, rate, spy)
    value = call(name, data, ignored="x")
    assert value == real(pred="pred", label="label", data=data, **{outcome: seen[0][outcome]})
    # the four keywords only: extra ones are not passed on
    assert seen == [{"pred": "pred", "label": "label", outcome: "yes" if "pos" in outcome else "no", "data": data}]


# --- individual fairness and metric difference ---------------------------------------------


@pytest.mark.parametrize("data, pred", [(None, None), ("not a frame", 3)])
def test_individual_fairness_is_refused(data, pred):
    with pytest.raises(NotImplementedError, match=r"^Individual fairness not implemented for spark datasets\.$"):
        metrics.spark_individual_fairness(data, pred, 1, extra=2)


@pytest.fixture(scope="module")
def groups(spark):
    # group a: 3 of 4 right; b: 1 of 2; c: none right; d: no rows of its own
    rows = [("a", "yes", "yes"), ("a", "no", "no"), ("a", "yes", "yes"), ("a", "no", "yes"),
            ("b", "yes", "yes"), ("b", "yes", "no"), ("c", "no", "yes"), ("c", "yes", "no")]
    return frame(spark, rows, "g string, pred string, label string")


def accuracy(data, pred, label, positive_outcome_label, negative_outcome_label):
    return {"accuracy": metrics.spark_accuracy(pred=pred, label=label, data=data)}


def diff(metric, data, privileged, unprivileged, *args, **kwargs):
    return metrics.spark_metric_diff(metric, "pred", "label", "g", data, privileged, unprivileged, "yes", "no",
                                     *args, **kwargs)


@pytest.mark.parametrize(
    "privileged, unprivileged, expected",
    [
        ("a", "b", 0.75 - 0.5),  # a plain difference, not a ratio
        (["a", "b"], "b", round(4 / 6, 2) - 0.5),  # a list selects several values
        ("b", "a", 0.5 - 0.75),
        ("a", "a", 0.0),  # a value in both groups puts its rows in both
        ("a", "c", NAN),  # unprivileged value 0
        ("c", "c", NAN),
        ("a", "d", NAN),  # empty group: the metric's NaN
    ],
)
def test_metric_diff(groups, privileged, unprivileged, expected):
    got = diff(accuracy, groups, privileged, unprivileged, "extra", protected_value=1)
    assert got == expected or (math.isnan(expected) and math.isnan(got))


def test_metric_diff_measures_privileged_first(groups):
    seen = []

    def share_yes(data, **kwargs):
        seen.append(sorted(r.g for r in data.select("g").distinct().collect()))
        return {"share_yes": metrics.spark_demographic_parity(kwargs["pred"], kwargs["positive_outcome_label"], data)}

    assert diff(share_yes, groups, "b", ["a", "c"]) == 1.0 - 0.5
    assert seen == [["b"], ["a", "c"]]


def test_metric_diff_refusals(groups):
    def counterfactual(**kwargs):
        raise AssertionError("must not be called")

    counterfactual.__name__ = "individual_fairness_cf"
    assert math.isnan(diff(counterfactual, groups, "a", "b"))

    def renamed(**kwargs):
        return {"something_else": 1.0}

    with pytest.raises(KeyError):
        diff(renamed, groups, "a", "b")
    with pytest.raises(AnalysisException):
        metrics.spark_metric_diff(accuracy, "pred", "label", "nope", groups, "a", "b", "yes", "no")

