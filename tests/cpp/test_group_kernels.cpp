// Strong rule, optimality statistic and checks, and the least-squares block
// update, on small fixtures written here.
#include <gtest/gtest.h>

#include <cmath>
#include <ostream>
#include <vector>

#include "design.h"
#include "sgl_subfuns.h"
#include "test_support.h"

namespace korvane_test {
namespace {

using korvane::DenseDesign;
using korvane::GroupScratch;
using korvane::Levels;
using korvane::Problem;
using korvane::SparseDesign;

// A layout with its penalty factors, owned together so that a Problem can
// point into them.
struct KernelProblem {
  LayoutArrays arrays;
  korvane::Layout layout;
  std::vector<double> group_weight, var_weight, curvature, lower, upper;

  explicit KernelProblem(const std::vector<GroupShape>& shapes)
      : arrays(LayoutArrays::from_shapes(shapes)), layout(arrays.layout()) {
    group_weight.assign(arrays.n_groups, 1.0);
    var_weight.assign(arrays.n_vars, 1.0);
    curvature.assign(arrays.n_groups, 1.0);
    lower.assign(arrays.n_groups, -kInf);
    upper.assign(arrays.n_groups, kInf);
  }
  Problem problem() const {
    return {layout,
            {group_weight.data(), var_weight.data(), curvature.data(), lower.data(), upper.data()}};
  }
  int first(int g) const { return arrays.group_first[g] - 1; }
  int len(int g) const { return arrays.group_size[g]; }
};

// ---------------------------------------------------------------- strong rule

TEST(StrongRule, StrictThresholdNeverClearsAndScreenZero) {
  struct Row {
    double score, weight;
    int before;
  };
  const std::vector<Row> rows = {
      {2.0, 1.0, 0},   // 2 > 1.5: admitted
      {1.5, 1.0, 0},   // equal: not admitted (strict)
      {1.0, 1.0, 0},   // below: not admitted
      {0.0, 1.0, 1},   // already admitted: stays admitted
      {kNaN, 1.0, 0},  // NaN score never admits
      {2.0, kNaN, 0},  // NaN product never admits
      {4.0, 3.0, 0},   // 4 < 4.5: weight counts
  };
  const int n = static_cast<int>(rows.size());
  std::vector<double> score, weight;
  std::vector<int> flags;
  for (const Row& r : rows) {
    score.push_back(r.score);
    weight.push_back(r.weight);
    flags.push_back(r.before);
  }
  korvane::strong_rule(flags.data(), n, score.data(), weight.data(), 1.5);
  EXPECT_EQ(flags, (std::vector<int>{1, 0, 0, 1, 0, 0, 0}));

  // A later, lower value admits more and clears none, even at score 0.
  score[0] = 0.0;
  korvane::strong_rule(flags.data(), n, score.data(), weight.data(), 1.0);
  EXPECT_EQ(flags, (std::vector<int>{1, 1, 0, 1, 0, 0, 1}));

  // screen_lambda = 0 admits exactly the groups with a positive score,
  // whatever their (finite) weights.
  std::vector<double> s0 = {0.0, 1e-300, 3.0, -1.0, 2.0};
  std::vector<double> w0 = {5.0, 1e6, 0.0, 1.0, -2.0};
  std::vector<int> f0(5, 0);
  korvane::strong_rule(f0.data(), 5, s0.data(), w0.data(), 0.0);
  EXPECT_EQ(f0, (std::vector<int>{0, 1, 1, 0, 1}));
}

// ------------------------------------------------------- optimality statistic

// Group 1 (0-based) covers variables 2 .. 7: head, subgroup A (positions 1-2),
// subgroup B (positions 3-4), and position 5 in no subgroup. Group 0 in front
// makes the group start away from variable 0, so that positions are taken
// relative to the group's first variable.
std::vector<GroupShape> statistic_groups() { return {{2, {1}}, {6, {2, 2}}}; }

struct StatCase {
  const char* name;
  std::vector<double> grad;  // group 1's gradient, 6 entries
  std::vector<double> beta;  // group 1's coefficients, 6 entries
  std::vector<double> vw;    // group 1's var_weight, 6 entries
  double el, sl, gw;
  double expected;
};

void PrintTo(const StatCase& c, std::ostream* os) { *os << c.name; }

class GroupStatistic : public ::testing::TestWithParam<StatCase> {};

TEST_P(GroupStatistic, Score) {
  const StatCase& c = GetParam();
  KernelProblem kp(statistic_groups());
  std::vector<double> beta(8, 0.0);
  for (int p = 0; p < 6; ++p) {
    beta[2 + p] = c.beta[p];
    kp.var_weight[2 + p] = c.vw[p];
  }
  kp.group_weight[1] = c.gw;
  const Problem pb = kp.problem();
  const Levels lv{1.0, c.sl, c.el};
  std::vector<double> s = c.grad, t(6, kNaN);
  const double score = korvane::group_statistic(pb, 1, lv, beta.data(), s.data(), t.data());
  if (std::isnan(c.expected)) {
    EXPECT_TRUE(std::isnan(score)) << score;
  } else {
    EXPECT_NEAR(score, c.expected, 1e-14 * (1.0 + c.expected)) << c.name;
    // The returned vector is the part of the gradient that is not absorbed.
    EXPECT_NEAR(norm2(s.data(), 0, 5), score, 1e-14 * (1.0 + c.expected)) << c.name;
  }
}

const std::vector<double> kZero6(6, 0.0);
const std::vector<double> kOne6(6, 1.0);
const double kS13 = std::sqrt(13.0);

INSTANTIATE_TEST_SUITE_P(
    Table, GroupStatistic,
    ::testing::Values(
        // The head is not thresholded: gradient 5 at the head scores 5.
        StatCase{"head_counts_in_full", {5, 0, 0, 0, 0, 0}, kZero6, kOne6, 1, 1, 1, 5.0},
        StatCase{"head_ignores_its_var_weight",
                 {-5, 0, 0, 0, 0, 0},
                 kZero6,
                 {100, 1, 1, 1, 1, 1},
                 1,
                 1,
                 1,
                 5.0},
        // A zero subgroup: element thresholds, then a block shrink by sl * gw.
        StatCase{
            "zero_head_strong_subgroup", {0, 3, 4, 0, 0, 0}, kZero6, kOne6, 1, 1, 1, kS13 - 1.0},
        StatCase{"subgroup_allowance_uses_group_weight",
                 {0, 3, 4, 0, 0, 0},
                 kZero6,
                 kOne6,
                 1,
                 1,
                 2,
                 kS13 - 2.0},
        StatCase{"subgroup_within_allowance_scores_zero",
                 {0, 3, 4, 0, 0, 0},
                 kZero6,
                 kOne6,
                 1,
                 4,
                 1,
                 0.0},
        StatCase{"element_threshold_per_variable",
                 {0, 3, 4, 0, 0, 0},
                 kZero6,
                 {100, 2, 1, 1, 1, 1},
                 1,
                 0.5,
                 1,
                 std::sqrt(10.0) - 0.5},
        StatCase{"subgroups_add_to_the_head",
                 {-2, -3, -4, 0.5, -0.5, 1.5},
                 kZero6,
                 kOne6,
                 1,
                 0.5,
                 1,
                 std::sqrt(4.0 + (kS13 - 0.5) * (kS13 - 0.5) + 0.25)},
        // A position in no subgroup: element threshold plus its coefficient.
        StatCase{"free_position_element_only", {0, 0, 0, 0, 0, -3}, kZero6, kOne6, 1, 10, 1, 2.0},
        StatCase{"free_position_adds_its_coefficient",
                 {0, 0, 0, 0, 0, -3},
                 {0, 0, 0, 0, 0, 0.5},
                 kOne6,
                 1,
                 10,
                 1,
                 1.5},
        // A nonzero subgroup: element threshold plus sl * vw * b / |b_k|.
        StatCase{"nonzero_subgroup_term",
                 {0, 2, 2, 0, 0, 0},
                 {0, 3, 4, 0, 0, 0},
                 kOne6,
                 0.5,
                 1,
                 1,
                 std::sqrt(0.9 * 0.9 + 0.7 * 0.7)},
        StatCase{"nan_gradient_gives_nan", {kNaN, 0, 0, 0, 0, 0}, kZero6, kOne6, 1, 1, 1, kNaN}),
    [](const ::testing::TestParamInfo<StatCase>& info) { return std::string(info.param.name); });

// Variable 1 takes no penalty: the group that starts there cannot be optimal
// at zero while that variable's gradient is nonzero, whatever the levels.
TEST(GroupStatisticVariableOne, InfiniteWhileItsGradientIsNonzero) {
  KernelProblem kp(statistic_groups());  // group 0 = variables 0 (head) and 1 (subgroup)
  const Problem pb = kp.problem();
  std::vector<double> beta(8, 0.0), t(2);
  struct Row {
    double g0, g1, expected;
  };
  for (const Row r : {Row{1e-300, 0.0, kInf}, Row{-2.0, 5.0, kInf}, Row{0.0, 5.0, 3.0},
                      Row{0.0, 1.5, 0.0}, Row{-0.0, -4.0, 2.0}}) {
    std::vector<double> s = {r.g0, r.g1};
    // element allowance 1, subgroup allowance 1 (gw = 1)
    const double score =
        korvane::group_statistic(pb, 0, Levels{1e6, 1.0, 1.0}, beta.data(), s.data(), t.data());
    EXPECT_EQ(score, r.expected) << r.g0 << " " << r.g1;
  }
  std::vector<double> s = {kNaN, 5.0};
  EXPECT_TRUE(std::isnan(
      korvane::group_statistic(pb, 0, Levels{1.0, 1.0, 1.0}, beta.data(), s.data(), t.data())));
}

// kkt_check flags on score > group_weight * current_lambda, strictly.
TEST(KktCheck, FlagsOnStrictThreshold) {
  struct Row {
    const char* name;
    std::vector<double> grad;
    double gw, cl;
    bool flagged;
  };
  const double five = 5.0;
  const std::vector<Row> rows = {
      {"head_5_at_4", {5, 0, 0, 0, 0, 0}, 1, 4, true},
      {"head_5_at_5", {5, 0, 0, 0, 0, 0}, 1, 5, false},
      {"head_just_above", {5, 0, 0, 0, 0, 0}, 1, std::nextafter(five, 0.0), true},
      {"group_weight_scales", {5, 0, 0, 0, 0, 0}, 2, 2.5, false},
      // Head without signal, subgroups with a strong one: flagged on them.
      {"silent_head_loud_subgroup", {0, 3, 4, 0, 0, 0}, 1, 2, true},
      {"silent_head_loud_subgroup_high_lambda", {0, 3, 4, 0, 0, 0}, 1, 2.7, false},
      {"nan_never_flags", {kNaN, 3, 4, 0, 0, 0}, 1, 0, false},
  };
  for (const Row& r : rows) {
    KernelProblem kp(statistic_groups());
    kp.group_weight[1] = r.gw;
    const Problem pb = kp.problem();
    const Levels lv{r.cl, 1.0, 1.0};
    std::vector<double> gradient(8, 0.0), beta(8, 0.0), score(2, -1.0);
    for (int p = 0; p < 6; ++p) gradient[2 + p] = r.grad[p];
    std::vector<int> working = {1, 0};  // group 0 is skipped
    GroupScratch ws(kp.layout.max_len);
    const bool violation =
        korvane::kkt_check(pb, lv, gradient.data(), beta.data(), working.data(), score.data(), ws);
    EXPECT_EQ(violation, r.flagged) << r.name;
    EXPECT_EQ(working[1], r.flagged ? 1 : 0) << r.name;
    EXPECT_EQ(working[0], 1) << r.name;
    EXPECT_EQ(score[0], -1.0) << r.name;  // a working-set group keeps its score
  }
}

TEST(KktCheck, SkipsWorkingSetAndFlagsOnlyViolators) {
  // Three singleton groups with gradients 3, 0.5, 2 at lambda 1.
  KernelProblem kp({{1, {}}, {1, {}}, {1, {}}});
  const Problem pb = kp.problem();
  std::vector<double> gradient = {3.0, 0.5, 2.0}, beta(3, 0.0);
  std::vector<double> score = {123.0, 123.0, 123.0};
  std::vector<int> working = {1, 0, 0};
  GroupScratch ws(kp.layout.max_len);
  const Levels lv{1.0, 0.0, 0.0};
  EXPECT_TRUE(
      korvane::kkt_check(pb, lv, gradient.data(), beta.data(), working.data(), score.data(), ws));
  EXPECT_EQ(working, (std::vector<int>{1, 0, 1}));
  EXPECT_EQ(score[0], 123.0);
  EXPECT_EQ(score[1], 0.5);
  EXPECT_EQ(score[2], 2.0);

  // Nothing left to flag: no violation, and the flags stay as they are.
  score = {7.0, 7.0, 7.0};
  EXPECT_FALSE(
      korvane::kkt_check(pb, lv, gradient.data(), beta.data(), working.data(), score.data(), ws));
  EXPECT_EQ(working, (std::vector<int>{1, 0, 1}));
  EXPECT_EQ(score, (std::vector<double>{7.0, 0.5, 7.0}));
}

// ------------------------------------------------------------ screening pass

struct ScreeningFixture : ::testing::Test {
  // Groups: {0,1,2} (subgroup {1,2}), {3}, {4..7} (subgroups {5},{6,7}), {8,9}.
  KernelProblem kp{{{3, {2}}, {1, {}}, {4, {1, 2}}, {2, {}}}};
  Matrix x;
  std::vector<double> r;
  ScreeningFixture() {
    Rng rng(5);
    x = rng.normal_matrix(15, 10);
    r = rng.normal_vector(15);
  }
};

TEST_F(ScreeningFixture, VisitsStrongGroupsOnlyAndFlagsOutsideTheWorkingSet) {
  const Problem pb = kp.problem();
  const DenseDesign dx{x.v.data(), x.n, x.p};
  std::vector<double> beta(10, 0.0), gradient(10, -9.0), score(4, -9.0);
  std::vector<int> strong = {1, 1, 0, 1};
  std::vector<int> working = {1, 0, 0, 0};
  GroupScratch ws(kp.layout.max_len);
  const Levels lv{0.0, 0.0, 0.0};  // every nonzero statistic violates
  const bool v = korvane::strong_kkt_check(pb, dx, lv, r.data(), beta.data(), strong.data(),
                                           working.data(), gradient.data(), score.data(), ws);
  EXPECT_TRUE(v);
  EXPECT_EQ(working, (std::vector<int>{1, 1, 0, 1}));  // group 2 is not strong
  for (int j : {0, 1, 2, 3, 8, 9}) {
    double s = 0.0;
    for (int i = 0; i < x.n; ++i) s += x(i, j) * r[i];
    EXPECT_NEAR(gradient[j], s / x.n, 1e-15) << j;
  }
  for (int j = 4; j <= 7; ++j) EXPECT_EQ(gradient[j], -9.0);
  EXPECT_EQ(score[2], -9.0);
  // With all levels 0 the statistic is the norm of the group's gradient; the
  // group at variable 1 scores +inf (that variable takes no penalty).
  EXPECT_EQ(score[0], kInf);
  EXPECT_NEAR(score[1], std::fabs(gradient[3]), 1e-15);
  EXPECT_NEAR(score[3], norm2(gradient.data(), 8, 9), 1e-15);

  // A second pass that flags nothing reports no violation; a strong group
  // already in the working set is refreshed but never flagged.
  gradient.assign(10, -9.0);
  score.assign(4, -9.0);
  working = {1, 1, 0, 1};
  EXPECT_FALSE(korvane::strong_kkt_check(pb, dx, lv, r.data(), beta.data(), strong.data(),
                                         working.data(), gradient.data(), score.data(), ws));
  EXPECT_GT(score[0], 0.0);
  EXPECT_NE(gradient[0], -9.0);
}

TEST_F(ScreeningFixture, ZeroResidualScoresZero) {
  const Problem pb = kp.problem();
  const DenseDesign dx{x.v.data(), x.n, x.p};
  std::vector<double> zero_r(15, 0.0), beta(10, 0.0), gradient(10, -9.0), score(4, -9.0);
  std::vector<int> strong = {1, 1, 1, 1}, working = {0, 0, 0, 0};
  GroupScratch ws(kp.layout.max_len);
  EXPECT_FALSE(korvane::strong_kkt_check(pb, dx, Levels{0.0, 0.0, 0.0}, zero_r.data(), beta.data(),
                                         strong.data(), working.data(), gradient.data(),
                                         score.data(), ws));
  for (double gj : gradient) EXPECT_EQ(gj, 0.0);
  for (double sg : score) EXPECT_EQ(sg, 0.0);
  EXPECT_EQ(working, (std::vector<int>{0, 0, 0, 0}));
}

// -------------------------------------------------------------- block update

// Groups: 0 = {0,1,2} with subgroup {1,2}; 1 = {3}; 2 = {4..8} with subgroups
// {5,6}, an empty one, {7,8}; 3 = {9,10,11} with no subgroup.
std::vector<GroupShape> update_groups() { return {{3, {2}}, {1, {}}, {5, {2, 0, 2}}, {3, {}}}; }

struct UpdateFixture : ::testing::Test {
  KernelProblem kp{update_groups()};
  Matrix x;
  std::vector<double> r;
  std::vector<double> beta;
  UpdateFixture() {
    Rng rng(17);
    x = rng.normal_matrix(12, 12);
    r = rng.normal_vector(12);
    beta.assign(12, 0.0);
    for (int g = 0; g < 4; ++g) {
      kp.curvature[g] = largest_eigenvalue(x, kp.first(g), kp.len(g), x.n);
      kp.group_weight[g] = std::sqrt(static_cast<double>(kp.len(g)));
    }
  }
  DenseDesign dense() const { return {x.v.data(), x.n, x.p}; }
  // Gradient step of the update: b + (X_j^T r / n) / curvature.
  double plain_step(int j, int g) const {
    double s = 0.0;
    for (int i = 0; i < x.n; ++i) s += x(i, j) * r[i];
    return beta[j] + (s / x.n) * (1.0 / kp.curvature[g]);
  }
};

TEST_F(UpdateFixture, ZeroedDespiteBoxMovesResidualByTheChange) {
  kp.lower[3] = 1.0;  // the box excludes zero
  kp.upper[3] = 2.0;
  beta[9] = 0.3;
  beta[10] = -0.2;
  beta[11] = 0.1;
  const std::vector<double> r0 = r, b0 = beta;
  double max_change = 0.0;
  GroupScratch ws(kp.layout.max_len);
  const auto res = korvane::update_step(kp.problem(), dense(), 3, Levels{1e6, 0.0, 0.0},
                                        beta.data(), r.data(), max_change, ws);
  EXPECT_TRUE(res);
  for (int j = 9; j <= 11; ++j) EXPECT_EQ(beta[j], 0.0);
  double dd2 = 0.0;
  for (int j = 9; j <= 11; ++j) dd2 += b0[j] * b0[j];
  EXPECT_NEAR(max_change, kp.curvature[3] * kp.curvature[3] * dd2, 1e-15 * max_change);
  for (int i = 0; i < x.n; ++i) {
    double fit_change = 0.0;
    for (int j = 9; j <= 11; ++j) fit_change += x(i, j) * (0.0 - b0[j]);
    EXPECT_NEAR(r[i], r0[i] - fit_change, 1e-14);
  }
  for (int j = 0; j < 9; ++j) EXPECT_EQ(beta[j], 0.0);
}

TEST_F(UpdateFixture, SingleVariableGroupFormulaAndBox) {
  const double s = plain_step(3, 1);
  ASSERT_GT(std::fabs(s), 0.05);
  const double step = 1.0 / kp.curvature[1];
  const double w = kp.group_weight[1];
  const double cl = 0.3 * std::fabs(s) / (step * w);  // shrinks |s| by 30 %
  const double shrunk = s * (std::fabs(s) - step * cl * w) / std::fabs(s);
  struct Row {
    const char* name;
    double cl, lower, upper, expected;
  };
  const std::vector<Row> rows = {
      {"shrunk", cl, -kInf, kInf, shrunk},
      {"clipped_above", cl, -kInf, shrunk - 0.5 * std::fabs(shrunk),
       shrunk - 0.5 * std::fabs(shrunk)},
      {"clipped_below", cl, shrunk + 0.25 * std::fabs(shrunk), kInf,
       shrunk + 0.25 * std::fabs(shrunk)},
      {"zero_past_threshold_even_if_box_excludes_zero", std::fabs(s) / (step * w) * (1 + 1e-12),
       0.5, 1.0, 0.0},
      {"element_and_subgroup_levels_do_not_apply", cl, -kInf, kInf, shrunk},
  };
  for (const Row& row : rows) {
    std::vector<double> b = beta, rr = r;
    kp.lower[1] = row.lower;
    kp.upper[1] = row.upper;
    const bool extra = std::string(row.name) == "element_and_subgroup_levels_do_not_apply";
    const Levels lv{row.cl, extra ? 1e6 : 0.0, extra ? 1e6 : 0.0};
    double mc = 0.0;
    GroupScratch ws(kp.layout.max_len);
    korvane::update_step(kp.problem(), dense(), 1, lv, b.data(), rr.data(), mc, ws);
    EXPECT_NEAR(b[3], row.expected, 1e-15 * (1.0 + std::fabs(s))) << row.name;
  }
}

TEST_F(UpdateFixture, VariableOneTakesThePlainGradientStep) {
  beta[0] = 0.4;
  beta[1] = -0.3;
  kp.lower[0] = -0.01;  // a box that would clip it
  kp.upper[0] = 0.01;
  const double expected = plain_step(0, 0);
  ASSERT_GT(std::fabs(expected), 0.01);
  for (double cl : {1e6, 1e-3}) {  // rest of the group zeroed, or kept and clipped
    std::vector<double> b = beta, rr = r;
    double mc = 0.0;
    GroupScratch ws(kp.layout.max_len);
    korvane::update_step(kp.problem(), dense(), 0, Levels{cl, 0.0, 0.0}, b.data(), rr.data(), mc,
                         ws);
    EXPECT_NEAR(b[0], expected, 1e-14 * (1.0 + std::fabs(expected))) << cl;
    if (cl > 1.0) {
      EXPECT_EQ(b[1], 0.0);
      EXPECT_EQ(b[2], 0.0);
    } else {
      EXPECT_LE(std::fabs(b[1]), 0.01);
      EXPECT_LE(std::fabs(b[2]), 0.01);
    }
  }
}

TEST_F(UpdateFixture, GroupAtZeroStaysAndTouchesNothing) {
  const std::vector<double> r0 = r;
  double max_change = 0.125;
  GroupScratch ws(kp.layout.max_len);
  for (int g : {1, 2, 3}) {
    const auto res = korvane::update_step(kp.problem(), dense(), g, Levels{1e6, 1.0, 1.0},
                                          beta.data(), r.data(), max_change, ws);
    EXPECT_FALSE(res) << g;
  }
  EXPECT_EQ(max_change, 0.125);
  for (int i = 0; i < x.n; ++i) EXPECT_EQ(r[i], r0[i]);  // bit for bit
  for (double b : beta) EXPECT_EQ(b, 0.0);
}

TEST_F(UpdateFixture, EmptySubgroupIsSkipped) {
  KernelProblem without({{3, {2}}, {1, {}}, {5, {2, 2}}, {3, {}}});
  without.curvature = kp.curvature;
  without.group_weight = kp.group_weight;
  ASSERT_EQ(kp.arrays.n_subgroups, without.arrays.n_subgroups + 1);
  beta[4] = 0.2;
  beta[5] = -0.1;
  beta[8] = 0.3;
  std::vector<double> b1 = beta, b2 = beta, r1 = r, r2 = r;
  double m1 = 0.0, m2 = 0.0;
  GroupScratch ws(kp.layout.max_len);
  const Levels lv{0.02, 0.05, 0.01};
  korvane::update_step(kp.problem(), dense(), 2, lv, b1.data(), r1.data(), m1, ws);
  korvane::update_step(without.problem(), dense(), 2, lv, b2.data(), r2.data(), m2, ws);
  for (int j = 0; j < 12; ++j) EXPECT_EQ(b1[j], b2[j]) << j;
  for (int i = 0; i < x.n; ++i) EXPECT_EQ(r1[i], r2[i]) << i;
  EXPECT_EQ(m1, m2);
  bool some_nonzero = false;
  for (int j = 4; j <= 8; ++j) some_nonzero = some_nonzero || b1[j] != 0.0;
  EXPECT_TRUE(some_nonzero);
}

TEST_F(UpdateFixture, AllLevelsZeroIsThePlainGradientStep) {
  beta[4] = 0.5;
  beta[7] = -0.25;
  std::vector<double> expected(5);
  for (int p = 0; p < 5; ++p) expected[p] = plain_step(4 + p, 2);
  double mc = 0.0;
  GroupScratch ws(kp.layout.max_len);
  korvane::update_step(kp.problem(), dense(), 2, Levels{0.0, 0.0, 0.0}, beta.data(), r.data(), mc,
                       ws);
  for (int p = 0; p < 5; ++p) {
    EXPECT_NEAR(beta[4 + p], expected[p], 1e-14 * (1.0 + std::fabs(expected[p]))) << p;
  }
}

// The proximal part on a candidate given by hand: element thresholds (head
// exempt), then subgroup shrinks with allowance sl * step * gw, then the group
// shrink with allowance cl * step * gw, then the box.
TEST(GroupProx, WorkedCandidate) {
  KernelProblem kp(update_groups());
  kp.group_weight[2] = 2.0;
  kp.var_weight[5] = 0.5;  // positions 1 .. 4 are variables 5 .. 8
  const Problem pb = kp.problem();
  const double step = 0.5;
  const Levels lv{0.4, 0.5, 2.0};  // element allowance 2 * 0.5 = 1 (0.5 on var 5)
  std::vector<double> s = {1.0, 3.5, 5.0, -1.0, 0.5};
  std::vector<double> beta(12, 7.0);
  korvane::apply_group_prox(pb, 2, lv, step, s.data(), beta.data());
  // Elements: (1, 3.0, 4.0, -0, 0); subgroup {5,6}: norm 5, allowance 0.5 ->
  // (2.7, 3.6); subgroup {7,8}: norm 0 -> zeros; group: norm
  // sqrt(1 + 7.29 + 12.96) = sqrt(21.25), allowance 0.4.
  const double gn = std::sqrt(21.25);
  const double f = (gn - 0.4) / gn;
  EXPECT_NEAR(beta[4], 1.0 * f, 1e-15);
  EXPECT_NEAR(beta[5], 2.7 * f, 1e-15);
  EXPECT_NEAR(beta[6], 3.6 * f, 1e-15);
  EXPECT_EQ(beta[7], 0.0);
  EXPECT_EQ(beta[8], 0.0);
  EXPECT_EQ(beta[3], 7.0);  // outside the group
  EXPECT_EQ(beta[9], 7.0);

  // The same candidate in a box [-0.1, 2]: clipped after the shrink.
  kp.lower[2] = -0.1;
  kp.upper[2] = 2.0;
  std::vector<double> s2 = {1.0, 3.5, 5.0, -1.0, 0.5};
  korvane::apply_group_prox(kp.problem(), 2, lv, step, s2.data(), beta.data());
  EXPECT_NEAR(beta[4], 1.0 * f, 1e-15);
  EXPECT_EQ(beta[5], 2.0);
  EXPECT_EQ(beta[6], 2.0);
  EXPECT_EQ(beta[7], 0.0);
}

// --------------------------------------------- dense vs compressed agreement

TEST(DenseVsCompressed, UpdateStepAndScreeningAgree) {
  KernelProblem kp(update_groups());
  Rng rng(23);
  Matrix x = rng.normal_matrix(20, 12);
  for (double& e : x.v)
    if (rng.uniform(0.0, 1.0) < 0.4) e = 0.0;
  for (int i = 0; i < 20; ++i) x(i, 10) = 0.0;  // a column that stores nothing
  const CscCopy csc = CscCopy::from_dense(x);
  for (int g = 0; g < 4; ++g) {
    const double ev = largest_eigenvalue(x, kp.first(g), kp.len(g), x.n);
    kp.curvature[g] = ev > 0.0 ? ev : 1.0;
    kp.group_weight[g] = rng.uniform(0.5, 2.0);
  }
  for (double& w : kp.var_weight) w = rng.uniform(0.5, 1.5);
  const Problem pb = kp.problem();
  const DenseDesign dx{x.v.data(), x.n, x.p};
  const SparseDesign sx{csc.view()};
  const std::vector<double> r0 = rng.normal_vector(20);
  std::vector<double> beta0(12, 0.0);
  beta0[0] = 0.3;
  beta0[2] = -0.2;
  beta0[4] = 0.1;
  beta0[5] = 0.6;
  beta0[8] = -0.4;

  for (const Levels lv : {Levels{0.02, 0.01, 0.005}, Levels{0.2, 0.1, 0.05}, Levels{0, 0, 0}}) {
    std::vector<double> bd = beta0, bs = beta0, rd = r0, rs = r0;
    double md = 0.0, ms = 0.0;
    GroupScratch wd(kp.layout.max_len), wsp(kp.layout.max_len);
    for (int pass = 0; pass < 3; ++pass) {
      for (int g = 0; g < 4; ++g) {
        const auto a = korvane::update_step(pb, dx, g, lv, bd.data(), rd.data(), md, wd);
        const auto b = korvane::update_step(pb, sx, g, lv, bs.data(), rs.data(), ms, wsp);
        EXPECT_EQ(a, b) << g;
      }
    }
    for (int j = 0; j < 12; ++j) EXPECT_NEAR(bd[j], bs[j], 1e-12) << j;
    for (int i = 0; i < 20; ++i) EXPECT_NEAR(rd[i], rs[i], 1e-12) << i;
    EXPECT_NEAR(md, ms, 1e-12 * (1.0 + md));

    // Screening from the state reached, with a mixed strong and working set.
    std::vector<double> gd(12, -5.0), gs(12, -5.0), sd(4, -5.0), ss(4, -5.0);
    std::vector<int> strong = {1, 1, 0, 1};
    std::vector<int> wkd = {1, 0, 0, 0}, wks = wkd;
    const Levels check{lv.current_lambda * 0.5, lv.subgroup_lambda, lv.element_lambda};
    const bool vd = korvane::strong_kkt_check(pb, dx, check, rd.data(), bd.data(), strong.data(),
                                              wkd.data(), gd.data(), sd.data(), wd);
    const bool vs = korvane::strong_kkt_check(pb, sx, check, rs.data(), bs.data(), strong.data(),
                                              wks.data(), gs.data(), ss.data(), wsp);
    EXPECT_EQ(vd, vs);
    EXPECT_EQ(wkd, wks);
    for (int j = 0; j < 12; ++j) EXPECT_NEAR(gd[j], gs[j], 1e-12) << j;
    for (int g = 0; g < 4; ++g) {
      if (std::isinf(sd[g])) {
        EXPECT_EQ(sd[g], ss[g]) << g;
      } else {
        EXPECT_NEAR(sd[g], ss[g], 1e-12) << g;
      }
    }
    for (int j = 4; j <= 8; ++j) EXPECT_EQ(gd[j], -5.0) << j;  // group 2 is not strong
    EXPECT_EQ(gd[10], 0.0);                                    // the column that stores nothing
    EXPECT_EQ(gs[10], 0.0);
  }
}

}  // namespace
}  // namespace korvane_test

namespace korvane_test {
namespace {

// A sound layout of 9 variables (1-based): groups 1-3, 4-6, 7-9; subgroups
// 1-2 and 3-3 in group 1, none in group 2, 8-9 in group 3. Each case edits
// it to break one rule.
struct LayoutCase {
  const char* name;
  std::vector<int> first, last, sub_first, sub_last, gsub_first, gsub_last;
  bool sound;
};

void PrintTo(const LayoutCase& c, std::ostream* os) { *os << c.name; }

class LayoutFault : public ::testing::TestWithParam<LayoutCase> {};

TEST_P(LayoutFault, FindsWhatTheKernelsWouldIndexOutOfBounds) {
  const LayoutCase& c = GetParam();
  const char* fault = korvane::layout_fault(
      static_cast<int>(c.first.size()), c.first.data(), c.last.data(), 9,
      static_cast<int>(c.sub_first.size()), c.sub_first.data(), c.sub_last.data(),
      c.gsub_first.data(), c.gsub_last.data());
  if (c.sound) {
    EXPECT_EQ(fault, nullptr) << c.name << ": " << fault;
  } else {
    EXPECT_NE(fault, nullptr) << c.name;
  }
}

const std::vector<int> kFirst{1, 4, 7}, kLast{3, 6, 9};
const std::vector<int> kSubFirst{1, 3, 8}, kSubLast{2, 3, 9};
const std::vector<int> kGsubFirst{1, 3, 3}, kGsubLast{2, 2, 3};

INSTANTIATE_TEST_SUITE_P(
    Cases, LayoutFault,
    ::testing::Values(
        LayoutCase{"sound", kFirst, kLast, kSubFirst, kSubLast, kGsubFirst, kGsubLast, true},
        LayoutCase{"no subgroups", kFirst, kLast, {}, {}, {1, 1, 1}, {0, 0, 0}, true},
        LayoutCase{"gaps between groups", {1, 5}, {3, 9}, {}, {}, {1, 1}, {0, 0}, true},
        LayoutCase{"group past the variables", {1, 4, 7}, {3, 6, 10}, kSubFirst, kSubLast,
                   kGsubFirst, kGsubLast, false},
        LayoutCase{"empty group", {1, 4, 7}, {3, 3, 9}, kSubFirst, kSubLast, kGsubFirst,
                   kGsubLast, false},
        LayoutCase{"groups overlap", {1, 3, 7}, {3, 6, 9}, kSubFirst, kSubLast, kGsubFirst,
                   kGsubLast, false},
        LayoutCase{"groups out of order", {4, 1, 7}, {6, 3, 9}, kSubFirst, kSubLast, kGsubFirst,
                   kGsubLast, false},
        LayoutCase{"subgroup reversed", kFirst, kLast, {2, 3, 8}, {1, 3, 9}, kGsubFirst,
                   kGsubLast, false},
        LayoutCase{"subgroups overlap", kFirst, kLast, {1, 2, 8}, {2, 3, 9}, kGsubFirst,
                   kGsubLast, false},
        LayoutCase{"subgroup widened into the next group", kFirst, kLast, {1, 3, 8}, {2, 5, 9},
                   kGsubFirst, kGsubLast, false},
        LayoutCase{"subgroup past the variables", kFirst, kLast, {1, 3, 8}, {2, 3, 10},
                   kGsubFirst, kGsubLast, false},
        LayoutCase{"ranges swapped", kFirst, kLast, kSubFirst, kSubLast, {2, 2, 3}, {1, 3, 3},
                   false},
        LayoutCase{"range past the subgroups", kFirst, kLast, kSubFirst, kSubLast, kGsubFirst,
                   {2, 2, 4}, false},
        LayoutCase{"range reaching back", kFirst, kLast, kSubFirst, kSubLast, {1, 3, 2},
                   {2, 2, 3}, false},
        LayoutCase{"group owns another's subgroup", kFirst, kLast, kSubFirst, kSubLast,
                   {1, 3, 3}, {3, 2, 2}, false}));

}  // namespace
}  // namespace korvane_test
