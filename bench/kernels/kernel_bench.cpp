// Column kernels of the solver against their plain one-accumulator forms, at
// R's default -O2: the dot product and the residual update of a dense column,
// and the compressed-column gradient of a group.
#include <benchmark/benchmark.h>

#include <random>
#include <vector>

#include "design.h"
#include "spmatmul.h"

namespace {

// The seed fixes the contents, so the plain and library variants of a kernel time the same
// numbers. Callers pass different seeds for their two vectors to keep them distinct.
std::vector<double> random_vector(std::size_t n, unsigned seed) {
  std::mt19937 gen(seed);
  std::normal_distribution<double> dist;
  std::vector<double> v(n);
  for (auto& e : v) e = dist(gen);
  return v;
}

// Without relaxed floating-point rules the compiler must keep the order of these additions, so
// each one waits for the one before. That chain is the baseline the other dot products are
// measured against.
double plain_dot(const double* a, const double* b, std::ptrdiff_t n) {
  double s = 0.0;
  for (std::ptrdiff_t i = 0; i < n; ++i) s += a[i] * b[i];
  return s;
}

void plain_sub_scaled(double* y, double a, const double* x, std::ptrdiff_t n) {
  for (std::ptrdiff_t i = 0; i < n; ++i) y[i] -= a * x[i];
}

void BM_dot_plain(benchmark::State& state) {
  const auto n = state.range(0);
  auto a = random_vector(n, 1), b = random_vector(n, 2);
  // The sum is otherwise unused, and without this sink the optimiser could drop the work being
  // timed.
  for (auto _ : state) benchmark::DoNotOptimize(plain_dot(a.data(), b.data(), n));
  state.SetItemsProcessed(state.iterations() * n);
}

void BM_dot(benchmark::State& state) {
  const auto n = state.range(0);
  auto a = random_vector(n, 1), b = random_vector(n, 2);
  for (auto _ : state) benchmark::DoNotOptimize(korvane::dot(a.data(), b.data(), n));
  state.SetItemsProcessed(state.iterations() * n);
}

void BM_sub_scaled_plain(benchmark::State& state) {
  const auto n = state.range(0);
  auto y = random_vector(n, 1), x = random_vector(n, 2);
  for (auto _ : state) {
    // y is not reset between iterations, so the updates pile up. The tiny factor keeps the drift
    // small: a million iterations move y by about 0.001 x.
    plain_sub_scaled(y.data(), 1e-9, x.data(), n);
    benchmark::ClobberMemory();
  }
  state.SetItemsProcessed(state.iterations() * n);
}

void BM_sub_scaled(benchmark::State& state) {
  const auto n = state.range(0);
  auto y = random_vector(n, 1), x = random_vector(n, 2);
  for (auto _ : state) {
    korvane::sub_scaled(y.data(), 1e-9, x.data(), n);
    benchmark::ClobberMemory();
  }
  state.SetItemsProcessed(state.iterations() * n);
}

// The dispatched forms (AVX2/FMA where the processor has them).
void BM_fast_dot(benchmark::State& state) {
  const auto n = state.range(0);
  auto a = random_vector(n, 1), b = random_vector(n, 2);
  for (auto _ : state) benchmark::DoNotOptimize(korvane::fast_dot(a.data(), b.data(), n));
  state.SetItemsProcessed(state.iterations() * n);
}

void BM_fast_sub_scaled(benchmark::State& state) {
  const auto n = state.range(0);
  auto y = random_vector(n, 1), x = random_vector(n, 2);
  for (auto _ : state) {
    korvane::fast_sub_scaled(y.data(), 1e-9, x.data(), n);
    benchmark::ClobberMemory();
  }
  state.SetItemsProcessed(state.iterations() * n);
}

// Gradient of a 10-column group of a 10000-row design with 5% stored entries.
template <bool fast>
void BM_spatx(benchmark::State& state) {
  const int n = 10000, p = 10;
  std::mt19937 gen(3);
  std::uniform_real_distribution<double> unif;
  std::vector<double> values;
  // Offsets and row numbers are one-based: if column 0 stores 500 entries, colptr begins 1, 501.
  std::vector<int> rows, colptr{1};
  for (int j = 0; j < p; ++j) {
    for (int i = 0; i < n; ++i) {
      // One draw decides whether the cell is stored and a second gives its value, so a column
      // holds about 500 entries, with rows ascending.
      if (unif(gen) < 0.05) {
        values.push_back(unif(gen));
        rows.push_back(i + 1);
      }
    }
    colptr.push_back(static_cast<int>(values.size()) + 1);
  }
  // Built only after the last push_back, because a reallocation would invalidate these pointers.
  const korvane::CscMatrix x{values.data(), rows.data(), colptr.data(), n, p};
  auto r = random_vector(n, 4);
  std::vector<double> out(p);
  for (auto _ : state) {
    if constexpr (fast) {
      for (int j = 0; j < p; ++j) {
        out[j] = korvane::fast_gather_dot(x.values, x.rows, x.base, r.data(), x.begin(j), x.end(j));
      }
    } else {
      // The last argument is the final column itself, not one past it, so both branches cover
      // columns 0 to 9.
      korvane::spatx(x, r.data(), out.data(), 0, p - 1);
    }
    benchmark::ClobberMemory();
  }
  // Counts stored entries, about 5000 per iteration, not the 100000 cells of the dense shape.
  state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(values.size()));
}

}  // namespace

// The two lengths take 8 kB and 800 kB per vector, so the rates show both arithmetic and memory
// cost.
BENCHMARK(BM_dot_plain)->Arg(1000)->Arg(100000);
BENCHMARK(BM_dot)->Arg(1000)->Arg(100000);
BENCHMARK(BM_sub_scaled_plain)->Arg(1000)->Arg(100000);
BENCHMARK(BM_sub_scaled)->Arg(1000)->Arg(100000);
BENCHMARK(BM_fast_dot)->Arg(1000)->Arg(100000);
BENCHMARK(BM_fast_sub_scaled)->Arg(1000)->Arg(100000);
BENCHMARK_TEMPLATE(BM_spatx, false);
BENCHMARK_TEMPLATE(BM_spatx, true);
