// What the exported path routines share: the caller's arguments as typed
// pointers, and the one call that turns them into the solver's views.
#ifndef KORVANE_PATH_ROUTINE_H
#define KORVANE_PATH_ROUTINE_H

#include "host.h"
#include "solver.h"

namespace korvane {

// Every argument of a path routine but the design, in the routines' order.
struct PathArguments {
  int* n_groups;
  int* group_first;
  int* group_last;
  double* group_curvature;
  int* n_vars;
  double* response;
  double* group_weight;
  double* var_weight;
  int* max_nonzero_groups;
  int* max_active_groups;
  int* n_lambda;
  double* lambda_ratio;
  double* user_lambda;
  double* tolerance;
  int* max_passes;
  int* fit_intercept;
  PathOutput out;
  double* subgroup_factor;
  double* element_factor;
  double* lower_bound;
  double* upper_bound;
  int* n_subgroups;
  int* subgroup_first;
  int* subgroup_last;
  int* group_sub_first;
  int* group_sub_last;
};

// Runs the path driver of `Traits` at the host boundary.
template <class Traits>
void run_path(const typename Traits::Design& x, const PathArguments& a) {
  auto body = [&] {
    const Layout lay =
        Layout::from_caller(*a.n_groups, a.group_first, a.group_last, *a.n_vars, *a.n_subgroups,
                            a.subgroup_first, a.subgroup_last, a.group_sub_first, a.group_sub_last);
    const Problem pb{
        lay, {a.group_weight, a.var_weight, a.group_curvature, a.lower_bound, a.upper_bound}};
    const PathControl ctl{*a.max_nonzero_groups,
                          *a.n_lambda,
                          a.lambda_ratio,
                          a.user_lambda,
                          a.subgroup_factor,
                          a.element_factor,
                          {*a.tolerance, *a.max_passes, *a.max_active_groups, *a.fit_intercept}};
    fit_path<Traits>(pb, x, a.response, ctl, a.out);
  };
  run_at_boundary(body);
}

}  // namespace korvane

#endif
