"""hash_df: an order-free 64-bit checksum of a frame's rows."""

import pytest
from pyspark.sql import functions as F

from vesk.spark.utils import hash_df

INT64 = 2 ** 63


def wrap64(value):
    return (value + INT64) % 2 ** 64 - INT64


def reference(df):
    """The per-row hashes summed on the driver, wrapped to 64 bits."""
    return wrap64(sum(r[0] for r in df.select(F.xxhash64(*df.columns)).collect()))


@pytest.fixture(scope="module")
def frame(spark):
    return spark.createDataFrame([(i, f"name {i}", i * 0.5) for i in range(50)], "id int, name string, score double")


@pytest.fixture(scope="module")
def overflowing(spark):
    """Rows whose hashes add up beyond the 64-bit range."""
    df = spark.range(2000).selectExpr("id", "cast(id * 7919 as string) as s")
    raw = sum(r[0] for r in df.select(F.xxhash64(*df.columns)).collect())
    assert not -INT64 <= raw < INT64, "fixture must overflow"
    return df


def test_hash_matches_the_driver_side_sum(frame):
    assert hash_df(frame) == reference(frame)


def test_empty_frame_hashes_to_zero_in_one_job(frame, count_jobs):
    with count_jobs() as jobs:
        assert hash_df(frame.limit(0)) == 0
    assert jobs.jobs == 1


def test_row_order_and_partitioning_do_not_matter(frame):
    shuffled = frame.orderBy(F.desc("id")).repartition(5)
    assert hash_df(shuffled) == hash_df(frame)


def test_union_adds_and_duplicates_count_twice(frame):
    a, b = frame.filter("id < 20"), frame.filter("id >= 20")
    assert hash_df(a.union(b)) == wrap64(hash_df(a) + hash_df(b))
    assert hash_df(frame.union(frame.limit(1))) == wrap64(hash_df(frame) + hash_df(frame.limit(1)))


def test_different_contents_hash_differently(frame):
    assert hash_df(frame) != hash_df(frame.withColumn("score", F.col("score") + 1))


def test_wraps_around_with_ansi_on_and_off(spark, spark_ansi_off, overflowing):
    # a plain 64-bit sum overflows under ANSI: this is what the hash must survive
    with pytest.raises(Exception, match="(?i)overflow"):
        overflowing.select(F.sum(F.xxhash64(*overflowing.columns))).first()
    expected = reference(overflowing)
    assert hash_df(overflowing) == expected
    off = spark_ansi_off.createDataFrame(overflowing.toPandas())
    assert hash_df(off) == expected


def test_costs_what_a_single_row_count_costs(frame, count_jobs):
    # adaptive execution may run an aggregate's shuffle as a job of its own: compare like with like
    with count_jobs() as baseline:
        frame.count()
    with count_jobs() as jobs:
        hash_df(frame)
    assert jobs.jobs == baseline.jobs


# ---- frames with map columns ---------------------------------------------------------------------

def quoted(name):
    return "`" + name.replace("`", "``") + "`"


def plain_sum(df):
    """Today's hash, as the plain xxhash64 sum over all columns, wrapped to 64 bits on the driver."""
    cols = [F.col(quoted(c)) for c in df.columns]
    return wrap64(sum(r[0] for r in df.select(F.xxhash64(*cols)).collect()))


# Per case: one map-holding value written in two insertion orders, and one with other entries.
MAP_CASES = {
    "flat": ("map('a', 1, 'b', 2, 'c', 3)", "map('c', 3, 'a', 1, 'b', 2)", "map('a', 1, 'b', 2, 'c', 4)"),
    "map of maps": ("map('x', map('a', 1, 'b', 2), 'y', map('c', 3))",
                    "map('y', map('c', 3), 'x', map('b', 2, 'a', 1))",
                    "map('x', map('a', 1, 'b', 2), 'y', map('c', 0))"),
    "in an array": ("array(map('a', 1, 'b', 2), map('c', 3, 'd', 4))",
                    "array(map('b', 2, 'a', 1), map('d', 4, 'c', 3))",
                    "array(map('c', 3, 'd', 4), map('a', 1, 'b', 2))"),
    "in a struct": ("named_struct('n', 1, 'm.x', map('a', 1.5D, 'b', 2.5D))",
                    "named_struct('n', 1, 'm.x', map('b', 2.5D, 'a', 1.5D))",
                    "named_struct('n', 2, 'm.x', map('b', 2.5D, 'a', 1.5D))"),
    "deep": ("map('k', array(named_struct('m', map(1, 'one', 2, 'two'))))",
             "map('k', array(named_struct('m', map(2, 'two', 1, 'one'))))",
             "map('k', array(named_struct('m', map(2, 'two', 1, 'uno'))))"),
    "struct keys": ("map(named_struct('a', 1), 'x', named_struct('a', 0), 'y')",
                    "map(named_struct('a', 0), 'y', named_struct('a', 1), 'x')",
                    "map(named_struct('a', 0), 'x', named_struct('a', 1), 'y')"),
    "float keys with NaN": ("map(cast('NaN' as double), 1, -1.5D, 2, 0.0D, 3)",
                            "map(0.0D, 3, cast('NaN' as double), 1, -1.5D, 2)",
                            "map(0.0D, 3, cast('NaN' as double), 2, -1.5D, 1)"),
    # values Spark cannot order: entries go by key alone
    "interval values": ("map('a', make_interval(0, 0, 0, 1), 'b', make_interval(0, 1))",
                        "map('b', make_interval(0, 1), 'a', make_interval(0, 0, 0, 1))",
                        "map('b', make_interval(0, 0, 0, 1), 'a', make_interval(0, 1))"),
    # keys Spark cannot order: entries go by the keys' hashes
    "interval keys": ("map(make_interval(0, 0, 0, 1), 'x', make_interval(0, 1), 'y', make_interval(1), 'z')",
                      "map(make_interval(1), 'z', make_interval(0, 1), 'y', make_interval(0, 0, 0, 1), 'x')",
                      "map(make_interval(1), 'x', make_interval(0, 1), 'y', make_interval(0, 0, 0, 1), 'z')"),
}


def one_column(session, value, name="m"):
    """Rows 0..2, each with the map-holding value and an id, under an awkward column name."""
    return session.range(3).selectExpr("id", f"{value} as {quoted(name)}")


@pytest.mark.parametrize("case", MAP_CASES)
@pytest.mark.parametrize("ansi", ["on", "off"])
def test_maps_hash_by_their_entries_whatever_the_insertion_order(spark, spark_ansi_off, case, ansi):
    session = spark if ansi == "on" else spark_ansi_off
    first, reordered, other = (one_column(session, v, "my.map`s") for v in MAP_CASES[case])
    # the two frames really store their entries in different orders
    assert first.select(F.to_json(F.col("`my.map``s`"))).first() != \
        reordered.select(F.to_json(F.col("`my.map``s`"))).first()
    assert hash_df(first) == hash_df(reordered)
    assert hash_df(first) != hash_df(other)


def test_map_column_beside_others_still_hashes_their_values(spark):
    base = spark.range(4).selectExpr("id", "map('a', id) as m", "cast(id as string) as s")
    assert hash_df(base) != hash_df(base.withColumn("s", F.lit("x")))
    assert hash_df(base) != hash_df(base.withColumn("id", F.col("id") + 1))
    # row order and partitioning still do not matter
    assert hash_df(base.orderBy(F.desc("id")).repartition(3)) == hash_df(base)


def test_null_map_hashes_as_empty_map_and_as_a_null_value(spark):
    # xxhash64 skips a null value and hashes an empty array as nothing: a null map and an empty
    # map add nothing to their row's hash, a map with an entry whose value is null does
    rows = {kind: spark.range(3).selectExpr("id", f"{value} as m") for kind, value in {
        "null": "cast(null as map<string,int>)", "empty": "cast(map() as map<string,int>)",
        "null value": "map('a', cast(null as int))"}.items()}
    without = spark.range(3)
    assert hash_df(rows["null"]) == hash_df(rows["empty"]) == hash_df(without)
    assert hash_df(rows["null value"]) != hash_df(without)


def test_frames_without_maps_hash_exactly_as_the_plain_xxhash64_sum(spark, spark_ansi_off):
    sql = """select id as `a.b`, cast(id as string) as `we``ird`,
                    named_struct('x', id, 'y', array(cast(id as string), null)) as s,
                    array(named_struct('p', id * 0.5D), null) as arr,
                    if(id % 3 = 0, null, cast(id as decimal(10,2))) as d
             from range(40)"""
    for session in (spark, spark_ansi_off):
        df = session.sql(sql)
        assert hash_df(df) == plain_sum(df)


@pytest.mark.parametrize("column", [
    "parse_json('{\"a\": 1}') as v",
    "array(parse_json('1')) as v",
    "named_struct('x', 1, 'y', parse_json('[1]')) as v",
])
def test_variant_columns_are_refused_before_any_job(spark, count_jobs, column):
    df = spark.range(3).selectExpr("id", column)
    with count_jobs() as jobs, pytest.raises(TypeError, match=r"column 'v' of type .*variant"):
        hash_df(df)
    assert jobs.jobs == 0


def test_a_dataset_with_a_variant_column_is_refused_by_name_before_any_job(spark, count_jobs):
    from vesk.spark.datasets.simple_spark_dataset import SimpleSparkDataset

    df = spark.range(6).selectExpr("id", "parse_json(cast(id as string)) as `pay load`", "id % 2 as label")
    with count_jobs() as jobs, pytest.raises(TypeError, match=r"column 'pay load' of type variant"):
        SimpleSparkDataset(training_data=df, validation_data=None, testing_data=None,
                           feature_names=["id", "pay load"], categorical_features=["pay load"],
                           continuous_features=["id"], target_name="label")
    assert jobs.jobs == 0


def test_a_frame_without_columns_is_refused_before_any_job(spark, count_jobs):
    with count_jobs() as jobs, pytest.raises(ValueError, match="without columns"):
        hash_df(spark.range(3).select())
    assert jobs.jobs == 0
