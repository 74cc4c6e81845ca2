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
//
// With `fast` set, the column products and the residual update go through
// the dispatched kernels (AVX2/FMA where the processor has them): the same
// sums to rounding, in another order.
#ifndef KORVANE_DESIGN_H
#define KORVANE_DESIGN_H

#include <cstddef>

#include "kernels.h"
#include "spmatmul.h"

namespace korvane {

// The solver's reference arithmetic; the designs switch to the dispatched
// kernels when `fast` is set.
inline double dot(const double* a, const double* b, std::ptrdiff_t n) {
  return dot_portable(a, b, n);
}
inline double dot_centered(const double* a, double c, const double* b, std::ptrdiff_t n) {
  return dot_centered_portable(a, c, b, n);
}
inline void sub_scaled(double* y, double a, const double* x, std::ptrdiff_t n) {
  sub_scaled_portable(y, a, x, n);
}

inline void sub_scaled_centered(double* y, double a, const double* x, double c,
                                std::ptrdiff_t n) {
  sub_scaled_centered_portable(y, a, x, c, n);
}

struct DenseDesign {
  const double* x = nullptr;  // rows x n_stored columns, column-major
  int rows = 0;               // stored rows (the column stride)
  int cols = 0;
  const int* map = nullptr;        // stored column of each solver column
  const double* center = nullptr;  // mean subtracted from each solver column
  const double* scale = nullptr;   // factor of each solver column
  bool fast = false;
  // Optional block of stored rows the solver does not see: observations
  // hole_first .. hole_first + hole_len - 1 are left out, and observation i
  // of the solver is stored row i below the block, i + hole_len from it on.
  // A design whose rows are sorted by fold fits each fold's training part in
  // place, without a copy.
  int hole_first = 0;
  int hole_len = 0;

  static constexpr bool step_before_divide = false;

  int n_obs() const { return rows - hole_len; }
  const double* column(int j) const {
    return x + static_cast<std::ptrdiff_t>(map != nullptr ? map[j] : j) * rows;
  }
  bool plain() const { return center == nullptr && scale == nullptr; }
  double col_scale(int j) const { return scale != nullptr ? scale[j] : 1.0; }
  double col_center(int j) const { return center != nullptr ? center[j] : 0.0; }

  // Calls f(stored offset, observation offset, length) for each contiguous
  // run of observations: one run, or the two around the hole.
  template <class F>
  void runs(F&& f) const {
    if (hole_len == 0) {
      f(0, 0, rows);
      return;
    }
    if (hole_first > 0) f(0, 0, hole_first);
    const int after = hole_first + hole_len;
    if (after < rows) f(after, hole_first, rows - after);
  }

  double column_dot(int j, const double* v) const {
    const double* col = column(j);
    if (hole_len == 0) return fast ? fast_dot(col, v, rows) : dot(col, v, rows);
    double s = 0.0;
    runs([&](int off, int obs, int len) {
      s += fast ? fast_dot(col + off, v + obs, len) : dot(col + off, v + obs, len);
    });
    return s;
  }
  double centered_dot(int j, const double* v) const {
    const double* col = column(j);
    const double c = center[j];
    if (hole_len == 0) {
      return fast ? fast_dot_centered(col, c, v, rows) : dot_centered(col, c, v, rows);
    }
    double s = 0.0;
    runs([&](int off, int obs, int len) {
      s += fast ? fast_dot_centered(col + off, c, v + obs, len)
                : dot_centered(col + off, c, v + obs, len);
    });
    return s;
  }

  void tdot(int first, int len, const double* v, double* out) const {
    if (plain()) {
      for (int p = 0; p < len; ++p) out[p] = column_dot(first + p, v);
      return;
    }
    for (int p = 0; p < len; ++p) {
      const int j = first + p;
      const double sc = col_scale(j);
      if (sc == 0.0) {
        out[p] = 0.0;
        continue;
      }
      const double d = center != nullptr ? centered_dot(j, v) : column_dot(j, v);
      out[p] = d * sc;
    }
  }

  // Columns whose change is exactly zero are skipped: they move nothing.
  void subtract(int first, int len, const double* dd, double* r) const {
    for (int p = 0; p < len; ++p) {
      if (dd[p] == 0.0) continue;
      const int j = first + p;
      const double* col = column(j);
      if (center != nullptr) {
        const double a = dd[p] * col_scale(j);
        const double c = center[j];
        runs([&](int off, int obs, int n) {
          if (fast) {
            fast_sub_scaled_centered(r + obs, a, col + off, c, n);
          } else {
            sub_scaled_centered(r + obs, a, col + off, c, n);
          }
        });
      } else {
        const double a = plain() ? dd[p] : dd[p] * col_scale(j);
        runs([&](int off, int obs, int n) {
          if (fast) {
            fast_sub_scaled(r + obs, a, col + off, n);
          } else {
            sub_scaled(r + obs, a, col + off, n);
          }
        });
      }
    }
  }

  // gram[a * len + b] = sum_i w_i x_ia x_ib over the group's columns (both
  // triangles). `work` holds n_obs values.
  void weighted_gram(int first, int len, const double* w, double* gram, double* work) const {
    if (len == 1) {
      const double s = col_scale(first);
      const double c = col_center(first);
      const double* col = column(first);
      double ss = 0.0;
      if (s != 0.0 && hole_len == 0) {
        ss = fast ? fast_weighted_sumsq_centered(w, col, c, rows)
                  : weighted_sumsq_centered_portable(w, col, c, rows);
      } else if (s != 0.0) {
        runs([&](int off, int obs, int n) {
          ss += fast ? fast_weighted_sumsq_centered(w + obs, col + off, c, n)
                     : weighted_sumsq_centered_portable(w + obs, col + off, c, n);
        });
      }
      gram[0] = ss * (s * s);
      return;
    }
    for (int a = 0; a < len; ++a) {
      const int ja = first + a;
      const double sa = col_scale(ja);
      const double ca = col_center(ja);
      const double* __restrict col = column(ja);
      if (sa == 0.0) {
        for (int b = 0; b <= a; ++b) gram[a * len + b] = gram[b * len + a] = 0.0;
        continue;
      }
      runs([&](int off, int obs, int n) {
        for (int i = 0; i < n; ++i) work[obs + i] = w[obs + i] * (col[off + i] - ca);
      });
      for (int b = 0; b <= a; ++b) {
        const int jb = first + b;
        const double sb = col_scale(jb);
        const double* colb = column(jb);
        const double cb = col_center(jb);
        double d = 0.0;
        if (hole_len == 0) {
          d = fast ? fast_dot_centered(colb, cb, work, rows) : dot_centered(colb, cb, work, rows);
        } else {
          runs([&](int off, int obs, int n) {
            d += fast ? fast_dot_centered(colb + off, cb, work + obs, n)
                      : dot_centered(colb + off, cb, work + obs, n);
          });
        }
        const double v = sb == 0.0 ? 0.0 : d * (sa * sb);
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
      const double* col = column(j);
      runs([&](int off, int obs, int n) {
        const double* __restrict cl = col + off;
        const double* __restrict wl = w + obs;
        double* __restrict out = r + obs;
        if (fast) {
          fast_add_weighted_centered(out, wl, cl, c, a, n);
        } else if (c == 0.0) {
          for (int i = 0; i < n; ++i) out[i] = wl[i] * (cl[i] * a) + out[i];
        } else {
          for (int i = 0; i < n; ++i) out[i] = wl[i] * ((cl[i] - c) * a) + out[i];
        }
      });
    }
  }
};

struct SparseDesign {
  CscMatrix x;
  const int* map = nullptr;       // stored column of each solver column
  const double* scale = nullptr;  // factor of each solver column
  bool fast = false;

  static constexpr bool step_before_divide = true;

  int n_obs() const { return x.n_obs; }
  bool plain() const { return map == nullptr && scale == nullptr; }
  int stored(int j) const { return map != nullptr ? map[j] : j; }
  double col_scale(int j) const { return scale != nullptr ? scale[j] : 1.0; }

  void tdot(int first, int len, const double* v, double* out) const {
    if (plain() && !fast) {
      spatx(x, v, out, first, first + len - 1);
      return;
    }
    for (int p = 0; p < len; ++p) {
      const double sc = col_scale(first + p);
      const int j = stored(first + p);
      double sum = 0.0;
      if (sc != 0.0) {
        if (fast) {
          sum = fast_gather_dot(x.values, x.rows, x.base, v, x.begin(j), x.end(j));
        } else {
          const std::ptrdiff_t end = x.end(j);
          for (std::ptrdiff_t k = x.begin(j); k < end; ++k) sum += v[x.row(k)] * x.values[k];
        }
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
