"""Time and Spark jobs of the datasets' split checksums and feature comparison, next to the
per-split and collect-everything ways that compute the same answers.

    python bench/bench_datasets.py --rows 1000000
"""

import argparse
import os
import shutil
import sys
import tempfile

sys.path.insert(0, os.path.dirname(__file__))

from harness import Case, report, session  # noqa: E402

KEYS = ("training_data", "validation_data", "testing_data")
KINDS = dict(feature_names=["id", "low", "x", "name"], categorical_features=["low", "name"],
             continuous_features=["x"], id_features=["id"], target_name="label")


def generated(spark, rows, shift=0):
    return spark.range(rows).selectExpr(
        "id", "cast(id % 7 as int) as low", f"rand(3) * 100 + {shift} as x",
        "concat('n', cast(id % 1000 as string)) as name", "cast(id % 2 as int) as label").cache()


def text(value):
    return format(value % 2 ** 64, "016x")


def checksums_of(ds):
    return tuple(ds.checksum[k] for k in KEYS), ds.overall_checksum


def plain_per_split(splits):
    """Each split counted and then hashed on its own: two actions per non-empty split."""
    from pyspark.sql import functions as F

    hashes = []
    for split in splits:
        if split.count() == 0:
            hashes.append(0)
            continue
        total = split.select(F.sum(F.xxhash64(*split.columns).cast("decimal(38,0)"))).first()[0]
        hashes.append(int(total))
    return tuple(text(h) for h in hashes), text(sum(hashes))


def hash_df_per_split(splits):
    from vesk.spark.utils import hash_df

    hashes = [hash_df(s) for s in splits]
    return tuple(text(h) for h in hashes), text(sum(hashes))


def collect_everything(a, b, column):
    """The difference of the two columns collected in full, only to test it for emptiness."""
    if a.number_of_samples != b.number_of_samples:
        return False
    return not a.feature(column).exceptAll(b.feature(column)).collect()


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--rows", type=int, default=1_000_000)
    args = parser.parse_args()

    spark = session()
    from vesk.spark.datasets import SimpleSparkDataset

    data = generated(spark, args.rows)
    data.count()
    # The builders' way of making splits: a seeded random split of one frame, here read from
    # files, so that every evaluation of a split reads and samples them again.
    folder = tempfile.mkdtemp(prefix="vesk-bench-")
    data.write.mode("overwrite").parquet(folder)
    splits = spark.read.parquet(folder).randomSplit([0.6, 0.2, 0.2], 2)

    def build(frames, **kw):
        return SimpleSparkDataset(training_data=frames[0], validation_data=frames[1], testing_data=frames[2],
                                  **KINDS, **kw)

    cached_splits = data.randomSplit([0.6, 0.2, 0.2], 2)
    same_rows = build(cached_splits)
    other_order = build([s.repartition(3) for s in cached_splits])
    shifted = build(generated(spark, args.rows, shift=1).randomSplit([0.6, 0.2, 0.2], 2))
    for ds in (same_rows, other_order, shifted):
        ds.number_of_samples  # memoised: both sides of the comparison cases start with it

    ok = report(spark, [
        Case("checksums: one pass vs 6 actions", lambda: checksums_of(build(splits)),
             lambda: plain_per_split(splits)),
        Case("checksums: one pass vs hash_df x3", lambda: checksums_of(build(splits)),
             lambda: hash_df_per_split(splits)),
        Case("compare_feature equal", lambda: same_rows.compare_feature(other_order, "x"),
             lambda: collect_everything(same_rows, other_order, "x")),
        Case("compare_feature all rows differ", lambda: same_rows.compare_feature(shifted, "x"),
             lambda: collect_everything(same_rows, shifted, "x")),
    ], f"datasets on {args.rows:,} rows, three random splits (checksums of splits read from parquet)")
    spark.stop()
    shutil.rmtree(folder, ignore_errors=True)
    sys.exit(0 if ok else 1)


if __name__ == "__main__":
    main()
