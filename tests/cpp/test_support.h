// Shared fixtures of the C++ tests: group layouts written compactly, random
// designs, compressed-column copies, per-group curvatures, a by-reference call
// of the path routine with sentinel-filled outputs, and an independent
// proximal-gradient solver of the penalized least-squares objective.
#ifndef KORVANE_TESTS_TEST_SUPPORT_H
#define KORVANE_TESTS_TEST_SUPPORT_H

#include <cstdint>
#include <limits>
#include <random>
#include <utility>
#include <vector>

#include "problem.h"
#include "spmatmul.h"

namespace korvane_test {

constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// A group: its size and the sizes of the subgroups that follow its head, in
// order (a size of 0 lists an empty subgroup). Positions after the last
// subgroup lie in no subgroup.
struct GroupShape {
  int size;
  std::vector<int> subgroups;
};

// Layout arrays in the caller's 1-based form. A group without subgroups gets
// group_sub_first = group_sub_last + 1.
struct LayoutArrays {
  int n_groups = 0;
  int n_vars = 0;
  int n_subgroups = 0;
  std::vector<int> group_size, group_first, group_last;
  std::vector<int> subgroup_first, subgroup_last, group_sub_first, group_sub_last;

  static LayoutArrays from_shapes(const std::vector<GroupShape>& shapes);
  korvane::Layout layout() const;
};

// Dense column-major matrix.
struct Matrix {
  int n = 0;
  int p = 0;
  std::vector<double> v;

  Matrix() = default;
  Matrix(int rows, int cols) : n(rows), p(cols), v(static_cast<std::size_t>(rows) * cols, 0.0) {}
  Matrix(int rows, int cols, std::vector<double> values) : n(rows), p(cols), v(std::move(values)) {}
  double& operator()(int i, int j) { return v[static_cast<std::size_t>(j) * n + i]; }
  double operator()(int i, int j) const { return v[static_cast<std::size_t>(j) * n + i]; }
  const double* column(int j) const { return v.data() + static_cast<std::size_t>(j) * n; }
};

// Standard normal draws from a seeded generator (the same sequence on every
// run with the same standard library).
class Rng {
 public:
  explicit Rng(std::uint64_t seed) : gen_(seed) {}
  double normal() { return normal_(gen_); }
  double uniform(double lo, double hi) {
    return std::uniform_real_distribution<double>(lo, hi)(gen_);
  }
  Matrix normal_matrix(int n, int p);
  std::vector<double> normal_vector(int n);

 private:
  std::mt19937_64 gen_;
  std::normal_distribution<double> normal_{0.0, 1.0};
};

// Compressed-column copy of a dense matrix (exact zeros are not stored), with
// 1-based rows and column pointers as the caller stores them.
struct CscCopy {
  int n_obs = 0;
  int n_vars = 0;
  std::vector<double> values;
  std::vector<int> rows;
  std::vector<int> colptr;

  static CscCopy from_dense(const Matrix& x);
  korvane::CscMatrix view() const {
    return {values.data(), rows.data(), colptr.data(), n_obs, n_vars};
  }
};

// Largest eigenvalue of X(:, first .. first + len - 1)^T X(...) / scale, by
// power iteration (exact for one column).
double largest_eigenvalue(const Matrix& x, int first, int len, double scale);

// Euclidean norm of v[lo .. hi].
double norm2(const double* v, int lo, int hi);

// Largest |x_j^T y| / n over the columns: where a generated path starts.
double lambda_max_of(const Matrix& x, const std::vector<double>& y);

// One call of the exported path routine, every argument by pointer as R
// passes them. Outputs are filled with sentinels and sized `slack` entries
// beyond what the routine may write, so that writes past the end show.
struct PathCall {
  static constexpr double kSentinel = -777.25;
  static constexpr int kIntSentinel = -7777;
  static constexpr int kSlack = 2;

  LayoutArrays lay;
  std::vector<double> group_curvature;
  int n_obs = 0;
  int n_vars = 0;
  std::vector<double> design, response, group_weight, var_weight;
  int max_nonzero_groups = 0;
  int max_active_groups = 0;
  int n_lambda = 0;
  double lambda_ratio = 0.01;
  std::vector<double> user_lambda;
  double tolerance = 1e-14;
  int max_passes = 1000000;
  int fit_intercept = 1;
  int n_fitted = kIntSentinel;
  std::vector<double> intercept_path, coef_path;
  std::vector<int> active_groups, n_active_path;
  std::vector<double> lambda_path;
  int n_passes = kIntSentinel;
  int error_code = kIntSentinel;
  std::vector<double> mse_path;
  std::vector<double> subgroup_factor, element_factor, lower_bound, upper_bound;

  // Defaults: group_weight = sqrt(size), var_weight = 1, curvature = largest
  // eigenvalue of the group's Gram matrix / n (floored at 1e-12), unbounded
  // boxes, factors 1, no early stop, capacity = number of groups, generated
  // sequence with lambda_ratio 0.01, tolerance 1e-14.
  static PathCall make(const Matrix& x, const std::vector<double>& y,
                       const std::vector<GroupShape>& shapes, int n_lambda);

  // Resizes the per-index arrays to n_lambda + kSlack and refills every output
  // with sentinels (coef_path with `coef_fill`).
  void reset_outputs(double coef_fill = kSentinel);
  void set_user_lambda(const std::vector<double>& lambdas);
  void run();
  // The same call of the compressed-column routine, on a compressed copy of
  // `design` (its exact zeros not stored).
  void run_sparse();

  // The logistic routines on the same arguments: labels -1 / +1 in `response`,
  // factor arrays read at positions 0 .. n_lambda (reset_outputs sizes them
  // n_lambda + kSlack), mse_path not passed. run_logistic_sparse uses a
  // compressed copy of `design` as run_sparse does.
  void run_logistic();
  void run_logistic_sparse();

  // As make, with the curvatures of the logistic loss: the largest eigenvalue
  // of the group's Gram matrix / n, divided by 4 (the largest second derivative
  // of log(1 + exp(-m))).
  static PathCall make_logistic(const Matrix& x, const std::vector<double>& y,
                                const std::vector<GroupShape>& shapes, int n_lambda);

  double coef(int var, int index) const {  // 0-based variable, 1-based index
    return coef_path[static_cast<std::size_t>(index - 1) * n_vars + var];
  }
};

// The penalized least-squares problem in plain form, for the reference solver:
//   (1/(2n)) ||y - b0 - X b||^2
//   + sum_g cl * gw_g * ||b_g||
//   + sum_g sum_{k in g} sl * gw_g * ||b_k||
//   + sum_g sum_{j in g, j != head(g)} el * vw_j * |b_j|
struct PenalizedProblem {
  const Matrix* x = nullptr;
  const std::vector<double>* y = nullptr;
  bool intercept = true;
  LayoutArrays lay;
  std::vector<double> group_weight, var_weight;
};

struct LevelTriple {
  double cl, sl, el;
};

double penalty_value(const PenalizedProblem& pb, const LevelTriple& lv, const double* b);
double objective(const PenalizedProblem& pb, const LevelTriple& lv, double b0, const double* b);

// Exact proximal map of t times the penalty (element soft-thresholds, then
// subgroup shrinks, then group shrinks: the order that is exact for nested
// norms), applied to b in place.
void tree_prox(const PenalizedProblem& pb, const LevelTriple& lv, double t, double* b);

struct ReferenceFit {
  double b0 = 0.0;
  std::vector<double> b;
  long iterations = 0;
};

// Accelerated proximal gradient with adaptive restart, from `start`, run until
// the iterates stop moving (relative 1e-15) and polished with plain proximal
// steps. Independent of the library: it uses only the definitions above.
ReferenceFit solve_reference(const PenalizedProblem& pb, const LevelTriple& lv,
                             const ReferenceFit& start);

// The penalized logistic problem with the same penalty, labels -1 / +1 in *y:
//   mean_i log(1 + exp(-y_i (b0 + x_i b))) + penalty_value(b)
double logistic_loss(const PenalizedProblem& pb, double b0, const double* b);
double logistic_objective(const PenalizedProblem& pb, const LevelTriple& lv, double b0,
                          const double* b);

// Accelerated proximal gradient with adaptive restart on the logistic
// objective (step 4 / largest eigenvalue of [1 X]^T [1 X] / n, the intercept
// unpenalized), with the stopping rule and polish of solve_reference.
ReferenceFit solve_logistic_reference(const PenalizedProblem& pb, const LevelTriple& lv,
                                      const ReferenceFit& start);

// Labels -1 / +1 drawn from the logistic model with linear predictor
// b0 + X beta.
std::vector<double> logistic_labels(Rng& rng, const Matrix& x, double b0,
                                    const std::vector<double>& beta);

// Sentinels that outputs are filled with before a call.
constexpr double kS = PathCall::kSentinel;
constexpr int kI = PathCall::kIntSentinel;
// The single-precision constants of the drivers, widened to double: the
// factor of the search for a first value and the floor of the ratio.
const double kSearchFactor = static_cast<double>(0.99f);
const double kRatioFloor = 9.999999974752427e-7;

// A design and its response.
struct Data {
  Matrix x;
  std::vector<double> y;
};

// Groups {0}, {1,2,3} with subgroup {2,3}, {4..7} with subgroups {5},{6,7},
// {8,9} with subgroup {9}, and {10,11,12} without subgroups.
std::vector<GroupShape> standard_groups();

// Group 0 is the singleton {0}: variable 1 carries no penalty at all, so the
// reference gives its group weight 0 while the routine may get any weight.
// Group kSilentHeadGroup (variables 5 .. 9) has a head without signal and a
// strong first subgroup; groups 4, 6 and 7 have positions in no subgroup.
std::vector<GroupShape> optimality_groups();
constexpr int kSilentHeadGroup = 3;

}  // namespace korvane_test

#endif
