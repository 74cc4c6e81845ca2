// Warm-start fits of the least-squares model at one penalty value: the caller
// holds the path state (residual, sets, active list) between calls, and each
// call runs the one solve from there. Groups carry no subgroups here.
#include "wsgl.h"

#include <cmath>

#include "host.h"
#include "solver.h"

namespace korvane {
namespace {

template <class DesignT>
struct WarmStart {
  using Design = DesignT;
  using Loss = LeastSquares;
  static constexpr bool force_group1_without_intercept = false;
  static constexpr bool interrupt_per_refreshed_group = true;
  // Scores are read only by the strong rule, once at the start of a call.
  static constexpr bool refresh_scores = false;
};

// Every argument of a warm-start routine but the design, in the routines' order.
struct WarmStartArguments {
  int* n_groups;
  int* group_first;
  int* group_last;
  double* group_curvature;
  int* n_vars;
  double* r;
  double* group_weight;
  double* var_weight;
  int* max_active_groups;
  double* current_lambda;
  double* tolerance;
  int* max_passes;
  int* fit_intercept;
  double* fitted_intercept;
  double* fitted_coef;
  int* active_groups;
  int* active_position;
  int* n_active;
  int* n_passes;
  int* error_code;
  double* lambda_factor;
  double* lower_bound;
  double* upper_bound;
  int* in_strong_set;
  int* in_working_set;
  double* start_intercept;
  double* start_coef;
  double* previous_lambda;
  int* search_flag;
  int* lambda_index;
  int* n_nonzero_groups;
};

template <class Traits>
void fit_warm(const Problem& pb, const typename Traits::Design& x, const WarmStartArguments& a) {
  const Layout& lay = pb.layout;
  if (lay.n_groups < 1 || max_skipping_nan(pb.penalty.group_weight, lay.n_groups, 0.0) <= 0.0) {
    *a.error_code = status::no_usable_groups;
    return;
  }
  const int n_obs = x.n_obs();
  const int cap = *a.max_active_groups > 0 ? *a.max_active_groups : 0;
  SolveState st(lay, n_obs, nullptr, false, View<int>(a.active_groups, cap));

  // The caller's path state, taken in and handed back on every way out.
  for (int i = 0; i < n_obs; ++i) st.r[i] = a.r[i];
  for (int g = 0; g < lay.n_groups; ++g) {
    st.in_strong_set[g] = a.in_strong_set[g];
    st.in_working_set[g] = a.in_working_set[g];
    st.active_position[g] = a.active_position[g];
  }
  st.n_active = *a.n_active;
  st.n_listed = st.n_active < cap ? st.n_active : cap;
  if (st.n_listed > lay.n_groups) st.n_listed = lay.n_groups;
  if (st.n_listed < 0) st.n_listed = 0;
  for (int k = 0; k < st.n_listed; ++k) st.active[k] = a.active_groups[k] - 1;
  struct StateOut {
    const SolveState& st;
    const WarmStartArguments& a;
    ~StateOut() {
      for (int i = 0; i < st.n_obs; ++i) a.r[i] = st.r[i];
      for (int g = 0; g < st.n_groups; ++g) {
        a.in_strong_set[g] = st.in_strong_set[g];
        a.in_working_set[g] = st.in_working_set[g];
        a.active_position[g] = st.active_position[g];
      }
      *a.n_active = st.n_active;
      *a.n_passes = st.n_passes;
    }
  } state_out{st, a};

  st.coef[0] = *a.start_intercept;
  for (int j = 0; j < lay.n_vars; ++j) st.beta()[j] = a.start_coef[j];
  for (int j = 0; j <= lay.n_vars; ++j) st.coef_snapshot[j] = st.coef[j];
  st.max_curvature = max_skipping_nan(pb.penalty.curvature, lay.n_groups, 0.0);

  start_gradient<LeastSquares>(pb, x, st);

  check_interrupt();
  double current = *a.current_lambda;
  const double factor = *a.lambda_factor;
  const double screen = 2.0 * current - *a.previous_lambda;
  strong_rule(st.in_strong_set.data(), lay.n_groups, st.group_score.data(), pb.penalty.group_weight,
              screen > 0.0 ? screen : 0.0);

  const Limits lim{*a.tolerance, *a.max_passes, *a.max_active_groups, *a.fit_intercept};
  // The search lowers the value while no group is active; below this floor
  // (the smallest ratio a generated path may span) it gives up and returns
  // the fit it has, with no group active.
  const double search_floor = current * kRatioFloor;
  for (;;) {
    const Levels lv{current, factor * current, factor * current};
    const SolveEnd end = solve<Traits>(pb, x, st, lv, lim);
    if (end == SolveEnd::pass_limit) {
      *a.error_code = status::pass_limit(*a.lambda_index);
      return;
    }
    if (end == SolveEnd::converged && *a.search_flag == 1 && st.n_active == 0 &&
        current > search_floor) {
      *a.previous_lambda = current;
      current = current * kSearchFactor;
      continue;
    }
    break;
  }

  *a.search_flag = 0;
  *a.current_lambda = current;
  check_interrupt();
  if (st.n_active > *a.max_active_groups) {
    *a.error_code = status::capacity_exceeded(*a.lambda_index);
  }
  int nonzero = 0;
  for (int k = 0; k < st.n_listed; ++k) {
    const int g = st.active[k];
    bool any = false;
    for (int p = 0; p < lay.len[g]; ++p) {
      const int j = lay.first[g] + p;
      a.fitted_coef[j] = st.beta()[j];
      any = any || a.fitted_coef[j] != 0.0;  // NaN counts as nonzero
    }
    nonzero += any ? 1 : 0;
  }
  *a.fitted_intercept = st.coef[0];
  *a.n_nonzero_groups = nonzero;
}

template <class Traits>
void run_warm(const typename Traits::Design& x, const WarmStartArguments& a) {
  auto body = [&] {
    const Layout lay = Layout::from_caller(*a.n_groups, a.group_first, a.group_last, *a.n_vars, 0,
                                           nullptr, nullptr, nullptr, nullptr);
    const Problem pb{
        lay, {a.group_weight, a.var_weight, a.group_curvature, a.lower_bound, a.upper_bound}};
    fit_warm<Traits>(pb, x, a);
  };
  run_at_boundary(body);
}

}  // namespace
}  // namespace korvane

extern "C" void wsgl_(KORVANE_LAYOUT_PARAMS, KORVANE_DENSE_PARAMS, KORVANE_WARM_PARAMS) {
  korvane::run_warm<korvane::WarmStart<korvane::DenseDesign>>(KORVANE_DENSE_VIEW,
                                                              KORVANE_WARM_ARGUMENTS);
}

extern "C" void spmat_wsgl_(KORVANE_LAYOUT_PARAMS, KORVANE_SPARSE_PARAMS, KORVANE_WARM_PARAMS) {
  korvane::run_warm<korvane::WarmStart<korvane::SparseDesign>>(KORVANE_SPARSE_VIEW,
                                                               KORVANE_WARM_ARGUMENTS);
}
