// The Newton system of a least-squares lasso on its support, solved directly
// on a compressed design.
//
// With the support's columns z_a = s_a (x_a - c_a 1) (stored column x_a,
// scale s_a, centre c_a) and the intercept, the system is
//   H [d; d0] = [g; g0],   H = [Z'Z / n + rho D, Z'1 / n; 1'Z / n, 1]
// (rho D a small ridge on the columns' diagonal). Written in the uncentred
// columns xs_a = s_a x_a and the intercept's part e = d0 - sum_a s_a c_a d_a
// of the fit's move, Z d + d0 1 = Xs d + e 1, the same quadratic has the
// Hessian
//   [A, b; b', 1],   A = Xs'Xs / n + rho D,   b = Xs'1 / n
// and right side [g + g0 k; g0] with k_a = s_a c_a. A is block-diagonal: two
// columns are coupled only through rows that both store, so the support
// splits into components of columns linked by shared rows. On a very sparse
// design these are small (most columns store one or two values), each is
// factored densely, and the intercept's border is eliminated through its
// Schur complement
//   e = (g0 - b' A^-1 (g + g0 k)) / (1 - b' A^-1 b),  d = A^-1 (g + g0 k) - e A^-1 b.
// The work is the support's stored entries times its components' sizes plus
// their cubes; the memory is linear in n and the support but for one dense
// block of at most kMaxBlock columns. A support with a larger component is
// refused (the caller then solves iteratively).
//
// Columns that coincide (standardized columns of one stored value in the same
// row) make Xs'Xs singular; the ridge keeps each block positive definite, and
// the step along such directions is what the ridge and the right side make of
// it, to be weighed by the caller's line search like any other.
#ifndef KORVANE_SUPPORT_SOLVE_H
#define KORVANE_SUPPORT_SOLVE_H

#include <cmath>
#include <cstddef>

#include "block_solve.h"
#include "core.h"
#include "kernels.h"
#include "spmatmul.h"

namespace korvane {

// In place Cholesky factorisation of the m x m matrix a (row-major, lower
// triangle used). False when a is not numerically positive definite.
inline bool cholesky_factor(double* a, int m) {
  const std::ptrdiff_t s = m;
  for (int j = 0; j < m; ++j) {
    double* rj = a + j * s;
    double d = rj[j];
    for (int k = 0; k < j; ++k) d -= rj[k] * rj[k];
    if (!(d > 0.0)) return false;
    d = std::sqrt(d);
    rj[j] = d;
    for (int i = j + 1; i < m; ++i) {
      double* ri = a + i * s;
      double v = ri[j];
      for (int k = 0; k < j; ++k) v -= ri[k] * rj[k];
      ri[j] = v / d;
    }
  }
  return true;
}

// Solves L L' x = b in place, L the factor left by cholesky_factor.
inline void cholesky_apply(const double* a, double* b, int m) {
  const std::ptrdiff_t s = m;
  for (int i = 0; i < m; ++i) {
    const double* ri = a + i * s;
    double v = b[i];
    for (int k = 0; k < i; ++k) v -= ri[k] * b[k];
    b[i] = v / ri[i];
  }
  for (int i = m - 1; i >= 0; --i) {
    double v = b[i];
    for (int k = i + 1; k < m; ++k) v -= a[k * s + i] * b[k];
    b[i] = v / a[i * s + i];
  }
}

// The support's columns as the solve reads them: stored column, scale and
// centre (null: none) of each unknown.
struct SupportColumns {
  const int* stored = nullptr;
  const double* scale = nullptr;
  const double* centre = nullptr;
};

struct SupportDirect {
  // Largest component factored densely: its factor costs about as much as
  // the iterative solve's products, and its matrix 32 KB.
  static constexpr int kMaxBlock = 64;

  Buffer<int> parent;     // per row: union-find parent, -1 for rows not yet met
  Buffer<int> touched;    // rows met, in order
  Buffer<int> count;      // per row (a component's root): its columns, then their next slot
  Buffer<int> root;       // per unknown: its component's root row (-1: stores nothing)
  Buffer<int> order;      // unknowns grouped by component
  Buffer<double> rowval;  // per row: the scattered column, zero between uses
  Buffer<double> yg, yb;  // per unknown: A^-1 (g + g0 k) and A^-1 b
  LazyArray block;
  int n_obs = 0;
  int max_block = kMaxBlock;  // largest component solved
  int largest = 0;        // columns of the largest component of the last solve
  int components = 0;     // components of the last solve
  bool ready = false;

  void init(int n, int unknowns) {
    n_obs = n;
    parent.reset(n);
    parent.fill(-1);
    touched.reset(n);
    count.reset(n);
    rowval.reset(n);
    root.reset(unknowns);
    order.reset(unknowns);
    yg.reset(unknowns);
    yb.reset(unknowns);
    block = LazyArray(static_cast<std::ptrdiff_t>(kMaxBlock) * kMaxBlock);
    ready = true;
  }

  int find(int i) {
    while (parent[i] != i) {
      parent[i] = parent[parent[i]];
      i = parent[i];
    }
    return i;
  }

  // Solves the system above for the m unknowns of `cols` (with `ridge` the
  // diagonal rho D, `rhs` m values and, with `intercept`, the intercept's
  // g0 after them) into `out` (same layout). Without an intercept the columns
  // must be uncentred. False, with `out` unspecified, when a component is too
  // large, a block is not positive definite or the border's complement is
  // not positive; every work array is left as on entry.
  bool solve(const CscMatrix& x, const SupportColumns& cols, int m, const double* ridge,
             const double* rhs, bool intercept, double* out) {
    const double n = static_cast<double>(n_obs);
    const bool centred = cols.centre != nullptr;
    if (centred && !intercept) return false;

    // Components: rows joined through the columns that store them.
    int n_touched = 0;
    for (int a = 0; a < m; ++a) {
      const int j = cols.stored[a];
      const std::ptrdiff_t begin = x.begin(j), end = x.end(j);
      int first = -1;
      for (std::ptrdiff_t q = begin; q < end; ++q) {
        const int i = x.row(q);
        if (parent[i] < 0) {
          parent[i] = i;
          count[i] = 0;
          touched[n_touched++] = i;
        }
        if (first < 0) {
          first = find(i);
        } else {
          const int ri = find(i);
          if (ri != first) parent[ri] = first;
        }
      }
    }
    // Columns per component, then each column's slot (counting sort by root).
    int singles = 0;  // unknowns that store nothing: components of their own
    for (int a = 0; a < m; ++a) {
      const int j = cols.stored[a];
      if (x.end(j) > x.begin(j)) {
        root[a] = find(x.row(x.begin(j)));
        ++count[root[a]];
      } else {
        root[a] = -1;
        ++singles;
      }
    }
    int filled = singles;
    components = singles;
    largest = singles > 0 ? 1 : 0;
    for (int t = 0; t < n_touched; ++t) {
      const int i = touched[t];
      if (parent[i] != i) continue;
      const int size = count[i];
      if (size > largest) largest = size;
      ++components;
      count[i] = filled;
      filled += size;
    }
    {
      int next_single = 0;
      for (int a = 0; a < m; ++a) {
        if (root[a] < 0) {
          order[next_single++] = a;
        } else {
          order[count[root[a]]++] = a;
        }
      }
    }
    for (int t = 0; t < n_touched; ++t) parent[touched[t]] = -1;
    if (largest > max_block) return false;

    // Each component's block: factor, two solves, its share of the border.
    const double g0 = intercept ? rhs[m] : 0.0;
    double bab = 0.0, bag = 0.0;
    double* h = block.data();
    for (int start = 0; start < m;) {
      int stop = start + 1;
      if (root[order[start]] >= 0) {
        while (stop < m && root[order[stop]] == root[order[start]]) ++stop;
      }
      const int mc = stop - start;
      const std::ptrdiff_t s = mc;
      for (int p = 0; p < mc; ++p) {
        const int a = order[start + p];
        const int j = cols.stored[a];
        const double sa = cols.scale != nullptr ? cols.scale[a] : 1.0;
        const std::ptrdiff_t begin = x.begin(j), end = x.end(j);
        double sum = 0.0, sq = 0.0;
        for (std::ptrdiff_t q = begin; q < end; ++q) {
          const double v = x.values[q] * sa;
          rowval[x.row(q)] = v;
          sum += v;
          sq += v * v;
        }
        h[p * s + p] = sq / n + ridge[a];
        for (int t = 0; t < p; ++t) {
          const int jb = cols.stored[order[start + t]];
          const double sb = cols.scale != nullptr ? cols.scale[order[start + t]] : 1.0;
          double dotp = 0.0;
          for (std::ptrdiff_t q = x.begin(jb); q < x.end(jb); ++q) {
            dotp += rowval[x.row(q)] * (x.values[q] * sb);
          }
          h[p * s + t] = dotp / n;
        }
        for (std::ptrdiff_t q = begin; q < end; ++q) rowval[x.row(q)] = 0.0;
        const double k = centred ? sa * cols.centre[a] : 0.0;
        yg[a] = rhs[a] + g0 * k;
        yb[a] = sum / n;
      }
      if (!cholesky_factor(h, mc)) return false;
      // The solves run on the component's slots of `out`, then go back.
      double* vg = out + start;
      for (int p = 0; p < mc; ++p) vg[p] = yg[order[start + p]];
      cholesky_apply(h, vg, mc);
      for (int p = 0; p < mc; ++p) {
        const int a = order[start + p];
        const double bp = yb[a];
        yg[a] = vg[p];
        vg[p] = bp;
      }
      if (intercept) {
        cholesky_apply(h, vg, mc);
        for (int p = 0; p < mc; ++p) {
          const int a = order[start + p];
          const double bp = yb[a];
          bab += bp * vg[p];
          bag += bp * yg[a];
          yb[a] = vg[p];
        }
      }
      start = stop;
    }

    if (!intercept) {
      for (int a = 0; a < m; ++a) out[a] = yg[a];
      return true;
    }
    const double schur = 1.0 - bab;
    if (!(schur > 0.0)) return false;
    const double e = (g0 - bag) / schur;
    double d0 = e;
    for (int a = 0; a < m; ++a) {
      out[a] = yg[a] - e * yb[a];
      if (centred) d0 += (cols.scale != nullptr ? cols.scale[a] : 1.0) * cols.centre[a] * out[a];
    }
    out[m] = d0;
    return std::isfinite(e) && std::isfinite(d0);
  }
};

// The same system on a dense design, solved exactly through the Gram matrix
// of the smaller side, for a support near saturation (about n columns),
// where the system is too ill-conditioned for a truncated iterative solve.
// With P = [Z, 1] (the support's columns and the intercept's, n x k):
//  - k <= n: (P'P / n + rho D) d = g, a k x k Cholesky factorisation;
//  - k > n:  P'P is singular and the system is consistent only for g in the
//    range of P' (at the minimiser on the support it is: the residual solves
//    P'r / n = g); its solution of least norm is d = P'z with
//    (P P' / n)^2 z = P g / n, two solves with one n x n factorisation of
//    P P' / n + rho' I (rho' the ridge on its mean diagonal).
// The work is n k min(n, k) for the Gram matrix and min(n, k)^3 / 3 for the
// factorisation; the memory n k + min(n, k)^2. The caller weighs the step by
// the objective itself, as any other.
struct SupportDense {
  Buffer<double> panel;  // padded n x k, column-major: column a of P
  Buffer<double> gram;   // min(n, k)^2, row-major
  Buffer<double> work;   // max(n, k)

  static double flops(int n, int k) {
    const double a = n, b = k, s = n < k ? a : b;
    return a * b * s + s * s * s / 3.0;
  }
  static std::ptrdiff_t padded(int len) { return (static_cast<std::ptrdiff_t>(len) + 3) / 4 * 4; }

  // fill(a, col) writes column a of P (n values) into col, which starts at
  // zero. `diag` holds each column's diagonal of P'P / n for the ridge.
  template <class Fill>
  bool solve(int n, int k, const Fill& fill, const double* diag, double ridge, const double* g,
             double* d) {
    if (n <= 0 || k <= 0) return false;
    const bool primal = k <= n;
    const int s = primal ? k : n;
    const std::ptrdiff_t np = padded(n), kp = padded(k);
    // Column-major P (primal: columns of length np) or P' (dual: the rows
    // of P as columns of length kp).
    // The support grows along a path: the buffers grow by half again, so
    // that a path reallocates them a few times only.
    const auto ensure = [](Buffer<double>& b, std::ptrdiff_t size) {
      if (b.size() < size) b.reset(size + size / 2);
    };
    const std::ptrdiff_t panel_size = np * k > kp * n ? np * k : kp * n;
    ensure(panel, panel_size);
    const std::ptrdiff_t gram_size = static_cast<std::ptrdiff_t>(s) * s;
    ensure(gram, gram_size);
    ensure(work, n > k ? n : k);
    double* pn = panel.data();
    double* a = gram.data();
    double* w = work.data();
    const double inv_n = 1.0 / n;
    if (primal) {
      for (std::ptrdiff_t i = 0; i < np * k; ++i) pn[i] = 0.0;
      for (int c = 0; c < k; ++c) fill(c, pn + c * np);
      for (std::ptrdiff_t i = 0; i < gram_size; ++i) a[i] = 0.0;
      fast_gram_panel(pn, np, k, np, a, k);
      for (int r = 0; r < k; ++r) {
        for (int c = r; c < k; ++c) {
          const double v = a[r * static_cast<std::ptrdiff_t>(k) + c] * inv_n;
          a[r * static_cast<std::ptrdiff_t>(k) + c] = v;
          a[c * static_cast<std::ptrdiff_t>(k) + r] = v;
        }
        a[r * static_cast<std::ptrdiff_t>(k) + r] += ridge * diag[r];
      }
      for (int c = 0; c < k; ++c) d[c] = g[c];
      return cholesky_solve_large(a, d, k);
    }
    // Dual: fill P column by column through w, stored transposed.
    for (std::ptrdiff_t i = 0; i < kp * n; ++i) pn[i] = 0.0;
    for (int c = 0; c < k; ++c) {
      for (int i = 0; i < n; ++i) w[i] = 0.0;
      fill(c, w);
      for (int i = 0; i < n; ++i) pn[i * kp + c] = w[i];
    }
    for (std::ptrdiff_t i = 0; i < gram_size; ++i) a[i] = 0.0;
    fast_gram_panel(pn, kp, n, kp, a, n);
    double mean_diag = 0.0;
    for (int r = 0; r < n; ++r) {
      for (int c = r; c < n; ++c) {
        const double v = a[r * static_cast<std::ptrdiff_t>(n) + c] * inv_n;
        a[r * static_cast<std::ptrdiff_t>(n) + c] = v;
        a[c * static_cast<std::ptrdiff_t>(n) + r] = v;
      }
      mean_diag += a[r * static_cast<std::ptrdiff_t>(n) + r];
    }
    mean_diag /= n;
    for (int r = 0; r < n; ++r) a[r * static_cast<std::ptrdiff_t>(n) + r] += ridge * mean_diag;
    // w = P g / n, then two solves, then d = P' w.
    for (int i = 0; i < n; ++i) {
      const double* row = pn + i * kp;
      double v = 0.0;
      for (int c = 0; c < k; ++c) v += row[c] * g[c];
      w[i] = v * inv_n;
    }
    if (!cholesky_solve_large(a, w, n)) return false;
    cholesky_apply(a, w, n);
    for (int c = 0; c < k; ++c) d[c] = 0.0;
    for (int i = 0; i < n; ++i) {
      const double* row = pn + i * kp;
      const double wi = w[i];
      for (int c = 0; c < k; ++c) d[c] += row[c] * wi;
    }
    for (int c = 0; c < k; ++c) {
      if (!std::isfinite(d[c])) return false;
    }
    return true;
  }
};

}  // namespace korvane

#endif
