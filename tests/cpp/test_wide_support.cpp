// Wide compressed designs whose standardized columns hold one or two stored
// values: near the end of a lasso path about n coefficients are nonzero and
// columns with one value in the same row are copies of one another, so the
// support's Gram matrix is close to singular. The least-squares loss takes
// Newton steps on the support (conjugate gradients through the design) and
// passes over the nonzero groups alone; its fits must meet the optimality
// conditions, agree between the dense and compressed forms, and take fewer
// passes than the plain coordinate passes.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

#include "standard_path.h"
#include "test_support.h"

namespace korvane_test {
namespace {

using korvane::DenseDesign;
using korvane::Layout;
using korvane::Limits;
using korvane::PathControl;
using korvane::PathOutput;
using korvane::Penalty;
using korvane::Problem;
using korvane::SparseDesign;
using korvane::StandardPath;

struct WideDesign {
  int n = 0, p = 0;
  Matrix x;
  CscCopy csc;
  std::vector<double> center, scale, curv;

  WideDesign(int n_obs, int n_vars, std::uint64_t seed) : n(n_obs), p(n_vars) {
    Rng rng(seed);
    x = Matrix(n, p);
    for (int j = 0; j < p; ++j) {
      const int stored = rng.uniform(0.0, 1.0) < 0.6 ? 1 : 2;
      for (int k = 0; k < stored; ++k) {
        const int i = std::min(n - 1, static_cast<int>(rng.uniform(0.0, n)));
        x(i, j) = rng.normal();
      }
    }
    csc = CscCopy::from_dense(x);
    center.assign(p, 0.0);
    scale.assign(p, 0.0);
    curv.assign(p, 0.0);
    for (int j = 0; j < p; ++j) {
      double m = 0.0;
      for (int i = 0; i < n; ++i) m += x(i, j);
      m /= n;
      double ss = 0.0;
      for (int i = 0; i < n; ++i) ss += (x(i, j) - m) * (x(i, j) - m);
      center[j] = m;
      scale[j] = ss > 0.0 ? 1.0 / std::sqrt(ss / n) : 0.0;
      curv[j] = ss > 0.0 ? 1.0 : 0.0;
    }
  }
  DenseDesign dense() const {
    DenseDesign d{x.v.data(), n, p};
    d.center = center.data();
    d.scale = scale.data();
    return d;
  }
  SparseDesign sparse() const {
    SparseDesign s{csc.view()};
    s.center = center.data();
    s.scale = scale.data();
    s.fast = true;
    return s;
  }
  double z(int i, int j) const { return (x(i, j) - center[j]) * scale[j]; }
};

struct PathRun {
  std::vector<double> coef, a0;
  int n_fitted = 0, code = 0, passes = 0;
};

template <class Design_, class Loss>
PathRun run_lasso(const WideDesign& d, const Design_& x, const std::vector<double>& y,
                  const std::vector<double>& lambda, double tol) {
  const int p = d.p;
  std::vector<GroupShape> shapes(p, GroupShape{1, {}});
  const LayoutArrays arrays = LayoutArrays::from_shapes(shapes);
  const Layout layout = arrays.layout();
  const std::vector<double> gw(p, 1.0), vw(p, 1.0), lower(p, -kInf), upper(p, kInf);
  Penalty pen{gw.data(), vw.data(), d.curv.data(), lower.data(), upper.data()};
  pen.head_exempt = false;
  pen.first_var_free = false;
  const Problem pb{layout, pen};
  const int nl = static_cast<int>(lambda.size());
  double ratio = 1.0;
  const double sub = 0.0, el = 0.0;
  PathControl ctl{p, nl, &ratio, lambda.data(), &sub, &el, Limits{tol, 5000000, p, 1}};
  ctl.lambda_before = lambda[0];
  PathRun r;
  r.coef.assign(static_cast<std::size_t>(p) * nl, 0.0);
  r.a0.assign(nl, 0.0);
  std::vector<int> active(p), n_active(nl);
  std::vector<double> lam(nl), dev(nl);
  const PathOutput out{&r.n_fitted, r.a0.data(), r.coef.data(), active.data(), n_active.data(),
                       lam.data(),  &r.passes,   &r.code,       nullptr,       dev.data()};
  korvane::fit_path<StandardPath<Design_, Loss>>(pb, x, y.data(), ctl, out);
  return r;
}

// Largest violation of the lasso's conditions at fit l, relative to lambda:
// |g_j| <= lambda at zero, g_j = lambda sign(b_j) elsewhere (g = Z' r / n),
// and the residual's mean (the intercept's condition).
double violation(const WideDesign& d, const std::vector<double>& y, const PathRun& r, int l,
                 double lambda) {
  std::vector<double> res(d.n);
  const double* b = r.coef.data() + static_cast<std::ptrdiff_t>(l) * d.p;
  double mean = 0.0;
  for (int i = 0; i < d.n; ++i) {
    double f = r.a0[l];
    for (int j = 0; j < d.p; ++j) f += b[j] != 0.0 ? d.z(i, j) * b[j] : 0.0;
    res[i] = y[i] - f;
    mean += res[i] / d.n;
  }
  double worst = std::fabs(mean) / lambda;
  for (int j = 0; j < d.p; ++j) {
    if (d.scale[j] == 0.0) continue;
    double g = 0.0;
    for (int i = 0; i < d.n; ++i) g += d.z(i, j) * res[i];
    g /= d.n;
    const double v = b[j] == 0.0 ? std::max(0.0, std::fabs(g) - lambda)
                                 : std::fabs(g - lambda * (b[j] > 0.0 ? 1.0 : -1.0));
    worst = std::max(worst, v / lambda);
  }
  return worst;
}

// Largest difference of the fitted values of two runs at fit l. Copies of a
// column share their coefficient in any way: the fitted values are what is
// unique.
double fitted_gap(const WideDesign& d, const PathRun& a, const PathRun& b, int l) {
  double worst = 0.0;
  for (int i = 0; i < d.n; ++i) {
    double fa = a.a0[l], fb = b.a0[l];
    for (int j = 0; j < d.p; ++j) {
      const std::size_t k = static_cast<std::size_t>(l) * d.p + j;
      fa += d.z(i, j) * a.coef[k];
      fb += d.z(i, j) * b.coef[k];
    }
    worst = std::max(worst, std::fabs(fa - fb));
  }
  return worst;
}

TEST(WideSupport, SaturatedStandardizedLassoIsOptimalAndAgreesAcrossForms) {
  const WideDesign d(100, 1500, 17);
  Rng rng(5);
  const std::vector<double> y = rng.normal_vector(d.n);
  const SparseDesign sx = d.sparse();
  const DenseDesign dx = d.dense();
  double top = 0.0;
  {
    double ybar = 0.0;
    for (double e : y) ybar += e / d.n;
    std::vector<double> src(d.n), g(d.p);
    for (int i = 0; i < d.n; ++i) src[i] = y[i] - ybar;
    dx.tdot(0, d.p, src.data(), g.data());
    for (double e : g) top = std::max(top, std::fabs(e) / d.n);
  }
  std::vector<double> lambda;
  for (int l = 0; l < 40; ++l) lambda.push_back(top * std::pow(0.01, l / 39.0));

  const PathRun s = run_lasso<SparseDesign, korvane::LeastSquaresBlocks>(d, sx, y, lambda, 1e-18);
  const PathRun dn = run_lasso<DenseDesign, korvane::LeastSquaresBlocks>(d, dx, y, lambda, 1e-18);
  const PathRun plain = run_lasso<SparseDesign, korvane::LeastSquares>(d, sx, y, lambda, 1e-18);
  ASSERT_EQ(s.code, 0);
  ASSERT_EQ(dn.code, 0);
  ASSERT_EQ(plain.code, 0);
  ASSERT_EQ(s.n_fitted, 40);
  ASSERT_EQ(dn.n_fitted, 40);
  int nonzero_last = 0;
  for (int j = 0; j < d.p; ++j) nonzero_last += s.coef[39 * static_cast<std::size_t>(d.p) + j] != 0.0;
  EXPECT_GT(nonzero_last, d.n / 2);  // the path reaches saturation
  for (int l = 0; l < 40; ++l) {
    EXPECT_LE(violation(d, y, s, l, lambda[l]), 1e-6) << "compressed, fit " << l;
    EXPECT_LE(violation(d, y, dn, l, lambda[l]), 1e-6) << "dense, fit " << l;
    EXPECT_LE(fitted_gap(d, s, dn, l), 1e-6) << "fitted values, fit " << l;
  }
  EXPECT_LT(s.passes, plain.passes) << "with steps " << s.passes << ", plain " << plain.passes;
}

// Designs whose columns mostly hold two stored values, near saturation: the
// truncated support solves there leave steps whose first crossing comes
// early, and the steps taken instead are shorter ones with their crossing
// coefficients stopped at zero. Each fit must still meet the conditions,
// the dense and compressed forms agree, and the passes stay fewer than the
// plain coordinate passes.
struct WideCase {
  int n, p;
  std::uint64_t seed;
};

class WideSupportCases : public ::testing::TestWithParam<WideCase> {};

TEST_P(WideSupportCases, SaturatedPathIsOptimalAcrossForms) {
  const WideCase c = GetParam();
  const WideDesign d(c.n, c.p, c.seed);
  Rng rng(c.seed + 1);
  const std::vector<double> y = rng.normal_vector(d.n);
  const SparseDesign sx = d.sparse();
  const DenseDesign dx = d.dense();
  double top = 0.0;
  {
    double ybar = 0.0;
    for (double e : y) ybar += e / d.n;
    std::vector<double> src(d.n), g(d.p);
    for (int i = 0; i < d.n; ++i) src[i] = y[i] - ybar;
    dx.tdot(0, d.p, src.data(), g.data());
    for (double e : g) top = std::max(top, std::fabs(e) / d.n);
  }
  std::vector<double> lambda;
  const int nl = 30;
  for (int l = 0; l < nl; ++l) lambda.push_back(top * std::pow(0.005, l / (nl - 1.0)));

  const PathRun s = run_lasso<SparseDesign, korvane::LeastSquaresBlocks>(d, sx, y, lambda, 1e-18);
  const PathRun dn = run_lasso<DenseDesign, korvane::LeastSquaresBlocks>(d, dx, y, lambda, 1e-18);
  const PathRun plain = run_lasso<SparseDesign, korvane::LeastSquares>(d, sx, y, lambda, 1e-18);
  ASSERT_EQ(s.code, 0);
  ASSERT_EQ(dn.code, 0);
  ASSERT_EQ(plain.code, 0);
  ASSERT_EQ(s.n_fitted, nl);
  ASSERT_EQ(dn.n_fitted, nl);
  for (int l = 0; l < nl; ++l) {
    EXPECT_LE(violation(d, y, s, l, lambda[l]), 1e-6) << "compressed, fit " << l;
    EXPECT_LE(violation(d, y, dn, l, lambda[l]), 1e-6) << "dense, fit " << l;
    EXPECT_LE(fitted_gap(d, s, dn, l), 1e-6) << "fitted values, fit " << l;
  }
  EXPECT_LT(s.passes, plain.passes) << "with steps " << s.passes << ", plain " << plain.passes;
}

INSTANTIATE_TEST_SUITE_P(Shapes, WideSupportCases,
                         ::testing::Values(WideCase{120, 1200, 23}, WideCase{150, 900, 31},
                                           WideCase{80, 2000, 47}),
                         [](const ::testing::TestParamInfo<WideCase>& info) {
                           return "n" + std::to_string(info.param.n) + "p" +
                                  std::to_string(info.param.p);
                         });

}  // namespace
}  // namespace korvane_test

namespace korvane_test {
namespace {

// The least-squares loss without its predicted starts.
struct LeastSquaresUnpredicted : korvane::LeastSquaresBlocks {
  static constexpr bool predicts_path = false;
};

// Where the support and its signs hold over three values, the lasso's
// solution is affine in lambda, and the start extrapolated from the first two
// solutions is the third one: its solve is confirmed by a single pass. Over a
// whole saturated path the starts must leave every fit optimal and the two
// forms in agreement, with fewer passes than without them.
TEST(WideSupport, PredictedStartsFollowTheAffinePieces) {
  const WideDesign d(60, 400, 71);
  Rng rng(72);
  const std::vector<double> y = rng.normal_vector(d.n);
  const SparseDesign sx = d.sparse();
  const DenseDesign dx = d.dense();
  double top = 0.0;
  {
    double ybar = 0.0;
    for (double e : y) ybar += e / d.n;
    std::vector<double> src(d.n), g(d.p);
    for (int i = 0; i < d.n; ++i) src[i] = y[i] - ybar;
    dx.tdot(0, d.p, src.data(), g.data());
    for (double e : g) top = std::max(top, std::fabs(e) / d.n);
  }
  // A fine path, to find three values in a row with one support and signs.
  std::vector<double> fine;
  for (int l = 0; l < 400; ++l) fine.push_back(top * std::pow(0.05, l / 399.0));
  const PathRun f = run_lasso<SparseDesign, LeastSquaresUnpredicted>(d, sx, y, fine, 1e-20);
  ASSERT_EQ(f.code, 0);
  const auto pattern = [&](int l) {
    std::vector<int> s(d.p);
    for (int j = 0; j < d.p; ++j) {
      const double b = f.coef[static_cast<std::size_t>(l) * d.p + j];
      s[j] = (b > 0.0) - (b < 0.0);
    }
    return s;
  };
  int found = 0;
  for (int l = 20; l + 2 < f.n_fitted && found < 3; ++l) {
    const std::vector<int> s = pattern(l);
    int size = 0;
    for (int v : s) size += v != 0;
    if (size < 5 || pattern(l + 1) != s || pattern(l + 2) != s) continue;
    ++found;
    // Two values first, then the third from the predicted start (the
    // earlier values of the fine path give the same warm starts).
    std::vector<double> two(fine.begin(), fine.begin() + l + 2);
    std::vector<double> three(fine.begin(), fine.begin() + l + 3);
    for (const bool sparse : {true, false}) {
      const PathRun a = sparse ? run_lasso<SparseDesign, korvane::LeastSquaresBlocks>(d, sx, y, two, 1e-20)
                               : run_lasso<DenseDesign, korvane::LeastSquaresBlocks>(d, dx, y, two, 1e-20);
      const PathRun b = sparse ? run_lasso<SparseDesign, korvane::LeastSquaresBlocks>(d, sx, y, three, 1e-20)
                               : run_lasso<DenseDesign, korvane::LeastSquaresBlocks>(d, dx, y, three, 1e-20);
      const PathRun c = sparse ? run_lasso<SparseDesign, LeastSquaresUnpredicted>(d, sx, y, three, 1e-20)
                               : run_lasso<DenseDesign, LeastSquaresUnpredicted>(d, dx, y, three, 1e-20);
      ASSERT_EQ(b.code, 0);
      EXPECT_EQ(b.passes - a.passes, 1) << (sparse ? "compressed" : "dense") << ", value " << l + 2;
      EXPECT_LE(violation(d, y, b, l + 2, fine[l + 2]), 1e-9) << "value " << l + 2;
      EXPECT_LE(fitted_gap(d, b, c, l + 2), 1e-9) << "value " << l + 2;
    }
  }
  EXPECT_GE(found, 1);

  std::vector<double> lambda;
  for (int l = 0; l < 40; ++l) lambda.push_back(top * std::pow(0.005, l / 39.0));
  const PathRun s = run_lasso<SparseDesign, korvane::LeastSquaresBlocks>(d, sx, y, lambda, 1e-18);
  const PathRun dn = run_lasso<DenseDesign, korvane::LeastSquaresBlocks>(d, dx, y, lambda, 1e-18);
  const PathRun u = run_lasso<SparseDesign, LeastSquaresUnpredicted>(d, sx, y, lambda, 1e-18);
  ASSERT_EQ(s.code, 0);
  ASSERT_EQ(dn.code, 0);
  ASSERT_EQ(s.n_fitted, 40);
  for (int l = 0; l < 40; ++l) {
    EXPECT_LE(violation(d, y, s, l, lambda[l]), 1e-6) << "compressed, fit " << l;
    EXPECT_LE(violation(d, y, dn, l, lambda[l]), 1e-6) << "dense, fit " << l;
    EXPECT_LE(fitted_gap(d, s, dn, l), 1e-6) << "fitted values, fit " << l;
  }
  EXPECT_LT(s.passes, u.passes) << "predicted " << s.passes << ", not " << u.passes;
}

}  // namespace
}  // namespace korvane_test
