/*
 * Computes sums and updates over a centred column for several classes at once, four rows at a time
 * where AVX2 and FMA can be used. Each public entry asks at run time whether they are available;
 * if so, by_runs cuts the m classes into short runs and hands each to a template kernel, otherwise
 * the portable loop from the header does the whole job. Nothing is kept between calls. Results are
 * added to what out, r and t already hold, so the caller must set their starting values.
 */
#include "class_kernels.h"

#include "kernels.h"

#include <type_traits>

#if defined(__x86_64__) && defined(__GNUC__)
#define KORVANE_CLASS_AVX2 1
#include <immintrin.h>
#else
#define KORVANE_CLASS_AVX2 0
#endif

namespace korvane {

#if KORVANE_CLASS_AVX2
namespace {

// Folds the upper two lanes onto the lower two, then adds the remaining pair: (1, 2, 3, 4) becomes
// (4, 6), then 10. The target attribute lets this compile without AVX2 enabled for the whole
// build.
__attribute__((target("avx2,fma"))) inline double lane_sum(__m256d v) {
  const __m128d lo = _mm256_castpd256_pd128(v);
  const __m128d hi = _mm256_extractf128_pd(v, 1);
  const __m128d s = _mm_add_pd(lo, hi);
  return _mm_cvtsd_f64(_mm_add_sd(s, _mm_unpackhi_pd(s, s)));
}

// M classes per sweep, their sums in M registers.
template <int M>
__attribute__((target("avx2,fma"))) void coupled_dots_avx2(const double* x, double c,
                                                          const double* r, const double* u,
                                                          const double* t, std::ptrdiff_t stride,
                                                          std::ptrdiff_t n, double* out) {
  const __m256d cc = _mm256_set1_pd(c);
  __m256d s[M];
  for (int k = 0; k < M; ++k) s[k] = _mm256_setzero_pd();
  std::ptrdiff_t i = 0;
  for (; i + 4 <= n; i += 4) {
    const __m256d xc = _mm256_sub_pd(_mm256_loadu_pd(x + i), cc);
    const __m256d tv = _mm256_loadu_pd(t + i);
#pragma GCC unroll 8
    for (int k = 0; k < M; ++k) {
      const std::ptrdiff_t at = k * stride + i;
      // Forms r + u t with one fused step and folds it into the sum with another. Each rounds
      // once, so the last bits can differ from the portable loop.
      const __m256d v = _mm256_fmadd_pd(_mm256_loadu_pd(u + at), tv, _mm256_loadu_pd(r + at));
      s[k] = _mm256_fmadd_pd(xc, v, s[k]);
    }
  }
  for (int k = 0; k < M; ++k) {
    double sum = lane_sum(s[k]);
    // i still stands where the vector loop stopped, so this takes the last n mod 4 rows: with n =
    // 10, rows 8 and 9. With n below 4 it does all the work.
    for (std::ptrdiff_t j = i; j < n; ++j) {
      sum += (x[j] - c) * (r[k * stride + j] + u[k * stride + j] * t[j]);
    }
    out[k] += sum;
  }
}

template <int M>
__attribute__((target("avx2,fma"))) void dots_avx2(const double* x, double c, const double* v,
                                                  std::ptrdiff_t stride, std::ptrdiff_t n,
                                                  double* out) {
  const __m256d cc = _mm256_set1_pd(c);
  __m256d s[M];
  for (int k = 0; k < M; ++k) s[k] = _mm256_setzero_pd();
  std::ptrdiff_t i = 0;
  for (; i + 4 <= n; i += 4) {
    const __m256d xc = _mm256_sub_pd(_mm256_loadu_pd(x + i), cc);
#pragma GCC unroll 8
    for (int k = 0; k < M; ++k) s[k] = _mm256_fmadd_pd(xc, _mm256_loadu_pd(v + k * stride + i), s[k]);
  }
  for (int k = 0; k < M; ++k) {
    double sum = lane_sum(s[k]);
    for (std::ptrdiff_t j = i; j < n; ++j) sum += (x[j] - c) * v[k * stride + j];
    out[k] += sum;
  }
}

// Both updates share one pass over the rows: r changes per class, while t receives a single sum
// gathered over the M classes.
template <int M>
__attribute__((target("avx2,fma"))) void moves_avx2(const double* x, double c, const double* a,
                                                   const double* w, double* r, const double* b,
                                                   const double* u, double* t,
                                                   std::ptrdiff_t stride, std::ptrdiff_t n) {
  const __m256d cc = _mm256_set1_pd(c);
  __m256d av[M], bv[M];
  for (int k = 0; k < M; ++k) {
    av[k] = _mm256_set1_pd(a[k]);
    bv[k] = _mm256_set1_pd(b[k]);
  }
  std::ptrdiff_t i = 0;
  for (; i + 4 <= n; i += 4) {
    const __m256d xc = _mm256_sub_pd(_mm256_loadu_pd(x + i), cc);
    __m256d acc = _mm256_setzero_pd();
#pragma GCC unroll 8
    for (int k = 0; k < M; ++k) {
      const std::ptrdiff_t at = k * stride + i;
      _mm256_storeu_pd(r + at, _mm256_fmadd_pd(_mm256_loadu_pd(w + at), _mm256_mul_pd(xc, av[k]),
                                               _mm256_loadu_pd(r + at)));
      acc = _mm256_fmadd_pd(bv[k], _mm256_loadu_pd(u + at), acc);
    }
    // Stored only after the class loop, so t is loaded and written once per four rows however many
    // classes the run has.
    _mm256_storeu_pd(t + i, _mm256_fmadd_pd(xc, acc, _mm256_loadu_pd(t + i)));
  }
  if (i < n) {
    // Row pointers move on by i, but a and b hold one value per class and stay put. The stride is
    // unchanged because block k still begins k * stride past the shifted base.
    class_moves_portable(x + i, c, a, w + i, r + i, b, u + i, t + i, stride, M, n - i);
  }
}

// Classes in runs of at most 6 (registers for six sums and the shared
// vectors): f(k, run) with run a compile-time count.
template <class F>
void by_runs(int m, F&& f) {
  // For m = 14 the calls are (0, 6), (6, 6) and (12, 2); m = 0 makes none. As k < m here, the
  // remainder is at least 1 and default can only mean 6.
  for (int k = 0; k < m; k += 6) {
    switch (m - k < 6 ? m - k : 6) {
      case 1: f(k, std::integral_constant<int, 1>{}); break;
      case 2: f(k, std::integral_constant<int, 2>{}); break;
      case 3: f(k, std::integral_constant<int, 3>{}); break;
      case 4: f(k, std::integral_constant<int, 4>{}); break;
      case 5: f(k, std::integral_constant<int, 5>{}); break;
      default: f(k, std::integral_constant<int, 6>{}); break;
    }
  }
}

}  // namespace
#endif

void class_coupled_dots(const double* x, double c, const double* r, const double* u,
                        const double* t, std::ptrdiff_t stride, int m, std::ptrdiff_t n,
                        double* out) {
#if KORVANE_CLASS_AVX2
  // This test must come before any call to the AVX2 kernels, whose instructions would fault on a
  // processor lacking them.
  if (avx2_fma_available()) {
    by_runs(m, [&](int k, auto run) {
      coupled_dots_avx2<decltype(run)::value>(x, c, r + k * stride, u + k * stride, t, stride, n,
                                              out + k);
    });
    return;
  }
#endif
  class_coupled_dots_portable(x, c, r, u, t, stride, m, n, out);
}

void class_moves(const double* x, double c, const double* a, const double* w, double* r,
                 const double* b, const double* u, double* t, std::ptrdiff_t stride, int m,
                 std::ptrdiff_t n) {
#if KORVANE_CLASS_AVX2
  if (avx2_fma_available()) {
    by_runs(m, [&](int k, auto run) {
      const std::ptrdiff_t at = k * stride;
      // t is passed unshifted to every run, so each adds its own classes' share to the same rows.
      // With m = 8, t is updated twice, for classes 0 to 5 and then 6 and 7.
      moves_avx2<decltype(run)::value>(x, c, a + k, w + at, r + at, b + k, u + at, t, stride, n);
    });
    return;
  }
#endif
  class_moves_portable(x, c, a, w, r, b, u, t, stride, m, n);
}

void class_dots(const double* x, double c, const double* v, std::ptrdiff_t stride, int m,
                std::ptrdiff_t n, double* out) {
#if KORVANE_CLASS_AVX2
  if (avx2_fma_available()) {
    by_runs(m, [&](int k, auto run) {
      dots_avx2<decltype(run)::value>(x, c, v + k * stride, stride, n, out + k);
    });
    return;
  }
#endif
  class_dots_portable(x, c, v, stride, m, n, out);
}

}  // namespace korvane
