/*
 * Supplies the vector and matrix kernels of the numerical code: dot products, scaled updates, Gram
 * sums, symmetric products and shifted exponentials. With dispatch on, each kernel has an AVX2/FMA
 * form and a portable entry, and a resolver's CPU test picks which of the two the matching fast_
 * name is bound to. With dispatch off, the _avx2 and fast_ names both forward to the _portable
 * functions, so callers link the same way on either build. The kernels share no state: they read
 * the caller's arrays and return a sum or write through a pointer. A new kernel therefore needs an
 * AVX2 form, a portable entry, a resolver and an ifunc declaration, plus two forwarding functions
 * in the other branch.
 */
#include "kernels.h"

// The AVX2/FMA forms need an x86-64 compiler that knows GCC's target
// attributes, and the load-time binding needs indirect functions (ELF
// platforms). Elsewhere the dispatching entries are the portable forms.
#ifndef KORVANE_X86_DISPATCH
#if defined(__x86_64__) && defined(__GNUC__) && defined(__ELF__)
#define KORVANE_X86_DISPATCH 1
#else
// The outer #ifndef lets the build set the macro beforehand, so passing 0 selects the portable
// forms even on an x86-64 ELF platform.
#define KORVANE_X86_DISPATCH 0
#endif
#endif

#if KORVANE_X86_DISPATCH
#include <immintrin.h>
#endif

namespace korvane {

#if KORVANE_X86_DISPATCH

namespace {

// Adds the four lanes of v by folding the upper half onto the lower and then adding the two lanes
// left. For lanes (1, 2, 3, 4) the fold gives (1+3, 2+4) = (4, 6) and the result is 10. The
// additions run in the order (l0+l2)+(l1+l3), which fixes how the total rounds. It carries the
// same target attribute as its callers, since GCC inlines a function only where its instruction
// set is allowed.
__attribute__((target("avx2,fma"))) inline double horizontal_sum(__m256d v) {
  const __m128d lo = _mm256_castpd256_pd128(v);
  const __m128d hi = _mm256_extractf128_pd(v, 1);
  const __m128d s = _mm_add_pd(lo, hi);
  return _mm_cvtsd_f64(_mm_add_sd(s, _mm_unpackhi_pd(s, s)));
}

}  // namespace

// Four accumulators of four lanes: sixteen products in flight per step.
__attribute__((target("avx2,fma"))) double dot_avx2(const double* a, const double* b,
                                                    std::ptrdiff_t n) {
  // A fused multiply-add takes several cycles to finish, but a new one can start before then. Four
  // separate sums keep each step from waiting on the one before; a single sum would form a chain
  // of dependent additions.
  __m256d s0 = _mm256_setzero_pd(), s1 = s0, s2 = s0, s3 = s0;
  std::ptrdiff_t i = 0;
  // The three loops share i and hand over to each other. With n = 23 the first takes elements 0 to
  // 15, the second 16 to 19 and the scalar one 20 to 22. An n of zero or less skips all three and
  // returns 0. The loads are the unaligned kind, so a and b need no special alignment.
  for (; i + 16 <= n; i += 16) {
    s0 = _mm256_fmadd_pd(_mm256_loadu_pd(a + i), _mm256_loadu_pd(b + i), s0);
    s1 = _mm256_fmadd_pd(_mm256_loadu_pd(a + i + 4), _mm256_loadu_pd(b + i + 4), s1);
    s2 = _mm256_fmadd_pd(_mm256_loadu_pd(a + i + 8), _mm256_loadu_pd(b + i + 8), s2);
    s3 = _mm256_fmadd_pd(_mm256_loadu_pd(a + i + 12), _mm256_loadu_pd(b + i + 12), s3);
  }
  for (; i + 4 <= n; i += 4) s0 = _mm256_fmadd_pd(_mm256_loadu_pd(a + i), _mm256_loadu_pd(b + i), s0);
  // The partial sums are joined in pairs, so the terms are added in another order than a plain
  // left-to-right loop would add them. The last bits can differ from such a loop, and comparisons
  // between forms need a tolerance.
  double sum = horizontal_sum(_mm256_add_pd(_mm256_add_pd(s0, s1), _mm256_add_pd(s2, s3)));
  for (; i < n; ++i) sum += a[i] * b[i];
  return sum;
}

// Sums (a[i] - c) * b[i] without a centered copy of a. The shift is taken off each element before
// the product, so a large common offset in a does not swell the running sum, as it would if c
// times the sum of b were subtracted at the end. The loops split n in the same way as in dot_avx2.
__attribute__((target("avx2,fma"))) double dot_centered_avx2(const double* a, double c,
                                                             const double* b, std::ptrdiff_t n) {
  const __m256d cc = _mm256_set1_pd(c);
  __m256d s0 = _mm256_setzero_pd(), s1 = s0, s2 = s0, s3 = s0;
  std::ptrdiff_t i = 0;
  for (; i + 16 <= n; i += 16) {
    s0 = _mm256_fmadd_pd(_mm256_sub_pd(_mm256_loadu_pd(a + i), cc), _mm256_loadu_pd(b + i), s0);
    s1 = _mm256_fmadd_pd(_mm256_sub_pd(_mm256_loadu_pd(a + i + 4), cc),
                         _mm256_loadu_pd(b + i + 4), s1);
    s2 = _mm256_fmadd_pd(_mm256_sub_pd(_mm256_loadu_pd(a + i + 8), cc),
                         _mm256_loadu_pd(b + i + 8), s2);
    s3 = _mm256_fmadd_pd(_mm256_sub_pd(_mm256_loadu_pd(a + i + 12), cc),
                         _mm256_loadu_pd(b + i + 12), s3);
  }
  // Only s0 grows here; s1 to s3 keep what the wide loop left in them, or zero when n is below 16,
  // so the final addition is right either way.
  for (; i + 4 <= n; i += 4) {
    s0 = _mm256_fmadd_pd(_mm256_sub_pd(_mm256_loadu_pd(a + i), cc), _mm256_loadu_pd(b + i), s0);
  }
  double sum = horizontal_sum(_mm256_add_pd(_mm256_add_pd(s0, s1), _mm256_add_pd(s2, s3)));
  for (; i < n; ++i) sum += (a[i] - c) * b[i];
  return sum;
}

// Updates y[i] -= a * x[i] in place. The sign goes into the broadcast factor, so one fused add of
// (-a) * x + y does the subtraction with a single rounding.
__attribute__((target("avx2,fma"))) void sub_scaled_avx2(double* y, double a, const double* x,
                                                         std::ptrdiff_t n) {
  const __m256d na = _mm256_set1_pd(-a);
  std::ptrdiff_t i = 0;
  // There is no loop of four here, so as many as seven elements fall to the scalar tail: n = 15
  // gives one block of eight and seven single steps. No sum is carried from step to step, so the
  // two halves of a block are independent and need no extra accumulators.
  for (; i + 8 <= n; i += 8) {
    // Four elements of x and y are loaded before any is stored. If x overlapped y at a shift of a
    // few elements, a block would read values that an element-by-element loop would already have
    // updated, so the arrays must not overlap partly.
    _mm256_storeu_pd(y + i, _mm256_fmadd_pd(na, _mm256_loadu_pd(x + i), _mm256_loadu_pd(y + i)));
    _mm256_storeu_pd(y + i + 4, _mm256_fmadd_pd(na, _mm256_loadu_pd(x + i + 4),
                                                _mm256_loadu_pd(y + i + 4)));
  }
  for (; i < n; ++i) y[i] -= a * x[i];
}

// Updates y[i] -= a * (x[i] - c), the counterpart of dot_centered_avx2 for changing a vector: with
// c as the column's center, the column is used as if centered while x itself stays as stored.
__attribute__((target("avx2,fma"))) void sub_scaled_centered_avx2(double* y, double a,
                                                                  const double* x, double c,
                                                                  std::ptrdiff_t n) {
  const __m256d na = _mm256_set1_pd(-a);
  const __m256d cc = _mm256_set1_pd(c);
  std::ptrdiff_t i = 0;
  for (; i + 8 <= n; i += 8) {
    _mm256_storeu_pd(y + i, _mm256_fmadd_pd(na, _mm256_sub_pd(_mm256_loadu_pd(x + i), cc),
                                            _mm256_loadu_pd(y + i)));
    _mm256_storeu_pd(y + i + 4,
                     _mm256_fmadd_pd(na, _mm256_sub_pd(_mm256_loadu_pd(x + i + 4), cc),
                                     _mm256_loadu_pd(y + i + 4)));
  }
  for (; i < n; ++i) y[i] -= a * (x[i] - c);
}

// Adds w[i] * (x[i] - c) * a to y[i]. The centered value is scaled first and the weight enters in
// the fused add: for x = 5, c = 3, a = 0.5, w = 4 and y = 1, t is 1 and y becomes 4 * 1 + 1 = 5.
// Note the parameter order, c before a; both are doubles, so the compiler does not notice a swap.
__attribute__((target("avx2,fma"))) void add_weighted_centered_avx2(double* y, const double* w,
                                                                    const double* x, double c,
                                                                    double a, std::ptrdiff_t n) {
  const __m256d aa = _mm256_set1_pd(a);
  const __m256d cc = _mm256_set1_pd(c);
  std::ptrdiff_t i = 0;
  for (; i + 8 <= n; i += 8) {
    const __m256d t0 = _mm256_mul_pd(_mm256_sub_pd(_mm256_loadu_pd(x + i), cc), aa);
    const __m256d t1 = _mm256_mul_pd(_mm256_sub_pd(_mm256_loadu_pd(x + i + 4), cc), aa);
    _mm256_storeu_pd(y + i, _mm256_fmadd_pd(_mm256_loadu_pd(w + i), t0, _mm256_loadu_pd(y + i)));
    _mm256_storeu_pd(y + i + 4, _mm256_fmadd_pd(_mm256_loadu_pd(w + i + 4), t1,
                                                _mm256_loadu_pd(y + i + 4)));
  }
  // The tail keeps the grouping of the vector loop, (x - c) * a first and then the weight.
  // Regrouping the factors would make an element's rounding depend on whether it falls into a
  // block or into the tail.
  for (; i < n; ++i) y[i] = w[i] * ((x[i] - c) * a) + y[i];
}

// Sums w[i] * (x[i] - c)^2. The centered value z is formed once per lane and used twice, as (w *
// z) * z, and the tail multiplies in that same order. Two accumulators of four lanes suffice for
// blocks of eight, and an empty range returns 0.
__attribute__((target("avx2,fma"))) double weighted_sumsq_centered_avx2(const double* w,
                                                                        const double* x, double c,
                                                                        std::ptrdiff_t n) {
  const __m256d cc = _mm256_set1_pd(c);
  __m256d s0 = _mm256_setzero_pd(), s1 = s0;
  std::ptrdiff_t i = 0;
  for (; i + 8 <= n; i += 8) {
    const __m256d z0 = _mm256_sub_pd(_mm256_loadu_pd(x + i), cc);
    const __m256d z1 = _mm256_sub_pd(_mm256_loadu_pd(x + i + 4), cc);
    s0 = _mm256_fmadd_pd(_mm256_mul_pd(_mm256_loadu_pd(w + i), z0), z0, s0);
    s1 = _mm256_fmadd_pd(_mm256_mul_pd(_mm256_loadu_pd(w + i + 4), z1), z1, s1);
  }
  double sum = horizontal_sum(_mm256_add_pd(s0, s1));
  for (; i < n; ++i) sum += w[i] * (x[i] - c) * (x[i] - c);
  return sum;
}

// Sums (x[i] - c) * (r[i] + u[i] * t[i]), so the vector r + u * t is never stored. The result is
// what a separate update of r followed by a centered dot product would give up to rounding, but r,
// u and t stay unchanged and one pass over memory is enough.
__attribute__((target("avx2,fma"))) double coupled_dot_centered_avx2(
    const double* x, double c, const double* r, const double* u, const double* t,
    std::ptrdiff_t n) {
  const __m256d cc = _mm256_set1_pd(c);
  __m256d s0 = _mm256_setzero_pd(), s1 = s0;
  std::ptrdiff_t i = 0;
  for (; i + 8 <= n; i += 8) {
    // The inner value v = r + u * t comes first and the centered x multiplies it afterwards. For x
    // = 3, c = 1, r = 2, u = 4 and t = 0.5, v is 4 and the term is 2 * 4 = 8.
    const __m256d v0 = _mm256_fmadd_pd(_mm256_loadu_pd(u + i), _mm256_loadu_pd(t + i),
                                       _mm256_loadu_pd(r + i));
    const __m256d v1 = _mm256_fmadd_pd(_mm256_loadu_pd(u + i + 4), _mm256_loadu_pd(t + i + 4),
                                       _mm256_loadu_pd(r + i + 4));
    s0 = _mm256_fmadd_pd(_mm256_sub_pd(_mm256_loadu_pd(x + i), cc), v0, s0);
    s1 = _mm256_fmadd_pd(_mm256_sub_pd(_mm256_loadu_pd(x + i + 4), cc), v1, s1);
  }
  double sum = horizontal_sum(_mm256_add_pd(s0, s1));
  for (; i < n; ++i) sum += (x[i] - c) * (r[i] + u[i] * t[i]);
  return sum;
}

// Rows come four at a time from the index array and gather their vector
// entries in one instruction.
__attribute__((target("avx2,fma"))) double gather_dot_avx2(const double* values, const int* rows,
                                                           int base, const double* v,
                                                           std::ptrdiff_t begin,
                                                           std::ptrdiff_t end) {
  // Stored row numbers start at base, so base is taken off before they index v: with base = 1, a
  // stored 3 reads v[2]. A number below base would index in front of v, and none of this is
  // checked.
  const __m128i shift = _mm_set1_epi32(base);
  const __m256d zero = _mm256_setzero_pd();
  // The gather loads a lane only where the top bit of its mask is set, so all-ones lanes load all
  // four. The masked form also takes a source vector, and passing zero gives the instruction a
  // defined starting value instead of leftover register contents.
  const __m256d all = _mm256_castsi256_pd(_mm256_set1_epi64x(-1));
  __m256d s0 = zero, s1 = zero;
  // begin and end are positions in values and rows alike, not in v, so one column of a sparse
  // matrix can be summed by passing its range with the full arrays. A range with begin >= end
  // returns 0.
  std::ptrdiff_t k = begin;
  for (; k + 8 <= end; k += 8) {
    const __m128i r0 =
        _mm_sub_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i*>(rows + k)), shift);
    const __m128i r1 =
        _mm_sub_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i*>(rows + k + 4)), shift);
    // The scale of 8 is the size of a double in bytes, which turns the row index into an address
    // offset. The indices are signed 32-bit values, matching the int elements of rows.
    s0 = _mm256_fmadd_pd(_mm256_mask_i32gather_pd(zero, v, r0, all, 8),
                         _mm256_loadu_pd(values + k), s0);
    s1 = _mm256_fmadd_pd(_mm256_mask_i32gather_pd(zero, v, r1, all, 8),
                         _mm256_loadu_pd(values + k + 4), s1);
  }
  double sum = horizontal_sum(_mm256_add_pd(s0, s1));
  for (; k < end; ++k) sum += v[rows[k] - base] * values[k];
  return sum;
}

// Tiles of 2 x 4 columns: eight sums in registers, six loads per eight
// products of four lanes (a plain dot product loads twice per product). The
// tiles on the diagonal also form the entries just below it.
__attribute__((target("avx2,fma"))) void gram_panel_avx2(const double* z, std::ptrdiff_t ld,
                                                         int m, std::ptrdiff_t rows, double* g,
                                                         std::ptrdiff_t ldg) {
  // Adds the products of the columns of z to g: g[a * ldg + b] grows by the dot product of columns
  // a and b, for b >= a. Columns lie ld apart in z. The entries are added to, not set, so a tall
  // matrix can be passed in panels one after another, provided g holds zeros before the first.
  int a = 0;
  for (; a + 2 <= m; a += 2) {
    const double* z0 = z + a * ld;
    const double* z1 = z0 + ld;
    int b = a;
    // The inner start b = a skips pairs that symmetry already covers. With m = 5, a = 0 takes
    // columns 0 to 3 as one tile and column 4 in the single loop; a = 2 has only columns 2, 3 and
    // 4 left, all for the single loop; a = 4 ends in the last-column case.
    for (; b + 4 <= m; b += 4) {
      const double* y0 = z + b * ld;
      const double* y1 = y0 + ld;
      const double* y2 = y1 + ld;
      const double* y3 = y2 + ld;
      __m256d s00 = _mm256_setzero_pd(), s01 = s00, s02 = s00, s03 = s00;
      __m256d s10 = s00, s11 = s00, s12 = s00, s13 = s00;
      // There is no scalar tail in this function, so rows has to be a multiple of four for every
      // row to be counted; a partial group at the end would not enter the sums.
      for (std::ptrdiff_t i = 0; i + 4 <= rows; i += 4) {
        const __m256d u0 = _mm256_loadu_pd(z0 + i);
        const __m256d u1 = _mm256_loadu_pd(z1 + i);
        // Each block of a y column is loaded once and multiplied into both z columns. The eight
        // sums, u0, u1 and v take eleven of the sixteen vector registers, so no sum has to be
        // spilled to memory inside the loop.
        __m256d v = _mm256_loadu_pd(y0 + i);
        s00 = _mm256_fmadd_pd(u0, v, s00);
        s10 = _mm256_fmadd_pd(u1, v, s10);
        v = _mm256_loadu_pd(y1 + i);
        s01 = _mm256_fmadd_pd(u0, v, s01);
        s11 = _mm256_fmadd_pd(u1, v, s11);
        v = _mm256_loadu_pd(y2 + i);
        s02 = _mm256_fmadd_pd(u0, v, s02);
        s12 = _mm256_fmadd_pd(u1, v, s12);
        v = _mm256_loadu_pd(y3 + i);
        s03 = _mm256_fmadd_pd(u0, v, s03);
        s13 = _mm256_fmadd_pd(u1, v, s13);
      }
      // g is touched only after the pass over the rows. On a diagonal tile (b = a), g1[0] is entry
      // (a + 1, a), which lies below the diagonal; a reader of g should rely on the entries with
      // column >= row, since the others are filled only in these places.
      double* g0 = g + a * ldg + b;
      double* g1 = g0 + ldg;
      g0[0] += horizontal_sum(s00);
      g0[1] += horizontal_sum(s01);
      g0[2] += horizontal_sum(s02);
      g0[3] += horizontal_sum(s03);
      g1[0] += horizontal_sum(s10);
      g1[1] += horizontal_sum(s11);
      g1[2] += horizontal_sum(s12);
      g1[3] += horizontal_sum(s13);
    }
    // One to three columns can remain, each taken against the pair z0, z1. When the remainder
    // starts at b = a, this loop also writes the entry below the diagonal, as the full tile does.
    for (; b < m; ++b) {
      const double* y0 = z + b * ld;
      __m256d s0 = _mm256_setzero_pd(), s1 = s0;
      for (std::ptrdiff_t i = 0; i + 4 <= rows; i += 4) {
        const __m256d v = _mm256_loadu_pd(y0 + i);
        s0 = _mm256_fmadd_pd(_mm256_loadu_pd(z0 + i), v, s0);
        s1 = _mm256_fmadd_pd(_mm256_loadu_pd(z1 + i), v, s1);
      }
      g[a * ldg + b] += horizontal_sum(s0);
      g[(a + 1) * ldg + b] += horizontal_sum(s1);
    }
  }
  if (a < m) {  // the last column, odd m: its diagonal entry
    const double* z0 = z + a * ld;
    __m256d s0 = _mm256_setzero_pd();
    for (std::ptrdiff_t i = 0; i + 4 <= rows; i += 4) {
      const __m256d u = _mm256_loadu_pd(z0 + i);
      s0 = _mm256_fmadd_pd(u, u, s0);
    }
    g[a * ldg + a] += horizontal_sum(s0);
  }
}

// Tiles of 2 x 4 rows: eight sums in registers, six loads per eight
// products of four lanes. One row against four takes its own loop (four
// sums, five loads).
__attribute__((target("avx2,fma"))) void dot_tile_avx2(const double* u, std::ptrdiff_t ldu,
                                                       int mu, const double* v,
                                                       std::ptrdiff_t ldv, int mv,
                                                       std::ptrdiff_t len, double* out) {
  // Forms the dot products of up to two rows of u with up to four rows of v and always writes
  // eight results: out[4 * p + q] belongs to row p of u and row q of v.
  const double* u0 = u;
  const double* u1 = mu > 1 ? u + ldu : u;
  const double* v0 = v;
  // Rows past mv fall back to the last real one, so no memory beyond the given rows is read. With
  // mv = 2, v1, v2 and v3 all point to row 1 and out[2] and out[3] repeat out[1]. The caller has
  // to ignore such repeats. mv must be at least 1, because mv = 0 would step back in front of v.
  const double* v1 = v + (mv > 1 ? 1 : mv - 1) * ldv;
  const double* v2 = v + (mv > 2 ? 2 : mv - 1) * ldv;
  const double* v3 = v + (mv > 3 ? 3 : mv - 1) * ldv;
  std::ptrdiff_t k = 0;
  if (mu < 2) {
    __m256d s0 = _mm256_setzero_pd(), s1 = s0, s2 = s0, s3 = s0;
    for (; k + 4 <= len; k += 4) {
      const __m256d x = _mm256_loadu_pd(u0 + k);
      s0 = _mm256_fmadd_pd(x, _mm256_loadu_pd(v0 + k), s0);
      s1 = _mm256_fmadd_pd(x, _mm256_loadu_pd(v1 + k), s1);
      s2 = _mm256_fmadd_pd(x, _mm256_loadu_pd(v2 + k), s2);
      s3 = _mm256_fmadd_pd(x, _mm256_loadu_pd(v3 + k), s3);
    }
    double t0 = horizontal_sum(s0), t1 = horizontal_sum(s1), t2 = horizontal_sum(s2),
           t3 = horizontal_sum(s3);
    for (; k < len; ++k) {
      t0 += u0[k] * v0[k];
      t1 += u0[k] * v1[k];
      t2 += u0[k] * v2[k];
      t3 += u0[k] * v3[k];
    }
    // The second half of out repeats the first, so out is completely filled for one row of u too,
    // just as if u1 had been pointed at u0 and run through the wide loop.
    out[0] = out[4] = t0;
    out[1] = out[5] = t1;
    out[2] = out[6] = t2;
    out[3] = out[7] = t3;
    return;
  }
  __m256d s00 = _mm256_setzero_pd(), s01 = s00, s02 = s00, s03 = s00;
  __m256d s10 = s00, s11 = s00, s12 = s00, s13 = s00;
  for (; k + 4 <= len; k += 4) {
    const __m256d a0 = _mm256_loadu_pd(u0 + k);
    const __m256d a1 = _mm256_loadu_pd(u1 + k);
    __m256d x = _mm256_loadu_pd(v0 + k);
    s00 = _mm256_fmadd_pd(a0, x, s00);
    s10 = _mm256_fmadd_pd(a1, x, s10);
    x = _mm256_loadu_pd(v1 + k);
    s01 = _mm256_fmadd_pd(a0, x, s01);
    s11 = _mm256_fmadd_pd(a1, x, s11);
    x = _mm256_loadu_pd(v2 + k);
    s02 = _mm256_fmadd_pd(a0, x, s02);
    s12 = _mm256_fmadd_pd(a1, x, s12);
    x = _mm256_loadu_pd(v3 + k);
    s03 = _mm256_fmadd_pd(a0, x, s03);
    s13 = _mm256_fmadd_pd(a1, x, s13);
  }
  // The sums pass through a local array while the tail adds the last one to three products, and
  // out is written once at the end. With len below 4 the vector loop does not run and the tail
  // does all the work, starting from zeros.
  double t[8] = {horizontal_sum(s00), horizontal_sum(s01), horizontal_sum(s02),
                 horizontal_sum(s03), horizontal_sum(s10), horizontal_sum(s11),
                 horizontal_sum(s12), horizontal_sum(s13)};
  for (; k < len; ++k) {
    t[0] += u0[k] * v0[k];
    t[1] += u0[k] * v1[k];
    t[2] += u0[k] * v2[k];
    t[3] += u0[k] * v3[k];
    t[4] += u1[k] * v0[k];
    t[5] += u1[k] * v1[k];
    t[6] += u1[k] * v2[k];
    t[7] += u1[k] * v3[k];
  }
  for (int q = 0; q < 8; ++q) out[q] = t[q];
}

// Per four columns of four rows: four loads of the matrix, one of x, a
// load and a store of hx, eight products of four lanes.
__attribute__((target("avx2,fma"))) void symmetric_lower_product_avx2(const double* h,
                                                                      std::ptrdiff_t ld,
                                                                      const double* x,
                                                                      double* hx, int len) {
  // Computes hx = H x from the lower triangle of H alone, stored by rows ld apart. Each entry
  // below the diagonal serves twice, for its own row and, mirrored, for its column. The zeros must
  // come first because later rows add to earlier entries of hx. For the same reason hx must not
  // share memory with x, which is still being read while hx fills.
  for (int a = 0; a < len; ++a) hx[a] = 0.0;
  int a = 0;
  for (; a + 4 <= len; a += 4) {
    const double* r0 = h + a * ld;
    const double* r1 = r0 + ld;
    const double* r2 = r1 + ld;
    const double* r3 = r2 + ld;
    const __m256d x0 = _mm256_set1_pd(x[a]), x1 = _mm256_set1_pd(x[a + 1]);
    const __m256d x2 = _mm256_set1_pd(x[a + 2]), x3 = _mm256_set1_pd(x[a + 3]);
    __m256d s0 = _mm256_setzero_pd(), s1 = s0, s2 = s0, s3 = s0;
    // Covers the part of four rows to the left of their diagonal block. The s sums collect the row
    // products, h[row][k] * x[k], while hv collects the mirrored ones, h[row][k] * x[row], for
    // entries of hx above the block. Loading and storing hx once for all four rows saves three of
    // four memory updates.
    for (int k = 0; k < a; k += 4) {  // a is a multiple of 4
      const __m256d xv = _mm256_loadu_pd(x + k);
      __m256d hv = _mm256_loadu_pd(hx + k);
      __m256d v = _mm256_loadu_pd(r0 + k);
      s0 = _mm256_fmadd_pd(v, xv, s0);
      hv = _mm256_fmadd_pd(v, x0, hv);
      v = _mm256_loadu_pd(r1 + k);
      s1 = _mm256_fmadd_pd(v, xv, s1);
      hv = _mm256_fmadd_pd(v, x1, hv);
      v = _mm256_loadu_pd(r2 + k);
      s2 = _mm256_fmadd_pd(v, xv, s2);
      hv = _mm256_fmadd_pd(v, x2, hv);
      v = _mm256_loadu_pd(r3 + k);
      s3 = _mm256_fmadd_pd(v, xv, s3);
      hv = _mm256_fmadd_pd(v, x3, hv);
      _mm256_storeu_pd(hx + k, hv);
    }
    hx[a] += horizontal_sum(s0);
    hx[a + 1] += horizontal_sum(s1);
    hx[a + 2] += horizontal_sum(s2);
    hx[a + 3] += horizontal_sum(s3);
    // The 4 x 4 block on the diagonal is handled entry by entry, since only its lower half may be
    // read. Entries with q < r count for both hx[a + r] and hx[a + q]; the diagonal entry counts
    // once, outside the inner loop.
    for (int r = 0; r < 4; ++r) {
      const double* row = h + (a + r) * ld;
      for (int q = 0; q < r; ++q) {
        hx[a + r] += row[a + q] * x[a + q];
        hx[a + q] += row[a + q] * x[a + r];
      }
      hx[a + r] += row[a + r] * x[a + r];
    }
  }
  // Takes the last one to three rows, or all of them when len is below 4. For rows (2) and (1, 3)
  // with x = (1, 2), row 0 sets hx[0] = 2; row 1 adds 1 * 2 to it, giving 4, and sets hx[1] = 1 *
  // 1 + 3 * 2 = 7.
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

// exp(x - shift), four at a time: x - shift = k ln 2 + r with k the nearest
// integer to (x - shift) / ln 2 and |r| <= ln 2 / 2 (ln 2 in two parts, the
// first with trailing zeros so that k times it is exact), then
//   exp(r) = 1 + (r + r^2 R(r)),  R(r) = sum_{j=0..11} r^j / (j + 2)!
// (the Taylor polynomial of degree 13: truncation below 5e-18 relative on
// that interval), R by Estrin's scheme so that the products do not wait on
// each other, the small terms summed before the 1, and 2^k put into the
// exponent field. The result is within about one unit in the last place of
// the correctly rounded one. Arguments outside [-708, 709] (where 2^k leaves
// the normal range), and NaN, take the library's exp, four at a time.
__attribute__((target("avx2,fma"))) void exp_shifted_avx2(const double* x, double shift,
                                                          double* out, std::ptrdiff_t n) {
  const __m256d vs = _mm256_set1_pd(shift);
  const __m256d lo_bound = _mm256_set1_pd(-708.0);
  const __m256d hi_bound = _mm256_set1_pd(709.0);
  const __m256d log2e = _mm256_set1_pd(1.44269504088896338700e+00);
  const __m256d ln2_hi = _mm256_set1_pd(6.93147180369123816490e-01);
  const __m256d ln2_lo = _mm256_set1_pd(1.90821492927058770002e-10);
  const __m256d one = _mm256_set1_pd(1.0);
  // c[j] = 1 / (j + 2)!
  const __m256d c0 = _mm256_set1_pd(1.0 / 2.0), c1 = _mm256_set1_pd(1.0 / 6.0);
  const __m256d c2 = _mm256_set1_pd(1.0 / 24.0), c3 = _mm256_set1_pd(1.0 / 120.0);
  const __m256d c4 = _mm256_set1_pd(1.0 / 720.0), c5 = _mm256_set1_pd(1.0 / 5040.0);
  const __m256d c6 = _mm256_set1_pd(1.0 / 40320.0), c7 = _mm256_set1_pd(1.0 / 362880.0);
  const __m256d c8 = _mm256_set1_pd(1.0 / 3628800.0), c9 = _mm256_set1_pd(1.0 / 39916800.0);
  const __m256d c10 = _mm256_set1_pd(1.0 / 479001600.0);
  const __m256d c11 = _mm256_set1_pd(1.0 / 6227020800.0);
  const __m128i bias = _mm_set1_epi32(1023);
  std::ptrdiff_t i = 0;
  for (; i + 4 <= n; i += 4) {
    const __m256d v = _mm256_sub_pd(_mm256_loadu_pd(x + i), vs);
    // Both comparisons are ordered, so a NaN fails them and its lane counts as outside. That sends
    // it to std::exp, which returns NaN, instead of into the integer conversion below.
    const __m256d inside = _mm256_and_pd(_mm256_cmp_pd(v, lo_bound, _CMP_GE_OQ),
                                         _mm256_cmp_pd(v, hi_bound, _CMP_LE_OQ));
    // One lane out of range sends the whole group of four to the library, so the last bit of a
    // result may depend on its neighbours in the array. Overflow to infinity and the underflow
    // range are thus left to std::exp.
    if (_mm256_movemask_pd(inside) != 0xF) {
      for (int k = 0; k < 4; ++k) out[i + k] = std::exp(x[i + k] - shift);
      continue;
    }
    // For x - shift = 1 the product is about 1.4427, so k = 1 and r = 1 - 0.6931 = 0.3069. The
    // polynomial then gives about 1.3591, and doubling it yields 2.7183.
    const __m256d k = _mm256_round_pd(_mm256_mul_pd(v, log2e),
                                      _MM_FROUND_TO_NEAREST_INT | _MM_FROUND_NO_EXC);
    // The order matters: the large part of k ln 2 comes off first, where the fused step loses next
    // to nothing, and the small part then corrects the remainder. Using one rounded ln 2 would
    // leave an error that grows with k.
    __m256d r = _mm256_fnmadd_pd(k, ln2_hi, v);
    r = _mm256_fnmadd_pd(k, ln2_lo, r);
    const __m256d r2 = _mm256_mul_pd(r, r);
    const __m256d r4 = _mm256_mul_pd(r2, r2);
    const __m256d r8 = _mm256_mul_pd(r4, r4);
    // Estrin's scheme in three levels: the a values pair neighbouring coefficients as c[2j] +
    // c[2j+1] r, the b values join two of those with r^2, and big_r joins the three b values with
    // r^4 and r^8. The six lines of the first level do not depend on each other and can overlap in
    // the processor.
    const __m256d a0 = _mm256_fmadd_pd(c1, r, c0);
    const __m256d a1 = _mm256_fmadd_pd(c3, r, c2);
    const __m256d a2 = _mm256_fmadd_pd(c5, r, c4);
    const __m256d a3 = _mm256_fmadd_pd(c7, r, c6);
    const __m256d a4 = _mm256_fmadd_pd(c9, r, c8);
    const __m256d a5 = _mm256_fmadd_pd(c11, r, c10);
    const __m256d b0 = _mm256_fmadd_pd(a1, r2, a0);
    const __m256d b1 = _mm256_fmadd_pd(a3, r2, a2);
    const __m256d b2 = _mm256_fmadd_pd(a5, r2, a4);
    const __m256d big_r = _mm256_fmadd_pd(b2, r8, _mm256_fmadd_pd(b1, r4, b0));
    const __m256d p = _mm256_add_pd(one, _mm256_fmadd_pd(r2, big_r, r));
    // Within the bounds k runs from -1021 to 1023, so k + 1023 lies between 2 and 2046, which is
    // inside the exponent field of a normal double. Shifted left by 52 bits, it is the bit pattern
    // of 2^k: k = 1 gives 1024 in the field, which is 2.0. Widening the bounds would let the field
    // reach 0 or 2047, the codes for subnormals and infinity.
    const __m128i ki = _mm_add_epi32(_mm256_cvtpd_epi32(k), bias);
    const __m256i bits = _mm256_slli_epi64(_mm256_cvtepi32_epi64(ki), 52);
    _mm256_storeu_pd(out + i, _mm256_mul_pd(p, _mm256_castsi256_pd(bits)));
  }
  // The last one to three values use the library's exp whatever their size. In this form each
  // element is read before its place in out is written, so out may be x itself.
  for (; i < n; ++i) out[i] = std::exp(x[i] - shift);
}

// Tells a caller whether the _avx2 forms can be called by name; on a processor without these
// instructions they would stop the program with an illegal instruction. FMA is a feature flag of
// its own, so AVX2 alone is not enough.
bool avx2_fma_available() {
  return __builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma");
}

// Portable forms with external linkage, for the resolvers to hand out.
double dot_portable_entry(const double* a, const double* b, std::ptrdiff_t n) {
  return dot_portable(a, b, n);
}
// The entries take exactly the parameters of the AVX2 form, because the resolver chooses between
// the two function addresses in one conditional expression and returns them under one pointer
// type.
double dot_centered_portable_entry(const double* a, double c, const double* b,
                                   std::ptrdiff_t n) {
  return dot_centered_portable(a, c, b, n);
}
void sub_scaled_portable_entry(double* y, double a, const double* x, std::ptrdiff_t n) {
  sub_scaled_portable(y, a, x, n);
}
void sub_scaled_centered_portable_entry(double* y, double a, const double* x, double c,
                                        std::ptrdiff_t n) {
  sub_scaled_centered_portable(y, a, x, c, n);
}
void add_weighted_centered_portable_entry(double* y, const double* w, const double* x, double c,
                                          double a, std::ptrdiff_t n) {
  // c and a are neighbours of the same type and must keep this order; in sub_scaled_centered the
  // order is a, x, c instead.
  add_weighted_centered_portable(y, w, x, c, a, n);
}
double weighted_sumsq_centered_portable_entry(const double* w, const double* x, double c,
                                              std::ptrdiff_t n) {
  return weighted_sumsq_centered_portable(w, x, c, n);
}
double coupled_dot_centered_portable_entry(const double* x, double c, const double* r,
                                           const double* u, const double* t, std::ptrdiff_t n) {
  return coupled_dot_centered_portable(x, c, r, u, t, n);
}
double gather_dot_portable_entry(const double* values, const int* rows, int base,
                                 const double* v, std::ptrdiff_t begin, std::ptrdiff_t end) {
  return gather_dot_portable(values, rows, base, v, begin, end);
}
void gram_panel_portable_entry(const double* z, std::ptrdiff_t ld, int m, std::ptrdiff_t rows,
                               double* g, std::ptrdiff_t ldg) {
  gram_panel_portable(z, ld, m, rows, g, ldg);
}
void exp_shifted_portable_entry(const double* x, double shift, double* out, std::ptrdiff_t n) {
  exp_shifted_portable(x, shift, out, n);
}
void symmetric_lower_product_portable_entry(const double* h, std::ptrdiff_t ld, const double* x,
                                            double* hx, int len) {
  symmetric_lower_product_portable(h, ld, x, hx, len);
}
void dot_tile_portable_entry(const double* u, std::ptrdiff_t ldu, int mu, const double* v,
                             std::ptrdiff_t ldv, int mv, std::ptrdiff_t len, double* out) {
  dot_tile_portable(u, ldu, mu, v, ldv, mv, len, out);
}

}  // namespace korvane

// The loader runs each resolver once, when the library is loaded, and binds
// the entry to the form it returns: no state of ours decides at run time.
// Resolvers may run before the sanitizers' runtimes are set up, so they are
// left uninstrumented.
#define KORVANE_RESOLVER __attribute__((no_sanitize("address", "undefined")))
extern "C" {
using korvane_dot_fn = double (*)(const double*, const double*, std::ptrdiff_t);
using korvane_dot_centered_fn = double (*)(const double*, double, const double*, std::ptrdiff_t);
using korvane_sub_fn = void (*)(double*, double, const double*, std::ptrdiff_t);
using korvane_sub_centered_fn = void (*)(double*, double, const double*, double, std::ptrdiff_t);
using korvane_add_weighted_fn = void (*)(double*, const double*, const double*, double, double,
                                         std::ptrdiff_t);
using korvane_sumsq_fn = double (*)(const double*, const double*, double, std::ptrdiff_t);
using korvane_coupled_dot_fn = double (*)(const double*, double, const double*, const double*,
                                          const double*, std::ptrdiff_t);
using korvane_gather_fn = double (*)(const double*, const int*, int, const double*,
                                     std::ptrdiff_t, std::ptrdiff_t);

using korvane_gram_panel_fn = void (*)(const double*, std::ptrdiff_t, int, std::ptrdiff_t, double*,
                                       std::ptrdiff_t);

using korvane_dot_tile_fn = void (*)(const double*, std::ptrdiff_t, int, const double*,
                                     std::ptrdiff_t, int, std::ptrdiff_t, double*);

using korvane_symmetric_fn = void (*)(const double*, std::ptrdiff_t, const double*, double*, int);

using korvane_exp_shifted_fn = void (*)(const double*, double, double*, std::ptrdiff_t);

// Resolvers can run before the startup code that fills GCC's record of CPU features, so the init
// call must come before the two queries. avx2_fma_available would not serve here: it has no init
// call and lacks the sanitizer exemption.
KORVANE_RESOLVER static bool korvane_has_avx2_fma() {
  __builtin_cpu_init();
  return __builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma");
}
// Standing inside extern "C" keeps the resolver's name unmangled, and that plain name is what the
// ifunc string of fast_dot refers to. Renaming a resolver means changing its string as well.
KORVANE_RESOLVER static korvane_dot_fn korvane_resolve_dot() {
  return korvane_has_avx2_fma() ? korvane::dot_avx2 : korvane::dot_portable_entry;
}
KORVANE_RESOLVER static korvane_dot_centered_fn korvane_resolve_dot_centered() {
  return korvane_has_avx2_fma() ? korvane::dot_centered_avx2
                                : korvane::dot_centered_portable_entry;
}
KORVANE_RESOLVER static korvane_sub_fn korvane_resolve_sub_scaled() {
  return korvane_has_avx2_fma() ? korvane::sub_scaled_avx2 : korvane::sub_scaled_portable_entry;
}
KORVANE_RESOLVER static korvane_sub_centered_fn korvane_resolve_sub_scaled_centered() {
  return korvane_has_avx2_fma() ? korvane::sub_scaled_centered_avx2
                                : korvane::sub_scaled_centered_portable_entry;
}
// The resolver returns an address and never calls the kernel, so naming an AVX2 form here is
// harmless on a processor that cannot run it.
KORVANE_RESOLVER static korvane_add_weighted_fn korvane_resolve_add_weighted_centered() {
  return korvane_has_avx2_fma() ? korvane::add_weighted_centered_avx2
                                : korvane::add_weighted_centered_portable_entry;
}
KORVANE_RESOLVER static korvane_sumsq_fn korvane_resolve_weighted_sumsq_centered() {
  return korvane_has_avx2_fma() ? korvane::weighted_sumsq_centered_avx2
                                : korvane::weighted_sumsq_centered_portable_entry;
}
KORVANE_RESOLVER static korvane_coupled_dot_fn korvane_resolve_coupled_dot_centered() {
  return korvane_has_avx2_fma() ? korvane::coupled_dot_centered_avx2
                                : korvane::coupled_dot_centered_portable_entry;
}
// The choice is made separately for each kernel, but through the same CPU test, so within one
// process the fast_ kernels are either all AVX2 or all portable.
KORVANE_RESOLVER static korvane_gather_fn korvane_resolve_gather_dot() {
  return korvane_has_avx2_fma() ? korvane::gather_dot_avx2 : korvane::gather_dot_portable_entry;
}
KORVANE_RESOLVER static korvane_gram_panel_fn korvane_resolve_gram_panel() {
  return korvane_has_avx2_fma() ? korvane::gram_panel_avx2 : korvane::gram_panel_portable_entry;
}
KORVANE_RESOLVER static korvane_exp_shifted_fn korvane_resolve_exp_shifted() {
  return korvane_has_avx2_fma() ? korvane::exp_shifted_avx2 : korvane::exp_shifted_portable_entry;
}
KORVANE_RESOLVER static korvane_symmetric_fn korvane_resolve_symmetric_lower_product() {
  return korvane_has_avx2_fma() ? korvane::symmetric_lower_product_avx2
                                : korvane::symmetric_lower_product_portable_entry;
}
KORVANE_RESOLVER static korvane_dot_tile_fn korvane_resolve_dot_tile() {
  return korvane_has_avx2_fma() ? korvane::dot_tile_avx2 : korvane::dot_tile_portable_entry;
}
}

namespace korvane {

// These are declarations without bodies: the ifunc attribute makes the symbol resolve to whatever
// address the named resolver returns. The resolver has to be defined in this same translation
// unit, and its pointer type must agree with the signature declared here, since later calls go
// straight to the chosen function with no further test.
double fast_dot(const double*, const double*, std::ptrdiff_t)
    __attribute__((ifunc("korvane_resolve_dot")));
double fast_dot_centered(const double*, double, const double*, std::ptrdiff_t)
    __attribute__((ifunc("korvane_resolve_dot_centered")));
void fast_sub_scaled(double*, double, const double*, std::ptrdiff_t)
    __attribute__((ifunc("korvane_resolve_sub_scaled")));
void fast_sub_scaled_centered(double*, double, const double*, double, std::ptrdiff_t)
    __attribute__((ifunc("korvane_resolve_sub_scaled_centered")));
void fast_add_weighted_centered(double*, const double*, const double*, double, double,
                                std::ptrdiff_t)
    __attribute__((ifunc("korvane_resolve_add_weighted_centered")));
double fast_weighted_sumsq_centered(const double*, const double*, double, std::ptrdiff_t)
    __attribute__((ifunc("korvane_resolve_weighted_sumsq_centered")));
double fast_coupled_dot_centered(const double*, double, const double*, const double*,
                                 const double*, std::ptrdiff_t)
    __attribute__((ifunc("korvane_resolve_coupled_dot_centered")));
double fast_gather_dot(const double*, const int*, int, const double*, std::ptrdiff_t,
                       std::ptrdiff_t) __attribute__((ifunc("korvane_resolve_gather_dot")));
void fast_gram_panel(const double*, std::ptrdiff_t, int, std::ptrdiff_t, double*, std::ptrdiff_t)
    __attribute__((ifunc("korvane_resolve_gram_panel")));
void fast_exp_shifted(const double*, double, double*, std::ptrdiff_t)
    __attribute__((ifunc("korvane_resolve_exp_shifted")));
void fast_dot_tile(const double*, std::ptrdiff_t, int, const double*, std::ptrdiff_t, int,
                   std::ptrdiff_t, double*) __attribute__((ifunc("korvane_resolve_dot_tile")));
void fast_symmetric_lower_product(const double*, std::ptrdiff_t, const double*, double*, int)
    __attribute__((ifunc("korvane_resolve_symmetric_lower_product")));

#else  // no dispatch: the portable forms throughout

// The _avx2 names exist on this branch too, so code that refers to them still links; here they
// contain no AVX2 instructions and run on any processor.
double dot_avx2(const double* a, const double* b, std::ptrdiff_t n) { return dot_portable(a, b, n); }
double dot_centered_avx2(const double* a, double c, const double* b, std::ptrdiff_t n) {
  return dot_centered_portable(a, c, b, n);
}
void sub_scaled_avx2(double* y, double a, const double* x, std::ptrdiff_t n) {
  sub_scaled_portable(y, a, x, n);
}
void sub_scaled_centered_avx2(double* y, double a, const double* x, double c, std::ptrdiff_t n) {
  sub_scaled_centered_portable(y, a, x, c, n);
}
void add_weighted_centered_avx2(double* y, const double* w, const double* x, double c, double a,
                                std::ptrdiff_t n) {
  add_weighted_centered_portable(y, w, x, c, a, n);
}
double weighted_sumsq_centered_avx2(const double* w, const double* x, double c, std::ptrdiff_t n) {
  return weighted_sumsq_centered_portable(w, x, c, n);
}
double coupled_dot_centered_avx2(const double* x, double c, const double* r, const double* u,
                                 const double* t, std::ptrdiff_t n) {
  return coupled_dot_centered_portable(x, c, r, u, t, n);
}
double gather_dot_avx2(const double* values, const int* rows, int base, const double* v,
                       std::ptrdiff_t begin, std::ptrdiff_t end) {
  return gather_dot_portable(values, rows, base, v, begin, end);
}
void gram_panel_avx2(const double* z, std::ptrdiff_t ld, int m, std::ptrdiff_t rows, double* g,
                     std::ptrdiff_t ldg) {
  gram_panel_portable(z, ld, m, rows, g, ldg);
}
void dot_tile_avx2(const double* u, std::ptrdiff_t ldu, int mu, const double* v,
                   std::ptrdiff_t ldv, int mv, std::ptrdiff_t len, double* out) {
  dot_tile_portable(u, ldu, mu, v, ldv, mv, len, out);
}
void symmetric_lower_product_avx2(const double* h, std::ptrdiff_t ld, const double* x,
                                  double* hx, int len) {
  symmetric_lower_product_portable(h, ld, x, hx, len);
}
void exp_shifted_avx2(const double* x, double shift, double* out, std::ptrdiff_t n) {
  exp_shifted_portable(x, shift, out, n);
}
// False although the _avx2 functions above can be called, because they are only the portable forms
// under another name; a comparison of the two would compare a function with itself.
bool avx2_fma_available() { return false; }

// Without indirect functions the public names are ordinary functions that forward directly. Their
// signatures have to stay equal to the ifunc declarations in the other branch, since callers see
// one set of prototypes.
double fast_dot(const double* a, const double* b, std::ptrdiff_t n) { return dot_portable(a, b, n); }
double fast_dot_centered(const double* a, double c, const double* b, std::ptrdiff_t n) {
  return dot_centered_portable(a, c, b, n);
}
void fast_sub_scaled(double* y, double a, const double* x, std::ptrdiff_t n) {
  sub_scaled_portable(y, a, x, n);
}
void fast_sub_scaled_centered(double* y, double a, const double* x, double c, std::ptrdiff_t n) {
  sub_scaled_centered_portable(y, a, x, c, n);
}
void fast_add_weighted_centered(double* y, const double* w, const double* x, double c, double a,
                                std::ptrdiff_t n) {
  add_weighted_centered_portable(y, w, x, c, a, n);
}
double fast_weighted_sumsq_centered(const double* w, const double* x, double c, std::ptrdiff_t n) {
  return weighted_sumsq_centered_portable(w, x, c, n);
}
double fast_coupled_dot_centered(const double* x, double c, const double* r, const double* u,
                                 const double* t, std::ptrdiff_t n) {
  return coupled_dot_centered_portable(x, c, r, u, t, n);
}
double fast_gather_dot(const double* values, const int* rows, int base, const double* v,
                       std::ptrdiff_t begin, std::ptrdiff_t end) {
  return gather_dot_portable(values, rows, base, v, begin, end);
}
void fast_gram_panel(const double* z, std::ptrdiff_t ld, int m, std::ptrdiff_t rows, double* g,
                     std::ptrdiff_t ldg) {
  gram_panel_portable(z, ld, m, rows, g, ldg);
}
void fast_exp_shifted(const double* x, double shift, double* out, std::ptrdiff_t n) {
  exp_shifted_portable(x, shift, out, n);
}
void fast_dot_tile(const double* u, std::ptrdiff_t ldu, int mu, const double* v,
                   std::ptrdiff_t ldv, int mv, std::ptrdiff_t len, double* out) {
  dot_tile_portable(u, ldu, mu, v, ldv, mv, len, out);
}
void fast_symmetric_lower_product(const double* h, std::ptrdiff_t ld, const double* x, double* hx,
                                  int len) {
  symmetric_lower_product_portable(h, ld, x, hx, len);
}

#endif

}  // namespace korvane
