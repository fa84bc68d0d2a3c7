"""Numeric histograms counted in Spark SQL."""

import math
from decimal import Decimal
from fractions import Fraction

import numpy as np
import pytest

from vesk.spark.utils import computeNumericHistogram, computeNumericHistogram2


def one_column(spark, values, ddl="v double"):
    return spark.createDataFrame([(v,) for v in values], ddl)


def test_integer_column_edges_and_top_value(spark):
    df = one_column(spark, [0, 1, 3, 5, 5, 8, 10, 10, None], "v int")
    edges, counts = computeNumericHistogram(df, "v", 4)
    assert edges == [0.0, 2.5, 5.0, 7.5, 10.0]
    assert counts == [2, 1, 2, 3]


@pytest.mark.parametrize("ansi", [True, False])
def test_random_data_matches_numpy(spark, spark_ansi_off, ansi):
    rng = np.random.default_rng(7)
    values = rng.normal(10, 3, 2000)
    df = one_column(spark if ansi else spark_ansi_off, [float(v) for v in values])
    edges, counts = computeNumericHistogram(df, "v", 13)
    ref_counts, ref_edges = np.histogram(values, bins=13, range=(values.min(), values.max()))
    assert counts == ref_counts.tolist()
    assert np.allclose(edges, ref_edges)
    assert sum(counts) == len(values)


def test_one_bucket(spark):
    edges, counts = computeNumericHistogram(one_column(spark, [2, 4, 9, None], "v int"), "v", 1)
    assert edges == [2, 9.0] and counts == [3]


@pytest.mark.parametrize("name", ["v", "we`ird.v"])
def test_nan_is_missing_never_a_bound(spark, name):
    df = one_column(spark, [1.0, float("nan"), 2.0, 3.0, None], f"`{name.replace('`', '``')}` double")
    edges, counts = computeNumericHistogram(df, name, 2)
    assert edges == [1.0, 2.0, 3.0]
    assert counts == [1, 2]


@pytest.mark.parametrize("values,ddl,expected_edge,present", [
    ([4, 4, 4, None], "v int", 4.0, 3),
    ([2.5, 2.5, float("nan")], "v double", 2.5, 2),
])
def test_all_equal_values_land_in_the_last_bucket(spark, values, ddl, expected_edge, present):
    edges, counts = computeNumericHistogram(one_column(spark, values, ddl), "v", 3)
    assert edges == [expected_edge] * 4
    assert counts == [0, 0, present]


@pytest.mark.parametrize("values", [[], [None, None], [float("nan"), None]])
def test_no_present_value_gives_zero_counts_and_nan_edges(spark, values):
    edges, counts = computeNumericHistogram(one_column(spark, values), "v", 3)
    assert counts == [0, 0, 0]
    assert len(edges) == 4 and all(math.isnan(e) for e in edges)


@pytest.mark.parametrize("values", [
    [1.0, float("inf")],
    [1.0, float("-inf")],
    [-1e308, 0.0, 1e308],  # finite, but the range between them is not
])
def test_infinite_value_or_range_is_refused_naming_the_column(spark, values):
    df = one_column(spark, values, "`odd col` double")
    with pytest.raises(ValueError, match="odd col"):
        computeNumericHistogram(df, "odd col", 2)


@pytest.mark.parametrize("max_val,min_val", [
    (1e308, -1e308),
    (float("inf"), 0.0),
    (1.0, float("nan")),
])
def test_histogram2_refuses_bounds_beyond_a_double(spark, max_val, min_val):
    with pytest.raises(ValueError, match="max_val"):
        computeNumericHistogram2(one_column(spark, [0.0]), "v", max_val, min_val, 2)


def exact_counts(values, bins):
    """Bucket counts in exact arithmetic: half-open buckets, the maximum in the last one."""
    lo, hi = min(values), max(values)
    counts = [0] * bins
    for v in values:
        counts[min(int((Fraction(v) - Fraction(lo)) * bins / (Fraction(hi) - Fraction(lo))), bins - 1)] += 1
    return counts


@pytest.mark.parametrize("values,ddl,bins", [
    ([2 ** 53, 2 ** 53 + 1, 2 ** 53 + 1], "v bigint", 2),
    ([10 ** 18, 10 ** 18 + 10, 10 ** 18 + 25, 10 ** 18 + 50], "v bigint", 5),
    ([Decimal("1.000000000000000001"), Decimal("1.000000000000000002")], "v decimal(38,18)", 3),
    ([-2 ** 63, 2 ** 63 - 1], "v bigint", 2),
])
def test_bounds_equal_as_doubles_still_count_every_value(spark, values, ddl, bins):
    # the two bounds differ, but width_bucket reads them as the same double
    edges, counts = computeNumericHistogram(one_column(spark, values + [None], ddl), "v", bins)
    assert counts == exact_counts(values, bins)
    assert len(edges) == bins + 1


@pytest.mark.parametrize("bins,error", [
    (2.0, TypeError),
    (2.5, TypeError),
    (float("nan"), TypeError),
    ("3", TypeError),
    (None, TypeError),
    (-1, ValueError),
    (2 ** 63, ValueError),
    (10 ** 8, ValueError),
])
@pytest.mark.parametrize("call", [
    lambda df, bins: computeNumericHistogram(df, "v", bins),
    lambda df, bins: computeNumericHistogram2(df, "v", 10.0, 0.0, bins),
], ids=["computeNumericHistogram", "computeNumericHistogram2"])
def test_bad_bins_are_refused_naming_bins(spark, call, bins, error):
    with pytest.raises(error, match="bins"):
        call(one_column(spark, [1.0, 2.0]), bins)


@pytest.mark.parametrize("bins,counts,counts2", [(np.int64(3), [1, 1, 1], [1, 1, 0]), (True, [3], [2])])
def test_integers_of_other_int_types_are_bins(spark, bins, counts, counts2):
    df = one_column(spark, [1.0, 2.0, 4.0])
    assert computeNumericHistogram(df, "v", bins) == ([1.0, 2.0, 3.0, 4.0][::3 // int(bins)], counts)
    assert computeNumericHistogram2(df, "v", 4.0, 1.0, bins)[1] == counts2


def test_the_largest_bin_count_runs_and_one_more_is_refused(spark):
    df = one_column(spark, [0.0, 1.0, 5.0, 8.0, None])
    limit = 1_000_000
    edges, counts = computeNumericHistogram(df, "v", limit)
    assert len(edges) == limit + 1 and edges[-1] == 8.0
    assert len(counts) == limit and sum(counts) == 4
    assert counts[0] == counts[125_000] == counts[625_000] == counts[-1] == 1
    edges2, counts2 = computeNumericHistogram2(df, "v", 8.0, 0.0, limit)
    assert len(edges2) == limit + 1
    assert counts2 == counts[:-1] + [0]  # the maximum lies outside the half-open range
    for call in (lambda: computeNumericHistogram(df, "v", limit + 1),
                 lambda: computeNumericHistogram2(df, "v", 8.0, 0.0, limit + 1)):
        with pytest.raises(ValueError, match="at most 1000000"):
            call()


def test_zero_bins_is_a_division_by_zero(spark):
    with pytest.raises(ZeroDivisionError):
        computeNumericHistogram(one_column(spark, [1.0, 2.0]), "v", 0)


def test_decimal_column_keeps_decimal_edges(spark):
    df = one_column(spark, [Decimal("1.00"), Decimal("2.50"), Decimal("4.00")], "v decimal(5,2)")
    edges, counts = computeNumericHistogram(df, "v", 3)
    assert edges == [Decimal("1.00"), Decimal("2.00"), Decimal("3.00"), Decimal("4.00")]
    assert all(isinstance(e, Decimal) for e in edges)
    assert counts == [1, 1, 1]


def test_awkward_column_names_are_quoted(spark):
    df = spark.createDataFrame([(1.0,), (2.0,), (3.0,)], "`we``ird.name` double")
    _, counts = computeNumericHistogram(df, "we`ird.name", 2)
    assert counts == [1, 2]
    _, counts2 = computeNumericHistogram2(df=df, value_col="we`ird.name", max_val=3.0, min_val=1.0, bins=2)
    assert counts2 == [1, 1]


def test_histogram2_counts_only_inside_the_half_open_range(spark):
    df = one_column(spark, [-1.0, 0.0, 2.0, 5.0, 9.99, 10.0, 12.0, None, float("nan")])
    edges, counts = computeNumericHistogram2(df=df, value_col="v", max_val=10.0, min_val=0.0, bins=2)
    assert edges == [0.0, 5.0, 10.0]
    assert counts == [2, 2]


def test_histogram2_on_a_frame_without_rows(spark):
    edges, counts = computeNumericHistogram2(one_column(spark, []), "v", 4.0, 0.0, 4)
    assert edges == [0.0, 1.0, 2.0, 3.0, 4.0] and counts == [0, 0, 0, 0]


def test_histogram2_equal_bounds_count_nothing(spark):
    edges, counts = computeNumericHistogram2(one_column(spark, [1.0, 1.0]), "v", 1.0, 1.0, 2)
    assert edges == [1.0, 1.0, 1.0] and counts == [0, 0]


def test_histogram2_zero_bins(spark):
    with pytest.raises(ZeroDivisionError):
        computeNumericHistogram2(one_column(spark, [1.0]), "v", 2.0, 0.0, 0)


@pytest.mark.parametrize("bins", [3, 10_000, 10_001, 250_000])
def test_bucket_counts_match_numpy_however_they_are_collected(spark, bins):
    # few buckets come back as rows, many through Arrow; both leave out the null bucket,
    # bucket 0 and the buckets above the last
    rng = np.random.default_rng(bins)
    values = rng.uniform(-5, 5, 3000)
    df = one_column(spark, [float(v) for v in values] + [None, float("nan"), -9.0, 7.5])
    _, counts = computeNumericHistogram2(df, "v", 4.0, -4.0, bins)
    inside = values[(values >= -4.0) & (values < 4.0)]
    ref, _ = np.histogram(inside, bins=bins, range=(-4.0, 4.0))
    assert sum(counts) == len(inside)
    # numpy's float bucket rule may place a value on an edge one bucket over
    assert np.abs(np.array(counts) - ref).sum() <= 2
    edges, counts = computeNumericHistogram(df, "v", bins)
    ref, _ = np.histogram(np.append(values, [-9.0, 7.5]), bins=bins)
    assert len(edges) == bins + 1 and sum(counts) == len(values) + 2
    assert np.abs(np.array(counts) - ref).sum() <= 2


def test_twenty_bins_run_no_more_jobs_than_bounds_and_a_grouped_count(spark_one_job, count_jobs):
    df = spark_one_job.range(5000).selectExpr("cast(id % 97 as double) / 3 as v")
    with count_jobs() as plain:
        df.selectExpr("min(v)", "max(v)").first()
        df.groupBy("v").count().collect()
    with count_jobs() as ours:
        _, counts = computeNumericHistogram(df, "v", 20)
    assert sum(counts) == 5000
    assert ours.jobs <= plain.jobs
