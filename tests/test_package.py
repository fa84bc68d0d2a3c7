"""The native package: its module tree, published names, registrations and import order."""

import json
import subprocess
import sys
import textwrap

import pytest
import pyspark.sql

import vesk
import vesk.calculation_handlers
import vesk.spark

SUBMODULES = {
    "vesk.spark.utils": False,
    "vesk.spark.model": False,
    "vesk.spark.calculation_handlers": False,
    "vesk.spark.metrics": False,
    "vesk.spark.datasets": True,
    "vesk.spark.datasets.base_spark_dataset": False,
    "vesk.spark.datasets.simple_spark_dataset": False,
    "vesk.spark.datasets.bias_spark_dataset": False,
    "vesk.spark.datasets.builders": True,
    "vesk.spark.datasets.builders.simple_dataset_builder": False,
    "vesk.spark.datasets.builders.bias_dataset_builder": False,
}

CALCULATIONS = [
    "predictions", "ks_2samp", "accuracy", "true_pos_rate", "true_neg_rate", "demographic_parity",
    "equal_odds_tpr", "equal_odds_tnr", "equal_opportunity", "individual_fairness", "metric_diff",
]


def run_fresh(code):
    """Runs code in a fresh interpreter and returns what it printed as JSON."""
    out = subprocess.run([sys.executable, "-c", textwrap.dedent(code)], capture_output=True, text=True, timeout=120)
    assert out.returncode == 0, out.stderr
    return json.loads(out.stdout.strip().splitlines()[-1])


@pytest.mark.parametrize("name,is_package", sorted(SUBMODULES.items()))
def test_each_submodule_is_a_real_module_bound_on_its_parent(name, is_package):
    module = sys.modules[name]
    parent_name, _, short = name.rpartition(".")
    assert module.__name__ == name
    assert module.__spec__.name == name
    assert getattr(sys.modules[parent_name], short) is module
    if is_package:
        assert module.__path__ == []
        assert module.__package__ == name
    else:
        assert not hasattr(module, "__path__")
        assert module.__package__ == parent_name


def test_package_is_a_package_without_docstring():
    assert vesk.spark.__path__ == []
    assert vesk.spark.__spec__.submodule_search_locations == []
    assert vesk.spark.__doc__ is None
    assert vesk.spark.__all__ == [
        "SimpleSparkDataset", "BiasSparkDataset", "SimpleSparkDatasetBuilder", "BiasSparkDatasetBuilder",
        "SparkPrecalculatedModel",
    ]


def test_published_names_are_the_objects_their_modules_hold():
    from vesk.spark import calculation_handlers, metrics, model, utils

    assert vesk.spark.SparkDataFrame is pyspark.sql.DataFrame
    assert vesk.spark.register_histogram_handler is vesk.register_histogram_handler
    assert vesk.spark.SparkPrecalculatedModel is model.SparkPrecalculatedModel
    assert vesk.spark.predictions_from_sklearn is utils.predictions_from_sklearn
    assert vesk.spark.spark_ks_2samp is calculation_handlers.spark_ks_2samp
    assert vesk.spark.spark_histogram_handler is calculation_handlers.spark_histogram_handler
    for name in ["spark_accuracy", "spark_demographic_parity", "spark_equal_odds_tnr", "spark_equal_odds_tpr",
                 "spark_equal_opportunity", "spark_metric_diff", "spark_true_neg_rate", "spark_true_pos_rate"]:
        assert getattr(vesk.spark, name) is getattr(metrics, name)
    assert not hasattr(vesk.spark, "spark_individual_fairness")
    for name in ["BiasSparkDataset", "BiasSparkDatasetBuilder", "SimpleSparkDataset", "SimpleSparkDatasetBuilder"]:
        assert getattr(vesk.spark, name) is getattr(vesk.spark.datasets, name)
    namespace = {}
    exec("from vesk.spark import *", namespace)
    assert sorted(n for n in namespace if n != "__builtins__") == sorted(vesk.spark.__all__)


def test_predictions_is_published_as_the_object_the_registration_returned():
    (entry,) = [r for r in vesk.calculation_handlers.registrations if r[0] == "predictions"]
    name, cls, function, wrapper = entry
    assert cls is pyspark.sql.DataFrame
    assert wrapper is vesk.spark.predictions_from_sklearn
    assert function is not wrapper and function.__name__ == "predictions_from_sklearn"


def test_histogram_handler_registered_once_with_the_plain_function():
    entries = [h for c, h in vesk.histogram_handlers if c is pyspark.sql.DataFrame]
    assert entries == [vesk.spark.spark_histogram_handler]


def test_import_does_not_start_spark():
    # workers import the package too: it must not need a JVM
    state = run_fresh("""
        import json, vesk.spark
        from pyspark import SparkContext
        print(json.dumps(SparkContext._active_spark_context is None))
    """)
    assert state is True


RECORD_ORDER = """
    import json, sys, vesk, vesk.calculation_handlers as ch
    events = []
    proxy, register = ch.proxy_calculation_for_type, vesk.register_histogram_handler
    def logged_proxy(name, cls):
        events.append(name)
        return proxy(name, cls)
    def logged_register(cls, handler):
        events.append("histogram:" + handler.__name__)
        return register(cls, handler)
    ch.proxy_calculation_for_type, vesk.register_histogram_handler = logged_proxy, logged_register
    import {target}
    print(json.dumps(events))
"""


@pytest.mark.parametrize("target", ["vesk.spark", "vesk.spark.utils", "vesk.spark.model", "vesk.spark.metrics",
                                    "vesk.spark.datasets.builders.bias_dataset_builder"])
def test_any_first_import_runs_the_package_body_in_its_order(target):
    events = run_fresh(RECORD_ORDER.format(target=target))
    assert events == CALCULATIONS + ["histogram:spark_histogram_handler"]


def test_failed_body_fails_the_import_and_leaves_no_half_made_modules():
    result = run_fresh("""
        import json, sys, vesk.calculation_handlers as ch
        proxy = ch.proxy_calculation_for_type
        def failing(name, cls):
            if name == "ks_2samp":
                raise RuntimeError("registry closed")
            return proxy(name, cls)
        ch.proxy_calculation_for_type = failing
        try:
            import vesk.spark.utils
            error = None
        except RuntimeError as e:
            error = str(e)
        print(json.dumps({"error": error,
                          "left": sorted(m for m in sys.modules if m.startswith("vesk.spark")),
                          "registered": [r[0] for r in ch.registrations]}))
    """)
    assert result["error"] == "registry closed"
    assert result["left"] == []
    # nothing done before the failure is undone
    assert result["registered"] == ["predictions"]


@pytest.mark.parametrize("module,names", [
    ("vesk.spark.utils", ["List", "Optional", "Tuple", "np", "pd", "proxy_calculation_for_type", "SparkDataFrame",
                          "col", "pandas_udf", "xxhash64", "spark_max", "spark_min", "spark_sum", "ByteType",
                          "DecimalType", "DoubleType", "FloatType", "IntegerType", "LongType", "ShortType",
                          "SparkPrecalculatedModel", "hash_df", "computeNumericHistogram",
                          "computeNumericHistogram2", "guess_cont_cat_col", "predictions_from_sklearn"]),
    ("vesk.spark.model", ["uuid", "Optional", "BaseModel", "SparkDataFrame", "SparkPrecalculatedModel"]),
])
def test_module_namespaces(module, names):
    ns = vars(sys.modules[module])
    missing = [n for n in names if n not in ns]
    assert missing == []
    assert ns["SparkDataFrame"] is pyspark.sql.DataFrame
