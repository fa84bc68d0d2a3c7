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


def accuracy_metric(label):
    """A metric as vesk hands it to metric_diff: named, returning its value under its name."""
    from vesk.calculation_handlers import get_calculation

    def accuracy(data, pred, label, **kwargs):
        return {"accuracy": get_calculation("accuracy", data)(pred=pred, label=label, data=data)}

    return accuracy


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

    # what vesk does for Spark data: look up the implementations registered at import
    from vesk import get_histogram_handler
    from vesk.calculation_handlers import get_calculation

    statistic, p_value = get_calculation("ks_2samp", train)(train.select("alcohol"), test.select("alcohol"))
    print(f"alcohol, training vs testing: KS statistic {statistic:.3f}, p-value {p_value:.3f}")
    expected, actual = get_histogram_handler(train)(train.select("color_intensity"), test.select("color_intensity"),
                                                   number_of_bins=5)
    print("color_intensity fractions, training vs testing:")
    for e, a in zip(expected, actual):
        print(f"  {e:5.2f}  {a:5.2f}")
    accuracy = get_calculation("accuracy", scored)(pred=label, label="target", data=scored)
    print(f"accuracy on the testing rows: {accuracy}")
    for cls in (0, 1, 2):
        rate = get_calculation("true_pos_rate", scored)(pred=label, label="target", positive_outcome_label=cls,
                                                       data=scored)
        print(f"  true positive rate of class {cls}: {rate}")
    strong = scored.withColumn("strong", (scored["alcohol"] > 13).cast("int"))
    gap = get_calculation("metric_diff", strong)(
        metric=accuracy_metric(label), pred=label, label="target", protected="strong", data=strong,
        privileged=[1], unprivileged=[0], positive_outcome_label=1, negative_outcome_label=0)
    print(f"accuracy gap, strong minus light wines: {gap:+.2f}")

    stored = SparkPrecalculatedModel(scored.select(*features, label), label)
    again, _ = vesk.spark.predictions_from_sklearn(stored, test.select(*features, "target"))
    print(f"precalculated model returns the same predictions: "
          f"{again.select(label).exceptAll(scored.select(label)).count() == 0}")

    spark.stop()


if __name__ == "__main__":
    main()
