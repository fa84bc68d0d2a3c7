"""guess_cont_cat_col: categorical and continuous columns by Spark type and distinct share."""

import datetime
from decimal import Decimal

import pytest

from vesk.spark.utils import guess_cont_cat_col


def test_small_frame_kinds_follow_the_types(spark):
    df = spark.createDataFrame(
        [(1, 2.0, 3.0, "a", True, datetime.date(2020, 1, 1), datetime.datetime(2020, 1, 1), Decimal("1.0"), 5)],
        "z_int int, b_double double, c_float float, d_text string, e_flag boolean, f_day date, g_at timestamp, "
        "h_dec decimal(3,1), a_long bigint")
    # names come back sorted, not in schema order
    assert guess_cont_cat_col(df) == (
        ["d_text", "e_flag", "f_day", "g_at"], ["a_long", "b_double", "c_float", "h_dec", "z_int"])


@pytest.mark.parametrize("rows,value_of,expected_kind", [
    (1001, lambda i: 7, "categorical"),
    (1001, lambda i: None, "categorical"),
    (2000, lambda i: i % 2, "continuous"),   # exactly 0.001: not below the threshold
    (3000, lambda i: i % 2, "categorical"),
    (3000, lambda i: None if i % 3 == 0 else i % 2, "continuous"),  # the null is a third value: 0.001
    (1000, lambda i: 1, "continuous"),
])
def test_integral_columns_by_distinct_share(spark, rows, value_of, expected_kind):
    df = spark.createDataFrame([(value_of(i), float(i)) for i in range(rows)], "k int, x double")
    categorical, continuous = guess_cont_cat_col(df)
    assert continuous.count("x") == 1
    assert ("k" in categorical) == (expected_kind == "categorical")
    assert ("k" in continuous) == (expected_kind == "continuous")


def test_decimal_and_long_columns_are_counted_like_integers(spark):
    df = spark.createDataFrame([(Decimal("2.50"), 3, i) for i in range(1500)], "d decimal(4,2), l bigint, n int")
    assert guess_cont_cat_col(df) == (["d", "l"], ["n"])


def test_only_float_columns_give_no_categorical_names(spark):
    df = spark.createDataFrame([(1.0, 2.0)], "b double, a double")
    assert guess_cont_cat_col(df) == ([], ["a", "b"])


def test_empty_frame_with_an_integer_column_divides_by_zero(spark):
    with pytest.raises(ZeroDivisionError):
        guess_cont_cat_col(spark.createDataFrame([], "a int, b string"))


def test_empty_frame_without_integral_columns(spark):
    assert guess_cont_cat_col(spark.createDataFrame([], "a double, b string")) == (["b"], ["a"])


def test_job_count_does_not_grow_with_the_columns(spark, count_jobs):
    narrow = spark.range(50).selectExpr("id", "id % 3 as a")
    wide = spark.range(50).selectExpr("id", *[f"id % {k + 2} as c{k}" for k in range(8)])
    with count_jobs() as few:
        guess_cont_cat_col(narrow)
    with count_jobs() as many:
        guess_cont_cat_col(wide)
    assert many.jobs == few.jobs
