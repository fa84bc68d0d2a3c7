"""End-to-end run of vesk.spark on an embedded local Spark session.

Uses the wine recognition data that scikit-learn ships: hashes the data, profiles its columns,
trains a model, predicts through Spark's Python workers, and checks the predictions for drift
and quality.
"""

import os
import sys

os.environ.setdefault("PYSPARK_PYTHON", sys.executable)

from pyspark.sql import SparkSession
from sklearn.datasets import load_wine
from sklearn.ensemble import RandomForestClassifier

import vesk.spark
from vesk.spark.model import SparkPrecalculatedModel
from vesk.spark.utils import computeNumericHistogram, guess_cont_cat_col, hash_df


def main():
    spark = (
        SparkSession.builder.master("local[2]")
        .appName("vesk-spark-example")
        .config("spark.ui.enabled", "false")
        .config("spark.ui.showConsoleProgress", "false")
        .config("spark.driver.host", "127.0.0.1")
        .config("spark.driver.bindAddress", "127.0.0.1")
        .config("spark.sql.shuffle.partitions", "4")
        .getOrCreate()
    )
    spark.sparkContext.setLogLevel("ERROR")

    wine = load_wine(as_frame=True).frame.rename(columns=lambda c: c.replace("/", "_"))
    wine["target"] = wine["target"].astype("int64")
    df = spark.createDataFrame(wine)
    features = [c for c in df.columns if c != "target"]
    print(f"wine data: {df.count()} rows, {len(df.columns)} columns")

    print(f"checksum of the frame: {hash_df(df) & 0xFFFFFFFFFFFFFFFF:016x}")
    shuffled = df.orderBy("alcohol").repartition(3)
    print(f"same checksum after shuffling: {hash_df(shuffled) == hash_df(df)}")

    categorical, continuous = guess_cont_cat_col(df)
    print(f"categorical columns: {categorical}")
    print(f"continuous columns: {len(continuous)} ({', '.join(continuous[:4])}, ...)")

    edges, counts = computeNumericHistogram(df, "alcohol", 6)
    print("alcohol histogram:")
    for lo, hi, n in zip(edges, edges[1:], counts):
        print(f"  {lo:6.2f} .. {hi:6.2f}  {'#' * n} {n}")

    train, test = df.randomSplit([0.7, 0.3], seed=3)
    train_pd = train.toPandas()
    model = RandomForestClassifier(n_estimators=50, random_state=0).fit(train_pd[features], train_pd["target"])
    scored, label = vesk.spark.predictions_from_sklearn(model, test, feature_cols=features, target_label="target")
    right = scored.filter(f"`{label}` = target").count()
    total = scored.count()
    print(f"predictions from the pandas UDF: {right} of {total} test rows right")

    stored = SparkPrecalculatedModel(scored.select(*features, label), label)
    again, _ = vesk.spark.predictions_from_sklearn(stored, test.select(*features, "target"))
    print(f"precalculated model returns the same predictions: "
          f"{again.select(label).exceptAll(scored.select(label)).count() == 0}")

    spark.stop()


if __name__ == "__main__":
    main()
