// Exported routines of the logistic path fits. Every argument is passed by
// reference; see the R functions for their meaning.
#ifndef KORVANE_KORVANELOG_H
#define KORVANE_KORVANELOG_H

extern "C" {
void log_sparse_four_(int* n_groups, int* group_size, int* group_first, int* group_last,
                      double* group_curvature, int* n_obs, int* n_vars, double* design,
                      double* response, double* group_weight, double* var_weight,
                      int* max_nonzero_groups, int* max_active_groups, int* n_lambda,
                      double* lambda_ratio, double* user_lambda, double* tolerance, int* max_passes,
                      int* fit_intercept, int* n_fitted, double* intercept_path, double* coef_path,
                      int* active_groups, int* n_active_path, double* lambda_path, int* n_passes,
                      int* error_code, double* subgroup_factor, double* element_factor,
                      double* lower_bound, double* upper_bound, int* n_subgroups,
                      int* subgroup_first, int* subgroup_last, int* group_sub_first,
                      int* group_sub_last);

void log_spmat_four_(int* n_groups, int* group_size, int* group_first, int* group_last,
                     double* group_curvature, int* n_obs, int* n_vars, double* design_values,
                     int* design_rows, int* design_colptr, int* n_stored, double* response,
                     double* group_weight, double* var_weight, int* max_nonzero_groups,
                     int* max_active_groups, int* n_lambda, double* lambda_ratio,
                     double* user_lambda, double* tolerance, int* max_passes, int* fit_intercept,
                     int* n_fitted, double* intercept_path, double* coef_path, int* active_groups,
                     int* n_active_path, double* lambda_path, int* n_passes, int* error_code,
                     double* subgroup_factor, double* element_factor, double* lower_bound,
                     double* upper_bound, int* n_subgroups, int* subgroup_first, int* subgroup_last,
                     int* group_sub_first, int* group_sub_last);
}

#endif
