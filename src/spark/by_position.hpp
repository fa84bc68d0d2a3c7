// Struct fields whose names repeat or differ only in case, which Spark cannot read by name: such
// columns are read under fresh field names through casts given as type objects (a cast between
// structs goes by position, and a type object names user-defined types too, which SQL text cannot),
// and what is handed back goes back to its own names first.
#pragma once

#include "spark/common.hpp"

namespace spark {

// Whether Spark may take two field names of the struct type for one: it reads a field by name and
// refuses a name that another field repeats or matches in another case.
bool names_clash(const py::handle& type);

// The frame with every year-month interval in its columns as months (year_months_as_months),
// column names and order kept, for collecting it; the frame itself when it holds none.
py::object year_months_handed_back(const py::object& frame);

// The type that a value of type `type`, read under the fresh names of fields_by_position (and
// its year-month intervals as months), is cast back to before it is handed back: its own field
// names, intervals as their months, and everything nullable (a rewrite may loosen NOT NULL, which
// a cast will not tighten). A cast between structs goes by position.
py::object handed_back_type(const py::handle& type);

// The frame with each column whose entry in `types` is a type other than its own cast to it, by
// position (a cast between structs goes by position), column names and order kept; the frame
// itself when there is none.
py::object cast_by_position(const py::object& frame, const py::list& types);

// The frame with each column that holds a struct whose field names repeat or differ only in case,
// at any depth, cast to the same types under fresh names (f0, f1, ...) for those structs' fields,
// column names and order kept; the frame itself when there is none. A cast given as a type object
// names user-defined types too, which SQL text cannot.
py::object fields_by_position(const py::object& frame);

// The type that fields_by_position casts a column of type `type` to; None when it leaves it.
py::object positional_type(const py::handle& type);

// The frame handed back as pandas (toPandas of year_months_handed_back), also where a struct
// repeats a field name, which PySpark's Arrow conversion refuses: such a struct comes back as a
// Row of its own names, as PySpark hands it back without Arrow, the rest as toPandas gives it
// under distinct names (times in the session's zone, PySpark's dtypes, the user's Arrow setting).
py::object pandas_handed_back(const py::object& frame);

}  // namespace spark
