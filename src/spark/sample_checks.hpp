// Checks and small helpers shared by the histogram handler and the two-sample KS test.
#pragma once

#include "spark/common.hpp"

#include <string>

namespace spark {

py::object nan();

// repr() of a value, for messages.
std::string text_of(const py::handle& o);

// A frame argument of a published function: anything else is refused by name.
void require_frame(const char* function, const char* argument, const py::object& value);

// Whether every year-month interval inside one type meets one inside the other, at any depth.
bool year_months_align(const py::handle& t1, const py::handle& t2);

// Refuses a column whose two types hold intervals that cannot be compared with each other.
[[noreturn]] void intervals_apart(const char* function, const py::object& name, const py::object& type1,
                                  const char* frame1, const py::object& type2, const char* frame2);

}  // namespace spark
