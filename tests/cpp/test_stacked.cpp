// The stacked design of the multi-column families against the same design
// written out in full (block k of rows holds x for the class-k columns, the
// intercept columns are indicators of the blocks), and the multinomial
// family's pseudo-residuals and working weights against differences of its
// loss, with the curvature its model gives the loss's flat shifts. Element
// runs (a variable's row of K coefficients) soft-threshold as one block.
#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "logistic_newton.h"
#include "stacked_design.h"
#include "test_support.h"

namespace korvane_test {
namespace {

using korvane::DenseDesign;
using korvane::MultinomialLogit;
using korvane::Observations;
using korvane::StackedDesign;

constexpr int kN = 7, kP = 3, kK = 3;

// The full (n K) x (p K + K) matrix of the stacked columns.
Matrix expanded(const Matrix& x) {
  Matrix full(kN * kK, kP * kK + kK);
  for (int j = 0; j < kP; ++j) {
    for (int k = 0; k < kK; ++k) {
      for (int i = 0; i < kN; ++i) full(k * kN + i, j * kK + k) = x(i, j);
    }
  }
  for (int k = 0; k < kK; ++k) {
    for (int i = 0; i < kN; ++i) full(k * kN + i, kP * kK + k) = 1.0;
  }
  return full;
}

TEST(StackedDesign, AgreesWithTheDesignWrittenOut) {
  Rng rng(3);
  const Matrix x = rng.normal_matrix(kN, kP);
  const Matrix full = expanded(x);
  const DenseDesign base{x.v.data(), kN, kP};
  const int cols = kP * kK + kK;
  const StackedDesign<DenseDesign> sx(base, kK, kP, true, cols);
  const DenseDesign fx{full.v.data(), kN * kK, cols};
  ASSERT_EQ(sx.n_obs(), kN * kK);
  std::vector<double> v = rng.normal_vector(kN * kK), w(kN * kK);
  for (double& wi : w) wi = rng.uniform(0.1, 2.0);
  std::vector<double> a(cols), b(cols);
  sx.tdot(0, cols, v.data(), a.data());
  fx.tdot(0, cols, v.data(), b.data());
  for (int c = 0; c < cols; ++c) EXPECT_NEAR(a[c], b[c], 1e-12) << c;

  std::vector<double> dd = rng.normal_vector(cols);
  std::vector<double> r1 = v, r2 = v;
  sx.subtract(0, cols, dd.data(), r1.data());
  fx.subtract(0, cols, dd.data(), r2.data());
  for (int i = 0; i < kN * kK; ++i) EXPECT_NEAR(r1[i], r2[i], 1e-12);
  r1 = v;
  r2 = v;
  sx.add_scaled(0, cols, dd.data(), w.data(), r1.data());
  fx.add_scaled(0, cols, dd.data(), w.data(), r2.data());
  for (int i = 0; i < kN * kK; ++i) EXPECT_NEAR(r1[i], r2[i], 1e-12);

  // A group of two variables' rows (6 columns), and the intercepts' group.
  for (const auto& span : {std::pair<int, int>{kK, 2 * kK}, {kP * kK, kK}}) {
    const int len = span.second;
    std::vector<double> g1(len * len), g2(len * len), work(kN * kK, 0.0);
    sx.weighted_gram(span.first, len, w.data(), g1.data(), work.data());
    fx.weighted_gram(span.first, len, w.data(), g2.data(), work.data());
    for (int c = 0; c < len * len; ++c) EXPECT_NEAR(g1[c], g2[c], 1e-12) << c;
  }
}

TEST(MultinomialLogit, PseudoResidualsAndWeightsAreTheLossDerivatives) {
  Rng rng(5);
  std::vector<double> eta = rng.normal_vector(kN * kK), y(kN * kK, 0.0), w(kN * kK);
  for (int i = 0; i < kN; ++i) {
    y[(i % kK) * kN + i] = 1.0;
    const double wi = rng.uniform(0.2, 2.0);
    for (int k = 0; k < kK; ++k) w[k * kN + i] = wi;
  }
  w[2] = w[kN + 2] = w[2 * kN + 2] = 0.0;  // a zero weight drops the observation
  Observations ob;
  ob.y = y.data();
  ob.weight = w.data();
  ob.classes = kK;
  std::vector<double> u(kN * kK), h(kN * kK);
  const double loss = MultinomialLogit::evaluate(ob, kN * kK, eta.data(), u.data(), h.data(), true);
  EXPECT_NEAR(loss, MultinomialLogit::loss(ob, kN * kK, eta.data()), 1e-12);
  const double step = 1e-5;
  for (int at = 0; at < kN * kK; ++at) {
    std::vector<double> e = eta;
    e[at] += step;
    const double up = MultinomialLogit::loss(ob, kN * kK, e.data());
    e[at] -= 2 * step;
    const double down = MultinomialLogit::loss(ob, kN * kK, e.data());
    EXPECT_NEAR(-u[at], (up - down) / (2 * step), 1e-7) << at;
    EXPECT_NEAR(h[at], (up - 2 * loss + down) / (step * step), 1e-4) << at;
  }
  EXPECT_EQ(u[2], 0.0);
  EXPECT_EQ(h[kN + 2], 0.0);
  // Large predictors neither overflow nor lose the loss.
  std::vector<double> big(kN * kK, 800.0);
  big[0] = -800.0;
  EXPECT_TRUE(std::isfinite(MultinomialLogit::loss(ob, kN * kK, big.data())));
}

// The multinomial loss's whole Hessian through its diagonal part and one
// rank-one term per observation: x_a' H x_b for stacked columns (variables
// of the same and of different classes, intercepts) against central
// differences of the loss, and the residual the model keeps, once its
// rank-one share is released, equal to u - H d for the move d of eta.
// The multinomial family evaluated at eta (class indicators y and weights w,
// kN values per class), with a model of its whole Hessian begun over the
// first `cols` stacked columns.
struct SoftmaxModel {
  korvane::SoftmaxHessian hess{kN, kK};
  Observations ob;
  std::vector<double> u, h;
  bool begun = false;
  SoftmaxModel(const std::vector<double>& y, const std::vector<double>& w,
               const std::vector<double>& eta, int cols)
      : u(kN * kK), h(kN * kK) {
    ob.y = y.data();
    ob.weight = w.data();
    ob.classes = kK;
    ob.softmax = &hess;
    MultinomialLogit::evaluate(ob, kN * kK, eta.data(), u.data(), h.data(), false);
    begun = hess.begin_model(1, cols, cols);
  }
};

TEST(SoftmaxHessian, WholeHessianThroughObservationsMatchesTheLoss) {
  using korvane::SoftmaxHessian;
  Rng rng(9);
  const Matrix x = rng.normal_matrix(kN, kP);
  const int cols = kP * kK + kK;
  const DenseDesign base{x.v.data(), kN, kP};
  const StackedDesign<DenseDesign> sx(base, kK, kP, true, cols);
  const Matrix full = expanded(x);
  std::vector<double> eta = rng.normal_vector(kN * kK), y(kN * kK, 0.0), w(kN * kK);
  for (int i = 0; i < kN; ++i) {
    y[((i + 1) % kK) * kN + i] = 1.0;
    const double wi = rng.uniform(0.2, 2.0);
    for (int k = 0; k < kK; ++k) w[k * kN + i] = wi;
  }
  for (int k = 0; k < kK; ++k) w[k * kN + 4] = 0.0;  // a zero weight drops the observation
  SoftmaxModel m(y, w, eta, cols);
  SoftmaxHessian& hess = m.hess;
  const Observations& ob = m.ob;
  const std::vector<double>& u = m.u;
  const std::vector<double>& h = m.h;
  ASSERT_EQ(MultinomialLogit::coupling(ob), &hess);
  ASSERT_TRUE(m.begun);
  std::vector<double> zeros(kN * kK, 0.0);
  for (int c = 0; c < cols; ++c) ASSERT_NE(hess.row(sx, c, zeros.data()), nullptr);
  std::vector<const double*> row(cols);
  for (int c = 0; c < cols; ++c) row[c] = hess.row(sx, c, zeros.data());
  for (double z : zeros) ASSERT_EQ(z, 0.0);
  const double* d = hess.hessian_diagonal();
  auto column = [&](int c, int at) { return full(at, c); };
  auto loss_at = [&](int a, double ea, int b, double eb) {
    std::vector<double> e = eta;
    for (int at = 0; at < kN * kK; ++at) e[at] += ea * column(a, at) + eb * column(b, at);
    return MultinomialLogit::loss(ob, kN * kK, e.data());
  };
  auto whole = [&](int a, int b) {
    double diag = 0.0;
    for (int at = 0; at < kN * kK; ++at) diag += column(a, at) * d[at] * column(b, at);
    return diag - hess.coupling(row[a], row[b]);
  };
  const double step = 1e-3;
  for (int a = 0; a < cols; ++a) {
    for (int b = a; b < cols; ++b) {
      const double fd = (loss_at(a, step, b, step) - loss_at(a, step, b, -step) -
                         loss_at(a, -step, b, step) + loss_at(a, -step, b, -step)) /
                        (4.0 * step * step);
      EXPECT_NEAR(whole(a, b), fd, 1e-5 * (1.0 + std::fabs(fd))) << "columns " << a << ", " << b;
    }
    // a single column's curvature is the diagonal of the Hessian: sum w p (1 - p) x^2
    double hd = 0.0;
    for (int at = 0; at < kN * kK; ++at) hd += column(a, at) * h[at] * column(a, at);
    EXPECT_NEAR(whole(a, a), hd, 1e-12) << "column " << a;
  }
  // Moves of two columns of different classes and one intercept.
  const int moved[3] = {0, kK + 2, kP * kK + 1};
  const double by[3] = {0.3, -0.5, 0.7};
  std::vector<double> r = u;
  for (int m = 0; m < 3; ++m) {
    for (int at = 0; at < kN * kK; ++at) r[at] -= d[at] * by[m] * column(moved[m], at);
    hess.move(row[moved[m]], by[m]);
  }
  auto expected = [&](int a) {
    double xu = 0.0;
    for (int at = 0; at < kN * kK; ++at) xu += column(a, at) * u[at];
    for (int m = 0; m < 3; ++m) xu -= by[m] * whole(a, moved[m]);
    return xu;
  };
  for (int a = 0; a < cols; ++a) {
    double xr = 0.0;
    for (int at = 0; at < kN * kK; ++at) xr += column(a, at) * r[at];
    EXPECT_NEAR(xr + hess.correction(row[a]), expected(a), 1e-12) << "column " << a;
  }
  hess.release(r.data());
  EXPECT_FALSE(hess.coupled(1));
  for (int a = 0; a < cols; ++a) {
    double xr = 0.0;
    for (int at = 0; at < kN * kK; ++at) xr += column(a, at) * r[at];
    EXPECT_NEAR(xr, expected(a), 1e-12) << "column " << a;
  }
  // Rows beyond the budget are refused: the model falls back to its diagonal part.
  EXPECT_FALSE(hess.begin_model(2, 1 << 22, 1 << 22));
}

// A single column's step on a dense base reads its gradient, its exact
// curvature and its move from the design and the family's vectors alone
// (no row of its own). Against the whole Hessian written out from the
// class probabilities, on centred, scaled columns with prior weights.
TEST(SoftmaxHessian, SingleColumnsWithoutRowsMatchTheWholeHessian) {
  using korvane::SoftmaxHessian;
  Rng rng(21);
  const Matrix x = rng.normal_matrix(kN, kP);
  std::vector<double> center(kP), scale(kP);
  for (int j = 0; j < kP; ++j) {
    center[j] = rng.uniform(-1.0, 1.0);
    scale[j] = rng.uniform(0.5, 2.0);
  }
  DenseDesign base{x.v.data(), kN, kP};
  base.center = center.data();
  base.scale = scale.data();
  const int cols = kP * kK + kK;
  const StackedDesign<DenseDesign> sx(base, kK, kP, true, cols);
  ASSERT_TRUE(StackedDesign<DenseDesign>::fuses_coupling);
  // The stacked columns written out, centred and scaled.
  Matrix xc(kN, kP);
  for (int j = 0; j < kP; ++j) {
    for (int i = 0; i < kN; ++i) xc(i, j) = (x(i, j) - center[j]) * scale[j];
  }
  const Matrix full = expanded(xc);
  std::vector<double> eta = rng.normal_vector(kN * kK), y(kN * kK, 0.0), w(kN * kK);
  for (int i = 0; i < kN; ++i) {
    y[(i % kK) * kN + i] = 1.0;
    const double wi = i == 2 ? 0.0 : rng.uniform(0.2, 2.0);
    for (int k = 0; k < kK; ++k) w[k * kN + i] = wi;
  }
  SoftmaxModel m(y, w, eta, cols);
  SoftmaxHessian& hess = m.hess;
  const std::vector<double>& u = m.u;
  ASSERT_TRUE(m.begun);
  // p_ik from eta, and the Hessian sum_i w_i x_i' (diag(p_i) - p_i p_i') x_i.
  std::vector<double> prob(kN * kK);
  for (int i = 0; i < kN; ++i) {
    double s = 0.0;
    for (int k = 0; k < kK; ++k) s += std::exp(eta[k * kN + i]);
    for (int k = 0; k < kK; ++k) prob[k * kN + i] = std::exp(eta[k * kN + i]) / s;
  }
  auto rank_one = [&](int a, int b) {
    double s = 0.0;
    for (int i = 0; i < kN; ++i) {
      double pa = 0.0, pb = 0.0;
      for (int k = 0; k < kK; ++k) {
        pa += prob[k * kN + i] * full(k * kN + i, a);
        pb += prob[k * kN + i] * full(k * kN + i, b);
      }
      s += w[i] * pa * pb;
    }
    return s;
  };
  auto hessian = [&](int a, int b) {
    double s = 0.0;
    for (int at = 0; at < kN * kK; ++at) {
      s += w[at % kN] * prob[at] * full(at, a) * full(at, b);
    }
    return s - rank_one(a, b);
  };
  std::vector<double> work(kN * kK, 0.0);
  for (int c = 0; c < cols; ++c) {
    const double rr = rank_one(c, c);
    EXPECT_NEAR(hess.column_square(sx, c, work.data()), rr, 1e-12 * (1.0 + rr)) << c;
  }
  // A block's rank-one terms without rows: one variable's row, two
  // variables' rows, a span across classes and variables, the intercepts.
  // Both forms: the projections side by side in one panel, and one at a time.
  for (const std::ptrdiff_t budget : {std::ptrdiff_t{1} << 21, std::ptrdiff_t{0}}) {
    hess.limit_panel(budget);
    for (const auto& span : {std::pair<int, int>{0, kK}, {kK, 2 * kK}, {1, 4}, {kP * kK, kK}}) {
      const int first = span.first, len = span.second;
      std::vector<double> h(len * len, 1.0);
      hess.subtract_coupling(sx, first, len, 0.5, work.data(), h.data());
      for (int a = 0; a < len; ++a) {
        for (int b = 0; b < len; ++b) {
          const double rr = rank_one(first + a, first + b);
          EXPECT_NEAR(h[a * len + b], 1.0 - 0.5 * rr, 1e-12 * (1.0 + std::fabs(rr)))
              << budget << " " << first << " " << a << " " << b;
        }
      }
      for (double z : work) ASSERT_EQ(z, 0.0);
    }
  }
  hess.limit_panel(std::ptrdiff_t{1} << 21);
  // Moves of a variable column, another class's, and an intercept: the
  // residual keeps the diagonal part's share, the family the rest.
  const int moved[3] = {1, kK + 2, kP * kK};
  const double by[3] = {0.4, -0.6, 0.25};
  const double* d = hess.hessian_diagonal();
  std::vector<double> r = u;
  for (int m = 0; m < 3; ++m) {
    for (int at = 0; at < kN * kK; ++at) r[at] -= d[at] * by[m] * full(at, moved[m]);
    hess.move_column(sx, moved[m], by[m]);
  }
  for (int c = 0; c < cols; ++c) {
    double expected = 0.0;
    for (int at = 0; at < kN * kK; ++at) expected += full(at, c) * u[at];
    for (int m = 0; m < 3; ++m) expected -= by[m] * hessian(c, moved[m]);
    EXPECT_NEAR(hess.column_gradient(sx, c, r.data()), expected, 1e-12 * (1.0 + std::fabs(expected)))
        << c;
  }
  // The family's share goes into the residual as with rows.
  hess.release(r.data());
  for (int c = 0; c < cols; ++c) {
    double xr = 0.0, expected = 0.0;
    for (int at = 0; at < kN * kK; ++at) {
      xr += full(at, c) * r[at];
      expected += full(at, c) * u[at];
    }
    for (int m = 0; m < 3; ++m) expected -= by[m] * hessian(c, moved[m]);
    EXPECT_NEAR(xr, expected, 1e-12 * (1.0 + std::fabs(expected))) << c;
  }
}

// A block's products, gradients and moves taken a variable at a time (each
// variable's classes in one sweep of its column) agree with the same taken
// column by column, on spans that cut a variable's classes and hold intercepts, with
// the portable and the vector kernels, and on a design with a hole of rows.
TEST(SoftmaxHessian, BlockGradientsAndMovesAgreeWithColumnByColumn) {
  Rng rng(31);
  const int cols = kP * kK + kK;
  for (const bool fast : {false, true}) {
    for (const int hole : {0, 2}) {
      const Matrix x = rng.normal_matrix(kN + hole, kP);
      std::vector<double> center(kP), scale(kP);
      for (int j = 0; j < kP; ++j) {
        center[j] = rng.uniform(-1.0, 1.0);
        scale[j] = rng.uniform(0.5, 2.0);
      }
      DenseDesign base{x.v.data(), kN + hole, kP};
      base.center = center.data();
      base.scale = scale.data();
      base.fast = fast;
      base.hole_first = 3;
      base.hole_len = hole;
      const StackedDesign<DenseDesign> sx(base, kK, kP, true, cols);
      std::vector<double> eta = rng.normal_vector(kN * kK), y(kN * kK, 0.0), w(kN * kK);
      for (int i = 0; i < kN; ++i) {
        y[((i + 2) % kK) * kN + i] = 1.0;
        const double wi = rng.uniform(0.2, 2.0);
        for (int k = 0; k < kK; ++k) w[k * kN + i] = wi;
      }
      SoftmaxModel one(y, w, eta, cols), other(y, w, eta, cols);
      ASSERT_TRUE(one.begun && other.begun);
      std::vector<double> r1 = one.u, r2 = other.u;
      const double* hd = one.hess.hessian_diagonal();
      for (const auto& span : {std::pair<int, int>{0, cols}, {1, 4}, {kK, 2 * kK}, {2, kK}}) {
        const int first = span.first, len = span.second;
        std::vector<double> g(len);
        sx.tdot(first, len, r1.data(), g.data());
        for (int p = 0; p < len; ++p) {
          double e = 0.0;
          sx.tdot(first + p, 1, r1.data(), &e);
          EXPECT_NEAR(g[p], e, 1e-12 * (1.0 + std::fabs(e))) << fast << hole << first << p;
        }
        one.hess.column_gradients(sx, first, len, r1.data(), g.data());
        for (int p = 0; p < len; ++p) {
          const double e = other.hess.column_gradient(sx, first + p, r2.data());
          EXPECT_NEAR(g[p], e, 1e-12 * (1.0 + std::fabs(e))) << fast << hole << first << p;
        }
        std::vector<double> dd = rng.normal_vector(len), neg(len);
        dd[len / 2] = 0.0;
        for (int p = 0; p < len; ++p) neg[p] = -dd[p];
        one.hess.move_columns(sx, first, len, dd.data(), hd, r1.data());
        sx.add_scaled(first, len, neg.data(), hd, r2.data());
        for (int p = 0; p < len; ++p) other.hess.move_column(sx, first + p, dd[p]);
        for (int at = 0; at < kN * kK; ++at) EXPECT_NEAR(r1[at], r2[at], 1e-12) << at;
      }
      // The rank-one terms' shares agree too: every column's gradient after
      // the moves, and the residuals once they are released.
      for (int c = 0; c < cols; ++c) {
        const double a = one.hess.column_gradient(sx, c, r1.data());
        const double b = other.hess.column_gradient(sx, c, r2.data());
        EXPECT_NEAR(a, b, 1e-12 * (1.0 + std::fabs(b))) << c;
      }
      one.hess.release(r1.data());
      other.hess.release(r2.data());
      for (int at = 0; at < kN * kK; ++at) EXPECT_NEAR(r1[at], r2[at], 1e-12) << at;
    }
  }
}

// The whole Hessian of the multinomial loss is singular along a shift of
// every class's coefficient of one variable (and of the intercepts): the
// blocks of the Newton model that hold such a shift whole take a curvature
// along it and keep the Hessian's quadratic form on every direction
// orthogonal to it, which makes them positive definite; a block holding part
// of a shift (or coefficients at zero, where the support leaves it out) is
// left as it is.
TEST(SoftmaxHessian, FlatShiftsTakeACurvatureOfTheirOwn) {
  using korvane::SoftmaxHessian;
  using Loss = korvane::NewtonLoss<MultinomialLogit>;
  Rng rng(13);
  const Matrix x = rng.normal_matrix(kN, kP);
  const int cols = kP * kK + kK;
  const DenseDesign base{x.v.data(), kN, kP};
  const StackedDesign<DenseDesign> sx(base, kK, kP, true, cols);
  const Matrix full = expanded(x);
  std::vector<double> eta = rng.normal_vector(kN * kK), y(kN * kK, 0.0), w(kN * kK, 1.0);
  for (int i = 0; i < kN; ++i) y[(i % kK) * kN + i] = 1.0;
  SoftmaxModel m(y, w, eta, cols);
  SoftmaxHessian& hess = m.hess;
  ASSERT_TRUE(m.begun);
  std::vector<double> zeros(kN * kK, 0.0);
  for (int c = 0; c < cols; ++c) ASSERT_NE(hess.row(sx, c, zeros.data()), nullptr);
  const double* d = hess.hessian_diagonal();
  // The whole Hessian on the stacked columns [first, first + len), written out.
  auto block = [&](int first, int len) {
    std::vector<double> b(len * len);
    for (int a = 0; a < len; ++a) {
      for (int c = 0; c < len; ++c) {
        double s = 0.0;
        for (int at = 0; at < kN * kK; ++at) {
          s += full(at, first + a) * d[at] * full(at, first + c);
        }
        b[a * len + c] = s - hess.coupling(hess.row(sx, first + a, zeros.data()),
                                           hess.row(sx, first + c, zeros.data()));
      }
    }
    return b;
  };
  auto form = [](const std::vector<double>& m, const std::vector<double>& z) {
    const int len = static_cast<int>(z.size());
    double s = 0.0;
    for (int a = 0; a < len; ++a) {
      for (int c = 0; c < len; ++c) s += z[a] * m[a * len + c] * z[c];
    }
    return s;
  };
  // Variable 1's row (columns kK .. 2 kK) with part of variable 2's, and the intercepts.
  for (const auto& span : {std::pair<int, int>{kK, kK + 2}, {kP * kK, kK}}) {
    const int first = span.first, len = span.second;
    const std::vector<double> before = block(first, len);
    std::vector<double> v(len, 0.0);
    for (int a = 0; a < kK; ++a) v[a] = 1.0;
    EXPECT_NEAR(form(before, v), 0.0, 1e-12);
    std::vector<double> after = before;
    Loss::add_shift_curvature(hess, sx, first, len, after.data(), len, nullptr);
    double trace = 0.0;
    for (int a = 0; a < kK; ++a) trace += before[a * len + a];
    // along the whole shift: trace / K^2 |v|^4 = trace
    EXPECT_NEAR(form(after, v), trace, 1e-12 * trace);
    for (int trial = 0; trial < 20; ++trial) {
      std::vector<double> z = rng.normal_vector(len);
      double mean = 0.0;
      for (int a = 0; a < kK; ++a) mean += z[a] / kK;
      for (int a = 0; a < kK; ++a) z[a] -= mean;  // orthogonal to the shift
      EXPECT_NEAR(form(after, z), form(before, z), 1e-12 * (1.0 + form(before, z)));
      const std::vector<double> r = rng.normal_vector(len);
      double rr = 0.0;
      for (double e : r) rr += e * e;
      EXPECT_GT(form(after, r), 1e-8 * rr);  // positive definite
    }
    // With a coefficient of the shift at zero the block is left as it is.
    std::vector<double> beta(cols, 0.5);
    beta[first + 1] = 0.0;
    std::vector<double> kept = before;
    Loss::add_shift_curvature(hess, sx, first, len, kept.data(), len, nullptr, beta.data());
    for (int c = 0; c < len * len; ++c) EXPECT_EQ(kept[c], before[c]) << c;
  }
  // Part of a shift (two of the three classes of variable 0) takes nothing.
  const std::vector<double> part = block(0, kK - 1);
  std::vector<double> same = part;
  Loss::add_shift_curvature(hess, sx, 0, kK - 1, same.data(), kK - 1, nullptr);
  for (std::size_t c = 0; c < part.size(); ++c) EXPECT_EQ(same[c], part[c]) << c;
}

TEST(ElementRuns, SoftThresholdARowAsOneBlock) {
  // One group of two rows of K = 3 with element runs: each row shrinks by
  // its allowance as a block, then the group norm by its own.
  korvane::Layout lay;
  lay.n_groups = 1;
  lay.n_vars = 6;
  lay.max_len = 6;
  lay.first.reset(1);
  lay.len.reset(1);
  lay.gsub_first.reset(1);
  lay.gsub_last.reset(1);
  lay.first[0] = 0;
  lay.len[0] = 6;
  lay.gsub_first[0] = 0;
  lay.gsub_last[0] = -1;
  const std::vector<double> vw = {2.0, 2.0, 2.0, 1.0, 1.0, 1.0};
  const double gw = 1.5, lo = -INFINITY, hi = INFINITY, curv = 1.0;
  korvane::Penalty pen{&gw, vw.data(), &curv, &lo, &hi};
  pen.head_exempt = false;
  pen.first_var_free = false;
  pen.element_block = 3;
  const korvane::Problem pb{lay, pen};
  const korvane::Levels lv{0.1, 0.0, 0.4};
  std::vector<double> s = {0.3, -0.4, 0.0, 1.0, 2.0, -2.0}, b(6);
  std::vector<double> want = s;
  // rows: |(0.3, -0.4, 0)| = 0.5 <= 2 * 0.4: zero; |(1, 2, -2)| = 3 -> 3 - 0.4
  for (int p = 0; p < 3; ++p) want[p] = 0.0;
  for (int p = 3; p < 6; ++p) want[p] *= (3.0 - 0.4) / 3.0;
  const double nrm = 3.0 - 0.4;
  for (int p = 3; p < 6; ++p) want[p] *= (nrm - 0.1 * gw) / nrm;
  korvane::apply_group_prox_to(pb, 0, lv, 1.0, s.data(), b.data());
  for (int p = 0; p < 6; ++p) EXPECT_NEAR(b[p], want[p], 1e-14) << p;
  // The penalty takes each row's norm once.
  const double pen_value = korvane::group_penalty(pb, 0, lv, b.data());
  double rows = 0.0;
  for (int r = 0; r < 2; ++r) {
    rows += vw[3 * r] * std::sqrt(b[3 * r] * b[3 * r] + b[3 * r + 1] * b[3 * r + 1] +
                                  b[3 * r + 2] * b[3 * r + 2]);
  }
  double all = 0.0;
  for (double v : b) all += v * v;
  EXPECT_NEAR(pen_value, 0.1 * gw * std::sqrt(all) + 0.4 * rows, 1e-14);
  // At zero the statistic is the gradient past the rows' allowances.
  std::vector<double> zero(6, 0.0), g = {0.3, -0.4, 0.0, 1.0, 2.0, -2.0}, t(6);
  const double stat = korvane::group_statistic(pb, 0, lv, zero.data(), g.data(), t.data());
  EXPECT_NEAR(stat, 3.0 - 0.4, 1e-14);
}

}  // namespace
}  // namespace korvane_test
