"""The builder modules and classes: what they publish, their members' signatures, the builder
state and the setters that need no data."""

import inspect
import os
import subprocess
import sys
import textwrap
import json
import typing
from typing import List, Optional, Tuple

import pytest
from pyspark.sql import DataFrame

import vesk.spark
import vesk.spark.datasets
from vesk.biasparams import BiasParams
from vesk.datasets import SimpleDataset
from vesk.spark.datasets import BiasSparkDataset
from vesk.spark.datasets import builders
from vesk.spark.datasets.builders import bias_dataset_builder, simple_dataset_builder
from vesk.spark.datasets.builders import BiasSparkDatasetBuilder, SimpleSparkDatasetBuilder

DatasetError = simple_dataset_builder.DatasetError
EMPTY = inspect.Parameter.empty


def run_fresh(code):
    out = subprocess.run([sys.executable, "-c", textwrap.dedent(code)], capture_output=True, text=True, timeout=120)
    assert out.returncode == 0, out.stderr
    return json.loads(out.stdout.strip().splitlines()[-1])


# ---- modules and DatasetError -------------------------------------------------------------------

def test_builders_package_publishes_the_two_builders_only():
    assert builders.__all__ == ["SimpleSparkDatasetBuilder", "BiasSparkDatasetBuilder"]
    assert builders.SimpleSparkDatasetBuilder is simple_dataset_builder.SimpleSparkDatasetBuilder
    assert builders.BiasSparkDatasetBuilder is bias_dataset_builder.BiasSparkDatasetBuilder
    assert vesk.spark.datasets.BiasSparkDatasetBuilder is BiasSparkDatasetBuilder
    assert vesk.spark.SimpleSparkDatasetBuilder is SimpleSparkDatasetBuilder
    for package in (builders, vesk.spark.datasets, vesk.spark):
        assert not hasattr(package, "DatasetError")
    with pytest.raises(ImportError):
        from vesk.spark.datasets.builders import DatasetError as _  # noqa: F401


def test_dataset_error_is_one_plain_exception_class():
    assert bias_dataset_builder.DatasetError is DatasetError
    assert DatasetError.__bases__ == (Exception,)
    assert DatasetError.__doc__ == "Base class for dataset errors"
    assert DatasetError.__module__ == "vesk.spark.datasets.builders.simple_dataset_builder"
    assert sorted(set(vars(DatasetError)) - {"__weakref__", "__dict__"}) == ["__doc__", "__module__"]
    error = DatasetError("No training, test or validation data provided.")
    assert str(error) == "No training, test or validation data provided."
    assert error.args == ("No training, test or validation data provided.",)
    with pytest.raises(Exception):
        raise error


@pytest.mark.parametrize("module,names", [
    (simple_dataset_builder, [
        "OrderedDict", "List", "Optional", "Tuple", "TypeVar", "SparkDataFrame", "SparkSession",
        "spark_to_timestamp", "use_config_for_missing_args", "use_config_section_for_missing_args", "Events",
        "handle_event", "SimpleDataset", "ensure_mutual_exclusion", "spark_guess_cont_cat_col",
        "SimpleSparkDataset", "SimpleSparkDatasetBuilderType", "DatasetError", "SimpleSparkDatasetBuilder"]),
    (bias_dataset_builder, [
        "List", "Optional", "Tuple", "BiasParams", "Events", "handle_event", "use_config_for_missing_args",
        "use_config_section_for_missing_args", "SparkDataFrame", "BiasSparkDataset", "DatasetError",
        "SimpleSparkDatasetBuilder", "BiasSparkDatasetBuilder"]),
])
def test_module_namespace_in_binding_order(module, names):
    assert [n for n in vars(module) if not n.startswith("__")] == names
    assert module.__doc__ is None
    assert module.SparkDataFrame is DataFrame


def test_module_bindings_are_the_objects_they_name():
    from pyspark.sql import SparkSession
    from pyspark.sql.functions import to_timestamp
    import vesk.config, vesk.db.events, vesk.utils
    from vesk.spark.utils import guess_cont_cat_col

    m = simple_dataset_builder
    assert m.SparkSession is SparkSession and m.spark_to_timestamp is to_timestamp
    assert m.spark_guess_cont_cat_col is guess_cont_cat_col
    assert m.ensure_mutual_exclusion is vesk.utils.ensure_mutual_exclusion
    assert m.handle_event is vesk.db.events.handle_event
    assert m.use_config_section_for_missing_args is vesk.config.use_config_section_for_missing_args
    assert m.SimpleSparkDataset is vesk.spark.datasets.SimpleSparkDataset
    assert bias_dataset_builder.BiasSparkDataset is BiasSparkDataset
    tv = m.SimpleSparkDatasetBuilderType
    assert isinstance(tv, typing.TypeVar) and tv.__name__ == "SimpleSparkDatasetBuilderType"
    assert tv.__bound__ == typing.ForwardRef("SimpleSparkDatasetBuilder")


SIMPLE_MEMBERS = [
    "__init__", "reset", "add_name", "add_target_name", "add_prediction_name", "add_feature_names",
    "add_feature_training_data", "add_feature_validation_data", "add_feature_test_data", "add_feature_data",
    "add_train_test_valid_splits", "add_continuous_features", "add_categorical_features", "add_id_features",
    "add_date_features", "set_categorical_target", "set_continuous_target", "build", "from_spark_dataframe",
    "from_split_spark_dataframes", "convert_date_columns", "dataset", "datasets",
]
BIAS_MEMBERS = [
    "reset", "build", "add_protected_name", "set_retain_protected_feature", "from_spark_dataframe",
    "from_split_spark_dataframes", "dataset", "datasets", "bias_params",
]


@pytest.mark.parametrize("cls,base,doc,members", [
    (SimpleSparkDatasetBuilder, object, "\n    A builder for the SimpleDataset class\n    ", SIMPLE_MEMBERS),
    (BiasSparkDatasetBuilder, SimpleSparkDatasetBuilder, None, BIAS_MEMBERS),
])
def test_class_statement(cls, base, doc, members):
    assert cls.__bases__ == (base,)
    assert type(cls) is type
    assert cls.__doc__ == doc
    assert cls.__module__ == f"vesk.spark.datasets.builders.{'simple' if base is object else 'bias'}_dataset_builder"
    own = [n for n in vars(cls) if n not in ("__module__", "__doc__", "__dict__", "__weakref__")]
    assert own == members


@pytest.mark.parametrize("name,kind", [
    ("from_spark_dataframe", classmethod), ("from_split_spark_dataframes", classmethod), ("dataset", classmethod),
    ("datasets", classmethod), ("convert_date_columns", staticmethod), ("build", None), ("reset", None),
])
def test_member_kinds(name, kind):
    member = vars(SimpleSparkDatasetBuilder)[name]
    if kind is None:
        assert callable(member) and not isinstance(member, (classmethod, staticmethod))
    else:
        assert isinstance(member, kind)


# ---- signatures ---------------------------------------------------------------------------------

S, OS, ON, ODF, T3 = str, Optional[str], Optional[List[str]], Optional[DataFrame], Tuple[float, float, float]
SB, BB = "SimpleSparkDatasetBuilder", "BiasSparkDatasetBuilder"
NO = object()  # no return annotation

SIMPLE_FROM_DF = [
    ("spark_df", EMPTY, DataFrame), ("splits", (0.6, 0.2, 0.2), T3), ("target_feature", None, OS),
    ("prediction_feature", None, OS), ("cat_features", None, ON), ("cont_features", None, ON),
    ("id_features", None, ON), ("date_features", None, ON), ("dataset_name", None, OS),
    ("convert_date_cols", False, EMPTY), ("datetime_format", "", S), ("random_seed", 2, int)]
SIMPLE_FROM_SPLIT = [
    ("training", None, ODF), ("validation", None, ODF), ("testing", None, ODF), ("target_feature", None, OS),
    ("prediction_feature", None, OS), ("cat_features", None, ON), ("cont_features", None, ON),
    ("id_features", None, ON), ("date_features", None, ON), ("convert_date_cols", False, EMPTY),
    ("datetime_format", "", S), ("dataset_name", None, OS)]
PROTECTED = [("protected_feature", None, OS), ("retain_protected_feature", False, bool)]


def renamed(params, old, new):
    return [(new if n == old else n, d, a) for n, d, a in params]


SIGNATURES = [
    (SimpleSparkDatasetBuilder, "__init__", [], NO),
    (SimpleSparkDatasetBuilder, "reset", [], SB),
    (SimpleSparkDatasetBuilder, "add_name", [("dataset_name", EMPTY, str)], SB),
    (SimpleSparkDatasetBuilder, "add_target_name", [("target_name", EMPTY, str)], SB),
    (SimpleSparkDatasetBuilder, "add_prediction_name", [("prediction_name", EMPTY, str)], SB),
    (SimpleSparkDatasetBuilder, "add_feature_names", [("feature_names", EMPTY, List[str])], SB),
    (SimpleSparkDatasetBuilder, "add_feature_training_data", [("training_data", EMPTY, DataFrame)], SB),
    (SimpleSparkDatasetBuilder, "add_feature_validation_data", [("validation_data", EMPTY, DataFrame)], SB),
    (SimpleSparkDatasetBuilder, "add_feature_test_data", [("test_data", EMPTY, DataFrame)], NO),
    (SimpleSparkDatasetBuilder, "add_feature_data", [("feature_data", EMPTY, DataFrame)], SB),
    (SimpleSparkDatasetBuilder, "add_train_test_valid_splits",
     [("train_valid_test_splits", (0.6, 0.2, 0.2), T3), ("random_seed", 2, EMPTY)], SB),
    (SimpleSparkDatasetBuilder, "add_continuous_features", [("continuous_features", EMPTY, List[str])], SB),
    (SimpleSparkDatasetBuilder, "add_categorical_features", [("categorical_features", EMPTY, List[str])], SB),
    (SimpleSparkDatasetBuilder, "add_id_features", [("id_features", EMPTY, List[str])], SB),
    (SimpleSparkDatasetBuilder, "add_date_features", [("date_features", EMPTY, List[str])], SB),
    (SimpleSparkDatasetBuilder, "set_categorical_target", [], SB),
    (SimpleSparkDatasetBuilder, "set_continuous_target", [], SB),
    (SimpleSparkDatasetBuilder, "build", [], SimpleDataset),
    (SimpleSparkDatasetBuilder, "from_spark_dataframe", SIMPLE_FROM_DF, SB),
    (SimpleSparkDatasetBuilder, "from_split_spark_dataframes", SIMPLE_FROM_SPLIT, SB),
    (SimpleSparkDatasetBuilder, "convert_date_columns",
     [("df", EMPTY, EMPTY), ("date_features", EMPTY, List[str]), ("convert_date_cols", False, bool),
      ("datetime_format", "", S)], NO),
    (SimpleSparkDatasetBuilder, "dataset", [
        ("features", EMPTY, DataFrame), ("target", None, ODF), ("label", None, OS), ("prediction", None, OS),
        ("cat_col", None, ON), ("cont_col", None, ON), ("id_col", None, ON), ("date_col", None, ON),
        ("train_valid_test_splits", (0.8, 0.2, 0.0), T3), ("random_seed", 2, int), ("convert_date_cols", False, bool),
        ("datetime_format", "", S), ("name", None, OS), ("register_creation", True, bool)], SimpleDataset),
    (SimpleSparkDatasetBuilder, "datasets", [
        ("training_features", None, ODF), ("training_target", None, ODF), ("validation_features", None, ODF),
        ("validation_target", None, ODF), ("testing_features", None, ODF), ("testing_target", None, ODF),
        ("label", None, OS), ("prediction", None, OS), ("cat_col", None, ON), ("cont_col", None, ON),
        ("id_col", None, ON), ("date_col", None, ON), ("convert_date_cols", False, EMPTY),
        ("datetime_format", "", EMPTY), ("name", None, OS), ("register_creation", True, bool)], SimpleDataset),
    (BiasSparkDatasetBuilder, "reset", [], NO),
    (BiasSparkDatasetBuilder, "build", [], NO),
    (BiasSparkDatasetBuilder, "add_protected_name", [("protected_name", EMPTY, str)], BB),
    (BiasSparkDatasetBuilder, "set_retain_protected_feature", [("retain_protected_feature", EMPTY, bool)], BB),
    (BiasSparkDatasetBuilder, "from_spark_dataframe",
     renamed(SIMPLE_FROM_DF, "prediction_feature", "predicted_feature") + PROTECTED, BB),
    (BiasSparkDatasetBuilder, "from_split_spark_dataframes",
     renamed(SIMPLE_FROM_SPLIT, "prediction_feature", "predicted_feature") + PROTECTED, BB),
    (BiasSparkDatasetBuilder, "dataset", [
        ("features", EMPTY, DataFrame), ("label", None, OS), ("prediction", None, OS), ("cat_col", None, ON),
        ("cont_col", None, ON), ("train_valid_test_splits", (0.8, 0.2, 0.0), EMPTY), ("id_col", None, ON),
        ("date_col", None, ON), ("bias_params", None, Optional[BiasParams]), ("convert_date_cols", False, bool),
        ("datetime_format", "", S), ("remove_protected_from_features", True, bool), ("random_seed", 2, EMPTY),
        ("name", None, EMPTY), ("register_creation", True, bool)], BiasSparkDataset),
    (BiasSparkDatasetBuilder, "datasets", [
        ("training_features", None, ODF), ("validation_features", None, ODF), ("testing_features", None, ODF),
        ("label", None, OS), ("prediction", None, OS), ("cat_col", None, ON), ("cont_col", None, ON),
        ("bias_params", None, Optional[BiasParams]), ("remove_protected_from_features", True, bool),
        ("id_col", None, ON), ("date_col", None, ON), ("convert_date_cols", False, EMPTY), ("datetime_format", "", S),
        ("name", None, OS), ("register_creation", True, bool)], BiasSparkDataset),
    (BiasSparkDatasetBuilder, "bias_params", [
        ("bias_params", None, Optional[BiasParams]), ("protected", None, EMPTY), ("privileged", None, EMPTY),
        ("unprivileged", None, EMPTY), ("positive_outcome_label", None, EMPTY),
        ("negative_outcome_label", None, EMPTY)], NO),
]


def plain_function(cls, name):
    """The function that the class statement made, under its class/static-method and decorator wrappers."""
    member = vars(cls)[name]
    if isinstance(member, (classmethod, staticmethod)):
        member = member.__func__
    return inspect.unwrap(member)


@pytest.mark.parametrize("cls,name,params,ret", SIGNATURES, ids=[f"{c.__name__}.{n}" for c, n, _, _ in SIGNATURES])
def test_member_signature_and_annotations(cls, name, params, ret):
    f = plain_function(cls, name)
    first = [] if name == "convert_date_columns" else ["cls" if isinstance(vars(cls)[name], classmethod) else "self"]
    got = list(inspect.signature(f).parameters.values())
    assert [p.name for p in got] == first + [n for n, _, _ in params]
    assert all(p.kind is inspect.Parameter.POSITIONAL_OR_KEYWORD for p in got)
    got = got[len(first):]
    for p, (pname, default, annotation) in zip(got, params):
        assert p.default == default and type(p.default) is type(default), pname
        assert p.annotation == annotation, pname
    expected = [(n, a) for n, _, a in params if a is not EMPTY]
    if ret is not NO:
        expected.append(("return", ret))
    # the mapping holds exactly these entries, in parameter order, "return" last
    assert list(f.__annotations__.items()) == expected


def test_split_defaults_are_floats_and_keywords_differ_between_builders():
    assert [type(x) for x in plain_function(SimpleSparkDatasetBuilder, "dataset").__defaults__[7]] == [float] * 3
    with pytest.raises(TypeError, match="prediction_feature"):
        BiasSparkDatasetBuilder.from_spark_dataframe(None, prediction_feature="p")


# ---- configuration decorators -------------------------------------------------------------------

def test_configuration_decorators_wrap_the_plain_functions_once_each_and_receive_the_class():
    result = run_fresh("""
        import json, vesk.config as config
        log = []
        def bare(f):
            log.append(["bare", f.__name__, list(__import__("inspect").signature(f).parameters)[0]])
            def wrapper(*args, **kwargs):
                log.append(["call", f.__qualname__, args[0].__name__, list(args[1:]), kwargs])
                return "sentinel"
            return wrapper
        def factory(**kwargs):
            log.append(["factory", kwargs])
            def decorator(f):
                log.append(["decorate", f.__name__])
                return bare(f)
            return decorator
        config.use_config_for_missing_args = bare
        config.use_config_section_for_missing_args = factory
        from vesk.spark.datasets.builders import SimpleSparkDatasetBuilder, BiasSparkDatasetBuilder
        class Sub(BiasSparkDatasetBuilder):
            pass
        out = [SimpleSparkDatasetBuilder.dataset(1, label="y"), Sub().datasets(2), Sub.bias_params(protected="g")]
        print(json.dumps({"log": log, "out": out}))
    """)
    assert result["out"] == ["sentinel"] * 3
    assert result["log"] == [
        ["bare", "dataset", "cls"],
        ["factory", {"section_name": "dataset"}], ["decorate", "datasets"], ["bare", "datasets", "cls"],
        ["bare", "dataset", "cls"],
        ["factory", {"section_name": "dataset"}], ["decorate", "datasets"], ["bare", "datasets", "cls"],
        ["factory", {"section_name": "dataset"}], ["decorate", "bias_params"], ["bare", "bias_params", "cls"],
        ["call", "SimpleSparkDatasetBuilder.dataset", "SimpleSparkDatasetBuilder", [1], {"label": "y"}],
        ["call", "BiasSparkDatasetBuilder.datasets", "Sub", [2], {}],
        ["call", "BiasSparkDatasetBuilder.bias_params", "Sub", [], {"protected": "g"}],
    ]


# ---- builder state and setters ------------------------------------------------------------------

EMPTY_STATE = {
    "feature_data": None, "name": "", "training_data": None, "validation_data": None, "test_data": None,
    "feature_names": [], "categorical_features": [], "continuous_features": [], "date_features": [],
    "id_features": [], "target_name": "", "prediction_name": None, "target_categorical": True, "splits": (),
}


@pytest.mark.parametrize("cls,extra", [
    (SimpleSparkDatasetBuilder, {}),
    (BiasSparkDatasetBuilder, {"protected_name": None, "retain_protected_feature": False}),
])
def test_new_builder_state(cls, extra):
    b = cls()
    assert vars(b) == {**EMPTY_STATE, **extra}
    assert list(vars(b)) == list(EMPTY_STATE) + list(extra)
    with pytest.raises(AttributeError):
        b.random_seed


def test_builders_never_share_lists_and_reset_makes_new_ones():
    a, b = SimpleSparkDatasetBuilder(), SimpleSparkDatasetBuilder()
    lists = ["feature_names", "categorical_features", "continuous_features", "date_features", "id_features"]
    assert all(getattr(a, n) is not getattr(b, n) for n in lists)
    a.categorical_features.append("x")
    assert b.categorical_features == []
    kept = a.categorical_features
    a.add_train_test_valid_splits((0.5, 0.5, 0.0), 7)
    assert a.reset() is a
    assert kept == ["x"] and a.categorical_features == []
    # reset leaves the seed alone
    assert a.random_seed == 7 and a.splits == ()


def test_bias_reset_returns_to_the_empty_state():
    b = BiasSparkDatasetBuilder().add_protected_name("g").set_retain_protected_feature(True).add_name("n")
    b.reset()
    assert vars(b) == {**EMPTY_STATE, "protected_name": None, "retain_protected_feature": False}


def test_setters_store_the_objects_and_chain_on_the_same_builder(spark):
    df = spark.range(1)
    names = ["a"]
    b = BiasSparkDatasetBuilder()
    out = (b.add_name("n").add_target_name("y").add_prediction_name("p").add_feature_names(names)
           .add_feature_training_data(df).add_feature_validation_data(None).add_feature_data(df)
           .set_continuous_target().set_categorical_target().add_protected_name("g").set_retain_protected_feature(1))
    assert out is b
    assert b.add_feature_test_data(df) is b
    assert (b.name, b.target_name, b.prediction_name, b.target_categorical) == ("n", "y", "p", True)
    assert b.training_data is df and b.feature_data is df and b.test_data is df and b.validation_data is None
    assert b.retain_protected_feature == 1 and b.protected_name == "g"
    names.append("b")
    assert b.feature_names == ["a", "b"]
    b.add_prediction_name(None).set_continuous_target()
    assert b.prediction_name is None and b.target_categorical is False


def test_subclass_reset_runs_at_construction():
    class Tagged(SimpleSparkDatasetBuilder):
        def reset(self):
            super().reset()
            self.tag = "set"
            return self

    assert Tagged().tag == "set"


@pytest.mark.parametrize("given,stored,same_object", [
    ((0.6, 0.2, 0.2), (0.6, 0.2, 0.2), True),
    ((0.8, 0.2, 0.0), (0.8, 0.2, 0.0), True),
    ((1, 0, 0), (1, 0, 0), True),
    ((1.0, 0, 0), (1.0, 0, 0), True),
    ([0.6, 0.2, 0.2], [0.6, 0.2, 0.2], True),
    # added left to right these give 0.9999999999999999: no compensated sum
    ((0.7, 0.2, 0.1), (0.7000000000000001, 0.20000000000000004, 0.10000000000000002), False),
    ((3, 1, 1), (0.6, 0.2, 0.2), False),
    ([], (), False),
])
def test_split_proportions_normalised_when_they_do_not_add_up_to_one(given, stored, same_object):
    b = SimpleSparkDatasetBuilder().add_train_test_valid_splits(given, random_seed=17)
    assert b.splits == stored and type(b.splits) is type(stored)
    assert (b.splits is given) == same_object
    assert all(type(x) is type(y) for x, y in zip(b.splits, stored))
    assert b.random_seed == 17


@pytest.mark.parametrize("given,error,shown", [
    ((0, 0, 0), ValueError, r"must hold a proportion above zero, got \(0, 0, 0\)"),
    ((0.0, 0.0), ValueError, r"must be three proportions \(training, validation, testing\), got \(0.0, 0.0\)"),
    ((0.5, 0.5), ValueError, "must be three proportions"),
    ([0.4, 0.3, 0.2, 0.1], ValueError, "must be three proportions"),
    ((1.5, -0.5, 0), ValueError, r"must hold proportions that are neither negative, NaN nor infinite, got \(1.5, -0.5, 0\)"),
    ((float("nan"), 0.5, 0.5), ValueError, "must hold proportions that are neither negative, NaN nor infinite"),
    ((float("inf"), 0.0, 0.0), ValueError, "must hold proportions that are neither negative, NaN nor infinite"),
    ((0.5, "0.3", 0.2), TypeError, "must hold numbers, not str"),
    ((0.5, 0.3j, 0.2), TypeError, "must hold real numbers, not complex"),
    ((True, 0, 0), TypeError, "must hold numbers, not bool"),
    ("abc", TypeError, r"must be a sequence of three proportions \(training, validation, testing\), not str"),
    ({0.6, 0.3, 0.1}, TypeError, "must be a sequence of three proportions .* not set"),
    (1.0, TypeError, "must be a sequence of three proportions .* not float"),
])
def test_split_proportions_that_cannot_split_a_frame_are_refused_and_change_nothing(given, error, shown):
    b = SimpleSparkDatasetBuilder()
    with pytest.raises(error, match=rf"^train_valid_test_splits {shown}"):
        b.add_train_test_valid_splits(given, 5)
    assert b.splits == () and not hasattr(b, "random_seed")
    b.add_train_test_valid_splits((0.5, 0.5, 0.0), 3)
    with pytest.raises(error):
        b.add_train_test_valid_splits(given, 5)
    assert (b.splits, b.random_seed) == ((0.5, 0.5, 0.0), 3)


def kinds(b):
    return {k: getattr(b, k) for k in ("categorical_features", "continuous_features", "id_features", "date_features")}


@pytest.mark.parametrize("setter", ["add_continuous_features", "add_categorical_features", "add_id_features",
                                    "add_date_features"])
def test_kind_setters_refuse_names_that_are_not_features(setter):
    b = SimpleSparkDatasetBuilder().add_feature_names(["a", "b"]).add_categorical_features(["a"])
    before = {k: list(v) for k, v in kinds(b).items()}
    with pytest.raises(DatasetError) as e:
        getattr(b, setter)(["a", "c"])
    assert e.value.args == ("The features {'c'} are not in the set",)
    assert kinds(b) == before
    # nothing is a feature yet: only an empty list goes in
    empty = SimpleSparkDatasetBuilder()
    with pytest.raises(DatasetError):
        getattr(empty, setter)(["a"])
    assert getattr(empty, setter)([]) is empty


def test_kind_setters_change_lists_in_place_and_keep_every_other_feature_kinded():
    b = SimpleSparkDatasetBuilder().add_feature_names(["a", "b", "c", "d"])
    cat, cont = b.categorical_features, b.continuous_features
    b.add_id_features(["c"]).add_date_features(["d"])
    assert kinds(b) == {"categorical_features": [], "continuous_features": [], "id_features": ["c"],
                        "date_features": ["d"]}
    b.add_categorical_features(["a", "a"])
    assert cat == ["a", "a"] and cont == ["b"]
    b.add_continuous_features(["b", "b"])
    assert cont == ["b"] and cat == ["a"]
    assert b.categorical_features is cat and b.continuous_features is cont
    # the builder's own list: emptied before it is read
    b.add_categorical_features(b.categorical_features)
    assert cat == [] and sorted(cont) == ["a", "b"]


def test_kind_setters_hand_the_lists_to_ensure_mutual_exclusion(monkeypatch):
    calls = []
    monkeypatch.setattr(simple_dataset_builder, "ensure_mutual_exclusion",
                        lambda names, others: calls.append((list(names), [list(o) for o in others])))
    b = SimpleSparkDatasetBuilder().add_feature_names(["a", "b", "c"]).add_id_features(["c"])
    b.add_categorical_features(["a"])
    b.add_date_features(["b"])
    assert calls == [(["c"], [[], [], []]), (["a"], [[], ["c"], []]), (["b"], [["b"], ["a"], ["c"]])]
    # id and date setters recompute nothing
    assert b.continuous_features == ["b"]


# The kinds that the setters work out keep the order of the names, not that of a set, which
# changes with the interpreter's hash seed.
KIND_ORDER = """
    import json
    from vesk.spark.datasets.builders import SimpleSparkDatasetBuilder

    b = SimpleSparkDatasetBuilder().add_feature_names(["f", "b", "h", "a", "e", "c", "g", "d"])
    b.add_id_features(["e"]).add_continuous_features(["g", "b", "g", "a"])
    steps = [list(b.continuous_features), list(b.categorical_features)]
    b.add_categorical_features(["d", "f"])
    print(json.dumps(steps + [b.categorical_features, b.continuous_features]))
"""


def test_kind_setters_keep_the_order_of_the_names_whatever_the_hash_seed():
    seen = []
    for seed in ("0", "1", "2", "3"):
        out = subprocess.run([sys.executable, "-c", textwrap.dedent(KIND_ORDER)], capture_output=True, text=True,
                             timeout=120, env={**os.environ, "PYTHONHASHSEED": seed})
        assert out.returncode == 0, out.stderr
        seen.append(json.loads(out.stdout.strip().splitlines()[-1]))
    # the continuous names given, each once; every other kind in the order of the feature names
    expected = [["g", "b", "a"], ["f", "h", "c", "d"], ["d", "f"], ["b", "h", "a", "c", "g"]]
    assert seen == [expected] * 4
