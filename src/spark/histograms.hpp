// Histogram counting in Spark SQL, shared by the utils histograms, the dataset histogram and the
// histogram handler.
#pragma once

#include "spark/common.hpp"

#include <string>

namespace spark {

std::string type_name_of(const py::handle& o);

// `bins` read the way range() reads an int: anything with __index__, never a float; at least 1.
long checked_bins(const std::string& func, const py::object& bins);

py::object decimal_type();

// An integer or Decimal as a Spark SQL decimal literal, never in exponent form.
std::string decimal_literal(const py::object& x);

// The step of `bins` equal-width buckets from `min_val` to `max_val` (either way round): a true
// division of numbers, or, where a bound is a decimal (a whole-number one then reads as the
// decimal it equals), the exact difference divided to 28 digits, ties to even.
py::object histogram_step(py::object min_val, py::object max_val, const py::object& bins);

// The edges of such buckets, min_val + i * step: floating-point where the step is, else decimal,
// the bounds themselves at the ends.
py::list histogram_edges(const py::object& min_val, const py::object& max_val, const py::object& step, long bins);

// Whether n equal steps from lo to hi are each far above a double's rounding of their size.
bool steps_far_above_rounding(double lo, double hi, long n);

// Whether every two neighbouring edges that differ still differ as doubles; `evenly_spaced`
// edges (histogram_edges') are told by their spacing where it is wide.
bool doubles_hold_apart(const py::list& edges, bool evenly_spaced = false);

// The digits of a whole-number or decimal type: those before the point and those after it;
// false for any other type.
bool decimal_digits(const py::object& data_type, int& whole, int& fraction);

// Buckets of a whole-number or decimal column over decimal edges (ascending or descending),
// compared exactly in Spark SQL: the column read as `value` (SQL of `column`, the quoted column)
// under the name `name`, which must not be lo_ or h_; the rows to count (`inside`; none where
// `any` is false); and the bucket of each, 0..n-1: bucket i holds [edges[i], edges[i+1]), the
// last one its upper edge too. With `clamp` every non-null value counts, one beyond the edges in
// the bucket nearest to it. Evenly spaced edges take one division unless `divide` is false:
// edges evenly spaced by chance are searched, with comparisons alone.
struct ExactBuckets {
    bool any = false;
    std::string value, inside, bucket;
};
ExactBuckets exact_buckets(const py::list& edges, const py::object& type, const std::string& column,
                           const std::string& name, bool clamp, bool divide = true);

// computeNumericHistogram's (edges, counts) of a column from its distinct non-missing values
// and their counts, without a query; None without values, or where the query refuses the range.
py::object numeric_histogram_of_counts(const py::object& field_type, const py::list& values, const py::list& counts,
                                       const py::object& bins);

// Counts of a column's values (SQL `value` of type `type`) in the n buckets of `edges`, made with
// `step`: bucket i holds edges[i] <= v < edges[i+1], the last one its upper edge too. With `max_val`
// every value counts, one beyond the edges in the bucket nearest to it.
py::list count_in_buckets(const py::object& df, const std::string& value, const py::object& type,
                          const py::list& edges, const py::object& step, long n, const py::object& max_val,
                          bool may_hold_nan);

}  // namespace spark
