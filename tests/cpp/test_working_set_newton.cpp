// The Newton finish on the working set's Gram matrix: on tall designs with
// strongly correlated columns, where coordinate and block steps crawl, the
// path reaches the minimum of its objective (checked against the reference
// solver of the tests) in few passes, for least squares and the logistic
// Newton loss, with single columns and with groups.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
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

// One Newton step of the lasso on a given Gram matrix (three single-column
// groups, no intercept): G = [1 .3 0; .3 1 0; 0 0 1], so the third
// coefficient's step is its own, d3 = g3 - el sign(b3). The step is taken
// whole where no sign flips, halved where the third coefficient would cross
// zero, and stopped there at zero with `clip`; `whole_step` must say which,
// whatever an earlier step left in it (the final check reads it to decide
// whether a further model may be skipped).
struct StepCase {
  const char* name;
  double b3, g3;  // the third coefficient and its gradient
  bool clip;
  double t;       // the fraction of the step taken
  bool clipped;   // the third coefficient stopped at zero
};

class WholeStep : public testing::TestWithParam<StepCase> {};

TEST_P(WholeStep, FlagSaysWhetherTheStepWentTheWholeWay) {
  const StepCase sc = GetParam();
  constexpr int p = 3, n = 10;
  const LayoutArrays arrays = LayoutArrays::from_shapes(std::vector<GroupShape>(p, GroupShape{1, {}}));
  const korvane::Layout layout = arrays.layout();
  std::vector<double> y(n, 1.0), gw(p, 1.0), vw(p, 1.0), curv(p, 1.0), lo(p, -kInf), hi(p, kInf);
  std::vector<int> active(p);
  korvane::SolveState st(layout, n, y.data(), true, korvane::View<int>(active.data(), p), true);
  korvane::Penalty pen{gw.data(), vw.data(), curv.data(), lo.data(), hi.data()};
  pen.head_exempt = false;
  pen.first_var_free = false;
  const korvane::Problem pb{layout, pen};
  const double el = 0.01;
  const korvane::Levels lv{0.0, 0.0, el};

  auto& cv = st.cov;
  cv.init(p, n, p);
  const double gram[p * p] = {1.0, 0.3, 0.0, 0.3, 1.0, 0.0, 0.0, 0.0, 1.0};
  const double b[p] = {1.0, -1.0, sc.b3};
  const double g[p] = {0.1, -0.05, sc.g3};
  for (int j = 0; j < p; ++j) {
    cv.listed[j] = j;
    cv.pos[j] = j;
    cv.column[j] = j;
    cv.wcol[j] = 0.0;
    cv.grad[j] = g[j];
    st.beta()[j] = b[j];
  }
  for (int k = 0; k < p * p; ++k) cv.gram.data()[k] = gram[k];
  cv.n_listed = p;
  cv.m = p;
  cv.rsum = 0.0;
  st.finish.init(p);
  // What an earlier step left: the opposite of the answer expected.
  const bool whole = sc.t == 1.0 && !sc.clipped;
  st.finish.whole_step = !whole;
  st.finish.clipped = !sc.clipped;

  // The step written out: the first two coefficients solve their 2 x 2
  // system, the third its own.
  const double r0 = g[0] - el, r1 = g[1] + el, r2 = g[2] - el * (b[2] > 0.0 ? 1.0 : -1.0);
  const double det = 1.0 - 0.09;
  const double d[p] = {(r0 - 0.3 * r1) / det, (r1 - 0.3 * r0) / det, r2};

  ASSERT_TRUE(korvane::working_set_newton_step(pb, lv, st, p, 0.0, false,
                                               -std::numeric_limits<double>::infinity(), nullptr,
                                               0.0, sc.clip));
  EXPECT_EQ(st.finish.whole_step, whole);
  EXPECT_EQ(st.finish.clipped, sc.clipped);
  EXPECT_NEAR(st.beta()[0], b[0] + sc.t * d[0], 1e-15);
  EXPECT_NEAR(st.beta()[1], b[1] + sc.t * d[1], 1e-15);
  if (sc.clipped) {
    EXPECT_EQ(st.beta()[2], 0.0);
  } else {
    EXPECT_NEAR(st.beta()[2], b[2] + sc.t * d[2], 1e-15);
  }
  // The gradients follow the move: g - G (b_new - b).
  for (int a = 0; a < p; ++a) {
    double moved = 0.0;
    for (int c = 0; c < p; ++c) moved += gram[a * p + c] * (st.beta()[c] - b[c]);
    EXPECT_NEAR(cv.grad[a], g[a] - moved, 1e-15) << "column " << a;
  }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, WholeStep,
    testing::Values(
        // No sign flips: the whole step.
        StepCase{"whole", 0.5, 0.02, false, 1.0, false},
        // d3 = -0.08 from 0.05 flips the sign: halved once (0.05 - 0.04).
        StepCase{"halved", 0.05, -0.07, false, 0.5, false},
        // The same with clipping: the whole step, the third at zero.
        StepCase{"clipped", 0.05, -0.07, true, 1.0, true},
        // With clipping allowed and nothing to clip: whole.
        StepCase{"clip_unused", 0.5, 0.02, true, 1.0, false}),
    [](const testing::TestParamInfo<StepCase>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace korvane_test
