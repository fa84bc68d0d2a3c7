"""Time and Spark jobs of the dataset builders against plain-PySpark baselines doing the least work
for the same result.

    python bench/bench_builders.py --rows 1000000 --cols 8
"""

import argparse
import os
import sys

sys.path.insert(0, os.path.dirname(__file__))

from harness import Case, report, session  # noqa: E402

SPLITS = (0.8, 0.2, 0.0)
SEED = 2


def generated(spark, rows, cols):
    exprs = ["id"]
    for k in range(cols):
        # a mix of low-cardinality integer columns (categorical) and doubles (continuous)
        exprs.append(f"cast(id % {3 + k} as int) as low{k}" if k % 2 == 0 else f"rand({k}) * 100 as x{k}")
    exprs.append("cast(id % 2 as int) as label")
    return spark.range(rows).selectExpr(*exprs).cache()


def hex64(value):
    return format(value & (2 ** 64 - 1), "016x")


def baseline_dataset(df):
    """The least work for the dataset's content: one aggregate for the feature kinds (the target's
    kind comes from the same counts), the random split, one aggregate for the split checksums that
    also tells whether any split holds a row."""
    from pyspark.sql import functions as F

    integral = [f.name for f in df.schema.fields if f.dataType.typeName() in ("integer", "long")]
    counts = df.agg(F.count(F.lit(1)),
                    *[F.count_distinct(c) + F.max(F.col(c).isNull().cast("int")) for c in integral]).first()
    n, distinct = counts[0], dict(zip(integral, counts[1:]))
    categorical = sorted(c for c in integral if distinct[c] / n < 0.001)
    parts = df.randomSplit(list(SPLITS), SEED)
    tagged = None
    for i, part in enumerate(parts):
        hashed = part.select(F.xxhash64(*part.columns).alias("h"), F.lit(i).alias("s"))
        tagged = hashed if tagged is None else tagged.union(hashed)
    h = F.col("h").cast("decimal(38,0)")
    row = tagged.agg(*[F.sum(F.when(F.col("s") == i, h)) for i in range(3)],
                     *[F.count(F.when(F.col("s") == i, 1)) for i in range(3)]).collect()[0]
    if not any(row[3:]):
        raise ValueError("no data")
    sums = [0 if s is None else (int(s) + 2 ** 63) % 2 ** 64 - 2 ** 63 for s in row[:3]]
    features = [c for c in df.columns if c != "label"]
    return {
        "categorical": [c for c in categorical if c != "label"],
        "continuous": sorted(c for c in features if c not in categorical),
        "target_categorical": "label" in categorical,
        "checksum": dict(zip(["training_data", "validation_data", "testing_data"], map(hex64, sums))),
    }


def summary(ds):
    return {
        "categorical": sorted(ds._categorical_features),
        "continuous": sorted(ds._continuous_features),
        "target_categorical": ds.target_categorical,
        "checksum": dict(ds.checksum),
    }


def build_decision(builder_cls, df, splits):
    """build up to the dataset constructor: the random split and the test for data."""
    from vesk.spark.datasets.builders import simple_dataset_builder

    real = simple_dataset_builder.SimpleSparkDataset
    simple_dataset_builder.SimpleSparkDataset = lambda **kw: [kw["training_data"], kw["validation_data"],
                                                              kw["testing_data"]]
    try:
        builder_cls().add_feature_data(df).add_train_test_valid_splits(splits, SEED).build()
        return "has data"
    finally:
        simple_dataset_builder.SimpleSparkDataset = real


def baseline_decision(df, splits):
    """The same decision by counting every row of each split examined."""
    for part in df.randomSplit(list(splits), SEED):
        if part.count() > 0:
            return "has data"
    return "no data"


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--rows", type=int, default=1_000_000)
    parser.add_argument("--cols", type=int, default=8)
    args = parser.parse_args()

    spark = session()
    from vesk.spark.datasets.builders import SimpleSparkDatasetBuilder

    df = generated(spark, args.rows, args.cols)
    df.count()
    ok = report(spark, [
        Case("build: test for data (0.8/0.2/0)", lambda: build_decision(SimpleSparkDatasetBuilder, df, SPLITS),
             lambda: baseline_decision(df, SPLITS)),
        Case("build: test for data (0/0/1)", lambda: build_decision(SimpleSparkDatasetBuilder, df, (0.0, 0.0, 1.0)),
             lambda: baseline_decision(df, (0.0, 0.0, 1.0))),
        Case("SimpleSparkDatasetBuilder.dataset",
             lambda: summary(SimpleSparkDatasetBuilder.dataset(df, label="label", register_creation=False)),
             lambda: baseline_dataset(df)),
    ], f"builders on {args.rows:,} rows x {len(df.columns)} columns")
    spark.stop()
    sys.exit(0 if ok else 1)


if __name__ == "__main__":
    main()
