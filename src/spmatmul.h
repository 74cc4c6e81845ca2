// Soft-thresholding and the products with a compressed-column design.
#ifndef KORVANE_SPMATMUL_H
#define KORVANE_SPMATMUL_H

#include "core.h"

namespace korvane {

// Compressed-column design as the caller stores it. Row numbers and column
// pointers stay in caller memory as they are (the design is never copied),
// numbered from `base`: 1 for the routines' callers, 0 for R's own sparse
// matrices. `row()` and `begin()/end()` are the one place where they become
// 0-based.
struct CscMatrix {
  const double* values = nullptr;
  const int* rows = nullptr;    // row of each stored entry
  const int* colptr = nullptr;  // position of each column's first entry
  int n_obs = 0;
  int n_vars = 0;
  int base = 1;

  // Stored entries of 0-based column j occupy positions [begin(j), end(j)).
  // A column whose end does not exceed its begin stores nothing.
  std::ptrdiff_t begin(int j) const { return static_cast<std::ptrdiff_t>(colptr[j]) - base; }
  std::ptrdiff_t end(int j) const { return static_cast<std::ptrdiff_t>(colptr[j + 1]) - base; }
  int row(std::ptrdiff_t k) const { return rows[k] - base; }
};

// The first fault of a compressed-column matrix with `n_stored` stored
// values, or null when it is well formed: column pointers that start at the
// base, never decrease and end at n_stored + base, and (with `rows`) row
// numbers within the rows and strictly increasing down each column. Every
// product reads through these indices unchecked; one pass over them, before
// any product, keeps a malformed matrix from reading or writing outside its
// arrays. Without `rows` only the pointers are checked (a pass over the
// columns, not the stored values), for a reader that reaches stored values
// by position only.
const char* csc_fault(const CscMatrix& x, std::ptrdiff_t n_stored, bool rows = true);

// vec(i) <- sign(vec(i)) * max(|vec(i)| - thresh(i), 0) for i < n. The sign
// bit of the input is kept, so an entry thresholded away becomes a signed
// zero; a not-a-number difference gives zero.
void softthresh(double* vec, const double* thresh, std::ptrdiff_t n);

// One entry of the above.
inline double softthresh1(double v, double t) {
  const double m = (v < 0 ? -v : v) - t;
  const double kept = m > 0 ? m : 0.0;
  return __builtin_copysign(kept, v);
}

// out(p) = column (first + p)^T vec for the columns first .. last (0-based,
// inclusive); nothing is written when last < first.
void spatx(const CscMatrix& x, const double* vec, double* out, int first, int last);

// target += row_factor o (X(:, first..last) * col_factor).
void ypbspax(const CscMatrix& x, const double* row_factor, const double* col_factor, double* target,
             int first, int last);

// target -= X(:, first..last) * col_factor.
void ymspax(const CscMatrix& x, const double* col_factor, double* target, int first, int last);

}  // namespace korvane

#endif
