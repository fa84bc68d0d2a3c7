"""Values handed back carry their own struct field names where the value was read by position.

Struct fields whose names repeat or differ only in case are read under fresh names; each layout
below sets such a struct at one position (a sibling field, inside an array, a map's value) beside
and inside a value that some rewrite walks (year-month intervals, maps, timestamps, an ML vector,
-0.0), and every member that hands a value back must give what it gives for the same frame under
distinct names, with the names written back.
"""


import numpy as np
import pytest
from pyspark.ml.linalg import Vector, Vectors, VectorUDT
from pyspark.sql.types import IntegerType, StructField, StructType

from vesk.dataprofile import FeatureType
from vesk.spark.datasets.simple_spark_dataset import SimpleSparkDataset

# The column: a struct of clashing names at a position (x), beside a rewritten value (y), and a
# struct of clashing names holding that value at the same position (z). x holds a double, -0.0 in
# one row, beside an int: NOT NULL fields, as named_struct makes them.
POSITIONS = {
    "sibling": "{c}",
    "in an array": "array({c}, null)",
    "map value": "map('k', {c})",
}
TWINS = {"case twins": ("a", "A"), "exact twins": ("a", "a")}
REWRITES = {
    "year-month": "make_ym_interval(1, v)",
    # the same entries inserted in another order in one row
    "map": "IF(w = 1, map('j', -v, 'k', v), map('k', v, 'j', -v))",
    "timestamp": "timestamp_seconds(v * 3600)",
    "vector": "vec",
    "-0.0": "IF(w = 1, -0.0D, CAST(v AS DOUBLE))",
}
# (key, v, w, x): key missing in one row, v repeated, w marks the row of -0.0 and reordered maps
ROWS = [(1, 1, 0, 5), (None, 2, 0, 3), (3, 2, 1, 3), (4, 3, 0, 0), (5, 2, 0, 9)]
LAYOUTS = [(p, t, r) for p in POSITIONS for t in TWINS for r in REWRITES]

_datasets = {}


def dataset(spark, layout, distinct):
    """The layout's dataset, made once per module: its checksums cost jobs."""
    if (layout, distinct) not in _datasets:
        position, twins, rewrite = layout
        names = ("p0", "p1") if distinct else TWINS[twins]
        r = REWRITES[rewrite]
        # a product, since Spark folds IF(c, -0.0D, 0.0D) to one of its two zeros
        plain = f"named_struct('{names[0]}', v * 0.0D * IF(w = 1, -1, 1), '{names[1]}', v)"
        holding = f"named_struct('{names[0]}', {r}, '{names[1]}', -v)"
        at = POSITIONS[position].format
        s = f"named_struct('x', {at(c=plain)}, 'y', {r}, 'z', {at(c=holding)})"
        schema = StructType([StructField("key", IntegerType()), StructField("v", IntegerType()),
                             StructField("w", IntegerType()), StructField("x", IntegerType()),
                             StructField("vec", VectorUDT())])
        rows = [(k, v, w, x, Vectors.dense([float(v), -0.0 if w else 0.0])) for k, v, w, x in ROWS]
        frame = spark.createDataFrame(rows, schema).selectExpr("key", "v", "x", f"{s} AS s", "0 AS t")
        _datasets[layout, distinct] = SimpleSparkDataset(
            frame, feature_names=["key", "v", "x", "s"], categorical_features=["v"],
            continuous_features=["x"], id_features=["key", "s"], target_name="t")
    return _datasets[layout, distinct]


def named(value):
    """A handed-back value in a form that compares field names, and the sign of zeros: structs
    (Rows, and the dicts that Arrow makes of them) as their (name, value) pairs, maps alike."""
    if isinstance(value, np.ndarray):
        value = value.tolist()
    if isinstance(value, tuple) and hasattr(value, "__fields__"):
        return ("struct", tuple((n, named(v)) for n, v in zip(value.__fields__, value)))
    if isinstance(value, dict):
        return ("struct", tuple((named(k), named(v)) for k, v in value.items()))
    if isinstance(value, (list, tuple)):
        return [named(v) for v in value]
    if isinstance(value, (float, Vector)):
        return repr(value)
    return value


def renamed(value, twins):
    """A value of the frame under distinct names as under the twins' own names."""
    own = dict(zip(("p0", "p1"), TWINS[twins]))
    if isinstance(value, tuple) and value and value[0] == "struct":
        return ("struct", tuple((own.get(n, n), renamed(v, twins)) for n, v in value[1]))
    if isinstance(value, list):
        return [renamed(v, twins) for v in value]
    if isinstance(value, str):
        for fresh, name in own.items():
            value = value.replace(f"{fresh}=", f"{name}=").replace(f"{fresh}: ", f"{name}: ")
        return value
    if isinstance(value, tuple):
        return tuple(renamed(v, twins) for v in value)
    return value


def check_rows(rows):
    return [named(list(row.items())) for _, row in rows]


MEMBERS = {
    "categories": lambda ds: named(list(ds.get_feature_categories("s"))),
    "feature_min": lambda ds: named(ds.feature_min("s")),
    "feature_max": lambda ds: named(ds.feature_max("s")),
    "to_dataframe": lambda ds: named(ds.to_dataframe()["s"].tolist()),
    "profile bounds": lambda ds: [
        named([p.minimum, p.maximum]) for p in
        [ds.get_feature_profile("s", ds._all_data.select("s"), FeatureType.Continuous)]],
    "histogram labels": lambda ds: named(list(ds.histogram("s"))),
    "check_missing_ids": lambda ds: check_rows(ds.check_missing_ids("key", ["s"])),
    "check_duplicate_row_violations": lambda ds: check_rows(ds.check_duplicate_row_violations(["v"], ids=["s"])),
    "check_column_ordering_violations": lambda ds: check_rows(
        ds.check_column_ordering_violations("x", "v", ids=["s"])),
}


def refused(call, ds):
    with pytest.raises(Exception) as error:
        call(ds)
    return error.type


@pytest.mark.parametrize("member", list(MEMBERS))
@pytest.mark.parametrize("layout", LAYOUTS, ids=lambda layout: "-".join(layout))
def test_values_handed_back_carry_their_own_field_names(spark, layout, member):
    call = MEMBERS[member]
    ours, distinct = dataset(spark, layout, distinct=False), dataset(spark, layout, distinct=True)
    if "map" in (layout[0].split()[0], layout[2]) and member in ("feature_min", "feature_max"):
        # maps have no order: refused alike under any names (the profile has no bounds for them)
        assert refused(call, ours) is refused(call, distinct)
        return
    got, expected = call(ours), call(distinct)
    if member.startswith("check"):
        assert expected, "the check finds rows"
    assert got == renamed(expected, layout[1])


def test_categories_of_a_vector_beside_a_rewrite_are_spark_distinct_values(spark):
    # -0.0 and 0.0 in a vector are two values, as Spark's DISTINCT keeps them, and neither comes
    # back twice, whatever the rows' order across tasks
    rows = [([-0.0],), ([0.0],), ([-0.0],), ([1.0],), ([-0.0],), ([0.0],)]
    frame = spark.createDataFrame([(Vectors.dense(v),) for v, in rows], ["vec"]).repartition(3).selectExpr(
        "named_struct('p', vec, 'q', timestamp_seconds(0)) AS s", "0 AS t")
    ds = SimpleSparkDataset(frame, feature_names=["s"], categorical_features=["s"], target_name="t")
    got = [repr(c["p"]) for c in ds.get_feature_categories("s")]
    distinct = {repr(r["s"]["p"]) for r in frame.select("s").distinct().collect()}
    assert sorted(got) == sorted(distinct) and len(got) == 3
    assert ds.all_identical("s") is False


@pytest.mark.parametrize("value,text", [
    (Vectors.dense([1.5, 2.0]), "[1.5,2.0]"),
    (Vectors.sparse(3, [1], [-0.0]), "(3,[1],[-0.0])"),
])
def test_record_ids_show_a_vectors_values(spark, value, text):
    # the usual shape of ML data: a features vector and no id column
    frame = spark.createDataFrame([(value, 1, 0), (value, 1, 0)], ["features", "n", "t"]).selectExpr(
        "features", "n", "array(named_struct('v', features, 'V', n)) AS deep", "t")
    ds = SimpleSparkDataset(frame, feature_names=["features", "n", "deep"], categorical_features=["n"],
                            continuous_features=["features", "deep"], target_name="t")
    ids = [row["duplicate_record_id"] for _, row in ds.check_duplicate_row_violations(["n"])]
    assert ids == [f"deep=[{{v: {text}, V: 1}}]|features={text}"] * 2
