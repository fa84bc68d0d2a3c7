// Frames given by the caller, united or compared: Spark brings decimal types to one decimal of
// at most 38 digits first, and rounds away the places that do not fit.
#pragma once

#include "spark/common.hpp"

#include <string>
#include <utility>
#include <vector>

namespace spark {

// Spark unites decimal types (integers as the decimals they convert to: 3, 5, 10 and 20 digits)
// into one decimal of at most 38 digits, keeping the most whole digits and rounding away the
// places that do not fit. Whether that rounds values of these types: at some position (the types
// themselves, or inside arrays, maps and structs, fields by position) they are all decimals or
// integers, one at least a decimal, whose most whole digits plus most places exceed 38. A void
// type (a column of nulls alone) unites with any type without widening it: left out wherever it
// stands, the other types decide.
bool union_rounds(const std::vector<py::object>& types);

// The mend of refusing to unite a dataset's splits.
inline const char* const ONE_TYPE_PER_SPLIT =
    "Cast the column to one type in every split (a decimal type that keeps the digits you need, or "
    "double) before making the dataset.";

// Refuses, before any job, to unite or compare frames whose columns Spark would round so
// (union_rounds of each column's types, columns by position): a ValueError that names the first
// such column, its type in each frame under the frame's label, what would round (`uniting`,
// such as "uniting the splits") and how to mend it (`mend`). Anything but a frame (None: no
// such split) is left out. With `by_name` frames whose column lists differ are left to the
// caller's own checks; without, only frames of as many columns are compared.
void refuse_rounding_union(const std::vector<std::pair<std::string, py::object>>& frames, const std::string& uniting,
                           const std::string& mend, bool by_name = true);

}  // namespace spark
