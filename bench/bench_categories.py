"""Time and Spark jobs of get_feature_categories on flat columns of distinct values read from
parquet, a dataset of one split, next to the plain way on the same segment frame: the distinct
values collected and sorted on the host.

    python bench/bench_categories.py --rows 1000000 10000000
    python bench/bench_categories.py --rows 10000000 --distinct 100    (the common case: few categories)

One line per case: ours, plain, ours / plain, and the jobs of each.
"""

import argparse
import os
import sys
import tempfile

sys.path.insert(0, os.path.dirname(__file__))

from harness import load, measure, plain_dataset, session  # noqa: E402

# column name, SQL of the k-th value (k = 0 .. rows - 1, visited in a scrambled order)
KINDS = {
    "ints": "CAST({k} AS INT)",
    # 20 characters; ordered as texts, not as the numbers they spell
    "texts": "concat('t', lpad(CAST({k} * 37 % {rows} AS STRING), 19, '0'))",
}


def distinct_values(spark, rows: int, distinct: int = 0):
    """`rows` values of each kind, `distinct` of them distinct (all when 0), written once to parquet
    under the temporary folder and read back."""
    distinct = distinct or rows
    path = os.path.join(tempfile.gettempdir(), f"vesk-bench-categories-{rows}-{distinct}.parquet")
    if not os.path.exists(os.path.join(path, "_SUCCESS")):
        k = f"pmod(id * 7919, {distinct})"
        exprs = [sql.format(k=f"({k})", rows=distinct) + f" AS {name}" for name, sql in KINDS.items()]
        spark.range(rows).selectExpr(*exprs, "CAST(id % 2 AS INT) AS t").write.mode("overwrite").parquet(path)
    return spark.read.parquet(path)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--rows", type=int, nargs="+", default=[1_000_000])
    parser.add_argument("--distinct", type=int, default=0, help="distinct values in each column (default: all)")
    parser.add_argument("--repeat", type=int, default=1, help="runs of each, the best taken")
    args = parser.parse_args()

    spark = session()
    # the JVM compiles its hot paths on a first call: both ways once on a small dataset beforehand
    warm = plain_dataset(training_data=distinct_values(spark, 100_000), feature_names=list(KINDS),
                         categorical_features=list(KINDS), target_name="t")
    for name in KINDS:
        warm.get_feature_categories(name)
        sorted(r[0] for r in warm.get_segment_data(name).dropDuplicates().collect())
    warm._all_data.unpersist()
    print(f"{'case':<32} {'ours s':>8} {'jobs':>5} {'plain s':>8} {'jobs':>5} {'ours/plain':>10}  same  [{load()}]")
    ok = True
    for rows in args.rows:
        ds = plain_dataset(training_data=distinct_values(spark, rows, args.distinct), feature_names=list(KINDS),
                           categorical_features=list(KINDS), target_name="t")
        ds.number_of_samples  # persists the union and counts it once, outside the timings
        for name in KINDS:
            segment = ds.get_segment_data(name)

            def ours():
                return ds.get_feature_categories(name)

            def plain():
                return tuple(sorted(r[0] for r in segment.select(name).dropDuplicates().collect()))

            best = [None, None]
            for _ in range(args.repeat):
                for i, fn in enumerate((ours, plain)):
                    m = measure(spark, name, fn, repeat=1)
                    if best[i] is None or m.seconds < best[i].seconds:
                        best[i] = m
            o, p = best
            same = o.result == p.result and len(o.result) == (args.distinct or rows)
            ok &= same
            label = f"{rows:,} {name}" + (f", {args.distinct:,} distinct" if args.distinct else "")
            print(f"{label:<32} {o.seconds:>8.2f} {o.jobs:>5} {p.seconds:>8.2f} {p.jobs:>5} "
                  f"{o.seconds / p.seconds:>10.2f}  {same}", flush=True)
            del best, o, p
        ds._all_data.unpersist()
    spark.stop()
    sys.exit(0 if ok else 1)


if __name__ == "__main__":
    main()
