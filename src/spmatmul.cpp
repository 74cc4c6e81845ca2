/*
 * Checks the index arrays of a compressed-column matrix and runs the sparse loops over a range of
 * its columns: dot products with a vector, and scaled additions to or subtractions from one. These
 * loops use row numbers directly as subscripts, so csc_fault has to pass first. Vectors indexed by
 * column start at `first`, those indexed by row at row 0.
 */
#include "spmatmul.h"

namespace korvane {

void softthresh(double* vec, const double* thresh, std::ptrdiff_t n) {
  for (std::ptrdiff_t i = 0; i < n; ++i) vec[i] = softthresh1(vec[i], thresh[i]);
}

const char* csc_fault(const CscMatrix& x, std::ptrdiff_t n_stored, bool rows) {
  if (x.n_obs < 0 || x.n_vars < 0 || n_stored < 0) return "negative dimensions";
  // Reads colptr[0] even when n_vars is 0, so the pointer array needs at least one element.
  if (x.begin(0) != 0) return "the first column pointer is not the base";
  for (int j = 0; j < x.n_vars; ++j) {
    if (x.end(j) < x.begin(j)) return "the column pointers decrease";
    if (x.end(j) > n_stored) return "the column pointers run past the stored values";
  }
  // colptr[n_vars] - base, also for a matrix without columns
  const std::ptrdiff_t last = x.n_vars > 0 ? x.end(x.n_vars - 1) : x.begin(0);
  if (last != n_stored) return "the last column pointer is not the number of stored values";
  if (!rows) return nullptr;
  // The pointer checks above keep k below n_stored, so they must come before this pass.
  for (int j = 0; j < x.n_vars; ++j) {
    int previous = -1;
    for (std::ptrdiff_t k = x.begin(j); k < x.end(j); ++k) {
      const int i = x.row(k);
      if (i < 0 || i >= x.n_obs) return "a row number is out of range";
      // Equality fails too: rows 2, 2 within one column are rejected as a duplicate.
      if (i <= previous) return "the row numbers of a column do not increase";
      previous = i;
    }
  }
  return nullptr;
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
    // With first = 3, column 5 takes col_factor[2].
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
      // Rows without a stored entry in column j keep their value.
      target[i] = target[i] - x.values[k] * a;
    }
  }
}

}  // namespace korvane
