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
