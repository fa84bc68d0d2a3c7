"""Performance and fairness metrics of vesk.spark.metrics."""

import datetime
import decimal
import inspect
import math

import numpy as np
import pandas as pd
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


def pandas_share(hits):
    return NAN if len(hits) == 0 else round(float(hits.mean()), 2)


# each metric as pandas computes it, where NaN equals nothing
PANDAS = {
    "spark_accuracy": lambda p, y, pos, neg: pandas_share(p == y),
    "spark_true_pos_rate": lambda p, y, pos, neg: pandas_share(p[y == pos] == y[y == pos]),
    "spark_true_neg_rate": lambda p, y, pos, neg: pandas_share(p[y == neg] == y[y == neg]),
    "spark_demographic_parity": lambda p, y, pos, neg: pandas_share(p == pos),
}
PANDAS["spark_equal_odds_tpr"] = PANDAS["spark_equal_opportunity"] = PANDAS["spark_true_pos_rate"]
PANDAS["spark_equal_odds_tnr"] = PANDAS["spark_true_neg_rate"]


@pytest.mark.parametrize("pos, neg", [(1, 0), (NAN, NAN)])  # a NaN outcome label selects no row
@pytest.mark.parametrize(
    "schema",
    ["pred double, label double", "pred float, label double", "pred double, label bigint", "pred int, label float"],
)
def test_nan_is_missing_as_null_is(spark, schema, pos, neg):
    rows = [(NAN, NAN), (1, 1), (0, 1), (NAN, 0), (0, 0), (1, NAN), (None, 1), (NAN, None), (0, NAN), (1, 0)]
    whole = ["int" in part for part in schema.split(", ")]
    # a whole-number column cannot hold NaN: there it is a null
    rows = [tuple(None if v is None or (w and v != v) else (int(v) if w else float(v)) for v, w in zip(row, whole))
            for row in rows]
    data = frame(spark, rows, schema)
    pdf = pd.DataFrame(rows, columns=["pred", "label"], dtype="float64")
    got = {name: call(name, data, pos=pos, neg=neg) for name in PANDAS}
    expected = {name: ref(pdf["pred"], pdf["label"], pos, neg) for name, ref in PANDAS.items()}
    assert {k: "nan" if math.isnan(v) else v for k, v in got.items()} == \
        {k: "nan" if math.isnan(v) else v for k, v in expected.items()}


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


def pandas_accuracy_diff(pdf, privileged, unprivileged):
    """What spark_metric_diff gives with the accuracy, from pandas: rows whose protected value is
    missing (null or NaN) are in neither group."""
    present = pdf[pdf["g"].notna()]

    def acc(values):
        rows = present[present["g"].isin(values)]
        return pandas_share(rows["pred"] == rows["label"])

    priv, unpriv = acc(privileged), acc(unprivileged)
    return NAN if unpriv == 0 else priv - unpriv


@pytest.fixture(scope="module")
def numbered_groups(spark):
    # group 1: 2 of 2 right; 2: 1 of 2; 3: 1 of 3; 4: 0 of 1
    rows = [(1, "yes", "yes"), (1, "no", "no"), (2, "yes", "yes"), (2, "yes", "no"),
            (3, "yes", "yes"), (3, "no", "yes"), (3, "no", "yes"), (4, "no", "yes")]
    return pd.DataFrame(rows, columns=["g", "pred", "label"]), frame(spark, rows, "g int, pred string, label string")


@pytest.mark.parametrize(
    "privileged, unprivileged, values",
    [
        ([1, 3], [2, 4], ([1, 3], [2, 4])),
        ({1, 3}, frozenset({2}), ([1, 3], [2])),
        ((1, 3), (2,), ([1, 3], [2])),
        (range(1, 4, 2), range(2, 3), ([1, 3], [2])),
        (np.array([1, 3]), np.array([2, 4], dtype=np.int32), ([1, 3], [2, 4])),
        (pd.Series([1, 3], index=[7, 9]), pd.Series([2]), ([1, 3], [2])),  # a Series' values, not its index
        ((v for v in (1, 3)), [np.int64(2)], ([1, 3], [2])),
        (np.int64(3), 2, ([3], [2])),  # single values
        (np.array(3), np.array([2]), ([3], [2])),  # a 0-d array is one value
        (1, [], ([1], [])),  # an empty collection is an empty group
    ],
)
def test_metric_diff_groups_as_any_collection(numbered_groups, privileged, unprivileged, values):
    pdf, data = numbered_groups
    got = diff(accuracy, data, privileged, unprivileged)
    expected = pandas_accuracy_diff(pdf, *values)
    assert got == pytest.approx(expected, nan_ok=True)


@pytest.mark.parametrize(
    "privileged, unprivileged, values",
    [
        (np.array(["a", "b"]), pd.Series(["c"]), (["a", "b"], ["c"])),
        (("a",), {"b"}, (["a"], ["b"])),
    ],
)
def test_metric_diff_text_groups_as_collections(groups, privileged, unprivileged, values):
    pdf = pd.DataFrame(groups.collect(), columns=groups.columns)
    got = diff(accuracy, groups, privileged, unprivileged)
    assert got == pytest.approx(pandas_accuracy_diff(pdf, *values), nan_ok=True)


@pytest.mark.parametrize("as_groups", [
    lambda ts: (np.array(ts[:2], dtype="datetime64[ns]"), pd.Series(ts[2:]).unique()),  # what pandas hands out
    lambda ts: (np.array(ts[0], dtype="datetime64[ns]"), np.datetime64(ts[2], "ns")),  # single values
])
def test_metric_diff_timestamp_groups_from_numpy(spark, as_groups):
    stamps = [datetime.datetime(2024, 3, 10, 1, 30), datetime.datetime(2024, 3, 11), datetime.datetime(2024, 3, 12)]
    rows = [(stamps[0], "yes", "yes"), (stamps[1], "yes", "yes"), (stamps[2], "no", "no"), (stamps[2], "no", "yes")]
    data = frame(spark, rows, "g timestamp, pred string, label string")
    pdf = pd.DataFrame(rows, columns=["g", "pred", "label"])
    privileged, unprivileged = as_groups(stamps)
    expected = pandas_accuracy_diff(pdf, list(pd.to_datetime(np.atleast_1d(privileged))),
                                    list(pd.to_datetime(np.atleast_1d(unprivileged))))
    assert expected == pytest.approx(0.5)
    assert diff(accuracy, data, privileged, unprivileged) == pytest.approx(expected)


@pytest.mark.parametrize("argument", ["privileged", "unprivileged"])
@pytest.mark.parametrize(
    "bad", [object(), {"a": 1}, [["a"]], ["a", ("b", "c")], [object()], len, pd.DataFrame({"g": ["a"]})]
)
def test_metric_diff_refuses_what_is_no_group(groups, argument, bad):
    given = {"privileged": "a", "unprivileged": "b", argument: bad}
    with pytest.raises(TypeError, match=f"spark_metric_diff: {argument} "):
        diff(accuracy, groups, given["privileged"], given["unprivileged"])


# two values of each protected column type, and the missing values the column can hold
PROTECTED = {
    "string": ("a", "b", [None]),
    "int": (1, 2, [None]),
    "double": (1.5, 2.5, [None, NAN]),
    "decimal(10,2)": (decimal.Decimal("1.10"), decimal.Decimal("2.20"), [None]),
    "boolean": (True, False, [None]),
    "date": (datetime.date(2024, 1, 1), datetime.date(2024, 1, 2), [None]),
    "timestamp": (datetime.datetime(2024, 3, 10, 1, 30), datetime.datetime(2024, 3, 11), [None]),
}


@pytest.mark.parametrize("ansi", [True, False])
@pytest.mark.parametrize("column_type", list(PROTECTED))
@pytest.mark.parametrize(
    "as_groups, kept",
    [
        # both groups from the column's two values v, w; kept: those each group selects
        (lambda v, w: ([v, None], w), ("v", "w")),
        (lambda v, w: (v, (w, NAN)), ("v", "w")),
        (lambda v, w: (np.array([np.float64("nan"), v], dtype=object), {w, pd.NA}), ("v", "w")),
        (lambda v, w: (pd.Series([v, None, v]).unique(), pd.Series([None, w]).unique()), ("v", "w")),  # as pandas gives
        (lambda v, w: ([None, NAN, pd.NaT], [w, decimal.Decimal("NaN")]), ("", "w")),  # only missing: no rows
        (lambda v, w: (NAN, w), ("", "w")),
        (lambda v, w: ([v, w], np.nan), ("vw", "")),
    ],
)
def test_metric_diff_missing_group_members_select_nothing(spark, spark_ansi_off, ansi, column_type, as_groups,
                                                          kept):
    v, w, missing = PROTECTED[column_type]
    values = [v, v, v, w, w] + missing * 2
    data = frame(spark if ansi else spark_ansi_off, list(zip(values, range(len(values)))), f"g {column_type}, id int")
    seen = []

    def selected(data, **kwargs):
        ids = sorted(row.id for row in data.collect())
        seen.append(ids)
        return {"selected": len(ids)}

    got = diff(selected, data, *as_groups(v, w))
    groups = [[{"v": v, "w": w}[k] for k in names] for names in kept]
    expected = [[i for i, g in enumerate(values) if g in group] for group in groups]  # None and NaN are in none
    assert seen == expected
    assert got == pytest.approx(len(expected[0]) - len(expected[1]) if expected[1] else NAN, nan_ok=True)
