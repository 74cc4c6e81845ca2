// Products of one centred column with the class blocks of a stacked vector
// (blocks `stride` values apart), for the multinomial's steps of the whole
// softmax Hessian: the column and the shared vector t are read once for all
// m classes instead of once per class.
#ifndef KORVANE_CLASS_KERNELS_H
#define KORVANE_CLASS_KERNELS_H

#include <cstddef>

namespace korvane {

// out[k] += sum_i (x_i - c) (r[k s + i] + u[k s + i] t_i), k < m.
inline void class_coupled_dots_portable(const double* __restrict x, double c,
                                        const double* __restrict r, const double* __restrict u,
                                        const double* __restrict t, std::ptrdiff_t stride, int m,
                                        std::ptrdiff_t n, double* __restrict out) {
  for (int k = 0; k < m; ++k) {
    const double* rk = r + k * stride;
    const double* uk = u + k * stride;
    double s0 = 0.0, s1 = 0.0;
    std::ptrdiff_t i = 0;
    for (; i + 2 <= n; i += 2) {
      s0 += (x[i] - c) * (rk[i] + uk[i] * t[i]);
      s1 += (x[i + 1] - c) * (rk[i + 1] + uk[i + 1] * t[i + 1]);
    }
    for (; i < n; ++i) s0 += (x[i] - c) * (rk[i] + uk[i] * t[i]);
    out[k] += s0 + s1;
  }
}

// out[k] += sum_i (x_i - c) v[k s + i], k < m.
inline void class_dots_portable(const double* __restrict x, double c, const double* __restrict v,
                                std::ptrdiff_t stride, int m, std::ptrdiff_t n,
                                double* __restrict out) {
  for (int k = 0; k < m; ++k) {
    const double* vk = v + k * stride;
    double s0 = 0.0, s1 = 0.0;
    std::ptrdiff_t i = 0;
    for (; i + 2 <= n; i += 2) {
      s0 += (x[i] - c) * vk[i];
      s1 += (x[i + 1] - c) * vk[i + 1];
    }
    for (; i < n; ++i) s0 += (x[i] - c) * vk[i];
    out[k] += s0 + s1;
  }
}

// r[k s + i] += a_k w[k s + i] (x_i - c) for k < m, and
// t_i += (x_i - c) sum_k b_k u[k s + i]: a variable's change in m classes,
// the residual's share and the rank-one terms' share together.
inline void class_moves_portable(const double* __restrict x, double c, const double* a,
                                 const double* __restrict w, double* __restrict r,
                                 const double* b, const double* __restrict u,
                                 double* __restrict t, std::ptrdiff_t stride, int m,
                                 std::ptrdiff_t n) {
  for (std::ptrdiff_t i = 0; i < n; ++i) {
    const double xc = x[i] - c;
    double acc = 0.0;
    for (int k = 0; k < m; ++k) {
      const std::ptrdiff_t at = k * stride + i;
      r[at] = w[at] * (xc * a[k]) + r[at];
      acc = b[k] * u[at] + acc;
    }
    t[i] = xc * acc + t[i];
  }
}

// Dispatching entries: an AVX2/FMA form where the processor has it.
void class_coupled_dots(const double* x, double c, const double* r, const double* u,
                        const double* t, std::ptrdiff_t stride, int m, std::ptrdiff_t n,
                        double* out);
void class_moves(const double* x, double c, const double* a, const double* w, double* r,
                 const double* b, const double* u, double* t, std::ptrdiff_t stride, int m,
                 std::ptrdiff_t n);
void class_dots(const double* x, double c, const double* v, std::ptrdiff_t stride, int m,
                std::ptrdiff_t n, double* out);

}  // namespace korvane

#endif
