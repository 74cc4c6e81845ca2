// Paths on designs whose columns come in very different units. A column in
// large units (an income in dollars, strongly collinear with the intercept)
// or columns at 1e8 and 1e-8 beside columns near 1 must not keep the
// convergence tests from being met: every routine fits the whole path, and
// each fit reaches the optimum of the same problem written in the columns'
// natural units, as found by the independent solver of the tests.
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <tuple>
#include <vector>

#include "test_support.h"

namespace korvane_test {
namespace {

enum class Loss { least_squares, logistic };
enum class Storage { dense, compressed };

const char* loss_name(Loss l) { return l == Loss::least_squares ? "least_squares" : "logistic"; }
const char* storage_name(Storage s) { return s == Storage::dense ? "dense" : "compressed"; }

void run(PathCall& c, Loss l, Storage s) {
  if (l == Loss::least_squares) {
    s == Storage::dense ? c.run() : c.run_sparse();
  } else {
    s == Storage::dense ? c.run_logistic() : c.run_logistic_sparse();
  }
}

// Variable 1 (unpenalized), a singleton, a group of two with a subgroup, the
// singleton kIncome, a group of three with a subgroup of two, and the
// singleton kSmall.
std::vector<GroupShape> unit_groups() {
  return {{1, {}}, {1, {}}, {2, {1}}, {1, {}}, {3, {2}}, {1, {}}};
}
constexpr int kIncome = 4;  // variable and, being a singleton, group kIncomeGroup
constexpr int kIncomeGroup = 3;
constexpr int kSmall = 8;  // a second singleton: group kSmallGroup
constexpr int kSmallGroup = 5;

// The problem in natural units: normal columns, and an income column drawn
// from [0.5, 1.5], far from centred, so that it and the intercept share most
// of their direction.
Data natural_data(Loss loss) {
  Rng rng(2024);
  const int n = 150;
  const int p = LayoutArrays::from_shapes(unit_groups()).n_vars;
  Data d{rng.normal_matrix(n, p), {}};
  for (int i = 0; i < n; ++i) d.x(i, kIncome) = rng.uniform(0.5, 1.5);
  const std::vector<double> beta{0.8, -0.6, 0.5, 0.0, 2.0, 0.0, -0.7, 0.4, 0.9};
  if (loss == Loss::logistic) {
    d.y = logistic_labels(rng, d.x, -1.0, beta);
  } else {
    d.y.assign(static_cast<std::size_t>(n), 0.3);
    for (int i = 0; i < n; ++i) {
      for (int j = 0; j < p; ++j) d.y[i] += d.x(i, j) * beta[j];
      d.y[i] += 0.5 * rng.normal();
    }
  }
  return d;
}

// The natural design with column j multiplied by scale[j].
Matrix rescaled(const Matrix& x, const std::vector<double>& scale) {
  Matrix out = x;
  for (int j = 0; j < x.p; ++j) {
    for (int i = 0; i < x.n; ++i) out(i, j) = x(i, j) * scale[j];
  }
  return out;
}

// 100 penalty values falling geometrically over three decades from the first
// gradient's scale in natural units: from nearly every group at zero to every
// group in the model.
std::vector<double> user_values(const Data& d, Loss loss) {
  std::vector<double> v = d.y;
  if (loss == Loss::logistic) {
    for (double& e : v) e *= 0.5;  // pseudo-residuals at zero margins
  }
  const double top = lambda_max_of(d.x, v);
  std::vector<double> lam;
  for (int l = 0; l < 100; ++l) lam.push_back(top * std::pow(1e-3, l / 99.0));
  return lam;
}

// A path of the routine on the rescaled design, and the check of every stored
// fit against the independent solver on the natural design. Scaling column j
// by s and its group weight by w_j turns the problem into the natural one with
// group weight w_j / s (every rescaled column is a singleton, whose head takes
// no element term) and coefficient s * b_j.
void expect_whole_path_at_the_optimum(const Data& d, const std::vector<double>& scale,
                                      const std::vector<double>& group_weight, Loss loss,
                                      Storage storage, const std::vector<double>* user_lambda) {
  const Matrix xs = rescaled(d.x, scale);
  PathCall c = loss == Loss::logistic ? PathCall::make_logistic(xs, d.y, unit_groups(), 100)
                                      : PathCall::make(xs, d.y, unit_groups(), 100);
  c.group_weight = group_weight;
  // Exact curvatures: the default floor of 1e-12 would overstate the column at
  // 1e-8, whose curvature is near 1e-16.
  for (int g = 0; g < c.lay.n_groups; ++g) {
    c.group_curvature[g] =
        largest_eigenvalue(xs, c.lay.group_first[g] - 1, c.lay.group_size[g], xs.n) /
        (loss == Loss::logistic ? 4.0 : 1.0);
  }
  c.tolerance = 1e-12;  // the R default
  if (user_lambda != nullptr) c.set_user_lambda(*user_lambda);
  c.reset_outputs(0.0);  // as R passes them: never-active groups read as zero
  run(c, loss, storage);
  ASSERT_EQ(c.error_code, kI) << "passes " << c.n_passes;
  ASSERT_EQ(c.n_fitted, 100);

  PenalizedProblem pp;
  pp.x = &d.x;
  pp.y = &d.y;
  pp.lay = LayoutArrays::from_shapes(unit_groups());
  pp.var_weight.assign(static_cast<std::size_t>(d.x.p), 1.0);
  for (int g = 0; g < pp.lay.n_groups; ++g) {
    const int head = pp.lay.group_first[g] - 1;
    pp.group_weight.push_back(g == 0 ? 0.0 : group_weight[g] / scale[head]);
  }
  auto objective_of = [&](const LevelTriple& lv, double b0, const double* b) {
    return loss == Loss::logistic ? logistic_objective(pp, lv, b0, b) : objective(pp, lv, b0, b);
  };

  ReferenceFit warm;
  const int first_stored = user_lambda != nullptr ? 1 : 2;
  for (int l = first_stored; l <= c.n_fitted; ++l) {
    const double cl = c.lambda_path[l - 1];
    const LevelTriple lv{cl, cl, cl};
    std::vector<double> b(c.coef_path.begin() + static_cast<std::ptrdiff_t>(l - 1) * c.n_vars,
                          c.coef_path.begin() + static_cast<std::ptrdiff_t>(l) * c.n_vars);
    for (int j = 0; j < c.n_vars; ++j) b[j] *= scale[j];
    const double f_core = objective_of(lv, c.intercept_path[l - 1], b.data());
    warm = loss == Loss::logistic ? solve_logistic_reference(pp, lv, warm)
                                  : solve_reference(pp, lv, warm);
    const double f_ref = objective_of(lv, warm.b0, warm.b.data());
    EXPECT_LE(f_core - f_ref, 1e-8 * std::fabs(f_ref))
        << "index " << l << ": core " << f_core << " reference " << f_ref;
    EXPECT_LE(f_ref - f_core, 1e-8 * std::fabs(f_ref))
        << "index " << l << ": reference did not converge (" << warm.iterations << " its)";
  }
}

std::vector<double> default_weights() {
  const LayoutArrays lay = LayoutArrays::from_shapes(unit_groups());
  std::vector<double> w;
  for (int g = 0; g < lay.n_groups; ++g)
    w.push_back(std::sqrt(static_cast<double>(lay.group_size[g])));
  return w;
}

// loss, storage, scale of the income column
using IncomeParam = std::tuple<Loss, Storage, double>;

class IncomeColumn : public ::testing::TestWithParam<IncomeParam> {};

// The income in large units with the default weights and an intercept, along a
// generated sequence (which then starts where only the income enters) and
// along values that take every group into the model.
TEST_P(IncomeColumn, WholePathAtTheOptimum) {
  const auto [loss, storage, s] = GetParam();
  const Data d = natural_data(loss);
  std::vector<double> scale(static_cast<std::size_t>(d.x.p), 1.0);
  scale[kIncome] = s;
  {
    SCOPED_TRACE("generated sequence");
    expect_whole_path_at_the_optimum(d, scale, default_weights(), loss, storage, nullptr);
  }
  {
    SCOPED_TRACE("values down to every group");
    const std::vector<double> lam = user_values(d, loss);
    expect_whole_path_at_the_optimum(d, scale, default_weights(), loss, storage, &lam);
  }
}

INSTANTIATE_TEST_SUITE_P(Scales, IncomeColumn,
                         ::testing::Combine(::testing::Values(Loss::least_squares, Loss::logistic),
                                            ::testing::Values(Storage::dense, Storage::compressed),
                                            ::testing::Values(1e4, 1e5, 1e6, 1e8)),
                         [](const ::testing::TestParamInfo<IncomeParam>& info) {
                           const double s = std::get<2>(info.param);
                           return std::string(loss_name(std::get<0>(info.param))) + "_" +
                                  storage_name(std::get<1>(info.param)) + "_1e" +
                                  std::to_string(static_cast<int>(std::lround(std::log10(s))));
                         });

// loss, storage
using MixedParam = std::tuple<Loss, Storage>;

class MixedUnits : public ::testing::TestWithParam<MixedParam> {};

// Columns at 1e8 (the income) and at 1e-8 beside columns near 1, the group
// weights following the units, so that the problem is the natural one with
// the default weights.
TEST_P(MixedUnits, WholePathAtTheOptimum) {
  const auto [loss, storage] = GetParam();
  const Data d = natural_data(loss);
  std::vector<double> scale(static_cast<std::size_t>(d.x.p), 1.0);
  scale[kIncome] = 1e8;
  scale[kSmall] = 1e-8;
  std::vector<double> w = default_weights();
  w[kIncomeGroup] *= 1e8;
  w[kSmallGroup] *= 1e-8;
  const std::vector<double> lam = user_values(d, loss);
  expect_whole_path_at_the_optimum(d, scale, w, loss, storage, &lam);
}

INSTANTIATE_TEST_SUITE_P(Losses, MixedUnits,
                         ::testing::Combine(::testing::Values(Loss::least_squares, Loss::logistic),
                                            ::testing::Values(Storage::dense, Storage::compressed)),
                         [](const ::testing::TestParamInfo<MixedParam>& info) {
                           return std::string(loss_name(std::get<0>(info.param))) + "_" +
                                  storage_name(std::get<1>(info.param));
                         });

}  // namespace
}  // namespace korvane_test
