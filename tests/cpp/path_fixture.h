// What the tests of the standard path share: a design seen through a column
// order, a centring and a scaling, with the matrix such a view stands for; a
// path fit whose outputs live in vectors; and the check of every stored fit
// against the reference solver's objective.
#ifndef KORVANE_TEST_PATH_FIXTURE_H
#define KORVANE_TEST_PATH_FIXTURE_H

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <vector>

#include "standard_path.h"
#include "test_support.h"

namespace korvane_test {

// Stored columns x, and the view's column j = (x[, map[j]] - center[j]) * scale[j].
struct ViewedColumns {
  int n = 0;
  int p = 0;
  Matrix x;
  std::vector<int> map;
  std::vector<double> center, scale;

  // The design the view stands for, formed column by column; the rows
  // [skip_first, skip_first + skip_len) of the stored columns left out.
  Matrix formed(bool centre, int skip_first = 0, int skip_len = 0) const {
    Matrix t(n - skip_len, p);
    for (int j = 0; j < p; ++j) {
      int o = 0;
      for (int i = 0; i < n; ++i) {
        if (i >= skip_first && i < skip_first + skip_len) continue;
        t(o++, j) = (x(i, map[j]) - (centre ? center[j] : 0.0)) * scale[j];
      }
    }
    return t;
  }

  // Points a design's view at the order, centring (when asked) and scaling.
  template <class Design>
  void view(Design& d, bool centre) const {
    d.map = map.data();
    d.center = centre ? center.data() : nullptr;
    d.scale = scale.data();
  }
};

// A path fit's outputs, in vectors sized for p variables, nl indices and ng
// groups.
struct PathRun {
  std::vector<double> coef, a0, dev, lam;
  std::vector<int> active, n_active;
  int n_fitted = 0, passes = 0, code = 0;

  PathRun() = default;
  PathRun(int p, int nl, int ng)
      : coef(static_cast<std::size_t>(p) * nl, 0.0),
        a0(nl, 0.0),
        dev(nl, 0.0),
        lam(nl, 0.0),
        active(ng, 0),
        n_active(nl, 0) {}

  korvane::PathOutput output(bool deviance) {
    return korvane::PathOutput{
        &n_fitted,  a0.data(), coef.data(), active.data(), n_active.data(),
        lam.data(), &passes,   &code,       nullptr,       deviance ? dev.data() : nullptr};
  }
  const double* fit(int l, int p) const { return coef.data() + static_cast<std::size_t>(l) * p; }
};

// Fits the standard path of Design and Loss over ctl's lambdas.
template <class Design, class Loss>
PathRun fit_standard(const korvane::Problem& pb, const Design& x, const double* y,
                     const korvane::PathControl& ctl, bool deviance, double* sweeps_path = nullptr,
                     korvane::SparseColumns* sparse = nullptr) {
  PathRun r(pb.layout.n_vars, ctl.n_lambda, pb.layout.n_groups);
  korvane::PathOutput out = r.output(deviance);
  out.sweeps_path = sweeps_path;
  out.sparse_coef = sparse;
  korvane::fit_path<korvane::StandardPath<Design, Loss>>(pb, x, y, ctl, out);
  return r;
}

// Every stored fit of `run`, at group level lambda[l] and element level
// el_factor * lambda[l], reaches the reference solver's objective to within
// rel_tol times max(floor, |objective|).
inline void expect_reference_objective(const PenalizedProblem& ref, const PathRun& run,
                                       const std::vector<double>& lambda, double el_factor,
                                       bool logistic, double rel_tol, double floor) {
  const int p = ref.x->p;
  ReferenceFit start;
  start.b.assign(p, 0.0);
  for (int l = 0; l < run.n_fitted; ++l) {
    const LevelTriple lv{lambda[l], 0.0, el_factor * lambda[l]};
    const double* b = run.fit(l, p);
    const ReferenceFit r =
        logistic ? solve_logistic_reference(ref, lv, start) : solve_reference(ref, lv, start);
    start = r;
    const double f_fit =
        logistic ? logistic_objective(ref, lv, run.a0[l], b) : objective(ref, lv, run.a0[l], b);
    const double f_ref = logistic ? logistic_objective(ref, lv, r.b0, r.b.data())
                                  : objective(ref, lv, r.b0, r.b.data());
    EXPECT_LE(f_fit - f_ref, rel_tol * std::max(floor, std::fabs(f_ref))) << "index " << l;
  }
}

}  // namespace korvane_test

#endif
