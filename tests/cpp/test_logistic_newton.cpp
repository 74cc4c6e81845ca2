// The front end's logistic loss by proximal Newton steps, and the refresh
// that passes over groups a drift bound proves inactive. Newton fits are
// judged by the objective an independent solver reaches, and against the
// majorised logistic loss on the same path; the refresh bound must leave the
// fits exactly as the full refresh makes them.
#include <gtest/gtest.h>

#include <cmath>
#include <tuple>
#include <vector>

#include "logistic_newton.h"
#include "standard_path.h"
#include "test_support.h"

namespace korvane_test {
namespace {

using korvane::DenseDesign;
using korvane::Layout;
using korvane::Limits;
using korvane::LogisticNewton;
using korvane::PathControl;
using korvane::PathOutput;
using korvane::Penalty;
using korvane::Problem;
using korvane::SparseDesign;
using korvane::StandardPath;

// The standard path with the full refresh: every group outside the strong
// set gets its gradient formed at every check.
template <class DesignT, class LossT>
struct FullRefreshPath : StandardPath<DesignT, LossT> {
  static constexpr bool bound_skips_refresh = false;
};

// Labels of a problem: `noise` is the probability that a label drawn from the
// model is flipped; `sharpness` multiplies the linear predictor (large values
// leave few observations near the boundary: separable-ish data).
struct Problem2 {
  int n, p;
  Matrix x;
  std::vector<double> y;
  std::vector<GroupShape> shapes;
  LayoutArrays arrays;
  Layout layout;
  std::vector<double> gw, vw, curv, lower, upper, lambda;

  Problem2(int n_, int p_, int group_size, double noise, double sharpness, std::uint64_t seed)
      : n(n_), p(p_) {
    Rng rng(seed);
    x = rng.normal_matrix(n, p);
    std::vector<double> beta(p, 0.0);
    for (int j = 0; j < p; j += 5) beta[j] = sharpness * (j % 2 == 0 ? 1.0 : -0.7);
    y = logistic_labels(rng, x, 0.3, beta);
    for (double& v : y) {
      if (rng.uniform(0.0, 1.0) < noise) v = -v;
    }
    for (int j = 0; j < p; j += group_size) shapes.push_back({group_size, {}});
    arrays = LayoutArrays::from_shapes(shapes);
    layout = arrays.layout();
    const int ng = arrays.n_groups;
    gw.assign(ng, std::sqrt(static_cast<double>(group_size)));
    vw.assign(p, 1.0);
    lower.assign(ng, -kInf);
    upper.assign(ng, kInf);
    for (int g = 0; g < ng; ++g) {
      curv.push_back(
          largest_eigenvalue(x, arrays.group_first[g] - 1, arrays.group_size[g], n) / 4.0);
    }
    // From the largest gradient at zero margins down to 2 % of it.
    std::vector<double> half(n);
    for (int i = 0; i < n; ++i) half[i] = 0.5 * y[i];
    const double top = lambda_max_of(x, half);
    for (int l = 0; l < 12; ++l) lambda.push_back(top * std::pow(0.02, l / 11.0));
  }
};

struct PathFit {
  std::vector<double> coef, a0;
  int n_fitted = 0;
  int code = 0;
  int passes = 0;
};

template <class Traits>
PathFit run_path(const Problem2& pr, const typename Traits::Design& x) {
  Penalty pen{pr.gw.data(), pr.vw.data(), pr.curv.data(), pr.lower.data(), pr.upper.data()};
  pen.head_exempt = false;
  pen.first_var_free = false;
  const Problem pb{pr.layout, pen};
  const int nl = static_cast<int>(pr.lambda.size());
  const int ng = pr.arrays.n_groups;
  double ratio = 1.0;
  const double sub = 0.0, el = 0.0;
  PathControl ctl{ng, nl, &ratio, pr.lambda.data(), &sub, &el, Limits{1e-12, 10000000, ng, 1}};
  ctl.lambda_before = pr.lambda[0];
  PathFit r;
  r.coef.assign(static_cast<std::size_t>(pr.p) * nl, 0.0);
  r.a0.assign(nl, 0.0);
  std::vector<int> active(ng), n_active(nl);
  std::vector<double> lam(nl), dev(nl);
  const PathOutput out{&r.n_fitted, r.a0.data(), r.coef.data(), active.data(), n_active.data(),
                       lam.data(),  &r.passes,   &r.code,       nullptr,       dev.data()};
  korvane::fit_path<Traits>(pb, x, pr.y.data(), ctl, out);
  return r;
}

// noise, sharpness, group size, compressed design
using Case = std::tuple<double, double, int, bool>;
class NewtonOptimum : public testing::TestWithParam<Case> {};

// Every stored fit reaches the reference optimum of its penalty value (both
// ways within 1e-9 relative), and an objective no worse than the majorised
// loss reaches on the same path.
TEST_P(NewtonOptimum, ReachesTheReferenceObjective) {
  const auto [noise, sharpness, group_size, sparse] = GetParam();
  const Problem2 pr(120, 30, group_size, noise, sharpness, 41);
  PathFit newton, majorised;
  const CscCopy csc = CscCopy::from_dense(pr.x);
  if (sparse) {
    const SparseDesign x{csc.view()};
    newton = run_path<StandardPath<SparseDesign, LogisticNewton>>(pr, x);
    majorised = run_path<StandardPath<SparseDesign, korvane::Logistic>>(pr, x);
  } else {
    const DenseDesign x{pr.x.v.data(), pr.n, pr.p};
    newton = run_path<StandardPath<DenseDesign, LogisticNewton>>(pr, x);
    majorised = run_path<StandardPath<DenseDesign, korvane::Logistic>>(pr, x);
  }
  ASSERT_EQ(newton.code, 0);
  ASSERT_EQ(majorised.code, 0);
  ASSERT_EQ(newton.n_fitted, static_cast<int>(pr.lambda.size()));

  PenalizedProblem pp;
  pp.x = &pr.x;
  pp.y = &pr.y;
  pp.intercept = true;
  pp.lay = pr.arrays;
  pp.group_weight = pr.gw;
  pp.var_weight = pr.vw;
  ReferenceFit warm;
  for (int l = 1; l <= newton.n_fitted; ++l) {
    const double cl = pr.lambda[l - 1];
    const LevelTriple lv{cl, 0.0, 0.0};  // group norms only: no head exemption to differ on
    const std::size_t col = static_cast<std::size_t>(l - 1) * pr.p;
    const double f_newton = logistic_objective(pp, lv, newton.a0[l - 1], newton.coef.data() + col);
    const double f_major =
        logistic_objective(pp, lv, majorised.a0[l - 1], majorised.coef.data() + col);
    warm = solve_logistic_reference(pp, lv, warm);
    const double f_ref = logistic_objective(pp, lv, warm.b0, warm.b.data());
    EXPECT_LE(std::fabs(f_newton - f_ref), 1e-9 * std::fabs(f_ref))
        << "index " << l << ": newton " << f_newton << " reference " << f_ref;
    // No worse than the majorised loss (which, on separable-ish data, stops
    // further from the optimum at the same tolerance).
    EXPECT_LE(f_newton - f_major, 1e-9 * std::fabs(f_major))
        << "index " << l << ": newton " << f_newton << " majorised " << f_major;
  }
}

INSTANTIATE_TEST_SUITE_P(NoisyAndSeparable, NewtonOptimum,
                         testing::Combine(testing::Values(0.3, 0.0),     // label noise
                                          testing::Values(1.0, 25.0),    // sharpness
                                          testing::Values(1, 3),         // group size
                                          testing::Bool()));             // compressed

// Passing over provably inactive groups changes nothing: the fits are those
// of the full refresh, bit for bit, for both losses and both storages.
TEST(RefreshBound, LeavesTheFitsExactlyAsTheFullRefresh) {
  const Problem2 pr(150, 60, 2, 0.2, 1.0, 7);
  const CscCopy csc = CscCopy::from_dense(pr.x);
  const DenseDesign dense{pr.x.v.data(), pr.n, pr.p};
  const SparseDesign sparse{csc.view()};
  std::vector<double> gauss(pr.n);
  for (int i = 0; i < pr.n; ++i) gauss[i] = pr.y[i] + 0.5 * pr.x(i, 3);
  Problem2 ls(150, 60, 2, 0.2, 1.0, 7);  // the same design
  ls.y = gauss;
  for (std::size_t g = 0; g < ls.curv.size(); ++g) ls.curv[g] *= 4.0;  // least-squares curvatures

  auto same = [](const PathFit& a, const PathFit& b) {
    ASSERT_EQ(a.code, 0);
    ASSERT_EQ(b.code, 0);
    ASSERT_EQ(a.n_fitted, b.n_fitted);
    EXPECT_EQ(a.coef, b.coef);
    EXPECT_EQ(a.a0, b.a0);
  };
  same(run_path<StandardPath<DenseDesign, LogisticNewton>>(pr, dense),
       run_path<FullRefreshPath<DenseDesign, LogisticNewton>>(pr, dense));
  same(run_path<StandardPath<SparseDesign, LogisticNewton>>(pr, sparse),
       run_path<FullRefreshPath<SparseDesign, LogisticNewton>>(pr, sparse));
  same(run_path<StandardPath<DenseDesign, korvane::LeastSquares>>(ls, dense),
       run_path<FullRefreshPath<DenseDesign, korvane::LeastSquares>>(ls, dense));
  same(run_path<StandardPath<SparseDesign, korvane::LeastSquares>>(ls, sparse),
       run_path<FullRefreshPath<SparseDesign, korvane::LeastSquares>>(ls, sparse));
}

}  // namespace
}  // namespace korvane_test
