"""Values handed back carry their own struct field names where the value was read by position.

Struct fields whose names repeat or differ only in case are read under fresh names; each layout
below sets such a struct at one position (a sibling field, inside an array, a map's value) beside
and inside a value that some rewrite walks (year-month intervals, maps, timestamps, an ML vector;
-0.0 in every layout), and every member that hands a value back must give for it what it gives
for the same value under distinct names, in the same dataset, with the names written back.
"""

import numpy as np
import pytest
from pyspark.ml.linalg import Vector, Vectors, VectorUDT
from pyspark.sql.types import IntegerType, StructField, StructType

from vesk.dataprofile import FeatureType
from vesk.spark.datasets.simple_spark_dataset import SimpleSparkDataset

# A column: a struct of clashing names at a position (x), beside a rewritten value (y), and a
# struct of clashing names holding that value at the same position (z). x holds a double, -0.0 in
# one row, beside an int: NOT NULL fields, as named_struct makes them. Column s has the twins'
# names, column d the same values under distinct names p0, p1.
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
}
# (key, v, w, x): key missing in one row, v repeated, w marks the row of -0.0 and reordered maps
ROWS = [(1, 1, 0, 5), (None, 2, 0, 3), (3, 2, 1, 3), (4, 3, 0, 0), (5, 2, 0, 9)]
LAYOUTS = [(p, t, r) for p in POSITIONS for t in TWINS for r in REWRITES]

_datasets = {}


def column(layout, names):
    position, _, rewrite = layout
    r = REWRITES[rewrite]
    # a product, since Spark folds IF(c, -0.0D, 0.0D) to one of its two zeros
    plain = f"named_struct('{names[0]}', v * 0.0D * IF(w = 1, -1, 1), '{names[1]}', v)"
    holding = f"named_struct('{names[0]}', {r}, '{names[1]}', -v)"
    at = POSITIONS[position].format
    return f"named_struct('x', {at(c=plain)}, 'y', {r}, 'z', {at(c=holding)})"


def dataset(spark, layout):
    """The layout's dataset, made once per module: its checksums cost jobs."""
    if layout not in _datasets:
        schema = StructType([StructField("key", IntegerType()), StructField("v", IntegerType()),
                             StructField("w", IntegerType()), StructField("x", IntegerType()),
                             StructField("vec", VectorUDT())])
        rows = [(k, v, w, x, Vectors.dense([float(v), -0.0 if w else 0.0])) for k, v, w, x in ROWS]
        frame = spark.createDataFrame(rows, schema).selectExpr(
            "key", "v", "x", f"{column(layout, TWINS[layout[1]])} AS s", f"{column(layout, ('p0', 'p1'))} AS d",
            "0 AS t")
        _datasets[layout] = SimpleSparkDataset(
            frame, feature_names=["key", "v", "x", "s", "d"], categorical_features=["v"],
            continuous_features=["x"], id_features=["key", "s", "d"], target_name="t")
    return _datasets[layout]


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
    """A value of column d as under the twins' own names."""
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


def each_column(call):
    """A member called for s, then for d."""
    return lambda ds: (call(ds, "s"), call(ds, "d"))


def check_rows(check, id_column):
    """A check's rows, called once for both columns: each row's s and its record id's text of s,
    then the same of d."""
    def rows(ds):
        out = {"s": [], "d": []}
        for _, row in check(ds):
            texts = dict(part.split("=", 1) for part in row[id_column].split("|"))
            for c in out:
                out[c].append(named([row[c], texts[c]]))
        assert out["d"], "the check finds rows"
        return out["s"], out["d"]
    return rows


def frame_columns(ds):
    frame = ds.to_dataframe()
    return named(frame["s"].tolist()), named(frame["d"].tolist())


MEMBERS = {
    "categories": each_column(lambda ds, c: named(list(ds.get_feature_categories(c)))),
    "feature_min": each_column(lambda ds, c: named(ds.feature_min(c))),
    "feature_max": each_column(lambda ds, c: named(ds.feature_max(c))),
    "to_dataframe": frame_columns,
    "profile bounds": each_column(lambda ds, c: [
        named([p.minimum, p.maximum]) for p in
        [ds.get_feature_profile(c, ds._all_data.select(c), FeatureType.Continuous)]]),
    "histogram labels": each_column(lambda ds, c: named(list(ds.histogram(c)))),
    "check_missing_ids": check_rows(lambda ds: ds.check_missing_ids("key", ["s", "d"]), "missing_record_id"),
    "check_duplicate_row_violations": check_rows(
        lambda ds: ds.check_duplicate_row_violations(["v"], ids=["s", "d"]), "duplicate_record_id"),
    "check_column_ordering_violations": check_rows(
        lambda ds: ds.check_column_ordering_violations("x", "v", ids=["s", "d"]), "order_violation_id"),
}


@pytest.mark.parametrize("member", list(MEMBERS))
@pytest.mark.parametrize("layout", LAYOUTS, ids=lambda layout: "-".join(layout))
def test_values_handed_back_carry_their_own_field_names(spark, layout, member):
    ds = dataset(spark, layout)
    if "map" in (layout[0].split()[0], layout[2]) and member in ("feature_min", "feature_max"):
        # maps have no order: refused alike under any names (the profile has no bounds for them)
        errors = []
        for c in ("s", "d"):
            with pytest.raises(Exception) as error:
                getattr(ds, member)(c)
            errors.append(error.type)
        assert errors[0] is errors[1]
        return
    got, expected = MEMBERS[member](ds)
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
