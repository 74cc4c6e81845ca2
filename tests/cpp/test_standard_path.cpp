// The path as the front end runs it: the standard penalty (no exempt head, no
// free variable 1) and designs seen through a column order, centring and
// scaling. A view must give the fit of the design it stands for, formed
// physically here; the standard penalty must give the minimum of its own
// objective, checked against a proximal map written in the test.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <tuple>
#include <vector>

#include "path_fixture.h"

namespace korvane_test {
namespace {

using korvane::DenseDesign;
using korvane::Layout;
using korvane::Levels;
using korvane::Limits;
using korvane::PathControl;
using korvane::Penalty;
using korvane::Problem;
using korvane::SparseDesign;

// Groups of 1, 3 and 4 columns; the last two carry a subgroup each.
std::vector<GroupShape> shapes() { return {{1, {}}, {3, {2}}, {4, {3}}}; }

struct Fixture : ViewedColumns {
  LayoutArrays arrays = LayoutArrays::from_shapes(shapes());
  Layout layout = arrays.layout();
  std::vector<double> y, gw, vw, curv, lower, upper, lambda;

  explicit Fixture(bool logistic) {
    n = 40;
    p = 8;
    // The subgroups of the standard penalty may start at the group's first
    // column: move them there.
    arrays.subgroup_first = {2, 5};
    arrays.subgroup_last = {3, 7};
    layout = arrays.layout();
    Rng rng(17);
    x = rng.normal_matrix(n, p);
    for (int j = 0; j < p; ++j) {
      for (int i = 0; i < n; ++i) x(i, j) = x(i, j) * (1.0 + j) + 3.0 * j;
    }
    y.resize(n);
    for (int i = 0; i < n; ++i) {
      const double eta = 0.1 * x(i, 0) - 0.3 * x(i, 2) + 0.05 * x(i, 5) + rng.normal();
      y[i] = logistic ? (eta > 0.4 ? 1.0 : -1.0) : eta;
    }
    map = {3, 0, 7, 1, 6, 2, 5, 4};
    center.resize(p);
    scale.resize(p);
    for (int j = 0; j < p; ++j) {
      double m = 0.0;
      for (int i = 0; i < n; ++i) m += x(i, map[j]) / n;
      center[j] = m;
      scale[j] = 1.0 / (1.0 + 0.5 * j);
    }
    gw = {1.0, 0.8, 1.3};
    vw = {1.0, 0.5, 1.0, 2.0, 1.0, 1.0, 0.7, 1.0};
    lower.assign(3, -kInf);
    upper.assign(3, kInf);
    lambda = {0.5, 0.2, 0.08, 0.03, 0.01};
  }

  std::vector<double> curvatures(const Matrix& t, double factor) const {
    std::vector<double> c(3);
    for (int g = 0; g < 3; ++g) {
      c[g] = largest_eigenvalue(t, arrays.group_first[g] - 1, arrays.group_size[g], n) * factor;
    }
    return c;
  }
};

using Result = PathRun;

template <class Design, class Loss>
Result run(const Fixture& f, const Design& x, const std::vector<double>& curv, int intercept,
           korvane::SparseColumns* sparse = nullptr) {
  Penalty pen{f.gw.data(), f.vw.data(), curv.data(), f.lower.data(), f.upper.data()};
  pen.head_exempt = false;
  pen.first_var_free = false;
  const Problem pb{f.layout, pen};
  const int nl = static_cast<int>(f.lambda.size());
  double ratio = 1.0;
  const double sub = 0.7, el = 0.4;
  PathControl ctl{3, nl, &ratio, f.lambda.data(), &sub, &el, Limits{1e-18, 1000000, 3, intercept}};
  ctl.lambda_before = 0.6;
  return fit_standard<Design, Loss>(pb, x, f.y.data(), ctl, true, nullptr, sparse);
}

void expect_same_fit(const Result& a, const Result& b, double tol) {
  ASSERT_EQ(a.code, 0);
  ASSERT_EQ(b.code, 0);
  ASSERT_EQ(a.n_fitted, b.n_fitted);
  for (std::size_t k = 0; k < a.coef.size(); ++k) EXPECT_NEAR(a.coef[k], b.coef[k], tol) << k;
  for (std::size_t l = 0; l < a.a0.size(); ++l) {
    EXPECT_NEAR(a.a0[l], b.a0[l], tol);
    EXPECT_NEAR(a.dev[l], b.dev[l], tol);
  }
}

class DesignViews : public testing::TestWithParam<std::tuple<bool, bool>> {};

// A dense view (order, centre, scale) and a compressed view (order, scale)
// fit exactly what the formed design fits.
TEST_P(DesignViews, ViewFitsTheDesignItStandsFor) {
  const bool logistic = std::get<0>(GetParam());
  const int intercept = std::get<1>(GetParam()) ? 1 : 0;
  const Fixture f(logistic);
  const double cf = logistic ? 0.25 : 1.0;

  const Matrix t = f.formed(true);
  const std::vector<double> curv = f.curvatures(t, cf);
  DenseDesign plain{t.v.data(), f.n, f.p};
  DenseDesign view{f.x.v.data(), f.n, f.p};
  f.view(view, true);

  const Matrix ts = f.formed(false);
  const std::vector<double> curv_s = f.curvatures(ts, cf);
  const CscCopy xs = CscCopy::from_dense(f.x);
  const CscCopy tss = CscCopy::from_dense(ts);
  SparseDesign splain{tss.view()};
  SparseDesign sview{xs.view()};
  f.view(sview, false);

  if (logistic) {
    expect_same_fit(run<DenseDesign, korvane::Logistic>(f, plain, curv, intercept),
                    run<DenseDesign, korvane::Logistic>(f, view, curv, intercept), 1e-9);
    expect_same_fit(run<SparseDesign, korvane::Logistic>(f, splain, curv_s, intercept),
                    run<SparseDesign, korvane::Logistic>(f, sview, curv_s, intercept), 1e-9);
  } else {
    expect_same_fit(run<DenseDesign, korvane::LeastSquaresBlocks>(f, plain, curv, intercept),
                    run<DenseDesign, korvane::LeastSquaresBlocks>(f, view, curv, intercept), 1e-9);
    expect_same_fit(run<SparseDesign, korvane::LeastSquaresBlocks>(f, splain, curv_s, intercept),
                    run<SparseDesign, korvane::LeastSquaresBlocks>(f, sview, curv_s, intercept),
                    1e-9);
  }
}

INSTANTIATE_TEST_SUITE_P(LossAndIntercept, DesignViews,
                         testing::Combine(testing::Bool(), testing::Bool()));

// A dense view that leaves out a block of stored rows fits what the design
// without those rows fits. The rows left out hold NaN: a single read of one
// of them would spoil the fit. Blocks at the start, inside and at the end.
TEST(RowBlockView, FitsTheDesignWithoutTheBlock) {
  for (const bool logistic : {false, true}) {
    const Fixture f(logistic);
    const Matrix t = f.formed(true);
    const std::vector<double> curv = f.curvatures(t, logistic ? 0.25 : 1.0);
    DenseDesign view{f.x.v.data(), f.n, f.p};
    f.view(view, true);
    view.fast = true;
    for (const int first : {0, 17, f.n}) {
      SCOPED_TRACE(testing::Message() << "logistic " << logistic << ", block at " << first);
      const int len = 6;
      Matrix stored(f.n + len, f.p);
      for (int j = 0; j < f.p; ++j) {
        for (int i = 0; i < f.n + len; ++i) {
          stored(i, j) = i < first ? f.x(i, j) : i < first + len ? std::nan("") : f.x(i - len, j);
        }
      }
      DenseDesign holed = view;
      holed.x = stored.v.data();
      holed.rows = f.n + len;
      holed.hole_first = first;
      holed.hole_len = len;
      ASSERT_EQ(holed.n_obs(), f.n);
      if (logistic) {
        expect_same_fit(run<DenseDesign, korvane::LogisticNewton>(f, view, curv, 1),
                        run<DenseDesign, korvane::LogisticNewton>(f, holed, curv, 1), 1e-9);
      } else {
        expect_same_fit(run<DenseDesign, korvane::LeastSquaresBlocks>(f, view, curv, 1),
                        run<DenseDesign, korvane::LeastSquaresBlocks>(f, holed, curv, 1), 1e-9);
      }
    }
  }
}

// The standard penalty: every variable takes its absolute-value term and no
// variable is free. A fit is optimal when one proximal-gradient step, with the
// penalty's proximal map written here, leaves it where it is.
TEST(StandardPenalty, FitsAreFixedPointsOfTheProximalGradientStep) {
  const Fixture f(false);
  const Matrix t = f.formed(true);
  const std::vector<double> curv = f.curvatures(t, 1.0);
  const DenseDesign plain{t.v.data(), f.n, f.p};
  const Result r = run<DenseDesign, korvane::LeastSquaresBlocks>(f, plain, curv, 1);
  ASSERT_EQ(r.code, 0);
  const double sub = 0.7, el = 0.4;
  const std::vector<std::vector<int>> groups = {{0}, {1, 2, 3}, {4, 5, 6, 7}};
  const std::vector<std::vector<int>> subs = {{1, 2}, {4, 5, 6}};
  const std::vector<int> owner = {1, 2};
  double lip = 0.0;
  for (double c : curv) lip = std::max(lip, c);
  lip *= 8.0;  // any step no longer than 1 / L keeps the same fixed points
  bool some_head_zero = false;
  for (int l = 0; l < r.n_fitted; ++l) {
    const double lam = f.lambda[l];
    const double* b = r.coef.data() + static_cast<std::size_t>(l) * f.p;
    std::vector<double> res(f.n);
    for (int i = 0; i < f.n; ++i) {
      double eta = r.a0[l];
      for (int j = 0; j < f.p; ++j) eta += t(i, j) * b[j];
      res[i] = f.y[i] - eta;
    }
    std::vector<double> u(f.p);
    for (int j = 0; j < f.p; ++j) {
      double g = 0.0;
      for (int i = 0; i < f.n; ++i) g += t(i, j) * res[i];
      u[j] = b[j] + g / f.n / lip;
    }
    const double step = 1.0 / lip;
    for (int j = 0; j < f.p; ++j) {
      const double th = step * lam * el * f.vw[j];
      u[j] = std::copysign(std::max(std::fabs(u[j]) - th, 0.0), u[j]);
    }
    auto shrink = [&](const std::vector<int>& idx, double a) {
      double nrm = 0.0;
      for (int j : idx) nrm += u[j] * u[j];
      nrm = std::sqrt(nrm);
      const double fct = nrm > a ? 1.0 - a / nrm : 0.0;
      for (int j : idx) u[j] *= fct;
    };
    for (std::size_t k = 0; k < subs.size(); ++k)
      shrink(subs[k], step * lam * sub * f.gw[owner[k]]);
    for (std::size_t g = 0; g < groups.size(); ++g) shrink(groups[g], step * lam * f.gw[g]);
    for (int j = 0; j < f.p; ++j) EXPECT_NEAR(u[j], b[j], 1e-7) << "fit " << l << " var " << j;
    // with a nonzero group, its first variable can still be zero: it has its
    // own absolute-value term
    if (b[1] == 0.0 && (b[2] != 0.0 || b[3] != 0.0)) some_head_zero = true;
    if (b[4] == 0.0 && (b[5] != 0.0 || b[6] != 0.0 || b[7] != 0.0)) some_head_zero = true;
  }
  EXPECT_TRUE(some_head_zero);
}

// The compressed record of a path holds exactly the nonzero entries of the
// full one, column by column, and nothing else; the fits themselves do not
// depend on how they are recorded.
TEST_P(DesignViews, CompressedRecordHoldsTheNonzeroCoefficients) {
  const bool logistic = std::get<0>(GetParam());
  const int intercept = std::get<1>(GetParam()) ? 1 : 0;
  const Fixture f(logistic);
  const Matrix t = f.formed(true);
  const std::vector<double> curv = f.curvatures(t, logistic ? 0.25 : 1.0);
  DenseDesign view{f.x.v.data(), f.n, f.p};
  f.view(view, true);
  korvane::SparseColumns sc;
  Result full, rec;
  if (logistic) {
    full = run<DenseDesign, korvane::Logistic>(f, view, curv, intercept);
    rec = run<DenseDesign, korvane::Logistic>(f, view, curv, intercept, &sc);
  } else {
    full = run<DenseDesign, korvane::LeastSquaresBlocks>(f, view, curv, intercept);
    rec = run<DenseDesign, korvane::LeastSquaresBlocks>(f, view, curv, intercept, &sc);
  }
  ASSERT_EQ(full.code, 0);
  ASSERT_EQ(rec.n_fitted, full.n_fitted);
  ASSERT_EQ(static_cast<int>(sc.end.size()), full.n_fitted);
  for (double v : rec.coef) EXPECT_EQ(v, 0.0);  // the full matrix is not written
  std::int64_t b = 0;
  for (int l = 0; l < full.n_fitted; ++l) {
    std::vector<double> col(f.p, 0.0);
    for (std::int64_t k = b; k < sc.end[l]; ++k) {
      EXPECT_NE(sc.value[k], 0.0);
      EXPECT_EQ(col[sc.index[k]], 0.0) << "column " << sc.index[k] << " twice at " << l;
      col[sc.index[k]] = sc.value[k];
    }
    b = sc.end[l];
    for (int j = 0; j < f.p; ++j) {
      EXPECT_EQ(col[j], full.coef[static_cast<std::size_t>(l) * f.p + j]) << l << ", " << j;
    }
    EXPECT_EQ(rec.a0[l], full.a0[l]);
  }
}

}  // namespace
}  // namespace korvane_test
