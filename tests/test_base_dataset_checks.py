"""Data-quality checks and metric parameters of the base Spark dataset."""

import datetime as dt
import math
import zoneinfo
from decimal import Decimal

import numpy as np
import pandas as pd
import pyspark.sql.types
import pytest
from pyspark.errors import AnalysisException
from pyspark.ml.linalg import Vectors, VectorUDT
from pyspark.sql import DataFrame
from pyspark.sql import functions as F
from pyspark.sql.types import IntegerType, StructField, StructType

from local_session import outcomes_in_zone
from vesk.datasets import SimpleDataset
from vesk.dataprofile import FeatureType
from vesk.spark import calculation_handlers as ch
from vesk.spark.datasets.base_spark_dataset import BaseSparkDatasetMixin
from vesk.spark.datasets.simple_spark_dataset import SimpleSparkDataset
from vesk.spark.utils import hash_df


class Plain(BaseSparkDatasetMixin, SimpleDataset[DataFrame, DataFrame]):
    pass


def make(spark, rows, ddl, *, target="t", ids=(), dates=(), categorical=(), prediction=None,
         validation=None, testing=None, cls=Plain, maps=()):
    """A dataset whose training split holds `rows`; every feature not named otherwise is continuous.
    Columns named in `maps` are given as lists of (key, value) entries and become maps with the
    entries in that order (a Python dict reaches Spark with its keys reordered)."""
    def frame(data):
        df = spark.createDataFrame(data, ddl)
        for name in maps:
            df = df.withColumn(name, F.expr(f"map_from_entries({name})"))
        return df

    df = frame(rows)
    features = [c for c in df.columns if c != target]
    kinds = set(ids) | set(dates) | set(categorical)
    if prediction is not None:
        kinds.add(prediction)
    return cls(
        training_data=df,
        validation_data=None if validation is None else frame(validation),
        testing_data=None if testing is None else frame(testing),
        feature_names=features,
        categorical_features=list(categorical) + ([prediction] if prediction else []),
        continuous_features=[c for c in features if c not in kinds],
        id_features=list(ids),
        date_features=list(dates),
        target_name=target,
        prediction_name=prediction,
    )


def collected(rows_iter):
    """The (label, row) pairs of a check as one pandas frame, in their order."""
    rows = [row for _, row in rows_iter]
    if not rows:
        return pd.DataFrame()
    return pd.DataFrame([row.tolist() for row in rows], columns=list(rows[0].index))


# --- column ordering -------------------------------------------------------------------------

ORDER_DDL = "id int, start int, stop int, note string, t int"
ORDER_ROWS = [
    (1, 1, 5, "a", 0),
    (2, 7, 3, "b", 1),     # start > stop
    (3, 4, 4, "c", 0),     # equal: no violation
    (4, None, 1, "d", 1),  # null: not comparable
    (5, 9, 2, None, 0),    # start > stop
]


@pytest.fixture(scope="module")
def ordered(spark):
    return make(spark, ORDER_ROWS, ORDER_DDL, ids=["id"], categorical=["note"])


def test_ordering_reports_rows_where_the_smaller_column_is_greater(ordered):
    out = collected(ordered.check_column_ordering_violations("stop", "start"))
    assert list(out.columns) == ["order_violation_id", "start", "stop", "id"]
    out = out.sort_values("id")
    assert out["id"].tolist() == [2, 5]
    assert out["order_violation_id"].tolist() == ["id=2", "id=5"]
    assert (out["start"] > out["stop"]).all()


def test_ordering_without_violations_yields_nothing(ordered):
    assert list(ordered.check_column_ordering_violations("start", "id")) == []


@pytest.mark.parametrize("ids,columns,record_ids", [
    # no ids: the other features, sorted, make the record id
    ((), ["order_violation_id", "start", "stop"], ["id=2|note=b", "id=5|note=null"]),
    # a repeated id and an id that is also a compared column stay in the selection
    (("id", "id"), ["order_violation_id", "start", "stop", "id", "id"], ["id=2|id=2", "id=5|id=5"]),
])
def test_ordering_ids_shape_the_columns_and_the_record_id(ordered, ids, columns, record_ids):
    out = collected(ordered.check_column_ordering_violations("stop", "start", ids))
    assert list(out.columns) == columns
    assert sorted(out["order_violation_id"]) == record_ids


def test_ordering_may_compare_with_the_target(ordered):
    out = collected(ordered.check_column_ordering_violations("t", "start", ()))
    assert len(out) == 4  # every row whose start exceeds its 0/1 target


def test_ordering_record_id_is_null_without_other_features(spark):
    ds = make(spark, [(3, 1, 0)], "x int, y int, t int")
    out = collected(ds.check_column_ordering_violations("y", "x"))
    assert out["order_violation_id"].isna().all() and len(out) == 1


@pytest.mark.parametrize("gt,lt,bad", [
    ("nope", "start", "nope"),
    ("stop", "nope", "nope"),
    ("nope", "other", "nope"),  # gt is tested first
    ("p", "start", "p"),        # the prediction column is neither a feature nor the target
])
def test_ordering_refuses_unknown_columns(spark, gt, lt, bad):
    ds = make(spark, [(1, 2, 3, 0)], "start int, stop int, p int, t int", prediction="p")
    with pytest.raises(ValueError, match=f"^Feature or target {bad} does not exist\\.$"):
        ds.check_column_ordering_violations(gt, lt)


@pytest.mark.parametrize("ids", [("note",), ("id", "missing")])
def test_ordering_refuses_ids_that_are_not_id_features(ordered, ids):
    with pytest.raises(ValueError, match=f"^{ids[-1]} is not a valid id feature\\.$"):
        ordered.check_column_ordering_violations("stop", "start", ids)


def test_ordering_sees_restricted_names_of_a_subclass(spark):
    class Guarded(Plain):
        def get_restricted_features(self):
            return super().get_restricted_features() + ("stop",)

    ds = make(spark, ORDER_ROWS, ORDER_DDL, ids=["id"], categorical=["note"], cls=Guarded)
    with pytest.raises(ValueError, match="Feature or target stop does not exist"):
        ds.check_column_ordering_violations("stop", "start")


def test_ordering_with_a_user_column_named_like_the_record_id(spark):
    ds = make(spark, [(1, 5, 2, 0), (2, 1, 3, 0)], "id int, order_violation_id int, b int, t int", ids=["id"])
    out = ds.check_column_ordering_violations("b", "order_violation_id")
    rows = [row.tolist() for _, row in out]
    # the user's column is compared and returned with its own values
    assert rows == [["id=1", 5, 2, 1]]


# --- duplicate rows --------------------------------------------------------------------------

DUP_DDL = "id int, a int, b string, c double, t int"


def test_duplicates_with_ids_are_named_by_them_and_sorted_by_the_subset(spark):
    rows = [
        (1, 2, "x", 0.5, 0),
        (2, 1, "y", 0.5, 1),
        (3, 2, "x", 0.5, 1),  # duplicate of id 1 (the target takes no part)
        (4, 1, "y", 0.5, 0),  # duplicate of id 2
        (5, 2, "x", 0.5, 0),  # a third member of id 1's group
        (6, 3, "z", 0.5, 0),
    ]
    ds = make(spark, rows, DUP_DDL, ids=["id"], categorical=["b"])
    out = collected(ds.check_duplicate_row_violations(("a", "b")))
    assert list(out.columns) == ["id", "a", "b", "c", "duplicate_record_id"]
    assert out["a"].tolist() == [1, 1, 2, 2, 2]
    assert sorted(out["id"][:2]) == [2, 4] and sorted(out["id"][2:]) == [1, 3, 5]
    assert (out["duplicate_record_id"] == "id=" + out["id"].astype(str)).all()


def test_duplicates_across_splits_and_rows_differing_outside_the_subset(spark):
    ds = make(spark, [(1, 1, "x", 1.0, 0)], DUP_DDL, ids=["id"], categorical=["b"],
              testing=[(2, 1, "x", 1.0, 1)], validation=[(3, 1, "x", 9.0, 0)])
    default = collected(ds.check_duplicate_row_violations())  # subset: a, b, c
    assert sorted(default["id"]) == [1, 2]
    narrow = collected(ds.check_duplicate_row_violations(("a", "a", "b")))
    assert sorted(narrow["id"]) == [1, 2, 3]


@pytest.mark.parametrize("value", [None, float("nan")])
def test_duplicates_match_missing_values_null_safely(spark, value):
    rows = [(1, None, "x", value, 0), (2, None, "x", value, 0), (3, None, "y", value, 0)]
    ds = make(spark, rows, DUP_DDL, ids=["id"], categorical=["b"])
    out = collected(ds.check_duplicate_row_violations())
    assert sorted(out["id"]) == [1, 2]


def test_duplicates_agree_with_pandas_on_random_data(spark):
    import numpy as np

    rng = np.random.default_rng(3)
    n = 300
    a = rng.integers(0, 4, n).astype(object)
    a[rng.random(n) < 0.2] = None
    b = rng.choice(["p", "q", None], n)
    rows = [(i, None if x is None else int(x), y, 1.0, 0) for i, (x, y) in enumerate(zip(a, b))]
    ds = make(spark, rows, DUP_DDL, ids=["id"], categorical=["b"])
    out = collected(ds.check_duplicate_row_violations(("a", "b")))
    ref = pd.DataFrame(rows, columns=["id", "a", "b", "c", "t"])
    expected = ref[ref.duplicated(["a", "b"], keep=False)]
    assert sorted(out["id"]) == sorted(expected["id"])


def missing_as_none(value):
    """A value as pandas compares it: NaN is None, a map is its sorted entries, nested values hashable."""
    if isinstance(value, dict):
        return tuple(sorted((k, missing_as_none(v)) for k, v in value.items()))
    if isinstance(value, (list, tuple)):
        return tuple(missing_as_none(v) for v in value)
    if isinstance(value, float) and math.isnan(value):
        return None
    return value


def expected_duplicates(rows, columns, subset):
    """pandas' duplicated(keep=False) over the subset: the ids of every row of a group of two or more."""
    ref = pd.DataFrame([[missing_as_none(v) for v in row] for row in rows], columns=columns)
    return sorted(ref["id"][ref.duplicated(list(subset), keep=False)])


def assert_groups_together(out, subset):
    """Rows of one group follow each other: no key comes back after another key came between."""
    keys = [missing_as_none(tuple(row)) for row in out[list(subset)].itertuples(index=False)]
    starts = [k for i, k in enumerate(keys) if i == 0 or keys[i - 1] != k]
    assert len(starts) == len(set(starts)), keys


@pytest.mark.parametrize("kind", ["double", "float"])
def test_duplicates_take_nan_and_null_as_one_missing_value(spark, kind):
    rows = [(1, 1, "x", NAN, 0), (2, 1, "x", None, 0), (3, 2, "x", NAN, 0), (4, 1, "x", 0.5, 0),
            (5, 1, "x", NAN, 1), (6, 2, "y", None, 0)]
    ds = make(spark, rows, f"id int, a int, b string, c {kind}, t int", ids=["id"], categorical=["b"])
    out = collected(ds.check_duplicate_row_violations(("a", "b", "c")))
    assert sorted(out["id"]) == [1, 2, 5] == expected_duplicates(rows, ["id", "a", "b", "c", "t"], ("a", "b", "c"))
    assert list(out.columns) == ["id", "a", "b", "c", "duplicate_record_id"] and out["c"].isna().all()


def test_duplicates_with_nan_in_a_column_of_the_record_id(spark):
    rows = [(1, 1, NAN, 0), (2, 1, None, 0), (3, 1, 2.5, 0), (4, 2, 2.5, 0)]
    ds = make(spark, rows, "id int, a int, c double, t int", ids=["id", "c"])
    out = collected(ds.check_duplicate_row_violations(("a", "c"), ("c",)))
    # grouped as missing, each named by the value it holds
    assert sorted(out["duplicate_record_id"]) == ["c=NaN", "c=null"]


def test_duplicates_with_nan_agree_with_pandas_and_keep_groups_together(spark):
    import numpy as np

    rng = np.random.default_rng(11)
    n = 400

    def pick(values):
        return [values[i] for i in rng.integers(0, len(values), n)]

    rows = list(zip(range(n), pick([0, 1, None]), pick(["p", None]), pick([0.5, -1.0, NAN, None]),
                    pick([2.0, NAN, None]), [0] * n))
    columns = ["id", "a", "b", "c", "f", "t"]
    ds = make(spark, rows, "id int, a int, b string, c double, f float, t int", ids=["id"], categorical=["b"])
    for subset in [("a", "c"), ("f", "b", "c"), ("c",)]:
        out = collected(ds.check_duplicate_row_violations(subset))
        assert sorted(out["id"]) == expected_duplicates(rows, columns, subset)
        assert_groups_together(out, subset)


def test_duplicates_without_ids_have_null_record_ids(spark):
    rows = [(1, "x", 0.5, 0), (1, "x", 0.5, 1), (2, "x", 0.5, 0)]
    ds = make(spark, rows, "a int, b string, c double, t int", categorical=["b"])
    out = collected(ds.check_duplicate_row_violations())
    assert len(out) == 2 and out["duplicate_record_id"].isna().all()
    named = collected(ds.check_duplicate_row_violations(("a",)))
    assert named["duplicate_record_id"].tolist() == ["b=x|c=0.5"] * 2
    assert named["a"].tolist() == [1, 1]


def test_duplicates_none_and_refused_ids(spark):
    ds = make(spark, [(1, 1, "x", 0.5, 0), (2, 2, "x", 0.5, 0)], DUP_DDL, ids=["id"], categorical=["b"])
    assert list(ds.check_duplicate_row_violations()) == []
    # an empty subset makes every row agree with every other
    assert sorted(collected(ds.check_duplicate_row_violations(()))["id"]) == [1, 2]
    with pytest.raises(ValueError, match="^a is not a valid id feature\\.$"):
        ds.check_duplicate_row_violations(("b",), ("a",))


@pytest.mark.parametrize("marker", ["is_duplicate", "IS_DUPLICATE"])
def test_duplicate_marker_never_meets_a_user_column(spark, marker):
    ddl = f"id int, a int, {marker} int, t int"
    rows = [(1, 1, 0, 0), (2, 1, 0, 0), (3, 2, 0, 0), (4, 2, 5, 0)]
    ds = make(spark, rows, ddl, ids=["id"])
    out = collected(ds.check_duplicate_row_violations(("a", marker)))
    assert list(out.columns) == ["id", "a", marker, "duplicate_record_id"]
    assert sorted(out["id"]) == [1, 2] and out[marker].tolist() == [0, 0]


# --- map columns -----------------------------------------------------------------------------

MAP_DDL = "id int, m array<struct<k: string, v: int>>, g string, lo int, hi int, t int"
MAP_COLUMNS = ["id", "m", "g", "lo", "hi", "t"]
MAP_ROWS = [
    (1, {"a": 1, "b": 2}, "x", 1, 2, 0),
    (2, {"b": 2, "a": 1}, "x", 3, 2, 0),  # row 1's map in another insertion order; lo > hi
    (3, {"a": 1}, "x", 1, 1, 0),
    (4, None, "x", 0, 1, 1),
    (5, None, "x", 5, None, 0),
    (6, {"a": 1, "b": 3}, "x", 1, 2, 0),
    (7, {}, "y", 1, 2, 0),
    (8, {}, "y", 1, 2, 0),
]


def entries(rows, position):
    """The rows with the map at `position` as its list of entries, in insertion order."""
    return [row[:position] + (None if row[position] is None else list(row[position].items()),) + row[position + 1:]
            for row in rows]


def make_mapped(spark, **kinds):
    return make(spark, entries(MAP_ROWS, 1), MAP_DDL, maps=["m"], **kinds)


@pytest.fixture(scope="module")
def mapped(spark):
    ds = make_mapped(spark, ids=["id"], categorical=["m", "g"])
    # the fault needs two maps of equal entries that Spark holds in two orders
    keys = {r.id: r.k for r in ds._all_data.selectExpr("id", "map_keys(m) AS k").where("id <= 2").collect()}
    assert keys == {1: ["a", "b"], 2: ["b", "a"]}
    return ds


@pytest.mark.parametrize("subset", [("m", "g"), ("m",), ("g", "m", "lo"), None])
def test_duplicates_compare_maps_by_their_sorted_entries(mapped, subset):
    out = collected(mapped.check_duplicate_row_violations(subset))
    effective = subset or ("m", "g", "lo", "hi")
    assert sorted(out.get("id", [])) == expected_duplicates(MAP_ROWS, MAP_COLUMNS, effective)
    if len(out):
        assert_groups_together(out, effective)
        # the maps come back as maps, not as the entries they are grouped by
        stored = {row[0]: row[1] for row in MAP_ROWS}
        assert [stored[i] for i in out["id"]] == out["m"].tolist()


@pytest.mark.parametrize("nested", [
    "named_struct('m', m, 'n', 1)",
    "array(m, map('z', 0))",
    "map('k', m)",
    "array(named_struct('m', m))",
], ids=["struct", "array", "map", "array of struct"])
def test_duplicates_compare_nested_maps_by_their_sorted_entries(spark, nested):
    maps = [{"a": 1, "b": 2}, {"b": 2, "a": 1}, {"a": 1}, None, None, {"b": 2}]
    rows = entries([(i, m, 0) for i, m in enumerate(maps)], 1)
    ds = make(spark, rows, "id int, m array<struct<k: string, v: int>>, t int", ids=["id"], maps=["m"])
    ds = Plain(training_data=ds._all_data.selectExpr("id", f"{nested} AS s", "t"), feature_names=["id", "s"],
               categorical_features=["s"], id_features=["id"], target_name="t")
    out = collected(ds.check_duplicate_row_violations())
    # the oracle reads collected rows: what toPandas() makes of nested maps differs by version
    stored = ds._all_data
    assert sorted(out["id"]) == expected_duplicates([tuple(r) for r in stored.collect()], stored.columns, ("s",))
    assert sorted(out["id"]) == [0, 1, 3, 4]


def test_other_checks_with_map_columns(mapped):
    out = collected(mapped.check_column_ordering_violations("hi", "lo"))
    assert out["id"].tolist() == [2] and out["order_violation_id"].tolist() == ["id=2"]
    # a record id of the other features, the map among them
    out = collected(mapped.check_column_ordering_violations("hi", "lo", ()))
    assert out["order_violation_id"].str.startswith("g=x|id=2|m=").all() and len(out) == 1
    out = collected(mapped.check_missing_ids("m"))
    assert list(out.columns) == ["id", "m", "g", "lo", "hi", "missing_record_id"]
    assert sorted(out["missing_record_id"]) == ["id=4", "id=5"]


def test_checks_with_a_map_id_column(spark):
    ds = make_mapped(spark, ids=["m"], categorical=["g"])
    out = collected(ds.check_column_ordering_violations("hi", "lo"))
    assert list(out.columns) == ["order_violation_id", "lo", "hi", "m"]
    assert out["m"].tolist() == [{"b": 2, "a": 1}] and out["order_violation_id"].str.startswith("m=").all()

    subset = ("g", "lo", "hi")
    out = collected(ds.check_duplicate_row_violations(subset))
    assert sorted(out["id"]) == expected_duplicates(MAP_ROWS, MAP_COLUMNS, subset)
    assert out["duplicate_record_id"].str.startswith("m=").all()

    out = collected(ds.check_missing_ids("m"))
    assert sorted(out["id"]) == [4, 5]
    assert sorted(out["missing_record_id"]) == ["g=x|hi=1|id=4|lo=0", "g=x|hi=null|id=5|lo=5"]


def test_ordering_of_map_columns_is_refused_by_spark(mapped):
    with pytest.raises(AnalysisException, match="MAP<STRING, INT>"):
        mapped.check_column_ordering_violations("m", "lo")


# --- name arguments --------------------------------------------------------------------------

@pytest.mark.parametrize("fixture,call,argument", [
    ("ordered", lambda ds, v: ds.check_column_ordering_violations("stop", "start", v), "ids"),
    ("ordered", lambda ds, v: ds.check_duplicate_row_violations(("start",), v), "ids"),
    ("ordered", lambda ds, v: ds.check_duplicate_row_violations(v), "duplicate_features_subset"),
    ("keyed", lambda ds, v: ds.check_missing_ids("key", primary_ids=v), "primary_ids"),
], ids=["ordering ids", "duplicate ids", "duplicate subset", "missing primary ids"])
@pytest.mark.parametrize("value", ["id", b"id", 7], ids=["str", "bytes", "int"])
def test_name_arguments_refuse_what_is_no_collection_of_names(request, fixture, call, argument, value):
    ds = request.getfixturevalue(fixture)
    with pytest.raises(TypeError, match=f"^{argument} must be a collection of column names"):
        call(ds, value)


def test_name_arguments_take_iterators_read_once(ordered, mapped, keyed):
    out = collected(ordered.check_column_ordering_violations("stop", "start", iter(["id"])))
    assert list(out.columns) == ["order_violation_id", "start", "stop", "id"]
    assert sorted(out["order_violation_id"]) == ["id=2", "id=5"]

    subset = ["g", "lo", "hi"]
    for given_subset, given_ids in [((c for c in subset), (i for i in ["id"])), (iter(subset), {"id"})]:
        out = collected(mapped.check_duplicate_row_violations(given_subset, given_ids))
        assert sorted(out["id"]) == expected_duplicates(MAP_ROWS, MAP_COLUMNS, subset) == [1, 6, 7, 8]
        assert (out["duplicate_record_id"] == "id=" + out["id"].astype(str)).all()

    out = collected(keyed.check_missing_ids("key", iter(["alt"])))
    assert sorted(out["missing_record_id"]) == ["alt=b", "alt=null"]


# --- missing ids -----------------------------------------------------------------------------

MISSING_DDL = "key int, alt string, x int, y string, t int"
MISSING_ROWS = [(1, "a", 10, "p", 0), (None, "b", 20, "q", 1), (None, None, 30, None, 0)]


@pytest.fixture(scope="module")
def keyed(spark):
    return make(spark, MISSING_ROWS, MISSING_DDL, ids=["key", "alt"], categorical=["y"])


def test_missing_ids_named_by_the_other_ids(keyed):
    out = collected(keyed.check_missing_ids("key"))
    assert list(out.columns) == ["key", "alt", "x", "y", "missing_record_id"]
    assert sorted(out["missing_record_id"]) == ["alt=b", "alt=null"]
    assert out["key"].isna().all()


@pytest.mark.parametrize("id_feature,primary_ids,expected", [
    # used as given, repeats included, not validated
    ("key", ["x", "x"], ["x=20|x=20", "x=30|x=30"]),
    # no primary id: every other feature, sorted
    ("alt", [], ["key=null|x=30|y=null"]),
])
def test_missing_ids_given_primary_ids(keyed, id_feature, primary_ids, expected):
    out = collected(keyed.check_missing_ids(id_feature, primary_ids))
    assert sorted(out["missing_record_id"]) == expected


def test_missing_ids_default_record_id_never_uses_the_tested_column(spark):
    ds = make(spark, MISSING_ROWS, MISSING_DDL, ids=["key"], categorical=["alt", "y"])
    out = collected(ds.check_missing_ids("key"))
    assert sorted(out["missing_record_id"]) == ["alt=b|x=20|y=q", "alt=null|x=30|y=null"]


def test_missing_ids_none_and_spark_errors(keyed):
    assert list(keyed.check_missing_ids("x")) == []
    with pytest.raises(AnalysisException):
        keyed.check_missing_ids("nope")


def test_percent_in_a_column_name_reads_as_itself(spark):
    ds = make(spark, [(None, 5, 0), (1, 6, 0)], "`id` int, `rate%` int, t int", ids=["id", "rate%"])
    out = collected(ds.check_missing_ids("id"))
    assert out["missing_record_id"].tolist() == ["rate%=5"]


def test_dotted_column_names_are_columns_not_fields(spark):
    rows = [(1, 2, 0), (1, 2, 1)]
    ds = make(spark, rows, "`a.b` int, `c d` int, t int")
    out = collected(ds.check_duplicate_row_violations(("a.b",)))
    assert out["duplicate_record_id"].tolist() == ["c d=2"] * 2


# --- NaN is missing --------------------------------------------------------------------------

NAN = float("nan")
NAN_DDL = "id int, d double, f float, i int, t int"
NAN_ROWS = [
    (1, 1.0, 2.0, 3, 0),
    (2, NAN, 1.0, 0, 1),
    (3, 2.0, NAN, None, 0),
    (4, None, 0.5, 5, 1),
    (5, 3.0, None, 1, 0),
    (6, NAN, NAN, 2, 1),
    (7, 0.5, 4.0, -1, 0),
    (8, 5.0, 1.5, 2, 1),
    (9, -1.0, -2.0, None, 0),
]


@pytest.fixture(scope="module")
def with_nan(spark):
    return make(spark, NAN_ROWS, NAN_DDL, ids=["id"])


def ids_of(rows_iter):
    return sorted(row["id"] for _, row in rows_iter)


NAN_REFERENCE = pd.DataFrame(NAN_ROWS, columns=["id", "d", "f", "i", "t"])


@pytest.mark.parametrize("gt,lt", [("f", "d"), ("d", "f"), ("i", "d"), ("d", "i"), ("i", "f"), ("t", "i")])
def test_ordering_never_reports_a_missing_value(with_nan, gt, lt):
    # pandas compares NaN and null as false: a row missing either value is no violation
    ref = NAN_REFERENCE
    assert ids_of(with_nan.check_column_ordering_violations(gt, lt)) == sorted(ref["id"][ref[lt] > ref[gt]])


@pytest.mark.parametrize("id_feature", ["d", "f", "i"])
def test_missing_ids_report_nan_as_null(with_nan, id_feature):
    out = collected(with_nan.check_missing_ids(id_feature))
    expected = sorted(NAN_REFERENCE["id"][NAN_REFERENCE[id_feature].isna()])
    assert sorted(out["id"]) == expected
    assert sorted(out["missing_record_id"]) == sorted(f"id={i}" for i in expected)


# The same rows under names Spark would read as a path or a quote, the checks written as SQL text
AWKWARD = {"d": "d.x", "f": "we`ird f", "i": "i.n"}


@pytest.fixture(scope="module")
def awkward_nan(spark):
    ddl = ", ".join(f"`{AWKWARD.get(c, c).replace('`', '``')}` {t}"
                    for c, t in zip(NAN_REFERENCE.columns, ["int", "double", "float", "int", "int"]))
    return make(spark, NAN_ROWS, ddl, ids=["id"])


@pytest.mark.parametrize("gt,lt", [("f", "d"), ("d", "f"), ("i", "d")])
def test_awkward_names_holding_nan_and_null(awkward_nan, gt, lt):
    ref = NAN_REFERENCE
    got = ids_of(awkward_nan.check_column_ordering_violations(AWKWARD[gt], AWKWARD[lt]))
    assert got == sorted(ref["id"][ref[lt] > ref[gt]])
    out = collected(awkward_nan.check_missing_ids(AWKWARD[lt]))
    assert sorted(out["id"]) == sorted(ref["id"][ref[lt].isna()])
    out = collected(awkward_nan.check_duplicate_row_violations((AWKWARD[lt],)))
    assert sorted(out["id"]) == sorted(ref["id"][ref.duplicated([lt], keep=False)])


@pytest.mark.parametrize("check", [
    lambda ds, c: ds.check_missing_ids(c),
    lambda ds, c: ds.check_column_ordering_violations("t", c),
], ids=["missing ids", "ordering"])
def test_nan_costs_no_extra_job(spark_one_job, count_jobs, check):
    ds = make(spark_one_job, NAN_ROWS, NAN_DDL, ids=["id"])
    ds._all_data.count()
    jobs = []
    for column in ("i", "d"):  # an integer column, then a double holding NaN
        with count_jobs() as counted:
            list(check(ds, column))
        jobs.append(counted.jobs)
    assert jobs[0] == jobs[1] == 1


# --- record ids of every type ----------------------------------------------------------------

UTC = dt.timezone.utc
PIN_DDL = ("key int, b tinyint, sh smallint, i int, l bigint, dec decimal(38,10), sm decimal(20,10), d double, "
           "f float, bo boolean, txt string, t int")
PIN_ROWS = [
    (None, -128, 32767, -2147483648, 2**63 - 1, Decimal("12345678901234567890.1234567890"), Decimal("1E-8"),
     1e20, 0.1, True, "a|b=c%", 0),
    (None, 0, 0, 0, -2**63, Decimal("-0.5"), Decimal("0"), -0.0, NAN, False, "", 0),
    (None, None, None, None, None, None, None, math.inf, -math.inf, None, None, 0),
    (None, 1, -1, 7, 1, Decimal("1E-10"), Decimal("100"), NAN, 3.4e38, True, "null", 0),
    (None, 2, 2, 2, 2, Decimal("1"), Decimal("1.5"), 1e-5, 1e-5, False, "é ü", 0),
    (None, 3, 3, 3, 3, Decimal("0"), Decimal("-1E-10"), 123456789.0, 16777217.0, True, " x ", 0),
    (None, 5, 5, 5, 5, Decimal("3"), Decimal("3"), 5e-324, 1.4e-45, True, "z", 0),
    (None, 6, 6, 6, 6, Decimal("4"), Decimal("4"), -math.inf, math.inf, True, "w", 0),
    (None, 7, 7, 7, 7, Decimal("5"), Decimal("5"), 0.1, -0.0, True, "v", 0),
]
# The record ids these columns had before dates, binary and nested values were made readable:
# numbers, texts, booleans, year-month intervals (as months) and null keep them exactly.
PINNED_IDS = [
    "b=-128|sh=32767|i=-2147483648|l=9223372036854775807|dec=12345678901234567890.1234567890|sm=1.00E-8"
    "|d=1.0E20|f=0.1|bo=true|txt=a|b=c%|ym=-128|nu=null",
    "b=0|sh=0|i=0|l=-9223372036854775808|dec=-0.5000000000|sm=0E-10|d=-0.0|f=NaN|bo=false|txt=|ym=0|nu=null",
    "b=1|sh=-1|i=7|l=1|dec=1E-10|sm=100.0000000000|d=NaN|f=3.4E38|bo=true|txt=null|ym=1|nu=null",
    "b=2|sh=2|i=2|l=2|dec=1.0000000000|sm=1.5000000000|d=1.0E-5|f=1.0E-5|bo=false|txt=é ü|ym=2|nu=null",
    "b=3|sh=3|i=3|l=3|dec=0E-10|sm=-1E-10|d=1.23456789E8|f=1.6777216E7|bo=true|txt= x |ym=3|nu=null",
    "b=5|sh=5|i=5|l=5|dec=3.0000000000|sm=3.0000000000|d=4.9E-324|f=1.4E-45|bo=true|txt=z|ym=5|nu=null",
    "b=6|sh=6|i=6|l=6|dec=4.0000000000|sm=4.0000000000|d=-Infinity|f=Infinity|bo=true|txt=w|ym=6|nu=null",
    "b=7|sh=7|i=7|l=7|dec=5.0000000000|sm=5.0000000000|d=0.1|f=-0.0|bo=true|txt=v|ym=7|nu=null",
    "b=null|sh=null|i=null|l=null|dec=null|sm=null|d=Infinity|f=-Infinity|bo=null|txt=null|ym=null|nu=null",
]


def single_id_dataset(frame):
    """`frame`'s columns but t as features of a dataset whose one id, key, is null in every row."""
    names = [c for c in frame.columns if c != "t"]
    return Plain(training_data=frame, feature_names=names, categorical_features=names[1:], continuous_features=[],
                 id_features=["key"], target_name="t")


def missing_record_ids(ds, columns):
    return [row["missing_record_id"] for _, row in ds.check_missing_ids("key", columns)]


@pytest.mark.parametrize("session", ["spark", "spark_ansi_off"])
def test_record_ids_of_numbers_texts_and_booleans_keep_their_text(request, session):
    frame = request.getfixturevalue(session).createDataFrame(PIN_ROWS, PIN_DDL).selectExpr(
        "*", "make_ym_interval(0, b) AS ym", "CAST(NULL AS VOID) AS nu")
    ds = single_id_dataset(frame)
    assert sorted(missing_record_ids(ds, ds.all_feature_names[1:])) == PINNED_IDS


HAS_TIME = hasattr(pyspark.sql.types, "TimeType")

READABLE = {
    "timestamp": ("timestamp'2024-03-10 01:30:00'", str(dt.datetime(2024, 3, 10, 1, 30, tzinfo=UTC))),
    "timestamp before 1970": ("timestamp'1969-12-31 23:59:59.5'",
                              str(dt.datetime(1969, 12, 31, 23, 59, 59, 500000, tzinfo=UTC))),
    "timestamp_ntz": ("timestamp_ntz'2024-03-10 01:30:00.000123'", str(dt.datetime(2024, 3, 10, 1, 30, 0, 123))),
    "date": ("date'2024-03-10'", str(dt.date(2024, 3, 10))),
    "binary": ("X'6162'", b"ab".hex()),
    "binary 00ff": ("X'00FF'", b"\x00\xff".hex()),
    "empty binary": ("X''", ""),
    "array": ("array(1, null, 2)", "[1, null, 2]"),
    # values inside read as they would alone
    "array of float": ("array(float(0.1), float('NaN'), float(1e20), float('-0.0'))", "[0.1, NaN, 1.0E20, -0.0]"),
    "array of binary": ("array(X'01', null)", "[01, null]"),
    "map": ("map('b', 1, 'a', null)", "{b -> 1, a -> null}"),
    "struct": ("named_struct('x', 1, 'y', 'a', 'z', null)", "{x: 1, y: a, z: null}"),
    "struct, awkward name": ("named_struct('we''ird: na\\\\me', X'01')", "{we'ird: na\\me: 01}"),
    "nested": ("array(named_struct('b', X'6162', 'ts', timestamp'2024-03-10 01:30:00', "
               "'m', map(date'2024-01-01', array(double('NaN'), 1e20D, -0.0D)), 'ym', INTERVAL '1-2' YEAR TO MONTH, "
               "'dec', 1.50BD), null)",
               "[{b: 6162, ts: 2024-03-10 01:30:00+00:00, m: {2024-01-01 -> [NaN, 1.0E20, -0.0]}, ym: 14, dec: 1.50}, "
               "null]"),
    "day-time interval": ("INTERVAL '1 02:03:04.5' DAY TO SECOND", "INTERVAL '1 02:03:04.5' DAY TO SECOND"),
    "negative day-time interval": ("INTERVAL -'0 00:00:01.5' DAY TO SECOND", "INTERVAL '-0 00:00:01.5' DAY TO SECOND"),
    "day-hour interval": ("INTERVAL '1 02' DAY TO HOUR", "INTERVAL '1 02' DAY TO HOUR"),
    "year-month interval": ("INTERVAL '1-2' YEAR TO MONTH", "14"),
    "array of year-month interval": ("array(INTERVAL '-1' MONTH)", "[-1]"),
    "null timestamp": ("CAST(NULL AS timestamp)", "null"),
    "null array": ("CAST(NULL AS array<binary>)", "null"),
}
READABLE_CASES = [pytest.param(*case, id=name) for name, case in READABLE.items()] + [
    pytest.param("time'12:34:56.5'", str(dt.time(12, 34, 56, 500000)), id="time",
                 marks=pytest.mark.skipif(not HAS_TIME, reason="no TIME type in this Spark")),
]


@pytest.mark.parametrize("session", ["spark", "spark_ansi_off"])
@pytest.mark.parametrize("value,text", READABLE_CASES)
def test_record_ids_show_values_readably_and_the_same_on_every_call(request, session, value, text):
    frame = request.getfixturevalue(session).sql(f"SELECT CAST(NULL AS INT) AS key, {value} AS v, 0 AS t")
    ds = single_id_dataset(frame)
    assert missing_record_ids(ds, ["v"]) == missing_record_ids(ds, ["v"]) == ["v=" + text]


@pytest.fixture(scope="module")
def spark_new_york(spark):
    session = spark.newSession()
    session.conf.set("spark.sql.session.timeZone", "America/New_York")
    return session


def test_timestamp_record_ids_name_the_instant_in_the_hour_repeated(spark_new_york):
    # 01:30 twice in New York on 2024-11-03, an hour apart: the offset tells the two instants apart
    instants = [dt.datetime(2024, 11, 3, 5, 30, tzinfo=UTC), dt.datetime(2024, 11, 3, 6, 30, tzinfo=UTC),
                dt.datetime(2024, 7, 1, 12, 0, 0, 250000, tzinfo=UTC)]
    frame = spark_new_york.createDataFrame([(None, at, 0) for at in instants], "key int, at timestamp, t int")
    ids = missing_record_ids(single_id_dataset(frame), ["at"])
    zone = zoneinfo.ZoneInfo("America/New_York")
    assert sorted(ids) == sorted("at=" + str(at.astimezone(zone)) for at in instants)
    assert sorted(dt.datetime.fromisoformat(i[len("at="):]) for i in ids) == sorted(instants)


def test_every_check_names_rows_without_ids_by_readable_features(spark):
    # no id features: the record ids are made of the other features, dates and binary among them
    day, at = dt.date(2024, 3, 10), dt.datetime(2024, 3, 10, 1, 30, tzinfo=UTC)
    rows = [(5, 2, day, at, b"ab", 0), (5, 2, day, at, b"ab", 1), (None, 2, day, at, b"\x01", 0)]
    ds = make(spark, rows, "lo int, hi int, day date, at timestamp, raw binary, t int")
    fixed = f"at={at}|day={day}"
    calls = {
        "order_violation_id": lambda: ds.check_column_ordering_violations("hi", "lo"),
        "duplicate_record_id": lambda: ds.check_duplicate_row_violations(("lo",)),
        "missing_record_id": lambda: ds.check_missing_ids("lo"),
    }
    expected = {
        "order_violation_id": [f"{fixed}|raw=6162"] * 2,
        "duplicate_record_id": [f"{fixed}|hi=2|raw=6162"] * 2,
        "missing_record_id": [f"{fixed}|hi=2|raw=01"],
    }
    for column, call in calls.items():
        first, second = ([row[column] for _, row in call()] for _ in range(2))
        assert first == second == expected[column], column


# --- struct fields whose names repeat or differ only in case -----------------------------------

# A record id column r built from the rows' (key, v, x); {0}, {1}, ... are field names, given in
# pairs that Spark cannot tell apart by name. Each case runs beside the same value with distinct
# names, whose answers it must give.
TWIN_STRUCTS = {
    "struct<a,A>": ("named_struct('{0}', v, '{1}', v + 1)", ["a", "A"]),
    "struct<a,a>": ("named_struct('{0}', v, '{1}', v + 1)", ["a", "a"]),
    "array<struct<k,K>>": ("array(named_struct('{0}', v, '{1}', -v), null)", ["k", "K"]),
    "map of struct<a,A>": ("map(v, named_struct('{0}', x, '{1}', timestamp_seconds(v * 86400)))", ["a", "A"]),
    "struct<s,S> of struct<a,A>": (
        "named_struct('{0}', named_struct('{1}', make_ym_interval(1, v), '{2}', X'0A'), '{3}', map(v, x))",
        ["s", "a", "A", "S"]),
    "array of struct<x,X> of array of struct<y,y>": (
        "array(named_struct('{0}', array(named_struct('{1}', date_add(date'2024-01-01', v), '{2}', v)), '{3}', x))",
        ["x", "y", "y", "X"]),
    "null struct<a,A>": ("IF(v = 1, NULL, named_struct('{0}', v, '{1}', X'01'))", ["a", "A"]),
    # the Kelvin sign is a K to Spark's comparison of names
    "struct<k,\u212a>": ("named_struct('{0}', v, '{1}', -v)", ["k", "\u212a"]),
}
TWIN_ROWS = "(1, 1, 5), (2, 1, 3), (NULL, 2, NULL), (4, 1, 3), (NULL, 1, 0), (6, 9, 2)"


def twin_dataset(session, case, distinct):
    template, names = TWIN_STRUCTS[case]
    if distinct:
        names = [f"p{i}" for i in range(len(names))]
    frame = session.sql(f"SELECT key, {template.format(*names)} AS r, v, x, 0 AS t "
                        f"FROM VALUES {TWIN_ROWS} AS rows(key, v, x)")
    return Plain(training_data=frame, feature_names=["key", "r", "v", "x"], categorical_features=["v"],
                 continuous_features=["x"], id_features=["key", "r"], target_name="t")


def positional(value):
    """A collected value with struct field names left out: Rows and dicts (Arrow's structs, and maps,
    whose keys here are the same in both frames) as tuples of their values, arrays as lists."""
    if isinstance(value, np.ndarray):
        value = value.tolist()
    if isinstance(value, dict):
        value = tuple(value.values())
    if isinstance(value, (tuple, list)):
        return type(value)(positional(v) for v in value) if isinstance(value, list) else tuple(map(positional, value))
    return None if isinstance(value, float) and math.isnan(value) else value


def twin_checks(ds):
    """Each check's rows, as (record id, values by position), twice over for the ids."""
    calls = {
        "order_violation_id": lambda: ds.check_column_ordering_violations("x", "v", ids=["r"]),
        "duplicate_record_id": lambda: ds.check_duplicate_row_violations(("r", "v"), ids=["r"]),
        "missing_record_id": lambda: ds.check_missing_ids("key", ["r"]),
    }
    out = {}
    for column, call in calls.items():
        first, second = ([(row[column], positional(list(row.drop(column)))) for _, row in call()] for _ in range(2))
        assert [i for i, _ in first] == [i for i, _ in second], column
        out[column] = first
    return out


@pytest.mark.parametrize("session", ["spark", "spark_ansi_off"])
@pytest.mark.parametrize("case", list(TWIN_STRUCTS))
def test_checks_read_struct_fields_by_position(request, session, case):
    spark = request.getfixturevalue(session)
    got = twin_checks(twin_dataset(spark, case, distinct=False))
    expected = twin_checks(twin_dataset(spark, case, distinct=True))
    names = TWIN_STRUCTS[case][1]

    def own_names(record_id):
        for i, name in enumerate(names):
            record_id = record_id.replace(f"p{i}: ", f"{name}: ")
        return record_id

    assert all(expected.values()), "every check finds rows"
    for column, rows in expected.items():
        assert got[column] == [(own_names(i), values) for i, values in rows], column
    # each field by its own name, in the schema's order
    assert all(f"{names[0]}: " in i and f"{names[-1]}: " in i for i, _ in got["missing_record_id"] if i != "r=null")


@pytest.mark.parametrize("case", ["struct<a,a>", "array of struct<x,X> of array of struct<y,y>", "struct<a,A>"])
def test_to_dataframe_of_structs_that_repeat_a_name(spark, case):
    # Arrow, PySpark's default conversion, refuses a struct that repeats a field name exactly
    got = twin_dataset(spark, case, distinct=False).to_dataframe()
    expected = twin_dataset(spark, case, distinct=True).to_dataframe()
    assert list(got.columns) == list(expected.columns)
    assert [positional(list(r)) for r in got.itertuples(index=False)] == \
        [positional(list(r)) for r in expected.itertuples(index=False)]


# --- metric parameters -----------------------------------------------------------------------

PARAMS_DDL = "id int, day date, a int, b string, p int, t int"


@pytest.fixture(scope="module")
def scored(spark):
    day = dt.date(2024, 1, 1)
    train = [(1, day, 1, "x", 0, 0)]
    valid = [(2, day, 2, "y", 1, 1), (3, day, 3, "z", 0, 1), (4, day, 4, "w", 1, 0)]
    return make(spark, train, PARAMS_DDL, ids=["id"], dates=["day"], categorical=["b"],
                prediction="p", validation=valid)


def test_metric_params_use_the_validation_split(scored):
    frame, pred, target, protected = scored.get_metric_calculation_params()
    assert isinstance(frame, DataFrame)
    assert frame.columns == ["a", "b", "t", "p"]
    assert sorted(r.a for r in frame.collect()) == [2, 3, 4]
    assert (pred, target, protected) == ("p", "t", None)


def test_metric_params_filter_on_unselected_columns(scored):
    before = list(scored._non_id_date_features)
    frame, *_ = scored.get_metric_calculation_params("id >= 3 and day is not null")
    assert sorted(r.a for r in frame.collect()) == [3, 4]
    again, *_ = scored.get_metric_calculation_params("")
    assert again is not frame and again.count() == 3
    assert scored._non_id_date_features == before


def test_metric_params_without_predictions_or_validation_split(spark):
    ds = make(spark, [(1, 2, 0)], "a int, b int, t int")
    frame, pred, target, protected = ds.get_metric_calculation_params()
    assert frame.columns == ["a", "b", "t"] and frame.count() == 0
    assert (pred, target, protected) == (None, "t", None)


def test_metric_params_pass_spark_errors_through(scored):
    with pytest.raises(AnalysisException):
        scored.get_metric_calculation_params("nope > 1")


# --- rows of structs that repeat a field name, with the driver in another zone than the session's --

# A struct column s built from the rows' id and instant ts; {0}, {1}, ... are field names, repeated
# in pairs. Each case runs beside the same frame under distinct names, whose rows it must give.
REPEATED_NAMES = {
    "struct<a,a>": ("named_struct('{0}', id, '{1}', id)", ["a", "a"]),
    "struct<a,a> of an instant": ("named_struct('{0}', ts, '{1}', id)", ["a", "a"]),
    "null struct<a,a>": ("IF(id = 1, NULL, named_struct('{0}', ts, '{1}', CAST(NULL AS INT)))", ["a", "a"]),
    "array of struct<a,a>": ("array(named_struct('{0}', ts, '{1}', id), NULL)", ["a", "a"]),
    "map of struct<a,a> of struct<b,b>": (
        "map(id, named_struct('{0}', named_struct('{1}', ts, '{2}', id), '{3}', date'2024-01-01'))",
        ["a", "b", "b", "a"]),
}

REPEATED_NAMES_SCRIPT = """
import datetime, json, sys
import numpy as np, pandas as pd
from local_session import local_session
from vesk.spark.datasets.simple_spark_dataset import SimpleSparkDataset

spark = local_session()
spark.sparkContext.setLogLevel("ERROR")
cases = json.loads(sys.argv[1])

def plain(v):
    # values by position with their kinds (struct field names aside), as JSON
    if isinstance(v, dict):
        return [plain(x) for x in v.values()]
    if isinstance(v, (tuple, list, np.ndarray)):
        return [plain(x) for x in v]
    if v is None or (isinstance(v, float) and v != v):
        return repr(v)
    text = v.isoformat() if isinstance(v, (datetime.date, pd.Timestamp)) else v.item() if isinstance(v, np.generic) else v
    return [type(v).__name__, text]

def rows(pairs):
    ids = ("missing_record_id", "duplicate_record_id", "order_violation_id")
    return [{k: (v if k in ids else plain(v)) for k, v in row.items()} for _, row in pairs]

sessions = {}
for ansi in ("true", "false"):
    for arrow in ("true", "false"):
        s = spark.newSession()
        s.conf.set("spark.sql.ansi.enabled", ansi)
        s.conf.set("spark.sql.execution.arrow.pyspark.enabled", arrow)
        sessions[f"ansi {ansi}, arrow {arrow}"] = s
results = {}
for setting, session in sessions.items():
    for name, (template, names) in cases.items():
        for distinct in (False, True):
            fields = [f"p{i}" for i in range(len(names))] if distinct else names
            frame = session.sql(
                f"SELECT id, {template.format(*fields)} AS s, ts, CAST(NULL AS INT) AS k, 0 AS t FROM "
                "(SELECT id, timestamp'2024-06-01 12:00:00' + make_interval(0, 0, 0, 0, id) AS ts "
                "FROM VALUES (1), (2), (2) AS r(id))")
            ds = SimpleSparkDataset(frame, feature_names=["id", "s", "ts", "k"], id_features=["k", "s"],
                                    date_features=["ts"], continuous_features=["id"], target_name="t")
            whole = ds.to_dataframe()
            results[f"{setting} | {name} | {distinct}"] = {
                "columns": list(whole.columns),
                "dtypes": [str(d) for d in whole.dtypes],
                "to_dataframe": [[plain(v) for v in r] for r in whole.itertuples(index=False)],
                "missing": rows(ds.check_missing_ids("k", ["s"])),
                "duplicates": rows(ds.check_duplicate_row_violations(("id",), ids=["s"])),
                "ordering": rows(ds.check_column_ordering_violations("t", "id", ids=["s"])),
            }
print("OUTCOMES " + json.dumps(results))
"""

REPEATED_NAMES_SETTINGS = [f"ansi {a}, arrow {b}" for a in ("true", "false") for b in ("true", "false")]


def under_names(record_id, names):
    """A record id of the frame under distinct names p0, p1, ... written with the struct's own names."""
    for i, name in enumerate(names):
        record_id = record_id.replace(f"p{i}: ", f"{name}: ")
    return record_id


@pytest.fixture(scope="module")
def repeated_names_outcomes():
    # the driver in New York, the session in UTC (as the suite's session has it)
    return outcomes_in_zone(REPEATED_NAMES_SCRIPT, REPEATED_NAMES)


@pytest.mark.parametrize("setting", REPEATED_NAMES_SETTINGS)
@pytest.mark.parametrize("case", list(REPEATED_NAMES))
def test_rows_of_structs_that_repeat_a_name_are_those_of_distinct_names(repeated_names_outcomes, case, setting):
    got = repeated_names_outcomes[f"{setting} | {case} | False"]
    expected = repeated_names_outcomes[f"{setting} | {case} | True"]
    for check in ("missing", "duplicates", "ordering"):
        assert expected[check], check
        for row in expected[check]:
            for key in ("missing_record_id", "duplicate_record_id", "order_violation_id"):
                if key in row:
                    row[key] = under_names(row[key], REPEATED_NAMES[case][1])
    assert got == expected


@pytest.mark.parametrize("setting", REPEATED_NAMES_SETTINGS)
def test_rows_of_the_repeated_names_reproducer(repeated_names_outcomes, setting):
    # the instants in the session's zone (UTC), not the driver's; PySpark's own dtypes
    got = repeated_names_outcomes[f"{setting} | struct<a,a> | False"]
    times = [["Timestamp", f"2024-06-01T{h}:00:00"] for h in (13, 14, 14)]
    assert [r[2] for r in got["to_dataframe"]] == times
    assert [r["ts"] for r in got["missing"]] == times
    dtypes = dict(zip(got["columns"], got["dtypes"]))
    assert dtypes.pop("ts").startswith("datetime64[")  # its unit follows pandas' version
    assert dtypes == {"id": "int32", "s": "object", "k": "float64", "t": "int32"}


# --- structs whose names clash, holding a user-defined type -------------------------------------

# A column r built from a row's vectors vec and sparse and its (v, x); {0}, {1}, ... are field
# names, given in pairs that Spark cannot tell apart by name. SQL text cannot name the vector's
# type, which a positional cast in SQL text would need.
UDT_STRUCTS = {
    "struct<a:vector,A:int>": ("named_struct('{0}', vec, '{1}', v)", ["a", "A"]),
    "struct<a:vector,a:int>": ("named_struct('{0}', sparse, '{1}', x)", ["a", "a"]),
    # a map, read as its sorted entries by the hash, the duplicate check and the distinct counts
    "array of struct<v:vector,V:map>": ("array(named_struct('{0}', vec, '{1}', map('k', v, 'j', x)), NULL)",
                                        ["v", "V"]),
    "struct<s:struct<a:vector,A:int>,S:int>": ("named_struct('{0}', named_struct('{1}', vec, '{2}', x), '{3}', v)",
                                               ["s", "a", "A", "S"]),
    # year-month intervals, bounded and counted as their months
    "struct<m:vector,M:interval>": ("named_struct('{0}', vec, '{1}', make_ym_interval(1, v))", ["m", "M"]),
}


def udt_dataset(session, case, distinct):
    template, names = UDT_STRUCTS[case]
    if distinct:
        names = [f"p{i}" for i in range(len(names))]
    schema = StructType([StructField("key", IntegerType()), StructField("vec", VectorUDT()),
                         StructField("sparse", VectorUDT()), StructField("v", IntegerType()),
                         StructField("x", IntegerType())])
    rows = [(k, Vectors.dense([v, x]), Vectors.sparse(3, [v % 3], [x]), v, x) for k, v, x in
            [(1, 1, 5), (2, 1, 3), (None, 2, 0), (4, 1, 3), (None, 1, 0), (6, 9, 2)]]
    frame = session.createDataFrame(rows, schema).selectExpr(
        "key", f"{template.format(*names)} AS r", "v", "x", "0 AS t")
    # the checksums are taken when the dataset is made
    return SimpleSparkDataset(frame, feature_names=["key", "r", "v", "x"], categorical_features=["v"],
                              continuous_features=["x"], id_features=["key", "r"], target_name="t")


def profile_figures(profile):
    return [(p.distinct_values, p.missing_values, positional(p.minimum), positional(p.maximum))
            for p in profile]


def udt_members():
    r = lambda ds: ds._all_data.select("r")  # noqa: E731
    return {
        "checks": twin_checks,
        # field names are not hashed
        "hash_df": lambda ds: hash_df(ds._all_data),
        "checksum": lambda ds: (ds.checksum["training_data"], ds.overall_checksum),
        "to_dataframe": lambda ds: [positional(list(t)) for t in ds.to_dataframe().itertuples(index=False)],
        "categories": lambda ds: positional(list(ds.get_feature_categories("r"))),
        "profile": lambda ds: profile_figures(ds.generate_data_profile().feature_profiles),
        "continuous profile": lambda ds: profile_figures([ds.get_feature_profile("r", r(ds), FeatureType.Continuous)]),
        "categorical histogram": lambda ds: ch.spark_histogram_handler(r(ds), r(ds).limit(4), is_categorical=True),
        "ks": lambda ds: ch.spark_ks_2samp(r(ds), r(ds).limit(4)),
    }


@pytest.mark.parametrize("session", ["spark", "spark_ansi_off"])
@pytest.mark.parametrize("member", ["checks", "hash_df", "checksum", "to_dataframe", "categories", "profile",
                                    "continuous profile", "categorical histogram", "ks"])
@pytest.mark.parametrize("case", list(UDT_STRUCTS))
def test_structs_of_clashing_names_holding_a_user_defined_type(request, session, case, member):
    spark = request.getfixturevalue(session)
    call = udt_members()[member]

    def outcome(ds):
        try:
            return call(ds)
        except TypeError as error:  # a column that the member refuses (KS of a map) under any names
            return TypeError, str(error).split(" has type ")[0]

    got, expected = outcome(udt_dataset(spark, case, False)), outcome(udt_dataset(spark, case, True))
    if member == "checks":
        assert all(expected.values()), "every check finds rows"
        expected = {column: [(under_names(i, UDT_STRUCTS[case][1]), values) for i, values in rows]
                    for column, rows in expected.items()}
    assert got == expected
