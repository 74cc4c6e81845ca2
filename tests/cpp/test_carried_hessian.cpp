// A logistic model whose working set's Gram matrix H0 holds earlier working
// weights h0: the difference to the model's own Hessian applied to a step
// (NewtonLoss::CarriedHessian), and the Newton step solved through H0's
// factor with that correction, against the products and the solve written
// out here on the formed columns.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <type_traits>
#include <vector>

#include "path_fixture.h"

namespace korvane_test {
namespace {

using korvane::DenseDesign;
using korvane::SparseDesign;

// Columns with about a third of their entries stored, a column order,
// centres and scales: the solver's column j is (x[, map[j]] - center[j]) *
// scale[j], on either storage.
struct Columns {
  int n = 0, p = 0;
  Matrix x;
  CscCopy csc;
  std::vector<int> map;
  std::vector<double> center, scale;

  Columns(int n_obs, int n_vars, bool centred) : n(n_obs), p(n_vars), x(n_obs, n_vars) {
    Rng rng(17);
    for (int j = 0; j < p; ++j) {
      for (int i = 0; i < n; ++i) {
        x(i, j) = rng.uniform(0.0, 1.0) < 0.35 ? rng.normal() + 0.5 * x(i, j > 0 ? j - 1 : 0) : 0.0;
      }
    }
    csc = CscCopy::from_dense(x);
    for (int j = 0; j < p; ++j) map.push_back(p - 1 - j);
    center.assign(p, 0.0);
    scale.assign(p, 1.0);
    for (int j = 0; j < p; ++j) {
      double m = 0.0;
      for (int i = 0; i < n; ++i) m += x(i, map[j]);
      center[j] = centred ? m / n : 0.0;
      scale[j] = 0.5 + 0.1 * j;
    }
  }
  DenseDesign dense() const {
    DenseDesign d{x.v.data(), n, p};
    d.map = map.data();
    d.center = center.data();
    d.scale = scale.data();
    return d;
  }
  SparseDesign sparse(bool fast) const {
    SparseDesign s{csc.view()};
    s.map = map.data();
    s.center = center.data();
    s.scale = scale.data();
    s.fast = fast;
    return s;
  }
  double z(int i, int j) const { return (x(i, map[j]) - center[j]) * scale[j]; }
};

// A solve state whose working set is every column, single-column groups,
// with the model's weights h and the matrix's h0 within 0.4 % of them.
struct Carried {
  const Columns& c;
  LayoutArrays arrays;
  korvane::Layout layout;
  std::vector<double> y;
  std::vector<int> active;
  korvane::SolveState st;

  explicit Carried(const Columns& cols)
      : c(cols),
        arrays(LayoutArrays::from_shapes(std::vector<GroupShape>(cols.p, GroupShape{1, {}}))),
        layout(arrays.layout()),
        y(cols.n, 1.0),
        active(cols.p),
        st(layout, cols.n, y.data(), true, korvane::View<int>(active.data(), cols.p), true) {
    Rng rng(5);
    auto& q = st.quad;
    for (int i = 0; i < c.n; ++i) {
      q.weight[i] = rng.uniform(0.02, 0.25);
      q.gram_weight[i] = q.weight[i] * (1.0 + rng.uniform(-0.004, 0.004));
      q.work[i] = 0.0;
    }
    auto& cv = st.cov;
    cv.init(c.p, c.n, c.p);
    for (int j = 0; j < c.p; ++j) {
      cv.listed[j] = j;
      cv.pos[j] = j;
      cv.column[j] = j;
    }
    cv.n_listed = c.p;
    cv.m = c.p;
  }

  // X' diag(h) X / n and X' h / n on the formed columns.
  void gram_of(const double* h, std::vector<double>& g, std::vector<double>& wcol,
               double& h00) const {
    g.assign(static_cast<std::size_t>(c.p) * c.p, 0.0);
    wcol.assign(c.p, 0.0);
    h00 = 0.0;
    for (int i = 0; i < c.n; ++i) {
      h00 += h[i] / c.n;
      for (int a = 0; a < c.p; ++a) {
        wcol[a] += h[i] * c.z(i, a) / c.n;
        for (int b = 0; b < c.p; ++b) g[a * c.p + b] += h[i] * c.z(i, a) * c.z(i, b) / c.n;
      }
    }
  }
};

// a x = b by Gaussian elimination with partial pivoting (a: k x k, row-major).
std::vector<double> solve_written_out(std::vector<double> a, std::vector<double> b, int k) {
  for (int j = 0; j < k; ++j) {
    int piv = j;
    for (int i = j + 1; i < k; ++i) {
      if (std::fabs(a[i * k + j]) > std::fabs(a[piv * k + j])) piv = i;
    }
    for (int c = 0; c < k; ++c) std::swap(a[j * k + c], a[piv * k + c]);
    std::swap(b[j], b[piv]);
    for (int i = j + 1; i < k; ++i) {
      const double f = a[i * k + j] / a[j * k + j];
      for (int c = j; c < k; ++c) a[i * k + c] -= f * a[j * k + c];
      b[i] -= f * b[j];
    }
  }
  for (int i = k - 1; i >= 0; --i) {
    for (int c = i + 1; c < k; ++c) b[i] -= a[i * k + c] * b[c];
    b[i] /= a[i * k + i];
  }
  return b;
}

template <class Design>
void expect_correction_of_formed_columns(const Columns& c, const Design& x) {
  Carried k(c);
  using Product = korvane::LogisticNewton::CarriedHessian<Design>;
  Product prod{&x, &k.st};
  // A support of every other column, with and without the intercept.
  std::vector<int> support;
  for (int j = 0; j < c.p; j += 2) support.push_back(j);
  const int ns = static_cast<int>(support.size());
  Rng rng(8);
  const std::vector<double> d = rng.normal_vector(ns + 1);
  for (const bool intercept : {false, true}) {
    std::vector<double> out(ns + 1, -1.0);
    Product::apply(&prod, support.data(), ns, intercept, d.data(), out.data());
    std::vector<double> u(c.n, intercept ? d[ns] : 0.0);
    for (int a = 0; a < ns; ++a) {
      for (int i = 0; i < c.n; ++i) u[i] += c.z(i, support[a]) * d[a];
    }
    double scale = 0.0;
    for (int i = 0; i < c.n; ++i) {
      u[i] *= (k.st.quad.weight[i] - k.st.quad.gram_weight[i]) / c.n;
      scale += std::fabs(u[i]);
    }
    for (int a = 0; a < ns; ++a) {
      double e = 0.0;
      for (int i = 0; i < c.n; ++i) e += c.z(i, support[a]) * u[i];
      EXPECT_NEAR(out[a], e, 1e-13 * (1.0 + scale)) << "column " << a;
    }
    if (intercept) {
      double e = 0.0;
      for (int i = 0; i < c.n; ++i) e += u[i];
      EXPECT_NEAR(out[ns], e, 1e-13 * (1.0 + scale));
    } else {
      EXPECT_EQ(out[ns], -1.0);  // not written
    }
    // The work vector is left as zeros.
    for (int i = 0; i < c.n; ++i) ASSERT_EQ(k.st.quad.work[i], 0.0);
  }
}

TEST(CarriedHessian, ProductIsThatOfTheFormedColumns) {
  for (const bool centred : {false, true}) {
    const Columns c(80, 9, centred);
    expect_correction_of_formed_columns(c, c.dense());
    expect_correction_of_formed_columns(c, c.sparse(false));
    expect_correction_of_formed_columns(c, c.sparse(true));
  }
}

// The lasso's Newton step on its support (signs held, intercept free), from
// the matrix of earlier weights with the correction, against the step
// solved here on the model's own matrix: H d = g - lambda sign(b).
TEST(CarriedHessian, RefinedStepIsTheStepOfTheModelsOwnMatrix) {
  for (const bool sparse : {false, true}) {
    const Columns c(120, 8, true);
    const DenseDesign dx = c.dense();
    const SparseDesign sx = c.sparse(true);
    Carried k(c);
    auto& st = k.st;
    auto& cv = st.cov;
    std::vector<double> h0g, h0w, hg, hw;
    double h000 = 0.0, h00 = 0.0;
    k.gram_of(st.quad.gram_weight.data(), h0g, h0w, h000);
    k.gram_of(st.quad.weight.data(), hg, hw, h00);
    // The carried matrix, and the model's gradient at a point whose signs
    // hold (column 3 at zero, off the support).
    Rng rng(12);
    for (int a = 0; a < c.p; ++a) {
      for (int b = 0; b < c.p; ++b) cv.gram.data()[a * c.p + b] = h0g[a * c.p + b];
      cv.wcol[a] = h0w[a];
      cv.grad[a] = 0.002 * rng.normal();
      st.beta()[a] = a == 3 ? 0.0 : (a % 2 == 0 ? 1.0 : -1.0) * (0.5 + 0.1 * a);
    }
    st.coef[0] = 0.3;
    cv.rsum = 0.001 * c.n;
    st.finish.init(c.p);
    const double lambda = 0.0004;
    std::vector<double> gw(c.p, 1.0), vw(c.p, 1.0), curv(c.p, 1.0), lo(c.p, -kInf),
        hi(c.p, kInf);
    korvane::Penalty pen{gw.data(), vw.data(), curv.data(), lo.data(), hi.data()};
    pen.head_exempt = false;
    pen.first_var_free = false;
    const korvane::Problem pb{k.layout, pen};
    const korvane::Levels lv{0.0, 0.0, lambda};

    // The system written out on the support and the intercept.
    std::vector<int> sup;
    for (int a = 0; a < c.p; ++a) {
      if (st.beta()[a] != 0.0) sup.push_back(a);
    }
    const int ns = static_cast<int>(sup.size()), kk = ns + 1;
    std::vector<double> jac(static_cast<std::size_t>(kk) * kk), rhs(kk);
    for (int a = 0; a < ns; ++a) {
      for (int b = 0; b < ns; ++b) jac[a * kk + b] = hg[sup[a] * c.p + sup[b]];
      jac[a * kk + ns] = jac[ns * kk + a] = hw[sup[a]];
      rhs[a] = cv.grad[sup[a]] - lambda * (st.beta()[sup[a]] > 0.0 ? 1.0 : -1.0);
    }
    jac[ns * kk + ns] = h00;
    rhs[ns] = cv.rsum / c.n;
    const std::vector<double> want = solve_written_out(jac, rhs, kk);
    std::vector<double> before(c.p + 1);
    before[0] = st.coef[0];
    for (int a = 0; a < c.p; ++a) before[a + 1] = st.beta()[a];

    korvane::HessianCorrection correction;
    auto run = [&](const auto& x) {
      using Product = korvane::LogisticNewton::CarriedHessian<std::decay_t<decltype(x)>>;
      Product prod{&x, &st};
      correction.apply = &Product::apply;
      correction.ctx = &prod;
      return korvane::working_set_newton_step(pb, lv, st, c.p, h000, true,
                                              -std::numeric_limits<double>::infinity(), nullptr,
                                              0.0, false, &correction);
    };
    ASSERT_TRUE(sparse ? run(sx) : run(dx));
    EXPECT_FALSE(correction.failed);
    EXPECT_GE(correction.rounds, 2);
    EXPECT_LE(correction.rounds, 8);
    for (int a = 0; a < ns; ++a) {
      EXPECT_NEAR(st.beta()[sup[a]] - before[sup[a] + 1], want[a], 1e-12) << "column " << sup[a];
    }
    EXPECT_NEAR(st.coef[0] - before[0], want[ns], 1e-12);
    EXPECT_EQ(st.beta()[3], 0.0);
  }
}

// Weights far from the matrix's: the refinement does not contract, says so
// and leaves the point alone.
TEST(CarriedHessian, RefusesWeightsFarFromTheMatrixs) {
  const Columns c(60, 5, false);
  const DenseDesign dx = c.dense();
  Carried k(c);
  auto& st = k.st;
  auto& cv = st.cov;
  for (int i = 0; i < c.n; ++i) st.quad.weight[i] = st.quad.gram_weight[i] * (i % 2 == 0 ? 4.0 : 0.1);
  std::vector<double> g, w;
  double h00 = 0.0;
  k.gram_of(st.quad.gram_weight.data(), g, w, h00);
  for (int a = 0; a < c.p; ++a) {
    for (int b = 0; b < c.p; ++b) cv.gram.data()[a * c.p + b] = g[a * c.p + b];
    cv.wcol[a] = w[a];
    cv.grad[a] = 0.1 * (a + 1);
    st.beta()[a] = 1.0 + a;
  }
  cv.rsum = 0.0;
  st.finish.init(c.p);
  std::vector<double> gw(c.p, 1.0), vw(c.p, 1.0), curv(c.p, 1.0), lo(c.p, -kInf), hi(c.p, kInf);
  korvane::Penalty pen{gw.data(), vw.data(), curv.data(), lo.data(), hi.data()};
  pen.head_exempt = false;
  pen.first_var_free = false;
  const korvane::Problem pb{k.layout, pen};
  using Product = korvane::LogisticNewton::CarriedHessian<DenseDesign>;
  Product prod{&dx, &st};
  korvane::HessianCorrection correction;
  correction.apply = &Product::apply;
  correction.ctx = &prod;
  EXPECT_FALSE(korvane::working_set_newton_step(pb, korvane::Levels{0.0, 0.0, 0.0}, st, c.p, h00,
                                                false, 0.0, nullptr, 0.0, false, &correction));
  EXPECT_TRUE(correction.failed);
  for (int a = 0; a < c.p; ++a) EXPECT_EQ(st.beta()[a], 1.0 + a);
}

}  // namespace
}  // namespace korvane_test
