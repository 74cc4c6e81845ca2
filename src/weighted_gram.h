// The weighted Gram matrix of a list of solver columns,
//   G = Z' diag(w) Z / n,
// formed panel by panel: the rows of a panel of observations, each scaled by
// sqrt(w_i), are packed contiguously for the columns listed, and the tiled
// kernel adds the panel's products to the upper triangle. Packing costs one
// read of each column; the products then run on contiguous memory with
// several columns in registers at once, instead of one dot product per
// entry over the whole design. A design offers
//   panels_pay(cols, m)   whether the panels pay for these columns
//   pack_panel(cols, m, i0, rows, root, z, ld, cursor)
// (see design.h); a design without them keeps its own products.
#ifndef KORVANE_WEIGHTED_GRAM_H
#define KORVANE_WEIGHTED_GRAM_H

#include <cmath>
#include <cstddef>
#include <type_traits>

#include "core.h"
#include "kernels.h"

namespace korvane {

template <class D, class = void>
struct PacksPanels : std::false_type {};
template <class D>
struct PacksPanels<D, std::void_t<decltype(std::declval<const D&>().pack_panel(
                          nullptr, 0, 0, 0, nullptr, nullptr, std::ptrdiff_t{0}, nullptr))>>
    : std::true_type {};

template <class D, class = void>
struct ListsGram : std::false_type {};
template <class D>
struct ListsGram<D, std::void_t<decltype(std::declval<const D&>().list_gram(
                        nullptr, 0, nullptr, 0.0, nullptr, std::ptrdiff_t{0}, nullptr, nullptr))>>
    : std::true_type {};

// Whether design x forms the Gram matrix of these columns in panels.
template <class Design>
bool panels_pay(const Design& x, const int* cols, int m) {
  if constexpr (PacksPanels<Design>::value) {
    return m > 0 && x.panels_pay(cols, m);
  } else {
    return false;
  }
}

// Work of the panels, allocated at the first use in a call.
struct PanelWork {
  // Observations per panel: with up to 512 columns a panel takes 1 MB.
  static constexpr int kRows = 256;
  Buffer<double> z;                  // kRows x capacity, column-major
  Buffer<double> root;               // sqrt(w), one per observation
  Buffer<std::ptrdiff_t> cursor;     // per column (compressed form)
  Buffer<double> sums;               // per column (list_gram)
  Buffer<double> zeros;              // n_obs zeros between uses (list_gram)
  int capacity = 0;

  void reserve(int n_obs, int m) {
    if (root.size() != n_obs) root.reset(n_obs);
    if (m > capacity) {
      z.reset(static_cast<std::ptrdiff_t>(kRows) * m);
      cursor.reset(m);
      capacity = m;
    }
  }
};

// As panel_gram, for any design that forms the matrix faster than entry by
// entry over whole columns: in panels, or over the stored entries of sparse
// columns. `w_sum` is the sum of w.
template <class Design>
bool panel_gram(const Design& x, const int* cols, int m, const double* w, double* gram,
                std::ptrdiff_t ldg, PanelWork& pw);

template <class Design>
bool working_gram(const Design& x, const int* cols, int m, const double* w, double w_sum,
                  double* gram, std::ptrdiff_t ldg, PanelWork& pw) {
  if (panel_gram(x, cols, m, w, gram, ldg, pw)) return true;
  if constexpr (ListsGram<Design>::value) {
    if (m <= 0) return false;
    if (pw.zeros.size() != x.n_obs()) pw.zeros.reset(x.n_obs());  // value-initialised
    if (pw.sums.size() < m) pw.sums.reset(m);
    x.list_gram(cols, m, w, w_sum, gram, ldg, pw.zeros.data(), pw.sums.data());
    return true;
  } else {
    return false;
  }
}

// Whether working_gram forms the Gram matrix of these columns.
template <class Design>
bool fast_gram(const Design& x, const int* cols, int m);

// gram (m x m, row-major, leading dimension ldg) = Z' diag(w) Z / n over the
// solver columns cols[0..m), both triangles. False, with nothing written,
// where the design keeps its own products. The weights are nonnegative.
template <class Design>
bool panel_gram(const Design& x, const int* cols, int m, const double* w, double* gram,
                std::ptrdiff_t ldg, PanelWork& pw) {
  if constexpr (!PacksPanels<Design>::value) {
    return false;
  } else {
    if (!panels_pay(x, cols, m)) return false;
    const int n = x.n_obs();
    pw.reserve(n, m);
    double* root = pw.root.data();
    for (int i = 0; i < n; ++i) root[i] = std::sqrt(w[i]);
    for (int a = 0; a < m; ++a) {
      double* row = gram + a * ldg;
      for (int b = 0; b < m; ++b) row[b] = 0.0;
    }
    constexpr int L = PanelWork::kRows;
    double* z = pw.z.data();
    for (int i0 = 0; i0 < n; i0 += L) {
      const int rows = n - i0 < L ? n - i0 : L;
      x.pack_panel(cols, m, i0, rows, root, z, L, pw.cursor.data());
      const int padded = (rows + 3) & ~3;
      if (padded != rows) {
        for (int k = 0; k < m; ++k) {
          for (int r = rows; r < padded; ++r) z[static_cast<std::ptrdiff_t>(k) * L + r] = 0.0;
        }
      }
      fast_gram_panel(z, L, m, padded, gram, ldg);
    }
    const double nn = static_cast<double>(n);
    for (int a = 0; a < m; ++a) {
      double* row = gram + a * ldg;
      for (int b = a; b < m; ++b) row[b] /= nn;
      for (int b = 0; b < a; ++b) row[b] = gram[b * ldg + a];
    }
    return true;
  }
}

template <class Design>
bool fast_gram(const Design& x, const int* cols, int m) {
  return panels_pay(x, cols, m) || (ListsGram<Design>::value && m > 0);
}

}  // namespace korvane

#endif
