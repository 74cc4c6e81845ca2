// Column kernels of the designs: dot products, the residual update and the
// compressed-column gather, each in a portable form (the solver's reference
// arithmetic, vectorised only as far as the compiler's default target goes)
// and in an AVX2/FMA form. The dispatching entries pick the AVX2/FMA form at
// load time on processors that have it (indirect functions that the loader
// resolves once); the two forms agree to rounding (fused multiply-adds and
// another summation order).
#ifndef KORVANE_KERNELS_H
#define KORVANE_KERNELS_H

#include <cmath>
#include <cstddef>

namespace korvane {

// Sum of a[i] * b[i]. Eight independent accumulators break the dependency
// chain of a single running sum, so the loop pipelines.
inline double dot_portable(const double* __restrict a, const double* __restrict b,
                           std::ptrdiff_t n) {
  double s0 = 0.0, s1 = 0.0, s2 = 0.0, s3 = 0.0, s4 = 0.0, s5 = 0.0, s6 = 0.0, s7 = 0.0;
  std::ptrdiff_t i = 0;
  for (; i + 8 <= n; i += 8) {
    s0 += a[i] * b[i];
    s1 += a[i + 1] * b[i + 1];
    s2 += a[i + 2] * b[i + 2];
    s3 += a[i + 3] * b[i + 3];
    s4 += a[i + 4] * b[i + 4];
    s5 += a[i + 5] * b[i + 5];
    s6 += a[i + 6] * b[i + 6];
    s7 += a[i + 7] * b[i + 7];
  }
  for (; i < n; ++i) s0 += a[i] * b[i];
  return ((s0 + s4) + (s1 + s5)) + ((s2 + s6) + (s3 + s7));
}

// Sum of (a[i] - c) * b[i]: the product of a centred column, with the
// centring done entry by entry so that a large mean cancels exactly where the
// column does not vary.
inline double dot_centered_portable(const double* __restrict a, double c,
                                    const double* __restrict b, std::ptrdiff_t n) {
  double s0 = 0.0, s1 = 0.0, s2 = 0.0, s3 = 0.0, s4 = 0.0, s5 = 0.0, s6 = 0.0, s7 = 0.0;
  std::ptrdiff_t i = 0;
  for (; i + 8 <= n; i += 8) {
    s0 += (a[i] - c) * b[i];
    s1 += (a[i + 1] - c) * b[i + 1];
    s2 += (a[i + 2] - c) * b[i + 2];
    s3 += (a[i + 3] - c) * b[i + 3];
    s4 += (a[i + 4] - c) * b[i + 4];
    s5 += (a[i + 5] - c) * b[i + 5];
    s6 += (a[i + 6] - c) * b[i + 6];
    s7 += (a[i + 7] - c) * b[i + 7];
  }
  for (; i < n; ++i) s0 += (a[i] - c) * b[i];
  return ((s0 + s4) + (s1 + s5)) + ((s2 + s6) + (s3 + s7));
}

// y -= a * x.
inline void sub_scaled_portable(double* __restrict y, double a, const double* __restrict x,
                                std::ptrdiff_t n) {
  std::ptrdiff_t i = 0;
  for (; i + 4 <= n; i += 4) {
    y[i] -= a * x[i];
    y[i + 1] -= a * x[i + 1];
    y[i + 2] -= a * x[i + 2];
    y[i + 3] -= a * x[i + 3];
  }
  for (; i < n; ++i) y[i] -= a * x[i];
}

// y -= a * (x - c).
inline void sub_scaled_centered_portable(double* __restrict y, double a,
                                         const double* __restrict x, double c, std::ptrdiff_t n) {
  std::ptrdiff_t i = 0;
  for (; i + 4 <= n; i += 4) {
    y[i] -= a * (x[i] - c);
    y[i + 1] -= a * (x[i + 1] - c);
    y[i + 2] -= a * (x[i + 2] - c);
    y[i + 3] -= a * (x[i + 3] - c);
  }
  for (; i < n; ++i) y[i] -= a * (x[i] - c);
}

// y += w o ((x - c) * a): the update of a weighted residual.
inline void add_weighted_centered_portable(double* __restrict y, const double* __restrict w,
                                           const double* __restrict x, double c, double a,
                                           std::ptrdiff_t n) {
  for (std::ptrdiff_t i = 0; i < n; ++i) y[i] = w[i] * ((x[i] - c) * a) + y[i];
}

// Sum of w[i] * (x[i] - c)^2: a column's weighted mean square, times n.
inline double weighted_sumsq_centered_portable(const double* __restrict w,
                                               const double* __restrict x, double c,
                                               std::ptrdiff_t n) {
  double s0 = 0.0, s1 = 0.0, s2 = 0.0, s3 = 0.0;
  std::ptrdiff_t i = 0;
  for (; i + 4 <= n; i += 4) {
    const double z0 = x[i] - c, z1 = x[i + 1] - c, z2 = x[i + 2] - c, z3 = x[i + 3] - c;
    s0 += w[i] * z0 * z0;
    s1 += w[i + 1] * z1 * z1;
    s2 += w[i + 2] * z2 * z2;
    s3 += w[i + 3] * z3 * z3;
  }
  for (; i < n; ++i) s0 += w[i] * (x[i] - c) * (x[i] - c);
  return (s0 + s1) + (s2 + s3);
}

// Sum of (x[i] - c) * (r[i] + u[i] * t[i]): a centred column against a
// residual plus an elementwise product, in one sweep of the four vectors.
inline double coupled_dot_centered_portable(const double* __restrict x, double c,
                                            const double* __restrict r,
                                            const double* __restrict u,
                                            const double* __restrict t, std::ptrdiff_t n) {
  double s0 = 0.0, s1 = 0.0, s2 = 0.0, s3 = 0.0;
  std::ptrdiff_t i = 0;
  for (; i + 4 <= n; i += 4) {
    s0 += (x[i] - c) * (r[i] + u[i] * t[i]);
    s1 += (x[i + 1] - c) * (r[i + 1] + u[i + 1] * t[i + 1]);
    s2 += (x[i + 2] - c) * (r[i + 2] + u[i + 2] * t[i + 2]);
    s3 += (x[i + 3] - c) * (r[i + 3] + u[i + 3] * t[i + 3]);
  }
  for (; i < n; ++i) s0 += (x[i] - c) * (r[i] + u[i] * t[i]);
  return (s0 + s1) + (s2 + s3);
}

// Sum over k in [begin, end) of v[rows[k] - base] * values[k]: a column of a
// compressed-column matrix against a dense vector.
inline double gather_dot_portable(const double* __restrict values, const int* __restrict rows,
                                  int base, const double* __restrict v, std::ptrdiff_t begin,
                                  std::ptrdiff_t end) {
  double sum = 0.0;
  for (std::ptrdiff_t k = begin; k < end; ++k) sum += v[rows[k] - base] * values[k];
  return sum;
}

// g[a * ldg + b] += sum_i z[a * ld + i] z[b * ld + i] for 0 <= a <= b < m,
// i < rows: a panel of rows of the columns z_a (column-major, leading
// dimension ld) added to the upper triangle of their Gram matrix. Entries
// below the diagonal may be written too (with sums of the same kind); the
// caller reads the upper triangle only. `rows` a multiple of 4 (the panel
// padded with zeros).
inline void gram_panel_portable(const double* __restrict z, std::ptrdiff_t ld, int m,
                                std::ptrdiff_t rows, double* __restrict g, std::ptrdiff_t ldg) {
  for (int a = 0; a < m; ++a) {
    const double* za = z + a * ld;
    for (int b = a; b < m; ++b) {
      const double* zb = z + b * ld;
      double s0 = 0.0, s1 = 0.0, s2 = 0.0, s3 = 0.0;
      for (std::ptrdiff_t i = 0; i + 4 <= rows; i += 4) {
        s0 += za[i] * zb[i];
        s1 += za[i + 1] * zb[i + 1];
        s2 += za[i + 2] * zb[i + 2];
        s3 += za[i + 3] * zb[i + 3];
      }
      g[a * ldg + b] += (s0 + s1) + (s2 + s3);
    }
  }
}

// out[a * 4 + b] = sum_{k < len} u_a[k] v_b[k] for a < 2, b < 4: the
// products of up to two rows u_a = u + a * ldu with up to four rows
// v_b = v + b * ldv. Rows past mu (1 or 2) and mv (1 to 4) repeat the last
// one given; their entries are to be ignored. Each entry is summed in four
// interleaved partial sums.
inline void dot_tile_portable(const double* __restrict u, std::ptrdiff_t ldu, int mu,
                              const double* __restrict v, std::ptrdiff_t ldv, int mv,
                              std::ptrdiff_t len, double* __restrict out) {
  for (int a = 0; a < 2; ++a) {
    const double* ua = u + (a < mu ? a : mu - 1) * ldu;
    for (int b = 0; b < 4; ++b) {
      const double* vb = v + (b < mv ? b : mv - 1) * ldv;
      double s0 = 0.0, s1 = 0.0, s2 = 0.0, s3 = 0.0;
      std::ptrdiff_t k = 0;
      for (; k + 4 <= len; k += 4) {
        s0 += ua[k] * vb[k];
        s1 += ua[k + 1] * vb[k + 1];
        s2 += ua[k + 2] * vb[k + 2];
        s3 += ua[k + 3] * vb[k + 3];
      }
      for (; k < len; ++k) s0 += ua[k] * vb[k];
      out[a * 4 + b] = (s0 + s1) + (s2 + s3);
    }
  }
}

// hx = H x for the symmetric len x len matrix H (row-major, row stride ld),
// reading its lower triangle only: each entry below the diagonal serves
// both its row's product and its column's. Rows are taken four at a time,
// and the diagonal 4 x 4 blocks entry by entry.
inline void symmetric_lower_product_portable(const double* __restrict h, std::ptrdiff_t ld,
                                             const double* __restrict x,
                                             double* __restrict hx, int len) {
  for (int a = 0; a < len; ++a) hx[a] = 0.0;
  int a = 0;
  for (; a + 4 <= len; a += 4) {
    const double* r0 = h + a * ld;
    const double* r1 = r0 + ld;
    const double* r2 = r1 + ld;
    const double* r3 = r2 + ld;
    const double x0 = x[a], x1 = x[a + 1], x2 = x[a + 2], x3 = x[a + 3];
    double s0 = 0.0, s1 = 0.0, s2 = 0.0, s3 = 0.0;
    for (int k = 0; k < a; ++k) {
      s0 += r0[k] * x[k];
      s1 += r1[k] * x[k];
      s2 += r2[k] * x[k];
      s3 += r3[k] * x[k];
      hx[k] += ((r0[k] * x0 + r1[k] * x1) + r2[k] * x2) + r3[k] * x3;
    }
    hx[a] += s0;
    hx[a + 1] += s1;
    hx[a + 2] += s2;
    hx[a + 3] += s3;
    for (int r = 0; r < 4; ++r) {
      const double* row = h + (a + r) * ld;
      for (int q = 0; q < r; ++q) {
        hx[a + r] += row[a + q] * x[a + q];
        hx[a + q] += row[a + q] * x[a + r];
      }
      hx[a + r] += row[a + r] * x[a + r];
    }
  }
  for (; a < len; ++a) {
    const double* row = h + a * ld;
    double sa = 0.0;
    for (int k = 0; k < a; ++k) {
      sa += row[k] * x[k];
      hx[k] += row[k] * x[a];
    }
    hx[a] += sa + row[a] * x[a];
  }
}

// out[i] = exp(x[i] - shift): the exponentials of a linear predictor on the
// scale of its largest value.
inline void exp_shifted_portable(const double* __restrict x, double shift,
                                 double* __restrict out, std::ptrdiff_t n) {
  for (std::ptrdiff_t i = 0; i < n; ++i) out[i] = std::exp(x[i] - shift);
}

// The AVX2/FMA forms; callable only where the processor has both (see
// avx2_fma_available).
double dot_avx2(const double* a, const double* b, std::ptrdiff_t n);
double dot_centered_avx2(const double* a, double c, const double* b, std::ptrdiff_t n);
void sub_scaled_avx2(double* y, double a, const double* x, std::ptrdiff_t n);
void sub_scaled_centered_avx2(double* y, double a, const double* x, double c, std::ptrdiff_t n);
void add_weighted_centered_avx2(double* y, const double* w, const double* x, double c, double a,
                                std::ptrdiff_t n);
double weighted_sumsq_centered_avx2(const double* w, const double* x, double c, std::ptrdiff_t n);
double coupled_dot_centered_avx2(const double* x, double c, const double* r, const double* u,
                                 const double* t, std::ptrdiff_t n);
double gather_dot_avx2(const double* values, const int* rows, int base, const double* v,
                       std::ptrdiff_t begin, std::ptrdiff_t end);
void gram_panel_avx2(const double* z, std::ptrdiff_t ld, int m, std::ptrdiff_t rows, double* g,
                     std::ptrdiff_t ldg);
void dot_tile_avx2(const double* u, std::ptrdiff_t ldu, int mu, const double* v,
                   std::ptrdiff_t ldv, int mv, std::ptrdiff_t len, double* out);
void symmetric_lower_product_avx2(const double* h, std::ptrdiff_t ld, const double* x,
                                  double* hx, int len);
void exp_shifted_avx2(const double* x, double shift, double* out, std::ptrdiff_t n);
bool avx2_fma_available();

// Dispatching entries: the AVX2/FMA form where the processor has it, else
// the portable one.
double fast_dot(const double* a, const double* b, std::ptrdiff_t n);
double fast_dot_centered(const double* a, double c, const double* b, std::ptrdiff_t n);
void fast_sub_scaled(double* y, double a, const double* x, std::ptrdiff_t n);
void fast_sub_scaled_centered(double* y, double a, const double* x, double c, std::ptrdiff_t n);
void fast_add_weighted_centered(double* y, const double* w, const double* x, double c, double a,
                                std::ptrdiff_t n);
double fast_weighted_sumsq_centered(const double* w, const double* x, double c, std::ptrdiff_t n);
double fast_coupled_dot_centered(const double* x, double c, const double* r, const double* u,
                                 const double* t, std::ptrdiff_t n);
double fast_gather_dot(const double* values, const int* rows, int base, const double* v,
                       std::ptrdiff_t begin, std::ptrdiff_t end);
void fast_gram_panel(const double* z, std::ptrdiff_t ld, int m, std::ptrdiff_t rows, double* g,
                     std::ptrdiff_t ldg);
void fast_dot_tile(const double* u, std::ptrdiff_t ldu, int mu, const double* v,
                   std::ptrdiff_t ldv, int mv, std::ptrdiff_t len, double* out);
void fast_symmetric_lower_product(const double* h, std::ptrdiff_t ld, const double* x, double* hx,
                                  int len);

void fast_exp_shifted(const double* x, double shift, double* out, std::ptrdiff_t n);

}  // namespace korvane

#endif
