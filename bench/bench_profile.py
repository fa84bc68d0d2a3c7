"""Time and Spark jobs of the data profile on a wide dataset, next to the per-column way (three
or four Spark actions per column) and Spark's own `summary()` of the same columns.

    python bench/bench_profile.py --rows 1000000 --cols 10 50 200 [--plan-widths 8 16 32]

`--plan-widths` runs ours once per number of columns per Spark plan (the library's private
`vesk.spark.utils._columns_per_plan`), each against the same baselines of the same run.
"""

import argparse
import math
import os
import sys

sys.path.insert(0, os.path.dirname(__file__))

from harness import load, measure, plain_dataset, session  # noqa: E402


KINDS = ["continuous_features", "categorical_features", "categorical_features", "id_features", "date_features",
         "continuous_features"]


def generated_frame(spark, rows, cols):
    """`cols` mixed columns: continuous doubles (one with nulls and NaN), low-cardinality integers and
    texts, unique ids and timestamps, an integer target `t` and the row number `id`; with the column
    names of each kind."""
    exprs = []
    kinds = {k: [] for k in set(KINDS)}
    for i in range(cols):
        kind = KINDS[i % len(KINDS)]
        exprs.append([
            f"CASE WHEN id % 97 = 0 THEN NULL WHEN id % 89 = 0 THEN double('NaN') ELSE rand({i}) * 100 END AS c{i}",
            f"int(id % {5 + i}) AS c{i}",
            f"concat('v', string(id % {7 + i})) AS c{i}",
            f"id * {i + 1} AS c{i}",
            f"timestamp_seconds(1600000000 + id % 100000) AS c{i}",
            f"double(id % 1000) AS c{i}",
        ][i % len(KINDS)])
        kinds[kind].append(f"c{i}")
    return spark.range(rows).selectExpr("id", *exprs, "int(id % 2) AS t"), kinds


def generated(spark, rows, cols):
    """A dataset of generated_frame's columns but the row number; the union persisted and counted."""
    frame, kinds = generated_frame(spark, rows, cols)
    # a validation split with the frame's partitions: the union takes its partition count
    ds = plain_dataset(training_data=frame.where("id % 5 != 0").drop("id"),
                       validation_data=frame.where("id % 5 = 0").drop("id"),
                       feature_names=[f"c{i}" for i in range(cols)], **kinds)
    ds.number_of_samples  # persists the union and counts it once, outside the timings
    return ds


def rows_per_partition(frame):
    from pyspark.sql import functions as F

    counted = dict(frame.groupBy(F.spark_partition_id()).count().collect())
    return [counted.get(i, 0) for i in range(frame.rdd.getNumPartitions())]


def per_column(ds):
    """Each column on its own: distinct count, bounds, count and count after dropna, as separate
    Spark actions; NaN is missing, so the bounds skip it too."""
    from pyspark.sql import functions as F

    from vesk.dataprofile import DataProfile, FeatureDataProfile, FeatureType

    def one(name, frame, atype):
        n = ds.number_of_samples
        c = F.col(f"`{name}`")
        if frame.schema[0].dataType.typeName() in ("float", "double"):
            c = F.when(~F.isnan(c), c)
        lo = hi = math.nan
        distinct = n if atype == FeatureType.Continuous else frame.dropna().drop_duplicates().count()
        if atype in (FeatureType.Continuous, FeatureType.Date):
            lo, hi = frame.select(F.min(c), F.max(c)).first()
            if atype == FeatureType.Date and lo is not None:
                lo, hi = lo.timestamp(), hi.timestamp()
        missing = frame.count() - frame.dropna().count()
        return FeatureDataProfile(feature=name, condition=None, type=atype, minimum=lo, maximum=hi,
                                  distinct_values=distinct, missing_values=missing,
                                  missing_values_percentage=missing / n if n else math.nan)

    profile = DataProfile(name=ds.name, hash=ds.overall_checksum)
    for name in ds.all_feature_names:
        atype = (FeatureType.Categorical if ds.is_categorical_feature(name) else FeatureType.Continuous
                 if ds.is_continuous_feature(name) else FeatureType.ID if ds.is_id_feature(name) else FeatureType.Date)
        profile.add_feature_profile(one(name, ds.feature(name), atype))
    profile.add_feature_profile(one(ds.target_name, ds.target, FeatureType.Categorical))
    return profile


def summary(ds):
    """Spark's own summary of the same columns: count, mean, stddev, min, quartiles, max."""
    return ds._all_data.select(*[f"`{n}`" for n in ds.all_feature_names + (ds.target_name,)]).summary().collect()


def same_profile(a, b):
    def key(record):
        return tuple("nan" if isinstance(v, float) and math.isnan(v) else
                     round(v, 6) if isinstance(v, float) else v for v in vars(record).values())
    return [key(r) for r in a.feature_profiles] == [key(r) for r in b.feature_profiles]


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--rows", type=int, default=1_000_000)
    parser.add_argument("--cols", type=int, nargs="+", default=[10, 50, 200])
    parser.add_argument("--repeat", type=int, default=1)
    parser.add_argument("--plan-widths", type=int, nargs="+", default=None,
                        help="columns per Spark plan to compare (default: the library's own)")
    parser.add_argument("--skip-baselines", action="store_true", help="time ours only")
    args = parser.parse_args()

    spark = session()
    import vesk.spark.utils as utils

    widths = args.plan_widths or [utils._columns_per_plan]
    print(f"data profile on {args.rows:,} rows; best of {args.repeat}; ratios of wall time in one run")
    print(f"{'columns':>7} {'width':>5} {'ours s':>8} {'jobs':>5} {'per-col s':>10} {'jobs':>5} {'summary s':>10}"
          f" {'jobs':>5} {'ours/per-col':>13} {'ours/summary':>13}  same")
    # warm the JVM (code generation, JIT) on every path first, so that no path pays for it alone
    small = generated(spark, 1000, 12)
    small.generate_data_profile(), per_column(small), summary(small)
    small._all_data.unpersist()
    ok = True
    default = utils._columns_per_plan
    for cols in args.cols:
        built = measure(spark, "dataset and its first count", lambda: generated(spark, args.rows, cols), 1)
        ds = built.result
        ours = {}
        for width in widths:
            utils._columns_per_plan = width
            try:
                ours[width] = measure(spark, "generate_data_profile", ds.generate_data_profile, args.repeat)
            finally:
                utils._columns_per_plan = default
        if args.skip_baselines:
            base = summ = None
        else:
            base = measure(spark, "per column", lambda: per_column(ds), args.repeat)
            summ = measure(spark, "summary()", lambda: summary(ds), args.repeat)
        for width, m in ours.items():
            if base is None:
                print(f"{cols:>7} {width:>5} {m.seconds:>8.2f} {m.jobs:>5}", flush=True)
                continue
            same = same_profile(m.result, base.result)
            ok &= same
            print(f"{cols:>7} {width:>5} {m.seconds:>8.2f} {m.jobs:>5} {base.seconds:>10.2f} {base.jobs:>5}"
                  f" {summ.seconds:>10.2f} {summ.jobs:>5} {m.seconds / base.seconds:>13.2f}"
                  f" {m.seconds / summ.seconds:>13.2f}  {same}", flush=True)
        sizes = rows_per_partition(ds._all_data)
        print(f"{'':>7} persist+count {built.seconds:.2f} s, {built.jobs} jobs; rows per partition of the union:"
              f" max {max(sizes):,}, mean {sum(sizes) / len(sizes):,.0f}", flush=True)
        ds._all_data.unpersist()
    print(load())
    spark.stop()
    sys.exit(0 if ok else 1)


if __name__ == "__main__":
    main()
