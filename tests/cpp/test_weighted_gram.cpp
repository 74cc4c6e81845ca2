// The tiled weighted Gram kernel and the panels the designs pack for it:
// against the Gram matrix formed entry by entry from the solver's columns,
// over column counts around the tile edges and row counts across panels,
// with weights that include zeros, for dense designs (with a column order,
// centres and scales, and with a block of rows left out) and compressed
// columns (centred implicitly, and plain).
#include <gtest/gtest.h>

#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <vector>

#include "design.h"
#include "kernels.h"
#include "page_release.h"
#include "test_support.h"
#include "weighted_gram.h"

namespace korvane_test {
namespace {

using korvane::DenseDesign;
using korvane::SparseDesign;

// Upper triangle of Z' Z over the first `rows` rows, z column-major with
// leading dimension ld.
std::vector<double> naive_gram(const std::vector<double>& z, int ld, int m, int rows) {
  std::vector<double> g(static_cast<std::size_t>(m) * m, 0.0);
  for (int a = 0; a < m; ++a) {
    for (int b = a; b < m; ++b) {
      long double s = 0.0L;
      for (int i = 0; i < rows; ++i) {
        s += static_cast<long double>(z[a * ld + i]) * z[b * ld + i];
      }
      g[a * m + b] = static_cast<double>(s);
    }
  }
  return g;
}

TEST(WeightedGram, PanelKernelFormsTheUpperTriangle) {
  Rng rng(17);
  using Kernel = void (*)(const double*, std::ptrdiff_t, int, std::ptrdiff_t, double*,
                          std::ptrdiff_t);
  std::vector<Kernel> kernels = {korvane::gram_panel_portable, korvane::fast_gram_panel};
  if (korvane::avx2_fma_available()) kernels.push_back(korvane::gram_panel_avx2);
  for (int m : {1, 2, 3, 4, 5, 6, 7, 9, 13}) {
    for (int rows : {0, 4, 8, 20, 256}) {
      const int ld = rows + 4;
      std::vector<double> z = rng.normal_vector(ld * m);
      const std::vector<double> ref = naive_gram(z, ld, m, rows);
      for (Kernel k : kernels) {
        // The kernel adds to what the matrix holds.
        std::vector<double> g(static_cast<std::size_t>(m) * m, 1.0);
        k(z.data(), ld, m, rows, g.data(), m);
        for (int a = 0; a < m; ++a) {
          for (int b = a; b < m; ++b) {
            EXPECT_NEAR(g[a * m + b], ref[a * m + b] + 1.0, 1e-12 * (rows + 1))
                << "m " << m << " rows " << rows << " entry " << a << "," << b;
          }
        }
      }
    }
  }
}

// A design of n rows: dense columns, columns of 0/1 with about 30 % ones, a
// column with a large offset (its centring must cancel entry by entry).
struct GramDesign {
  int n, p = 9;
  Matrix x;
  CscCopy csc;
  std::vector<int> map;
  std::vector<double> center, scale;

  explicit GramDesign(int n_obs, std::uint64_t seed) : n(n_obs) {
    Rng rng(seed);
    x = Matrix(n, p);
    for (int i = 0; i < n; ++i) {
      for (int j = 0; j < 4; ++j) x(i, j) = rng.normal();
      for (int j = 4; j < 8; ++j) x(i, j) = rng.uniform(0.0, 1.0) < 0.3 ? 1.0 : 0.0;
      x(i, 8) = 1e4 + std::floor(rng.uniform(0.0, 5.0));
    }
    csc = CscCopy::from_dense(x);
    map = {8, 2, 5, 0, 7, 1, 4, 6, 3};
    center.assign(p, 0.0);
    scale.assign(p, 1.0);
    for (int j = 0; j < p; ++j) {
      double mean = 0.0;
      for (int i = 0; i < n; ++i) mean += x(i, map[j]);
      center[j] = mean / n;
      scale[j] = 0.5 + 0.25 * j;
    }
  }
  DenseDesign dense(bool centred) const {
    DenseDesign d{x.v.data(), n, p};
    d.map = map.data();
    if (centred) d.center = center.data();
    d.scale = scale.data();
    d.fast = true;
    return d;
  }
  SparseDesign sparse(bool centred) const {
    SparseDesign s{csc.view()};
    s.map = map.data();
    if (centred) s.center = center.data();
    s.scale = scale.data();
    s.fast = true;
    return s;
  }
  // Solver column j at observation i (stored row `row`).
  double z(int row, int j, bool centred) const {
    return (x(row, map[j]) - (centred ? center[j] : 0.0)) * scale[j];
  }
};

// Z' W Z / n over the listed solver columns, observation i at stored row
// row_of(i).
template <class RowOf>
std::vector<double> formed_gram(const GramDesign& d, const std::vector<int>& cols,
                                const std::vector<double>& w, int n_obs, bool centred,
                                RowOf row_of) {
  const int m = static_cast<int>(cols.size());
  std::vector<double> g(static_cast<std::size_t>(m) * m);
  for (int a = 0; a < m; ++a) {
    for (int b = 0; b < m; ++b) {
      long double s = 0.0L;
      for (int i = 0; i < n_obs; ++i) {
        const int r = row_of(i);
        s += static_cast<long double>(w[i]) * d.z(r, cols[a], centred) * d.z(r, cols[b], centred);
      }
      g[a * m + b] = static_cast<double>(s / n_obs);
    }
  }
  return g;
}

void expect_gram(const std::vector<double>& got, const std::vector<double>& want, int m,
                 const char* what) {
  double top = 0.0;
  for (double v : want) top = std::fmax(top, std::fabs(v));
  for (int a = 0; a < m; ++a) {
    for (int b = 0; b < m; ++b) {
      EXPECT_NEAR(got[a * m + b], want[a * m + b], 1e-13 * (top + 1.0))
          << what << " entry " << a << "," << b;
    }
  }
}

std::vector<double> weights(int n, Rng& rng) {
  std::vector<double> w(n);
  for (int i = 0; i < n; ++i) w[i] = i % 7 == 3 ? 0.0 : rng.uniform(1e-6, 0.25);
  return w;
}

TEST(WeightedGram, PanelsOfBothDesignsGiveTheFormedGramMatrix) {
  // Row counts inside one panel, at a panel's edge and across three panels.
  for (int n : {5, 256, 601}) {
    GramDesign d(n, 40 + n);
    Rng rng(n);
    const std::vector<double> w = weights(n, rng);
    for (const std::vector<int>& cols :
         {std::vector<int>{3}, std::vector<int>{0, 1}, std::vector<int>{8, 2, 6, 4, 0},
          std::vector<int>{1, 2, 3, 4, 5, 6, 7, 8, 0}}) {
      const int m = static_cast<int>(cols.size());
      for (const bool centred : {false, true}) {
        const std::vector<double> want =
            formed_gram(d, cols, w, n, centred, [](int i) { return i; });
        korvane::PanelWork pw;
        std::vector<double> got(static_cast<std::size_t>(m) * m, -7.0);
        ASSERT_TRUE(korvane::panel_gram(d.dense(centred), cols.data(), m, w.data(), got.data(),
                                        m, pw));
        expect_gram(got, want, m, centred ? "dense centred" : "dense");
        const SparseDesign s = d.sparse(centred);
        if (s.panels_pay(cols.data(), m)) {
          std::fill(got.begin(), got.end(), -7.0);
          ASSERT_TRUE(korvane::panel_gram(s, cols.data(), m, w.data(), got.data(), m, pw));
          expect_gram(got, want, m, centred ? "sparse centred" : "sparse");
        }
      }
    }
  }
}

// Sparse columns too thin for panels take their products over the stored
// entries, centres entering through the columns' weighted sums (the column
// with the large offset is left out: there the sums cancel, as in the
// centred group Gram matrices).
TEST(WeightedGram, StoredEntriesOfSparseColumnsGiveTheFormedGramMatrix) {
  for (int n : {5, 601}) {
    GramDesign d(n, 70 + n);
    Rng rng(n + 1);
    const std::vector<double> w = weights(n, rng);
    double w_sum = 0.0;
    for (double v : w) w_sum += v;
    for (const std::vector<int>& cols :
         {std::vector<int>{2}, std::vector<int>{6, 4}, std::vector<int>{7, 2, 6, 4, 5, 3}}) {
      const int m = static_cast<int>(cols.size());
      for (const bool centred : {false, true}) {
        const std::vector<double> want =
            formed_gram(d, cols, w, n, centred, [](int i) { return i; });
        korvane::PanelWork pw;
        std::vector<double> got(static_cast<std::size_t>(m) * m, -7.0), sums(m);
        std::vector<double> zeros(n, 0.0);
        const SparseDesign s = d.sparse(centred);
        s.list_gram(cols.data(), m, w.data(), w_sum, got.data(), m, zeros.data(), sums.data());
        expect_gram(got, want, m, centred ? "stored entries, centred" : "stored entries");
        for (double v : zeros) ASSERT_EQ(v, 0.0);  // the scatter space is left clean
        // The entry that chooses between the two ways.
        std::fill(got.begin(), got.end(), -7.0);
        ASSERT_TRUE(korvane::working_gram(s, cols.data(), m, w.data(), w_sum, got.data(), m, pw));
        expect_gram(got, want, m, "working_gram, sparse");
        std::fill(got.begin(), got.end(), -7.0);
        ASSERT_TRUE(korvane::working_gram(d.dense(centred), cols.data(), m, w.data(), w_sum,
                                          got.data(), m, pw));
        expect_gram(got, want, m, "working_gram, dense");
      }
    }
  }
}

TEST(WeightedGram, DenseRowsLeftOutAreSkipped) {
  const int n = 700;
  GramDesign d(n, 3);
  const std::vector<int> cols = {0, 4, 8, 5, 1};
  const int m = static_cast<int>(cols.size());
  // Holes at the start, across a panel's edge, and at the end.
  for (const auto& hole : {std::pair<int, int>{0, 100}, std::pair<int, int>{200, 123},
                           std::pair<int, int>{650, 50}}) {
    DenseDesign x = d.dense(true);
    x.hole_first = hole.first;
    x.hole_len = hole.second;
    const int n_obs = x.n_obs();
    Rng rng(hole.first + 1);
    const std::vector<double> w = weights(n_obs, rng);
    const auto row_of = [&](int i) { return i < hole.first ? i : i + hole.second; };
    const std::vector<double> want = formed_gram(d, cols, w, n_obs, true, row_of);
    korvane::PanelWork pw;
    std::vector<double> got(static_cast<std::size_t>(m) * m);
    ASSERT_TRUE(korvane::panel_gram(x, cols.data(), m, w.data(), got.data(), m, pw));
    expect_gram(got, want, m, "dense with a hole");
  }
}

TEST(WeightedGram, DesignsThatKeepTheirOwnProducts) {
  GramDesign d(300, 9);
  const std::vector<int> sparse_cols = {2, 4, 6};  // 0/1 columns, about 30 % filled
  // Uncentred compressed columns a third filled: the panels pay.
  EXPECT_TRUE(d.sparse(false).panels_pay(sparse_cols.data(), 3));
  // Columns an eighth filled or less keep their products over stored entries.
  Matrix thin(400, 3);
  for (int i = 0; i < 400; i += 10) thin(i, i % 3) = 1.0;
  const CscCopy thin_csc = CscCopy::from_dense(thin);
  const SparseDesign ts{thin_csc.view()};
  const std::vector<int> all = {0, 1, 2};
  EXPECT_FALSE(ts.panels_pay(all.data(), 3));
  korvane::PanelWork pw;
  std::vector<double> w(400, 1.0), got(9, -7.0);
  EXPECT_FALSE(korvane::panel_gram(ts, all.data(), 3, w.data(), got.data(), 3, pw));
  EXPECT_EQ(got[0], -7.0);  // nothing written
}

// A design in a read-only shared map of a file that releases its pages
// notes what each panel reads and gives the same matrix, to the last bit, as
// one that keeps them.
TEST(WeightedGram, ReleasingDesignGivesTheSameMatrix) {
  const int n = 900;
  GramDesign d(n, 12);
  char path[] = "/tmp/kv_weighted_gram_XXXXXX";
  const int fd = mkstemp(path);
  ASSERT_GE(fd, 0);
  const std::size_t bytes = d.x.v.size() * sizeof(double);
  ASSERT_EQ(write(fd, d.x.v.data(), bytes), static_cast<ssize_t>(bytes));
  void* map = mmap(nullptr, bytes, PROT_READ, MAP_SHARED, fd, 0);
  close(fd);
  unlink(path);
  ASSERT_NE(map, MAP_FAILED);
  const std::vector<int> cols = {0, 3, 5, 8, 1, 2};
  const int m = static_cast<int>(cols.size());
  Rng rng(4);
  const std::vector<double> w = weights(n, rng);
  korvane::PanelWork pw;
  std::vector<double> kept(static_cast<std::size_t>(m) * m), released(kept.size());
  DenseDesign plain = d.dense(true);
  plain.x = static_cast<const double*>(map);
  ASSERT_TRUE(korvane::panel_gram(plain, cols.data(), m, w.data(), kept.data(), m, pw));
  korvane::PageRelease release;
  release.chunk = 3 * 4096;
  release.base = reinterpret_cast<std::uintptr_t>(map);
  release.limit = release.base + bytes;
  DenseDesign releasing = plain;
  releasing.release = &release;
  ASSERT_TRUE(korvane::panel_gram(releasing, cols.data(), m, w.data(), released.data(), m, pw));
  EXPECT_GT(release.releases, 0u);
  for (std::size_t k = 0; k < kept.size(); ++k) EXPECT_EQ(released[k], kept[k]) << k;
  release.release();
  munmap(map, bytes);
}

}  // namespace
}  // namespace korvane_test

namespace korvane_test {
namespace {

// A weighted Gram matrix and the intercept's coupling z_a' w / n, moved to
// new weights by the change of the rows whose weight moved: equal to both
// formed afresh at the new weights. Changes of either sign, the gathered
// rows filling a panel more than once (600 of 601 rows move), a single row,
// and none; dense (with a hole) and compressed columns.
TEST(WeightedGram, UpdateForTheRowsThatMovedGivesTheNewMatrix) {
  struct Case {
    int n, hole_first, hole_len;
    int every;  // rows i with i % every == 1 move (0: only row 2; -1: none; 1: all but row 0)
  };
  const Case cases[] = {{601, 0, 0, 1}, {601, 0, 0, 3}, {601, 0, 0, 0}, {601, 0, 0, -1},
                        {700, 200, 123, 5}, {5, 0, 0, 2}};
  for (const Case& c : cases) {
    GramDesign d(c.n, 90 + c.n + c.every);
    Rng rng(c.n + c.every + 5);
    const std::vector<int> cols = {8, 2, 6, 4, 0, 1, 7};
    const int m = static_cast<int>(cols.size());
    for (const bool sparse : {false, true}) {
      DenseDesign dense = d.dense(true);
      dense.hole_first = c.hole_first;
      dense.hole_len = c.hole_len;
      const int n_obs = sparse ? c.n : dense.n_obs();
      const std::vector<double> w0 = weights(n_obs, rng);
      std::vector<double> w1 = w0, dw(n_obs, 0.0);
      for (int i = 0; i < n_obs; ++i) {
        const bool moves = c.every > 0 ? (c.every == 1 ? i != 0 : i % c.every == 1)
                                       : (c.every == 0 && i == 2);
        if (!moves) continue;
        w1[i] = rng.uniform(0.0, 0.3);  // up or down, to zero too
        if (i % 11 == 0) w1[i] = 0.0;
        dw[i] = w1[i] - w0[i];
      }
      const auto row_of = [&](int i) {
        return sparse || i < c.hole_first ? i : i + c.hole_len;
      };
      korvane::PanelWork pw;
      std::vector<double> g(static_cast<std::size_t>(m) * m);
      std::vector<double> wz(m, 0.0);
      bool ok = sparse ? korvane::panel_gram(d.sparse(true), cols.data(), m, w0.data(), g.data(),
                                             m, pw)
                       : korvane::panel_gram(dense, cols.data(), m, w0.data(), g.data(), m, pw);
      ASSERT_TRUE(ok);
      for (int a = 0; a < m; ++a) {
        long double s = 0.0L;
        for (int i = 0; i < n_obs; ++i) s += w0[i] * d.z(row_of(i), cols[a], true);
        wz[a] = static_cast<double>(s / n_obs);
      }
      ok = sparse ? korvane::panel_gram_update(d.sparse(true), cols.data(), m, dw.data(),
                                               g.data(), m, wz.data(), pw)
                  : korvane::panel_gram_update(dense, cols.data(), m, dw.data(), g.data(), m,
                                               wz.data(), pw);
      ASSERT_TRUE(ok);
      const char* what = sparse ? "sparse update" : "dense update";
      expect_gram(g, formed_gram(d, cols, w1, n_obs, true, row_of), m, what);
      for (int a = 0; a < m; ++a) {
        long double s = 0.0L;
        for (int i = 0; i < n_obs; ++i) s += w1[i] * d.z(row_of(i), cols[a], true);
        EXPECT_NEAR(wz[a], static_cast<double>(s / n_obs), 1e-13 * (1.0 + std::fabs(wz[a])))
            << what << " n " << c.n << " every " << c.every << " column " << a;
      }
    }
  }
}

}  // namespace
}  // namespace korvane_test

namespace korvane_test {
namespace {

// Rows picked one by one into a panel: each value the solver's column at
// that observation (centred and scaled) times the row's scale, against the
// design read entry by entry. The rows come in several calls, in increasing
// order, as an update gathers them (a compressed column's walk goes on from
// where the last call left it); dense with and without a block of rows left
// out, compressed centred and plain, rows that hit and miss stored entries.
TEST(WeightedGram, GatheredRowsAreTheDesignsValues) {
  const int n = 300;
  GramDesign d(n, 4242);
  const std::vector<int> cols = {4, 0, 8, 5, 2, 7};
  const int m = static_cast<int>(cols.size());
  const int ld = 40;
  struct Case {
    bool sparse, centred;
    int hole_first, hole_len;
  };
  const Case cases[] = {{false, true, 0, 0}, {false, false, 0, 0}, {false, true, 100, 37},
                        {true, true, 0, 0}, {true, false, 0, 0}};
  for (const Case& c : cases) {
    DenseDesign dense = d.dense(c.centred);
    dense.hole_first = c.hole_first;
    dense.hole_len = c.hole_len;
    const int n_obs = c.sparse ? n : dense.n_obs();
    const auto row_of = [&](int i) {
      return c.sparse || i < c.hole_first ? i : i + c.hole_len;
    };
    // Every third observation and a run of neighbours, in calls of up to
    // `ld` rows (one call of a single row, one of none).
    std::vector<int> obs;
    for (int i = 1; i < n_obs; i += 3) obs.push_back(i);
    for (int i = 150; i < 160 && i < n_obs; ++i) {
      if (i % 3 != 1) obs.push_back(i);
    }
    std::sort(obs.begin(), obs.end());
    std::vector<double> scale(obs.size());
    Rng rng(77);
    for (double& s : scale) s = rng.uniform(0.1, 2.0);
    std::vector<double> z(static_cast<std::size_t>(ld) * m);
    std::vector<std::ptrdiff_t> cursor(m, -1);
    std::size_t done = 0;
    bool restart = true;
    const int sizes[] = {1, 0, ld, 17, ld};
    int call = 0;
    while (done < obs.size()) {
      int count = call < 5 ? sizes[call] : ld;
      if (done + count > obs.size()) count = static_cast<int>(obs.size() - done);
      ++call;
      for (double& v : z) v = -99.0;
      if (c.sparse) {
        d.sparse(c.centred).gather_rows(cols.data(), m, obs.data() + done, count,
                                        scale.data() + done, z.data(), ld, cursor.data(),
                                        restart);
      } else {
        dense.gather_rows(cols.data(), m, obs.data() + done, count, scale.data() + done,
                          z.data(), ld, cursor.data(), restart);
      }
      restart = false;
      for (int k = 0; k < m; ++k) {
        for (int t = 0; t < count; ++t) {
          const double want = scale[done + t] * d.z(row_of(obs[done + t]), cols[k], c.centred);
          EXPECT_NEAR(z[k * ld + t], want, 1e-12 * (1.0 + std::fabs(want)))
              << (c.sparse ? "sparse" : "dense") << " hole " << c.hole_len << " column " << k
              << " observation " << obs[done + t];
        }
        for (int t = count; t < ld; ++t) EXPECT_EQ(z[k * ld + t], -99.0);
      }
      done += count;
    }
  }
}

}  // namespace
}  // namespace korvane_test
