// The two ways a design is stored. They are the only code that touches design
// storage; the solver reaches the design through these members:
//   tdot(first, len, v, out)       out[p] = column(first + p)^T v
//   subtract(first, len, dd, r)    r -= X(:, first .. first + len - 1) * dd
//   add_scaled(first, len, dd, w, r)  r += w o (X(:, first .. first + len - 1) * dd)
//   n_obs()
// and the trait `step_before_divide`, the order in which the block update
// scales a column product: (dot / n) * step for the dense form, (dot * step) / n
// for the compressed form.
#ifndef KORVANE_DESIGN_H
#define KORVANE_DESIGN_H

#include <cstddef>

#include "spmatmul.h"

namespace korvane {

// Column dot product. Eight independent accumulators break the dependency chain
// of a single running sum, so the loop pipelines (and vectorises where the
// compiler is allowed to).
inline double dot(const double* __restrict a, const double* __restrict b, std::ptrdiff_t n) {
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

// y -= a * x.
inline void sub_scaled(double* __restrict y, double a, const double* __restrict x,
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

struct DenseDesign {
  const double* x = nullptr;  // n_obs x n_vars, column-major
  int rows = 0;
  int cols = 0;

  static constexpr bool step_before_divide = false;

  int n_obs() const { return rows; }
  const double* column(int j) const { return x + static_cast<std::ptrdiff_t>(j) * rows; }

  void tdot(int first, int len, const double* v, double* out) const {
    for (int p = 0; p < len; ++p) out[p] = dot(column(first + p), v, rows);
  }

  // Columns whose change is exactly zero are skipped: they move nothing.
  void subtract(int first, int len, const double* dd, double* r) const {
    for (int p = 0; p < len; ++p) {
      if (dd[p] != 0.0) sub_scaled(r, dd[p], column(first + p), rows);
    }
  }

  void add_scaled(int first, int len, const double* dd, const double* w, double* r) const {
    for (int p = 0; p < len; ++p) {
      if (dd[p] == 0.0) continue;
      const double a = dd[p];
      const double* __restrict col = column(first + p);
      double* __restrict out = r;
      for (int i = 0; i < rows; ++i) out[i] = w[i] * (col[i] * a) + out[i];
    }
  }
};

struct SparseDesign {
  CscMatrix x;

  static constexpr bool step_before_divide = true;

  int n_obs() const { return x.n_obs; }

  void tdot(int first, int len, const double* v, double* out) const {
    spatx(x, v, out, first, first + len - 1);
  }

  void subtract(int first, int len, const double* dd, double* r) const {
    ymspax(x, dd, r, first, first + len - 1);
  }

  void add_scaled(int first, int len, const double* dd, const double* w, double* r) const {
    ypbspax(x, w, dd, r, first, first + len - 1);
  }
};

}  // namespace korvane

#endif
