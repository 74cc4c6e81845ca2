// A working set as wide as the data: two groups of n/2 columns with p = n.
// Block steps on one group at a time crawl (each group's columns nearly
// explain the other's); the working set's Gram matrix with its Newton
// finish, which stops coefficients at zero and goes on on the smaller
// support, reaches the minimum of the objective (checked against the
// reference solver of the tests) in few passes. And the factorisation that
// the finish uses on large systems agrees with the plain one.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <vector>

#include "block_solve.h"
#include "path_fixture.h"

namespace korvane_test {
namespace {

using korvane::DenseDesign;
using korvane::PathControl;
using korvane::Penalty;
using korvane::Problem;

TEST(CholeskyLarge, AgreesWithThePlainFactorisation) {
  Rng rng(7);
  // (Sizes on both sides of the kernel's vector width, of a cache line and
  // of the factorisation's column blocks and two-row tiles.)
  for (int m : {1, 2, 3, 5, 7, 8, 9, 16, 17, 23, 24, 25, 31, 32, 33, 40, 64, 65, 71, 130, 331}) {
    // A = B B' / m + I / 10, and a right-hand side.
    std::vector<double> bm(static_cast<std::size_t>(m) * m), a(bm.size()), rhs(m);
    for (double& v : bm) v = rng.normal();
    for (int i = 0; i < m; ++i) {
      for (int j = 0; j < m; ++j) {
        double s = i == j ? 0.1 : 0.0;
        for (int k = 0; k < m; ++k) s += bm[i * m + k] * bm[j * m + k] / m;
        a[i * m + j] = s;
      }
      rhs[i] = rng.normal();
    }
    std::vector<double> a1 = a, a2 = a, x1 = rhs, x2 = rhs;
    ASSERT_TRUE(korvane::cholesky_solve(a1.data(), x1.data(), m));
    // The upper triangle is neither read nor written.
    for (int i = 0; i < m; ++i) {
      for (int j = i + 1; j < m; ++j) a2[i * m + j] = std::nan("");
    }
    ASSERT_TRUE(korvane::cholesky_solve_large(a2.data(), x2.data(), m));
    for (int i = 0; i < m; ++i) {
      EXPECT_NEAR(x2[i], x1[i], 1e-10 * (1.0 + std::fabs(x1[i]))) << "m " << m << " i " << i;
      // and it solves the system
      double s = 0.0;
      for (int k = 0; k < m; ++k) s += a[i * m + k] * x2[k];
      EXPECT_NEAR(s, rhs[i], 1e-10) << "m " << m << " row " << i;
      // The factor left in the lower triangle (later solves reuse it) is
      // the plain one.
      for (int j = 0; j <= i; ++j) {
        EXPECT_NEAR(a2[i * m + j], a1[i * m + j], 1e-10 * (1.0 + std::fabs(a1[i * m + j])))
            << "m " << m << " factor (" << i << ", " << j << ")";
      }
      for (int j = i + 1; j < m; ++j) EXPECT_TRUE(std::isnan(a2[i * m + j]));
    }
  }
  // Not positive definite: refused.
  std::vector<double> a{1.0, 2.0, 2.0, 1.0}, b{1.0, 1.0};
  EXPECT_FALSE(korvane::cholesky_solve_large(a.data(), b.data(), 2));
  // Nor is it when the failing pivot lies far down: the identity
  // with one row and column made dependent on an earlier one.
  const int m = 70;
  std::vector<double> dep(static_cast<std::size_t>(m) * m, 0.0), rhs(m, 1.0);
  for (int i = 0; i < m; ++i) dep[i * m + i] = 1.0;
  dep[50 * m + 3] = dep[3 * m + 50] = 1.0;  // column 50 = column 3 on rows 3 and 50
  EXPECT_FALSE(korvane::cholesky_solve_large(dep.data(), rhs.data(), m));
}

TEST(WideWorkingSet, TwoGroupsSpanningTheDataReachTheMinimumInFewPasses) {
  const int n = 40, p = 40;
  Rng rng(3);
  Matrix x(n, p);
  for (int j = 0; j < p; ++j) {
    for (int i = 0; i < n; ++i) x(i, j) = rng.normal();
  }
  std::vector<double> y(n);
  for (int i = 0; i < n; ++i) {
    y[i] = x(i, 0) + x(i, 1) + x(i, 2) + x(i, 3) + x(i, 4) + rng.normal();
  }
  const std::vector<GroupShape> shapes(2, GroupShape{p / 2, {}});
  const LayoutArrays arrays = LayoutArrays::from_shapes(shapes);
  const korvane::Layout layout = arrays.layout();
  std::vector<double> gw(2, std::sqrt(p / 2.0)), vw(p, 1.0), lower(2, -kInf), upper(2, kInf);
  std::vector<double> curv(2);
  for (int g = 0; g < 2; ++g) {
    curv[g] = largest_eigenvalue(x, arrays.group_first[g] - 1, arrays.group_size[g], n);
  }
  Penalty pen{gw.data(), vw.data(), curv.data(), lower.data(), upper.data()};
  // The reference leaves each group's first column out of the absolute
  // values, as the routines' layout does.
  pen.head_exempt = true;
  pen.first_var_free = false;
  const Problem pb{layout, pen};
  const DenseDesign design{x.v.data(), n, p};

  // The group level at lambda, the absolute values at 19 lambda: the mix
  // of alpha = 0.95, down to a near interpolating fit.
  const double el_factor = 19.0;
  const double top = lambda_max_of(x, y) / el_factor;
  std::vector<double> lambda;
  for (int l = 0; l < 5; ++l) lambda.push_back(top * std::pow(1e-4, l / 4.0));
  const int nl = static_cast<int>(lambda.size());
  double ratio = 1.0;
  const double sub = 0.0;
  PathControl ctl{
      2, nl, &ratio, lambda.data(), &sub, &el_factor, korvane::Limits{1e-12, 1000000, 2, 1}};
  ctl.lambda_before = lambda[0] * 1.5;
  const PathRun run =
      fit_standard<DenseDesign, korvane::LeastSquaresBlocks>(pb, design, y.data(), ctl, false);
  ASSERT_EQ(run.code, 0);
  ASSERT_EQ(run.n_fitted, nl);
  // Block steps alone take thousands of passes on this design.
  EXPECT_LT(run.passes, 800);

  PenalizedProblem ref;
  ref.x = &x;
  ref.y = &y;
  ref.lay = arrays;
  ref.group_weight = gw;
  ref.var_weight = vw;
  // (Relative to the objective's scale, at least 1: the last fits nearly
  // interpolate, and their objectives are near zero.)
  expect_reference_objective(ref, run, lambda, el_factor, false, 1e-10, 1.0);
  int support = 0;
  for (int j = 0; j < p; ++j) support += run.fit(nl - 1, p)[j] != 0.0 ? 1 : 0;
  // The last fit keeps most columns of both groups.
  EXPECT_GT(support, 30);
}

}  // namespace
}  // namespace korvane_test
