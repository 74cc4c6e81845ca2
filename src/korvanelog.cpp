// Logistic path routines: the same driver as the least-squares paths, with
// the logistic loss. Labels are -1 / +1; no mean squared error is recorded.
#include "korvanelog.h"

#include "path_routine.h"

namespace korvane {
namespace {

template <class DesignT>
struct LogisticPath {
  using Design = DesignT;
  using Loss = Logistic;
  static constexpr bool force_group1_without_intercept = true;
  static constexpr bool interrupt_per_refreshed_group = false;
  static constexpr bool refresh_scores = true;
  static constexpr bool interrupt_before_record = false;
  static constexpr bool screen_given_sequence = false;
  // Factor arrays hold n_lambda + 1 entries, position l for index l; the
  // search for the first value (index 0) reads position 0.
  static int factor_position(int l, int) { return l; }
};

}  // namespace
}  // namespace korvane

extern "C" void log_sparse_four_(int* n_groups, int* group_size, int* group_first, int* group_last,
                                 double* group_curvature, int* n_obs, int* n_vars, double* design,
                                 double* response, double* group_weight, double* var_weight,
                                 int* max_nonzero_groups, int* max_active_groups, int* n_lambda,
                                 double* lambda_ratio, double* user_lambda, double* tolerance,
                                 int* max_passes, int* fit_intercept, int* n_fitted,
                                 double* intercept_path, double* coef_path, int* active_groups,
                                 int* n_active_path, double* lambda_path, int* n_passes,
                                 int* error_code, double* subgroup_factor, double* element_factor,
                                 double* lower_bound, double* upper_bound, int* n_subgroups,
                                 int* subgroup_first, int* subgroup_last, int* group_sub_first,
                                 int* group_sub_last) {
  using namespace korvane;
  (void)group_size;  // group lengths are taken from group_first and group_last
  run_path<LogisticPath<DenseDesign>>(
      DenseDesign{design, *n_obs, *n_vars},
      {n_groups,
       group_first,
       group_last,
       group_curvature,
       n_vars,
       response,
       group_weight,
       var_weight,
       max_nonzero_groups,
       max_active_groups,
       n_lambda,
       lambda_ratio,
       user_lambda,
       tolerance,
       max_passes,
       fit_intercept,
       PathOutput{n_fitted, intercept_path, coef_path, active_groups, n_active_path, lambda_path,
                  n_passes, error_code, nullptr},
       subgroup_factor,
       element_factor,
       lower_bound,
       upper_bound,
       n_subgroups,
       subgroup_first,
       subgroup_last,
       group_sub_first,
       group_sub_last});
}

extern "C" void log_spmat_four_(
    int* n_groups, int* group_size, int* group_first, int* group_last, double* group_curvature,
    int* n_obs, int* n_vars, double* design_values, int* design_rows, int* design_colptr,
    int* n_stored, double* response, double* group_weight, double* var_weight,
    int* max_nonzero_groups, int* max_active_groups, int* n_lambda, double* lambda_ratio,
    double* user_lambda, double* tolerance, int* max_passes, int* fit_intercept, int* n_fitted,
    double* intercept_path, double* coef_path, int* active_groups, int* n_active_path,
    double* lambda_path, int* n_passes, int* error_code, double* subgroup_factor,
    double* element_factor, double* lower_bound, double* upper_bound, int* n_subgroups,
    int* subgroup_first, int* subgroup_last, int* group_sub_first, int* group_sub_last) {
  using namespace korvane;
  (void)group_size;  // group lengths are taken from group_first and group_last
  (void)n_stored;    // the column pointers give every column's extent
  run_path<LogisticPath<SparseDesign>>(
      SparseDesign{{design_values, design_rows, design_colptr, *n_obs, *n_vars}},
      {n_groups,
       group_first,
       group_last,
       group_curvature,
       n_vars,
       response,
       group_weight,
       var_weight,
       max_nonzero_groups,
       max_active_groups,
       n_lambda,
       lambda_ratio,
       user_lambda,
       tolerance,
       max_passes,
       fit_intercept,
       PathOutput{n_fitted, intercept_path, coef_path, active_groups, n_active_path, lambda_path,
                  n_passes, error_code, nullptr},
       subgroup_factor,
       element_factor,
       lower_bound,
       upper_bound,
       n_subgroups,
       subgroup_first,
       subgroup_last,
       group_sub_first,
       group_sub_last});
}
