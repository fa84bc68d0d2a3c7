"""Numeric histograms counted in Spark SQL."""

import math
from decimal import Decimal

import numpy as np
import pytest

from vesk.spark.utils import computeNumericHistogram, computeNumericHistogram2


def one_column(spark, values, ddl="v double"):
    return spark.createDataFrame([(v,) for v in values], ddl)


def numpy_counts(values, edges):
    """numpy.histogram(values, bins=edges): bin i holds edges[i] <= v < edges[i+1], the last bin
    its upper edge too. Against floating-point edges every value is a double (a decimal as
    astype(float) reads it); against decimal edges decimals compare exactly, as objects."""
    dtype = object if any(isinstance(e, Decimal) for e in edges) else float
    return np.histogram(np.array(values, dtype=dtype), bins=np.array(edges, dtype=dtype))[0].tolist()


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


@pytest.mark.parametrize("values,ddl,bins", [
    # each middle value is an edge, which width_bucket's arithmetic put one bin lower
    ([4.0, 4.8, 6.4], "v double", 15),
    ([0.0, 0.3, 1.0], "v double", 10),
    ([Decimal("4.0"), Decimal("4.8"), Decimal("6.4")], "v decimal(2,1)", 15),
    # whole numbers past 2**53 compare as doubles, as NumPy compares them: some bounds and edges
    # meet there
    ([2 ** 53, 2 ** 53 + 1, 2 ** 53 + 1], "v bigint", 2),
    ([2 ** 53 + k for k in (0, 1, 3, 5, 6)], "v bigint", 3),
    ([10 ** 18, 10 ** 18 + 10, 10 ** 18 + 25, 10 ** 18 + 500, 10 ** 18 + 1000], "v bigint", 5),
    ([-2 ** 63, 2 ** 63 - 1, 0], "v bigint", 7),
    # edges a few doubles apart, repeated: a binary search among them
    ([1e15 + k * 0.125 for k in range(9)], "v double", 1000),
    # decimals compare exactly with the decimal edges (28 digits): edge 3 is -35.4259999...9, so
    # -35.426 lies below it; the other values differ only beyond a double's digits
    ([Decimal("-372.364"), Decimal("-35.426"), Decimal("301.512")], "v decimal(6,3)", 6),
    ([Decimal("1.000000000000000001"), Decimal("1.000000000000000002")], "v decimal(38,18)", 3),
    ([Decimal(10 ** 15) + k * Decimal("1e-18") for k in range(9)], "v decimal(38,18)", 7),
    ([Decimal(10 ** 15) + k * Decimal("1e-18") for k in range(9)], "v decimal(38,18)", 1000),
    # decimals on an edge at the ends of the digits a double or a 64-bit integer holds
    ([Decimal(k) for k in (-(10 ** 15 - 1), 0, 1, 10 ** 15 - 1)], "v decimal(15,0)", 2),
    ([Decimal("-0.999999999999999"), Decimal("0.000000000000001"), Decimal("0.5"), Decimal("0.999999999999999")],
     "v decimal(15,15)", 4),
    ([Decimal(k) for k in (-(10 ** 18 - 1), -1, 0, 10 ** 18 - 1)], "v decimal(18,0)", 2),
    ([Decimal(10 ** 13) + k * Decimal("0.0001") for k in range(10)], "v decimal(18,4)", 9),
])
def test_values_count_in_the_bin_whose_returned_edges_hold_them(spark, values, ddl, bins):
    edges, counts = computeNumericHistogram(one_column(spark, values + [None], ddl), "v", bins)
    assert counts == numpy_counts(values, edges)
    assert sum(counts) == len(values) and len(edges) == bins + 1


@pytest.mark.parametrize("values,ddl,bins", [
    ([-128, 5, 127], "v tinyint", 100),  # min + 100 * step is 126.99999999999997
    ([-5.0, -3.0, -1.7], "v double", 3),  # ... -1.7000000000000002
    ([-3.3, 0.0, 3.3], "v double", 23),  # ... 3.3000000000000007
    ([Decimal("0"), Decimal("0.50"), Decimal("1")], "v decimal(3,2)", 3),  # ... 0.9999999999999999999999999999
    ([0.0, 5e-324, 1.5e-323], "v double", 5),  # subnormal: inner edges round past the maximum
    ([0.0, 5e-324], "v double", 3),  # subnormal: every inner edge on the minimum
])
def test_edges_end_exactly_on_the_minimum_and_the_maximum(spark, values, ddl, bins):
    edges, counts = computeNumericHistogram(one_column(spark, values + [None], ddl), "v", bins)
    lo, hi = min(values), max(values)
    step = (hi - lo) / bins
    assert (edges[0], edges[-1]) == (lo, hi)
    assert edges[1:-1] == [min(lo + i * step, hi) for i in range(1, bins)]
    assert all(isinstance(e, Decimal if "decimal" in ddl else float) for e in edges)
    assert counts == numpy_counts(values, edges) and sum(counts) == len(values)


@pytest.mark.parametrize("max_val,min_val,bins", [(-1.7, -5.0, 3), (3.3, -3.3, 23), (127, -128, 100)])
def test_histogram2_edges_end_exactly_on_the_bounds(spark, max_val, min_val, bins):
    values = [float(v) for v in (min_val, (min_val + max_val) / 2, max_val, max_val + 1)]
    edges, counts = computeNumericHistogram2(one_column(spark, values), "v", max_val, min_val, bins)
    assert (edges[0], edges[-1]) == (min_val, max_val)
    assert all(isinstance(e, float) for e in edges)
    assert counts == numpy_counts(values[:3], edges) and sum(counts) == 3
    reversed_edges, _ = computeNumericHistogram2(one_column(spark, values), "v", min_val, max_val, bins)
    assert (reversed_edges[0], reversed_edges[-1]) == (max_val, min_val)


@pytest.mark.parametrize("ddl", ["v decimal(5,1)", "v decimal(20,1)", "v decimal(38,18)"])
def test_decimals_against_floating_point_bounds_compare_as_doubles(spark, ddl):
    # -3.3 lies above the double -3.3 and 3.3 below the double 3.3: compared exactly, both fell
    # outside the edges
    values = [Decimal(k).scaleb(-1) for k in range(-33, 34)]
    df = one_column(spark, values + [None], ddl)
    for bins in (1, 7, 10):
        edges, counts = computeNumericHistogram2(df, "v", 3.3, -3.3, bins)
        assert counts == numpy_counts([float(v) for v in values], edges), bins
        assert sum(counts) == len(values)


# a whole number beside a decimal bound is the decimal it equals
@pytest.mark.parametrize("high,low", [(Decimal("3.3"), Decimal("-3.3")), (3, Decimal("-3.3")), (Decimal("3.3"), -3)])
@pytest.mark.parametrize("ddl", ["v decimal(5,1)", "v decimal(17,1)", "v decimal(38,18)"])
def test_decimal_bounds_compare_decimals_exactly(spark, ddl, high, low):
    values = [Decimal(k).scaleb(-1) for k in range(-40, 41)]
    df = one_column(spark, values + [None], ddl)
    inside = sum(low <= v <= high for v in values)
    for bins in (7, 10, 13, 1000):
        edges, counts = computeNumericHistogram2(df, "v", high, low, bins)
        assert all(isinstance(e, Decimal) for e in edges)
        assert counts == numpy_counts(values, edges) and sum(counts) == inside, bins
        # reversed bounds mirror the bins: bin 0 holds edge 0 >= v > edge 1
        edges, counts = computeNumericHistogram2(df, "v", low, high, bins)
        assert counts == numpy_counts([-v for v in values], [-e for e in edges]), bins


@pytest.mark.parametrize("low,high", [(0, 10), (3.6, 11.1), (-3.3, 8.1)])
@pytest.mark.parametrize("ddl", ["v double", "v float", "v int", "v decimal(3,1)", "v decimal(38,18)"])
def test_values_on_a_decimal_grid_count_as_numpy_counts_them(spark, low, high, ddl):
    # magnitudes to one decimal: with the grid's ends as bounds, dozens of values per thousand
    # lie on an edge
    rng = np.random.default_rng(round(high * 10))
    grid = np.round(rng.uniform(low, high, 5000), 1)
    kind = ddl.split()[1]
    if kind == "int":
        values, low, high = [int(round(x * 10)) for x in grid], low * 10, high * 10
    elif kind.startswith("decimal"):
        values = [Decimal(str(x)) for x in grid]
    elif kind == "float":
        values = [float(np.float32(x)) for x in grid]
    else:
        values = [float(x) for x in grid]
    df = one_column(spark, values, ddl)
    for bins in (7, 10, 15, 30):
        edges, counts = computeNumericHistogram(df, "v", bins)
        assert counts == numpy_counts(values, edges), bins
        edges, counts = computeNumericHistogram2(df, "v", float(high), float(low), bins)
        assert counts == numpy_counts(values, edges), bins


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


@pytest.mark.parametrize("bins,counts,counts2", [(np.int64(3), [1, 1, 1], [1, 1, 1]), (True, [3], [3])])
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
    assert edges2 == edges and counts2 == counts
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
    _, counts2 = computeNumericHistogram2(df=df, value_col="we`ird.name", max_val=3.0, min_val=1.0, bins=4)
    assert counts2 == [1, 0, 1, 1]


@pytest.mark.parametrize("ddl", ["x_ decimal(5,2), bucket_ double, X__ double", "lo_ double, h_ decimal(4,1)"])
def test_columns_named_like_the_query_s_own_keep_their_values(spark, ddl):
    names = [field.split()[0] for field in ddl.split(", ")]
    rows = [(Decimal(k) / 4, k * 0.5, -k * 1.0) if len(names) == 3 else (k * 0.5, Decimal(k) / 2)
            for k in range(-7, 30)]
    df = spark.createDataFrame(rows, ddl)
    for i, name in enumerate(names):
        values = [row[i] for row in rows]
        for bins in (4, 1000):
            edges, counts = computeNumericHistogram(df, name, bins)
            assert counts == numpy_counts(values, edges), (name, bins)


@pytest.mark.parametrize("ddl", ["v double", "v decimal(5,2)"])
def test_histogram2_counts_only_between_the_edges_the_last_one_included(spark, ddl):
    values = [-1.0, 0.0, 2.0, 5.0, 9.99, 10.0, 12.0, None]
    if "decimal" in ddl:
        values = [None if v is None else Decimal(str(v)) for v in values]
    else:
        values += [float("nan"), float("inf"), float("-inf")]
    edges, counts = computeNumericHistogram2(df=one_column(spark, values, ddl), value_col="v",
                                             max_val=10.0, min_val=0.0, bins=2)
    assert edges == [0.0, 5.0, 10.0]
    assert counts == [2, 3]


def test_histogram2_with_the_bounds_reversed_mirrors_the_bins(spark):
    # edges 10, 5, 0: bin 0 holds 10 >= v > 5, the last bin both its edges
    df = one_column(spark, [-1.0, 0.0, 2.5, 5.0, 7.5, 10.0, 11.0])
    edges, counts = computeNumericHistogram2(df, "v", 0.0, 10.0, 2)
    assert edges == [10.0, 5.0, 0.0]
    assert counts == [2, 3]


def test_histogram2_on_a_frame_without_rows(spark):
    edges, counts = computeNumericHistogram2(one_column(spark, []), "v", 4.0, 0.0, 4)
    assert edges == [0.0, 1.0, 2.0, 3.0, 4.0] and counts == [0, 0, 0, 0]


def test_histogram2_equal_bounds_count_the_bound_in_the_last_bin(spark):
    edges, counts = computeNumericHistogram2(one_column(spark, [1.0, 1.0, 2.0, 0.5]), "v", 1.0, 1.0, 2)
    assert edges == [1.0, 1.0, 1.0] and counts == [0, 2]


def test_histogram2_zero_bins(spark):
    with pytest.raises(ZeroDivisionError):
        computeNumericHistogram2(one_column(spark, [1.0]), "v", 2.0, 0.0, 0)


@pytest.mark.parametrize("bins", [3, 10_000, 10_001, 250_000])
@pytest.mark.parametrize("ddl,missing", [
    ("v double", [None]),
    ("v double", [None, float("nan")]),
    ("v decimal(4,2)", [None]),
])
def test_bucket_counts_match_numpy_however_they_are_collected(spark, bins, ddl, missing):
    # few buckets come back as rows, many through Arrow (with the nulls' bucket), decimals
    # near an edge as values
    rng = np.random.default_rng(bins)
    values = [float(v) for v in np.round(rng.uniform(-5, 5, 3000), 2)] + [-9.0, 7.5]
    if "decimal" in ddl:
        values = [Decimal(str(v)) for v in values]
    df = one_column(spark, values + missing, ddl)
    edges, counts = computeNumericHistogram2(df, "v", 4.0, -4.0, bins)
    assert counts == numpy_counts(values, edges)
    edges, counts = computeNumericHistogram(df, "v", bins)
    assert counts == numpy_counts(values, edges)
    assert len(edges) == bins + 1 and sum(counts) == len(values)


def test_twenty_bins_run_no_more_jobs_than_bounds_and_a_grouped_count(spark_one_job, count_jobs):
    df = spark_one_job.range(5000).selectExpr("cast(id % 97 as double) / 3 as v")
    with count_jobs() as plain:
        df.selectExpr("min(v)", "max(v)").first()
        df.groupBy("v").count().collect()
    with count_jobs() as ours:
        _, counts = computeNumericHistogram(df, "v", 20)
    assert sum(counts) == 5000
    assert ours.jobs <= plain.jobs


NON_NUMERIC = [
    ("date_add(date'2020-01-01', cast(id as int))", "date"),
    ("timestamp'2020-01-01 00:00:00' + make_dt_interval(0, 0, 0, id)", "timestamp"),
    ("cast(timestamp'2020-01-01 00:00:00' + make_dt_interval(0, 0, 0, id) as timestamp_ntz)", "timestamp_ntz"),
    ("make_dt_interval(cast(id as int))", "interval day to second"),
    ("make_ym_interval(cast(id as int))", "interval year to month"),
    ("cast(id as string)", "string"),
    ("cast(cast(id as string) as binary)", "binary"),
    ("array(id)", "array<bigint>"),
    ("named_struct('a', id)", "struct<a:bigint>"),
    ("map(id, id)", "map<bigint,bigint>"),
    ("parse_json(cast(id as string))", "variant"),
    ("if(id < 0, 'never', null)", "string"),  # no value: refused by its type all the same
]

HISTOGRAMS = {
    "computeNumericHistogram": lambda df: computeNumericHistogram(df, "odd col", 3),
    "computeNumericHistogram2": lambda df: computeNumericHistogram2(df, "odd col", 10.0, 0.0, 3),
}


@pytest.mark.parametrize("function", HISTOGRAMS)
@pytest.mark.parametrize("ansi", [True, False])
@pytest.mark.parametrize("expr,type_text", NON_NUMERIC, ids=[f"{t}-{i}" for i, (_, t) in enumerate(NON_NUMERIC)])
def test_non_numeric_column_is_refused_naming_it_and_its_type(spark, spark_ansi_off, count_jobs, function, ansi,
                                                               expr, type_text):
    # under ANSI off, text was cast to numbers (what did not parse dropped) and dates counted nowhere
    df = (spark if ansi else spark_ansi_off).range(4).selectExpr(f"{expr} as `odd col`")
    with count_jobs() as counter, pytest.raises(TypeError) as raised:
        HISTOGRAMS[function](df)
    assert str(raised.value) == (f"{function}: column 'odd col' has type {type_text}; "
                                 "a numeric histogram needs a numeric column")
    assert counter.jobs == 0


@pytest.mark.parametrize("expr", [
    "cast(id % 7 - 3 as tinyint)",
    "cast(id * 3 as smallint)",
    "cast(id * id as int)",
    "id * 1000000007",
    "cast(id / 3 as float)",
    "id / 7",
    "cast(id / 3 as decimal(9,3))",
    "cast(id / 3 as decimal(30,3))",
    "id % 3 = 0",
])
def test_numeric_and_boolean_columns_still_count_as_numpy_counts(spark, expr):
    df = spark.range(40).selectExpr(f"{expr} as v").union(spark.sql("select null as v"))
    values = [row.v for row in df.collect() if row.v is not None]
    as_compared = [v if isinstance(v, Decimal) else float(v) for v in values]
    edges, counts = computeNumericHistogram(df, "v", 6)
    assert counts == numpy_counts(as_compared, edges)
    assert sum(counts) == len(values)
    edges, counts = computeNumericHistogram2(df, "v", 30.0, -2.0, 6)
    assert counts == numpy_counts([v for v in as_compared if -2 <= v <= 30], edges)
