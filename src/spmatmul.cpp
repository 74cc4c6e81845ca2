#include "spmatmul.h"

namespace korvane {

void softthresh(double* vec, const double* thresh, std::ptrdiff_t n) {
  for (std::ptrdiff_t i = 0; i < n; ++i) vec[i] = softthresh1(vec[i], thresh[i]);
}

void spatx(const CscMatrix& x, const double* vec, double* out, int first, int last) {
  for (int j = first; j <= last; ++j) {
    double sum = 0.0;
    const std::ptrdiff_t end = x.end(j);
    for (std::ptrdiff_t k = x.begin(j); k < end; ++k) sum += vec[x.row(k)] * x.values[k];
    out[j - first] = sum;
  }
}

void ypbspax(const CscMatrix& x, const double* row_factor, const double* col_factor, double* target,
             int first, int last) {
  for (int j = first; j <= last; ++j) {
    const double a = col_factor[j - first];
    const std::ptrdiff_t end = x.end(j);
    for (std::ptrdiff_t k = x.begin(j); k < end; ++k) {
      const int i = x.row(k);
      target[i] = (x.values[k] * a) * row_factor[i] + target[i];
    }
  }
}

void ymspax(const CscMatrix& x, const double* col_factor, double* target, int first, int last) {
  for (int j = first; j <= last; ++j) {
    const double a = col_factor[j - first];
    const std::ptrdiff_t end = x.end(j);
    for (std::ptrdiff_t k = x.begin(j); k < end; ++k) {
      const int i = x.row(k);
      target[i] = target[i] - x.values[k] * a;
    }
  }
}

}  // namespace korvane
