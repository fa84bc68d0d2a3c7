// The package `vesk.spark`: creates the sub-modules in their fixed order and publishes the
// package's names.
#include "spark/common.hpp"

#include <algorithm>

namespace spark {

std::string quote_ident(const std::string& name) {
    std::string out = "`";
    for (char c : name) {
        out += c;
        if (c == '`') out += '`';
    }
    return out + "`";
}

void body_package(py::module_& m) {
    const std::string pkg = "vesk.spark";
    auto handler_registration = bind_import(m, "vesk", "register_histogram_handler");
    auto spark_df = bind_import(m, "pyspark.sql.dataframe", "DataFrame", "SparkDataFrame");

    // Loads utils (and through it model) first, then registers "ks_2samp".
    bind_import(m, pkg + ".calculation_handlers", "spark_histogram_handler");
    bind_import(m, pkg + ".calculation_handlers", "spark_ks_2samp");

    for (const char* name :
         {"BiasSparkDataset", "BiasSparkDatasetBuilder", "SimpleSparkDataset", "SimpleSparkDatasetBuilder"})
        bind_import(m, pkg + ".datasets", name);

    for (const char* name : {"spark_accuracy", "spark_demographic_parity", "spark_equal_odds_tnr",
                             "spark_equal_odds_tpr", "spark_equal_opportunity", "spark_metric_diff",
                             "spark_true_neg_rate", "spark_true_pos_rate"})
        bind_import(m, pkg + ".metrics", name);

    bind_import(m, pkg + ".model", "SparkPrecalculatedModel");
    bind_import(m, pkg + ".utils", "predictions_from_sklearn");

    handler_registration(spark_df, m.attr("spark_histogram_handler"));

    py::list all;
    for (const char* name : {"SimpleSparkDataset", "BiasSparkDataset", "SimpleSparkDatasetBuilder",
                             "BiasSparkDatasetBuilder", "SparkPrecalculatedModel"})
        all.append(name);
    m.attr("__all__") = all;
}

// Spark Connect frames are refused at the door: several steps have no Connect form (a frame's
// partition count, broadcast variables, arrays handed to the JVM). Connect's DataFrame module
// is loaded only where a Connect session is, so a classic session pays one dictionary lookup.
void refuse_connect_frames(const std::string& function, const std::string& parameter, const py::object& value) {
    PyObject* connect = PyDict_GetItemString(PyImport_GetModuleDict(), "pyspark.sql.connect.dataframe");
    if (!connect || value.is_none()) return;
    py::object frame_class = py::reinterpret_borrow<py::object>(connect).attr("DataFrame");
    if (py::isinstance(value, frame_class))
        throw py::type_error(function + ": " + parameter +
                             " is a Spark Connect DataFrame; Spark Connect sessions are not supported, "
                             "use a classic SparkSession");
}

}  // namespace spark

namespace {

const std::vector<interop::ModuleDef>& package_defs() {
    using namespace spark;
    static const std::vector<interop::ModuleDef> defs = {
        {"vesk.spark.utils", false, body_utils},
        {"vesk.spark.model", false, body_model},
        {"vesk.spark.calculation_handlers", false, body_calculation_handlers},
        {"vesk.spark.metrics", false, body_metrics},
        {"vesk.spark.datasets", true, body_datasets},
        {"vesk.spark.datasets.base_spark_dataset", false, body_base_spark_dataset},
        {"vesk.spark.datasets.simple_spark_dataset", false, body_simple_spark_dataset},
        {"vesk.spark.datasets.bias_spark_dataset", false, body_bias_spark_dataset},
        {"vesk.spark.datasets.builders", true, body_builders},
        {"vesk.spark.datasets.builders.simple_dataset_builder", false, body_simple_dataset_builder},
        {"vesk.spark.datasets.builders.bias_dataset_builder", false, body_bias_dataset_builder},
    };
    return defs;
}

void set_import_error() {
    try {
        throw;
    } catch (py::error_already_set& e) {
        // the body's own error reaches the importer unchanged
        e.restore();
    } catch (const py::cast_error&) {
        PyErr_SetString(PyExc_TypeError, "import of vesk.spark failed on a value of an unsupported type");
    } catch (const py::reference_cast_error&) {
        PyErr_SetString(PyExc_TypeError, "import of vesk.spark failed on a value of an unsupported type");
    } catch (const py::builtin_exception& e) {
        e.set_error();
    } catch (const std::exception& e) {
        PyErr_SetString(PyExc_ImportError, e.what());
    } catch (...) {
        PyErr_SetString(PyExc_ImportError, "import of vesk.spark failed");
    }
}

PyObject* create_package(PyObject* spec, PyModuleDef*) {
    try {
        return interop::create_package(py::reinterpret_borrow<py::object>(spec), package_defs()).release().ptr();
    } catch (...) {
        set_import_error();
        return nullptr;
    }
}

int exec_package(PyObject* module) {
    try {
        auto m = py::reinterpret_borrow<py::module_>(module);
        // Lives in the interpreter, not in the package: made once, kept across re-imports.
        interop::register_function_type(m);
        interop::set_argument_check(spark::refuse_connect_frames);
        interop::init_package(m, package_defs());

        // Sub-modules left from an earlier load are reused, as a pure-Python package would.
        py::object modules = py::module_::import("sys").attr("modules");
        const std::string prefix = py::str(m.attr("__name__")).cast<std::string>() + ".";
        auto ours = [&]() {
            std::vector<std::string> names;
            for (auto name : py::list(modules.attr("keys")())) {
                std::string n = py::str(name);
                if (n.rfind(prefix, 0) == 0) names.push_back(n);
            }
            return names;
        };
        const std::vector<std::string> before = ours();
        try {
            spark::body_package(m);
        } catch (...) {
            // a failed body fails the whole import: drop the sub-modules it made too
            for (const auto& n : ours())
                if (std::find(before.begin(), before.end(), n) == before.end()) modules.attr("pop")(n, py::none());
            throw;
        }
        return 0;
    } catch (...) {
        set_import_error();
    }
    return -1;
}

PyModuleDef_Slot package_slots[] = {{Py_mod_create, reinterpret_cast<void*>(create_package)},
                                    {Py_mod_exec, reinterpret_cast<void*>(exec_package)},
                                    {0, nullptr}};

PyModuleDef package_def = {PyModuleDef_HEAD_INIT, "spark", nullptr, 0, nullptr, package_slots,
                           nullptr, nullptr, nullptr};

}  // namespace

extern "C" PYBIND11_EXPORT PyObject* PyInit_spark() { return PyModuleDef_Init(&package_def); }
