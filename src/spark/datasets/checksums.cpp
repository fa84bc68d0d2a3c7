#include "spark/datasets/checksums.hpp"
#include "spark/by_position.hpp"
#include "spark/row_hash.hpp"

#include <string>

namespace spark::checksums {

namespace {

// Wraps an unbounded integer to the signed 64-bit range, as a 64-bit sum would.
py::object wrap64(const py::object& value) {
    py::object two64 = py::int_(1).attr("__lshift__")(64);
    py::object two63 = py::int_(1).attr("__lshift__")(63);
    py::object wrapped = value.attr("__mod__")(two64);
    if (truthy(compare(wrapped, two63, Py_GE))) wrapped = wrapped - two64;
    return wrapped;
}

// 16 lower-case hex digits of the value's low 64 bits (two's complement for negatives).
py::str hex64(const py::object& value) {
    py::object mask = py::int_(1).attr("__lshift__")(64) - py::int_(1);
    return builtin("format")(value & mask, "016x");
}

}  // namespace

py::list split_hashes(const py::object& training, const py::object& validation, const py::object& testing) {
    // Each split is hashed over its own columns before the union, so a split whose column
    // types differ from another's is not widened: its hashes are those hash_df computes.
    py::object tagged;
    const py::object splits[] = {training, validation, testing};
    for (int i = 0; i < 3; ++i) {
        // struct fields whose names clash read by position: names are not hashed
        py::object split = fields_by_position(splits[i]);
        py::object hashed = split.attr("selectExpr")(row_hash_sql(split) + " AS hash", std::to_string(i) + " AS split");
        tagged = i == 0 ? hashed : tagged.attr("union")(hashed);
    }
    // One aggregate with a sum per split. Summing in decimal(38,0) cannot overflow, so the
    // result is the same with ANSI on or off; an empty split sums to null, hash 0.
    py::list sums;
    for (int i = 0; i < 3; ++i)
        sums.append("sum(CASE WHEN split = " + std::to_string(i) + " THEN CAST(hash AS DECIMAL(38,0)) END)");
    // collect, not first: first may run a second job to look past an empty partition
    py::object row = py::list(tagged.attr("selectExpr")(*sums).attr("collect")())[py::int_(0)];
    py::list out;
    for (int i = 0; i < 3; ++i) {
        py::object total = row[py::int_(i)];
        out.append(total.is_none() ? py::object(py::int_(0)) : wrap64(builtin("int")(total)));
    }
    return out;
}

void store(const py::object& self, const py::object& is_algorithmic) {
    self.attr("_checksum") = py::dict();
    py::object overall = py::int_(0);
    py::object training = self.attr("_training_data"), validation = self.attr("_validation_data"),
               testing = self.attr("_testing_data");
    // a derived dataset is not hashed: its checksums are all zeros
    py::list hashes = truthy(is_algorithmic) ? py::list(py::make_tuple(0, 0, 0))
                                             : split_hashes(training, validation, testing);
    py::object checksum = self.attr("checksum");
    const char* keys[] = {"training_data", "validation_data", "testing_data"};
    for (int i = 0; i < 3; ++i) {
        py::object h = hashes[py::int_(i)];
        overall = overall + h;
        checksum[py::str(keys[i])] = hex64(h);
    }
    self.attr("_overall_checksum") = hex64(overall);
}

}  // namespace spark::checksums
