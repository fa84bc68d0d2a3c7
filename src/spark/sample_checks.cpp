// Checks shared by the histogram handler and the two-sample KS test.
#include "spark/sample_checks.hpp"

namespace spark {

py::object nan() { return py::module_::import("math").attr("nan"); }

std::string text_of(const py::handle& o) { return py::repr(o); }

// A frame argument of a published function: anything else is refused by name, before the
// first attribute lookup could fail with a less telling message.
void require_frame(const char* function, const char* argument, const py::object& value) {
    if (!py::isinstance(value, py::module_::import("pyspark.sql").attr("DataFrame")))
        throw py::type_error(std::string(function) + ": " + argument + " must be a Spark DataFrame, not " +
                             std::string(py::str(py::type::of(value).attr("__name__"))));
}

// Whether every year-month interval inside one type meets one inside the other, in arrays,
// maps and structs alike: their months are then compared with months, never with numbers that
// Spark would widen them to or that equal them as Python keys. Shapes that do not match are left
// as they are: the KS test's union refuses them, and as keys they never meet.
bool year_months_align(const py::handle& t1, const py::handle& t2) {
    py::object T = py::module_::import("pyspark.sql.types");
    if (py::isinstance(t1, T.attr("NullType")) || py::isinstance(t2, T.attr("NullType"))) return true;
    py::object ym = T.attr("YearMonthIntervalType"), array = T.attr("ArrayType"), map = T.attr("MapType"),
               structure = T.attr("StructType");
    const bool ym1 = py::isinstance(t1, ym), ym2 = py::isinstance(t2, ym);
    if (ym1 || ym2) return ym1 && ym2;
    if (py::isinstance(t1, array) && py::isinstance(t2, array))
        return year_months_align(t1.attr("elementType"), t2.attr("elementType"));
    if (py::isinstance(t1, map) && py::isinstance(t2, map))
        return year_months_align(t1.attr("keyType"), t2.attr("keyType")) &&
               year_months_align(t1.attr("valueType"), t2.attr("valueType"));
    if (py::isinstance(t1, structure) && py::isinstance(t2, structure)) {
        py::list f1 = t1.attr("fields"), f2 = t2.attr("fields");
        if (f1.size() != f2.size()) return true;
        for (size_t i = 0; i < f1.size(); ++i)
            if (!year_months_align(f1[i].attr("dataType"), f2[i].attr("dataType"))) return false;
    }
    return true;
}

// Refuses a column whose two types hold intervals that cannot be compared with each other.
[[noreturn]] void intervals_apart(const char* function, const py::object& name, const py::object& type1,
                                  const char* frame1, const py::object& type2, const char* frame2) {
    auto text = [](const py::object& t) { return std::string(py::str(t.attr("simpleString")())); };
    throw py::type_error(std::string(function) + ": column " + text_of(name) + " has type " + text(type1) + " in " +
                         frame1 + " and " + text(type2) + " in " + frame2 +
                         "; an interval compares only with intervals of its kind");
}

}  // namespace spark
