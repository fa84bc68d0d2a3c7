"""Frames of other kinds than the plain classic one: a frame that builds a new schema object on
every read, and Spark Connect frames, which are refused by name."""

import json
import os
import subprocess
import sys
import textwrap
import weakref

import pytest
from pyspark.sql.classic.dataframe import DataFrame as ClassicDataFrame
from pyspark.sql.types import StructType
from sklearn.linear_model import LinearRegression

from vesk.spark import predictions_from_sklearn, spark_histogram_handler, spark_ks_2samp
from vesk.spark.datasets import SimpleSparkDatasetBuilder
from vesk.spark.utils import computeNumericHistogram, computeNumericHistogram2, hash_df


class FreshSchema(ClassicDataFrame):
    """Reads its schema anew each time, as a Spark Connect frame does: nothing but the caller
    holds the returned object, so it is freed as soon as the caller drops it."""

    @property
    def schema(self):
        return StructType.fromJson(ClassicDataFrame.schema.func(self).jsonValue())


@pytest.fixture(scope="module")
def plain(spark):
    return spark.createDataFrame([(i, i * 0.5, i % 3) for i in range(40)], "a int, b double, y int")


@pytest.fixture(scope="module")
def fresh(plain):
    frame = FreshSchema(plain._jdf, plain.sparkSession)
    schema = weakref.ref(frame.schema)
    assert schema() is None, "the fixture's schema must not outlive its read"
    return frame


def model_of(frame):
    rows = frame.toPandas()
    return LinearRegression().fit(rows[["a", "b"]], rows["y"])


def predictions(frame, model):
    out, name = predictions_from_sklearn(model, frame, exclude_labels=["y"])
    return sorted(r[0] for r in out.select(name).collect())


CALLS = {
    "hash_df": lambda f, g: hash_df(f),
    "computeNumericHistogram": lambda f, g: computeNumericHistogram(f, "b", 4),
    "computeNumericHistogram2": lambda f, g: computeNumericHistogram2(df=f, value_col="b", max_val=20.0, min_val=0.0,
                                                                      bins=4),
    "handler, numeric": lambda f, g: spark_histogram_handler(f.select("b"), g.select("b"), number_of_bins=4),
    "handler, categorical": lambda f, g: spark_histogram_handler(f, g, is_categorical=True),
    "ks_2samp": lambda f, g: spark_ks_2samp(f.select("b"), g.select("b")),
    "dataset's hash": lambda f, g: SimpleSparkDatasetBuilder.dataset(
        f, label="y", train_valid_test_splits=(1.0, 0.0, 0.0), register_creation=False).checksum,
}


@pytest.mark.parametrize("call", CALLS.values(), ids=CALLS.keys())
def test_a_schema_read_anew_answers_as_the_plain_frame(plain, fresh, call):
    assert call(fresh, fresh) == call(plain, plain)


def test_predictions_on_a_schema_read_anew_choose_the_same_features(plain, fresh):
    model = model_of(plain)
    assert predictions(fresh, model) == pytest.approx(predictions(plain, model))
    assert predictions(fresh, model) == pytest.approx(sorted(model.predict(plain.toPandas()[["a", "b"]])))


# ---- Spark Connect -------------------------------------------------------------------------

# (function as named in the message, refused argument, call), each call made with the Connect
# frame `df` in a process of its own: a Connect session cannot share this process's classic one.
CONNECT_CALLS = [
    ("hash_df", "df", "utils.hash_df(df)"),
    ("computeNumericHistogram", "df", "utils.computeNumericHistogram(df, 'a', 2)"),
    ("computeNumericHistogram2", "df",
     "utils.computeNumericHistogram2(df=df, value_col='a', max_val=1.0, min_val=0.0, bins=2)"),
    ("guess_cont_cat_col", "data", "utils.guess_cont_cat_col(df)"),
    ("predictions_from_sklearn", "df", "spark.predictions_from_sklearn(object(), df)"),
    ("SparkPrecalculatedModel.__init__", "features", "spark.SparkPrecalculatedModel(df, 'p')"),
    ("spark_histogram_handler", "expected_dist", "spark.spark_histogram_handler(df, df, is_categorical=True)"),
    ("spark_ks_2samp", "df1", "spark.spark_ks_2samp(df, df)"),
    ("get_cdf", "df", "handlers.get_cdf(df, 'a')"),
    ("spark_accuracy", "data", "metrics.spark_accuracy('p', 'y', df)"),
    ("spark_true_pos_rate", "data", "metrics.spark_true_pos_rate('p', 'y', 1, df)"),
    ("spark_true_neg_rate", "data", "metrics.spark_true_neg_rate('p', 'y', 0, df)"),
    ("spark_demographic_parity", "data", "metrics.spark_demographic_parity('p', 1, df)"),
    ("spark_equal_odds_tpr", "data", "metrics.spark_equal_odds_tpr('p', 'y', 1, df)"),
    ("spark_equal_odds_tnr", "data", "metrics.spark_equal_odds_tnr('p', 'y', 0, df)"),
    ("spark_equal_opportunity", "data", "metrics.spark_equal_opportunity('p', 'y', 1, df)"),
    ("spark_individual_fairness", "data", "metrics.spark_individual_fairness(df, 'p')"),
    ("spark_metric_diff", "data",
     "metrics.spark_metric_diff(metrics.spark_accuracy, 'p', 'y', 'a', df, '1', '0', '1', '0')"),
    ("SimpleSparkDatasetBuilder.from_spark_dataframe", "spark_df",
     "spark.SimpleSparkDatasetBuilder.from_spark_dataframe(df, target_feature='y')"),
    ("SimpleSparkDatasetBuilder.from_split_spark_dataframes", "training",
     "spark.SimpleSparkDatasetBuilder.from_split_spark_dataframes(training=df, target_feature='y')"),
    ("SimpleSparkDatasetBuilder.dataset", "features",
     "spark.SimpleSparkDatasetBuilder.dataset(df, label='y', register_creation=False)"),
    ("SimpleSparkDatasetBuilder.datasets", "training_features",
     "spark.SimpleSparkDatasetBuilder.datasets(training_features=df, label='y', register_creation=False)"),
    ("BiasSparkDatasetBuilder.from_spark_dataframe", "spark_df",
     "spark.BiasSparkDatasetBuilder.from_spark_dataframe(df, target_feature='y', protected_feature='a')"),
    ("BiasSparkDatasetBuilder.dataset", "features",
     "spark.BiasSparkDatasetBuilder.dataset(df, label='y', register_creation=False)"),
    ("SimpleSparkDataset.__init__", "training_data", "spark.SimpleSparkDataset(training_data=df, target_name='y')"),
    ("BiasSparkDataset.__init__", "validation_data",
     "spark.BiasSparkDataset(validation_data=df, target_name='y', protected_name='a')"),
]

CONNECT_SCRIPT = """
import json, sys
from pyspark.sql import SparkSession

session = SparkSession.builder.remote("local[2]").getOrCreate()
df = session.createDataFrame([(1, 0, 1.0)], "a int, y int, p double")
import vesk.spark as spark
from vesk.spark import calculation_handlers as handlers, metrics, utils

outcomes = []
for call in json.loads(sys.argv[1]):
    try:
        eval(call)
        outcomes.append(["returned", ""])
    except Exception as error:
        outcomes.append([type(error).__name__, str(error)])
print("OUTCOMES " + json.dumps(outcomes))
"""


@pytest.fixture(scope="module")
def connect_outcomes():
    calls = [call for _, _, call in CONNECT_CALLS]
    # SPARK_TESTING: the local Connect server takes a free port, which its client asks it for,
    # rather than the fixed 15002 that another run on the machine may hold
    env = dict(os.environ, PYSPARK_PYTHON=sys.executable, SPARK_TESTING="1")
    run = subprocess.run([sys.executable, "-c", textwrap.dedent(CONNECT_SCRIPT), json.dumps(calls)],
                         capture_output=True, text=True, timeout=600, env=env)
    # no crash: the interpreter came back, and every call came back with an outcome
    assert run.returncode == 0, run.stderr[-3000:]
    line = next(line for line in run.stdout.splitlines() if line.startswith("OUTCOMES "))
    return dict(zip(calls, json.loads(line[len("OUTCOMES "):])))


@pytest.mark.parametrize("function, argument, call", CONNECT_CALLS, ids=[c[2].split("(")[0] for c in CONNECT_CALLS])
def test_a_spark_connect_frame_is_refused_by_name(connect_outcomes, function, argument, call):
    kind, message = connect_outcomes[call]
    assert kind == "TypeError"
    assert message == (f"{function}: {argument} is a Spark Connect DataFrame; Spark Connect sessions are not "
                       "supported, use a classic SparkSession")
