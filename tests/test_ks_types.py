"""The Kolmogorov-Smirnov test on samples of two numeric types (decimals of other scales, whole
numbers, doubles) and on intervals, on the few-values way and on the per-range way."""

import decimal
import re
from bisect import bisect_right
from decimal import Decimal

import numpy as np
import pytest
import scipy.stats

from vesk.spark import calculation_handlers as ch


# rows of each sample: few enough to be read whole by the first look, which counts them per value;
# or a first sample of as many rows as it takes, nearly all distinct, which sorts them per value range
SIZES = {"few values": (300, 200), "per range": (10_000, 3000)}


def draws(distinct, seed):
    rng = np.random.default_rng(seed)
    n1, n2 = SIZES[distinct]
    spread = 10**7 if distinct == "per range" else 40
    k1, k2 = ([int(k) for k in rng.integers(-spread, spread, n)] for n in (n1, n2))
    # some draws of both samples, after the rows of the first look
    return k1, k2 + k1[: n1 // 10]


def scipy_statistic(a, b):
    # object arrays: SciPy sorts and compares the Decimals and ints themselves, exactly
    return scipy.stats.ks_2samp(np.array(a, dtype=object), np.array(b, dtype=object), method="asymp").statistic


def exact_statistic(a, b):
    """The exact statistic of values Python orders as Spark does (tuples for arrays and structs)."""
    a, b = sorted(a), sorted(b)
    return max(abs(bisect_right(a, x) * len(b) - bisect_right(b, x) * len(a)) for x in a + b) / (len(a) * len(b))


# wide enough for 38 digits: the default context rounds to 28
EXACT = decimal.Context(prec=80)


def twice(k):
    return Decimal(2 * k)


def beside(step, value=twice):
    """The value of k itself, or just above or below it."""
    return lambda k: EXACT.add(value(k), (0, step, -step)[k % 3])


# Pairs of types with a value of the first type and one of the second on or beside it, closer than
# the scale of Spark's union of the two types keeps (it would round them onto the first's values).
DECIMAL_CASES = {
    # the union is decimal(38,0): no decimal holds 38 whole digits and 18 after the point
    "decimal(38,0) vs decimal(38,18)": ("decimal(38,0)", twice, "decimal(38,18)", beside(Decimal("0.4"))),
    "decimal(38,0) vs decimal(38,18), 18 digits": ("decimal(38,0)", twice, "decimal(38,18)", beside(Decimal("1e-18"))),
    # and whole parts of up to 37 digits beside them
    "huge decimal(38,0) vs decimal(30,12)": (
        "decimal(38,0)", lambda k: Decimal(k) * 10**30 if k % 4 == 0 else twice(k),
        "decimal(30,12)", beside(Decimal("1e-12")),
    ),
    # the union is decimal(38,18): thirty fraction digits rounded to eighteen
    "bigint vs decimal(38,30)": ("bigint", lambda k: 2 * k, "decimal(38,30)", beside(Decimal("1e-30"))),
    # one decimal holds both exactly
    "int vs decimal(12,3)": ("int", lambda k: 2 * k, "decimal(12,3)", beside(Decimal("0.125"))),
    "decimal(12,3) vs decimal(20,9)": (
        "decimal(12,3)", lambda k: Decimal(k) / 4, "decimal(20,9)", beside(Decimal("1e-9"), lambda k: Decimal(k) / 4),
    ),
}


@pytest.mark.parametrize("case", list(DECIMAL_CASES))
@pytest.mark.parametrize("distinct", list(SIZES))
def test_ks_decimals_against_other_scales_and_whole_numbers(spark_forty_ranges, case, distinct):
    type1, value1, type2, value2 = DECIMAL_CASES[case]
    k1, _ = draws(distinct, seed=len(case))
    # the second sample is the first moved by less than the union's scale keeps: rounded, the
    # two would be one sample
    a, b = [value1(k) for k in k1], [value2(k) for k in reversed(k1)]
    df1 = spark_forty_ranges.createDataFrame([(v,) for v in a] + [(None,)], f"x {type1}")
    df2 = spark_forty_ranges.createDataFrame([(v,) for v in b] + [(None,)], f"x {type2}")
    stat, p = ch.spark_ks_2samp(df1, df2)
    assert stat == exact_statistic(a, b)
    assert stat == pytest.approx(scipy_statistic(a, b), abs=1e-15)
    assert 0.0 <= p <= 1.0


def test_ks_decimals_of_two_scales_small(spark):
    df1 = spark.createDataFrame([(Decimal(2),), (Decimal(5),)], "x decimal(38,0)")
    df2 = spark.createDataFrame([(Decimal("1.6"),), (Decimal("4.6"),)], "x decimal(38,18)")
    assert ch.spark_ks_2samp(df1, df2)[0] == scipy.stats.ks_2samp([2, 5], [1.6, 4.6]).statistic == 0.5


@pytest.mark.parametrize("double_type", ["double", "float"])
@pytest.mark.parametrize("distinct", list(SIZES))
def test_ks_decimals_against_doubles_compare_floats(spark_forty_ranges, double_type, distinct):
    # A decimal meets a double as the float of its value, as SciPy compares the two columns'
    # floats: decimal 0.1 ties with double 0.1, and decimals closer than a float tells apart tie.
    k1, k2 = draws(distinct, seed=3)
    a = [EXACT.add(Decimal(k) / 8, Decimal("1e-20") if k % 2 else 0) for k in k1] + [Decimal(k) / 10 for k in k1[:50]]
    b = [k / 8 for k in k2] + [k / 10 for k in k1[:50]]
    if double_type == "float":
        b = [float(np.float32(v)) for v in b]
    df1 = spark_forty_ranges.createDataFrame([(v,) for v in a], "x decimal(38,20)")
    df2 = spark_forty_ranges.createDataFrame([(v,) for v in b] + [(float("nan"),), (None,)], f"x {double_type}")
    stat, _ = ch.spark_ks_2samp(df1, df2)
    floats = [float(v) for v in a]
    assert stat == exact_statistic(floats, b)
    assert stat == pytest.approx(scipy.stats.ks_2samp(floats, b, method="asymp").statistic, abs=1e-15)


# Intervals from whole numbers k: year-month ones of k months, day-time ones of k microseconds;
# the statistic is that of the numbers.
INTERVALS = {
    "year to month": "make_ym_interval(0, k)",
    "month": "cast(make_ym_interval(0, k) as interval month)",
    "day to second": "timestamp_micros(k) - timestamp_micros(0)",
}


@pytest.mark.parametrize("kind", list(INTERVALS))
@pytest.mark.parametrize("distinct", list(SIZES))
def test_ks_on_intervals(spark_forty_ranges, kind, distinct):
    k1, k2 = draws(distinct, seed=11)
    k2 = [k + 1 for k in k2]

    def df(ks):
        rows = [(k,) for k in ks] + [(None,)]
        return spark_forty_ranges.createDataFrame(rows, "k int").selectExpr(f"{INTERVALS[kind]} as x")

    stat, p = ch.spark_ks_2samp(df(k1), df(k2))
    assert stat == exact_statistic(k1, k2)
    assert stat == pytest.approx(scipy.stats.ks_2samp(k1, k2, method="asymp").statistic, abs=1e-15)
    assert 0.0 <= p <= 1.0


@pytest.mark.parametrize(
    "expression1, expression2, message",
    [
        # months and days do not compare: no order
        ("make_interval(0, 1, 0, k)", "make_interval(0, 1, 0, k)", "column 'x' of df1 has type interval,"),
        ("make_ym_interval(0, k)", "make_interval(0, 1, 0, k)", "column 'x' of df2 has type interval,"),
        ("map(k, k)", "map(k, k)", "column 'x' of df1 has type map<int,int>"),
        ("array(map(k, k))", "array(k)", "column 'x' of df1 has type array<map<int,int>>"),
        ("make_ym_interval(0, k)", "k", "column 'x' has type interval year to month in df1 and int in df2"),
        ("k", "timestamp_micros(k) - timestamp_micros(0)", "has type int in df1 and interval day to second in df2"),
        ("make_ym_interval(0, k)", "timestamp_micros(k) - timestamp_micros(0)",
         "interval year to month in df1 and interval day to second in df2"),
    ],
)
def test_ks_refuses_types_without_a_common_order_before_any_job(spark, count_jobs, expression1, expression2,
                                                                 message):
    base = spark.range(5).selectExpr("cast(id as int) as k")
    df1, df2 = base.selectExpr(f"{expression1} as x"), base.selectExpr(f"{expression2} as x")
    with count_jobs() as jobs, pytest.raises(TypeError, match="^spark_ks_2samp: .*" + re.escape(message)):
        ch.spark_ks_2samp(df1, df2)
    assert jobs.jobs == 0


def test_ks_interval_against_a_column_of_nulls(spark):
    intervals = spark.range(3).selectExpr("make_ym_interval(0, cast(id as int)) as x")
    with pytest.raises(ValueError, match="df2 holds no value in column 'x'"):
        ch.spark_ks_2samp(intervals, spark.range(3).selectExpr("null as x"))


# Decimals inside arrays and structs, whose two types' union would round one side's places onto the
# other's values: (type1, value of k, type2, value of k), values as Python tuples.
NESTED_CASES = {
    "array<decimal(38,0)> vs array<decimal(38,18)>": (
        "array<decimal(38,0)>", lambda k: (twice(k), Decimal(k % 5)),
        "array<decimal(38,18)>", lambda k: (beside(Decimal("0.4"))(k), Decimal(k % 5)),
    ),
    # a bigint widens to decimal(20,0) in a union: beside decimal(38,19), the places would go
    "array<bigint> vs array<decimal(38,19)>": (
        "array<bigint>", lambda k: (2 * k, k % 5),
        "array<decimal(38,19)>", lambda k: (beside(Decimal("1e-19"))(k), Decimal(k % 5)),
    ),
    "struct<int, decimal(38,0)> vs struct<bigint, decimal(38,30)>": (
        "struct<a:int,b:decimal(38,0)>", lambda k: (k % 3, twice(k)),
        "struct<a:bigint,b:decimal(38,30)>", lambda k: (k % 3, beside(Decimal("1e-30"))(k)),
    ),
    # a field of nulls alone (void) beside them meets the other side's nulls, and rounds nothing
    "struct<decimal(38,0), void> vs struct<decimal(38,18), int>": (
        "struct<a:decimal(38,0),b:void>", lambda k: (twice(k), None),
        "struct<a:decimal(38,18),b:int>", lambda k: (beside(Decimal("0.4"))(k), None),
    ),
    # fields that Spark cannot tell apart by name
    "struct<a, A> vs struct<a, A>": (
        "struct<a:int,A:decimal(38,0)>", lambda k: (k % 3, twice(k)),
        "struct<a:bigint,A:decimal(38,30)>", lambda k: (k % 3, beside(Decimal("1e-30"))(k)),
    ),
    "array<struct<b, b>> vs array<struct<b, b>>": (
        "array<struct<b:decimal(38,0),b:int>>", lambda k: ((twice(k), k % 2),),
        "array<struct<b:decimal(38,18),b:int>>", lambda k: ((beside(Decimal("1e-18"))(k), k % 2),),
    ),
}


@pytest.mark.parametrize("case", list(NESTED_CASES))
@pytest.mark.parametrize("distinct", list(SIZES))
def test_ks_decimals_inside_arrays_and_structs(spark_forty_ranges, case, distinct):
    type1, value1, type2, value2 = NESTED_CASES[case]
    k1, _ = draws(distinct, seed=len(case))
    a, b = [value1(k) for k in k1], [value2(k) for k in reversed(k1)]
    as_row = (lambda v: list(v)) if type1.startswith("array") else (lambda v: v)
    df1 = spark_forty_ranges.createDataFrame([(as_row(v),) for v in a] + [(None,)], f"x {type1}")
    df2 = spark_forty_ranges.createDataFrame([(as_row(v),) for v in b] + [(None,)], f"x {type2}")
    stat, p = ch.spark_ks_2samp(df1, df2)
    assert stat == exact_statistic(a, b) > 0
    assert 0.0 <= p <= 1.0
