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
// interval back. `expr` itself when the type holds none.
std::string year_months_as_months(const std::string& expr, const py::handle& type);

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
// and SQL text reading it.
//
// Spark reads a struct's field by name and cannot tell apart names that repeat or differ only in
// case. The functions here read the fields of such a struct by the fresh names (f0, f1, ...) that
// fields_by_position (by_position.hpp) gives it: over its frame, they are given either the frame's
// own types (field names aside, as a hash does) or the original types (names kept, as a record
// id's text shows them), and read the same fields either way.
std::vector<std::pair<std::string, std::string>> struct_fields_sql(const std::string& expr, const py::handle& type);

// SQL text of `expr`, a value of Spark type `type`, as a text a reader can match with the value,
// the same on every run, where format_string's %s prints Spark's internal form: dates and
// timestamps as Python's str() writes them (timestamps in the session's time zone, with its
// offset), binary as lower-case hex, day-time intervals as Spark casts them, and arrays, maps and
// structs as [a, b], {k -> v} and {name: value} of their values' texts at any depth. Nothing for a
// type whose %s text is the value already (numbers, texts, booleans, year-month intervals as
// their months), user-defined types as their class writes them (a vector's values). Null for a
// null value.
std::optional<std::string> readable_text_sql(const std::string& expr, const py::handle& type);

// Whether the type holds a year-month interval at any depth.
bool holds_year_month(const py::handle& type);

// Whether Spark can order values of the type once its maps are sorted entries: no calendar
// interval and no variant at any depth.
bool sortable_once_maps_sorted(const py::handle& type);

// The SQL text of a row's hash: xxhash64 of each column, maps through comparable_sql. One
// text, so that building it costs one call into the JVM however wide the frame. A column that
// Spark cannot hash (a variant, at any depth) raises TypeError naming it, and a frame
// without columns ValueError, before any job.
std::string row_hash_sql(const py::object& frame);

}  // namespace spark
