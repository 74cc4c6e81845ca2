// A compressed-column design centred implicitly: its products must be those
// of the dense design centred entry by entry, its shifted residual must stand
// for the residual the dense design moves, and a path on it must fit what the
// dense path fits, in about as many passes, however large the columns' means.
#include <gtest/gtest.h>

#include <cmath>
#include <tuple>
#include <vector>

#include "standard_path.h"
#include "test_support.h"

namespace korvane_test {
namespace {

using korvane::DenseDesign;
using korvane::Layout;
using korvane::Limits;
using korvane::PathControl;
using korvane::PathOutput;
using korvane::Penalty;
using korvane::Problem;
using korvane::ShiftedVector;
using korvane::ShiftedView;
using korvane::SparseDesign;
using korvane::StandardPath;

// Sparse indicator-like columns, one column of reals, and one uncentred
// column (values offset..offset+20, stored in full); a column order, the
// columns' means as centres, and scales.
struct Design {
  int n = 0, p = 0;
  Matrix x;
  CscCopy csc;
  std::vector<int> map;
  std::vector<double> center, scale;

  Design(int n_obs, double offset, bool standardize, std::uint64_t seed) : n(n_obs), p(7) {
    Rng rng(seed);
    x = Matrix(n, p);
    for (int j = 0; j < 5; ++j) {
      for (int i = 0; i < n; ++i) x(i, j) = rng.uniform(0.0, 1.0) < 0.15 ? 1.0 : 0.0;
    }
    for (int i = 0; i < n; ++i) {
      x(i, 5) = rng.uniform(0.0, 1.0) < 0.3 ? rng.normal() : 0.0;
      x(i, 6) = offset + std::floor(rng.uniform(0.0, 21.0));
    }
    csc = CscCopy::from_dense(x);
    map = {6, 0, 1, 5, 2, 3, 4};
    center.assign(p, 0.0);
    scale.assign(p, 1.0);
    for (int j = 0; j < p; ++j) {
      double m = 0.0;
      for (int i = 0; i < n; ++i) m += x(i, map[j]);
      m /= n;
      double ss = 0.0;
      for (int i = 0; i < n; ++i) ss += (x(i, map[j]) - m) * (x(i, map[j]) - m);
      center[j] = m;
      scale[j] = standardize ? 1.0 / std::sqrt(ss / n) : 1.0;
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
  // The solver's column j, formed.
  double z(int i, int j) const { return (x(i, map[j]) - center[j]) * scale[j]; }
};

double sum_of(const std::vector<double>& v) {
  double s = 0.0;
  for (double e : v) s += e;
  return s;
}

// Products: with a plain vector, with a vector held as stored + shift * base
// (ones or weights), and the weighted Gram matrices, against the formed
// columns.
TEST(CentredCompressed, ProductsAreThoseOfTheFormedColumns) {
  for (const bool fast : {false, true}) {
    const Design d(50, 1000.0, true, 3);
    const SparseDesign sx = d.sparse(fast);
    const DenseDesign dx = d.dense();
    Rng rng(9);
    std::vector<double> v = rng.normal_vector(d.n), w(d.n);
    for (double& e : w) e = rng.uniform(0.05, 0.25);
    std::vector<double> ts(d.p), td(d.p);
    sx.tdot(0, d.p, v.data(), ts.data());
    dx.tdot(0, d.p, v.data(), td.data());
    for (int j = 0; j < d.p; ++j) {
      double ref = 0.0;
      for (int i = 0; i < d.n; ++i) ref += d.z(i, j) * v[i];
      EXPECT_NEAR(ts[j], ref, 1e-9 * (1.0 + std::fabs(ref))) << j;
      EXPECT_NEAR(td[j], ref, 1e-9 * (1.0 + std::fabs(ref))) << j;
    }
    // stored + shift * base, for base = ones and base = w.
    for (const bool weighted : {false, true}) {
      const double shift = 0.37;
      std::vector<double> full(d.n);
      for (int i = 0; i < d.n; ++i) full[i] = v[i] + shift * (weighted ? w[i] : 1.0);
      const ShiftedView sv{v.data(), weighted ? w.data() : nullptr, shift, sum_of(full)};
      sx.tdot(1, d.p - 1, sv, ts.data());
      for (int j = 1; j < d.p; ++j) {
        double ref = 0.0;
        for (int i = 0; i < d.n; ++i) ref += d.z(i, j) * full[i];
        EXPECT_NEAR(ts[j - 1], ref, 1e-9 * (1.0 + std::fabs(ref))) << j;
      }
    }
    // Weighted Gram of a group of three columns (the uncentred one first),
    // with the sum of the weights given or formed.
    std::vector<double> gs(9), gd(9), work(d.n, 0.0);
    dx.weighted_gram(0, 3, w.data(), gd.data(), work.data());
    for (const double w_sum : {sum_of(w), std::nan("")}) {
      sx.weighted_gram(0, 3, w.data(), gs.data(), work.data(), w_sum);
      for (int k = 0; k < 9; ++k) EXPECT_NEAR(gs[k], gd[k], 1e-9 * (1.0 + std::fabs(gd[k]))) << k;
      for (double e : work) ASSERT_EQ(e, 0.0);
    }
    for (int j = 0; j < d.p; ++j) {
      double g1 = 0.0, ref = 0.0;
      sx.weighted_gram(j, 1, w.data(), &g1, work.data());
      for (int i = 0; i < d.n; ++i) ref += w[i] * d.z(i, j) * d.z(i, j);
      EXPECT_NEAR(g1, ref, 1e-9 * ref) << j;
    }
  }
}

// Updates: the residual kept as a ShiftedVector moves only the stored rows,
// stands for what the dense design's update leaves, and keeps its sum; the
// plain-vector forms apply the whole change at once.
TEST(CentredCompressed, ShiftedUpdatesStandForTheDenseOnes) {
  const Design d(40, 100.0, false, 5);
  const SparseDesign sx = d.sparse(true);
  const DenseDesign dx = d.dense();
  Rng rng(12);
  const std::vector<double> r0 = rng.normal_vector(d.n);
  std::vector<double> w(d.n);
  for (double& e : w) e = rng.uniform(0.05, 0.25);
  const std::vector<std::vector<double>> changes = {
      {0.3, 0.0, -0.2}, {0.0, 0.0, 0.0}, {-1.5, 0.4, 0.1}, {0.0, 2.0, 0.0}};

  // Least squares: r -= Z dd.
  std::vector<double> rd = r0, rs = r0, rp = r0;
  ShiftedVector sv;
  sv.attach(rs.data(), nullptr, d.n);
  for (std::size_t k = 0; k < changes.size(); ++k) {
    const int first = static_cast<int>(k);  // overlapping column ranges
    dx.subtract(first, 3, changes[k].data(), rd.data());
    sx.subtract(first, 3, changes[k].data(), sv);
    sx.subtract(first, 3, changes[k].data(), rp.data());
    std::vector<double> held(d.n);
    for (int i = 0; i < d.n; ++i) held[i] = rs[i] + sv.shift;
    EXPECT_NEAR(sv.sum, sum_of(rd), 1e-9);
    EXPECT_NEAR(sv.total(), sum_of(rd), 1e-9);
    for (int i = 0; i < d.n; ++i) {
      EXPECT_NEAR(held[i], rd[i], 1e-9) << i;
      EXPECT_NEAR(rp[i], rd[i], 1e-9) << i;
    }
  }
  sv.settle(-0.25);  // and an intercept step of 0.25
  for (int i = 0; i < d.n; ++i) EXPECT_NEAR(rs[i], rd[i] - 0.25, 1e-9) << i;
  EXPECT_EQ(sv.shift, 0.0);
  EXPECT_NEAR(sv.sum, sum_of(rd) - 0.25 * d.n, 1e-9);

  // Weighted: r += w o (Z dd).
  rd = r0;
  rs = r0;
  rp = r0;
  sv.attach(rs.data(), w.data(), d.n);
  for (std::size_t k = 0; k < changes.size(); ++k) {
    const int first = static_cast<int>(k);
    dx.add_scaled(first, 3, changes[k].data(), w.data(), rd.data());
    sx.add_scaled(first, 3, changes[k].data(), sv);
    sx.add_scaled(first, 3, changes[k].data(), w.data(), rp.data());
    EXPECT_NEAR(sv.sum, sum_of(rd), 1e-9);
    for (int i = 0; i < d.n; ++i) {
      EXPECT_NEAR(rs[i] + sv.shift * w[i], rd[i], 1e-9) << i;
      EXPECT_NEAR(rp[i], rd[i], 1e-9) << i;
    }
  }
  sv.settle();
  for (int i = 0; i < d.n; ++i) EXPECT_NEAR(rs[i], rd[i], 1e-9) << i;
}

// A lasso path over the seven columns (each a group of its own).
struct PathRun {
  std::vector<double> coef, a0;
  int n_fitted = 0, code = 0, passes = 0;
};

template <class Design_, class Loss>
PathRun run_lasso(const Design_& x, const std::vector<double>& y, const std::vector<double>& curv,
                  const std::vector<double>& lambda, int intercept) {
  const int p = static_cast<int>(curv.size());
  std::vector<GroupShape> shapes(p, GroupShape{1, {}});
  const LayoutArrays arrays = LayoutArrays::from_shapes(shapes);
  const Layout layout = arrays.layout();
  const std::vector<double> gw(p, 1.0), vw(p, 1.0), lower(p, -kInf), upper(p, kInf);
  Penalty pen{gw.data(), vw.data(), curv.data(), lower.data(), upper.data()};
  pen.head_exempt = false;
  pen.first_var_free = false;
  const Problem pb{layout, pen};
  const int nl = static_cast<int>(lambda.size());
  double ratio = 1.0;
  const double sub = 0.0, el = 0.0;
  PathControl ctl{p, nl, &ratio, lambda.data(), &sub, &el, Limits{1e-14, 5000000, p, intercept}};
  ctl.lambda_before = lambda[0];
  PathRun r;
  r.coef.assign(static_cast<std::size_t>(p) * nl, 0.0);
  r.a0.assign(nl, 0.0);
  std::vector<int> active(p), n_active(nl);
  std::vector<double> lam(nl), dev(nl);
  const PathOutput out{&r.n_fitted, r.a0.data(), r.coef.data(), active.data(), n_active.data(),
                       lam.data(),  &r.passes,   &r.code,       nullptr,       dev.data()};
  korvane::fit_path<StandardPath<Design_, Loss>>(pb, x, y.data(), ctl, out);
  return r;
}

// offset of the uncentred column, logistic, standardized, intercept
using PathCase = std::tuple<double, bool, bool, bool>;
class CentredCompressedPath : public testing::TestWithParam<PathCase> {};

// The compressed path fits what the dense path fits, in as many passes
// (within 20 %) whatever the offset of the uncentred column.
TEST_P(CentredCompressedPath, FitsAsTheDensePathInAsManyPasses) {
  const auto [offset, logistic, standardize, intercept] = GetParam();
  const Design d(120, offset, standardize, 21);
  Rng rng(33);
  std::vector<double> y(d.n);
  for (int i = 0; i < d.n; ++i) {
    const double eta = 0.8 * d.x(i, 0) - 0.6 * d.x(i, 2) + 0.5 * d.x(i, 5) +
                       0.1 * (d.x(i, 6) - offset - 10.0) + (logistic ? 0.5 : 0.3) * rng.normal();
    y[i] = logistic ? (eta > 0.0 ? 1.0 : -1.0) : eta;
  }
  // Without an intercept the columns are not centred.
  Design view = d;
  if (!intercept) view.center.assign(d.p, 0.0);
  std::vector<double> curv(d.p);
  for (int j = 0; j < d.p; ++j) {
    double ss = 0.0;
    for (int i = 0; i < d.n; ++i) {
      const double z = (d.x(i, d.map[j]) - view.center[j]) * d.scale[j];
      ss += z * z;
    }
    curv[j] = ss / d.n / (logistic ? 4.0 : 1.0);
  }
  const SparseDesign sx = view.sparse(true);
  const DenseDesign dx = view.dense();
  double top = 0.0;
  {
    std::vector<double> g(d.p), src(d.n);
    double ybar = 0.0;
    for (int i = 0; i < d.n; ++i) ybar += y[i] / d.n;
    for (int i = 0; i < d.n; ++i) src[i] = logistic ? 0.5 * y[i] : y[i] - (intercept ? ybar : 0.0);
    dx.tdot(0, d.p, src.data(), g.data());
    for (double e : g) top = std::max(top, std::fabs(e) / d.n);
  }
  std::vector<double> lambda;
  for (int l = 0; l < 15; ++l) lambda.push_back(top * std::pow(0.01, l / 14.0));

  PathRun a, b;
  if (logistic) {
    a = run_lasso<DenseDesign, korvane::LogisticNewton>(dx, y, curv, lambda, intercept);
    b = run_lasso<SparseDesign, korvane::LogisticNewton>(sx, y, curv, lambda, intercept);
  } else {
    a = run_lasso<DenseDesign, korvane::LeastSquares>(dx, y, curv, lambda, intercept);
    b = run_lasso<SparseDesign, korvane::LeastSquares>(sx, y, curv, lambda, intercept);
  }
  ASSERT_EQ(a.code, 0);
  ASSERT_EQ(b.code, 0);
  ASSERT_EQ(a.n_fitted, b.n_fitted);
  for (std::size_t k = 0; k < a.coef.size(); ++k) {
    EXPECT_NEAR(a.coef[k], b.coef[k], 1e-7 * (1.0 + std::fabs(a.coef[k]))) << k;
  }
  for (std::size_t l = 0; l < a.a0.size(); ++l) {
    EXPECT_NEAR(a.a0[l], b.a0[l], 1e-7 * (1.0 + std::fabs(a.a0[l]))) << l;
  }
  EXPECT_LE(b.passes, 1.2 * a.passes + 5) << "dense " << a.passes << ", compressed " << b.passes;
}

INSTANTIATE_TEST_SUITE_P(OffsetsAndLosses, CentredCompressedPath,
                         testing::Combine(testing::Values(0.0, 100.0, 1000.0), testing::Bool(),
                                          testing::Bool(), testing::Bool()));

}  // namespace
}  // namespace korvane_test
