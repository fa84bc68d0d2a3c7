"""Histograms of decimal columns: edges and counts exact whatever the digits, and the same answer
whatever decimal context the caller has."""

import decimal
import math
from collections import Counter
from decimal import Decimal
from fractions import Fraction

import numpy as np
import pytest
from pyspark.sql import DataFrame

from vesk.datasets import SimpleDataset
from vesk.spark import calculation_handlers as ch
from vesk.spark.datasets.base_spark_dataset import BaseSparkDatasetMixin
from vesk.spark.utils import computeNumericHistogram, computeNumericHistogram2

# The oracle's arithmetic: exact differences, the step to 28 digits, ties to even.
WIDE = decimal.Context(prec=200, rounding=decimal.ROUND_HALF_EVEN)
STEP = decimal.Context(prec=28, rounding=decimal.ROUND_HALF_EVEN)


def column(spark, values, ddl):
    return spark.createDataFrame([(v,) for v in values] + [(None,)], f"v {ddl}")


def exact_counts(values, edges):
    """numpy.histogram of the values, compared exactly with the edges (as Fractions); reversed
    edges mirror the bins: bin 0 holds edge 0 >= v > edge 1."""
    sign = -1 if edges[0] > edges[-1] else 1
    fractions = [sign * Fraction(e) for e in edges]
    return np.histogram(np.array([sign * Fraction(v) for v in values], dtype=object),
                        bins=np.array(fractions, dtype=object))[0].tolist()


def check_edges(edges, lo, hi, bins):
    """The edges run from lo to hi, end exactly on both, move the same way, and each inner one is
    lo + i * step exactly, the step being the exact difference divided to 28 digits."""
    assert all(isinstance(e, Decimal) for e in edges)
    assert (edges[0], edges[-1]) == (lo, hi) and len(edges) == bins + 1
    step = STEP.divide(WIDE.subtract(hi, lo), bins)
    assert [Fraction(e) for e in edges[1:-1]] == [Fraction(lo) + i * Fraction(step) for i in range(1, bins)]
    pairs = list(zip(edges, edges[1:]))
    assert all(a < b for a, b in pairs) if lo < hi else all(a > b for a, b in pairs)


def spaced(start, unit, offsets):
    return [WIDE.add(Decimal(start), WIDE.multiply(Decimal(unit), k)) for k in offsets]


# values that differ past the 28th digit: 28-digit arithmetic would put the inner edges below the first
WIDE_CASES = [
    ("decimal(38,0)", spaced(10 ** 30, 1, range(1, 6)), 4),
    ("decimal(38,0)", spaced(-10 ** 37, 3, [0, 1, 2, 7, 11, 20]), 7),
    ("decimal(38,0)", spaced(-10 ** 35 + 2, 5, range(-3, 3)), 3),
    ("decimal(38,10)", spaced("-1234567890123456789012.5", "1e-10", [-9, -2, 0, 4, 5, 13]), 5),
    ("decimal(29,0)", spaced(-(10 ** 28), 1, [0, 1, 2, 3]) + spaced(10 ** 28, -1, [0, 1, 2]), 3),
    ("decimal(33,4)", spaced("98765432109876543210987654321.0001", "0.0001", range(0, 40, 3)), 9),
    ("decimal(38,38)", spaced("0.12345678901234567890123456789012345678", "1e-38", [0, 1, 5, 8]), 6),
    ("decimal(38,2)", spaced("-999999999999999999999999999999999999", "0.01", [0, 1, 2]), 2),
    # wide bounds far apart: doubles tell the edges apart, and only values near one are placed exactly
    ("decimal(38,10)", spaced("-1234567890123456789012.3456789012", "98765432109876543.2109876543", range(0, 50000, 3001)),
     11),
]


@pytest.mark.parametrize("ddl,values,bins", WIDE_CASES)
def test_wide_decimal_edges_are_exact_and_count_every_value(spark, ddl, values, bins):
    df = column(spark, values, ddl)
    lo, hi = min(values), max(values)
    edges, counts = computeNumericHistogram(df, "v", bins)
    check_edges(edges, lo, hi, bins)
    assert counts == exact_counts(values, edges) and sum(counts) == len(values)
    # the caller's bounds, either way round, as decimals or, where doubles cannot tell the edges
    # apart, as the whole numbers they equal
    bounds = [(hi, lo), (lo, hi)] + ([(int(hi), int(lo)), (int(lo), int(hi))] if ddl == "decimal(38,0)" else [])
    for high, low in bounds:
        edges2, counts2 = computeNumericHistogram2(df, "v", high, low, bins)
        check_edges(edges2, Decimal(low), Decimal(high), bins)
        assert counts2 == exact_counts(values, edges2), (high, low)
        if high > low:
            assert (edges2, counts2) == (edges, counts)


@pytest.mark.parametrize("bins", [7, 999, 20_000])
def test_many_values_between_edges_doubles_cannot_tell_apart(spark, bins):
    values = spaced(-(10 ** 37), 7, range(-1500, 1500))
    df = column(spark, values, "decimal(38,0)")
    edges, counts = computeNumericHistogram(df, "v", bins)
    check_edges(edges, values[0], values[-1], bins)
    assert counts == exact_counts(values, edges) and sum(counts) == len(values)
    edges2, counts2 = computeNumericHistogram2(df, "v", values[0], values[2000], bins)
    assert counts2 == exact_counts(values[:2001], edges2)


def test_whole_number_bounds_doubles_tell_apart_keep_floating_point_edges(spark):
    df = column(spark, spaced(0, 1, range(11)), "decimal(38,0)")
    edges, counts = computeNumericHistogram2(df, "v", 10, 0, 4)
    assert edges == [0.0, 2.5, 5.0, 7.5, 10.0] and counts == [3, 2, 3, 3]


def test_wide_decimals_in_the_dataset_histogram(spark):
    values = spaced(10 ** 30, 1, range(1, 6))
    df = spark.createDataFrame([(v, 0) for v in values], "v decimal(38,0), t int")
    ds = Plain(training_data=df, feature_names=["v"], categorical_features=[], continuous_features=["v"],
               target_name="t")
    labels, counts = ds.histogram("v")
    assert labels == [str(v) for v in values] and counts == [1] * 5


@pytest.mark.parametrize("kwargs,expected,new", [
    # equal widths over 10^30 + 1 .. 10^30 + 5, and breakpoints among them
    ({"number_of_bins": 4}, [0.2, 0.2, 0.2, 0.4], [0.0, 0.5, 0.0, 0.5]),
    ({"breakpoints": [10 ** 30 + 1, 10 ** 30 + 3, 10 ** 30 + 5]}, [0.4, 0.6], [0.5, 0.5]),
    # uneven breakpoints, one a decimal, and open ends: every breakpoint is an edge
    ({"breakpoints": [10 ** 30 + 1, Decimal("1000000000000000000000000000001.5"), 10 ** 30 + 5]}, [0.2, 0.8], [0.0, 1.0]),
    ({"breakpoints": [float("-inf"), 10 ** 30 + 2, 10 ** 30 + 3, float("inf")]}, [0.2, 0.2, 0.6], [0.0, 0.5, 0.5]),
    # edges beyond the new frame's type: its values lie below them
    ({"breakpoints": [10 ** 30 + 2, 10 ** 30 + 5, 10 ** 31, 10 ** 31 + 1]}, [0.75, 0.25, 0.0], [1.0, 0.0, 0.0]),
    # no value of the new frame within the edges
    ({"breakpoints": [10 ** 30 + 5, 10 ** 30 + 5, Decimal("1000000000000000000000000000005.5")]}, [0.0, 1.0], []),
])
def test_handler_on_decimals_doubles_cannot_tell_apart(spark, kwargs, expected, new):
    e = column(spark, spaced(10 ** 30, 1, range(1, 6)), "decimal(38,0)")
    # the new frame of another decimal type: each frame's values compare with the edges exactly
    n = column(spark, spaced(10 ** 30, 1, [2, 4]), "decimal(31,0)")
    result = ch.spark_histogram_handler(e, n, **kwargs)
    assert result == (pytest.approx(expected, abs=1e-15), pytest.approx(new, abs=1e-15))
    assert all(type(x) is np.float64 for x in result[0] + result[1])


def test_handler_on_wide_decimals_against_an_exact_oracle(spark):
    values = spaced("-1234567890123456789012.5", "1e-10", [-9, -2, 0, 4, 5, 13, 13])
    others = spaced("-1234567890123456789012.5", "1e-10", [-9, 1, 2, 100])
    e, n = ch.spark_histogram_handler(column(spark, values, "decimal(38,10)"), column(spark, others, "decimal(38,10)"),
                                      number_of_bins=5)
    lo, hi = min(values + others), max(values + others)
    step = STEP.divide(WIDE.subtract(hi, lo), 5)
    edges = [lo] + [Fraction(lo) + i * Fraction(step) for i in range(1, 5)] + [hi]
    assert e == pytest.approx([c / len(values) for c in exact_counts(values, edges)], abs=1e-15)
    assert n == pytest.approx([c / len(others) for c in exact_counts(others, edges)], abs=1e-15)


def test_handler_keeps_doubles_where_they_tell_the_edges_apart(spark):
    # decimals of 12 digits: the edges are those of the doubles, as before
    values = [Decimal(k).scaleb(-2) for k in range(-500, 700, 7)]
    df = column(spark, values, "decimal(12,2)")
    e, n = ch.spark_histogram_handler(df, df, number_of_bins=6)
    floats = np.array([float(v) for v in values])
    counts = np.histogram(floats, bins=np.histogram_bin_edges(floats, bins=6))[0]
    assert e == n == pytest.approx(list(counts / counts.sum()), abs=1e-15)


def shares(counts):
    total = sum(counts)
    return [c / total for c in counts] if total else []


def D(text):
    return Decimal(str(text))


# Frames whose two types no decimal(38) holds: Spark's union of them rounds the places of one.
# Edges: the caller's breakpoints, or None for number_of_bins equal widths over both frames.
TWO_TYPES = {
    # the union is decimal(38,0): 1.20, 1.40 and 1.60 would be 1, 1 and 2
    "decimal(10,2) and decimal(38,0)": ("decimal(10,2)", ["1.20", "1.40", "1.60"], "decimal(38,0)", [1, 3]),
    # the union is decimal(38,18): every value of the first frame would be 0
    "decimal(38,30) and decimal(20,0)": ("decimal(38,30)", ["0.5e-21", "1.5e-21", "2.5e-21", "3e-21"],
                                         "decimal(20,0)", [0, 0]),
    "decimal(38,18) and decimal(38,0)": ("decimal(38,18)", ["0.25", "0.75", "1.5"], "decimal(38,0)", [1, 2]),
    # whole numbers beside places: bigint and decimal(38,30) unite as decimal(38,18)
    "bigint and decimal(38,30)": ("bigint", [0, 2], "decimal(38,30)", ["1e-21", "1.5"]),
    # a bigint widens to decimal(20,0) in a union: with decimal(38,19), decimal(38,18), so 1e-19 would be 0
    "bigint and decimal(38,19)": ("bigint", [0], "decimal(38,19)", ["1e-19", "2e-19"]),
    # near 10^30, where doubles cannot tell the values apart either
    "decimal(38,0) and decimal(38,8) near 10^30": ("decimal(38,0)", [10 ** 30 + 1, 10 ** 30 + 2, 10 ** 30 + 3],
                                                   "decimal(38,8)", [10 ** 30 - 1, "999999999999999999999999999999.5"]),
    # the union of doubles cannot tell the first frame's values apart, and 0.4 is no double
    "decimal(33,4) and decimal(38,19) near 10^18": ("decimal(33,4)", [f"{10 ** 18}.{k}" for k in range(9)],
                                                    "decimal(38,19)", [10 ** 18 + 100]),
}

TWO_TYPE_CALLS = [
    ("decimal(10,2) and decimal(38,0)", {"breakpoints": [0, 1.3, 10]}),
    ("decimal(10,2) and decimal(38,0)", {"number_of_bins": 4}),
    ("decimal(38,30) and decimal(20,0)", {"breakpoints": [0, Decimal("2E-21"), 1]}),
    ("decimal(38,30) and decimal(20,0)", {"number_of_bins": 3}),
    ("decimal(38,18) and decimal(38,0)", {"number_of_bins": 4}),
    ("bigint and decimal(38,30)", {"breakpoints": [0, Decimal("1E-21"), 1, 2]}),
    ("bigint and decimal(38,30)", {"number_of_bins": 2}),
    ("bigint and decimal(38,19)", {"number_of_bins": 2}),
    ("decimal(38,0) and decimal(38,8) near 10^30",
     {"breakpoints": [10 ** 30 - 1, 10 ** 30, 10 ** 30 + 2, 10 ** 30 + 3]}),
    ("decimal(38,0) and decimal(38,8) near 10^30", {"number_of_bins": 4}),
]


def two_frames(spark, case):
    e_ddl, e_values, n_ddl, n_values = TWO_TYPES[case]
    e_values, n_values = [D(v) for v in e_values], [D(v) for v in n_values]
    whole = lambda ddl, vs: [int(v) for v in vs] if ddl == "bigint" else vs  # noqa: E731
    return (column(spark, whole(e_ddl, e_values), e_ddl), e_values,
            column(spark, whole(n_ddl, n_values), n_ddl), n_values)


@pytest.mark.parametrize("case,kwargs", TWO_TYPE_CALLS)
def test_handler_counts_each_frame_on_its_own_values_whatever_their_two_types(spark, case, kwargs):
    e, e_values, n, n_values = two_frames(spark, case)
    if "breakpoints" in kwargs:
        edges = [Fraction(b) for b in kwargs["breakpoints"]]
    else:  # equal widths between the least and the largest value of both frames, exactly
        lo, hi, bins = Fraction(min(e_values + n_values)), Fraction(max(e_values + n_values)), kwargs["number_of_bins"]
        edges = [lo + (hi - lo) * i / bins for i in range(bins + 1)]
    got = ch.spark_histogram_handler(e, n, **kwargs)
    assert got == (pytest.approx(shares(exact_counts(e_values, edges)), abs=1e-15),
                   pytest.approx(shares(exact_counts(n_values, edges)), abs=1e-15))


def rank_shares(values, new_values, bins):
    """Quantile buckets by rank, exactly: the edges are the values of both frames at ranks
    ceil(q * n) (percentile_approx's, exact on so few values), the ends their least and largest."""
    united = sorted(Fraction(v) for v in values + new_values)
    qs = np.arange(0, bins + 1) / bins * 100 / 100
    edges = [united[max(math.ceil(q * len(united)), 1) - 1] for q in qs]
    edges[0], edges[-1] = united[0], united[-1]
    return (pytest.approx(shares(exact_counts(values, edges)), abs=1e-15),
            pytest.approx(shares(exact_counts(new_values, edges)), abs=1e-15))


@pytest.mark.parametrize("ansi", [True, False], ids=["ansi", "ansi off"])
@pytest.mark.parametrize("case", list(TWO_TYPES))
def test_quantiles_of_two_types_go_by_rank(spark, spark_ansi_off, case, ansi):
    # quantile buckets go by rank: those of doubles in the same order (the values taken at their
    # small distances from the least, which doubles tell apart where the values they cannot)
    e, e_values, n, n_values = two_frames(spark if ansi else spark_ansi_off, case)
    shift = min(e_values + n_values)
    doubles = [column(spark, [float(WIDE.subtract(v, shift)) for v in vs], "double") for vs in (e_values, n_values)]
    for bins in (2, 4):
        got = ch.spark_histogram_handler(e, n, number_of_bins=bins, bucket_type="quantiles")
        assert got == ch.spark_histogram_handler(*doubles, number_of_bins=bins, bucket_type="quantiles")
        assert got == rank_shares(e_values, n_values, bins)
    if case == "decimal(10,2) and decimal(38,0)":  # edges 1, 1.2, 1.4, 1.6, 3
        assert got == (pytest.approx([0, 1 / 3, 1 / 3, 1 / 3], abs=1e-15), pytest.approx([0.5, 0, 0, 0.5], abs=1e-15))


# Quantile buckets go by rank: values doubles cannot tell apart give the fractions of the same
# layout at small whole numbers. (type, shift, unit, expected offsets, new offsets, bins)
QUANTILE_SHIFTS = [
    ("decimal(38,0)", 10 ** 30, 1, range(1, 9), range(1, 5), 4),
    ("decimal(38,0)", -9 * 10 ** 37, 1, [1, 1, 1, 2, 5, 5, 9, 9, 9, 9], [2, 5, 9], 3),
    ("decimal(38,18)", 10 ** 18, "1e-18", range(-7, 30, 2), [-7, 0, 3, 30], 5),
    ("decimal(30,10)", "12345678901234567890.0000000001", "1e-10", [0, 3, 4, 4, 8, 20, 21], [1, 4, 30], 4),
    ("decimal(38,37)", "0.1234567890123456789012345678901234567", "1e-37", range(0, 10), [2, 5], 2),
    # differences Spark would round to 6 places (decimal(38,37) to 36): every distance was 0 but the largest
    ("decimal(38,7)", 10 ** 30, "1e-7", range(10), range(10), 2),
    ("decimal(38,18)", 10 ** 19, "1e-18", range(10), range(10), 2),
    ("decimal(38,37)", -1, "1e-37", range(10), range(10), 2),
    # distances a double rounds (4 * 10^20 - 4 to 4 * 10^20): the edge must be the value itself
    ("decimal(38,0)", 10 ** 37, 10 ** 20 - 1, range(10), range(10), 2),
    # past 2^54, halfway between doubles: 2^54 + 2 rounds down to 2^54, below the first edge's
    # double 2^54 + 4, and 2^54 + 6 up to the second edge's, 2^54 + 8
    ("decimal(38,0)", 10 ** 37, 1, [0, 2 ** 54 + 2, 2 ** 54 + 5, 2 ** 54 + 6, 2 ** 54 + 13],
     [2 ** 54 + 5, 2 ** 54 + 5, 2 ** 54 + 13, 2 ** 54 + 13], 3),
    ("decimal(38,38)", "-0.99999999999999999999999999999999999999", "1e-38", [0, 1, 1, 2, 3, 5, 8, 13], [1, 13], 3),
]


@pytest.mark.parametrize("ansi", [True, False], ids=["ansi", "ansi off"])
@pytest.mark.parametrize("ddl,shift,unit,offsets,new_offsets,bins", QUANTILE_SHIFTS)
def test_quantile_buckets_of_decimals_doubles_cannot_tell_apart(spark, spark_ansi_off, ddl, shift, unit, offsets,
                                                                new_offsets, bins, ansi):
    values, new_values = (spaced(shift, unit, ks) for ks in (offsets, new_offsets))
    e, n = (column(spark if ansi else spark_ansi_off, vs, ddl) for vs in (values, new_values))
    got = ch.spark_histogram_handler(e, n, number_of_bins=bins, bucket_type="quantiles")
    small = [column(spark, [float(k) for k in ks], "double") for ks in (offsets, new_offsets)]
    assert got == ch.spark_histogram_handler(*small, number_of_bins=bins, bucket_type="quantiles")
    assert got == rank_shares(values, new_values, bins)
    if shift == 10 ** 30 and unit == 1:
        assert got == ([0.125, 0.125, 0.25, 0.5], [0.25, 0.25, 0.5, 0.0])


def test_quantile_buckets_tell_apart_what_their_doubles_do(spark):
    # 10^19 + k * 10^-18 alone fall by rank; beside a single 0 the equal-width edges lie far apart, so
    # the percentiles are those of the values' doubles, in which the cluster is one value
    cluster = spaced(10 ** 19, "1e-18", range(1000))
    alone = column(spark, cluster, "decimal(38,18)")
    got = ch.spark_histogram_handler(alone, alone, number_of_bins=10, bucket_type="quantiles")
    assert got == rank_shares(cluster, cluster, 10)
    values = cluster + [Decimal(0)]
    df, doubles = column(spark, values, "decimal(38,18)"), column(spark, [float(v) for v in values], "double")
    got = ch.spark_histogram_handler(df, df, number_of_bins=10, bucket_type="quantiles")
    assert got == ch.spark_histogram_handler(doubles, doubles, number_of_bins=10, bucket_type="quantiles")
    assert got[0] == pytest.approx([1 / 1001] + [0.0] * 8 + [1000 / 1001], abs=1e-15)


@pytest.mark.parametrize("kwargs,jobs", [
    ({"breakpoints": [0, 1.3, 10]}, 1),
    ({"number_of_bins": 4}, 2),  # both frames' bounds, each its own, in one job; then the counts
    ({"number_of_bins": 4, "bucket_type": "quantiles"}, 2),
])
@pytest.mark.parametrize("new_ddl", ["decimal(12,2)", "decimal(38,0)"])
def test_two_decimal_types_take_the_jobs_of_one(spark_one_job, count_jobs, new_ddl, kwargs, jobs):
    e = spark_one_job.range(100).selectExpr("CAST(id / 10 AS DECIMAL(10,2)) AS v")
    n = spark_one_job.range(50).selectExpr(f"CAST(id AS {new_ddl}) AS v")
    with count_jobs() as counter:
        ch.spark_histogram_handler(e, n, **kwargs)
    assert counter.jobs == jobs


@pytest.mark.parametrize("case,jobs", [
    # bounds and percentiles of doubles; percentiles of the exact distances; counts
    ("decimal(38,7) alone", 3),
    # and, between the first two, each frame's exact bounds
    ("decimal(33,4) and decimal(38,19) near 10^18", 4),
])
def test_exact_quantile_edges_take_the_jobs_they_took_before(spark_one_job, count_jobs, case, jobs):
    if case in TWO_TYPES:
        e, _, n, _ = two_frames(spark_one_job, case)
    else:
        e = n = column(spark_one_job, spaced(10 ** 30, "1e-7", range(10)), "decimal(38,7)")
    with count_jobs() as counter:
        ch.spark_histogram_handler(e, n, number_of_bins=2, bucket_type="quantiles")
    assert counter.jobs == jobs


class Plain(BaseSparkDatasetMixin, SimpleDataset[DataFrame, DataFrame]):
    pass


def dataset(df):
    return Plain(training_data=df.withColumn("t", df["v"].isNull().cast("int")), feature_names=["v"],
                 categorical_features=[], continuous_features=["v"], target_name="t")


MEMBERS = {
    "computeNumericHistogram": lambda df, lo, hi: computeNumericHistogram(df, "v", 5),
    "computeNumericHistogram2": lambda df, lo, hi: computeNumericHistogram2(df, "v", hi, lo, 5),
    "computeNumericHistogram2 reversed": lambda df, lo, hi: computeNumericHistogram2(df, "v", lo, hi, 5),
    "dataset histogram": lambda df, lo, hi: dataset(df).histogram("v", 5),
    "dataset statistics": lambda df, lo, hi: (dataset(df).mean("v"), dataset(df).median("v"),
                                              dataset(df).quantiles("v", [0.75, 0.25, 0.5])),
    "handler bins": lambda df, lo, hi: ch.spark_histogram_handler(df, df, number_of_bins=5),
    "handler quantiles": lambda df, lo, hi: ch.spark_histogram_handler(df, df, number_of_bins=5,
                                                                       bucket_type="quantiles"),
    "handler breakpoints": lambda df, lo, hi: ch.spark_histogram_handler(df, df, breakpoints=[lo, hi]),
    # floats among the breakpoints of a decimal column: their exact binary values
    "handler float breakpoints": lambda df, lo, hi: (
        ch.spark_histogram_handler(df, df, breakpoints=[float(lo), float(hi) * 0.5 + float(lo) * 0.5, float(hi)]),
        ch.spark_histogram_handler(df, df, breakpoints=[-math.inf, float(hi), math.inf])),
    "handler of two types": lambda df, lo, hi: tuple(
        ch.spark_histogram_handler(df, df.selectExpr("CAST(v AS DECIMAL(38,0)) AS v"), **kwargs)
        for kwargs in ({"number_of_bins": 5}, {"breakpoints": [lo, hi]},
                       {"number_of_bins": 5, "bucket_type": "quantiles"})),
    "ks": lambda df, lo, hi: (ch.spark_ks_2samp(df, df.where(f"v < {hi}")),
                              ch.spark_ks_2samp(df, df.selectExpr("CAST(v AS DECIMAL(38,0)) AS v"))),
}

CONTEXTS = {
    "prec=4": dict(prec=4),
    "ROUND_DOWN": dict(rounding=decimal.ROUND_DOWN),
    "ROUND_CEILING, prec=3": dict(rounding=decimal.ROUND_CEILING, prec=3),
    "Inexact and Rounded trapped": dict(traps=[decimal.Inexact, decimal.Rounded, decimal.InvalidOperation]),
    "FloatOperation trapped": dict(traps=[decimal.FloatOperation]),
}

DATA = {
    # 123.45 .. 123.50: under 4 digits the edges were 123.5 and the counts did not match them
    "decimal(10,2)": ("decimal(10,2)", spaced("123.45", "0.01", range(6)) + spaced("123.45", "0.01", [1, 3])),
    "decimal(38,18)": ("decimal(38,18)", spaced("-7.123456789012345678", "1.01", range(0, 150, 7))),
    "decimal(38,0) near 10^30": ("decimal(38,0)", spaced(10 ** 30, 1, range(1, 6))),
}


@pytest.mark.parametrize("data", DATA)
@pytest.mark.parametrize("member", MEMBERS)
def test_the_callers_decimal_context_changes_nothing(spark, member, data):
    ddl, values = DATA[data]
    df = column(spark, values, ddl)
    call = MEMBERS[member]
    lo, hi = min(values), max(values)
    expected = call(df, lo, hi)
    for name, settings in CONTEXTS.items():
        with decimal.localcontext(**settings) as context:
            context.clear_flags()
            got = call(df, lo, hi)
            # nothing was done in the caller's context: no signal left its mark
            assert [flag for flag, raised in context.flags.items() if raised] == [], name
        assert got == expected, name


@pytest.mark.parametrize("name", ["a.b", "we`ird", "value", "lo_", "h_"])
def test_exact_buckets_on_columns_named_like_the_query_s_own(spark, name):
    # the exact search names the value and its lambda's variables: a column of those names keeps its values
    values = spaced(10 ** 30, 1, range(1, 6))
    quoted = name.replace("`", "``")
    df = spark.createDataFrame([(v,) for v in values] + [(None,)], f"`{quoted}` decimal(38,0)")
    assert computeNumericHistogram(df, name, 4)[1] == [1, 1, 1, 2]
    assert computeNumericHistogram2(df, name, 10 ** 30 + 5, 10 ** 30 + 1, 4)[1] == [1, 1, 1, 2]
    e, n = ch.spark_histogram_handler(df, df, breakpoints=[10 ** 30 + 1, 10 ** 30 + 3, 10 ** 30 + 5])
    assert e == n == pytest.approx([0.4, 0.6], abs=1e-15)


def near_edges(edges, lo, hi, bins):
    """Edges from lo to hi, moving one way, each inner one within half a unit of its 28th digit
    of lo + i * step (exactly that where a bound holds more than 28 digits)."""
    assert (edges[0], edges[-1]) == (lo, hi) and len(edges) == bins + 1
    step = Fraction(STEP.divide(WIDE.subtract(hi, lo), bins))
    for i, e in enumerate(edges[1:-1], start=1):
        assert abs(Fraction(e) - (Fraction(lo) + i * step)) <= Fraction(1, 2) * Fraction(10) ** (e.adjusted() - 27)
    pairs = list(zip(edges, edges[1:]))
    assert all(a <= b for a, b in pairs) if lo < hi else all(a >= b for a, b in pairs)


# Columns crowded for their size: a double's margin around an edge holds many of their values, so
# the values are compared with the edges exactly in Spark, and none comes back one by one.
CROWDED_CASES = {
    # ids past 10^19, every 20th on an edge; a step of 28 digits (edges rounded); more edges than values
    "10^19+id, 20 bins": ("decimal(20,0)", spaced(10 ** 19, 1, range(401)), 20),
    "10^19+id, 7 bins": ("decimal(20,0)", spaced(10 ** 19, 1, range(401)), 7),
    "10^19+id, 999 bins": ("decimal(20,0)", spaced(10 ** 19, 1, range(401)), 999),
    "10^30+id*10^12": ("decimal(38,0)", spaced(10 ** 30, 10 ** 12, range(300)), 20),
    "-10^30+id, 1000 bins": ("decimal(38,0)", spaced(-10 ** 30, 1, range(-1500, 1500)), 1000),
    # 38 digits of which 18 places: no subtraction of two such decimals keeps every place
    "decimal(38,18)": ("decimal(38,18)", spaced("-12345678901234567890.123456789012345678", "1e-18",
                                                range(0, 700, 7)), 9),
    "decimal(38,18) near -0.5": ("decimal(38,18)", spaced("-0.5", "1e-18", range(-300, 300, 3)), 6),
    "decimal(37,7)": ("decimal(37,7)", spaced("123456789012345678901234567890.1234567", "1e-7", range(0, 500, 3)), 11),
    # 28 digits whose edges round to whole numbers: searched among the edges
    "10^27+id, 7 bins": ("decimal(28,0)", spaced(10 ** 27, 1, range(100)), 7),
}


@pytest.mark.parametrize("ansi", [True, False], ids=["ansi", "ansi off"])
@pytest.mark.parametrize("case", CROWDED_CASES)
def test_crowded_decimals_count_exactly(spark, spark_ansi_off, case, ansi):
    ddl, values, bins = CROWDED_CASES[case]
    df = column(spark if ansi else spark_ansi_off, values, ddl)
    lo, hi = min(values), max(values)
    edges, counts = computeNumericHistogram(df, "v", bins)
    near_edges(edges, lo, hi, bins)
    assert counts == exact_counts(values, edges) and sum(counts) == len(values)
    # the caller's bounds either way round, and bounds within the values, which leave some out
    inner = (values[len(values) // 5], values[-len(values) // 3])
    for high, low in [(hi, lo), (lo, hi), inner, inner[::-1]]:
        edges2, counts2 = computeNumericHistogram2(df, "v", high, low, bins)
        near_edges(edges2, low, high, bins)
        assert counts2 == exact_counts(values, edges2), (high, low)


@pytest.mark.parametrize("ddl", ["bigint", "decimal(19,0)"])
def test_crowded_whole_numbers_between_decimal_bounds(spark, ddl):
    # 2^62 + k between decimal bounds: the edges are decimals, with a step of 28 digits
    values = [2 ** 62 + k for k in range(0, 400, 3)]
    df = spark.createDataFrame([(v if ddl == "bigint" else Decimal(v),) for v in values] + [(None,)], f"v {ddl}")
    for high, low in [(Decimal(2 ** 62 + 390), Decimal(2 ** 62 + 5)), (Decimal(2 ** 62 + 5), Decimal(2 ** 62 + 390))]:
        edges, counts = computeNumericHistogram2(df, "v", high, low, 7)
        near_edges(edges, low, high, 7)
        assert counts == exact_counts(values, edges)


def test_a_million_exact_buckets(spark):
    # 10^30 + k, k = 0 .. 2999: the step 0.002999 is exact, so k lies in bucket floor(k * 10^6 / 2999)
    values = spaced(10 ** 30, 1, range(3000))
    df = column(spark, values, "decimal(38,0)").repartition(4)
    edges, counts = computeNumericHistogram(df, "v", 1_000_000)
    expected = Counter(min(k * 10 ** 6 // 2999, 10 ** 6 - 1) for k in range(3000))
    assert len(edges) == 1_000_001 and counts == [expected[i] for i in range(1_000_000)]


def test_an_edge_rounded_onto_a_value_holds_it(spark):
    # the first inner edge, 10^19 + 2.0000000033.., is 10^19 + 2 in 28 digits: that value lies on it
    values = spaced(10 ** 19, 1, range(1, 6))
    df = column(spark, values, "decimal(20,0)")
    lo, hi = Decimal("10000000000000000000.99999999"), Decimal("10000000000000000004.00000003")
    edges, counts = computeNumericHistogram2(df, "v", hi, lo, 3)
    assert edges[1] == values[1] and counts == exact_counts(values, edges) == [1, 2, 1]
    edges, counts = computeNumericHistogram2(df, "v", lo, hi, 3)
    assert counts == exact_counts(values, edges)
