// Per-column work over many columns, in Spark plans of a bounded number of columns united in
// one job. The code Spark generates for one plan grows with its columns, and a method past the
// JVM's compile limit runs interpreted: one plan over dozens of columns is many times slower
// than the same work in plans of a few columns each. The data profile and the column-kind
// guess share this.
#pragma once

#include "spark/common.hpp"

#include <utility>
#include <vector>

namespace spark {

// Columns per plan. The profile of 1M rows x 200 mixed columns on 8 cores took 36 s in plans of
// 8, 24 s in plans of 16 and 18 s in plans of 32 (bench/bench_profile.py --plan-widths): every
// plan adds stages and compiled code of its own, which narrow plans pay for more often than
// they gain. The module attribute `vesk.spark.utils._columns_per_plan` starts at it, a private
// knob for benchmarks.
constexpr long kColumnsPerPlan = 32;
size_t columns_per_plan();

// Consecutive runs [begin, end) of n columns, each at most columns_per_plan() long.
std::vector<std::pair<size_t, size_t>> column_runs(size_t n);

// The plans' rows, from one job: the plans are united by column name, and a column that a plan
// does not have is null in its rows.
py::list collect_united(const std::vector<py::object>& plans);

// A column whose distinct values are counted.
struct CountedColumn {
    long index;            // reported as `i` with the count
    py::object name;       // top-level column name
    py::object data_type;  // its Spark type
};

// One plan of (i, n): n the number of distinct values of column i, for each of `cols` that has
// a counted value; None without columns. The values are counted on narrow (column, value) rows,
// one per row and column, from plans of columns_per_plan() columns. NaN counts as a missing
// value; missing values are skipped, or counted as one more value when `missing_is_a_value`.
// Maps are compared by their entries, whatever order they were inserted in.
py::object distinct_counts(const py::object& frame, const std::vector<CountedColumn>& cols, bool missing_is_a_value);

}  // namespace spark
