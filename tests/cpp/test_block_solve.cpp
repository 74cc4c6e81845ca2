// The exact block solve of one group against its Gram matrix, and the
// curvature bounds in linear memory: the solve must reach the minimum of the
// block's objective (checked against plain proximal-gradient steps written
// here, run to exhaustion) however ill-conditioned the group; Lanczos must
// bound the largest eigenvalue from above, closely.
#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "block_solve.h"
#include "test_support.h"

namespace korvane_test {
namespace {

using korvane::Layout;
using korvane::Levels;
using korvane::Penalty;
using korvane::Problem;

// H = Z'Z / n for a random n x len design whose column `wide` is multiplied
// by `factor` (an ill-conditioned Gram matrix when factor is large).
std::vector<double> gram_of(int n, int len, int wide, double factor, std::uint64_t seed) {
  Rng rng(seed);
  Matrix z = rng.normal_matrix(n, len);
  for (int i = 0; i < n; ++i) z(i, wide) *= factor;
  // Correlate the last two columns strongly.
  for (int i = 0; i < n; ++i) z(i, len - 1) = z(i, len - 2) + 0.3 * z(i, len - 1);
  std::vector<double> h(static_cast<std::size_t>(len) * len);
  for (int a = 0; a < len; ++a) {
    for (int b = 0; b < len; ++b) {
      double s = 0.0;
      for (int i = 0; i < n; ++i) s += z(i, a) * z(i, b);
      h[static_cast<std::size_t>(a) * len + b] = s / n;
    }
  }
  return h;
}

double gershgorin(const std::vector<double>& h, int len) {
  double top = 0.0;
  for (int a = 0; a < len; ++a) {
    double row = 0.0;
    for (int b = 0; b < len; ++b) row += std::fabs(h[static_cast<std::size_t>(a) * len + b]);
    top = row > top ? row : top;
  }
  return top;
}

// 1/2 b'Hb - c'b + the penalty as the test's own definitions write it.
double block_objective_ref(const PenalizedProblem& pp, const LevelTriple& lv,
                           const std::vector<double>& h, const std::vector<double>& c,
                           const std::vector<double>& b) {
  const int len = static_cast<int>(b.size());
  double q = 0.0;
  for (int a = 0; a < len; ++a) {
    double hb = 0.0;
    for (int k = 0; k < len; ++k) hb += h[static_cast<std::size_t>(a) * len + k] * b[k];
    q += b[a] * (0.5 * hb - c[a]);
  }
  return q + penalty_value(pp, lv, b.data());
}

// Plain proximal-gradient steps from zero until they stop moving.
std::vector<double> reference_minimum(const PenalizedProblem& pp, const LevelTriple& lv,
                                      const std::vector<double>& h, const std::vector<double>& c,
                                      double lip) {
  const int len = static_cast<int>(c.size());
  std::vector<double> b(len, 0.0), s(len);
  for (long it = 0; it < 4000000; ++it) {
    for (int a = 0; a < len; ++a) {
      double hb = 0.0;
      for (int k = 0; k < len; ++k) hb += h[static_cast<std::size_t>(a) * len + k] * b[k];
      s[a] = b[a] + (c[a] - hb) / lip;
    }
    tree_prox(pp, lv, 1.0 / lip, s.data());
    double move = 0.0;
    for (int a = 0; a < len; ++a) move += (s[a] - b[a]) * (s[a] - b[a]);
    b = s;
    if (move < 1e-30) break;
  }
  return b;
}

struct BlockCase {
  const char* name;
  double factor;  // scale of one column
  LevelTriple lv;
};

class BlockSolve : public testing::TestWithParam<BlockCase> {};

// One group of 7: head, subgroups of 2 and 3, one column in no subgroup.
TEST_P(BlockSolve, ReachesTheBlockMinimum) {
  const BlockCase bc = GetParam();
  const int len = 7;
  PenalizedProblem pp;
  pp.lay = LayoutArrays::from_shapes({{len, {2, 3}}});
  pp.group_weight = {1.3};
  pp.var_weight = {1.0, 0.5, 1.0, 2.0, 1.0, 0.8, 1.0};
  const Layout lay = pp.lay.layout();
  const std::vector<double> lower = {-kInf}, upper = {kInf};
  const std::vector<double> curv = {1.0};
  Penalty pen{pp.group_weight.data(), pp.var_weight.data(), curv.data(), lower.data(),
              upper.data()};
  pen.head_exempt = true;  // as the test's penalty writes it
  pen.first_var_free = false;
  const Problem pb{lay, pen};
  const Levels lv{bc.lv.cl, bc.lv.sl, bc.lv.el};

  for (std::uint64_t seed : {3u, 11u, 29u}) {
    const std::vector<double> h = gram_of(60, len, 2, bc.factor, seed);
    Rng rng(seed + 100);
    std::vector<double> c = rng.normal_vector(len);
    for (double& v : c) v *= 2.0;
    c[2] *= bc.factor;  // the wide column's gradient is in its units
    const double lip = gershgorin(h, len);
    const std::vector<double> ref = reference_minimum(pp, bc.lv, h, c, lip);

    korvane::BlockWork work(len);
    std::vector<double> b(len, 0.0);
    korvane::minimize_block(pb, 0, lv, h.data(), c.data(), lip, b.data(), work, 1e-28, 1000000);
    const double f_lib = block_objective_ref(pp, bc.lv, h, c, b);
    const double f_ref = block_objective_ref(pp, bc.lv, h, c, ref);
    EXPECT_LE(f_lib, f_ref + 1e-12 * std::fabs(f_ref)) << bc.name << " seed " << seed;
    for (int p = 0; p < len; ++p) {
      EXPECT_NEAR(b[p], ref[p], 1e-7 * (1.0 + std::fabs(ref[p]))) << bc.name << " " << p;
    }
    // The library's objective of the block agrees with the test's.
    std::vector<double> hx(len);
    EXPECT_NEAR(korvane::block_objective(pb, 0, lv, h.data(), c.data(), b.data(), hx.data()),
                f_lib, 1e-12 * (1.0 + std::fabs(f_lib)));
  }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, BlockSolve,
    testing::Values(BlockCase{"group", 1.0, {0.3, 0.0, 0.0}},
                    BlockCase{"sparse_group", 1.0, {0.2, 0.1, 0.3}},
                    BlockCase{"wide_column_group", 20.0, {0.3, 0.0, 0.0}},
                    BlockCase{"wide_column_sparse_group", 20.0, {0.2, 0.15, 0.25}},
                    BlockCase{"all_zero", 1.0, {50.0, 0.0, 0.0}},
                    BlockCase{"ridge_free", 5.0, {0.0, 0.0, 0.0}}),
    [](const testing::TestParamInfo<BlockCase>& info) { return std::string(info.param.name); });

// A warm start at the minimum stays there: one step, no move.
TEST(BlockSolve, StartAtTheMinimumDoesNotMove) {
  const int len = 4;
  PenalizedProblem pp;
  pp.lay = LayoutArrays::from_shapes({{len, {}}});
  pp.group_weight = {1.0};
  pp.var_weight.assign(len, 1.0);
  const Layout lay = pp.lay.layout();
  const std::vector<double> lower = {-kInf}, upper = {kInf}, curv = {1.0};
  Penalty pen{pp.group_weight.data(), pp.var_weight.data(), curv.data(), lower.data(),
              upper.data()};
  pen.head_exempt = true;
  pen.first_var_free = false;
  const Problem pb{lay, pen};
  const LevelTriple lt{0.1, 0.0, 0.05};
  const Levels lv{lt.cl, lt.sl, lt.el};
  const std::vector<double> h = gram_of(30, len, 0, 1.0, 5);
  const std::vector<double> c = {1.0, -0.5, 0.2, 0.7};
  const double lip = gershgorin(h, len);
  std::vector<double> b = reference_minimum(pp, lt, h, c, lip);
  const std::vector<double> start = b;
  korvane::BlockWork work(len);
  const int iters =
      korvane::minimize_block(pb, 0, lv, h.data(), c.data(), lip, b.data(), work, 1e-20, 100);
  EXPECT_LE(iters, 2);
  for (int p = 0; p < len; ++p) EXPECT_NEAR(b[p], start[p], 1e-12);
}

// A group whose Gram matrix is badly conditioned (a cubic in one variable,
// standardized, beside a column of noise): first-order steps alone leave it far from its
// minimiser; with the Newton steps on the support the subgradient conditions,
// computed here, hold to rounding.
TEST(BlockSolve, NewtonStepsSolveAnIllConditionedBlock) {
  const int n = 80, len = 4;
  Rng rng(41);
  Matrix z(n, len);
  for (int i = 0; i < n; ++i) {
    const double a = 15.0 + 0.25 * i + 0.3 * rng.normal();
    z(i, 0) = a;
    z(i, 1) = a * a;
    z(i, 2) = a * a * a;
    z(i, 3) = rng.normal();
  }
  // Standardized, as the front end sees it: correlations of 0.99 and more.
  for (int j = 0; j < len; ++j) {
    double m = 0.0, ss = 0.0;
    for (int i = 0; i < n; ++i) m += z(i, j) / n;
    for (int i = 0; i < n; ++i) ss += (z(i, j) - m) * (z(i, j) - m) / n;
    for (int i = 0; i < n; ++i) z(i, j) = (z(i, j) - m) / std::sqrt(ss);
  }
  std::vector<double> h(len * len);
  for (int a = 0; a < len; ++a) {
    for (int b = 0; b < len; ++b) {
      double s = 0.0;
      for (int i = 0; i < n; ++i) s += z(i, a) * z(i, b);
      h[a * len + b] = s / n;
    }
  }
  // c = H b* for a b* of mixed signs, so that the minimiser is nonzero.
  const std::vector<double> target = {3.0, -0.2, 0.004, 1.0};
  std::vector<double> c(len, 0.0);
  for (int a = 0; a < len; ++a) {
    for (int b = 0; b < len; ++b) c[a] += h[a * len + b] * target[b];
  }
  PenalizedProblem pp;
  pp.lay = LayoutArrays::from_shapes({{len, {}}});
  pp.group_weight = {2.0};
  pp.var_weight = {1.0, 1.0, 1.0, 1.0};
  const Layout lay = pp.lay.layout();
  const std::vector<double> lower = {-kInf}, upper = {kInf}, curv = {1.0};
  Penalty pen{pp.group_weight.data(), pp.var_weight.data(), curv.data(), lower.data(),
              upper.data()};
  pen.head_exempt = true;
  pen.first_var_free = false;
  const Problem pb{lay, pen};
  const Levels lv{0.05, 0.0, 0.02};
  const double lip = gershgorin(h, len);
  korvane::BlockWork work(len);
  std::vector<double> b(len, 0.0);
  korvane::minimize_block(pb, 0, lv, h.data(), c.data(), lip, b.data(), work, 1e-30, 40);
  korvane::polish_block(pb, 0, lv, h.data(), c.data(), lip, b.data(), work, 1e-30);
  double nb = 0.0;
  for (double v : b) nb += v * v;
  nb = std::sqrt(nb);
  ASSERT_GT(nb, 0.0);
  for (int a = 0; a < len; ++a) {
    double g = c[a];
    for (int k = 0; k < len; ++k) g -= h[a * len + k] * b[k];
    const double el = a >= 1 ? lv.element_lambda * pp.var_weight[a] : 0.0;
    if (b[a] != 0.0) {
      const double r = g - el * (b[a] > 0.0 ? 1.0 : -1.0) - lv.current_lambda * 2.0 * b[a] / nb;
      EXPECT_NEAR(r, 0.0, 1e-9 * (1.0 + std::fabs(c[a]))) << a;
    } else {
      EXPECT_LE(std::fabs(g), el + 1e-12) << a;
    }
  }
}

// Lanczos bounds the largest eigenvalue of Q diag(d) Q' (Q a reflection)
// from above, to a relative 1e-5, also with the top eigenvalues clustered.
TEST(LanczosTop, BoundsTheLargestEigenvalue) {
  for (int dim : {5, 40, 300}) {
    for (bool clustered : {false, true}) {
      std::vector<double> d(dim);
      for (int i = 0; i < dim; ++i) d[i] = 1.0 + 0.01 * i * (clustered ? 0.01 : 1.0);
      d[dim / 2] = clustered ? d[dim - 1] + 1e-6 : 7.5;
      double top = 0.0;
      for (double v : d) top = v > top ? v : top;
      std::vector<double> v(dim);
      double vv = 0.0;
      for (int i = 0; i < dim; ++i) {
        v[i] = std::cos(0.3 * i) + 0.1;
        vv += v[i] * v[i];
      }
      // A x = Q diag(d) Q' x with Q = I - 2 v v' / v'v.
      auto apply = [&](const double* x, double* out) {
        std::vector<double> y(x, x + dim);
        double s = 0.0;
        for (int i = 0; i < dim; ++i) s += v[i] * y[i];
        for (int i = 0; i < dim; ++i) y[i] -= 2.0 * s / vv * v[i];
        for (int i = 0; i < dim; ++i) y[i] *= d[i];
        s = 0.0;
        for (int i = 0; i < dim; ++i) s += v[i] * y[i];
        for (int i = 0; i < dim; ++i) out[i] = y[i] - 2.0 * s / vv * v[i];
      };
      const int steps = 120;
      std::vector<double> basis(static_cast<std::size_t>(steps) * dim), prod(dim), alpha(steps),
          beta(steps);
      korvane::LanczosTop lz;
      lz.start(dim, steps, basis.data(), prod.data(), alpha.data(), beta.data());
      while (!lz.done) {
        apply(lz.next_vector(), prod.data());
        lz.step();
      }
      EXPECT_GE(lz.bound(), top) << dim << " " << clustered;
      EXPECT_LE(lz.bound(), top * (1.0 + 1e-5)) << dim << " " << clustered;
    }
  }
}

TEST(LanczosTop, TridiagonalTopEigenvalue) {
  const double a[] = {2.0, 3.0}, b[] = {1.0};
  // Eigenvalues of [[2, 1], [1, 3]]: (5 +- sqrt 5) / 2.
  EXPECT_NEAR(korvane::tridiagonal_top_eigenvalue(a, b, 2), 0.5 * (5.0 + std::sqrt(5.0)), 1e-14);
  const double one[] = {-4.0};
  EXPECT_NEAR(korvane::tridiagonal_top_eigenvalue(one, nullptr, 1), -4.0, 1e-14);
}

}  // namespace
}  // namespace korvane_test

namespace korvane_test {
namespace {

// Which groups take the exact solve: a group whose Gram matrix the
// Gershgorin discs show well conditioned takes single steps; one with a
// column scaled far from the others, two nearly collinear columns or a NaN
// takes the exact solve; either way the bound on the largest eigenvalue is
// kept.
TEST(GramBlocks, ExactSolveOnlyWhereTheGroupIsIllConditioned) {
  const int n = 400, len = 4;
  struct Case {
    const char* name;
    double factor;     // column 0 multiplied by
    double collinear;  // column 3 = column 2 + collinear * noise (0: independent)
    bool nan;
    bool exact;
  };
  const Case cases[] = {{"well conditioned", 1.0, 0.0, false, false},
                        {"one column x 10", 10.0, 0.0, false, true},
                        {"nearly collinear", 1.0, 0.05, false, true},
                        {"NaN entry", 1.0, 0.0, true, true}};
  for (const Case& c : cases) {
    Rng rng(17);
    Matrix z = rng.normal_matrix(n, len);
    for (int i = 0; i < n; ++i) {
      z(i, 0) *= c.factor;
      if (c.collinear > 0.0) z(i, 3) = z(i, 2) + c.collinear * z(i, 3);
    }
    if (c.nan) z(5, 1) = std::nan("");
    const int first[] = {1}, last[] = {len};
    Layout lay = Layout::from_caller(1, first, last, len, 0, nullptr, nullptr, nullptr, nullptr);
    korvane::GramBlocks gb;
    gb.init(lay, n, true, 1e-12);
    ASSERT_TRUE(gb.kept(0)) << c.name;
    korvane::DenseDesign x;
    x.x = z.v.data();
    x.rows = n;
    x.cols = len;
    gb.form(x, 0, len, 0, gb.unit_weights(), std::numeric_limits<double>::infinity(), 1);
    // With the ratio at 0, every kept group takes the exact solve.
    const bool exact = c.exact || korvane::GramBlocks::kWellConditioned <= 0.0;
    EXPECT_EQ(gb.solves(0), exact) << c.name;
    if (!c.nan) {
      std::vector<double> h(gb.gram(0), gb.gram(0) + len * len);
      EXPECT_DOUBLE_EQ(gb.lip[0], gershgorin(h, len)) << c.name;
    }
  }
}

}  // namespace
}  // namespace korvane_test
