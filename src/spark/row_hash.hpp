// Values in a form Spark can hash, compare and count, or PySpark can hand back, shared by the
// checksums, hash_df, the data profile, the statistics, the checks and the KS test.
#pragma once

#include "spark/common.hpp"

#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace spark {

// SQL text of `expr`, a value of Spark type `type`, with every map inside it, at any depth,
// replaced by its entries sorted by key: Spark refuses to hash, group or order maps, and a
// map's own order is its insertion order. `expr` itself when the type holds no map, so such a
// value is used exactly as before.
std::string comparable_sql(const std::string& expr, const py::handle& type);

// Whether the type holds a map at any depth.
bool holds_map(const py::handle& type);

// Whether Spark orders values of the type (min, max, sorting): no map, calendar interval or
// variant at any depth.
bool has_order(const py::handle& type);

// SQL text of `expr`, a value of Spark type `type`, with every year-month interval in it, in
// arrays, structs and maps too, as its whole months (months_sql): PySpark cannot hand such an
// interval back. `expr` itself when the type holds none. With `by_position`, `expr` is a value
// that fields_by_position cast (see there).
std::string year_months_as_months(const std::string& expr, const py::handle& type, bool by_position = false);

// SQL text of `expr`, a value of Spark type `type`, with every timestamp in it, in arrays,
// structs and maps too, as its microseconds since the epoch: PySpark hands a timestamp back as
// a local time, which names two instants where the driver's zone repeats an hour. Timestamps
// without time zone are left as they are. `expr` itself when the type holds none.
std::string instants_as_micros(const std::string& expr, const py::handle& type);

// SQL text of `expr`, a value of Spark type `type`, as a key by which its values are grouped and
// handed back: year-month intervals as their months, timestamps as their microseconds and maps
// as their entries sorted by key, at any depth (year_months_as_months, instants_as_micros and
// comparable_sql in one walk, since each reads the fields of the value it is given). With
// `sorted`, for keys that a sort groups: where the key differs from the value, each user-defined
// type in it goes beside its text, since a sort takes a user-defined type's -0.0 and 0.0 for one
// while grouping tells them apart.
std::string category_key_sql(const std::string& expr, const py::handle& type, bool sorted = false);

// SQL text of `expr`, a value of Spark type `type`, with every -0.0 in it, at any depth, as 0.0:
// grouping takes the two for one key and hands 0.0 back, while another value of the group keeps
// the sign its first row had. `expr` itself when the type holds no float or double.
std::string zeros_unsigned(const std::string& expr, const py::handle& type);

// Each field of `expr`, a struct of Spark type `type`, in order: its name as the schema gives it
// and SQL text reading it by position, for names that repeat or differ only in case too.
//
// Where names clash, the functions here read a struct's fields through a cast in SQL text, which
// cannot name a user-defined type (TypeError naming the field). fields_by_position casts such
// columns with type objects instead; SQL text over its frame then reads them either with the
// frame's own types (field names aside, as a hash does) or with the original types and
// `by_position` (names kept, as a record id's text shows them).
std::vector<std::pair<std::string, std::string>> struct_fields_sql(const std::string& expr, const py::handle& type);

// SQL text of `expr`, a value of Spark type `type`, as a text a reader can match with the value,
// the same on every run, where format_string's %s prints Spark's internal form: dates and
// timestamps as Python's str() writes them (timestamps in the session's time zone, with its
// offset), binary as lower-case hex, day-time intervals as Spark casts them, and arrays, maps and
// structs as [a, b], {k -> v} and {name: value} of their values' texts at any depth. Nothing for a
// type whose %s text is the value already (numbers, texts, booleans, year-month intervals as
// their months). Null for a null value. With `by_position`, `expr` is a value that
// fields_by_position cast (see there).
std::optional<std::string> readable_text_sql(const std::string& expr, const py::handle& type, bool by_position = false);

// Whether the type holds a year-month interval at any depth.
bool holds_year_month(const py::handle& type);

// Whether Spark can order values of the type once its maps are sorted entries: no calendar
// interval and no variant at any depth.
bool sortable_once_maps_sorted(const py::handle& type);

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

// The SQL text of a row's hash: xxhash64 of each column, maps through comparable_sql. One
// text, so that building it costs one call into the JVM however wide the frame. A column that
// Spark cannot hash (a variant, at any depth) raises TypeError naming it, and a frame
// without columns ValueError, before any job.
std::string row_hash_sql(const py::object& frame);

}  // namespace spark
