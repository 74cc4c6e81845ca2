// The bound of a check's gradients through combinations of earlier sources
// (SolveState::SourceSpan): whatever the sources and whichever groups were
// refreshed at which check, the gradient of a group at the newest source lies
// within sqrt(c_g) rms(e) of the combination of the two gradients it holds
// (c_g the largest eigenvalue of X_g' X_g / n, computed here by power
// iteration); along a smooth path the remainder falls far below the source's
// move since the group's last gradient; and a group whose gradients left the
// kept sources, or whose gradients were formed from no recorded source, is
// not combined at all.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <vector>

#include "solver.h"
#include "test_support.h"

namespace korvane_test {
namespace {

using korvane::DenseDesign;
using korvane::Layout;
using korvane::SolveState;

struct SpanCase {
  int n = 300;
  Matrix x;
  LayoutArrays arrays;
  std::vector<double> curvature;  // per group
  std::vector<double> a, b, c;     // the path's shape: a + t b + t^2 c

  explicit SpanCase(std::uint64_t seed) {
    Rng rng(seed);
    arrays = LayoutArrays::from_shapes({{1, {}}, {3, {}}, {2, {}}, {4, {}}, {1, {}}, {5, {}}});
    x = rng.normal_matrix(n, arrays.n_vars);
    for (int j = 1; j < arrays.n_vars; ++j) {
      for (int i = 0; i < n; ++i) x(i, j) = 0.7 * x(i, j - 1) + 0.7 * x(i, j);
    }
    for (int g = 0; g < arrays.n_groups; ++g) {
      curvature.push_back(
          largest_eigenvalue(x, arrays.group_first[g] - 1, arrays.group_size[g], n));
    }
    a = rng.normal_vector(n);
    b = rng.normal_vector(n);
    c = rng.normal_vector(n);
  }
  DenseDesign design() const { return DenseDesign{x.v.data(), n, x.p}; }
  // The source at path time t, with a jump added from check `jump_at` on.
  std::vector<double> source(double t, bool jumped) const {
    std::vector<double> u(n);
    for (int i = 0; i < n; ++i) {
      u[i] = a[i] + t * b[i] + t * t * c[i] + (jumped && i % 7 == 0 ? 0.8 : 0.0);
    }
    return u;
  }
};

std::vector<double> gradients(const DenseDesign& d, int p, const std::vector<double>& u) {
  std::vector<double> g(p);
  d.tdot(0, p, u.data(), g.data());
  for (double& e : g) e /= d.n_obs();
  return g;
}

double rms_difference(const std::vector<double>& u, const std::vector<double>& v) {
  double ss = 0.0;
  for (std::size_t i = 0; i < u.size(); ++i) ss += (u[i] - v[i]) * (u[i] - v[i]);
  return std::sqrt(ss / u.size());
}

TEST(SourceSpan, BoundsEveryCombinedGradientAndIsTightAlongAPath) {
  const SpanCase sc(41);
  const DenseDesign d = sc.design();
  const Layout lay = sc.arrays.layout();
  const int p = lay.n_vars;
  SolveState::SourceSpan span;
  span.init(lay, sc.n);
  ASSERT_TRUE(span.on);

  // The stored gradients as a check keeps them, and the source each belongs to.
  std::vector<double> u = sc.source(0.0, false);
  std::vector<double> held = gradients(d, p, u);
  std::vector<std::vector<double>> held_source(lay.n_groups, u);
  span.record(u.data());
  span.all_fresh();

  // Groups refreshed every check, every second, every fifth, and never.
  const int every[] = {1, 2, 5, 0, 3, 0};
  int combined = 0, tight = 0, smooth_combined = 0;
  const int jump_at = 17;
  for (int k = 1; k <= 30; ++k) {
    u = sc.source(0.03 * k, k >= jump_at);
    span.record(u.data());
    const std::vector<double> exact = gradients(d, p, u);
    for (int g = 0; g < lay.n_groups; ++g) {
      const int f = lay.first[g];
      double a_b = -1.0, remainder = -1.0;
      if (span.combine(g, held.data(), a_b, remainder)) {
        ++combined;
        double ss = 0.0;
        for (int q = 0; q < lay.len[g]; ++q) {
          const double e = exact[f + q] - span.combined[q];
          ss += e * e;
        }
        const double bound = std::sqrt(sc.curvature[g]) * remainder;
        EXPECT_LE(std::sqrt(ss), bound * (1.0 + 1e-9) + 1e-13 * (1.0 + a_b))
            << "group " << g << " at check " << k;
        // Both gradients of a group from recent sources on the smooth
        // stretch: the remainder, of second order in the path's step, is a
        // small part of the move since its latest gradient (of first order).
        if (k < jump_at && span.at[2 * g + 1] >= 0 && span.at[2 * g + 1] >= k - 3) {
          ++smooth_combined;
          if (remainder < 0.1 * rms_difference(u, held_source[g])) ++tight;
        }
      }
      if (every[g] != 0 && k % every[g] == 0) {
        span.refresh(g, held.data());
        for (int q = 0; q < lay.len[g]; ++q) held[f + q] = exact[f + q];
        held_source[g] = u;
      }
    }
    // A group never refreshed after the start is combined while its source
    // is kept, and not once it has left the ring.
    double ab, rem;
    EXPECT_EQ(span.combine(3, held.data(), ab, rem), k < SolveState::SourceSpan::kKept)
        << "check " << k;
  }
  EXPECT_GT(combined, 60);
  EXPECT_GT(smooth_combined, 10);
  EXPECT_EQ(tight, smooth_combined);

  // Gradients formed from no recorded source are never combined.
  span.forget();
  for (int g = 0; g < lay.n_groups; ++g) {
    double ab, rem;
    EXPECT_FALSE(span.combine(g, held.data(), ab, rem));
  }
}

}  // namespace
}  // namespace korvane_test
