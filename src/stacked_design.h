// A design for the families with several linear predictors per observation
// (multinomial classes, several responses): K predictors of n observations
// are stacked class by class into one vector of n K values (predictor k of
// observation i at k n + i), and each variable j of the base design becomes
// K solver columns, j K + k acting on block k only:
//   column j K + k = e_k (x) x_j,
// so a variable's K coefficients are contiguous and a group of variables is
// a contiguous run of solver columns, over which the group norms run. After
// the p K variable columns come, when asked for, K intercept columns: column
// p K + k is one on block k and zero elsewhere.
//
// Nothing is copied: every member reads the base design's columns (with its
// column order, centring and scaling) on one block of the stacked vector.
// The base is used through its plain-vector interface, so a compressed
// design's centring is applied per block, never as a common shift.
#ifndef KORVANE_STACKED_DESIGN_H
#define KORVANE_STACKED_DESIGN_H

#include <cstddef>
#include <type_traits>
#include <utility>

#include "core.h"
#include "design.h"

namespace korvane {

template <class Base>
struct StackedDesign {
  const Base& base;
  int classes = 1;           // K
  int base_cols = 0;         // p
  bool intercepts = false;   // K intercept columns after the variables
  // Scratch of one class's Gram matrix (weighted_gram), sized for the
  // longest group; the design is handed around as const.
  mutable Buffer<double> gram_part;

  static constexpr bool step_before_divide = Base::step_before_divide;

  StackedDesign(const Base& b, int k, int p, bool with_intercepts, int max_len)
      : base(b), classes(k), base_cols(p), intercepts(with_intercepts),
        gram_part(static_cast<std::ptrdiff_t>(max_len) * max_len) {}

  int block() const { return base.n_obs(); }
  int n_obs() const { return classes * base.n_obs(); }
  int n_cols() const { return classes * base_cols + (intercepts ? classes : 0); }
  const double* source(const double* v) const { return v; }

  // Base column (or -1 for an intercept) and class of solver column c.
  int variable(int c) const { return c < classes * base_cols ? c / classes : -1; }
  int class_of(int c) const {
    return c < classes * base_cols ? c % classes : c - classes * base_cols;
  }
  std::ptrdiff_t offset(int c) const {
    return static_cast<std::ptrdiff_t>(class_of(c)) * block();
  }

  template <class B, class = void>
  struct HasClassTdot : std::false_type {};
  template <class B>
  struct HasClassTdot<B, std::void_t<decltype(std::declval<const B&>().class_tdot(
                             0, nullptr, 0, 0, nullptr))>> : std::true_type {};

  void tdot(int first, int len, const double* v, double* out) const {
    const int n = block();
    for (int p = 0; p < len; ++p) {
      const int c = first + p;
      const double* vk = v + offset(c);
      const int j = variable(c);
      if (j >= 0) {
        // The variable's consecutive classes in one read of its column.
        int m = 1;
        if constexpr (HasClassTdot<Base>::value) {
          while (p + m < len && variable(c + m) == j) ++m;
        }
        if (m > 1) {
          if constexpr (HasClassTdot<Base>::value) base.class_tdot(j, vk, n, m, out + p);
        } else {
          base.tdot(j, 1, vk, out + p);
        }
        p += m - 1;
      } else {
        double s0 = 0.0, s1 = 0.0, s2 = 0.0, s3 = 0.0;
        int i = 0;
        for (; i + 4 <= n; i += 4) {
          s0 += vk[i];
          s1 += vk[i + 1];
          s2 += vk[i + 2];
          s3 += vk[i + 3];
        }
        for (; i < n; ++i) s0 += vk[i];
        out[p] = (s0 + s1) + (s2 + s3);
      }
    }
  }

  void subtract(int first, int len, const double* dd, double* r) const {
    const int n = block();
    for (int p = 0; p < len; ++p) {
      if (dd[p] == 0.0) continue;
      const int c = first + p;
      double* rk = r + offset(c);
      const int j = variable(c);
      if (j >= 0) {
        base.subtract(j, 1, dd + p, rk);
      } else {
        const double d = dd[p];
        for (int i = 0; i < n; ++i) rk[i] -= d;
      }
    }
  }

  void add_scaled(int first, int len, const double* dd, const double* w, double* r) const {
    const int n = block();
    for (int p = 0; p < len; ++p) {
      if (dd[p] == 0.0) continue;
      const int c = first + p;
      const std::ptrdiff_t off = offset(c);
      const int j = variable(c);
      if (j >= 0) {
        base.add_scaled(j, 1, dd + p, w + off, r + off);
      } else {
        const double d = dd[p];
        const double* __restrict wk = w + off;
        double* __restrict rk = r + off;
        for (int i = 0; i < n; ++i) rk[i] = wk[i] * d + rk[i];
      }
    }
  }

  // out = w_k o column c over the n values of c's block k (w holds n K
  // values, as the stacked vectors): the column's non-zero block alone.
  void weighted_column(int c, const double* w, double* out) const {
    const int n = block();
    const double* wk = w + offset(c);
    const int j = variable(c);
    if (j < 0) {
      for (int i = 0; i < n; ++i) out[i] = wk[i];
      return;
    }
    for (int i = 0; i < n; ++i) out[i] = 0.0;
    const double one = 1.0;
    base.add_scaled(j, 1, &one, wk, out);
  }

  // A base that takes column(j)' (r + u o t) in one sweep (coupled_dot):
  // the softmax Hessian's single columns then read their gradient from the
  // design, the residual and its own vectors, with no row of their own.
  template <class B, class = void>
  struct HasCoupledDot : std::false_type {};
  template <class B>
  struct HasCoupledDot<B, std::void_t<decltype(std::declval<const B&>().coupled_dot(
                              0, nullptr, nullptr, nullptr))>> : std::true_type {};
  static constexpr bool fuses_coupling = HasCoupledDot<Base>::value;

  // column c' (r + u o t) over c's block: r and u hold n K values (stacked),
  // t holds n.
  double coupled_dot(int c, const double* r, const double* u, const double* t) const {
    const std::ptrdiff_t off = offset(c);
    const int j = variable(c);
    if (j >= 0) return base.coupled_dot(j, r + off, u + off, t);
    const int n = block();
    double s = 0.0;
    for (int i = 0; i < n; ++i) s += r[off + i] + u[off + i] * t[i];
    return s;
  }

  // coupled_dot of the columns first .. first + len - 1 into out: the
  // consecutive classes of one variable in one sweep of its base column.
  void coupled_dots(int first, int len, const double* r, const double* u, const double* t,
                    double* out) const {
    int p = 0;
    while (p < len) {
      const int c = first + p;
      const int j = variable(c);
      if (j < 0) {
        out[p++] = coupled_dot(c, r, u, t);
        continue;
      }
      int m = 1;
      while (p + m < len && variable(c + m) == j) ++m;
      const std::ptrdiff_t off = offset(c);
      base.coupled_dots(j, r + off, u + off, t, block(), m, out + p);
      p += m;
    }
  }

  // The changes dd of the columns first .. first + len - 1, both shares of
  // the whole Hessian's model at once: r -= dd_c w_k o column c (as
  // add_scaled with -dd) and t += dd_c u_k o column c (as add_block_scaled),
  // one sweep of each variable's base column for its consecutive classes.
  void coupled_moves(int first, int len, const double* dd, const double* w, double* r,
                     const double* u, double* t) const {
    const int n = block();
    int p = 0;
    while (p < len) {
      const int c = first + p;
      const int j = variable(c);
      if (j < 0) {
        const double d = dd[p++];
        if (d == 0.0) continue;
        const std::ptrdiff_t off = offset(c);
        const double neg = -d;
        for (int i = 0; i < n; ++i) r[off + i] = w[off + i] * neg + r[off + i];
        for (int i = 0; i < n; ++i) t[i] = u[off + i] * d + t[i];
        continue;
      }
      int m = 1;
      while (p + m < len && variable(c + m) == j) ++m;
      const std::ptrdiff_t off = offset(c);
      base.coupled_moves(j, dd + p, w + off, r + off, u + off, t, n, m);
      p += m;
    }
  }

  // t += d w_k o column c over c's block k (w holds n K values, t holds n).
  void add_block_scaled(int c, double d, const double* w, double* t) const {
    const double* wk = w + offset(c);
    const int j = variable(c);
    if (j >= 0) {
      base.add_scaled(j, 1, &d, wk, t);
      return;
    }
    const int n = block();
    for (int i = 0; i < n; ++i) t[i] = wk[i] * d + t[i];
  }

  // gram[a len + b] = column a' diag(w) column b over the group's columns:
  // zero between columns of different classes, the base design's weighted
  // Gram matrix on block k between columns of class k.
  void weighted_gram(int first, int len, const double* w, double* gram, double* work,
                     double w_sum = 0.0) const {
    (void)w_sum;
    const std::ptrdiff_t cells = static_cast<std::ptrdiff_t>(len) * len;
    for (std::ptrdiff_t k = 0; k < cells; ++k) gram[k] = 0.0;
    const int n = block();
    double* part = gram_part.data();
    for (int k = 0; k < classes; ++k) {
      // The group's columns of class k: positions p0, p0 + K, ... (variables),
      // or one intercept column.
      int p0 = -1, count = 0, j0 = -1;
      for (int p = 0; p < len; ++p) {
        if (class_of(first + p) != k) continue;
        if (p0 < 0) {
          p0 = p;
          j0 = variable(first + p);
        }
        ++count;
      }
      if (count == 0) continue;
      const std::ptrdiff_t off = static_cast<std::ptrdiff_t>(k) * n;
      if (j0 < 0) {
        double s = 0.0;
        for (int i = 0; i < n; ++i) s += w[off + i];
        gram[static_cast<std::ptrdiff_t>(p0) * len + p0] = s;
        continue;
      }
      // Variable columns of one class are consecutive base columns.
      base.weighted_gram(j0, count, w + off, part, work + off);
      for (int a = 0; a < count; ++a) {
        const int pa = p0 + a * classes;
        for (int b = 0; b < count; ++b) {
          gram[static_cast<std::ptrdiff_t>(pa) * len + p0 + b * classes] =
              part[static_cast<std::ptrdiff_t>(a) * count + b];
        }
      }
    }
  }
};

}  // namespace korvane

#endif
