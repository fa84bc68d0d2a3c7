// Checksums of a dataset's three splits, shared by the simple and the bias dataset.
#pragma once

#include "spark/common.hpp"

namespace spark::checksums {

// The SQL text of a row's hash: xxhash64 of each column as it is, except one whose type holds a
// map, at any depth, which is hashed through its entries in key order (xxhash64 refuses maps,
// and a map's own order is its insertion order). One text, so that building it costs one call
// into the JVM however wide the frame.
std::string hash_sql(const py::object& frame);

// The hash_df value of each of the three frames (same rows, same rule, same signed 64-bit
// value), all three from one Spark job.
py::list split_hashes(const py::object& training, const py::object& validation, const py::object& testing);

// Fills `checksum` ("training_data", "validation_data", "testing_data") and `_overall_checksum`
// of a newly constructed dataset from its stored splits; all zeros when `is_algorithmic` is true.
void store(const py::object& self, const py::object& is_algorithmic);

}  // namespace spark::checksums
