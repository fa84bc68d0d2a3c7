// Checksums of a dataset's three splits, shared by the simple and the bias dataset.
#pragma once

#include "spark/common.hpp"

namespace spark::checksums {

// The hash_df value of each of the three frames (same rows, same rule, same signed 64-bit
// value), all three from one Spark job.
py::list split_hashes(const py::object& training, const py::object& validation, const py::object& testing);

// Fills `checksum` ("training_data", "validation_data", "testing_data") and `_overall_checksum`
// of a newly constructed dataset from its stored splits; all zeros when `is_algorithmic` is true.
void store(const py::object& self, const py::object& is_algorithmic);

}  // namespace spark::checksums
