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


# On 5000 rows the threshold is 5 distinct values: 4 is categorical, 5 and 6 are continuous.
KINDS = [
    ("below int", lambda i: i % 4, "categorical"),
    ("at smallint", lambda i: i % 5, "continuous"),
    ("above tinyint", lambda i: i % 6, "continuous"),
    ("null_at int", lambda i: None if i % 5 == 0 else i % 4, "continuous"),  # 4 values and the null
    ("null_below int", lambda i: None if i % 4 == 0 else i % 3, "categorical"),
    ("sparse bigint", lambda i: (i % 4) * 1_000_003 - 2 ** 62, "categorical"),
    ("dec_below decimal(5,2)", lambda i: Decimal(i % 4) / 100, "categorical"),
    # values apart only in their last digits: any detour through doubles would merge them
    ("huge_long bigint", lambda i: 2 ** 62 + i % 5, "continuous"),
    ("fine_dec decimal(38,18)", lambda i: Decimal(f"1{'0' * 19}.{i % 5:018d}"), "continuous"),
    ("ident bigint", lambda i: i, "continuous"),
    ("spread int", lambda i: (i * 7919) % 4999, "continuous"),
]


@pytest.mark.parametrize("plan_width", [None, 1, 4])
def test_decisions_are_those_of_the_exact_rule_on_mixed_columns(spark, plan_width, monkeypatch):
    import vesk.spark.utils as utils

    if plan_width is not None:
        # the columns split over several narrow plans, their counts keyed back to their columns
        monkeypatch.setattr(utils, "_columns_per_plan", plan_width)
    ddl = ", ".join(f"`{spec.split()[0]}` {spec.split()[1]}" for spec, _, _ in KINDS)
    df = spark.createDataFrame([tuple(f(i) for _, f, _ in KINDS) for i in range(5000)], ddl)
    categorical, continuous = guess_cont_cat_col(df)
    expected_cat = sorted(spec.split()[0] for spec, _, kind in KINDS if kind == "categorical")
    assert categorical == expected_cat
    assert continuous == sorted(set(df.columns) - set(expected_cat))


def test_jobs_do_not_grow_with_the_columns(spark_one_job, count_jobs):
    rows = spark_one_job.range(3000)
    narrow = rows.selectExpr("id", "id % 2 as a")
    # more two-valued columns than one narrow plan takes, so the exact pass spans several
    wide = rows.selectExpr("id", "id * 7 as b", *[f"(id + {k}) % 2 as c{k:02}" for k in range(40)],
                           *[f"cast((id + {k}) % 2 as decimal(6,1)) as d{k}" for k in range(4)])
    with count_jobs() as few:
        narrow_kinds = guess_cont_cat_col(narrow)
    with count_jobs() as many:
        wide_kinds = guess_cont_cat_col(wide)
    assert narrow_kinds == (["a"], ["id"])
    assert wide_kinds == (sorted(c for c in wide.columns if c[0] in "cd"), ["b", "id"])
    # the row count, a sampled pass and one exact pass, whatever the number of columns
    assert many.jobs == few.jobs <= 3
