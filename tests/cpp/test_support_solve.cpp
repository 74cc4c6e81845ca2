// The direct solve of a lasso's Newton system on its support (compressed
// design, components of columns linked by shared rows, the intercept's
// border eliminated): checked against the same system written out densely
// and solved by Gaussian elimination.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

#include "support_solve.h"
#include "test_support.h"

namespace korvane_test {
namespace {

using korvane::SupportColumns;
using korvane::SupportDirect;

// Solves a x = b (k x k, row-major) by Gaussian elimination with partial
// pivoting; a and b are overwritten, x returned.
std::vector<double> dense_solve(std::vector<double> a, std::vector<double> b, int k) {
  for (int c = 0; c < k; ++c) {
    int piv = c;
    for (int i = c + 1; i < k; ++i) {
      if (std::fabs(a[i * k + c]) > std::fabs(a[piv * k + c])) piv = i;
    }
    for (int t = 0; t < k; ++t) std::swap(a[c * k + t], a[piv * k + t]);
    std::swap(b[c], b[piv]);
    for (int i = c + 1; i < k; ++i) {
      const double f = a[i * k + c] / a[c * k + c];
      for (int t = c; t < k; ++t) a[i * k + t] -= f * a[c * k + t];
      b[i] -= f * b[c];
    }
  }
  std::vector<double> x(k);
  for (int i = k - 1; i >= 0; --i) {
    double v = b[i];
    for (int t = i + 1; t < k; ++t) v -= a[i * k + t] * x[t];
    x[i] = v / a[i * k + i];
  }
  return x;
}

struct SupportCase {
  const char* name;
  int n, p;
  int max_stored;      // stored values per column: 1 .. max_stored
  bool intercept;
  bool centred;
  bool copies;         // column 1 repeats column 0 (same row, other value)
  double ridge;
  std::uint64_t seed;
};

struct SupportSystem {
  Matrix x;
  CscCopy csc;
  std::vector<int> stored;
  std::vector<double> scale, centre, ridge, rhs;
  int m = 0, k = 0;

  explicit SupportSystem(const SupportCase& c) : x(c.n, c.p) {
    Rng rng(c.seed);
    for (int j = 0; j < c.p; ++j) {
      const int s = 1 + std::min(c.max_stored - 1, static_cast<int>(rng.uniform(0.0, c.max_stored)));
      for (int t = 0; t < s; ++t) {
        const int i = std::min(c.n - 1, static_cast<int>(rng.uniform(0.0, c.n)));
        x(i, j) = rng.normal();
      }
    }
    if (c.copies) {
      for (int i = 0; i < c.n; ++i) x(i, 1) = 0.0;
      for (int i = 0; i < c.n; ++i) x(i, 1) = -2.5 * x(i, 0);
    }
    csc = CscCopy::from_dense(x);
    // The support: every other column, from the last one down (an order
    // that is not the stored one).
    for (int j = c.p - 1; j >= 0; j -= 2) stored.push_back(j);
    if (c.copies) {
      stored.push_back(0);
      stored.push_back(1);
    }
    m = static_cast<int>(stored.size());
    k = m + (c.intercept ? 1 : 0);
    for (int a = 0; a < m; ++a) {
      const int j = stored[a];
      double mean = 0.0, ss = 0.0;
      for (int i = 0; i < c.n; ++i) mean += x(i, j) / c.n;
      for (int i = 0; i < c.n; ++i) ss += (x(i, j) - mean) * (x(i, j) - mean);
      scale.push_back(ss > 0.0 ? 1.0 / std::sqrt(ss / c.n) : 0.0);
      centre.push_back(c.centred ? mean : 0.0);
      ridge.push_back(c.ridge * (1.0 + 0.1 * a / m));
    }
    rhs = rng.normal_vector(k);
  }

  double z(int i, int a) const { return (x(i, stored[a]) - centre[a]) * scale[a]; }

  // H written out: [Z 1]'[Z 1] / n plus the ridge on the columns' diagonal.
  std::vector<double> hessian(const SupportCase& c) const {
    std::vector<double> h(static_cast<std::size_t>(k) * k, 0.0);
    const auto col = [&](int i, int a) { return a < m ? z(i, a) : 1.0; };
    for (int a = 0; a < k; ++a) {
      for (int b = 0; b < k; ++b) {
        double s = 0.0;
        for (int i = 0; i < c.n; ++i) s += col(i, a) * col(i, b);
        h[a * k + b] = s / c.n + (a == b && a < m ? ridge[a] : 0.0);
      }
    }
    return h;
  }
};

class SupportDirectCases : public ::testing::TestWithParam<SupportCase> {};

TEST_P(SupportDirectCases, MatchesTheDenseSolve) {
  const SupportCase c = GetParam();
  const SupportSystem sys(c);
  SupportDirect sd;
  sd.init(c.n, c.p);
  const SupportColumns cols{sys.stored.data(), sys.scale.data(),
                            c.centred ? sys.centre.data() : nullptr};
  std::vector<double> out(sys.k, 0.0);
  ASSERT_TRUE(sd.solve(sys.csc.view(), cols, sys.m, sys.ridge.data(), sys.rhs.data(),
                       c.intercept, out.data()));
  EXPECT_GT(sd.components, 1);

  const std::vector<double> h = sys.hessian(c);
  const std::vector<double> ref = dense_solve(h, sys.rhs, sys.k);
  // The residual of the system, relative to the right side, and the
  // solution against the dense one where the system is well conditioned.
  double res = 0.0, rhs_norm = 0.0, gap = 0.0, ref_norm = 0.0;
  for (int a = 0; a < sys.k; ++a) {
    double s = 0.0;
    for (int b = 0; b < sys.k; ++b) s += h[a * sys.k + b] * out[b];
    res = std::max(res, std::fabs(s - sys.rhs[a]));
    rhs_norm = std::max(rhs_norm, std::fabs(sys.rhs[a]));
    gap = std::max(gap, std::fabs(out[a] - ref[a]));
    ref_norm = std::max(ref_norm, std::fabs(ref[a]));
  }
  EXPECT_LE(res, 1e-9 * rhs_norm * (c.copies ? 1.0 / c.ridge : 1.0));
  if (!c.copies) {
    EXPECT_LE(gap, 1e-9 * ref_norm);
  }

  // The work arrays are left as found: the same call gives the same answer.
  std::vector<double> again(sys.k, 0.0);
  ASSERT_TRUE(sd.solve(sys.csc.view(), cols, sys.m, sys.ridge.data(), sys.rhs.data(),
                       c.intercept, again.data()));
  for (int a = 0; a < sys.k; ++a) EXPECT_EQ(again[a], out[a]) << "unknown " << a;
}

INSTANTIATE_TEST_SUITE_P(
    Systems, SupportDirectCases,
    ::testing::Values(
        SupportCase{"centred_intercept", 60, 50, 2, true, true, false, 1e-3, 3},
        SupportCase{"uncentred_intercept", 80, 70, 3, true, false, false, 1e-3, 5},
        SupportCase{"uncentred_no_intercept", 80, 70, 2, false, false, false, 1e-3, 7},
        SupportCase{"one_value_columns", 40, 60, 1, true, true, false, 1e-3, 11},
        SupportCase{"coinciding_columns", 50, 40, 2, true, true, true, 1e-8, 13}),
    [](const ::testing::TestParamInfo<SupportCase>& info) { return std::string(info.param.name); });

// A component larger than the largest dense block is refused, and so is a
// centred design without an intercept; a refusal leaves the work arrays as
// they were, so that the next solve is exact.
TEST(SupportDirect, RefusesWhatItCannotSolveAndRecovers) {
  const SupportCase c{"dense", 30, 40, 8, true, true, false, 1e-3, 17};
  const SupportSystem sys(c);
  SupportDirect sd;
  sd.init(c.n, c.p);
  const SupportColumns cols{sys.stored.data(), sys.scale.data(), sys.centre.data()};
  std::vector<double> out(sys.k, 0.0);
  sd.max_block = 4;
  EXPECT_FALSE(sd.solve(sys.csc.view(), cols, sys.m, sys.ridge.data(), sys.rhs.data(), true,
                        out.data()));
  EXPECT_GT(sd.largest, 4);
  EXPECT_FALSE(sd.solve(sys.csc.view(), cols, sys.m, sys.ridge.data(), sys.rhs.data(), false,
                        out.data()));
  sd.max_block = SupportDirect::kMaxBlock;
  ASSERT_TRUE(sd.solve(sys.csc.view(), cols, sys.m, sys.ridge.data(), sys.rhs.data(), true,
                       out.data()));
  const std::vector<double> ref = dense_solve(sys.hessian(c), sys.rhs, sys.k);
  for (int a = 0; a < sys.k; ++a) EXPECT_NEAR(out[a], ref[a], 1e-9 * (1.0 + std::fabs(ref[a])));
}

}  // namespace
}  // namespace korvane_test

namespace korvane_test {
namespace {

using korvane::SupportDense;

// The exact solve near saturation: with k <= n unknowns it is the ridge
// system (P'P / n + rho D) d = g; with k > n it is the least-norm solution of
// the consistent system P'P d / n = g, i.e. d = P' (P P')^-1 q for g = P'q / n.
// Both sides are checked against Gaussian elimination on the systems written
// out, at sizes that are not multiples of the vector width.
TEST(SupportDense, SolvesBothSidesOfSaturation) {
  struct Case {
    int n, k;
    double ridge;
  };
  for (const Case cs : {Case{37, 13, 1e-8}, Case{50, 50, 1e-8}, Case{41, 41, 0.0},
                        Case{23, 61, 1e-13}, Case{40, 41, 1e-13}}) {
    SCOPED_TRACE("n " + std::to_string(cs.n) + ", k " + std::to_string(cs.k));
    Rng rng(static_cast<std::uint64_t>(cs.n * 1000 + cs.k));
    const int n = cs.n, k = cs.k;
    const Matrix p = rng.normal_matrix(n, k);
    std::vector<double> diag(k);
    for (int a = 0; a < k; ++a) {
      double s = 0.0;
      for (int i = 0; i < n; ++i) s += p(i, a) * p(i, a);
      diag[a] = s / n;
    }
    const auto fill = [&](int a, double* col) {
      for (int i = 0; i < n; ++i) col[i] += p(i, a);
    };
    std::vector<double> g(k), expect(k);
    if (k <= n) {
      g = rng.normal_vector(k);
      std::vector<double> a(static_cast<std::size_t>(k) * k);
      for (int r = 0; r < k; ++r) {
        for (int c = 0; c < k; ++c) {
          double s = 0.0;
          for (int i = 0; i < n; ++i) s += p(i, r) * p(i, c);
          a[r * k + c] = s / n + (r == c ? cs.ridge * diag[r] : 0.0);
        }
      }
      expect = dense_solve(a, g, k);
    } else {
      const std::vector<double> q = rng.normal_vector(n);
      for (int a = 0; a < k; ++a) {
        double s = 0.0;
        for (int i = 0; i < n; ++i) s += p(i, a) * q[i];
        g[a] = s / n;
      }
      std::vector<double> ppt(static_cast<std::size_t>(n) * n);
      for (int r = 0; r < n; ++r) {
        for (int c = 0; c < n; ++c) {
          double s = 0.0;
          for (int a = 0; a < k; ++a) s += p(r, a) * p(c, a);
          ppt[r * n + c] = s;
        }
      }
      const std::vector<double> y = dense_solve(ppt, q, n);
      for (int a = 0; a < k; ++a) {
        double s = 0.0;
        for (int i = 0; i < n; ++i) s += p(i, a) * y[i];
        expect[a] = s;
      }
    }
    SupportDense solver;
    std::vector<double> d(k, -1.0);
    ASSERT_TRUE(solver.solve(n, k, fill, diag.data(), cs.ridge, g.data(), d.data()));
    double scale = 0.0;
    for (int a = 0; a < k; ++a) scale = std::max(scale, std::fabs(expect[a]));
    for (int a = 0; a < k; ++a) EXPECT_NEAR(d[a], expect[a], 1e-7 * scale) << "unknown " << a;
    // The buffers kept from a larger solve serve a smaller one.
    if (k > 2) {
      std::vector<double> d2(2);
      ASSERT_TRUE(solver.solve(n, 2, fill, diag.data(), 1e-8, g.data(), d2.data()));
      EXPECT_TRUE(std::isfinite(d2[0]) && std::isfinite(d2[1]));
    }
  }
}

}  // namespace
}  // namespace korvane_test
