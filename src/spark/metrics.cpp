#include "spark/common.hpp"
namespace spark {
void body_metrics(py::module_& m) {
    for (const char* name : {"spark_accuracy", "spark_demographic_parity", "spark_equal_odds_tnr",
                             "spark_equal_odds_tpr", "spark_equal_opportunity", "spark_metric_diff",
                             "spark_true_neg_rate", "spark_true_pos_rate"})
        m.attr(name) = py::none();
}
}  // namespace spark
