"""Time and Spark jobs of the utilities against plain-PySpark baselines doing the least work
for the same answer.

    python bench/bench_utils.py --rows 1000000 --cols 8 --guess-rows 1000000 --guess-cols 10,50,200 \
        --hist-rows 10000000 --hist-bins 20,1000000

Histograms run on doubles, on decimal(12,2) and on doubles of one decimal place, each next to the
plain way of a min/max query and one grouped count of buckets.

Crowded decimals: ids that differ only in their last digits for their size, each next to min/max
and one grouped `width_bucket` on doubles (which cannot tell such values apart: only ours is checked,
against the exact counts):

    python bench/bench_utils.py --rows 1000 --cols 2 --guess-cols "" --hist-bins "" \
        --crowded-rows 10000000 --crowded all
    VESK_BENCH_DRIVER_MEMORY=1g python bench/bench_utils.py --rows 1000 --cols 2 --guess-cols "" \
        --hist-bins "" --crowded-rows 10000000 --crowded ids30

The column-kind guess runs once per width (the per-column baseline takes minutes at 200 columns);
`--guess-cols ""` leaves it out.
"""

import argparse
import os
import sys

sys.path.insert(0, os.path.dirname(__file__))

from harness import Case, Compared, measure, report, report_ratios, session  # noqa: E402


def generated(spark, rows, cols):
    exprs = ["id"]
    for k in range(cols):
        # a mix of low- and high-cardinality integer columns and doubles
        exprs.append(f"cast(id % {3 + k} as int) as low{k}" if k % 2 == 0 else f"rand({k}) * 100 as x{k}")
    return spark.range(rows).selectExpr(*exprs).cache()


def baseline_hash(df):
    from pyspark.sql import functions as F

    row = df.select(F.count(F.lit(1)), F.sum(F.xxhash64(*df.columns).cast("decimal(38,0)"))).first()
    if row[0] == 0:
        return 0
    return (int(row[1]) + 2 ** 63) % 2 ** 64 - 2 ** 63


def baseline_histogram(df, column, bins):
    from pyspark.sql import functions as F

    lo, hi = df.select(F.min(column), F.max(column)).first()
    step = (hi - lo) / bins
    bucket = F.least(F.floor((F.col(column) - lo) / step), F.lit(bins - 1)).cast("int")
    counts = dict(df.groupBy(bucket.alias("b")).count().collect())
    return [lo + i * step for i in range(bins + 1)], [counts.get(i, 0) for i in range(bins)]


def baseline_histogram_arrow(df, column, bins):
    """The same two passes for many buckets: the grouped counts through Arrow, filled with NumPy."""
    import numpy as np
    from pyspark.sql import functions as F

    lo, hi = df.select(F.min(column), F.max(column)).first()
    step = (hi - lo) / bins
    bucket = F.least(F.floor((F.col(column) - lo) / step), F.lit(bins - 1)).cast("int")
    table = df.groupBy(bucket.alias("b")).count().toArrow()
    counts = np.zeros(bins, dtype="int64")
    counts[table.column("b").to_numpy()] = table.column("count").to_numpy()
    return [lo + i * step for i in range(bins + 1)], counts.tolist()


def range_join_histogram(df, column, bins):
    """The way computeNumericHistogram counted before: one aggregate for the bounds, then the grouped
    buckets joined with a generated range of all bucket numbers and collected through Arrow."""
    import numpy as np
    from pyspark.sql import functions as F

    lo, hi = df.select(F.min(column), F.max(column)).first()
    step = (hi - lo) / bins
    buckets = df.sparkSession.sql(f"select id+1 as bucket from range({bins + 1})")
    grouped = df.selectExpr(f"width_bucket({column}, {lo}, {hi}, {bins}) as bucket").groupBy("bucket").count()
    table = (buckets.join(F.broadcast(grouped), on="bucket", how="left_outer")
             .selectExpr("bucket", "nvl(count, 0) as count").toArrow())
    order = np.argsort(table.column("bucket").to_numpy(), kind="stable")
    counts = table.column("count").to_numpy()[order].tolist()
    counts[bins - 1] += counts.pop()
    return [lo + i * step for i in range(bins + 1)], counts


def baseline_width_bucket(df, column, bins):
    """The same two passes with Spark's width_bucket, which reads the values as doubles."""
    import numpy as np
    from pyspark.sql import functions as F

    lo, hi = df.select(F.min(column), F.max(column)).first()
    step = (hi - lo) / bins
    grouped = df.selectExpr(f"width_bucket({column}, {lo}, {hi}, {bins}) as b").groupBy("b").count()
    filled = np.zeros(bins + 2, dtype="int64")  # buckets 1..bins, the maximum in bins + 1
    # a null bucket (null values, or bounds that meet as doubles) counts nowhere
    if bins <= 10000:
        for b, c in grouped.collect():
            if b is not None:
                filled[b] = c
    else:
        table = grouped.toArrow()
        table = table.filter(table.column("b").is_valid())
        filled[table.column("b").to_numpy()] = table.column("count").to_numpy()
    filled[bins] += filled[bins + 1]
    return [lo + i * step for i in range(bins)] + [hi], filled[1:bins + 1].tolist()


def close_counts(a, b):
    """Same number of buckets and the same total; a value on an edge may fall either side in the
    baselines' floor arithmetic, so at most a few buckets differ by a few."""
    diff = [abs(x - y) for x, y in zip(a[1], b[1])]
    return len(a[1]) == len(b[1]) and sum(a[1]) == sum(b[1]) and sum(diff) <= max(2, len(diff) // 10000)


def moved_to_neighbours(a, b):
    """Same number of buckets and the same total, values moved at most into a neighbouring
    bucket: on a grid of decimals many values lie on an edge, which the baselines' double
    arithmetic may put in the bucket below."""
    import numpy as np

    if len(a[1]) != len(b[1]) or sum(a[1]) != sum(b[1]):
        return False
    gap = np.abs(np.cumsum(a[1]) - np.cumsum(b[1]))
    return bool(np.all(gap <= np.maximum(np.array(a[1]), np.array(b[1]))))


def histograms(spark, rows, bins_list):
    from pyspark.sql import functions as F

    from vesk.spark.utils import computeNumericHistogram

    # doubles; decimals of two places; doubles of one decimal place, many of them on an edge
    df = spark.range(rows).select((F.rand(1) * 100).alias("x"),
                                  (F.rand(2) * 100).cast("decimal(12,2)").alias("d"),
                                  F.round(F.rand(3) * 100, 1).alias("g")).cache()
    df.count()
    cases = []
    for bins in bins_list:
        cases.append(Compared(
            f"computeNumericHistogram {bins} bins", lambda b=bins: computeNumericHistogram(df, "x", b),
            [("min/max + grouped", lambda b=bins: (baseline_histogram if b <= 10000 else baseline_histogram_arrow)(
                df, "x", b)),
             ("range join (before)", lambda b=bins: range_join_histogram(df, "x", b))],
            close_counts, repeat=5))
        for column, kind in (("d", "decimal(12,2)"), ("g", "one-decimal doubles")):
            cases.append(Compared(
                f"  {kind}, {bins} bins", lambda b=bins, c=column: computeNumericHistogram(df, c, b),
                [("min/max + width_bucket", lambda b=bins, c=column: baseline_width_bucket(df, c, b))],
                moved_to_neighbours, repeat=5))
    ok = report_ratios(spark, cases, f"numeric histograms on {rows:,} rows")
    df.unpersist()
    return ok


# column, its SQL over `id`, its values as offsets from the first (exact integers), and bucket counts
CROWDED = {
    "ids19": ("decimal(20,0) 10^19+id", "CAST(CAST('10000000000000000000' AS DECIMAL(20,0)) + id AS DECIMAL(20,0))", 1,
              [20, 1000]),
    "ids30e12": ("decimal(38,0) 10^30+id*10^12",
                 "CAST(CAST('1000000000000000000000000000000' AS DECIMAL(38,0)) + CAST(id AS DECIMAL(20,0)) * "
                 "CAST('1000000000000' AS DECIMAL(13,0)) AS DECIMAL(38,0))", 10 ** 12, [20, 1000]),
    "ids30": ("decimal(38,0) 10^30+id", "CAST(CAST('1000000000000000000000000000000' AS DECIMAL(38,0)) + id "
              "AS DECIMAL(38,0))", 1, [20, 100_000, 1_000_000]),
}


def exact_id_counts(rows, bins):
    """Counts of ids 0..rows-1 spaced evenly from the first: the step (rows - 1) / bins is exact in
    decimals here, so id k lies in bucket floor(k * bins / (rows - 1)), the maximum in the last."""
    import numpy as np

    k = np.arange(rows, dtype="int64")
    return np.bincount(np.minimum(k * bins // (rows - 1), bins - 1), minlength=bins).tolist()


def crowded_histograms(spark, rows, names, repeat, only_bins=None):
    from vesk.spark.utils import computeNumericHistogram

    chosen = list(CROWDED) if names == ["all"] else names
    df = spark.range(rows).selectExpr(*[f"{CROWDED[c][1]} AS {c}" for c in chosen]).cache()
    df.count()
    cases = []
    for c in chosen:
        label, _sql, _unit, bins_list = CROWDED[c]
        for bins in [b for b in bins_list if not only_bins or b in only_bins]:
            expected = exact_id_counts(rows, bins)
            cases.append(Compared(
                f"{label}, {bins} bins", lambda b=bins, c=c: computeNumericHistogram(df, c, b),
                [("min/max + width_bucket", lambda b=bins, c=c: baseline_width_bucket(df, c, b))],
                lambda ours, _base, x=expected: ours[1] == x, repeat=repeat))
    ok = report_ratios(spark, cases, f"crowded decimal histograms on {rows:,} rows (same: ours exact)")
    df.unpersist()
    return ok


def baseline_guess(df):
    from pyspark.sql import functions as F

    n = df.count()
    categorical = []
    for field in df.schema.fields:
        t = field.dataType.typeName()
        if t in ("float", "double"):
            continue
        if t not in ("byte", "short", "integer", "long", "decimal"):
            categorical.append(field.name)
        elif df.select(field.name).distinct().count() / n < 0.001:
            categorical.append(field.name)
    return sorted(categorical), sorted(c for c in df.columns if c not in categorical)


def guess_frame(spark, rows, cols):
    """Columns the guess must count, of every kind: few values, nearly all values, just below, at and
    just above one distinct value per 1000 rows, decimals; and doubles, which cost it nothing."""
    per_mille = max(rows // 1000, 2)
    exprs = ["id"]
    for k in range(cols - 1):
        kind = k % 5
        if kind == 0:
            exprs.append(f"cast(id % {3 + k % 50} as int) as few{k}")
        elif kind == 1:
            exprs.append(f"id * {k + 7} % 1000003 as many{k}")
        elif kind == 2:
            exprs.append(f"cast(id % {per_mille + k % 3 - 1} as int) as edge{k}")
        elif kind == 3:
            exprs.append(f"cast(id % {200 + k} / 100 as decimal(10,2)) as dec{k}")
        else:
            exprs.append(f"rand({k}) as x{k}")
    return spark.range(rows).selectExpr(*exprs).cache()


def compare_once(spark, case):
    """One row of the harness's table, each side run once."""
    ours = measure(spark, case.name, case.ours, repeat=1)
    base = measure(spark, case.name + " (baseline)", case.baseline, repeat=1)
    same = case.same(ours.result, base.result)
    print(f"{case.name:<34} {ours.seconds:>9.3f} {ours.jobs:>5} {base.seconds:>11.3f} {base.jobs:>5}  {same}"
          f"  ratio {ours.seconds / base.seconds:.2f}")
    return bool(same)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--rows", type=int, default=1_000_000)
    parser.add_argument("--cols", type=int, default=8)
    parser.add_argument("--guess-rows", type=int, default=1_000_000)
    parser.add_argument("--guess-cols", default="10,50,200")
    parser.add_argument("--hist-rows", type=int, default=10_000_000)
    parser.add_argument("--hist-bins", default="20,1000000", help="bucket counts; empty leaves them out")
    parser.add_argument("--crowded-rows", type=int, default=10_000_000)
    parser.add_argument("--crowded", default="", help=f"all, or some of {','.join(CROWDED)}; empty leaves them out")
    parser.add_argument("--crowded-repeat", type=int, default=3)
    parser.add_argument("--crowded-bins", default="", help="only these of each column's bucket counts")
    args = parser.parse_args()

    spark = session()
    from vesk.spark.utils import guess_cont_cat_col, hash_df

    df = generated(spark, args.rows, args.cols)
    df.count()
    ok = report(spark, [
        Case("hash_df", lambda: hash_df(df), lambda: baseline_hash(df)),
        Case("guess_cont_cat_col", lambda: guess_cont_cat_col(df), lambda: baseline_guess(df)),
    ], f"utilities on {args.rows:,} rows x {len(df.columns)} columns")
    df.unpersist()

    hist_bins = [int(b) for b in args.hist_bins.split(",") if b.strip()]
    if hist_bins:
        print()
        ok &= histograms(spark, args.hist_rows, hist_bins)

    crowded = [c for c in args.crowded.split(",") if c.strip()]
    if crowded:
        print()
        only = [int(b) for b in args.crowded_bins.split(",") if b.strip()]
        ok &= crowded_histograms(spark, args.crowded_rows, crowded, args.crowded_repeat, only)

    widths = [int(w) for w in args.guess_cols.split(",") if w.strip()]
    if widths:
        print(f"\ncolumn-kind guess on {args.guess_rows:,} rows, once each, against one distinct count per column")
    for width in widths:
        wide = guess_frame(spark, args.guess_rows, width)
        wide.count()
        ok &= compare_once(spark, Case(f"guess_cont_cat_col {width} cols", lambda: guess_cont_cat_col(wide),
                                       lambda: baseline_guess(wide)))
        wide.unpersist()
    spark.stop()
    sys.exit(0 if ok else 1)


if __name__ == "__main__":
    main()
