// Histogram counting in Spark SQL: edges and steps, buckets of doubles, exact buckets of
// decimals, values near an edge placed on the host, and the counts per bucket.
#include "spark/histograms.hpp"

#include <algorithm>
#include <cmath>
#include <functional>
#include <limits>
#include <stdexcept>
#include <utility>
#include <vector>

namespace spark {

namespace {

// The most buckets a histogram may have: every bucket is a row that comes back to the
// driver, and far larger counts ran the driver out of heap.
constexpr long kMaxBins = 1000000;

}  // namespace

std::string type_name_of(const py::handle& o) { return py::str(py::type::of(o).attr("__name__")); }

// `bins` read the way range() reads an int: anything with __index__ (bool and NumPy integers
// too), never a float. 0 passes: the step's division by zero reports it.
long checked_bins(const std::string& func, const py::object& bins) {
    py::object n;
    try {
        n = builtin("int")(py::module_::import("operator").attr("index")(bins));
    } catch (py::error_already_set& err) {
        if (!err.matches(PyExc_TypeError)) throw;
        throw py::type_error(func + ": bins must be an integer, not " + type_name_of(bins) + " (" +
                             std::string(py::repr(bins)) + ")");
    }
    if (truthy(compare(n, py::int_(0), Py_LT)))
        throw py::value_error(func + ": bins must be at least 1, got " + std::string(py::str(n)));
    if (truthy(compare(n, py::int_(kMaxBins), Py_GT)))
        throw py::value_error(func + ": bins must be at most " + std::to_string(kMaxBins) + ", got " +
                              std::string(py::str(n)));
    return n.cast<long>();
}

namespace {

// A double as Spark SQL text that reads back as the same double (a literal without the D
// suffix would be a decimal).
std::string double_literal(double d) { return std::string(py::repr(py::float_(d))) + "D"; }

// Evenly spaced edges in doubles: edge 0 is `lo` and edge n `hi`, exactly, so that the bounds
// lie on the edges; edge k between them is lo + k * step, the product formed first, as NumPy's
// and Spark SQL's doubles give it. On a range a few doubles wide an inner edge can round past
// `hi`; it is held at `hi`, so that the edges never turn back.
struct DoubleEdges {
    double lo, step, hi;
    long n;
    bool capped() const {
        const double inner = lo + static_cast<double>(n - 1) * step;
        return n > 1 && (step >= 0 ? inner > hi : inner < hi);
    }
    std::string at(const std::string& k) const {
        std::string edge = "(" + double_literal(lo) + " + (" + k + ") * " + double_literal(step) + ")";
        if (!capped()) return edge;
        return std::string(step >= 0 ? "LEAST(" : "GREATEST(") + edge + ", " + double_literal(hi) + ")";
    }
    py::object array(const py::object& np) const {
        py::object a = np.attr("arange")(n + 1) * py::float_(step) + py::float_(lo);
        if (capped()) a = np.attr(step >= 0 ? "minimum" : "maximum")(a, py::float_(hi));
        a[py::int_(0)] = py::float_(lo);
        a[py::int_(n)] = py::float_(hi);
        return a;
    }
};

// SQL of the bucket of the double `x` among the edges: the last k whose edge is at most x, 0
// below edge 0; n or more past edge n, which the caller counts in bucket n - 1. A null x has no
// bucket. The bucket arithmetic floor((x - lo) * scale), with a scale a hair low, guesses it at
// most one too low, and one comparison with the next edge corrects it. The guess grows with x,
// so over one bucket its error lies between its errors at the bucket's lower edge and just below
// the next edge: checked here for every bucket, in Spark's doubles. Edges a few doubles apart,
// where the guess may be further off, get a binary search among them instead. `x` is a column
// name other than the search's lambda names; `from_lo` tells that no x lies below edge 0.
std::string bucket_sql(const py::object& np, const DoubleEdges& e, const std::string& x, bool from_lo) {
    const long n = e.n;
    const std::string last = std::to_string(n - 1);
    py::object a = e.array(np);
    auto edge = [&](long k) { return a[py::int_(k)].cast<double>(); };
    if (edge(n - 1) <= edge(0)) {  // every inner edge on edge 0 (or none)
        const std::string top = double_literal(edge(n - 1));
        return "CASE WHEN " + x + " >= " + top + " THEN " + last + " WHEN " + x + " < " + top + " THEN 0 END";
    }
    const double scale = static_cast<double>(n) / (edge(n) - edge(0)) * (1.0 - std::ldexp(1.0, -40));
    if (std::isfinite(scale)) {
        py::object slice = builtin("slice");
        py::object inner = a[slice(1, n)];
        py::object points = np.attr("concatenate")(
            py::make_tuple(a[slice(0, n)], np.attr("nextafter")(inner, -INFINITY)));
        py::object truth = np.attr("searchsorted")(inner, points, "side"_a = "right");
        py::object guess =
            np.attr("clip")(np.attr("floor")((points - py::float_(e.lo)) * py::float_(scale)), 0, n - 1);
        py::object err = guess - truth;
        if (np.attr("min")(err).cast<double>() >= -1 && np.attr("max")(err).cast<double>() <= 0) {
            std::string g = "FLOOR((" + x + " - " + double_literal(e.lo) + ") * " + double_literal(scale) + ")";
            if (!from_lo) g = "GREATEST(" + g + ", 0)";
            return g + " + IF(" + x + " >= " + e.at(g + " + 1") + ", 1, 0)";
        }
    }
    long top = 1;
    while (top * 2 <= n - 1) top *= 2;
    std::string halves;
    for (long h = top; h >= 1; h /= 2) halves += (halves.empty() ? "" : ", ") + std::to_string(h);
    return "aggregate(array(" + halves + "), IF(" + x + " IS NULL, NULL, 0), (lo_, h_) -> IF(lo_ + h_ <= " + last +
           " AND " + x + " >= " + e.at("lo_ + h_") + ", lo_ + h_, lo_))";
}

// Buckets of at most this many are collected as rows; more come back through Arrow, which
// brings a million in about a second where Row objects took ten.
constexpr long kRowCollectedBuckets = 10000;

}  // namespace

py::object decimal_type() { return py::module_::import("decimal").attr("Decimal"); }

namespace {

// A value with its sign turned: a decimal exactly, whatever the caller's context.
py::object negated(const py::handle& value) {
    if (py::isinstance(value, decimal_type())) return value.attr("copy_negate")();
    PyObject* r = PyNumber_Negative(value.ptr());
    if (!r) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(r);
}

// The significant digits of a decimal's coefficient.
size_t coefficient_digits(const py::object& d) { return py::len(d.attr("as_tuple")().attr("digits")); }

}  // namespace

py::object histogram_step(py::object min_val, py::object max_val, const py::object& bins) {
    py::object decimal = decimal_type();
    const bool lo_dec = py::isinstance(min_val, decimal), hi_dec = py::isinstance(max_val, decimal);
    if ((lo_dec || hi_dec) && (lo_dec || py::isinstance<py::int_>(min_val)) &&
        (hi_dec || py::isinstance<py::int_>(max_val))) {
        py::object difference = exact_decimal_context().attr("subtract")(decimal(max_val), decimal(min_val));
        return default_decimal_context().attr("divide")(difference, bins);
    }
    return true_divide(max_val - min_val, bins);  // a decimal beside a float fails here, as in Python
}

py::list histogram_edges(const py::object& min_val, const py::object& max_val, const py::object& step, long bins) {
    if (py::isinstance<py::float_>(step)) {
        // the same doubles as min_val + i * step, without a million host operations
        py::object np = py::module_::import("numpy");
        py::object to_float = builtin("float");
        DoubleEdges e{to_float(min_val).cast<double>(), step.cast<double>(), to_float(max_val).cast<double>(), bins};
        return e.array(np).attr("tolist")();
    }
    // min_val + i * step for each inner i, the loop run by the host's map. Bounds of up to 28
    // digits keep the edges of 28-digit arithmetic, the product formed first; 28 digits cannot
    // tell wider bounds apart, so their edges are exact, and ascend as the bounds do.
    py::object lo = decimal_type()(min_val), hi = decimal_type()(max_val);
    const bool wide = coefficient_digits(lo) > 28 || coefficient_digits(hi) > 28;
    py::object context = wide ? exact_decimal_context() : default_decimal_context();
    py::object repeat = py::module_::import("itertools").attr("repeat");
    py::object map = builtin("map"), inner = builtin("range")(1, bins);
    py::list edges;
    // One fused operation per edge where it rounds as the two would: an exact context never
    // rounds, and where i * step needs at most 28 digits only the sum is rounded either way.
    if (wide || coefficient_digits(step) + std::to_string(bins).size() <= 28)
        edges = builtin("list")(map(context.attr("fma"), inner, repeat(step), repeat(lo)));
    else
        edges = builtin("list")(map(context.attr("add"), repeat(lo, bins - 1),
                                    map(context.attr("multiply"), inner, repeat(step))));
    edges.insert(0, lo);
    edges.append(hi);
    // an inner edge rounded past the last one is held there
    const int past = truthy(compare(step, py::int_(0), Py_LT)) ? Py_LT : Py_GT;
    for (long i = bins - 1; i > 0 && truthy(compare(edges[py::int_(i)], hi, past)); --i) edges[py::int_(i)] = hi;
    return edges;
}

bool steps_far_above_rounding(double lo, double hi, long n) {
    const double step = std::fabs(hi - lo) / static_cast<double>(n);
    return std::isfinite(step) && step > std::ldexp(std::max(std::fabs(lo), std::fabs(hi)), -40);
}

bool doubles_hold_apart(const py::list& edges, bool evenly_spaced) {
    py::object to_float = builtin("float");
    // edges a step apart that is far above a double's rounding of their size differ as doubles
    if (evenly_spaced && edges.size() > 1 &&
        steps_far_above_rounding(to_float(edges[0]).cast<double>(), to_float(edges[edges.size() - 1]).cast<double>(),
                                 static_cast<long>(edges.size() - 1)))
        return true;
    for (size_t i = 0; i + 1 < edges.size(); ++i) {
        py::object a = edges[i], b = edges[i + 1];
        if (!a.equal(b) && to_float(a).equal(to_float(b))) return false;
    }
    return true;
}

// The digits of a whole-number or decimal type: those before the point and those after it.
bool decimal_digits(const py::object& data_type, int& whole, int& fraction) {
    py::object T = py::module_::import("pyspark.sql.types");
    if (py::isinstance(data_type, T.attr("DecimalType"))) {
        fraction = data_type.attr("scale").cast<int>();
        whole = data_type.attr("precision").cast<int>() - fraction;
        return true;
    }
    fraction = 0;
    for (auto [name, digits] : {std::pair{"ByteType", 3}, {"ShortType", 5}, {"IntegerType", 10}, {"LongType", 19}})
        if (py::isinstance(data_type, T.attr(name))) {
            whole = digits;
            return true;
        }
    return false;
}

namespace {

// The last k of a..b whose `meets_at(k)` holds, as nested CASEs, given that it holds for a.
std::string nested_search(long a, long b, const std::function<std::string(long)>& meets_at) {
    if (a == b) return std::to_string(a);
    const long mid = a + (b - a + 1) / 2;
    return "CASE WHEN " + meets_at(mid) + " THEN " + nested_search(mid, b, meets_at) + " ELSE " +
           nested_search(a, mid - 1, meets_at) + " END";
}

// A halving search in SQL: the last k of 0..last whose condition holds, taking it to hold for 0
// and, once it fails, for no later k: `meets_at(k)` for a given k, `meets(k)` for k as SQL, which
// must not name the lambda's lo_ and h_. Few steps are spelt out as CASEs, which Spark compiles
// (a lambda it interprets, at several times the cost per row); many as a lambda, whose text does
// not grow with them.
std::string last_meeting(long last, const std::function<std::string(long)>& meets_at,
                         const std::function<std::string(const std::string&)>& meets) {
    if (last < 1) return "0";
    if (last < 64) return nested_search(0, last, meets_at);
    long top = 1;
    while (top * 2 <= last) top *= 2;
    std::string halves;
    for (long h = top; h >= 1; h /= 2) halves += (halves.empty() ? "" : ", ") + std::to_string(h);
    return "aggregate(array(" + halves + "), 0, (lo_, h_) -> IF(lo_ + h_ <= " + std::to_string(last) + " AND " +
           meets("lo_ + h_") + ", lo_ + h_, lo_))";
}

}  // namespace

namespace {

// For edges that histogram_edges made from edges[0] with `step`: the origin c such that a value of
// the column's grid (multiples of 10^-scale) lies at or past inner edge k exactly where it lies at
// or past c + k * step, which makes its bucket one division. Exact edges give c = edges[0]. Edges
// that 28 digits rounded once at one quantum 10^q finer than the grid give edges[0] less half a
// quantum (more, descending): the grid's values are even multiples of 10^q, so a value lies at or
// past a rounded edge exactly where it lies at or past the edge less half a quantum, ties rounding
// to it. Edges whose i * step was rounded first are checked edge by edge against that origin.
// Other edges (rounded at quanta that change along the way or reach the grid) give None.
py::object linear_origin(const py::list& edges, const py::object& step, int scale) {
    const long n = static_cast<long>(edges.size()) - 1;
    py::object decimal = decimal_type();
    py::object lo = edges[py::int_(0)], hi = edges[py::int_(n)];
    for (const py::object& d : {lo, hi, step})
        if (!py::isinstance(d, decimal) || !truthy(d.attr("is_finite")())) return py::none();
    if (truthy(step.attr("is_zero")())) return py::none();
    if (n < 2) return lo;
    py::object exact = exact_decimal_context();
    const py::int_ last(n - 1);
    // the inner edges' exact values at both ends; the others lie between them
    py::object first_sum = exact.attr("add")(lo, step), last_sum = exact.attr("fma")(last, step, lo);
    auto made = [&](const py::object& first, const py::object& final_) {
        return py::object(edges[py::int_(1)]).equal(first) && py::object(edges[last]).equal(final_);
    };
    if (coefficient_digits(lo) > 28 || coefficient_digits(hi) > 28) return made(first_sum, last_sum) ? lo : py::none();
    // 28-digit edges: i * step is formed apart, and may be rounded, where it can exceed 28 digits
    const bool once = coefficient_digits(step) + std::to_string(n).size() <= 28 ||
                      coefficient_digits(exact.attr("multiply")(last, step)) <= 28;
    py::object rounded = default_decimal_context();
    // every exact sum holds the digits from the largest's first to the finer operand's last
    const bool sums_exact = coefficient_digits(first_sum) <= 28 && coefficient_digits(last_sum) <= 28;
    py::object origin = lo;
    if (!sums_exact) {
        py::object adjusted = first_sum.attr("adjusted")();
        if (!adjusted.equal(last_sum.attr("adjusted")()) || truthy(first_sum.attr("is_zero")()) ||
            truthy(last_sum.attr("is_zero")()) ||
            truthy(first_sum.attr("is_signed")()) != truthy(last_sum.attr("is_signed")()))
            return py::none();
        const long quantum = adjusted.cast<long>() - 27;
        if (quantum >= -scale) return py::none();
        py::object half = exact.attr("scaleb")(decimal(5), quantum - 1);
        origin = exact.attr(truthy(step.attr("is_signed")()) ? "add" : "subtract")(lo, half);
    }
    if (once && made(rounded.attr("plus")(first_sum), rounded.attr("plus")(last_sum))) return origin;
    // each inner edge's threshold against the origin's
    py::object map = builtin("map"), repeat = py::module_::import("itertools").attr("repeat");
    py::object toward = py::module_::import("math").attr(truthy(step.attr("is_signed")()) ? "floor" : "ceil");
    py::object scaleb = exact.attr("scaleb"), slice = builtin("slice");
    py::object given = builtin("list")(map(toward, map(scaleb, edges[slice(1, n)], repeat(scale))));
    py::object linear = builtin("list")(
        map(toward, map(scaleb, map(exact.attr("fma"), builtin("range")(1, n), repeat(step), repeat(origin)),
                        repeat(scale))));
    return given.equal(linear) ? origin : py::none();
}

// A Decimal's precision and scale as a Spark SQL literal of it in plain digits.
std::pair<int, int> literal_type(const py::object& d) {
    const int digits = static_cast<int>(coefficient_digits(d));
    const int exponent = py::object(d.attr("as_tuple")().attr("exponent")).cast<int>();
    if (exponent >= 0) return {digits + exponent, 0};
    return {std::max(digits, -exponent), -exponent};
}

}  // namespace

std::string decimal_literal(const py::object& x) {
    std::string digits = py::isinstance<py::int_>(x) ? std::string(py::str(x))
                                                     : std::string(py::str(builtin("format")(x, "f")));
    return "(" + digits + "BD)";
}


// A value of decimal(p, s) lies at or above an edge exactly where it is at least the edge
// rounded up to s places (its threshold), and at or below it where it is at most the edge rounded
// down: decimals of the column's own type, compared with it without any widening. Descending
// edges mirror the rule (bucket i holds edges[i] >= v > edges[i+1]) with the thresholds rounded
// down; the values are never negated, which Spark does through a rounded value past 34 digits.
//
// Evenly spaced edges (`step` given) take one exact division in Spark: the value's distance past
// the first threshold, plus that threshold's distance past linear_origin, over the step. Spark's
// decimal types are kept within 38 digits at every operation, where no digit is rounded away;
// decimal(38, s > 6) loses a place in any subtraction, so there the distance is taken modulo a
// power of ten above the range. Other edges are searched by halves among their thresholds: a
// threshold beyond the type's range on the side of every value is met by all and held at the
// type's end; one on the other side is met by none, and it and the later ones are left out.
ExactBuckets exact_buckets_of(const py::list& edges, const py::object& step, const py::object& type,
                              const std::string& column, const std::string& name, bool clamp) {
    int whole = 0, scale = 0;
    if (!decimal_digits(type, whole, scale)) throw std::logic_error("exact buckets of a column that is not decimal");
    const int p = whole + scale;
    const std::string sql_type = "DECIMAL(" + std::to_string(p) + "," + std::to_string(scale) + ")";
    const long n = static_cast<long>(edges.size()) - 1;
    const bool up = !truthy(compare(edges[py::int_(0)], edges[py::int_(n)], Py_GT));
    ExactBuckets b;
    b.value = py::isinstance(type, py::module_::import("pyspark.sql.types").attr("DecimalType"))
                  ? column
                  : "CAST(" + column + " AS " + sql_type + ")";
    py::object context = exact_decimal_context(), decimal = decimal_type();
    py::object math = py::module_::import("math"), format = builtin("format");
    const py::int_ top = py::int_(10).attr("__pow__")(p) - py::int_(1);  // the largest unscaled value
    const py::object bottom = -top;
    // the far end of the values' range as the search goes, and the near one
    const py::object& end = up ? top : bottom;
    const py::object& start = up ? bottom : top;
    const int past = up ? Py_GT : Py_LT;
    const std::string meets = up ? " >= " : " <= ", within = up ? " <= " : " >= ";
    // an edge times 10^scale, rounded to a whole number; infinite edges lie beyond the range
    auto unscaled = [&](const py::object& edge, const char* rounding) -> py::object {
        if (truthy(edge.attr("is_infinite")()))
            return truthy(edge.attr("is_signed")()) ? py::object(bottom - py::int_(1)) : py::object(top + py::int_(1));
        return math.attr(rounding)(context.attr("scaleb")(edge, scale));
    };
    auto value_of = [&](const py::object& u) { return context.attr("scaleb")(decimal(u), -scale); };
    // an unscaled value as the decimal text of exactly `scale` places
    auto text = [&](const py::object& u) { return std::string(py::str(format(value_of(u), "f"))); };
    auto literal = [&](const py::object& u) { return "CAST('" + text(u) + "' AS " + sql_type + ")"; };
    const char* toward = up ? "ceil" : "floor";
    py::object first = unscaled(edges[py::int_(0)], toward);  // the first threshold
    py::object last = unscaled(edges[py::int_(n)], up ? "floor" : "ceil");
    if (!clamp) {
        // values within the edges only: none where the edges lie beyond the range or between two values
        if (truthy(compare(first, end, past)) || truthy(compare(start, last, past))) return b;
        b.inside = name + meets + literal(truthy(compare(start, first, past)) ? start : first);
        if (truthy(compare(end, last, past))) b.inside += " AND " + name + within + literal(last);
    } else {
        b.inside = name + " IS NOT NULL";
    }
    b.any = true;
    if (n == 1) {
        b.bucket = "0";
        return b;
    }
    py::object origin = step.is_none() ? py::object(py::none()) : linear_origin(edges, step, scale);
    // every value counted lies from the first threshold to the last one (or the range's end)
    if (!origin.is_none() && !truthy(compare(start, first, past)) && !truthy(compare(first, end, past))) {
        py::object reach = truthy(compare(last, end, past)) ? end : last;
        const int span = static_cast<int>(py::len(py::str(builtin("abs")(reach - first))));  // its digits
        const int span_whole = std::max(span - scale, 0);
        const int distance_p = std::max({span, scale, 1});
        py::object from = value_of(first);
        py::object offset = up ? context.attr("subtract")(from, origin) : context.attr("subtract")(origin, from);
        py::object width = step.attr("copy_abs")();
        const auto [offset_p, offset_s] = literal_type(offset);
        // a step of more than 38 places, and the distance with it, are taken 10^shift times
        const int shift = std::max(literal_type(width).second - 38, 0);
        width = context.attr("scaleb")(width, shift);
        const int width_p = literal_type(width).first;
        const int sum_s = std::max(scale, offset_s);
        int sum_p = std::max(distance_p - scale, offset_p - offset_s) + sum_s + 1;
        if (shift > 0) sum_p += shift + 2;
        const bool modular = p == 38 && scale > 6;
        if (distance_p <= 38 && sum_p <= 38 && width_p <= 38 && (!modular || span_whole + scale + 2 <= 38)) {
            std::string distance;
            if (!modular) {
                distance = up ? "(" + name + " - " + literal(first) + ")" : "(" + literal(first) + " - " + name + ")";
            } else {
                // the distance is below 10^span_whole: taken modulo it, no operand holds 38 digits
                const std::string modulus = "(1" + std::string(static_cast<size_t>(span_whole), '0') + "BD)";
                py::object m = py::int_(10).attr("__pow__")(span_whole + scale);
                const std::string residue = "CAST('" + text(first.attr("__mod__")(m)) + "' AS DECIMAL(" +
                                            std::to_string(span_whole + scale + 1) + "," + std::to_string(scale) + "))";
                const std::string own = "pmod(" + name + ", " + modulus + ")";
                distance = "pmod(" + (up ? own + " - " + residue : residue + " - " + own) + ", " + modulus + ")";
            }
            std::string numerator = "CAST(" + distance + " AS DECIMAL(" + std::to_string(distance_p) + "," +
                                    std::to_string(scale) + "))";
            if (!truthy(offset.attr("is_zero")())) numerator = "(" + numerator + " + " + decimal_literal(offset) + ")";
            if (shift > 0) numerator = "(" + numerator + " * (1" + std::string(static_cast<size_t>(shift), '0') + "BD))";
            b.bucket = "LEAST(" + numerator + " div " + decimal_literal(width) + ", " + std::to_string(n - 1) + ")";
            return b;
        }
    }
    std::string thresholds;
    std::vector<std::string> threshold;
    long met = 0;  // thresholds within the type's range
    for (long k = 0; k < n; ++k) {
        py::object t = unscaled(edges[py::int_(k)], toward);
        if (truthy(compare(t, end, past))) break;
        if (truthy(compare(start, t, past))) t = start;
        threshold.push_back(text(t));
        thresholds += (thresholds.empty() ? "" : ",") + threshold.back();
        ++met;
    }
    const std::string array = "CAST(split('" + thresholds + "', ',') AS ARRAY<" + sql_type + ">)";
    b.bucket = last_meeting(
        std::max(met, 1L) - 1,
        [&](long k) { return name + meets + "CAST('" + threshold[static_cast<size_t>(k)] + "' AS " + sql_type + ")"; },
        [&](const std::string& k) { return name + meets + "element_at(" + array + ", " + k + " + 1)"; });
    return b;
}

ExactBuckets exact_buckets(const py::list& edges, const py::object& type, const std::string& column,
                           const std::string& name, bool clamp, bool divide) {
    // evenly spaced edges, made as histogram_edges makes them, take the division
    const long n = static_cast<long>(edges.size()) - 1;
    py::object step = py::none(), decimal = decimal_type();
    py::object lo = edges[py::int_(0)], hi = edges[py::int_(n)];
    if (divide && n > 1 && py::isinstance(lo, decimal) && py::isinstance(hi, decimal) && truthy(lo.attr("is_finite")()) &&
        truthy(hi.attr("is_finite")()) && !lo.equal(hi)) {
        py::object even = histogram_step(lo, hi, py::int_(n));
        if (histogram_edges(lo, hi, even, n).equal(edges)) step = even;
    }
    return exact_buckets_of(edges, step, type, column, name, clamp);
}

namespace {

// Buckets of single values by the host's comparisons, as NumPy compares objects: the last k
// whose edge is at most the value, the last bucket closed. With `clamp` a value beyond the edges
// counts in the bucket nearest to it, else in none (-1). Descending edges mirror the rule.
struct HostBuckets {
    py::list edges;  // ascending: the edges, or their negatives for descending ones
    long n;
    bool clamp, descending;
    py::object bisect_right = py::module_::import("bisect").attr("bisect_right");

    HostBuckets(const py::list& given, long n_, bool clamp_, bool descending_)
        : edges(given), n(n_), clamp(clamp_), descending(descending_) {
        if (descending) {
            edges = py::list();
            for (auto edge : given) edges.append(negated(edge));
        }
    }
    long of(const py::object& value) const {
        py::object v = descending ? negated(value) : value;
        if (!clamp && (truthy(compare(v, edges[py::int_(0)], Py_LT)) || truthy(compare(v, edges[py::int_(n)], Py_GT))))
            return -1;
        const long k = bisect_right(edges, v).cast<long>() - 1;
        return std::max(0L, std::min(k, n - 1));
    }
};

// The exact buckets of decimals of at most 18 digits, from their unscaled digits u (the value
// times 10^scale, a whole number): for the values near an edge, whose bucket in doubles may be
// one off. A value lies at or above a decimal edge exactly where u >= ceil(edge * 10^scale), so
// each edge's threshold is that whole number, worked out once by the host's Decimal, and a value
// is placed by comparing 64-bit integers, with no rounding on either side. Thresholds are held
// within 2 * 10^18, beyond every u (below 10^18), which they then still order the same way.
// The rule is HostBuckets': the last k whose edge is at most the value, clamped or -1 outside.
class UnscaledBuckets {
public:
    // `doubles`: the edges in doubles, mirrored as the host's are; `spaced`: edges far enough
    // apart that a value's exact bucket is within one of its bucket among them
    UnscaledBuckets(const HostBuckets& host, const DoubleEdges& doubles, int scale, bool spaced)
        : host_(host), doubles_(doubles), scale_(scale), unit_(std::pow(10.0, scale)), spaced_(spaced) {}

    // The bucket of a value from its unscaled digits, or -1 for none.
    long of(long long u) {
        if (host_.descending) u = -u;
        const long n = host_.n;
        long b;
        if (spaced_) {
            const double* edges = double_edges();
            const double x = static_cast<double>(u) / unit_;
            const long k = static_cast<long>(std::upper_bound(edges, edges + n + 1, x) - edges) - 1;
            b = k;
            if (k >= 0 && u < threshold(k)) --b;
            else if (k < n && u >= threshold(k + 1)) ++b;
        } else {
            long lo = 0, hi = n + 1;  // the number of thresholds at most u
            while (lo < hi) {
                const long mid = lo + (hi - lo) / 2;
                if (threshold(mid) <= u) lo = mid + 1;
                else hi = mid;
            }
            b = lo - 1;
        }
        if (host_.clamp) return std::max(0L, std::min(b, n - 1));
        // within the edges: at least edge 0, at most edge n, which is u <= floor(edge n * 10^scale)
        if (b < 0 || u > top()) return -1;
        return std::min(b, n - 1);
    }

private:
    static constexpr long long kLimit = 2000000000000000000LL;

    static long long held(const py::object& whole) {
        int overflow = 0;
        const long long v = PyLong_AsLongLongAndOverflow(whole.ptr(), &overflow);
        if (v == -1 && PyErr_Occurred()) throw py::error_already_set();
        if (overflow) return overflow > 0 ? kLimit : -kLimit;
        return std::max(-kLimit, std::min(v, kLimit));
    }
    // edge i times 10^scale, exactly
    py::object scaled(long i) const { return scaleb_(host_.edges[py::int_(i)], scale_); }
    long long threshold(long i) {
        auto found = thresholds_.find(i);
        if (found != thresholds_.end()) return found->second;
        const long long t = held(ceil_(scaled(i)));
        thresholds_.emplace(i, t);
        return t;
    }
    long long top() {
        if (!top_) top_ = held(floor_(scaled(host_.n)));
        return *top_;
    }
    const double* double_edges() {
        if (double_edges_.is_none()) {
            py::object np = py::module_::import("numpy");
            double_edges_ = np.attr("ascontiguousarray")(doubles_.array(np), "dtype"_a = "float64");
            edges_at_ = static_cast<const double*>(py::buffer(double_edges_).request().ptr);
        }
        return edges_at_;
    }

    const HostBuckets& host_;
    DoubleEdges doubles_;
    int scale_;
    double unit_;
    bool spaced_;
    py::object scaleb_ = exact_decimal_context().attr("scaleb");
    py::object ceil_ = py::module_::import("math").attr("ceil"), floor_ = py::module_::import("math").attr("floor");
    std::unordered_map<long, long long> thresholds_;
    std::optional<long long> top_;
    py::object double_edges_ = py::none();
    const double* edges_at_ = nullptr;
};

// Values near an edge come back to be placed here: each beside its bucket in a column `near` of
// its own, placed by the host's comparisons, or, a decimal of at most 18 digits, coded in the
// bucket as the negative number -(u + offset), offset = 10^precision, below every real bucket.
struct NearValues {
    const HostBuckets* by_value = nullptr;
    UnscaledBuckets* by_code = nullptr;
    long long offset = 0;
};

// Counts per bucket 0..n-1 of the grouped rows (bucket, [near,] count): the null bucket counts
// nowhere, the buckets from n up in bucket n - 1, a value near an edge where `near` places it.
py::list collect_counts(const py::object& grouped, long n, const NearValues& near) {
    const bool with_near = near.by_value != nullptr;
    std::vector<long long> counts(static_cast<size_t>(n), 0);
    auto add = [&](long long k, long long c) {
        if (k >= 0) counts[static_cast<size_t>(std::min<long long>(k, n - 1))] += c;
    };
    auto add_coded = [&](long long code, long long c) { add(near.by_code->of(-code - near.offset), c); };
    if (n <= kRowCollectedBuckets) {
        py::list rows = grouped.attr("collect")();
        for (auto row : rows) {
            py::object bucket = row[py::int_(0)];
            py::object value = with_near ? py::object(row[py::int_(1)]) : py::object(py::none());
            const long long c = py::object(row[py::int_(with_near ? 2 : 1)]).cast<long long>();
            if (!value.is_none()) add(near.by_value->of(value), c);
            else if (bucket.is_none()) continue;
            else if (const long long k = bucket.cast<long long>(); k >= 0) add(k, c);
            else if (near.by_code) add_coded(k, c);
        }
        py::list out;
        for (long long c : counts) out.append(c);
        return out;
    }
    py::object np = py::module_::import("numpy");
    py::object table = grouped.attr("toArrow")();
    table = table.attr("filter")(table.attr("column")("bucket").attr("is_valid")());
    auto numbers = [&](const char* name) {
        return table.attr("column")(name).attr("to_numpy")("zero_copy_only"_a = false);
    };
    py::object buckets = numbers("bucket"), tally = numbers("count");
    // the rows of near values are few: placed one by one, the others counted by NumPy
    py::object far = py::none();
    if (with_near) {
        py::object values = table.attr("column")("near");
        far = values.attr("is_null")().attr("to_numpy")("zero_copy_only"_a = false);
        py::object close = np.attr("flatnonzero")(np.attr("logical_not")(far));
        py::list close_values = values.attr("take")(close).attr("to_pylist")();
        py::list close_counts = tally.attr("__getitem__")(close).attr("tolist")();
        for (size_t i = 0; i < close_values.size(); ++i)
            add(near.by_value->of(close_values[i]), close_counts[i].cast<long long>());
    } else if (near.by_code) {
        far = np.attr("greater_equal")(buckets, 0);
        py::object close = np.attr("logical_not")(far);
        py::list codes = buckets.attr("__getitem__")(close).attr("tolist")();
        py::list close_counts = tally.attr("__getitem__")(close).attr("tolist")();
        for (size_t i = 0; i < codes.size(); ++i)
            add_coded(codes[i].cast<long long>(), close_counts[i].cast<long long>());
    }
    if (!far.is_none()) {
        buckets = buckets.attr("__getitem__")(far);
        tally = tally.attr("__getitem__")(far);
    }
    py::object filled = np.attr("zeros")(n, "dtype"_a = "int64");
    np.attr("add").attr("at")(filled, np.attr("minimum")(buckets, n - 1).attr("astype")("int64"), tally);
    py::list out = filled.attr("tolist")();
    for (long k = 0; k < n; ++k)
        if (counts[static_cast<size_t>(k)] != 0) out[py::int_(k)] = py::object(out[py::int_(k)]) + py::int_(counts[k]);
    return out;
}

// A bound of a column as a literal of its own kind, compared exactly with the column's values.
std::string bound_literal(const py::object& bound) {
    if (py::isinstance<py::float_>(bound)) return double_literal(bound.cast<double>());
    if (py::isinstance<py::int_>(bound)) return std::string(py::str(bound));
    return decimal_literal(bound);
}

// A name for a column computed beside `df`'s own, which a lateral reference must not mistake
// for one of them (nor for the bucket search's lambda names): `base`, with underscores added.
std::string fresh_name(const py::object& df, std::string base) {
    py::set taken;
    for (auto c : df.attr("columns")) taken.add(py::str(c).attr("lower")());
    while (taken.contains(py::str(base)) || base == "lo_" || base == "h_") base += "_";
    return base;
}

}  // namespace

// Counts of a column's values in the n buckets of `edges`: bucket i holds edges[i] <= v <
// edges[i+1], the last one its upper edge too, as numpy.histogram counts them. With `max_val` (the
// column's maximum) every value counts, one beyond the edges in the bucket nearest to it; without,
// only the values within the edges. Null and NaN count nowhere (a column whose bounds showed no
// NaN is not searched for it).
//
// Floating-point edges compare with the value as the double it reads as, as NumPy compares them
// (an integer or decimal column too), through the same doubles in Spark SQL. Decimal edges
// compare exactly (in NumPy as Python objects): the bucket in doubles holds every value but those
// within a rounding error of an edge, and these few (at most one per edge) come back as values,
// placed here by the host; where doubles cannot tell the edges apart, or that error spans more
// than one of the column's values, Spark compares the values with them exactly.
py::list count_in_buckets(const py::object& df, const std::string& value, const py::object& type,
                          const py::list& edges, const py::object& step, long n, const py::object& max_val,
                          bool may_hold_nan) {
    py::object np = py::module_::import("numpy");
    py::object to_float = builtin("float");
    const bool clamp = !max_val.is_none();
    const bool descending = truthy(compare(step, py::int_(0), Py_LT));
    const bool exact = !py::isinstance<py::float_>(step);
    DoubleEdges e{to_float(edges[py::int_(0)]).cast<double>(), to_float(step).cast<double>(),
                  to_float(edges[py::int_(n)]).cast<double>(), n};
    std::string x = is_float_type(type) && !descending ? value : "CAST(" + value + " AS DOUBLE)";
    if (descending) {
        x = "-" + x;
        e.lo = -e.lo;
        e.step = -e.step;
        e.hi = -e.hi;
    }
    const double first = e.lo, last = e.hi;
    // one projection whose later columns name the earlier ones: a single call into the JVM
    const std::string xn = fresh_name(df, "x_"), bn = fresh_name(df, "bucket_");
    if (!exact) {
        // bounds, edges and values are doubles: nothing to place on the host
        py::object kept = df;
        if (!clamp) kept = df.attr("where")(x + " >= " + double_literal(first) + " AND " + x + " <= " + double_literal(last));
        else if (may_hold_nan) kept = df.attr("where")(value + " <= " + bound_literal(max_val));
        py::object grouped = kept.attr("selectExpr")(x + " AS " + xn, bucket_sql(np, e, xn, true) + " AS bucket")
                                 .attr("groupBy")("bucket")
                                 .attr("count")();
        return collect_counts(grouped, n, NearValues{});
    }
    // Within `near` of an edge in doubles, a value may lie on either side of the exact edge: the
    // edges' and the value's rounding to doubles are each far below it. So is the error of the
    // bucket floor((x - lo) * n / (hi - lo)) in doubles, which therefore holds every value that is
    // not near an edge: it needs no correction, and the near ones are placed by the host.
    const double extent = std::max(std::fabs(first), std::fabs(last)) + static_cast<double>(n) * std::fabs(e.step);
    const double near = std::ldexp(extent, -38) + std::numeric_limits<double>::min();
    int whole_digits = 0, places = 0;
    if (decimal_digits(type, whole_digits, places) &&
        (!doubles_hold_apart(edges, true) || near * std::pow(10.0, places) >= 0.25)) {
        // Where a margin holds more than one of the column's values (10^-places apart), the values
        // near an edge could be as many as the rows, and where doubles cannot tell the edges apart
        // every value is near one: the values are compared with the decimal edges in Spark instead.
        // Elsewhere at most one value per edge comes back.
        const ExactBuckets b = exact_buckets_of(edges, step, type, value, xn, clamp);
        py::list counts;
        for (long k = 0; k < n; ++k) counts.append(0);
        if (!b.any) return counts;
        py::object grouped = df.attr("selectExpr")(b.value + " AS " + xn)
                                 .attr("where")(b.inside)
                                 .attr("selectExpr")(b.bucket + " AS bucket")
                                 .attr("groupBy")("bucket")
                                 .attr("count")();
        return collect_counts(grouped, n, NearValues{});
    }
    const double scale = static_cast<double>(n) / (last - first);
    const std::string bucket = std::isfinite(scale) ? "FLOOR((" + xn + " - " + double_literal(first) + ") * " +
                                                          double_literal(scale) + ")"
                                                    : bucket_sql(np, e, xn, clamp);
    const std::string near_text = double_literal(near);
    const std::string is_near =
        xn + " - " + e.at(bn) + " <= " + near_text + " OR " + e.at(bn + " + 1") + " - " + xn + " <= " + near_text;
    // The column's own bounds hold every value, and a null has no bucket: only caller's bounds
    // need a filter (a value below edge 0 or past edge n is near too).
    py::object kept = df;
    if (!clamp)
        kept = df.attr("where")(x + " >= " + double_literal(first - near) + " AND " + x + " <= " + double_literal(last + near));
    const HostBuckets host(edges, n, clamp, descending);
    const bool decimal = std::string(py::str(type.attr("typeName")())) == "decimal";
    const int precision = decimal ? type.attr("precision").cast<int>() : 0;
    if (decimal && precision <= 18) {
        // A near value's unscaled digits u, coded as the bucket -(u + 10^precision) below every
        // real one: the query groups on one key. Up to 15 digits the value's double, scaled,
        // lies within a quarter of u.
        const int scale = type.attr("scale").cast<int>();
        const std::string unscaled =
            precision <= 15 ? "CAST(rint(" + std::string(descending ? "-" : "") + xn + " * " +
                                  double_literal(std::pow(10.0, scale)) + ") AS BIGINT)"
                            : "CAST(" + value + " * " + decimal_literal(py::int_(10).attr("__pow__")(scale)) + " AS BIGINT)";
        long long offset = 1;
        for (int i = 0; i < precision; ++i) offset *= 10;
        // edges far apart next to `near` leave a value's exact bucket within one of its bucket in
        // doubles, and only those edges' thresholds are needed
        const bool spaced = !e.capped() && e.step > 4 * near;
        UnscaledBuckets exact_buckets(host, e, scale, spaced);
        py::object grouped = kept.attr("selectExpr")(x + " AS " + xn, bucket + " AS " + bn,
                                                     "CASE WHEN " + is_near + " THEN -" + unscaled + " - " +
                                                         std::to_string(offset) + " ELSE " + bn + " END AS bucket")
                                 .attr("groupBy")("bucket")
                                 .attr("count")();
        return collect_counts(grouped, n, NearValues{nullptr, &exact_buckets, offset});
    }
    py::object grouped = kept.attr("selectExpr")(x + " AS " + xn, bucket + " AS " + bn, bn + " AS bucket",
                                                 "CASE WHEN " + is_near + " THEN " + value + " END AS near")
                             .attr("groupBy")("bucket", "near")
                             .attr("count")();
    return collect_counts(grouped, n, NearValues{&host, nullptr, 0});
}

py::object numeric_histogram_of_counts(const py::object& field_type, const py::list& values, const py::list& counts,
                                       const py::object& bins) {
    const long n = checked_bins("computeNumericHistogram", bins);
    if (values.empty()) return py::none();
    py::object min_val = builtin("min")(values), max_val = builtin("max")(values);
    if (is_float_type(field_type)) {
        // what the query refuses, it refuses itself
        py::object isfinite = py::module_::import("math").attr("isfinite");
        for (const py::object& x : {min_val, max_val, py::object(max_val - min_val)})
            if (!truthy(isfinite(x))) return py::none();
    }
    py::object step = histogram_step(min_val, max_val, py::int_(n));
    py::list edges = histogram_edges(min_val, max_val, step, n);
    // the query's comparisons: floating-point edges with the value as a double, decimal ones exactly
    const bool doubles = py::isinstance<py::float_>(step);
    py::object to_float = builtin("float");
    const HostBuckets host(edges, n, true, false);
    std::vector<long long> per_bucket(static_cast<size_t>(n), 0);
    for (size_t i = 0; i < values.size(); ++i) {
        py::object v = values[i];
        per_bucket[static_cast<size_t>(host.of(doubles ? to_float(v) : v))] += counts[i].cast<long long>();
    }
    py::list out;
    for (long long c : per_bucket) out.append(c);
    return py::make_tuple(edges, out);
}

}  // namespace spark
