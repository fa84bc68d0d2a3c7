// The PySpark type classes by which Spark types are walked, looked up once per walk.
#pragma once

#include "spark/common.hpp"

namespace spark {

// The pyspark type classes that decide how a column is hashed, ordered or handed back.
struct Types {
    py::object map, array, structure, interval, variant, year_month, timestamp, timestamp_ntz, date, binary, day_time,
        time, user_defined, float_, double_, long_, field;
    Types() {
        py::module_ t = py::module_::import("pyspark.sql.types");
        float_ = t.attr("FloatType");
        double_ = t.attr("DoubleType");
        long_ = t.attr("LongType");
        year_month = t.attr("YearMonthIntervalType");
        timestamp = t.attr("TimestampType");
        timestamp_ntz = t.attr("TimestampNTZType");
        date = t.attr("DateType");
        binary = t.attr("BinaryType");
        day_time = t.attr("DayTimeIntervalType");
        // the TIME type is newer than some PySpark versions we run on
        time = py::getattr(t, "TimeType", py::none());
        map = t.attr("MapType");
        array = t.attr("ArrayType");
        structure = t.attr("StructType");
        interval = t.attr("CalendarIntervalType");
        variant = t.attr("VariantType");
        user_defined = t.attr("UserDefinedType");
        field = t.attr("StructField");
    }
};

}  // namespace spark
