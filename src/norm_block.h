// The exact block solve of a small group whose penalty is its Euclidean norm
// alone (no absolute-value or subgroup terms, no box), in closed form up to a
// scalar equation:
//   min_b  1/2 b' H b - c' b + t |b|,   H = Q diag(l) Q' positive definite.
// b = 0 when |c| <= t. Otherwise b = (H + (t / r) I)^{-1} c with r = |b| > 0,
// that is, with z = Q' c, b = Q v, v_k = r z_k / (l_k r + t), and r the root of
//   phi(r) = sum_k z_k^2 / (l_k r + t)^2 = 1,
// phi decreasing from |c|^2 / t^2 > 1 at r = 0. Since l_min <= l_k <= l_max,
// the root lies in [(|c| - t) / l_max, (|c| - t) / l_min]; Newton steps on
// 1 / sqrt(phi) - 1 (linear in r for a single eigenvalue, so nearly linear
// here), kept inside the shrinking bracket, find it to rounding in a few
// steps. The eigendecomposition is made once per Gram matrix (a group's matrix
// changes once per model) and reused for every pass until the matrix changes,
// so a pass costs len^2 per group instead of the tens of accelerated proximal
// steps and Newton steps of the general block solve.
#ifndef KORVANE_NORM_BLOCK_H
#define KORVANE_NORM_BLOCK_H

#include <cmath>
#include <cstddef>
#include <cstring>
#include <limits>

#include "block_solve.h"
#include "core.h"
#include "problem.h"

namespace korvane {

// Symmetric eigendecomposition of the row-major len x len matrix `a` by cyclic
// Jacobi rotations: eigenvalues into l[0..len), eigenvectors as the columns of
// the row-major q (q[i len + k] = component i of vector k). `a` is
// overwritten. Returns false when the rotations do not settle (NaN input).
inline bool jacobi_eigen(double* a, int len, double* l, double* q) {
  for (int i = 0; i < len; ++i) {
    for (int k = 0; k < len; ++k) q[i * len + k] = i == k ? 1.0 : 0.0;
  }
  constexpr double eps = std::numeric_limits<double>::epsilon();
  for (int sweep = 0; sweep < 64; ++sweep) {
    double off = 0.0, diag = 0.0;
    for (int i = 0; i < len; ++i) {
      diag += a[i * len + i] * a[i * len + i];
      for (int j = i + 1; j < len; ++j) off += a[i * len + j] * a[i * len + j];
    }
    if (!(off == off) || !(diag == diag)) return false;
    if (off <= eps * eps * diag * 1e-4 || off == 0.0) {
      for (int i = 0; i < len; ++i) l[i] = a[i * len + i];
      return true;
    }
    for (int p = 0; p < len; ++p) {
      for (int r = p + 1; r < len; ++r) {
        const double apr = a[p * len + r];
        if (apr == 0.0) continue;
        const double app = a[p * len + p], arr = a[r * len + r];
        // The rotation that zeroes a_pr: tan of its angle, the smaller root.
        const double theta = (arr - app) / (2.0 * apr);
        const double t = (theta >= 0.0 ? 1.0 : -1.0) /
                         (std::fabs(theta) + std::sqrt(theta * theta + 1.0));
        const double c = 1.0 / std::sqrt(t * t + 1.0);
        const double s = t * c;
        for (int k = 0; k < len; ++k) {
          const double akp = a[k * len + p], akr = a[k * len + r];
          a[k * len + p] = c * akp - s * akr;
          a[k * len + r] = s * akp + c * akr;
        }
        for (int k = 0; k < len; ++k) {
          const double apk = a[p * len + k], ark = a[r * len + k];
          a[p * len + k] = c * apk - s * ark;
          a[r * len + k] = s * apk + c * ark;
        }
        a[p * len + r] = a[r * len + p] = 0.0;
        for (int k = 0; k < len; ++k) {
          const double qkp = q[k * len + p], qkr = q[k * len + r];
          q[k * len + p] = c * qkp - s * qkr;
          q[k * len + r] = s * qkp + c * qkr;
        }
      }
    }
  }
  return false;
}

// The minimiser of 1/2 b'Hb - c'b + t|b| from the eigendecomposition of H
// (l, q as jacobi_eigen leaves them), into b. Returns false, leaving b
// untouched, where the closed form does not apply: H not safely positive
// definite, t not positive, or anything not finite. `guess`, when inside the
// root's bracket, starts the Newton steps: along the passes it is the norm
// of the group's coefficients before the step, which the root differs from
// by the step's size only, so that two or three steps reach it to rounding
// instead of the five to eight from the bracket's end.
inline bool norm_block_minimiser(int len, const double* l, const double* q, const double* c,
                                 double t, double* b, double* z, double guess = 0.0) {
  if (!(t > 0.0) || !(t < std::numeric_limits<double>::infinity())) return false;
  double cc = 0.0;
  for (int p = 0; p < len; ++p) cc += c[p] * c[p];
  if (!(cc == cc) || !(cc < std::numeric_limits<double>::infinity())) return false;
  const double cn = std::sqrt(cc);
  if (!(cn > t)) {
    for (int p = 0; p < len; ++p) b[p] = 0.0;
    return true;
  }
  double lo_l = std::numeric_limits<double>::infinity(), hi_l = 0.0;
  for (int k = 0; k < len; ++k) {
    lo_l = l[k] < lo_l ? l[k] : lo_l;
    hi_l = l[k] > hi_l ? l[k] : hi_l;
  }
  // Nearly singular blocks are left to the iterative solve.
  if (!(lo_l > 1e-10 * hi_l) || !(hi_l < std::numeric_limits<double>::infinity())) return false;
  for (int k = 0; k < len; ++k) {
    double s = 0.0;
    for (int i = 0; i < len; ++i) s += q[i * len + k] * c[i];
    z[k] = s;
  }
  double lo = (cn - t) / hi_l, hi = (cn - t) / lo_l;
  double r = guess > lo && guess < hi ? guess : lo;
  for (int it = 0; it < 100; ++it) {
    double phi = 0.0, dphi = 0.0;
    for (int k = 0; k < len; ++k) {
      const double d = 1.0 / (l[k] * r + t);
      const double zd = z[k] * d;
      phi += zd * zd;
      dphi -= 2.0 * l[k] * zd * zd * d;
    }
    // g(r) = 1 / sqrt(phi) - 1, increasing in r.
    const double root = std::sqrt(phi);
    const double gval = 1.0 / root - 1.0;
    if (gval < 0.0) {
      lo = r;
    } else if (gval > 0.0) {
      hi = r;
    } else {
      break;
    }
    const double slope = -0.5 * dphi / (phi * root);
    double next = r - gval / slope;
    if (!(next > lo && next < hi)) next = 0.5 * (lo + hi);
    if (std::fabs(next - r) <= 4.0 * std::numeric_limits<double>::epsilon() * r ||
        !(hi - lo > 4.0 * std::numeric_limits<double>::epsilon() * hi)) {
      r = next;
      break;
    }
    r = next;
  }
  if (!(r > 0.0) || !(r < std::numeric_limits<double>::infinity())) return false;
  for (int k = 0; k < len; ++k) z[k] = r * z[k] / (l[k] * r + t);
  for (int i = 0; i < len; ++i) {
    double s = 0.0;
    for (int k = 0; k < len; ++k) s += q[i * len + k] * z[k];
    b[i] = s;
  }
  return true;
}

// The eigendecompositions of the kept Gram matrices of small groups, each
// stored with the matrix it belongs to: a matrix formed anew (a new model)
// no longer matches its copy, and is decomposed again at its next solve.
struct NormBlocks {
  // Longest group solved in closed form.
  static constexpr int kMaxLen = 8;
  Buffer<std::ptrdiff_t> offset;  // per group: start in `arena`, or -1
  Buffer<unsigned char> ready;    // per group: whether the arena holds a decomposition
  LazyArray arena;                // per group: copy of H, q, l (2 len^2 + len values)
  double work[kMaxLen * kMaxLen];
  double z[kMaxLen];
  bool on = false;

  void init(const Layout& lay) {
    offset.reset(lay.n_groups);
    ready.reset(lay.n_groups);
    std::ptrdiff_t used = 0;
    for (int g = 0; g < lay.n_groups; ++g) {
      const int len = lay.len[g];
      if (len >= 2 && len <= kMaxLen) {
        offset[g] = used;
        used += 2 * static_cast<std::ptrdiff_t>(len) * len + len;
      } else {
        offset[g] = -1;
      }
    }
    arena = LazyArray(used);
    on = used > 0;
  }

  // Whether group g's penalty at levels `lv` is t |b_g| alone, t > 0, with no
  // box, and g is short enough; t is then set.
  bool applies(const Problem& pb, int g, const Levels& lv, double& t) const {
    if (!on || offset[g] < 0) return false;
    const Layout& lay = pb.layout;
    if (pb.penalty.first_var_free && lay.first[g] == 0) return false;
    if (lv.element_lambda != 0.0) return false;
    if (lv.subgroup_lambda != 0.0 && lay.gsub_first[g] <= lay.gsub_last[g]) return false;
    if (!polishable(pb, g)) return false;
    t = lv.current_lambda * pb.penalty.group_weight[g];
    return t > 0.0 && t < std::numeric_limits<double>::infinity();
  }

  // The block minimiser for group g with Gram matrix h (len x len, row-major)
  // and linear term c, into b, its root searched from `guess` first (see
  // norm_block_minimiser); false where the closed form does not apply.
  bool solve(int g, int len, const double* h, const double* c, double t, double* b,
             double guess = 0.0) {
    double* own = arena.data() + offset[g];
    const std::ptrdiff_t cells = static_cast<std::ptrdiff_t>(len) * len;
    double* q = own + cells;
    double* l = q + cells;
    const std::size_t bytes = sizeof(double) * static_cast<std::size_t>(cells);
    if (ready[g] == 0 || std::memcmp(own, h, bytes) != 0) {
      std::memcpy(own, h, bytes);
      std::memcpy(work, h, bytes);
      ready[g] = jacobi_eigen(work, len, l, q) ? 1 : 0;
      if (ready[g] == 0) return false;
    }
    return norm_block_minimiser(len, l, q, c, t, b, z, guess);
  }

  // Group g's Gram matrix was multiplied by f > 0 in place: the matrix kept
  // here follows it entry by entry, and f H keeps H's eigenvectors with its
  // eigenvalues times f, so the decomposition holds without rotations.
  void rescale(int g, int len, double f) {
    if (!on || offset[g] < 0 || ready[g] == 0 || !(f > 0.0)) return;
    double* own = arena.data() + offset[g];
    const std::ptrdiff_t cells = static_cast<std::ptrdiff_t>(len) * len;
    double* l = own + 2 * cells;
    for (std::ptrdiff_t k = 0; k < cells; ++k) own[k] *= f;
    for (int k = 0; k < len; ++k) l[k] *= f;
  }
};

}  // namespace korvane

#endif
