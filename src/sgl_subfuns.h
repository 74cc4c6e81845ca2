// Group kernels shared by every solver: the strong rule, the optimality
// statistic with the checks built on it, the block step every loss shares and
// its least-squares form.
#ifndef KORVANE_SGL_SUBFUNS_H
#define KORVANE_SGL_SUBFUNS_H

#include <cmath>

#include "core.h"
#include "design.h"
#include "problem.h"
#include "spmatmul.h"

namespace korvane {

// Scratch vectors of one group, sized once per call for the longest group.
struct GroupScratch {
  Buffer<double> s, t, oldb, dd;
  explicit GroupScratch(int max_len) : s(max_len), t(max_len), oldb(max_len), dd(max_len) {}
};

// Sequential strong rule: group g joins the strong set when its score exceeds
// group_weight(g) * screen_lambda (strict; NaN never admits). Flags only grow.
void strong_rule(int* in_strong_set, int n_groups, const double* group_score,
                 const double* group_weight, double screen_lambda);

// Optimality statistic of group g. On entry s[0 .. len) holds the group's
// gradient X_g^T r / n; on return it holds the part of the gradient that the
// penalty cannot absorb, and the result is its norm. The group is optimal
// where it stands (zero or not) when the result does not exceed
// group_weight(g) * current_lambda:
//   - an exempt head takes no absolute-value term, so its gradient counts in
//     full (see Penalty::head_exempt);
//   - a variable in a nonzero subgroup, or in no subgroup, is soft-thresholded
//     by var_weight * element_lambda + u, u its subgroup term;
//   - the variables of a subgroup at zero are soft-thresholded by
//     var_weight * element_lambda and then shrunk as a block by the
//     subgroup's norm allowance subgroup_lambda * group_weight(g), exactly as
//     the block update would shrink them.
// For a group at zero this is the condition under which one block update
// moves the group off zero. A free variable 1 takes no penalty at all, so the group
// that starts there scores +inf while that variable's gradient is nonzero.
// `t` is scratch of len entries.
double group_statistic_general(const Problem& pb, int g, const Levels& lv, const double* beta,
                               double* s, double* t);

// The checks take the statistic of every group at every penalty value: a
// one-column group without subgroups (the lasso's every column) is
// soft-thresholded here, with the same operations as the general form.
inline double group_statistic(const Problem& pb, int g, const Levels& lv, const double* beta,
                              double* s, double* t) {
  const Layout& lay = pb.layout;
  const int f = lay.first[g];
  if (lay.len[g] == 1 && lay.gsub_first[g] > lay.gsub_last[g] && pb.penalty.element_block <= 1 &&
      !(pb.penalty.first_var_free && f == 0) && !pb.penalty.head_exempt) {
    const double v = softthresh1(s[0], pb.penalty.var_weight[f] * lv.element_lambda + beta[f]);
    s[0] = v;
    return std::sqrt(v * v);
  }
  return group_statistic_general(pb, g, lv, beta, s, t);
}

// Full check over the groups outside the working set, from the stored
// gradient. Each violator joins the working set; returns true if any did.
// Scores of the examined groups are written.
bool kkt_check(const Problem& pb, const Levels& lv, const double* gradient, const double* beta,
               int* in_working_set, double* group_score, GroupScratch& ws);

// gradient[first .. first + len) = X_g^T v / n_obs. Here and below, a vector
// the design's products read (`v`, `r`) is a pointer or what the design's
// `source` makes of one.
template <class Design, class Vec>
void group_gradient(const Design& x, int first, int len, const Vec& v, double* out) {
  x.tdot(first, len, v, out);
  const double n = static_cast<double>(x.n_obs());
  for (int p = 0; p < len; ++p) out[p] = out[p] / n;
}

// Refreshes the gradient of group g from the residual `r` and returns its
// statistic (the group's gradient span is written; nothing is flagged).
template <class Design, class Vec>
double refresh_group(const Problem& pb, const Design& x, int g, const Levels& lv, const Vec& r,
                     const double* beta, double* gradient, GroupScratch& ws) {
  const int f = pb.layout.first[g];
  const int len = pb.layout.len[g];
  if (len <= 0) return 0.0;
  group_gradient(x, f, len, r, gradient + f);
  for (int p = 0; p < len; ++p) ws.s[p] = gradient[f + p];
  return group_statistic(pb, g, lv, beta, ws.s.data(), ws.t.data());
}

// Screening pass over the strong set: refreshes gradient and score of every
// strong group, and adds to the working set each strong group outside it whose
// statistic exceeds group_weight * current_lambda. Returns true if any joined.
template <class Design, class Vec>
bool strong_kkt_check(const Problem& pb, const Design& x, const Levels& lv, const Vec& r,
                      const double* beta, const int* in_strong_set, int* in_working_set,
                      double* gradient, double* group_score, GroupScratch& ws) {
  bool violation = false;
  for (int g = 0; g < pb.layout.n_groups; ++g) {
    if (in_strong_set[g] != 1) continue;
    const double score = refresh_group(pb, x, g, lv, r, beta, gradient, ws);
    group_score[g] = score;
    if (in_working_set[g] != 1 && score > pb.penalty.group_weight[g] * lv.current_lambda) {
      in_working_set[g] = 1;
      violation = true;
    }
  }
  return violation;
}

// Clip to [lower, upper], the maximum first: a NaN coefficient becomes `lower`.
inline double clip_to_box(double v, double lower, double upper) {
  v = v > lower ? v : lower;
  return v < upper ? v : upper;
}

inline double sum_squares(const double* v, int lo, int hi) {
  double s = 0.0;
  for (int p = lo; p <= hi; ++p) s += v[p] * v[p];
  return s;
}

// Proximal part of the block update of group g: candidate s (len entries, the
// gradient step already taken) -> new coefficients in beta. Shared by every
// loss: element terms (an exempt head skipped), subgroup norms, group norm,
// box, and the plain gradient step for a free variable 1.
void apply_group_prox(const Problem& pb, int g, const Levels& lv, double step, double* s,
                      double* beta);
// The same, writing the group's new coefficients to b[0 .. len).
void apply_group_prox_to(const Problem& pb, int g, const Levels& lv, double step, double* s,
                         double* b);

// apply_group_prox_to for a group of one column without element blocks: the
// same operations in the same order (each norm of one value is sqrt(s * s)),
// without the loops, for the passes over single-column groups. Returns the
// new coefficient.
inline double single_column_prox(const Problem& pb, int g, const Levels& lv, double step,
                                 double s) {
  const Layout& lay = pb.layout;
  const int f = lay.first[g];
  const double weight = pb.penalty.group_weight[g];
  if (!pb.penalty.head_exempt) {
    s = softthresh1(s, pb.penalty.var_weight[f] * (lv.element_lambda * step));
  }
  const double sub_allow = (lv.subgroup_lambda * step) * weight;
  for (int k = lay.gsub_first[g]; k <= lay.gsub_last[g]; ++k) {
    if (lay.sub_last[k] < lay.sub_first[k]) continue;
    const double nrm = std::sqrt(s * s);
    const double d = nrm - sub_allow;
    s = d > 0.0 ? (s * d) / nrm : 0.0;
  }
  const double nrm = std::sqrt(s * s);
  const double d = nrm - (step * lv.current_lambda) * weight;
  double b = 0.0;
  if (d > 0.0) {
    const bool by_var = pb.penalty.var_lower != nullptr;
    b = clip_to_box((s * d) / nrm, by_var ? pb.penalty.var_lower[f] : pb.penalty.lower[g],
                    by_var ? pb.penalty.var_upper[f] : pb.penalty.upper[g]);
  }
  return pb.penalty.first_var_free && f == 0 ? s : b;
}

// The penalty at the coefficients `beta`: group norms, subgroup norms and
// absolute values with their weights and levels, as the block update applies
// them (an exempt head takes no absolute-value term). A free variable 1 has
// no penalty of its own to add up: this is the penalty of the standard form.
double penalty_value(const Problem& pb, const Levels& lv, const double* beta);
// The penalty of group g alone, b[0 .. len) its coefficients.
double group_penalty(const Problem& pb, int g, const Levels& lv, const double* b);
// The same over the listed groups only, for coefficients that are zero
// outside them.
double penalty_value(const Problem& pb, const Levels& lv, const double* beta, const int* groups,
                     int n_listed);

// Whether a change that is not a number counts as a move of the group.
enum class NanChange { counts, ignored };

// The part of one majorized proximal-gradient step on group g that every loss
// shares. X_g^T v / n is the negative gradient of the loss over the group, so
// the candidate is beta_g + step * X_g^T v / n, then the prox of the penalty
// and the box. Leaves the change in ws.dd; when the group moved, raises
// max_change to curvature^2 * |change|^2 if that is larger and returns true.
template <NanChange nan_change, class Design, class Vec>
bool proximal_gradient_step(const Problem& pb, const Design& x, int g, const Levels& lv,
                            double* beta, const Vec& v, double& max_change, GroupScratch& ws) {
  const int f = pb.layout.first[g];
  const int len = pb.layout.len[g];
  if (len <= 0) return false;
  const double curvature = pb.penalty.curvature[g];
  const double step = 1.0 / curvature;
  double* s = ws.s.data();
  double* oldb = ws.oldb.data();
  double* dd = ws.dd.data();
  for (int p = 0; p < len; ++p) oldb[p] = beta[f + p];

  x.tdot(f, len, v, s);
  const double n = static_cast<double>(x.n_obs());
  for (int p = 0; p < len; ++p) {
    if constexpr (Design::step_before_divide) {
      s[p] = (s[p] * step) / n + beta[f + p];
    } else {
      s[p] = (s[p] / n) * step + beta[f + p];
    }
  }

  if (len == 1 && pb.penalty.element_block <= 1) {
    beta[f] = single_column_prox(pb, g, lv, step, s[0]);
  } else {
    apply_group_prox(pb, g, lv, step, s, beta);
  }

  bool moved = false;
  for (int p = 0; p < len; ++p) {
    dd[p] = beta[f + p] - oldb[p];
    if constexpr (nan_change == NanChange::counts) {
      moved = moved || dd[p] != 0.0;
    } else {
      moved = moved || std::fabs(dd[p]) > 0.0;
    }
  }
  if (!moved) return false;
  const double c = (curvature * curvature) * sum_squares(dd, 0, len - 1);
  if (c > max_change) max_change = c;
  return true;
}

// One block step of the least-squares objective on group g: the residual r is
// lowered by the change of the fit. A NaN change counts as a move.
template <class Design>
bool update_step(const Problem& pb, const Design& x, int g, const Levels& lv, double* beta,
                 double* r, double& max_change, GroupScratch& ws) {
  if (!proximal_gradient_step<NanChange::counts>(pb, x, g, lv, beta, r, max_change, ws)) {
    return false;
  }
  x.subtract(pb.layout.first[g], pb.layout.len[g], ws.dd.data(), r);
  return true;
}

// The same with the residual kept as a ShiftedVector (implicitly centred
// columns): the update costs the group's stored entries only.
template <class Design>
bool update_step(const Problem& pb, const Design& x, int g, const Levels& lv, double* beta,
                 ShiftedVector& r, double& max_change, GroupScratch& ws) {
  if (!proximal_gradient_step<NanChange::counts>(pb, x, g, lv, beta, r.view(), max_change, ws)) {
    return false;
  }
  x.subtract(pb.layout.first[g], pb.layout.len[g], ws.dd.data(), r);
  return true;
}

}  // namespace korvane

#endif
