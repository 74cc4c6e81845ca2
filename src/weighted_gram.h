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

// Whether a design packs panels from any observation on (else the panels of
// one call come in order from the first observation).
template <class D, class = void>
struct PacksAnyRows : std::false_type {};
template <class D>
struct PacksAnyRows<D, std::void_t<decltype(D::packs_any_rows)>>
    : std::integral_constant<bool, D::packs_any_rows> {};

// Whether a design gathers single rows into a panel (see panel_gram_update).
template <class D, class = void>
struct GathersRows : std::false_type {};
template <class D>
struct GathersRows<D, std::void_t<decltype(std::declval<const D&>().gather_rows(
                          nullptr, 0, nullptr, 0, nullptr, nullptr, std::ptrdiff_t{0}, nullptr,
                          false))>> : std::true_type {};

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
  // Updates (panel_gram_update): the rows of either sign gathered from the
  // panels, kRows x capacity each, and the two sums of their products.
  Buffer<double> up, down, up_gram, down_gram;
  Buffer<double> wz_add;
  Buffer<int> picked;  // rows of a panel that take part
  // Rows gathered one by one: their observations and scales per side, and
  // the second side's cursor (compressed form).
  Buffer<int> obs_up, obs_down;
  Buffer<double> scale_up, scale_down;
  Buffer<std::ptrdiff_t> cursor_down;
  int update_capacity = 0;
  Buffer<int> places;  // see order()

  // Room for `count` column places (a matrix's columns moving elsewhere).
  int* order(int count) {
    if (places.size() < count) places.reset(count);
    return places.data();
  }

  void reserve(int n_obs, int m) {
    if (root.size() != n_obs) root.reset(n_obs);
    if (m > capacity) {
      z.reset(static_cast<std::ptrdiff_t>(kRows) * m);
      cursor.reset(m);
      capacity = m;
    }
  }
  void reserve_update(int m) {
    if (m > update_capacity) {
      const std::ptrdiff_t cells = static_cast<std::ptrdiff_t>(kRows) * m;
      up.reset(cells);
      down.reset(cells);
      up_gram.reset(static_cast<std::ptrdiff_t>(m) * m);
      down_gram.reset(static_cast<std::ptrdiff_t>(m) * m);
      wz_add.reset(m);
      cursor_down.reset(m);
      update_capacity = m;
    }
    if (picked.size() != kRows) {
      picked.reset(kRows);
      obs_up.reset(kRows);
      obs_down.reset(kRows);
      scale_up.reset(kRows);
      scale_down.reset(kRows);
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

// gram (m x m, row-major, leading dimension ldg) += Z' diag(dw) Z / n and
// wz[a] += z_a' dw / n over the solver columns cols[0..m), both triangles,
// where dw (one value per observation, of either sign) is zero for most
// observations: the change of a weighted Gram matrix when a few weights move.
// The rows with dw_i != 0 are packed scaled by sqrt|dw_i|, gathered by sign
// into two panels, and each full panel's products go through the tiled
// kernel; the two sums are subtracted at the end. The kernel's work is that
// of the rows that moved; the packing's too where the design gathers rows
// (for compressed columns, plus one walk of their stored entries) or packs
// any rows, else that of the whole panels. False, with
// nothing written, where the design keeps its own products.
template <class Design>
bool panel_gram_update(const Design& x, const int* cols, int m, const double* dw, double* gram,
                       std::ptrdiff_t ldg, double* wz, PanelWork& pw) {
  if constexpr (!PacksPanels<Design>::value) {
    return false;
  } else {
    if (!panels_pay(x, cols, m)) return false;
    const int n = x.n_obs();
    pw.reserve(n, m);
    pw.reserve_update(m);
    constexpr int L = PanelWork::kRows;
    double* root = pw.root.data();
    if constexpr (!GathersRows<Design>::value) {
      for (int i = 0; i < n; ++i) root[i] = std::sqrt(std::fabs(dw[i]));
    }
    double* z = pw.z.data();
    double* side[2] = {pw.up.data(), pw.down.data()};
    double* sums[2] = {pw.up_gram.data(), pw.down_gram.data()};
    int fill[2] = {0, 0};
    for (int t = 0; t < 2; ++t) {
      for (std::ptrdiff_t c = 0; c < static_cast<std::ptrdiff_t>(m) * m; ++c) sums[t][c] = 0.0;
    }
    double* wadd = pw.wz_add.data();
    for (int a = 0; a < m; ++a) wadd[a] = 0.0;
    auto flush = [&](int t) {
      const int rows = fill[t];
      const int padded = (rows + 3) & ~3;
      for (int k = 0; k < m; ++k) {
        for (int r = rows; r < padded; ++r) side[t][static_cast<std::ptrdiff_t>(k) * L + r] = 0.0;
      }
      if (padded > 0) fast_gram_panel(side[t], L, m, padded, sums[t], m);
      fill[t] = 0;
    };
    int* picked = pw.picked.data();
    if constexpr (GathersRows<Design>::value) {
      // The rows that moved, listed by side and gathered a panel at a time,
      // column by column: the work is that of the moved rows (and, for
      // compressed columns, one walk of their stored entries).
      int* obs[2] = {pw.obs_up.data(), pw.obs_down.data()};
      double* scale[2] = {pw.scale_up.data(), pw.scale_down.data()};
      std::ptrdiff_t* cursor[2] = {pw.cursor.data(), pw.cursor_down.data()};
      bool restart[2] = {true, true};
      auto gather = [&](int t) {
        const int rows = fill[t];
        if (rows == 0) return;
        x.gather_rows(cols, m, obs[t], rows, scale[t], side[t], L, cursor[t], restart[t]);
        restart[t] = false;
        const double* sc = scale[t];
        for (int k = 0; k < m; ++k) {
          const double* v = side[t] + static_cast<std::ptrdiff_t>(k) * L;
          double sum = 0.0;
          for (int r = 0; r < rows; ++r) sum += sc[r] * v[r];
          wadd[k] += t == 0 ? sum : -sum;
        }
        flush(t);
      };
      for (int i = 0; i < n; ++i) {
        const double d = dw[i];
        if (d == 0.0) continue;
        const int t = d > 0.0 ? 0 : 1;
        if (fill[t] == L) gather(t);
        obs[t][fill[t]] = i;
        scale[t][fill[t]] = std::sqrt(std::fabs(d));
        ++fill[t];
      }
      gather(0);
      gather(1);
    } else if constexpr (PacksAnyRows<Design>::value) {
      // Each row that moved is packed straight into its side's panel.
      for (int i = 0; i < n; ++i) {
        const double d = dw[i];
        if (d == 0.0) continue;
        const int t = d > 0.0 ? 0 : 1;
        if (fill[t] == L) flush(t);
        double* out = side[t] + fill[t];
        x.pack_panel(cols, m, i, 1, root, out, L, pw.cursor.data());
        const double sg = t == 0 ? root[i] : -root[i];
        for (int k = 0; k < m; ++k) wadd[k] += sg * out[static_cast<std::ptrdiff_t>(k) * L];
        ++fill[t];
      }
    }
    // Otherwise every panel is packed in turn (a compressed design's packing
    // walks its columns from the first panel on) and the rows that moved are
    // gathered from it.
    for (int i0 = 0; !PacksAnyRows<Design>::value && !GathersRows<Design>::value && i0 < n;
         i0 += L) {
      const int rows = n - i0 < L ? n - i0 : L;
      int count = 0;
      for (int r = 0; r < rows; ++r) {
        if (dw[i0 + r] != 0.0) picked[count++] = r;
      }
      x.pack_panel(cols, m, i0, rows, root, z, L, pw.cursor.data());
      for (int c = 0; c < count; ++c) {
        const int r = picked[c];
        const double d = dw[i0 + r];
        const int t = d > 0.0 ? 0 : 1;
        if (fill[t] == L) flush(t);
        const double sg = t == 0 ? root[i0 + r] : -root[i0 + r];
        double* out = side[t] + fill[t];
        for (int k = 0; k < m; ++k) {
          const double v = z[static_cast<std::ptrdiff_t>(k) * L + r];
          out[static_cast<std::ptrdiff_t>(k) * L] = v;
          wadd[k] += sg * v;
        }
        ++fill[t];
      }
    }
    flush(0);
    flush(1);
    const double nn = static_cast<double>(n);
    for (int a = 0; a < m; ++a) wz[a] += wadd[a] / nn;
    const double* pu = sums[0];
    const double* pd = sums[1];
    for (int a = 0; a < m; ++a) {
      double* row = gram + a * ldg;
      for (int b = a; b < m; ++b) row[b] += (pu[a * m + b] - pd[a * m + b]) / nn;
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
