"""Benchmark of the distribution comparisons and a rate metric against plain PySpark.

    python bench/bench_distributions.py [--rows N] [--only basic,ks,hist,decimals,exact]
        [--ks-rows 1000000,4000000,16000000] [--hist-bins 10,100,128,129,1000] [--partitions P]
        [--decimal-rows 10000000] [--exact-rows 2000000,10000000]

basic: two generated samples of N rows each (default 1,000,000): the Kolmogorov-Smirnov test on
continuous values (every value distinct) and on rounded ones (many ties), the numeric histogram
handler with buckets derived from the data, and the true positive rate.
ks: the Kolmogorov-Smirnov test as the samples grow (every value distinct, and about 1,000
distinct values), next to the plain single-window way and to SciPy on the collected arrays.
hist: the histogram handler's three numeric ways at each bucket count, next to the same buckets
counted with pyspark.ml.feature.Bucketizer.
decimals: the handler's quantile buckets of a decimal(38,18) column whose values doubles cannot
tell apart (10^19 + k * 10^-18, read from parquet), whose edges come from the values' exact
distances, next to percentile_approx of the same column cast to double (which sees one value).
exact: the cost of those exact edges, one run per row count: the same quantile buckets of
10^19 + k * 10^-18 (exact edges) next to those of the same layout at small numbers, 0 + k * 10^-18,
of the same type (edges from doubles), both read from parquet; the fractions must be the same.
"""

from __future__ import annotations

import argparse
import math
import os
import sys
import tempfile

import numpy as np

from harness import Case, Compared, report, report_ratios, session


def samples(spark, rows: int):
    from pyspark.sql import functions as F

    a = spark.range(rows).select(F.rand(1).alias("x")).persist()
    b = spark.range(rows).select((F.rand(2) * 1.1 - 0.05).alias("x")).persist()
    a.count(), b.count()
    return a, b


def rounded(a, b):
    ra, rb = a.selectExpr("round(x, 3) as x").persist(), b.selectExpr("round(x, 3) as x").persist()
    ra.count(), rb.count()
    return ra, rb


def ks_baseline(a, b):
    """The statistic as plain PySpark code computes it: sizes, per-value counts, running sums
    over one window."""
    from pyspark.sql import Window
    from pyspark.sql import functions as F

    n1, n2 = a.count(), b.count()
    ca = a.groupBy("x").agg(F.count(F.lit(1)).alias("na"))
    cb = b.groupBy("x").agg(F.count(F.lit(1)).alias("nb"))
    joined = ca.join(cb, "x", "outer").na.fill(0)
    w = Window.orderBy("x").rowsBetween(Window.unboundedPreceding, Window.currentRow)
    diff = F.abs(F.sum("na").over(w) / n1 - F.sum("nb").over(w) / n2)
    return joined.select(diff.alias("d")).agg(F.max("d")).first()[0]


def ks_scipy(a, b):
    """SciPy on both columns collected (through Arrow)."""
    import scipy.stats

    x, y = (df.toArrow().column(0).to_numpy() for df in (a, b))
    return float(scipy.stats.ks_2samp(x, y).statistic)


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


def tagged(a, b):
    from pyspark.sql import functions as F

    return a.select("x", F.lit(0).alias("frame")).union(b.select("x", F.lit(1).alias("frame")))


def bucketizer_fractions(union, splits):
    """Both frames' fractions per bucket of pyspark.ml.feature.Bucketizer over `splits`."""
    from pyspark.ml.feature import Bucketizer
    from pyspark.sql import functions as F

    splits = [float(s) for s in splits]
    inside = union.where((F.col("x") >= splits[0]) & (F.col("x") <= splits[-1]))
    out = Bucketizer(splits=splits, inputCol="x", outputCol="b").transform(inside)
    counts = np.zeros((2, len(splits) - 1))
    # as an int: the bucket column's metadata names every bucket and would travel with each row
    for frame, b_, n in out.groupBy("frame", F.col("b").cast("int")).count().collect():
        counts[frame, b_] = n
    return [list(c / c.sum()) for c in counts]


def bucketizer_breakpoints(a, b, splits):
    return bucketizer_fractions(tagged(a, b), splits)


def bucketizer_bins(a, b, bins: int):
    from pyspark.sql import functions as F

    union = tagged(a, b)
    lo, hi = union.agg(F.min("x"), F.max("x")).first()
    return bucketizer_fractions(union, np.linspace(lo, hi, bins + 1))


def bucketizer_quantiles(a, b, bins: int):
    from pyspark.sql import functions as F

    union = tagged(a, b)
    positions = (np.arange(0, bins + 1) / bins * 100 / 100).tolist()
    lo, hi, edges = union.agg(F.min("x"), F.max("x"), F.percentile_approx("x", positions)).first()
    edges[0], edges[-1] = lo, hi
    return bucketizer_fractions(union, edges)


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


def same_statistic(x, y):
    return math.isclose(x, y, rel_tol=0, abs_tol=1e-12)


def basic(spark, rows: int, bins: int) -> bool:
    import vesk.spark
    from vesk.spark import metrics

    a, b = samples(spark, rows)
    ra, rb = rounded(a, b)
    data = rate_data(spark, rows)
    data.count()

    ks = vesk.spark.spark_ks_2samp
    cases = [
        Case("ks_2samp, distinct values", lambda: ks(a, b)[0], lambda: ks_baseline(a, b), same_statistic),
        Case("ks_2samp, rounded (ties)", lambda: ks(ra, rb)[0], lambda: ks_baseline(ra, rb), same_statistic),
        Case(f"histogram, {bins} bins from data",
             lambda: vesk.spark.spark_histogram_handler(a, b, number_of_bins=bins),
             lambda: histogram_baseline(a, b, bins), close),
        Case("true_pos_rate",
             lambda: metrics.spark_true_pos_rate(pred="pred", label="label", positive_outcome_label="yes", data=data),
             lambda: rate_baseline(data)),
    ]
    ok = report(spark, cases, f"distributions and metrics, 2 x {rows:,} rows, {spark.sparkContext.master}, "
                              f"adaptive execution {spark.conf.get('spark.sql.adaptive.enabled')}")
    for df in (a, b, ra, rb, data):
        df.unpersist()
    return ok


def ks_scaling(spark, sizes) -> bool:
    import vesk.spark

    ks = vesk.spark.spark_ks_2samp
    ok = True
    for rows in sizes:
        a, b = samples(spark, rows)
        ra, rb = rounded(a, b)
        repeat = 2 if rows <= 4_000_000 else 1
        # the few-values way takes about a second: best of three, or one slow moment decides
        few_repeat = max(repeat, 3)
        cases = [
            Compared(f"ks_2samp, {rows:,} distinct", lambda: ks(a, b)[0],
                     [("single window", lambda: ks_baseline(a, b)), ("SciPy, collected", lambda: ks_scipy(a, b))],
                     same_statistic, repeat),
            Compared(f"ks_2samp, {rows:,} rows, ~1,000 values", lambda: ks(ra, rb)[0],
                     [("single window", lambda: ks_baseline(ra, rb)), ("SciPy, collected", lambda: ks_scipy(ra, rb))],
                     same_statistic, few_repeat),
        ]
        ok &= report_ratios(spark, cases, f"Kolmogorov-Smirnov, 2 x {rows:,} rows, {spark.sparkContext.master}, "
                                          f"{spark.conf.get('spark.sql.shuffle.partitions')} shuffle partitions")
        for df in (a, b, ra, rb):
            df.unpersist()
    return ok


def histogram_buckets(spark, rows: int, bucket_counts) -> bool:
    import vesk.spark

    handler = vesk.spark.spark_histogram_handler
    a, b = samples(spark, rows)
    cases = []
    for n in bucket_counts:
        splits = np.linspace(0.0, 1.0, n + 1)
        cases += [
            Compared(f"histogram, {n} breakpoint buckets", lambda s=splits: handler(a, b, breakpoints=s),
                     [("Bucketizer", lambda s=splits: bucketizer_breakpoints(a, b, s))], close),
            Compared(f"histogram, {n} bins from data", lambda n=n: handler(a, b, number_of_bins=n),
                     [("Bucketizer", lambda n=n: bucketizer_bins(a, b, n))], close),
            Compared(f"histogram, {n} quantile bins",
                     lambda n=n: handler(a, b, number_of_bins=n, bucket_type="quantiles"),
                     [("Bucketizer", lambda n=n: bucketizer_quantiles(a, b, n))], close),
        ]
    ok = report_ratios(spark, cases, f"histogram handler against Bucketizer, 2 x {rows:,} rows, "
                                     f"{spark.sparkContext.master}")
    a.unpersist(), b.unpersist()
    return ok


def close_decimals(spark, rows: int, whole: str = "10000000000000000000"):
    """decimal(38,18) values whole + k * 10^-18 (10^19 unless said), k = 0 .. rows - 1 in a
    scrambled order, written once to parquet under the temporary folder and read back."""
    path = os.path.join(tempfile.gettempdir(), f"vesk-bench-close-decimals-{whole}-{rows}.parquet")
    if not os.path.exists(os.path.join(path, "_SUCCESS")):
        k = f"pmod(id * 7919, {rows})"
        spark.range(rows).selectExpr(
            f"CAST(concat('{whole}.', lpad(CAST({k} AS STRING), 18, '0')) AS DECIMAL(38,18)) AS x"
        ).write.mode("overwrite").parquet(path)
    return spark.read.parquet(path)


def decimal_quantiles(spark, rows: int, bins: int) -> bool:
    import vesk.spark

    df = close_decimals(spark, rows)
    positions = ", ".join(map(repr, (np.arange(0, bins + 1) / bins * 100 / 100).tolist()))

    def by_rank(ours, _base):
        # all values distinct: each bucket holds its share of the ranks, within percentile_approx's error
        return all(len(f) == bins and np.allclose(f, 1 / bins, rtol=0, atol=1e-3) for f in ours)

    cases = [
        Compared(f"quantiles, decimal(38,18), {bins} bins",
                 lambda: vesk.spark.spark_histogram_handler(df, df, number_of_bins=bins, bucket_type="quantiles"),
                 [("percentile_approx of doubles",
                   lambda: df.selectExpr(f"percentile_approx(CAST(x AS DOUBLE), array({positions}))").first()[0])],
                 by_rank, repeat=2),
    ]
    return report_ratios(spark, cases, f"close decimals from parquet, {rows:,} rows, {spark.sparkContext.master}")


def exact_edges_cost(spark, sizes, bins: int) -> bool:
    """One run each: quantile buckets whose edges doubles cannot tell apart, and those of the same
    layout at small numbers, which doubles can."""
    import vesk.spark

    from harness import load, measure

    handler = vesk.spark.spark_histogram_handler
    print(f"exact quantile edges, decimal(38,18) from parquet, {bins} bins, {spark.sparkContext.master}  [{load()}]")
    print(f"{'rows':>12} {'exact path s':>13} {'jobs':>5} {'small numbers s':>16} {'jobs':>5} {'ratio':>6}  same")
    call = lambda df: lambda: handler(df, df, number_of_bins=bins, bucket_type="quantiles")  # noqa: E731
    # each layout once on fewer rows first: the first call of a session compiles what both use
    for df in (close_decimals(spark, 200_000), close_decimals(spark, 200_000, whole="0")):
        call(df)()
    ok = True
    for rows in sizes:
        far, small = close_decimals(spark, rows), close_decimals(spark, rows, whole="0")
        exact = measure(spark, f"exact path, {rows:,} rows", call(far), repeat=1)
        plain = measure(spark, f"small numbers, {rows:,} rows", call(small), repeat=1)
        same = exact.result == plain.result
        ok &= same
        print(f"{rows:>12,} {exact.seconds:>13.2f} {exact.jobs:>5} {plain.seconds:>16.2f} {plain.jobs:>5} "
              f"{exact.seconds / plain.seconds:>6.2f}  {same}", flush=True)
    return ok


def main(argv=None) -> int:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--rows", type=int, default=1_000_000, help="rows of each sample (default 1,000,000)")
    parser.add_argument("--bins", type=int, default=20, help="buckets of the basic histogram case")
    parser.add_argument("--only", default="basic,ks,hist", help="sections to run (basic, ks, hist, decimals, exact)")
    parser.add_argument("--ks-rows", default="1000000,4000000,16000000", help="sample sizes of the ks section")
    parser.add_argument("--hist-bins", default="10,100,128,129,1000", help="bucket counts of the hist section")
    parser.add_argument("--partitions", type=int, default=None, help="spark.sql.shuffle.partitions to use")
    parser.add_argument("--decimal-rows", type=int, default=10_000_000, help="rows of the decimals section")
    parser.add_argument("--exact-rows", default="2000000,10000000", help="row counts of the exact section")
    args = parser.parse_args(argv)

    spark = session()
    if args.partitions:
        spark.conf.set("spark.sql.shuffle.partitions", str(args.partitions))
    sections = set(args.only.split(","))
    ok = True
    if "basic" in sections:
        ok &= basic(spark, args.rows, args.bins)
    if "ks" in sections:
        ok &= ks_scaling(spark, [int(r) for r in args.ks_rows.split(",")])
    if "hist" in sections:
        ok &= histogram_buckets(spark, args.rows, [int(n) for n in args.hist_bins.split(",")])
    if "decimals" in sections:
        ok &= decimal_quantiles(spark, args.decimal_rows, args.bins)
    if "exact" in sections:
        ok &= exact_edges_cost(spark, [int(r) for r in args.exact_rows.split(",")], args.bins)
    spark.stop()
    return 0 if ok else 1


if __name__ == "__main__":
    sys.exit(main())
