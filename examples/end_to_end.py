"""End-to-end run of vesk.spark on an embedded local Spark session.

Uses the diabetes data that scikit-learn ships (442 patients, no download): builds a bias dataset
in one call with sex as the protected column, profiles it, runs the data-quality checks, compares
the training and testing distributions, predicts with a scikit-learn model through Spark's Python
workers, and computes the rates and fairness metrics of the predictions.
"""

import os
import sys

os.environ.setdefault("PYSPARK_PYTHON", sys.executable)

from pyspark.sql import SparkSession
from sklearn.datasets import load_diabetes
from sklearn.ensemble import RandomForestClassifier

from vesk import get_histogram_handler
from vesk.calculation_handlers import get_calculation
from vesk.datasets import DatasetSegment
from vesk.db.events import Events, received
from vesk.spark import BiasSparkDatasetBuilder, predictions_from_sklearn
from vesk.spark.utils import hash_df


def named(name, calculation):
    """A metric as vesk hands it to metric_diff: named, returning its value under its name."""

    def metric(data, pred, label, positive_outcome_label, negative_outcome_label):
        value = get_calculation(calculation, data)(pred=pred, label=label, data=data,
                                                   positive_outcome_label=positive_outcome_label,
                                                   negative_outcome_label=negative_outcome_label)
        return {name: value}

    metric.__name__ = name
    return metric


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

    # One row per patient: an id, ten baseline measurements, and whether the disease progressed
    # more than the median after one year (the label to predict).
    data = load_diabetes(as_frame=True, scaled=False).frame
    progression = data.pop("target")
    data.insert(0, "patient_id", range(1, len(data) + 1))
    data["sex"] = data["sex"].astype("int64")
    data["progressed"] = (progression > progression.median()).astype("int64")
    df = spark.createDataFrame(data)
    print(f"diabetes data: {df.count()} patients, {len(df.columns)} columns, checksum {hash_df(df) & (2**64 - 1):016x}")

    # 1. A bias dataset in one call; the builder splits the rows at random and reports the dataset.
    params = BiasSparkDatasetBuilder.bias_params(protected="sex", privileged=[2], unprivileged=[1],
                                                 positive_outcome_label=1, negative_outcome_label=0)
    ds = BiasSparkDatasetBuilder.dataset(df, label="progressed", cat_col=["sex", "progressed"],
                                         id_col=["patient_id"], bias_params=params,
                                         train_valid_test_splits=(0.6, 0.2, 0.2), random_seed=7, name="diabetes")
    sizes = [ds.filter_count("", s) for s in (DatasetSegment.TRAINING, DatasetSegment.VALIDATION,
                                                DatasetSegment.TESTING)]
    print(f"dataset {ds.name!r}: {sizes[0]} training, {sizes[1]} validation, {sizes[2]} testing rows; "
          f"reported to vesk: {[e for e, d in received if d is ds] == [Events.DATASET_CREATED]}")
    print(f"  model features: {', '.join(ds.feature_names)}; protected column {ds.protected_name!r}; "
          f"target {ds.target_name!r} ({'categorical' if ds.target_categorical else 'continuous'})")
    print(f"  checksums: {ds.checksum}")

    # 2. Profile.
    profile = ds.generate_data_profile()
    print("data profile:")
    for f in profile.feature_profiles:
        # a continuous column is described by its range, any other by its distinct values
        figures = (f"{f.minimum:g} .. {f.maximum:g}" if f.type.value == "continuous"
                   else f"{f.distinct_values} distinct values")
        print(f"  {f.feature:<11} {f.type.value:<12} {figures:<20} missing {f.missing_values}")

    # 3. Data quality: total cholesterol (s1) is at least LDL (s2); no duplicate patients; every
    #    row has an id.
    ordering = list(ds.check_column_ordering_violations("s1", "s2"))
    duplicates = list(ds.check_duplicate_row_violations())
    missing = list(ds.check_missing_ids("patient_id"))
    print(f"data quality: {len(ordering)} rows with s2 > s1, {len(duplicates)} duplicate rows, "
          f"{len(missing)} rows without an id")

    # 4. Training against testing: histogram fractions and two-sample Kolmogorov-Smirnov.
    train_bmi = ds.get_segment_data("bmi", DatasetSegment.TRAINING)
    test_bmi = ds.get_segment_data("bmi", DatasetSegment.TESTING)
    expected, actual = get_histogram_handler(train_bmi)(train_bmi, test_bmi, number_of_bins=5)
    print("bmi fractions, training vs testing:")
    for e, a in zip(expected, actual):
        print(f"  {e:5.2f}  {a:5.2f}")
    for column in ("bmi", "bp", "s5"):
        statistic, p_value = get_calculation("ks_2samp", train_bmi)(
            ds.get_segment_data(column, DatasetSegment.TRAINING), ds.get_segment_data(column, DatasetSegment.TESTING))
        print(f"  {column:<4} KS statistic {statistic:.3f}, p-value {p_value:.3f}")

    # 5. A scikit-learn model trained on the training split's model features, applied to the
    #    validation split through the pandas UDF in Spark's Python workers.
    features = list(ds.feature_names)
    model = RandomForestClassifier(n_estimators=100, random_state=0).fit(
        ds.features_training.toPandas()[features], ds.target_training.toPandas()[ds.target_name])
    frame, _, label, protected = ds.get_metric_calculation_params()
    scored, pred = predictions_from_sklearn(model, frame, feature_cols=features, target_label=label)

    # 6. Rates and fairness on the validation split.
    kw = dict(pred=pred, label=label, data=scored, positive_outcome_label=1, negative_outcome_label=0)
    print(f"validation metrics ({scored.count()} rows):")
    for name in ("accuracy", "true_pos_rate", "true_neg_rate", "demographic_parity", "equal_odds_tpr",
                 "equal_odds_tnr", "equal_opportunity"):
        print(f"  {name:<19} {get_calculation(name, scored)(**kw)}")
    print(f"differences between sex {params.privileged} and {params.unprivileged} ({protected[0]}):")
    for name in ("accuracy", "true_pos_rate", "demographic_parity"):
        gap = get_calculation("metric_diff", scored)(
            metric=named(name, name), protected=protected[0], privileged=params.privileged,
            unprivileged=params.unprivileged, **kw)
        print(f"  {name:<19} {gap:+.3f}")

    spark.stop()


if __name__ == "__main__":
    main()
