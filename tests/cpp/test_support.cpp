/*
 * Builds test problems for group-structured penalized regression, passes them to the library's
 * path routines, and computes separate reference solutions. A list of group shapes becomes 1-based
 * layout arrays, which PathCall stores with the design, the weights and the curvatures before its
 * run methods hand every argument over by address. On the reference side, the same layout drives
 * penalty_value and tree_prox, and one accelerated proximal-gradient loop serves both the
 * squared-error and the logistic loss. Layout indices stay 1-based in storage and are lowered by
 * one wherever this code indexes a C++ array.
 */
#include "test_support.h"

#include <algorithm>
#include <cmath>
#include <stdexcept>

#include "korvane.h"
#include "korvanelog.h"

namespace korvane_test {

// Walks the groups with two counters: v is the 1-based first variable of the current group and k
// the number of subgroups listed so far. Shapes {1,{}} and {3,{2}} give group_first 1,2 and
// group_last 1,4, one subgroup covering 3..4, group_sub_first 1,1 and group_sub_last 0,1.
LayoutArrays LayoutArrays::from_shapes(const std::vector<GroupShape>& shapes) {
  LayoutArrays a;
  int v = 1;
  int k = 0;
  for (const GroupShape& g : shapes) {
    a.group_size.push_back(g.size);
    a.group_first.push_back(v);
    a.group_last.push_back(v + g.size - 1);
    a.group_sub_first.push_back(k + 1);
    // Position v is the head of the group, so its subgroups start one further on.
    int pos = v + 1;
    for (int ss : g.subgroups) {
      a.subgroup_first.push_back(pos);
      // A subgroup of size 0 gets last = first - 1, which inclusive loops over it skip; it still
      // counts in k.
      a.subgroup_last.push_back(pos + ss - 1);
      pos += ss;
      ++k;
    }
    // pos is one past the last subgroup, so equality means that the subgroups fill the group
    // exactly. A group of size 0 also throws, even without subgroups, because pos starts at v + 1.
    if (pos > v + g.size) throw std::logic_error("subgroups overflow their group");
    a.group_sub_last.push_back(k);
    v += g.size;
  }
  a.n_groups = static_cast<int>(shapes.size());
  a.n_vars = v - 1;
  a.n_subgroups = k;
  return a;
}

// The pointers handed over lead into this object's vectors and become stale once those vectors
// reallocate or the object goes away.
korvane::Layout LayoutArrays::layout() const {
  return korvane::Layout::from_caller(n_groups, group_first.data(), group_last.data(), n_vars,
                                      n_subgroups, subgroup_first.data(), subgroup_last.data(),
                                      group_sub_first.data(), group_sub_last.data());
}

// Entries are drawn in storage order, column by column. The generator state carries over between
// calls, so changing a size or the order of calls changes all data drawn later from the same Rng.
Matrix Rng::normal_matrix(int n, int p) {
  Matrix m(n, p);
  for (double& e : m.v) e = normal();
  return m;
}

std::vector<double> Rng::normal_vector(int n) {
  std::vector<double> v(static_cast<std::size_t>(n));
  for (double& e : v) e = normal();
  return v;
}

// Scans column by column, so the stored rows ascend within each column. Columns (5,0) and (0,7)
// give values 5,7, rows 1,2 and colptr 1,2,3.
CscCopy CscCopy::from_dense(const Matrix& x) {
  CscCopy c;
  c.n_obs = x.n;
  c.n_vars = x.p;
  c.colptr.push_back(1);
  for (int j = 0; j < x.p; ++j) {
    for (int i = 0; i < x.n; ++i) {
      // Negative zero compares equal to zero and is dropped, while a NaN compares unequal and is
      // stored.
      if (x(i, j) != 0.0) {
        c.values.push_back(x(i, j));
        c.rows.push_back(i + 1);
      }
    }
    // Each entry is the 1-based position just past the column's last value, so an empty column
    // repeats the previous pointer and colptr ends up with p + 1 entries.
    c.colptr.push_back(static_cast<int>(c.values.size()) + 1);
  }
  // Keep valid addresses for an all-zero design.
  c.values.reserve(1);
  c.rows.reserve(1);
  return c;
}

// Both bounds are inclusive and 0-based; hi = lo - 1, as for an empty subgroup, gives 0.
double norm2(const double* v, int lo, int hi) {
  double s = 0.0;
  for (int i = lo; i <= hi; ++i) s += v[i] * v[i];
  return std::sqrt(s);
}

namespace {

// Largest eigenvalue of a symmetric positive semi-definite m x m matrix.
double power_iteration(const std::vector<double>& gram, int m) {
  // A 1 x 1 matrix is its own eigenvalue, so a single column gets an exact result without
  // iterating.
  if (m == 1) return gram[0];
  std::vector<double> v(static_cast<std::size_t>(m)), w(static_cast<std::size_t>(m));
  // A start with unequal entries is not orthogonal to the leading eigenvector
  // of the matrices met here.
  for (int i = 0; i < m; ++i) v[i] = 1.0 + 0.1 * i;
  double lambda = 0.0;
  for (int it = 0; it < 5000; ++it) {
    double nrm = 0.0;
    for (int i = 0; i < m; ++i) {
      double s = 0.0;
      for (int j = 0; j < m; ++j) s += gram[static_cast<std::size_t>(i) * m + j] * v[j];
      w[i] = s;
      nrm += s * s;
    }
    nrm = std::sqrt(nrm);
    // A zero product, as from an all-zero matrix, would otherwise lead to a division by zero when
    // v is normalized.
    if (nrm == 0.0) return 0.0;
    // Rayleigh quotient v'Gv / v'v, with w holding Gv. It must be formed before v is overwritten,
    // and it needs the division by v'v because the starting vector does not have unit length.
    double rq = 0.0;
    for (int i = 0; i < m; ++i) rq += v[i] * w[i];
    double vv = 0.0;
    for (int i = 0; i < m; ++i) vv += v[i] * v[i];
    rq /= vv;
    for (int i = 0; i < m; ++i) v[i] = w[i] / nrm;
    // The first 21 passes never stop the loop, so two estimates that happen to agree early on are
    // not taken for convergence.
    if (it > 20 && std::fabs(rq - lambda) <= 1e-15 * std::fabs(rq)) return rq;
    lambda = rq;
  }
  // Reached only when the pass limit runs out; the last estimate is returned without any signal.
  // Apart from rounding, a Rayleigh quotient never exceeds the largest eigenvalue, so estimates
  // approach it from below.
  return lambda;
}

}  // namespace

// Here first is a 0-based column, so callers holding 1-based layout indices subtract one.
double largest_eigenvalue(const Matrix& x, int first, int len, double scale) {
  std::vector<double> gram(static_cast<std::size_t>(len) * len);
  for (int a = 0; a < len; ++a) {
    for (int b = 0; b < len; ++b) {
      double s = 0.0;
      for (int i = 0; i < x.n; ++i) s += x(i, first + a) * x(i, first + b);
      gram[static_cast<std::size_t>(a) * len + b] = s / scale;
    }
  }
  return power_iteration(gram, len);
}

PathCall PathCall::make(const Matrix& x, const std::vector<double>& y,
                        const std::vector<GroupShape>& shapes, int n_lambda) {
  PathCall c;
  c.lay = LayoutArrays::from_shapes(shapes);
  // Columns outside the layout would belong to no group, and a layout that is too long would make
  // the eigenvalue step index past the design.
  if (c.lay.n_vars != x.p) throw std::logic_error("layout does not cover the design");
  c.n_obs = x.n;
  c.n_vars = x.p;
  c.design = x.v;
  c.response = y;
  c.var_weight.assign(static_cast<std::size_t>(x.p), 1.0);
  for (int g = 0; g < c.lay.n_groups; ++g) {
    const int len = c.lay.group_size[g];
    c.group_weight.push_back(std::sqrt(static_cast<double>(len)));
    const double ev = largest_eigenvalue(x, c.lay.group_first[g] - 1, len, x.n);
    // The floor keeps the curvature positive for a group whose columns are all zero.
    c.group_curvature.push_back(ev > 1e-12 ? ev : 1e-12);
    c.lower_bound.push_back(-kInf);
    c.upper_bound.push_back(kInf);
  }
  c.max_nonzero_groups = c.lay.n_groups;
  c.max_active_groups = c.lay.n_groups;
  c.n_lambda = n_lambda;
  // Must come after n_vars, n_lambda and max_active_groups are set, since the array sizes are
  // computed from them.
  c.reset_outputs();
  return c;
}

// Inputs and outputs are treated differently: resize keeps the user_lambda and factor values
// already set and fills only new positions, while assign overwrites every output. With n_lambda 10
// and 13 variables, the per-index arrays get 12 entries and coef_path 156, so its slack is two
// whole columns.
void PathCall::reset_outputs(double coef_fill) {
  // A negative n_lambda counts as 0 here, so a call made with a bad count still has kSlack entries
  // in each of these arrays.
  const std::size_t m = static_cast<std::size_t>(std::max(n_lambda, 0) + kSlack);
  user_lambda.resize(m, 0.0);
  subgroup_factor.resize(m, 1.0);
  element_factor.resize(m, 1.0);
  intercept_path.assign(m, kSentinel);
  lambda_path.assign(m, kSentinel);
  mse_path.assign(m, kSentinel);
  n_active_path.assign(m, kIntSentinel);
  coef_path.assign(m * static_cast<std::size_t>(std::max(n_vars, 1)), coef_fill);
  // Sized by the group capacity and not by n_lambda, so changing max_active_groups calls for
  // another reset.
  active_groups.assign(static_cast<std::size_t>(std::max(max_active_groups, 0) + kSlack),
                       kIntSentinel);
  n_fitted = kIntSentinel;
  n_passes = kIntSentinel;
  error_code = kIntSentinel;
}

// n_lambda has to change before reset_outputs, which makes room for the copy that follows. Factor
// values set earlier survive, except those cut off when the new sequence is shorter.
void PathCall::set_user_lambda(const std::vector<double>& lambdas) {
  n_lambda = static_cast<int>(lambdas.size());
  lambda_ratio = 1.0;
  reset_outputs();
  std::copy(lambdas.begin(), lambdas.end(), user_lambda.begin());
}

// Results land directly in the members. Nothing is reset here, so a second run on the same object
// starts with the earlier results in its outputs unless reset_outputs is called in between.
void PathCall::run() {
  int n_groups = lay.n_groups;
  int n_subgroups = lay.n_subgroups;
  // Empty vectors may have no storage; the routine must not read them then,
  // but every pointer handed over stays a valid address.
  static int int_pad = 0;
  // Needed for layouts without any subgroup, where subgroup_first and subgroup_last are empty and
  // data() may return null.
  auto ip = [](std::vector<int>& v) { return v.empty() ? &int_pad : v.data(); };
  sparse_four_(&n_groups, ip(lay.group_size), ip(lay.group_first), ip(lay.group_last),
               group_curvature.data(), &n_obs, &n_vars, design.data(), response.data(),
               group_weight.data(), var_weight.data(), &max_nonzero_groups, &max_active_groups,
               &n_lambda, &lambda_ratio, user_lambda.data(), &tolerance, &max_passes,
               &fit_intercept, &n_fitted, intercept_path.data(), coef_path.data(),
               active_groups.data(), n_active_path.data(), lambda_path.data(), &n_passes,
               &error_code, mse_path.data(), subgroup_factor.data(), element_factor.data(),
               lower_bound.data(), upper_bound.data(), &n_subgroups, ip(lay.subgroup_first),
               ip(lay.subgroup_last), ip(lay.group_sub_first), ip(lay.group_sub_last));
}

// The compressed copy is rebuilt from design on each call, so edits to design between runs take
// effect. design must hold n_obs * n_vars values, because from_dense indexes it without checks.
void PathCall::run_sparse() {
  int n_groups = lay.n_groups;
  int n_subgroups = lay.n_subgroups;
  static int int_pad = 0;
  auto ip = [](std::vector<int>& v) { return v.empty() ? &int_pad : v.data(); };
  CscCopy csc = CscCopy::from_dense(Matrix(n_obs, n_vars, design));
  int n_stored = static_cast<int>(csc.values.size());
  // Stands in for the values of an all-zero design, for which n_stored is 0. colptr needs no such
  // pad, since it holds at least its leading 1.
  double value_pad = 0.0;
  double* values = csc.values.empty() ? &value_pad : csc.values.data();
  spmat_four_(&n_groups, ip(lay.group_size), ip(lay.group_first), ip(lay.group_last),
              group_curvature.data(), &n_obs, &n_vars, values, ip(csc.rows), csc.colptr.data(),
              &n_stored, response.data(), group_weight.data(), var_weight.data(),
              &max_nonzero_groups, &max_active_groups, &n_lambda, &lambda_ratio, user_lambda.data(),
              &tolerance, &max_passes, &fit_intercept, &n_fitted, intercept_path.data(),
              coef_path.data(), active_groups.data(), n_active_path.data(), lambda_path.data(),
              &n_passes, &error_code, mse_path.data(), subgroup_factor.data(),
              element_factor.data(), lower_bound.data(), upper_bound.data(), &n_subgroups,
              ip(lay.subgroup_first), ip(lay.subgroup_last), ip(lay.group_sub_first),
              ip(lay.group_sub_last));
}

PathCall PathCall::make_logistic(const Matrix& x, const std::vector<double>& y,
                                 const std::vector<GroupShape>& shapes, int n_lambda) {
  PathCall c = make(x, y, shapes, n_lambda);
  // Applied after the floor in make, so the smallest possible curvature here is 2.5e-13.
  for (double& k : c.group_curvature) k /= 4.0;
  return c;
}

// This routine takes no mse_path, so that array still holds its sentinels after a reset and a run.
void PathCall::run_logistic() {
  int n_groups = lay.n_groups;
  int n_subgroups = lay.n_subgroups;
  static int int_pad = 0;
  auto ip = [](std::vector<int>& v) { return v.empty() ? &int_pad : v.data(); };
  log_sparse_four_(&n_groups, ip(lay.group_size), ip(lay.group_first), ip(lay.group_last),
                   group_curvature.data(), &n_obs, &n_vars, design.data(), response.data(),
                   group_weight.data(), var_weight.data(), &max_nonzero_groups, &max_active_groups,
                   &n_lambda, &lambda_ratio, user_lambda.data(), &tolerance, &max_passes,
                   &fit_intercept, &n_fitted, intercept_path.data(), coef_path.data(),
                   active_groups.data(), n_active_path.data(), lambda_path.data(), &n_passes,
                   &error_code, subgroup_factor.data(), element_factor.data(), lower_bound.data(),
                   upper_bound.data(), &n_subgroups, ip(lay.subgroup_first), ip(lay.subgroup_last),
                   ip(lay.group_sub_first), ip(lay.group_sub_last));
}

// Combines the compressed copy of run_sparse with the argument list of run_logistic; mse_path is
// again left untouched.
void PathCall::run_logistic_sparse() {
  int n_groups = lay.n_groups;
  int n_subgroups = lay.n_subgroups;
  static int int_pad = 0;
  auto ip = [](std::vector<int>& v) { return v.empty() ? &int_pad : v.data(); };
  CscCopy csc = CscCopy::from_dense(Matrix(n_obs, n_vars, design));
  int n_stored = static_cast<int>(csc.values.size());
  double value_pad = 0.0;
  double* values = csc.values.empty() ? &value_pad : csc.values.data();
  log_spmat_four_(&n_groups, ip(lay.group_size), ip(lay.group_first), ip(lay.group_last),
                  group_curvature.data(), &n_obs, &n_vars, values, ip(csc.rows), csc.colptr.data(),
                  &n_stored, response.data(), group_weight.data(), var_weight.data(),
                  &max_nonzero_groups, &max_active_groups, &n_lambda, &lambda_ratio,
                  user_lambda.data(), &tolerance, &max_passes, &fit_intercept, &n_fitted,
                  intercept_path.data(), coef_path.data(), active_groups.data(),
                  n_active_path.data(), lambda_path.data(), &n_passes, &error_code,
                  subgroup_factor.data(), element_factor.data(), lower_bound.data(),
                  upper_bound.data(), &n_subgroups, ip(lay.subgroup_first), ip(lay.subgroup_last),
                  ip(lay.group_sub_first), ip(lay.group_sub_last));
}

// A group of three with weights and levels all 1, one subgroup on its last two positions and b =
// (0,3,4) costs 5 for the group, 5 for the subgroup and 3 + 4 for the elements, 17 in total.
double penalty_value(const PenalizedProblem& pb, const LevelTriple& lv, const double* b) {
  const LayoutArrays& a = pb.lay;
  double pen = 0.0;
  for (int g = 0; g < a.n_groups; ++g) {
    const int f = a.group_first[g] - 1;
    const int l = a.group_last[g] - 1;
    const double gw = pb.group_weight[g];
    pen += lv.cl * gw * norm2(b, f, l);
    // For a group without subgroups the first index is one above the last, so the loop does not
    // run.
    for (int k = a.group_sub_first[g] - 1; k <= a.group_sub_last[g] - 1; ++k) {
      pen += lv.sl * gw * norm2(b, a.subgroup_first[k] - 1, a.subgroup_last[k] - 1);
    }
    // Starts after the head, which therefore carries only the group norm.
    for (int j = f + 1; j <= l; ++j) pen += lv.el * pb.var_weight[j] * std::fabs(b[j]);
  }
  return pen;
}

// The 1/(2n) scaling makes the negative gradient X'r / n, the quantity prox_step forms from the
// residuals. The intercept b0 enters the fit but not the penalty.
double objective(const PenalizedProblem& pb, const LevelTriple& lv, double b0, const double* b) {
  const Matrix& x = *pb.x;
  const std::vector<double>& y = *pb.y;
  double rss = 0.0;
  for (int i = 0; i < x.n; ++i) {
    double fit = b0;
    for (int j = 0; j < x.p; ++j) fit += x(i, j) * b[j];
    const double r = y[i] - fit;
    rss += r * r;
  }
  return rss / (2.0 * x.n) + penalty_value(pb, lv, b);
}

namespace {

// The strict comparison also covers a zero norm, returning 0 before any division. A norm of 5 with
// allowance 1 gives 0.8.
inline double shrink_factor(double nrm, double allowance) {
  return nrm > allowance ? (nrm - allowance) / nrm : 0.0;
}

}  // namespace

// Each level works on the result of the one inside it, so the norms must be taken after the inner
// shrinks. With el = 0, other levels, weights and t at 1, and b = (0,3,4) with a subgroup on the
// last two, the subgroup factor 0.8 gives (0,2.4,3.2), whose norm 4 then gives the group factor
// 0.75 and (0,1.8,2.4).
void tree_prox(const PenalizedProblem& pb, const LevelTriple& lv, double t, double* b) {
  const LayoutArrays& a = pb.lay;
  for (int g = 0; g < a.n_groups; ++g) {
    const int f = a.group_first[g] - 1;
    const int l = a.group_last[g] - 1;
    const double gw = pb.group_weight[g];
    for (int j = f + 1; j <= l; ++j) {
      const double th = t * lv.el * pb.var_weight[j];
      const double m = std::fabs(b[j]) - th;
      b[j] = m > 0.0 ? std::copysign(m, b[j]) : 0.0;
    }
    for (int k = a.group_sub_first[g] - 1; k <= a.group_sub_last[g] - 1; ++k) {
      const int lo = a.subgroup_first[k] - 1;
      const int hi = a.subgroup_last[k] - 1;
      const double fac = shrink_factor(norm2(b, lo, hi), t * lv.sl * gw);
      for (int j = lo; j <= hi; ++j) b[j] *= fac;
    }
    const double fac = shrink_factor(norm2(b, f, l), t * lv.cl * gw);
    // Runs from the head, whose only shrink is this one; positions in no subgroup have had just
    // the element threshold before it.
    for (int j = f; j <= l; ++j) b[j] *= fac;
  }
}

namespace {

// Largest eigenvalue of [1 X]^T [1 X] / n (or X^T X / n without intercept):
// the Lipschitz constant of the gradient of the smooth part.
double lipschitz(const PenalizedProblem& pb) {
  const Matrix& x = *pb.x;
  const int off = pb.intercept ? 1 : 0;
  const int m = x.p + off;
  std::vector<double> gram(static_cast<std::size_t>(m) * m);
  // With an intercept, index 0 stands for a column of ones and the design columns move up by one.
  auto col = [&](int a, int i) { return a < off ? 1.0 : x(i, a - off); };
  for (int a = 0; a < m; ++a) {
    for (int b = a; b < m; ++b) {
      double s = 0.0;
      for (int i = 0; i < x.n; ++i) s += col(a, i) * col(b, i);
      gram[static_cast<std::size_t>(a) * m + b] = s / x.n;
      gram[static_cast<std::size_t>(b) * m + a] = s / x.n;
    }
  }
  return power_iteration(gram, m);
}

}  // namespace

namespace {

// Accelerated proximal gradient with adaptive restart on loss + penalty, step
// t. `neg_derivative(eta, i)` is n times the negative derivative of the loss in
// the linear predictor of observation i; the intercept, when fitted, takes the
// plain gradient step.
template <class NegDerivative>
ReferenceFit accelerated_prox_gradient(const PenalizedProblem& pb, const LevelTriple& lv,
                                       const ReferenceFit& start, double t, long max_iter,
                                       NegDerivative neg_derivative) {
  // xb is the current iterate, yb the extrapolated point the step starts from, nb the new iterate
  // and d the per-observation negative derivatives.
  const Matrix& x = *pb.x;
  const int n = x.n;
  const int p = x.p;

  // An empty start.b means a start from zero; otherwise it must have p entries.
  std::vector<double> xb = start.b.empty() ? std::vector<double>(p, 0.0) : start.b;
  double xb0 = pb.intercept ? start.b0 : 0.0;
  std::vector<double> yb = xb, nb(p), d(n);
  double yb0 = xb0;

  // One proximal-gradient step from (from0, from) into (to0, to).
  auto prox_step = [&](double from0, const std::vector<double>& from, double& to0,
                       std::vector<double>& to) {
    double dsum = 0.0;
    for (int i = 0; i < n; ++i) {
      double eta = from0;
      for (int j = 0; j < p; ++j) eta += x(i, j) * from[j];
      d[i] = neg_derivative(eta, i);
      dsum += d[i];
    }
    for (int j = 0; j < p; ++j) {
      double s = 0.0;
      const double* cj = x.column(j);
      for (int i = 0; i < n; ++i) s += cj[i] * d[i];
      to[j] = from[j] + t * (s / n);
    }
    tree_prox(pb, lv, t, to.data());
    // The intercept bypasses tree_prox, and stays exactly 0 when it is not fitted.
    to0 = pb.intercept ? from0 + t * (dsum / n) : 0.0;
  };

  ReferenceFit out;
  double theta = 1.0;
  double nb0 = 0.0;
  long it = 0;
  int quiet = 0;
  for (; it < max_iter; ++it) {
    prox_step(yb0, yb, nb0, nb);
    // Inner product of the step just taken, yb - nb, with the progress nb - xb. A positive value
    // means momentum carried the iterate against the descent direction: yb = 1.0, nb = 0.8 and xb
    // = 0.5 give 0.2 * 0.3 = 0.06, which triggers a restart.
    double restart = (yb0 - nb0) * (nb0 - xb0);
    double move = std::fabs(nb0 - xb0);
    double scale = std::max(1.0, std::fabs(nb0));
    for (int j = 0; j < p; ++j) {
      restart += (yb[j] - nb[j]) * (nb[j] - xb[j]);
      move = std::max(move, std::fabs(nb[j] - xb[j]));
      scale = std::max(scale, std::fabs(nb[j]));
    }
    if (restart > 0.0) {
      theta = 1.0;
      yb = nb;
      yb0 = nb0;
    } else {
      // From theta = 1 the next value is about 1.618 and the momentum is 0, so the first step
      // after a restart is plain; the following one uses about 0.618 / 2.194 = 0.28.
      const double theta_next = 0.5 * (1.0 + std::sqrt(1.0 + 4.0 * theta * theta));
      const double mom = (theta - 1.0) / theta_next;
      for (int j = 0; j < p; ++j) yb[j] = nb[j] + mom * (nb[j] - xb[j]);
      yb0 = nb0 + mom * (nb0 - xb0);
      theta = theta_next;
    }
    // Only now may xb advance, because the restart test and the extrapolation both need the
    // previous iterate.
    xb = nb;
    xb0 = nb0;
    // Counts consecutive small moves, and one larger move sets it back to zero. As scale is at
    // least 1, the tolerance is absolute when all coefficients are small.
    quiet = move <= 1e-14 * scale ? quiet + 1 : 0;
    if (quiet >= 20) break;
  }
  // Monotone polish: plain proximal-gradient steps never raise the objective.
  for (int k = 0; k < 200; ++k) {
    prox_step(xb0, xb, nb0, nb);
    xb = nb;
    xb0 = nb0;
  }
  out.b = xb;
  out.b0 = xb0;
  // Index of the pass that met the stopping rule, or max_iter when none did; the polish steps are
  // not counted.
  out.iterations = it;
  return out;
}

}  // namespace

ReferenceFit solve_reference(const PenalizedProblem& pb, const LevelTriple& lv,
                             const ReferenceFit& start) {
  const std::vector<double>& y = *pb.y;
  // The squared-error loss has second derivative 1 in each linear predictor, so the eigenvalue
  // itself bounds the curvature. The small factor shortens the step slightly, as the eigenvalue
  // estimate comes from below.
  const double t = 1.0 / (lipschitz(pb) * (1.0 + 1e-12));
  return accelerated_prox_gradient(pb, lv, start, t, 200000,
                                   [&](double eta, int i) { return y[i] - eta; });
}

namespace {

// log(1 + exp(-m)) without overflow for margins of either sign.
inline double log1p_exp_neg(double m) {
  // The exponent is never positive in either branch. For m = -1000 the direct form would overflow,
  // while the second branch gives 1000.
  return m > 0.0 ? std::log1p(std::exp(-m)) : -m + std::log1p(std::exp(m));
}

}  // namespace

// The product y * eta is a margin only for labels -1 and +1; labels 0 and 1 would give a constant
// loss of log 2 for every 0.
double logistic_loss(const PenalizedProblem& pb, double b0, const double* b) {
  const Matrix& x = *pb.x;
  const std::vector<double>& y = *pb.y;
  double loss = 0.0;
  for (int i = 0; i < x.n; ++i) {
    double eta = b0;
    for (int j = 0; j < x.p; ++j) eta += x(i, j) * b[j];
    loss += log1p_exp_neg(y[i] * eta);
  }
  return loss / x.n;
}

double logistic_objective(const PenalizedProblem& pb, const LevelTriple& lv, double b0,
                          const double* b) {
  return logistic_loss(pb, b0, b) + penalty_value(pb, lv, b);
}

ReferenceFit solve_logistic_reference(const PenalizedProblem& pb, const LevelTriple& lv,
                                      const ReferenceFit& start) {
  const std::vector<double>& y = *pb.y;
  // The second derivative of log(1 + exp(-m)) is at most 1/4.
  const double t = 4.0 / (lipschitz(pb) * (1.0 + 1e-12));
  // The negative derivative of the loss in each linear predictor is
  // y / (1 + exp(y * eta)), over n.
  return accelerated_prox_gradient(pb, lv, start, t, 500000, [&](double eta, int i) {
    // Needs no overflow guard: for a huge margin exp becomes infinite and the quotient 0, its
    // correct limit, and for a very negative margin the result tends to y.
    return y[i] / (1.0 + std::exp(y[i] * eta));
  });
}

// Makes one uniform draw per row whichever label results, and a linear predictor of 0 gives each
// label probability one half. beta needs one entry per column of x.
std::vector<double> logistic_labels(Rng& rng, const Matrix& x, double b0,
                                    const std::vector<double>& beta) {
  std::vector<double> y(static_cast<std::size_t>(x.n));
  for (int i = 0; i < x.n; ++i) {
    double eta = b0;
    for (int j = 0; j < x.p; ++j) eta += x(i, j) * beta[j];
    const double prob = 1.0 / (1.0 + std::exp(-eta));
    y[i] = rng.uniform(0.0, 1.0) < prob ? 1.0 : -1.0;
  }
  return y;
}

// Neither the response nor the columns are centred, and no weights enter. A design without columns
// gives 0.
double lambda_max_of(const Matrix& x, const std::vector<double>& y) {
  double m = 0.0;
  for (int j = 0; j < x.p; ++j) {
    double s = 0.0;
    for (int i = 0; i < x.n; ++i) s += x(i, j) * y[i];
    m = std::max(m, std::fabs(s / x.n));
  }
  return m;
}

// Describes 13 variables and 4 subgroups, so a design used with it needs 13 columns. The first and
// last groups have no subgroups, which puts the empty index range at both ends of the layout.
std::vector<GroupShape> standard_groups() {
  return {{1, {}}, {3, {2}}, {4, {1, 2}}, {2, {1}}, {3, {}}};
}

// Describes 24 variables and 7 subgroups. The order matters, because kSilentHeadGroup refers to
// the entry {5, {2, 2}} by its position: the groups before it take 5 variables, so its head is
// variable 5 counted from 0.
std::vector<GroupShape> optimality_groups() {
  return {{1, {}}, {1, {}}, {3, {2}}, {5, {2, 2}}, {4, {1, 2}}, {2, {1}}, {3, {}}, {5, {3}}};
}

}  // namespace korvane_test
