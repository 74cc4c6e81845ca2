// The closed-form solve of a group penalised by its Euclidean norm alone:
//   min_b 1/2 b'Hb - c'b + t |b|.
// Judged by the optimality conditions, computed here: b = 0 exactly when
// |c| <= t, and otherwise H b - c + t b / |b| = 0. The eigendecomposition it
// keeps must follow a Gram matrix that changes.
#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "norm_block.h"
#include "test_support.h"

namespace korvane_test {
namespace {

// H = Z'Z / n (+ ridge) for a random n x len design, column 0 scaled by
// `factor` and the last two columns strongly correlated.
std::vector<double> random_gram(int len, double factor, std::uint64_t seed, double ridge = 0.0) {
  Rng rng(seed);
  const int n = 3 * len + 4;
  Matrix z = rng.normal_matrix(n, len);
  for (int i = 0; i < n; ++i) z(i, 0) *= factor;
  for (int i = 0; i < n; ++i) z(i, len - 1) = z(i, len - 2) + 0.05 * z(i, len - 1);
  std::vector<double> h(static_cast<std::size_t>(len) * len);
  for (int a = 0; a < len; ++a) {
    for (int b = 0; b < len; ++b) {
      double s = 0.0;
      for (int i = 0; i < n; ++i) s += z(i, a) * z(i, b);
      h[static_cast<std::size_t>(a) * len + b] = s / n + (a == b ? ridge : 0.0);
    }
  }
  return h;
}

// Largest entry of H b - c + t b / |b| (b != 0), relative to |c| + t + |H b|.
double stationarity(const std::vector<double>& h, const std::vector<double>& c, double t,
                    const std::vector<double>& b) {
  const int len = static_cast<int>(c.size());
  double bn = 0.0, cn = 0.0;
  for (int p = 0; p < len; ++p) {
    bn += b[p] * b[p];
    cn += c[p] * c[p];
  }
  bn = std::sqrt(bn);
  double worst = 0.0, products = 0.0;
  for (int a = 0; a < len; ++a) {
    double r = -c[a] + t * b[a] / bn, size = 0.0;
    for (int k = 0; k < len; ++k) {
      r += h[static_cast<std::size_t>(a) * len + k] * b[k];
      size += std::fabs(h[static_cast<std::size_t>(a) * len + k] * b[k]);
    }
    worst = std::fmax(worst, std::fabs(r));
    products = std::fmax(products, size);
  }
  // (relative to the sizes of the terms: rounding of H b included)
  return worst / (std::sqrt(cn) + t + products);
}

struct NormCase {
  int len;
  double factor;  // scale of column 0: the condition of H
  double level;   // t as a fraction of |c|
};

class NormBlockMinimiser : public ::testing::TestWithParam<NormCase> {};

TEST_P(NormBlockMinimiser, SatisfiesTheOptimalityConditions) {
  const NormCase k = GetParam();
  for (std::uint64_t seed = 1; seed <= 5; ++seed) {
    std::vector<double> h = random_gram(k.len, k.factor, 100 * seed + k.len);
    Rng rng(seed);
    std::vector<double> c = rng.normal_vector(k.len);
    double cn = 0.0;
    for (double v : c) cn += v * v;
    const double t = k.level * std::sqrt(cn);
    std::vector<double> a = h, q(static_cast<std::size_t>(k.len) * k.len), l(k.len), z(k.len);
    ASSERT_TRUE(korvane::jacobi_eigen(a.data(), k.len, l.data(), q.data()));
    std::vector<double> b(k.len, 7.0);
    ASSERT_TRUE(korvane::norm_block_minimiser(k.len, l.data(), q.data(), c.data(), t, b.data(),
                                              z.data()));
    if (k.level >= 1.0) {
      for (double v : b) EXPECT_EQ(v, 0.0);
    } else {
      double bn = 0.0;
      for (double v : b) bn += v * v;
      ASSERT_GT(bn, 0.0);
      EXPECT_LE(stationarity(h, c, t, b), 1e-12) << "seed " << seed;
      // Starting the root's search from a guess (near the root, as along the
      // passes, far from it, or outside its bracket) reaches the same point.
      const double r = std::sqrt(bn);
      for (double guess : {r * (1.0 + 1e-9), r * (1.0 - 1e-3), 0.5 * r, 3.0 * r, 1e6 * r, -r}) {
        std::vector<double> bg(k.len, 7.0);
        ASSERT_TRUE(korvane::norm_block_minimiser(k.len, l.data(), q.data(), c.data(), t,
                                                  bg.data(), z.data(), guess));
        EXPECT_LE(stationarity(h, c, t, bg), 1e-12) << "seed " << seed << " guess " << guess;
        for (int p = 0; p < k.len; ++p) EXPECT_NEAR(bg[p], b[p], 1e-12 * (1.0 + r));
      }
    }
  }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, NormBlockMinimiser,
    ::testing::Values(NormCase{2, 1.0, 0.3}, NormCase{5, 1.0, 0.01}, NormCase{5, 1.0, 0.5},
                      NormCase{5, 1.0, 0.999999}, NormCase{5, 1.0, 1.0}, NormCase{5, 1.0, 1.5},
                      NormCase{5, 300.0, 0.2}, NormCase{8, 1.0, 0.7}, NormCase{8, 1e3, 0.05},
                      NormCase{3, 1e-3, 0.9}));

TEST(NormBlockMinimiser, LeavesNearlySingularAndUnusableBlocksAlone) {
  const int len = 4;
  std::vector<double> h(len * len, 1.0);  // rank one
  std::vector<double> a = h, q(len * len), l(len), z(len), c = {1.0, -2.0, 0.5, 3.0};
  ASSERT_TRUE(korvane::jacobi_eigen(a.data(), len, l.data(), q.data()));
  std::vector<double> b(len, 7.0);
  EXPECT_FALSE(korvane::norm_block_minimiser(len, l.data(), q.data(), c.data(), 0.1, b.data(),
                                             z.data()));
  std::vector<double> hw = random_gram(len, 1.0, 9);
  a = hw;
  ASSERT_TRUE(korvane::jacobi_eigen(a.data(), len, l.data(), q.data()));
  EXPECT_FALSE(korvane::norm_block_minimiser(len, l.data(), q.data(), c.data(), 0.0, b.data(),
                                             z.data()));
  const double nan = std::numeric_limits<double>::quiet_NaN();
  std::vector<double> cnan = {1.0, nan, 0.0, 0.0};
  EXPECT_FALSE(korvane::norm_block_minimiser(len, l.data(), q.data(), cnan.data(), 0.1, b.data(),
                                             z.data()));
  for (double v : b) EXPECT_EQ(v, 7.0);
  a = hw;
  a[1] = a[len] = nan;
  EXPECT_FALSE(korvane::jacobi_eigen(a.data(), len, l.data(), q.data()));
}

// The group layout of the kept decompositions, and the penalties that take
// the closed form: norm terms only, no box, groups of 2 to kMaxLen columns.
TEST(NormBlocks, FollowsTheGramMatrixAndAppliesToPureNormPenaltiesOnly) {
  // Groups of 1, 5, 9 and 3 columns; the last with one subgroup after its
  // head (1-based, as the caller numbers them).
  const std::vector<int> gfirst = {1, 2, 7, 16}, glast = {1, 6, 15, 18};
  const std::vector<int> sfirst = {17}, slast = {18};
  const std::vector<int> gsfirst = {1, 1, 1, 1}, gslast = {0, 0, 0, 1};
  korvane::Layout lay = korvane::Layout::from_caller(4, gfirst.data(), glast.data(), 18, 1,
                                                     sfirst.data(), slast.data(), gsfirst.data(),
                                                     gslast.data());
  std::vector<double> gw(4, 1.0), vw(18, 1.0), curv(4, 1.0);
  std::vector<double> lo(4, -std::numeric_limits<double>::infinity()),
      hi(4, std::numeric_limits<double>::infinity());
  korvane::Penalty pen;
  pen.group_weight = gw.data();
  pen.var_weight = vw.data();
  pen.curvature = curv.data();
  pen.lower = lo.data();
  pen.upper = hi.data();
  pen.head_exempt = false;
  pen.first_var_free = false;
  korvane::Problem pb{lay, pen};
  korvane::NormBlocks nb;
  nb.init(lay);
  korvane::Levels lv;
  lv.current_lambda = 0.2;
  double t = 0.0;
  EXPECT_FALSE(nb.applies(pb, 0, lv, t));  // one column
  EXPECT_TRUE(nb.applies(pb, 1, lv, t));
  EXPECT_DOUBLE_EQ(t, 0.2);
  EXPECT_FALSE(nb.applies(pb, 2, lv, t));  // longer than kMaxLen
  EXPECT_TRUE(nb.applies(pb, 3, lv, t));   // a subgroup, at subgroup level 0
  lv.subgroup_lambda = 0.1;
  EXPECT_TRUE(nb.applies(pb, 1, lv, t));
  EXPECT_FALSE(nb.applies(pb, 3, lv, t));
  lv.subgroup_lambda = 0.0;
  lv.element_lambda = 0.01;
  EXPECT_FALSE(nb.applies(pb, 1, lv, t));
  lv.element_lambda = 0.0;
  hi[1] = 2.0;
  EXPECT_FALSE(nb.applies(pb, 1, lv, t));
  hi[1] = std::numeric_limits<double>::infinity();
  gw[1] = 0.0;
  EXPECT_FALSE(nb.applies(pb, 1, lv, t));
  gw[1] = 1.0;

  // Solves against one matrix, then another in the same place: each result
  // is that matrix's minimiser.
  std::vector<double> c = {0.4, -0.2, 0.9, 0.1, -0.5};
  for (int round = 0; round < 3; ++round) {
    std::vector<double> h = random_gram(5, 1.0 + round, 40 + round, 0.01);
    std::vector<double> b(5);
    ASSERT_TRUE(nb.solve(1, 5, h.data(), c.data(), 0.3, b.data()));
    EXPECT_LE(stationarity(h, c, 0.3, b), 1e-12) << "round " << round;
    ASSERT_TRUE(nb.solve(1, 5, h.data(), c.data(), 0.3, b.data()));  // kept decomposition
    EXPECT_LE(stationarity(h, c, 0.3, b), 1e-12) << "round " << round;
  }
}

}  // namespace
}  // namespace korvane_test
