"""BaseSparkDatasetMixin: the class and its members, memoisation, construction and validation.

The mixin is exercised through a minimal concrete dataset defined here, on the real session.
"""

import gc
import inspect
import threading
import uuid
import weakref

import pandas
import pytest
from pyspark.sql import DataFrame, SparkSession

import vesk.spark.datasets.base_spark_dataset as module
from vesk.datasets import DatasetSegment, SimpleDataset
from vesk.spark.datasets.base_spark_dataset import BaseSparkDatasetMixin


class Plain(BaseSparkDatasetMixin, SimpleDataset[DataFrame, DataFrame]):
    pass


SCHEMA = "a int, b string, c double, d long, t int"
ROWS = [(1, "x", 0.5, 10, 0), (2, "y", 1.5, 11, 1), (3, "x", 2.5, 12, 0)]
KINDS = dict(feature_names=["a", "b", "c", "d"], categorical_features=["b"], continuous_features=["a", "c"],
             id_features=["d"])


@pytest.fixture(scope="module")
def frame(spark):
    return spark.createDataFrame(ROWS, SCHEMA)


def make(frame, **kwargs):
    args = dict(training_data=frame, **KINDS)
    args.update(kwargs)
    return Plain(**args)


# ---- the module and the class ------------------------------------------------------------------

MODULE_NAMES = [
    "math", "uuid", "lru_cache", "Number", "Any", "Dict", "Iterable", "List", "Optional", "Sequence", "Tuple",
    "pd", "F", "DataProfile", "FeatureDataProfile", "FeatureType", "AbstractDataset", "DataBackend",
    "DatasetSegment", "ensure_mutual_exclusion", "SparkSession", "DataFrame", "col", "format_string", "lit",
    "spark_count", "spark_max", "spark_min", "spark_mean", "spark_std", "ByteType", "DecimalType", "DoubleType",
    "FloatType", "IntegerType", "LongType", "ShortType", "StringType", "StructType", "computeNumericHistogram",
    "BaseSparkDatasetMixin",
]


def test_module_binds_its_names_in_order():
    import functools
    import pyspark.sql.functions as F
    from vesk.spark import utils

    assert [k for k in vars(module) if not k.startswith("__")] == MODULE_NAMES
    assert module.__doc__ == "Define Abstract Dataset class"
    assert module.lru_cache is functools.lru_cache
    assert module.spark_std is F.stddev and module.spark_count is F.count and module.F is F
    assert module.computeNumericHistogram is utils.computeNumericHistogram


# (name, kind) in class order; "rw" is a property with a setter
MEMBERS = [("__init__", "method")] + [(n, "ro") for n in (
    "data_backend", "overall_checksum", "checksum", "history", "id", "name", "number_of_features",
    "number_of_id_features", "number_of_date_features")] + [(n, "memo-ro") for n in (
    "number_of_samples", "number_of_training_samples", "number_of_validation_samples",
    "number_of_testing_samples")] + [(n, "ro") for n in (
    "all_features", "features", "id_features", "date_features",
    "features_training", "id_features_training", "date_features_training", "target_training",
    "features_validation", "id_features_validation", "date_features_validation", "target_validation",
    "features_testing", "id_features_testing", "date_features_testing", "target_testing",
    "target", "prediction", "prediction_training", "prediction_validation", "prediction_testing",
    "prediction_name", "prediction_categorical", "has_predictions")] + [
    ("categorical_features", "rw"), ("continuous_features", "rw")] + [(n, "ro") for n in (
    "all_feature_names", "feature_names", "id_feature_names", "date_feature_names", "target_categorical",
    "target_name")] + [(n, "method") for n in (
    "feature", "feature_training", "feature_validation", "feature_testing", "is_target_categorical",
    "is_numerical", "is_categorical_feature", "is_continuous_feature", "is_target_continuous", "is_id_feature",
    "is_date_feature", "get_restricted_features", "to_dataframe", "get_feature_profile", "generate_data_profile",
    "histogram")] + [("get_segment_data", "memo"), ("filter_count", "memo")] + [(n, "method") for n in (
    "feature_min", "feature_max", "feature_combined_std", "get_feature_categories", "all_identical", "median",
    "mean", "quantiles", "check_column_ordering_violations", "check_duplicate_row_violations",
    "check_missing_ids", "get_metric_calculation_params")]


def kind_of(member):
    if isinstance(member, property):
        if member.fset is not None:
            return "rw"
        return "memo-ro" if hasattr(member.fget, "cache_info") else "ro"
    return "memo" if hasattr(member, "cache_info") else "method"


def test_class_defines_its_members_in_order_with_their_kinds():
    ns = vars(BaseSparkDatasetMixin)
    names = [k for k in ns if k not in ("__module__", "__doc__", "__dict__", "__weakref__")]
    assert names[0] == "spark_numeric_types"
    assert [(k, kind_of(ns[k])) for k in names[1:]] == MEMBERS
    assert len(MEMBERS) == 76
    assert BaseSparkDatasetMixin.__bases__ == (object,)
    assert BaseSparkDatasetMixin.__doc__ == "Spark Dataset Mixin"
    assert BaseSparkDatasetMixin.__module__ == "vesk.spark.datasets.base_spark_dataset"
    assert BaseSparkDatasetMixin.__qualname__ == "BaseSparkDatasetMixin"
    assert BaseSparkDatasetMixin.get_segment_data.__qualname__ == "BaseSparkDatasetMixin.get_segment_data"
    assert BaseSparkDatasetMixin.name.fget.__qualname__ == "BaseSparkDatasetMixin.name"
    setter = BaseSparkDatasetMixin.continuous_features.fset
    assert setter.__qualname__ == "BaseSparkDatasetMixin.continuous_features"


def test_spark_numeric_types_is_one_shared_list(frame):
    from pyspark.sql import types as T

    expected = [t().typeName() for t in (T.ByteType, T.ShortType, T.IntegerType, T.LongType, T.FloatType,
                                         T.DoubleType, T.DecimalType)]
    assert BaseSparkDatasetMixin.spark_numeric_types == expected
    assert make(frame).spark_numeric_types is Plain.spark_numeric_types is BaseSparkDatasetMixin.spark_numeric_types


def signature(member):
    if isinstance(member, property):
        member = member.fget
    return str(inspect.signature(member))


@pytest.mark.parametrize("member,text", [
    ("__init__", "(self, training_data: Optional[pyspark.sql.dataframe.DataFrame] = None, "
                 "validation_data: Optional[pyspark.sql.dataframe.DataFrame] = None, "
                 "testing_data: Optional[pyspark.sql.dataframe.DataFrame] = None, "
                 "feature_names: Optional[Sequence[str]] = None, categorical_features: Optional[Sequence[str]] = None, "
                 "continuous_features: Optional[Sequence[str]] = None, date_features: Optional[Sequence[str]] = None, "
                 "id_features: Optional[Sequence[str]] = None, "
                 "history: Optional[List[Tuple[str, str, dict]]] = None, target_name: Optional[str] = None, "
                 "prediction_name: Optional[str] = None, name: Optional[str] = None, "
                 "target_categorical: bool = True, predictions_categorical: bool = True)"),
    ("checksum", "(self) -> Dict[str, str]"),
    ("number_of_samples", "(self) -> int"),
    ("categorical_features", "(self) -> Tuple[str, ...]"),
    ("prediction_name", "(self) -> Optional[str]"),
    ("feature", "(self, name: str, mask: str = '') -> pyspark.sql.dataframe.DataFrame"),
    ("is_numerical", "(self, afeature: str) -> bool"),
    # pandas.DataFrame's module path differs by pandas version
    ("to_dataframe", f"(self) -> {inspect.formatannotation(pandas.DataFrame)}"),
    ("histogram", "(self, feature_name: str, bins: int = 15)"),
    ("get_segment_data", "(self, name: str, dataset_segment: vesk.datasets.DatasetSegment = "
                         "<DatasetSegment.ALL: 'all'>, mask: str = '') -> pyspark.sql.dataframe.DataFrame"),
    ("filter_count", "(self, condition: str, dataset_segment: vesk.datasets.DatasetSegment = "
                     "<DatasetSegment.ALL: 'all'>) -> int"),
    ("feature_min", "(self, name: str, dataset_segment: vesk.datasets.DatasetSegment = "
                    "<DatasetSegment.ALL: 'all'>, mask: str = '')"),
    ("feature_combined_std", "(self, other_dataset: 'AbstractDataset[DataFrame, DataFrame]', name: str, "
                             "dataset_segment: vesk.datasets.DatasetSegment = <DatasetSegment.ALL: 'all'>, "
                             "mask: str = '') -> float"),
    ("quantiles", "(self, name: str, quantile_vals: List[float], dataset_segment: vesk.datasets.DatasetSegment "
                  "= <DatasetSegment.ALL: 'all'>, mask: str = '') -> List[numbers.Number]"),
    ("check_duplicate_row_violations", "(self, duplicate_features_subset: Optional[Tuple[str, ...]] = None, "
                                       "ids: Optional[Tuple[str, ...]] = None) -> Iterable"),
    ("get_metric_calculation_params", "(self, condition: str = '') -> Tuple"),
])
def test_member_signatures(member, text):
    assert signature(vars(BaseSparkDatasetMixin)[member]) == text


def test_defaults_are_evaluated_once_and_setters_take_a_sequence():
    defaults = inspect.signature(BaseSparkDatasetMixin.median).parameters["dataset_segment"].default
    assert defaults is DatasetSegment.ALL
    for name in ("categorical_features", "continuous_features"):
        fset = vars(BaseSparkDatasetMixin)[name].fset
        assert str(inspect.signature(fset)) == "(self, value: Sequence[str])"


@pytest.mark.parametrize("member,opening", [
    ("categorical_features", "Return the names of the categorical features stored in the dataset"),
    ("continuous_features", "Returns the names of the continuous features stored in the dataset"),
    ("all_feature_names", "Return the names of the features stored in the dataset"),
    ("feature_names", "Return the names of the features stored in the dataset excluding the\nid and date features"),
    ("id_feature_names", "Return the names of the features that store ids"),
    ("date_feature_names", "Return the names of the features that store dates"),
    ("feature", "Returns all data in the dataset for the specified feature."),
    ("feature_training", "Returns training data for the specified feature."),
    ("feature_validation", "Returns validation data for the specified feature."),
    ("feature_testing", "Returns testing data for the specified feature."),
])
def test_long_docstrings(member, opening):
    doc = vars(BaseSparkDatasetMixin)[member].__doc__
    assert doc.startswith(opening)
    assert "Returns:" in doc
    assert ("Args:\n    name:" in doc) == (member in ("feature", "feature_training", "feature_validation",
                                                          "feature_testing"))


def test_short_and_missing_docstrings():
    ns = vars(BaseSparkDatasetMixin)
    assert ns["to_dataframe"].__doc__ == "Return this dataset as a Pandas Dataframe instance"
    assert ns["get_feature_profile"].__doc__ == "Generate a feature profile for a single feature"
    assert ns["generate_data_profile"].__doc__ == "Create a data profile record"
    for name in ("__init__", "name", "number_of_samples", "target", "is_numerical", "get_segment_data", "median"):
        assert ns[name].__doc__ is None, name


# ---- memoisation ---------------------------------------------------------------------------------

class Stand:
    """A hashable stand-in that fills a count table without a Spark job."""

    class _Frame:
        def count(self):
            return 0

    _all_data = _training_data = _Frame()


def fill_table(prop, n=128):
    for _ in range(n):
        prop.fget(Stand())


def test_row_count_is_counted_once_per_dataset(frame, count_jobs):
    first, second = make(frame), make(frame)
    with count_jobs() as cold:
        assert first.number_of_samples == 3
    with count_jobs() as warm:
        assert first.number_of_samples == 3
    with count_jobs() as other:
        assert second.number_of_samples == 3
    assert cold.jobs >= 1 and warm.jobs == 0 and other.jobs >= 1


def test_count_tables_are_shared_lru_tables_that_keep_datasets_alive(frame, count_jobs):
    samples = BaseSparkDatasetMixin.number_of_samples
    training = BaseSparkDatasetMixin.number_of_training_samples
    ds = make(frame)
    assert ds.number_of_samples == 3
    assert ds.number_of_training_samples == 3
    alive = weakref.ref(ds)
    del ds
    gc.collect()
    assert alive() is not None  # held by the tables, not by the caller

    fill_table(samples, 127)
    with count_jobs() as warm:
        assert alive().number_of_samples == 3  # a hit refreshes the entry
    fill_table(samples, 127)
    with count_jobs() as still_warm:
        alive().number_of_samples
    assert warm.jobs == still_warm.jobs == 0
    assert samples.fget.cache_info().maxsize == 128

    fill_table(samples, 128)  # now the least recently used
    with count_jobs() as recount:
        alive().number_of_samples
    assert recount.jobs >= 1
    # the training table kept its entry meanwhile
    with count_jobs() as other_table:
        alive().number_of_training_samples
    assert other_table.jobs == 0

    fill_table(samples, 128)
    fill_table(training, 128)
    gc.collect()
    assert alive() is None


def test_failing_count_stores_nothing(spark):
    # under ANSI the filter fails at execution, so every count fails
    bad = spark.createDataFrame([(1, "x", 0)], "a int, b string, t int").filter("cast(b as int) > 0")
    ds = Plain(training_data=bad, feature_names=["a", "b"], categorical_features=["a", "b"])
    table = BaseSparkDatasetMixin.number_of_training_samples.fget
    misses = table.cache_info().misses
    for _ in range(2):
        with pytest.raises(Exception, match="CAST_INVALID_INPUT"):
            ds.number_of_training_samples
    assert table.cache_info().misses == misses + 2


@pytest.mark.parametrize("member,args,kwargs", [
    ("filter_count", (["a > 1"],), {}),
    ("filter_count", ("a > 1",), {"dataset_segment": {"not": "hashable"}}),
    ("get_segment_data", (), {"name": ["a"]}),
])
def test_unhashable_argument_fails_before_the_member_runs(frame, member, args, kwargs):
    ds = make(frame)
    table = getattr(BaseSparkDatasetMixin, member)
    before = table.cache_info()
    with pytest.raises(TypeError, match="unhashable type"):
        getattr(ds, member)(*args, **kwargs)
    after = table.cache_info()
    assert (after.misses, after.currsize) == (before.misses, before.currsize)


@pytest.fixture
def segment_data(frame):
    ds = make(frame)
    try:
        ds.get_segment_data("a")
    except NotImplementedError:
        pytest.skip("get_segment_data has no body on this branch yet")
    return ds


def test_segment_data_keys_are_the_arguments_as_passed(segment_data):
    ds = segment_data
    by_position = ds.get_segment_data("b", DatasetSegment.TRAINING)
    assert ds.get_segment_data("b", DatasetSegment.TRAINING) is by_position
    by_keyword = ds.get_segment_data(name="b", dataset_segment=DatasetSegment.TRAINING)
    assert by_keyword is not by_position
    assert ds.get_segment_data(name="b", dataset_segment=DatasetSegment.TRAINING) is by_keyword
    # keyword order is part of the key, and so is a default that is spelt out
    assert ds.get_segment_data(dataset_segment=DatasetSegment.TRAINING, name="b") is not by_keyword
    assert ds.get_segment_data("b", DatasetSegment.ALL) is not ds.get_segment_data("b")
    # another dataset with equal arguments has entries of its own
    assert make(ds._training_data).get_segment_data("b", DatasetSegment.TRAINING) is not by_position


# ---- construction --------------------------------------------------------------------------------

@pytest.fixture(scope="module")
def frames(spark):
    class Frames:
        base = spark.createDataFrame(ROWS, SCHEMA)
        no_target2 = base.withColumnRenamed("t", "t2")
        reordered = base.select("b", "a", "c", "d", "t")
        small = spark.createDataFrame([(1, 2.0, 0)], "a int, c double, t int")
        wider = spark.createDataFrame([(1, 2.0, 0, 5)], "a int, c double, t int, e int")
        with_p = spark.createDataFrame([(1, 0.5, 1, 0)], "a int, c double, p int, t int")
        p_missing = spark.createDataFrame([(1, 0.5, 3, 0)], "a int, c double, q int, t int")
    return Frames


def kinds(**changes):
    out = dict(KINDS)
    out.update(changes)
    return out


@pytest.mark.parametrize("build,message", [
    (lambda f: {}, "No feature names specified."),
    (lambda f: {"feature_names": ["a"]}, "Expected training, validation or test data."),
    (lambda f: dict(training_data=f.base, target_name="zz", **KINDS), "zz not in training data"),
    (lambda f: dict(training_data=f.base, validation_data=f.base, testing_data=f.no_target2, target_name="t",
                    **KINDS), "t not in test data"),
    (lambda f: dict(training_data=f.no_target2, validation_data=f.base, target_name="t2", **KINDS),
     "t2 not in validation data"),
    (lambda f: dict(training_data=f.no_target2, validation_data=f.no_target2, testing_data=f.base,
                    target_name="t2", **KINDS), "t2 not in test data"),
    (lambda f: dict(training_data=f.with_p, validation_data=f.p_missing, prediction_name="p",
                    feature_names=["a", "c", "p"], continuous_features=["a", "c", "p"]), "p not in validation data"),
    (lambda f: dict(training_data=f.base, **kinds(categorical_features=["b", "x"])),
     'Categorical feature "x" not present in features.'),
    (lambda f: dict(training_data=f.base, **kinds(continuous_features=["x"])),
     'Continuous feature" x" not present in features.'),
    (lambda f: dict(training_data=f.base, date_features=["x"], **KINDS), 'Date feature" x" not present in features.'),
    (lambda f: dict(training_data=f.base, **kinds(id_features=["x"])), 'ID feature" x" not present in features.'),
    (lambda f: dict(training_data=f.base, **kinds(categorical_features=["b", "d"], continuous_features=["a", "c", "d"])),
     "Features ['d'] are bothcategorical and continuous."),
    (lambda f: dict(training_data=f.base, **kinds(continuous_features=["a"])),
     "Category of features {'c'} not specified."),
    (lambda f: dict(training_data=f.small, feature_names=["a"], continuous_features=["a"]),
     "Expecting 3 feature names but you provided 1."),
    (lambda f: dict(training_data=f.base, **kinds(feature_names=["a", "b", "c", "d", "d"])),
     "Expecting 5 feature names but you provided 5."),
    (lambda f: dict(training_data=f.base, validation_data=f.reordered, **KINDS),
     "Expecting 5 features in validationdata but you provided 5."),
    (lambda f: dict(training_data=f.small, validation_data=f.wider, feature_names=["a", "c"],
                    continuous_features=["a", "c"]), "Expecting 3 features in validationdata but you provided 4."),
    (lambda f: dict(training_data=f.small, testing_data=f.wider, feature_names=["a", "c"],
                    continuous_features=["a", "c"]), "Expecting 3 features in testdata but you provided 4."),
    # a prediction column in the frames must be listed among the features
    (lambda f: dict(training_data=f.with_p, prediction_name="p", feature_names=["a", "c"],
                    continuous_features=["a", "c"]), "Expecting 4 feature names but you provided 2."),
])
def test_construction_refusals(frames, build, message):
    with pytest.raises(ValueError) as info:
        Plain(**build(frames))
    assert str(info.value) == message


def test_construction_runs_no_job_and_persists_the_union(frames, count_jobs):
    with count_jobs() as counted:
        ds = make(frames.base)
    assert counted.jobs == 0  # schemas and partition counts only
    assert ds._all_data.is_cached


def test_only_a_validation_frame(spark, frames):
    validation = frames.base.repartition(3)
    ds = Plain(validation_data=validation, **KINDS)
    for split in (ds._training_data, ds._testing_data):
        assert split.columns == frames.base.columns and split.count() == 0
    assert ds.target_name == "t"
    assert ds._all_data.rdd.getNumPartitions() == 3
    assert ds.number_of_samples == 3


def test_only_a_training_frame(spark, frames):
    ds = make(frames.base.repartition(4))
    assert ds._validation_data.columns == frames.base.columns
    # spread over the empty validation frame's partitions, not the training frame's
    assert ds._all_data.rdd.getNumPartitions() == ds._validation_data.rdd.getNumPartitions() < 4
    assert (ds.number_of_training_samples, ds.number_of_validation_samples, ds.number_of_testing_samples) == (3, 0, 0)


def test_empty_validation_frame_without_partitions(spark, frames):
    empty = spark.createDataFrame(spark.sparkContext.emptyRDD(), frames.base.schema)
    assert empty.rdd.getNumPartitions() == 0  # Spark refuses 0 partitions for the union
    ds = make(frames.base, validation_data=empty, testing_data=frames.base)
    assert ds._all_data.rdd.getNumPartitions() == 1
    assert ds.number_of_samples == 6


# Splits as the benches and callers make them.
UNION_SPLITS = {
    # a fifth held out for validation, both in the frame's own partitions
    "held-out fifth": lambda big: dict(training_data=big.where("a % 5 != 0"), validation_data=big.where("a % 5 = 0")),
    "random 60/20/20": lambda big: dict(zip(("training_data", "validation_data", "testing_data"),
                                            big.randomSplit([0.6, 0.2, 0.2], seed=5))),
    "random 80/10/10": lambda big: dict(zip(("training_data", "validation_data", "testing_data"),
                                            big.coalesce(2).randomSplit([0.8, 0.1, 0.1], seed=11))),
    "one big training partition": lambda big: dict(training_data=big.where("a % 4 != 0").coalesce(1),
                                                   validation_data=big.where("a % 4 = 0").repartition(3)),
}


@pytest.mark.parametrize("build", UNION_SPLITS.values(), ids=UNION_SPLITS.keys())
def test_union_holds_every_row_in_the_validation_partitions(spark, build):
    big = spark.range(0, 6000, 1, 4).selectExpr("int(id) AS a", "string(id % 7) AS b", "double(id) / 3 AS c",
                                                "id AS d", "int(id % 2) AS t")
    ds = Plain(**build(big), **KINDS)
    assert ds._all_data.is_cached
    assert ds._all_data.rdd.getNumPartitions() == max(1, ds._validation_data.rdd.getNumPartitions())
    # every row once; partitions merged by where Spark keeps them need not keep the splits' order
    splits = [row for split in (ds._training_data, ds._validation_data, ds._testing_data) for row in split.collect()]
    assert sorted(ds._all_data.collect()) == sorted(splits)


@pytest.mark.parametrize("rows", [0, 1, 5])
def test_union_of_fewer_rows_than_partitions(spark, frames, rows):
    validation = spark.range(0, rows, 1, 1).selectExpr("int(id) AS a", "'x' AS b", "double(id) AS c", "id AS d",
                                                       "int(0) AS t")
    ds = make(frames.base.limit(0), validation_data=validation.repartition(8))
    assert ds._all_data.is_cached
    assert ds._all_data.rdd.getNumPartitions() <= 8
    assert sorted(ds._all_data.collect()) == sorted(validation.collect())


def test_construction_in_a_thread_without_an_active_session(frames):
    seen = {}

    def build():
        seen["active"] = SparkSession.getActiveSession()
        try:
            seen["dataset"] = make(frames.base)
        except Exception as e:  # reported below
            seen["error"] = e

    worker = threading.Thread(target=build)
    worker.start()
    worker.join()
    assert seen["active"] is None
    assert "error" not in seen, seen.get("error")
    ds = seen["dataset"]
    assert ds._validation_data.sparkSession is frames.base.sparkSession
    assert (ds.number_of_samples, ds.number_of_validation_samples) == (3, 0)


def test_stored_fields(frames):
    features = ["a", "b", "c", "d", "d"]
    categorical, dates, ids = ["b", "b", "d"], ["c", "c"], ["d", "d"]
    history = [("made", "by a test", {})]
    ds = Plain(training_data=frames.base.withColumn("e", frames.base.t), feature_names=features,
               categorical_features=categorical, continuous_features=["a"], date_features=dates, id_features=ids,
               history=history, target_name="e", name=None, target_categorical=False, predictions_categorical=False)
    features.append("z")
    categorical.append("z")
    ids.clear()
    assert ds._feature_names == ["a", "b", "c", "d", "d"]
    assert ds._categorical_features == ["b"]  # d is an id feature only, duplicates gone
    assert ds._continuous_features == ["a"]
    assert (ds._date_features, ds._id_features) == (["c", "c"], ["d", "d"])
    assert ds._non_id_date_features == ["a", "b"]
    assert ds.history is history
    assert (ds._target_name, ds._target_categorical, ds._prediction_categorical) == ("e", False, False)
    assert uuid.UUID(ds.id).version == 4 and len(ds.id) == 36
    assert ds.name == ds.id
    assert (ds.overall_checksum, ds.checksum) == ("", {})
    assert ds.empty_pred.columns == [] and ds.empty_pred.count() == 0


def test_each_dataset_gets_its_own_id_and_history(frames):
    one, two = make(frames.base), make(frames.base, name="named")
    assert one.id != two.id
    assert two.name == "named"
    assert one.history == [] and one.history is not two.history


def test_prediction_column_listed_among_the_features(frames):
    ds = Plain(training_data=frames.with_p, feature_names=["a", "c", "p"], continuous_features=["a", "c"],
               categorical_features=["p"], prediction_name="p")
    assert ds._non_id_date_features == ["a", "c"]
    assert ds.prediction_name == "p" and ds.has_predictions
