// The cross-product matrix of a tall design, and the least-squares path that
// holds it whole: the panel kernel and the designs' products against a plain
// triple loop (order, centre, scale, a zero column, a block of rows left out,
// compressed columns), and the path with the matrix against the path that
// takes products with the design, with its deviance against the residual of
// the coefficients it returns, computed here.
#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "kernels.h"
#include "path_fixture.h"

namespace korvane_test {
namespace {

using korvane::DenseDesign;
using korvane::SparseDesign;

// X'X of the columns as a plain loop over a formed matrix.
std::vector<double> naive_cross(const Matrix& t) {
  std::vector<double> g(static_cast<std::size_t>(t.p) * t.p, 0.0);
  for (int a = 0; a < t.p; ++a) {
    for (int b = 0; b < t.p; ++b) {
      double s = 0.0;
      for (int i = 0; i < t.n; ++i) s += t(i, a) * t(i, b);
      g[static_cast<std::size_t>(a) * t.p + b] = s;
    }
  }
  return g;
}

void expect_cross(const std::vector<double>& want, const std::vector<double>& got, int p,
                  std::ptrdiff_t ld) {
  for (int a = 0; a < p; ++a) {
    for (int b = 0; b < p; ++b) {
      const double w = want[static_cast<std::size_t>(a) * p + b];
      EXPECT_NEAR(got[static_cast<std::size_t>(a) * ld + b], w, 1e-11 * (1.0 + std::fabs(w)))
          << a << "," << b;
    }
  }
}

// The kernel adds the upper triangle of a padded panel's products to what
// `out` holds, in both its portable and its dispatched form.
TEST(PanelKernel, AddsTheUpperTriangleOfThePanelProducts) {
  Rng rng(5);
  const int rows = 12, cols = 8;
  const Matrix b = rng.normal_matrix(rows, cols);
  const std::vector<double> want = naive_cross(b);
  const std::ptrdiff_t ld = 11;
  for (const bool fast : {false, true}) {
    SCOPED_TRACE(fast ? "dispatched" : "portable");
    std::vector<double> out(static_cast<std::size_t>(cols) * ld, 1.0);
    if (fast) {
      korvane::fast_gram_panel(b.v.data(), rows, cols, rows, out.data(), ld);
    } else {
      korvane::gram_panel_portable(b.v.data(), rows, cols, rows, out.data(), ld);
    }
    for (int a = 0; a < cols; ++a) {
      for (int c = a; c < cols; ++c) {
        EXPECT_NEAR(out[static_cast<std::size_t>(a) * ld + c],
                    1.0 + want[static_cast<std::size_t>(a) * cols + c], 1e-12);
      }
      for (int c = cols; c < ld; ++c) EXPECT_EQ(out[static_cast<std::size_t>(a) * ld + c], 1.0);
    }
  }
}

struct CrossFixture : ViewedColumns {
  int stored_p = 9;

  CrossFixture() {
    n = 301;  // two full panels and a ragged one
    p = 7;    // not a multiple of 4
    map = {4, 0, 8, 2, 6, 1, 3};
    Rng rng(11);
    x = rng.normal_matrix(n, stored_p);
    for (int j = 0; j < stored_p; ++j) {
      for (int i = 0; i < n; ++i) {
        // Sparse-looking columns with large means: the centring must cancel.
        if ((i + j) % 3 == 0) x(i, j) = 0.0;
        x(i, j) = x(i, j) * (1.0 + j) + (j % 2 == 0 ? 1e3 : 0.0);
      }
    }
    center.resize(p);
    scale.resize(p);
    for (int j = 0; j < p; ++j) {
      double m = 0.0;
      for (int i = 0; i < n; ++i) m += x(i, map[j]) / n;
      center[j] = m;
      scale[j] = j == 3 ? 0.0 : 1.0 / (1.0 + 0.5 * j);  // column 3 stands for zeros
    }
  }
};

TEST(CrossProducts, DenseViewsMatchThePlainProduct) {
  const CrossFixture f;
  const std::ptrdiff_t ld = 10;
  auto tick = [] {};
  for (const bool fast : {false, true}) {
    for (const bool centre : {false, true}) {
      SCOPED_TRACE(testing::Message() << "fast " << fast << ", centred " << centre);
      DenseDesign d{f.x.v.data(), f.n, f.stored_p};
      f.view(d, centre);
      d.fast = fast;
      std::vector<double> out(static_cast<std::size_t>(8) * ld, kNaN);
      korvane::form_cross_products(d, f.p, out.data(), ld, nullptr, nullptr, tick);
      expect_cross(naive_cross(f.formed(centre)), out, f.p, ld);

      // A block of rows left out (holding NaN, which must never be read).
      Matrix stored(f.n + 5, f.stored_p);
      const int first = 130;
      for (int j = 0; j < f.stored_p; ++j) {
        for (int i = 0; i < f.n + 5; ++i) {
          stored(i, j) = i < first ? f.x(i, j) : i < first + 5 ? kNaN : f.x(i - 5, j);
        }
      }
      DenseDesign holed = d;
      holed.x = stored.v.data();
      holed.rows = f.n + 5;
      holed.hole_first = first;
      holed.hole_len = 5;
      std::vector<double> out2(static_cast<std::size_t>(8) * ld, kNaN);
      korvane::form_cross_products(holed, f.p, out2.data(), ld, nullptr, nullptr, tick);
      expect_cross(naive_cross(f.formed(centre)), out2, f.p, ld);
    }
  }
  // No columns: nothing to form, nothing read.
  DenseDesign none{f.x.v.data(), f.n, f.stored_p};
  korvane::form_cross_products(none, 0, nullptr, 1, nullptr, nullptr, tick);
}

TEST(CrossProducts, CompressedViewsMatchThePlainProduct) {
  const CrossFixture f;
  const CscCopy xs = CscCopy::from_dense(f.x);
  const std::ptrdiff_t ld = 9;
  std::vector<double> work(f.n, 0.0), ones(f.n, 1.0);
  int ticks = 0;
  for (const bool centre : {false, true}) {
    SCOPED_TRACE(testing::Message() << "centred " << centre);
    SparseDesign s{xs.view()};
    f.view(s, centre);
    s.fast = true;
    std::vector<double> out(static_cast<std::size_t>(8) * ld, kNaN);
    korvane::form_cross_products(s, f.p, out.data(), ld, work.data(), ones.data(),
                                 [&ticks] { ++ticks; });
    expect_cross(naive_cross(f.formed(centre)), out, f.p, ld);
    for (double w : work) ASSERT_EQ(w, 0.0);  // the work vector is left zero
  }
  EXPECT_GT(ticks, 0);
}

// The path of a tall design with the whole cross-product matrix against the
// path that takes products with the design: the same fits, and deviances
// equal to the mean squared residual of the returned coefficients.
struct TallFixture : ViewedColumns {
  LayoutArrays arrays = LayoutArrays::from_shapes({{1, {}}, {3, {2}}, {4, {3}}, {1, {}}, {2, {}}});
  korvane::Layout layout = arrays.layout();
  std::vector<double> y, gw, vw, curv, lower, upper, lambda;

  TallFixture() {
    n = 240;
    p = 11;
    arrays.subgroup_first = {2, 5};
    arrays.subgroup_last = {3, 7};
    layout = arrays.layout();
    Rng rng(23);
    x = rng.normal_matrix(n, p);
    for (int i = 0; i < n; ++i) {
      // correlated columns with means and scales of their own
      x(i, 2) = 0.8 * x(i, 1) + 0.2 * x(i, 2);
      x(i, 6) = 0.9 * x(i, 5) - 0.3 * x(i, 6);
      for (int j = 0; j < p; ++j) x(i, j) = x(i, j) * (1.0 + 0.3 * j) + 2.0 * j;
    }
    y.resize(n);
    for (int i = 0; i < n; ++i) {
      y[i] = 5.0 + 0.4 * x(i, 0) - 0.3 * x(i, 2) + 0.2 * x(i, 6) + 0.1 * x(i, 9) + rng.normal();
    }
    map = {3, 0, 7, 1, 6, 2, 5, 4, 10, 8, 9};
    center.resize(p);
    scale.resize(p);
    for (int j = 0; j < p; ++j) {
      double m = 0.0, ss = 0.0;
      for (int i = 0; i < n; ++i) m += x(i, map[j]) / n;
      for (int i = 0; i < n; ++i) ss += (x(i, map[j]) - m) * (x(i, map[j]) - m) / n;
      center[j] = m;
      scale[j] = 1.0 / std::sqrt(ss);
    }
    gw = {1.0, 0.8, 1.3, 1.0, 1.1};
    vw = {1.0, 0.5, 1.0, 2.0, 1.0, 1.0, 0.7, 1.0, 1.0, 1.0, 0.9};
    lower.assign(5, -kInf);
    upper.assign(5, kInf);
    lambda = {0.9, 0.5, 0.25, 0.1, 0.04, 0.01, 0.002};
  }
};

using TallResult = PathRun;

template <class Design>
TallResult run_tall(const TallFixture& f, const Design& x, const std::vector<double>& curv,
                    int intercept, bool full, double alpha_el) {
  korvane::Penalty pen{f.gw.data(), f.vw.data(), curv.data(), f.lower.data(), f.upper.data()};
  pen.head_exempt = false;
  pen.first_var_free = false;
  const korvane::Problem pb{f.layout, pen};
  const int nl = static_cast<int>(f.lambda.size());
  double ratio = 1.0;
  const double sub = 0.7;
  korvane::PathControl ctl{5,
                           nl,
                           &ratio,
                           f.lambda.data(),
                           &sub,
                           &alpha_el,
                           korvane::Limits{1e-14, 1000000, 5, intercept}};
  ctl.lambda_before = 1.2;
  ctl.full_gram = full;
  std::vector<double> sweeps(nl, 0.0);
  const TallResult r = fit_standard<Design, korvane::LeastSquaresBlocks>(pb, x, f.y.data(), ctl,
                                                                         true, sweeps.data());
  if (full) {
    // After the first value the checks take no product with the design.
    for (int l = 2; l < r.n_fitted; ++l) EXPECT_EQ(sweeps[l], 0.0) << l;
  }
  return r;
}

class TallPath : public testing::TestWithParam<std::tuple<bool, bool, double>> {};

TEST_P(TallPath, WholeMatrixFitsWhatTheDesignProductsFit) {
  const bool sparse = std::get<0>(GetParam());
  const int intercept = std::get<1>(GetParam()) ? 1 : 0;
  const double el = std::get<2>(GetParam());
  const TallFixture f;
  const CscCopy xs = CscCopy::from_dense(f.x);
  // The compressed design is centred implicitly, the dense one entry by entry.
  const Matrix t = f.formed(true);
  std::vector<double> curv(5);
  for (int g = 0; g < 5; ++g) {
    curv[g] = largest_eigenvalue(t, f.arrays.group_first[g] - 1, f.arrays.group_size[g], f.n);
  }
  TallResult with, without;
  if (sparse) {
    SparseDesign s{xs.view()};
    f.view(s, true);
    s.fast = true;
    with = run_tall(f, s, curv, intercept, true, el);
    without = run_tall(f, s, curv, intercept, false, el);
  } else {
    DenseDesign d{f.x.v.data(), f.n, f.p};
    f.view(d, true);
    d.fast = true;
    with = run_tall(f, d, curv, intercept, true, el);
    without = run_tall(f, d, curv, intercept, false, el);
  }
  ASSERT_EQ(with.code, 0);
  ASSERT_EQ(without.code, 0);
  ASSERT_EQ(with.n_fitted, static_cast<int>(f.lambda.size()));
  ASSERT_EQ(with.n_fitted, without.n_fitted);
  bool some_nonzero = false;
  for (std::size_t k = 0; k < with.coef.size(); ++k) {
    EXPECT_NEAR(with.coef[k], without.coef[k], 1e-8) << k;
    some_nonzero = some_nonzero || with.coef[k] != 0.0;
  }
  EXPECT_TRUE(some_nonzero);
  for (int l = 0; l < with.n_fitted; ++l) {
    EXPECT_NEAR(with.a0[l], without.a0[l], 1e-8) << l;
    // The deviance against the residual of the returned fit, formed here.
    double rr = 0.0;
    for (int i = 0; i < f.n; ++i) {
      double fit = with.a0[l];
      for (int j = 0; j < f.p; ++j)
        fit += t(i, j) * with.coef[static_cast<std::size_t>(l) * f.p + j];
      const double r = f.y[i] - fit;
      rr += r * r / f.n;
    }
    EXPECT_NEAR(with.dev[l], rr, 1e-10 * rr) << l;
    EXPECT_NEAR(with.dev[l], without.dev[l], 1e-10 * rr) << l;
  }
}

INSTANTIATE_TEST_SUITE_P(DesignInterceptElement, TallPath,
                         testing::Combine(testing::Bool(), testing::Bool(),
                                          testing::Values(0.0, 0.4)));

}  // namespace
}  // namespace korvane_test
