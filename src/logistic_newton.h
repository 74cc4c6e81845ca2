// The logistic loss solved by proximal Newton steps. Each model is the
// second-order expansion of the mean logistic loss at the margins m0 of one
// point,
//   q(eta) = mean( -u_i (eta_i - eta0_i) + w_i (eta_i - eta0_i)^2 / 2 ),
// u_i = y_i / (1 + exp(m0_i)) the pseudo-residual and w_i = p_i (1 - p_i)
// the second derivative; the passes minimise q plus the penalty by the same
// block steps as least squares, with the residual u - w o (eta - eta0) and no
// exponential at all. When the passes have converged the model is formed
// again at the new point (one exponential per observation). The passes are
// final when the first pass of a freshly formed model moves nothing by the
// tolerance: that pass is a proximal-gradient step of the logistic objective
// itself (the model's gradient at its expansion point is the loss's), so its
// fixed points are the objective's minimisers.
//
// The block step of group g takes the curvature
//   min(Gershgorin bound of X_g' W X_g / n, the loss's bound X_g' X_g / (4n)),
// both at least the largest eigenvalue, so each step lowers the model. The
// model itself may overshoot the loss; should the objective rise from one
// expansion point to the next, the weights are floored higher for the rest
// of the solve, up to 1/4, where the model bounds the loss from above and
// every step lowers the objective.
#ifndef KORVANE_LOGISTIC_NEWTON_H
#define KORVANE_LOGISTIC_NEWTON_H

#include <cmath>

#include "solver.h"

namespace korvane {

struct LogisticNewton {
  static constexpr double curvature_scale = 4.0;
  static constexpr bool needs_pseudo = true;
  static constexpr bool needs_quadratic = true;
  static constexpr bool records_mse = false;
  // Converged passes already end with a step of the objective itself at the
  // current point, weighed by curvatures that bound the model's.
  static constexpr bool snapshot_test = false;

  // Smallest weight of an observation: the model stays strictly convex in
  // every column however far an observation is from the boundary.
  static constexpr double kWeightFloor = 1e-5;
  // A rise of the objective beyond this relative amount between two
  // expansion points raises the weight floor.
  static constexpr double kRiseTolerance = 1e-10;

  using Quadratic = SolveState::Quadratic;

  // Zero coefficients and margins; with an intercept, the same start as the
  // majorised logistic loss.
  static void start(SolveState& st, int fit_intercept) {
    Logistic::start(st, fit_intercept);
    st.moving.detach();
    st.quad.valid = false;
    st.quad.margins_fresh = true;
  }

  static void begin_solve(SolveState& st) {
    st.quad.has_objective = false;
    st.quad.weight_floor = kWeightFloor;
  }

  // Margins of the current coefficients, formed anew from them.
  template <class Design>
  static void form_margins(const Problem& pb, const Design& x, SolveState& st) {
    const Layout& lay = pb.layout;
    const double b0 = st.coef[0];
    for (int i = 0; i < st.n_obs; ++i) st.r[i] = st.response[i] * b0;
    const double* beta = st.beta();
    // Implicitly centred columns: the margins' common part (the centres'
    // share of the fit, times the labels) is added once at the end.
    ShiftedVector margins;
    if constexpr (CentresImplicitly<Design>::value) {
      if (x.centred()) margins.attach(st.r.data(), st.response, st.n_obs);
    }
    for (int g = 0; g < lay.n_groups; ++g) {
      const int f = lay.first[g];
      bool nonzero = false;
      for (int p = 0; p < lay.len[g]; ++p) nonzero = nonzero || beta[f + p] != 0.0;
      if (!nonzero) continue;
      if constexpr (CentresImplicitly<Design>::value) {
        if (margins.attached()) {
          x.add_scaled(f, lay.len[g], beta + f, margins);
          continue;
        }
      }
      x.add_scaled(f, lay.len[g], beta + f, st.response, st.r.data());
    }
    if (margins.attached()) margins.settle();
    st.quad.margins_fresh = true;
  }

  // The model at the current point: pseudo-residuals, weights, the model's
  // residual (equal to the pseudo-residuals there). With `lv`, also the
  // objective, against which the next expansion point is compared.
  template <class Design>
  static void form(const Problem& pb, const Design& x, SolveState& st, const Levels* lv) {
    Quadratic& q = st.quad;
    if (!q.margins_fresh) form_margins(pb, x, st);
    const double floor = q.weight_floor > kWeightFloor ? q.weight_floor : kWeightFloor;
    double wsum = 0.0, loss = 0.0;
    for (int i = 0; i < st.n_obs; ++i) {
      const double m = st.r[i];
      // t = exp(-|m|) never overflows; s = 1 / (1 + t) is the larger of the
      // two probabilities, t s the smaller.
      const double t = std::exp(-std::fabs(m));
      const double s = 1.0 / (1.0 + t);
      const double small = t * s;  // 1 / (1 + exp(|m|))
      const double u = m > 0.0 ? small : s;  // 1 / (1 + exp(m))
      st.pseudo[i] = st.response[i] * u;
      const double w = small * s;
      q.weight[i] = w > floor ? w : floor;
      q.residual[i] = st.pseudo[i];
      wsum += q.weight[i];
      if (lv != nullptr) loss += std::log1p(t) + (m < 0.0 ? -m : 0.0);
    }
    q.weight_sum = wsum;
    st.pseudo_fresh = true;
    q.valid = true;
    q.moved = false;
    q.pass_at_form = st.n_passes;
    ++q.model;
    if (lv != nullptr) {
      // Groups outside the working set are at zero: the penalty is theirs.
      const double obj = loss / st.n_obs + penalty_value(pb, *lv, st.beta(), st.working.data(),
                                                         st.n_working);
      if (q.has_objective && obj - q.objective > kRiseTolerance * std::fabs(q.objective)) {
        const double raised = 4.0 * q.weight_floor;
        q.weight_floor = raised < 1e-3 ? 1e-3 : (raised > 0.25 ? 0.25 : raised);
        // The weights just formed take the new floor too.
        wsum = 0.0;
        for (int i = 0; i < st.n_obs; ++i) {
          if (q.weight[i] < q.weight_floor) q.weight[i] = q.weight_floor;
          wsum += q.weight[i];
        }
        q.weight_sum = wsum;
      }
      q.objective = obj;
      q.has_objective = true;
    }
    if constexpr (CentresImplicitly<Design>::value) {
      if (x.centred()) st.moving.attach(q.residual.data(), q.weight.data(), q.weight_sum, st.n_obs);
    }
  }

  // Curvature of group g for the model in force: the Gershgorin bound of its
  // weighted Gram matrix, capped by the loss's own bound.
  template <class Design>
  static double group_curvature(const Problem& pb, const Design& x, int g, SolveState& st) {
    Quadratic& q = st.quad;
    if (q.stamp[g] == q.model) return q.curvature[g];
    const int f = pb.layout.first[g];
    const int len = pb.layout.len[g];
    double* gram = q.gram.data();
    x.weighted_gram(f, len, q.weight.data(), gram, q.work.data(), q.weight_sum);
    double bound = 0.0;
    for (int a = 0; a < len; ++a) {
      double row = 0.0;
      for (int b = 0; b < len; ++b) row += std::fabs(gram[a * len + b]);
      if (row > bound) bound = row;
    }
    bound /= st.n_obs;
    const double cap = pb.penalty.curvature[g];
    double c = bound < cap ? bound : cap;
    if (!(c > 0.0)) c = cap;  // a column of zeros: any step leaves it where it is
    q.curvature[g] = c;
    q.stamp[g] = q.model;
    return c;
  }

  template <class Design>
  static void ensure_model(const Problem& pb, const Design& x, SolveState& st) {
    if (!st.quad.valid) form(pb, x, st, nullptr);
  }

  template <class Design>
  static bool block_update(const Problem& pb, const Design& x, int g, const Levels& lv,
                           SolveState& st, double& max_change) {
    ensure_model(pb, x, st);
    Quadratic& q = st.quad;
    if (pb.layout.len[g] <= 0) return false;
    group_curvature(pb, x, g, st);
    Problem model{pb.layout, pb.penalty};
    model.penalty.curvature = q.curvature.data();
    const bool shifted = st.moving.attached();
    bool moved;
    if constexpr (CentresImplicitly<Design>::value) {
      moved = shifted ? proximal_gradient_step<NanChange::ignored>(
                            model, x, g, lv, st.beta(), st.moving.view(), max_change, st.scratch)
                      : proximal_gradient_step<NanChange::ignored>(
                            model, x, g, lv, st.beta(), q.residual.data(), max_change, st.scratch);
    } else {
      moved = proximal_gradient_step<NanChange::ignored>(model, x, g, lv, st.beta(),
                                                         q.residual.data(), max_change, st.scratch);
    }
    if (!moved) return false;
    // The model's residual falls by w o (X_g dd).
    const int len = pb.layout.len[g];
    double* neg = st.scratch.t.data();
    for (int p = 0; p < len; ++p) neg[p] = -st.scratch.dd[p];
    if constexpr (CentresImplicitly<Design>::value) {
      if (shifted) {
        x.add_scaled(pb.layout.first[g], len, neg, st.moving);
      } else {
        x.add_scaled(pb.layout.first[g], len, neg, q.weight.data(), q.residual.data());
      }
    } else {
      x.add_scaled(pb.layout.first[g], len, neg, q.weight.data(), q.residual.data());
    }
    q.moved = true;
    q.margins_fresh = false;
    st.pseudo_fresh = false;
    return true;
  }

  // The intercept minimises the model exactly: d = sum(residual) / sum(w).
  template <class Design>
  static void intercept_step(const Problem& pb, const Design& x, SolveState& st,
                             double& max_change) {
    ensure_model(pb, x, st);
    Quadratic& q = st.quad;
    if (st.moving.attached()) {
      // The pass's common part and the step go into the residual in one sweep.
      const double d = st.moving.total() / q.weight_sum;
      if (d == 0.0 || d != d) return;
      st.coef[0] += d;
      st.moving.settle(-d);
      q.moved = true;
      q.margins_fresh = false;
      st.pseudo_fresh = false;
      if (d * d > max_change) max_change = d * d;
      return;
    }
    double sum = 0.0;
    for (int i = 0; i < st.n_obs; ++i) sum += q.residual[i];
    const double d = sum / q.weight_sum;
    if (d == 0.0 || d != d) return;
    st.coef[0] += d;
    for (int i = 0; i < st.n_obs; ++i) q.residual[i] -= q.weight[i] * d;
    q.moved = true;
    q.margins_fresh = false;
    st.pseudo_fresh = false;
    if (d * d > max_change) max_change = d * d;
  }

  // A model is solved only as far as it is worth: to a fraction of the
  // largest change of its first pass, which measures how far the model's
  // expansion point is from a fixed point, and never beyond the tolerance.
  // The final test, below, is made at the tolerance itself.
  static constexpr double kModelAccuracy = 1e-3;
  static double pass_tolerance(SolveState& st, double tolerance, double max_change) {
    Quadratic& q = st.quad;
    if (st.n_passes == q.pass_at_form + 1) q.first_change = max_change;
    const double t = kModelAccuracy * q.first_change;
    return t > tolerance ? t : tolerance;
  }

  // Called when the passes have solved the model. Final when the first pass
  // of the model moved nothing by the tolerance; otherwise the model is
  // formed again here, at the point reached.
  template <class Design>
  static bool passes_done(const Problem& pb, const Design& x, const Levels& lv, SolveState& st,
                          double max_change, double tolerance) {
    Quadratic& q = st.quad;
    const bool final = st.n_passes == q.pass_at_form + 1 && max_change < tolerance;
    if (q.moved || !final) form(pb, x, st, &lv);
    return final;
  }

  template <class Design>
  static const double* gradient_source(const Problem& pb, const Design& x, SolveState& st) {
    if (!st.quad.valid || st.quad.moved) form(pb, x, st, nullptr);
    return st.pseudo.data();
  }

  static double mean_deviance(const SolveState& st) { return Logistic::mean_deviance(st); }

  // Moves of the fit outside the passes (a start from given coefficients):
  // the margins follow, the model is formed again when next needed.
  template <class Design>
  static void move_fit(const Design& x, int first, int len, const double* dd, SolveState& st) {
    x.add_scaled(first, len, dd, st.response, st.r.data());
    st.quad.valid = false;
    st.pseudo_fresh = false;
  }
  static void move_intercept(double d, SolveState& st) {
    for (int i = 0; i < st.n_obs; ++i) st.r[i] = st.response[i] * d + st.r[i];
    st.quad.valid = false;
    st.pseudo_fresh = false;
  }
};

}  // namespace korvane

#endif
