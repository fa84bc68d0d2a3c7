"""Year-month intervals handed back to Python by every dataset member that returns values of a
column: PySpark cannot convert such an interval, so each comes back as its whole months, in
arrays, structs and maps too, as the data profile gives its bounds. The KS test and the
categorical histogram handler compare them as months, with months only. The expected values are the
months worked out here from the years and months put in, with pandas and NumPy as the oracle."""

import math
import re
from collections import Counter
from decimal import ROUND_HALF_UP, Decimal
from itertools import zip_longest

import numpy as np
import pandas as pd
import pytest
import scipy.stats
from pyspark.errors import AnalysisException
from pyspark.sql import Row

import vesk.spark.calculation_handlers as ch
from vesk.dataprofile import FeatureType
from vesk.datasets import DatasetSegment
from vesk.spark.datasets.builders import SimpleSparkDatasetBuilder

# (years, months) of each row; None is a null interval.
YEARS_MONTHS = [(1, 2), (0, -3), None, (0, 0), (1, 2), (2, 1), (0, -3), (0, 7), (-1, -5)]
MONTHS = [None if ym is None else 12 * ym[0] + ym[1] for ym in YEARS_MONTHS]
YEARS = [None if ym is None else ym[0] for ym in YEARS_MONTHS]

# The columns, as SQL over the row's years a, months b and number k, and their months in Python.
COLUMNS = {
    "ym": ("make_ym_interval(a, b)", MONTHS),
    "yy": ("CAST(make_ym_interval(a, 0) AS INTERVAL YEAR)", [None if y is None else 12 * y for y in YEARS]),
    "mo": ("CAST(make_ym_interval(a, b) AS INTERVAL MONTH)", MONTHS),
    "ya": ("IF(a IS NULL, NULL, array(make_ym_interval(a, b), make_ym_interval(1, k)))",
           [None if m is None else [m, 12 + k] for k, m in enumerate(MONTHS)]),
    "ys": ("IF(a IS NULL, NULL, named_struct('m', make_ym_interval(a, b), 'p', k % 2))",
           [None if m is None else (m, k % 2) for k, m in enumerate(MONTHS)]),
    "mp": ("map('m', make_ym_interval(a, b))", [{"m": m} for m in MONTHS]),
    # a bound of a year, for the ordering check
    "lim": ("make_ym_interval(1, 0)", [12] * len(MONTHS)),
}
FEATURES = ["k", *COLUMNS]


@pytest.fixture(scope="module")
def ds(spark):
    rows = [(k, *(ym or (None, None))) for k, ym in enumerate(YEARS_MONTHS)]
    frame = spark.createDataFrame(rows, "k int, a int, b int").selectExpr(
        "k", *(f"{sql} AS {name}" for name, (sql, _) in COLUMNS.items()), "k % 2 AS y")
    return SimpleSparkDatasetBuilder.dataset(frame, label="y", id_col=["k"], cont_col=list(COLUMNS),
                                             train_valid_test_splits=(1.0, 0.0, 0.0), register_creation=False)


def months(name, mask=lambda k: True):
    return pd.Series([m for k, m in enumerate(COLUMNS[name][1]) if mask(k)], dtype=object, name=name)


def present(name, mask=lambda k: True):
    return [m for m in months(name, mask) if m is not None]


def spark_mean(values):
    # Spark's mean of intervals is an interval: the exact mean rounded to a month, halves away from 0
    return int((Decimal(sum(values)) / len(values)).quantize(Decimal(1), rounding=ROUND_HALF_UP))


def inverted_cdf(values, q):
    return np.quantile(values, q, method="inverted_cdf").tolist()


def rows_of(frame):
    """A pandas frame's rows as plain Python: None for a missing value, whole numbers as int (pandas
    holds whole numbers with nulls as floats, in maps too), arrays as lists, structs as tuples
    (toPandas gives a struct as a Row or, through Arrow, as a dict)."""
    def plain(v, struct=False):
        if v is None or (isinstance(v, float) and math.isnan(v)):
            return None
        if isinstance(v, float):
            return int(v)
        if isinstance(v, np.ndarray):
            return [plain(x) for x in v.tolist()]
        if isinstance(v, dict):
            return tuple(plain(x) for x in v.values()) if struct else {k: plain(x) for k, x in v.items()}
        return tuple(plain(x) for x in v) if isinstance(v, tuple) else v
    return [{key: plain(v, key == "ys") for key, v in row.items()}
            for row in frame.astype(object).to_dict("records")]


def value(name, k):
    if name == "k":
        return k
    if name == "y":
        return k % 2
    return COLUMNS[name][1][k]


def records(keep, columns):
    """The rows k that `keep` keeps, as {column: value}, from what was put in; a column may be given
    as (name, function of k)."""
    out = []
    for k in range(len(MONTHS)):
        if keep(k):
            out.append({c[0] if isinstance(c, tuple) else c: c[1](k) if isinstance(c, tuple) else value(c, k)
                        for c in columns})
    return out


def checked(result):
    return rows_of(pd.DataFrame([row for _, row in result]))


def later(k):
    return k >= 3


def histogram_of(values):
    # a struct comes back as a Row, written as the platform writes it
    text = [str(Row(m=v[0], p=v[1]) if isinstance(v, tuple) else v) for v in values if v is not None]
    return dict(pd.Series(text).value_counts())


def by_k(rows):
    # rows come in no particular order
    return sorted(rows, key=lambda r: r["k"])


def in_groups(rows):
    """The subset values in row order, and the rows: those of one group come in no particular order."""
    return [r["mo"] for r in rows], sorted(rows, key=lambda r: (r["mo"], r["k"]))


CASES = [
    # statistics, each against its Python oracle over the months
    *[pytest.param(lambda ds, c=c: ds.feature_min(c), lambda c=c: min(present(c)), id=f"feature_min-{c}")
      for c in ("ym", "yy", "mo", "ya", "ys")],
    *[pytest.param(lambda ds, c=c: ds.feature_max(c), lambda c=c: max(present(c)), id=f"feature_max-{c}")
      for c in ("ym", "yy", "mo", "ya", "ys")],
    pytest.param(lambda ds: ds.feature_min("ym", DatasetSegment.TRAINING, "k >= 3"),
                 lambda: min(present("ym", later)), id="feature_min-masked"),
    pytest.param(lambda ds: ds.feature_max("ym", mask="k >= 3"), lambda: max(present("ym", later)),
                 id="feature_max-masked"),
    *[pytest.param(lambda ds, c=c: ds.get_feature_categories(c),
                   lambda c=c: (None, *sorted(v for i, v in enumerate(present(c)) if v not in present(c)[:i])),
                   id=f"get_feature_categories-{c}") for c in ("ym", "yy", "ya", "ys")],
    pytest.param(lambda ds: ds.all_identical("ym"), lambda: False, id="all_identical-many"),
    pytest.param(lambda ds: ds.all_identical("lim"), lambda: True, id="all_identical-one"),
    pytest.param(lambda ds: ds.all_identical("ys", mask="k = 0"), lambda: True, id="all_identical-struct"),
    *[pytest.param(lambda ds, c=c: ds.median(c), lambda c=c: inverted_cdf(present(c), 0.5), id=f"median-{c}")
      for c in ("ym", "yy", "mo")],
    *[pytest.param(lambda ds, c=c: ds.quantiles(c, [0.75, 0.1, 1.0]),
                   lambda c=c: inverted_cdf(present(c), [0.75, 0.1, 1.0]), id=f"quantiles-{c}")
      for c in ("ym", "yy", "mo")],
    *[pytest.param(lambda ds, c=c: ds.mean(c), lambda c=c: spark_mean(present(c)), id=f"mean-{c}")
      for c in ("ym", "yy", "mo")],
    *[pytest.param(lambda ds, ks=ks: ds.mean("ym", mask=f"k IN {ks}"),
                   lambda ks=ks: spark_mean([MONTHS[k] for k in ks]), id=f"mean-half-{ks}")
      for ks in ((0, 1), (1, 3))],
    # no value: what a number column gives
    pytest.param(lambda ds: (ds.feature_min("ym", mask="k < 0"), ds.get_feature_categories("ym", mask="k < 0")),
                 lambda: (None, ()), id="no-value"),
    pytest.param(lambda ds: [math.isnan(v) for v in [ds.mean("ym", mask="k = 2"),
                                                     *ds.quantiles("ym", [0.5], mask="k = 2")]],
                 lambda: [True, True], id="only-null"),
    # the dataset histogram: the text of each distinct value's months, with its count
    *[pytest.param(lambda ds, c=c: dict(zip(*ds.histogram(c))), lambda c=c: histogram_of(months(c)),
                   id=f"histogram-{c}") for c in ("ym", "yy", "ya", "ys")],
    # the profile of a column in a frame of the caller's
    *[pytest.param(lambda ds, c=c: vars(ds.get_feature_profile(c, ds.feature(c, "k >= 3"),
                                                               FeatureType.Continuous)),
                   lambda c=c: dict(feature=c, condition=None, type=FeatureType.Continuous,
                                    minimum=min(present(c, later)), maximum=max(present(c, later)),
                                    distinct_values=len(MONTHS), missing_values=0, missing_values_percentage=0.0),
                   id=f"get_feature_profile-{c}") for c in ("ym", "ya", "ys")],
    # rows through pandas
    pytest.param(lambda ds: by_k(rows_of(ds.to_dataframe())), lambda: records(lambda k: True, [*FEATURES, "y"]),
                 id="to_dataframe"),
    pytest.param(lambda ds: by_k(checked(ds.check_column_ordering_violations("lim", "ym", ("k",)))),
                 lambda: records(lambda k: (MONTHS[k] or 0) > 12,
                                 [("order_violation_id", lambda k: f"k={k}"), "ym", "lim", "k"]),
                 id="check_column_ordering_violations"),
    pytest.param(lambda ds: in_groups(checked(ds.check_duplicate_row_violations(("mo",)))),
                 lambda: in_groups(sorted(records(lambda k: MONTHS[k] is not None and MONTHS.count(MONTHS[k]) > 1,
                                                  [*FEATURES, ("duplicate_record_id", lambda k: f"k={k}")]),
                                          key=lambda r: r["mo"])),
                 id="check_duplicate_row_violations"),
    # primary ids are not checked to be ids: a year-month column names the rows by its months
    pytest.param(lambda ds: checked(ds.check_missing_ids("ym", ["lim", "k"])),
                 lambda: records(lambda k: MONTHS[k] is None,
                                 [*FEATURES, ("missing_record_id", lambda k: f"lim=12|k={k}")]),
                 id="check_missing_ids"),
]


@pytest.mark.parametrize("call, oracle", CASES)
def test_members_hand_back_year_month_intervals_as_months(ds, call, oracle):
    assert call(ds) == oracle()


def test_statistics_spark_refuses_stay_spark_errors(ds):
    # Spark has no mean of arrays; its error, not ours
    with pytest.raises(AnalysisException):
        ds.mean("ya")


# Nested intervals of whole numbers k of months; the statistic is that of the numbers.
NESTED = {
    "top": "make_ym_interval(0, k)",
    "array": "array(cast(make_ym_interval(0, k) as interval month))",
    "struct": "named_struct('m', make_ym_interval(0, k), 'n', 1)",
}


@pytest.mark.parametrize("shape", list(NESTED))
def test_ks_on_nested_year_month_intervals(spark, shape):
    k1 = [k % 11 for k in range(40)]
    k2 = [k % 13 - 3 for k in range(30)]

    def df(ks):
        rows = [(k,) for k in ks] + [(None,)]
        return spark.createDataFrame(rows, "k int").selectExpr(f"IF(k IS NULL, NULL, {NESTED[shape]}) AS x")

    stat, p = ch.spark_ks_2samp(df(k1), df(k2))
    assert stat == pytest.approx(scipy.stats.ks_2samp(k1, k2, method="asymp").statistic, abs=1e-15)
    assert 0.0 <= p <= 1.0


@pytest.mark.parametrize("expression1, expression2", [
    ("array(make_ym_interval(0, k))", "array(k)"),
    ("named_struct('m', k)", "named_struct('m', make_ym_interval(0, k))"),
    ("array(make_ym_interval(0, k))", "array(make_dt_interval(k))"),
])
def test_ks_refuses_nested_year_months_against_other_values(spark, expression1, expression2):
    base = spark.range(5).selectExpr("cast(id as int) as k")
    with pytest.raises(TypeError, match="an interval compares only with intervals of its kind"):
        ch.spark_ks_2samp(base.selectExpr(f"{expression1} as x"), base.selectExpr(f"{expression2} as x"))


# The categorical histogram handler: the expected frame's rows are YEARS_MONTHS, the new frame's
# these; each side's column is SQL over the row's years a and months b, with its key in Python.
NEW_YEARS_MONTHS = [(0, 14), (1, 0), (0, 7), None, (0, 7), (2, 1), (-1, 0)]
YM = ("make_ym_interval(a, b)", lambda a, b: 12 * a + b)
IN_YEARS = ("CAST(make_ym_interval(a, 0) AS INTERVAL YEAR)", lambda a, b: 12 * a)
IN_MONTHS = ("CAST(make_ym_interval(a, b) AS INTERVAL MONTH)", lambda a, b: 12 * a + b)
# 14 months of (1, 2) and of (0, 14) are two categories here
IN_STRUCT = ("IF(a IS NULL, NULL, named_struct('m', make_ym_interval(a, b), 'y', a))", lambda a, b: (12 * a + b, a))
NULLS = ("NULL", None)


def ym_frame(spark, pairs, sql):
    rows = [ym or (None, None) for ym in pairs]
    return spark.createDataFrame(rows, "a int, b int").selectExpr(f"{sql} AS x")


def category_counts(pairs, key):
    return Counter(key(*ym) for ym in pairs if ym is not None) if key else Counter()


def shares(counts, keys):
    total = sum(counts.values())
    return [counts[k] / total for k in keys] if total else []


def aligned(e, n):
    # the key order is Spark's, but each position is one category in both lists; an empty list
    # pairs with -1.0
    return sorted(zip_longest(e, n, fillvalue=-1.0))


@pytest.mark.parametrize("expected, new", [
    pytest.param(YM, YM, id="year-month"),
    pytest.param(IN_YEARS, IN_MONTHS, id="years-against-months"),
    pytest.param(IN_STRUCT, IN_STRUCT, id="struct"),
    pytest.param(YM, NULLS, id="against-nulls"),
])
def test_categorical_histogram_counts_year_months_as_months(spark, expected, new):
    e, n = ch.spark_histogram_handler(ym_frame(spark, YEARS_MONTHS, expected[0]),
                                      ym_frame(spark, NEW_YEARS_MONTHS, new[0]), is_categorical=True)
    counts1, counts2 = category_counts(YEARS_MONTHS, expected[1]), category_counts(NEW_YEARS_MONTHS, new[1])
    keys = list(counts1 + counts2)
    assert aligned(e, n) == aligned(shares(counts1, keys), shares(counts2, keys))


@pytest.mark.parametrize("expression1, expression2, types", [
    pytest.param("make_ym_interval(a, b)", "a", "interval year to month in expected_dist and int in new_dist",
                 id="int"),
    pytest.param("a * 12 + b", "CAST(make_ym_interval(a, b) AS INTERVAL MONTH)",
                 "int in expected_dist and interval month in new_dist", id="int-first"),
    pytest.param("make_ym_interval(a, b)", "make_dt_interval(a)",
                 "interval year to month in expected_dist and interval day to second in new_dist", id="day-time"),
    pytest.param("named_struct('m', make_ym_interval(a, b))", "named_struct('m', a)",
                 "struct<m:interval year to month> in expected_dist and struct<m:int> in new_dist", id="struct"),
])
def test_categorical_histogram_refuses_year_months_against_other_values(spark, count_jobs, expression1,
                                                                        expression2, types):
    expected, new = ym_frame(spark, YEARS_MONTHS, expression1), ym_frame(spark, NEW_YEARS_MONTHS, expression2)
    with count_jobs() as counter, pytest.raises(TypeError, match=f"column 'x' has type {re.escape(types)};"):
        ch.spark_histogram_handler(expected, new, is_categorical=True)
    assert counter.jobs == 0
