// Solving one group's block exactly, and bounding a group's curvature in
// memory linear in its size.
//
// The block step. With the other groups held fixed, the loss restricted to
// group g is (exactly for least squares, and for the quadratic model of a
// Newton loss) the quadratic
//   q(b) = 1/2 b' H b - c' b,   H = X_g' W X_g / n,  c = X_g' v / n + H b_old
// (v the residual, W the observation weights, 1 for least squares), so the
// block minimiser of q plus the group's penalty needs no further product with
// the design: it is found by proximal-gradient iterations on the small matrix
// H, each costing len^2 instead of n len. One such solve replaces the single
// step of length 1 / lambda_max(H) whose progress, on a group whose Gram
// matrix is ill-conditioned (correlated columns, a column in other units),
// is a fraction lambda_min / lambda_max of the way per pass.
//
// The iterations are accelerated (Nesterov's momentum, restarted whenever the
// step turns against it), so they need about sqrt(lambda_max / lambda_min)
// per decade of accuracy. Their fixed points are those of the single block
// step: the prox of the penalty at b + (c - H b) / L is the same composition
// of soft-thresholds, subgroup and group shrinks and the box.
#ifndef KORVANE_BLOCK_SOLVE_H
#define KORVANE_BLOCK_SOLVE_H

#include <cmath>
#include <cstddef>
#include <limits>
#include <memory>
#include <new>

#include "core.h"
#include "problem.h"
#include "sgl_subfuns.h"
#include "weighted_gram.h"

namespace korvane {

// Uninitialised owned array of doubles: a region reserved once per call whose
// pages are touched only when a part of it is used.
class LazyArray {
 public:
  LazyArray() = default;
  explicit LazyArray(std::ptrdiff_t n) {
    if (n <= 0) return;
    const auto count = static_cast<std::size_t>(n);
    if (count > std::numeric_limits<std::size_t>::max() / sizeof(double)) {
      throw AllocationFailure{std::numeric_limits<std::size_t>::max()};
    }
    double* p = new (std::nothrow) double[count];
    if (p == nullptr) throw AllocationFailure{count * sizeof(double)};
    data_.reset(p);
    size_ = n;
  }
  double* data() { return data_.get(); }
  std::ptrdiff_t size() const { return size_; }

 private:
  std::unique_ptr<double[]> data_;
  std::ptrdiff_t size_ = 0;
};

// Largest eigenvalue of the symmetric tridiagonal matrix with diagonal a[0..m)
// and off-diagonal b[0..m-1), by bisection on Sturm counts.
inline double tridiagonal_top_eigenvalue(const double* a, const double* b, int m) {
  if (m <= 0) return 0.0;
  double lo = a[0], hi = a[0];
  for (int i = 0; i < m; ++i) {
    const double r = (i > 0 ? std::fabs(b[i - 1]) : 0.0) + (i + 1 < m ? std::fabs(b[i]) : 0.0);
    if (a[i] - r < lo) lo = a[i] - r;
    if (a[i] + r > hi) hi = a[i] + r;
  }
  // Number of eigenvalues below x.
  auto below = [&](double x) {
    int count = 0;
    double d = 1.0;
    for (int i = 0; i < m; ++i) {
      const double off = i > 0 ? b[i - 1] * b[i - 1] : 0.0;
      d = (a[i] - x) - (i > 0 ? off / d : 0.0);
      if (d == 0.0) d = -std::numeric_limits<double>::epsilon() * (std::fabs(x) + 1e-300);
      if (d < 0.0) ++count;
    }
    return count;
  };
  for (int it = 0; it < 200 && hi - lo > 4.0 * std::numeric_limits<double>::epsilon() *
                                             (std::fabs(hi) + std::fabs(lo)); ++it) {
    const double mid = 0.5 * (lo + hi);
    if (below(mid) >= m) {
      hi = mid;  // every eigenvalue is below mid
    } else {
      lo = mid;
    }
  }
  return hi;
}

// Lanczos iteration for the largest eigenvalue of a symmetric positive
// semidefinite operator of dimension `dim`, with full reorthogonalisation.
// Resumable: the caller supplies the product and runs the steps, so that it
// can check for interrupts between them; every member is plain data and the
// work memory is the caller's (basis: max_steps * dim values; vec, prod: dim
// values each; alpha, beta: max_steps values each).
//
// The Ritz value rises to the largest eigenvalue from below; the iteration
// stops when it has settled to a relative 1e-13 over two steps or the Krylov
// space is exhausted, and `bound()` adds a relative margin that covers what
// remains, so that a step of length 1 / bound() never overshoots.
struct LanczosTop {
  int dim = 0;
  int max_steps = 0;
  int steps = 0;
  double* basis = nullptr;
  double* prod = nullptr;  // the product of the operator with the newest vector
  double* alpha = nullptr;
  double* beta = nullptr;
  double theta = 0.0;
  double residual = 0.0;  // norm of the last residual vector
  int settled = 0;
  bool done = false;

  static constexpr double kSettle = 1e-13;
  static constexpr double kMargin = 1e-6;

  // Starts from a fixed vector with entries of varying size, so that no
  // eigenvector of a structured operator is orthogonal to it by accident.
  void start(int dim_, int max_steps_, double* basis_, double* prod_, double* alpha_,
             double* beta_) {
    dim = dim_;
    max_steps = max_steps_ < dim_ ? max_steps_ : dim_;
    basis = basis_;
    prod = prod_;
    alpha = alpha_;
    beta = beta_;
    steps = 0;
    theta = 0.0;
    settled = 0;
    done = dim <= 0 || max_steps <= 0;
    double ss = 0.0;
    for (int i = 0; i < dim; ++i) {
      basis[i] = 1.0 + 0.5 * std::sin(1.0 + 0.7 * i);
      ss += basis[i] * basis[i];
    }
    const double s = ss > 0.0 ? 1.0 / std::sqrt(ss) : 0.0;
    for (int i = 0; i < dim; ++i) basis[i] *= s;
  }

  // The vector whose product the next step needs.
  const double* next_vector() const {
    return basis + static_cast<std::ptrdiff_t>(steps) * dim;
  }

  // One step, given prod = A * next_vector().
  void step() {
    const std::ptrdiff_t d = dim;
    double* q = basis + steps * d;
    double a = 0.0;
    for (std::ptrdiff_t i = 0; i < d; ++i) a += q[i] * prod[i];
    alpha[steps] = a;
    // Orthogonalise the product against every basis vector, twice.
    for (int pass = 0; pass < 2; ++pass) {
      for (int k = 0; k <= steps; ++k) {
        const double* qk = basis + k * d;
        double h = 0.0;
        for (std::ptrdiff_t i = 0; i < d; ++i) h += qk[i] * prod[i];
        for (std::ptrdiff_t i = 0; i < d; ++i) prod[i] -= h * qk[i];
      }
    }
    double nb = 0.0;
    for (std::ptrdiff_t i = 0; i < d; ++i) nb += prod[i] * prod[i];
    nb = std::sqrt(nb);
    ++steps;
    const double previous = theta;
    theta = tridiagonal_top_eigenvalue(alpha, beta, steps);
    if (steps > 1 && theta - previous <= kSettle * std::fabs(theta)) {
      ++settled;
    } else {
      settled = 0;
    }
    const double scale = std::fabs(theta) > std::fabs(a) ? std::fabs(theta) : std::fabs(a);
    residual = nb;
    if (!(nb > 1e-13 * scale) || !(nb == nb)) {
      // The Krylov space is invariant: its top eigenvalue is exact.
      residual = 0.0;
      settled = 2;
    }
    if (settled >= 2 || steps >= max_steps) {
      done = true;
      return;
    }
    beta[steps - 1] = nb;
    double* qn = basis + steps * d;
    for (std::ptrdiff_t i = 0; i < d; ++i) qn[i] = prod[i] / nb;
  }

  // Unsettled after the last step, the residual's norm is added: an
  // eigenvalue lies within it of the Ritz value.
  double bound() const {
    if (!(theta > 0.0)) return 0.0;
    return theta * (1.0 + kMargin) + (settled >= 2 ? 0.0 : residual);
  }
};

// Groups up to this many columns finish their block solve with Newton steps.
constexpr int kNewtonMaxLen = 64;

// Work of the block solves, sized once per call for the longest eligible group.
struct BlockWork {
  Buffer<double> x, y, prev, s, hx, c;
  Buffer<double> jac, rhs, trial;  // Newton steps: a matrix and two vectors on the support
  Buffer<int> support;
  BlockWork() = default;
  explicit BlockWork(int len)
      : x(len), y(len), prev(len), s(len), hx(len), c(len),
        jac(static_cast<std::ptrdiff_t>(len < kNewtonMaxLen ? len : kNewtonMaxLen) *
            (len < kNewtonMaxLen ? len : kNewtonMaxLen)),
        rhs(len), trial(len), support(len) {}
};

// Rows at least this long take the vectorised dot product kernel (shorter
// ones keep the plain sums, and with them their rounding).
constexpr int kLongRow = 128;
// Rows at least this long: a matrix of 800 kB and more, whose products
// are bound by reading it.
constexpr int kLargeMatrixRow = 320;

// hx = H x, H row-major len x len.
inline void symmetric_product(const double* h, const double* x, double* hx, int len) {
  if (len >= kLargeMatrixRow) {
    // A matrix past the faster caches: its lower triangle is read once.
    fast_symmetric_lower_product(h, len, x, hx, len);
    return;
  }
  if (len >= kLongRow) {
    // Four rows at a time: x is loaded once for four products.
    double t[8];
    for (int a = 0; a < len; a += 4) {
      const int mv = len - a < 4 ? len - a : 4;
      fast_dot_tile(x, 0, 1, h + static_cast<std::ptrdiff_t>(a) * len, len, mv, len, t);
      for (int q = 0; q < mv; ++q) hx[a + q] = t[q];
    }
    return;
  }
  for (int a = 0; a < len; ++a) {
    const double* row = h + static_cast<std::ptrdiff_t>(a) * len;
    double s0 = 0.0, s1 = 0.0, s2 = 0.0, s3 = 0.0;
    int b = 0;
    for (; b + 4 <= len; b += 4) {
      s0 += row[b] * x[b];
      s1 += row[b + 1] * x[b + 1];
      s2 += row[b + 2] * x[b + 2];
      s3 += row[b + 3] * x[b + 3];
    }
    for (; b < len; ++b) s0 += row[b] * x[b];
    hx[a] = (s0 + s1) + (s2 + s3);
  }
}

// q(b) + the group's penalty, for b holding the group's len coefficients.
// `beta_for_penalty` is a full-length view whose group span is b.
inline double block_objective(const Problem& pb, int g, const Levels& lv, const double* h,
                              const double* c, const double* b, double* hx) {
  const int len = pb.layout.len[g];
  symmetric_product(h, b, hx, len);
  double quad = 0.0;
  for (int p = 0; p < len; ++p) quad += b[p] * (0.5 * hx[p] - c[p]);
  return quad + group_penalty(pb, g, lv, b);
}

// Minimises 1/2 b' H b - c' b plus the group's penalty (and its box, applied
// as the block step applies it) from the start b[0..len), in place. `lip` is
// at least the largest eigenvalue of H. Iterates until a step moves the
// coefficients by less than `accuracy` in lip^2 |move|^2 (or by less than
// `relative` times the first step's move), or `max_iter` iterations. Returns
// the iterations taken.
//
// With `fine_below` set, a block whose first step moves less than that (a
// block at the passes' end) is solved to `fine` instead: the passes then stop
// at the block's own minimiser, not wherever a coarse solve left it.
inline int minimize_block(const Problem& pb, int g, const Levels& lv, const double* h,
                          const double* c, double lip, double* b, BlockWork& w, double accuracy,
                          int max_iter, double relative = 0.0, double fine_below = 0.0,
                          double fine = 0.0) {
  const int len = pb.layout.len[g];
  const double step = 1.0 / lip;
  double* x = w.x.data();
  double* y = w.y.data();
  double* prev = w.prev.data();
  double* s = w.s.data();
  double* hy = w.hx.data();
  for (int p = 0; p < len; ++p) x[p] = y[p] = b[p];
  double t = 1.0;
  int it = 0;
  while (it < max_iter) {
    ++it;
    symmetric_product(h, y, hy, len);
    for (int p = 0; p < len; ++p) {
      prev[p] = x[p];
      s[p] = y[p] + (c[p] - hy[p]) * step;
    }
    apply_group_prox_to(pb, g, lv, step, s, x);
    double move = 0.0, turn = 0.0;
    for (int p = 0; p < len; ++p) {
      const double d = x[p] - y[p];
      move += d * d;
      turn += (y[p] - x[p]) * (x[p] - prev[p]);
    }
    const double change = lip * lip * move;
    if (it == 1) {
      if (change < fine_below) {
        accuracy = fine;
      } else if (relative * change > accuracy) {
        accuracy = relative * change;
      }
    }
    if (!(change >= accuracy)) break;  // converged (or NaN: nothing to gain)
    if (turn > 0.0) {
      // The momentum carried the iterate uphill: restart from here.
      t = 1.0;
      for (int p = 0; p < len; ++p) y[p] = x[p];
      continue;
    }
    const double tn = 0.5 * (1.0 + std::sqrt(1.0 + 4.0 * t * t));
    const double m = (t - 1.0) / tn;
    for (int p = 0; p < len; ++p) y[p] = x[p] + m * (x[p] - prev[p]);
    t = tn;
  }
  for (int p = 0; p < len; ++p) b[p] = x[p];
  return it;
}

// In place Cholesky factorisation of the m x m matrix a (row-major, lower
// triangle used) and solution of a x = b, b overwritten. False when a is not
// numerically positive definite.
inline bool cholesky_solve(double* a, double* b, int m) {
  for (int j = 0; j < m; ++j) {
    double d = a[j * m + j];
    for (int k = 0; k < j; ++k) d -= a[j * m + k] * a[j * m + k];
    if (!(d > 0.0)) return false;
    d = std::sqrt(d);
    a[j * m + j] = d;
    for (int i = j + 1; i < m; ++i) {
      double v = a[i * m + j];
      for (int k = 0; k < j; ++k) v -= a[i * m + k] * a[j * m + k];
      a[i * m + j] = v / d;
    }
  }
  for (int i = 0; i < m; ++i) {
    double v = b[i];
    for (int k = 0; k < i; ++k) v -= a[i * m + k] * b[k];
    b[i] = v / a[i * m + i];
  }
  for (int i = m - 1; i >= 0; --i) {
    double v = b[i];
    for (int k = i + 1; k < m; ++k) v -= a[k * m + i] * b[k];
    b[i] = v / a[i * m + i];
  }
  return true;
}

// The same factorisation and solve for a large system, left-looking by
// blocks of kCholeskyBlock columns. Entry (i, j) of the factor is an inner
// product of rows i and j; for the columns J of a block, the part of those
// products over the columns before J is taken for two rows i at a time
// against the rows J in tiles (fast_dot_tile), so that a row below is read
// once per block instead of once per column, and each load serves several
// products. The block's own columns are then finished row by row: the
// diagonal block first, then a small triangular solve per row below it.
// (Summed in another order than cholesky_solve, hence a function of its
// own.) Only the lower triangle is read or written.
constexpr int kCholeskyBlock = 8;

inline bool cholesky_solve_large(double* a, double* b, int m) {
  const std::ptrdiff_t s = m;
  double tile[8];
  for (int j0 = 0; j0 < m; j0 += kCholeskyBlock) {
    const int jb = m - j0 < kCholeskyBlock ? m - j0 : kCholeskyBlock;
    if (j0 > 0) {
      for (int i = j0; i < m; i += 2) {
        const int mu = i + 1 < m ? 2 : 1;
        for (int c = 0; c < jb && j0 + c <= i + mu - 1; c += 4) {
          const int mv = jb - c < 4 ? jb - c : 4;
          fast_dot_tile(a + i * s, s, mu, a + (j0 + c) * s, s, mv, j0, tile);
          for (int r = 0; r < mu; ++r) {
            double* ri = a + (i + r) * s + j0 + c;
            for (int q = 0; q < mv && j0 + c + q <= i + r; ++q) ri[q] -= tile[r * 4 + q];
          }
        }
      }
    }
    // The diagonal block, then the rows below it.
    for (int c = 0; c < jb; ++c) {
      const int j = j0 + c;
      double* rj = a + j * s;
      for (int q = j0; q < j; ++q) {
        const double* rq = a + q * s;
        double v = rj[q];
        for (int k = j0; k < q; ++k) v -= rj[k] * rq[k];
        rj[q] = v / rq[q];
      }
      double d2 = rj[j];
      for (int k = j0; k < j; ++k) d2 -= rj[k] * rj[k];
      if (!(d2 > 0.0)) return false;
      rj[j] = std::sqrt(d2);
    }
    for (int i = j0 + jb; i < m; ++i) {
      double* ri = a + i * s;
      for (int q = j0; q < j0 + jb; ++q) {
        const double* rq = a + q * s;
        double v = ri[q];
        for (int k = j0; k < q; ++k) v -= ri[k] * rq[k];
        ri[q] = v / rq[q];
      }
    }
  }
  for (int i = 0; i < m; ++i) {
    const double* ri = a + i * s;
    b[i] = (b[i] - fast_dot(ri, b, i)) / ri[i];
  }
  for (int i = m - 1; i >= 0; --i) {
    double v = b[i];
    for (int k = i + 1; k < m; ++k) v -= a[k * s + i] * b[k];
    b[i] = v / a[i * s + i];
  }
  return true;
}

// Whether polish_block can take Newton steps on group g: no box, and no
// more than kNewtonMaxLen columns.
inline bool polishable(const Problem& pb, int g) {
  const Layout& lay = pb.layout;
  const int len = lay.len[g];
  if (len > kNewtonMaxLen) return false;
  if (pb.penalty.var_lower != nullptr) {
    for (int p = 0; p < len; ++p) {
      if (std::isfinite(pb.penalty.var_lower[lay.first[g] + p]) ||
          std::isfinite(pb.penalty.var_upper[lay.first[g] + p])) {
        return false;
      }
    }
    return true;
  }
  return !(std::isfinite(pb.penalty.lower[g]) || std::isfinite(pb.penalty.upper[g]));
}

// Newton steps on the support of b, for a block whose Gram matrix is too
// ill-conditioned for first-order steps to settle: with the zeros and signs
// of b held, the block's objective is smooth on the support, its gradient
//   H b - c + el v o sign(b) + cl w b / |b| + sum_k sl w b_k / |b_k|
// and its Hessian H plus the norms' curvature (lambda / |b|)(I - b b' / |b|^2).
// Each step is damped until the objective does not rise and no sign flips;
// the steps stop once one moves less than `accuracy` in lip^2 |move|^2.
// Returns whether b changed. Groups with a box, or longer than
// kNewtonMaxLen, are left alone.
inline bool polish_block(const Problem& pb, int g, const Levels& lv, const double* h,
                         const double* c, double lip, double* b, BlockWork& w, double accuracy) {
  const Layout& lay = pb.layout;
  const int len = lay.len[g];
  if (!polishable(pb, g)) return false;
  const int f = lay.first[g];
  const double* vw = pb.penalty.var_weight + f;
  const double weight = pb.penalty.group_weight[g];
  const int head = pb.penalty.head_exempt ? 1 : 0;
  const int bs = pb.penalty.element_block;
  int* sup = w.support.data();
  double* jac = w.jac.data();
  double* rhs = w.rhs.data();
  double* trial = w.trial.data();
  double* hx = w.hx.data();
  bool changed = false;
  for (int iter = 0; iter < 30; ++iter) {
    int m = 0;
    for (int p = 0; p < len; ++p) {
      if (b[p] != 0.0) sup[m++] = p;
    }
    if (m == 0) return changed;
    symmetric_product(h, b, hx, len);
    for (int a = 0; a < m; ++a) {
      const int pa = sup[a];
      for (int k = 0; k < m; ++k) jac[a * m + k] = h[static_cast<std::ptrdiff_t>(pa) * len + sup[k]];
      double grad = hx[pa] - c[pa];
      if (pa >= head && bs == 1) grad += lv.element_lambda * vw[pa] * (b[pa] > 0.0 ? 1.0 : -1.0);
      rhs[a] = -grad;
    }
    // A norm term lambda |z| over the positions `in`: its gradient and curvature.
    auto add_norm = [&](double lambda, int lo, int hi) {
      double ss = 0.0;
      for (int p = lo; p <= hi; ++p) ss += b[p] * b[p];
      if (!(ss > 0.0) || !(lambda > 0.0)) return;
      const double nrm = std::sqrt(ss);
      const double scale = lambda / nrm;
      for (int a = 0; a < m; ++a) {
        const int pa = sup[a];
        if (pa < lo || pa > hi) continue;
        rhs[a] -= scale * b[pa];
        for (int k = 0; k < m; ++k) {
          const int pk = sup[k];
          if (pk < lo || pk > hi) continue;
          jac[a * m + k] += scale * ((pa == pk ? 1.0 : 0.0) - b[pa] * b[pk] / ss);
        }
      }
    };
    add_norm(lv.current_lambda * weight, 0, len - 1);
    // Element runs of bs > 1 variables are norms too.
    for (int q = 0; bs > 1 && q < len; q += bs) {
      add_norm(lv.element_lambda * vw[q], q, q + bs <= len ? q + bs - 1 : len - 1);
    }
    for (int k = lay.gsub_first[g]; k <= lay.gsub_last[g]; ++k) {
      const int lo = lay.sub_first[k] - f, hi = lay.sub_last[k] - f;
      if (hi >= lo) add_norm(lv.subgroup_lambda * weight, lo, hi);
    }
    // Scaled to a unit diagonal first: columns in very different units then
    // cost the factorisation nothing.
    double* dscale = trial;
    for (int a = 0; a < m; ++a) {
      const double d = jac[a * m + a];
      if (!(d > 0.0)) return changed;
      dscale[a] = 1.0 / std::sqrt(d);
    }
    for (int a = 0; a < m; ++a) {
      rhs[a] *= dscale[a];
      for (int k = 0; k < m; ++k) jac[a * m + k] *= dscale[a] * dscale[k];
    }
    if (!cholesky_solve(jac, rhs, m)) return changed;
    for (int a = 0; a < m; ++a) rhs[a] *= dscale[a];
    double step_sq = 0.0;
    for (int a = 0; a < m; ++a) step_sq += rhs[a] * rhs[a];
    if (!(step_sq == step_sq)) return changed;
    const double before = block_objective(pb, g, lv, h, c, b, hx);
    double t = 1.0;
    bool taken = false;
    for (int halve = 0; halve < 40; ++halve, t *= 0.5) {
      for (int p = 0; p < len; ++p) trial[p] = b[p];
      bool flips = false;
      for (int a = 0; a < m; ++a) {
        const int pa = sup[a];
        trial[pa] = b[pa] + t * rhs[a];
        flips = flips || (trial[pa] > 0.0) != (b[pa] > 0.0) || trial[pa] == 0.0;
      }
      if (flips) continue;
      if (block_objective(pb, g, lv, h, c, trial, hx) <= before) {
        taken = true;
        break;
      }
    }
    if (!taken) return changed;
    for (int p = 0; p < len; ++p) b[p] = trial[p];
    changed = true;
    if (!(lip * lip * t * t * step_sq >= accuracy)) return changed;
  }
  return changed;
}

// Groups whose Gram matrix is kept for block solves: from 2 columns up to
// this many, and no more columns than observations (beyond that the Gram
// matrix costs more per product than the design).
constexpr int kBlockMaxLen = 1024;
// All kept Gram matrices together take at most this many values (128 MB).
constexpr std::ptrdiff_t kBlockBudget = std::ptrdiff_t{1} << 24;

// The Gram matrices kept for block solves, one region per eligible group
// reserved at the start of the call and formed when the group is first
// solved (for a Newton loss, again for each model).
struct GramBlocks {
  Buffer<std::ptrdiff_t> offset;  // per group: start in `arena`, or -1
  Buffer<int> stamp;              // per group: model number the Gram belongs to (0: none)
  Buffer<double> lip;             // per group: bound on the largest eigenvalue
  Buffer<unsigned char> exact;    // per group: whether the exact solve pays (see form)
  Buffer<double> low;             // per group: bound below on the smallest eigenvalue
  LazyArray arena;
  BlockWork work;
  // n_obs values each, made on first use: a path none of whose groups takes
  // a Gram block or the covariance step never holds them.
  Buffer<double> ones;   // unit weights (least squares)
  Buffer<double> zeros;  // zeros between uses: the design's scatter space
  int n_obs = 0;
  bool unit = false;
  bool on = false;
  double accuracy = 0.0;  // inner accuracy, in lip^2 |move|^2
  double pass_tolerance = 0.0;

  // The inner solves go a thousand times below the passes' tolerance, so
  // that what they leave never holds up the passes.
  static constexpr double kInnerFactor = 1e-3;
  // A block is solved to this fraction of its first step's squared move:
  // that move measures how far the block is from its minimiser, and the
  // passes come back to it once the other groups have moved.
  static constexpr double kRelativeAccuracy = 1e-6;
  // Work of one inner solve, in products with H (len^2 each).
  static constexpr double kInnerWork = 2e8;

  void init(const Layout& lay, int n_rows, bool unit_loss, double tolerance) {
    on = true;
    accuracy = tolerance * kInnerFactor;
    pass_tolerance = tolerance;
    offset.reset(lay.n_groups);
    stamp.reset(lay.n_groups);
    lip.reset(lay.n_groups);
    exact.reset(lay.n_groups);
    low.reset(lay.n_groups);
    std::ptrdiff_t used = 0;
    int longest = 0;
    const int cap = n_rows > 32 ? n_rows : 32;
    for (int g = 0; g < lay.n_groups; ++g) {
      const int len = lay.len[g];
      const std::ptrdiff_t size = static_cast<std::ptrdiff_t>(len) * len;
      if (len >= 2 && len <= kBlockMaxLen && len <= cap && used + size <= kBlockBudget) {
        offset[g] = used;
        used += size;
        if (len > longest) longest = len;
      } else {
        offset[g] = -1;
      }
    }
    arena = LazyArray(used);
    work = BlockWork(longest);
    n_obs = n_rows;
    unit = unit_loss;
  }

  const double* unit_weights() {
    if (unit && ones.size() != n_obs) {
      ones.reset(n_obs);
      ones.fill(1.0);
    }
    return ones.data();
  }
  double* scatter() {
    if (zeros.size() != n_obs) zeros.reset(n_obs);  // value-initialised: zeros
    return zeros.data();
  }

  bool kept(int g) const { return on && offset[g] >= 0; }
  // Whether group g takes the exact block solve: its Gram matrix is kept and
  // not so well conditioned that one step does nearly as well.
  bool solves(int g) const { return kept(g) && exact[g] != 0; }

  // What a single proximal step of length 1 / c on kept group g says about
  // the block's distance to its minimiser: the step contracts that distance
  // by 1 - mu / c (mu >= low[g] the smallest eigenvalue), so the distance
  // from the point before the step is at most (c / mu) times the step's
  // move, where an exact solve moves by the distance itself. The passes
  // weigh the squared move by this factor's square, and a block that took
  // one step passes their test only where an exact solve would have.
  double step_factor(int g, double c) const {
    if (!kept(g) || exact[g] != 0 || !(low[g] > 0.0)) return 1.0;
    const double r = c / low[g];
    return r > 1.0 ? r * r : 1.0;  // NaN: 1
  }

  // Largest ratio of the bounds on H's extreme eigenvalues at which a single
  // proximal step (length 1 / lip) is taken instead of the exact solve: the
  // step then removes at least 1 - 1/kWellConditioned of the block's error
  // in its metric, and the passes, which return to the block anyway while
  // the other groups move, finish it for less than the inner solve costs.
  // (Set to 0, every kept group solves exactly. Single steps, with their
  // moves weighed by step_factor below, reach the tolerance; but an exact
  // solve leaves a block at its minimiser to rounding, and with single steps
  // two presentations of the same data (dense and compressed, a fold in
  // place and the same rows copied) end apart by the tolerance instead of
  // by rounding. Up to 4 is what paid on random groups.)
  static constexpr double kWellConditioned = 0.0;
  double* gram(int g) { return arena.data() + offset[g]; }

  // Forms H = X_g' W X_g / n for group g (W = diag(w)) and a bound on its
  // largest eigenvalue: the smaller of its Gershgorin bound and `cap` (a
  // bound known otherwise, or +inf).
  template <class Design>
  void form(const Design& x, int first, int len, int g, const double* w, double cap, int model) {
    double* h = gram(g);
    x.weighted_gram(first, len, w, h, scatter());
    const double n = static_cast<double>(x.n_obs());
    const std::ptrdiff_t cells = static_cast<std::ptrdiff_t>(len) * len;
    for (std::ptrdiff_t k = 0; k < cells; ++k) h[k] /= n;
    take_bounds(len, g, cap, model);
  }

  // As form, with H read from a larger matrix that holds it already (its
  // diagonal block at `block`, row stride `stride`).
  void form_from(const double* block, std::ptrdiff_t stride, int len, int g, double cap,
                 int model) {
    double* h = gram(g);
    for (int a = 0; a < len; ++a) {
      for (int b = 0; b < len; ++b) h[a * len + b] = block[a * stride + b];
    }
    take_bounds(len, g, cap, model);
  }

  // Group g's matrix and its bounds times f > 0, for model `model`.
  void rescale(int g, int len, double f, int model) {
    double* h = gram(g);
    const std::ptrdiff_t cells = static_cast<std::ptrdiff_t>(len) * len;
    for (std::ptrdiff_t k = 0; k < cells; ++k) h[k] *= f;
    lip[g] *= f;
    low[g] *= f;
    stamp[g] = model;
  }

 private:
  void take_bounds(int len, int g, double cap, int model) {
    const double* h = gram(g);
    // Gershgorin's discs bound the eigenvalues above by the largest row sum
    // and below by the smallest diagonal less its row's other entries.
    double bound = 0.0;
    double low = std::numeric_limits<double>::infinity();
    bool definite = true;
    for (int a = 0; a < len; ++a) {
      double row = 0.0;
      const double* ha = h + static_cast<std::ptrdiff_t>(a) * len;
      for (int b = 0; b < len; ++b) row += std::fabs(ha[b]);
      if (row > bound) bound = row;
      const double d = ha[a];
      const double disc = d - (row - std::fabs(d));
      if (!(disc > 0.0)) definite = false;  // NaN too
      if (disc < low) low = disc;
    }
    lip[g] = cap < bound ? cap : bound;
    this->low[g] = low;
    exact[g] = definite && lip[g] <= kWellConditioned * low ? 0 : 1;
    stamp[g] = model;
  }
};

// The working set's Gram matrix for one quadratic model: while it holds,
// a block step reads the group's gradient from `grad` and moves the gradient
// of every working column by the Gram matrix times its change, a pass
// costing m^2 for m working columns instead of n m; the model's residual is
// formed again only when something needs it. Worth it where the model takes
// more passes than the m / 2 that the matrix costs to form.
constexpr int kCovMaxColumns = 512;

struct CovarianceCache {
  int capacity = 0;          // columns the cache can hold
  std::ptrdiff_t stride = 0; // row stride of `gram` (least squares: the capacity)
  int solve_start = 0;       // n_passes when the current solve began
  int declined = -1;         // solve_start of a solve that declined the cache
  int declined_pass = -1;    // pass in which the cache was last declined
  int m = 0;                 // columns in use
  int model = 0;             // model number the cache was built for (0: none)
  bool active = false;       // the cache holds for the current model
  int last_model_passes = 0; // passes the previous model took
  Buffer<int> pos;           // per group: its first column in the cache, or -1
  Buffer<int> listed;        // groups in the cache
  int n_listed = 0;
  LazyArray gram;            // m x m, row-major
  Buffer<double> grad;       // X_W' residual / n, kept current
  Buffer<double> wcol;       // X_W' w / n: the intercept's coupling
  Buffer<double> beta_form;  // the working coefficients when the cache was built
  double b0_form = 0.0;
  double rsum = 0.0;         // sum of the model's residual, kept current
  Buffer<double> work;       // n_obs zeros between uses, made on first use
  Buffer<int> column;        // the solver column of each cached column
  PanelWork panel;           // the tiled Gram kernel's work (weighted_gram.h)
  int n_obs = 0;
  bool on = false;
  // Every column cached, at its own index, for the rest of the call: the
  // gradients of all columns are then kept, and the optimality checks read
  // them instead of products with the design. They are formed again from
  // the anchor (the point where the residual was last written out, with its
  // gradients, residual sum and mean square) at each check.
  bool full = false;
  bool allow_full = true;  // the caller may turn the whole matrix off
  Buffer<double> grad_form;
  double rsum_form = 0.0;
  double rr_form = 0.0;

  double* scratch() {
    if (work.size() != n_obs) work.reset(n_obs);  // value-initialised: zeros
    return work.data();
  }

  void init(int n_groups, int n_rows, int columns = kCovMaxColumns) {
    on = true;
    capacity = columns;
    stride = columns;
    pos.reset(n_groups);
    pos.fill(-1);
    listed.reset(n_groups);
    gram = LazyArray(static_cast<std::ptrdiff_t>(columns) * columns);
    grad.reset(columns);
    wcol.reset(columns);
    beta_form.reset(columns);
    column.reset(columns);
    grad_form.reset(columns);
    n_obs = n_rows;
  }
};

}  // namespace korvane

#endif
