// The exported logistic path routines, called by reference exactly as R calls
// them: error codes, what is written and what is not, the intercept start, the
// generated sequence, the stops, the factor positions read, the dense and
// compressed-column routines against each other, and interrupts.
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <string>
#include <tuple>
#include <vector>

#include "host_double.h"
#include "test_support.h"

namespace korvane_test {
namespace {

Data logistic_data(std::uint64_t seed = 5, int n = 60) {
  Rng rng(seed);
  Data d{rng.normal_matrix(n, 13), {}};
  std::vector<double> beta(13, 0.0);
  beta[1] = 1.0;
  beta[2] = -0.8;
  beta[3] = 0.7;
  beta[5] = 1.2;  // group {4..7}: silent head, loud subgroups
  beta[6] = 0.9;
  beta[7] = -0.9;
  d.y = logistic_labels(rng, d.x, 0.3, beta);
  return d;
}

PathCall standard_call(int n_lambda) {
  const Data d = logistic_data();
  return PathCall::make_logistic(d.x, d.y, standard_groups(), n_lambda);
}

// Largest |x_j^T w| / n for the pseudo-residuals w of the first margins: zero
// without an intercept, y * b0 with the intercept start b0 = 2 * mean(y).
double logistic_lambda_max(const Matrix& x, const std::vector<double>& y, bool intercept) {
  double b0 = 0.0;
  if (intercept) {
    for (double yi : y) b0 += yi;
    b0 = 2.0 * b0 / x.n;
  }
  std::vector<double> w(y.size());
  for (std::size_t i = 0; i < y.size(); ++i) w[i] = y[i] / (1.0 + std::exp(y[i] * b0));
  return lambda_max_of(x, w);
}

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

enum class Storage { dense, compressed };

void run(PathCall& c, Storage s) {
  if (s == Storage::dense) {
    c.run_logistic();
  } else {
    c.run_logistic_sparse();
  }
}

// Every driver case holds for both routines.
class LogisticDriver : public ::testing::TestWithParam<Storage> {
 protected:
  void run(PathCall& c) const { korvane_test::run(c, GetParam()); }
};

INSTANTIATE_TEST_SUITE_P(Storage, LogisticDriver,
                         ::testing::Values(Storage::dense, Storage::compressed),
                         [](const ::testing::TestParamInfo<Storage>& info) {
                           return std::string(info.param == Storage::dense ? "dense"
                                                                           : "compressed");
                         });

// ---------------------------------------------------------- nothing to fit

TEST_P(LogisticDriver, NoUsableGroupTouchesNothingElse) {
  struct Row {
    const char* name;
    std::function<void(PathCall&)> edit;
  };
  const std::vector<Row> rows = {
      {"no_groups", [](PathCall& c) { c.lay.n_groups = 0; }},
      {"all_weights_zero", [](PathCall& c) { c.group_weight.assign(c.group_weight.size(), 0.0); }},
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
    run(c);
    EXPECT_EQ(c.error_code, 10000) << row.name;
    EXPECT_EQ(c.n_passes, kI) << row.name;
    EXPECT_EQ(c.lambda_ratio, 1e-9) << row.name;
    EXPECT_EQ(c.n_fitted, kI) << row.name;
    expect_sentinel_from(c.lambda_path, 0, kS, row.name);
    expect_sentinel_from(c.intercept_path, 0, kS, row.name);
    expect_sentinel_from(c.coef_path, 0, kS, row.name);
    expect_sentinel_from(c.active_groups, 0, kI, row.name);
    expect_sentinel_from(c.n_active_path, 0, kI, row.name);
  }
}

TEST_P(LogisticDriver, NoPenaltyValueRequested) {
  for (double ratio : {1e-9, 1.0}) {
    PathCall c = standard_call(0);
    c.lambda_ratio = ratio;
    run(c);
    EXPECT_EQ(c.lambda_ratio, ratio < 1.0 ? kRatioFloor : ratio);
    EXPECT_EQ(c.n_passes, 0);
    for (int k = 0; k < c.max_active_groups; ++k) EXPECT_EQ(c.active_groups[k], 0) << k;
    expect_sentinel_from(c.active_groups, c.max_active_groups, kI, "active_groups");
    EXPECT_EQ(c.error_code, kI);
    EXPECT_EQ(c.n_fitted, kI);
    expect_sentinel_from(c.lambda_path, 0, kS, "lambda_path");
    expect_sentinel_from(c.intercept_path, 0, kS, "intercept_path");
    expect_sentinel_from(c.coef_path, 0, kS, "coef_path");
    expect_sentinel_from(c.n_active_path, 0, kI, "n_active_path");
  }
}

// ------------------------------------------------------------ intercept

// Column 1 is zeroed so that no variable can move at a huge penalty value and
// the intercept is all that is fitted. With a tolerance no step reaches, the
// first pass ends the fit: the stored intercept is the start 2 * mean(y) plus
// one step 4 * mean(y / (1 + exp(y * start))) taken from the start's margins.
TEST_P(LogisticDriver, InterceptStartAndStep) {
  Data d = logistic_data();
  for (int i = 0; i < d.x.n; ++i) d.x(i, 0) = 0.0;
  // The start is 2 * mean(y): 2, -2 and 1 here; from margins y * start the
  // step is 4 * mean(y / (1 + exp(y * start))).
  const double e = std::exp(1.0);
  struct Row {
    const char* name;
    int n_positive;  // labels +1 on the first n_positive observations, -1 after
    double expected;
  };
  const std::vector<Row> rows = {
      {"all_positive", 60, 2.0 + 4.0 / (1.0 + e * e)},
      {"all_negative", 0, -2.0 - 4.0 / (1.0 + e * e)},
      {"mixed", 45, 1.0 + 4.0 * (0.75 / (1.0 + e) - 0.25 / (1.0 + 1.0 / e))},
  };
  for (const Row& row : rows) {
    std::vector<double> y(d.x.n);
    for (int i = 0; i < d.x.n; ++i) y[i] = i < row.n_positive ? 1.0 : -1.0;
    PathCall c = PathCall::make_logistic(d.x, y, standard_groups(), 1);
    c.set_user_lambda({1e3});
    c.tolerance = 10.0;
    run(c);
    ASSERT_EQ(c.error_code, kI) << row.name;
    ASSERT_EQ(c.n_fitted, 1) << row.name;
    EXPECT_EQ(c.n_passes, 1) << row.name;
    EXPECT_NEAR(c.intercept_path[0], row.expected, 1e-15) << row.name;
    EXPECT_EQ(c.n_active_path[0], 0) << row.name;
    expect_sentinel_from(c.coef_path, 0, kS, row.name);  // no group ever moved
  }

  // Run to convergence, an intercept alone reaches the log-odds of the labels.
  // The passes stop once the squared step falls below the tolerance, so the
  // error is of the order of its square root.
  std::vector<double> y(d.x.n);
  for (int i = 0; i < d.x.n; ++i) y[i] = i < 45 ? 1.0 : -1.0;
  PathCall c = PathCall::make_logistic(d.x, y, standard_groups(), 1);
  c.set_user_lambda({1e3});
  c.tolerance = 1e-26;
  run(c);
  ASSERT_EQ(c.n_fitted, 1);
  EXPECT_NEAR(c.intercept_path[0], std::log(3.0), 1e-12);
}

// Without an intercept, group 1 is in the working set from the first pass:
// one pass moves variable 1 by its plain step from zero margins. With an
// intercept it joins only through the optimality check, one pass later.
TEST_P(LogisticDriver, WithoutInterceptGroupOneStepsFromTheFirstPass) {
  const Data d = logistic_data();
  double g0 = 0.0;
  for (int i = 0; i < d.x.n; ++i) g0 += d.x(i, 0) * 0.5 * d.y[i];
  g0 /= d.x.n;
  for (const int intercept : {0, 1}) {
    PathCall c = PathCall::make_logistic(d.x, d.y, standard_groups(), 1);
    c.set_user_lambda({1e3});
    c.tolerance = 10.0;
    c.fit_intercept = intercept;
    run(c);
    ASSERT_EQ(c.n_fitted, 1) << intercept;
    EXPECT_EQ(c.n_passes, intercept == 0 ? 1 : 2);
    EXPECT_EQ(c.n_active_path[0], 1);
    EXPECT_EQ(c.active_groups[0], 1);
    if (intercept == 0) {
      EXPECT_EQ(c.intercept_path[0], 0.0);
      EXPECT_NEAR(c.coef(0, 1), g0 / c.group_curvature[0], 1e-15);
    }
    expect_sentinel_from(c.coef_path, 1, kS, "coef_path");  // only variable 1 moved
  }
}

// ----------------------------------------------------- generated sequence

TEST_P(LogisticDriver, GeneratedSequenceValues) {
  struct Row {
    int n_lambda;
    double ratio_in, ratio_out, step;
  };
  const std::vector<Row> rows = {
      {3, 0.5, 0.5, std::sqrt(0.5)},                  // step below 0.99
      {2, 0.995, 0.995, 0.995},                       // step above 0.99
      {3, 0.0, kRatioFloor, std::sqrt(kRatioFloor)},  // floored ratio
      {10, 0.01, 0.01, std::pow(0.01, 1.0 / 9.0)},    // a longer path
  };
  const Data d = logistic_data();
  for (const int intercept : {1, 0}) {
    const double lmax = logistic_lambda_max(d.x, d.y, intercept != 0);
    for (const Row& r : rows) {
      SCOPED_TRACE("n_lambda " + std::to_string(r.n_lambda) + ", ratio " +
                   std::to_string(r.ratio_in) + ", intercept " + std::to_string(intercept));
      PathCall c = PathCall::make_logistic(d.x, d.y, standard_groups(), r.n_lambda);
      c.lambda_ratio = r.ratio_in;
      c.fit_intercept = intercept;
      run(c);
      ASSERT_EQ(c.error_code, kI);
      ASSERT_EQ(c.n_fitted, r.n_lambda);
      EXPECT_EQ(c.lambda_ratio, r.ratio_out);
      // Index 2 is the trial value lambda_max * 0.99f^k where the search ended.
      const double lambda = c.lambda_path[1];
      double trial = lmax * kSearchFactor;
      while (trial > lambda * (1 + 1e-12)) trial *= kSearchFactor;
      EXPECT_NEAR(lambda, trial, 1e-12 * lmax);
      EXPECT_DOUBLE_EQ(c.lambda_path[0], lambda / std::max(0.99, r.step));
      for (int l = 2; l < r.n_lambda; ++l) {
        EXPECT_DOUBLE_EQ(c.lambda_path[l], lambda * std::pow(r.step, l - 1)) << l;
      }
      // Index 1 holds its penalty value only.
      EXPECT_EQ(c.intercept_path[0], kS);
      EXPECT_EQ(c.n_active_path[0], kI);
      for (int j = 0; j < c.n_vars; ++j) EXPECT_EQ(c.coef(j, 1), kS) << j;
      expect_sentinel_from(c.lambda_path, r.n_lambda, kS, "lambda_path");
      expect_sentinel_from(c.intercept_path, r.n_lambda, kS, "intercept_path");
      expect_sentinel_from(c.n_active_path, r.n_lambda, kI, "n_active_path");
    }
  }
}

TEST_P(LogisticDriver, GeneratedSequenceOfOneValueWritesOnlyItsFirstEntry) {
  PathCall c = standard_call(1);
  run(c);
  EXPECT_EQ(c.error_code, kI);
  EXPECT_EQ(c.n_fitted, kI);
  EXPECT_GT(c.n_passes, 0);
  EXPECT_NE(c.lambda_path[0], kS);
  expect_sentinel_from(c.lambda_path, 1, kS, "lambda_path");
  expect_sentinel_from(c.intercept_path, 0, kS, "intercept_path");
  expect_sentinel_from(c.n_active_path, 0, kI, "n_active_path");
  expect_sentinel_from(c.coef_path, 0, kS, "coef_path");
}

// ------------------------------------------------------------- the stops

TEST_P(LogisticDriver, NonzeroGroupStopFromMinOfNLambdaAndSix) {
  struct Row {
    bool generated;
    int n_lambda, max_nonzero, expected;
  };
  const std::vector<Row> rows = {{false, 10, 0, 6}, {false, 10, 5, 10}, {false, 4, 0, 4},
                                 {true, 10, 0, 6},  {true, 3, 0, 3},    {true, 12, 5, 12}};
  const Data d = logistic_data();
  const double lmax = logistic_lambda_max(d.x, d.y, true);
  for (const Row& r : rows) {
    PathCall c = PathCall::make_logistic(d.x, d.y, standard_groups(), r.n_lambda);
    if (!r.generated) {
      std::vector<double> lam;
      for (int l = 0; l < r.n_lambda; ++l) lam.push_back(lmax * 0.5 * std::pow(0.7, l));
      c.set_user_lambda(lam);
    }
    c.max_nonzero_groups = r.max_nonzero;
    run(c);
    EXPECT_EQ(c.error_code, kI);
    EXPECT_EQ(c.n_fitted, r.expected) << r.generated << " " << r.n_lambda << " " << r.max_nonzero;
    expect_sentinel_from(c.lambda_path, static_cast<std::size_t>(r.expected), kS, "lambda_path");
  }
}

TEST_P(LogisticDriver, CapacityExceeded) {
  const Data d = logistic_data();
  const double lmax = logistic_lambda_max(d.x, d.y, true);
  {
    // Index 1 moves variable 1 only; at index 2 several groups move.
    PathCall c = PathCall::make_logistic(d.x, d.y, standard_groups(), 2);
    c.set_user_lambda(user_sequence(lmax, {10.0, 0.05}));
    c.max_active_groups = 1;
    c.reset_outputs();
    run(c);
    EXPECT_EQ(c.error_code, -10000 - 2);
    EXPECT_EQ(c.n_fitted, 1);
    EXPECT_EQ(c.n_active_path[0], 1);
    EXPECT_EQ(c.active_groups[0], 1);
    EXPECT_NE(c.coef(0, 1), 0.0);
    EXPECT_EQ(c.lambda_path[1], kS);  // index 2 is not stored
    expect_sentinel_from(c.active_groups, 1, kI, "active_groups");
  }
  {
    // During the search the code names index 2, and nothing is stored.
    PathCall c = PathCall::make_logistic(d.x, d.y, standard_groups(), 6);
    c.max_active_groups = 1;
    c.reset_outputs();
    run(c);
    EXPECT_EQ(c.error_code, -10000 - 2);
    EXPECT_EQ(c.n_fitted, kI);
    EXPECT_EQ(c.intercept_path[1], kS);
    expect_sentinel_from(c.active_groups, 1, kI, "active_groups");
  }
  // With no room at all, the first group that moves ends the call, during the
  // search as at a stored index, and nothing is written to the list.
  for (const bool generated : {false, true}) {
    PathCall c = PathCall::make_logistic(d.x, d.y, standard_groups(), 4);
    if (!generated) c.set_user_lambda(user_sequence(lmax, {0.1, 0.05, 0.02, 0.01}));
    c.max_active_groups = 0;
    c.reset_outputs();
    run(c);
    EXPECT_EQ(c.error_code, generated ? -10002 : -10001) << generated;
    EXPECT_EQ(c.n_fitted, kI) << generated;
    expect_sentinel_from(c.active_groups, 0, kI, "active_groups");
  }
}

TEST_P(LogisticDriver, PassLimit) {
  const Data d = logistic_data();
  const double lmax = logistic_lambda_max(d.x, d.y, true);
  // Tolerance 0: no pass converges, and exactly max_passes + 1 passes run.
  for (const bool generated : {false, true}) {
    PathCall c = PathCall::make_logistic(d.x, d.y, standard_groups(), 4);
    if (!generated) c.set_user_lambda(user_sequence(lmax, {0.3, 0.1, 0.05, 0.02}));
    c.tolerance = 0.0;
    c.max_passes = 50;
    run(c);
    EXPECT_EQ(c.error_code, generated ? 10001 : -1) << generated;
    EXPECT_EQ(c.n_passes, 51) << generated;
    EXPECT_EQ(c.n_fitted, kI) << generated;
    expect_sentinel_from(c.lambda_path, 0, kS, "lambda_path");
  }
  // The limit counts passes over the whole path: with exactly the passes that
  // the first two indexes need, the third fails and the first two stay stored.
  const std::vector<double> lam = user_sequence(lmax, {0.5, 0.2, 0.05, 0.02});
  PathCall full = PathCall::make_logistic(d.x, d.y, standard_groups(), 2);
  full.set_user_lambda({lam[0], lam[1]});
  run(full);
  ASSERT_EQ(full.error_code, kI);
  ASSERT_EQ(full.n_fitted, 2);
  PathCall limited = PathCall::make_logistic(d.x, d.y, standard_groups(), 4);
  limited.set_user_lambda(lam);
  limited.max_passes = full.n_passes;
  run(limited);
  EXPECT_EQ(limited.error_code, -3);
  EXPECT_EQ(limited.n_fitted, 2);
  EXPECT_EQ(limited.n_passes, full.n_passes + 1);
  for (int l = 0; l < 2; ++l) {
    EXPECT_EQ(limited.lambda_path[l], full.lambda_path[l]);
    EXPECT_EQ(limited.intercept_path[l], full.intercept_path[l]);
    EXPECT_EQ(limited.n_active_path[l], full.n_active_path[l]);
  }
  for (int j = 0; j < 2 * d.x.p; ++j) EXPECT_EQ(limited.coef_path[j], full.coef_path[j]) << j;
  EXPECT_EQ(limited.lambda_path[2], kS);
}

// ------------------------------------------------------ factor positions

// Factor arrays run over positions 0 .. n_lambda: a user sequence reads 1 ..
// n_lambda, a generated one 0 (the search, stored as index 2), then 3 ..
// n_lambda. An entry that is not read changes nothing, even when it is NaN; an
// entry that is read changes the index that reads it and none before.
TEST_P(LogisticDriver, FactorPositionsRead) {
  struct Row {
    const char* name;
    bool generated;
    std::vector<int> positions;  // the entries edited
    bool read;
    int first_changed;  // stored index from which the fits differ when read
  };
  const std::vector<Row> rows = {
      {"user_position_0", false, {0}, false, 0},
      {"generated_positions_1_2", true, {1, 2}, false, 0},
      {"generated_position_0", true, {0}, true, 2},
      {"generated_position_3", true, {3}, true, 3},
      {"user_position_1", false, {1}, true, 1},
      {"user_last_position", false, {6}, true, 6},
  };
  const Data d = logistic_data();
  const double lmax = logistic_lambda_max(d.x, d.y, true);
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    PathCall a = PathCall::make_logistic(d.x, d.y, standard_groups(), 6);
    if (!row.generated) a.set_user_lambda(user_sequence(lmax, {0.3, 0.2, 0.1, 0.06, 0.04, 0.02}));
    a.lambda_ratio = row.generated ? 0.05 : a.lambda_ratio;
    a.reset_outputs(0.0);
    for (int pos = 0; pos <= 6; ++pos) {
      a.subgroup_factor[pos] = 0.3 + 0.1 * pos;
      a.element_factor[pos] = 0.1 + 0.05 * pos;
    }
    PathCall b = a;
    for (int pos : row.positions) {
      b.subgroup_factor[pos] = row.read ? 3.0 * a.subgroup_factor[pos] : kNaN;
      b.element_factor[pos] = row.read ? 3.0 * a.element_factor[pos] : kNaN;
    }
    run(a);
    run(b);
    ASSERT_EQ(a.error_code, kI);
    ASSERT_EQ(a.n_fitted, 6);
    ASSERT_EQ(b.n_fitted, 6);
    if (!row.read) {
      EXPECT_EQ(b.n_passes, a.n_passes);
      EXPECT_EQ(b.coef_path, a.coef_path);
      EXPECT_EQ(b.intercept_path, a.intercept_path);
      EXPECT_EQ(b.lambda_path, a.lambda_path);
      EXPECT_EQ(b.active_groups, a.active_groups);
      continue;
    }
    const int first = row.generated ? 2 : 1;
    for (int l = first; l <= 6; ++l) {
      bool same = true;
      for (int j = 0; j < a.n_vars; ++j) same = same && a.coef(j, l) == b.coef(j, l);
      if (l < row.first_changed) {
        EXPECT_TRUE(same) << "index " << l;
      } else if (l == row.first_changed) {
        EXPECT_FALSE(same) << "index " << l;
      }
    }
  }
}

// ------------------------------------------- dense vs compressed-column

// About half of the entries are exact zeros and column 11 stores nothing.
PathCall sparse_case(int n_lambda) {
  Rng rng(12);
  const int n = 70, p = 13;
  Matrix x = rng.normal_matrix(n, p);
  for (double& v : x.v) {
    if (std::fabs(v) < 0.7) v = 0.0;
  }
  for (int i = 0; i < n; ++i) x(i, 11) = 0.0;
  std::vector<double> beta(p, 0.0);
  beta[1] = 1.2;
  beta[3] = -1.0;
  beta[5] = 1.5;
  beta[7] = -1.2;
  beta[12] = 0.8;
  const std::vector<double> y = logistic_labels(rng, x, -0.2, beta);
  return PathCall::make_logistic(x, y, standard_groups(), n_lambda);
}

// generated sequence, fit_intercept
using AgreementParam = std::tuple<bool, bool>;

class LogisticStorageAgreement : public ::testing::TestWithParam<AgreementParam> {};

TEST_P(LogisticStorageAgreement, SamePathFromBothRoutines) {
  const auto [generated, intercept] = GetParam();
  const int n_lambda = 10;
  PathCall dense = sparse_case(n_lambda);
  dense.fit_intercept = intercept ? 1 : 0;
  if (!generated) {
    std::vector<double> lambdas;
    for (int l = 0; l < n_lambda; ++l) lambdas.push_back(0.2 * std::pow(0.7, l));
    dense.set_user_lambda(lambdas);
  } else {
    dense.lambda_ratio = 0.02;
  }
  dense.reset_outputs(0.0);
  for (int pos = 0; pos <= n_lambda; ++pos) {
    dense.subgroup_factor[pos] = 0.8 - 0.05 * pos;
    dense.element_factor[pos] = 0.1 + 0.02 * pos;
  }
  PathCall sparse = dense;
  dense.run_logistic();
  sparse.run_logistic_sparse();

  ASSERT_EQ(dense.error_code, kI);
  ASSERT_EQ(sparse.error_code, kI);
  ASSERT_EQ(dense.n_fitted, n_lambda);
  ASSERT_EQ(sparse.n_fitted, dense.n_fitted);
  EXPECT_EQ(sparse.lambda_ratio, dense.lambda_ratio);
  for (int l = 1; l <= n_lambda; ++l) {
    EXPECT_NEAR(sparse.lambda_path[l - 1], dense.lambda_path[l - 1],
                1e-12 * std::fabs(dense.lambda_path[l - 1]))
        << "index " << l;
    if (generated && l == 1) continue;  // only lambda is written there
    EXPECT_NEAR(sparse.intercept_path[l - 1], dense.intercept_path[l - 1], 1e-9) << l;
    EXPECT_EQ(sparse.n_active_path[l - 1], dense.n_active_path[l - 1]) << "index " << l;
    for (int j = 0; j < dense.n_vars; ++j) {
      EXPECT_NEAR(sparse.coef(j, l), dense.coef(j, l), 1e-9) << "variable " << j << ", index " << l;
    }
    EXPECT_EQ(dense.coef(11, l), 0.0) << "index " << l;  // the column that stores nothing
  }
  EXPECT_EQ(sparse.active_groups, dense.active_groups);
  // The path reaches every group, the one holding the empty column included.
  EXPECT_EQ(dense.n_active_path[n_lambda - 1], dense.lay.n_groups);
  EXPECT_NE(dense.coef(12, n_lambda), 0.0);
}

INSTANTIATE_TEST_SUITE_P(Sequences, LogisticStorageAgreement,
                         ::testing::Combine(::testing::Bool(), ::testing::Bool()),
                         [](const ::testing::TestParamInfo<AgreementParam>& info) {
                           return std::string(std::get<0>(info.param) ? "generated" : "user") +
                                  (std::get<1>(info.param) ? "_intercept" : "_no_intercept");
                         });

// --------------------------------------------------------------- interrupts

// A logistic path interrupted at its k-th check returns to the caller with the
// interrupt recorded by the host double and nothing checked afterwards; the
// sanitized build sees no leak of the work state.
TEST_P(LogisticDriver, InterruptAtAnyCheckUnwinds) {
  HostScope scope;
  PathCall c = standard_call(8);
  run(c);
  ASSERT_EQ(last_run().outcome, RunOutcome::done);
  ASSERT_EQ(c.n_fitted, 8);
  const PathCall done = c;
  const long total = interrupt_checks();
  ASSERT_GT(total, 10);

  for (const long k : {1L, 2L, 3L, total / 2, total - 1, total}) {
    c.reset_outputs();
    interrupt_from_check(k);
    run(c);
    EXPECT_EQ(last_run().outcome, RunOutcome::interrupted) << k;
    EXPECT_EQ(interrupt_checks(), k) << k;
    EXPECT_EQ(c.error_code, kI) << k;
  }
  c.reset_outputs();
  interrupt_from_check(total + 1);
  run(c);
  EXPECT_EQ(last_run().outcome, RunOutcome::done);
  EXPECT_EQ(interrupt_checks(), total);
  EXPECT_EQ(c.coef_path, done.coef_path);
  EXPECT_EQ(c.intercept_path, done.intercept_path);
}

// The refresh of the groups outside the strong set checks for an interrupt
// once, not per group: groups with empty columns, which never enter the strong
// set, add no check to a logistic path. The least-squares driver, which checks
// there once per group, does see them.
TEST_P(LogisticDriver, GroupsOutsideTheStrongSetAddNoInterruptCheck) {
  HostScope scope;
  const Data d = logistic_data();
  std::vector<GroupShape> wider = standard_groups();
  wider.push_back({2, {1}});
  wider.push_back({1, {}});
  Matrix x(d.x.n, d.x.p + 3);
  for (int j = 0; j < d.x.p; ++j)
    for (int i = 0; i < d.x.n; ++i) x(i, j) = d.x(i, j);

  // [least squares | logistic][standard | wider]
  long checks[2][2];
  PathCall fits[2];
  for (const bool logistic : {false, true}) {
    for (const bool wide : {false, true}) {
      const Matrix& xx = wide ? x : d.x;
      const std::vector<GroupShape> shapes = wide ? wider : standard_groups();
      PathCall c = logistic ? PathCall::make_logistic(xx, d.y, shapes, 6)
                            : PathCall::make(xx, d.y, shapes, 6);
      c.reset_outputs(0.0);
      reset_host();
      if (logistic) {
        run(c);
      } else if (GetParam() == Storage::dense) {
        c.run();
      } else {
        c.run_sparse();
      }
      ASSERT_EQ(c.n_fitted, 6);
      checks[logistic][wide] = interrupt_checks();
      if (logistic) fits[wide] = c;
    }
  }
  EXPECT_EQ(checks[1][1], checks[1][0]);
  EXPECT_GT(checks[0][1], checks[0][0]);
  // The empty groups change nothing else either.
  EXPECT_EQ(fits[1].n_passes, fits[0].n_passes);
  for (int l = 2; l <= 6; ++l) {
    for (int j = 0; j < d.x.p; ++j) EXPECT_EQ(fits[1].coef(j, l), fits[0].coef(j, l)) << j;
    for (int j = d.x.p; j < x.p; ++j) EXPECT_EQ(fits[1].coef(j, l), 0.0) << j;
  }
}

}  // namespace
}  // namespace korvane_test
