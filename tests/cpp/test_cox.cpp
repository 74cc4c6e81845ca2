// The Cox family's risk sets: the loss, its gradient and the diagonal of its
// Hessian from the cumulative sums, checked against the partial likelihood
// written pair by pair here (every risk set summed in full), and the
// gradient and diagonal against central differences of that loss. Breslow
// and Efron ties, entry times, strata and weights, one table of cases.
#include <gtest/gtest.h>

#include <cmath>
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

}  // namespace
}  // namespace korvane_test
