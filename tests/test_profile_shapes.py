"""The data profile on every shape of dataset and every column type: through the one-call builders
and on the dataset itself, each column against pandas (or plain Python where pandas has no
answer, as for maps) and against the profile of that column on its own."""

import datetime as dt
import math
from decimal import Decimal

import pandas as pd
import pytest
from pyspark.sql import DataFrame

from vesk.biasparams import BiasParams
from vesk.dataprofile import FeatureType
from vesk.datasets import SimpleDataset
from vesk.spark.datasets.base_spark_dataset import BaseSparkDatasetMixin
from vesk.spark.datasets.builders import BiasSparkDatasetBuilder, SimpleSparkDatasetBuilder


class Plain(BaseSparkDatasetMixin, SimpleDataset[DataFrame, DataFrame]):
    pass


C, K, I, D = FeatureType.Continuous, FeatureType.Categorical, FeatureType.ID, FeatureType.Date
UTC = dt.timezone.utc
NAN = float("nan")
ALL_TRAINING = (1.0, 0.0, 0.0)


def ts(*args):
    return dt.datetime(*args, tzinfo=UTC)


@pytest.fixture
def plan_width(request, monkeypatch):
    """Columns per Spark plan: 1 puts every column in a plan of its own."""
    import vesk.spark.utils as utils

    if request.param is not None:
        monkeypatch.setattr(utils, "_columns_per_plan", request.param)
    return request.param


def posix(value):
    if isinstance(value, dt.datetime):
        return value.timestamp()
    return dt.datetime(value.year, value.month, value.day, tzinfo=UTC).timestamp()


def expected_from_pandas(series, atype):
    n = len(series)
    present = series.dropna()
    minimum = maximum = NAN
    if atype in (C, D):
        minimum, maximum = (present.min(), present.max()) if len(present) else (None, None)
        if atype == D and len(present):
            minimum, maximum = posix(minimum), posix(maximum)
    missing = n - len(present)
    return dict(feature=series.name, condition=None, type=atype, minimum=minimum, maximum=maximum,
                distinct_values=n if atype == C else present.nunique(), missing_values=missing,
                missing_values_percentage=missing / n)


def same(record, expected):
    """The record says what `expected` says; NaN equals NaN."""
    got = dict(vars(record))
    assert got.keys() == expected.keys()
    for key, want in expected.items():
        if isinstance(want, float) and math.isnan(want):
            assert isinstance(got[key], float) and math.isnan(got[key]), (expected["feature"], key, got[key])
        else:
            # arrays and structs may hold NaN, equal to itself as Spark has it
            assert spark_key(got[key]) == spark_key(want), (expected["feature"], key, got[key], want)


def alone(ds, record):
    """The profile of the record's column on its own, from the frame the profile reads."""
    frame = ds.target if record.feature == ds.target_name else \
        ds.prediction if record.feature == ds.prediction_name else ds.feature(record.feature)
    return ds.get_feature_profile(record.feature, frame, record.type)


# ---- dataset shapes --------------------------------------------------------------------------

# (schema, rows, one-call arguments, the profiled columns with their kinds, in profile order)
SHAPES = {
    # what the builders guess for a small numeric table: every column continuous, the target too
    "only continuous": ("x double, z bigint, y double",
                        [(1.0, 3, 0.5), (2.0, None, 1.5), (NAN, 5, 2.5), (-0.5, 3, None), (None, 7, 0.5),
                         (2.0, 3, 1.5)],
                        dict(label="y"), [("x", C), ("z", C), ("y", C)]),
    "only categorical": ("a string, b boolean, y string",
                         [("a", True, "n"), ("b", None, "y"), (None, False, "y"), ("a", True, None),
                          ("c", False, "n"), ("a", None, "y")],
                         dict(label="y"), [("a", K), ("b", K), ("y", K)]),
    "only ids": ("k bigint, j string, y int",
                 [(1, "u1", 0), (2, "u2", 1), (3, None, 1), (4, "u4", 0), (None, "u1", 1), (6, "u6", 0)],
                 dict(label="y", id_col=["k", "j"]), [("k", I), ("j", I), ("y", C)]),
    "only dates": ("d timestamp, e date, y int",
                   [(ts(2020, 1, 1, 0, 0, 0, 250000), dt.date(2020, 1, 2), 0), (None, dt.date(1960, 1, 1), 1),
                    (ts(1969, 12, 31, 23), None, 0), (ts(2020, 1, 1), dt.date(2020, 1, 2), 1),
                    (ts(2031, 5, 6), dt.date(1970, 1, 1), 0), (None, None, 1)],
                   dict(label="y", date_col=["d", "e"]), [("d", D), ("e", D), ("y", C)]),
    "the target alone": ("y double", [(1.0,), (2.0,), (NAN,), (None,), (2.0,), (-1.0,)],
                         dict(label="y"), [("y", C)]),
    # the builders' datasets profile their prediction column as categorical
    "continuous with a prediction": ("x double, p double, y double",
                                     [(1.0, 0.5, 0.0), (2.0, 1.5, 1.0), (NAN, 0.5, 1.0), (3.0, None, 0.0),
                                      (1.0, 1.5, 1.0), (4.5, NAN, 0.0)],
                                     dict(label="y", prediction="p"), [("x", C), ("y", C), ("p", K)]),
    "categorical with a prediction": ("a string, p string, y string",
                                      [("a", "n", "n"), ("b", "y", "y"), (None, "y", "n"), ("a", None, "y"),
                                       ("b", "n", "n"), ("c", "y", "y")],
                                      dict(label="y", prediction="p", cat_col=["a", "p", "y"]),
                                      [("a", K), ("y", K), ("p", K)]),
    "a map": ("m map<string,int>, y double",
              [({"a": 1, "b": 2}, 0.0), ({"b": 2, "a": 1}, 1.0), ({"c": 3}, 0.0), (None, 1.0), ({}, 0.0),
               ({"a": 1}, 1.0)],
              dict(label="y"), [("m", K), ("y", C)]),
}


def one_call(spark, road, schema, rows, kwargs):
    if road == "simple":
        frame = spark.createDataFrame(rows, schema)
        return SimpleSparkDatasetBuilder.dataset(frame, train_valid_test_splits=ALL_TRAINING,
                                                 register_creation=False, **kwargs)
    # a protected column, which the bias dataset leaves out of its features and so of the profile
    frame = spark.createDataFrame([row + ("gh"[i % 2],) for i, row in enumerate(rows)], schema + ", g string")
    params = BiasParams(protected="g", privileged=["g"], unprivileged=["h"], positive_outcome_label=1,
                        negative_outcome_label=0)
    return BiasSparkDatasetBuilder.dataset(frame, train_valid_test_splits=ALL_TRAINING, register_creation=False,
                                           bias_params=params, **kwargs)


def python_rows(names, rows):
    """The rows as pandas holds them; maps become their sorted entries, which pandas can count."""
    table = pd.DataFrame(rows, columns=names)
    for name in names:
        if table[name].map(lambda v: isinstance(v, dict)).any():
            table[name] = table[name].map(lambda v: None if v is None else tuple(sorted(v.items())))
    return table


# every shape in one plan and wider than one plan (a plan of its own for every column); the bias
# builder on the shapes without a counted column
ROADS = [(shape, "simple", width) for shape in SHAPES for width in (None, 1)] + [
    (shape, "bias", None) for shape in ("only continuous", "the target alone", "continuous with a prediction")]


@pytest.mark.parametrize("shape, road, plan_width", ROADS, indirect=["plan_width"])
def test_every_shape_profiles_through_the_one_call_road(spark, shape, road, plan_width):
    schema, rows, kwargs, columns = SHAPES[shape]
    ds = one_call(spark, road, schema, rows, kwargs)
    table = python_rows(spark.createDataFrame([], schema).columns, rows)
    profile = ds.generate_data_profile()
    assert [(r.feature, r.type) for r in profile.feature_profiles] == columns
    for record in profile.feature_profiles:
        same(record, expected_from_pandas(table[record.feature], record.type))
        same(alone(ds, record), expected_from_pandas(table[record.feature], record.type))


@pytest.mark.parametrize("plan_width", [None, 1], indirect=True)
def test_continuous_columns_with_a_continuous_prediction(spark, plan_width):
    schema, rows, _, _ = SHAPES["continuous with a prediction"]
    ds = Plain(training_data=spark.createDataFrame(rows, schema), feature_names=["x", "p"],
               continuous_features=["x", "p"], target_name="y", prediction_name="p", target_categorical=False,
               predictions_categorical=False)
    table = python_rows(["x", "p", "y"], rows)
    records = ds.generate_data_profile().feature_profiles
    assert [(r.feature, r.type) for r in records] == [("x", C), ("y", C), ("p", C)]
    for record in records:
        same(record, expected_from_pandas(table[record.feature], C))


# ---- column types --------------------------------------------------------------------------------

def spark_key(value):
    """A value as a key that is equal where Spark's values are: NaN equal to NaN (and 0.0 to -0.0, as
    Python has it), a map the set of its entries, whatever their order."""
    if isinstance(value, float) and math.isnan(value):
        return "NaN"
    if isinstance(value, dict):
        return frozenset((spark_key(k), spark_key(v)) for k, v in value.items())
    if isinstance(value, (list, tuple)):
        return tuple(spark_key(v) for v in value)
    if isinstance(value, bytearray):
        return bytes(value)
    return value


def is_missing(value):
    return value is None or (isinstance(value, float) and math.isnan(value))


# (Spark type, six values, whether its values have an order: a minimum and a maximum)
TYPES = [
    ("map<string,int>", [{"a": 1, "b": 2}, {"b": 2, "a": 1}, {"c": 3}, {}, None, {"a": 1}], False),
    ("map<string,double>", [{"x": 0.0}, {"x": -0.0}, {"x": NAN}, {"x": NAN}, {"x": None}, None], False),
    ("array<map<string,int>>", [[{"a": 1, "b": 2}], [{"b": 2, "a": 1}], [], None, [None], [{}]], False),
    ("struct<m:map<int,string>,n:int>",
     [({1: "x", 2: "y"}, 1), ({2: "y", 1: "x"}, 1), ({1: "x"}, 1), None, (None, 1), ({1: "x"}, 2)], False),
    ("map<int,map<string,int>>", [{1: {"a": 1, "b": 2}, 2: {}}, {2: {}, 1: {"b": 2, "a": 1}}, {1: {"a": 1}},
                                  {1: {"a": 1}, 2: {}}, None, {}], False),
    ("decimal(38,18)", [Decimal("1.000000000000000001"), Decimal("1"), Decimal("-0.000000000000000001"),
                        Decimal("12345678901234567890.123456789012345678"), None, Decimal("1.0")], True),
    ("decimal(38,0)", [Decimal(10 ** 37), Decimal(-10 ** 37), Decimal(0), Decimal(10 ** 37), None,
                       Decimal(10 ** 38 - 1)], True),
    ("decimal(18,18)", [Decimal("0.999999999999999999"), Decimal("-0.999999999999999999"),
                        Decimal("0.000000000000000001"), Decimal(0), None, Decimal("-0.000000000000000001")], True),
    ("decimal(18,0)", [Decimal(10 ** 18 - 1), Decimal(1 - 10 ** 18), Decimal(0), Decimal(256), Decimal(-257),
                       None], True),
    ("boolean", [True, False, None, True, True, None], True),
    ("string", ["b", "a", "", None, "a", " "], True),
    ("double", [NAN, 1.0, -0.0, 0.0, None, -2.5], True),
    ("double", [NAN] * 6, True),
    ("int", [None] * 6, True),
    ("array<double>", [[0.0], [-0.0], [NAN], [NAN], None, [1.0, None]], True),
    ("struct<a:int,b:string>", [(1, "x"), (1, "x"), (1, None), None, (2, "x"), (None, None)], True),
    ("date", [dt.date(1969, 12, 31), dt.date(1, 1, 1), None, dt.date(9999, 12, 31), dt.date(1969, 12, 31),
              dt.date(2024, 2, 29)], True),
    ("timestamp", [ts(1969, 12, 31, 23, 59, 59, 500000), ts(1970, 1, 1), None, ts(1970, 1, 1, 0, 0, 0, 1),
                   ts(1969, 12, 31, 23, 59, 59, 500000), ts(2038, 1, 19, 3, 14, 8)], True),
    ("timestamp_ntz", [dt.datetime(2000, 1, 1, 12), dt.datetime(2000, 1, 1, 12), None, dt.datetime(1900, 1, 1),
                       dt.datetime(2000, 1, 1, 12, 0, 0, 1), None], True),
    ("binary", [b"\xff", b"\xfe", b"\xff", None, b"", b""], True),
    # fields that Spark cannot tell apart by name
    ("struct<m:map<int,string>,M:int>",
     [({1: "x", 2: "y"}, 1), ({2: "y", 1: "x"}, 1), ({1: "x"}, 1), None, (None, 1), ({1: "x"}, 2)], False),
    ("struct<a:int,a:string>", [(1, "x"), (1, "x"), (1, None), None, (2, "x"), (None, None)], True),
]
NAMES = [f"c{i}" for i in range(len(TYPES))]


def sql_text(value):
    """Spark SQL text of a value, maps with their entries in the order given: PySpark's own
    conversion of a dict sorts its keys, which would hide a map's insertion order."""
    if value is None:
        return "NULL"
    if isinstance(value, dict):
        return "map(" + ", ".join(f"{sql_text(k)}, {sql_text(v)}" for k, v in value.items()) + ")"
    if isinstance(value, list):
        return "array(" + ", ".join(map(sql_text, value)) + ")"
    if isinstance(value, tuple):
        return "struct(" + ", ".join(map(sql_text, value)) + ")"
    if isinstance(value, str):
        return f"'{value}'"
    if isinstance(value, float):
        return f"CAST('{value}' AS DOUBLE)"
    return str(value)


@pytest.fixture(scope="module")
def typed_frame(spark):
    """Six rows of every type in TYPES and a target; the columns that hold maps are written in SQL."""
    maps = [i for i, (dtype, _, _) in enumerate(TYPES) if "map<" in dtype]
    rows = [tuple(values[j] for i, (_, values, _) in enumerate(TYPES) if i not in maps) + (j, j % 2)
            for j in range(6)]
    schema = ", ".join(f"{n} {dtype}" for i, (n, (dtype, _, _)) in enumerate(zip(NAMES, TYPES)) if i not in maps)
    plain = spark.createDataFrame(rows, schema + ", j int, t int")
    written = spark.sql(" UNION ALL ".join(
        "SELECT " + ", ".join([f"{j} AS j"] + [f"CAST({sql_text(TYPES[i][1][j])} AS {TYPES[i][0]}) AS {NAMES[i]}"
                                               for i in maps]) for j in range(6)))
    return plain.join(written, "j").orderBy("j").select(*NAMES, "t").cache()


def as_returned(value):
    """A timestamp as PySpark hands it back: naive, in the local time zone."""
    if isinstance(value, dt.datetime) and value.tzinfo is not None:
        return value.astimezone().replace(tzinfo=None)
    return value


def expected_for_type(name, values, ordered, atype):
    present = [v for v in values if not is_missing(v)]
    missing = len(values) - len(present)
    figures = dict(feature=name, condition=None, type=atype, minimum=NAN, maximum=NAN,
                   distinct_values=len({spark_key(v) for v in present}), missing_values=missing,
                   missing_values_percentage=missing / len(values))
    if atype == C:
        figures["distinct_values"] = len(values)
        if ordered:
            figures["minimum"], figures["maximum"] = (as_returned(min(present)), as_returned(max(present))) \
                if present else (None, None)
    return figures


@pytest.mark.parametrize("atype", [K, C])
def test_every_column_type_against_python_and_the_column_alone(typed_frame, atype):
    kinds = dict(categorical_features=NAMES) if atype == K else dict(continuous_features=NAMES)
    ds = Plain(training_data=typed_frame, feature_names=NAMES, target_name="t", **kinds)
    records = ds.generate_data_profile().feature_profiles
    assert [r.feature for r in records] == NAMES + ["t"]
    for record, (dtype, values, ordered) in zip(records, TYPES):
        composite = any(isinstance(v, (list, tuple)) for v in values)
        column_alone = alone(ds, record)
        expected = expected_for_type(record.feature, values, ordered and not composite, atype)
        if atype == C and ordered and composite:
            # arrays and structs in Spark's own order, which the column alone reports
            assert column_alone.minimum is not None and column_alone.maximum is not None, dtype
            expected["minimum"], expected["maximum"] = column_alone.minimum, column_alone.maximum
        same(record, expected)
        same(column_alone, expected)


def test_maps_in_another_insertion_order_are_one_value_where_spark_counts_two(typed_frame):
    # the fixture holds one map in two insertion orders, which some Spark versions count as two
    orders = [r.k for r in typed_frame.selectExpr("map_keys(c0) AS k").collect()]
    assert ["a", "b"] in orders and ["b", "a"] in orders
    ds = Plain(training_data=typed_frame.select("c0", "t"), feature_names=["c0"], categorical_features=["c0"],
               target_name="t")
    assert ds.generate_data_profile().feature_profiles[0].distinct_values == 4
    assert ds.get_feature_profile("c0", ds.feature("c0"), K).distinct_values == 4


@pytest.mark.parametrize("column", [
    "IF(id % 2 = 0, map('a', id DIV 2, 'b', 1), map('b', 1, 'a', id DIV 2)) AS u",
    "make_interval(0, 0, 0, int(id DIV 2)) AS u",
])
def test_a_column_without_order_is_counted_and_made_continuous_has_no_bounds(spark, column):
    frame = spark.range(4).selectExpr(column, "double(id % 2) AS y")
    ds = SimpleSparkDatasetBuilder.dataset(frame, label="y", train_valid_test_splits=ALL_TRAINING,
                                           register_creation=False)
    assert ds.categorical_features == ("u",)
    expected = dict(feature="u", condition=None, type=K, minimum=NAN, maximum=NAN, distinct_values=2,
                    missing_values=0, missing_values_percentage=0.0)
    same(ds.generate_data_profile().feature_profiles[0], expected)
    same(ds.get_feature_profile("u", ds.feature("u"), K), expected)
    ds.continuous_features = ["u"]
    expected.update(type=C, distinct_values=4)
    same(ds.generate_data_profile().feature_profiles[0], expected)
    same(ds.get_feature_profile("u", ds.feature("u"), C), expected)


# ---- intervals -----------------------------------------------------------------------------------

# Six rows of months m, seconds s and a number k, and the interval columns made of them: (SQL, the
# values as Python has them). PySpark cannot hand back a year-month interval, so the profile gives
# its months, in arrays and structs too; a day-time interval comes back as a timedelta.
MONTHS = [14, -3, None, 0, 14, 25]
SECONDS = [Decimal("1.5"), Decimal("-86400.000001"), Decimal("0"), None, Decimal("1.5"), Decimal("3600")]
INTERVALS = [
    ("make_ym_interval(0, m)", MONTHS),
    ("CAST(make_ym_interval(m, 0) AS INTERVAL YEAR)", [None if m is None else 12 * m for m in MONTHS]),
    ("CAST(make_ym_interval(0, m) AS INTERVAL MONTH)", MONTHS),
    ("IF(m IS NULL, NULL, array(make_ym_interval(0, m), make_ym_interval(1, k)))",
     [None if m is None else [m, 12 + k] for k, m in enumerate(MONTHS)]),
    ("IF(m IS NULL, NULL, named_struct('a', make_ym_interval(0, m), 'b', k % 2))",
     [None if m is None else (m, k % 2) for k, m in enumerate(MONTHS)]),
    ("make_dt_interval(0, 0, 0, s)", [None if s is None else dt.timedelta(microseconds=int(s * 10 ** 6))
                                      for s in SECONDS]),
]


@pytest.mark.parametrize("atype", [C, K])
def test_intervals_profile_as_python_holds_them(spark, atype):
    names = [f"i{j}" for j in range(len(INTERVALS))]
    rows = [(m, s, k, float(k % 2)) for k, (m, s) in enumerate(zip(MONTHS, SECONDS))]
    frame = spark.createDataFrame(rows, "m int, s decimal(18,6), k int, y double").selectExpr(
        *(f"{sql} AS {name}" for name, (sql, _) in zip(names, INTERVALS)), "y")
    kinds = dict(cont_col=names) if atype == C else dict(cat_col=names)
    ds = SimpleSparkDatasetBuilder.dataset(frame, label="y", train_valid_test_splits=ALL_TRAINING,
                                           register_creation=False, **kinds)
    records = ds.generate_data_profile().feature_profiles
    assert [(r.feature, r.type) for r in records] == [(name, atype) for name in names] + [("y", C)]
    for record, (sql, values) in zip(records, INTERVALS):
        expected = expected_for_type(record.feature, values, True, atype)
        same(record, expected)
        same(alone(ds, record), expected)
