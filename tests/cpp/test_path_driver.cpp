// The exported least-squares path routine, called by reference exactly as R
// calls it: error codes, what is written and what is not, the generated
// sequence, the stops, and inputs that must not make it loop.
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <vector>

#include "test_support.h"

namespace korvane_test {
namespace {

Data standard_data(std::uint64_t seed = 3, int n = 40) {
  Rng rng(seed);
  Data d{rng.normal_matrix(n, 13), {}};
  std::vector<double> beta(13, 0.0);
  beta[1] = 0.8;
  beta[2] = -0.5;
  beta[3] = 0.6;
  beta[5] = 1.0;  // group {4..7}: silent head, loud subgroups
  beta[6] = 0.7;
  beta[7] = -0.7;
  d.y.resize(n);
  for (int i = 0; i < n; ++i) {
    double s = 0.5 * rng.normal();
    for (int j = 0; j < 13; ++j) s += d.x(i, j) * beta[j];
    d.y[i] = s;
  }
  return d;
}

PathCall standard_call(int n_lambda) {
  const Data d = standard_data();
  return PathCall::make(d.x, d.y, standard_groups(), n_lambda);
}

// Every entry from `from` (0-based) on still holds its sentinel.
template <class T>
void expect_sentinel_from(const std::vector<T>& v, std::size_t from, T sentinel, const char* what) {
  for (std::size_t i = from; i < v.size(); ++i)
    EXPECT_EQ(v[i], sentinel) << what << "[" << i << "]";
}

std::vector<double> user_sequence(double lmax, std::initializer_list<double> fractions) {
  std::vector<double> v;
  for (double f : fractions) v.push_back(lmax * f);
  return v;
}

// ------------------------------------------------------------ error 10000

TEST(PathErrors, NoUsableGroupTouchesNothingElse) {
  struct Row {
    const char* name;
    std::function<void(PathCall&)> edit;
  };
  const std::vector<Row> rows = {
      {"no_groups", [](PathCall& c) { c.lay.n_groups = 0; }},
      {"all_weights_zero", [](PathCall& c) { c.group_weight.assign(c.group_weight.size(), 0.0); }},
      {"all_weights_negative",
       [](PathCall& c) { c.group_weight.assign(c.group_weight.size(), -1.0); }},
      {"zero_and_negative",
       [](PathCall& c) {
         c.group_weight = {0, -1, 0, -2, -0.0};
       }},
      {"zero_and_nan",
       [](PathCall& c) {
         c.group_weight = {0, kNaN, 0, kNaN, 0};
       }},
  };
  for (const Row& row : rows) {
    PathCall c = standard_call(5);
    c.lambda_ratio = 1e-9;
    row.edit(c);
    c.run();
    EXPECT_EQ(c.error_code, 10000) << row.name;
    EXPECT_EQ(c.n_passes, kI) << row.name;
    EXPECT_EQ(c.lambda_ratio, 1e-9) << row.name;
    EXPECT_EQ(c.n_fitted, kI) << row.name;
    expect_sentinel_from(c.lambda_path, 0, kS, row.name);
    expect_sentinel_from(c.mse_path, 0, kS, row.name);
    expect_sentinel_from(c.intercept_path, 0, kS, row.name);
    expect_sentinel_from(c.coef_path, 0, kS, row.name);
    expect_sentinel_from(c.active_groups, 0, kI, row.name);
    expect_sentinel_from(c.n_active_path, 0, kI, row.name);
  }
}

// ------------------------------------------------------------ n_lambda = 0

TEST(PathOutputs, NoPenaltyValueRequested) {
  for (double ratio : {1e-9, 1.0}) {
    PathCall c = standard_call(0);
    c.lambda_ratio = ratio;
    c.run();
    EXPECT_EQ(c.lambda_ratio, ratio < 1.0 ? kRatioFloor : ratio);
    EXPECT_EQ(c.n_passes, 0);
    for (int k = 0; k < c.max_active_groups; ++k) EXPECT_EQ(c.active_groups[k], 0) << k;
    expect_sentinel_from(c.active_groups, c.max_active_groups, kI, "active_groups");
    EXPECT_EQ(c.error_code, kI);
    EXPECT_EQ(c.n_fitted, kI);
    expect_sentinel_from(c.lambda_path, 0, kS, "lambda_path");
    expect_sentinel_from(c.mse_path, 0, kS, "mse_path");
    expect_sentinel_from(c.intercept_path, 0, kS, "intercept_path");
    expect_sentinel_from(c.coef_path, 0, kS, "coef_path");
    expect_sentinel_from(c.n_active_path, 0, kI, "n_active_path");
  }
}

// ------------------------------------------------------ generated sequence

TEST(GeneratedSequence, RatioFloorIsWrittenBack) {
  struct Row {
    double in, out;
  };
  for (const Row r : {Row{1e-9, kRatioFloor}, Row{0.0, kRatioFloor}, Row{-3.0, kRatioFloor},
                      Row{kRatioFloor, kRatioFloor}, Row{1e-6, 1e-6}, Row{0.5, 0.5}}) {
    PathCall c = standard_call(3);
    c.lambda_ratio = r.in;
    c.run();
    EXPECT_EQ(c.lambda_ratio, r.out) << r.in;
    EXPECT_EQ(c.error_code, kI) << r.in;
    EXPECT_EQ(c.n_fitted, 3) << r.in;
  }
  EXPECT_EQ(kRatioFloor, static_cast<double>(1.0e-6f));
}

TEST(GeneratedSequence, IndexOneAndTheGeometricSteps) {
  for (const double ratio : {0.01, 0.999}) {
    PathCall c = standard_call(10);
    c.lambda_ratio = ratio;
    c.run();
    ASSERT_EQ(c.error_code, kI);
    ASSERT_EQ(c.n_fitted, 10);
    const double step = std::pow(ratio, 1.0 / 9.0);
    // Index 1: lambda and mse only, the all-zero model above index 2.
    EXPECT_EQ(c.lambda_path[0], c.lambda_path[1] / std::max(0.99, step)) << ratio;
    double mse0 = 0.0;
    for (double yi : c.response) mse0 += (yi / c.n_obs) * yi;
    EXPECT_EQ(c.mse_path[0], mse0);
    EXPECT_EQ(c.intercept_path[0], kS);
    EXPECT_EQ(c.n_active_path[0], kI);
    for (int j = 0; j < c.n_vars; ++j) EXPECT_EQ(c.coef(j, 1), kS) << j;
    for (int l = 2; l < 10; ++l) EXPECT_EQ(c.lambda_path[l], c.lambda_path[l - 1] * step) << l;
    // Index 2 is the first trial value of the search, lambda_max * 0.99f^k,
    // at which a second group joined the working set.
    const double lmax = lambda_max_of(Matrix(c.n_obs, c.n_vars, c.design), c.response);
    double trial = lmax * kSearchFactor;
    while (trial > c.lambda_path[1] * (1 + 1e-12)) trial *= kSearchFactor;
    EXPECT_NEAR(c.lambda_path[1], trial, 1e-12 * lmax);
    expect_sentinel_from(c.lambda_path, 10, kS, "lambda_path");
    expect_sentinel_from(c.n_active_path, 10, kI, "n_active_path");
  }
}

TEST(GeneratedSequence, ShortPaths) {
  {
    PathCall c = standard_call(2);
    c.run();
    EXPECT_EQ(c.error_code, kI);
    EXPECT_EQ(c.n_fitted, 2);
    EXPECT_NE(c.lambda_path[1], kS);
    expect_sentinel_from(c.lambda_path, 2, kS, "lambda_path");
    expect_sentinel_from(c.mse_path, 2, kS, "mse_path");
    expect_sentinel_from(c.intercept_path, 2, kS, "intercept_path");
    expect_sentinel_from(c.coef_path, 2 * static_cast<std::size_t>(c.n_vars), kS, "coef_path");
  }
  {
    // One value: there is no room for index 2, so only index 1 is written.
    PathCall c = standard_call(1);
    c.run();
    EXPECT_EQ(c.error_code, kI);
    EXPECT_EQ(c.n_fitted, kI);
    EXPECT_GT(c.n_passes, 0);
    EXPECT_NE(c.lambda_path[0], kS);
    EXPECT_NE(c.mse_path[0], kS);
    expect_sentinel_from(c.lambda_path, 1, kS, "lambda_path");
    expect_sentinel_from(c.mse_path, 1, kS, "mse_path");
    expect_sentinel_from(c.intercept_path, 0, kS, "intercept_path");
    expect_sentinel_from(c.n_active_path, 0, kI, "n_active_path");
    expect_sentinel_from(c.coef_path, 0, kS, "coef_path");
  }
}

// --------------------------------------------------------------- the stops

TEST(PathStops, NonzeroGroupStopFromMinOfNLambdaAndSix) {
  struct Row {
    bool generated;
    int n_lambda, max_nonzero, expected;
  };
  const std::vector<Row> rows = {{false, 10, 0, 6}, {false, 10, 5, 10}, {false, 4, 0, 4},
                                 {true, 10, 0, 6},  {true, 3, 0, 3},    {true, 12, 5, 12}};
  for (const Row& r : rows) {
    PathCall c = standard_call(r.n_lambda);
    if (!r.generated) {
      std::vector<double> lam;
      const double lmax = lambda_max_of(Matrix(c.n_obs, c.n_vars, c.design), c.response);
      for (int l = 0; l < r.n_lambda; ++l) lam.push_back(lmax * 0.5 * std::pow(0.7, l));
      c.set_user_lambda(lam);
    }
    c.max_nonzero_groups = r.max_nonzero;
    c.run();
    EXPECT_EQ(c.error_code, kI);
    EXPECT_EQ(c.n_fitted, r.expected) << r.generated << " " << r.n_lambda << " " << r.max_nonzero;
    expect_sentinel_from(c.lambda_path, static_cast<std::size_t>(r.expected), kS, "lambda_path");
  }
}

TEST(PathStops, CapacityExceeded) {
  const Data d = standard_data();
  const double lmax = lambda_max_of(d.x, d.y);
  {
    // Index 1 holds nothing nonzero; at index 2 several groups move.
    PathCall c = PathCall::make(d.x, d.y, standard_groups(), 2);
    c.set_user_lambda(user_sequence(lmax, {10.0, 0.05}));
    c.max_active_groups = 1;
    c.reset_outputs();
    c.run();
    EXPECT_EQ(c.error_code, -10000 - 2);
    EXPECT_EQ(c.n_fitted, 1);
    EXPECT_EQ(c.n_active_path[0], 1);  // variable 1 alone
    EXPECT_EQ(c.active_groups[0], 1);
    EXPECT_EQ(c.lambda_path[1], kS);  // index 2 is not stored
    expect_sentinel_from(c.active_groups, 1, kI, "active_groups");
  }
  {
    PathCall c = PathCall::make(d.x, d.y, standard_groups(), 6);
    c.max_active_groups = 1;
    c.reset_outputs();
    c.run();
    EXPECT_EQ(c.error_code, -10000 - 2);
    EXPECT_EQ(c.n_fitted, kI);
    expect_sentinel_from(c.active_groups, 1, kI, "active_groups");
  }
}

// With no room in the active list at all, a group that moves during the search
// for the first value exceeds the capacity while the working set still holds
// at most one group, so the search goes on; the call must still end with the
// capacity code and stay inside its arrays.
TEST(PathStops, ZeroCapacityEndsWithTheCapacityCode) {
  const Data d = standard_data();
  const double lmax = lambda_max_of(d.x, d.y);
  for (const bool generated : {false, true}) {
    PathCall c = PathCall::make(d.x, d.y, standard_groups(), 4);
    if (!generated) c.set_user_lambda(user_sequence(lmax, {0.1, 0.05, 0.02, 0.01}));
    c.max_active_groups = 0;
    c.reset_outputs();
    c.run();
    EXPECT_EQ(c.error_code, generated ? -10002 : -10001);
    expect_sentinel_from(c.active_groups, 0, kI, "active_groups");
  }
}

TEST(PathStops, PassLimit) {
  const Data d = standard_data();
  const double lmax = lambda_max_of(d.x, d.y);
  // Tolerance 0: no pass converges, and exactly max_passes + 1 passes run.
  for (const bool generated : {false, true}) {
    PathCall c = PathCall::make(d.x, d.y, standard_groups(), 4);
    if (!generated) c.set_user_lambda(user_sequence(lmax, {0.3, 0.1, 0.05, 0.02}));
    c.tolerance = 0.0;
    c.max_passes = 50;
    c.run();
    EXPECT_EQ(c.error_code, generated ? 10001 : -1);
    EXPECT_EQ(c.n_passes, 51);
    EXPECT_EQ(c.n_fitted, kI);
    if (generated) expect_sentinel_from(c.lambda_path, 0, kS, "lambda_path");
  }
  {
    PathCall c = PathCall::make(d.x, d.y, standard_groups(), 2);
    c.set_user_lambda(user_sequence(lmax, {0.1, 0.05}));
    c.max_passes = 0;
    c.run();
    EXPECT_EQ(c.error_code, -1);
    EXPECT_EQ(c.n_passes, 1);
  }
  // The limit counts passes over the whole path: with exactly the passes that
  // the first two indexes need, the third fails and the first two stay stored.
  const std::vector<double> lam = user_sequence(lmax, {0.5, 0.2, 0.05, 0.02});
  PathCall full = PathCall::make(d.x, d.y, standard_groups(), 2);
  full.set_user_lambda({lam[0], lam[1]});
  full.run();
  ASSERT_EQ(full.error_code, kI);
  ASSERT_EQ(full.n_fitted, 2);
  PathCall limited = PathCall::make(d.x, d.y, standard_groups(), 4);
  limited.set_user_lambda(lam);
  limited.max_passes = full.n_passes;
  limited.run();
  EXPECT_EQ(limited.error_code, -3);
  EXPECT_EQ(limited.n_fitted, 2);
  EXPECT_EQ(limited.n_passes, full.n_passes + 1);
  for (int l = 0; l < 2; ++l) {
    EXPECT_EQ(limited.lambda_path[l], full.lambda_path[l]);
    EXPECT_EQ(limited.intercept_path[l], full.intercept_path[l]);
    EXPECT_EQ(limited.mse_path[l], full.mse_path[l]);
  }
  for (int j = 0; j < 2 * d.x.p; ++j) EXPECT_EQ(limited.coef_path[j], full.coef_path[j]) << j;
  EXPECT_EQ(limited.lambda_path[2], kS);
}

// Every pass of a cycle can converge while the snapshot test keeps restarting
// the cycle: here group 2's curvature is far too small, so its single
// coefficient jumps between the ends of its box on every pass, with a change
// that its own curvature weights below the tolerance. The pass limit must
// still end the call.
TEST(PathStops, SnapshotRestartsEndAtThePassLimit) {
  Matrix x(4, 2);
  std::vector<double> y(4);
  for (int i = 0; i < 4; ++i) {
    x(i, 0) = 1.0;
    x(i, 1) = i % 2 == 0 ? 1.0 : -1.0;  // orthogonal to column 1
    y[i] = 0.5 * x(i, 0) + 0.3 * x(i, 1);
  }
  PathCall c = PathCall::make(x, y, {{1, {}}, {1, {}}}, 1);
  c.set_user_lambda({0.01});
  c.fit_intercept = 0;
  c.group_curvature[1] = 1e-10;
  c.lower_bound[1] = -1.0;
  c.upper_bound[1] = 1.0;
  c.max_passes = 100;
  c.run();
  EXPECT_EQ(c.error_code, -1);
  EXPECT_EQ(c.n_passes, 101);
  EXPECT_EQ(c.n_fitted, kI);
}

// -------------------------------------------------------------- intercept

TEST(PathIntercept, LargeFirstValueLeavesOnlyTheUnpenalizedParts) {
  const Data d = standard_data();
  const double lmax = lambda_max_of(d.x, d.y);
  double mean = 0.0, xy = 0.0, xx = 0.0;
  for (int i = 0; i < d.x.n; ++i) {
    mean += d.y[i] / d.x.n;
    xy += d.x(i, 0) * d.y[i];
    xx += d.x(i, 0) * d.x(i, 0);
  }
  {
    // With an intercept, no penalized group enters at a value above every
    // score, but variable 1 does: the fit is the simple regression on it.
    PathCall c = PathCall::make(d.x, d.y, standard_groups(), 3);
    c.set_user_lambda(user_sequence(lmax, {10.0, 0.1, 0.05}));
    c.reset_outputs(0.0);
    c.run();
    ASSERT_EQ(c.n_fitted, 3);
    double mx = 0.0;
    for (int i = 0; i < d.x.n; ++i) mx += d.x(i, 0) / d.x.n;
    const double slope = (xy / d.x.n - mx * mean) / (xx / d.x.n - mx * mx);
    EXPECT_NEAR(c.coef(0, 1), slope, 1e-8 * std::fabs(slope));
    EXPECT_NEAR(c.intercept_path[0], mean - slope * mx, 1e-8);
    EXPECT_EQ(c.n_active_path[0], 1);
    EXPECT_EQ(c.active_groups[0], 1);
    for (int j = 1; j < d.x.p; ++j) EXPECT_EQ(c.coef(j, 1), 0.0);
  }
  {
    // Without one, group 1 is updated from the first pass and variable 1 takes
    // its least-squares value; intercept_path is 0 at every stored index.
    PathCall c = PathCall::make(d.x, d.y, standard_groups(), 3);
    c.set_user_lambda(user_sequence(lmax, {10.0, 0.1, 0.05}));
    c.fit_intercept = 0;
    c.reset_outputs(0.0);
    c.run();
    ASSERT_EQ(c.n_fitted, 3);
    for (int l = 0; l < 3; ++l) EXPECT_EQ(c.intercept_path[l], 0.0) << l;
    EXPECT_NEAR(c.coef(0, 1), xy / xx, 1e-8 * std::fabs(xy / xx));
    for (int j = 1; j < d.x.p; ++j) EXPECT_EQ(c.coef(j, 1), 0.0);
    EXPECT_EQ(c.n_active_path[0], 1);
    EXPECT_EQ(c.active_groups[0], 1);
  }
  {
    PathCall c = PathCall::make(d.x, d.y, standard_groups(), 6);
    c.fit_intercept = 0;
    c.run();
    ASSERT_EQ(c.n_fitted, 6);
    for (int l = 1; l < 6; ++l) EXPECT_EQ(c.intercept_path[l], 0.0) << l;
  }
}

// ------------------------------------------------- the search always ends

TEST(PathSearch, EndsForEveryInput) {
  // floor: the search ran down to lambda_max * lambda_ratio; zero: lambda_max
  // is 0, so the first trial value already ends it; nan: lambda_max is NaN.
  enum class SearchEnd { floor, zero, nan };
  struct Row {
    const char* name;
    std::vector<GroupShape> shapes;
    int fit_intercept;
    std::function<void(Matrix&, std::vector<double>&)> edit;
    SearchEnd end;
  };
  const auto none = [](Matrix&, std::vector<double>&) {};
  const std::vector<Row> rows = {
      {"single_group", {{13, {6, 6}}}, 1, none, SearchEnd::floor},
      {"single_group_no_intercept", {{13, {6, 6}}}, 0, none, SearchEnd::floor},
      {"constant_response", standard_groups(), 1,
       [](Matrix&, std::vector<double>& y) { y.assign(y.size(), 3.0); }, SearchEnd::floor},
      {"zero_response", standard_groups(), 1,
       [](Matrix&, std::vector<double>& y) { y.assign(y.size(), 0.0); }, SearchEnd::zero},
      {"zero_design", standard_groups(), 1,
       [](Matrix& x, std::vector<double>&) { x.v.assign(x.v.size(), 0.0); }, SearchEnd::zero},
      {"second_group_silent_no_intercept",
       {{1, {}}, {12, {5, 6}}},
       0,
       [](Matrix& x, std::vector<double>&) {
         for (int j = 1; j < x.p; ++j)
           for (int i = 0; i < x.n; ++i) x(i, j) = 0.0;
       },
       SearchEnd::floor},
      {"nan_response", standard_groups(), 1, [](Matrix&, std::vector<double>& y) { y[3] = kNaN; },
       SearchEnd::nan},
  };
  for (const Row& row : rows) {
    Data d = standard_data();
    row.edit(d.x, d.y);
    PathCall c = PathCall::make(d.x, d.y, row.shapes, 5);
    c.fit_intercept = row.fit_intercept;
    c.lambda_ratio = 0.05;
    c.reset_outputs(0.0);
    c.run();
    EXPECT_EQ(c.error_code, kI) << row.name;
    EXPECT_EQ(c.n_fitted, 5) << row.name;
    EXPECT_GE(c.n_passes, 1) << row.name;
    if (row.end == SearchEnd::floor) {
      const double floor = lambda_max_of(d.x, d.y) * 0.05;
      EXPECT_LE(c.lambda_path[1], floor * (1 + 1e-12)) << row.name;
      EXPECT_GT(c.lambda_path[1], floor * kSearchFactor * (1 - 1e-12)) << row.name;
    } else if (row.end == SearchEnd::zero) {
      EXPECT_EQ(c.lambda_path[1], 0.0) << row.name;
      EXPECT_EQ(c.lambda_path[0], 0.0) << row.name;
    } else {
      EXPECT_TRUE(std::isnan(c.lambda_path[1])) << row.name;
    }
  }
}

TEST(PathSearch, ConstantResponseFitsTheInterceptOnly) {
  Data d = standard_data();
  d.y.assign(d.y.size(), 3.0);
  PathCall c = PathCall::make(d.x, d.y, standard_groups(), 4);
  c.reset_outputs(0.0);
  c.run();
  ASSERT_EQ(c.n_fitted, 4);
  for (int l = 1; l < 4; ++l) {
    EXPECT_NEAR(c.intercept_path[l], 3.0, 1e-14) << l;
    EXPECT_EQ(c.n_active_path[l], 0) << l;
    EXPECT_NEAR(c.mse_path[l], 0.0, 1e-28) << l;
  }
  for (double b : c.coef_path) EXPECT_EQ(b, 0.0);
}

}  // namespace
}  // namespace korvane_test
