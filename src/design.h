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
// Either form can also present the stored columns in another order, centre
// and scale: solver column j is (stored column map[j] - center[j]) * scale[j].
// With the three arrays left null the solver sees the columns exactly as
// stored. A column whose scale is 0 stands for a column of zeros and costs no
// work. The dense form centres entry by entry; the compressed form centres
// implicitly (the stored values never change and nothing is densified): the
// centre enters the products through the sum of the vector they act on, and
// the part of a column update common to every row goes into the shift of a
// ShiftedVector (below), so that an update costs the column's stored entries.
//
// Both forms also offer `source(v)`: v prepared for many products with the
// columns (itself, or v with its sum where the columns are centred
// implicitly), which the column products accept in place of v.
//
// With `fast` set, the column products and the residual update go through
// the dispatched kernels (AVX2/FMA where the processor has them): the same
// sums to rounding, in another order.
#ifndef KORVANE_DESIGN_H
#define KORVANE_DESIGN_H

#include <cmath>
#include <cstddef>
#include <type_traits>

#include "core.h"
#include "class_kernels.h"
#include "kernels.h"
#include "page_release.h"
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
  // A design in a mapped file larger than memory: the columns read are noted
  // and their pages released chunk by chunk (see page_release.h).
  PageRelease* release = nullptr;

  static constexpr bool step_before_divide = false;

  int n_obs() const { return rows - hole_len; }
  const double* column(int j) const {
    const double* col = x + static_cast<std::ptrdiff_t>(map != nullptr ? map[j] : j) * rows;
    if (release != nullptr) release->touch(col, sizeof(double) * static_cast<std::size_t>(rows));
    return col;
  }
  bool plain() const { return center == nullptr && scale == nullptr; }
  double col_scale(int j) const { return scale != nullptr ? scale[j] : 1.0; }
  double col_center(int j) const { return center != nullptr ? center[j] : 0.0; }
  const double* source(const double* v) const { return v; }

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

  // column(j)' (r + u o t), centred and scaled as tdot's, in one sweep.
  double coupled_dot(int j, const double* r, const double* u, const double* t) const {
    const double sc = col_scale(j);
    if (sc == 0.0) return 0.0;
    const double c = col_center(j);
    const double* col = column(j);
    double s = 0.0;
    runs([&](int off, int obs, int n) {
      s += fast ? fast_coupled_dot_centered(col + off, c, r + obs, u + obs, t + obs, n)
                : coupled_dot_centered_portable(col + off, c, r + obs, u + obs, t + obs, n);
    });
    return s * sc;
  }

  // coupled_dot of column j against m class blocks at once:
  // out[k] = column(j)' (r_k + u_k o t) with r_k = r + k stride (u_k alike),
  // the column and t read once for all classes.
  void coupled_dots(int j, const double* r, const double* u, const double* t,
                    std::ptrdiff_t stride, int m, double* out) const {
    for (int k = 0; k < m; ++k) out[k] = 0.0;
    const double sc = col_scale(j);
    if (sc == 0.0) return;
    const double c = col_center(j);
    const double* col = column(j);
    runs([&](int off, int obs, int n) {
      if (fast) {
        class_coupled_dots(col + off, c, r + obs, u + obs, t + obs, stride, m, n, out);
      } else {
        class_coupled_dots_portable(col + off, c, r + obs, u + obs, t + obs, stride, m, n, out);
      }
    });
    for (int k = 0; k < m; ++k) out[k] *= sc;
  }

  // tdot of column j against m class blocks at once: out[k] = column(j)' v_k
  // with v_k = v + k stride, the column read once for all classes.
  void class_tdot(int j, const double* v, std::ptrdiff_t stride, int m, double* out) const {
    for (int k = 0; k < m; ++k) out[k] = 0.0;
    const double sc = col_scale(j);
    if (sc == 0.0) return;
    const double c = col_center(j);
    const double* col = column(j);
    runs([&](int off, int obs, int n) {
      if (fast) {
        class_dots(col + off, c, v + obs, stride, m, n, out);
      } else {
        class_dots_portable(col + off, c, v + obs, stride, m, n, out);
      }
    });
    if (sc != 1.0) {
      for (int k = 0; k < m; ++k) out[k] *= sc;
    }
  }

  // Changes dd of column j in m class blocks at once: r_k -= dd_k w_k o
  // column(j) and t += column(j) o sum_k dd_k u_k (r_k = r + k stride, w_k
  // and u_k alike), in one sweep.
  void coupled_moves(int j, const double* dd, const double* w, double* r, const double* u,
                     double* t, std::ptrdiff_t stride, int m) const {
    const double sc = col_scale(j);
    if (sc == 0.0) return;
    const double c = col_center(j);
    const double* col = column(j);
    constexpr int kRun = 8;
    double a[kRun], b[kRun];
    for (int k0 = 0; k0 < m; k0 += kRun) {
      const int run = m - k0 < kRun ? m - k0 : kRun;
      bool any = false;
      for (int k = 0; k < run; ++k) {
        a[k] = -dd[k0 + k] * sc;
        b[k] = dd[k0 + k] * sc;
        any = any || dd[k0 + k] != 0.0;
      }
      if (!any) continue;
      const std::ptrdiff_t at = k0 * stride;
      runs([&](int off, int obs, int n) {
        if (fast) {
          class_moves(col + off, c, a, w + at + obs, r + at + obs, b, u + at + obs, t + obs,
                      stride, run, n);
        } else {
          class_moves_portable(col + off, c, a, w + at + obs, r + at + obs, b, u + at + obs,
                               t + obs, stride, run, n);
        }
      });
    }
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
  // `w_sum` (the sum of w) is not needed here; the compressed form reads it.
  void weighted_gram(int first, int len, const double* w, double* gram, double* work,
                     double w_sum = 0.0) const {
    (void)w_sum;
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

  // Panels for the tiled Gram kernel (see weighted_gram.h). A mapped design
  // that releases its pages notes each stretch of a column as it is read.
  bool panels_pay(const int*, int) const { return true; }
  // Panels may start at any observation and hold any number of them.
  static constexpr bool packs_any_rows = true;

  // z[k * ld + r] = root[i] * (column(cols[k])_i - c) * s for the
  // observations i = i0 + r, r < rows. (`cursor` is the compressed form's.)
  void pack_panel(const int* cols, int m, int i0, int count, const double* root, double* z,
                  std::ptrdiff_t ld, std::ptrdiff_t*) const {
    // The observations before the hole and those after it.
    int seg_obs[2], seg_len[2], seg_off[2], segs = 0;
    const int i1 = i0 + count;
    if (hole_len == 0 || i1 <= hole_first) {
      seg_obs[0] = i0, seg_len[0] = count, seg_off[0] = i0, segs = 1;
    } else if (i0 >= hole_first) {
      seg_obs[0] = i0, seg_len[0] = count, seg_off[0] = i0 + hole_len, segs = 1;
    } else {
      seg_obs[0] = i0, seg_len[0] = hole_first - i0, seg_off[0] = i0;
      seg_obs[1] = hole_first, seg_len[1] = i1 - hole_first, seg_off[1] = hole_first + hole_len;
      segs = 2;
    }
    for (int k = 0; k < m; ++k) {
      const int j = cols[k];
      const double sc = col_scale(j);
      const double c = col_center(j);
      const double* col = x + static_cast<std::ptrdiff_t>(map != nullptr ? map[j] : j) * rows;
      double* __restrict out = z + k * ld;
      for (int t = 0; t < segs; ++t) {
        const double* __restrict cl = col + seg_off[t];
        const double* __restrict rt = root + seg_obs[t];
        double* __restrict o = out + (seg_obs[t] - i0);
        const int len = seg_len[t];
        if (release != nullptr) release->touch(cl, sizeof(double) * static_cast<std::size_t>(len));
        for (int r = 0; r < len; ++r) o[r] = rt[r] * ((cl[r] - c) * sc);
      }
    }
  }

  // z[k * ld + t] = scale[t] * (column(cols[k])_i - c) * s for the
  // observations i = obs[t], t < count, in increasing order: the rows of a
  // panel picked one by one. (`cursor` and `restart` are the compressed
  // form's.)
  void gather_rows(const int* cols, int m, const int* obs, int count, const double* scale,
                   double* z, std::ptrdiff_t ld, std::ptrdiff_t*, bool) const {
    if (count <= 0) return;
    const int last = obs[count - 1] < hole_first ? obs[count - 1] : obs[count - 1] + hole_len;
    const int from = obs[0] < hole_first ? obs[0] : obs[0] + hole_len;
    for (int k = 0; k < m; ++k) {
      const int j = cols[k];
      const double sc = col_scale(j);
      const double c = col_center(j);
      const double* __restrict col = x + static_cast<std::ptrdiff_t>(map != nullptr ? map[j] : j) * rows;
      double* __restrict out = z + k * ld;
      if (release != nullptr) {
        release->touch(col + from, sizeof(double) * static_cast<std::size_t>(last - from + 1));
      }
      if (hole_len == 0) {
        for (int t = 0; t < count; ++t) out[t] = scale[t] * ((col[obs[t]] - c) * sc);
      } else {
        for (int t = 0; t < count; ++t) {
          const int i = obs[t] < hole_first ? obs[t] : obs[t] + hole_len;
          out[t] = scale[t] * ((col[i] - c) * sc);
        }
      }
    }
  }

  // Rows of observations per panel of the cross-product matrix below.
  static constexpr int kPanelRows = 128;

  // out[j * ld + k] = column j' column k for the solver columns 0 .. cols - 1
  // (centred and scaled), both triangles. The columns are copied a panel of
  // kPanelRows observations at a time, centred entry by entry (so a large
  // mean cancels as in the column products), and each panel's products are
  // added by the panel kernel, which forms the upper triangle only. `out`
  // has room for cols rounded up to a multiple of 4 rows and columns (the
  // panel is padded with zero columns); `tick` is called after each panel.
  template <class Tick>
  void cross_products(int cols, double* out, std::ptrdiff_t ld, Tick&& tick) const {
    const int wide = (cols + 3) / 4 * 4;
    for (int j = 0; j < wide; ++j) {
      for (int k = 0; k < wide; ++k) out[static_cast<std::ptrdiff_t>(j) * ld + k] = 0.0;
    }
    if (cols <= 0) return;
    Buffer<double> panel(static_cast<std::ptrdiff_t>(kPanelRows) * wide);
    double* b = panel.data();
    runs([&](int off, int, int n) {
      for (int i0 = 0; i0 < n; i0 += kPanelRows) {
        const int r = n - i0 < kPanelRows ? n - i0 : kPanelRows;
        const int padded = (r + 3) / 4 * 4;
        for (int j = 0; j < wide; ++j) {
          double* __restrict dst = b + static_cast<std::ptrdiff_t>(j) * padded;
          const double s = j < cols ? col_scale(j) : 0.0;
          int i = 0;
          if (s != 0.0) {
            const double* __restrict src =
                x + static_cast<std::ptrdiff_t>(map != nullptr ? map[j] : j) * rows + off + i0;
            // A mapped design notes the part of the column read, so that
            // its pages are released as the panels pass.
            if (release != nullptr) release->touch(src, sizeof(double) * static_cast<std::size_t>(r));
            const double c = col_center(j);
            if (c == 0.0 && s == 1.0) {
              for (; i < r; ++i) dst[i] = src[i];
            } else {
              for (; i < r; ++i) dst[i] = (src[i] - c) * s;
            }
          }
          for (; i < padded; ++i) dst[i] = 0.0;
        }
        if (fast) {
          fast_gram_panel(b, padded, wide, padded, out, ld);
        } else {
          gram_panel_portable(b, padded, wide, padded, out, ld);
        }
        tick();
      }
    });
    for (int j = 1; j < cols; ++j) {
      for (int k = 0; k < j; ++k) {
        out[static_cast<std::ptrdiff_t>(j) * ld + k] = out[static_cast<std::ptrdiff_t>(k) * ld + j];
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

// A vector of n values kept as stored + shift * base (base null: all ones),
// with the sum of those values. An update of an implicitly centred column
// moves every value (by the column's centre times the change); that common
// part is added to `shift`, and only the column's stored rows are written.
// `settle` moves the shift into the stored values, once per pass.
struct ShiftedVector;

// What a product with implicitly centred columns reads of a vector.
struct ShiftedView {
  const double* stored = nullptr;
  const double* base = nullptr;  // null: all ones
  double shift = 0.0;
  double sum = 0.0;  // sum of stored + shift * base
};

struct ShiftedVector {
  double* stored = nullptr;      // null: not attached to a vector
  const double* base = nullptr;  // null: all ones
  double base_sum = 0.0;
  double shift = 0.0;
  double sum = 0.0;
  int n = 0;

  bool attached() const { return stored != nullptr; }
  void detach() { stored = nullptr; }
  ShiftedView view() const { return {stored, base, shift, sum}; }

  // Takes `v` (n values, no pending shift) with weights `w` (null: ones).
  void attach(double* v, const double* w, int n_values) {
    stored = v;
    base = w;
    n = n_values;
    shift = 0.0;
    double bs = 0.0;
    if (w == nullptr) {
      bs = n_values;
    } else {
      for (int i = 0; i < n_values; ++i) bs += w[i];
    }
    base_sum = bs;
    sum = stored_sum();
  }
  // As attach, with the sum of `w` known.
  void attach(double* v, const double* w, double w_sum, int n_values) {
    stored = v;
    base = w;
    n = n_values;
    shift = 0.0;
    base_sum = w_sum;
    sum = stored_sum();
  }

  double stored_sum() const {
    double s0 = 0.0, s1 = 0.0, s2 = 0.0, s3 = 0.0;
    int i = 0;
    for (; i + 4 <= n; i += 4) {
      s0 += stored[i];
      s1 += stored[i + 1];
      s2 += stored[i + 2];
      s3 += stored[i + 3];
    }
    for (; i < n; ++i) s0 += stored[i];
    return (s0 + s1) + (s2 + s3);
  }
  // The sum of the values, formed afresh from the stored ones.
  double total() const { return stored_sum() + shift * base_sum; }

  // stored += (shift + extra) * base, shift = 0, and the sum counted afresh:
  // the values move by extra * base.
  void settle(double extra = 0.0) {
    const double k = shift + extra;
    double* __restrict v = stored;
    if (k != 0.0) {
      if (base == nullptr) {
        for (int i = 0; i < n; ++i) v[i] += k;
      } else {
        const double* __restrict w = base;
        for (int i = 0; i < n; ++i) v[i] += k * w[i];
      }
    }
    shift = 0.0;
    sum = stored_sum();
  }
};

struct SparseDesign {
  CscMatrix x;
  const int* map = nullptr;        // stored column of each solver column
  const double* scale = nullptr;   // factor of each solver column
  const double* center = nullptr;  // centre of each solver column (implicit)
  bool fast = false;

  static constexpr bool step_before_divide = true;

  int n_obs() const { return x.n_obs; }
  bool plain() const { return map == nullptr && scale == nullptr && center == nullptr; }
  bool centred() const { return center != nullptr; }
  int stored(int j) const { return map != nullptr ? map[j] : j; }
  double col_scale(int j) const { return scale != nullptr ? scale[j] : 1.0; }
  double col_center(int j) const { return center != nullptr ? center[j] : 0.0; }

  double gather(int j, const double* v) const {
    const std::ptrdiff_t begin = x.begin(j), end = x.end(j);
    // A column of one stored value gives its one product whichever way it is
    // summed: such columns (most of a very sparse design) stay inline.
    if (fast && end - begin > 1) return fast_gather_dot(x.values, x.rows, x.base, v, begin, end);
    double sum = 0.0;
    for (std::ptrdiff_t k = begin; k < end; ++k) sum += v[x.row(k)] * x.values[k];
    return sum;
  }
  // Sum of the absolute values that solver column j stores.
  double abs_sum(int j) const {
    const int s = stored(j);
    double sum = 0.0;
    for (std::ptrdiff_t k = x.begin(s); k < x.end(s); ++k) sum += std::fabs(x.values[k]);
    return sum;
  }
  // Sum of stored column j's values.
  double column_sum(int j) const {
    double s0 = 0.0, s1 = 0.0;
    std::ptrdiff_t k = x.begin(j);
    const std::ptrdiff_t end = x.end(j);
    for (; k + 2 <= end; k += 2) {
      s0 += x.values[k];
      s1 += x.values[k + 1];
    }
    if (k < end) s0 += x.values[k];
    return s0 + s1;
  }

  // v with its sum, for the products of implicitly centred columns.
  ShiftedView source(const double* v) const {
    ShiftedView sv{v, nullptr, 0.0, 0.0};
    if (centred()) {
      double s0 = 0.0, s1 = 0.0, s2 = 0.0, s3 = 0.0;
      const int n = x.n_obs;
      int i = 0;
      for (; i + 4 <= n; i += 4) {
        s0 += v[i];
        s1 += v[i + 1];
        s2 += v[i + 2];
        s3 += v[i + 3];
      }
      for (; i < n; ++i) s0 += v[i];
      sv.sum = (s0 + s1) + (s2 + s3);
    }
    return sv;
  }

  // out[p] = ((column - c) * s)^T v = s * (column^T v - c * sum(v)), v read
  // as stored + shift * base.
  void tdot(int first, int len, const ShiftedView& v, double* out) const {
    if (!centred() && v.shift == 0.0) {
      tdot(first, len, v.stored, out);
      return;
    }
    for (int p = 0; p < len; ++p) {
      const double sc = col_scale(first + p);
      if (sc == 0.0) {
        out[p] = 0.0;
        continue;
      }
      const int j = stored(first + p);
      double d = gather(j, v.stored);
      if (v.shift != 0.0) d += v.shift * (v.base != nullptr ? gather(j, v.base) : column_sum(j));
      out[p] = (d - col_center(first + p) * v.sum) * sc;
    }
  }

  void tdot(int first, int len, const double* v, double* out) const {
    if (centred()) {
      tdot(first, len, source(v), out);
      return;
    }
    if (plain() && !fast) {
      spatx(x, v, out, first, first + len - 1);
      return;
    }
    for (int p = 0; p < len; ++p) {
      const double sc = col_scale(first + p);
      out[p] = sc != 0.0 ? gather(stored(first + p), v) * sc : 0.0;
    }
  }

  // r -= Z dd over the group's columns; the part common to every row goes
  // into r.shift. r.base must be null (ones).
  void subtract(int first, int len, const double* dd, ShiftedVector& r) const {
    const double n = x.n_obs;
    for (int p = 0; p < len; ++p) {
      const double a = dd[p] * col_scale(first + p);
      if (a == 0.0) continue;
      const double c = col_center(first + p);
      const int j = stored(first + p);
      const std::ptrdiff_t end = x.end(j);
      double col_sum = 0.0;
      for (std::ptrdiff_t k = x.begin(j); k < end; ++k) {
        r.stored[x.row(k)] -= x.values[k] * a;
        col_sum += x.values[k];
      }
      r.shift += c * a;
      // The values fell by a * (column - c), which sums to a * (col_sum - n c).
      r.sum -= a * (col_sum - n * c);
    }
  }

  void subtract(int first, int len, const double* dd, double* r) const {
    if (plain()) {
      ymspax(x, dd, r, first, first + len - 1);
      return;
    }
    double common = 0.0;  // added to every row
    for (int p = 0; p < len; ++p) {
      const double a = dd[p] * col_scale(first + p);
      if (a == 0.0) continue;
      const int j = stored(first + p);
      const std::ptrdiff_t end = x.end(j);
      for (std::ptrdiff_t k = x.begin(j); k < end; ++k) r[x.row(k)] -= x.values[k] * a;
      common += col_center(first + p) * a;
    }
    if (common != 0.0) {
      for (int i = 0; i < x.n_obs; ++i) r[i] += common;
    }
  }

  // r += w o (Z dd) with w = r.base (null: ones); the part proportional to w
  // goes into r.shift.
  void add_scaled(int first, int len, const double* dd, ShiftedVector& r) const {
    const double* w = r.base;
    for (int p = 0; p < len; ++p) {
      const double a = dd[p] * col_scale(first + p);
      if (a == 0.0) continue;
      const int j = stored(first + p);
      const std::ptrdiff_t end = x.end(j);
      double moved = 0.0;
      for (std::ptrdiff_t k = x.begin(j); k < end; ++k) {
        const int i = x.row(k);
        const double t = (x.values[k] * a) * (w != nullptr ? w[i] : 1.0);
        r.stored[i] += t;
        moved += t;
      }
      const double ca = col_center(first + p) * a;
      r.shift -= ca;
      r.sum += moved - ca * r.base_sum;
    }
  }

  // gram[a * len + b] = z_a^T diag(w) z_b over the group's columns (both
  // triangles), z the solver's columns. `work` holds n_obs values and is all
  // zero on entry and on return (one column at a time is scattered into it).
  // `w_sum`, the sum of w, is formed here when not given (NaN) and the
  // columns are centred.
  void weighted_gram(int first, int len, const double* w, double* gram, double* work,
                     double w_sum = std::nan("")) const {
    if (centred()) {
      centred_weighted_gram(first, len, w, gram, work, w_sum);
      return;
    }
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

  // Panels for the tiled Gram kernel (see weighted_gram.h) pay where the
  // columns fill an eighth of their rows; sparser columns take their
  // products over their stored entries (list_gram).
  bool panels_pay(const int* cols, int m) const {
    std::ptrdiff_t stored_entries = 0;
    for (int k = 0; k < m; ++k) {
      const int j = stored(cols[k]);
      const std::ptrdiff_t e = x.end(j) - x.begin(j);
      stored_entries += e > 0 ? e : 0;
    }
    return 8 * stored_entries > static_cast<std::ptrdiff_t>(x.n_obs) * m;
  }

  // As the dense form's: the panels of one call come in increasing order of
  // i0 from 0, and cursor[k] keeps the position reached in column cols[k].
  void pack_panel(const int* cols, int m, int i0, int rows, const double* root, double* z,
                  std::ptrdiff_t ld, std::ptrdiff_t* cursor) const {
    const int i1 = i0 + rows;
    for (int k = 0; k < m; ++k) {
      const int j = stored(cols[k]);
      const double sc = col_scale(cols[k]);
      const double c = col_center(cols[k]);
      double* __restrict o = z + k * ld;
      const double* __restrict rt = root + i0;
      const double base = -c * sc;
      for (int r = 0; r < rows; ++r) o[r] = rt[r] * base;
      std::ptrdiff_t q = i0 == 0 ? x.begin(j) : cursor[k];
      const std::ptrdiff_t end = x.end(j);
      for (; q < end; ++q) {
        const int i = x.row(q);
        if (i >= i1) break;
        o[i - i0] = root[i] * ((x.values[q] - c) * sc);
      }
      cursor[k] = q;
    }
  }

  // As the dense form's, walking each column's stored entries once over the
  // calls that follow a restart (their observations increasing from call to
  // call): cursor[k] keeps the position reached in column cols[k].
  void gather_rows(const int* cols, int m, const int* obs, int count, const double* scale,
                   double* z, std::ptrdiff_t ld, std::ptrdiff_t* cursor, bool restart) const {
    for (int k = 0; k < m; ++k) {
      const int j = stored(cols[k]);
      const double sc = col_scale(cols[k]);
      const double c = col_center(cols[k]);
      const double base = -c * sc;
      double* __restrict o = z + k * ld;
      std::ptrdiff_t q = restart ? x.begin(j) : cursor[k];
      const std::ptrdiff_t end = x.end(j);
      for (int t = 0; t < count; ++t) {
        const int i = obs[t];
        while (q < end && x.row(q) < i) ++q;
        o[t] = scale[t] * (q < end && x.row(q) == i ? (x.values[q] - c) * sc : base);
      }
      cursor[k] = q;
    }
  }

  // gram[a * ldg + b] = z_a' diag(w) z_b / n over the solver columns
  // cols[0..m), both triangles, from the stored entries alone: each column
  // in turn scattered into `work` (n_obs zeros on entry and on return) and
  // the later ones gathered against it. Centres enter as in
  // centred_weighted_gram; `wx` takes the m sums x_a' w.
  void list_gram(const int* cols, int m, const double* w, double w_sum, double* gram,
                 std::ptrdiff_t ldg, double* work, double* wx) const {
    const double n = x.n_obs;
    for (int a = 0; a < m; ++a) {
      const int ja = stored(cols[a]);
      double s = 0.0;
      for (std::ptrdiff_t k = x.begin(ja); k < x.end(ja); ++k) s += w[x.row(k)] * x.values[k];
      wx[a] = s;
    }
    for (int a = 0; a < m; ++a) {
      const int ja = stored(cols[a]);
      const double sa = col_scale(cols[a]);
      const double ca = col_center(cols[a]);
      const std::ptrdiff_t ea = x.end(ja);
      double* row = gram + a * ldg;
      double diag = 0.0, w_stored = 0.0;
      for (std::ptrdiff_t k = x.begin(ja); k < ea; ++k) {
        const double wi = w[x.row(k)];
        const double z = x.values[k] - ca;
        diag += wi * z * z;
        w_stored += wi;
      }
      diag += ca * ca * (w_sum - w_stored);
      row[a] = sa == 0.0 ? 0.0 : diag * (sa * sa) / n;
      for (std::ptrdiff_t k = x.begin(ja); k < ea; ++k) work[x.row(k)] = w[x.row(k)] * x.values[k];
      for (int b = a + 1; b < m; ++b) {
        const int jb = stored(cols[b]);
        const double sb = col_scale(cols[b]);
        const double cb = col_center(cols[b]);
        const std::ptrdiff_t eb = x.end(jb);
        double cross = 0.0;
        for (std::ptrdiff_t k = x.begin(jb); k < eb; ++k) cross += work[x.row(k)] * x.values[k];
        const double v = cross - ca * wx[b] - cb * wx[a] + ca * cb * w_sum;
        row[b] = (sa == 0.0 || sb == 0.0) ? 0.0 : v * (sa * sb) / n;
      }
      for (std::ptrdiff_t k = x.begin(ja); k < ea; ++k) work[x.row(k)] = 0.0;
      for (int b = 0; b < a; ++b) row[b] = gram[b * ldg + a];
    }
  }

  // With centres: the diagonal as the stored rows' sum of w (x - c)^2 plus
  // c^2 times the weight of the rows not stored, so that a large centre
  // cancels entry by entry; off the diagonal
  //   x_a' W x_b - c_a x_b' w - c_b x_a' w + c_a c_b sum(w).
  void centred_weighted_gram(int first, int len, const double* w, double* gram, double* work,
                             double w_sum) const {
    if (!(w_sum == w_sum)) {
      w_sum = 0.0;
      for (int i = 0; i < x.n_obs; ++i) w_sum += w[i];
    }
    for (int a = 0; a < len; ++a) {
      const int ja = stored(first + a);
      const double sa = col_scale(first + a);
      const double ca = col_center(first + a);
      const std::ptrdiff_t ea = x.end(ja);
      double diag = 0.0, w_stored = 0.0, xw_a = 0.0;
      for (std::ptrdiff_t k = x.begin(ja); k < ea; ++k) {
        const double wi = w[x.row(k)];
        const double z = x.values[k] - ca;
        diag += wi * z * z;
        w_stored += wi;
        xw_a += wi * x.values[k];
      }
      diag += ca * ca * (w_sum - w_stored);
      gram[a * len + a] = sa == 0.0 ? 0.0 : diag * (sa * sa);
      if (a + 1 == len) break;
      for (std::ptrdiff_t k = x.begin(ja); k < ea; ++k) work[x.row(k)] = w[x.row(k)] * x.values[k];
      for (int b = a + 1; b < len; ++b) {
        const int jb = stored(first + b);
        const double sb = col_scale(first + b);
        const double cb = col_center(first + b);
        const std::ptrdiff_t eb = x.end(jb);
        double cross = 0.0, xw_b = 0.0;
        for (std::ptrdiff_t k = x.begin(jb); k < eb; ++k) {
          cross += work[x.row(k)] * x.values[k];
          xw_b += w[x.row(k)] * x.values[k];
        }
        const double v = cross - ca * xw_b - cb * xw_a + ca * cb * w_sum;
        gram[a * len + b] = gram[b * len + a] = (sa == 0.0 || sb == 0.0) ? 0.0 : v * (sa * sb);
      }
      for (std::ptrdiff_t k = x.begin(ja); k < ea; ++k) work[x.row(k)] = 0.0;
    }
  }

  void add_scaled(int first, int len, const double* dd, const double* w, double* r) const {
    if (plain()) {
      ypbspax(x, w, dd, r, first, first + len - 1);
      return;
    }
    double common = 0.0;  // times w, subtracted from every row
    for (int p = 0; p < len; ++p) {
      const double a = dd[p] * col_scale(first + p);
      if (a == 0.0) continue;
      const int j = stored(first + p);
      const std::ptrdiff_t end = x.end(j);
      for (std::ptrdiff_t k = x.begin(j); k < end; ++k) {
        const int i = x.row(k);
        r[i] = (x.values[k] * a) * w[i] + r[i];
      }
      common += col_center(first + p) * a;
    }
    if (common != 0.0) {
      for (int i = 0; i < x.n_obs; ++i) r[i] -= common * w[i];
    }
  }
};

// Whether a design centres its columns implicitly, so that the passes keep
// the vector they move as a ShiftedVector.
template <class Design>
struct CentresImplicitly : std::false_type {};
template <>
struct CentresImplicitly<SparseDesign> : std::true_type {};

// out[j * ld + k] = column j' column k for the solver columns 0 .. cols - 1
// of any design (centred and scaled as the design presents them), both
// triangles; `out` has room for cols rounded up to a multiple of 4 rows and
// columns. The dense form takes its panel kernel; the others form row j
// from column j written out in `work` (n_obs zeros, left zero), against
// columns j and after, which costs their stored entries. `ones` holds n_obs
// ones; `tick` is called every so often.
template <class Design, class Tick>
void form_cross_products(const Design& x, int cols, double* out, std::ptrdiff_t ld, double* work,
                         const double* ones, Tick&& tick) {
  if constexpr (std::is_same_v<Design, DenseDesign>) {
    x.cross_products(cols, out, ld, tick);
  } else {
    const double one = 1.0;
    const int n = x.n_obs();
    for (int j = 0; j < cols; ++j) {
      x.add_scaled(j, 1, &one, ones, work);
      x.tdot(j, cols - j, x.source(work), out + static_cast<std::ptrdiff_t>(j) * ld + j);
      for (int i = 0; i < n; ++i) work[i] = 0.0;
      tick();
    }
    for (int j = 1; j < cols; ++j) {
      for (int k = 0; k < j; ++k) {
        out[static_cast<std::ptrdiff_t>(j) * ld + k] = out[static_cast<std::ptrdiff_t>(k) * ld + j];
      }
    }
  }
}

}  // namespace korvane

#endif
