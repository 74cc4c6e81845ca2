// The logistic block step and its pseudo-residuals, on small fixtures, for the
// dense and the compressed-column design.
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <string>
#include <vector>

#include "design.h"
#include "log_sgl_subfuns.h"
#include "test_support.h"

namespace korvane_test {
namespace {

using korvane::DenseDesign;
using korvane::GroupScratch;
using korvane::Levels;
using korvane::Problem;
using korvane::SparseDesign;

// ------------------------------------------------------------ pseudo-residuals

TEST(PseudoResiduals, LabelOverOnePlusExpOfTheMargin) {
  struct Row {
    double y, r, expected;
  };
  const std::vector<Row> rows = {
      {1.0, 0.0, 0.5},
      {-1.0, 0.0, -0.5},  // zero margins: y / 2
      {1.0, -800.0, 1.0},
      {-1.0, -800.0, -1.0},
      {1.0, 800.0, 0.0},
      {-1.0, 800.0, -0.0},  // exp overflows: a zero signed as y
      {1.0, std::log(3.0), 0.25},
      {-1.0, kNaN, kNaN},
  };
  std::vector<double> y, r, w(rows.size(), -9.0);
  for (const Row& row : rows) {
    y.push_back(row.y);
    r.push_back(row.r);
  }
  korvane::pseudo_residuals(y.data(), r.data(), w.data(), static_cast<int>(rows.size()));
  for (std::size_t i = 0; i < rows.size(); ++i) {
    if (std::isnan(rows[i].expected)) {
      EXPECT_TRUE(std::isnan(w[i])) << i;
    } else {
      EXPECT_NEAR(w[i], rows[i].expected, 1e-16) << i;
      EXPECT_EQ(std::signbit(w[i]), std::signbit(rows[i].expected)) << i;
    }
  }
}

// ------------------------------------------------------------------ block step

// Groups: 0 = {0,1,2} with subgroup {1,2}; 1 = {3,4} with subgroup {4};
// 2 = {5..9} with subgroups {6,7} and {8}, and 9 in no subgroup. About a third
// of the entries are exact zeros and column 8 stores nothing.
std::vector<GroupShape> kernel_groups() { return {{3, {2}}, {2, {1}}, {5, {2, 1}}}; }

enum class Storage { dense, sparse };
const char* name(Storage s) { return s == Storage::dense ? "dense" : "sparse"; }

struct LogisticStep : ::testing::Test {
  LayoutArrays arrays;
  korvane::Layout layout;
  std::vector<double> group_weight, var_weight, curvature, lower, upper;
  Matrix x;
  CscCopy csc;
  std::vector<double> y;
  double b0 = 0.3;  // intercept: the margins include it, the step never touches it

  LogisticStep() : arrays(LayoutArrays::from_shapes(kernel_groups())), layout(arrays.layout()) {
    Rng rng(41);
    x = rng.normal_matrix(16, arrays.n_vars);
    for (double& e : x.v)
      if (rng.uniform(0.0, 1.0) < 0.3) e = 0.0;
    for (int i = 0; i < x.n; ++i) x(i, 8) = 0.0;
    csc = CscCopy::from_dense(x);
    for (int i = 0; i < x.n; ++i) y.push_back(rng.uniform(0.0, 1.0) < 0.5 ? -1.0 : 1.0);
    for (int g = 0; g < arrays.n_groups; ++g) {
      const int len = arrays.group_size[g];
      curvature.push_back(largest_eigenvalue(x, arrays.group_first[g] - 1, len, x.n) / 4.0);
      group_weight.push_back(std::sqrt(static_cast<double>(len)));
      lower.push_back(-kInf);
      upper.push_back(kInf);
    }
    for (int j = 0; j < arrays.n_vars; ++j) var_weight.push_back(rng.uniform(0.5, 1.5));
  }

  Problem problem() const {
    return {layout,
            {group_weight.data(), var_weight.data(), curvature.data(), lower.data(), upper.data()}};
  }

  // r_i = y_i (b0 + x_i beta), from scratch.
  std::vector<double> margins(const std::vector<double>& beta) const {
    std::vector<double> r(x.n);
    for (int i = 0; i < x.n; ++i) {
      double eta = b0;
      for (int j = 0; j < x.p; ++j) eta += x(i, j) * beta[j];
      r[i] = y[i] * eta;
    }
    return r;
  }

  std::vector<double> pseudo(const std::vector<double>& r) const {
    std::vector<double> w(x.n);
    for (int i = 0; i < x.n; ++i) w[i] = y[i] / (1.0 + std::exp(r[i]));
    return w;
  }

  // Unpenalized candidate of variable j of group g: beta_j + (x_j^T w / n) / curvature.
  double candidate(const std::vector<double>& beta, const std::vector<double>& w, int j,
                   int g) const {
    double s = 0.0;
    for (int i = 0; i < x.n; ++i) s += x(i, j) * w[i];
    return beta[j] + (s / x.n) / curvature[g];
  }

  // One block step on group g from the margins r, with the pseudo-residuals of r.
  bool step(Storage s, int g, const Levels& lv, std::vector<double>& beta, std::vector<double>& r,
            double& max_change) const {
    const std::vector<double> w = pseudo(r);
    GroupScratch ws(layout.max_len);
    if (s == Storage::dense) {
      const DenseDesign d{x.v.data(), x.n, x.p};
      return korvane::log_update_step(problem(), d, g, lv, beta.data(), y.data(), w.data(),
                                      r.data(), max_change, ws);
    }
    const SparseDesign d{csc.view()};
    return korvane::log_update_step(problem(), d, g, lv, beta.data(), y.data(), w.data(), r.data(),
                                    max_change, ws);
  }

  std::vector<double> start_beta() const {
    std::vector<double> b(arrays.n_vars, 0.0);
    b[0] = 0.2;
    b[2] = -0.4;
    b[3] = 0.5;
    b[4] = 0.3;
    b[5] = -0.2;
    b[7] = 0.6;
    b[9] = 0.1;
    return b;
  }
};

// Passes over every group: after each step the margins are y o eta of the new
// coefficients, the step reports a change exactly when the group moved, and
// max_change is the largest curvature^2 |change|^2 so far. Both storages
// follow the same trajectory.
TEST_F(LogisticStep, MarginsFollowTheCoefficientsAndStoragesAgree) {
  for (const Levels lv : {Levels{0.01, 0.02, 0.005}, Levels{0.05, 0.05, 0.02}, Levels{0, 0, 0}}) {
    std::vector<double> beta[2], r[2];
    double mc[2];
    std::vector<bool> moved[2];
    for (Storage s : {Storage::dense, Storage::sparse}) {
      const int k = static_cast<int>(s);
      beta[k] = start_beta();
      r[k] = margins(beta[k]);
      mc[k] = 0.0;
      double expected_mc = 0.0;
      for (int pass = 0; pass < 3; ++pass) {
        for (int g = 0; g < arrays.n_groups; ++g) {
          const std::vector<double> before = beta[k];
          const bool changed = step(s, g, lv, beta[k], r[k], mc[k]);
          double dd2 = 0.0;
          bool any = false;
          for (int j = 0; j < arrays.n_vars; ++j) {
            const double dd = beta[k][j] - before[j];
            dd2 += dd * dd;
            any = any || dd != 0.0;
          }
          EXPECT_EQ(changed, any) << name(s) << " pass " << pass << " group " << g;
          if (any) expected_mc = std::max(expected_mc, curvature[g] * curvature[g] * dd2);
          EXPECT_NEAR(mc[k], expected_mc, 1e-14 * (1.0 + expected_mc)) << name(s) << " " << g;
          const std::vector<double> fresh = margins(beta[k]);
          for (int i = 0; i < x.n; ++i)
            EXPECT_NEAR(r[k][i], fresh[i], 1e-13) << name(s) << " " << i;
          moved[k].push_back(changed);
        }
      }
      EXPECT_GT(mc[k], 0.0);
    }
    EXPECT_EQ(moved[0], moved[1]);
    for (int j = 0; j < arrays.n_vars; ++j) EXPECT_NEAR(beta[0][j], beta[1][j], 1e-13) << j;
    for (int i = 0; i < x.n; ++i) EXPECT_NEAR(r[0][i], r[1][i], 1e-13) << i;
    EXPECT_NEAR(mc[0], mc[1], 1e-13 * (1.0 + mc[0]));
    // The column that stores nothing has no gradient: with no penalty it keeps
    // its value, otherwise the element term holds it at zero.
    EXPECT_EQ(beta[0][8], 0.0);
    EXPECT_EQ(beta[1][8], 0.0);
  }
}

// One step from a fixed state, checked against the candidate of the
// pseudo-residuals computed here.
TEST_F(LogisticStep, CandidateThresholdsAndBox) {
  using Check = std::function<void(const std::vector<double>& cand, const std::vector<double>& b)>;
  struct Row {
    const char* name;
    int g;
    Levels lv;
    double lower, upper;
    bool changed;
    Check check;
  };
  const double tol = 1e-14;
  const std::vector<Row> rows = {
      {"no_penalty_is_the_plain_gradient_step", 2, Levels{0, 0, 0}, -kInf, kInf, true,
       [&](const std::vector<double>& cand, const std::vector<double>& b) {
         for (int j = 5; j <= 9; ++j) EXPECT_NEAR(b[j], cand[j], tol) << j;
       }},
      {"head_takes_no_element_term", 1, Levels{0, 0, 1e6}, -kInf, kInf, true,
       [&](const std::vector<double>& cand, const std::vector<double>& b) {
         EXPECT_NEAR(b[3], cand[3], tol);
         EXPECT_EQ(b[4], 0.0);
       }},
      {"zeroed_group_is_not_clipped", 2, Levels{1e6, 0, 0}, 1.0, 2.0, true,
       [&](const std::vector<double>&, const std::vector<double>& b) {
         for (int j = 5; j <= 9; ++j) EXPECT_EQ(b[j], 0.0) << j;
       }},
      {"box_with_equal_ends", 2, Levels{1e-3, 0, 0}, 0.3, 0.3, true,
       [&](const std::vector<double>&, const std::vector<double>& b) {
         for (int j = 5; j <= 9; ++j) EXPECT_EQ(b[j], 0.3) << j;
       }},
      {"variable_one_steps_while_its_group_is_zeroed", 0, Levels{1e6, 1e6, 1e6}, -kInf, kInf, true,
       [&](const std::vector<double>& cand, const std::vector<double>& b) {
         EXPECT_NEAR(b[0], cand[0], tol);
         EXPECT_EQ(b[1], 0.0);
         EXPECT_EQ(b[2], 0.0);
       }},
      {"variable_one_is_not_clipped", 0, Levels{1e-3, 0, 0}, -0.01, 0.01, true,
       [&](const std::vector<double>& cand, const std::vector<double>& b) {
         ASSERT_GT(std::fabs(cand[0]), 0.01);
         EXPECT_NEAR(b[0], cand[0], tol);
         EXPECT_LE(std::fabs(b[1]), 0.01);
         EXPECT_LE(std::fabs(b[2]), 0.01);
       }},
  };
  for (Storage s : {Storage::dense, Storage::sparse}) {
    for (const Row& row : rows) {
      SCOPED_TRACE(std::string(name(s)) + " " + row.name);
      lower[row.g] = row.lower;
      upper[row.g] = row.upper;
      std::vector<double> beta = start_beta();
      std::vector<double> r = margins(beta);
      const std::vector<double> w = pseudo(r);
      std::vector<double> cand(arrays.n_vars);
      for (int g = 0; g < arrays.n_groups; ++g) {
        for (int j = arrays.group_first[g] - 1; j < arrays.group_last[g]; ++j) {
          cand[j] = candidate(beta, w, j, g);
        }
      }
      const std::vector<double> before = beta;
      double mc = 0.0;
      EXPECT_EQ(step(s, row.g, row.lv, beta, r, mc), row.changed);
      row.check(cand, beta);
      // Nothing outside the group moves.
      for (int j = 0; j < arrays.n_vars; ++j) {
        if (j < arrays.group_first[row.g] - 1 || j >= arrays.group_last[row.g]) {
          EXPECT_EQ(beta[j], before[j]) << j;
        }
      }
      const std::vector<double> fresh = margins(beta);
      for (int i = 0; i < x.n; ++i) EXPECT_NEAR(r[i], fresh[i], 1e-13) << i;
      lower[row.g] = -kInf;
      upper[row.g] = kInf;
    }
  }
}

// A group at zero that the step leaves at zero touches neither the margins
// nor max_change, whatever the storage.
TEST_F(LogisticStep, GroupAtZeroThatStaysLeavesEverythingAlone) {
  for (Storage s : {Storage::dense, Storage::sparse}) {
    std::vector<double> beta(arrays.n_vars, 0.0);
    beta[0] = 0.2;  // group 0 is not stepped here
    std::vector<double> r = margins(beta);
    const std::vector<double> r0 = r;
    double mc = 0.125;
    for (int g : {1, 2}) {
      EXPECT_FALSE(step(s, g, Levels{1e6, 1.0, 1.0}, beta, r, mc)) << name(s) << " " << g;
    }
    EXPECT_EQ(mc, 0.125) << name(s);
    for (int i = 0; i < x.n; ++i) EXPECT_EQ(r[i], r0[i]) << name(s) << " " << i;  // bit for bit
    for (int j = 1; j < arrays.n_vars; ++j) EXPECT_EQ(beta[j], 0.0) << name(s) << " " << j;
  }
}

// An upper bound that is not a number turns every surviving coefficient into
// NaN, so the change is NaN throughout: the logistic step counts that as no
// move and leaves the margins and max_change as they were, where the
// least-squares step counts it as a move.
TEST_F(LogisticStep, NanChangeCountsAsNoChange) {
  upper[2] = kNaN;
  for (Storage s : {Storage::dense, Storage::sparse}) {
    std::vector<double> beta(arrays.n_vars, 0.0);
    std::vector<double> r = margins(beta);
    const std::vector<double> r0 = r;
    double mc = 0.25;
    EXPECT_FALSE(step(s, 2, Levels{0, 0, 0}, beta, r, mc)) << name(s);
    for (int j = 5; j <= 9; ++j) EXPECT_TRUE(std::isnan(beta[j])) << name(s) << " " << j;
    EXPECT_EQ(mc, 0.25) << name(s);
    for (int i = 0; i < x.n; ++i) EXPECT_EQ(r[i], r0[i]) << name(s) << " " << i;
  }
  std::vector<double> beta(arrays.n_vars, 0.0);
  std::vector<double> resid = y;
  double mc = 0.25;
  GroupScratch ws(layout.max_len);
  EXPECT_TRUE(korvane::update_step(problem(), DenseDesign{x.v.data(), x.n, x.p}, 2, Levels{0, 0, 0},
                                   beta.data(), resid.data(), mc, ws));
}

}  // namespace
}  // namespace korvane_test
