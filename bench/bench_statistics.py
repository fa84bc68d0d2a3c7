"""Time and Spark jobs of the dataset's segment statistics on a double column holding NaN and
nulls, against plain-PySpark baselines that skip NaN in the same aggregate, on the same
persisted data.

    python bench/bench_statistics.py --rows 1000000
"""

import argparse
import math
import os
import sys

sys.path.insert(0, os.path.dirname(__file__))

from harness import Compared, plain_dataset, report_ratios, session  # noqa: E402


def generated(spark, rows):
    """x: a double with about 2% NaN and 1% null; n: a whole number without missing values."""
    return spark.range(rows).selectExpr(
        "case when id % 50 = 0 then double('NaN') when id % 97 = 0 then null"
        " else cast(id * 7919 % 100003 as double) / 7 end as x",
        "cast(id % 1000 as int) as n",
        "cast(id % 2 as int) as t",
    )


def make_dataset(spark, rows):
    train, valid, test = generated(spark, rows).randomSplit([0.6, 0.2, 0.2], seed=5)
    ds = plain_dataset(training_data=train, validation_data=valid, testing_data=test, feature_names=["x", "n"],
                       continuous_features=["x", "n"], target_name="t")
    ds._all_data.count()  # materialise the persisted union once, outside the timings
    return ds


def present(F, column):
    return F.when(~F.isnan(column), F.col(column))


def one(frame, agg):
    return frame.select(agg).first()[0]


def same(a, b):
    if isinstance(a, list):
        return isinstance(b, list) and len(a) == len(b) and all(map(same, a, b))
    if isinstance(a, float) and isinstance(b, float):
        return (math.isnan(a) and math.isnan(b)) or math.isclose(a, b, rel_tol=1e-12)
    return a == b


def main():
    from pyspark.sql import functions as F

    parser = argparse.ArgumentParser()
    parser.add_argument("--rows", type=int, default=1_000_000)
    args = parser.parse_args()

    spark = session()
    ds = make_dataset(spark, args.rows)
    data = ds._all_data.select("x")
    whole = ds._all_data.select("n")
    qs = [0.1, 0.5, 0.9]
    ok = report_ratios(spark, [
        Compared("feature_max double", lambda: ds.feature_max("x"),
                 [("when(~isnan) max", lambda: one(data, F.max(present(F, "x"))))], same=same),
        Compared("mean double", lambda: ds.mean("x"),
                 [("when(~isnan) avg", lambda: one(data, F.avg(present(F, "x"))))], same=same),
        Compared("median double", lambda: ds.median("x"),
                 [("when(~isnan) percentile",
                   lambda: one(data, F.percentile_approx(present(F, "x"), [0.5], 10000))[0])], same=same),
        Compared("quantiles double", lambda: ds.quantiles("x", qs),
                 [("when(~isnan) percentile",
                   lambda: one(data, F.percentile_approx(present(F, "x"), qs, 1000000)))], same=same),
        Compared("feature_combined_std double", lambda: ds.feature_combined_std(ds, "x"),
                 [("when(~isnan) stddev", lambda: one(data.union(data), F.stddev(present(F, "x"))))], same=same),
        Compared("feature_max int", lambda: ds.feature_max("n"),
                 [("max", lambda: one(whole, F.max("n")))], same=same),
    ], f"segment statistics on {args.rows:,} rows")
    spark.stop()
    sys.exit(0 if ok else 1)


if __name__ == "__main__":
    main()
