// The Cox family's risk sets: the loss, its gradient and the diagonal of its
// Hessian from the cumulative sums, checked against the partial likelihood
// written pair by pair here (every risk set summed in full), and the
// gradient and diagonal against central differences of that loss. Breslow
// and Efron ties, entry times, strata and weights, one table of cases.
#include <gtest/gtest.h>

#include <cmath>
#include <cstddef>
#include <vector>

#include "cox.h"

namespace korvane_test {
namespace {

using korvane::CoxRiskSets;

struct Survival {
  std::vector<double> start, stop, weight, eta;
  std::vector<int> status, strata;
};

// Tied times (tenths), entry times on and between event times, a zero
// weight, two strata.
Survival fixture(int n) {
  Survival s;
  unsigned seed = 7;
  auto next = [&seed] {
    seed = seed * 1103515245u + 12345u;
    return static_cast<double>((seed >> 8) % 10000) / 10000.0;
  };
  for (int i = 0; i < n; ++i) {
    const int ticks = 1 + static_cast<int>(next() * 12);
    s.stop.push_back(ticks / 10.0);
    s.start.push_back((ticks > 3 ? ticks - 1 - static_cast<int>(next() * 3) : 0) / 10.0);
    s.status.push_back(next() < 0.7 ? 1 : 0);
    s.strata.push_back(i % 2);
    s.weight.push_back(i == 3 ? 0.0 : 0.5 + next());
    s.eta.push_back(2.0 * next() - 1.0);
  }
  return s;
}

// Minus the weighted log partial likelihood, risk set by risk set.
double reference_loss(const Survival& s, const std::vector<double>& eta, bool counting,
                      bool stratified, bool efron) {
  const int n = static_cast<int>(eta.size());
  double ll = 0.0;
  std::vector<bool> done(n, false);
  for (int i = 0; i < n; ++i) {
    if (done[i] || s.status[i] == 0 || s.weight[i] == 0.0) continue;
    const double t = s.stop[i];
    const int st = stratified ? s.strata[i] : 0;
    double S = 0.0, E = 0.0, dw = 0.0, dead_eta = 0.0;
    int m = 0;
    for (int j = 0; j < n; ++j) {
      if ((stratified ? s.strata[j] : 0) != st) continue;
      const bool at_risk = s.stop[j] >= t && (!counting || s.start[j] < t);
      if (at_risk) S += s.weight[j] * std::exp(eta[j]);
      if (s.stop[j] == t && s.status[j] == 1 && s.weight[j] > 0.0) {
        done[j] = true;
        E += s.weight[j] * std::exp(eta[j]);
        dw += s.weight[j];
        dead_eta += s.weight[j] * eta[j];
        ++m;
      }
    }
    ll += dead_eta;
    if (!efron) {
      ll -= dw * std::log(S);
    } else {
      for (int r = 0; r < m; ++r) ll -= dw / m * std::log(S - static_cast<double>(r) / m * E);
    }
  }
  return -ll;
}

struct Case {
  bool counting, stratified, efron;
};

class CoxRiskSetsTest : public ::testing::TestWithParam<Case> {};

TEST_P(CoxRiskSetsTest, LossGradientAndDiagonalMatchThePartialLikelihood) {
  const Case c = GetParam();
  const int n = 40;
  Survival s = fixture(n);
  CoxRiskSets risk(n, c.counting ? s.start.data() : nullptr, s.stop.data(), s.status.data(),
                   c.stratified ? s.strata.data() : nullptr, s.weight.data(), c.efron);
  std::vector<double> u(n), h(n);
  const double loss = risk.evaluate(s.eta.data(), u.data(), h.data());
  // the loss less its saturated constant: compare differences of the loss
  std::vector<double> shifted = s.eta;
  for (double& e : shifted) e += 0.3;
  const double loss_shifted = risk.evaluate(shifted.data(), nullptr, nullptr);
  EXPECT_NEAR(loss_shifted, loss, 1e-10 * std::fabs(loss));  // a constant shift changes nothing
  const double ref = reference_loss(s, s.eta, c.counting, c.stratified, c.efron);
  std::vector<double> other = s.eta;
  other[5] += 0.7;
  other[11] -= 0.4;
  const double ref_other = reference_loss(s, other, c.counting, c.stratified, c.efron);
  EXPECT_NEAR(risk.evaluate(other.data(), nullptr, nullptr) - loss, ref_other - ref, 1e-10);
  const double step = 1e-4;
  for (int i = 0; i < n; ++i) {
    std::vector<double> e = s.eta;
    e[i] += step;
    const double up = reference_loss(s, e, c.counting, c.stratified, c.efron);
    e[i] -= 2.0 * step;
    const double down = reference_loss(s, e, c.counting, c.stratified, c.efron);
    EXPECT_NEAR(-u[i], (up - down) / (2.0 * step), 1e-7) << "gradient of observation " << i;
    EXPECT_NEAR(h[i], (up - 2.0 * ref + down) / (step * step), 1e-4) << "diagonal at " << i;
    EXPECT_GE(h[i], 0.0);
  }
}

INSTANTIATE_TEST_SUITE_P(Ties, CoxRiskSetsTest,
                         ::testing::Values(Case{false, false, false}, Case{true, false, false},
                                           Case{false, true, false}, Case{true, true, false},
                                           Case{false, false, true}, Case{true, true, true}));

// Columns of a small design, for the projections of the whole Hessian.
struct Columns {
  int n;
  std::vector<std::vector<double>> col;
  void subtract(int j, int, const double* dd, double* r) const {
    for (int i = 0; i < n; ++i) r[i] -= col[j][i] * dd[0];
  }
};

// The whole Hessian with Breslow ties, through its diagonal part and its
// rank-one terms in event-time space: x' H z against central differences of
// the partial likelihood written pair by pair, for pairs of columns; and the
// model's residual once its coupling is released equals u - H d for the
// move d of eta.
TEST_P(CoxRiskSetsTest, WholeHessianThroughEventTimesMatchesTheLoss) {
  const Case c = GetParam();
  if (c.efron) GTEST_SKIP() << "the whole Hessian is kept for Breslow ties";
  const int n = 40;
  Survival s = fixture(n);
  CoxRiskSets risk(n, c.counting ? s.start.data() : nullptr, s.stop.data(), s.status.data(),
                   c.stratified ? s.strata.data() : nullptr, s.weight.data(), false);
  ASSERT_TRUE(risk.couples());
  std::vector<double> u(n), h(n);
  risk.evaluate(s.eta.data(), u.data(), h.data());
  Columns x{n, {}};
  unsigned seed = 3;
  auto next = [&seed] {
    seed = seed * 1103515245u + 12345u;
    return static_cast<double>((seed >> 8) % 10000) / 10000.0 - 0.5;
  };
  for (int j = 0; j < 4; ++j) {
    std::vector<double> v(n);
    for (double& e : v) e = next();
    x.col.push_back(v);
  }
  x.col.push_back(std::vector<double>(n, 0.0));
  x.col.back()[7] = 1.0;  // one observation alone: the diagonal of H
  const int p = static_cast<int>(x.col.size());
  ASSERT_TRUE(risk.begin_model(1, p, p));
  std::vector<double> zeros(n, 0.0);
  const double* row[5];
  for (int j = 0; j < p; ++j) ASSERT_NE(risk.row(x, j, zeros.data()), nullptr);
  for (int j = 0; j < p; ++j) row[j] = risk.row(x, j, zeros.data());
  for (double z : zeros) ASSERT_EQ(z, 0.0);
  const double* d = risk.hessian_diagonal();
  auto loss_at = [&](int a, double ea, int b, double eb) {
    std::vector<double> e = s.eta;
    for (int i = 0; i < n; ++i) e[i] += ea * x.col[a][i] + eb * x.col[b][i];
    return reference_loss(s, e, c.counting, c.stratified, false);
  };
  const double step = 1e-3;
  for (int a = 0; a < p; ++a) {
    for (int b = a; b < p; ++b) {
      double diag = 0.0;
      for (int i = 0; i < n; ++i) diag += x.col[a][i] * d[i] * x.col[b][i];
      const double whole = diag - risk.coupling(row[a], row[b]);
      const double fd = (loss_at(a, step, b, step) - loss_at(a, step, b, -step) -
                         loss_at(a, -step, b, step) + loss_at(a, -step, b, -step)) /
                        (4.0 * step * step);
      EXPECT_NEAR(whole, fd, 1e-5 * (1.0 + std::fabs(fd))) << "columns " << a << ", " << b;
    }
  }
  EXPECT_NEAR(d[7] - risk.coupling(row[4], row[4]), h[7], 1e-12);
  // A move of eta by x_0 0.3 - x_2 0.5: the residual u - diag(d) o move, plus
  // the released rank-one terms, is u - H move, whose product with each
  // column is u' x - x' H move.
  std::vector<double> r = u;
  const double m0 = 0.3, m2 = -0.5;
  for (int i = 0; i < n; ++i) r[i] -= d[i] * (m0 * x.col[0][i] + m2 * x.col[2][i]);
  risk.move(row[0], m0);
  risk.move(row[2], m2);
  for (int a = 0; a < p; ++a) {
    double xr = 0.0;
    for (int i = 0; i < n; ++i) xr += x.col[a][i] * r[i];
    const double lazy = xr + risk.correction(row[a]);
    double xu = 0.0, h0 = 0.0, h2 = 0.0;
    for (int i = 0; i < n; ++i) {
      xu += x.col[a][i] * u[i];
      h0 += x.col[a][i] * d[i] * x.col[0][i];
      h2 += x.col[a][i] * d[i] * x.col[2][i];
    }
    const double expect = xu - m0 * (h0 - risk.coupling(row[a], row[0])) -
                          m2 * (h2 - risk.coupling(row[a], row[2]));
    EXPECT_NEAR(lazy, expect, 1e-12) << "column " << a;
  }
  risk.release(r.data());
  EXPECT_FALSE(risk.coupled(1));
  for (int a = 0; a < p; ++a) {
    double xr = 0.0, xu = 0.0, h0 = 0.0, h2 = 0.0;
    for (int i = 0; i < n; ++i) {
      xr += x.col[a][i] * r[i];
      xu += x.col[a][i] * u[i];
      h0 += x.col[a][i] * d[i] * x.col[0][i];
      h2 += x.col[a][i] * d[i] * x.col[2][i];
    }
    const double expect = xu - m0 * (h0 - risk.coupling(row[a], row[0])) -
                          m2 * (h2 - risk.coupling(row[a], row[2]));
    EXPECT_NEAR(xr, expect, 1e-12) << "column " << a;
  }
}

// H z through the risk sets' sums against the Breslow Hessian written out
// entry by entry, risk set by risk set,
//   H_ij = sum_k W_k (a_i 1{i = j} 1{i in R_k} / S_k - a_i a_j 1{i, j in R_k} / S_k^2),
// and against central differences of the pseudo-residuals (u = -gradient).
// The product belongs to the last evaluation with a gradient: evaluations of
// the loss alone in between leave it.
TEST_P(CoxRiskSetsTest, HessianProductsMatchTheHessianWrittenOut) {
  const Case c = GetParam();
  if (c.efron) GTEST_SKIP() << "the whole Hessian is kept for Breslow ties";
  const int n = 40;
  Survival s = fixture(n);
  CoxRiskSets risk(n, c.counting ? s.start.data() : nullptr, s.stop.data(), s.status.data(),
                   c.stratified ? s.strata.data() : nullptr, s.weight.data(), false);
  ASSERT_TRUE(risk.exact_hessian());
  std::vector<double> u(n), h(n);
  risk.evaluate(s.eta.data(), u.data(), h.data());
  // The Hessian written out.
  std::vector<double> dense(static_cast<std::size_t>(n) * n, 0.0);
  std::vector<bool> done(n, false);
  for (int i = 0; i < n; ++i) {
    if (done[i] || s.status[i] == 0 || s.weight[i] == 0.0) continue;
    const double t = s.stop[i];
    const int st = c.stratified ? s.strata[i] : 0;
    std::vector<double> a(n, 0.0);
    double S = 0.0, W = 0.0;
    for (int j = 0; j < n; ++j) {
      if ((c.stratified ? s.strata[j] : 0) != st) continue;
      if (s.stop[j] >= t && (!c.counting || s.start[j] < t)) {
        a[j] = s.weight[j] * std::exp(s.eta[j]);
        S += a[j];
      }
      if (s.stop[j] == t && s.status[j] == 1 && s.weight[j] > 0.0) {
        done[j] = true;
        W += s.weight[j];
      }
    }
    for (int p = 0; p < n; ++p) {
      dense[p * n + p] += W * a[p] / S;
      for (int q = 0; q < n; ++q) dense[p * n + q] -= W * a[p] * a[q] / (S * S);
    }
  }
  unsigned seed = 11;
  auto next = [&seed] {
    seed = seed * 1103515245u + 12345u;
    return static_cast<double>((seed >> 8) % 10000) / 10000.0 - 0.5;
  };
  std::vector<std::vector<double>> zs;
  for (int k = 0; k < 3; ++k) {
    std::vector<double> z(n);
    for (double& e : z) e = next();
    zs.push_back(z);
  }
  zs.push_back(std::vector<double>(n, 1.0));  // a common shift
  zs.push_back(std::vector<double>(n, 0.0));
  zs.back()[9] = 1.0;  // one observation
  for (std::size_t k = 0; k < zs.size(); ++k) {
    const std::vector<double>& z = zs[k];
    // a loss alone in between leaves the product at the point of u and h
    std::vector<double> other = s.eta;
    other[2] += 1.5;
    risk.evaluate(other.data(), nullptr, nullptr);
    const double* hz = risk.hessian_times(z.data());
    double scale = 0.0;
    for (int i = 0; i < n; ++i) {
      double e = 0.0;
      for (int j = 0; j < n; ++j) e += dense[i * n + j] * z[j];
      scale = std::fmax(scale, std::fabs(e));
      EXPECT_NEAR(hz[i], e, 1e-13) << "vector " << k << ", observation " << i;
    }
    // the product at the point of the last gradient
    std::vector<double> copy(hz, hz + n);
    const double step = 1e-5;
    std::vector<double> up = s.eta, down = s.eta, u_up(n), u_down(n), h2(n);
    for (int i = 0; i < n; ++i) {
      up[i] += step * z[i];
      down[i] -= step * z[i];
    }
    risk.evaluate(up.data(), u_up.data(), h2.data());
    risk.evaluate(down.data(), u_down.data(), h2.data());
    for (int i = 0; i < n; ++i) {
      EXPECT_NEAR(copy[i], -(u_up[i] - u_down[i]) / (2.0 * step), 1e-8 * (1.0 + scale))
          << "vector " << k << ", observation " << i;
    }
    risk.evaluate(s.eta.data(), u.data(), h.data());
  }
  // A common shift of eta within a stratum leaves the loss flat: H 1 = 0.
  const double* h1 = risk.hessian_times(zs[3].data());
  for (int i = 0; i < n; ++i) EXPECT_NEAR(h1[i], 0.0, 1e-14);
}

// Efron ties keep the diagonal model; a working set whose projections exceed
// the budget takes it too.
TEST(CoxRiskSets, WholeHessianOnlyWithBreslowTiesAndWithinTheBudget) {
  Survival s = fixture(30);
  CoxRiskSets efron(30, nullptr, s.stop.data(), s.status.data(), nullptr, nullptr, true);
  EXPECT_FALSE(efron.couples());
  EXPECT_FALSE(efron.begin_model(1, 10, 1));
  CoxRiskSets breslow(30, nullptr, s.stop.data(), s.status.data(), nullptr, nullptr, false);
  std::vector<double> u(30), h(30);
  breslow.evaluate(s.eta.data(), u.data(), h.data());
  EXPECT_TRUE(breslow.begin_model(1, 10, 10));
  EXPECT_FALSE(breslow.begin_model(2, 1 << 30, 1 << 28));
  EXPECT_FALSE(breslow.coupled(2));
}

// The rows a Newton model keeps per column (the Cox and softmax couplings
// share the pool): found within their model only, kept through the pool's
// growth, none past the cap.
TEST(RowPool, RowsBelongToTheirModelAndSurviveGrowth) {
  korvane::RowPool pool;
  const int width = 3;
  pool.begin(1, 6, 4, width);
  for (int j = 0; j < 4; ++j) {
    EXPECT_EQ(pool.find(j), nullptr);
    double* row = pool.claim(j);
    ASSERT_NE(row, nullptr);
    for (int k = 0; k < width; ++k) row[k] = 10.0 * j + k;
  }
  EXPECT_EQ(pool.claim(4), nullptr);  // the cap
  for (int j = 0; j < 4; ++j) {
    const double* row = pool.find(j);
    ASSERT_NE(row, nullptr);
    for (int k = 0; k < width; ++k) EXPECT_EQ(row[k], 10.0 * j + k);
  }
  EXPECT_EQ(pool.find(5), nullptr);
  pool.begin(2, 6, 8, width);  // a new model: no row is its own yet
  for (int j = 0; j < 6; ++j) EXPECT_EQ(pool.find(j), nullptr);
  double* row = pool.claim(5);
  ASSERT_NE(row, nullptr);
  row[0] = -1.0;
  EXPECT_EQ(pool.find(5)[0], -1.0);
  pool.begin(3, 2, 1, width);  // fewer columns: the stamps start again
  EXPECT_EQ(pool.find(1), nullptr);
  EXPECT_NE(pool.claim(1), nullptr);
  EXPECT_EQ(pool.claim(0), nullptr);
}

// Large predictors do not overflow: the largest one is factored out.
TEST(CoxRiskSets, LargeLinearPredictorsStayFinite) {
  const int n = 6;
  std::vector<double> stop{1, 2, 3, 4, 5, 6}, eta{800, 799, 0, -5, 700, 801};
  std::vector<int> status{1, 1, 0, 1, 1, 0};
  CoxRiskSets risk(n, nullptr, stop.data(), status.data(), nullptr, nullptr, false);
  std::vector<double> u(n), h(n);
  const double loss = risk.evaluate(eta.data(), u.data(), h.data());
  EXPECT_TRUE(std::isfinite(loss));
  for (int i = 0; i < n; ++i) {
    EXPECT_TRUE(std::isfinite(u[i]));
    EXPECT_TRUE(std::isfinite(h[i]));
  }
  double sum = 0.0;
  for (double v : u) sum += v;
  EXPECT_NEAR(sum, 0.0, 1e-12);  // the gradient is orthogonal to a constant shift
}

// An observation of weight zero counts for nothing however large its linear
// predictor: its exponential may overflow, but it is not multiplied into the
// sums (0 times infinity would make them NaN). Enough observations that the
// exponentials are taken four at a time.
TEST(CoxRiskSets, ZeroWeightsIgnoreTheirLinearPredictors) {
  const int n = 11;
  std::vector<double> stop{1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11};
  std::vector<int> status{1, 1, 0, 1, 1, 0, 1, 0, 1, 1, 1};
  std::vector<double> weight{1, 0.5, 2, 0, 1, 1, 1.5, 1, 0, 1, 1};
  std::vector<double> eta{0.1, -0.2, 0.3, 1000.0, 0.0, -1.0, 0.5, 0.2, -1e300, 0.4, -0.3};
  std::vector<double> kept_eta = eta;
  kept_eta[3] = kept_eta[8] = 0.0;
  for (bool efron : {false, true}) {
    CoxRiskSets risk(n, nullptr, stop.data(), status.data(), nullptr, weight.data(), efron);
    CoxRiskSets same(n, nullptr, stop.data(), status.data(), nullptr, weight.data(), efron);
    std::vector<double> u(n), h(n), u0(n), h0(n);
    const double loss = risk.evaluate(eta.data(), u.data(), h.data());
    const double loss0 = same.evaluate(kept_eta.data(), u0.data(), h0.data());
    EXPECT_TRUE(std::isfinite(loss)) << efron;
    EXPECT_NEAR(loss, loss0, 1e-13 * std::fabs(loss0)) << efron;
    for (int i = 0; i < n; ++i) {
      EXPECT_NEAR(u[i], u0[i], 1e-14) << efron << " " << i;
      EXPECT_NEAR(h[i], h0[i], 1e-14) << efron << " " << i;
    }
    EXPECT_EQ(u[3], 0.0);
    EXPECT_EQ(h[8], 0.0);
    EXPECT_EQ(risk.evaluate(eta.data(), nullptr, nullptr), loss);
  }
}

}  // namespace
}  // namespace korvane_test
