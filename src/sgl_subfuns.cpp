#include "sgl_subfuns.h"

#include <limits>

namespace korvane {

void strong_rule(int* in_strong_set, int n_groups, const double* group_score,
                 const double* group_weight, double screen_lambda) {
  for (int g = 0; g < n_groups; ++g) {
    if (in_strong_set[g] != 1 && group_score[g] > group_weight[g] * screen_lambda) {
      in_strong_set[g] = 1;
    }
  }
}

namespace {

// Position range [lo, hi] of subgroup k inside the group that starts at f.
struct Span {
  int lo, hi;
  bool empty() const { return hi < lo; }
};
inline Span subgroup_span(const Layout& lay, int k, int f) {
  return {lay.sub_first[k] - f, lay.sub_last[k] - f};
}

// The subgroup of group g (an index into the layout) that holds position q
// of the group, or -1.
inline int subgroup_at(const Layout& lay, int g, int q) {
  const int f = lay.first[g];
  for (int k = lay.gsub_first[g]; k <= lay.gsub_last[g]; ++k) {
    if (q >= lay.sub_first[k] - f && q <= lay.sub_last[k] - f) return k;
  }
  return -1;
}

// Soft-thresholds the run v[0 .. m) as one block: v (1 - t / |v|)_+.
inline void block_softthresh(double* v, int m, double t) {
  double ss = 0.0;
  for (int p = 0; p < m; ++p) ss += v[p] * v[p];
  const double nrm = std::sqrt(ss);
  const double d = nrm - t;
  if (d > 0.0) {
    for (int p = 0; p < m; ++p) v[p] = (v[p] * d) / nrm;
  } else {
    for (int p = 0; p < m; ++p) v[p] = 0.0;
  }
}

// group_statistic with element runs of b > 1 variables (Penalty::element_block):
// a run at zero soft-thresholds its gradient as a block by its allowance
// el v; a nonzero run takes away its norms' subgradients, el v b_B / |b_B|
// and, in a nonzero subgroup, sl w b_B / |b_S|. Subgroups at zero are then
// shrunk by their allowance as the elementwise form shrinks them.
double block_statistic(const Problem& pb, int g, const Levels& lv, const double* b, double* s) {
  const Layout& lay = pb.layout;
  const int f = lay.first[g];
  const int len = lay.len[g];
  const int bs = pb.penalty.element_block;
  const double* vw = pb.penalty.var_weight + f;
  const double el = lv.element_lambda;
  const double allowance = lv.subgroup_lambda * pb.penalty.group_weight[g];
  for (int q = 0; q < len; q += bs) {
    const int m = q + bs <= len ? bs : len - q;
    const double nb = std::sqrt(sum_squares(b, q, q + m - 1));
    const int k = subgroup_at(lay, g, q);
    const Span sp = k >= 0 ? subgroup_span(lay, k, f) : Span{0, -1};
    const double ns = k >= 0 ? std::sqrt(sum_squares(b, sp.lo, sp.hi)) : 0.0;
    if (nb == 0.0) {
      block_softthresh(s + q, m, el * vw[q]);
      continue;
    }
    for (int p = q; p < q + m; ++p) {
      s[p] -= (el * vw[q]) * b[p] / nb;
      if (ns > 0.0) s[p] -= allowance * b[p] / ns;
    }
  }
  for (int k = lay.gsub_first[g]; k <= lay.gsub_last[g]; ++k) {
    const Span sp = subgroup_span(lay, k, f);
    if (sp.empty() || sum_squares(b, sp.lo, sp.hi) != 0.0) continue;
    block_softthresh(s + sp.lo, sp.hi - sp.lo + 1, allowance);
  }
  return std::sqrt(sum_squares(s, 0, len - 1));
}

}  // namespace

double group_statistic_general(const Problem& pb, int g, const Levels& lv, const double* beta,
                               double* s, double* t) {
  const Layout& lay = pb.layout;
  const int f = lay.first[g];
  const int len = lay.len[g];
  if (len <= 0) return 0.0;
  // Variable 1 is unpenalized: the block update moves it whenever its gradient
  // is not zero, so no group-norm allowance can make that group optimal.
  if (pb.penalty.first_var_free && f == 0 && s[0] != 0.0 && s[0] == s[0]) {
    return std::numeric_limits<double>::infinity();
  }
  const double* vw = pb.penalty.var_weight + f;
  const double* b = beta + f;
  const double el = lv.element_lambda;
  const double sl = lv.subgroup_lambda;
  if (pb.penalty.element_block > 1) return block_statistic(pb, g, lv, b, s);

  // The head, when exempt, takes no absolute-value term.
  const int h = pb.penalty.head_exempt ? 1 : 0;
  if (lay.gsub_first[g] > lay.gsub_last[g]) {
    // No subgroups: the soft-thresholded gradient's norm in one sweep, with
    // the same values and sums as the general form below.
    double ss = 0.0;
    for (int p = 0; p < len; ++p) {
      const double v = p < h ? s[p] : softthresh1(s[p], vw[p] * el + b[p]);
      s[p] = v;
      ss += v * v;
    }
    return std::sqrt(ss);
  }
  // Positions in no subgroup keep their coefficient as the extra term.
  for (int p = h; p < len; ++p) t[p] = vw[p] * el + b[p];
  for (int k = lay.gsub_first[g]; k <= lay.gsub_last[g]; ++k) {
    const Span sp = subgroup_span(lay, k, f);
    if (sp.empty()) continue;
    const double norm = std::sqrt(sum_squares(b, sp.lo, sp.hi));
    if (norm == 0.0) {
      // At zero the subgroup's own allowance is a norm ball, applied below.
      for (int p = sp.lo; p <= sp.hi; ++p) t[p] = vw[p] * el;
    } else {
      // Away from zero the subgradient of the subgroup norm is b / |b|.
      for (int p = sp.lo; p <= sp.hi; ++p) t[p] = vw[p] * el + ((b[p] * sl) * vw[p]) / norm;
    }
  }
  softthresh(s + h, t + h, len - h);

  const double allowance = sl * pb.penalty.group_weight[g];
  for (int k = lay.gsub_first[g]; k <= lay.gsub_last[g]; ++k) {
    const Span sp = subgroup_span(lay, k, f);
    if (sp.empty() || sum_squares(b, sp.lo, sp.hi) != 0.0) continue;
    const double snorm = std::sqrt(sum_squares(s, sp.lo, sp.hi));
    const double factor = 1.0 - allowance / snorm;
    if (snorm > 0.0 && factor > 0.0) {
      for (int p = sp.lo; p <= sp.hi; ++p) s[p] *= factor;
    } else {
      for (int p = sp.lo; p <= sp.hi; ++p) s[p] = 0.0;
    }
  }
  return std::sqrt(sum_squares(s, 0, len - 1));
}

bool kkt_check(const Problem& pb, const Levels& lv, const double* gradient, const double* beta,
               int* in_working_set, double* group_score, GroupScratch& ws) {
  const Layout& lay = pb.layout;
  bool violation = false;
  for (int g = 0; g < lay.n_groups; ++g) {
    if (in_working_set[g] == 1) continue;
    const int f = lay.first[g];
    const int len = lay.len[g];
    for (int p = 0; p < len; ++p) ws.s[p] = gradient[f + p];
    const double score = group_statistic(pb, g, lv, beta, ws.s.data(), ws.t.data());
    group_score[g] = score;
    if (score > pb.penalty.group_weight[g] * lv.current_lambda) {
      in_working_set[g] = 1;
      violation = true;
    }
  }
  return violation;
}

namespace {

// Adds group g's norm terms (weighted, at their levels) and its absolute
// values (weighted, without the element level) for the group's coefficients b.
void group_terms_of(const Problem& pb, int g, const Levels& lv, const double* b,
                    double& group_terms, double& element_terms) {
  const Layout& lay = pb.layout;
  const int f = lay.first[g];
  const int len = lay.len[g];
  double norms = lv.current_lambda * std::sqrt(sum_squares(b, 0, len - 1));
  for (int k = lay.gsub_first[g]; k <= lay.gsub_last[g]; ++k) {
    const Span sp = subgroup_span(lay, k, f);
    if (!sp.empty()) norms += lv.subgroup_lambda * std::sqrt(sum_squares(b, sp.lo, sp.hi));
  }
  group_terms += pb.penalty.group_weight[g] * norms;
  const double* vw = pb.penalty.var_weight + f;
  const int bs = pb.penalty.element_block;
  if (bs > 1) {
    for (int q = 0; q < len; q += bs) {
      const int hi = q + bs <= len ? q + bs - 1 : len - 1;
      element_terms += vw[q] * std::sqrt(sum_squares(b, q, hi));
    }
    return;
  }
  for (int p = pb.penalty.head_exempt ? 1 : 0; p < len; ++p) element_terms += vw[p] * std::fabs(b[p]);
}

// The penalty summed over the groups group_at(0 .. count).
template <class GroupAt>
double penalty_over(const Problem& pb, const Levels& lv, const double* beta, int count,
                    GroupAt group_at) {
  const Layout& lay = pb.layout;
  double group_terms = 0.0, element_terms = 0.0;
  for (int i = 0; i < count; ++i) {
    const int g = group_at(i);
    if (lay.len[g] <= 0) continue;
    group_terms_of(pb, g, lv, beta + lay.first[g], group_terms, element_terms);
  }
  return group_terms + lv.element_lambda * element_terms;
}

}  // namespace

double group_penalty(const Problem& pb, int g, const Levels& lv, const double* b) {
  if (pb.layout.len[g] <= 0) return 0.0;
  double group_terms = 0.0, element_terms = 0.0;
  group_terms_of(pb, g, lv, b, group_terms, element_terms);
  return group_terms + lv.element_lambda * element_terms;
}

double penalty_value(const Problem& pb, const Levels& lv, const double* beta) {
  return penalty_over(pb, lv, beta, pb.layout.n_groups, [](int k) { return k; });
}

double penalty_value(const Problem& pb, const Levels& lv, const double* beta, const int* groups,
                     int n_listed) {
  return penalty_over(pb, lv, beta, n_listed, [groups](int k) { return groups[k]; });
}

void apply_group_prox(const Problem& pb, int g, const Levels& lv, double step, double* s,
                      double* beta) {
  apply_group_prox_to(pb, g, lv, step, s, beta + pb.layout.first[g]);
}

void apply_group_prox_to(const Problem& pb, int g, const Levels& lv, double step, double* s,
                         double* b) {
  const Layout& lay = pb.layout;
  const int f = lay.first[g];
  const int len = lay.len[g];
  const double* vw = pb.penalty.var_weight + f;
  const double weight = pb.penalty.group_weight[g];

  // Absolute-value terms (the head's only when it is not exempt).
  const double el_step = lv.element_lambda * step;
  const int bs = pb.penalty.element_block;
  if (bs > 1) {
    // Each run's norm, shrunk towards zero by its allowance.
    for (int q = 0; q < len; q += bs) {
      block_softthresh(s + q, q + bs <= len ? bs : len - q, vw[q] * el_step);
    }
  } else {
    for (int p = pb.penalty.head_exempt ? 1 : 0; p < len; ++p) {
      s[p] = softthresh1(s[p], vw[p] * el_step);
    }
  }

  // Subgroup norms, each shrunk towards zero by its allowance (d <= 0 or NaN
  // zeroes the subgroup).
  const double sub_allow = (lv.subgroup_lambda * step) * weight;
  for (int k = lay.gsub_first[g]; k <= lay.gsub_last[g]; ++k) {
    const Span sp = subgroup_span(lay, k, f);
    if (sp.empty()) continue;
    const double nrm = std::sqrt(sum_squares(s, sp.lo, sp.hi));
    const double d = nrm - sub_allow;
    if (d > 0.0) {
      for (int p = sp.lo; p <= sp.hi; ++p) s[p] = (s[p] * d) / nrm;
    } else {
      for (int p = sp.lo; p <= sp.hi; ++p) s[p] = 0.0;
    }
  }

  // Group norm, then the box. A group shrunk to zero is not clipped.
  const double nrm = std::sqrt(sum_squares(s, 0, len - 1));
  const double d = nrm - (step * lv.current_lambda) * weight;
  if (d > 0.0 && pb.penalty.var_lower != nullptr) {
    const double* lower = pb.penalty.var_lower + f;
    const double* upper = pb.penalty.var_upper + f;
    for (int p = 0; p < len; ++p) b[p] = clip_to_box((s[p] * d) / nrm, lower[p], upper[p]);
  } else if (d > 0.0) {
    const double lower = pb.penalty.lower[g];
    const double upper = pb.penalty.upper[g];
    for (int p = 0; p < len; ++p) b[p] = clip_to_box((s[p] * d) / nrm, lower, upper);
  } else {
    for (int p = 0; p < len; ++p) b[p] = 0.0;
  }

  // Variable 1, when free, keeps the plain gradient step.
  if (pb.penalty.first_var_free && f == 0) b[0] = s[0];
}

}  // namespace korvane
