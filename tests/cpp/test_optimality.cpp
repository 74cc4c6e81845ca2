// Every stored solution of the path must reach the optimum of the penalized
// least-squares objective, as found by an independent accelerated
// proximal-gradient solver written in the tests (test_support.cpp).
#include <gtest/gtest.h>

#include <cmath>
#include <tuple>
#include <vector>

#include "test_support.h"

namespace korvane_test {
namespace {

struct RandomProblem {
  Matrix x;
  std::vector<double> y;
  std::vector<double> group_weight, var_weight, subgroup_factor, element_factor;
};

RandomProblem make_problem(std::uint64_t seed, int n_lambda) {
  Rng rng(1000 + seed);
  const LayoutArrays lay = LayoutArrays::from_shapes(optimality_groups());
  const int n = 30 + 15 * static_cast<int>(seed % 3);  // 30, 45, 60 observations
  RandomProblem rp;
  rp.x = rng.normal_matrix(n, lay.n_vars);
  std::vector<double> beta(lay.n_vars, 0.0);
  beta[0] = 0.5;
  beta[2] = rng.uniform(0.5, 1.0);  // group 2 head and first subgroup entry
  beta[3] = -rng.uniform(0.3, 0.8);
  // Group 3 (variables 5 .. 9): head 5 silent, subgroup {6, 7} loud.
  beta[6] = rng.uniform(0.8, 1.2);
  beta[7] = -rng.uniform(0.6, 1.0);
  beta[13] = rng.uniform(0.3, 0.6);   // group 4's second subgroup
  beta[18] = -rng.uniform(0.3, 0.6);  // group 7's subgroup
  rp.y.resize(n);
  for (int i = 0; i < n; ++i) {
    double s = 1.5 + 0.7 * rng.normal();
    for (int j = 0; j < lay.n_vars; ++j) s += rp.x(i, j) * beta[j];
    rp.y[i] = s;
  }
  for (int g = 0; g < lay.n_groups; ++g) {
    rp.group_weight.push_back(
        g == 0 ? 0.0 : std::sqrt(static_cast<double>(lay.group_size[g])) * rng.uniform(0.5, 1.5));
  }
  for (int j = 0; j < lay.n_vars; ++j) rp.var_weight.push_back(rng.uniform(0.5, 1.5));
  for (int l = 0; l < n_lambda; ++l) {
    rp.subgroup_factor.push_back(rng.uniform(0.2, 1.0));
    rp.element_factor.push_back(rng.uniform(0.1, 0.6));
  }
  return rp;
}

// seed, fit_intercept, generated sequence
using OptimalityParam = std::tuple<int, bool, bool>;

class PathOptimality : public ::testing::TestWithParam<OptimalityParam> {};

TEST_P(PathOptimality, EveryStoredFitReachesTheReferenceObjective) {
  const auto [seed, intercept, generated] = GetParam();
  const int n_lambda = generated ? 8 : 6;
  const RandomProblem rp = make_problem(static_cast<std::uint64_t>(seed), n_lambda);

  PathCall c = PathCall::make(rp.x, rp.y, optimality_groups(), n_lambda);
  c.group_weight = rp.group_weight;
  // Variable 1 takes no penalty whatever the weight of its group says.
  if (seed % 2 == 1) c.group_weight[0] = 1.7;
  c.var_weight = rp.var_weight;
  c.fit_intercept = intercept ? 1 : 0;
  c.tolerance = 1e-14;
  if (generated) {
    c.lambda_ratio = 0.02;
  } else {
    const double lmax = lambda_max_of(rp.x, rp.y);
    std::vector<double> lam;
    for (double f : {0.8, 0.4, 0.2, 0.1, 0.05, 0.02}) lam.push_back(lmax * f);
    c.set_user_lambda(lam);
  }
  c.reset_outputs(0.0);  // as R passes them: never-active groups read as zero
  std::copy(rp.subgroup_factor.begin(), rp.subgroup_factor.end(), c.subgroup_factor.begin());
  std::copy(rp.element_factor.begin(), rp.element_factor.end(), c.element_factor.begin());
  c.run();
  ASSERT_EQ(c.error_code, PathCall::kIntSentinel);
  ASSERT_EQ(c.n_fitted, n_lambda);

  PenalizedProblem pp;
  pp.x = &rp.x;
  pp.y = &rp.y;
  pp.intercept = intercept;
  pp.lay = LayoutArrays::from_shapes(optimality_groups());
  pp.group_weight = rp.group_weight;
  pp.var_weight = rp.var_weight;

  ReferenceFit warm;
  const int first_stored = generated ? 2 : 1;
  for (int l = first_stored; l <= c.n_fitted; ++l) {
    const double cl = c.lambda_path[l - 1];
    const LevelTriple lv{cl, cl * rp.subgroup_factor[l - 1], cl * rp.element_factor[l - 1]};
    const double* b = c.coef_path.data() + static_cast<std::size_t>(l - 1) * c.n_vars;
    const double b0 = c.intercept_path[l - 1];
    if (!intercept) {
      EXPECT_EQ(b0, 0.0);
    }
    const double f_core = objective(pp, lv, intercept ? b0 : 0.0, b);
    warm = solve_reference(pp, lv, warm);
    const double f_ref = objective(pp, lv, warm.b0, warm.b.data());
    EXPECT_LE(f_core - f_ref, 1e-8 * std::fabs(f_ref))
        << "index " << l << ": core " << f_core << " reference " << f_ref;
    // Two-sided: a reference that stopped early would make the check vacuous.
    EXPECT_LE(f_ref - f_core, 1e-8 * std::fabs(f_ref))
        << "index " << l << ": reference did not converge (" << warm.iterations << " its)";

    // The recorded mean squared residual is that of the stored fit.
    double mse = 0.0;
    for (int i = 0; i < rp.x.n; ++i) {
      double fit = intercept ? b0 : 0.0;
      for (int j = 0; j < rp.x.p; ++j) fit += rp.x(i, j) * b[j];
      mse += (rp.y[i] - fit) * (rp.y[i] - fit) / rp.x.n;
    }
    EXPECT_NEAR(c.mse_path[l - 1], mse, 1e-12 * mse) << l;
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

INSTANTIATE_TEST_SUITE_P(RandomProblems, PathOptimality,
                         ::testing::Combine(::testing::Values(1, 2, 3), ::testing::Bool(),
                                            ::testing::Bool()),
                         [](const ::testing::TestParamInfo<OptimalityParam>& info) {
                           return "seed" + std::to_string(std::get<0>(info.param)) +
                                  (std::get<1>(info.param) ? "_intercept" : "_no_intercept") +
                                  (std::get<2>(info.param) ? "_generated" : "_user");
                         });

// A group whose head is pure noise while one subgroup carries the signal is
// flagged by the optimality check and enters the fit, even though its head
// alone would never pass the threshold.
TEST(SilentHead, GroupEntersThroughItsSubgroups) {
  Rng rng(77);
  const int n = 50;
  Matrix x = rng.normal_matrix(n, 8);
  std::vector<double> y(n);
  for (int i = 0; i < n; ++i) y[i] = 1.5 * x(i, 4) - 1.2 * x(i, 5) + 0.1 * rng.normal();
  // Groups {0}, {1, 2}, {3 .. 7} = head 3, subgroups {4, 5} and {6, 7}.
  const std::vector<GroupShape> shapes = {{1, {}}, {2, {1}}, {5, {2, 2}}};
  PathCall c = PathCall::make(x, y, shapes, 10);
  c.reset_outputs(0.0);
  c.run();
  ASSERT_EQ(c.error_code, PathCall::kIntSentinel);
  ASSERT_EQ(c.n_fitted, 10);
  // The head's own gradient is far below what the first stored value asks.
  double head = 0.0;
  for (int i = 0; i < n; ++i) head += x(i, 3) * y[i] / n;
  EXPECT_LT(std::fabs(head), c.lambda_path[1] * c.group_weight[2]);
  // Variable 1 enters first (it takes no penalty), the silent-head group next.
  EXPECT_EQ(c.active_groups[0], 1);
  EXPECT_EQ(c.active_groups[1], 3);
  EXPECT_NE(c.coef(4, 2), 0.0);
  EXPECT_NE(c.coef(5, 2), 0.0);
}

// The fit stored at index 2 of a generated path is the optimum at index 2's
// own levels: lambda_path(2), subgroup_factor(2), element_factor(2), even when
// index 1's factors differ.
TEST(GeneratedPath, IndexTwoUsesItsOwnFactors) {
  const std::vector<GroupShape> shapes = {{1, {}}, {3, {2}}, {5, {2, 2}}, {4, {1, 2}}};
  Rng rng(5);
  const LayoutArrays lay = LayoutArrays::from_shapes(shapes);
  Matrix x = rng.normal_matrix(40, lay.n_vars);
  std::vector<double> y(40);
  for (int i = 0; i < 40; ++i) {
    y[i] = x(i, 2) - x(i, 3) + 2.0 * x(i, 6) + x(i, 10) + 0.5 * rng.normal();
  }
  PathCall c = PathCall::make(x, y, shapes, 4);
  c.group_weight[0] = 0.0;
  c.lambda_ratio = 0.1;
  c.reset_outputs(0.0);
  c.subgroup_factor = {0.2, 2.0, 2.0, 2.0, 0.0, 0.0};
  c.element_factor = {0.1, 1.0, 1.0, 1.0, 0.0, 0.0};
  c.run();
  ASSERT_EQ(c.error_code, PathCall::kIntSentinel);
  ASSERT_EQ(c.n_fitted, 4);
  PenalizedProblem pp;
  pp.x = &x;
  pp.y = &y;
  pp.lay = lay;
  pp.group_weight = c.group_weight;
  pp.var_weight = c.var_weight;
  for (int l = 2; l <= 4; ++l) {
    const double cl = c.lambda_path[l - 1];
    const LevelTriple lv{cl, cl * c.subgroup_factor[l - 1], cl * c.element_factor[l - 1]};
    const double f_core =
        objective(pp, lv, c.intercept_path[l - 1],
                  c.coef_path.data() + static_cast<std::size_t>(l - 1) * c.n_vars);
    const ReferenceFit ref = solve_reference(pp, lv, {});
    const double f_ref = objective(pp, lv, ref.b0, ref.b.data());
    EXPECT_LE(f_core - f_ref, 1e-8 * f_ref)
        << "index " << l << ": core " << f_core << " reference " << f_ref;
  }
}

// A binding box holds every coefficient except variable 1's.
TEST(PathBox, CoefficientsStayInTheirBox) {
  Rng rng(31);
  const int n = 40;
  Matrix x = rng.normal_matrix(n, 9);
  std::vector<double> y(n);
  for (int i = 0; i < n; ++i) y[i] = 3.0 * x(i, 1) - 2.0 * x(i, 4) + x(i, 7) + rng.normal();
  const std::vector<GroupShape> shapes = {{1, {}}, {3, {2}}, {3, {1, 1}}, {2, {1}}};
  PathCall c = PathCall::make(x, y, shapes, 8);
  c.lower_bound = {-0.05, -0.5, 0.0, -0.3};
  c.upper_bound = {0.05, 0.4, 1.0, 0.3};
  c.reset_outputs(0.0);
  c.run();
  ASSERT_EQ(c.error_code, PathCall::kIntSentinel);
  ASSERT_EQ(c.n_fitted, 8);
  bool some_at_bound = false;
  for (int l = 2; l <= 8; ++l) {
    for (int g = 1; g < 4; ++g) {
      for (int j = c.lay.group_first[g] - 1; j < c.lay.group_last[g]; ++j) {
        const double b = c.coef(j, l);
        EXPECT_GE(b, c.lower_bound[g]) << l << " " << j;
        EXPECT_LE(b, c.upper_bound[g]) << l << " " << j;
        some_at_bound = some_at_bound || b == c.upper_bound[g] || b == c.lower_bound[g];
      }
    }
  }
  EXPECT_TRUE(some_at_bound);
}

}  // namespace
}  // namespace korvane_test
