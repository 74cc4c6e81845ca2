// The extrapolation of a linearly converging iteration from its last K + 1
// iterates. On an affine map x -> M x + c the extrapolated point is the
// fixed point's best estimate in the span of the iterates: exact (to the
// ridge's rounding) when the iterates span no more than K directions, and far
// closer than the last iterate otherwise.
#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "extrapolation.h"

namespace korvane_test {
namespace {

using korvane::Extrapolation;

struct AffineCase {
  int dim;
  double shrink;         // how slowly the map contracts (spectral radius)
  double gain_at_least;  // |last - fixed| / |extrapolated - fixed|
};

class AffineIterates : public testing::TestWithParam<AffineCase> {};

// Gauss-Seidel-like affine map with eigenvalues spread over (0, shrink]:
// M = Q diag(m) Q' with a fixed rotation Q, fixed point x* = (1, 2, ..., dim).
TEST_P(AffineIterates, ExtrapolatedPointNearsTheFixedPoint) {
  const AffineCase cs = GetParam();
  const int d = cs.dim;
  std::vector<double> q(static_cast<size_t>(d) * d), m(d), star(d);
  // A Householder reflection as the rotation.
  std::vector<double> v(d);
  double vv = 0.0;
  for (int i = 0; i < d; ++i) {
    v[i] = std::sin(1.0 + 0.7 * i);
    vv += v[i] * v[i];
  }
  for (int i = 0; i < d; ++i) {
    for (int j = 0; j < d; ++j) q[i * d + j] = (i == j ? 1.0 : 0.0) - 2.0 * v[i] * v[j] / vv;
    m[i] = cs.shrink * (1.0 - 0.9 * i / (d > 1 ? d - 1 : 1));
    star[i] = 1.0 + i;
  }
  auto apply = [&](const std::vector<double>& x) {
    // x+ = x* + Q diag(m) Q' (x - x*)
    std::vector<double> t(d, 0.0), out(d, 0.0);
    for (int i = 0; i < d; ++i) {
      for (int j = 0; j < d; ++j) t[i] += q[j * d + i] * (x[j] - star[j]);
    }
    for (int i = 0; i < d; ++i) t[i] *= m[i];
    for (int i = 0; i < d; ++i) {
      out[i] = star[i];
      for (int j = 0; j < d; ++j) out[i] += q[i * d + j] * t[j];
    }
    return out;
  };
  Extrapolation ex;
  ex.follow(1, 0.5, 7, d);
  std::vector<double> x(d, 0.0);
  for (int k = 0; k <= Extrapolation::kDepth; ++k) {
    for (int i = 0; i < d; ++i) ex.row(k)[i] = x[i];
    x = apply(x);
  }
  ASSERT_TRUE(ex.weights());
  double sum = 0.0;
  for (int i = 0; i < Extrapolation::kDepth; ++i) sum += ex.coef[i];
  EXPECT_NEAR(sum, 1.0, 1e-12);
  double last = 0.0, extra = 0.0;
  for (int i = 0; i < d; ++i) {
    const double l = ex.row(Extrapolation::kDepth)[i] - star[i];
    const double e = ex.at(i) - star[i];
    last += l * l;
    extra += e * e;
  }
  EXPECT_GT(std::sqrt(last), cs.gain_at_least * std::sqrt(extra))
      << "last " << std::sqrt(last) << " extrapolated " << std::sqrt(extra);
}

INSTANTIATE_TEST_SUITE_P(Maps, AffineIterates,
                         testing::Values(AffineCase{4, 0.95, 1e3},   // spanned: exact to the ridge
                                         AffineCase{1, 0.99, 1e6},   // one direction
                                         AffineCase{30, 0.9, 2.0},   // more directions than K
                                         AffineCase{30, 0.99, 1.3}));

TEST(Extrapolation, RefusesIteratesThatDoNotMove) {
  Extrapolation ex;
  ex.follow(3, 1.0, 11, 5);
  for (int k = 0; k <= Extrapolation::kDepth; ++k) {
    for (int i = 0; i < 5; ++i) ex.row(k)[i] = 0.25 * i;
  }
  EXPECT_FALSE(ex.weights());
}

TEST(Extrapolation, StartsAFreshHistoryWhenItsKeyChanges) {
  Extrapolation ex;
  ex.follow(1, 0.5, 9, 4);
  ex.count = 3;
  ex.follow(1, 0.5, 9, 4);
  EXPECT_EQ(ex.count, 3);
  for (int change = 0; change < 4; ++change) {
    ex.count = 3;
    ex.follow(change == 0 ? 2 : 1, change == 1 ? 0.25 : 0.5, change == 2 ? 10u : 9u,
              change == 3 ? 6 : 4);
    EXPECT_EQ(ex.count, 0) << "change " << change;
    ex.follow(1, 0.5, 9, 4);
  }
}

}  // namespace
}  // namespace korvane_test
