// The Newton loss with families other than the logistic one, with prior
// weights and an offset. Fits are judged by their optimality conditions,
// computed here from the family's definition: the intercept's gradient is
// zero, and each group's gradient g_g = X_g' w (y - mu) mu' / (V(mu) n)
// satisfies ||g_g|| <= lambda w_g at zero and g_g = lambda w_g b_g / ||b_g||
// elsewhere. A family given at run time by its link and variance must give the
// fits of the compiled family it names.
#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "logistic_newton.h"
#include "standard_path.h"
#include "test_support.h"

namespace korvane_test {
namespace {

using korvane::DenseDesign;
using korvane::GenericGlm;
using korvane::Layout;
using korvane::Limits;
using korvane::NewtonLoss;
using korvane::Observations;
using korvane::PathControl;
using korvane::PathOutput;
using korvane::Penalty;
using korvane::PoissonLog;
using korvane::Problem;
using korvane::SparseDesign;
using korvane::StandardPath;

struct CountProblem {
  int n, p;
  Matrix x;
  std::vector<double> y, weight, offset;
  LayoutArrays arrays;
  Layout layout;
  std::vector<double> gw, vw, curv, lower, upper, lambda;

  CountProblem(int n_, int p_, int group_size, std::uint64_t seed) : n(n_), p(p_) {
    Rng rng(seed);
    x = rng.normal_matrix(n, p);
    for (int i = 0; i < n; ++i) {
      double eta = 0.3;
      for (int j = 0; j < p; j += 4) eta += (j % 8 == 0 ? 0.4 : -0.3) * x(i, j);
      offset.push_back(rng.uniform(-0.5, 0.5));
      const double mu = std::exp(eta + offset.back());
      // A Poisson draw by inversion.
      double u = rng.uniform(0.0, 1.0), prob = std::exp(-mu), cum = prob;
      int k = 0;
      while (u > cum && k < 1000) {
        ++k;
        prob *= mu / k;
        cum += prob;
      }
      y.push_back(k);
      // Weights summing to n, a few of them zero.
      weight.push_back(i % 11 == 0 ? 0.0 : rng.uniform(0.3, 1.7));
    }
    double ws = 0.0;
    for (double w : weight) ws += w;
    for (double& w : weight) w *= n / ws;
    std::vector<GroupShape> shapes;
    for (int j = 0; j < p; j += group_size) shapes.push_back({group_size, {}});
    arrays = LayoutArrays::from_shapes(shapes);
    layout = arrays.layout();
    const int ng = arrays.n_groups;
    gw.assign(ng, std::sqrt(static_cast<double>(group_size)));
    vw.assign(p, 1.0);
    lower.assign(ng, -kInf);
    upper.assign(ng, kInf);
    for (int g = 0; g < ng; ++g) {
      curv.push_back(largest_eigenvalue(x, arrays.group_first[g] - 1, arrays.group_size[g], n));
    }
    // The gradient at the null model's neighbourhood sets the scale.
    std::vector<double> u(n);
    for (int i = 0; i < n; ++i) u[i] = weight[i] * (y[i] - std::exp(offset[i]));
    const double top = lambda_max_of(x, u);
    for (int l = 0; l < 10; ++l) lambda.push_back(top * std::pow(0.03, l / 9.0));
  }
};

struct Fit {
  std::vector<double> coef, a0;
  int n_fitted = 0, code = 0, passes = 0;
};

template <class Traits>
Fit run(const CountProblem& pr, const typename Traits::Design& x, const Observations& obs) {
  Penalty pen{pr.gw.data(), pr.vw.data(), pr.curv.data(), pr.lower.data(), pr.upper.data()};
  pen.head_exempt = false;
  pen.first_var_free = false;
  const Problem pb{pr.layout, pen};
  const int nl = static_cast<int>(pr.lambda.size());
  const int ng = pr.arrays.n_groups;
  double ratio = 1.0;
  const double sub = 0.0, el = 0.0;
  PathControl ctl{ng, nl, &ratio, pr.lambda.data(), &sub, &el, Limits{1e-14, 10000000, ng, 1}};
  ctl.lambda_before = pr.lambda[0];
  ctl.obs = &obs;
  Fit r;
  r.coef.assign(static_cast<std::size_t>(pr.p) * nl, 0.0);
  r.a0.assign(nl, 0.0);
  std::vector<int> active(ng), n_active(nl);
  std::vector<double> lam(nl), dev(nl);
  const PathOutput out{&r.n_fitted, r.a0.data(), r.coef.data(), active.data(), n_active.data(),
                       lam.data(),  &r.passes,   &r.code,       nullptr,       dev.data()};
  korvane::fit_path<Traits>(pb, x, pr.y.data(), ctl, out);
  return r;
}

// Largest violation of the optimality conditions of fit l, in gradient units:
// at the tolerance of the fits (1e-14 on the squared curvature-weighted
// change) a converged pass leaves less than 1e-7.
double violation(const CountProblem& pr, const Fit& f, int l) {
  const double lam = pr.lambda[l];
  const double* b = f.coef.data() + static_cast<std::size_t>(l) * pr.p;
  std::vector<double> r(pr.n);
  double intercept_grad = 0.0;
  for (int i = 0; i < pr.n; ++i) {
    double eta = pr.offset[i] + f.a0[l];
    for (int j = 0; j < pr.p; ++j) eta += pr.x(i, j) * b[j];
    r[i] = pr.weight[i] * (pr.y[i] - std::exp(eta)) / pr.n;
    intercept_grad += r[i];
  }
  double worst = std::fabs(intercept_grad);
  for (int g = 0; g < pr.arrays.n_groups; ++g) {
    const int first = pr.arrays.group_first[g] - 1, len = pr.arrays.group_size[g];
    std::vector<double> grad(len);
    double bn = 0.0, gn = 0.0;
    for (int k = 0; k < len; ++k) {
      double s = 0.0;
      for (int i = 0; i < pr.n; ++i) s += pr.x(i, first + k) * r[i];
      grad[k] = s;
      bn += b[first + k] * b[first + k];
      gn += s * s;
    }
    bn = std::sqrt(bn);
    gn = std::sqrt(gn);
    const double bound = lam * pr.gw[g];
    if (bn == 0.0) {
      worst = std::max(worst, gn - bound);
    } else {
      for (int k = 0; k < len; ++k) {
        worst = std::max(worst, std::fabs(grad[k] - bound * b[first + k] / bn));
      }
    }
  }
  return worst;
}

class PoissonNewton : public testing::TestWithParam<std::tuple<int, bool>> {};

TEST_P(PoissonNewton, WeightedFitsWithAnOffsetMeetTheOptimalityConditions) {
  const auto [group_size, sparse] = GetParam();
  const CountProblem pr(150, 24, group_size, 17);
  Observations obs;
  obs.weight = pr.weight.data();
  obs.offset = pr.offset.data();
  const CscCopy csc = CscCopy::from_dense(pr.x);
  Fit fit;
  if (sparse) {
    fit = run<StandardPath<SparseDesign, NewtonLoss<PoissonLog>>>(pr, SparseDesign{csc.view()},
                                                                   obs);
  } else {
    fit = run<StandardPath<DenseDesign, NewtonLoss<PoissonLog>>>(
        pr, DenseDesign{pr.x.v.data(), pr.n, pr.p}, obs);
  }
  ASSERT_EQ(fit.code, 0);
  ASSERT_EQ(fit.n_fitted, static_cast<int>(pr.lambda.size()));
  for (int l = 0; l < fit.n_fitted; ++l) {
    EXPECT_LT(violation(pr, fit, l), 1e-7) << "index " << l + 1;
  }
}

INSTANTIATE_TEST_SUITE_P(GroupsAndStorage, PoissonNewton,
                         testing::Combine(testing::Values(1, 3), testing::Bool()));

// The run-time family with the log link and the Poisson variance is the
// compiled Poisson family.
TEST(GenericFamily, LogLinkAndPoissonVarianceGiveThePoissonFits) {
  const CountProblem pr(120, 12, 3, 5);
  const DenseDesign x{pr.x.v.data(), pr.n, pr.p};
  Observations obs;
  obs.weight = pr.weight.data();
  obs.offset = pr.offset.data();
  const Fit native = run<StandardPath<DenseDesign, NewtonLoss<PoissonLog>>>(pr, x, obs);
  obs.link = korvane::Link::log;
  obs.variance = korvane::Variance::mu;
  const Fit generic = run<StandardPath<DenseDesign, NewtonLoss<GenericGlm>>>(pr, x, obs);
  ASSERT_EQ(native.code, 0);
  ASSERT_EQ(generic.code, 0);
  ASSERT_EQ(native.n_fitted, generic.n_fitted);
  for (std::size_t k = 0; k < native.coef.size(); ++k) {
    EXPECT_NEAR(native.coef[k], generic.coef[k], 1e-7);
  }
  for (int l = 0; l < native.n_fitted; ++l) EXPECT_NEAR(native.a0[l], generic.a0[l], 1e-7);
}

// A zero weight removes its observation: the fits are those without it.
TEST(PriorWeights, ZeroWeightsDropTheirObservations) {
  const CountProblem pr(100, 8, 2, 9);
  CountProblem kept(100, 8, 2, 9);  // the same problem, cut down below
  kept.n = 0;
  kept.y.clear();
  kept.weight.clear();
  kept.offset.clear();
  std::vector<int> rows;
  for (int i = 0; i < pr.n; ++i) {
    if (pr.weight[i] == 0.0) continue;
    rows.push_back(i);
    kept.y.push_back(pr.y[i]);
    kept.offset.push_back(pr.offset[i]);
  }
  kept.n = static_cast<int>(rows.size());
  kept.x = Matrix(kept.n, pr.p);
  for (int j = 0; j < pr.p; ++j) {
    for (int k = 0; k < kept.n; ++k) kept.x(k, j) = pr.x(rows[k], j);
  }
  // The same objective: weights over n become weights over the kept rows.
  for (int k = 0; k < kept.n; ++k) kept.weight.push_back(pr.weight[rows[k]] * kept.n / pr.n);
  // Curvatures of the kept rows (they only bound steps; the optimum is the same).
  for (int g = 0; g < kept.arrays.n_groups; ++g) {
    kept.curv[g] = largest_eigenvalue(kept.x, kept.arrays.group_first[g] - 1,
                                      kept.arrays.group_size[g], kept.n);
  }
  Observations all{nullptr, pr.weight.data(), pr.offset.data()};
  Observations some{nullptr, kept.weight.data(), kept.offset.data()};
  const Fit a = run<StandardPath<DenseDesign, NewtonLoss<PoissonLog>>>(
      pr, DenseDesign{pr.x.v.data(), pr.n, pr.p}, all);
  const Fit b = run<StandardPath<DenseDesign, NewtonLoss<PoissonLog>>>(
      kept, DenseDesign{kept.x.v.data(), kept.n, kept.p}, some);
  ASSERT_EQ(a.code, 0);
  ASSERT_EQ(b.code, 0);
  ASSERT_EQ(a.n_fitted, b.n_fitted);
  for (std::size_t k = 0; k < a.coef.size(); ++k) EXPECT_NEAR(a.coef[k], b.coef[k], 1e-7);
}

}  // namespace
}  // namespace korvane_test
