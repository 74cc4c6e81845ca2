// The argument lists of the six exported routines, written once. Every
// routine takes the group layout first, then its design (one dense matrix, or
// the four vectors of compressed columns), then its own arguments. The
// declarations in the routine headers and the definitions use these lists, so
// a routine's contract is stated in one place.
#ifndef KORVANE_ROUTINE_ARGUMENTS_H
#define KORVANE_ROUTINE_ARGUMENTS_H

// Group lengths are taken from group_first and group_last, so group_size is
// not read.
#define KORVANE_LAYOUT_PARAMS                                                           \
  int *n_groups, [[maybe_unused]] int *group_size, int *group_first, int *group_last, \
      double *group_curvature, int *n_obs, int *n_vars

#define KORVANE_DENSE_PARAMS double* design

// The column pointers give every column's extent, so n_stored is not read.
#define KORVANE_SPARSE_PARAMS \
  double *design_values, int *design_rows, int *design_colptr, [[maybe_unused]] int *n_stored

// Path routines: what follows the design, up to the error code.
#define KORVANE_PATH_PARAMS                                                                   \
  double *response, double *group_weight, double *var_weight, int *max_nonzero_groups,       \
      int *max_active_groups, int *n_lambda, double *lambda_ratio, double *user_lambda,      \
      double *tolerance, int *max_passes, int *fit_intercept, int *n_fitted,                 \
      double *intercept_path, double *coef_path, int *active_groups, int *n_active_path,     \
      double *lambda_path, int *n_passes, int *error_code

// Path routines: the penalty factors, boxes and subgroup tables at the end.
#define KORVANE_PATH_NESTED_PARAMS                                                           \
  double *subgroup_factor, double *element_factor, double *lower_bound, double *upper_bound, \
      int *n_subgroups, int *subgroup_first, int *subgroup_last, int *group_sub_first,       \
      int *group_sub_last

// Warm-start routines: what follows the design. ignored_value is not read,
// and n_subgroups neither: no subgroup tables are passed.
#define KORVANE_WARM_PARAMS                                                                    \
  double *r, double *group_weight, double *var_weight, int *max_active_groups,                \
      double *current_lambda, double *tolerance, int *max_passes, int *fit_intercept,         \
      double *fitted_intercept, double *fitted_coef, int *active_groups, int *active_position, \
      int *n_active, int *n_passes, int *error_code, double *lambda_factor,                   \
      [[maybe_unused]] double *ignored_value, double *lower_bound, double *upper_bound,       \
      int *in_strong_set, int *in_working_set, double *start_intercept, double *start_coef,   \
      double *previous_lambda, int *search_flag, int *lambda_index, int *n_nonzero_groups,    \
      [[maybe_unused]] int *n_subgroups

// The designs as the solver's views, built from the parameters above.
#define KORVANE_DENSE_VIEW korvane::DenseDesign{design, *n_obs, *n_vars}
#define KORVANE_SPARSE_VIEW \
  korvane::SparseDesign{{design_values, design_rows, design_colptr, *n_obs, *n_vars}}

// A path routine's arguments as one struct; mse_path is null for the losses
// that record no mean squared error.
#define KORVANE_PATH_ARGUMENTS(mse_path)                                                      \
  korvane::PathArguments {                                                                   \
    n_groups, group_first, group_last, group_curvature, n_vars, response, group_weight,      \
        var_weight, max_nonzero_groups, max_active_groups, n_lambda, lambda_ratio,           \
        user_lambda, tolerance, max_passes, fit_intercept,                                   \
        korvane::PathOutput{n_fitted,      intercept_path, coef_path, active_groups,         \
                            n_active_path, lambda_path,    n_passes,  error_code, mse_path}, \
        subgroup_factor, element_factor, lower_bound, upper_bound, n_subgroups,              \
        subgroup_first, subgroup_last, group_sub_first, group_sub_last                       \
  }

// A warm-start routine's arguments as one struct.
#define KORVANE_WARM_ARGUMENTS                                                                \
  korvane::WarmStartArguments {                                                              \
    n_groups, group_first, group_last, group_curvature, n_vars, r, group_weight, var_weight, \
        max_active_groups, current_lambda, tolerance, max_passes, fit_intercept,             \
        fitted_intercept, fitted_coef, active_groups, active_position, n_active, n_passes,   \
        error_code, lambda_factor, lower_bound, upper_bound, in_strong_set, in_working_set,  \
        start_intercept, start_coef, previous_lambda, search_flag, lambda_index,             \
        n_nonzero_groups                                                                     \
  }

#endif
