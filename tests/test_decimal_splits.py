"""Frames of one column in decimal types that no decimal(38) holds together: Spark's union (and
the comparison of a join or a multiset difference) brings them to one type by rounding away the
places. The datasets, the builders, the comparisons and the precalculated model refuse such
frames before any job; frames whose types one decimal holds keep their exact values."""

import math
import re
from decimal import Decimal

import numpy as np
import pytest
from pyspark.sql import DataFrame

from vesk.biasparams import BiasParams
from vesk.datasets import SimpleDataset
from vesk.spark.datasets.base_spark_dataset import BaseSparkDatasetMixin
from vesk.spark.datasets.bias_spark_dataset import BiasSparkDataset
from vesk.spark.datasets.builders.bias_dataset_builder import BiasSparkDatasetBuilder
from vesk.spark.datasets.builders.simple_dataset_builder import SimpleSparkDatasetBuilder
from vesk.spark.datasets.simple_spark_dataset import SimpleSparkDataset
from vesk.spark.model import SparkPrecalculatedModel


class Plain(BaseSparkDatasetMixin, SimpleDataset[DataFrame, DataFrame]):
    pass


WIDE, WHOLE = "decimal(38,18)", "decimal(38,0)"
# training holds 0.25, which a union in decimal(38,0) would make 0
TRAINING = [(Decimal("0.25"), "a", 0), (Decimal("2.5"), "b", 1)]
VALIDATION = [(Decimal("1.75"), "a", 1)]
TESTING = [(Decimal(7), "b", 0)]


def splits(spark, types):
    return [spark.sql(" UNION ALL ".join(f"SELECT {literal(t, v)} AS v, '{g}' AS g, {y} AS y" for v, g, y in rows))
            for rows, t in zip((TRAINING, VALIDATION, TESTING), types)]


def by_hand(tr, va, te):
    builder = SimpleSparkDatasetBuilder().add_feature_names(["v", "g"]).add_target_name("y")
    builder = builder.add_feature_training_data(tr).add_feature_validation_data(va)
    builder.add_feature_test_data(te)
    return builder.add_continuous_features(["v"]).build()


# Every way to a dataset from three splits; those that guess kinds (no kind list given) would
# guess over the union.
WAYS = {
    "mixin": lambda tr, va, te: Plain(training_data=tr, validation_data=va, testing_data=te, feature_names=["v", "g"],
                                      continuous_features=["v"], categorical_features=["g"], target_name="y"),
    "simple dataset": lambda tr, va, te: SimpleSparkDataset(
        tr, va, te, feature_names=["v", "g"], continuous_features=["v"], categorical_features=["g"]),
    "bias dataset": lambda tr, va, te: BiasSparkDataset(
        tr, va, te, feature_names=["v", "g"], continuous_features=["v"], categorical_features=["g"],
        protected_name="g"),
    "simple factory, guessing": lambda tr, va, te: SimpleSparkDatasetBuilder.from_split_spark_dataframes(tr, va, te),
    "simple factory, testing columns in another order": lambda tr, va, te: (
        SimpleSparkDatasetBuilder.from_split_spark_dataframes(tr, va, te.select("g", "y", "v"), target_feature="y")),
    "bias factory": lambda tr, va, te: BiasSparkDatasetBuilder.from_split_spark_dataframes(
        tr, va, te, protected_feature="g", cont_features=["v"]),
    "simple one call": lambda tr, va, te: SimpleSparkDatasetBuilder.datasets(
        training_features=tr, validation_features=va, testing_features=te, label="y", cont_col=["v"],
        register_creation=False),
    "bias one call": lambda tr, va, te: BiasSparkDatasetBuilder.datasets(
        training_features=tr, validation_features=va, testing_features=te, label="y",
        bias_params=BiasParams(protected="g", privileged=["a"], unprivileged=["b"], positive_outcome_label=1,
                               negative_outcome_label=0),
        register_creation=False),
    "builder by hand": by_hand,
}

# Splits whose union would round the places of the decimal(38,18) ones. A split of nulls alone
# (void, or void inside an array, a struct or a map) unites with any type without widening it: it
# leaves the others' union as it is.
ROUNDING_SPLITS = [
    (WIDE, WIDE, WHOLE),
    (WIDE, "void", WHOLE),
    ("array<decimal(38,18)>", "array<void>", "array<decimal(38,0)>"),
    ("struct<d:decimal(38,18)>", "struct<d:void>", "struct<d:decimal(38,0)>"),
    ("map<string,decimal(38,18)>", "map<void,void>", "map<string,decimal(38,0)>"),
]


@pytest.mark.parametrize("types", ROUNDING_SPLITS, ids=lambda types: types[1])
@pytest.mark.parametrize("way", list(WAYS))
def test_every_way_to_a_dataset_refuses_splits_that_a_union_would_round(spark, count_jobs, way, types):
    tr, va, te = splits(spark, types)
    assert [f.dataType.simpleString() for f in (tr.schema["v"], va.schema["v"], te.schema["v"])] == list(types)
    with count_jobs() as jobs:
        with pytest.raises(ValueError) as error:
            WAYS[way](tr, va, te)
    message = str(error.value)
    assert message.startswith(f"Column 'v' is {types[0]} in training, {types[1]} in validation and {types[2]} in "
                              "testing: no decimal type holds the values of all of them")
    assert "Cast the column to one type in every split" in message
    # read from the schemas: nothing guessed, split or looked at
    assert jobs.jobs == 0


def literal(t, value):
    """SQL of `value` as a value of type t, inside arrays, structs and maps as the type says; of
    type void a null, and an empty array or map where the elements are void."""
    if t == "void":
        return "NULL"
    if t in ("array<void>", "map<void,void>"):
        return t[:t.index("<")] + "()"
    if t.startswith("array<"):
        return f"array({literal(t[6:-1], value)})"
    if t.startswith("struct<"):
        return f"named_struct('d', {literal(t[9:-1], value)})"
    if t.startswith("map<"):
        return f"map('k', {literal(t.split(',', 1)[1][:-1], value)})"
    return f"CAST({value} AS {t})"


def split_values(t, fractional):
    """Values that a split of type t holds exactly: whole ones where it has no places, nulls alone
    where it is void."""
    if t == "void":
        return ["NULL", "NULL"]
    return ["7", "-3"] if t in ("bigint", "smallint") or ",0)" in t else fractional


@pytest.mark.parametrize("types, refused", [
    # the places of the decimal(38,18) splits would go
    ((WIDE, WIDE, WHOLE), True),
    (("decimal(10,2)", "decimal(38,0)", "decimal(10,2)"), True),
    (("decimal(38,30)", "decimal(20,0)", "decimal(38,30)"), True),
    # a bigint unites as decimal(20,0): 20 whole digits and 19 places is one too many
    (("decimal(38,19)", "bigint", "decimal(38,19)"), True),
    (("array<decimal(38,18)>", "array<decimal(38,0)>", "array<decimal(38,18)>"), True),
    (("struct<d:decimal(38,18)>", "struct<d:decimal(38,0)>", "struct<d:decimal(38,18)>"), True),
    (("map<string,decimal(38,18)>", "map<string,decimal(38,18)>", "map<string,decimal(38,0)>"), True),
    # a void split, at any depth, neither saves the others nor stops the check
    (("void", "bigint", "decimal(38,19)"), True),
    (("map<string,decimal(38,18)>", "map<string,void>", "map<string,decimal(38,0)>"), True),
    (("struct<d:array<decimal(38,0)>>", "struct<d:array<void>>", "struct<d:array<decimal(38,18)>>"), True),
    # one decimal holds them all: today's union, exact
    (("decimal(38,18)", "bigint", "decimal(38,18)"), False),
    (("decimal(20,2)", "decimal(36,0)", "decimal(20,2)"), False),
    (("decimal(38,33)", "smallint", "decimal(38,33)"), False),
    (("decimal(10,2)", "decimal(10,2)", "decimal(10,2)"), False),
    (("decimal(38,18)", "void", "bigint"), False),
    (("void", "decimal(20,2)", "decimal(36,0)"), False),
])
@pytest.mark.parametrize("session", ["spark", "spark_ansi_off"])
def test_refused_where_no_decimal_holds_the_splits_types(request, session, types, refused):
    spark = request.getfixturevalue(session)
    values = [split_values(t, f) for t, f in zip(types, (["0.25", "2.5"], ["1.75"], ["0.5"]))]
    frames = [spark.sql(" UNION ALL ".join(f"SELECT {literal(t, v)} AS v, {i} AS y" for v in vs))
              for i, (t, vs) in enumerate(zip(types, values))]
    make = lambda: Plain(*frames, feature_names=["v"], categorical_features=["v"], target_name="y")  # noqa: E731
    if refused:
        with pytest.raises(ValueError, match=re.escape(
                f"Column 'v' is {types[0]} in training, {types[1]} in validation and {types[2]} in testing")):
            make()
        return
    ds = make()
    # the union keeps every value of every split exactly (a void split's nulls are no values)
    exact = sorted(Decimal(v) for vs in values for v in vs if v != "NULL")
    assert (ds.feature_min("v"), ds.feature_max("v")) == (exact[0], exact[-1])
    # the nulls of a void split are one category of their own, first as Spark orders them
    nulls = (None,) if "void" in types else ()
    assert ds.get_feature_categories("v") == nulls + tuple(exact)


# ---- two datasets, or a frame and stored predictions, compared ------------------------------

def one_column(spark, ddl, values, target=None):
    """A dataset whose feature v holds the values; or, with a target name, whose target does."""
    rows = [(Decimal(v), i % 2) for i, v in enumerate(values)]
    if target is None:
        frame = spark.createDataFrame(rows, f"v {ddl}, y int")
        return SimpleSparkDataset(frame, feature_names=["v"], continuous_features=["v"], target_name="y")
    frame = spark.createDataFrame(rows, f"{target} {ddl}, f int")
    return SimpleSparkDataset(frame, feature_names=["f"], continuous_features=["f"], target_name=target,
                              target_categorical=False)


@pytest.mark.parametrize("mine, theirs, same", [
    # 0.25 and 0 are one value in decimal(38,0): a comparison there would say they are equal
    ((WIDE, ["0.25", "3"]), (WHOLE, ["0", "3"]), ValueError),
    (("decimal(10,2)", ["0.25"]), ("decimal(38,0)", ["0"]), ValueError),
    # one decimal holds both: compared exactly
    (("decimal(10,2)", ["1.00", "3"]), ("decimal(20,0)", ["3", "1"]), True),
    (("decimal(10,2)", ["1.50", "3"]), ("decimal(20,0)", ["1", "3"]), False),
])
@pytest.mark.parametrize("targets", [None, ("v", "w")], ids=["features", "targets of two names"])
def test_compare_feature_refuses_columns_that_a_comparison_would_round(spark, count_jobs, mine, theirs, same,
                                                                       targets):
    a = one_column(spark, *mine, target=targets and targets[0])
    b = one_column(spark, *theirs, target=targets and targets[1])
    a.number_of_samples, b.number_of_samples  # counted now, memoised
    if same is ValueError:
        with count_jobs() as jobs, pytest.raises(ValueError, match=re.escape(
                f"Column 'v' is {mine[0]} in this dataset and {theirs[0]} in the other dataset")):
            a.compare_feature(b, "v")
        assert jobs.jobs == 0
    else:
        assert a.compare_feature(b, "v") is same
        assert b.compare_feature(a, targets[1] if targets else "v") is same


@pytest.mark.parametrize("mine, theirs", [
    ((WIDE, ["0.25", "0.75"]), (WHOLE, ["1", "3"])),
    (("decimal(38,30)", ["1e-21", "3e-21"]), ("decimal(20,0)", ["0", "0"])),
    (("decimal(10,2)", ["1.25", "2.5"]), ("decimal(20,0)", ["7", "-3"])),  # one decimal holds both
])
def test_combined_std_pools_the_exact_values_with_numpy(spark, mine, theirs):
    a, b = one_column(spark, *mine), one_column(spark, *theirs)
    expected = np.std([float(Decimal(v)) for v in mine[1] + theirs[1]], ddof=1)
    assert a.feature_combined_std(b, "v") == pytest.approx(expected, rel=1e-12, abs=0)


@pytest.mark.parametrize("x_type, stored_type, refused", [
    (WIDE, WHOLE, True),
    ("decimal(10,2)", "decimal(38,0)", True),
    ("decimal(10,2)", "decimal(20,0)", False),
])
def test_precalculated_predictions_are_not_joined_on_rounded_keys(spark, x_type, stored_type, refused):
    stored = spark.createDataFrame([(Decimal(0), "zero"), (Decimal(2), "two")], f"v {stored_type}, p string")
    x = spark.createDataFrame([(Decimal("0.25"),), (Decimal(2),)], f"v {x_type}")
    model = SparkPrecalculatedModel(stored, "p")
    if refused:
        with pytest.raises(ValueError, match=re.escape(f"Column 'v' is {x_type} in x and {stored_type} in the "
                                                       "stored predictions")):
            model.predict(x)
        return
    # 0.25 has no stored prediction; 2 has its own
    assert sorted(model.predict(x).collect(), key=lambda r: r.v) == [(Decimal("0.25"), None), (Decimal(2), "two")]
