// The Newton finish on the working set's Gram matrix: on tall designs with
// strongly correlated columns, where coordinate and block steps crawl, the
// path reaches the minimum of its objective (checked against the reference
// solver of the tests) in few passes, for least squares and the logistic
// Newton loss, with single columns and with groups.
#include <gtest/gtest.h>

#include <cmath>
#include <tuple>
#include <vector>

#include "path_fixture.h"

namespace korvane_test {
namespace {

using korvane::DenseDesign;
using korvane::PathControl;
using korvane::Penalty;
using korvane::Problem;

struct Correlated {
  int n = 600;
  int p = 16;
  Matrix x;
  std::vector<double> y;
  LayoutArrays arrays;
  std::vector<double> gw, vw, curv, lower, upper;

  Correlated(int group_size, bool logistic) : x(n, p), y(n) {
    Rng rng(41);
    // Columns of an AR(1) process with coefficient 0.98: neighbours are
    // nearly collinear.
    for (int i = 0; i < n; ++i) {
      double prev = rng.normal();
      for (int j = 0; j < p; ++j) {
        const double v = j == 0 ? prev : 0.98 * prev + std::sqrt(1.0 - 0.98 * 0.98) * rng.normal();
        x(i, j) = v;
        prev = v;
      }
    }
    for (int i = 0; i < n; ++i) {
      const double eta = 1.5 * x(i, 1) - 1.0 * x(i, 2) + 0.8 * x(i, 9) + 0.5 * x(i, 14);
      y[i] = logistic ? (eta + 0.3 * rng.normal() > 0.0 ? 1.0 : -1.0) : eta + 0.5 * rng.normal();
    }
    std::vector<GroupShape> shapes(p / group_size, GroupShape{group_size, {}});
    arrays = LayoutArrays::from_shapes(shapes);
    const int ng = arrays.n_groups;
    gw.assign(ng, std::sqrt(static_cast<double>(group_size)));
    vw.assign(p, 1.0);
    lower.assign(ng, -kInf);
    upper.assign(ng, kInf);
    curv.resize(ng);
    for (int g = 0; g < ng; ++g) {
      curv[g] = largest_eigenvalue(x, arrays.group_first[g] - 1, arrays.group_size[g], n) *
                (logistic ? 0.25 : 1.0);
    }
  }
};

class WorkingSetNewton : public testing::TestWithParam<std::tuple<int, bool>> {};

TEST_P(WorkingSetNewton, ReachesTheMinimumInFewPasses) {
  const auto [group_size, logistic] = GetParam();
  const Correlated c(group_size, logistic);
  const korvane::Layout layout = c.arrays.layout();
  Penalty pen{c.gw.data(), c.vw.data(), c.curv.data(), c.lower.data(), c.upper.data()};
  pen.head_exempt = false;
  pen.first_var_free = false;
  const Problem pb{layout, pen};
  const DenseDesign x{c.x.v.data(), c.n, c.p};

  // Group norms only (element and subgroup levels zero): with single columns
  // that is the lasso.
  const double top = 0.5 * lambda_max_of(c.x, c.y);
  std::vector<double> lambda;
  for (int l = 0; l < 8; ++l) lambda.push_back(top * std::pow(1e-3, l / 7.0));
  const int nl = static_cast<int>(lambda.size());
  double ratio = 1.0;
  const double sub = 0.0, el = 0.0;
  const int ng = c.arrays.n_groups;
  PathControl ctl{ng, nl, &ratio, lambda.data(), &sub, &el, korvane::Limits{1e-12, 1000000, ng, 1}};
  ctl.lambda_before = lambda[0] * 1.5;
  const PathRun run =
      logistic
          ? fit_standard<DenseDesign, korvane::LogisticNewton>(pb, x, c.y.data(), ctl, false)
          : fit_standard<DenseDesign, korvane::LeastSquaresBlocks>(pb, x, c.y.data(), ctl, false);
  ASSERT_EQ(run.code, 0);
  ASSERT_EQ(run.n_fitted, nl);
  // Coordinate steps alone take thousands of passes on this design.
  EXPECT_LT(run.passes, 600);

  PenalizedProblem ref;
  ref.x = &c.x;
  ref.y = &c.y;
  ref.lay = c.arrays;
  ref.group_weight = c.gw;
  ref.var_weight = c.vw;
  expect_reference_objective(ref, run, lambda, 0.0, logistic, 1e-10, 0.0);
}

INSTANTIATE_TEST_SUITE_P(SinglesAndGroups, WorkingSetNewton,
                         testing::Combine(testing::Values(1, 4), testing::Bool()));

}  // namespace
}  // namespace korvane_test
