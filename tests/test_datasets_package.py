"""The package vesk.spark.datasets: what it publishes and the order in which its body loads."""

import json
import subprocess
import sys
import textwrap

import vesk.spark
import vesk.spark.datasets as package
from vesk.spark.datasets import bias_spark_dataset, builders, simple_spark_dataset

NAMES = ["SimpleSparkDataset", "BiasSparkDataset", "SimpleSparkDatasetBuilder", "BiasSparkDatasetBuilder"]


def run_fresh(code):
    """Runs code in a fresh interpreter; returns its exit code, its last line of output as JSON, its stderr."""
    out = subprocess.run([sys.executable, "-c", textwrap.dedent(code)], capture_output=True, text=True, timeout=120)
    lines = out.stdout.strip().splitlines()
    return out.returncode, json.loads(lines[-1]) if lines else None, out.stderr


def test_all_and_star_import():
    assert package.__all__ == NAMES
    assert type(package.__all__) is list
    namespace = {}
    exec("from vesk.spark.datasets import *", namespace)
    assert sorted(k for k in namespace if k != "__builtins__") == sorted(NAMES)


def test_published_classes_are_those_of_their_modules():
    assert package.SimpleSparkDataset is simple_spark_dataset.SimpleSparkDataset
    assert package.BiasSparkDataset is bias_spark_dataset.BiasSparkDataset
    assert package.SimpleSparkDatasetBuilder is builders.SimpleSparkDatasetBuilder
    assert package.BiasSparkDatasetBuilder is builders.BiasSparkDatasetBuilder
    for name in NAMES:
        assert getattr(vesk.spark, name) is getattr(package, name)


def test_nothing_else_is_published():
    assert package.__doc__ is None
    for name in ["DatasetError", "SimpleSparkPredictionCache", "BiasSparkPredictionCache", "BaseSparkDatasetMixin"]:
        assert not hasattr(package, name), name


def test_importing_a_builder_module_first_loads_the_datasets_first():
    code, result, err = run_fresh("""
        import json, sys
        from vesk.spark.datasets.builders import bias_dataset_builder
        loaded = [m for m in sys.modules if m.startswith("vesk.spark.datasets")]
        import vesk.spark.datasets as package
        print(json.dumps({"order": loaded, "all": package.__all__}))
    """)
    assert code == 0, err
    order = result["order"]
    assert order.index("vesk.spark.datasets.simple_spark_dataset") < order.index(
        "vesk.spark.datasets.bias_spark_dataset") < order.index("vesk.spark.datasets.builders")
    assert result["all"] == NAMES


def test_a_failing_bias_module_fails_the_package_import():
    code, result, err = run_fresh("""
        import json, vesk.datasets
        del vesk.datasets.BiasDataset
        try:
            import vesk.spark
        except ImportError as e:
            print(json.dumps({"error": str(e)}))
    """)
    assert code == 0, err
    assert "BiasDataset" in result["error"]
