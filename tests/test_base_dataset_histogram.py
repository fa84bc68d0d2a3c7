"""Histogram of one column of the base Spark dataset."""

import builtins
import datetime as dt
import inspect
from decimal import Decimal, localcontext

import numpy as np
import pytest
from pyspark.sql import DataFrame

from vesk.datasets import SimpleDataset
from vesk.spark.datasets.base_spark_dataset import BaseSparkDatasetMixin
from vesk.spark.utils import computeNumericHistogram


class Plain(BaseSparkDatasetMixin, SimpleDataset[DataFrame, DataFrame]):
    pass


def dataset(spark, values, ddl, *, testing=None):
    """A dataset of the one feature `v` (continuous) and a constant target."""
    df = spark.createDataFrame([(v, 0) for v in values], f"{ddl}, t int")
    extra = None if testing is None else spark.createDataFrame([(v, 0) for v in testing], f"{ddl}, t int")
    name = df.columns[0]
    return Plain(training_data=df, testing_data=extra, feature_names=[name],
                 categorical_features=[], continuous_features=[name], target_name="t")


def numpy_counts(values, edges):
    """numpy.histogram(values, bins=edges), decimals compared exactly (as objects)."""
    dtype = object if any(isinstance(x, Decimal) for x in [*values, *edges]) else float
    return np.histogram(np.array(values, dtype=dtype), bins=np.array(edges, dtype=dtype))[0].tolist()


def test_unknown_column_fails_before_any_job(spark_one_job, count_jobs):
    ds = dataset(spark_one_job, [1, 2], "v int")
    with count_jobs() as jobs, pytest.raises(
            ValueError, match="^No feature, protected feature or target w in dataset\\.$"):
        ds.histogram("w")
    assert jobs.jobs == 0


# --- non-numeric columns ---------------------------------------------------------------------

@pytest.mark.parametrize("values,ddl,expected", [
    (["x", "y", "y", None], "v string", (["y", "x"], [2, 1])),
    ([True, True, False, None], "v boolean", (["True", "False"], [2, 1])),
    ([dt.date(2024, 2, 1)] * 3 + [dt.date(2023, 1, 5)], "v date", (["2024-02-01", "2023-01-05"], [3, 1])),
    ([dt.datetime(2024, 2, 1, 12, 30)] * 2 + [None], "v timestamp", (["2024-02-01 12:30:00"], [2])),
    ([None, None], "v string", ([], [])),
])
def test_non_numeric_values_with_counts_most_frequent_first(spark, values, ddl, expected):
    result = dataset(spark, values, ddl).histogram("v", bins=3)
    assert isinstance(result, tuple)
    assert result == expected


@pytest.mark.parametrize("name", ["count", "COUNT"])
def test_a_column_named_count_is_counted(spark, name):
    result = dataset(spark, ["a", "b", "b"], f"{name} string").histogram(name)
    assert result == (["b", "a"], [2, 1])


# --- numeric columns, one bin per whole value ------------------------------------------------

@pytest.mark.parametrize("values,ddl,labels,counts", [
    ([1, 2, 2, 3, None], "v int", ["1", "2", "3"], [1, 2, 1]),
    ([0, 10, 10], "v bigint", ["0", "8"], [1, 2]),  # the centre 7.5 rounds to the even 8
    ([1.0, 2.0, 3.0, 3.0, float("nan")], "v double", ["1", "2", "3"], [1, 1, 2]),
    ([-3, -1, -1], "v smallint", ["-3", "-2"], [1, 2]),  # centre -1.5 rounds to -2
    ([5, 5, None], "v tinyint", ["5"], [2]),
    ([Decimal("4.00"), Decimal("6.00")], "v decimal(5,2)", ["4", "6"], [1, 1]),
    ([-0.0, 1e20], "v double", ["0", "75000000000000000000"], [1, 1]),
])
def test_whole_values_get_one_bin_each(spark, values, ddl, labels, counts):
    result = dataset(spark, values, ddl).histogram("v", bins=7)
    assert result == [labels, counts]


def test_one_hundred_whole_values_are_one_bin_each_but_not_one_more(spark):
    hundred = dataset(spark, list(range(100)) * 2, "v int").histogram("v", bins=4)
    assert hundred[0] == [str(i) for i in range(100)]
    assert hundred[1] == [2] * 100
    more = list(range(101))
    labels, counts = dataset(spark, more, "v int").histogram("v", bins=4)
    ref_counts, ref_edges = np.histogram(more, bins=4)
    assert counts == ref_counts.tolist()
    assert labels == ["0.0", "25.0", "50.0", "75.0", "100.0"]


# --- numeric columns, equal-width bins -------------------------------------------------------

@pytest.mark.parametrize("bins", [1, 6, 15])
def test_fractional_values_match_numpy(spark, spark_ansi_off, bins):
    rng = np.random.default_rng(bins)
    values = np.round(rng.normal(3, 2, 400), 3)
    session = spark if bins != 6 else spark_ansi_off
    ds = dataset(session, [float(v) for v in values[:300]] + [None], "v double",
                 testing=[float(v) for v in values[300:]])
    labels, counts = ds.histogram("v", bins)
    ref_counts, ref_edges = np.histogram(values, bins=bins)
    assert counts == ref_counts.tolist()
    assert len(labels) == bins + 1
    assert np.allclose([float(x) for x in labels], ref_edges, atol=0.005)


def test_default_bins_and_edge_labels(spark):
    values = [0.5, 1.0, 14 / 3 * 3, 8.0]
    labels, counts = dataset(spark, values, "v double").histogram("v")
    assert len(counts) == 15 and sum(counts) == 4
    step = (14.0 - 0.5) / 15
    assert labels == [str(round(0.5 + i * step, 2)) for i in range(16)]
    assert labels[0] == "0.5" and labels[-1] == "14.0"


@pytest.mark.parametrize("ddl", ["v double", "v decimal(3,1)", "v decimal(38,18)"])
def test_values_on_edges_count_in_the_bin_their_edges_give(spark, ddl):
    # one decimal, the grid's ends as bounds: 4.8 is edge 5 of [4.0, 6.4] in 15 bins, and
    # hundreds of these values lie on an edge
    rng = np.random.default_rng(3)
    grid = [4.0, 4.8, 6.4] + [float(x) for x in np.round(rng.uniform(3.6, 11.1, 3000), 1)]
    values = [Decimal(str(x)) for x in grid] if "decimal" in ddl else grid
    small = dataset(spark, values[:3], ddl)
    labels, counts = small.histogram("v", 15)
    assert labels[5] in ("4.8", "4.80") and counts[5] == 1
    ds = dataset(spark, values[3:2000], ddl, testing=values[2000:])
    for bins in (15, 30):
        labels, counts = ds.histogram("v", bins)
        lo, hi = min(values[3:]), max(values[3:])
        edges = [lo] + [lo + i * ((hi - lo) / bins) for i in range(1, bins)] + [hi]
        assert counts == numpy_counts(values[3:], edges), bins
        assert labels == [str(round(e, 2)) for e in edges]


@pytest.mark.parametrize("values,ddl,labels", [
    ([Decimal("1.25"), Decimal("2.50"), Decimal("4.00")], "v decimal(6,2)",
     ["1.25", "2.17", "3.08", "4.00"]),
    ([0.5, 1e17], "v double", ["0.5", "3.3333333333333332e+16", "6.6666666666666664e+16", "1e+17"]),
    ([1.0, 14 / 3 + 1], "v float", ["1.0", "2.56", "4.11", "5.67"]),
    # the last edge is the maximum, where min + 3 * step is 3.8729826265020344e+18
    ([-7e17, 0.5, 3.872982626502035e18], "v double",
     ["-7e+17", "8.243275421673449e+17", "2.34865508433469e+18", "3.872982626502035e+18"]),
    # two places beyond the 28 digits of the default decimal context
    ([Decimal(i) * 10 ** 24 for i in range(101)], "v decimal(27,0)",
     ["0.00", "33333333333333333333333333.33", "66666666666666666666666666.66", "100000000000000000000000000.00"]),
])
def test_edge_label_texts(spark, values, ddl, labels):
    result = dataset(spark, values, ddl).histogram("v", bins=3)
    assert result[0] == labels
    assert sum(result[1]) == len(values)


@pytest.mark.parametrize("values,ddl,bins", [
    ([Decimal(i) * 10 ** 24 for i in range(101)], "v decimal(27,0)", 2),
    ([Decimal(f"{k * 10 ** 35 + 37}E-2") for k in range(-60, 60, 7)], "v decimal(38,2)", 7),
    ([Decimal(10 ** 37 - k * 999) for k in range(150)] + [Decimal(-(10 ** 37))], "v decimal(38,0)", 15),
])
def test_wide_decimal_edges_are_labelled_with_two_places(spark, values, ddl, bins):
    ds = dataset(spark, values, ddl)
    labels, counts = ds.histogram("v", bins)
    edges, _ = computeNumericHistogram(ds._all_data.select("v").na.drop(), "v", bins)
    with localcontext(prec=100):
        assert labels == [str(round(e, 2)) for e in edges]
    assert counts == numpy_counts(values, edges)


# --- the whole-number test -------------------------------------------------------------------

QUALNAME = "BaseSparkDatasetMixin.histogram.<locals>.<genexpr>"


@pytest.fixture
def whole_number_tests(monkeypatch):
    """The whole-number tests that `all` reads while the fixture is active."""
    seen = []
    real_all = builtins.all

    def spy(iterable):
        if getattr(iterable, "__qualname__", None) == QUALNAME:
            seen.append(iterable)
        return real_all(iterable)

    monkeypatch.setattr(builtins, "all", spy)
    return seen


@pytest.mark.parametrize("values,ddl", [
    ([1.0, 2.0, -0.0], "v double"),
    ([1, 2, 3], "v int"),
    ([Decimal("4.00"), Decimal("-1.00")], "v decimal(4,2)"),
])
def test_whole_number_test_is_a_generator_read_by_all(spark, whole_number_tests, values, ddl):
    labels, _ = dataset(spark, values, ddl).histogram("v", bins=4)
    assert len(whole_number_tests) == 1 and inspect.isgenerator(whole_number_tests[0])
    assert len(labels) == len(set(values))  # one bin per value


def test_more_than_one_hundred_values_skip_the_whole_number_test(spark, whole_number_tests):
    labels, counts = dataset(spark, [float(i) for i in range(150)], "v double").histogram("v", bins=3)
    assert whole_number_tests == []
    assert labels == ["0.0", "49.67", "99.33", "149.0"] and counts == [50, 50, 50]


# --- columns without finite values -----------------------------------------------------------

@pytest.mark.parametrize("values", [
    [1.0, float("inf")],
    [float("-inf"), 2.0, 3.0],
    [float(i) for i in range(120)] + [float("inf")],
])
def test_infinite_value_is_refused_naming_the_column(spark, values):
    df = spark.createDataFrame([(v, 0) for v in values], "`odd col` double, t int")
    ds = Plain(training_data=df, feature_names=["odd col"], categorical_features=[],
               continuous_features=["odd col"], target_name="t")
    with pytest.raises(ValueError, match="odd col"):
        ds.histogram("odd col")


@pytest.mark.parametrize("values,ddl", [
    ([None, None], "v int"),
    ([float("nan"), None], "v double"),
    ([], "v decimal(4,1)"),
])
def test_numeric_column_without_values_gives_two_empty_lists(spark, values, ddl):
    assert dataset(spark, values, ddl).histogram("v") == [[], []]


# --- one bin per whole value, from the per-value counts ----------------------------------------

def named_dataset(spark, name, values, ddl_type):
    quoted = "`" + name.replace("`", "``") + "`"
    df = spark.createDataFrame([(v, 0) for v in values], f"{quoted} {ddl_type}, t int")
    return Plain(training_data=df, feature_names=[name], categorical_features=[],
                 continuous_features=[name], target_name="t")


@pytest.mark.parametrize("values,ddl_type", [
    ([7, -3, 12, 12, 0, 5, 5, 5, None], "int"),
    # 29 lies on edge 7 in exact arithmetic, just below it in the edge's double, 29.000000000000004
    ([0, 1, 2, 7, 9, 11, 26, 29, 36, 40, 42, 46, 47, 58], "smallint"),
    ([2 ** 40 + k * 997 for k in range(37)], "bigint"),
    ([-(2 ** 62), 2 ** 62, 0, 3], "bigint"),
    ([2 ** 53, 2 ** 53 + 1, 2 ** 53 + 1], "bigint"),  # bounds that meet as doubles
    ([float(k * k) for k in range(-20, 30)] + [float("nan")], "double"),
    ([1e20, -1e21, 3.0, 1e20], "double"),
    ([1234567890123457.0, 1234567890123455.0, 0.0], "double"),  # bound texts beyond 53 bits
    ([2.0 ** 24, -5.0, 7.0], "float"),
    ([Decimal(k * 3) for k in range(-30, 70)], "decimal(6,2)"),
    ([Decimal("12345678901234567890"), Decimal("1"), Decimal("7")], "decimal(38,0)"),
    # centres between edges near 10^30, finer than the default context's 28 digits
    ([Decimal(10 ** 30 + k * 12345) for k in range(100)], "decimal(38,0)"),
    ([Decimal(-(10 ** 37) + k * k * 1009) for k in range(57)], "decimal(38,0)"),
])
def test_whole_values_give_what_the_numeric_histogram_gives(spark, values, ddl_type):
    ds = dataset(spark, values, f"v {ddl_type}")
    labels, counts = ds.histogram("v", bins=4)
    present = [v for v in values if v is not None and v == v]
    n = len(set(present))
    edges, expected = computeNumericHistogram(ds._all_data.select("v").na.drop(), "v", n)
    assert counts == expected == numpy_counts(present, edges)
    with localcontext(prec=100):  # wide enough for the centres of decimal(38, s) edges
        assert labels == [str(round(edges[0]))] + [
            str(round(edges[i] + (edges[i + 1] - edges[i]) / 2)) for i in range(1, n)]
    assert sum(counts) == len(present)


def test_few_whole_values_cost_no_more_jobs_than_one_grouped_count(spark_one_job, count_jobs):
    ds = dataset(spark_one_job, [k % 20 for k in range(2000)], "v int")
    plain = ds._all_data.select("v").na.drop()
    plain.groupBy("v").count().collect()  # the union is read once outside the counts
    with count_jobs() as grouped:
        plain.groupBy("v").count().limit(101).collect()
    with count_jobs() as ours:
        labels, counts = ds.histogram("v")
    assert counts == [100] * 20 and labels == [str(k) for k in range(20)]
    assert ours.jobs <= grouped.jobs


# --- column names that SQL text must quote ----------------------------------------------------

@pytest.mark.parametrize("name", ["rate.x", "we`ird.x", "a b"])
@pytest.mark.parametrize("values,ddl_type,expected", [
    ([1, 2, 2, 3, None], "int", [["1", "2", "3"], [1, 2, 1]]),
    ([0.5, 1.5, 2.5, float("nan")], "double", [["0.5", "1.5", "2.5"], [1, 2]]),
    (["x", "y", "y", None], "string", (["y", "x"], [2, 1])),
], ids=["whole values", "bins", "text"])
def test_awkward_column_names_take_every_path(spark, name, values, ddl_type, expected):
    assert named_dataset(spark, name, values, ddl_type).histogram(name, bins=2) == expected
