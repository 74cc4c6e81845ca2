/*
 * Computes the logistic loss's pseudo-residuals into the caller's array.
 */
#include "log_sgl_subfuns.h"

#include <cmath>

namespace korvane {

void pseudo_residuals(const double* y, const double* r, double* w, int n) {
  // At margin 0, label -1 gives -0.5.
  for (int i = 0; i < n; ++i) w[i] = y[i] / (1.0 + std::exp(r[i]));
}

}  // namespace korvane
