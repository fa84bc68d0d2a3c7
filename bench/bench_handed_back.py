"""Time and Spark jobs of the dataset's members that hand values back, on columns read from
parquet, each next to the plain-PySpark way of the same answer on the same persisted union:

    to_dataframe()               toPandas() of the union
    get_feature_categories(c)    select(c).distinct().orderBy(c).collect()
    feature_max(c)               select(max(c)).first()
    all_identical(c)             select(c).dropDuplicates().limit(2).collect()
    generate_data_profile()      one agg of count, min, max and count_distinct per column

on three kinds of column, one dataset of one split each (the column, categorical, and an integer
target): a flat int, a flat text and a struct<a:int,b:string>, of few distinct values among many
rows (the common case).

    python bench/bench_handed_back.py --rows 1000000 10000000
    python bench/bench_handed_back.py --rows 10000000 --only to_dataframe,all_identical --repeat 5
    python bench/bench_handed_back.py --rows 10000000 --pandas-rows 1000000    (to_dataframe up to 1M rows)

At 10,000,000 rows to_dataframe of the struct takes several seconds a call, and fits the driver's
4 GB. One line per case: ours, plain, ours / plain, the jobs of each, and whether both answered
alike.
"""

import argparse
import os
import sys
import tempfile

sys.path.insert(0, os.path.dirname(__file__))

from harness import load, measure, plain_dataset, session  # noqa: E402

# column name, SQL of the k-th distinct value (k = 0 .. distinct - 1, visited in a scrambled order)
KINDS = {
    "ints": "CAST({k} AS INT)",
    # ordered as texts, not as the numbers they spell
    "texts": "concat('t', lpad(CAST({k} * 37 % {distinct} AS STRING), 19, '0'))",
    # field b orders otherwise than field a: the struct's order is a's
    "pairs": "named_struct('a', CAST({k} AS INT), 'b', concat('b', CAST({k} * 37 % {distinct} AS STRING)))",
}
MEMBERS = ("to_dataframe", "get_feature_categories", "feature_max", "all_identical", "generate_data_profile")


def values(spark, rows: int, distinct: int):
    """`rows` values of each kind, `distinct` of them distinct, and a target `t`, written once to
    parquet under the temporary folder and read back."""
    path = os.path.join(tempfile.gettempdir(), f"vesk-bench-handed-back-{rows}-{distinct}.parquet")
    if not os.path.exists(os.path.join(path, "_SUCCESS")):
        k = f"(pmod(id * 7919, {distinct}))"
        exprs = [sql.format(k=k, distinct=distinct) + f" AS {name}" for name, sql in KINDS.items()]
        spark.range(rows).selectExpr(*exprs, "CAST(id % 2 AS INT) AS t").write.mode("overwrite").parquet(path)
    return spark.read.parquet(path)


def dataset(frame, name):
    ds = plain_dataset(training_data=frame.select(name, "t"), feature_names=[name], categorical_features=[name],
                       target_name="t")
    ds.number_of_samples  # persists the union and counts it once, outside the timings
    return ds


def cases(ds, name):
    """(member, ours, plain, same) of one dataset of one column `name`."""
    from pyspark.sql import functions as F

    union = ds._all_data
    columns = [c for c in union.columns]

    def plain_profile():
        aggs = []
        for c in columns:
            aggs += [F.count(c), F.min(c), F.max(c), F.count_distinct(c)]
        row = union.agg(*aggs).first()
        return {c: (row[4 * i], row[4 * i + 1], row[4 * i + 2], row[4 * i + 3]) for i, c in enumerate(columns)}

    def same_profile(ours, plain):
        rows = ds.number_of_samples
        return all(p.distinct_values == plain[p.feature][3] and p.missing_values == rows - plain[p.feature][0]
                   for p in ours.feature_profiles) and len(ours.feature_profiles) == len(plain)

    def same_frame(ours, plain):
        return list(ours.columns) == list(plain.columns) and ours.equals(plain)

    return {
        "to_dataframe": (ds.to_dataframe, union.toPandas, same_frame),
        "get_feature_categories": (
            lambda: ds.get_feature_categories(name),
            lambda: tuple(r[0] for r in union.select(name).distinct().orderBy(name).collect()),
            lambda o, p: o == p),
        "feature_max": (lambda: ds.feature_max(name), lambda: union.select(F.max(name)).first(),
                        lambda o, p: o == p[0]),
        "all_identical": (lambda: ds.all_identical(name),
                          lambda: union.select(name).dropDuplicates().limit(2).collect(),
                          lambda o, p: o == (len(p) == 1)),
        "generate_data_profile": (ds.generate_data_profile, plain_profile, same_profile),
    }


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--rows", type=int, nargs="+", default=[1_000_000])
    parser.add_argument("--distinct", type=int, default=100, help="distinct values in each column")
    parser.add_argument("--repeat", type=int, default=3, help="runs of each, taken in turn, the best kept")
    parser.add_argument("--pandas-rows", type=int, default=0, help="most rows to_dataframe runs on (default: any)")
    parser.add_argument("--only", default=",".join(MEMBERS), help="members to time, comma-separated")
    args = parser.parse_args()
    members = [m for m in args.only.split(",") if m]
    unknown = set(members) - set(MEMBERS)
    if unknown:
        parser.error(f"unknown members: {', '.join(sorted(unknown))}")

    spark = session()
    # the JVM compiles its hot paths on a first call: both ways once on a small dataset beforehand
    small = values(spark, 100_000, args.distinct)
    for name in KINDS:
        ds = dataset(small, name)
        for member, (ours, plain, _same) in cases(ds, name).items():
            if member in members:
                ours()
                plain()
        ds._all_data.unpersist()
    print(f"{'case':<44} {'ours s':>8} {'jobs':>5} {'plain s':>8} {'jobs':>5} {'ours/plain':>10}  same  [{load()}]",
          flush=True)
    ok = True
    for rows in args.rows:
        frame = values(spark, rows, args.distinct)
        for name in KINDS:
            ds = dataset(frame, name)
            for member, (ours, plain, same_of) in cases(ds, name).items():
                if member not in members or (member == "to_dataframe" and 0 < args.pandas_rows < rows):
                    continue
                best = [None, None]
                for _ in range(args.repeat):
                    for i, fn in enumerate((ours, plain)):
                        m = measure(spark, member, fn, repeat=1)
                        if best[i] is None or m.seconds < best[i].seconds:
                            best[i] = m
                o, p = best
                same = bool(same_of(o.result, p.result))
                ok &= same
                label = f"{rows:,} {name} {member}"
                print(f"{label:<44} {o.seconds:>8.3f} {o.jobs:>5} {p.seconds:>8.3f} {p.jobs:>5} "
                      f"{o.seconds / p.seconds:>10.2f}  {same}", flush=True)
                del best, o, p
            ds._all_data.unpersist()
    print(load())
    spark.stop()
    sys.exit(0 if ok else 1)


if __name__ == "__main__":
    main()
