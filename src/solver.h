// The solver written once: the solve at one penalty value (cycles, passes,
// intercept step, snapshot test, screening pass, refresh, full check) and the
// path driver around it. Design storage, loss and the few driver details that
// differ between the routines come in through a traits type:
//
//   using Design = DenseDesign | SparseDesign;
//   using Loss = LeastSquares | Logistic;
//   static constexpr bool force_group1_without_intercept;  // group 1 always updated
//   static constexpr bool interrupt_per_refreshed_group;   // else once per refresh
//   static constexpr bool refresh_scores;                  // refresh recomputes scores
//   static constexpr bool interrupt_before_record;         // path drivers only
//   static constexpr bool screen_given_sequence;           // path drivers only: strong rule
//                                                          // on a caller's sequence too
//   static int factor_position(int l, int n_lambda);       // path drivers only: factors of index l
#ifndef KORVANE_SOLVER_H
#define KORVANE_SOLVER_H

#include <cmath>
#include <limits>

#include "core.h"
#include "host.h"
#include "log_sgl_subfuns.h"
#include "problem.h"
#include "sgl_subfuns.h"

namespace korvane {

// Working state of one routine call, allocated once.
struct SolveState {
  int n_obs;
  int n_vars;
  int n_groups;
  Buffer<double> coef;           // [0] intercept, [1 + j] variable j
  Buffer<double> coef_snapshot;  // same shape, taken at the start of each cycle
  Buffer<double> r;              // residual (least squares) or margins y * eta (logistic)
  Buffer<double> pseudo;         // logistic only: pseudo-residuals of the margins
  bool pseudo_fresh = false;     // whether `pseudo` belongs to the current margins
  const double* response;        // the caller's response or labels
  Buffer<double> gradient;       // X^T v / n (v the residual or pseudo-residuals)
  Buffer<double> group_score;
  Buffer<int> in_strong_set, in_working_set;
  Buffer<int> active_position;  // 0: never nonzero; k: position k (from 1) in `active`
  Buffer<int> active;           // groups in the order they first changed
  View<int> active_out;         // the caller's copy of `active`, 1-based numbers
  int n_active = 0;             // groups that have changed from zero, listed or not
  int n_listed = 0;             // entries of `active` in use: n_active capped by the capacity
  int n_passes = 0;
  double max_curvature = 0.0;
  GroupScratch scratch;

  SolveState(const Layout& lay, int n_obs_, const double* response_, bool with_pseudo,
             View<int> active_out_)
      : n_obs(n_obs_),
        n_vars(lay.n_vars),
        n_groups(lay.n_groups),
        coef(lay.n_vars + 1),
        coef_snapshot(lay.n_vars + 1),
        r(n_obs_),
        pseudo(with_pseudo ? n_obs_ : 0),
        response(response_),
        gradient(lay.n_vars),
        group_score(lay.n_groups),
        in_strong_set(lay.n_groups),
        in_working_set(lay.n_groups),
        active_position(lay.n_groups),
        active(lay.n_groups),  // each group enters the list at most once
        active_out(active_out_),
        scratch(lay.max_len) {}

  double* beta() { return coef.data() + 1; }
  const double* beta() const { return coef.data() + 1; }
};

// Half the mean squared residual: the negative gradient is X^T r / n, a change
// of the fit lowers the residual, and the intercept moves by the mean residual.
struct LeastSquares {
  static constexpr bool needs_pseudo = false;
  static constexpr bool records_mse = true;

  // Zero coefficients: the residual is the response.
  static void start(SolveState& st, int) {
    for (int i = 0; i < st.n_obs; ++i) st.r[i] = st.response[i];
  }

  template <class Design>
  static bool block_update(const Problem& pb, const Design& x, int g, const Levels& lv,
                           SolveState& st, double& max_change) {
    return update_step(pb, x, g, lv, st.beta(), st.r.data(), max_change, st.scratch);
  }

  static const double* gradient_source(SolveState& st) { return st.r.data(); }

  static void intercept_step(SolveState& st, double& max_change) {
    double sum = 0.0;
    for (int i = 0; i < st.n_obs; ++i) sum += st.r[i];
    const double d = sum / st.n_obs;
    if (d == 0.0) return;  // a NaN step counts as a move
    st.coef[0] += d;
    for (int i = 0; i < st.n_obs; ++i) st.r[i] -= d;
    if (d * d > max_change) max_change = d * d;
  }

  // Mean square of a vector, summed as sum (v_i / n) v_i.
  static double mean_square(const double* v, int n) {
    double s = 0.0;
    for (int i = 0; i < n; ++i) s += (v[i] / n) * v[i];
    return s;
  }

  // Twice the loss at the current fit: the mean squared residual.
  static double mean_deviance(const SolveState& st) { return mean_square(st.r.data(), st.n_obs); }

  // The fit moves by X_g dd (intercept: by d everywhere).
  template <class Design>
  static void move_fit(const Design& x, int first, int len, const double* dd, SolveState& st) {
    x.subtract(first, len, dd, st.r.data());
  }
  static void move_intercept(double d, SolveState& st) {
    for (int i = 0; i < st.n_obs; ++i) st.r[i] -= d;
  }
};

// Mean logistic loss with labels -1 / +1. The solve state holds the margins
// r = y * eta; the pseudo-residuals are formed from them when a gradient is
// needed and kept until the margins move again.
struct Logistic {
  static constexpr bool needs_pseudo = true;
  static constexpr bool records_mse = false;

  static void refresh(SolveState& st) {
    if (st.pseudo_fresh) return;
    pseudo_residuals(st.response, st.r.data(), st.pseudo.data(), st.n_obs);
    st.pseudo_fresh = true;
  }

  // Zero coefficients and margins; with an intercept, one intercept step taken
  // from there (the logistic curvature is at most 1/4, so the step is 4 times
  // the mean pseudo-residual y / 2).
  static void start(SolveState& st, int fit_intercept) {
    for (int i = 0; i < st.n_obs; ++i) st.r[i] = 0.0;
    if (fit_intercept != 0) {
      double sum = 0.0;
      for (int i = 0; i < st.n_obs; ++i) sum += 0.5 * st.response[i];
      st.coef[0] = (4.0 * sum) / st.n_obs;
      for (int i = 0; i < st.n_obs; ++i) st.r[i] = st.response[i] * st.coef[0];
    }
    st.pseudo_fresh = false;
  }

  template <class Design>
  static bool block_update(const Problem& pb, const Design& x, int g, const Levels& lv,
                           SolveState& st, double& max_change) {
    refresh(st);
    const bool moved = log_update_step(pb, x, g, lv, st.beta(), st.response, st.pseudo.data(),
                                       st.r.data(), max_change, st.scratch);
    if (moved) st.pseudo_fresh = false;
    return moved;
  }

  static const double* gradient_source(SolveState& st) {
    refresh(st);
    return st.pseudo.data();
  }

  // Twice the mean logistic loss, log(1 + exp(-r)) formed without overflow.
  static double mean_deviance(const SolveState& st) {
    double s = 0.0;
    for (int i = 0; i < st.n_obs; ++i) {
      const double m = st.r[i];
      s += m > 0.0 ? std::log1p(std::exp(-m)) : std::log1p(std::exp(m)) - m;
    }
    return 2.0 * s / st.n_obs;
  }

  template <class Design>
  static void move_fit(const Design& x, int first, int len, const double* dd, SolveState& st) {
    x.add_scaled(first, len, dd, st.response, st.r.data());
    st.pseudo_fresh = false;
  }
  static void move_intercept(double d, SolveState& st) {
    for (int i = 0; i < st.n_obs; ++i) st.r[i] = st.response[i] * d + st.r[i];
    st.pseudo_fresh = false;
  }

  static void intercept_step(SolveState& st, double& max_change) {
    refresh(st);
    double sum = 0.0;
    for (int i = 0; i < st.n_obs; ++i) sum += st.pseudo[i];
    const double d = (4.0 * sum) / st.n_obs;
    if (d == 0.0) return;  // a NaN step counts as a move
    st.coef[0] += d;
    for (int i = 0; i < st.n_obs; ++i) st.r[i] = st.response[i] * d + st.r[i];
    st.pseudo_fresh = false;
    if (d * d > max_change) max_change = d * d;
  }
};

struct Limits {
  double tolerance;
  int max_passes;
  int max_active_groups;
  int fit_intercept;
};

// The snapshot test, run when the passes of a cycle have converged: a
// relative move since the start of the cycle that is not small means the
// passes converged towards a point they had not reached. Every move is
// weighed by the largest curvature, so that a group whose curvature
// understates its true one cannot hide steps that overshoot.
//
// A move that changes the fit by no more than the rounding of the fit counts
// as no move. Such moves are what remains at a fixed point in floating point,
// and the largest curvature must not weigh them: once the columns come in
// very different units (a column of incomes beside columns near 1), the
// intercept and the coefficients of the columns in small units jitter by
// amounts that, multiplied by the curvature of the column in large units,
// stay above any tolerance, and the cycles would never end.
//
// The size of a move of the fit (the linear predictor) is measured in root
// mean square: coefficient j of group g moves it by sqrt(curvature_g) |move|
// at most (the curvature bounds the mean square of each of the group's
// columns; for the logistic loss, whose curvatures carry the factor 1/4 of
// its second derivative, by twice that), the intercept by |move|. The fit is
// formed from values of at most
//   scale = rms(r) + |b0| + sum over groups g of sqrt(curvature_g) ||b_g||
// in root mean square (r the residual, or the margins), so its rounding is a
// small multiple of epsilon * scale. The multiple leaves a wide margin on both
// sides: the moves left at a fixed point stay within a few epsilon * scale,
// while the moves that the test exists to catch are, on ordinary data,
// millions of times larger.
constexpr double kFitRoundingMultiple = 64.0;

// Moves of the fit up to this size are rounding; 0 when the scale is not a
// finite number, so that nothing is taken for rounding then.
inline double fit_rounding(const Problem& pb, const SolveState& st) {
  double ms = 0.0;
  for (int i = 0; i < st.n_obs; ++i) ms += (st.r[i] / st.n_obs) * st.r[i];
  double scale = std::sqrt(ms) + std::fabs(st.coef[0]);
  const Layout& lay = pb.layout;
  for (int g = 0; g < lay.n_groups; ++g) {
    if (lay.len[g] <= 0) continue;
    const int f = lay.first[g];
    scale += std::sqrt(pb.penalty.curvature[g] * sum_squares(st.beta(), f, f + lay.len[g] - 1));
  }
  const double rounding = kFitRoundingMultiple * std::numeric_limits<double>::epsilon() * scale;
  return rounding < std::numeric_limits<double>::infinity() ? rounding : 0.0;
}

// True when some coefficient moved since the snapshot. The weighed test comes
// first; the rounding of the fit, which costs a pass over the residual, is
// computed only for a move that fails it.
inline bool moved_since_snapshot(const Problem& pb, const SolveState& st, double tolerance) {
  double rounding = -1.0;  // not computed yet
  auto moved = [&](int j, double column_scale) {
    const double d = st.coef[j] - st.coef_snapshot[j];
    const double q = (d * st.max_curvature) / (std::fabs(st.coef[j]) + 1.0);
    if (!(q * q >= tolerance)) return false;  // a NaN q is no move
    if (rounding < 0.0) rounding = fit_rounding(pb, st);
    return !(column_scale * std::fabs(d) <= rounding);  // a NaN move of the fit is a move
  };
  if (moved(0, 1.0)) return true;
  const Layout& lay = pb.layout;
  for (int g = 0; g < lay.n_groups; ++g) {
    const double column_scale = std::sqrt(pb.penalty.curvature[g]);
    for (int p = 0; p < lay.len[g]; ++p) {
      if (moved(1 + lay.first[g] + p, column_scale)) return true;
    }
  }
  return false;
}

enum class SolveEnd {
  converged,          // no change at or above the tolerance, no violated condition
  capacity_exceeded,  // more groups became nonzero than the active list holds
  pass_limit,         // n_passes exceeded max_passes
};

// Cycles of passes at one penalty value, from the state as it stands. The
// strong rule has been applied by the caller.
template <class Traits>
SolveEnd solve(const Problem& pb, const typename Traits::Design& x, SolveState& st,
               const Levels& lv, const Limits& lim) {
  using Loss = typename Traits::Loss;
  const Layout& lay = pb.layout;
  for (;;) {  // cycle
    check_interrupt();
    st.coef_snapshot[0] = st.coef[0];
    for (int k = 0; k < st.n_listed; ++k) {
      const int g = st.active[k];
      for (int p = 0; p < lay.len[g]; ++p) {
        st.coef_snapshot[1 + lay.first[g] + p] = st.coef[1 + lay.first[g] + p];
      }
    }

    for (;;) {  // pass
      check_interrupt();
      if (st.n_passes == std::numeric_limits<int>::max()) return SolveEnd::pass_limit;
      double max_change = 0.0;
      ++st.n_passes;
      if (Traits::force_group1_without_intercept && lim.fit_intercept == 0) {
        st.in_working_set[0] = 1;
      }
      for (int g = 0; g < lay.n_groups; ++g) {
        if (st.in_working_set[g] == 0) continue;
        const bool changed = Loss::block_update(pb, x, g, lv, st, max_change);
        if (st.active_position[g] == 0 && changed) {
          ++st.n_active;
          if (st.n_active > lim.max_active_groups) break;
          st.active_position[g] = st.n_active;
          st.active[st.n_listed] = g;
          st.active_out[st.n_listed] = to_caller_index(g);
          ++st.n_listed;
        }
      }
      if (lim.fit_intercept != 0) Loss::intercept_step(st, max_change);
      if (st.n_active > lim.max_active_groups) return SolveEnd::capacity_exceeded;
      if (max_change < lim.tolerance) break;
      if (st.n_passes > lim.max_passes) return SolveEnd::pass_limit;
    }

    if (moved_since_snapshot(pb, st, lim.tolerance)) {
      // Every pass of such a cycle may converge on its own, so the limit is
      // checked here too: otherwise nothing would bound the cycles.
      if (st.n_passes > lim.max_passes) return SolveEnd::pass_limit;
      continue;
    }

    const double* src = Loss::gradient_source(st);
    if (strong_kkt_check(pb, x, lv, src, st.beta(), st.in_strong_set.data(),
                         st.in_working_set.data(), st.gradient.data(), st.group_score.data(),
                         st.scratch)) {
      continue;
    }

    if (!Traits::interrupt_per_refreshed_group) check_interrupt();
    for (int g = 0; g < lay.n_groups; ++g) {
      if (Traits::interrupt_per_refreshed_group) check_interrupt();
      if (st.in_strong_set[g] != 0) continue;
      if (Traits::refresh_scores) {
        st.group_score[g] =
            refresh_group(pb, x, g, lv, src, st.beta(), st.gradient.data(), st.scratch);
      } else if (lay.len[g] > 0) {
        group_gradient(x, lay.first[g], lay.len[g], src, st.gradient.data() + lay.first[g]);
      }
    }

    if (kkt_check(pb, lv, st.gradient.data(), st.beta(), st.in_working_set.data(),
                  st.group_score.data(), st.scratch)) {
      continue;
    }
    return SolveEnd::converged;
  }
}

// The gradient of every variable, grouped or not (a path's largest value is
// taken over all of them), and each group's score: the norm of its gradient,
// not thresholded, for the first strong rule of a call.
template <class Loss, class Design>
void start_gradient(const Problem& pb, const Design& x, SolveState& st) {
  const Layout& lay = pb.layout;
  if (lay.n_vars >= 1) {
    group_gradient(x, 0, lay.n_vars, Loss::gradient_source(st), st.gradient.data());
  }
  for (int g = 0; g < lay.n_groups; ++g) {
    const int f = lay.first[g];
    st.group_score[g] =
        lay.len[g] > 0 ? std::sqrt(sum_squares(st.gradient.data(), f, f + lay.len[g] - 1)) : 0.0;
  }
}

// Caller's settings of a path fit.
struct PathControl {
  int max_nonzero_groups;
  int n_lambda;
  double* lambda_ratio;  // in/out: floored and written back when below 1
  const double* user_lambda;
  const double* subgroup_factor;
  const double* element_factor;
  Limits limits;
  // The value before the first of a caller's sequence, for the strong rule
  // of drivers that screen a given sequence (the largest useful value when
  // the sequence starts there).
  double lambda_before = 0.0;
  // Optional start: intercept then one coefficient per variable; null starts
  // from zero.
  const double* start = nullptr;
};

// Caller's outputs of a path fit (column-major n_vars x n_lambda for coef_path).
struct PathOutput {
  int* n_fitted;
  double* intercept_path;
  double* coef_path;
  int* active_groups;
  int* n_active_path;
  double* lambda_path;
  int* n_passes;
  int* error_code;
  double* mse_path;  // least squares only
  // Optional, any loss: twice the mean loss at each stored index (the mean
  // squared residual, or the mean binomial deviance).
  double* deviance_path = nullptr;
};

// Starts the solve state from the caller's coefficients instead of zero: the
// fit is formed once, and every group that starts nonzero is listed as active
// and enters the strong and working sets, where a fit that reached it would
// have left it.
template <class Loss, class Design>
void warm_start(const Problem& pb, const Design& x, const double* start, SolveState& st,
                const Limits& lim) {
  const Layout& lay = pb.layout;
  Loss::start(st, 0);
  st.coef[0] = lim.fit_intercept != 0 ? start[0] : 0.0;
  if (st.coef[0] != 0.0) Loss::move_intercept(st.coef[0], st);
  for (int g = 0; g < lay.n_groups; ++g) {
    const int f = lay.first[g];
    bool nonzero = false;
    for (int p = 0; p < lay.len[g]; ++p) {
      st.beta()[f + p] = start[1 + f + p];
      nonzero = nonzero || start[1 + f + p] != 0.0;
    }
    if (!nonzero) continue;
    Loss::move_fit(x, f, lay.len[g], st.beta() + f, st);
    st.in_strong_set[g] = 1;
    st.in_working_set[g] = 1;
    ++st.n_active;
    if (st.n_active <= lim.max_active_groups) {
      st.active_position[g] = st.n_active;
      st.active[st.n_listed] = g;
      st.active_out[st.n_listed] = to_caller_index(g);
      ++st.n_listed;
    }
  }
}

// Single-precision constants widened to double: the factor that starts and
// lowers the search for the first penalty value, and the floor of the ratio.
constexpr double kSearchFactor = static_cast<double>(0.99f);
constexpr double kRatioFloor = static_cast<double>(1.0e-6f);
constexpr int kStopCheckFrom = 6;

// Fits the whole path; writes outputs and the error code as the routine's
// contract says.
template <class Traits>
void fit_path(const Problem& pb, const typename Traits::Design& x, const double* response,
              const PathControl& ctl, const PathOutput& out) {
  using Loss = typename Traits::Loss;
  const Layout& lay = pb.layout;
  const double* gw = pb.penalty.group_weight;
  if (lay.n_groups < 1 || max_skipping_nan(gw, lay.n_groups, 0.0) <= 0.0) {
    *out.error_code = status::no_usable_groups;
    return;
  }
  const Limits& lim = ctl.limits;
  const int n_obs = x.n_obs();
  const int cap_out = lim.max_active_groups > 0 ? lim.max_active_groups : 0;
  SolveState st(lay, n_obs, response, Loss::needs_pseudo, View<int>(out.active_groups, cap_out));

  // n_passes is reported on every way out, the error ones included.
  struct PassesOut {
    const SolveState& st;
    int* dst;
    ~PassesOut() { *dst = st.n_passes; }
  } passes_out{st, out.n_passes};

  for (int k = 0; k < cap_out; ++k) out.active_groups[k] = 0;
  st.max_curvature = max_skipping_nan(pb.penalty.curvature, lay.n_groups, 0.0);
  if (ctl.start != nullptr) {
    warm_start<Loss>(pb, x, ctl.start, st, lim);
  } else {
    Loss::start(st, lim.fit_intercept);
  }

  double step_ratio = 0.0;
  const bool generated = *ctl.lambda_ratio < 1.0;
  if (generated) {
    if (!(*ctl.lambda_ratio > kRatioFloor)) *ctl.lambda_ratio = kRatioFloor;
    step_ratio = std::pow(*ctl.lambda_ratio, 1.0 / static_cast<double>(ctl.n_lambda - 1));
  }

  start_gradient<Loss>(pb, x, st);
  check_interrupt();
  const double* grad = st.gradient.data();
  const double lambda_max =
      max_skipping_nan(lay.n_vars, 0.0, [grad](std::ptrdiff_t j) { return std::fabs(grad[j]); });

  double screen_lambda = 0.0;
  if (ctl.n_lambda < 1) return;
  check_interrupt();

  int l;
  double current;
  if (generated) {
    l = 0;
    current = lambda_max * kSearchFactor;
    screen_lambda = current;
  } else {
    l = 1;
    current = ctl.user_lambda[0];
    if constexpr (Traits::screen_given_sequence) {
      const double screen = 2.0 * current - ctl.lambda_before;
      screen_lambda = screen > 0.0 ? screen : 0.0;
    }
  }
  // The search for the first value ends at the latest where the requested path
  // would end: below that no trial value can reach a wider fit that is asked for.
  const double search_floor = lambda_max * *ctl.lambda_ratio;
  const int stop_from = ctl.n_lambda < kStopCheckFrom ? ctl.n_lambda : kStopCheckFrom;

  for (;;) {
    const int fp = Traits::factor_position(l, ctl.n_lambda);
    const Levels lv{current, current * ctl.subgroup_factor[fp], current * ctl.element_factor[fp]};
    strong_rule(st.in_strong_set.data(), lay.n_groups, st.group_score.data(), gw, screen_lambda);
    const SolveEnd end = solve<Traits>(pb, x, st, lv, lim);
    if (end == SolveEnd::pass_limit) {
      *out.error_code = l == 0 ? status::search_pass_limit : status::pass_limit(l);
      return;
    }

    if (l == 0) {
      int in_working = 0;
      for (int g = 0; g < lay.n_groups; ++g) in_working += st.in_working_set[g];
      // A capacity exit cannot be searched past: the group that overflowed the
      // list would overflow it again at every lower trial value.
      if (in_working <= 1 && current > search_floor && end != SolveEnd::capacity_exceeded) {
        check_interrupt();
        current = current * kSearchFactor;
        screen_lambda = current;
        continue;
      }
      if constexpr (Loss::records_mse) {
      if (out.mse_path != nullptr) out.mse_path[0] = Loss::mean_square(response, n_obs);
    }
      out.lambda_path[0] = current / (step_ratio > 0.99 ? step_ratio : 0.99);
      l = 2;
    }

    if (Traits::interrupt_before_record) check_interrupt();
    if (st.n_active > lim.max_active_groups) {
      *out.error_code = status::capacity_exceeded(l);
      return;
    }
    // A generated path of one value has no room for index 2.
    if (l > ctl.n_lambda) return;
    const std::ptrdiff_t col = static_cast<std::ptrdiff_t>(l - 1) * lay.n_vars;
    for (int k = 0; k < st.n_listed; ++k) {
      const int g = st.active[k];
      for (int p = 0; p < lay.len[g]; ++p) {
        const int j = lay.first[g] + p;
        out.coef_path[col + j] = st.beta()[j];
      }
    }
    out.intercept_path[l - 1] = st.coef[0];
    out.n_active_path[l - 1] = st.n_active;
    out.lambda_path[l - 1] = current;
    if constexpr (Loss::records_mse) {
      if (out.mse_path != nullptr) out.mse_path[l - 1] = Loss::mean_square(st.r.data(), n_obs);
    }
    if (out.deviance_path != nullptr) out.deviance_path[l - 1] = Loss::mean_deviance(st);
    *out.n_fitted = l;

    if (l >= stop_from) {
      int nonzero = 0;
      for (int k = 0; k < st.n_listed; ++k) {
        const int g = st.active[k];
        for (int p = 0; p < lay.len[g]; ++p) {
          if (out.coef_path[col + lay.first[g] + p] != 0.0) {  // NaN counts as nonzero
            ++nonzero;
            break;
          }
        }
      }
      if (nonzero > ctl.max_nonzero_groups) return;
    }
    if (l >= ctl.n_lambda) return;

    check_interrupt();
    if (generated) {
      const double next = current * step_ratio;
      const double screen = 2.0 * next - current;
      screen_lambda = screen > 0.0 ? screen : 0.0;
      current = next;
    } else {
      if constexpr (Traits::screen_given_sequence) {
        const double screen = 2.0 * ctl.user_lambda[l] - current;
        screen_lambda = screen > 0.0 ? screen : 0.0;
      }
      current = ctl.user_lambda[l];
    }
    ++l;
  }
}

}  // namespace korvane

#endif
