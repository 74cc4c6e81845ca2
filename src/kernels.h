// Column kernels of the designs: dot products, the residual update and the
// compressed-column gather, each in a portable form (the solver's reference
// arithmetic, vectorised only as far as the compiler's default target goes)
// and in an AVX2/FMA form. The dispatching entries pick the AVX2/FMA form at
// load time on processors that have it (indirect functions that the loader
// resolves once); the two forms agree to rounding (fused multiply-adds and
// another summation order).
#ifndef KORVANE_KERNELS_H
#define KORVANE_KERNELS_H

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

// Sum over k in [begin, end) of v[rows[k] - base] * values[k]: a column of a
// compressed-column matrix against a dense vector.
inline double gather_dot_portable(const double* __restrict values, const int* __restrict rows,
                                  int base, const double* __restrict v, std::ptrdiff_t begin,
                                  std::ptrdiff_t end) {
  double sum = 0.0;
  for (std::ptrdiff_t k = begin; k < end; ++k) sum += v[rows[k] - base] * values[k];
  return sum;
}

// out[j * ld + k] += sum_i b[i + j * rows] * b[i + k * rows]: one panel of
// rows of a design (column-major, `rows` and `cols` multiples of 4, padded
// with zeros) added to its cross-product matrix (row-major, stride ld). Only
// the upper triangle is meant: the products are formed in 2 x 4 blocks of
// (j, k), every block with k >= j rounded down to a multiple of 4, so entries
// just below the diagonal inside its 4 x 4 blocks are written as well. Each
// block keeps its eight sums in registers over the panel's rows: a product of
// the panel with itself at the cost of half of a general one.
inline void panel_syrk_portable(const double* __restrict b, std::ptrdiff_t rows, int cols,
                                double* __restrict out, std::ptrdiff_t ld) {
  for (int j = 0; j < cols; j += 2) {
    const double* a0 = b + static_cast<std::ptrdiff_t>(j) * rows;
    const double* a1 = a0 + rows;
    for (int k = j - j % 4; k < cols; k += 4) {
      const double* c0 = b + static_cast<std::ptrdiff_t>(k) * rows;
      const double* c1 = c0 + rows;
      const double* c2 = c1 + rows;
      const double* c3 = c2 + rows;
      double s00 = 0.0, s01 = 0.0, s02 = 0.0, s03 = 0.0;
      double s10 = 0.0, s11 = 0.0, s12 = 0.0, s13 = 0.0;
      for (std::ptrdiff_t i = 0; i < rows; ++i) {
        const double u = a0[i], v = a1[i];
        s00 += u * c0[i];
        s01 += u * c1[i];
        s02 += u * c2[i];
        s03 += u * c3[i];
        s10 += v * c0[i];
        s11 += v * c1[i];
        s12 += v * c2[i];
        s13 += v * c3[i];
      }
      double* o0 = out + static_cast<std::ptrdiff_t>(j) * ld + k;
      double* o1 = o0 + ld;
      o0[0] += s00;
      o0[1] += s01;
      o0[2] += s02;
      o0[3] += s03;
      o1[0] += s10;
      o1[1] += s11;
      o1[2] += s12;
      o1[3] += s13;
    }
  }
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
double gather_dot_avx2(const double* values, const int* rows, int base, const double* v,
                       std::ptrdiff_t begin, std::ptrdiff_t end);
void panel_syrk_avx2(const double* b, std::ptrdiff_t rows, int cols, double* out,
                     std::ptrdiff_t ld);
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
double fast_gather_dot(const double* values, const int* rows, int base, const double* v,
                       std::ptrdiff_t begin, std::ptrdiff_t end);
void fast_panel_syrk(const double* b, std::ptrdiff_t rows, int cols, double* out,
                     std::ptrdiff_t ld);

}  // namespace korvane

#endif
