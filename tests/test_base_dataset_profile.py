"""BaseSparkDatasetMixin: the data profile and the profile of one feature.

Figures are checked against pandas on the same rows, and the shared passes of
`generate_data_profile` against the profile of each column on its own.
"""

import datetime as dt
import math
from decimal import Decimal

import pandas as pd
import pytest
from pyspark.sql import DataFrame

from vesk.dataprofile import DataProfile, FeatureDataProfile, FeatureType
from vesk.datasets import SimpleDataset
from vesk.spark.datasets.base_spark_dataset import BaseSparkDatasetMixin


class Plain(BaseSparkDatasetMixin, SimpleDataset[DataFrame, DataFrame]):
    pass


UTC = dt.timezone.utc
NAN = float("nan")


def ts(*args):
    return dt.datetime(*args, tzinfo=UTC)


# Ten rows; every kind of column with its own missing values.
SCHEMA = ("`s.x` string, y double, same int, f double, k long, at timestamp, day date, never timestamp, "
          "hollow double, t int, p int")
ROWS = [
    ("a", 1.5, 5, 0.0, 1, ts(2021, 5, 4, 3, 2, 1, 250000), dt.date(2020, 2, 29), None, None, 0, 1),
    ("a", NAN, 5, -0.0, 2, ts(2019, 1, 1), dt.date(1969, 12, 31), None, None, 1, 1),
    ("b", None, 5, NAN, 3, None, None, None, None, 0, 0),
    (None, -3.0, 5, 2.0, 4, ts(2022, 12, 31, 23, 59, 59, 999999), dt.date(2000, 1, 1), None, None, 1, 0),
    (None, 2.0, 5, None, 5, ts(2020, 6, 15, 12), None, None, None, 0, 1),
] + [(None, 7.0, 5, 2.0, 6 + i, None, None, None, None, i % 2, 0) for i in range(5)]
COLUMNS = ["s.x", "y", "same", "f", "k", "at", "day", "never", "hollow", "t", "p"]
KINDS = dict(feature_names=["s.x", "y", "same", "f", "k", "at", "day", "never", "hollow", "p"],
             categorical_features=["s.x", "f", "p"], continuous_features=["y", "same", "hollow"],
             id_features=["k"], date_features=["at", "day", "never"], target_name="t", prediction_name="p")
TYPES = {"s.x": FeatureType.Categorical, "y": FeatureType.Continuous, "same": FeatureType.Continuous,
         "f": FeatureType.Categorical, "k": FeatureType.ID, "at": FeatureType.Date, "day": FeatureType.Date,
         "never": FeatureType.Date, "hollow": FeatureType.Continuous, "t": FeatureType.Categorical,
         "p": FeatureType.Categorical}


@pytest.fixture(scope="module")
def ds(spark):
    frame = spark.createDataFrame(ROWS, SCHEMA)
    return Plain(training_data=frame.where("k <= 6"), validation_data=frame.where("k > 6"), **KINDS)


@pytest.fixture(scope="module")
def records(ds):
    return {r.feature: r for r in ds.generate_data_profile().feature_profiles}


def posix(value):
    if value is None or value is pd.NaT:
        return None
    if isinstance(value, dt.datetime):
        return value.timestamp()
    return dt.datetime(value.year, value.month, value.day, tzinfo=UTC).timestamp()


def expected_profile(name, atype, rows=ROWS):
    """What the profile must say of one column, from pandas."""
    series = pd.DataFrame(rows, columns=COLUMNS)[name]
    n = len(series)
    present = series.dropna()
    missing = n - len(present)
    minimum = maximum = NAN
    if atype == FeatureType.Continuous:
        minimum, maximum = (present.min(), present.max()) if len(present) else (None, None)
    elif atype == FeatureType.Date:
        minimum, maximum = (posix(min(present)), posix(max(present))) if len(present) else (None, None)
    distinct = n if atype == FeatureType.Continuous else present.nunique()
    return dict(feature=name, condition=None, type=atype, minimum=minimum, maximum=maximum,
                distinct_values=distinct, missing_values=missing,
                missing_values_percentage=missing / n if n else NAN)


def as_dict(record):
    assert isinstance(record, FeatureDataProfile)
    return dict(vars(record))


def same(actual, expected):
    """Equal, NaN equal to NaN, floats to the last few bits."""
    assert actual.keys() == expected.keys()
    for key, want in expected.items():
        got = actual[key]
        if isinstance(want, float) and math.isnan(want):
            assert isinstance(got, float) and math.isnan(got), (key, got)
        elif isinstance(want, float):
            assert got == pytest.approx(want, rel=1e-15, abs=1e-6), (key, got, want)
        else:
            assert got == want, (key, got, want)
    return True


# ---- the whole profile ---------------------------------------------------------------------------

@pytest.fixture
def plan_width(request, monkeypatch):
    """Columns per Spark plan for one test: a width below the column count splits the work
    into several plans, whose results must land on the right columns."""
    import vesk.spark.utils as utils

    if request.param is not None:
        monkeypatch.setattr(utils, "_columns_per_plan", request.param)
    return request.param


@pytest.mark.parametrize("plan_width", [None, 1, 3], indirect=True)
def test_profile_agrees_with_pandas_column_by_column(ds, plan_width):
    profile = ds.generate_data_profile()
    assert isinstance(profile, DataProfile)
    assert (profile.name, profile.hash) == (ds.name, ds.overall_checksum)
    names = [r.feature for r in profile.feature_profiles]
    # the features in their order, the target, then the prediction column
    assert names == ["s.x", "y", "same", "f", "k", "at", "day", "never", "hollow", "t", "p"]
    for record in profile.feature_profiles:
        same(as_dict(record), expected_profile(record.feature, TYPES[record.feature]))


@pytest.mark.parametrize("name, figures", [
    # a text column of 10 rows holding a, a, b and 7 nulls
    ("s.x", dict(distinct_values=2, missing_values=7, missing_values_percentage=0.7)),
    # NaN is missing, so the bounds skip it (Spark orders NaN above every number)
    ("y", dict(minimum=-3.0, maximum=7.0, missing_values=2)),
    # all values equal: the distinct count of a continuous column is the row count
    ("same", dict(minimum=5, maximum=5, distinct_values=10)),
    # a NaN in a float categorical column is missing, not a value; -0.0 and 0.0 are one value
    ("f", dict(distinct_values=2, missing_values=2)),
    # timestamps in POSIX seconds, fractions kept
    ("at", dict(minimum=ts(2019, 1, 1).timestamp(), maximum=1672531199.999999, distinct_values=4)),
    # calendar dates: midnight UTC of the date, also before 1970
    ("day", dict(minimum=-86400.0, maximum=1582934400.0, distinct_values=3)),
    # no value at all: null bounds, as a continuous column has
    ("never", dict(minimum=None, maximum=None, distinct_values=0, missing_values_percentage=1.0)),
    ("hollow", dict(minimum=None, maximum=None, distinct_values=10, missing_values_percentage=1.0)),
])
def test_profile_figures(records, name, figures):
    record = records[name]
    for key, value in figures.items():
        assert getattr(record, key) == value, key


def test_nan_bounds_only_where_no_bounds_are_computed(records):
    for name in ("s.x", "f", "k", "t", "p"):
        assert math.isnan(records[name].minimum) and math.isnan(records[name].maximum)
    assert not any(math.isnan(records[n].maximum) for n in ("y", "same", "at", "day"))


def test_shared_passes_give_what_each_column_gives_on_its_own(ds, records):
    for record in records.values():
        frame = ds.target if record.feature == "t" else ds.prediction if record.feature == "p" \
            else ds.feature(record.feature)
        alone = ds.get_feature_profile(record.feature, frame, record.type)
        same(as_dict(record), as_dict(alone))


@pytest.mark.parametrize("group_by", ["", "s.x"])
def test_group_by_is_refused_before_any_job(ds, group_by, count_jobs):
    with count_jobs() as jobs:
        with pytest.raises(NotImplementedError, match="^Group By not implemented for Spark$"):
            ds.generate_data_profile(group_by)
    assert jobs.jobs == 0
    assert len(ds.generate_data_profile(None).feature_profiles) == 11


def test_kinds_follow_the_stored_flags_and_the_lists(spark):
    frame = spark.createDataFrame([(1, 2.5, 0), (2, 0.5, 1)], "a int, t double, p int")
    ds = Plain(training_data=frame, feature_names=["a", "p"], categorical_features=["p"], continuous_features=["a"],
               target_name="t", prediction_name="p", target_categorical=False)
    records = ds.generate_data_profile().feature_profiles
    assert [(r.feature, r.type) for r in records] == [
        ("a", FeatureType.Continuous), ("t", FeatureType.Continuous), ("p", FeatureType.Categorical)]
    assert (records[1].minimum, records[1].maximum) == (0.5, 2.5)
    without = Plain(training_data=frame.drop("p"), feature_names=["a"], id_features=["a"], target_name="t")
    assert [(r.feature, r.type) for r in without.generate_data_profile().feature_profiles] == [
        ("a", FeatureType.ID), ("t", FeatureType.Categorical)]


def test_a_dataset_without_rows(spark):
    empty = spark.createDataFrame([], SCHEMA)
    ds = Plain(training_data=empty, **KINDS)
    for record in ds.generate_data_profile().feature_profiles:
        assert math.isnan(record.missing_values_percentage)
        assert record.missing_values == 0 and record.distinct_values == 0
        if record.type in (FeatureType.Continuous, FeatureType.Date):
            assert (record.minimum, record.maximum) == (None, None)


def test_a_date_feature_must_hold_dates(spark):
    frame = spark.createDataFrame([("2020-01-01", 0)], "d string, t int")
    ds = Plain(training_data=frame, feature_names=["d"], date_features=["d"])
    with pytest.raises(TypeError, match="'d'.*string"):
        ds.generate_data_profile()
    with pytest.raises(TypeError, match="'d'.*string"):
        ds.get_feature_profile("d", ds.feature("d"), FeatureType.Date)


def test_timestamp_without_time_zone_reads_as_utc(spark):
    frame = spark.createDataFrame([(dt.datetime(1970, 1, 2, 0, 0, 1, 500000), 0)], "w timestamp_ntz, t int")
    ds = Plain(training_data=frame, feature_names=["w"], date_features=["w"])
    record = ds.generate_data_profile().feature_profiles[0]
    assert (record.minimum, record.maximum) == (86401.5, 86401.5)


DISTINCT_CASES = [
    # (type, values): the narrow-row count must keep exactly Spark's own distinctness
    ("array<double>", [[0.0], [-0.0], [float("nan")], [float("nan")], None, [1.0, 2.0]]),
    ("struct<a:int,b:string>", [(1, "x"), (1, "x"), (1, None), None, (2, "x")]),
    ("decimal(5,2)", [Decimal("1.10"), Decimal("1.1"), Decimal("-0.00"), Decimal("0"), None]),
    ("boolean", [True, False, None, True]),
    ("binary", [b"\xff", b"\xfe", b"\xff", None]),
    ("float", [0.0, -0.0, float("nan"), 1.5, None]),
    ("string", ["1", "1.0", "", None, " "]),
    # whole numbers, dates and timestamps are counted as bits of 256-value words: the edges
    ("bigint", [-2 ** 63, 2 ** 63 - 1, -1, 0, 255, 256, -256, -257, 0, None, 2 ** 63 - 1]),
    ("tinyint", [-128, 127, 0, -1, None, 127]),
    ("date", [dt.date(1969, 12, 31), dt.date(1, 1, 1), dt.date(9999, 12, 31), dt.date(1970, 9, 13), None]),
    ("timestamp", [ts(1969, 12, 31, 23, 59, 59, 500000), ts(1969, 12, 31, 23, 59, 59), ts(1970, 1, 1),
                   ts(1970, 1, 1, 0, 0, 0, 1), ts(1969, 12, 31, 23, 59, 59, 500000), ts(1970, 1, 1, 0, 4, 16),
                   ts(1, 1, 1), ts(9999, 12, 31, 23, 59, 59, 999999), None]),
]


@pytest.mark.parametrize("plan_width", [None, 2], indirect=True)
def test_distinct_counts_are_sparks_own_for_every_type(spark, plan_width):
    names = [f"c{i}" for i in range(len(DISTINCT_CASES))]
    schema = ", ".join(f"{n} {dtype}" for n, (dtype, _) in zip(names, DISTINCT_CASES)) + ", t int"
    columns = [vals for _, vals in DISTINCT_CASES]
    rows = [tuple(c[j] if j < len(c) else None for c in columns) + (j % 2,) for j in range(max(map(len, columns)))]
    frame = spark.createDataFrame(rows, schema).cache()
    ds = Plain(training_data=frame, feature_names=names, categorical_features=names)
    records = ds.generate_data_profile().feature_profiles[:-1]
    for name, record in zip(names, records):
        column = frame.select(name)
        assert record.distinct_values == column.dropna().drop_duplicates().count(), name
        assert record.missing_values == column.count() - column.dropna().count(), name


# ---- the profile of one feature ------------------------------------------------------------------

@pytest.mark.parametrize("name", ["s.x", "y", "f", "k", "at", "day"])
def test_a_filtered_frame_still_divides_by_the_dataset_row_count(ds, name):
    half = ds.feature(name, mask="k <= 5")
    record = ds.get_feature_profile(name, half, TYPES[name])
    expected = expected_profile(name, TYPES[name], ROWS[:5])
    expected["missing_values_percentage"] = expected["missing_values"] / 10
    if TYPES[name] == FeatureType.Continuous:
        expected["distinct_values"] = 10
    same(as_dict(record), expected)


@pytest.mark.parametrize("atype", [FeatureType.Continuous, FeatureType.Categorical, FeatureType.ID,
                                   FeatureType.Date])
def test_one_feature_is_one_aggregate(spark_one_job, count_jobs, atype):
    frame = spark_one_job.createDataFrame(ROWS, SCHEMA)
    ds = Plain(training_data=frame, **KINDS)
    assert ds.number_of_samples == 10
    name = {FeatureType.Continuous: "y", FeatureType.Categorical: "s.x", FeatureType.ID: "k",
            FeatureType.Date: "at"}[atype]
    with count_jobs() as jobs:
        ds.get_feature_profile(name, ds.feature(name), atype)
    assert jobs.jobs == 1


MIXED = ["continuous_features", "categorical_features", "id_features", "date_features"]


def wide(spark, k, cycle=MIXED):
    """A dataset of k columns of the kinds in `cycle`, in turn: continuous doubles with NaN,
    categorical texts, ids and dates."""
    exprs = []
    kinds = dict(continuous_features=[], categorical_features=[], id_features=[], date_features=[])
    for i in range(k):
        kind = cycle[i % len(cycle)]
        exprs.append({
            "continuous_features": f"CASE WHEN id % 3 = 0 THEN double('NaN') ELSE id * {i} END AS c{i}",
            "categorical_features": f"CASE WHEN id % 4 = 0 THEN NULL ELSE string(id % {i + 2}) END AS c{i}",
            "id_features": f"id + {i} AS c{i}",
            "date_features": f"timestamp_seconds(id * 3600 + {i}) AS c{i}",
        }[kind])
        kinds[kind].append(f"c{i}")
    frame = spark.range(24).selectExpr(*exprs, "int(id % 2) AS t")
    return Plain(training_data=frame, feature_names=[f"c{i}" for i in range(k)], target_categorical=cycle == MIXED,
                 **kinds)


# mixed kinds, and continuous columns only (a continuous target too): no distinct count at all
@pytest.mark.parametrize("cycle", [MIXED, ["continuous_features"]])
def test_the_profile_runs_the_same_few_jobs_for_5_and_50_columns(spark_one_job, count_jobs, cycle):
    counts = {}
    for k in (5, 50):
        ds = wide(spark_one_job, k, cycle)
        with count_jobs() as jobs:
            profile = ds.generate_data_profile()
        assert len(profile.feature_profiles) == k + 1
        counts[k] = jobs.jobs
    # the row count (which persists the union), then one job for every figure: 50 columns span
    # several plans, united. A Spark that merges the plans' aggregates into one scan runs that scan
    # as a job of its own.
    assert counts[5] <= 2 and counts[50] <= 3
