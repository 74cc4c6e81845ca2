// The compressed-column path routine against the dense one on the same design:
// the same fits, one pair of factors for the whole path, and columns that
// store nothing.
#include <gtest/gtest.h>

#include <cmath>
#include <tuple>
#include <vector>

#include "test_support.h"

namespace korvane_test {
namespace {

// Groups {0}, {1,2,3} with subgroup {2,3}, {4..7} with subgroups {5},{6,7},
// {8,9} with subgroup {9}, {10,11,12} without subgroups; about half of the
// entries are exact zeros and column 11 stores nothing at all.
PathCall sparse_case(int n_lambda) {
  Rng rng(11);
  const int n = 50, p = 13;
  Matrix x = rng.normal_matrix(n, p);
  for (double& v : x.v) {
    if (std::fabs(v) < 0.7) v = 0.0;
  }
  for (int i = 0; i < n; ++i) x(i, 11) = 0.0;
  std::vector<double> y(n);
  for (int i = 0; i < n; ++i) {
    y[i] = 0.8 * x(i, 1) - 0.6 * x(i, 3) + 1.1 * x(i, 5) - 0.9 * x(i, 7) + 0.4 * x(i, 12) +
           0.3 * rng.normal();
  }
  return PathCall::make(x, y, {{1, {}}, {3, {2}}, {4, {1, 2}}, {2, {1}}, {3, {}}}, n_lambda);
}

// generated sequence, fit_intercept
using SparseParam = std::tuple<bool, bool>;

class SparsePath : public ::testing::TestWithParam<SparseParam> {};

TEST_P(SparsePath, AgreesWithTheDenseRoutine) {
  const auto [generated, intercept] = GetParam();
  const int n_lambda = 12;
  PathCall dense = sparse_case(n_lambda);
  dense.fit_intercept = intercept ? 1 : 0;
  // One pair of factors for the whole path, repeated at every index for the
  // dense routine.
  dense.subgroup_factor.assign(dense.subgroup_factor.size(), 0.6);
  dense.element_factor.assign(dense.element_factor.size(), 0.25);
  if (!generated) {
    std::vector<double> lambdas;
    for (int l = 0; l < n_lambda; ++l) lambdas.push_back(0.4 * std::pow(0.75, l));
    dense.set_user_lambda(lambdas);
  }
  PathCall sparse = dense;
  dense.run();
  sparse.run_sparse();

  ASSERT_EQ(dense.error_code, PathCall::kIntSentinel);
  ASSERT_EQ(sparse.error_code, PathCall::kIntSentinel);
  ASSERT_EQ(sparse.n_fitted, dense.n_fitted);
  ASSERT_EQ(dense.n_fitted, n_lambda);
  EXPECT_EQ(sparse.lambda_ratio, dense.lambda_ratio);
  for (int l = 1; l <= n_lambda; ++l) {
    EXPECT_NEAR(sparse.lambda_path[l - 1], dense.lambda_path[l - 1], 1e-12) << "index " << l;
    EXPECT_NEAR(sparse.mse_path[l - 1], dense.mse_path[l - 1], 1e-10) << "index " << l;
    if (generated && l == 1) continue;  // only lambda and mse are written there
    EXPECT_NEAR(sparse.intercept_path[l - 1], dense.intercept_path[l - 1], 1e-9) << l;
    EXPECT_EQ(sparse.n_active_path[l - 1], dense.n_active_path[l - 1]) << "index " << l;
    for (int j = 0; j < dense.n_vars; ++j) {
      EXPECT_NEAR(sparse.coef(j, l), dense.coef(j, l), 1e-9) << "variable " << j << ", index " << l;
    }
  }
  EXPECT_EQ(sparse.active_groups, dense.active_groups);
}

INSTANTIATE_TEST_SUITE_P(Sequences, SparsePath,
                         ::testing::Combine(::testing::Bool(), ::testing::Bool()),
                         [](const ::testing::TestParamInfo<SparseParam>& info) {
                           return std::string(std::get<0>(info.param) ? "generated" : "user") +
                                  (std::get<1>(info.param) ? "_intercept" : "_no_intercept");
                         });

TEST(SparsePathFactors, EntriesPastTheFirstAreNeverRead) {
  PathCall a = sparse_case(8);
  a.subgroup_factor.assign(a.subgroup_factor.size(), 0.5);
  a.element_factor.assign(a.element_factor.size(), 0.2);
  PathCall b = a;
  for (std::size_t i = 1; i < b.subgroup_factor.size(); ++i) {
    b.subgroup_factor[i] = kNaN;
    b.element_factor[i] = 1e6;
  }
  a.run_sparse();
  b.run_sparse();
  ASSERT_EQ(a.n_fitted, 8);
  EXPECT_EQ(b.n_fitted, a.n_fitted);
  EXPECT_EQ(b.n_passes, a.n_passes);
  EXPECT_EQ(b.coef_path, a.coef_path);
  EXPECT_EQ(b.lambda_path, a.lambda_path);
  EXPECT_EQ(b.mse_path, a.mse_path);
}

TEST(SparsePathColumns, AColumnThatStoresNothingStaysAtZero) {
  PathCall c = sparse_case(10);
  c.lambda_ratio = 1e-4;
  c.reset_outputs(0.0);  // rows of groups never active stay as passed
  c.run_sparse();
  ASSERT_EQ(c.n_fitted, 10);
  for (int l = 2; l <= c.n_fitted; ++l) EXPECT_EQ(c.coef(11, l), 0.0) << "index " << l;
  // Its group {10,11,12} does enter the path through column 12.
  EXPECT_NE(c.coef(12, c.n_fitted), 0.0);
}

}  // namespace
}  // namespace korvane_test
