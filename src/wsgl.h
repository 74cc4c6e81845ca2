// Exported routines of the warm-start single-penalty fits. Every argument is
// passed by reference; see the R functions for their meaning.
#ifndef KORVANE_WSGL_H
#define KORVANE_WSGL_H

extern "C" {
void wsgl_(int* n_groups, int* group_size, int* group_first, int* group_last,
           double* group_curvature, int* n_obs, int* n_vars, double* design, double* r,
           double* group_weight, double* var_weight, int* max_active_groups, double* current_lambda,
           double* tolerance, int* max_passes, int* fit_intercept, double* fitted_intercept,
           double* fitted_coef, int* active_groups, int* active_position, int* n_active,
           int* n_passes, int* error_code, double* lambda_factor, double* ignored_value,
           double* lower_bound, double* upper_bound, int* in_strong_set, int* in_working_set,
           double* start_intercept, double* start_coef, double* previous_lambda, int* search_flag,
           int* lambda_index, int* n_nonzero_groups, int* n_subgroups);

void spmat_wsgl_(int* n_groups, int* group_size, int* group_first, int* group_last,
                 double* group_curvature, int* n_obs, int* n_vars, double* design_values,
                 int* design_rows, int* design_colptr, int* n_stored, double* r,
                 double* group_weight, double* var_weight, int* max_active_groups,
                 double* current_lambda, double* tolerance, int* max_passes, int* fit_intercept,
                 double* fitted_intercept, double* fitted_coef, int* active_groups,
                 int* active_position, int* n_active, int* n_passes, int* error_code,
                 double* lambda_factor, double* ignored_value, double* lower_bound,
                 double* upper_bound, int* in_strong_set, int* in_working_set,
                 double* start_intercept, double* start_coef, double* previous_lambda,
                 int* search_flag, int* lambda_index, int* n_nonzero_groups, int* n_subgroups);
}

#endif
