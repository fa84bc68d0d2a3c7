"""BaseSparkDatasetMixin: segment frames, filtered row counts and the statistics of one column.

Every statistic is checked against NumPy or pandas on the same values.
"""

import math
import random
from decimal import Decimal
from fractions import Fraction

import numpy as np
import pandas as pd
import pytest
from pyspark.errors import AnalysisException, ParseException
from pyspark.sql import DataFrame, Row

from vesk.datasets import DataBackend, DatasetSegment, SimpleDataset
from vesk.spark.datasets.base_spark_dataset import BaseSparkDatasetMixin
from local_session import outcomes_in_zone


class Plain(BaseSparkDatasetMixin, SimpleDataset[DataFrame, DataFrame]):
    pass


class Recording(Plain):
    """Records how the statistics ask for their data, and serves a column `g` of its own, as the
    bias dataset does for its protected column."""

    def __init__(self, *args, **kwargs):
        super().__init__(*args, **kwargs)
        self.calls = []

    def get_segment_data(self, *args, **kwargs):
        self.calls.append((args, kwargs))
        if kwargs.get("name") == "g":
            return self._all_data.select((self._all_data["x"] * 10).alias("g"))
        return BaseSparkDatasetMixin.get_segment_data(self, *args, **kwargs)


SCHEMA = "x int, y double, s string, n double, t int"
# training x: 3, 1, 3, 2
TRAINING = [(3, 0.5, "b", None, 0), (1, 1.5, "a", None, 1), (3, float("nan"), "b", None, 0), (2, None, None, None, 1)]
VALIDATION = [(7, -2.0, "c", None, 1)]
TESTING = [(5, 4.0, "a", None, 0), (5, 8.0, "a", None, 1)]
SPLITS = {DatasetSegment.TRAINING: TRAINING, DatasetSegment.VALIDATION: VALIDATION, DatasetSegment.TESTING: TESTING,
          DatasetSegment.ALL: TRAINING + VALIDATION + TESTING, None: TRAINING + VALIDATION + TESTING}
COLUMNS = ["x", "y", "s", "n", "t"]


@pytest.fixture(scope="module")
def splits(spark):
    return [spark.createDataFrame(rows, SCHEMA) for rows in (TRAINING, VALIDATION, TESTING)]


def dataset(splits, cls=Plain):
    training, validation, testing = splits
    return cls(training_data=training, validation_data=validation, testing_data=testing,
               feature_names=["x", "y", "s", "n"], categorical_features=["s"], continuous_features=["x", "y", "n"],
               target_name="t")


@pytest.fixture(scope="module")
def ds(splits):
    return dataset(splits)


def values(segment, column):
    """The column's values in a segment, as a pandas Series (None and NaN both missing)."""
    return pd.DataFrame(SPLITS[segment], columns=COLUMNS)[column]


SEGMENTS = [DatasetSegment.TRAINING, DatasetSegment.VALIDATION, DatasetSegment.TESTING, DatasetSegment.ALL, None]


# ---- segment frames ------------------------------------------------------------------------------

@pytest.mark.parametrize("segment", SEGMENTS)
@pytest.mark.parametrize("name", ["x", "t"])
def test_segment_frame_holds_the_column_of_its_split(ds, segment, name):
    frame = ds.get_segment_data(name=name, dataset_segment=segment)
    assert frame.columns == [name]
    assert sorted(r[0] for r in frame.collect()) == sorted(values(segment, name))


@pytest.mark.parametrize("segment", SEGMENTS)
@pytest.mark.parametrize("name", ["x", "t"])
def test_segment_frame_with_a_mask_keeps_the_rows_that_pass(ds, segment, name):
    frame = ds.get_segment_data(name=name, dataset_segment=segment, mask="s = 'a'")
    expected = pd.DataFrame(SPLITS[segment], columns=COLUMNS).query("s == 'a'")[name]
    assert frame.columns == [name]
    assert sorted(r[0] for r in frame.collect()) == sorted(expected)


def test_segment_frame_is_memoised_per_call_form(ds):
    by_keyword = ds.get_segment_data(name="x", dataset_segment=DatasetSegment.TRAINING, mask="x > 1")
    assert ds.get_segment_data(name="x", dataset_segment=DatasetSegment.TRAINING, mask="x > 1") is by_keyword
    assert ds.get_segment_data("x", DatasetSegment.TRAINING, "x > 1") is not by_keyword


@pytest.mark.parametrize("name, segment, error", [
    ("x", DatasetSegment.ALL, ValueError),           # the mask error of `feature`
    ("t", DatasetSegment.ALL, ParseException),       # the target: Spark's own error
    ("x", DatasetSegment.TRAINING, ParseException),  # a split: Spark's own error
])
def test_a_mask_that_does_not_parse(ds, name, segment, error):
    with pytest.raises(error) as info:
        ds.get_segment_data(name=name, dataset_segment=segment, mask="x >")
    if error is ValueError:
        assert str(info.value) == 'Problem with mask "x >" for feature "x"'


def test_a_column_that_does_not_exist_fails_with_sparks_error(ds):
    with pytest.raises(AnalysisException):
        ds.get_segment_data(name="nope", dataset_segment=DatasetSegment.TESTING)


# ---- filtered row counts -------------------------------------------------------------------------

@pytest.mark.parametrize("segment", SEGMENTS)
@pytest.mark.parametrize("condition, keep", [
    ("", lambda r: True),
    ("x >= 3", lambda r: r[0] >= 3),
    ("s IS NULL", lambda r: r[2] is None),
])
def test_filter_count(ds, segment, condition, keep):
    assert ds.filter_count(condition, segment) == sum(1 for r in SPLITS[segment] if keep(r))


def test_filter_count_counts_once_per_memo_key(spark_one_job, count_jobs):
    ds = dataset([spark_one_job.createDataFrame(rows, SCHEMA) for rows in (TRAINING, VALIDATION, TESTING)])
    with count_jobs() as first:
        assert ds.filter_count("x > 1", DatasetSegment.TRAINING) == 3
    with count_jobs() as again:
        assert ds.filter_count("x > 1", DatasetSegment.TRAINING) == 3
    with count_jobs() as by_keyword:
        assert ds.filter_count("x > 1", dataset_segment=DatasetSegment.TRAINING) == 3
    assert (first.jobs, again.jobs, by_keyword.jobs) == (1, 0, 1)


def test_filter_count_passes_sparks_error_and_stores_nothing(splits, count_jobs):
    ds = dataset(splits)
    for _ in range(2):
        with pytest.raises(AnalysisException):
            ds.filter_count("nope > 1")


# ---- the statistics against pandas ---------------------------------------------------------------

def inverted_cdf(series, q):
    """The smallest value v with at least q of the values at or below v: what percentile_approx
    returns when its accuracy exceeds the number of values."""
    return np.quantile(series.dropna().to_numpy(), q, method="inverted_cdf")


@pytest.mark.parametrize("segment", SEGMENTS)
def test_statistics_agree_with_pandas(ds, segment):
    x = values(segment, "x")
    kw = dict(dataset_segment=segment)
    assert ds.feature_min("x", **kw) == x.min()
    assert ds.feature_max("x", **kw) == x.max()
    assert ds.mean("x", **kw) == pytest.approx(x.mean())
    assert ds.median("x", **kw) == inverted_cdf(x, 0.5)
    assert ds.quantiles("x", [0.75, 0.25], **kw) == list(inverted_cdf(x, [0.75, 0.25]))
    assert ds.get_feature_categories("x", **kw) == tuple(sorted(x.unique()))
    assert ds.all_identical("x", **kw) is bool(x.nunique(dropna=False) == 1)


def test_the_training_split_example(ds):
    kw = dict(dataset_segment=DatasetSegment.TRAINING)
    assert ds.get_feature_categories("x", **kw) == (1, 2, 3)
    assert ds.all_identical("x", **kw) is False
    assert (ds.feature_min("x", **kw), ds.feature_max("x", **kw), ds.mean("x", **kw)) == (1, 3, 2.25)


def test_quantiles_within_the_accuracy_of_percentile_approx(spark):
    rng = random.Random(7)
    xs = [rng.gauss(0, 1) for _ in range(3000)]
    frame = spark.createDataFrame([(x, i % 2) for i, x in enumerate(xs)], "x double, t int")
    ds = Plain(training_data=frame, feature_names=["x"], continuous_features=["x"])
    qs = [0.01, 0.1, 0.5, 0.9, 0.99]
    assert ds.quantiles("x", qs) == list(np.quantile(xs, qs, method="inverted_cdf"))
    # the median's accuracy of 10000 allows a rank error of 3000 / 10000 < 1: exact here too
    assert ds.median("x") == np.quantile(xs, 0.5, method="inverted_cdf")
    assert ds.mean("x") == pytest.approx(np.mean(xs))


def test_min_and_max_follow_sparks_order(ds):
    assert (ds.feature_min("s"), ds.feature_max("s")) == ("a", "c")
    # NaN is missing: the largest value is the largest number, though Spark orders NaN above it
    assert (ds.feature_min("y"), ds.feature_max("y")) == (-2.0, 8.0)


def test_decimal_and_date_columns(spark):
    import datetime
    from decimal import Decimal

    frame = spark.createDataFrame(
        [(Decimal("1.25"), datetime.date(2020, 3, 1), 0), (Decimal("-3.50"), datetime.date(2019, 1, 2), 1)],
        "d decimal(6,2), day date, t int")
    ds = Plain(training_data=frame, feature_names=["d", "day"], continuous_features=["d"], date_features=["day"])
    assert (ds.feature_min("d"), ds.feature_max("d")) == (Decimal("-3.50"), Decimal("1.25"))
    assert ds.mean("d") == Decimal("-1.125")
    assert (ds.feature_min("day"), ds.feature_max("day")) == (datetime.date(2019, 1, 2), datetime.date(2020, 3, 1))
    assert ds.get_feature_categories("day") == (datetime.date(2019, 1, 2), datetime.date(2020, 3, 1))


def half_up(fraction, places):
    """The fraction rounded to `places` decimals, ties away from zero, as an exact Decimal."""
    scaled = abs(fraction) * 10 ** places
    whole = int(scaled) + (scaled - int(scaled) >= Fraction(1, 2))
    return Decimal(f"{'-' if fraction < 0 else ''}{whole}E-{places}")


def decimal_dataset(spark, ddl, given):
    """Values of one decimal column as a dataset, with its persisted union in place."""
    values = [None if v is None else Decimal(v) for v in given]
    frame = spark.createDataFrame([(v, 0) for v in values], f"v {ddl}, t int")
    ds = Plain(training_data=frame, feature_names=["v"], continuous_features=["v"], target_name="t")
    data = ds._all_data
    data.count()
    return values, ds, data


@pytest.mark.parametrize("session", ["spark", "spark_ansi_off"])
@pytest.mark.parametrize("ddl, given, way", [
    ("decimal(38,18)", ["1.5", "-2.25", "0.000000000000000001"], "avg"),
    # from 10^16 on the average's type decimal(38,22) is too narrow; the sum still fits
    ("decimal(38,18)", ["1e17", "3e17"], "exact"),
    # the sum overflows decimal(38,18) as well
    ("decimal(38,18)", ["99999999999999999999.5", "99999999999999999999.0"], "float"),
    ("decimal(38,0)", ["4e37", "2e37", "-1e37"], "exact"),
    ("decimal(38,0)", ["9e37", "8e37", "1"], "float"),
    # summed in Spark's order, which is not pandas': 9.999999999999997e+35 where pandas gives ...999e+35
    ("decimal(38,2)", ["9" * 36 + ".99"] * 30, "float"),
    # mean 1.875 + 6.25e-37: a tie at the average's 38 places, rounded up
    ("decimal(38,35)", ["2"] * 15 + ["1e-35"], "exact"),
    ("decimal(29,1)", ["9999999999999999999999999999.9", "1"], "avg"),
    ("decimal(28,2)", ["99999999999999999999999999.99", "1"], "avg"),
    ("decimal(18,4)", ["12345678901234.5678", "-0.0001", "3"], "avg"),
    ("decimal(38,18)", [None, None], "nan"),
])
def test_mean_of_a_decimal_column_of_any_width(request, count_jobs, session, ddl, given, way):
    values, ds, data = decimal_dataset(request.getfixturevalue(session), ddl, given)
    with count_jobs() as one_aggregate:
        data.selectExpr("count(v)").first()
    with count_jobs() as jobs:
        result = ds.mean("v")
    assert jobs.jobs == one_aggregate.jobs
    if way == "nan":
        assert math.isnan(result)
        return
    present = [v for v in values if v is not None]
    assert float(result) == pytest.approx(pd.Series([float(v) for v in present]).mean(), rel=1e-12)
    if way == "float":
        assert isinstance(result, float)
        assert result == data.selectExpr("avg(CAST(v AS DOUBLE))").first()[0]
        return
    # Spark's average: the exact mean, half up at the scale min(38, s + 4)
    scale = min(38, int(ddl.split(",")[1].rstrip(")")) + 4)
    assert isinstance(result, Decimal)
    assert result == half_up(sum(map(Fraction, present)) / len(present), scale)
    assert result.as_tuple().exponent == -scale
    if way == "avg":
        assert result == data.selectExpr("avg(v)").first()[0]


QUANTILES = [0.0, 0.25, 0.5, 0.75, 1.0]


@pytest.mark.parametrize("session", ["spark", "spark_ansi_off"])
@pytest.mark.parametrize("ddl, given", [
    ("decimal(38,18)", ["1.5", "-2.25", "0.000000000000000001"]),
    ("decimal(38,18)", ["1e17", "3e17"]),
    # both are 10^20 as doubles, beyond decimal(38,18)
    ("decimal(38,18)", ["99999999999999999999.5", "99999999999999999999.0"]),
    # only the upper percentiles leave the type
    ("decimal(38,18)", ["99999999999999999999.5", "1.5", "-2.25"]),
    ("decimal(38,0)", ["9" * 38, "-" + "9" * 38, "1"]),
    # sixteen nines are 10^16 as a double: a narrow type meets it too
    ("decimal(16,0)", ["9999999999999999", "1"]),
    ("decimal(18,4)", ["12345678901234.5678", "-0.0001", "3"]),
    ("decimal(38,18)", [None, None]),
])
def test_median_and_quantiles_of_a_decimal_column_of_any_width(request, count_jobs, session, ddl, given):
    precision, scale = (int(d) for d in ddl[len("decimal("):-1].split(","))
    values, ds, data = decimal_dataset(request.getfixturevalue(session), ddl, given)
    with count_jobs() as one_aggregate:
        data.selectExpr("percentile_approx(v, array(0.5), 10000)").first()
    with count_jobs() as median_jobs:
        median = ds.median("v")
    with count_jobs() as quantile_jobs:
        quantiles = ds.quantiles("v", QUANTILES)
    present = [float(v) for v in values if v is not None]
    if not present:
        assert math.isnan(median) and len(quantiles) == len(QUANTILES) and all(map(math.isnan, quantiles))
        assert (median_jobs.jobs, quantile_jobs.jobs) == (one_aggregate.jobs, one_aggregate.jobs)
        return

    def check(got, q):
        # a few values: percentile_approx is exact
        expected = np.quantile(present, q, method="inverted_cdf")
        if abs(expected) < 10 ** (precision - scale):
            # the column's type, as Spark gives it
            assert isinstance(got, Decimal) and got.as_tuple().exponent == -scale
            assert got == Decimal(repr(float(expected)))
            return True
        assert isinstance(got, float) and got == expected
        return False

    # a second job only when an element left the column's type
    assert median_jobs.jobs == one_aggregate.jobs * (1 if check(median, 0.5) else 2)
    assert len(quantiles) == len(QUANTILES)
    held = [check(got, q) for got, q in zip(quantiles, QUANTILES)]
    assert quantile_jobs.jobs == one_aggregate.jobs * (1 if all(held) else 2)


def test_a_dotted_column_name_is_one_column(spark):
    frame = spark.createDataFrame([(1, 0), (4, 1)], "`a.b` int, t int")
    ds = Plain(training_data=frame, feature_names=["a.b"], continuous_features=["a.b"])
    assert (ds.feature_min("a.b"), ds.feature_max("a.b"), ds.mean("a.b"), ds.median("a.b")) == (1, 4, 2.5, 1)
    assert ds.quantiles("a.b", [1.0]) == [4]
    assert ds.feature_combined_std(ds, "a.b") == pytest.approx(np.std([1, 4, 1, 4], ddof=1))


# ---- no values -----------------------------------------------------------------------------------

@pytest.mark.parametrize("name, mask", [("x", "x > 100"), ("n", "")])
def test_no_values_to_aggregate(ds, name, mask):
    kw = dict(mask=mask)
    assert ds.feature_min(name, **kw) is None
    assert ds.feature_max(name, **kw) is None
    assert math.isnan(ds.mean(name, **kw))
    assert math.isnan(ds.median(name, **kw))
    result = ds.quantiles(name, [0.25, 0.75], **kw)
    assert len(result) == 2 and all(math.isnan(v) for v in result)
    assert ds.feature_combined_std(ds, name, **kw) is None


def test_categories_and_identity_without_rows_and_with_nulls(ds):
    assert ds.get_feature_categories("x", mask="x > 100") == ()
    assert ds.all_identical("x", mask="x > 100") is False
    # all null: one distinct value, None
    assert ds.get_feature_categories("n") == (None,)
    assert ds.all_identical("n") is True
    # one value beside nulls: two distinct rows
    assert ds.all_identical("s", dataset_segment=DatasetSegment.TRAINING, mask="s = 'b' OR s IS NULL") is False


def test_categories_order_nulls_first_and_nan_last(ds):
    # Spark's ascending order; a plain sort cannot place None and leaves NaN anywhere
    assert ds.get_feature_categories("s", dataset_segment=DatasetSegment.TRAINING) == (None, "a", "b")
    y = ds.get_feature_categories("y", dataset_segment=DatasetSegment.TRAINING)
    assert y[:3] == (None, 0.5, 1.5) and math.isnan(y[3]) and len(y) == 4


# ---- categories of nested values and maps -------------------------------------------------------

NULL_INT, NULL_DOUBLE, NAN = "CAST(NULL AS INT)", "CAST(NULL AS DOUBLE)", "CAST('NaN' AS DOUBLE)"

# values (SQL), then for maps how the oracle orders and hands back the distinct values: the entries
# sorted by key (`key` of x), and the value again from them (`back` of k); None for the value itself
NESTED_CATEGORIES = {
    "array<int>": ([f"array({NULL_INT})", "array(1)", "array(1)", "NULL", f"array(1, {NULL_INT})", "array()"], None),
    "struct<a:int>": ([f"named_struct('a', {NULL_INT})", "named_struct('a', 1)", "NULL", "named_struct('a', 0)"],
                      None),
    "array<struct<q:int>>": ([f"array(named_struct('q', {NULL_INT}))", "array(named_struct('q', 1))",
                              f"array(named_struct('q', 1), NULL)"], None),
    "NaN in arrays": ([f"array({NAN})", "array(1.0D)", f"array({NULL_DOUBLE})", "array(-1.0D)", f"array(1.0D, {NAN})",
                       "array(1.0D, 2.0D)", f"array({NAN}, 1.0D)"], None),
    "case twins": ([f"named_struct('a', 1, 'A', {NULL_INT})", "named_struct('a', 1, 'A', 0)",
                    f"named_struct('a', {NULL_INT}, 'A', 5)"], None),
    "map": (["map(1, 'a', 2, 'b')", "map(2, 'b', 1, 'a')", "map(1, 'a')", "map(1, CAST(NULL AS STRING))", "NULL",
             "map(0, 'z', 3, 'c')", "map(2, 'b')"],
            ("array_sort(map_entries(x))", "map_from_entries(k)")),
    "maps in an array": (["array(map('x', 1, 'y', 2))", "array(map('y', 2, 'x', 1))", "array(map('x', 1))",
                          "array(CAST(NULL AS map<string,int>))", "array(map('x', 1), map('y', 3, 'w', 0))",
                          "array(map('x', 1), map('w', 0, 'y', 3))"],
                         ("transform(x, m -> array_sort(map_entries(m)))", "transform(k, e -> map_from_entries(e))")),
    "maps in a struct": (["named_struct('m', map('x', 1.5D, 'y', 2.0D), 'n', 1)",
                          "named_struct('m', map('y', 2.0D, 'x', 1.5D), 'n', 1)",
                          f"named_struct('m', map('x', {NAN}), 'n', 0)",
                          "named_struct('m', map('x', 1.5D), 'n', 2)",
                          f"named_struct('m', CAST(NULL AS map<string,double>), 'n', {NULL_INT})"],
                         ("named_struct('m', array_sort(map_entries(x.m)), 'n', x.n)",
                          "named_struct('m', map_from_entries(k.m), 'n', k.n)")),
    # guards: what sorted on the host before sorts the same
    "int": (["3", "NULL", "1", "3", "-2"], None),
    "double": ([NAN, "0.5D", "NULL", "-1.0D", NAN], None),
    "string": (["'b'", "NULL", "'a'", "'B'", "''"], None),
    "timestamp in a map": (["map('t', TIMESTAMP'2021-11-07 06:10:00', 'u', NULL)",
                            "map('u', NULL, 't', TIMESTAMP'2021-11-07 06:10:00')",
                            "map('t', TIMESTAMP'2021-11-07 05:10:00')"],
                           ("array_sort(map_entries(x))", "map_from_entries(k)")),
    # -0.0 and 0.0 are one value, which DISTINCT hands back as 0.0 whichever row comes first
    "signed zeros": (["-0.0D", "0.5D", "0.0D", "-0.0D"], None),
    **{f"signed zeros beside an instant, {first} first": (
        [f"named_struct('t', TIMESTAMP'2021-11-07 05:10:00', 'd', {z})" for z in zeros] +
        ["named_struct('t', TIMESTAMP'2021-11-07 05:10:00', 'd', 1.0D)"], None)
       for first, zeros in (("-0.0", ("-0.0D", "0.0D")), ("0.0", ("0.0D", "-0.0D")))},
    **{f"signed float zeros in a map, {first} first": (
        [f"map('k', CAST({z} AS FLOAT))" for z in zeros], ("array_sort(map_entries(x))", "map_from_entries(k)"))
       for first, zeros in (("-0.0", ("-0.0D", "0.0D")), ("0.0", ("0.0D", "-0.0D")))},
}


def shown(value):
    """A value with its kind kept, every NaN as one text and -0.0 apart from 0.0, so that equal
    categories compare equal."""
    if isinstance(value, float) and math.isnan(value):
        return "NaN"
    if isinstance(value, float) and value == 0:
        return repr(value)
    if isinstance(value, Row):
        return ("Row", tuple(value.__fields__), tuple(shown(v) for v in value))
    if isinstance(value, list):
        return [shown(v) for v in value]
    if isinstance(value, dict):
        return ("dict", sorted((k, shown(v)) for k, v in value.items()))
    return value

# Struct fields whose names repeat or differ only in case ({0}, {1}, ...): the categories are the
# values that the same frame with distinct names gives, in the same order, under their own names.
TWIN_CATEGORIES = {
    "struct<a:timestamp,A:timestamp>": (
        "named_struct('{0}', timestamp_seconds(3600 * (v % 3)), '{1}', timestamp_seconds(-v))", ["a", "A"]),
    "struct<a:int,a:int>": ("named_struct('{0}', v % 2, '{1}', -v)", ["a", "a"]),
    # a map keyed beside a timestamp: the key reads the fields once, in the value's own types
    "struct<m:map,M:timestamp>": (
        "named_struct('{0}', map('k', v % 2), '{1}', timestamp_seconds(1600000000 + 3600 * (v % 3)))", ["m", "M"]),
    "array<struct<k,K>>": ("array(named_struct('{0}', timestamp_seconds(v % 2), '{1}', make_ym_interval(0, v)))",
                           ["k", "K"]),
    "struct<s,S> of struct<a,A>": (
        "named_struct('{0}', named_struct('{1}', make_ym_interval(1, v % 2), '{2}', timestamp_seconds(v)), "
        "'{3}', v % 3)", ["s", "a", "A", "S"]),
}


def plain_values(value):
    if isinstance(value, (list, tuple)):
        return tuple(plain_values(v) for v in value)
    return value


@pytest.mark.parametrize("session", ["spark", "spark_ansi_off"])
@pytest.mark.parametrize("case", list(NESTED_CATEGORIES))
def test_categories_follow_sparks_order_by(request, session, case):
    session = request.getfixturevalue(session)
    values, by_entries = NESTED_CATEGORIES[case]
    frame = session.sql(" UNION ALL ".join(f"SELECT {v} AS x, 0 AS t" for v in values))
    frame.createOrReplaceTempView("nested_categories")
    if by_entries is None:
        oracle = "SELECT DISTINCT x FROM nested_categories ORDER BY x"
    else:
        key, back = by_entries
        oracle = f"SELECT {back} FROM (SELECT DISTINCT {key} AS k FROM nested_categories) ORDER BY k"
    expected = [r[0] for r in session.sql(oracle).collect()]
    ds = Plain(training_data=frame, feature_names=["x"], categorical_features=["x"], target_name="t")
    categories = ds.get_feature_categories("x")
    assert isinstance(categories, tuple)
    assert shown(list(categories)) == shown(expected)


@pytest.mark.parametrize("case", ["maps in a struct", "NaN in arrays", "timestamp in a map", "int"])
def test_categories_sort_across_tasks_in_two_jobs(spark_one_job, count_jobs, case):
    values, _ = NESTED_CATEGORIES[case]
    frame = spark_one_job.sql(" UNION ALL ".join(f"SELECT {v} AS x, 0 AS t" for v in values))
    ds = Plain(training_data=frame, feature_names=["x"], categorical_features=["x"], target_name="t")
    ds._all_data.count()
    with count_jobs() as jobs:
        ds.get_feature_categories("x")
    # one job samples the distinct values for the range bounds, the other sorts them by range and
    # collects them, reading the distinct values the first one left (adaptive execution, off here,
    # would run each shuffle stage as a job of its own)
    assert jobs.jobs == 2
    # the sort runs in one task per range (the session's two shuffle partitions), not in one task
    tracker = spark_one_job.sparkContext.statusTracker()
    sort = tracker.getJobInfo(max(tracker.getJobIdsForGroup(jobs.group)))
    assert tracker.getStageInfo(max(sort.stageIds)).numTasks == 2


@pytest.mark.parametrize("session", ["spark", "spark_ansi_off"])
@pytest.mark.parametrize("case", list(TWIN_CATEGORIES))
def test_categories_of_structs_read_fields_by_position(request, session, case):
    spark = request.getfixturevalue(session)
    template, names = TWIN_CATEGORIES[case]

    def categories(names):
        frame = spark.sql(f"SELECT IF(v = 3, NULL, {template.format(*names)}) AS x, 0 AS t FROM range(6) AS r(v)")
        return Plain(training_data=frame, feature_names=["x"], categorical_features=["x"],
                     target_name="t").get_feature_categories("x")

    got = categories(names)
    expected = categories([f"p{i}" for i in range(len(names))])
    assert got[0] is None and len(got) == 6
    assert [plain_values(v) for v in got] == [plain_values(v) for v in expected]
    first = got[1][0] if isinstance(got[1], list) else got[1]
    assert first.__fields__ == [names[0], names[-1]]

# ---- identity of values holding maps --------------------------------------------------------------

INTS = "map<string,int>"
# values (SQL) of a column, and whether they are one value: maps of the same entries are one value
# whatever their insertion order, at any depth, as the categories count them
MAP_IDENTITY = {
    "same entries, two orders": (["map('a', 1, 'b', 2)", "map('b', 2, 'a', 1)", "map('a', 1, 'b', 2)"], True),
    "one entry differs": (["map('a', 1, 'b', 2)", "map('b', 3, 'a', 1)"], False),
    "one entry fewer": (["map('a', 1, 'b', 2)", "map('a', 1)"], False),
    "a null value beside a missing key": ([f"map('a', 1, 'b', {NULL_INT})", "map('a', 1)"], False),
    "null maps": ([f"CAST(NULL AS {INTS})", f"CAST(NULL AS {INTS})"], True),
    "a null map beside an empty one": ([f"CAST(NULL AS {INTS})", f"CAST(map() AS {INTS})"], False),
    "a null map beside a map": ([f"CAST(NULL AS {INTS})", "map('a', 1)"], False),
    "one row": (["map('a', 1, 'b', 2)"], True),
    "in a struct": (["named_struct('m', map('x', 1.5D, 'y', 2.0D), 'n', 1)",
                     "named_struct('m', map('y', 2.0D, 'x', 1.5D), 'n', 1)"], True),
    "in a struct, beside a field that differs": (["named_struct('m', map('x', 1.5D, 'y', 2.0D), 'n', 1)",
                                                  "named_struct('m', map('y', 2.0D, 'x', 1.5D), 'n', 2)"], False),
    "in an array": (["array(map('x', 1, 'y', 2), map('z', 0))", "array(map('y', 2, 'x', 1), map('z', 0))"], True),
    "in an array, in another order": (["array(map('x', 1), map('z', 0))", "array(map('z', 0), map('x', 1))"], False),
    "maps of maps": ([f"map('k', map('x', 1, 'y', 2), 'j', CAST(map() AS {INTS}))",
                      f"map('j', CAST(map() AS {INTS}), 'k', map('y', 2, 'x', 1))"], True),
    "maps of maps, an inner value differs": (["map('k', map('x', 1, 'y', 2))", "map('k', map('y', 2, 'x', 0))"],
                                             False),
    # one key of the grouping, as for the values themselves
    "signed zeros and NaN": ([f"map('a', -0.0D, 'b', {NAN})", f"map('b', {NAN}, 'a', 0.0D)"], True),
    "year-month intervals": (["map('a', make_ym_interval(1, 2), 'b', make_ym_interval(0, 1))",
                              "map('b', make_ym_interval(0, 1), 'a', make_ym_interval(1, 2))"], True),
    "year-month intervals that differ": (["map('a', make_ym_interval(1, 2))", "map('a', make_ym_interval(1, 3))"],
                                         False),
    "timestamps": (["map('t', TIMESTAMP'2021-11-07 06:10:00', 'u', NULL)",
                    "map('u', NULL, 't', TIMESTAMP'2021-11-07 06:10:00')"], True),
    # struct fields whose names clash are read by position
    "names that differ in case": (["named_struct('a', map('x', 1, 'y', 2), 'A', 2)",
                                   "named_struct('a', map('y', 2, 'x', 1), 'A', 2)"], True),
    "repeated names, the second field differs": (["named_struct('a', map('x', 1, 'y', 2), 'a', 2)",
                                                  "named_struct('a', map('y', 2, 'x', 1), 'a', 3)"], False),
}


def map_dataset(spark, values):
    """The values as a column whose name holds a dot, which stays part of the name."""
    frame = spark.sql(" UNION ALL ".join(f"SELECT {v} AS `m.x`, 0 AS t" for v in values))
    return Plain(training_data=frame, feature_names=["m.x"], categorical_features=["m.x"], target_name="t")


@pytest.mark.parametrize("session", ["spark", "spark_ansi_off"])
@pytest.mark.parametrize("case", list(MAP_IDENTITY))
def test_identity_of_values_holding_maps_is_one_category(request, session, case):
    values, identical = MAP_IDENTITY[case]
    ds = map_dataset(request.getfixturevalue(session), values)
    assert ds.all_identical("m.x") is identical
    assert (len(ds.get_feature_categories("m.x")) == 1) is identical
    # no rows: no value at all
    assert ds.all_identical("m.x", mask="t > 0") is False


# calendar intervals, which Spark groups but PySpark cannot read, and arrays as keys, which a dict
# cannot hold
@pytest.mark.parametrize("values, identical", [
    (["map('a', make_interval(0, 1, 0, 2, 0, 0, 0), 'b', make_interval(1, 0, 0, 0, 0, 0, 0))",
      "map('b', make_interval(1, 0, 0, 0, 0, 0, 0), 'a', make_interval(0, 1, 0, 2, 0, 0, 0))"], True),
    (["map('a', make_interval(0, 1, 0, 2, 0, 0, 0))", "map('a', make_interval(0, 1, 0, 3, 0, 0, 0))"], False),
    (["map(array(2, 1), 'a', array(1), 'b')", "map(array(1), 'b', array(2, 1), 'a')"], True),
    (["map(array(2, 1), 'a')", "map(array(1, 2), 'a')"], False),
])
def test_identity_of_maps_of_values_that_pyspark_cannot_hand_back(spark, values, identical):
    assert map_dataset(spark, values).all_identical("m.x") is identical


# The jobs of a flat column of as many values: one where the first of the two shuffle partitions
# holds two distinct values, and where it holds fewer, a second one that reads the other partition.
@pytest.mark.parametrize("template, flat, identical", [
    ("map('a', v % 40, 'b', 0)", "v % 40", False),
    ("IF(v % 2 = 0, map('a', 1, 'b', 2), map('b', 2, 'a', 1))", "1", True),
    ("IF(v % 2 = 0, named_struct('a', map('x', 1, 'y', 2), 'A', 2), named_struct('a', map('y', 2, 'x', 1), 'A', 2))",
     "1", True),
])
def test_identity_of_maps_runs_the_jobs_of_a_flat_column(spark_one_job, count_jobs, template, flat, identical):
    frame = spark_one_job.sql(f"SELECT {template} AS x, {flat} AS y, 0 AS t FROM range(40) AS r(v)")
    ds = Plain(training_data=frame, feature_names=["x", "y"], categorical_features=["x", "y"], target_name="t")
    ds._all_data.count()
    jobs = {}
    for name in ("x", "y"):
        with count_jobs() as counted:
            assert ds.all_identical(name) is identical
        jobs[name] = counted.jobs
    assert jobs["x"] == jobs["y"]
    if not identical:
        assert jobs["x"] == 1


# ---- calls through the instance and job counts ---------------------------------------------------

@pytest.mark.parametrize("call", [
    lambda ds: ds.feature_min("x", DatasetSegment.TESTING, "x > 0"),
    lambda ds: ds.feature_max("x", DatasetSegment.TESTING, "x > 0"),
    lambda ds: ds.mean("x", DatasetSegment.TESTING, "x > 0"),
    lambda ds: ds.median("x", DatasetSegment.TESTING, "x > 0"),
    lambda ds: ds.quantiles("x", [0.5], DatasetSegment.TESTING, "x > 0"),
    lambda ds: ds.get_feature_categories("x", DatasetSegment.TESTING, "x > 0"),
    lambda ds: ds.all_identical("x", DatasetSegment.TESTING, "x > 0"),
    lambda ds: ds.feature_combined_std(ds, "x", DatasetSegment.TESTING, "x > 0"),
])
def test_statistics_ask_the_instance_by_keyword(splits, call):
    ds = dataset(splits, Recording)
    call(ds)
    expected = ((), dict(name="x", dataset_segment=DatasetSegment.TESTING, mask="x > 0"))
    assert ds.calls and all(c == expected for c in ds.calls)


def test_an_override_answers_for_its_own_column(splits):
    ds = dataset(splits, Recording)
    tens = values(None, "x") * 10
    assert (ds.feature_min("g"), ds.feature_max("g"), ds.mean("g")) == (tens.min(), tens.max(), tens.mean())
    assert ds.get_feature_categories("g") == tuple(sorted(tens.unique()))


@pytest.mark.parametrize("name", ["x", "y"])  # y: a double holding NaN, which the statistics skip
def test_each_statistic_runs_one_job_on_the_memoised_frame(spark_one_job, count_jobs, name):
    frames = [spark_one_job.createDataFrame(rows, SCHEMA) for rows in (TRAINING, VALIDATION, TESTING)]
    ds = dataset(frames)
    ds._all_data.count()  # the persisted union is in place
    frame = ds.get_segment_data(name=name, dataset_segment=DatasetSegment.ALL, mask="")
    # the categories are sorted by range, whose bounds Spark samples in a job of its own
    for stat, expected in ((ds.feature_min, 1), (ds.feature_max, 1), (ds.mean, 1), (ds.median, 1),
                           (ds.get_feature_categories, 2), (ds.all_identical, 1),
                           (lambda n, **k: ds.quantiles(n, [0.1], **k), 1),
                           (lambda n, **k: ds.feature_combined_std(ds, n, **k), 1)):
        for _ in range(2):
            with count_jobs() as jobs:
                stat(name, dataset_segment=DatasetSegment.ALL, mask="")
            assert jobs.jobs == expected
    assert ds.get_segment_data(name=name, dataset_segment=DatasetSegment.ALL, mask="") is frame


# ---- pooled standard deviation -------------------------------------------------------------------

def test_combined_std_with_itself_counts_every_value_twice(spark):
    frame = spark.createDataFrame([(1, 0), (3, 1)], "x int, t int")
    ds = Plain(training_data=frame, feature_names=["x"], continuous_features=["x"])
    assert ds.feature_combined_std(ds, "x") == pytest.approx(math.sqrt(4 / 3))


def test_combined_std_pools_two_datasets_with_numpy(splits, spark):
    ds = dataset(splits)
    other_frame = spark.createDataFrame([(10, 0.0, "z", None, 0), (-4, 1.0, "z", None, 1)], SCHEMA)
    other = Recording(training_data=other_frame, feature_names=["x", "y", "s", "n"], categorical_features=["s"],
                      continuous_features=["x", "y", "n"])
    mine = values(DatasetSegment.TRAINING, "x").tolist()
    pooled = ds.feature_combined_std(other, "x", DatasetSegment.TRAINING)
    assert pooled == pytest.approx(np.std(mine + [10, -4], ddof=1))
    # the other dataset is asked through its own member, by keyword
    assert other.calls == [((), dict(name="x", dataset_segment=DatasetSegment.TRAINING, mask=""))]


def test_combined_std_refuses_another_backend_before_any_job(ds, count_jobs):
    class PandasLike:
        data_backend = DataBackend.PANDAS

        def get_segment_data(self, **kwargs):
            raise AssertionError("no segment frame may be built")

    with count_jobs() as jobs:
        with pytest.raises(ValueError, match="^Incompatible dataset backends$"):
            ds.feature_combined_std(PandasLike(), "x")
    assert jobs.jobs == 0


# ---- NaN is missing ------------------------------------------------------------------------------

NAN = float("nan")
MISSING_SCHEMA = "d double, f float, i int, t int"
# d and f hold the same values, all exact in 32 bits; the validation split holds no value in
# them, only NaN and null
MISSING_SPLITS = {
    DatasetSegment.TRAINING: [(1.5, 1.5, 1, 0), (NAN, NAN, 2, 1), (None, None, None, 0), (-2.0, -2.0, 3, 1)],
    DatasetSegment.VALIDATION: [(NAN, NAN, 7, 0), (None, None, None, 1)],
    DatasetSegment.TESTING: [(4.25, 4.25, 4, 0), (8.0, 8.0, 5, 1), (NAN, NAN, None, 0), (0.75, 0.75, 6, 1)],
}


@pytest.fixture(scope="module")
def with_nan(spark):
    frames = {seg: spark.createDataFrame(rows, MISSING_SCHEMA) for seg, rows in MISSING_SPLITS.items()}
    return Plain(training_data=frames[DatasetSegment.TRAINING], validation_data=frames[DatasetSegment.VALIDATION],
                 testing_data=frames[DatasetSegment.TESTING], feature_names=["d", "f", "i"],
                 continuous_features=["d", "f", "i"], target_name="t")


def present(segment, column):
    """pandas' view of the column: None and NaN alike missing, skipped by skipna."""
    rows = sum(MISSING_SPLITS.values(), []) if segment is DatasetSegment.ALL else MISSING_SPLITS[segment]
    return pd.DataFrame(rows, columns=["d", "f", "i", "t"])[column].dropna()


def pooled_std(values):
    """The sample standard deviation of the union of the segment with itself."""
    return pd.concat([values, values]).std()


# member, its call, the pandas answer on the present values, the answer when there is none
NAN_MEMBERS = [
    ("feature_min", lambda ds, c, kw: ds.feature_min(c, **kw), lambda v: v.min(), None),
    ("feature_max", lambda ds, c, kw: ds.feature_max(c, **kw), lambda v: v.max(), None),
    ("mean", lambda ds, c, kw: ds.mean(c, **kw), lambda v: v.mean(), NAN),
    ("median", lambda ds, c, kw: ds.median(c, **kw), lambda v: inverted_cdf(v, 0.5), NAN),
    ("quantiles", lambda ds, c, kw: ds.quantiles(c, [0.75, 0.25], **kw),
     lambda v: list(inverted_cdf(v, [0.75, 0.25])), [NAN, NAN]),
    ("feature_combined_std", lambda ds, c, kw: ds.feature_combined_std(ds, c, **kw), pooled_std, None),
]


def same_value(got, expected):
    if isinstance(expected, list):
        return isinstance(got, list) and len(got) == len(expected) and all(map(same_value, got, expected))
    if expected is None:
        return got is None
    if math.isnan(expected):
        return got is not None and math.isnan(got)
    return got == pytest.approx(expected)


@pytest.mark.parametrize("segment", [DatasetSegment.ALL, DatasetSegment.TRAINING, DatasetSegment.VALIDATION])
@pytest.mark.parametrize("column", ["d", "f", "i"])
@pytest.mark.parametrize("member, call, reference, none", NAN_MEMBERS, ids=[m[0] for m in NAN_MEMBERS])
def test_nan_is_skipped_as_null_is(with_nan, member, call, reference, none, column, segment):
    values = present(segment, column)
    expected = reference(values) if len(values) else none
    got = call(with_nan, column, dict(dataset_segment=segment))
    assert same_value(got, expected), (got, expected)


def test_min_and_max_keep_the_columns_type(with_nan):
    # an integer column's bounds stay whole numbers, a float column's floats
    assert [type(with_nan.feature_max(c)) for c in ("d", "f", "i")] == [float, float, int]


class Expressions(Plain):
    """Serves the frame a column expression (unhashable, so never a memo key) is evaluated on."""

    def get_segment_data(self, name, dataset_segment=DatasetSegment.ALL, mask=""):
        if isinstance(name, str):
            return super().get_segment_data(name=name, dataset_segment=dataset_segment, mask=mask)
        return self._all_data


def test_nan_of_a_column_expression_is_skipped_too(spark):
    from pyspark.sql import functions as F

    frames = [spark.createDataFrame(rows, MISSING_SCHEMA) for rows in MISSING_SPLITS.values()]
    ds = Expressions(training_data=frames[0], validation_data=frames[1], testing_data=frames[2],
                     feature_names=["d", "f", "i"], continuous_features=["d", "f", "i"], target_name="t")
    doubled = F.col("f") * 2  # a float expression: its type is read from the plan
    assert (ds.feature_min(doubled), ds.feature_max(doubled)) == (-4.0, 16.0)
    assert ds.feature_combined_std(ds, doubled) == pytest.approx(pooled_std(present(DatasetSegment.ALL, "f") * 2))


def test_combined_std_skips_nan_of_the_other_datasets_double_column(with_nan, spark):
    # this dataset's i is an integer column; the other's a double holding NaN: the union is double
    other_frame = spark.createDataFrame([(0.0, 0.0, 10.0, 0), (0.0, 0.0, NAN, 1), (0.0, 0.0, None, 0)],
                                        MISSING_SCHEMA.replace("i int", "i double"))
    other = Plain(training_data=other_frame, feature_names=["d", "f", "i"], continuous_features=["d", "f", "i"],
                  target_name="t")
    expected = pd.concat([present(DatasetSegment.ALL, "i"), pd.Series([10.0])]).std()
    assert with_nan.feature_combined_std(other, "i") == pytest.approx(expected)


# ---- categories of timestamps in a driver zone that repeats an hour ------------------------------

# New York leaves daylight saving time on 2021-11-07: 05:10Z and 06:10Z are both 01:10 there, and
# PySpark hands both back as the same naive local time.
A, B, C, D = (f"TIMESTAMP'2021-11-07 {t}:00+00:00'" for t in ("05:10", "05:30", "06:10", "06:20"))

# values, then the categories in instant order as the driver shows them (hour:minute)
FALL_BACK_CATEGORIES = {
    "plain": ([B, C, A, D, "CAST(NULL AS TIMESTAMP)", A], [None, "01:10", "01:30", "01:10", "01:20"]),
    "arrays": ([f"array({C})", f"array({B})", f"array({A}, {C})", f"array({A})"],
               [["01:10"], ["01:10", "01:10"], ["01:30"], ["01:10"]]),
    "struct": ([f"named_struct('t', {C}, 'n', 1)", f"named_struct('t', {A}, 'n', 2)",
                f"named_struct('t', {B}, 'n', 0)"],
               [["01:10", 2], ["01:30", 0], ["01:10", 1]]),
    # fields that Spark cannot tell apart by name
    "struct, twin names": ([f"named_struct('t', {C}, 'T', {B})", f"named_struct('t', {A}, 'T', {D})",
                            f"named_struct('t', {A}, 'T', {B})"],
                           [["01:10", "01:30"], ["01:10", "01:20"], ["01:10", "01:30"]]),
    # wall-clock values: ordered as they read
    "without time zone": (["TIMESTAMP_NTZ'2021-11-07 01:30:00'", "TIMESTAMP_NTZ'2021-11-07 01:10:00'"],
                          ["01:10", "01:30"]),
}

FALL_BACK_SCRIPT = """
import datetime, json, sys
from local_session import local_session
from vesk.spark.datasets.simple_spark_dataset import SimpleSparkDataset

spark = local_session()
a, c, cases = json.loads(sys.argv[1])
merged = [r[0] for r in spark.sql(f"SELECT {a} UNION ALL SELECT {c}").collect()]
def shown(v):
    if isinstance(v, datetime.datetime):
        return v.strftime("%H:%M")
    if isinstance(v, (list, tuple)):
        return [shown(e) for e in v]
    return v
results = {}
for name, values in cases.items():
    frame = spark.sql(" UNION ALL ".join(f"SELECT {v} AS x, 0 AS y" for v in values))
    ds = SimpleSparkDataset(frame, feature_names=["x"], categorical_features=["x"], target_name="y")
    results[name] = shown(list(ds.get_feature_categories("x")))
print("OUTCOMES " + json.dumps([merged[0] == merged[1], results]))
"""


@pytest.fixture(scope="module")
def fall_back_categories():
    cases = {name: values for name, (values, _) in FALL_BACK_CATEGORIES.items()}
    merged, results = outcomes_in_zone(FALL_BACK_SCRIPT, [A, C, cases])
    assert merged, "the driver's zone must show 05:10Z and 06:10Z as one local time"
    return results


@pytest.mark.parametrize("name", list(FALL_BACK_CATEGORIES))
def test_timestamp_categories_come_in_instant_order(fall_back_categories, name):
    assert fall_back_categories[name] == FALL_BACK_CATEGORIES[name][1]
