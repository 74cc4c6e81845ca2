// Least-squares path routines: the exported adapters map the caller's
// by-reference vectors to typed views and run the one path driver.
#include "korvane.h"

#include "path_routine.h"

namespace korvane {
namespace {

struct DenseLeastSquaresPath {
  using Design = DenseDesign;
  using Loss = LeastSquares;
  static constexpr bool force_group1_without_intercept = true;
  static constexpr bool interrupt_per_refreshed_group = true;
  static constexpr bool refresh_scores = true;
  static constexpr bool interrupt_before_record = true;
  static constexpr bool screen_given_sequence = false;
  // Factor arrays hold one entry per stored index. The search for the first
  // value (index 0) ends in the solution stored as index 2, so it uses the
  // factors of index 2.
  static int factor_position(int l, int n_lambda) {
    if (l > 0) return l - 1;
    return n_lambda >= 2 ? 1 : 0;
  }
};

struct SparseLeastSquaresPath {
  using Design = SparseDesign;
  using Loss = LeastSquares;
  static constexpr bool force_group1_without_intercept = true;
  static constexpr bool interrupt_per_refreshed_group = true;
  static constexpr bool refresh_scores = true;
  static constexpr bool interrupt_before_record = false;
  static constexpr bool screen_given_sequence = false;
  // One subgroup factor and one element factor serve the whole path.
  static int factor_position(int, int) { return 0; }
};

}  // namespace
}  // namespace korvane

extern "C" void sparse_four_(int* n_groups, int* group_size, int* group_first, int* group_last,
                             double* group_curvature, int* n_obs, int* n_vars, double* design,
                             double* response, double* group_weight, double* var_weight,
                             int* max_nonzero_groups, int* max_active_groups, int* n_lambda,
                             double* lambda_ratio, double* user_lambda, double* tolerance,
                             int* max_passes, int* fit_intercept, int* n_fitted,
                             double* intercept_path, double* coef_path, int* active_groups,
                             int* n_active_path, double* lambda_path, int* n_passes,
                             int* error_code, double* mse_path, double* subgroup_factor,
                             double* element_factor, double* lower_bound, double* upper_bound,
                             int* n_subgroups, int* subgroup_first, int* subgroup_last,
                             int* group_sub_first, int* group_sub_last) {
  using namespace korvane;
  (void)group_size;  // group lengths are taken from group_first and group_last
  run_path<DenseLeastSquaresPath>(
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
                  n_passes, error_code, mse_path},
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

extern "C" void spmat_four_(int* n_groups, int* group_size, int* group_first, int* group_last,
                            double* group_curvature, int* n_obs, int* n_vars, double* design_values,
                            int* design_rows, int* design_colptr, int* n_stored, double* response,
                            double* group_weight, double* var_weight, int* max_nonzero_groups,
                            int* max_active_groups, int* n_lambda, double* lambda_ratio,
                            double* user_lambda, double* tolerance, int* max_passes,
                            int* fit_intercept, int* n_fitted, double* intercept_path,
                            double* coef_path, int* active_groups, int* n_active_path,
                            double* lambda_path, int* n_passes, int* error_code, double* mse_path,
                            double* subgroup_factor, double* element_factor, double* lower_bound,
                            double* upper_bound, int* n_subgroups, int* subgroup_first,
                            int* subgroup_last, int* group_sub_first, int* group_sub_last) {
  using namespace korvane;
  (void)group_size;  // group lengths are taken from group_first and group_last
  (void)n_stored;    // the column pointers give every column's extent
  run_path<SparseLeastSquaresPath>(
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
                  n_passes, error_code, mse_path},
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
