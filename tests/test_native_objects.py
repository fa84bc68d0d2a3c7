"""Functions and classes made in C++ behave like their pure-Python counterparts."""

import abc
import functools
import inspect
import pickle
import pydoc
import re
import types

import pytest

import vesk.config
import vesk.model
from vesk.spark import utils
from vesk.spark.model import SparkPrecalculatedModel


# pure-Python twins with the same signatures, for the host's own error wording
def hash_df(df):
    pass


def computeNumericHistogram2(df, value_col, max_val, min_val, bins):
    pass


def predictions_from_sklearn(model, df, feature_cols=None, prediction_label=None, target_label=None,
                             exclude_labels=None):
    pass


def host_error(fn, args, kwargs):
    with pytest.raises(TypeError) as info:
        fn(*args, **kwargs)
    return str(info.value)


@pytest.mark.parametrize("twin,args,kwargs", [
    (hash_df, (), {}),
    (hash_df, (1, 2), {}),
    (hash_df, (), {"frame": 1}),
    (hash_df, (1,), {"df": 1}),
    (computeNumericHistogram2, (1,), {}),
    (computeNumericHistogram2, (1, 2), {"bins": 3}),
    (computeNumericHistogram2, (), {"df": 1, "value_col": 2}),
    (predictions_from_sklearn, (1,), {}),
    (predictions_from_sklearn, tuple(range(7)), {}),
    (predictions_from_sklearn, (1, 2), {"target": 1}),
])
def test_bad_calls_raise_the_hosts_type_error(twin, args, kwargs):
    native = getattr(utils, twin.__name__)
    assert host_error(native, args, kwargs) == host_error(twin, args, kwargs)


def test_signature_defaults_and_annotations():
    from typing import List, Optional
    import pyspark.sql

    sig = inspect.signature(utils.predictions_from_sklearn)
    assert str(sig) == str(inspect.signature(predictions_from_sklearn)).replace(
        "df,", "df: pyspark.sql.dataframe.DataFrame,").replace(
        "feature_cols=None", "feature_cols: Optional[List[str]] = None").replace(
        "prediction_label=None", "prediction_label: Optional[str] = None").replace(
        "target_label=None", "target_label: Optional[str] = None").replace(
        "exclude_labels=None", "exclude_labels: Optional[List[str]] = None")
    raw = inspect.unwrap(utils.predictions_from_sklearn)
    assert raw.__defaults__ == (None, None, None, None)
    assert raw.__annotations__["feature_cols"] == Optional[List[str]]
    assert utils.hash_df.__annotations__ == {"df": pyspark.sql.DataFrame, "return": int}
    assert utils.computeNumericHistogram2.__defaults__ is None
    assert [p for p in inspect.signature(utils.computeNumericHistogram2).parameters] == [
        "df", "value_col", "max_val", "min_val", "bins"]


def test_function_attributes_like_a_python_function():
    f = utils.hash_df
    assert (f.__name__, f.__qualname__, f.__module__) == ("hash_df", "hash_df", "vesk.spark.utils")
    f.tag = "x"  # functions carry a __dict__
    assert f.__dict__["tag"] == "x"
    del f.tag

    @functools.wraps(f)
    def wrapper(*a, **k):
        return f(*a, **k)

    assert wrapper.__name__ == "hash_df" and wrapper.__wrapped__ is f
    assert inspect.signature(wrapper) == inspect.signature(f)


def test_module_functions_pickle_by_reference():
    for f in (utils.hash_df, utils.computeNumericHistogram, utils.guess_cont_cat_col):
        assert pickle.loads(pickle.dumps(f)) is f


def test_methods_bind_through_the_descriptor_protocol():
    init = SparkPrecalculatedModel.__dict__["__init__"]
    assert init.__qualname__ == "SparkPrecalculatedModel.__init__"
    assert init.__get__(None, SparkPrecalculatedModel) is init
    bound = SparkPrecalculatedModel.fit.__get__(object.__new__(SparkPrecalculatedModel))
    assert isinstance(bound, types.MethodType)
    assert list(inspect.signature(bound).parameters) == ["x", "y"]
    assert str(inspect.signature(SparkPrecalculatedModel)) == (
        "(features: pyspark.sql.dataframe.DataFrame, prediction_label: str, "
        "model_label: Optional[str] = None) -> None")


def test_class_is_built_by_its_bases_metaclass():
    assert type(SparkPrecalculatedModel) is abc.ABCMeta
    assert SparkPrecalculatedModel.__mro__[1] is vesk.model.BaseModel
    assert SparkPrecalculatedModel.__abstractmethods__ == frozenset()
    assert SparkPrecalculatedModel.__module__ == "vesk.spark.model"
    assert SparkPrecalculatedModel.__doc__ is None
    with pytest.raises(TypeError, match="missing 2 required positional arguments: 'features' and 'prediction_label'"):
        SparkPrecalculatedModel()


def test_config_decorator_fills_a_left_out_argument(spark):
    df = spark.createDataFrame([(float(v),) for v in range(10)], "v double")
    filled = vesk.config.use_config_for_missing_args(utils.computeNumericHistogram2)
    vesk.config.set_config({"bins": 2})
    try:
        edges, counts = filled(df, "v", max_val=10.0, min_val=0.0)
    finally:
        vesk.config.set_config({})
    assert edges == [0.0, 5.0, 10.0] and counts == [5, 5]
    assert filled.__name__ == "computeNumericHistogram2"


@pytest.mark.parametrize("make,message", [
    (lambda F: F(), "cannot create 'vesk.spark.function' instances"),
    (lambda F: F.__new__(F), "cannot create 'vesk.spark.function' instances"),
    (lambda F: object.__new__(F), r"object.__new__\(vesk.spark.function\) is not safe"),
    (lambda F: type("Sub", (F,), {}), "not an acceptable base type"),
], ids=["call", "__new__", "object.__new__", "subclass"])
def test_function_type_cannot_make_instances_from_python(make, message):
    # an instance made this way would have no body and no signature behind it
    with pytest.raises(TypeError, match=message):
        make(type(utils.hash_df))


def test_help_heading_names_the_function_and_shows_its_signature():
    text = pydoc.plain(pydoc.render_doc(utils.hash_df, title="%s"))
    heading, _, body = text.partition("\n\n")
    assert heading == "built-in function hash_df in module vesk.spark.utils"
    assert body.splitlines()[0] == "hash_df(df: pyspark.sql.dataframe.DataFrame) -> int"
    # only the reported class differs: the type stays ours, and methods stay user-defined
    assert type(utils.hash_df) is not types.BuiltinFunctionType
    assert not isinstance(SparkPrecalculatedModel.__init__, types.BuiltinFunctionType)


BINDING_LAYER_TEXT = re.compile(r"pybind11|Unable to cast|PYBIND11|C\+\+|std::")


@pytest.mark.parametrize("call", [
    lambda df: utils.computeNumericHistogram(df, "v", 2.5),
    lambda df: utils.computeNumericHistogram2(df, "v", 10.0, 0.0, 2.5),
    lambda df: utils.computeNumericHistogram(df, "v", 2 ** 63),
], ids=["float bins", "float bins, bounds given", "bins beyond 64 bits"])
def test_bad_argument_types_get_a_python_error_without_binding_layer_text(spark, call):
    df = spark.createDataFrame([(1.0,), (2.0,)], "v double")
    with pytest.raises((TypeError, ValueError)) as info:
        call(df)
    assert not BINDING_LAYER_TEXT.search(str(info.value))
