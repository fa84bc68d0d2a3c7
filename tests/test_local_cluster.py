"""predictions_from_sklearn on a cluster of separate executor processes, where the per-batch
function and the model reach the workers only by pickling."""

import json
import os
import subprocess
import sys

SCRIPT = r"""
import json

import numpy as np
from pyspark.sql import SparkSession
from sklearn.datasets import load_iris
from sklearn.linear_model import LogisticRegression

from vesk.spark import predictions_from_sklearn

spark = (
    SparkSession.builder.master("local-cluster[2,1,1024]")
    .config("spark.ui.enabled", "false")
    .config("spark.ui.showConsoleProgress", "false")
    .config("spark.driver.host", "127.0.0.1")
    .config("spark.driver.bindAddress", "127.0.0.1")
    .config("spark.sql.shuffle.partitions", "4")
    .getOrCreate()
)
spark.sparkContext.setLogLevel("ERROR")
data = load_iris(as_frame=True).frame
features = ["sepal length (cm)", "sepal width (cm)", "petal length (cm)", "petal width (cm)"]
data.insert(0, "row_id", np.arange(len(data)))
model = LogisticRegression(max_iter=500).fit(data[features], data["target"])
df = spark.createDataFrame(data).repartition(4)
out, name = predictions_from_sklearn(model, df, target_label="target", exclude_labels=["row_id"])
got = dict(out.select("row_id", name).collect())
print(json.dumps({
    "master": spark.sparkContext.master,
    "predicted": [got[i] for i in range(len(data))],
    "expected": model.predict(data[features]).tolist(),
}))
spark.stop()
"""


def test_predictions_on_separate_executor_processes(tmp_path):
    env = dict(os.environ, PYSPARK_PYTHON=sys.executable, PYSPARK_DRIVER_PYTHON=sys.executable)
    script = tmp_path / "cluster_predictions.py"
    script.write_text(SCRIPT)
    done = subprocess.run([sys.executable, str(script)], cwd=tmp_path, env=env, capture_output=True, text=True,
                          timeout=600)
    assert done.returncode == 0, done.stderr[-4000:]
    result = json.loads(done.stdout.strip().splitlines()[-1])
    assert result["master"] == "local-cluster[2,1,1024]"
    assert result["predicted"] == result["expected"]
    assert len(set(result["expected"])) == 3
