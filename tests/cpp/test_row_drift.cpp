// The bound by rows of a gradient source's drift (SolveState::RowDrift): over
// any sequence of source changes, added up as the checks add them, the
// gradient of every group of an implicitly centred, scaled compressed design
// moves by no more than the bound; and on a broad change a column that
// stores few rows is bounded far more tightly than by root mean squares.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <vector>

#include "solver.h"
#include "test_support.h"

namespace korvane_test {
namespace {

using korvane::Layout;
using korvane::SolveState;
using korvane::SparseDesign;

struct DriftDesign {
  int n = 400, p = 12;
  Matrix x;
  CscCopy csc;
  std::vector<int> map;
  std::vector<double> center, scale;
  LayoutArrays lay;

  explicit DriftDesign(std::uint64_t seed) {
    Rng rng(seed);
    x = Matrix(n, p);
    for (int j = 0; j < p - 1; ++j) {
      for (int i = 0; i < n; ++i) x(i, j) = rng.uniform(0.0, 1.0) < 0.04 ? rng.normal() : 0.0;
    }
    // a column stored in full, far from zero
    for (int i = 0; i < n; ++i) x(i, p - 1) = 5.0 + rng.normal();
    csc = CscCopy::from_dense(x);
    for (int j = 0; j < p - 1; ++j) map.push_back((j * 5) % (p - 1));  // a column order
    map.push_back(p - 1);
    center.assign(p, 0.0);
    scale.assign(p, 1.0);
    for (int j = 0; j < p; ++j) {
      double m = 0.0, ss = 0.0;
      for (int i = 0; i < n; ++i) m += x(i, map[j]);
      m /= n;
      for (int i = 0; i < n; ++i) ss += (x(i, map[j]) - m) * (x(i, map[j]) - m);
      center[j] = m;
      scale[j] = ss > 0.0 ? 1.0 / std::sqrt(ss / n) : 1.0;
    }
    lay = LayoutArrays::from_shapes({{1, {}}, {1, {}}, {3, {}}, {2, {}}, {4, {}}, {1, {}}});
  }
  SparseDesign sparse() const {
    SparseDesign s{csc.view()};
    s.map = map.data();
    s.center = center.data();
    s.scale = scale.data();
    return s;
  }
};

// Group gradients X_g' v / n of the design as the checks form them.
std::vector<double> gradients(const SparseDesign& d, const Layout& lay, const double* v) {
  std::vector<double> g(lay.n_vars);
  d.tdot(0, lay.n_vars, d.source(v), g.data());
  for (double& e : g) e /= d.n_obs();
  return g;
}

TEST(RowDrift, BoundsEveryGroupsGradientMoveOverAnySequenceOfChanges) {
  const DriftDesign dd(5);
  const SparseDesign d = dd.sparse();
  const Layout lay = dd.lay.layout();
  const int n = dd.n;
  SolveState::RowDrift rd;
  rd.init(lay, d, 1e-3);
  Rng rng(9);
  std::vector<double> src(n), ref(n);
  for (int i = 0; i < n; ++i) src[i] = rng.normal();
  const std::vector<double> g0 = gradients(d, lay, src.data());
  double largest_seen = 0.0;
  // Changes of several shapes: broad noise, one spike, a constant shift,
  // noise on a few rows.
  for (int step = 0; step < 12; ++step) {
    ref = src;
    const int kind = step % 4;
    for (int i = 0; i < n; ++i) {
      double c = 0.0;
      if (kind == 0) c = 0.05 * rng.normal();
      if (kind == 1 && i == (37 * step) % n) c = 2.0;
      if (kind == 2) c = -0.3;
      if (kind == 3 && i % 50 == step) c = rng.normal();
      src[i] += c;
    }
    double largest = 0.0, sum = 0.0;
    for (int i = 0; i < n; ++i) {
      largest = std::max(largest, std::fabs(src[i] - ref[i]));
      sum += src[i] - ref[i];
    }
    rd.largest += largest;
    rd.sum += std::fabs(sum);
    const std::vector<double> g = gradients(d, lay, src.data());
    for (int k = 0; k < lay.n_groups; ++k) {
      double ss = 0.0;
      for (int q = 0; q < lay.len[k]; ++q) {
        const double e = g[lay.first[k] + q] - g0[lay.first[k] + q];
        ss += e * e;
      }
      const double moved = std::sqrt(ss);
      largest_seen = std::max(largest_seen, moved);
      EXPECT_LE(moved, rd.bound(k) + 1e-12) << "group " << k << " after change " << step;
    }
  }
  EXPECT_GT(largest_seen, 0.01);  // the gradients did move
}

TEST(RowDrift, IsTighterThanRootMeanSquaresForColumnsOfFewRows) {
  const DriftDesign dd(6);
  const SparseDesign d = dd.sparse();
  const Layout lay = dd.lay.layout();
  SolveState::RowDrift rd;
  rd.init(lay, d, 1e-3);
  // A broad change of unit size: its root mean square and largest entry are 1.
  rd.largest = 1.0;
  rd.sum = 0.0;
  // Group 0 is one standardized column storing about 4% of the rows: the
  // bound by root mean squares is sqrt(1) * 1.
  EXPECT_LT(rd.bound(0), 0.5);
  // The column stored in full gains nothing: its bound stays above 1.
  EXPECT_GT(rd.bound(lay.n_groups - 1), 1.0);
  // Groups marked fresh at the current sums are not moved at all.
  rd.at[0] = rd.largest;
  rd.at[1] = rd.sum;
  EXPECT_EQ(rd.bound(0), 0.0);
}

}  // namespace
}  // namespace korvane_test
