"""Precalculated predictions asked for on a frame they cannot be joined to."""

import pytest

from vesk.spark.model import SparkPrecalculatedModel


@pytest.fixture(scope="module")
def stored(spark):
    return spark.createDataFrame([(1, "a", 0.1), (2, "b", 0.2)], "id int, key string, pred double")


@pytest.mark.parametrize("x_schema", [
    "other int",
    "pred double",  # only a stale prediction column: it is replaced, never joined on
    "other int, pred double",
])
def test_predict_on_a_frame_sharing_no_column_is_refused(spark, stored, x_schema):
    x = spark.createDataFrame([], x_schema)
    with pytest.raises(ValueError, match=(
            r"^SparkPrecalculated can only predict on a frame that shares a column with its precalculated "
            r"predictions: x has none of \['id', 'key'\]$")):
        SparkPrecalculatedModel(stored, "pred").predict(x)
