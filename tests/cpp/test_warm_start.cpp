// Warm-start single-penalty fits: wsgl_ and spmat_wsgl_ called by reference
// as R calls them, one penalty value per call with the path state held by the
// caller. A walk down a path reaches the optimum of the penalized objective at
// every value (judged by the independent solver of test_support), the two
// design storages agree, and the edge cases of one call hold: error codes,
// the search mode, the pass limit, what is written and what is not, and
// interrupts.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <functional>
#include <string>
#include <tuple>
#include <vector>

#include "host_double.h"
#include "test_support.h"
#include "wsgl.h"

namespace korvane_test {
namespace {

enum class Storage { dense, compressed };
const Storage kStorages[] = {Storage::dense, Storage::compressed};

const char* storage_name(Storage s) { return s == Storage::dense ? "dense" : "compressed"; }

// Every argument of one warm-start call, owned here and passed by pointer.
// Arrays the routine may write carry kSlack sentinel entries past their end;
// outputs start as sentinels so that an entry left unwritten shows.
struct WarmCall {
  static constexpr int kSlack = 2;

  // Not arguments: the design as a matrix (passed dense or compressed) and the
  // response, of which `r` is the residual.
  Matrix x;
  std::vector<double> y;

  int n_groups = 0;
  LayoutArrays lay;
  std::vector<double> group_curvature;
  int n_obs = 0;
  int n_vars = 0;
  std::vector<double> r, group_weight, var_weight;
  int max_active_groups = 0;
  double current_lambda = 0.0;
  double tolerance = 1e-14;
  int max_passes = 1000000;
  int fit_intercept = 1;
  double fitted_intercept = kS;
  std::vector<double> fitted_coef;
  std::vector<int> active_groups, active_position;
  int n_active = 0;
  int n_passes = kI;
  int error_code = kI;
  double lambda_factor = 0.3;
  double ignored_value = 0.0;
  std::vector<double> lower_bound, upper_bound;
  std::vector<int> in_strong_set, in_working_set;
  double start_intercept = 0.0;
  std::vector<double> start_coef;
  double previous_lambda = kInf;  // no previous value: every scored group is strong
  int search_flag = 0;
  int lambda_index = 1;
  int n_nonzero_groups = kI;
  int n_subgroups = 0;

  // A fresh state: zero fit, residual = response, empty sets. Default weights
  // sqrt(size) and 1, curvature the largest eigenvalue of the group's Gram
  // matrix / n (floored at 1e-12), unbounded boxes, room for every group.
  static WarmCall make(const Matrix& x, const std::vector<double>& y,
                       const std::vector<int>& sizes) {
    WarmCall c;
    c.x = x;
    c.y = y;
    std::vector<GroupShape> shapes;
    for (int s : sizes) shapes.push_back({s, {}});
    c.lay = LayoutArrays::from_shapes(shapes);
    c.n_groups = c.lay.n_groups;
    c.n_obs = x.n;
    c.n_vars = x.p;
    for (int g = 0; g < c.n_groups; ++g) {
      const int len = c.lay.group_size[g];
      c.group_weight.push_back(std::sqrt(static_cast<double>(len)));
      const double ev = largest_eigenvalue(x, c.lay.group_first[g] - 1, len, x.n);
      c.group_curvature.push_back(ev > 1e-12 ? ev : 1e-12);
      c.lower_bound.push_back(-kInf);
      c.upper_bound.push_back(kInf);
    }
    c.var_weight.assign(static_cast<std::size_t>(x.p), 1.0);
    c.r = y;
    c.r.resize(y.size() + kSlack, kS);
    c.start_coef.assign(static_cast<std::size_t>(x.p), 0.0);
    c.active_position.assign(static_cast<std::size_t>(c.n_groups), 0);
    c.active_position.resize(c.active_position.size() + kSlack, kI);
    c.in_strong_set = c.active_position;
    c.in_working_set = c.active_position;
    c.set_capacity(c.n_groups);
    c.reset_outputs();
    return c;
  }

  // Capacity of the active list; the caller's unused entries hold sentinels.
  void set_capacity(int cap) {
    max_active_groups = cap;
    active_groups.assign(static_cast<std::size_t>(std::max(cap, 0) + kSlack), kI);
  }

  void reset_outputs() {
    fitted_intercept = kS;
    fitted_coef.assign(static_cast<std::size_t>(n_vars + kSlack), kS);
    n_passes = kI;
    error_code = kI;
    n_nonzero_groups = kI;
  }

  // Starting fit (b0, b) with the residual that goes with it.
  void start_from(double b0, const std::vector<double>& b) {
    start_intercept = b0;
    start_coef = b;
    for (int i = 0; i < n_obs; ++i) r[i] = y[i] - b0 - row_dot(i, b);
  }

  double row_dot(int i, const std::vector<double>& b) const {
    double s = 0.0;
    for (int j = 0; j < n_vars; ++j) s += x(i, j) * b[j];
    return s;
  }

  void run(Storage s) {
    if (s == Storage::dense) {
      wsgl_(&n_groups, lay.group_size.data(), lay.group_first.data(), lay.group_last.data(),
            group_curvature.data(), &n_obs, &n_vars, x.v.data(), r.data(), group_weight.data(),
            var_weight.data(), &max_active_groups, &current_lambda, &tolerance, &max_passes,
            &fit_intercept, &fitted_intercept, fitted_coef.data(), active_groups.data(),
            active_position.data(), &n_active, &n_passes, &error_code, &lambda_factor,
            &ignored_value, lower_bound.data(), upper_bound.data(), in_strong_set.data(),
            in_working_set.data(), &start_intercept, start_coef.data(), &previous_lambda,
            &search_flag, &lambda_index, &n_nonzero_groups, &n_subgroups);
    } else {
      CscCopy csc = CscCopy::from_dense(x);
      int n_stored = static_cast<int>(csc.values.size());
      double value_pad = 0.0;
      int row_pad = 1;
      spmat_wsgl_(&n_groups, lay.group_size.data(), lay.group_first.data(), lay.group_last.data(),
                  group_curvature.data(), &n_obs, &n_vars,
                  csc.values.empty() ? &value_pad : csc.values.data(),
                  csc.rows.empty() ? &row_pad : csc.rows.data(), csc.colptr.data(), &n_stored,
                  r.data(), group_weight.data(), var_weight.data(), &max_active_groups,
                  &current_lambda, &tolerance, &max_passes, &fit_intercept, &fitted_intercept,
                  fitted_coef.data(), active_groups.data(), active_position.data(), &n_active,
                  &n_passes, &error_code, &lambda_factor, &ignored_value, lower_bound.data(),
                  upper_bound.data(), in_strong_set.data(), in_working_set.data(), &start_intercept,
                  start_coef.data(), &previous_lambda, &search_flag, &lambda_index,
                  &n_nonzero_groups, &n_subgroups);
    }
    expect_slack_intact();
  }

  void expect_slack_intact() const {
    auto tail = [](const auto& v, std::size_t from, auto sentinel, const char* what) {
      for (std::size_t i = from; i < v.size(); ++i) EXPECT_EQ(v[i], sentinel) << what << i;
    };
    const auto ng = static_cast<std::size_t>(lay.n_groups);
    tail(r, static_cast<std::size_t>(n_obs), kS, "r past its end: ");
    tail(fitted_coef, static_cast<std::size_t>(n_vars), kS, "fitted_coef past its end: ");
    tail(active_groups, static_cast<std::size_t>(std::max(max_active_groups, 0)), kI,
         "active_groups past its end: ");
    tail(active_position, ng, kI, "active_position past its end: ");
    tail(in_strong_set, ng, kI, "in_strong_set past its end: ");
    tail(in_working_set, ng, kI, "in_working_set past its end: ");
  }

  // Entries of the active list that hold a group (n_active capped by the room).
  int n_recorded() const { return std::max(0, std::min(n_active, max_active_groups)); }

  // The caller's coefficients after a call: the start values, replaced by
  // fitted_coef over the spans of the recorded active groups.
  std::vector<double> coef() const {
    std::vector<double> b = start_coef;
    for (int k = 0; k < n_recorded(); ++k) {
      const int g = active_groups[k] - 1;
      for (int j = lay.group_first[g] - 1; j < lay.group_last[g]; ++j) b[j] = fitted_coef[j];
    }
    return b;
  }

  // What a caller walking a path does between two calls.
  void carry() {
    const std::vector<double> b = coef();
    start_coef = b;
    start_intercept = fitted_intercept;
    previous_lambda = current_lambda;
    ++lambda_index;
    reset_outputs();
  }

  // Largest |r - (y - b0 - X b)| for the returned residual and fit (b0, b).
  double residual_gap(double b0, const std::vector<double>& b) const {
    double gap = 0.0;
    for (int i = 0; i < n_obs; ++i)
      gap = std::max(gap, std::fabs(r[i] - (y[i] - b0 - row_dot(i, b))));
    return gap;
  }
};

// Arguments whose bits differ between two calls' argument sets.
std::vector<std::string> changed(const WarmCall& a, const WarmCall& b) {
  std::vector<std::string> out;
  auto note = [&out](const char* name, bool same) {
    if (!same) out.push_back(name);
  };
  auto same = [](const auto& u, const auto& v) { return std::memcmp(&u, &v, sizeof(u)) == 0; };
  auto same_vec = [](const auto& u, const auto& v) {
    return u.size() == v.size() &&
           (u.empty() || std::memcmp(u.data(), v.data(), u.size() * sizeof(u[0])) == 0);
  };
  note("r", same_vec(a.r, b.r));
  note("current_lambda", same(a.current_lambda, b.current_lambda));
  note("fitted_intercept", same(a.fitted_intercept, b.fitted_intercept));
  note("fitted_coef", same_vec(a.fitted_coef, b.fitted_coef));
  note("active_groups", same_vec(a.active_groups, b.active_groups));
  note("active_position", same_vec(a.active_position, b.active_position));
  note("n_active", same(a.n_active, b.n_active));
  note("n_passes", same(a.n_passes, b.n_passes));
  note("error_code", same(a.error_code, b.error_code));
  note("in_strong_set", same_vec(a.in_strong_set, b.in_strong_set));
  note("in_working_set", same_vec(a.in_working_set, b.in_working_set));
  note("previous_lambda", same(a.previous_lambda, b.previous_lambda));
  note("search_flag", same(a.search_flag, b.search_flag));
  note("n_nonzero_groups", same(a.n_nonzero_groups, b.n_nonzero_groups));
  return out;
}

bool contains(const std::vector<std::string>& v, const std::string& s) {
  return std::find(v.begin(), v.end(), s) != v.end();
}

// What every normal return leaves: error code untouched, search mode off, an
// active list that matches active_position, n_nonzero_groups counting the
// recorded groups with a nonzero fitted entry, fitted_coef written over those
// spans only, and the residual of the returned fit.
void expect_normal_return(const WarmCall& c) {
  EXPECT_EQ(c.error_code, kI);
  EXPECT_EQ(c.search_flag, 0);
  EXPECT_GE(c.n_passes, 1);
  ASSERT_LE(c.n_active, c.max_active_groups);
  std::vector<int> recorded_span(static_cast<std::size_t>(c.n_vars), 0);
  int nonzero = 0;
  for (int g = 0; g < c.lay.n_groups; ++g) {
    const int k = c.active_position[g];
    if (k == 0) continue;
    ASSERT_LE(k, c.n_active) << "group " << g + 1;
    EXPECT_EQ(c.active_groups[k - 1], g + 1) << "position " << k;
  }
  for (int k = 0; k < c.n_active; ++k) {
    const int g = c.active_groups[k] - 1;
    ASSERT_GE(g, 0);
    ASSERT_LT(g, c.lay.n_groups);
    EXPECT_EQ(c.active_position[g], k + 1) << "group " << g + 1;
    bool any = false;
    for (int j = c.lay.group_first[g] - 1; j < c.lay.group_last[g]; ++j) {
      recorded_span[j] = 1;
      any = any || c.fitted_coef[j] != 0.0;
    }
    nonzero += any ? 1 : 0;
  }
  EXPECT_EQ(c.n_nonzero_groups, nonzero);
  for (int j = 0; j < c.n_vars; ++j) {
    if (recorded_span[j] == 0) {
      EXPECT_EQ(c.fitted_coef[j], kS) << "variable " << j << " lies in no recorded group";
    } else {
      EXPECT_NE(c.fitted_coef[j], kS) << "variable " << j;
    }
  }
  if (c.fit_intercept == 0) {
    EXPECT_EQ(c.fitted_intercept, c.start_intercept);
  }
  double scale = 1.0;
  for (double v : c.y) scale = std::max(scale, std::fabs(v));
  EXPECT_LE(c.residual_gap(c.fitted_intercept, c.coef()), 1e-11 * scale);
}

// ------------------------------------------------------------------ data

// Groups of sizes {1, 3, 4, 2, 3, 5}: variable 1 is a group of its own. With
// `sparse_entries`, about half of the entries are exact zeros and column 11
// stores nothing.
struct WalkData {
  Matrix x;
  std::vector<double> y;
  std::vector<int> sizes{1, 3, 4, 2, 3, 5};
  std::vector<double> group_weight, var_weight;
};

WalkData walk_data(bool sparse_entries) {
  Rng rng(sparse_entries ? 23 : 17);
  WalkData d;
  const int n = sparse_entries ? 60 : 45, p = 18;
  d.x = rng.normal_matrix(n, p);
  if (sparse_entries) {
    for (double& v : d.x.v) {
      if (std::fabs(v) < 0.7) v = 0.0;
    }
    for (int i = 0; i < n; ++i) d.x(i, 11) = 0.0;
  }
  std::vector<double> beta(p, 0.0);
  beta[0] = 0.6;
  beta[1] = 0.9;  // group {1,2,3}
  beta[3] = -0.5;
  beta[5] = 1.1;  // group {4..7}: silent head
  beta[6] = -0.8;
  beta[12] = 0.5;  // group {10,11,12}
  beta[14] = 0.7;  // group {13..17}
  beta[16] = -0.4;
  d.y.resize(n);
  for (int i = 0; i < n; ++i) {
    double s = 1.5 + 0.6 * rng.normal();
    for (int j = 0; j < p; ++j) s += d.x(i, j) * beta[j];
    d.y[i] = s;
  }
  for (std::size_t g = 0; g < d.sizes.size(); ++g) {
    d.group_weight.push_back(std::sqrt(static_cast<double>(d.sizes[g])) * rng.uniform(0.6, 1.4));
  }
  for (int j = 0; j < p; ++j) d.var_weight.push_back(rng.uniform(0.5, 1.5));
  return d;
}

WarmCall walk_call(const WalkData& d, bool intercept) {
  WarmCall c = WarmCall::make(d.x, d.y, d.sizes);
  c.group_weight = d.group_weight;
  c.var_weight = d.var_weight;
  c.fit_intercept = intercept ? 1 : 0;
  return c;
}

std::vector<double> walk_lambdas(const WalkData& d) {
  const double lmax = lambda_max_of(d.x, d.y);
  std::vector<double> v;
  for (double f : {0.95, 0.7, 0.5, 0.35, 0.25, 0.15, 0.1, 0.06, 0.03, 0.015}) v.push_back(lmax * f);
  return v;
}

// One call per value, the state carried between calls; the returned calls.
std::vector<WarmCall> walk(WarmCall c, const std::vector<double>& lambdas, Storage s) {
  std::vector<WarmCall> out;
  for (double lam : lambdas) {
    c.current_lambda = lam;
    c.run(s);
    out.push_back(c);
    c.carry();
  }
  return out;
}

// The objective of the routines without subgroups: variable 1 (a group of its
// own) carries no penalty, so its group weight is 0 here whatever the routine
// is given.
PenalizedProblem reference_problem(const WarmCall& c) {
  PenalizedProblem pp;
  pp.x = &c.x;
  pp.y = &c.y;
  pp.intercept = c.fit_intercept != 0;
  pp.lay = c.lay;
  pp.group_weight = c.group_weight;
  pp.group_weight[0] = 0.0;
  pp.var_weight = c.var_weight;
  return pp;
}

// Objective gap of the call's returned fit against the reference optimum at
// the fitted value, with the reference warm-started from `warm` (updated).
struct Gap {
  double core, reference;
};
Gap objective_gap(const WarmCall& c, ReferenceFit& warm) {
  const PenalizedProblem pp = reference_problem(c);
  const double cl = c.current_lambda;
  const LevelTriple lv{cl, c.lambda_factor * cl, c.lambda_factor * cl};
  const std::vector<double> b = c.coef();
  const double f_core = objective(pp, lv, pp.intercept ? c.fitted_intercept : 0.0, b.data());
  warm = solve_reference(pp, lv, warm);
  return {f_core, objective(pp, lv, warm.b0, warm.b.data())};
}

// ------------------------------------------------------- walking a path

// design with sparse entries, fit_intercept, storage
using WalkParam = std::tuple<bool, bool, Storage>;

class WarmWalk : public ::testing::TestWithParam<WalkParam> {};

TEST_P(WarmWalk, EveryValueReachesTheReferenceObjective) {
  const auto [sparse_entries, intercept, storage] = GetParam();
  const WalkData d = walk_data(sparse_entries);
  const WarmCall c = walk_call(d, intercept);
  const std::vector<double> lambdas = walk_lambdas(d);
  const std::vector<WarmCall> steps = walk(c, lambdas, storage);

  ReferenceFit warm;
  for (std::size_t l = 0; l < steps.size(); ++l) {
    const WarmCall& s = steps[l];
    SCOPED_TRACE("value " + std::to_string(l + 1));
    expect_normal_return(s);
    EXPECT_EQ(s.current_lambda, lambdas[l]);
    EXPECT_EQ(s.previous_lambda, l == 0 ? kInf : lambdas[l - 1]);
    const Gap gap = objective_gap(s, warm);
    EXPECT_LE(gap.core - gap.reference, 1e-8 * std::fabs(gap.reference))
        << "core " << gap.core << " reference " << gap.reference;
    // Two-sided: a reference that stopped early would make the check vacuous.
    EXPECT_LE(gap.reference - gap.core, 1e-8 * std::fabs(gap.reference))
        << "reference did not converge (" << warm.iterations << " iterations)";
  }
  // The sets only grow along the walk, and the walk ends with a wide fit.
  for (std::size_t l = 1; l < steps.size(); ++l) {
    EXPECT_GE(steps[l].n_active, steps[l - 1].n_active);
    for (int g = 0; g < c.n_groups; ++g) {
      EXPECT_GE(steps[l].in_working_set[g], steps[l - 1].in_working_set[g]) << g;
      EXPECT_GE(steps[l].in_strong_set[g], steps[l - 1].in_strong_set[g]) << g;
    }
  }
  EXPECT_GE(steps.back().n_nonzero_groups, 4);
  EXPECT_EQ(steps.front().active_groups[0], 1);  // variable 1 moves at once
}

INSTANTIATE_TEST_SUITE_P(Walks, WarmWalk,
                         ::testing::Combine(::testing::Bool(), ::testing::Bool(),
                                            ::testing::Values(Storage::dense, Storage::compressed)),
                         [](const ::testing::TestParamInfo<WalkParam>& info) {
                           return std::string(std::get<0>(info.param) ? "sparse_entries"
                                                                      : "dense_entries") +
                                  (std::get<1>(info.param) ? "_intercept_" : "_no_intercept_") +
                                  storage_name(std::get<2>(info.param));
                         });

TEST(WarmStorage, CompressedWalkAgreesWithTheDenseWalk) {
  const WalkData d = walk_data(true);
  for (const bool intercept : {true, false}) {
    SCOPED_TRACE(intercept ? "intercept" : "no intercept");
    const WarmCall c = walk_call(d, intercept);
    const std::vector<double> lambdas = walk_lambdas(d);
    const std::vector<WarmCall> dense = walk(c, lambdas, Storage::dense);
    const std::vector<WarmCall> sparse = walk(c, lambdas, Storage::compressed);
    for (std::size_t l = 0; l < lambdas.size(); ++l) {
      SCOPED_TRACE("value " + std::to_string(l + 1));
      ASSERT_EQ(sparse[l].error_code, kI);
      EXPECT_EQ(sparse[l].n_active, dense[l].n_active);
      EXPECT_EQ(sparse[l].active_groups, dense[l].active_groups);
      EXPECT_EQ(sparse[l].active_position, dense[l].active_position);
      EXPECT_EQ(sparse[l].in_working_set, dense[l].in_working_set);
      EXPECT_EQ(sparse[l].n_nonzero_groups, dense[l].n_nonzero_groups);
      EXPECT_NEAR(sparse[l].fitted_intercept, dense[l].fitted_intercept, 1e-9);
      const std::vector<double> bs = sparse[l].coef(), bd = dense[l].coef();
      for (int j = 0; j < c.n_vars; ++j) EXPECT_NEAR(bs[j], bd[j], 1e-9) << "variable " << j;
      for (int i = 0; i < c.n_obs; ++i) EXPECT_NEAR(sparse[l].r[i], dense[l].r[i], 1e-9) << i;
    }
    // Column 11 stores nothing: its coefficient never leaves zero.
    for (const WarmCall& s : sparse) EXPECT_EQ(s.coef()[11], 0.0);
  }
}

// Variable 1 (unpenalized) turned into an income in large units, far from
// centred and so nearly collinear with the intercept: the walk still ends
// every call normally, at the optimum of the problem in natural units (the
// income's coefficient scaled back).
TEST(WarmUnits, IncomeInLargeUnitsReachesTheReferenceObjective) {
  WalkData natural = walk_data(false);
  Rng rng(31);
  for (int i = 0; i < natural.x.n; ++i) {
    const double income = rng.uniform(0.5, 1.5);
    natural.y[i] += 0.6 * (income - natural.x(i, 0));  // the response keeps its coefficient 0.6
    natural.x(i, 0) = income;
  }
  const std::vector<double> lambdas = walk_lambdas(natural);
  for (const double s : {1e6, 1e8}) {
    WalkData d = natural;
    for (int i = 0; i < d.x.n; ++i) d.x(i, 0) *= s;
    for (const Storage st : kStorages) {
      SCOPED_TRACE(std::string(storage_name(st)) + ", scale " + std::to_string(s));
      const std::vector<WarmCall> steps = walk(walk_call(d, true), lambdas, st);
      ReferenceFit warm;
      for (std::size_t l = 0; l < steps.size(); ++l) {
        SCOPED_TRACE("value " + std::to_string(l + 1));
        expect_normal_return(steps[l]);
        WarmCall in_natural_units = steps[l];
        in_natural_units.x = natural.x;
        in_natural_units.start_coef[0] *= s;
        in_natural_units.fitted_coef[0] *= s;
        const Gap gap = objective_gap(in_natural_units, warm);
        EXPECT_LE(gap.core - gap.reference, 1e-8 * std::fabs(gap.reference))
            << "core " << gap.core << " reference " << gap.reference;
        EXPECT_LE(gap.reference - gap.core, 1e-8 * std::fabs(gap.reference))
            << "reference did not converge (" << warm.iterations << " iterations)";
      }
    }
  }
}

// ------------------------------------------------------------ error 10000

TEST(WarmErrors, NoUsableGroupWritesOnlyTheErrorCode) {
  struct Row {
    const char* name;
    std::function<void(WarmCall&)> edit;
  };
  const std::vector<Row> rows = {
      {"no_groups", [](WarmCall& c) { c.n_groups = 0; }},
      {"negative_group_count", [](WarmCall& c) { c.n_groups = -3; }},
      {"all_weights_zero", [](WarmCall& c) { c.group_weight.assign(c.group_weight.size(), 0.0); }},
      {"zero_and_negative",
       [](WarmCall& c) { c.group_weight = {0.0, -1.0, -0.0, -2.0, 0.0, -5.0}; }},
      {"zero_and_nan", [](WarmCall& c) { c.group_weight = {kNaN, 0.0, kNaN, 0.0, kNaN, kNaN}; }},
  };
  const WalkData d = walk_data(false);
  for (const Storage s : kStorages) {
    for (const Row& row : rows) {
      SCOPED_TRACE(std::string(row.name) + " " + storage_name(s));
      WarmCall c = walk_call(d, true);
      c.current_lambda = 0.1;
      c.search_flag = 1;
      c.lambda_index = 7;
      row.edit(c);
      const WarmCall before = c;
      c.run(s);
      EXPECT_EQ(c.error_code, 10000);
      EXPECT_EQ(changed(before, c), std::vector<std::string>{"error_code"});
    }
  }
}

TEST(WarmErrors, AllNanGroupWeightsStillFit) {
  const WalkData d = walk_data(false);
  for (const Storage s : kStorages) {
    SCOPED_TRACE(storage_name(s));
    WarmCall c = walk_call(d, true);
    c.group_weight.assign(c.group_weight.size(), kNaN);
    c.current_lambda = 0.1;
    c.run(s);
    // No group passes a NaN threshold, so only the intercept moves.
    expect_normal_return(c);
    EXPECT_EQ(c.n_active, 0);
    double mean = 0.0;
    for (double v : c.y) mean += v / c.n_obs;
    EXPECT_NEAR(c.fitted_intercept, mean, 1e-12);
  }
}

// --------------------------------------------------------- strong rule

// Scores X_g^T r / n of the residual as passed: the strong rule admits g when
// its score exceeds group_weight(g) * max(2 current - previous, 0).
TEST(WarmStrongRule, ScreenValueFromThePreviousValue) {
  WalkData d = walk_data(false);
  for (int i = 0; i < d.x.n; ++i) {
    for (int j = 10; j < 13; ++j) d.x(i, j) = 0.0;  // group {10,11,12} scores 0
  }
  WarmCall proto = walk_call(d, true);
  std::vector<double> score_per_weight;
  for (int g = 0; g < proto.n_groups; ++g) {
    double ss = 0.0;
    for (int j = proto.lay.group_first[g] - 1; j < proto.lay.group_last[g]; ++j) {
      double s = 0.0;
      for (int i = 0; i < proto.n_obs; ++i) s += d.x(i, j) * d.y[i];
      ss += (s / proto.n_obs) * (s / proto.n_obs);
    }
    score_per_weight.push_back(std::sqrt(ss) / proto.group_weight[g]);
  }
  ASSERT_EQ(score_per_weight[4], 0.0);
  // A current value with some groups on either side of it.
  std::vector<double> sorted = score_per_weight;
  std::sort(sorted.begin(), sorted.end());
  const double cur = 0.5 * (sorted[2] + sorted[3]);

  struct Row {
    double previous, screen;
  };
  const std::vector<Row> rows = {{cur, cur},       {1.5 * cur, 0.5 * cur},
                                 {2.0 * cur, 0.0}, {10.0 * cur, 0.0},
                                 {kInf, 0.0},      {kNaN, 0.0}};
  for (const Storage s : kStorages) {
    for (const Row& row : rows) {
      SCOPED_TRACE(std::string(storage_name(s)) + " previous " + std::to_string(row.previous));
      WarmCall c = proto;
      c.current_lambda = cur;
      c.previous_lambda = row.previous;
      c.run(s);
      expect_normal_return(c);
      int strong = 0;
      for (int g = 0; g < c.n_groups; ++g) {
        const double ratio = score_per_weight[g];
        if (ratio != 0.0) {
          ASSERT_GT(std::fabs(ratio - row.screen), 1e-9 * cur) << "group " << g + 1 << " too close";
        }
        EXPECT_EQ(c.in_strong_set[g], ratio > row.screen ? 1 : 0) << "group " << g + 1;
        strong += c.in_strong_set[g];
      }
      // Every group that scores at all at screen 0; the top three at screen cur.
      if (row.screen == 0.0) {
        EXPECT_EQ(strong, c.n_groups - 1);
      }
      if (row.screen == cur) {
        EXPECT_EQ(strong, 3);
      }
      // The previous value is read, never written, when no search runs.
      EXPECT_EQ(std::memcmp(&c.previous_lambda, &row.previous, sizeof(double)), 0);
    }
  }
}

// --------------------------------------------------------------- search

// Column 1 is zero, so variable 1 never moves and no group is active until a
// penalized one enters. Groups {1}, {2,3,4}, {5,6,7}, {8,9,10}.
struct SearchData {
  Matrix x;
  std::vector<double> y;
  std::vector<int> sizes{1, 3, 3, 3};
};

SearchData search_data() {
  Rng rng(41);
  SearchData d{rng.normal_matrix(40, 10), {}};
  for (int i = 0; i < 40; ++i) d.x(i, 0) = 0.0;
  for (int i = 0; i < 40; ++i) {
    d.y.push_back(1.0 + 0.9 * d.x(i, 2) - 0.7 * d.x(i, 5) + 0.5 * d.x(i, 8) + 0.3 * rng.normal());
  }
  return d;
}

// Optimality statistic of a group at zero for the residual v: the head's
// gradient in full, the others soft-thresholded by var_weight * element level.
double statistic_at_zero(const WarmCall& c, const std::vector<double>& v, int g, double el) {
  double ss = 0.0;
  for (int j = c.lay.group_first[g] - 1; j < c.lay.group_last[g]; ++j) {
    double s = 0.0;
    for (int i = 0; i < c.n_obs; ++i) s += c.x(i, j) * v[i];
    s /= c.n_obs;
    if (j != c.lay.group_first[g] - 1) s = std::max(std::fabs(s) - c.var_weight[j] * el, 0.0);
    ss += s * s;
  }
  return std::sqrt(ss);
}

// The first group (in group order) that moves off zero at value t, or -1. The
// residual is the response, centred when the intercept is fitted. With
// `check_margin`, fails when a statistic lies too close to its threshold to
// tell which side the routine will see.
int first_entering(const WarmCall& c, double t, bool check_margin = true) {
  std::vector<double> v(c.y);
  if (c.fit_intercept != 0) {
    double mean = 0.0;
    for (double e : v) mean += e / c.n_obs;
    for (double& e : v) e -= mean;
  }
  int first = -1;
  for (int g = 0; g < c.n_groups; ++g) {
    const double stat = statistic_at_zero(c, v, g, c.lambda_factor * t);
    const double threshold = c.group_weight[g] * t;
    if (check_margin) {
      EXPECT_GT(std::fabs(stat - threshold), 1e-9 * threshold) << "group " << g + 1 << " at " << t;
    }
    if (stat > threshold && first < 0) first = g;
  }
  return first;
}

// The largest value at which some group moves off zero, by bisection (the
// statistics fall and the thresholds rise with the value).
double entry_value(const WarmCall& c) {
  double lo = 1e-6, hi = 1e3;
  EXPECT_GE(first_entering(c, lo, false), 0);
  EXPECT_LT(first_entering(c, hi, false), 0);
  for (int it = 0; it < 200; ++it) {
    const double mid = 0.5 * (lo + hi);
    (first_entering(c, mid, false) >= 0 ? lo : hi) = mid;
  }
  return lo;
}

// Trial values of a search from `start`: start * 0.99f^k, each product in
// double, until `done` holds; k and the value before the last step.
struct Trials {
  double last, before;
  int k;
};
template <class Done>
Trials trials(double start, double before_start, Done done) {
  Trials tr{start, before_start, 0};
  while (!done(tr.last)) {
    tr.before = tr.last;
    tr.last *= kSearchFactor;
    ++tr.k;
  }
  return tr;
}

TEST(WarmSearch, LowersTheValueUntilAGroupBecomesActive) {
  const SearchData d = search_data();
  for (const Storage s : kStorages) {
    for (const int intercept : {1, 0}) {
      WarmCall proto = WarmCall::make(d.x, d.y, d.sizes);
      proto.fit_intercept = intercept;
      proto.lambda_factor = 0.25;
      const double entry = entry_value(proto);
      // Below the entry value no search step; just above it one; then many.
      for (const double ratio : {0.5, 1.003, 1.3, 4.0}) {
        SCOPED_TRACE(std::string(storage_name(s)) + (intercept ? " intercept" : " no intercept") +
                     " ratio " + std::to_string(ratio));
        const double start = entry * ratio;
        const Trials tr =
            trials(start, start, [&](double t) { return first_entering(proto, t) >= 0; });
        ASSERT_EQ(tr.k == 0, ratio < 1.0);
        if (ratio == 1.003) {
          ASSERT_EQ(tr.k, 1);
        }
        WarmCall c = proto;
        c.current_lambda = start;
        c.previous_lambda = start;
        c.search_flag = 1;
        c.run(s);
        expect_normal_return(c);
        EXPECT_EQ(c.current_lambda, tr.last) << tr.k << " steps";
        EXPECT_EQ(c.previous_lambda, tr.before);
        ASSERT_GE(c.n_active, 1);
        EXPECT_EQ(c.active_groups[0], first_entering(proto, tr.last) + 1);
        // The strong rule ran once, with the screen value of the entry.
        for (int g = 0; g < c.n_groups; ++g) {
          // With no element level the statistic at zero is the gradient norm.
          const double score = statistic_at_zero(proto, proto.y, g, 0.0);
          EXPECT_EQ(c.in_strong_set[g], score > c.group_weight[g] * start ? 1 : 0) << g + 1;
        }
        // The fit at the value found is the optimum there.
        ReferenceFit warm;
        const Gap gap = objective_gap(c, warm);
        EXPECT_NEAR(gap.core, gap.reference, 1e-8 * std::fabs(gap.reference));
      }
    }
  }
}

// Any search_flag other than 1 leaves the search off and comes back 0; with
// flag 1 and a group that moves at the first value, nothing is searched. In
// both cases the call is the call with flag 0, bit for bit.
TEST(WarmSearch, OffUnlessTheFlagIsOneAndNoGroupMoves) {
  const SearchData sd = search_data();
  const WalkData wd = walk_data(false);
  struct Row {
    const char* name;
    WarmCall call;
    std::vector<int> flags;
  };
  WarmCall quiet = WarmCall::make(sd.x, sd.y, sd.sizes);  // no group enters at this value
  quiet.current_lambda = 3.0;
  quiet.previous_lambda = 3.0;
  WarmCall moving = walk_call(wd, true);  // variable 1 moves at once
  moving.current_lambda = 10.0 * lambda_max_of(wd.x, wd.y);
  moving.previous_lambda = moving.current_lambda;
  const std::vector<Row> rows = {{"quiet", quiet, {2, -1, 1000}}, {"moving", moving, {1, 2}}};
  for (const Storage s : kStorages) {
    for (const Row& row : rows) {
      WarmCall off = row.call;
      off.search_flag = 0;
      off.run(s);
      expect_normal_return(off);
      EXPECT_EQ(off.current_lambda, row.call.current_lambda);
      for (const int flag : row.flags) {
        SCOPED_TRACE(std::string(row.name) + " " + storage_name(s) + " flag " +
                     std::to_string(flag));
        WarmCall c = row.call;
        c.search_flag = flag;
        c.run(s);
        EXPECT_EQ(changed(off, c), std::vector<std::string>{});
      }
    }
    // The quiet case does search with flag 1.
    WarmCall c = quiet;
    c.search_flag = 1;
    c.run(s);
    EXPECT_LT(c.current_lambda, quiet.current_lambda);
  }
}

// When no group can ever become active the search stops at the first value at
// or below start * 1e-6f and returns normally with no group active.
TEST(WarmSearch, EndsWhenNoGroupCanEnter) {
  struct Row {
    const char* name;
    double start;
    std::function<void(SearchData&)> edit_data;
    std::function<void(WarmCall&)> edit_call;
  };
  const auto no_data = [](SearchData&) {};
  const auto no_call = [](WarmCall&) {};
  const std::vector<Row> rows = {
      {"zero_design", 1.0, [](SearchData& d) { d.x.v.assign(d.x.v.size(), 0.0); }, no_call},
      {"constant_response", 1.0, [](SearchData& d) { d.y.assign(d.y.size(), 3.0); }, no_call},
      {"nan_weights", 0.5, no_data,
       [](WarmCall& c) { c.group_weight.assign(c.group_weight.size(), kNaN); }},
      {"zero_value", 0.0, [](SearchData& d) { d.x.v.assign(d.x.v.size(), 0.0); }, no_call},
  };
  for (const Storage s : kStorages) {
    for (const Row& row : rows) {
      SCOPED_TRACE(std::string(row.name) + " " + storage_name(s));
      SearchData d = search_data();
      row.edit_data(d);
      WarmCall c = WarmCall::make(d.x, d.y, d.sizes);
      row.edit_call(c);
      c.current_lambda = row.start;
      c.previous_lambda = -1.0;
      c.search_flag = 1;
      c.run(s);
      expect_normal_return(c);
      const double floor = row.start * kRatioFloor;
      const Trials tr = trials(row.start, -1.0, [floor](double t) { return !(t > floor); });
      EXPECT_EQ(c.current_lambda, tr.last);
      EXPECT_EQ(c.previous_lambda, tr.before);
      EXPECT_EQ(c.n_active, 0);
      EXPECT_EQ(c.n_nonzero_groups, 0);
      EXPECT_GE(c.n_passes, tr.k + 1);
    }
  }
}

// ------------------------------------------------------------ pass limit

TEST(WarmPassLimit, TestedOnlyAfterAPassThatDidNotConverge) {
  const WalkData d = walk_data(false);
  const double lmax = lambda_max_of(d.x, d.y);
  for (const Storage s : kStorages) {
    SCOPED_TRACE(storage_name(s));
    {
      // From the converged state at the same value, the one pass converges.
      WarmCall c = walk_call(d, true);
      c.current_lambda = 0.2 * lmax;
      c.run(s);
      ASSERT_EQ(c.error_code, kI);
      c.carry();
      c.current_lambda = c.previous_lambda;
      c.max_passes = 0;
      c.run(s);
      expect_normal_return(c);
      EXPECT_EQ(c.n_passes, 1);
    }
    {
      // No intercept, empty working set: pass 1 moves nothing and converges;
      // the groups the checks admit move in pass 2, which fails.
      WarmCall c = walk_call(d, false);
      c.current_lambda = 0.2 * lmax;
      c.max_passes = 0;
      c.lambda_index = 4;
      c.run(s);
      EXPECT_EQ(c.error_code, -4);
      EXPECT_EQ(c.n_passes, 2);
    }
    {
      // With an intercept, pass 1 moves it and fails at once.
      WarmCall c = walk_call(d, true);
      c.current_lambda = 0.2 * lmax;
      c.max_passes = 0;
      c.lambda_index = 4;
      c.run(s);
      EXPECT_EQ(c.error_code, -4);
      EXPECT_EQ(c.n_passes, 1);
    }
  }
}

// The state at the moment of the failure comes back; current_lambda,
// search_flag and the fit outputs are not written. Here a search runs k steps
// (each of one converged pass), then the group that enters moves and the pass
// limit 0 fails that pass.
TEST(WarmPassLimit, HandsBackTheStateButNoFit) {
  const SearchData d = search_data();
  for (const Storage s : kStorages) {
    SCOPED_TRACE(storage_name(s));
    WarmCall c = WarmCall::make(d.x, d.y, d.sizes);
    c.fit_intercept = 0;
    c.lambda_factor = 0.25;
    const double start = 1.2 * entry_value(c);
    const Trials tr = trials(start, start, [&](double t) { return first_entering(c, t) >= 0; });
    ASSERT_GT(tr.k, 0);
    const int g = first_entering(c, tr.last);
    c.current_lambda = start;
    c.previous_lambda = start;
    c.search_flag = 1;
    c.max_passes = 0;
    c.lambda_index = 9;
    const WarmCall before_call = c;
    c.run(s);
    EXPECT_EQ(c.error_code, -9);
    EXPECT_EQ(c.n_passes, tr.k + 2);
    EXPECT_EQ(c.previous_lambda, tr.before);
    const std::vector<std::string> diff = changed(before_call, c);
    for (const char* unwritten :
         {"current_lambda", "search_flag", "fitted_coef", "fitted_intercept", "n_nonzero_groups"}) {
      EXPECT_FALSE(contains(diff, unwritten)) << unwritten;
    }
    EXPECT_EQ(c.n_active, 1);
    EXPECT_EQ(c.active_groups[0], g + 1);
    EXPECT_EQ(c.active_position[g], 1);
    EXPECT_EQ(c.in_working_set[g], 1);
    EXPECT_TRUE(contains(diff, "r"));  // the group's move is in the residual
  }
}

// Every pass of a cycle can converge while the snapshot test keeps restarting
// the cycle: group 2's curvature is far too small, so its coefficient jumps
// between the ends of its box on every pass with a change that its own
// curvature weights below the tolerance. The pass limit still ends the call.
TEST(WarmPassLimit, SnapshotRestartsEndAtThePassLimit) {
  Matrix x(4, 2);
  std::vector<double> y(4);
  for (int i = 0; i < 4; ++i) {
    x(i, 0) = 1.0;
    x(i, 1) = i % 2 == 0 ? 1.0 : -1.0;  // orthogonal to column 1
    y[i] = 0.5 * x(i, 0) + 0.3 * x(i, 1);
  }
  for (const Storage s : kStorages) {
    SCOPED_TRACE(storage_name(s));
    WarmCall c = WarmCall::make(x, y, {1, 1});
    c.fit_intercept = 0;
    c.group_curvature[1] = 1e-10;
    c.lower_bound[1] = -1.0;
    c.upper_bound[1] = 1.0;
    c.current_lambda = 0.01;
    c.max_passes = 50;
    c.lambda_index = 3;
    c.run(s);
    EXPECT_EQ(c.error_code, -3);
    EXPECT_EQ(c.n_passes, 51);
    EXPECT_EQ(c.fitted_intercept, kS);
  }
}

// ------------------------------------------------------------- overflow

TEST(WarmOverflow, OutputsWrittenFromTheRecordedEntries) {
  const WalkData d = walk_data(false);
  for (const Storage s : kStorages) {
    for (const int cap : {0, 1, 2}) {
      SCOPED_TRACE(std::string(storage_name(s)) + " capacity " + std::to_string(cap));
      WarmCall c = walk_call(d, true);
      c.set_capacity(cap);
      const double lam = 0.1 * lambda_max_of(d.x, d.y);
      c.current_lambda = lam;
      c.search_flag = 1;
      c.lambda_index = 5;
      c.run(s);
      EXPECT_EQ(c.error_code, -10000 - 5);
      EXPECT_EQ(c.n_active, cap + 1);
      EXPECT_EQ(c.search_flag, 0);
      EXPECT_EQ(c.current_lambda, lam);
      EXPECT_NE(c.fitted_intercept, kS);
      // Exactly the recorded groups have a position; the one that overflowed
      // has none, and fitted_coef is written over recorded spans only.
      int positioned = 0, nonzero = 0;
      std::vector<int> recorded(static_cast<std::size_t>(c.n_vars), 0);
      for (int k = 0; k < cap; ++k) {
        const int g = c.active_groups[k] - 1;
        ASSERT_GE(g, 0);
        EXPECT_EQ(c.active_position[g], k + 1);
        bool any = false;
        for (int j = c.lay.group_first[g] - 1; j < c.lay.group_last[g]; ++j) {
          recorded[j] = 1;
          any = any || c.fitted_coef[j] != 0.0;
        }
        nonzero += any;
      }
      for (int g = 0; g < c.n_groups; ++g) positioned += c.active_position[g] != 0;
      EXPECT_EQ(positioned, cap);
      EXPECT_EQ(c.n_nonzero_groups, nonzero);
      for (int j = 0; j < c.n_vars; ++j) {
        if (recorded[j] == 0) {
          EXPECT_EQ(c.fitted_coef[j], kS) << j;
        }
      }
    }
  }
}

// ------------------------------------------------- what is written or not

TEST(WarmOutputs, NoInterceptKeepsTheStartIntercept) {
  const WalkData d = walk_data(false);
  for (const Storage s : kStorages) {
    SCOPED_TRACE(storage_name(s));
    WarmCall c = walk_call(d, false);
    c.start_from(1.25, c.start_coef);
    c.current_lambda = 0.2 * lambda_max_of(d.x, d.y);
    c.run(s);
    expect_normal_return(c);
    EXPECT_EQ(c.fitted_intercept, 1.25);
    EXPECT_GE(c.n_nonzero_groups, 2);
  }
}

TEST(WarmOutputs, NoActiveGroupLeavesFittedCoefUnwritten) {
  const SearchData d = search_data();
  for (const Storage s : kStorages) {
    SCOPED_TRACE(storage_name(s));
    WarmCall c = WarmCall::make(d.x, d.y, d.sizes);
    c.current_lambda = 5.0;
    c.run(s);
    expect_normal_return(c);
    EXPECT_EQ(c.n_active, 0);
    EXPECT_EQ(c.n_nonzero_groups, 0);
    for (int j = 0; j < c.n_vars; ++j) EXPECT_EQ(c.fitted_coef[j], kS) << j;
    for (int v : c.active_groups) EXPECT_EQ(v, kI);
    EXPECT_EQ(c.current_lambda, 5.0);
  }
}

// From a wide fit, a value far above every threshold sets every penalized
// group back to zero: they stay in the active list, are copied as zeros and
// are not counted; variable 1 keeps its value.
TEST(WarmOutputs, GroupsBackAtZeroAreCopiedButNotCounted) {
  const WalkData d = walk_data(false);
  const double lmax = lambda_max_of(d.x, d.y);
  for (const Storage s : kStorages) {
    SCOPED_TRACE(storage_name(s));
    WarmCall c = walk_call(d, true);
    c.current_lambda = 0.05 * lmax;
    c.run(s);
    ASSERT_EQ(c.error_code, kI);
    const int wide = c.n_active;
    ASSERT_GE(wide, 4);
    c.carry();
    c.current_lambda = 100.0 * lmax;
    c.run(s);
    expect_normal_return(c);
    EXPECT_EQ(c.n_active, wide);
    EXPECT_EQ(c.n_nonzero_groups, 1);
    EXPECT_NE(c.fitted_coef[0], 0.0);
    for (int k = 0; k < c.n_active; ++k) {
      const int g = c.active_groups[k] - 1;
      if (g == 0) continue;
      for (int j = c.lay.group_first[g] - 1; j < c.lay.group_last[g]; ++j) {
        EXPECT_EQ(c.fitted_coef[j], 0.0) << "variable " << j;
      }
    }
  }
}

// A group that starts nonzero but is never active stays in the fit (its part
// of the residual is kept) while fitted_coef over its span is not written.
TEST(WarmOutputs, NeverActiveStartGroupIsNotWritten) {
  const SearchData d = search_data();
  for (const Storage s : kStorages) {
    SCOPED_TRACE(storage_name(s));
    WarmCall c = WarmCall::make(d.x, d.y, d.sizes);
    std::vector<double> b(static_cast<std::size_t>(c.n_vars), 0.0);
    b[4] = 0.5;  // group {5,6,7}
    b[5] = -0.2;
    b[6] = 0.1;
    c.start_from(0.0, b);
    c.current_lambda = 50.0;
    c.run(s);
    expect_normal_return(c);  // includes the residual of the start group
    EXPECT_EQ(c.n_active, 0);
    EXPECT_EQ(c.in_working_set[2], 0);
    for (int j = 4; j < 7; ++j) EXPECT_EQ(c.fitted_coef[j], kS) << j;
    EXPECT_EQ(c.n_nonzero_groups, 0);
  }
}

// ignored_value is never read and n_subgroups has no effect: groups carry no
// subgroups in these routines.
TEST(WarmOutputs, IgnoredInputsChangeNothing) {
  const WalkData d = walk_data(false);
  WarmCall proto = walk_call(d, true);
  proto.current_lambda = 0.3 * lambda_max_of(d.x, d.y);
  struct Row {
    const char* name;
    std::function<void(WarmCall&)> edit;
  };
  const std::vector<Row> rows = {
      {"ignored_nan", [](WarmCall& c) { c.ignored_value = kNaN; }},
      {"ignored_huge", [](WarmCall& c) { c.ignored_value = -1e300; }},
      {"ignored_inf", [](WarmCall& c) { c.ignored_value = kInf; }},
      {"subgroups_5", [](WarmCall& c) { c.n_subgroups = 5; }},
      {"subgroups_negative", [](WarmCall& c) { c.n_subgroups = -1; }},
  };
  for (const Storage s : kStorages) {
    // Two steps, so that the second starts from a carried state.
    WarmCall base = proto;
    base.run(s);
    ASSERT_EQ(base.error_code, kI);
    WarmCall second = base;
    second.carry();
    second.current_lambda *= 0.5;
    WarmCall base2 = second;
    base2.run(s);
    for (const Row& row : rows) {
      SCOPED_TRACE(std::string(row.name) + " " + storage_name(s));
      WarmCall c = proto;
      row.edit(c);
      c.run(s);
      EXPECT_EQ(changed(base, c), std::vector<std::string>{});
      WarmCall c2 = second;
      row.edit(c2);
      c2.run(s);
      EXPECT_EQ(changed(base2, c2), std::vector<std::string>{});
    }
  }
}

// ------------------------------------------------------------ interrupts

// An interrupt at any check unwinds the call back to the boundary, which
// records it; the sanitized build sees no leak of the work state.
TEST(WarmInterrupt, AnyCheckUnwindsTheCall) {
  HostScope scope;
  const WalkData d = walk_data(false);
  const SearchData sd = search_data();
  WarmCall fit = walk_call(d, true);
  fit.current_lambda = 0.1 * lambda_max_of(d.x, d.y);
  WarmCall search = WarmCall::make(sd.x, sd.y, sd.sizes);
  search.current_lambda = 3.0;
  search.search_flag = 1;
  for (const Storage s : kStorages) {
    for (const WarmCall* proto : {&fit, &search}) {
      SCOPED_TRACE(std::string(storage_name(s)) + (proto == &fit ? " fit" : " search"));
      WarmCall full = *proto;
      reset_host();
      full.run(s);
      ASSERT_EQ(last_run().outcome, RunOutcome::done);
      const long total = interrupt_checks();
      ASSERT_GT(total, 10);
      for (const long k : {1L, 2L, 3L, total / 2, total - 1, total}) {
        WarmCall c = *proto;
        interrupt_from_check(k);
        c.run(s);
        EXPECT_EQ(last_run().outcome, RunOutcome::interrupted) << k;
        EXPECT_EQ(interrupt_checks(), k) << k;  // nothing checks after the interrupt
        EXPECT_EQ(c.error_code, kI) << k;
        EXPECT_EQ(c.n_nonzero_groups, kI) << k;
      }
      // One check past the last: the call completes as before.
      WarmCall c = *proto;
      interrupt_from_check(total + 1);
      c.run(s);
      EXPECT_EQ(last_run().outcome, RunOutcome::done);
      EXPECT_EQ(interrupt_checks(), total);
      EXPECT_EQ(changed(full, c), std::vector<std::string>{});
    }
  }
}

// Where the checks sit: one before the strong rule, one per cycle and per
// pass, one per group in the refresh, one in the output step. A search over a
// zero gradient makes one cycle of one pass at each of its k + 1 values.
TEST(WarmInterrupt, ChecksPerCycleAndPerGroup) {
  HostScope scope;
  SearchData d = search_data();
  d.x.v.assign(d.x.v.size(), 0.0);
  for (const Storage s : kStorages) {
    for (const int flag : {0, 1}) {
      SCOPED_TRACE(std::string(storage_name(s)) + " search flag " + std::to_string(flag));
      WarmCall c = WarmCall::make(d.x, d.y, d.sizes);
      c.fit_intercept = 0;
      c.current_lambda = 1.0;
      c.search_flag = flag;
      reset_host();
      c.run(s);
      ASSERT_EQ(c.error_code, kI);
      long k = 0;
      for (double t = 1.0; flag == 1 && t > kRatioFloor; t *= kSearchFactor) ++k;
      EXPECT_EQ(c.n_passes, k + 1);
      EXPECT_EQ(interrupt_checks(), 2 + (k + 1) * (c.n_groups + 2));
    }
  }
}

}  // namespace
}  // namespace korvane_test
