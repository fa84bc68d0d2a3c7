"""Time and Spark jobs of the dataset's data-quality checks and histogram against plain-PySpark
baselines that compute the same answer with the least work, on the same persisted data.

    python bench/bench_dataset_checks.py --rows 1000000
"""

import argparse
import math
import os
import sys

sys.path.insert(0, os.path.dirname(__file__))

from harness import Case, Compared, measure, plain_dataset, report, report_ratios, session  # noqa: E402

FEATURES = ["id", "key", "grp", "lo", "hi", "x", "s", "d", "g"]


def generated(spark, rows):
    """About 1% each of ordering violations, duplicated rows and missing keys; a few nulls."""
    return (
        spark.range(rows)
        # every hundredth row repeats its successor's features
        .selectExpr("id", "case when id % 100 = 0 then id + 1 else id end as k")
        .selectExpr(
            "id",
            "case when id % 97 = 0 then null else id end as key",
            "cast(k % 20 as int) as grp",
            "cast(k % 1000 as int) as lo",
            "cast(case when k % 89 = 0 then k % 1000 - 5 else k % 1000 + 3 end as int) as hi",
            "case when k % 53 = 0 then null else cast(k * 7919 % 100003 as double) / 7 end as x",
            "case when k % 41 = 0 then null else concat('s', cast(k % 50 as string)) end as s",
            "cast(id % 2 as int) as t",
        )
        # x as decimals of two places, and as doubles of one decimal place, many of them on an edge
        .selectExpr("*", "cast(x as decimal(12,2)) as d", "round(x, 1) as g")
    )


def make_dataset(spark, rows):
    train, valid, test = generated(spark, rows).randomSplit([0.6, 0.2, 0.2], seed=5)
    ds = plain_dataset(training_data=train, validation_data=valid, testing_data=test, feature_names=FEATURES,
                       categorical_features=["grp", "s"], continuous_features=["lo", "hi", "x", "d", "g"],
                       id_features=["id", "key"], target_name="t")
    ds._all_data.count()  # materialise the persisted union once, outside the timings
    return ds


# --- baselines: plain PySpark on the same persisted union -------------------------------------

def record_id(F, names):
    return F.format_string("|".join(f"{n}=%s" for n in names), *names)


def baseline_ordering(data, gt, lt, ids):
    from pyspark.sql import functions as F

    return data.where(F.col(lt) > F.col(gt)).select(
        record_id(F, ids).alias("order_violation_id"), lt, gt, *ids).toPandas()


def baseline_duplicates(data, subset, ids):
    from pyspark.sql import Window
    from pyspark.sql import functions as F

    # null-safe groups through a window: a single shuffle, where groupBy + join needs three
    rows = data.select(*FEATURES).select("*", F.count(F.lit(1)).over(Window.partitionBy(*subset)).alias("_n"))
    return (rows.where("_n > 1").drop("_n").repartition(1).sortWithinPartitions(*subset)
            .select("*", record_id(F, ids).alias("duplicate_record_id")).toPandas())


def baseline_missing(data, id_feature, primary):
    from pyspark.sql import functions as F

    return data.select(*FEATURES).where(F.col(id_feature).isNull()).select(
        "*", record_id(F, primary).alias("missing_record_id")).toPandas()


def baseline_categorical(data, column):
    rows = data.select(column).na.drop().groupBy(column).count().collect()
    rows.sort(key=lambda r: r[1], reverse=True)
    return [str(r[0]) for r in rows], [r[1] for r in rows]


def baseline_numeric(data, column, bins):
    """One pass settles whole values and bounds; one more counts the buckets (or, for at most 100
    whole values, the first pass already holds the counts per value)."""
    from pyspark.sql import functions as F

    values = data.select(column).na.drop()
    lo, hi, fractional = values.select(
        F.min(column), F.max(column), F.max((F.col(column) % 1 != 0).cast("int"))).first()
    per_value = None if fractional else values.groupBy(column).count().limit(101).collect()
    if per_value is not None and len(per_value) <= 100:
        per_value.sort()
        n = len(per_value)
        step = (hi - lo) / n
        edges = [lo + i * step for i in range(n)] + [hi + 0 * step]  # the maximum, of the edges' kind
        counts = [0] * n
        for value, count in per_value:
            counts[min(int((value - lo) / step), n - 1) if step else n - 1] += count
        labels = [str(round(edges[0]))] + [str(round(edges[i] + (edges[i + 1] - edges[i]) / 2)) for i in range(1, n)]
        return labels, counts
    step = (hi - lo) / bins
    edges = [lo + i * step for i in range(bins)] + [hi + 0 * step]
    bucket = F.least(F.floor((F.col(column) - lo) / step), F.lit(bins - 1)).cast("int")
    got = dict(values.groupBy(bucket.alias("b")).count().collect())
    return [str(round(e, 2)) for e in edges], [got.get(i, 0) for i in range(bins)]


def width_buckets(data, column, bins):
    """The plain way for a column known to hold fractions: a min/max query and one grouped count
    of Spark's width_bucket, which reads the values as doubles."""
    from pyspark.sql import functions as F

    values = data.select(column).na.drop()
    lo, hi = values.select(F.min(column), F.max(column)).first()
    step = (hi - lo) / bins
    got = dict(values.selectExpr(f"width_bucket({column}, {lo}, {hi}, {bins}) - 1 as b").groupBy("b").count().collect())
    got[bins - 1] = got.get(bins - 1, 0) + got.pop(bins, 0)
    edges = [lo + i * step for i in range(bins)] + [hi + 0 * step]
    return [str(round(e, 2)) for e in edges], [got.get(i, 0) for i in range(bins)]


def grouped_count(data, column):
    """The least a histogram of few values can do: one grouped count of the column, collected."""
    rows = data.select(column).na.drop().groupBy(column).count().limit(101).collect()
    return sorted(rows)


def same_or_counts(ours, baseline):
    """A histogram against another, or against the per-value counts of one grouped count."""
    if isinstance(baseline, list) and baseline and not isinstance(baseline[0], list):
        return list(ours[1]) == [row[1] for row in baseline]
    return same_histogram(ours, baseline)


def normalised_rows(rows):
    """Rows as sorted tuples of texts, NaN and None alike."""
    def text(v):
        return "None" if v is None or (isinstance(v, float) and math.isnan(v)) else str(v)
    return sorted(tuple(text(v) for v in row) for row in rows)


def same_frame(ours, baseline):
    return normalised_rows(row.tolist() for _, row in ours) == normalised_rows(baseline.values.tolist())


def same_histogram(a, b):
    return list(a[0]) == list(b[0]) and list(a[1]) == list(b[1])


def same_labels_counts_near(a, b):
    """The same labels and total, values moved at most into a neighbouring bin: a value on an edge
    may fall in the bin below in the baseline's double arithmetic."""
    import numpy as np

    if list(a[0]) != list(b[0]) or len(a[1]) != len(b[1]) or sum(a[1]) != sum(b[1]):
        return False
    gap = np.abs(np.cumsum(a[1]) - np.cumsum(b[1]))
    return bool(np.all(gap <= np.maximum(np.array(a[1]), np.array(b[1]))))


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--rows", type=int, default=1_000_000)
    args = parser.parse_args()

    spark = session()
    built = measure(spark, "dataset and its first count", lambda: make_dataset(spark, args.rows), 1)
    ds = built.result
    sizes = ds._all_data.rdd.glom().map(len).collect()
    print(f"persist+count {built.seconds:.2f} s, {built.jobs} jobs; rows per partition of the union: {sizes}")
    data = ds._all_data
    subset = [f for f in FEATURES if f not in ("id", "key")]
    ok = report(spark, [
        Case("check_column_ordering_violations",
             lambda: ds.check_column_ordering_violations("hi", "lo"),
             lambda: baseline_ordering(data, "hi", "lo", ["id", "key"]), same=same_frame),
        Case("check_duplicate_row_violations",
             lambda: ds.check_duplicate_row_violations(),
             lambda: baseline_duplicates(data, subset, ["id", "key"]), same=same_frame),
        Case("check_missing_ids",
             lambda: ds.check_missing_ids("key"),
             lambda: baseline_missing(data, "key", ["id"]), same=same_frame),
    ], f"dataset checks and histogram on {args.rows:,} rows")
    print()
    ok &= report_ratios(spark, [
        Compared("histogram string column", lambda: ds.histogram("s"),
                 [("grouped count", lambda: baseline_categorical(data, "s"))], same_histogram),
        Compared("histogram int, 20 values", lambda: ds.histogram("grp"),
                 [("one grouped count", lambda: grouped_count(data, "grp")),
                  ("bounds + grouped", lambda: baseline_numeric(data, "grp", 15))], same_or_counts),
        Compared("histogram double, 15 bins", lambda: ds.histogram("x"),
                 [("bounds + grouped", lambda: baseline_numeric(data, "x", 15))], same_histogram),
        Compared("histogram int, 1000 values", lambda: ds.histogram("lo", 10),
                 [("bounds + grouped", lambda: baseline_numeric(data, "lo", 10))], same_histogram),
        Compared("histogram decimal(12,2), 15 bins", lambda: ds.histogram("d"),
                 [("min/max + width_bucket", lambda: width_buckets(data, "d", 15))],
                 same_labels_counts_near),
        Compared("histogram one-decimal doubles, 15 bins", lambda: ds.histogram("g"),
                 [("min/max + width_bucket", lambda: width_buckets(data, "g", 15))],
                 same_labels_counts_near),
    ], f"dataset histogram on {args.rows:,} rows")
    spark.stop()
    sys.exit(0 if ok else 1)


if __name__ == "__main__":
    main()
