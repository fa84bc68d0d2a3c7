"""Benchmark of the distribution comparisons and a rate metric against plain PySpark.

    python bench/bench_distributions.py [--rows N]

Two generated samples of N rows each (default 1,000,000): the Kolmogorov-Smirnov test on
continuous values (every value distinct) and on rounded ones (many ties), the numeric histogram
handler with buckets derived from the data, and the true positive rate.
"""

from __future__ import annotations

import argparse
import math
import sys

import numpy as np

from harness import Case, report, session


def samples(spark, rows: int):
    from pyspark.sql import functions as F

    a = spark.range(rows).select(F.rand(1).alias("x")).persist()
    b = spark.range(rows).select((F.rand(2) * 1.1 - 0.05).alias("x")).persist()
    a.count(), b.count()
    return a, b


def ks_baseline(a, b):
    """The statistic as plain PySpark code computes it: sizes, per-value counts, running sums."""
    from pyspark.sql import Window
    from pyspark.sql import functions as F

    n1, n2 = a.count(), b.count()
    ca = a.groupBy("x").agg(F.count(F.lit(1)).alias("na"))
    cb = b.groupBy("x").agg(F.count(F.lit(1)).alias("nb"))
    joined = ca.join(cb, "x", "outer").na.fill(0)
    w = Window.orderBy("x").rowsBetween(Window.unboundedPreceding, Window.currentRow)
    diff = F.abs(F.sum("na").over(w) / n1 - F.sum("nb").over(w) / n2)
    return joined.select(diff.alias("d")).agg(F.max("d")).first()[0]


def histogram_baseline(a, b, bins: int):
    """Equal-width buckets between the union's bounds, the last one closed, counted per frame."""
    from pyspark.sql import functions as F

    union = a.select("x", F.lit(0).alias("frame")).union(b.select("x", F.lit(1).alias("frame")))
    lo, hi = union.agg(F.min("x"), F.max("x")).first()
    width = (hi - lo) / bins
    bucket = F.least(F.floor((F.col("x") - lo) / width), F.lit(bins - 1)).cast("int")
    counts = np.zeros((2, bins))
    for frame, b_, n in union.groupBy("frame", bucket.alias("b")).count().collect():
        counts[frame, b_] = n
    return [list(c / c.sum()) for c in counts]


def rate_data(spark, rows: int):
    from pyspark.sql import functions as F

    label = F.when(F.rand(3) < 0.4, "yes").otherwise("no")
    data = spark.range(rows).select(label.alias("label"), F.rand(4).alias("r"))
    pred = F.when(F.col("r") < 0.8, F.col("label")).otherwise(F.when(F.col("label") == "yes", "no").otherwise("yes"))
    return data.select(pred.alias("pred"), "label").persist()


def rate_baseline(data):
    from pyspark.sql import functions as F

    positives = data.filter(F.col("label") == "yes")
    return round(positives.select(F.avg((F.col("pred") == F.col("label")).cast("int"))).first()[0], 2)


def close(a, b, tol=1e-9):
    return all(len(x) == len(y) and np.allclose(x, y, rtol=0, atol=tol) for x, y in zip(a, b))


def main(argv=None) -> int:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--rows", type=int, default=1_000_000, help="rows of each sample (default 1,000,000)")
    parser.add_argument("--bins", type=int, default=20, help="buckets of the histogram case")
    args = parser.parse_args(argv)

    spark = session()
    import vesk.spark
    from vesk.spark import metrics

    a, b = samples(spark, args.rows)
    ra, rb = a.selectExpr("round(x, 3) as x").persist(), b.selectExpr("round(x, 3) as x").persist()
    ra.count(), rb.count()
    data = rate_data(spark, args.rows)
    data.count()

    ks = vesk.spark.spark_ks_2samp
    cases = [
        Case("ks_2samp, distinct values", lambda: ks(a, b)[0], lambda: ks_baseline(a, b),
             lambda x, y: math.isclose(x, y, rel_tol=0, abs_tol=1e-12)),
        Case("ks_2samp, rounded (ties)", lambda: ks(ra, rb)[0], lambda: ks_baseline(ra, rb),
             lambda x, y: math.isclose(x, y, rel_tol=0, abs_tol=1e-12)),
        Case(f"histogram, {args.bins} bins from data",
             lambda: vesk.spark.spark_histogram_handler(a, b, number_of_bins=args.bins),
             lambda: histogram_baseline(a, b, args.bins), close),
        Case("true_pos_rate",
             lambda: metrics.spark_true_pos_rate(pred="pred", label="label", positive_outcome_label="yes", data=data),
             lambda: rate_baseline(data)),
    ]
    ok = report(spark, cases, f"distributions and metrics, 2 x {args.rows:,} rows, "
                              f"{spark.sparkContext.master}, adaptive execution "
                              f"{spark.conf.get('spark.sql.adaptive.enabled')}")
    spark.stop()
    return 0 if ok else 1


if __name__ == "__main__":
    sys.exit(main())
