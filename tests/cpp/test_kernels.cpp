// The column kernels: the AVX2/FMA forms agree with the portable forms to
// rounding, on lengths around every unrolling boundary, and the dispatching
// entries give one of the two.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

#include "kernels.h"
#include "test_support.h"

namespace korvane_test {
namespace {

const int kLengths[] = {0, 1, 3, 4, 7, 8, 15, 16, 17, 31, 33, 1000, 1003};

// Rounding allowance of a sum of n products: a few units of the sum of
// their magnitudes.
double allowance(const double* a, const double* b, int n, double c = 0.0) {
  double s = 0.0;
  for (int i = 0; i < n; ++i) s += std::fabs((a[i] - c) * b[i]);
  return 4.0 * (n + 1) * 1.2e-16 * s;
}

TEST(Kernels, DotFormsAgree) {
  Rng rng(5);
  for (int n : kLengths) {
    std::vector<double> a = rng.normal_vector(n + 1), b = rng.normal_vector(n + 1);
    const double c = 3.5;
    std::vector<double> w(n + 1);
    for (int i = 0; i <= n; ++i) w[i] = std::fabs(b[i]);
    const double ref_w = korvane::weighted_sumsq_centered_portable(w.data(), a.data(), 3.5, n);
    std::vector<double> z(n + 1);
    for (int i = 0; i <= n; ++i) z[i] = w[i] * (a[i] - 3.5);
    EXPECT_NEAR(korvane::fast_weighted_sumsq_centered(w.data(), a.data(), 3.5, n), ref_w,
                allowance(a.data(), z.data(), n, 3.5))
        << n;
    const double ref = korvane::dot_portable(a.data(), b.data(), n);
    const double ref_c = korvane::dot_centered_portable(a.data(), c, b.data(), n);
    const double fast = korvane::fast_dot(a.data(), b.data(), n);
    const double fast_c = korvane::fast_dot_centered(a.data(), c, b.data(), n);
    EXPECT_NEAR(fast, ref, allowance(a.data(), b.data(), n)) << n;
    EXPECT_NEAR(fast_c, ref_c, allowance(a.data(), b.data(), n, c)) << n;
    if (!korvane::avx2_fma_available()) continue;
    EXPECT_NEAR(korvane::dot_avx2(a.data(), b.data(), n), ref, allowance(a.data(), b.data(), n))
        << n;
    EXPECT_NEAR(korvane::dot_centered_avx2(a.data(), c, b.data(), n), ref_c,
                allowance(a.data(), b.data(), n, c))
        << n;
    // The dispatching entry is the AVX2 form here.
    EXPECT_EQ(fast, korvane::dot_avx2(a.data(), b.data(), n)) << n;
  }
}

// The coupled product sum (x - c) (r + u t) of every form against the sum
// written out (entry n, past the length, is never read).
TEST(Kernels, CoupledDotFormsAgree) {
  Rng rng(7);
  for (int n : kLengths) {
    std::vector<double> x = rng.normal_vector(n + 1), r = rng.normal_vector(n + 1),
                        u = rng.normal_vector(n + 1), t = rng.normal_vector(n + 1);
    const double c = -0.75;
    x[n] = r[n] = u[n] = t[n] = std::numeric_limits<double>::quiet_NaN();
    std::vector<double> size(n + 1);  // of r + u t before it cancels
    double ref = 0.0;
    for (int i = 0; i < n; ++i) {
      size[i] = std::fabs(r[i]) + std::fabs(u[i] * t[i]);
      ref += (x[i] - c) * (r[i] + u[i] * t[i]);
    }
    const double tol = allowance(x.data(), size.data(), n, c) + 1e-15;
    EXPECT_NEAR(korvane::coupled_dot_centered_portable(x.data(), c, r.data(), u.data(), t.data(), n),
                ref, tol)
        << n;
    EXPECT_NEAR(korvane::fast_coupled_dot_centered(x.data(), c, r.data(), u.data(), t.data(), n),
                ref, tol)
        << n;
    if (!korvane::avx2_fma_available()) continue;
    EXPECT_NEAR(korvane::coupled_dot_centered_avx2(x.data(), c, r.data(), u.data(), t.data(), n),
                ref, tol)
        << n;
  }
}

TEST(Kernels, ResidualUpdateFormsAgreeAndTouchNothingElse) {
  Rng rng(6);
  for (int n : kLengths) {
    const std::vector<double> x = rng.normal_vector(n), y0 = rng.normal_vector(n + 1);
    std::vector<double> w = rng.normal_vector(n);
    for (double& v : w) v = std::fabs(v);
    const double a = 0.37, c = -1.25;
    std::vector<double> ref = y0, ref_c = y0, ref_w = y0, fast = y0, fast_c = y0, fast_w = y0;
    korvane::sub_scaled_portable(ref.data(), a, x.data(), n);
    korvane::sub_scaled_centered_portable(ref_c.data(), a, x.data(), c, n);
    korvane::add_weighted_centered_portable(ref_w.data(), w.data(), x.data(), c, a, n);
    korvane::fast_sub_scaled(fast.data(), a, x.data(), n);
    korvane::fast_sub_scaled_centered(fast_c.data(), a, x.data(), c, n);
    korvane::fast_add_weighted_centered(fast_w.data(), w.data(), x.data(), c, a, n);
    for (int i = 0; i < n; ++i) {
      const double tol = 4e-16 * (std::fabs(y0[i]) + std::fabs(a * (x[i] - c)) + std::fabs(a * x[i]));
      EXPECT_NEAR(fast[i], ref[i], tol) << n << " " << i;
      EXPECT_NEAR(fast_c[i], ref_c[i], tol) << n << " " << i;
      EXPECT_NEAR(fast_w[i], ref_w[i],
                  4e-16 * (std::fabs(y0[i]) + std::fabs(w[i] * a * (x[i] - c))))
          << n << " " << i;
    }
    // The entry past the end is untouched.
    EXPECT_EQ(fast[n], y0[n]);
    EXPECT_EQ(fast_c[n], y0[n]);
    EXPECT_EQ(fast_w[n], y0[n]);
  }
}

// The shifted exponential of every form against the library's exp: within
// two units of rounding inside the range the vector form handles, and the
// library's own values outside it (underflow to subnormals and zero,
// overflow, infinities, NaN), wherever they fall among the four lanes.
TEST(Kernels, ShiftedExpFormsAgreeWithTheLibrary) {
  Rng rng(11);
  const double inf = std::numeric_limits<double>::infinity();
  const double edges[] = {0.0, -0.0, -inf, inf, std::nan(""), -708.0, -708.5, -744.0,
                          -746.0, 709.0, 709.5, 710.0, 0.5 * 0.6931471805599453,
                          -0.5 * 0.6931471805599453};
  for (int n : kLengths) {
    for (double shift : {0.0, 3.25}) {
      std::vector<double> x(n);
      for (int i = 0; i < n; ++i) x[i] = 30.0 * rng.normal_vector(1)[0] + shift;
      for (int i = 0; i < n; ++i) {
        if (i % 5 == 2) x[i] = edges[(i / 5) % (sizeof(edges) / sizeof(edges[0]))] + shift;
      }
      std::vector<double> fast(n + 1, -1.0), vec(n + 1, -1.0);
      korvane::fast_exp_shifted(x.data(), shift, fast.data(), n);
      if (korvane::avx2_fma_available()) {
        korvane::exp_shifted_avx2(x.data(), shift, vec.data(), n);
      } else {
        korvane::exp_shifted_portable(x.data(), shift, vec.data(), n);
      }
      for (int i = 0; i < n; ++i) {
        const double ref = std::exp(x[i] - shift);
        for (double got : {fast[i], vec[i]}) {
          if (std::isnan(ref)) {
            EXPECT_TRUE(std::isnan(got)) << n << " " << x[i];
          } else if (ref == 0.0 || std::isinf(ref) || ref < 2.3e-308) {
            EXPECT_EQ(got, ref) << n << " " << x[i];
          } else {
            EXPECT_NEAR(got, ref, 2.0 * 2.23e-16 * ref) << n << " " << x[i];
          }
        }
      }
      EXPECT_EQ(fast[n], -1.0);  // nothing written past the length
      EXPECT_EQ(vec[n], -1.0);
    }
  }
  // exp(0) is exactly one.
  std::vector<double> z(8, 2.5), one(8);
  korvane::fast_exp_shifted(z.data(), 2.5, one.data(), 8);
  for (double v : one) EXPECT_EQ(v, 1.0);
}

TEST(Kernels, GatherFormsAgreeForBothRowBases) {
  Rng rng(7);
  const int n_obs = 500;
  const std::vector<double> v = rng.normal_vector(n_obs);
  for (int base : {0, 1}) {
    for (int len : kLengths) {
      if (len > n_obs) continue;
      std::vector<int> rows;
      std::vector<double> values = rng.normal_vector(len);
      for (int k = 0; k < len; ++k) rows.push_back((k * 7919) % n_obs + base);
      std::vector<double> picked(len);
      for (int k = 0; k < len; ++k) picked[k] = v[rows[k] - base];
      const double ref =
          korvane::gather_dot_portable(values.data(), rows.data(), base, v.data(), 0, len);
      const double tol = allowance(values.data(), picked.data(), len);
      EXPECT_NEAR(korvane::fast_gather_dot(values.data(), rows.data(), base, v.data(), 0, len),
                  ref, tol);
      if (korvane::avx2_fma_available()) {
        EXPECT_NEAR(korvane::gather_dot_avx2(values.data(), rows.data(), base, v.data(), 0, len),
                    ref, tol);
      }
      // A range that starts inside the arrays.
      if (len > 5) {
        EXPECT_NEAR(
            korvane::fast_gather_dot(values.data(), rows.data(), base, v.data(), 3, len),
            korvane::gather_dot_portable(values.data(), rows.data(), base, v.data(), 3, len), tol);
      }
    }
  }
}

// Tiles of one or two rows against one to four: every used entry is the
// plain sum of products, in both forms, with rows that overlap or repeat;
// the entries past mu and mv are copies of the last given row's.
TEST(Kernels, DotTileFormsAgreeOnEveryShape) {
  Rng rng(11);
  for (int len : kLengths) {
    const std::ptrdiff_t ld = len + 3;
    const std::vector<double> u = rng.normal_vector(2 * ld + 1), v = rng.normal_vector(4 * ld + 1);
    for (int mu = 1; mu <= 2; ++mu) {
      for (int mv = 1; mv <= 4; ++mv) {
        double fast[8], portable[8], wide[8];
        korvane::fast_dot_tile(u.data(), ld, mu, v.data(), ld, mv, len, fast);
        korvane::dot_tile_portable(u.data(), ld, mu, v.data(), ld, mv, len, portable);
        if (korvane::avx2_fma_available()) {
          korvane::dot_tile_avx2(u.data(), ld, mu, v.data(), ld, mv, len, wide);
        }
        for (int a = 0; a < 2; ++a) {
          const double* ua = u.data() + (a < mu ? a : mu - 1) * ld;
          for (int b = 0; b < 4; ++b) {
            const double* vb = v.data() + (b < mv ? b : mv - 1) * ld;
            double ref = 0.0;
            for (int k = 0; k < len; ++k) ref += ua[k] * vb[k];
            const double tol = allowance(ua, vb, len);
            const int q = a * 4 + b;
            EXPECT_NEAR(fast[q], ref, tol) << len << " " << mu << " " << mv << " " << q;
            EXPECT_NEAR(portable[q], ref, tol) << len << " " << mu << " " << mv << " " << q;
            if (korvane::avx2_fma_available()) {
              EXPECT_NEAR(wide[q], ref, tol) << len << " " << mu << " " << mv << " " << q;
            }
          }
        }
      }
    }
  }
}

// The product with a symmetric matrix read from its lower triangle: the
// upper triangle is filled with NaN, so that any read of it shows; sizes on
// both sides of the four-row steps.
TEST(Kernels, SymmetricLowerProductReadsTheLowerTriangleOnly) {
  Rng rng(13);
  for (int len : {1, 2, 3, 4, 5, 7, 8, 9, 13, 64, 321, 330}) {
    const std::ptrdiff_t ld = len + 2;
    std::vector<double> h(static_cast<std::size_t>(len) * ld,
                          std::numeric_limits<double>::quiet_NaN()),
        full(static_cast<std::size_t>(len) * len);
    for (int a = 0; a < len; ++a) {
      for (int b = 0; b <= a; ++b) {
        const double v = rng.normal();
        h[a * ld + b] = v;
        full[a * len + b] = full[b * len + a] = v;
      }
    }
    const std::vector<double> x = rng.normal_vector(len);
    std::vector<double> fast(len, 7.0), portable(len, 7.0), wide(len, 7.0);
    korvane::fast_symmetric_lower_product(h.data(), ld, x.data(), fast.data(), len);
    korvane::symmetric_lower_product_portable(h.data(), ld, x.data(), portable.data(), len);
    if (korvane::avx2_fma_available()) {
      korvane::symmetric_lower_product_avx2(h.data(), ld, x.data(), wide.data(), len);
    }
    for (int a = 0; a < len; ++a) {
      double ref = 0.0;
      for (int b = 0; b < len; ++b) ref += full[a * len + b] * x[b];
      const double tol = allowance(full.data() + a * len, x.data(), len);
      EXPECT_NEAR(fast[a], ref, tol) << len << " " << a;
      EXPECT_NEAR(portable[a], ref, tol) << len << " " << a;
      if (korvane::avx2_fma_available()) {
        EXPECT_NEAR(wide[a], ref, tol) << len << " " << a;
      }
    }
  }
}

}  // namespace
}  // namespace korvane_test
