"""Tests of the pure-Python stand-in for the parent library."""

import inspect
import os
import subprocess
import sys
from abc import ABC

import pytest

import vesk
from vesk import calculation_handlers, config
from vesk.biasparams import BiasParams
from vesk.datasets import AbstractDataset, BiasDataset, DataBackend, DatasetSegment, PredictionCache, SimpleDataset
from vesk.dataprofile import DataProfile, FeatureDataProfile, FeatureType
from vesk.db import events
from vesk.model import BaseModel
from vesk.utils import ensure_mutual_exclusion


@pytest.fixture
def cfg():
    saved = dict(config.get_config())
    yield config.set_config
    config.set_config(saved)


@pytest.fixture
def clean_registries():
    saved_calc = list(calculation_handlers.registrations)
    saved_hist = list(vesk.histogram_handlers)
    yield
    calculation_handlers.registrations[:] = saved_calc
    vesk.histogram_handlers[:] = saved_hist


# --- config -----------------------------------------------------------------

@config.use_config_for_missing_args
def top(a, b=1, *args, c=2, **kwargs):
    """Doc of top."""
    return a, b, args, c, kwargs


@config.use_config_section_for_missing_args("dataset")
def sectioned(seed=0, size=10):
    return seed, size


class Maker:
    @classmethod
    @config.use_config_for_missing_args
    def make(cls, seed=0):
        return cls, seed


@pytest.mark.parametrize(
    "call, expected",
    [
        (lambda: top(), (5, 6, (), 7, {})),
        (lambda: top(10), (10, 6, (), 7, {})),
        (lambda: top(10, 20, 30), (10, 20, (30,), 7, {})),
        (lambda: top(b=0, c=0), (5, 0, (), 0, {})),
        (lambda: top(1, x=9), (1, 6, (), 7, {"x": 9})),
    ],
)
def test_config_fills_only_left_out_named_args(cfg, call, expected):
    # "args"/"kwargs" keys must never be fed into the variadic parameters.
    cfg({"a": 5, "b": 6, "c": 7, "args": (99,), "kwargs": {"z": 1}, "dataset": {"seed": 3}})
    assert call() == expected


def test_config_section_and_missing_section(cfg):
    cfg({"seed": 1, "dataset": {"seed": 3}})
    assert sectioned() == (3, 10)
    assert sectioned(seed=4) == (4, 10)
    cfg({"seed": 1})
    assert sectioned() == (0, 10)


def test_config_under_classmethod_counts_the_class_as_first_argument(cfg):
    cfg({"seed": 8, "cls": "wrong"})
    assert Maker.make() == (Maker, 8)
    assert Maker.make(2) == (Maker, 2)


def test_config_honours_signature_attribute(cfg):
    class SignedCallable:
        __signature__ = inspect.Signature(
            [inspect.Parameter("seed", inspect.Parameter.KEYWORD_ONLY, default=0)]
        )

        def __call__(self, **kwargs):
            return kwargs

    cfg({"seed": 4})
    assert config.use_config_for_missing_args(SignedCallable())() == {"seed": 4}


def test_config_wrapper_keeps_metadata():
    assert top.__name__ == "top"
    assert top.__doc__ == "Doc of top."
    assert inspect.signature(top) == inspect.signature(top.__wrapped__)


# --- calculation proxy and histogram handlers ---------------------------------

class Base:
    pass


class Derived(Base):
    pass


def test_calculation_proxy_returns_distinct_wrapper_and_dispatches_to_subclass(clean_registries):
    def original(x, k=1):
        return ("base", k)

    wrapper = calculation_handlers.proxy_calculation_for_type("calc", Base)(original)
    assert wrapper is not original
    assert wrapper.__wrapped__ is original
    assert calculation_handlers.registrations[-1] == ("calc", Base, original, wrapper)
    assert calculation_handlers.get_calculation("calc", Derived()) is wrapper
    assert wrapper(Derived(), k=3) == ("base", 3)

    newer = calculation_handlers.proxy_calculation_for_type("calc", Derived)(lambda x: "derived")
    assert calculation_handlers.get_calculation("calc", Derived()) is newer
    assert calculation_handlers.get_calculation("calc", Base()) is wrapper


@pytest.mark.parametrize("name, obj", [("calc", object()), ("unknown", Base())])
def test_calculation_lookup_without_match_raises(clean_registries, name, obj):
    calculation_handlers.proxy_calculation_for_type("calc", Base)(lambda x: x)
    with pytest.raises(KeyError, match=name):
        calculation_handlers.get_calculation(name, obj)


def test_histogram_handler_goes_through_mro(clean_registries):
    assert vesk.register_histogram_handler(Base, "base-handler") is None
    vesk.register_histogram_handler(int, "int-handler")
    assert vesk.get_histogram_handler(Derived()) == "base-handler"
    assert vesk.get_histogram_handler(Derived) == "base-handler"
    assert vesk.get_histogram_handler(3.0) is None
    vesk.register_histogram_handler(Derived, "derived-handler")
    assert vesk.get_histogram_handler(Derived()) == "derived-handler"
    assert vesk.get_histogram_handler(Base()) == "base-handler"


# --- utils ------------------------------------------------------------------

@pytest.mark.parametrize(
    "names, others, expected",
    [
        (["a", "b", "c", "b"], [["b"], ["c", "x"]], ["a"]),
        (["a", "b"], [], ["a", "b"]),
        (["a", "b"], [None, ["a"]], ["b"]),
        (["a"], [["a"]], []),
    ],
)
def test_ensure_mutual_exclusion_removes_in_place(names, others, expected):
    same = names
    assert ensure_mutual_exclusion(names, others) is None
    assert same is names and names == expected


# --- datasets, profiles, models, events ----------------------------------------

class Frame:
    pass


class FrameSimple(SimpleDataset[Frame, Frame]):
    pass


class FrameBias(BiasDataset[Frame, Frame]):
    pass


class FramePredictions(PredictionCache[Frame, Frame]):
    pass


def test_dataset_generics_usable_as_bases_and_instances_hashable():
    simple, bias = FrameSimple(), FrameBias()
    assert isinstance(simple, AbstractDataset) and isinstance(bias, AbstractDataset)
    assert len({simple, FrameSimple(), bias}) == 3
    cache = FramePredictions()
    assert cache in {cache}
    assert issubclass(AbstractDataset, ABC)
    assert not AbstractDataset.__abstractmethods__
    with pytest.raises(TypeError):
        PredictionCache[Frame]


def test_enums_have_required_members():
    assert {m.name for m in DatasetSegment} == {"ALL", "TRAINING", "VALIDATION", "TESTING"}
    assert DataBackend.SPARK is not DataBackend.PANDAS
    assert {m.name for m in FeatureType} == {"Continuous", "Categorical", "Date", "ID"}


def test_data_profile_keeps_feature_order_and_rejects_unknown_keywords():
    kwargs = dict(condition=None, type=FeatureType.Continuous, minimum=0, maximum=1,
                  distinct_values=2, missing_values=0, missing_values_percentage=0.0)
    profile = DataProfile(name="ds", hash="h")
    first, second = FeatureDataProfile(feature="x", **kwargs), FeatureDataProfile(feature="y", **kwargs)
    profile.add_feature_profile(first)
    profile.add_feature_profile(second)
    assert profile.feature_profiles == [first, second]
    assert DataProfile(name="other", hash="h").feature_profiles == []
    with pytest.raises(TypeError):
        FeatureDataProfile(feature="x", extra=1, **kwargs)
    with pytest.raises(TypeError):
        FeatureDataProfile("x", **kwargs)


def test_bias_params_store_keywords():
    params = BiasParams(protected="sex", privileged=["m"], unprivileged=["f"],
                        positive_outcome_label=1, negative_outcome_label=0)
    assert (params.protected, params.privileged, params.unprivileged,
            params.positive_outcome_label, params.negative_outcome_label) == ("sex", ["m"], ["f"], 1, 0)


def test_base_model_requires_fit_and_predict():
    class OnlyFit(BaseModel):
        def fit(self, x, y):
            return self

    class Full(OnlyFit):
        def predict(self, x):
            return x

    with pytest.raises(TypeError):
        OnlyFit()
    assert Full().predict(2) == 2


def test_handle_event_records_in_order_and_clears_in_place():
    held = events.received
    events.clear_events()
    a, b = FrameSimple(), FrameBias()
    events.handle_event(events.Events.DATASET_CREATED, a)
    events.handle_event(events.Events.DATASET_CREATED, b)
    assert held == [(events.Events.DATASET_CREATED, a), (events.Events.DATASET_CREATED, b)]
    events.clear_events()
    assert held == [] and events.received is held


def test_import_pulls_in_neither_spark_nor_pandas():

    code = (
        "import sys, vesk, vesk.config, vesk.datasets, vesk.dataprofile, vesk.utils, "
        "vesk.calculation_handlers, vesk.biasparams, vesk.model, vesk.db.events\n"
        "bad = [m for m in sys.modules if m.split('.')[0] in ('pyspark', 'pandas')"
        " or m == 'vesk.spark']\n"
        "assert not bad, bad"
    )
    env = {**os.environ, "PYTHONPATH": os.pathsep.join(sys.path)}
    subprocess.run([sys.executable, "-c", code], check=True, env=env)
