"""Histogram handler, Kolmogorov-Smirnov test and range scaling of vesk.spark.calculation_handlers."""

import inspect
import math
import re
import types
from collections import Counter

import numpy as np
import pytest
import scipy
import scipy.stats
from pyspark.errors import AnalysisException
from pyspark.sql import DataFrame

import vesk
import vesk.spark
from vesk import calculation_handlers as registry
from vesk.spark import calculation_handlers as ch
from vesk.spark import utils
from local_session import outcomes_in_zone

NAN = float("nan")


def frame(session, values, dtype="double", name="x"):
    if dtype in ("double", "float"):
        values = [None if v is None else float(v) for v in values]
    quoted = name.replace("`", "``")
    return session.createDataFrame([(v,) for v in values], f"`{quoted}` {dtype}")


def present(values):
    return np.array([v for v in values if v is not None and not (isinstance(v, float) and math.isnan(v))], dtype=float)


def np_fractions(values, edges):
    counts, _ = np.histogram(present(values), bins=edges)
    return [] if counts.sum() == 0 else list(counts / counts.sum())


# --- module --------------------------------------------------------------------------------


def test_module_namespace_and_registrations():
    # public names only: the module may keep private helpers for Spark's workers
    names = {k for k in vars(ch) if not k.startswith("_")}
    assert names == {
        "Counter", "List", "Optional", "Tuple", "np", "sp", "proxy_calculation_for_type", "SparkDataframe",
        "spark_abs", "col", "count", "cume_dist", "last", "percentile_approx", "spark_max", "spark_min", "Window",
        "computeNumericHistogram2", "id_func", "scale_range", "spark_histogram_handler", "get_cdf",
        "spark_ks_2samp",
    }
    assert ch.__doc__ is None and not hasattr(ch, "__all__")
    assert ch.sp is scipy and ch.SparkDataframe is DataFrame
    assert ch.computeNumericHistogram2 is utils.computeNumericHistogram2

    # the bound name is what the decorator returned, and the package publishes that same object
    (ks_reg,) = [r for r in registry.registrations if r[0] == "ks_2samp"]
    assert ks_reg[1] is DataFrame
    assert ks_reg[3] is ch.spark_ks_2samp is vesk.spark.spark_ks_2samp
    assert ks_reg[2] is not ch.spark_ks_2samp
    # the handler is registered plain, by the package
    assert vesk.spark.spark_histogram_handler is ch.spark_histogram_handler
    assert vesk.get_histogram_handler(DataFrame) is ch.spark_histogram_handler


@pytest.mark.parametrize(
    "name, signature",
    [
        ("id_func", "(x)"),
        ("scale_range", "(input, min, max)"),
        (
            "spark_histogram_handler",
            "(expected_dist: pyspark.sql.dataframe.DataFrame, new_dist: pyspark.sql.dataframe.DataFrame, "
            "number_of_bins: Optional[int] = None, bucket_type: str = 'bins', is_categorical: bool = False, "
            "breakpoints: Optional[List[float]] = None, **kwargs) -> Tuple[List[float], List[float]]",
        ),
        ("get_cdf", "(df: pyspark.sql.dataframe.DataFrame, col_name: str) -> pyspark.sql.dataframe.DataFrame"),
        (
            "spark_ks_2samp",
            "(df1: pyspark.sql.dataframe.DataFrame, df2: pyspark.sql.dataframe.DataFrame) -> Tuple[float, float]",
        ),
    ],
)
def test_signatures(name, signature):
    assert str(inspect.signature(getattr(ch, name))) == signature


# --- id_func and scale_range -----------------------------------------------------------------


def test_id_func_returns_the_object_itself():
    thing = [1, 2]
    assert ch.id_func(thing) is thing


@pytest.mark.parametrize(
    "values, lo, hi, expected",
    [
        ([0, 25, 50, 75, 100], 2, 10, [2.0, 4.0, 6.0, 8.0, 10.0]),
        ([5, 7, 9], 0, 1, [0.0, 0.5, 1.0]),
        ([0, 50, 100], 10, 0, [10.0, 5.0, 0.0]),  # reversed bounds reverse the order
        # each the product of the point and 0.01, so 70 gives 0.7000000000000001
        (list(range(0, 101, 10)), 0, 1, [k * 0.01 for k in range(0, 101, 10)]),
    ],
)
def test_scale_range_maps_in_place(values, lo, hi, expected):
    array = np.array(values, dtype=float)
    result = ch.scale_range(array, lo, hi)
    assert type(result) is list and result == expected
    assert array.tolist() == expected


def test_scale_range_degenerate_arrays():
    with np.errstate(all="ignore"):
        assert all(math.isnan(v) for v in ch.scale_range(np.array([3.0, 3.0, 3.0]), 0, 1))
    with pytest.raises(ValueError):
        ch.scale_range(np.array([], dtype=float), 0, 1)


# --- Kolmogorov-Smirnov test ---------------------------------------------------------------


@pytest.mark.parametrize(
    "sample1, sample2, statistic, pvalue",
    [
        ([1, 2, 3], [1, 2, 3], 0.0, 1.0),
        ([1, 2, 3, 4], [3, 4, 5, 6], 0.5, 0.5344),
        ([1, 1, 2], [1, 2, 2], 1 / 3, 0.9762),  # duplicates count in the sizes
        # below the second sample's smallest value its distribution is 0, not missing
        ([1, 2, 3], [5, 6, 7], 1.0, 0.0326),
        ([5, 6, 7], [1, 2, 3], 1.0, 0.0326),
    ],
)
def test_ks_small_samples(spark, sample1, sample2, statistic, pvalue):
    stat, p = ch.spark_ks_2samp(frame(spark, sample1), frame(spark, sample2))
    assert type(stat) is float
    assert stat == pytest.approx(statistic, abs=1e-15)
    assert stat == scipy.stats.ks_2samp(sample1, sample2).statistic
    assert p == pytest.approx(pvalue, abs=5e-5)


@pytest.mark.parametrize(
    "seed, n1, n2, decimals, shift",
    [
        (0, 400, 300, 1, 0.2),  # many ties
        (1, 250, 500, 6, 0.0),  # hardly any
        (2, 50, 900, 0, 1.0),
    ],
)
def test_ks_agrees_with_scipy(spark, seed, n1, n2, decimals, shift):
    rng = np.random.default_rng(seed)
    a = rng.normal(size=n1).round(decimals)
    b = rng.normal(shift, size=n2).round(decimals)
    stat, p = ch.spark_ks_2samp(frame(spark, a.tolist()), frame(spark, b.tolist()))
    assert stat == scipy.stats.ks_2samp(a, b).statistic
    assert 0.0 <= p <= 1.0


def test_ks_leaves_out_nulls_and_nan(spark):
    dirty1, dirty2 = [3.0, None, 1.0, NAN, 2.0, 2.0], [NAN, 2.5, None, 0.5]
    clean = ch.spark_ks_2samp(frame(spark, [3, 1, 2, 2]), frame(spark, [2.5, 0.5]))
    assert ch.spark_ks_2samp(frame(spark, dirty1), frame(spark, dirty2)) == clean
    assert clean[0] == scipy.stats.ks_2samp([3, 1, 2, 2], [2.5, 0.5]).statistic


def lineage_cases(spark):
    whole = spark.range(2000).selectExpr("cast(floor(rand(5) * 40) as int) as v", "id")
    left, right = whole.randomSplit([0.3, 0.7], seed=11)
    base = spark.range(2000).selectExpr("cast(id % 40 as int) as v")
    return {
        "splits": (left, right),
        "twice": (whole, whole),
        "derived": (whole, whole.selectExpr("v + 3 as v")),
        # joining through df1["v"] == df2["v"] matches these rows wrongly
        "two filters": (base.where("v % 2 = 0"), base.where("v % 3 = 0")),
    }


@pytest.mark.parametrize("case", ["splits", "twice", "derived", "two filters"])
def test_ks_on_frames_of_one_lineage(spark, case):
    df1, df2 = lineage_cases(spark)[case]
    a, b = [r.v for r in df1.collect()], [r.v for r in df2.collect()]
    stat, p = ch.spark_ks_2samp(df1, df2)
    assert stat == scipy.stats.ks_2samp(a, b).statistic
    if case == "twice":
        assert (stat, p) == (0.0, 1.0)


def test_ks_mixed_types_and_extra_columns(spark):
    ints = spark.createDataFrame([(v, "x") for v in [1, 2, 2, 5, 9]], "v int, other string")
    doubles = spark.createDataFrame([(v, 0) for v in [1.5, 2.0, 7.0]], "v double, other int")
    assert ch.spark_ks_2samp(ints, doubles)[0] == scipy.stats.ks_2samp([1, 2, 2, 5, 9], [1.5, 2.0, 7.0]).statistic


@pytest.mark.parametrize(
    "dtype, sample1, sample2",
    [
        ("string", ["b", "a", "c", "c", "e"], ["a", "d", "d", "f"]),
        ("date", ["2020-01-01", "2020-01-03", "2020-01-03", "2020-01-09"], ["2020-01-02", "2020-01-03"]),
    ],
)
def test_ks_on_other_orderable_types(spark, dtype, sample1, sample2):
    df1 = frame(spark, sample1, "string").selectExpr(f"cast(x as {dtype}) as x")
    df2 = frame(spark, sample2, "string").selectExpr(f"cast(x as {dtype}) as x")
    # ISO dates order as their text does
    assert ch.spark_ks_2samp(df1, df2)[0] == scipy.stats.ks_2samp(sample1, sample2).statistic


@pytest.mark.parametrize("session", ["spark", "spark_ansi_off"])
@pytest.mark.parametrize(
    "sample1, sample2, message",
    [
        ([None, NAN], [1, 2], "df1 holds no value in column 'x'"),
        ([1, 2], [], "df2 holds no value in column 'x'"),
        ([], [None], "neither df1 nor df2 holds a value in column 'x'"),
    ],
)
def test_ks_refuses_an_empty_sample(request, session, sample1, sample2, message):
    s = request.getfixturevalue(session)
    with pytest.raises(ValueError, match=message) as err:
        ch.spark_ks_2samp(frame(s, sample1), frame(s, sample2))
    assert "(only nulls and NaN, or no rows)" in str(err.value)


def test_ks_pvalue_failure_gives_nan(spark, monkeypatch):
    monkeypatch.setattr(ch, "sp", types.SimpleNamespace())  # scipy without its stats
    stat, p = ch.spark_ks_2samp(frame(spark, [1, 2, 3, 4]), frame(spark, [3, 4, 5, 6]))
    assert stat == 0.5 and math.isnan(p)


def test_ks_second_frame_needs_the_same_column(spark):
    with pytest.raises(AnalysisException):
        ch.spark_ks_2samp(frame(spark, [1, 2]), frame(spark, [1, 2], name="y"))


@pytest.mark.parametrize("values", ["id % 7", "id"])  # few distinct values; all distinct
def test_ks_jobs_do_not_grow_with_the_data(spark_one_job, count_jobs, values):
    def jobs(rows):
        a = spark_one_job.range(rows).selectExpr(f"cast({values} as double) as x")
        b = spark_one_job.range(rows // 2, rows * 2).selectExpr(f"cast({values} as double) as x")
        with count_jobs() as counter:
            ch.spark_ks_2samp(a, b)
        return counter.jobs

    assert jobs(30_000) == jobs(120_000)


@pytest.mark.parametrize(
    "decimals, dtype",
    [
        (1, "double"),  # few distinct values: one window over their counts
        (None, "double"),  # more rows than the first look takes, all distinct: per value range
        (None, "timestamp"),
    ],
)
def test_ks_on_larger_samples_agrees_with_scipy(spark_seven_ranges, decimals, dtype):
    rng = np.random.default_rng(7)
    a, b = rng.normal(size=14_000) * 3, rng.normal(0.05, size=9_000) * 3
    if decimals is not None:
        a, b = a.round(decimals), b.round(decimals)
    df1, df2 = frame(spark_seven_ranges, a), frame(spark_seven_ranges, b)
    if dtype == "timestamp":
        # whole microseconds, so that SciPy sees the same order and ties
        a, b = (np.round(x * 86400e6) for x in (a, b))
        df1, df2 = (df.selectExpr("timestamp_micros(cast(round(x * 86400e6) as long)) as x") for df in (df1, df2))
    stat, p = ch.spark_ks_2samp(df1, df2)
    # exactly the largest gap |C1·n2 − C2·n1| over n1·n2; SciPy subtracts two rounded fractions
    assert stat == exact_ks_statistic(a, b)
    expected = scipy.stats.ks_2samp(a, b)
    assert stat == pytest.approx(expected.statistic, abs=1e-15)
    assert p == pytest.approx(expected.pvalue, rel=0.05)  # the asymptotic form, not SciPy's exact one


def exact_ks_statistic(a, b):
    values = np.concatenate([a, b])
    c1 = np.searchsorted(np.sort(a), values, side="right")
    c2 = np.searchsorted(np.sort(b), values, side="right")
    gap = max(abs(int(x) * len(b) - int(y) * len(a)) for x, y in zip(c1, c2))
    return gap / (len(a) * len(b))


def tied_samples(seed, distinct):
    """Heavy ties shared by both samples after the first rows, -0.0 beside 0.0, nulls and NaN.
    With `distinct` the first rows hardly repeat, so the first look takes the per-range way."""
    rng = np.random.default_rng(seed)
    spread = 10**6 if distinct else 300
    a = list(rng.integers(-spread, spread, 12_000) / 8)
    b = list(rng.integers(-spread, spread, 7_000) / 8 + 3)
    a += [5.0] * 1500 + [0.0] * 400 + [None, NAN] * 50
    b += [5.0] * 900 + [-0.0] * 300 + [2.5] * 700 + [None, NAN] * 20
    return a, b


@pytest.mark.parametrize("distinct", [True, False], ids=["per range", "few values"])
def test_ks_on_a_dotted_name_holding_nan_and_null(spark_forty_ranges, distinct):
    a, b = tied_samples(5, distinct)
    stat, _ = ch.spark_ks_2samp(frame(spark_forty_ranges, a, name="x.y"), frame(spark_forty_ranges, b, name="x.y"))
    assert stat == exact_ks_statistic(present(a), present(b))


@pytest.mark.parametrize("distinct", [True, False], ids=["per range", "few values"])
def test_ks_ties_across_range_bounds(spark_forty_ranges, distinct):
    a, b = tied_samples(3, distinct)
    stat, p = ch.spark_ks_2samp(frame(spark_forty_ranges, a), frame(spark_forty_ranges, b))
    assert stat == exact_ks_statistic(present(a), present(b))
    expected = scipy.stats.ks_2samp(present(a), present(b), method="asymp")
    assert stat == pytest.approx(expected.statistic, abs=1e-15)
    assert p == pytest.approx(expected.pvalue, rel=0.05)


# Text that orders as the number does: all values positive, zero-padded, three decimals exact.
PADDED = "format_string('%012.3f', x + 200000)"


@pytest.mark.parametrize(
    "expression",
    [
        PADDED,  # sorted by Arrow in the workers
        "cast(x as decimal(12,3))",
        "date_add(date'2000-01-01', cast(floor(x / 8) as int))",
        "array(x)",  # only Spark orders arrays: counted per value in Spark
        # df1's text in lower case, df2's in upper: equal without regard to case, while a byte
        # order would put all of df2 first
        f"collate(concat('{{k}}', {PADDED}), 'UTF8_LCASE')",
    ],
    ids=["text", "decimal", "date", "array", "text without case"],
)
@pytest.mark.parametrize("distinct", [True, False], ids=["per range", "few values"])
def test_ks_on_other_types(spark_forty_ranges, expression, distinct):
    # NaN has no place in these types: only nulls are missing
    a, b = ([None if v is None or math.isnan(v) else v for v in s] for s in tied_samples(4, distinct))
    # text and arrays made of a null are not null themselves
    df1, df2 = (frame(spark_forty_ranges, v).selectExpr(f"CASE WHEN x IS NOT NULL THEN {expression} END as x"
                                                         .format(k=k))
                for v, k in ((a, "k"), (b, "K")))
    if expression.startswith("date_add"):
        a, b = ([None if v is None else math.floor(v / 8) for v in s] for s in (a, b))
    stat, _ = ch.spark_ks_2samp(df1, df2)
    assert stat == exact_ks_statistic(present(a), present(b))


def test_get_cdf_is_the_empirical_distribution(spark, count_jobs):
    values = [3.0, 1.0, 1.0, None, NAN, 2.0, 7.5, 1.0]
    df = frame(spark, values).selectExpr("x", "'ignored' as other")
    with count_jobs() as jobs:
        cdf = ch.get_cdf(df, "F")
    assert jobs.jobs == 0
    assert cdf.columns == ["x", "F"]
    got = {r.x: r.F for r in cdf.collect()}
    sample = np.sort(present(values))
    assert got == {v: np.searchsorted(sample, v, side="right") / len(sample) for v in np.unique(sample)}


@pytest.mark.parametrize("name, col_name", [("__vesk_count", "F"), ("n", "value"), ("value", "n")])
def test_get_cdf_any_column_names(spark, name, col_name):
    values = [2.0, 1.0, 2.0, None, 4.0]
    cdf = ch.get_cdf(frame(spark, values, name=name), col_name)
    assert cdf.columns == [name, col_name]
    assert sorted(tuple(r) for r in cdf.collect()) == [(1.0, 0.25), (2.0, 0.75), (4.0, 1.0)]


# --- histogram handler: categorical ----------------------------------------------------------


def test_categorical_fractions_are_aligned(spark):
    expected = frame(spark, ["a", "a", "b", None], "string")
    new = frame(spark, ["b", "c"], "string")
    e, n = ch.spark_histogram_handler(expected, new, is_categorical=True, breakpoints=[0, 1], number_of_bins=3)
    assert all(type(v) is float for v in e + n)
    # the key order follows Spark's groups, but the lists are aligned and new-only keys come last
    assert sorted(zip(e, n)) == sorted([(2 / 3, 0.0), (1 / 3, 0.5), (0.0, 0.5)])
    assert (e[-1], n[-1]) == (0.0, 0.5)


@pytest.mark.parametrize(
    "expected, new, dtype, result",
    [
        ([None, None], ["b", "c", "c"], "string", ([], [1 / 3, 2 / 3])),
        ([None], [None], "string", ([], [])),
        ([1.0, NAN, NAN, 1.0, 2.0], [NAN], "double", ([2 / 3, 1 / 3], [])),  # NaN is never a category
    ],
)
def test_categorical_missing_values(spark, expected, new, dtype, result):
    e, n = ch.spark_histogram_handler(frame(spark, expected, dtype), frame(spark, new, dtype), is_categorical=True)
    assert (sorted(e), sorted(n)) == (sorted(result[0]), sorted(result[1]))


# Struct fields whose names repeat or differ only in case: {0}, {1}, ... are field names, and each
# case counts as the same values under distinct names do.
TWIN_CATEGORIES = {
    "struct<a:timestamp,A:timestamp>": (
        "named_struct('{0}', timestamp_seconds(v * 3600), '{1}', timestamp_seconds(v % 2))", ["a", "A"]),
    "struct<a:int,a:int>": ("named_struct('{0}', v % 3, '{1}', v % 2)", ["a", "a"]),
    "array<struct<k,K>>": ("array(named_struct('{0}', v % 2, '{1}', make_ym_interval(0, v % 3)))", ["k", "K"]),
    "map of struct<a,A>": ("map(v % 2, named_struct('{0}', timestamp_seconds(v % 3), '{1}', v % 2))", ["a", "A"]),
    "struct<s,S> of struct<a,A>": (
        "named_struct('{0}', named_struct('{1}', make_ym_interval(1, v % 3), '{2}', v % 2), '{3}', map(v % 2, v))",
        ["s", "a", "A", "S"]),
}


@pytest.mark.parametrize("session", ["spark", "spark_ansi_off"])
@pytest.mark.parametrize("case", list(TWIN_CATEGORIES))
def test_categorical_reads_struct_fields_by_position(request, session, case):
    spark = request.getfixturevalue(session)
    template, names = TWIN_CATEGORIES[case]

    def frames(names):
        column = template.format(*names)
        expected = spark.sql(f"SELECT IF(v = 4, NULL, {column}) AS x FROM range(7) AS r(v)")
        new = spark.sql(f"SELECT {column} AS x FROM range(2, 12) AS r(v)")
        return expected, new

    e, n = ch.spark_histogram_handler(*frames(names), is_categorical=True)
    e_distinct, n_distinct = ch.spark_histogram_handler(*frames([f"p{i}" for i in range(len(names))]),
                                                        is_categorical=True)
    assert sorted(zip(e, n)) == sorted(zip(e_distinct, n_distinct))
    assert len(e) > 2 and math.isclose(sum(e), 1) and math.isclose(sum(n), 1)


def sql_frame(session, values):
    return session.sql(" UNION ALL ".join(f"SELECT {v} AS x" for v in values))


def spark_key(value):
    """A collected value as a key equal where Spark's values are: NaN equal to NaN, a map its sorted entries."""
    if isinstance(value, float) and math.isnan(value):
        return "NaN"
    if isinstance(value, dict):
        return tuple(sorted((spark_key(k), spark_key(v)) for k, v in value.items()))
    if isinstance(value, (list, tuple)):
        return tuple(spark_key(v) for v in value)
    if isinstance(value, bytearray):
        return bytes(value)
    return value


def oracle_pairs(expected, new):
    counts = [Counter(spark_key(row[0]) for row in df.collect() if row[0] is not None) for df in (expected, new)]
    keys = set(counts[0]) | set(counts[1])
    return sorted((counts[0][k] / counts[0].total(), counts[1][k] / counts[1].total()) for k in keys)


NULL_ARRAY = "CAST(NULL AS array<int>)"
MAP_AB, MAP_BA = "map('a', 1, 'b', 2)", "map('b', 2, 'a', 1)"
YM = "make_ym_interval"


# Values as SQL, each frame one row per value, and the view of the frame that the oracle collects
# (PySpark cannot hand back year-month intervals; their text is canonical).
@pytest.mark.parametrize(
    "session, expected, new, view",
    [
        pytest.param("spark", ["array(1, 2)", "array(1, 2)", "array(2, 1)", "array()", NULL_ARRAY, "array(NULL)"],
                     ["array(2, 1)", "array()", "array()", "array(3)", NULL_ARRAY], "x", id="arrays"),
        pytest.param("spark", ["array(array(1), array(2, 3))", "array(array(1))", "array(array(1))",
                               "array(array())"],
                     ["array(array(2, 3), array(1))", "array(array(1))", "array(array())", "array(array())",
                      "array(array())"], "x", id="arrays of arrays"),
        pytest.param("spark", [MAP_AB, MAP_BA, MAP_AB, "map('c', 3)", "map('a', NULL)",
                               "CAST(NULL AS map<string,int>)"],
                     [MAP_BA, "map('c', 3)", "map('c', 3)", "map('a', 1)"], "x", id="maps"),
        pytest.param("spark", [f"named_struct('n', 1, 'm', {MAP_AB})", f"named_struct('n', 1, 'm', {MAP_BA})",
                               "named_struct('n', 2, 'm', map('c', 3))"],
                     [f"named_struct('n', 1, 'm', {MAP_BA})", "named_struct('n', 1, 'm', map('a', 1))",
                      "named_struct('n', 1, 'm', map('a', 1))", "CAST(NULL AS struct<n:int,m:map<string,int>>)"],
                     "x", id="map in a struct"),
        pytest.param("spark", ["named_struct('a', array(1, 2), 's', 'x')", "named_struct('a', array(1, 2), 's', 'x')",
                               "named_struct('a', array(2, 1), 's', 'x')", "named_struct('a', NULL, 's', 'x')"],
                     ["named_struct('a', array(2, 1), 's', 'x')", "named_struct('a', array(1, 2), 's', 'y')"],
                     "x", id="struct of an array"),
        pytest.param("spark_bytearrays", ["X'01'", "X'01'", "X'0203'", "X''"], ["X'0203'", "X'04'", "X'04'"], "x",
                     id="binary"),
        pytest.param("spark_bytearrays", ["array(X'01', X'02')", "array(X'01', X'02')", "array(X'02')"],
                     ["array(X'02')", "array(X'01')"], "x", id="arrays of binary"),
        pytest.param("spark", [f"map('a', {YM}(1, 2))", f"map('a', {YM}(0, 14))",
                               f"map('b', {YM}(0, 1), 'a', {YM}(0, 0))"],
                     [f"map('a', {YM}(0, 0), 'b', {YM}(0, 1))", f"map('a', {YM}(1, 3))", f"map('a', {YM}(1, 3))"],
                     "transform_values(x, (k, v) -> CAST(v AS STRING)) AS x", id="map of year-month intervals"),
        pytest.param("spark", ["array(double('NaN'), NULL)", "array(double('NaN'), NULL)", "array(1.0D)",
                               "array(double('NaN'))", "array(-0.0D)"],
                     ["array(double('NaN'), NULL)", "array(0.0D)", "array(0.0D)", "array(1.0D)"], "x",
                     id="NaN and null in arrays"),
        pytest.param("spark", ["named_struct('a', double('NaN'))", "named_struct('a', double('NaN'))",
                               "named_struct('a', 1.0D)"],
                     ["named_struct('a', double('NaN'))", "named_struct('a', 2.0D)", "named_struct('a', 2.0D)"],
                     "x", id="NaN in a struct"),
    ],
)
def test_categorical_unhashable_values(request, session, expected, new, view):
    s = request.getfixturevalue(session)
    expected, new = sql_frame(s, expected), sql_frame(s, new)
    e, n = ch.spark_histogram_handler(expected, new, is_categorical=True)
    assert all(type(v) is float for v in e + n)
    assert len(e) == len(n)
    # the same divisions of the same counts: equal exactly
    assert sorted(zip(e, n)) == oracle_pairs(expected.selectExpr(view), new.selectExpr(view))


# --- histogram handler: categorical timestamps in a driver zone that repeats an hour ---------

# Two instants an hour apart that the driver's zone shows as one local time, 01:30 on the day
# New York leaves daylight saving time: PySpark hands both back as the same naive datetime.
T1, T2 = "TIMESTAMP'2021-11-07 05:30:00+00:00'", "TIMESTAMP'2021-11-07 06:30:00+00:00'"

FALL_BACK_CASES = {
    "plain": ([T1, T2, T2, "CAST(NULL AS TIMESTAMP)"], [T1], [(1 / 3, 1.0), (2 / 3, 0.0)]),
    "one each": ([T1], [T2], [(0.0, 1.0), (1.0, 0.0)]),
    "arrays": ([f"array({T1})", f"array({T1}, {T2})", f"array({T1}, NULL)"],
               [f"array({T2})", f"array({T2}, {T1})", f"array({T1}, NULL)"],
               [(0.0, 1 / 3), (0.0, 1 / 3), (1 / 3, 0.0), (1 / 3, 0.0), (1 / 3, 1 / 3)]),
    "struct": ([f"named_struct('t', {T1}, 'n', 1)", "named_struct('t', CAST(NULL AS TIMESTAMP), 'n', 1)",
                "CAST(NULL AS struct<t:timestamp,n:int>)"],
               [f"named_struct('t', {T2}, 'n', 1)", "named_struct('t', CAST(NULL AS TIMESTAMP), 'n', 1)"],
               [(0.0, 0.5), (0.5, 0.0), (0.5, 0.5)]),
    "map keys": ([f"map({T1}, 1, {T2}, 2)", f"map({T2}, 2, {T1}, 1)", f"map({T1}, 1)"], [f"map({T2}, 1)"],
                 [(0.0, 1.0), (1 / 3, 0.0), (2 / 3, 0.0)]),
    "map values": ([f"map('a', {T1}, 'b', {T2})", f"map('b', {T2}, 'a', {T1})"], [f"map('a', {T2}, 'b', {T1})"],
                   [(0.0, 1.0), (1.0, 0.0)]),
    # no zone conversion on the way back: the same local time is the same value
    "without time zone": (["TIMESTAMP_NTZ'2021-11-07 01:30:00'"], ["TIMESTAMP_NTZ'2021-11-07 01:30:00'"],
                          [(1.0, 1.0)]),
}

FALL_BACK_SCRIPT = """
import json, sys
from local_session import local_session
from vesk.spark import calculation_handlers as ch

spark = local_session()
t1, t2, cases = json.loads(sys.argv[1])
merged = [r[0] for r in spark.sql(f"SELECT {t1} UNION ALL SELECT {t2}").collect()]
def frame(values):
    return spark.sql(" UNION ALL ".join(f"SELECT {v} AS x" for v in values))
results = {name: ch.spark_histogram_handler(frame(e), frame(n), is_categorical=True)
           for name, (e, n) in cases.items()}
print("OUTCOMES " + json.dumps([merged[0] == merged[1], results]))
"""


@pytest.fixture(scope="module")
def fall_back_outcomes():
    cases = {name: (e, n) for name, (e, n, _) in FALL_BACK_CASES.items()}
    merged, results = outcomes_in_zone(FALL_BACK_SCRIPT, [T1, T2, cases])
    assert merged, "the driver's zone must show both instants as one local time"
    return results


@pytest.mark.parametrize("name", list(FALL_BACK_CASES))
def test_categorical_timestamps_are_instants(fall_back_outcomes, name):
    e, n = fall_back_outcomes[name]
    assert len(e) == len(n)
    assert sorted(zip(e, n)) == FALL_BACK_CASES[name][2]


# --- histogram handler: numeric ------------------------------------------------------------


@pytest.mark.parametrize(
    "expected, new, breakpoints",
    [
        # every breakpoint is an edge, and the last bucket keeps its upper edge
        ([0, 1, 5, 99, 100, 101, -1, None, NAN], [4, 5, 50, 100.5], [0, 5, 100]),
        ([0, 5, 10], [11, 12], [0, 10]),
        ([1, 2, 2, 3, 3, 3], [0, 3, 6], (0, 2, 2, 3)),  # a repeated edge is an empty bucket
        ([0.5, 1.5, 2.5, 3.5], [2.0, 2.0], np.array([0.0, 1.0, 2.0, 2.0])),
        ([-5, 0, 5], [float("inf")], [float("-inf"), 0, float("inf")]),
        ([2, 2, 3], [2, 1], [2, 2, 2]),  # one distinct edge: only the value itself is counted
        # -0.0 equals 0.0: it is inside a bucket starting at 0 and below one starting above it
        ([-0.0, 0.0, 0.5, 1.0], [-0.0], [0, 1]),
        ([-1, -0.0, 0.0, 2], [-0.0, -0.5], [-1, -0.0, 0.0, 2]),
        (list(np.linspace(-1, 11, 997)), [0, 0, 5, 10, 10], [0, 0] + list(np.linspace(0, 10, 200)) + [10]),
    ],
)
def test_breakpoints_agree_with_numpy(spark, expected, new, breakpoints):
    e, n = ch.spark_histogram_handler(frame(spark, expected), frame(spark, new), breakpoints=breakpoints, extra=1)
    assert all(type(v) is np.float64 for v in e + n)
    assert e == pytest.approx(np_fractions(expected, breakpoints), abs=1e-15)
    assert n == pytest.approx(np_fractions(new, breakpoints), abs=1e-15)


def beside(edges):
    """Every edge, and the doubles just below and just above it."""
    edges = np.asarray(edges, dtype=float)
    return np.concatenate([edges, np.nextafter(edges, -np.inf), np.nextafter(edges, np.inf)])


@pytest.mark.parametrize(
    "edges",
    [
        np.linspace(0, 0.3, 4),  # evenly spaced (0.1 is no double): placed by arithmetic, then corrected
        np.linspace(-7.1, 1e6, 129),
        [0, 1, 2.5, 3, 4],  # nearly even: the arithmetic guess is one off either way
        np.linspace(1e15, 1e15 + 10, 1001),  # spacing below the doubles' own: repeated edges
        [0.0, 0.001, 0.002, 0.25, 7.0],  # uneven: placed by search
    ],
)
def test_values_at_and_beside_every_edge(spark, edges):
    values = beside(edges)
    e, n = ch.spark_histogram_handler(frame(spark, values), frame(spark, values[::3]), breakpoints=edges)
    assert e == pytest.approx(np_fractions(values, edges), abs=1e-15)
    assert n == pytest.approx(np_fractions(values[::3], edges), abs=1e-15)


@pytest.mark.parametrize("lo, hi, bins", [(0.0, 0.3, 3), (-1.7, 93.1, 129), (1e15, 1e15 + 3, 1000)])
def test_data_derived_edges_place_values_beside_them_as_numpy(spark, lo, hi, bins):
    # the edges the handler derives from the data's bounds
    edges = np.array(ch.scale_range(np.arange(0, bins + 1) / bins * 100, lo, hi))
    edges[0], edges[-1] = lo, hi
    values = np.clip(beside(edges), lo, hi)
    e, n = ch.spark_histogram_handler(frame(spark, values), frame(spark, [lo, hi]), number_of_bins=bins)
    assert e == pytest.approx(np_fractions(values, edges), abs=1e-15)
    assert n == pytest.approx(np_fractions([lo, hi], edges), abs=1e-15)


@pytest.mark.parametrize("number_of_bins", [1, 4, 13, 300])
def test_data_derived_bins_agree_with_numpy(spark, number_of_bins):
    rng = np.random.default_rng(number_of_bins)
    a, b = rng.normal(size=300), rng.normal(0.4, 1.5, size=200)
    e, n = ch.spark_histogram_handler(frame(spark, a), frame(spark, b), number_of_bins=number_of_bins)
    union = np.concatenate([a, b])
    edges = np.histogram_bin_edges(union, bins=number_of_bins)
    assert e == pytest.approx(np_fractions(a, edges), abs=1e-15)
    assert n == pytest.approx(np_fractions(b, edges), abs=1e-15)


def test_data_derived_bins_count_the_maximum_and_skip_nan(spark):
    # bounds 0 and 10 come from the values; NaN is neither a bound nor counted
    e, n = ch.spark_histogram_handler(frame(spark, [0, 3, 10, NAN, None]), frame(spark, [7.5, 10, NAN]), number_of_bins=4)
    assert e == [1 / 3, 1 / 3, 0.0, 1 / 3]
    assert n == [0.0, 0.0, 0.0, 1.0]


@pytest.mark.parametrize("number_of_bins", [4, 7, None, 150])
def test_quantile_buckets_agree_with_numpy(spark, number_of_bins):
    rng = np.random.default_rng(3)
    a, b = rng.exponential(size=400), rng.exponential(2.0, size=350)
    e, n = ch.spark_histogram_handler(frame(spark, a), frame(spark, b), number_of_bins=number_of_bins,
                                      bucket_type="quantiles")
    union = np.concatenate([a, b])
    bins = number_of_bins or max(10, round(1 + 3.322 * np.log10(len(union))))
    # on data this small the engine's percentiles are exact: the inverted empirical distribution
    edges = np.quantile(union, np.arange(0, bins + 1) / bins * 100 / 100, method="inverted_cdf")
    assert len(e) == len(n) == bins
    assert e == pytest.approx(np_fractions(a, edges), abs=1e-15)
    assert n == pytest.approx(np_fractions(b, edges), abs=1e-15)


@pytest.mark.parametrize("rows, bins", [(723, 10), (724, 11), (1000, 11), (10_000, 14)])
def test_derived_bin_count_counts_null_rows(spark, rows, bins):
    expected = spark.range(rows - 23).selectExpr("cast(id as double) as x")
    new = frame(spark, [None] * 20 + [1.0, 2.0, 3.0])
    e, n = ch.spark_histogram_handler(expected, new)
    assert len(e) == len(n) == bins


@pytest.mark.parametrize("bucket_type", ["bins", "quantiles"])
def test_one_value_puts_all_mass_in_one_bucket(spark, bucket_type):
    e, n = ch.spark_histogram_handler(frame(spark, [5, 5, 5]), frame(spark, [5, None]), number_of_bins=4,
                                      bucket_type=bucket_type)
    assert len(e) == len(n) == 4
    assert sorted(e) == sorted(n) == [0.0, 0.0, 0.0, 1.0]
    assert e == n
    if bucket_type == "bins":
        assert e == np_fractions([5, 5, 5], np.histogram_bin_edges([5.0], bins=4))


@pytest.mark.parametrize(
    "expected, new",
    [([], []), ([None, NAN], [None])],
)
@pytest.mark.parametrize("kwargs", [{}, {"number_of_bins": 3}, {"bucket_type": "quantiles"}])
def test_no_value_to_bucket_gives_empty_lists(spark, expected, new, kwargs):
    assert ch.spark_histogram_handler(frame(spark, expected), frame(spark, new), **kwargs) == ([], [])


def test_one_frame_without_values_keeps_the_other(spark):
    e, n = ch.spark_histogram_handler(frame(spark, [None]), frame(spark, [1, 2, 3, 4]), number_of_bins=2)
    assert (e, n) == ([], [0.5, 0.5])


@pytest.mark.parametrize("name", ["a.b", "we`ird", "count", "Frame", "guess", "value"])
def test_any_column_name(spark, name):
    expected, new = frame(spark, [1, 2, 2, 3], name=name), frame(spark, [2, 3, 4], name=name)
    assert ch.spark_histogram_handler(expected, new, breakpoints=[1, 2, 3, 4]) == ([0.25, 0.5, 0.25],
                                                                                   [0.0, 1 / 3, 2 / 3])
    assert ch.spark_histogram_handler(expected, new, number_of_bins=3) == ([0.25, 0.5, 0.25], [0.0, 1 / 3, 2 / 3])
    assert sorted(ch.spark_histogram_handler(expected, new, is_categorical=True)[0]) == [0.0, 0.25, 0.25, 0.5]
    assert ch.spark_ks_2samp(expected, new)[0] == scipy.stats.ks_2samp([1, 2, 2, 3], [2, 3, 4]).statistic


@pytest.mark.parametrize(
    "kwargs, message",
    [
        ({"bucket_type": "deciles"}, "'bins' or 'quantiles'.*'deciles'"),
        ({"breakpoints": []}, "at least two"),
        ({"breakpoints": [3]}, "at least two"),
        ({"breakpoints": [0, 5, 2]}, "ascending"),
        ({"breakpoints": [0, NAN]}, "NaN"),
        ({"breakpoints": [0, "x"]}, "numbers"),
        ({"breakpoints": [0, 10**400]}, "numbers within the range of a double"),
    ],
)
def test_bad_arguments(spark, kwargs, message):
    with pytest.raises(ValueError, match=message):
        ch.spark_histogram_handler(frame(spark, [1, 2]), frame(spark, [1, 2]), **kwargs)


@pytest.mark.parametrize(
    "number_of_bins, error, message",
    [
        (0, ValueError, "number_of_bins must be at least 1, got 0"),
        (-1, ValueError, "number_of_bins must be at least 1, got -1"),
        (2**63, ValueError, "number_of_bins must be at most 100000, got 9223372036854775808"),
        (2.5, ValueError, "number_of_bins must be a whole number, got 2.5"),
        (NAN, ValueError, "number_of_bins must be a whole number, got nan"),
        (float("inf"), ValueError, "number_of_bins must be a whole number, got inf"),
        (True, TypeError, "number_of_bins must be a whole number or None, not bool"),
        ("4", TypeError, "number_of_bins must be a whole number or None, not str"),
        ([4], TypeError, "number_of_bins must be a whole number or None, not list"),
    ],
)
@pytest.mark.parametrize("bucket_type", ["bins", "quantiles"])
def test_bad_bin_counts(spark, number_of_bins, error, message, bucket_type):
    with pytest.raises(error, match=re.escape(message)):
        ch.spark_histogram_handler(frame(spark, [1, 2]), frame(spark, [1, 2]), number_of_bins=number_of_bins,
                                   bucket_type=bucket_type)


@pytest.mark.parametrize("number_of_bins", [4.0, np.int64(4), np.float32(4.0)])
def test_whole_bin_counts_of_other_types(spark, number_of_bins):
    expected, new = frame(spark, [0, 1, 2, 3, 9]), frame(spark, [4, 5])
    assert ch.spark_histogram_handler(expected, new, number_of_bins=number_of_bins) == \
        ch.spark_histogram_handler(expected, new, number_of_bins=4)


# The documented largest bucket count, in every numeric way, on a small frame.
MAX_BINS = 100_000


@pytest.mark.parametrize("way", ["bins", "quantiles", "breakpoints"])
def test_largest_bucket_count_runs(spark, way):
    rng = np.random.default_rng(11)
    a, b = rng.normal(size=300), rng.normal(0.5, size=200)
    union = np.concatenate([a, b])
    if way == "breakpoints":
        edges = np.linspace(-3, 3, MAX_BINS + 1)
        kwargs = {"breakpoints": edges}
    else:
        kwargs = {"number_of_bins": MAX_BINS, "bucket_type": way}
        edges = np.histogram_bin_edges(union, bins=MAX_BINS) if way == "bins" else None
    e, n = ch.spark_histogram_handler(frame(spark, a), frame(spark, b), **kwargs)
    assert len(e) == len(n) == MAX_BINS
    if edges is not None:
        assert e == pytest.approx(np_fractions(a, edges), abs=1e-15)
        assert n == pytest.approx(np_fractions(b, edges), abs=1e-15)
    else:
        assert sum(e) == pytest.approx(1.0) and sum(n) == pytest.approx(1.0)

    with pytest.raises(ValueError, match="at most 100000"):
        if way == "breakpoints":
            ch.spark_histogram_handler(frame(spark, a), frame(spark, b), breakpoints=np.linspace(-3, 3, MAX_BINS + 2))
        else:
            ch.spark_histogram_handler(frame(spark, a), frame(spark, b), number_of_bins=MAX_BINS + 1, bucket_type=way)


def bad_calls(spark):
    df = frame(spark, [1.0, 2.0])
    handler = ch.spark_histogram_handler
    return {
        "scale_range ints": lambda: ch.scale_range(np.array([1, 2, 3]), 0, 1),
        "scale_range text bound": lambda: ch.scale_range(np.array([1.0, 2.0]), "a", 1),
        "scale_range text": lambda: ch.scale_range("abc", 0, 1),
        "handler frame": lambda: handler(None, df),
        "handler new frame": lambda: handler(df, [1.0, 2.0], breakpoints=[0, 1]),
        "handler bins": lambda: handler(df, df, number_of_bins=2**64),
        "handler bins text": lambda: handler(df, df, number_of_bins=b"4"),
        "handler breakpoints": lambda: handler(df, df, breakpoints=5),
        "handler breakpoints huge": lambda: handler(df, df, breakpoints=[0, 2**1100]),
        "handler bucket type": lambda: handler(df, df, bucket_type=5),
        "get_cdf frame": lambda: ch.get_cdf("df", "F"),
        "get_cdf name": lambda: ch.get_cdf(df, 5),
        "ks frame": lambda: ch.spark_ks_2samp(df, None),
        "ks frame first": lambda: ch.spark_ks_2samp([1, 2], df),
    }


@pytest.mark.parametrize(
    "call",
    ["scale_range ints", "scale_range text bound", "scale_range text", "handler frame", "handler new frame",
     "handler bins", "handler bins text", "handler breakpoints", "handler breakpoints huge", "handler bucket type",
     "get_cdf frame", "get_cdf name", "ks frame", "ks frame first"],
)
def test_bad_arguments_get_python_errors(spark, call):
    with pytest.raises((TypeError, ValueError)) as err:
        bad_calls(spark)[call]()
    text = f"{type(err.value).__module__}.{type(err.value).__name__}: {err.value}"
    for binding_text in ("Unable to cast", "pybind11", "PYBIND11", "std::", "C++"):
        assert binding_text not in text
    if not call.startswith("scale_range"):  # NumPy's own errors there
        # the argument is named
        assert re.search(r"expected_dist|new_dist|number_of_bins|bucket_type|breakpoints|df1|df2|\bdf\b|col_name",
                         str(err.value))


def test_equal_width_buckets_need_a_range_that_fits_a_double(spark):
    a, b = [-1e308, 0.0, 1e308], [1e308, 1e308, 1e307]
    expected, new = frame(spark, a), frame(spark, b)
    for kwargs in ({}, {"number_of_bins": 4}):
        with pytest.raises(ValueError, match=r"column 'x' runs from -1e\+308 to 1e\+308"):
            ch.spark_histogram_handler(expected, new, **kwargs)
    # edges that need no width still tell the samples apart
    edges = [-1e308, 0.0, 1e308]
    assert ch.spark_histogram_handler(expected, new, breakpoints=edges) == (np_fractions(a, edges),
                                                                            np_fractions(b, edges))
    e, n = ch.spark_histogram_handler(expected, new, number_of_bins=2, bucket_type="quantiles")
    assert e != n


def test_bad_columns(spark):
    with pytest.raises(ValueError, match="'x' of new_dist has type string"):
        ch.spark_histogram_handler(frame(spark, [1.0]), frame(spark, ["1"], "string"), breakpoints=[0, 1])
    # year-month intervals are no numbers to bucket: refused by name, not by a failing hand-back
    with pytest.raises(ValueError, match="'x' of expected_dist has type interval year to month; numeric buckets"):
        ch.spark_histogram_handler(spark.range(3).selectExpr("make_ym_interval(1, CAST(id AS INT)) AS x"),
                                   frame(spark, [1.0]))
    with pytest.raises(ValueError, match="infinite"):
        ch.spark_histogram_handler(frame(spark, [1.0, float("inf")]), frame(spark, [1.0]))
    with pytest.raises(AnalysisException):
        ch.spark_histogram_handler(frame(spark, [1.0]), frame(spark, [1.0], name="y"), breakpoints=[0, 1])


@pytest.mark.parametrize(
    "kwargs, jobs",
    [
        ({"breakpoints": [0, 10, 50, 100]}, 1),  # one pass counts both frames
        ({}, 2),  # bounds, then counts
        ({"bucket_type": "quantiles"}, 2),  # bounds and percentiles in one pass
        ({"bucket_type": "quantiles", "number_of_bins": 5}, 2),
        ({"is_categorical": True}, 2),
    ],
)
def test_histogram_passes(spark_one_job, count_jobs, kwargs, jobs):
    expected = spark_one_job.range(1000).selectExpr("cast(id % 97 as double) as x")
    new = spark_one_job.range(500).selectExpr("cast(id % 50 as double) as x")
    with count_jobs() as counter:
        e, n = ch.spark_histogram_handler(expected, new, **kwargs)
    assert counter.jobs == jobs
    assert sum(e) == pytest.approx(1.0) and sum(n) == pytest.approx(1.0)
