// Anderson extrapolation of the passes of one model.
//
// The passes of block coordinate descent on a fixed quadratic model plus the
// penalty are a fixed-point map x -> T(x) whose iterates converge linearly,
// slowly where the working columns are correlated under the model's weights.
// From the last K + 1 iterates x_0 .. x_K (differences u_i = x_i - x_{i-1})
// the extrapolated point is
//   x_e = sum_i c_i x_i,  c = argmin |sum_i c_i u_i|  subject to  sum_i c_i = 1,
// that is c = z / sum(z) with (U'U) z = 1. Near the minimiser the map is
// nearly affine and x_e lands far closer to the fixed point than x_K. The
// point is taken only where the objective (model plus penalty) is lower
// there: the passes stay a descent method, and they alone decide
// convergence, so results keep their accuracy.
//
// Work memory: K + 1 copies of the working coefficients (and the intercept),
// grown with the working set, and a K x K system.
#ifndef KORVANE_EXTRAPOLATION_H
#define KORVANE_EXTRAPOLATION_H

#include <cmath>
#include <cstddef>
#include <vector>

namespace korvane {

struct Extrapolation {
  static constexpr int kDepth = 8;  // K: differences per extrapolation

  // Iterates, one row of `width` values each: row k holds iterate k.
  std::vector<double> rows;
  int width = 0;
  int count = 0;  // iterates held
  // What the iterates belong to: the model, the penalty value, the working set.
  int model = -1;
  double lambda = -1.0;
  unsigned long long working_key = ~0ULL;
  long long tried = 0;     // extrapolations tried over the call
  long long accepted = 0;  // extrapolations taken over the call
  double coef[kDepth];

  void reset() { count = 0; }

  // Starts a history for iterates of `w` values when the key changed;
  // otherwise keeps it.
  void follow(int model_id, double lam, unsigned long long key, int w) {
    if (model_id != model || lam != lambda || key != working_key || w != width) {
      model = model_id;
      lambda = lam;
      working_key = key;
      width = w;
      count = 0;
      const std::size_t need = static_cast<std::size_t>(kDepth + 1) * static_cast<std::size_t>(w);
      if (rows.size() < need) rows.resize(need);
    }
  }

  double* row(int k) { return rows.data() + static_cast<std::ptrdiff_t>(k) * width; }

  // Weights c of the last kDepth + 1 iterates' extrapolation (c[i] for
  // iterate i + 1; iterate 0 enters through the first difference only).
  // False when the differences are degenerate.
  bool weights() {
    constexpr int K = kDepth;
    double a[kDepth][kDepth];
    for (int i = 0; i < K; ++i) {
      for (int j = 0; j <= i; ++j) {
        const double* xi1 = row(i + 1);
        const double* xi0 = row(i);
        const double* xj1 = row(j + 1);
        const double* xj0 = row(j);
        double s = 0.0;
        for (int p = 0; p < width; ++p) s += (xi1[p] - xi0[p]) * (xj1[p] - xj0[p]);
        a[i][j] = s;
        a[j][i] = s;
      }
    }
    double top = 0.0;
    for (int i = 0; i < K; ++i) top = a[i][i] > top ? a[i][i] : top;
    if (!(top > 0.0) || !std::isfinite(top)) return false;
    // A small ridge keeps nearly dependent differences solvable.
    for (int i = 0; i < K; ++i) {
      for (int j = 0; j < K; ++j) a[i][j] /= top;
      a[i][i] += 1e-10;
    }
    // Cholesky factor of the symmetric positive definite system, then
    // (U'U) z = 1.
    double l[kDepth][kDepth] = {};
    for (int i = 0; i < K; ++i) {
      for (int j = 0; j <= i; ++j) {
        double s = a[i][j];
        for (int k = 0; k < j; ++k) s -= l[i][k] * l[j][k];
        if (i == j) {
          if (!(s > 0.0)) return false;
          l[i][i] = std::sqrt(s);
        } else {
          l[i][j] = s / l[j][j];
        }
      }
    }
    double z[kDepth];
    for (int i = 0; i < K; ++i) {
      double s = 1.0;
      for (int k = 0; k < i; ++k) s -= l[i][k] * z[k];
      z[i] = s / l[i][i];
    }
    for (int i = K - 1; i >= 0; --i) {
      double s = z[i];
      for (int k = i + 1; k < K; ++k) s -= l[k][i] * z[k];
      z[i] = s / l[i][i];
    }
    double sum = 0.0;
    for (int i = 0; i < K; ++i) sum += z[i];
    if (!(std::fabs(sum) > 0.0) || !std::isfinite(sum)) return false;
    for (int i = 0; i < K; ++i) coef[i] = z[i] / sum;
    return true;
  }

  // Value p of the extrapolated point.
  double at(int p) const {
    double s = 0.0;
    for (int i = 0; i < kDepth; ++i) {
      s += coef[i] * rows[static_cast<std::ptrdiff_t>(i + 1) * width + p];
    }
    return s;
  }
};

}  // namespace korvane

#endif
