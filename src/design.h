// The two ways a design is stored. They are the only code that touches design
// storage; the solver reaches the design through these members:
//   tdot(first, len, v, out)       out[p] = column(first + p)^T v
//   subtract(first, len, dd, r)    r -= X(:, first .. first + len - 1) * dd
//   add_scaled(first, len, dd, w, r)  r += w o (X(:, first .. first + len - 1) * dd)
//   weighted_gram(first, len, w, gram, work)  gram = X_g^T diag(w) X_g, len x len
//   n_obs()
// and the trait `step_before_divide`, the order in which the block update
// scales a column product: (dot / n) * step for the dense form, (dot * step) / n
// for the compressed form.
//
// Either form can also present the stored columns in another order and scale:
// solver column j is stored column map[j] times scale[j] (a dense design may
// also centre it by its mean, center[j], before scaling). With the three
// arrays left null the solver sees the columns exactly as stored. A column
// whose scale is 0 stands for a column of zeros and costs no work.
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

// Sum over i of (a[i] - c) * b[i]: the product of a centred column, with the
// centring done entry by entry so that a large mean cancels exactly where the
// column does not vary.
inline double dot_centered(const double* __restrict a, double c, const double* __restrict b,
                           std::ptrdiff_t n) {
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

// y -= a * (x - c).
inline void sub_scaled_centered(double* __restrict y, double a, const double* __restrict x,
                                double c, std::ptrdiff_t n) {
  std::ptrdiff_t i = 0;
  for (; i + 4 <= n; i += 4) {
    y[i] -= a * (x[i] - c);
    y[i + 1] -= a * (x[i + 1] - c);
    y[i + 2] -= a * (x[i + 2] - c);
    y[i + 3] -= a * (x[i + 3] - c);
  }
  for (; i < n; ++i) y[i] -= a * (x[i] - c);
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
  const double* x = nullptr;  // n_obs x n_stored columns, column-major
  int rows = 0;
  int cols = 0;
  const int* map = nullptr;        // stored column of each solver column
  const double* center = nullptr;  // mean subtracted from each solver column
  const double* scale = nullptr;   // factor of each solver column

  static constexpr bool step_before_divide = false;

  int n_obs() const { return rows; }
  const double* column(int j) const {
    return x + static_cast<std::ptrdiff_t>(map != nullptr ? map[j] : j) * rows;
  }
  bool plain() const { return center == nullptr && scale == nullptr; }
  double col_scale(int j) const { return scale != nullptr ? scale[j] : 1.0; }
  double col_center(int j) const { return center != nullptr ? center[j] : 0.0; }

  void tdot(int first, int len, const double* v, double* out) const {
    if (plain()) {
      for (int p = 0; p < len; ++p) out[p] = dot(column(first + p), v, rows);
      return;
    }
    for (int p = 0; p < len; ++p) {
      const int j = first + p;
      const double sc = col_scale(j);
      if (sc == 0.0) {
        out[p] = 0.0;
        continue;
      }
      const double d = center != nullptr ? dot_centered(column(j), center[j], v, rows)
                                         : dot(column(j), v, rows);
      out[p] = d * sc;
    }
  }

  // Columns whose change is exactly zero are skipped: they move nothing.
  void subtract(int first, int len, const double* dd, double* r) const {
    for (int p = 0; p < len; ++p) {
      if (dd[p] == 0.0) continue;
      const int j = first + p;
      if (plain()) {
        sub_scaled(r, dd[p], column(j), rows);
      } else if (center != nullptr) {
        sub_scaled_centered(r, dd[p] * col_scale(j), column(j), center[j], rows);
      } else {
        sub_scaled(r, dd[p] * col_scale(j), column(j), rows);
      }
    }
  }

  // gram[a * len + b] = sum_i w_i x_ia x_ib over the group's columns (both
  // triangles). `work` holds n_obs values.
  void weighted_gram(int first, int len, const double* w, double* gram, double* work) const {
    for (int a = 0; a < len; ++a) {
      const int ja = first + a;
      const double sa = col_scale(ja);
      const double ca = col_center(ja);
      const double* __restrict col = column(ja);
      if (sa == 0.0) {
        for (int b = 0; b <= a; ++b) gram[a * len + b] = gram[b * len + a] = 0.0;
        continue;
      }
      for (int i = 0; i < rows; ++i) work[i] = w[i] * (col[i] - ca);
      for (int b = 0; b <= a; ++b) {
        const int jb = first + b;
        const double sb = col_scale(jb);
        const double v = sb == 0.0 ? 0.0 : dot_centered(column(jb), col_center(jb), work, rows) * (sa * sb);
        gram[a * len + b] = gram[b * len + a] = v;
      }
    }
  }

  void add_scaled(int first, int len, const double* dd, const double* w, double* r) const {
    for (int p = 0; p < len; ++p) {
      if (dd[p] == 0.0) continue;
      const int j = first + p;
      const double a = plain() ? dd[p] : dd[p] * col_scale(j);
      const double c = col_center(j);
      const double* __restrict col = column(j);
      double* __restrict out = r;
      if (c == 0.0) {
        for (int i = 0; i < rows; ++i) out[i] = w[i] * (col[i] * a) + out[i];
      } else {
        for (int i = 0; i < rows; ++i) out[i] = w[i] * ((col[i] - c) * a) + out[i];
      }
    }
  }
};

struct SparseDesign {
  CscMatrix x;
  const int* map = nullptr;       // stored column of each solver column
  const double* scale = nullptr;  // factor of each solver column

  static constexpr bool step_before_divide = true;

  int n_obs() const { return x.n_obs; }
  bool plain() const { return map == nullptr && scale == nullptr; }
  int stored(int j) const { return map != nullptr ? map[j] : j; }
  double col_scale(int j) const { return scale != nullptr ? scale[j] : 1.0; }

  void tdot(int first, int len, const double* v, double* out) const {
    if (plain()) {
      spatx(x, v, out, first, first + len - 1);
      return;
    }
    for (int p = 0; p < len; ++p) {
      const double sc = col_scale(first + p);
      const int j = stored(first + p);
      double sum = 0.0;
      if (sc != 0.0) {
        const std::ptrdiff_t end = x.end(j);
        for (std::ptrdiff_t k = x.begin(j); k < end; ++k) sum += v[x.row(k)] * x.values[k];
      }
      out[p] = sum * sc;
    }
  }

  void subtract(int first, int len, const double* dd, double* r) const {
    if (plain()) {
      ymspax(x, dd, r, first, first + len - 1);
      return;
    }
    for (int p = 0; p < len; ++p) {
      const double a = dd[p] * col_scale(first + p);
      if (a == 0.0) continue;
      const int j = stored(first + p);
      const std::ptrdiff_t end = x.end(j);
      for (std::ptrdiff_t k = x.begin(j); k < end; ++k) r[x.row(k)] -= x.values[k] * a;
    }
  }

  // As the dense form; `work` holds n_obs values and is all zero on entry and
  // on return (one column at a time is scattered into it).
  void weighted_gram(int first, int len, const double* w, double* gram, double* work) const {
    for (int a = 0; a < len; ++a) {
      const int ja = stored(first + a);
      const double sa = col_scale(first + a);
      const std::ptrdiff_t ea = x.end(ja);
      double diag = 0.0;
      for (std::ptrdiff_t k = x.begin(ja); k < ea; ++k) {
        const double v = x.values[k];
        diag += w[x.row(k)] * v * v;
      }
      gram[a * len + a] = diag * (sa * sa);
      if (a + 1 == len) break;
      for (std::ptrdiff_t k = x.begin(ja); k < ea; ++k) work[x.row(k)] = w[x.row(k)] * x.values[k];
      for (int b = a + 1; b < len; ++b) {
        const int jb = stored(first + b);
        const std::ptrdiff_t eb = x.end(jb);
        double sum = 0.0;
        for (std::ptrdiff_t k = x.begin(jb); k < eb; ++k) sum += work[x.row(k)] * x.values[k];
        gram[a * len + b] = gram[b * len + a] = sum * (sa * col_scale(first + b));
      }
      for (std::ptrdiff_t k = x.begin(ja); k < ea; ++k) work[x.row(k)] = 0.0;
    }
  }

  void add_scaled(int first, int len, const double* dd, const double* w, double* r) const {
    if (plain()) {
      ypbspax(x, w, dd, r, first, first + len - 1);
      return;
    }
    for (int p = 0; p < len; ++p) {
      const double a = dd[p] * col_scale(first + p);
      if (a == 0.0) continue;
      const int j = stored(first + p);
      const std::ptrdiff_t end = x.end(j);
      for (std::ptrdiff_t k = x.begin(j); k < end; ++k) {
        const int i = x.row(k);
        r[i] = (x.values[k] * a) * w[i] + r[i];
      }
    }
  }
};

}  // namespace korvane

#endif
