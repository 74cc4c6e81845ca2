// A loss of the family-parameterised kind (see family.h) solved by proximal
// Newton steps. Each model is the second-order expansion of the mean loss at
// the linear predictor eta0 of one point,
//   q(eta) = (1/n) sum_i ( -u_i (eta_i - eta0_i) + h_i (eta_i - eta0_i)^2 / 2 ),
// u_i the pseudo-residual and h_i the working weight that the family gives at
// eta0 (prior weights included); the passes minimise q plus the penalty by the
// same block steps as least squares, with the residual u - h o (eta - eta0)
// and no call of the family at all. When the passes have converged the model
// is formed again at the new point. The passes are final when the first pass
// of a freshly formed model moves nothing by the tolerance: that pass is a
// proximal-gradient step of the objective itself (the model's gradient at its
// expansion point is the loss's), so its fixed points are the objective's
// minimisers.
//
// The block step of group g takes the curvature
//   min(Gershgorin bound of X_g' H X_g / n, max_i h_i times X_g' X_g / n),
// both at least the largest eigenvalue, so each step lowers the model. The
// model itself may overshoot the loss (nothing bounds the second derivative of
// the Poisson loss); should the objective at the point the passes reached be
// higher than at the model's expansion point, the step is halved, back towards
// that point, until it is not. The penalty is convex and the point reached
// minimises a strictly convex model plus the penalty, so the step is a descent
// direction and halving ends.
//
// The solve state holds eta (the offset included) in `r`, formed afresh from
// the coefficients when a model is formed.
#ifndef KORVANE_LOGISTIC_NEWTON_H
#define KORVANE_LOGISTIC_NEWTON_H

#include <cmath>
#include <cstring>
#include <limits>
#include <type_traits>
#include <utility>

#include "family.h"
#include "solver.h"

namespace korvane {

// A design on which a whole-Hessian model's single columns step without
// rows of their own (see SoftmaxHessian::column_gradient).
template <class D, class = void>
struct FusesCoupling : std::false_type {};
template <class D>
struct FusesCoupling<D, std::void_t<decltype(D::fuses_coupling)>>
    : std::bool_constant<D::fuses_coupling> {};

// A family whose model can take the loss's whole Hessian: a diagonal part
// less rank-one terms that the family keeps in a space of its own
// (Family::coupling gives that state, or null; see CoxRiskSets). Such a
// model's residual holds the diagonal part's share only, and a step reads the
// rank-one terms' share of a column's gradient from the family's state.
template <class F, class = void>
struct HasCoupling : std::false_type {};
template <class F>
struct HasCoupling<F, std::void_t<decltype(F::coupling(std::declval<const Observations&>()))>>
    : std::true_type {};

// A coupling that forms a column's row together with its weighted square and
// its gradient, in one sweep (see CoxRiskSets::row_with_sums).
template <class C, class D, class = void>
struct HasRowWithSums : std::false_type {};
template <class C, class D>
struct HasRowWithSums<C, D,
                      std::void_t<decltype(std::declval<C&>().row_with_sums(
                          std::declval<const D&>(), 0, nullptr, nullptr,
                          std::declval<double&>(), std::declval<double&>()))>>
    : std::true_type {};

// A coupling whose model of the whole Hessian also serves the final check's
// Newton step on the working set (see whole_gram): it says which columns a
// shift of the loss's flat directions moves together (Coupling::shift_set).
template <class C, class = void>
struct FinishesWhole : std::false_type {};
template <class C>
struct FinishesWhole<C, std::void_t<decltype(C::finishes_whole)>>
    : std::bool_constant<C::finishes_whole> {};

// A family whose loss has a part that does not depend on the fit, summed
// once per fit (see ElementwiseFamily::loss_constant).
template <class F, class = void>
struct HasLossConstant : std::false_type {};
template <class F>
struct HasLossConstant<
    F, std::void_t<decltype(F::loss_constant(std::declval<const Observations&>(), 0))>>
    : std::true_type {};

template <class Family>
struct NewtonLoss {
  static constexpr double curvature_scale = Family::curvature_scale;
  static constexpr bool needs_pseudo = true;
  static constexpr bool needs_quadratic = true;
  static constexpr bool records_mse = false;
  // Converged passes already end with a step of the objective itself at the
  // current point, weighed by curvatures that bound the model's.
  static constexpr bool snapshot_test = false;
  // Groups with a kept Gram matrix solve the model's block exactly.
  static constexpr bool block_solves = true;
  static constexpr bool unit_weights = false;
  static constexpr bool covariance = true;
  static constexpr bool norm_blocks = Family::closed_form_blocks;
  static constexpr bool row_drift = Family::row_drift;
  static constexpr bool source_span = Family::source_span;

  // Smallest working weight of an observation, per unit of prior weight (and,
  // for a family whose weights scale with the data, per unit of their mean):
  // the model stays strictly convex in every column however far an
  // observation is from the rest. The floor overstates the curvature of the
  // observations fitted beyond it, and so shortens every Newton step along
  // directions they dominate: at small penalties on nearly separable data a
  // floor of 1e-5 (a margin of about 11.5) took five times the models per
  // value. Steps that the model lets overshoot are halved (see halve_step).
  static constexpr double kWeightFloor = 1e-10;
  // Working weights below this multiple of the floor (1e-5 per unit of
  // prior weight) make a model `light` (see passes_done).
  static constexpr double kLightWeight = 1e5;
  // A rise of the objective beyond this relative amount from the model's
  // expansion point to the point its passes reached halves the step.
  static constexpr double kRiseTolerance = 1e-10;
  static constexpr int kMaxHalvings = 60;
  // The final check's Newton step: taken when it moves the point by at least
  // this fraction of the tolerance and lowers the objective by more than
  // this multiple of its value (a few units of rounding).
  static constexpr double kFinishMove = 1e-4;
  static constexpr double kObjectiveRounding = 64.0 * std::numeric_limits<double>::epsilon();

  using Quadratic = SolveState::Quadratic;

  // Zero coefficients: the linear predictor is the offset.
  static void start(SolveState& st, int) {
    if constexpr (HasLossConstant<Family>::value) {
      st.obs.loss_constant = Family::loss_constant(st.obs, st.n_obs);
    }
    const double* off = st.obs.offset;
    for (int i = 0; i < st.n_obs; ++i) st.r[i] = off != nullptr ? off[i] : 0.0;
    st.moving.detach();
    st.quad.valid = false;
    st.quad.margins_fresh = true;
    st.quad.has_anchor = false;
    st.pseudo_fresh = false;
  }

  static void begin_solve(SolveState& st) {
    if constexpr (HasCoupling<Family>::value) st.cov.solve_start = st.n_passes;
    if constexpr (Family::support_newton) {
      st.support_cg.solve_start = st.n_passes;
      st.support_cg.signed_listed = -1;
      st.support_cg.stable = 0;
    }
  }

  // The linear predictor of the current coefficients, formed anew from them.
  template <class Design>
  static void form_margins(const Problem& pb, const Design& x, SolveState& st) {
    const Layout& lay = pb.layout;
    const double b0 = st.coef[0];
    const double* off = st.obs.offset;
    for (int i = 0; i < st.n_obs; ++i) st.r[i] = off != nullptr ? off[i] + b0 : b0;
    const double* beta = st.beta();
    double* neg = st.scratch.t.data();
    // Implicitly centred columns: the common part of the linear predictor
    // (the centres' share of the fit) is added once at the end.
    ShiftedVector margins;
    if constexpr (CentresImplicitly<Design>::value) {
      if (x.centred()) margins.attach(st.r.data(), nullptr, st.n_obs);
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
      for (int p = 0; p < lay.len[g]; ++p) neg[p] = -beta[f + p];
      x.subtract(f, lay.len[g], neg, st.r.data());
    }
    if (margins.attached()) margins.settle();
    st.quad.margins_fresh = true;
  }

  // The family at the current linear predictor: pseudo-residuals into
  // `pseudo`, raw working weights into the model's weights; the loss.
  static double evaluate(SolveState& st) {
    return Family::evaluate(st.obs, st.n_obs, st.r.data(), st.pseudo.data(),
                            st.quad.weight.data(), true);
  }

  // Objective at the current coefficients, whose loss is `loss`. Groups
  // outside the working set are at zero: the penalty is theirs.
  static double objective(const Problem& pb, const Levels& lv, const SolveState& st,
                          const double* beta, double loss) {
    return loss / st.n_obs + penalty_value(pb, lv, beta, st.working.data(), st.n_working);
  }

  // Halves the step from the model's expansion point (the anchor) to the
  // current point until the objective is no higher than at the anchor;
  // returns the loss at the point kept.
  static double halve_step(const Problem& pb, const Levels& lv, SolveState& st, double loss) {
    Quadratic& q = st.quad;
    const double at_anchor = objective(pb, lv, st, q.anchor_coef.data() + 1, q.anchor_loss);
    if (!(at_anchor < std::numeric_limits<double>::infinity())) return loss;
    const double allowed = at_anchor + kRiseTolerance * std::fabs(at_anchor);
    const int nc = st.n_vars + 1;
    for (int k = 0; k < kMaxHalvings; ++k) {
      if (objective(pb, lv, st, st.beta(), loss) <= allowed) break;  // NaN halves
      for (int j = 0; j < nc; ++j) st.coef[j] = 0.5 * (st.coef[j] + q.anchor_coef[j]);
      for (int i = 0; i < st.n_obs; ++i) st.r[i] = 0.5 * (st.r[i] + q.anchor_eta[i]);
      loss = evaluate(st);
      ++q.halvings;
    }
    return loss;
  }

  // The model at the current point: pseudo-residuals, working weights, the
  // model's residual (equal to the pseudo-residuals there). With `lv`, the
  // point is first checked against the previous model's expansion point and
  // the step halved if the objective rose, and then may take a Newton step
  // on the support (support_newton).
  template <class Design>
  static void form(const Problem& pb, const Design& x, SolveState& st, const Levels* lv) {
    Quadratic& q = st.quad;
    if (!q.margins_fresh && !recover_margins(st)) form_margins(pb, x, st);
    double loss = evaluate(st);
    if (lv != nullptr && q.has_anchor) loss = halve_step(pb, *lv, st, loss);
    if (lv != nullptr) loss = support_newton(pb, x, *lv, st, loss);
    if constexpr (HasCoupling<Family>::value) couple<Design>(pb, st);
    q.diagonal = !coupled(st);
    q.finish_steps_at_form = st.finish.steps;
    // Floor of the working weights, per unit of prior weight.
    double floor = kWeightFloor;
    if constexpr (Family::relative_floor) {
      double hs = 0.0;
      for (int i = 0; i < st.n_obs; ++i) hs += q.weight[i];
      const double mean = hs / st.obs_weight_sum;
      if (mean > 0.0 && mean < std::numeric_limits<double>::infinity()) floor *= mean;
    }
    const double* w = st.obs.weight;
    double wsum = 0.0, top = 0.0;
    bool light = false;
    for (int i = 0; i < st.n_obs; ++i) {
      const double f = w != nullptr ? floor * w[i] : floor;
      double h = q.weight[i];
      light = light || !(h >= kLightWeight * f);
      h = h > f ? h : f;  // NaN takes the floor
      q.weight[i] = h;
      q.residual[i] = st.pseudo[i];
      wsum += h;
      top = h > top ? h : top;
    }
    q.weight_sum = wsum;
    q.max_weight = top;
    q.light = light;
    // The anchor of the next check: this point.
    std::memcpy(q.anchor_coef.data(), st.coef.data(), sizeof(double) * (st.n_vars + 1));
    std::memcpy(q.anchor_eta.data(), st.r.data(), sizeof(double) * st.n_obs);
    q.anchor_loss = loss;
    q.has_anchor = true;
    st.pseudo_fresh = true;
    q.valid = true;
    q.moved = false;
    q.pass_at_form = st.n_passes;
    ++q.model;
    if constexpr (Family::carries_curvature) carry_curvatures(pb, st);
    if constexpr (CentresImplicitly<Design>::value) {
      if (x.centred()) st.moving.attach(q.residual.data(), q.weight.data(), q.weight_sum, st.n_obs);
    }
  }

  // A diagonal model moves its residual by the weights alone: every step
  // d_j of a column x_j takes h o x_j d_j from it, so at any point of its
  // passes
  //   residual = pseudo - h o (eta - eta_anchor),
  // and the linear predictor is recovered in O(n) instead of formed from
  // every nonzero column (a pass's worth of reads on a large support). The
  // residual's rounding, of the order of eps |residual_i| per step, enters
  // eta_i divided by h_i: observations whose weight is small against their
  // residual, or weighed nothing, take the exact form, and so does every
  // kRecoveredModels-th model and the model that ends a solve, so that no
  // drift builds up and each penalty value ends on the exact predictor.
  // Models whose passes ran on a Gram matrix (its weights may be an earlier
  // model's: `diagonal` is cleared when they start), took a Newton step, or
  // took the whole Hessian do not qualify.
  static constexpr int kRecoveredModels = 8;
  static constexpr double kRecoverWeight = 1e-3;
  static bool recover_margins(SolveState& st) {
    if constexpr (!Family::recovers_margins) {
      (void)st;
      return false;
    } else {
      Quadratic& q = st.quad;
      const bool fit = q.valid && q.has_anchor && q.diagonal &&
                       q.recovered < kRecoveredModels && !st.cov.active &&
                       st.finish.steps == q.finish_steps_at_form &&
                       st.coef[0] == q.anchor_coef[0];
      if (!fit) {
        q.recovered = 0;
        return false;
      }
      if (st.moving.attached() && st.moving.shift != 0.0) st.moving.settle();
      const int n = st.n_obs;
      const double* h = q.weight.data();
      const double* u = st.pseudo.data();
      const double* res = q.residual.data();
      bool safe = true;
      for (int i = 0; i < n; ++i) {
        const double size = std::fabs(u[i]) + std::fabs(res[i]);
        safe = safe && h[i] > 0.0 && h[i] >= kRecoverWeight * size;
      }
      if (!safe) {
        q.recovered = 0;
        return false;
      }
      const double* eta0 = q.anchor_eta.data();
      double* eta = st.r.data();
      for (int i = 0; i < n; ++i) eta[i] = eta0[i] + (u[i] - res[i]) / h[i];
      ++q.recovered;
      q.margins_fresh = true;
      return true;
    }
  }

  // A Newton step of the objective itself on the support, through the
  // loss's whole Hessian, for a family that gives its products (see
  // FamilyPolicy::support_newton). A model of the diagonal of the Hessian
  // alone is far from the loss once the support is large and its columns
  // coupled (near saturation: about n nonzero coefficients), and its passes
  // then cut the error by little per model. With every working group a
  // single column and the signs held, the objective on the support is the
  // loss plus sum K_j s_j b_j, smooth, and its Newton system
  //   (X_S' H X_S / n) d = X_S' u / n - K s      (u the pseudo-residuals)
  // is solved by Jacobi-preconditioned conjugate gradients: each iteration
  // one product with the support's columns, one with H (the family's, O(n)
  // for the partial likelihood) and one with their transposes. The step
  // taken is the best, by the objective itself, of the model's line minimum
  // stopped where the first coefficient reaches zero and the whole step
  // with every crossing coefficient stopped at zero, and only where it
  // lowers the objective; the passes that follow decide convergence as
  // before. Called where a model is formed, with the family evaluated at the
  // current point; returns the loss at the point kept, the family evaluated
  // there.
  // (From 6 to 20 models, waits of 1 to 3 and 8 to 50 iterations cost the
  // same within a tenth on a saturated 1000 x 10000 path: the iterations
  // the steps take are the passes they save.)
  static constexpr int kNewtonIterations = 20;
  static constexpr int kNewtonMinSupport = 64;
  // Passes of a solve before the steps start, and sign-stable models between
  // two steps.
  static constexpr int kNewtonSlowPasses = 8;
  static constexpr int kNewtonWait = 2;
  template <class Design>
  static double support_newton(const Problem& pb, const Design& x, const Levels& lv,
                               SolveState& st, double loss) {
    if constexpr (!Family::support_newton) {
      (void)pb, (void)x, (void)lv, (void)st;
      return loss;
    } else {
      SupportCG& sc = st.support_cg;
      if (!sc.usable || st.cov.active || !Family::exact_hessian(st.obs)) return loss;
      if (st.n_passes - sc.solve_start < kNewtonSlowPasses) return loss;
      if (!(loss < std::numeric_limits<double>::infinity())) return loss;
      const Layout& lay = pb.layout;
      const int n_obs = st.n_obs;
      if (!sc.ready) sc.init(lay.n_vars, n_obs);
      double* beta = st.beta();
      if (!sc.track_signs(lay, beta, st.active.data(), st.n_listed)) return loss;
      if (sc.stable < kNewtonWait) return loss;
      sc.stable = 0;

      // The support and the right side X_S' u / n - K s.
      const bool intercept = st.finish.intercept;
      const Quadratic& q = st.quad;
      const int m = support_system(pb, x, lv, st, intercept, kNewtonMinSupport, st.pseudo.data());
      if (m < kNewtonMinSupport) return loss;
      for (int a = 0; a < m; ++a) {
        // Jacobi: the column's curvature in the last model that formed it.
        const int g = sc.vars[a];
        const double c = q.stamp[g] > 0 ? q.curvature[g] : 0.0;
        sc.diag[a] = c > 0.0 && std::isfinite(c) ? c : pb.penalty.curvature[g] * q.max_weight;
        if (!(sc.diag[a] > 0.0)) return loss;
      }
      const int k_all = m + (intercept ? 1 : 0);
      const double n = static_cast<double>(n_obs);
      const double* rhs = sc.col.data();
      if (intercept) {
        double hs = 0.0;
        for (int i = 0; i < n_obs; ++i) hs += q.weight[i];
        sc.diag[m] = hs > 0.0 ? hs / n : 1.0;
      }
      // out = (X_S' H X_S / n) v, with the intercept's row; sc.u keeps X_S v.
      const auto product = [&](const double* v, double* out) {
        support_move(pb, x, sc, m, v, intercept ? v[m] : 0.0);
        const double* hu = Family::hessian_times(st.obs, sc.u.data());
        const auto src = x.source(hu);
        for (int a = 0; a < m; ++a) group_gradient(x, lay.first[sc.vars[a]], 1, src, out + a);
        if (intercept) {
          double s = 0.0;
          for (int i = 0; i < n_obs; ++i) s += hu[i];
          out[m] = s / n;
        }
      };
      if (!support_pcg(sc, k_all, rhs, kNewtonIterations, product)) return loss;
      const double* d = sc.d.data();
      // Along d the model of the objective is f0 - t lin + t^2 quad / 2
      // while no sign changes.
      double lin = 0.0;
      for (int a = 0; a < k_all; ++a) lin += d[a] * rhs[a];
      support_move(pb, x, sc, m, d, intercept ? d[m] : 0.0);
      double quad = 0.0;
      {
        const double* u = sc.u.data();
        const double* hu = Family::hessian_times(st.obs, u);
        for (int i = 0; i < n_obs; ++i) quad += u[i] * hu[i];
        quad /= n;
      }
      if (!(lin > 0.0) || !(quad > 0.0) || !std::isfinite(lin) || !std::isfinite(quad)) {
        return loss;
      }
      double t = lin / quad;
      int stop = -1, crossing = 0;
      sc.stop_at_zero(lay, beta, m, d, t, stop, crossing);
      if (!(t > 0.0) || !std::isfinite(t)) return loss;
      // Trial points in the anchor's arrays, which the model formed next
      // overwrites: coefficients and linear predictor.
      Quadratic& qm = st.quad;
      double* trial = qm.anchor_coef.data();
      double* eta = qm.anchor_eta.data();
      const int nc = st.n_vars + 1;
      const double now = objective(pb, lv, st, beta, loss);
      double best = now - kObjectiveRounding * std::fabs(now);
      int taken = 0;  // 1: the line step, 2: the projected step
      // The line step: eta + t u.
      std::memcpy(trial, st.coef.data(), sizeof(double) * nc);
      for (int a = 0; a < m; ++a) {
        const int j = 1 + lay.first[sc.vars[a]];
        trial[j] = a == stop ? 0.0 : trial[j] + t * d[a];
      }
      if (intercept) trial[0] += t * d[m];
      {
        const double* u = sc.u.data();
        const double* r = st.r.data();
        for (int i = 0; i < n_obs; ++i) eta[i] = r[i] + t * u[i];
      }
      double line_loss = Family::loss(st.obs, n_obs, eta);
      const double at_line = objective(pb, lv, st, trial + 1, line_loss);
      if (at_line < best) {  // NaN is not taken
        best = at_line;
        taken = 1;
      }
      double* mv = sc.z.data();
      double projected_loss = 0.0;
      if (crossing > 0) {
        // The whole step with its crossing coefficients stopped at zero.
        for (int a = 0; a < m; ++a) {
          const double b = beta[lay.first[sc.vars[a]]];
          const double nb = d[a] * b < 0.0 && -b / d[a] < 1.0 ? 0.0 : b + d[a];
          mv[a] = nb - b;
        }
        if (intercept) mv[m] = d[m];
        support_move(pb, x, sc, m, mv, intercept ? mv[m] : 0.0);
        double* pt = sc.hdir.data();  // the trial's coefficients on the support
        for (int a = 0; a < m; ++a) pt[a] = beta[lay.first[sc.vars[a]]] + mv[a];
        const double* u = sc.u.data();
        const double* r = st.r.data();
        // Written where the line step's point was unless that one is kept.
        Buffer<double>& spare = st.quad.residual;
        double* eta2 = taken == 1 ? spare.data() : eta;
        for (int i = 0; i < n_obs; ++i) eta2[i] = r[i] + u[i];
        projected_loss = Family::loss(st.obs, n_obs, eta2);
        // The penalty at the projected point, through the trial array.
        double* saved = sc.res.data();
        for (int a = 0; a < m; ++a) {
          const int j = 1 + lay.first[sc.vars[a]];
          saved[a] = trial[j];
          trial[j] = pt[a];
        }
        double saved0 = trial[0];
        if (intercept) trial[0] = st.coef[0] + mv[m];
        const double at_projected = objective(pb, lv, st, trial + 1, projected_loss);
        if (at_projected < best) {
          best = at_projected;
          if (taken == 1) std::memcpy(eta, eta2, sizeof(double) * n_obs);
          taken = 2;
        } else {
          for (int a = 0; a < m; ++a) trial[1 + lay.first[sc.vars[a]]] = saved[a];
          trial[0] = saved0;
        }
      }
      if (taken == 0) return loss;
      std::memcpy(st.coef.data(), trial, sizeof(double) * nc);
      std::memcpy(st.r.data(), eta, sizeof(double) * n_obs);
      ++sc.steps;
      return evaluate(st);
    }
  }

  // A model of the whole Hessian when the family's state holds the
  // projections of the working columns: the weights are its diagonal part.
  // On a design that takes the coupled products every step reads them from
  // the columns themselves, and no working column needs a projection kept.
  template <class Design>
  static void couple(const Problem& pb, SolveState& st) {
    auto* cp = Family::coupling(st.obs);
    if (cp == nullptr) return;
    int columns = 0;
    if constexpr (!FusesCoupling<Design>::value) {
      for (int k = 0; k < st.n_working; ++k) columns += pb.layout.len[st.working[k]];
    }
    if (!cp->begin_model(st.quad.model + 1, st.n_vars, columns)) return;
    const double* d = cp->hessian_diagonal();
    for (int i = 0; i < st.n_obs; ++i) st.quad.weight[i] = d[i];
  }

  // A model whose working weights h stay within kCarriedWeight of the
  // weights h0 of a reference model, low h0 <= h <= high h0, bounds every
  // group's matrix by those at the reference: X_g' H X_g <= high X_g' H0 X_g.
  // A group's curvature (and kept block) formed at weights h1 of such a
  // model bounds X_g' H0 X_g once divided by that model's `low`; later
  // models take it times their own `high` instead of forming it again (a
  // product per column over the observations, each model). The passes then
  // descend an upper model of the loss with the loss's own gradient, whose
  // fixed points are the same, at steps shorter by at most that ratio.
  static constexpr double kCarriedWeight = 0.05;
  static void carry_curvatures(const Problem& pb, SolveState& st) {
    Quadratic& q = st.quad;
    auto& cc = q.carried;
    cc.model = 0;
    if (coupled(st)) {  // weights of a diagonal part: no reference
      ++cc.epoch;
      cc.weight.reset(0);
      return;
    }
    const int n = st.n_obs;
    const double* h = q.weight.data();
    if (cc.weight.size() == n) {
      double hi = 0.0, lo = std::numeric_limits<double>::infinity();
      const double* h0 = cc.weight.data();
      for (int i = 0; i < n; ++i) {
        const double r = h[i] / h0[i];
        hi = r > hi ? r : hi;
        lo = r < lo ? r : lo;
      }
      if (hi <= 1.0 + kCarriedWeight && lo >= 1.0 / (1.0 + kCarriedWeight)) {  // NaN: not
        cc.model = q.model;
        cc.high = hi;
        cc.low = lo;
        return;
      }
    }
    if (cc.scale.size() != pb.layout.n_groups) {
      cc.scale.reset(pb.layout.n_groups);
      cc.epoch_of.reset(pb.layout.n_groups);
    }
    if (cc.weight.size() != n) cc.weight.reset(n);
    std::memcpy(cc.weight.data(), h, sizeof(double) * n);
    ++cc.epoch;
    cc.model = q.model;
    cc.high = cc.low = 1.0;
  }
  // Group g's curvature (and kept block) of the model in force from those
  // carried, if it holds them.
  static bool carried_curvature(int g, int len, SolveState& st) {
    Quadratic& q = st.quad;
    auto& cc = q.carried;
    if (cc.model != q.model || cc.epoch_of[g] != cc.epoch) return false;
    const double f = cc.high / cc.scale[g];
    q.curvature[g] *= f;
    if (st.blocks.kept(g)) {
      st.blocks.rescale(g, len, f, q.model);
      st.norm_blocks.rescale(g, len, f);
    }
    cc.scale[g] = cc.high;
    q.stamp[g] = q.model;
    return true;
  }
  // Group g's curvature was formed afresh for the model in force (at its
  // weights when `fresh`; otherwise from a matrix that is not carried).
  static void note_carried(int g, SolveState& st, bool fresh) {
    if constexpr (Family::carries_curvature) {
      auto& cc = st.quad.carried;
      if (cc.epoch_of.size() == 0) return;
      const bool held = fresh && cc.model == st.quad.model;
      cc.epoch_of[g] = held ? cc.epoch : -1;
      cc.scale[g] = cc.low;
    } else {
      (void)g;
      (void)st;
      (void)fresh;
    }
  }

  // Whether the model in force takes the whole Hessian.
  static bool coupled(const SolveState& st) {
    if constexpr (HasCoupling<Family>::value) {
      const auto* cp = Family::coupling(st.obs);
      return cp != nullptr && cp->coupled(st.quad.model);
    } else {
      return false;
    }
  }

  // A block step of a model of the whole Hessian: the gradient is the
  // residual's plus the rank-one terms'; a single column's curvature is its
  // exact one, and a kept Gram matrix loses the rank-one terms once per
  // model. Returns -1, with the model turned into its diagonal part alone
  // (a bound of the whole), when the family's budget of projections is spent.
  template <class Design, class Coupling>
  static int coupled_update(const Problem& pb, const Design& x, int g, const Levels& lv,
                            SolveState& st, Coupling& cp, double& max_change) {
    Quadratic& q = st.quad;
    const int f = pb.layout.first[g];
    const int len = pb.layout.len[g];
    if constexpr (FusesCoupling<Design>::value) {
      if (len == 1 && !st.blocks.kept(g) && !st.blocks.solves(g)) {
        return coupled_column_update(pb, x, g, lv, st, cp, max_change);
      }
      return coupled_block_update(pb, x, g, lv, st, cp, max_change);
    }
    double* zeros = q.work.data();
    if constexpr (HasRowWithSums<Coupling, Design>::value) {
      // A single column's first step of the model: its row, its weighted
      // square and its gradient read in one sweep of the column.
      if (len == 1 && q.stamp[g] != q.model && !st.blocks.kept(g) && !st.blocks.solves(g) &&
          len <= kBlockMaxLen) {
        release_shifted(st);
        double wss = 0.0, dot = 0.0;
        const double* r0 =
            cp.row_with_sums(x, f, q.weight.data(), q.residual.data(), wss, dot);
        if (r0 != nullptr) {
          const double sc = x.col_scale(f);
          const double square = wss * (sc * sc);
          group_curvature(pb, x, g, st, &square);
          const double n = static_cast<double>(st.n_obs);
          const double exact = q.curvature[g] - cp.coupling(r0, r0) / n;
          if (exact > 1e-8 * q.curvature[g]) q.curvature[g] = exact;
          double* grad = st.scratch.s.data();
          grad[0] = (dot * sc + cp.correction(r0)) / n;
          return coupled_step(pb, x, g, lv, st, grad, false, max_change, [&](const double* dd) {
            const double neg = -dd[0];
            x.add_scaled(f, 1, &neg, q.weight.data(), q.residual.data());
            if (dd[0] != 0.0) cp.move(r0, dd[0]);
          });
        }
      }
    }
    // (Rows first, pointers after: a new row may move the others.)
    for (int p = 0; p < len; ++p) {
      if (cp.row(x, f + p, zeros) == nullptr) {
        cp.release(q.residual.data());
        for (int h = 0; h < pb.layout.n_groups; ++h) q.stamp[h] = 0;
        return -1;
      }
    }
    const bool fresh = q.stamp[g] != q.model;
    group_curvature(pb, x, g, st);
    release_shifted(st);
    const double n = static_cast<double>(st.n_obs);
    double* grad = st.scratch.s.data();
    x.tdot(f, len, q.residual.data(), grad);
    for (int p = 0; p < len; ++p) grad[p] = (grad[p] + cp.correction(cp.row(x, f + p, zeros))) / n;
    const bool solves = st.blocks.solves(g);
    if (fresh) {
      if (st.blocks.kept(g)) {
        double* h = st.blocks.gram(g);
        for (int a = 0; a < len; ++a) {
          const double* ra = cp.row(x, f + a, zeros);
          for (int b = 0; b <= a; ++b) {
            const double c = cp.coupling(ra, cp.row(x, f + b, zeros)) / n;
            h[a * len + b] -= c;
            if (b != a) h[b * len + a] -= c;
          }
        }
        if constexpr (FinishesWhole<Coupling>::value) {
          // The block of the whole Hessian is singular along the flat shifts
          // it holds whole, and its diagonal part's bounds are not its own:
          // the shifts take a curvature (an upper model of the loss with the
          // same gradient, so the block step still lowers the model) and the
          // bounds are taken again from the block itself.
          add_shift_curvature(cp, x, f, len, h, len, nullptr);
          st.blocks.form_from(h, len, len, g, std::numeric_limits<double>::infinity(), q.model);
          const double c = st.blocks.lip[g];
          if (c > 0.0) q.curvature[g] = c;
        }
      } else if (len == 1) {
        const double* r0 = cp.row(x, f, zeros);
        const double exact = q.curvature[g] - cp.coupling(r0, r0) / n;
        if (exact > 1e-8 * q.curvature[g]) q.curvature[g] = exact;
      }
    }
    return coupled_step(pb, x, g, lv, st, grad, solves, max_change, [&](const double* dd) {
      double* neg = st.scratch.t.data();
      for (int p = 0; p < len; ++p) neg[p] = -dd[p];
      x.add_scaled(f, len, neg, q.weight.data(), q.residual.data());
      for (int p = 0; p < len; ++p) {
        if (dd[p] != 0.0) cp.move(cp.row(x, f + p, zeros), dd[p]);
      }
    });
  }

  // The step of group g of a model of the whole Hessian from its gradient
  // `grad` (overwritten): the block solve, or one proximal step at the
  // group's curvature. `move(dd)` hands the change dd of the group's columns
  // to the residual (the diagonal part's share) and to the family (the
  // rest). Returns whether the group moved (its change left in the
  // scratch's dd).
  template <class Design, class Move>
  static int coupled_step(const Problem& pb, const Design& x, int g, const Levels& lv,
                          SolveState& st, double* grad, bool solves, double& max_change,
                          Move&& move) {
    Quadratic& q = st.quad;
    const int f = pb.layout.first[g];
    const int len = pb.layout.len[g];
    double* dd = st.scratch.dd.data();
    if (solves) {
      if (!block_solve_from_gradient<NanChange::ignored>(pb, g, lv, grad, st.blocks.lip[g],
                                                         q.curvature[g], st, max_change)) {
        return 0;
      }
    } else {
      const double c = q.curvature[g];
      double* oldb = st.scratch.oldb.data();
      double* beta = st.beta() + f;
      for (int p = 0; p < len; ++p) {
        oldb[p] = beta[p];
        grad[p] = grad[p] / c + oldb[p];
      }
      apply_group_prox_to(pb, g, lv, 1.0 / c, grad, beta);
      bool moved = false;
      double ss = 0.0;
      for (int p = 0; p < len; ++p) {
        dd[p] = beta[p] - oldb[p];
        moved = moved || std::fabs(dd[p]) > 0.0;
        ss += dd[p] * dd[p];
      }
      if (!moved) return 0;
      if (c * c * ss > max_change) max_change = c * c * ss;
    }
    move(static_cast<const double*>(dd));
    q.moved = true;
    q.margins_fresh = false;
    st.pseudo_fresh = false;
    return 1;
  }

  // coupled_update of a group of several columns (or a kept or solved one)
  // on a design that takes the coupled products: the same step, with each
  // column's gradient read in one sweep of the column, the kept block's
  // rank-one terms formed from one projection at a time (see
  // SoftmaxHessian::subtract_coupling) and the moves added column by column,
  // so that no working column keeps a projection whatever the working set's
  // size.
  template <class Design, class Coupling>
  static int coupled_block_update(const Problem& pb, const Design& x, int g, const Levels& lv,
                                  SolveState& st, Coupling& cp, double& max_change) {
    Quadratic& q = st.quad;
    const int f = pb.layout.first[g];
    const int len = pb.layout.len[g];
    const bool fresh = q.stamp[g] != q.model;
    group_curvature(pb, x, g, st);
    release_shifted(st);
    const double n = static_cast<double>(st.n_obs);
    double* zeros = q.work.data();
    if (fresh) {
      if (st.blocks.kept(g)) {
        double* h = st.blocks.gram(g);
        cp.subtract_coupling(x, f, len, 1.0 / n, zeros, h);
        // As in coupled_update: the flat shifts take a curvature, and the
        // bounds come from the block itself.
        add_shift_curvature(cp, x, f, len, h, len, nullptr);
        st.blocks.form_from(h, len, len, g, std::numeric_limits<double>::infinity(), q.model);
        const double c = st.blocks.lip[g];
        if (c > 0.0) q.curvature[g] = c;
      } else if (len == 1) {
        const double exact = q.curvature[g] - cp.column_square(x, f, zeros) / n;
        if (exact > 1e-8 * q.curvature[g]) q.curvature[g] = exact;
      }
    }
    const bool solves = st.blocks.solves(g);
    double* grad = st.scratch.s.data();
    cp.column_gradients(x, f, len, q.residual.data(), grad);
    for (int p = 0; p < len; ++p) grad[p] /= n;
    return coupled_step(pb, x, g, lv, st, grad, solves, max_change, [&](const double* dd) {
      cp.move_columns(x, f, len, dd, q.weight.data(), q.residual.data());
    });
  }

  // coupled_update of a single column on a design that takes the coupled
  // product: the same step, its gradient and exact curvature read in one
  // sweep of the column each, and no row kept for it.
  template <class Design, class Coupling>
  static int coupled_column_update(const Problem& pb, const Design& x, int g, const Levels& lv,
                                   SolveState& st, Coupling& cp, double& max_change) {
    Quadratic& q = st.quad;
    const int f = pb.layout.first[g];
    const bool fresh = q.stamp[g] != q.model;
    group_curvature(pb, x, g, st);
    release_shifted(st);
    const double n = static_cast<double>(st.n_obs);
    if (fresh) {
      const double exact = q.curvature[g] - cp.column_square(x, f, q.work.data()) / n;
      if (exact > 1e-8 * q.curvature[g]) q.curvature[g] = exact;
    }
    const double c = q.curvature[g];
    double* beta = st.beta() + f;
    const double old = beta[0];
    double z = cp.column_gradient(x, f, q.residual.data()) / n / c + old;
    apply_group_prox_to(pb, g, lv, 1.0 / c, &z, beta);
    const double d = beta[0] - old;
    if (!(std::fabs(d) > 0.0)) return 0;
    if (c * c * d * d > max_change) max_change = c * c * d * d;
    const double neg = -d;
    x.add_scaled(f, 1, &neg, q.weight.data(), q.residual.data());
    cp.move_column(x, f, d);
    q.moved = true;
    q.margins_fresh = false;
    st.pseudo_fresh = false;
    return 1;
  }

  // Curvature of group g for the model in force: the Gershgorin bound of its
  // weighted Gram matrix, capped by the largest working weight times the
  // design's own curvature (X_g' W X_g <= max(w) X_g' X_g).
  //
  // A group whose Gram matrix is kept for block solves forms it (weighted,
  // for this model) in its own place; a group beyond kBlockMaxLen columns
  // forms none and takes the cap, in linear memory.
  // (`square`, when given, is the weighted square of a single column's
  // group at the model's weights, read already.)
  template <class Design>
  static double group_curvature(const Problem& pb, const Design& x, int g, SolveState& st,
                                const double* square = nullptr) {
    Quadratic& q = st.quad;
    if (q.stamp[g] == q.model) return q.curvature[g];
    const int f = pb.layout.first[g];
    const int len = pb.layout.len[g];
    if constexpr (Family::carries_curvature) {
      if (carried_curvature(g, len, st)) return q.curvature[g];
    }
    const double design = pb.penalty.curvature[g] * curvature_scale;
    const double cap = design * q.max_weight;
    if (st.blocks.kept(g)) {
      st.blocks.form(x, f, len, g, q.weight.data(), cap, q.model);
      double c = st.blocks.lip[g];
      if (!(c > 0.0)) c = cap > 0.0 ? cap : design;
      st.blocks.lip[g] = c;
      q.curvature[g] = c;
      q.stamp[g] = q.model;
      note_carried(g, st, true);
      return c;
    }
    if (len > kBlockMaxLen) {
      double c = cap;
      if (!(c > 0.0)) c = design;
      q.curvature[g] = c;
      q.stamp[g] = q.model;
      note_carried(g, st, true);
      return c;
    }
    double* gram = q.gram.data();
    if (square != nullptr && len == 1) {
      gram[0] = *square;
    } else {
      x.weighted_gram(f, len, q.weight.data(), gram, q.work.data(), q.weight_sum);
    }
    double bound = 0.0;
    for (int a = 0; a < len; ++a) {
      double row = 0.0;
      for (int b = 0; b < len; ++b) row += std::fabs(gram[a * len + b]);
      if (row > bound) bound = row;
    }
    bound /= st.n_obs;
    double c = bound < cap ? bound : cap;
    if (!(c > 0.0)) c = cap > 0.0 ? cap : design;  // a column of zeros: any step leaves it

    q.curvature[g] = c;
    q.stamp[g] = q.model;
    note_carried(g, st, true);
    return c;
  }

  template <class Design>
  static void ensure_model(const Problem& pb, const Design& x, SolveState& st) {
    if (!st.quad.valid) form(pb, x, st, nullptr);
  }

  // Whether the passes of the current model run on the working set's Gram
  // matrix (see CovarianceCache), building it at the model's first step when
  // the previous model took enough passes to pay for it, or, `forced`, now
  // whatever the previous model took.
  template <class Design>
  static bool covariance_passes(const Problem& pb, const Design& x, SolveState& st,
                                bool forced = false) {
    CovarianceCache& cv = st.cov;
    Quadratic& q = st.quad;
    // A model of the whole Hessian takes the matrix for the final check
    // only (see passes_done); its passes run on the design.
    const bool whole = coupled(st);
    if (!cv.on || (whole && !forced)) return false;
    if (whole && st.finish.intercept) return false;
    if (cv.model == q.model && (cv.active || !forced)) return cv.active;
    if (!forced && reuse_gram(pb, x, st)) return true;
    cv.model = q.model;
    cv.active = false;
    const Layout& lay = pb.layout;
    for (int k = 0; k < cv.n_listed; ++k) cv.pos[cv.listed[k]] = -1;
    cv.n_listed = 0;
    q.gram_model = 0;
    int m = 0;
    for (int k = 0; k < st.n_working; ++k) {
      const int g = st.working[k];
      if (lay.len[g] >= 2 && !st.blocks.kept(g)) return false;
      m += lay.len[g];
      if (m > kCovMaxColumns) return false;
    }
    if (m == 0 || 4 * m > st.n_obs) return false;
    int at = 0;
    for (int k = 0; k < st.n_working; ++k) {
      const int g = st.working[k];
      for (int p = 0; p < lay.len[g]; ++p) cv.column[at + p] = lay.first[g] + p;
      at += lay.len[g];
    }
    // The matrix costs about m / 2 passes over the working columns formed
    // entry by entry, about m / 8 in panels (with the packing) or over the
    // stored entries of sparse columns.
    const bool panels = fast_gram(x, cv.column.data(), m);
    if (!forced && (panels ? 8 : 2) * cv.last_model_passes < m) return false;
    release_shifted(st);
    for (int k = 0; k < st.n_working; ++k) {
      const int g = st.working[k];
      if (lay.len[g] <= 0) continue;
      cv.listed[cv.n_listed++] = g;
    }
    at = 0;
    for (int k = 0; k < cv.n_listed; ++k) {
      const int g = cv.listed[k];
      cv.pos[g] = at;
      at += lay.len[g];
    }
    cv.m = m;
    double* gram = cv.gram.data();
    if (panels) {
      working_gram(x, cv.column.data(), m, q.weight.data(), q.weight_sum, gram, m, cv.panel);
    }
    const double n = static_cast<double>(st.n_obs);
    // (Each vector prepared once for the products of every group: for
    // implicitly centred columns that is its sum, O(n).)
    const auto residual = x.source(q.residual.data());
    const auto weight = x.source(q.weight.data());
    for (int k = 0; k < cv.n_listed; ++k) {
      const int g = cv.listed[k];
      const int f = lay.first[g], len = lay.len[g];
      at = cv.pos[g];
      if (panels && len == 1 && q.stamp[g] != q.model) {
        // A single column's curvature is its diagonal entry, formed already.
        const double design = pb.penalty.curvature[g] * curvature_scale;
        const double cap = design * q.max_weight;
        const double d = gram[static_cast<std::ptrdiff_t>(at) * m + at];
        double c = d < cap ? d : cap;
        if (!(c > 0.0)) c = cap > 0.0 ? cap : design;
        q.curvature[g] = c;
        q.stamp[g] = q.model;
        note_carried(g, st, false);
      } else if (panels && st.blocks.kept(g) && q.stamp[g] != q.model) {
        // A kept block is the matrix's diagonal block.
        const double design = pb.penalty.curvature[g] * curvature_scale;
        const double cap = design * q.max_weight;
        st.blocks.form_from(gram + static_cast<std::ptrdiff_t>(at) * m + at, m, len, g, cap,
                            q.model);
        double c = st.blocks.lip[g];
        if (!(c > 0.0)) c = cap > 0.0 ? cap : design;
        st.blocks.lip[g] = c;
        q.curvature[g] = c;
        q.stamp[g] = q.model;
        note_carried(g, st, false);
      } else {
        group_curvature(pb, x, g, st);
      }
      x.tdot(f, len, residual, cv.grad.data() + at);
      x.tdot(f, len, weight, cv.wcol.data() + at);
      for (int p = 0; p < len; ++p) {
        cv.grad[at + p] /= n;
        cv.wcol[at + p] /= n;
        cv.beta_form[at + p] = st.beta()[f + p];
      }
    }
    // Otherwise row a of the Gram matrix: the working columns from a's group
    // on against w o x_a; the rest of the row by symmetry.
    double* work = panels ? nullptr : cv.scratch();
    const double one = 1.0;
    for (int k = 0; !panels && k < cv.n_listed; ++k) {
      const int g = cv.listed[k];
      for (int p = 0; p < lay.len[g]; ++p) {
        const int a = cv.pos[g] + p;
        x.add_scaled(lay.first[g] + p, 1, &one, q.weight.data(), work);
        double* row = gram + static_cast<std::ptrdiff_t>(a) * m;
        const auto wx = x.source(work);
        for (int k2 = k; k2 < cv.n_listed; ++k2) {
          const int g2 = cv.listed[k2];
          x.tdot(lay.first[g2], lay.len[g2], wx, row + cv.pos[g2]);
        }
        for (int b = cv.pos[g]; b < m; ++b) row[b] /= n;
        for (int b = 0; b < cv.pos[g]; ++b) row[b] = gram[static_cast<std::ptrdiff_t>(b) * m + a];
        for (int i = 0; i < st.n_obs; ++i) work[i] = 0.0;
      }
      check_interrupt();
    }
    if constexpr (HasCoupling<Family>::value) {
      if (whole && !whole_gram(pb, x, st)) {
        q.gram_model = 0;
        return false;
      }
    }
    cv.b0_form = st.coef[0];
    double rs = 0.0;
    for (int i = 0; i < st.n_obs; ++i) rs += q.residual[i];
    cv.rsum = rs;
    cv.active = true;
    q.diagonal = false;  // the passes now run on the matrix
    std::memcpy(q.gram_weight.data(), q.weight.data(), sizeof(double) * st.n_obs);
    q.gram_weight_sum = q.weight_sum;
    q.gram_model = q.model;
    return true;
  }

  // The working set's Gram matrix of the diagonal part, formed by
  // covariance_passes, made that of the whole Hessian: less the rank-one
  // terms' products of the working columns, with their share of the
  // gradients added. A loss flat along some shifts of the coefficients (the
  // multinomial's: every class's coefficient of one variable moved alike)
  // has a singular Hessian on a support that holds such a shift whole;
  // there the matrix takes the curvature v v' trace / |v|^4 along each such
  // shift v in the support, which leaves the Newton step's component in
  // the other directions as it is (the gradient of the loss is orthogonal
  // to v) and gives it a finite one along v, where only the penalty moves
  // the objective. False when the family's rows do not fit its budget.
  template <class Design>
  static bool whole_gram(const Problem& pb, const Design& x, SolveState& st) {
    if constexpr (!FinishesWhole<std::remove_pointer_t<decltype(Family::coupling(
                      std::declval<const Observations&>()))>>::value) {
      (void)pb;
      (void)x;
      (void)st;
      return false;
    } else {
      auto& cp = *Family::coupling(st.obs);
      CovarianceCache& cv = st.cov;
      const Layout& lay = pb.layout;
      const int m = cv.m;
      double* zeros = st.quad.work.data();
      // (Rows first, pointers after: a new row may move the others.)
      for (int a = 0; a < m; ++a) {
        if (cp.row(x, cv.column[a], zeros) == nullptr) return false;
      }
      const double n = static_cast<double>(st.n_obs);
      double* gram = cv.gram.data();
      for (int a = 0; a < m; ++a) {
        const double* ra = cp.row(x, cv.column[a], zeros);
        double* row = gram + static_cast<std::ptrdiff_t>(a) * m;
        for (int b = a; b < m; ++b) {
          const double c = cp.coupling(ra, cp.row(x, cv.column[b], zeros)) / n;
          row[b] -= c;
          if (b != a) gram[static_cast<std::ptrdiff_t>(b) * m + a] -= c;
        }
        cv.grad[a] += cp.correction(ra) / n;
      }
      // The shifts whose columns are all in the support.
      add_shift_curvature(cp, x, 0, m, gram, m, cv.column.data(), st.beta());
      (void)lay;
      return true;
    }
  }
  static constexpr int kNoShift = -2;

  // Adds trace / |v|^4 v v' to the m x m matrix h (row stride ld) for every
  // flat shift v of the loss whose columns are all among h's: h's columns
  // are cols[0 .. m) (or first, first + 1, ...), and with `beta` only those
  // whose coefficient is nonzero count.
  template <class Coupling, class Design>
  static void add_shift_curvature(const Coupling& cp, const Design& x, int first, int m,
                                  double* h, std::ptrdiff_t ld, const int* cols,
                                  const double* beta = nullptr) {
    auto col = [&](int a) { return cols != nullptr ? cols[a] : first + a; };
    for (int a = 0; a < m; ++a) {
      const int s = cp.shift_set(x, col(a));
      if (s == kNoShift) continue;
      bool seen = false;
      for (int b = 0; b < a && !seen; ++b) seen = cp.shift_set(x, col(b)) == s;
      if (seen) continue;
      int count = 0;
      double trace = 0.0;
      bool whole_set = true;
      for (int b = a; b < m; ++b) {
        if (cp.shift_set(x, col(b)) != s) continue;
        ++count;
        trace += h[static_cast<std::ptrdiff_t>(b) * ld + b];
        if (beta != nullptr) whole_set = whole_set && beta[col(b)] != 0.0;
      }
      if (!whole_set || count != cp.shift_size()) continue;
      const double alpha = trace / (static_cast<double>(count) * count);
      for (int b = a; b < m; ++b) {
        if (cp.shift_set(x, col(b)) != s) continue;
        for (int c = a; c < m; ++c) {
          if (cp.shift_set(x, col(c)) == s) h[static_cast<std::ptrdiff_t>(b) * ld + c] += alpha;
        }
      }
    }
  }


  // A model whose working weights h stay within a fraction delta of the
  // weights h0 that formed the working set's Gram matrix takes that matrix as
  // its Hessian: X' H0 X differs from X' H X by at most delta X' H0 X, so the
  // model's minimiser is a proximal-Newton step with a Hessian off by that
  // fraction, and the outer steps still contract the distance to the
  // minimiser by about delta each. The model's gradient is formed at its own
  // point (the pseudo-residuals), so its fixed points are the objective's
  // minimisers exactly as with a fresh matrix; the step halving judges its
  // moves by the objective as for any model.
  //
  // Where only some weights moved further, up to half of them, the matrix
  // takes their change alone (h0_i = h_i for those rows): near a minimiser
  // the linear predictor moves little, and the weights that move beyond the
  // fraction are those of a few observations. Each model then costs m
  // products per column instead of m^2, plus m^2 per row that moved.
  // (At 0.05 the spam path took a third fewer fresh matrices but ended its
  // values about 1e-14 above the minimum where fresh matrices end within
  // rounding of it: the last models then converge linearly, and the
  // passes' test stops them at the tolerance rather than beyond it.)
  static constexpr double kStaleWeight = 0.005;
  // Rows per working column from which the matrix is carried.
  static constexpr int kTallRows = 4;

  template <class Design>
  static bool reuse_gram(const Problem& pb, const Design& x, SolveState& st) {
    CovarianceCache& cv = st.cov;
    Quadratic& q = st.quad;
    if (q.gram_model == 0) return false;
    const Layout& lay = pb.layout;
    // The groups of the matrix, in the same order, and perhaps some more:
    // groups that joined the working set since (a new penalty value) take
    // their rows of the matrix at its weights, m products per column, where
    // that costs well under forming it afresh.
    int listed = 0, m = 0, added = 0;
    for (int k = 0; k < st.n_working; ++k) {
      const int g = st.working[k];
      const int len = lay.len[g];
      if (len <= 0) continue;
      m += len;
      if (listed < cv.n_listed && cv.listed[listed] == g) {
        ++listed;
        continue;
      }
      if (len >= 2 && !st.blocks.kept(g)) return false;
      added += len;
    }
    if (listed != cv.n_listed || listed == 0 || m > cv.capacity) return false;
    if (added > 0 && kAddedColumns * added > m) return false;
    // (Designs that centre their columns implicitly form the matrix afresh:
    // grown, a sparse Poisson path ended about 1e-12 above its minimum.)
    if (added > 0 && CentresImplicitly<Design>::value) return false;
    // Taken where a fresh matrix would be (see covariance_passes): the
    // passes on the matrix, and the Newton steps they bring, pay only for
    // models that take enough passes.
    if ((fast_gram(x, cv.column.data(), cv.m) ? 8 : 2) * cv.last_model_passes < m) return false;
    // Tall working sets only: with few rows per column the passes' Newton
    // steps cost as much as the matrix, and carrying it buys nothing.
    if (static_cast<long long>(kTallRows) * m > st.n_obs) return false;
    double* h0 = q.gram_weight.data();
    const double* h = q.weight.data();
    const int n_obs = st.n_obs;
    int moved = 0;
    for (int i = 0; i < n_obs; ++i) {
      const double d = std::fabs(h[i] - h0[i]);
      if (!(d <= kStaleWeight * h0[i])) ++moved;  // NaN too
    }
    const double n = static_cast<double>(n_obs);
    if (2 * static_cast<long long>(moved) > n_obs) return false;
    if (moved > 0 || added > 0) q.checked_gram = 0;  // (see passes_done)
    if (added > 0) extend_gram(pb, x, st, m);
    if (moved > 0) {
      double* dw = q.work.data();
      for (int i = 0; i < n_obs; ++i) {
        const double d = h[i] - h0[i];
        dw[i] = std::fabs(d) <= kStaleWeight * h0[i] ? 0.0 : d;
      }
      const bool done = panel_gram_update(x, cv.column.data(), m, dw, cv.gram.data(), m,
                                          cv.wcol.data(), cv.panel);
      double shift = 0.0;
      for (int i = 0; i < n_obs; ++i) {
        if (dw[i] == 0.0) continue;
        if (done) {
          shift += dw[i];
          h0[i] = h[i];
        }
        dw[i] = 0.0;
      }
      if (!done || !(shift == shift)) {
        q.gram_model = 0;
        return false;
      }
      q.gram_weight_sum += shift;
    }
    release_shifted(st);
    cv.model = q.model;
    const auto residual = x.source(q.residual.data());
    for (int k = 0; k < cv.n_listed; ++k) {
      const int g = cv.listed[k];
      const int f = lay.first[g], len = lay.len[g], at = cv.pos[g];
      x.tdot(f, len, residual, cv.grad.data() + at);
      for (int p = 0; p < len; ++p) {
        cv.grad[at + p] /= n;
        cv.beta_form[at + p] = st.beta()[f + p];
      }
      if (moved > 0 || added > 0) {
        // The curvatures (and kept blocks) of the changed matrix.
        const double* block = cv.gram.data() + static_cast<std::ptrdiff_t>(at) * m + at;
        const double design = pb.penalty.curvature[g] * curvature_scale;
        const double cap = design * q.max_weight;
        if (len >= 2 && st.blocks.kept(g)) {
          // (The cap bounds the current weights' matrix, not this one's.)
          st.blocks.form_from(block, m, len, g, std::numeric_limits<double>::infinity(),
                              q.model);
          double c = st.blocks.lip[g];
          if (!(c > 0.0)) c = cap > 0.0 ? cap : design;
          st.blocks.lip[g] = c;
          q.curvature[g] = c;
        } else if (len == 1 && block[0] > 0.0) {
          q.curvature[g] = block[0];
        } else if (len == 1) {
          // A column of zeros: any step leaves it.
          q.curvature[g] = cap > 0.0 ? cap : design;
        }
      }
      // The curvatures (and kept blocks) of the matrix's weights hold.
      q.stamp[g] = q.model;
      note_carried(g, st, false);
    }
    cv.b0_form = st.coef[0];
    double rs = 0.0;
    for (int i = 0; i < n_obs; ++i) rs += q.residual[i];
    cv.rsum = rs;
    cv.active = true;
    q.diagonal = false;  // the passes now run on the matrix
    ++q.gram_reuses;
    return true;
  }

  // Groups joining the matrix: at most one column in kAddedColumns of the
  // new matrix (each costs a product per column over the observations; the
  // whole matrix, about m / 2 of them at three times the speed).
  static constexpr int kAddedColumns = 6;

  // Grows the working set's Gram matrix, held for the groups cv.listed at
  // the weights h0 = q.gram_weight, to the working set's groups (a superset
  // of them, in the same order; m columns): the old entries move to their
  // new places, and the rows of the new columns are formed at h0, with
  // their X' h0 / n.
  template <class Design>
  static void extend_gram(const Problem& pb, const Design& x, SolveState& st, int m) {
    CovarianceCache& cv = st.cov;
    Quadratic& q = st.quad;
    const Layout& lay = pb.layout;
    const int m0 = cv.m;
    // to[a]: the new place of old column a; from[b]: the old place of new
    // column b, or -1.
    int* to = cv.panel.order(m0 + m);
    int* from = to + m0;
    int at = 0, old = 0;
    for (int k = 0; k < st.n_working; ++k) {
      const int g = st.working[k];
      const int len = lay.len[g];
      if (len <= 0) continue;
      const bool held = old < cv.n_listed && cv.listed[old] == g;
      for (int p = 0; p < len; ++p) {
        from[at + p] = held ? cv.pos[g] + p : -1;
        if (held) to[cv.pos[g] + p] = at + p;
      }
      old += held ? 1 : 0;
      at += len;
    }
    // Rows of m0 entries become rows of m; every entry moves to an index no
    // lower than its own, so going backwards reads each before it is
    // overwritten.
    double* gram = cv.gram.data();
    for (int a = m0 - 1; a >= 0; --a) {
      const double* src = gram + static_cast<std::ptrdiff_t>(a) * m0;
      double* dst = gram + static_cast<std::ptrdiff_t>(to[a]) * m;
      for (int b = m0 - 1; b >= 0; --b) dst[to[b]] = src[b];
      cv.wcol[to[a]] = cv.wcol[a];
    }
    for (int k = 0; k < cv.n_listed; ++k) cv.pos[cv.listed[k]] = -1;
    cv.n_listed = 0;
    at = 0;
    for (int k = 0; k < st.n_working; ++k) {
      const int g = st.working[k];
      const int len = lay.len[g];
      if (len <= 0) continue;
      cv.listed[cv.n_listed++] = g;
      cv.pos[g] = at;
      for (int p = 0; p < len; ++p) cv.column[at + p] = lay.first[g] + p;
      at += len;
    }
    cv.m = m;
    // Row a of a new column: h0 o x_a against every column, and its sum.
    const double n = static_cast<double>(st.n_obs);
    const double* h0 = q.gram_weight.data();
    double* work = q.work.data();  // zeros between uses
    const double one = 1.0;
    for (int a = 0; a < m; ++a) {
      if (from[a] >= 0) continue;
      x.add_scaled(cv.column[a], 1, &one, h0, work);
      double* row = gram + static_cast<std::ptrdiff_t>(a) * m;
      const auto wx = x.source(work);
      for (int k = 0; k < cv.n_listed; ++k) {
        const int g = cv.listed[k];
        x.tdot(lay.first[g], lay.len[g], wx, row + cv.pos[g]);
      }
      double sum = 0.0;
      for (int i = 0; i < st.n_obs; ++i) {
        sum += work[i];
        work[i] = 0.0;
      }
      cv.wcol[a] = sum / n;
      for (int b = 0; b < m; ++b) {
        row[b] /= n;
        gram[static_cast<std::ptrdiff_t>(b) * m + a] = row[b];
      }
    }
  }

  // The intercept's curvature sum(h) / n in the model of the Gram matrix's
  // passes.
  static double gram_h00(const SolveState& st) { return st.quad.gram_weight_sum / st.n_obs; }

  // Leaves the Gram matrix's passes: the model's residual is formed for the
  // coefficients reached.
  template <class Design>
  static void leave_covariance(const Problem& pb, const Design& x, SolveState& st) {
    CovarianceCache& cv = st.cov;
    Quadratic& q = st.quad;
    settle_residual(pb, x, st);
    cv.active = false;
    // The residual is the model's of the current weights: with a matrix of
    // earlier weights, the groups' curvatures are formed again for them.
    if (q.gram_model != q.model) {
      for (int k = 0; k < cv.n_listed; ++k) q.stamp[cv.listed[k]] = 0;
      q.gram_model = 0;
    }
  }

  // The model's residual, held at the point that formed the Gram matrix's
  // gradients, moved to the coefficients reached.
  template <class Design>
  static void settle_residual(const Problem& pb, const Design& x, SolveState& st) {
    CovarianceCache& cv = st.cov;
    Quadratic& q = st.quad;
    const Layout& lay = pb.layout;
    double* neg = st.scratch.t.data();
    for (int k = 0; k < cv.n_listed; ++k) {
      const int g = cv.listed[k];
      const int f = lay.first[g], at = cv.pos[g];
      for (int p = 0; p < lay.len[g]; ++p) neg[p] = cv.beta_form[at + p] - st.beta()[f + p];
      x.add_scaled(f, lay.len[g], neg, q.weight.data(), q.residual.data());
    }
    const double d0 = st.coef[0] - cv.b0_form;
    if (d0 != 0.0) {
      for (int i = 0; i < st.n_obs; ++i) q.residual[i] -= q.weight[i] * d0;
    }
  }

  // The working columns' gradients formed afresh from the model's residual
  // at the point reached, the matrix kept: the passes' updates of them went
  // through a matrix of earlier weights, these are the model's own.
  template <class Design>
  static void refresh_gradients(const Problem& pb, const Design& x, SolveState& st) {
    CovarianceCache& cv = st.cov;
    Quadratic& q = st.quad;
    const Layout& lay = pb.layout;
    settle_residual(pb, x, st);
    const double n = static_cast<double>(st.n_obs);
    const auto residual = x.source(q.residual.data());
    for (int k = 0; k < cv.n_listed; ++k) {
      const int g = cv.listed[k];
      const int f = lay.first[g], len = lay.len[g], at = cv.pos[g];
      x.tdot(f, len, residual, cv.grad.data() + at);
      for (int p = 0; p < len; ++p) {
        cv.grad[at + p] /= n;
        cv.beta_form[at + p] = st.beta()[f + p];
      }
    }
    cv.b0_form = st.coef[0];
    double rs = 0.0;
    for (int i = 0; i < st.n_obs; ++i) rs += q.residual[i];
    cv.rsum = rs;
  }

  // The difference between the model's Hessian and a carried matrix's, on
  // the working set's support (see HessianCorrection): with u = X_S d + d0,
  // E d = (X_S' (h - h0) o u / n, sum((h - h0) o u) / n), h the model's
  // weights and h0 the matrix's, one product with the support's columns
  // and one with their transposes.
  template <class Design>
  struct CarriedHessian {
    const Design* x;
    SolveState* st;
    static void apply(const void* self, const int* support, int ns, bool intercept,
                      const double* d, double* out) {
      const auto& c = *static_cast<const CarriedHessian*>(self);
      const Design& x = *c.x;
      SolveState& st = *c.st;
      const CovarianceCache& cv = st.cov;
      Quadratic& q = st.quad;
      const int n_obs = st.n_obs;
      double* u = q.work.data();  // zeros between uses
      for (int a = 0; a < ns; ++a) {
        const double neg = -d[a];
        if (neg != 0.0) x.subtract(cv.column[support[a]], 1, &neg, u);
      }
      const double d0 = intercept ? d[ns] : 0.0;
      const double* h = q.weight.data();
      const double* h0 = q.gram_weight.data();
      const double inv = 1.0 / static_cast<double>(n_obs);
      double sum = 0.0;
      for (int i = 0; i < n_obs; ++i) {
        u[i] = (u[i] + d0) * ((h[i] - h0[i]) * inv);
        sum += u[i];
      }
      const auto us = x.source(u);
      for (int a = 0; a < ns; ++a) x.tdot(cv.column[support[a]], 1, us, out + a);
      if (intercept) out[ns] = sum;
      for (int i = 0; i < n_obs; ++i) u[i] = 0.0;
    }
  };

  // A block step of the model on the Gram matrix's passes.
  static bool covariance_update(const Problem& pb, int g, const Levels& lv, SolveState& st,
                                double& max_change) {
    Quadratic& q = st.quad;
    if (!covariance_step<NanChange::ignored>(pb, g, lv, q.curvature[g], st.cov.m, st,
                                             max_change)) {
      return false;
    }
    q.moved = true;
    q.margins_fresh = false;
    st.pseudo_fresh = false;
    return true;
  }

  template <class Design>
  static bool block_update(const Problem& pb, const Design& x, int g, const Levels& lv,
                           SolveState& st, double& max_change) {
    ensure_model(pb, x, st);
    Quadratic& q = st.quad;
    if (pb.layout.len[g] <= 0) return false;
    if constexpr (HasCoupling<Family>::value) {
      if (coupled(st)) {
        const int done = coupled_update(pb, x, g, lv, st, *Family::coupling(st.obs), max_change);
        if (done >= 0) return done != 0;
      }
    }
    // (The Gram matrix's passes set the curvatures of its groups themselves.)
    if (covariance_passes(pb, x, st)) {
      if (st.cov.pos[g] >= 0) return covariance_update(pb, g, lv, st, max_change);
      leave_covariance(pb, x, st);
    }
    group_curvature(pb, x, g, st);
    bool moved;
    if (st.blocks.solves(g)) release_shifted(st);
    const bool shifted = st.moving.attached();
    if (st.blocks.solves(g)) {
      const double curvature = q.curvature[g];
      moved = block_solve_step<NanChange::ignored>(pb, x, g, lv, q.residual.data(), curvature,
                                                   curvature, st, max_change);
    } else {
      Problem model{pb.layout, pb.penalty};
      model.penalty.curvature = q.curvature.data();
      double change = 0.0;
      if constexpr (CentresImplicitly<Design>::value) {
        moved = shifted ? proximal_gradient_step<NanChange::ignored>(
                              model, x, g, lv, st.beta(), st.moving.view(), change,
                              st.scratch)
                        : proximal_gradient_step<NanChange::ignored>(
                              model, x, g, lv, st.beta(), q.residual.data(), change,
                              st.scratch);
      } else {
        moved = proximal_gradient_step<NanChange::ignored>(model, x, g, lv, st.beta(),
                                                           q.residual.data(), change,
                                                           st.scratch);
      }
      // A single step on a kept block is weighed as an exact solve's move.
      change *= st.blocks.step_factor(g, q.curvature[g]);
      if (change > max_change) max_change = change;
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
    CovarianceCache& cv = st.cov;
    if (cv.on && cv.active && cv.model == q.model) {
      const double d = cv.rsum / q.gram_weight_sum;
      if (d == 0.0 || d != d) return;
      st.coef[0] += d;
      cv.rsum -= q.gram_weight_sum * d;
      for (int a = 0; a < cv.m; ++a) cv.grad[a] -= d * cv.wcol[a];
      q.moved = true;
      q.margins_fresh = false;
      st.pseudo_fresh = false;
      if (d * d > max_change) max_change = d * d;
      return;
    }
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

  // A pass of the model on the working set's Gram matrix that did not
  // converge may end with a Newton step on the support.
  static void after_pass(const Problem& pb, const Levels& lv, SolveState& st, bool with_intercept) {
    Quadratic& q = st.quad;
    const CovarianceCache& cv = st.cov;
    if (!cv.on || !cv.active || cv.model != q.model) return;
    if (newton_after_pass(pb, lv, st, cv.m, gram_h00(st), with_intercept)) {
      q.moved = true;
      q.margins_fresh = false;
      st.pseudo_fresh = false;
    }
  }

  // Anderson extrapolation of the passes on the model (see Extrapolation):
  // after every K passes that did not converge, the point extrapolated from
  // them is taken when the model plus the penalty is lower there. With
  // t = X (x_e - x) + (b0_e - b0) the move of the linear predictor, the model
  // changes by -r't / n + t'Ht / (2n), r the model's residual at x.
  static constexpr bool extrapolates = Family::extrapolate_passes;
  template <class Design>
  static void extrapolate(const Problem& pb, const Design& x, const Levels& lv, SolveState& st,
                          bool with_intercept) {
    Quadratic& q = st.quad;
    Extrapolation& ex = st.extrapolation;
    if (!q.valid || (st.cov.on && st.cov.active && st.cov.model == q.model) || coupled(st)) {
      ex.reset();
      return;
    }
    const Layout& lay = pb.layout;
    int width = 1;
    unsigned long long key = static_cast<unsigned long long>(st.n_working);
    for (int k = 0; k < st.n_working; ++k) {
      const int g = st.working[k];
      width += lay.len[g];
      key = key * 1000003ULL + static_cast<unsigned long long>(g);
    }
    ex.follow(q.model, lv.current_lambda, key, width);
    // This pass's point becomes the newest iterate.
    double* now = ex.row(ex.count);
    now[0] = st.coef[0];
    int at = 1;
    for (int k = 0; k < st.n_working; ++k) {
      const int g = st.working[k];
      for (int p = 0; p < lay.len[g]; ++p) now[at++] = st.beta()[lay.first[g] + p];
    }
    if (++ex.count <= Extrapolation::kDepth) return;
    // K + 1 iterates: extrapolate, and start the next history from here.
    ex.count = 0;
    const bool usable = ex.weights();
    const double* last = ex.row(Extrapolation::kDepth);
    std::memcpy(ex.row(0), last, sizeof(double) * width);
    ex.count = 1;
    if (!usable) return;
    ++ex.tried;
    last = ex.row(0);
    // The move, into the coefficients (kept in `last` to go back); groups
    // never moved off zero stay there, boxes hold.
    const double n = static_cast<double>(st.n_obs);
    const double pen_now = penalty_value(pb, lv, st.beta(), st.working.data(), st.n_working);
    double* t = q.work.data();  // zeros between uses
    ShiftedVector moved_fit;
    if constexpr (CentresImplicitly<Design>::value) {
      if (x.centred()) moved_fit.attach(t, nullptr, st.n_obs);
    }
    double* step = st.scratch.dd.data();
    at = 1;
    bool any = false;
    for (int k = 0; k < st.n_working; ++k) {
      const int g = st.working[k];
      const int f = lay.first[g], len = lay.len[g];
      bool nonzero = false;
      for (int p = 0; p < len; ++p) {
        double v = st.active_position[g] != 0 ? ex.at(at + p) : last[at + p];
        double lo, hi;
        box_of(pb, g, f + p, lo, hi);
        v = clip_to_box(v, lo, hi);
        if (!std::isfinite(v)) v = last[at + p];
        step[p] = v - last[at + p];
        nonzero = nonzero || step[p] != 0.0;
        st.beta()[f + p] = v;
      }
      at += len;
      if (!nonzero) continue;
      any = true;
      add_group_step(x, f, len, step, moved_fit, t);
    }
    if (moved_fit.attached()) moved_fit.settle();
    double d0 = 0.0;
    if (with_intercept) {
      d0 = ex.at(0) - last[0];
      if (!std::isfinite(d0)) d0 = 0.0;
    }
    if (!any && d0 == 0.0) {
      restore_point(pb, st, last, t);
      return;
    }
    const double* r = q.residual.data();
    const double* h = q.weight.data();
    double lin = 0.0, quad = 0.0;
    for (int i = 0; i < st.n_obs; ++i) {
      const double ti = t[i] + d0;
      t[i] = ti;
      lin += r[i] * ti;
      quad += h[i] * ti * ti;
    }
    const double change = (0.5 * quad - lin) / n +
                          (penalty_value(pb, lv, st.beta(), st.working.data(), st.n_working) -
                           pen_now);
    if (!(change < 0.0)) {
      restore_point(pb, st, last, t);
      return;
    }
    ++ex.accepted;
    st.coef[0] += d0;
    double* res = q.residual.data();
    for (int i = 0; i < st.n_obs; ++i) {
      res[i] -= h[i] * t[i];
      t[i] = 0.0;
    }
    if (st.moving.attached()) st.moving.settle();  // the sum, formed afresh
    std::memcpy(ex.row(0), st.coef.data(), sizeof(double));
    at = 1;
    double* now0 = ex.row(0);
    for (int k = 0; k < st.n_working; ++k) {
      const int g = st.working[k];
      for (int p = 0; p < lay.len[g]; ++p) now0[at++] = st.beta()[lay.first[g] + p];
    }
    q.moved = true;
    q.margins_fresh = false;
    st.pseudo_fresh = false;
  }

  // The working coefficients back at `last`; the work vector zero again.
  static void restore_point(const Problem& pb, SolveState& st, const double* last, double* t) {
    const Layout& lay = pb.layout;
    int at = 1;
    for (int k = 0; k < st.n_working; ++k) {
      const int g = st.working[k];
      for (int p = 0; p < lay.len[g]; ++p) st.beta()[lay.first[g] + p] = last[at++];
    }
    for (int i = 0; i < st.n_obs; ++i) t[i] = 0.0;
  }

  // A model is solved only as far as it is worth: to a fraction of the
  // largest change of its first pass, which measures how far the model's
  // expansion point is from a fixed point, and never beyond the tolerance.
  // The final test, below, is made at the tolerance itself.
  static constexpr double kModelAccuracy = Family::model_accuracy;
  static double pass_tolerance(SolveState& st, double tolerance, double max_change) {
    Quadratic& q = st.quad;
    if (st.n_passes == q.pass_at_form + 1) q.first_change = max_change;
    double accuracy = kModelAccuracy;
    if constexpr (HasCoupling<Family>::value) {
      if (coupled(st)) accuracy = Family::coupled_accuracy;
    }
    const double t = accuracy * q.first_change;
    return t > tolerance ? t : tolerance;
  }

  // Called when the passes have solved the model. Final when the first pass
  // of the model moved nothing by the tolerance; otherwise the model is
  // formed again here, at the point reached.
  template <class Design>
  static bool passes_done(const Problem& pb, const Design& x, const Levels& lv, SolveState& st,
                          double max_change, double tolerance) {
    Quadratic& q = st.quad;
    bool final = st.n_passes == q.pass_at_form + 1 && max_change < tolerance;
    // The check below needs the Gram matrix. A model with observations
    // fitted so well that their working weights are nearly zero may be
    // nearly flat along the directions they dominate, where passes move
    // little however far they are from the minimiser: if its passes did
    // without the Gram matrix, it is formed now (the residual is current).
    // So it is for a model that did without the matrix the models before it
    // carried (its predecessor took too few passes to pay for one), on a
    // working set tall enough to carry one: on correlated columns its passes
    // too can stop moving far from the minimiser. (A model of the whole
    // Hessian is left to the whole check below, which forms that matrix
    // where its passes have paid for it.)
    const bool carrying =
        !coupled(st) && st.cov.model != 0 &&
        static_cast<long long>(kTallRows) * working_columns(pb, st) <= st.n_obs;
    if (final && (q.light || carrying) && st.finish.on &&
        !(st.cov.active && st.cov.model == q.model)) {
      covariance_passes(pb, x, st, true);
    }
    // A model of the whole Hessian runs its passes on the design: the final
    // check forms the working set's matrix of that Hessian once, where the
    // passes at this penalty value have paid for it, and drops it after.
    bool whole_check = false;
    if constexpr (HasCoupling<Family>::value) {
      if (coupled(st)) {
        if (final && st.finish.on && !(st.cov.active && st.cov.model == q.model) &&
            kWholeCheckPasses * (st.n_passes - st.cov.solve_start) >= working_columns(pb, st)) {
          covariance_passes(pb, x, st, true);
        }
        whole_check = st.cov.active;
      }
    }
    // Steps that move nothing by the tolerance can still leave the point far
    // from the minimiser where the model is nearly flat along some direction
    // of the support (nearly separable data, correlated columns): there a
    // Newton step on the support still moves it. Final only when that step
    // would move the point by less than a small fraction of the tolerance,
    // weighed as the passes weigh their moves, or lower the objective by no
    // more than its rounding. Near the minimiser the Newton steps converge
    // quadratically, so this asks for one more model at most.
    //
    // A carried matrix (see reuse_gram) holds earlier working weights, each
    // within a small fraction of this model's: its Newton steps contract the
    // error by about that fraction only, and the models on it end their
    // solve at the tolerance rather than beyond it. The check then takes the
    // Newton step of this model's own Hessian (`confirmed`), solved through
    // the carried matrix's factor and refined by products with the support's
    // columns (see HessianCorrection: every weight is within kStaleWeight of
    // the matrix's, so each round gains a factor of about 1 / kStaleWeight;
    // 300 to 1000 on the spam path), or, where the rounds do not contract,
    // on the matrix formed afresh. That step is taken even where it is too
    // small to ask for another model: from a point this close it lands on
    // the minimiser to rounding, where the objective no longer tells a
    // decrease apart. A model right after one confirmed on a matrix formed
    // afresh, whose matrix it took with no row changed, is checked on that
    // matrix: the confirmed step already left the point a quadratically
    // small distance from the minimiser.
    bool confirmed = false;
    bool refined = false;
    bool cut_short = false;  // final without the confirmation of a further model
    CarriedHessian<Design> carried{&x, &st};
    HessianCorrection correction;
    correction.apply = &CarriedHessian<Design>::apply;
    correction.ctx = &carried;
    auto confirm_afresh = [&]() {
      leave_covariance(pb, x, st);
      confirmed = covariance_passes(pb, x, st, true);
      if (confirmed) q.checked_gram = q.model;
      refined = false;
    };
    if (final && st.finish.on && st.cov.active && st.cov.model == q.model &&
        q.gram_model != q.model && !checked_just_before(q)) {
      refresh_gradients(pb, x, st);
      confirmed = refined = true;
    }
    if (final && st.finish.on && st.cov.active && st.cov.model == q.model) {
      const double scale = std::fabs(objective(pb, lv, st, st.beta(), q.anchor_loss));
      if (scale < std::numeric_limits<double>::infinity()) {
        const double least = confirmed ? -std::numeric_limits<double>::infinity()
                                       : kObjectiveRounding * scale;
        const double* curvature = confirmed ? nullptr : q.curvature.data();
        bool stepped = working_set_newton_step(pb, lv, st, st.cov.m, gram_h00(st),
                                               st.finish.intercept, least, curvature,
                                               kFinishMove * tolerance, false,
                                               refined ? &correction : nullptr);
        if (refined && correction.failed) {
          confirm_afresh();
          stepped = confirmed && working_set_newton_step(pb, lv, st, st.cov.m, gram_h00(st),
                                                         st.finish.intercept, least, nullptr,
                                                         kFinishMove * tolerance);
        }
        if (stepped) {
          q.moved = true;
          q.margins_fresh = false;
          st.pseudo_fresh = false;
          const double move = confirmed ? confirmed_move(pb, st) : 0.0;
          if (!confirmed || !settled(pb, lv, st, move, tolerance)) {
            ++st.finish.steps;
            final = false;
          } else {
            cut_short = !(move < kFinishMove * tolerance);
          }
        }
      }
    }
    if (whole_check) {
      st.cov.active = false;
      q.gram_model = 0;
    }
    // (The single pass of a final model says nothing of the next solve's.)
    if (!final) st.cov.last_model_passes = st.n_passes - q.pass_at_form;
    // A model that a Newton step finished would have taken many passes
    // without it: the next model's passes take the Gram matrix again.
    if (st.finish.steps != st.finish.steps_at_model) st.cov.last_model_passes = kCovMaxColumns;
    st.finish.steps_at_model = st.finish.steps;
    const long long halvings = q.halvings;
    if (final) q.recovered = kRecoveredModels;  // the solve's end point: exact
    const long long support_steps = st.support_cg.steps;
    if (q.moved || !final) form(pb, x, st, &lv);
    if (final && cut_short && st.finish.intercept) settle_intercept(pb, x, st);
    // A halved step, or a Newton step on the support, moved the point: the
    // passes confirm the new one.
    return final && q.halvings == halvings && st.support_cg.steps == support_steps;
  }

  // The start of a penalty value: the solutions beta(l1), beta(l0) of the
  // two values before (l1 < l0) lie on a path that is smooth in log lambda
  // while the support holds, so the solution at l2 < l1 is nearer to
  //   beta(l1) + t (beta(l1) - beta(l0)),  t = log(l2 / l1) / log(l1 / l0)
  // than to beta(l1), by about the square of the step. Taken (the intercept
  // moved alike) for coefficients nonzero at both values and where no sign
  // changes, and only when the objective at l2 is lower there than at
  // beta(l1); the passes start from it and the model is formed there. The
  // point is only a start: the solve's tests decide as from any other.
  static constexpr bool predicts_path = Family::predict_starts;
  static constexpr double kMaxPrediction = 2.0;  // largest t taken
  template <class Design>
  static void predict_start(const Problem& pb, const Design& x, const Levels& lv,
                            SolveState& st) {
    auto& pr = st.prediction;
    const int nc = st.n_vars + 1;
    pr.size(nc);
    const double l2 = lv.current_lambda;
    double t = 0.0;
    if (pr.extends(st.solved, l2)) {
      t = std::log(l2 / pr.lambda_now) / std::log(pr.lambda_now / pr.lambda_prev);
      if (!(t > 0.0)) t = 0.0;
      if (t > kMaxPrediction) t = kMaxPrediction;
    }
    // (Not where the models carry the working set's Gram matrix: their passes
    // cost its size, not the design's, and their last models converge
    // linearly from wherever they start, so a start nearer the path ends the
    // value at the tolerance rather than within rounding of the minimum.)
    if (st.quad.gram_model != 0) t = 0.0;
    if (t > 0.0) {
      try_prediction(pb, x, lv, st, t);  // leaves the point it started from in pr.base
      std::swap(pr.coef, pr.base);
    }
    pr.advance(st.coef.data(), nc, t > 0.0, l2);
  }

  // Adds the move `step` of the group's columns f .. f + len - 1, times the
  // design, to the fitted values `fit`: through `moved_fit` (attached to
  // `fit`) when the design centres implicitly, directly otherwise (`step` is
  // then negated in place).
  template <class Design>
  static void add_group_step(const Design& x, int f, int len, double* step,
                             ShiftedVector& moved_fit, double* fit) {
    if constexpr (CentresImplicitly<Design>::value) {
      if (moved_fit.attached()) {
        x.add_scaled(f, len, step, moved_fit);
        return;
      }
    }
    for (int p = 0; p < len; ++p) step[p] = -step[p];
    x.subtract(f, len, step, fit);
  }

  template <class Design>
  static void try_prediction(const Problem& pb, const Design& x, const Levels& lv,
                             SolveState& st, double t) {
    auto& pr = st.prediction;
    Quadratic& q = st.quad;
    const Layout& lay = pb.layout;
    const int nc = st.n_vars + 1;
    const int n_obs = st.n_obs;
    std::memcpy(pr.base.data(), st.coef.data(), sizeof(double) * nc);
    if (!q.margins_fresh) form_margins(pb, x, st);
    const double* old = pr.coef.data();  // the solution before, intercept first
    const double* now = pr.base.data();
    double* t_fit = q.work.data();  // zeros between uses
    ShiftedVector moved_fit;
    if constexpr (CentresImplicitly<Design>::value) {
      if (x.centred()) moved_fit.attach(t_fit, nullptr, n_obs);
    }
    double* step = st.scratch.dd.data();
    bool any = false;
    for (int k = 0; k < st.n_working; ++k) {
      const int g = st.working[k];
      const int f = lay.first[g], len = lay.len[g];
      bool nonzero = false;
      for (int p = 0; p < len; ++p) {
        const int j = 1 + f + p;
        step[p] = 0.0;
        if (old[j] == 0.0 || now[j] == 0.0) continue;
        double lo, hi;
        box_of(pb, g, f + p, lo, hi);
        const double v = clip_to_box(now[j] + t * (now[j] - old[j]), lo, hi);
        // (NaN fails both tests.)
        if (!(v * now[j] > 0.0) || !(std::fabs(v) < std::numeric_limits<double>::infinity())) {
          continue;
        }
        step[p] = v - now[j];
        st.coef[j] = v;
        nonzero = nonzero || step[p] != 0.0;
      }
      if (!nonzero) continue;
      any = true;
      add_group_step(x, f, len, step, moved_fit, t_fit);
    }
    if (moved_fit.attached()) moved_fit.settle();
    double d0 = 0.0;
    if (old[0] != now[0]) {
      d0 = t * (now[0] - old[0]);
      if (!(std::fabs(d0) < std::numeric_limits<double>::infinity())) d0 = 0.0;
    }
    bool take = false;
    if (any || d0 != 0.0) {
      const double before =
          objective(pb, lv, st, now + 1, Family::loss(st.obs, n_obs, st.r.data()));
      for (int i = 0; i < n_obs; ++i) t_fit[i] += st.r[i] + d0;
      const double after = objective(pb, lv, st, st.beta(), Family::loss(st.obs, n_obs, t_fit));
      take = after < before;  // NaN keeps the point
    }
    if (take) {
      st.coef[0] = now[0] + d0;
      std::memcpy(st.r.data(), t_fit, sizeof(double) * n_obs);
      st.moving.detach();
      q.valid = false;
      q.has_anchor = false;
      q.margins_fresh = true;
      st.pseudo_fresh = false;
      ++pr.taken;
      // The model at the new point, formed here rather than within the first
      // pass: only a model's whole first pass may end its passes.
      for (int i = 0; i < n_obs; ++i) t_fit[i] = 0.0;
      form(pb, x, st, nullptr);
      return;
    }
    std::memcpy(st.coef.data(), now, sizeof(double) * nc);
    for (int i = 0; i < n_obs; ++i) t_fit[i] = 0.0;
  }

  // The largest move of a step taken from the point that formed the working
  // set's matrix, weighed as the passes weigh theirs.
  static double confirmed_move(const Problem& pb, const SolveState& st) {
    const CovarianceCache& cv = st.cov;
    const Layout& lay = pb.layout;
    double move = 0.0;
    for (int k = 0; k < cv.n_listed; ++k) {
      const int g = cv.listed[k];
      const int f = lay.first[g], at = cv.pos[g];
      double ss = 0.0;
      for (int p = 0; p < lay.len[g]; ++p) {
        const double d = st.beta()[f + p] - cv.beta_form[at + p];
        ss += d * d;
      }
      const double c = st.quad.curvature[g];
      if (c * c * ss > move) move = c * c * ss;
    }
    const double d0 = st.coef[0] - cv.b0_form;
    return d0 * d0 > move ? d0 * d0 : move;
  }

  // Whether a confirmed step (of the model's own Hessian, from a point whose
  // first pass moved nothing by the tolerance) that moved the point by
  // `move`, weighed as confirmed_move weighs it, leaves nothing for another
  // model to confirm. Near the minimiser a whole Newton step leaves an error
  // of about C e^2 from an error e, so the next model's confirmation would
  // move the point by about kContraction move^2 in these squared units (the
  // spam and correlated paths show C^2 from 1 to about 150). A step below
  // kSettledMove times the tolerance leaves the gradients, the intercept's
  // among them, within about a tenth of what the tolerance allows, and the
  // next one is far below kFinishMove times it. That suffices when the step
  // kept every sign, clipped nothing and was not halved, and every working
  // group at zero still meets its optimality condition by the gradients the
  // step left (the next model's first pass would test those). Groups partly
  // at zero, or coefficients at an end of their box, are left to the next
  // model.
  static constexpr double kContraction = 1e3;
  static constexpr double kSettledMove = 0.1;
  static bool settled(const Problem& pb, const Levels& lv, SolveState& st, double move,
                      double tolerance) {
    if (move < kFinishMove * tolerance) return true;
    if (!Family::settles_confirmations || !st.finish.whole_step ||
        !(move < kSettledMove * tolerance) ||
        !(kContraction * move * move < kFinishMove * tolerance)) {
      return false;
    }
    const CovarianceCache& cv = st.cov;
    const Layout& lay = pb.layout;
    const double* beta = st.beta();
    for (int k = 0; k < cv.n_listed; ++k) {
      const int g = cv.listed[k];
      const int f = lay.first[g], len = lay.len[g], at = cv.pos[g];
      int nonzero = 0;
      for (int p = 0; p < len; ++p) {
        const double b = beta[f + p];
        if (b == 0.0) continue;
        double lo, hi;
        box_of(pb, g, f + p, lo, hi);
        if (!(b > lo && b < hi)) return false;
        ++nonzero;
      }
      if (nonzero == len) continue;  // on the support: the Newton step's
      if (nonzero > 0) return false;
      double* s = st.scratch.s.data();
      for (int p = 0; p < len; ++p) s[p] = cv.grad[at + p];
      const double stat = group_statistic(pb, g, lv, beta, s, st.scratch.t.data());
      if (!(stat <= pb.penalty.group_weight[g] * lv.current_lambda)) return false;
    }
    return true;
  }

  // The intercept, unpenalized, taken to the loss's minimiser along it by
  // one-dimensional Newton steps, d = sum(u) / sum(h) from the model formed
  // at the point (O(n) each): a further model's confirmation would have left
  // the residuals summing to zero to rounding, and the steps of settled()
  // leave them a little short of that. A step that does not lower the loss
  // is undone.
  static constexpr int kInterceptSteps = 3;
  template <class Design>
  static void settle_intercept(const Problem& pb, const Design& x, SolveState& st) {
    Quadratic& q = st.quad;
    const int n_obs = st.n_obs;
    for (int it = 0; it < kInterceptSteps; ++it) {
      double us = 0.0;
      for (int i = 0; i < n_obs; ++i) us += st.pseudo[i];
      const double d = us / q.weight_sum;
      const double b0 = st.coef[0];
      if (!(std::fabs(d) > kObjectiveRounding * std::fabs(b0))) return;  // NaN too
      const double before = q.anchor_loss;
      st.coef[0] = b0 + d;
      for (int i = 0; i < n_obs; ++i) st.r[i] += d;
      q.margins_fresh = true;
      form(pb, x, st, nullptr);
      if (!(q.anchor_loss <= before + kObjectiveRounding * std::fabs(before))) {
        st.coef[0] = b0;
        q.margins_fresh = false;  // the predictor formed afresh from the coefficients
        form(pb, x, st, nullptr);
        return;
      }
    }
  }

  // Whether the model in force took, with no row changed, the matrix that
  // the previous model's final check formed afresh.
  static bool checked_just_before(const Quadratic& q) {
    return q.checked_gram != 0 && q.checked_gram == q.gram_model && q.gram_model + 1 == q.model;
  }

  // The whole Hessian's matrix costs about m / 4 passes over m working
  // columns (the diagonal part's products and the rank-one terms').
  static constexpr int kWholeCheckPasses = 4;
  static int working_columns(const Problem& pb, const SolveState& st) {
    int m = 0;
    for (int k = 0; k < st.n_working; ++k) m += pb.layout.len[st.working[k]];
    return m;
  }

  template <class Design>
  static const double* gradient_source(const Problem& pb, const Design& x, SolveState& st) {
    if (!st.quad.valid || st.quad.moved) form(pb, x, st, nullptr);
    return st.pseudo.data();
  }

  // Twice the mean loss: the mean deviance, with the prior weights.
  static double mean_deviance(const SolveState& st) {
    return 2.0 * Family::loss(st.obs, st.n_obs, st.r.data()) / st.n_obs;
  }

  // Moves of the fit outside the passes (a start from given coefficients):
  // the linear predictor follows, the model is formed again when next needed.
  template <class Design>
  static void move_fit(const Design& x, int first, int len, const double* dd, SolveState& st) {
    double* neg = st.scratch.t.data();
    for (int p = 0; p < len; ++p) neg[p] = -dd[p];
    x.subtract(first, len, neg, st.r.data());
    st.quad.valid = false;
    st.quad.has_anchor = false;
    st.pseudo_fresh = false;
  }
  static void move_intercept(double d, SolveState& st) {
    for (int i = 0; i < st.n_obs; ++i) st.r[i] += d;
    st.quad.valid = false;
    st.quad.has_anchor = false;
    st.pseudo_fresh = false;
  }
};

// The front end's logistic loss: labels -1 / +1, curvatures of the design
// over 4.
using LogisticNewton = NewtonLoss<BinomialLogit>;

}  // namespace korvane

#endif
