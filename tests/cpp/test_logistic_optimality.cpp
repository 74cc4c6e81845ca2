// Every stored solution of a logistic path must reach the optimum of the
// penalized mean logistic loss, as found by an independent accelerated
// proximal-gradient solver written in the tests (test_support.cpp).
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <tuple>
#include <vector>

#include "test_support.h"

namespace korvane_test {
namespace {

struct LogisticProblem {
  Matrix x;
  std::vector<double> y;
  std::vector<double> group_weight, var_weight;
};

LogisticProblem make_problem(std::uint64_t seed) {
  Rng rng(4000 + seed);
  const LayoutArrays lay = LayoutArrays::from_shapes(optimality_groups());
  const int n = 60 + 20 * static_cast<int>(seed % 3);  // 60, 80 or 100 observations
  LogisticProblem lp;
  lp.x = rng.normal_matrix(n, lay.n_vars);
  std::vector<double> beta(lay.n_vars, 0.0);
  beta[0] = 0.6;
  beta[2] = rng.uniform(0.6, 1.0);  // group 2: head and its subgroup
  beta[3] = -rng.uniform(0.5, 0.9);
  beta[6] = rng.uniform(1.2, 1.6);  // group 3: silent head 5, loud subgroup {6, 7}
  beta[7] = -rng.uniform(1.0, 1.4);
  beta[13] = rng.uniform(0.5, 0.8);   // group 4's second subgroup
  beta[18] = -rng.uniform(0.5, 0.8);  // group 7's subgroup
  lp.y = logistic_labels(rng, lp.x, 0.4, beta);
  for (int g = 0; g < lay.n_groups; ++g) {
    lp.group_weight.push_back(
        g == 0 ? 0.0 : std::sqrt(static_cast<double>(lay.group_size[g])) * rng.uniform(0.5, 1.5));
  }
  for (int j = 0; j < lay.n_vars; ++j) lp.var_weight.push_back(rng.uniform(0.5, 1.5));
  return lp;
}

// seed, fit_intercept, generated sequence, factors varying with the position
using OptimalityParam = std::tuple<int, bool, bool, bool>;

class LogisticPathOptimality : public ::testing::TestWithParam<OptimalityParam> {};

TEST_P(LogisticPathOptimality, EveryStoredFitReachesTheReferenceObjective) {
  const auto [seed, intercept, generated, varying] = GetParam();
  const int n_lambda = generated ? 8 : 6;
  const LogisticProblem lp = make_problem(static_cast<std::uint64_t>(seed));

  PathCall c = PathCall::make_logistic(lp.x, lp.y, optimality_groups(), n_lambda);
  c.group_weight = lp.group_weight;
  // Variable 1 takes no penalty whatever the weight of its group says.
  if (seed % 2 == 1) c.group_weight[0] = 1.3;
  c.var_weight = lp.var_weight;
  c.fit_intercept = intercept ? 1 : 0;
  c.tolerance = 1e-14;
  if (generated) {
    c.lambda_ratio = 0.05;
  } else {
    // Scale of the first gradient from zero margins: |X^T (y / 2)| / n.
    std::vector<double> half(lp.y.size());
    for (std::size_t i = 0; i < half.size(); ++i) half[i] = 0.5 * lp.y[i];
    const double scale = lambda_max_of(lp.x, half);
    std::vector<double> lam;
    for (double f : {0.8, 0.4, 0.2, 0.1, 0.05, 0.03}) lam.push_back(scale * f);
    c.set_user_lambda(lam);
  }
  c.reset_outputs(0.0);  // as R passes them: never-active groups read as zero
  // Factor arrays run over positions 0 .. n_lambda. Every position gets its
  // own value when varying, so that a fit made with the factors of another
  // position misses the reference optimum.
  Rng frng(90 + static_cast<std::uint64_t>(seed));
  for (int pos = 0; pos <= n_lambda; ++pos) {
    c.subgroup_factor[pos] = varying ? frng.uniform(0.2, 1.0) : 0.5;
    c.element_factor[pos] = varying ? frng.uniform(0.1, 0.6) : 0.2;
  }
  c.run_logistic();
  ASSERT_EQ(c.error_code, PathCall::kIntSentinel);
  ASSERT_EQ(c.n_fitted, n_lambda);

  PenalizedProblem pp;
  pp.x = &lp.x;
  pp.y = &lp.y;
  pp.intercept = intercept;
  pp.lay = LayoutArrays::from_shapes(optimality_groups());
  pp.group_weight = lp.group_weight;
  pp.var_weight = lp.var_weight;

  ReferenceFit warm;
  const int first_stored = generated ? 2 : 1;
  for (int l = first_stored; l <= c.n_fitted; ++l) {
    // Stored index l is fitted with the factors at position l, except index 2
    // of a generated sequence: the search that produced it ran at position 0.
    const int pos = generated && l == 2 ? 0 : l;
    const double cl = c.lambda_path[l - 1];
    const LevelTriple lv{cl, cl * c.subgroup_factor[pos], cl * c.element_factor[pos]};
    const double* b = c.coef_path.data() + static_cast<std::size_t>(l - 1) * c.n_vars;
    const double b0 = c.intercept_path[l - 1];
    if (!intercept) {
      EXPECT_EQ(b0, 0.0) << "index " << l;
    }
    const double f_core = logistic_objective(pp, lv, intercept ? b0 : 0.0, b);
    warm = solve_logistic_reference(pp, lv, warm);
    const double f_ref = logistic_objective(pp, lv, warm.b0, warm.b.data());
    EXPECT_LE(f_core - f_ref, 1e-8 * std::fabs(f_ref))
        << "index " << l << ": core " << f_core << " reference " << f_ref;
    // Two-sided: a reference that stopped early would make the check vacuous.
    EXPECT_LE(f_ref - f_core, 1e-8 * std::fabs(f_ref))
        << "index " << l << ": reference did not converge (" << warm.iterations << " its)";
  }

  // The group whose head carries no signal is selected through its subgroup.
  const int f = pp.lay.group_first[kSilentHeadGroup] - 1;
  const int len = pp.lay.group_size[kSilentHeadGroup];
  const double* last = c.coef_path.data() + static_cast<std::size_t>(c.n_fitted - 1) * c.n_vars;
  EXPECT_GT(norm2(last, f + 1, f + len - 1), 0.0);
  bool listed = false;
  for (int k = 0; k < c.n_active_path[c.n_fitted - 1]; ++k) {
    listed = listed || c.active_groups[k] == kSilentHeadGroup + 1;
  }
  EXPECT_TRUE(listed);
}

INSTANTIATE_TEST_SUITE_P(RandomProblems, LogisticPathOptimality,
                         ::testing::Combine(::testing::Values(1, 2), ::testing::Bool(),
                                            ::testing::Bool(), ::testing::Bool()),
                         [](const ::testing::TestParamInfo<OptimalityParam>& info) {
                           return "seed" + std::to_string(std::get<0>(info.param)) +
                                  (std::get<1>(info.param) ? "_intercept" : "_no_intercept") +
                                  (std::get<2>(info.param) ? "_generated" : "_user") +
                                  (std::get<3>(info.param) ? "_varying" : "_constant");
                         });

// A group whose head is pure noise while its subgroups carry the signal
// enters the path although the head's own gradient stays far below the
// group's threshold.
TEST(LogisticSilentHead, GroupEntersThroughItsSubgroups) {
  Rng rng(78);
  const int n = 80;
  Matrix x = rng.normal_matrix(n, 8);
  // Groups {0}, {1, 2}, {3 .. 7} = head 3, subgroups {4, 5} and {6, 7}.
  const std::vector<GroupShape> shapes = {{1, {}}, {2, {1}}, {5, {2, 2}}};
  const std::vector<double> beta = {0.0, 0.0, 0.0, 0.0, 2.0, -1.8, 0.0, 0.0};
  const std::vector<double> y = logistic_labels(rng, x, 0.0, beta);
  PathCall c = PathCall::make_logistic(x, y, shapes, 10);
  c.fit_intercept = 0;
  c.reset_outputs(0.0);
  c.run_logistic();
  ASSERT_EQ(c.error_code, PathCall::kIntSentinel);
  ASSERT_EQ(c.n_fitted, 10);
  // From zero margins the head's gradient is x_3^T (y / 2) / n.
  double head = 0.0;
  for (int i = 0; i < n; ++i) head += x(i, 3) * 0.5 * y[i] / n;
  EXPECT_LT(std::fabs(head), c.lambda_path[1] * c.group_weight[2]);
  // Variable 1 is in from the first pass; the silent-head group joins next.
  EXPECT_EQ(c.active_groups[0], 1);
  EXPECT_EQ(c.active_groups[1], 3);
  EXPECT_NE(c.coef(4, 2), 0.0);
  EXPECT_NE(c.coef(5, 2), 0.0);
  EXPECT_GT(c.coef(4, 10), 0.0);
  EXPECT_LT(c.coef(5, 10), 0.0);
}

}  // namespace
}  // namespace korvane_test
