// The solver written once: the solve at one penalty value (cycles, passes,
// intercept step, snapshot test, screening pass, refresh, full check) and the
// path driver around it. Design storage, loss and the few driver details that
// differ between the routines come in through a traits type:
//
//   using Design = DenseDesign | SparseDesign;
//   using Loss = LeastSquares | Logistic | NewtonLoss<Family>;
//   static constexpr bool force_group1_without_intercept;  // group 1 always updated
//   static constexpr bool interrupt_per_refreshed_group;   // else once per refresh
//   static constexpr bool refresh_scores;                  // refresh recomputes scores
//   static constexpr bool interrupt_before_record;         // path drivers only
//   static constexpr bool screen_given_sequence;           // path drivers only: strong rule
//                                                          // on a caller's sequence too
//   static int factor_position(int l, int n_lambda);       // path drivers only: factors of index l
//   static constexpr bool bound_skips_refresh;             // optional (false when absent): the
//                                                          // refresh passes over groups that a
//                                                          // bound proves inactive; needs
//                                                          // curvatures that bound the design's
//   static constexpr bool join_violators_at_start;         // optional (false when absent): strong
//                                                          // groups that violate at the new
//                                                          // value by their stored gradients
//                                                          // join the working set at once
//   static constexpr bool screen_at_screen_levels;         // optional (false when absent): the
//                                                          // strong rule reads the groups'
//                                                          // statistics at the screening value
#ifndef KORVANE_SOLVER_H
#define KORVANE_SOLVER_H

#include <cmath>
#include <cstring>
#include <cstdint>
#include <limits>
#include <type_traits>
#include <utility>
#include <vector>

#include "block_solve.h"
#include "core.h"
#include "extrapolation.h"
#include "family.h"
#include "host.h"
#include "log_sgl_subfuns.h"
#include "norm_block.h"
#include "problem.h"
#include "sgl_subfuns.h"
#include "support_solve.h"

namespace korvane {

// The Newton finish of the passes on the working set's Gram matrix.
//
// Coordinate and block steps on correlated columns crawl: each pass removes a
// fraction of the error that shrinks with the conditioning of the working
// set's Gram matrix, and the tight tolerance then takes thousands of passes.
// Once the passes keep every sign of the working coefficients from one pass
// to the next, the zeros are likely final, and with the zeros and signs held
// the objective (the quadratic plus the penalty) is smooth on the support: its
// gradient is
//   -g_S + el v o sign(b) + sum over norms lambda w b / |b|      (g = X' r / n)
// and its Hessian the Gram matrix on the support plus each norm's curvature
// (lambda w / |b|)(I - b b' / |b|^2); the intercept enters the system with its
// row X_S' w / n and diagonal sum(w) / n. One Newton step on that system,
// damped until no sign flips, no coefficient leaves its box and the objective
// does not rise, lands on the minimiser when the support is right. The passes
// that follow are unchanged and are what decides convergence: they confirm
// the point (one pass that moves nothing), or, where the support was not
// final, carry on from a point no worse than before. A step that the next
// pass does not confirm doubles the number of sign-stable passes asked before
// the next one, which bounds the work lost on a support that keeps changing.
struct WorkingSetNewton {
  LazyArray jac;                 // the system, k x k row-major (k: support + intercept)
  Buffer<double> rhs;            // the negative gradient, then the step
  Buffer<double> dir;            // the step, scaled back
  Buffer<double> hdir;           // the unpenalized Hessian times the step
  Buffer<double> scale;          // unit-diagonal scaling of the system
  Buffer<double> trial;          // per cache column: the coefficient at the trial point
  Buffer<int> support;           // cache positions of the support
  Buffer<int> slot;              // per cache column: its place in the support, or -1
  Buffer<signed char> sign;      // per cache column: its sign after the previous pass
  int signed_m = -1;             // cache columns whose signs are kept (-1: none yet)
  int stable = 0;                // passes in a row that kept every sign
  int wait = 1;                  // sign-stable passes asked before the next step
  bool pending = false;          // a step was taken and the next pass has not confirmed it
  bool intercept = false;        // the solve fits an intercept
  bool clipped = false;          // the last step taken stopped coefficients at zero or a box end
  bool whole_step = false;       // the last step taken went the whole way, nothing clipped
  bool may_clip = true;          // no coefficient has a finite box end (see newton_after_pass)
  long long steps = 0;           // steps taken over the call
  long long steps_at_model = 0;  // `steps` when the current model was formed
  bool on = false;

  static constexpr int kMaxWait = 64;
  static constexpr int kMaxWaitClipped = 8;
  // Steps in a row on supports that the previous step made smaller.
  static constexpr int kActiveSetSteps = 64;
  // Systems from this size on are factorised by vectorised row products.
  static constexpr int kLargeSystem = 32;

  void init(int columns = kCovMaxColumns) {
    const std::ptrdiff_t k = static_cast<std::ptrdiff_t>(columns) + 1;
    on = true;
    jac = LazyArray(k * k);
    rhs.reset(k);
    dir.reset(k);
    hdir.reset(k);
    scale.reset(k);
    trial.reset(k);
    support.reset(k);
    slot.reset(k);
    sign.reset(k);
  }

  // A new penalty value: the signs are taken afresh.
  void begin() {
    signed_m = -1;
    stable = 0;
    wait = 1;
    pending = false;
  }
};

// The Newton step of a least-squares lasso on its support, solved by
// conjugate gradients through the design instead of a Gram matrix.
//
// Where the working set is too wide for its Gram matrix to pay (a pass on a
// compressed design costs the columns' few stored entries, the matrix m^2),
// the passes alone must resolve the coupling of the support. Near saturation
// (about n nonzero coefficients, standardized columns of one or two stored
// values) that coupling is strong: the support's Gram matrix is close to
// I - 1 1' / n, whose smallest eigenvalue tends to 0, and coordinate passes
// then take hundreds of passes per penalty value. With every working group a
// single column and the signs held, the objective on the support is the
// quadratic plus sum K_j |b_j|, smooth where no sign changes; its Newton
// system H d = X_S' r / n - K sign(b_S) (with the intercept's row) is solved
// by Jacobi-preconditioned conjugate gradients, each iteration one product
// with the support's columns and one with their transposes, with cost
// proportional to their stored entries; on a compressed design whose support
// splits into small components of columns linked by shared rows it is
// solved exactly instead (support_solve.h). The step taken is the better of the
// exact line minimum on the segment that keeps every sign (a coefficient
// reaching zero stops there) and the whole step with every crossing
// coefficient stopped at zero, and only when it lowers the objective. The
// passes that follow decide convergence as before. Between whole passes
// over the working set, the passes visit only the groups that have been
// nonzero.
struct SupportCG {
  Buffer<int> vars;          // support: variable of each unknown
  Buffer<double> weight;     // K_j sign(b_j) of each unknown
  Buffer<double> diag;       // Jacobi preconditioner
  Buffer<double> d, res, z, dir, hdir, col;
  Buffer<double> u;          // n values: the fit's move X_S v + v0
  Buffer<signed char> sign;  // per variable: its sign after the previous pass
  // The direct solve on a compressed design (see support_solve.h): each
  // unknown's stored column, scale, centre and ridge.
  SupportDirect direct;
  // The exact solve on a dense design near saturation (see
  // support_exact_finish).
  SupportDense dense;
  int exact_finishes = 0;    // exact solves in the current solve
  int exact_pass = -1;       // n_passes at the last exact step taken
  Buffer<int> stored;
  Buffer<double> col_scale, col_centre, ridge;
  int signed_listed = -1;    // listed groups whose signs are kept (-1: none)
  int stable = 0;            // passes in a row that kept every sign
  int wait = 0;              // sign-stable passes asked before the next step
  int solve_start = -1;      // n_passes when the current solve began
  bool ready = false;
  bool usable = false;       // every group a single column without a finite box end
  long long steps = 0;
  long long direct_solves = 0;  // systems solved directly

  // Takes the signs of the listed groups' coefficients (single columns) and
  // counts the passes in a row that kept every one (`stable`); false when a
  // coefficient is not finite. Coefficients at the level of rounding against
  // the largest count as zero: where columns coincide (standardized columns
  // of one stored value in the same row), the passes leave such values on
  // the copies that sit at their threshold, with signs that change from pass
  // to pass.
  bool track_signs(const Layout& lay, const double* beta, const int* active, int n_listed) {
    double largest = 0.0;
    for (int k = 0; k < n_listed; ++k) {
      const double b = std::fabs(beta[lay.first[active[k]]]);
      if (b > largest) largest = b;
    }
    if (!std::isfinite(largest)) return false;
    const double tiny = kTiny * largest;
    bool same = signed_listed == n_listed;
    for (int k = 0; k < n_listed; ++k) {
      const int j = lay.first[active[k]];
      const signed char sg = beta[j] > tiny ? 1 : (beta[j] < -tiny ? -1 : 0);
      if (sign[j] != sg) same = false;
      sign[j] = sg;
    }
    signed_listed = n_listed;
    stable = same ? stable + 1 : 0;
    return true;
  }

  // Along the step d on the support (unknown a: variable of group vars[a]),
  // shortens t to where the first coefficient reaches zero (`stop`, -1 for
  // none) and counts the coefficients that the whole step carries across
  // zero (`crossing`).
  void stop_at_zero(const Layout& lay, const double* beta, int m, const double* d, double& t,
                    int& stop, int& crossing) const {
    for (int a = 0; a < m; ++a) {
      const double b = beta[lay.first[vars[a]]];
      if (d[a] * b < 0.0) {
        const double ta = -b / d[a];
        if (ta < 1.0) ++crossing;
        if (ta < t) {
          t = ta;
          stop = a;
        }
      }
    }
  }

  // A step costs a few passes (a direct solve, or kMaxIterations products
  // with the support's columns), and near saturation each one settles some
  // of the support's zeros: steps come after one sign-stable pass, then
  // every second one. (Waits of 4 doubling to 32 took 3.5 times the passes
  // on a saturated 1000 x 200 000 path.)
  static constexpr int kFirstWait = 1;
  static constexpr int kMaxWait = 2;
  // Passes of a solve before its steps start: quick solves keep their passes.
  static constexpr int kSlowPasses = 8;
  // Iterations of one solve: a truncated solve still gives a direction of
  // descent, and the line minimum along it is exact; further steps, when
  // the signs keep, resolve what it left.
  static constexpr int kMaxIterations = 20;
  // Unknowns below which the passes are cheap enough on their own.
  static constexpr int kMinSupport = 64;
  // Relative size below which a coefficient counts as zero for the signs.
  static constexpr double kTiny = 1e-9;
  // The system is solved with this multiple of its diagonal added: columns
  // that coincide to rounding make H singular to rounding, and the parts of
  // the right side along such directions (rounding too) must not become
  // large moves of the coefficients.
  static constexpr double kRidge = 1e-8;
  // Relative residual (squared) at which the iterations stop.
  static constexpr double kResidual = 1e-16;
  // Shortest scale of the step tried with its crossing coefficients stopped
  // at zero (scales 1, 1/2, ... down to it).
  static constexpr double kShortestProjected = 0.125;
  // The exact finish: supports with at least this share of n columns (the
  // intercept's counted), exact solves at most kMaxExactFinishes per solve
  // and each within the work of kExactBudget passes over the whole design.
  static constexpr double kExactShare = 0.5;
  static constexpr int kMaxExactFinishes = 8;
  static constexpr double kExactBudget = 16.0;

  void init(int n_vars, int n_obs) {
    const std::ptrdiff_t k = static_cast<std::ptrdiff_t>(n_vars) + 1;
    vars.reset(k);
    weight.reset(k);
    diag.reset(k);
    d.reset(k);
    res.reset(k);
    z.reset(k);
    dir.reset(k);
    hdir.reset(k);
    col.reset(k);
    u.reset(n_obs);
    sign.reset(n_vars);
    ready = true;
  }
  void init_direct(int n_vars, int n_obs) {
    const std::ptrdiff_t k = static_cast<std::ptrdiff_t>(n_vars) + 1;
    direct.init(n_obs, n_vars);
    stored.reset(k);
    col_scale.reset(k);
    col_centre.reset(k);
    ridge.reset(k);
  }
};

// Jacobi-preconditioned conjugate gradients for the support's Newton system
// (H + kRidge D) d = rhs from d = 0 (D = sc.diag, the preconditioner), at
// most `iterations` products `product(v, out)`, out = H v. The step is left
// in sc.d; false when the right side is zero or not finite (no step).
template <class Product>
bool support_pcg(SupportCG& sc, int k_all, const double* rhs, int iterations,
                 const Product& product) {
  double* d = sc.d.data();
  double* res = sc.res.data();
  double* z = sc.z.data();
  double* dir = sc.dir.data();
  double* hdir = sc.hdir.data();
  double rz = 0.0, bb = 0.0;
  for (int a = 0; a < k_all; ++a) {
    d[a] = 0.0;
    res[a] = rhs[a];
    z[a] = res[a] / sc.diag[a];
    dir[a] = z[a];
    rz += res[a] * z[a];
    bb += res[a] * res[a];
  }
  if (!(bb > 0.0) || !std::isfinite(bb)) return false;
  for (int it = 0; it < iterations; ++it) {
    product(dir, hdir);
    for (int a = 0; a < k_all; ++a) hdir[a] += SupportCG::kRidge * sc.diag[a] * dir[a];
    double pap = 0.0;
    for (int a = 0; a < k_all; ++a) pap += dir[a] * hdir[a];
    if (!(pap > 0.0) || !std::isfinite(pap)) break;
    const double alpha = rz / pap;
    double rr = 0.0, rz_new = 0.0;
    for (int a = 0; a < k_all; ++a) {
      d[a] += alpha * dir[a];
      res[a] -= alpha * hdir[a];
      rr += res[a] * res[a];
      z[a] = res[a] / sc.diag[a];
      rz_new += res[a] * z[a];
    }
    if (rr <= SupportCG::kResidual * bb) break;
    const double ratio = rz_new / rz;
    rz = rz_new;
    for (int a = 0; a < k_all; ++a) dir[a] = z[a] + ratio * dir[a];
    if ((it & 15) == 15) check_interrupt();
  }
  return true;
}

// Working state of one routine call, allocated once.
struct SolveState {
  int n_obs;
  int n_vars;
  int n_groups;
  Buffer<double> coef;           // [0] intercept, [1 + j] variable j
  Buffer<double> coef_snapshot;  // same shape, taken at the start of each cycle
  Buffer<double> r;              // residual (least squares) or margins y * eta (logistic)
  Buffer<double> pseudo;         // logistic only: pseudo-residuals of the margins
  bool pseudo_fresh = false;     // whether `pseudo` belongs to the current margins
  const double* response;        // the caller's response or labels
  // What a Newton loss reads of the observations: the response again, prior
  // weights and offset (null: all one, zero), and their sum (n without weights).
  Observations obs;
  double obs_weight_sum;
  Buffer<double> gradient;       // X^T v / n (v the residual or pseudo-residuals)
  Buffer<double> group_score;
  Buffer<int> in_strong_set, in_working_set;
  Buffer<int> working;  // the working set's groups in increasing order, listed per cycle
  int n_working = 0;
  Buffer<int> active_position;  // 0: never nonzero; k: position k (from 1) in `active`
  Buffer<int> active;           // groups in the order they first changed
  View<int> active_out;         // the caller's copy of `active`, 1-based numbers
  int n_active = 0;             // groups that have changed from zero, listed or not
  int n_listed = 0;             // entries of `active` in use: n_active capped by the capacity
  int n_passes = 0;
  double max_curvature = 0.0;
  GroupScratch scratch;
  // On a design that centres its columns implicitly: the vector the passes
  // move (the residual, or the model's residual), with the part of the
  // updates common to every row kept aside until the end of the pass.
  // Detached whenever that vector is written otherwise.
  ShiftedVector moving;
  // Columns whose gradient was formed for an optimality check (strong set and
  // refresh), counted over the call: the design sweeps of the checks.
  long long check_products = 0;

  // Drift of the gradient source since the gradients were formed, for the
  // refresh that passes over provably inactive groups: `drift` adds up the
  // root mean square of the source's change from one check to the next, and
  // group g's gradient was formed when it stood at drift_at[g].
  Buffer<double> source_ref;  // the source at the last check
  Buffer<double> drift_at;
  double drift = 0.0;
  double source_rms = 0.0;    // largest root mean square of the source at a check
  // A second bound of the same drift, for designs whose columns store few
  // rows (see RowDrift::bound): the largest entry and the sum of the
  // source's change, added up from check to check like `drift`.
  struct RowDrift {
    Buffer<double> at;      // per group: (largest, sum) when its gradient was formed
    Buffer<double> weight;  // per group: its constants (a, b) of the bound
    double largest = 0.0, sum = 0.0;
    bool on = false;

    // Group g's gradient moved by at most a_g L + b_g S in norm, L and S the
    // largest entry and the size of the sum of the source's change since it
    // was formed: column p, (x_p - c_p 1) s_p over n, moves by
    // s_p (x_p' d - c_p 1'd) / n, at most s_p (|x_p|_1 |d|_inf + |c_p| |1'd|) / n;
    // a_g and b_g are the norms of those two coefficients over the group's
    // columns. Where a column stores k of n rows this beats the bound by
    // root mean squares about sqrt(n / k) times over.
    double bound(int g) const {
      return weight[2 * g] * (largest - at[2 * g]) + weight[2 * g + 1] * (sum - at[2 * g + 1]);
    }
    template <class Design>
    void init(const Layout& lay, const Design& x, double allowance) {
      at.reset(2 * static_cast<std::ptrdiff_t>(lay.n_groups));
      weight.reset(2 * static_cast<std::ptrdiff_t>(lay.n_groups));
      const double n = static_cast<double>(x.n_obs());
      for (int g = 0; g < lay.n_groups; ++g) {
        double aa = 0.0, bb = 0.0;
        for (int p = 0; p < lay.len[g]; ++p) {
          const int j = lay.first[g] + p;
          const double s = x.col_scale(j);
          const double a = s * x.abs_sum(j), b = s * x.col_center(j);
          aa += a * a;
          bb += b * b;
        }
        weight[2 * g] = std::sqrt(aa) / n * (1.0 + allowance);
        weight[2 * g + 1] = std::sqrt(bb) / n * (1.0 + allowance);
      }
      on = true;
    }
  } row_drift;
  // A bound of the same drift for sources that follow a smooth path: the
  // source u of a check is written as a combination of two earlier sources
  // plus a remainder, u = a s_1 + b s_2 + e. A group whose gradients G_1, G_2
  // at s_1 and s_2 are both kept has the gradient a G_1 + b G_2 + X_g' e / n
  // (the gradient is linear in its source), within sqrt(c_g) rms(e) of the
  // combination. Along a path the source moves nearly on the line through
  // two earlier ones, and rms(e) falls far below the source's move since
  // then, which is what the plain drift bound pays.
  struct SourceSpan {
    // Sources kept, in a ring indexed by check number.
    static constexpr int kKept = 16;
    Buffer<double> kept;           // kKept sources of n values
    Buffer<double> earlier;        // per variable: its group's gradient at the earlier source
    Buffer<long long> at;          // per group: check numbers of its latest and earlier gradient
    Buffer<double> fit;            // per pair of ring slots: a, b, rms(e)
    Buffer<long long> fit_at;      // per pair: the check for which `fit` holds, and its pair
    Buffer<double> combined;       // one group's combined gradient
    const int* first = nullptr;    // the layout's groups
    const int* len = nullptr;
    long long checks = -1;         // number of the last source recorded
    int n = 0;
    int n_groups = 0;
    bool on = false;

    void init(const Layout& lay, int n_obs) {
      n = n_obs;
      n_groups = lay.n_groups;
      first = lay.first.data();
      len = lay.len.data();
      kept.reset(static_cast<std::ptrdiff_t>(kKept) * n_obs);
      earlier.reset(lay.n_vars);
      at.reset(2 * static_cast<std::ptrdiff_t>(lay.n_groups));
      fit.reset(3 * kKept * kKept);
      fit_at.reset(3 * kKept * kKept);
      combined.reset(lay.max_len > 0 ? lay.max_len : 1);
      forget();
      on = true;
    }
    // No gradient kept belongs to a known source.
    void forget() {
      for (std::ptrdiff_t k = 0; k < at.size(); ++k) at[k] = -1;
      for (std::ptrdiff_t k = 0; k < fit_at.size(); ++k) fit_at[k] = -1;
    }
    const double* source(long long k) const {
      return kept.data() + static_cast<std::ptrdiff_t>(k % kKept) * n;
    }
    bool held(long long k) const { return k >= 0 && k <= checks && checks - k < kKept; }
    // A check's source.
    void record(const double* src) {
      ++checks;
      std::memcpy(kept.data() + static_cast<std::ptrdiff_t>(checks % kKept) * n, src,
                  sizeof(double) * static_cast<std::size_t>(n));
    }
    // Every group's gradient was formed from the last source.
    void all_fresh() {
      for (int g = 0; g < n_groups; ++g) {
        at[2 * g] = checks;
        at[2 * g + 1] = -1;
      }
    }
    // Group g's gradient is about to be formed from the last source: the one
    // it holds becomes the earlier.
    void refresh(int g, const double* gradient) {
      const long long latest = at[2 * g];
      if (latest == checks) return;
      if (latest >= 0) {
        const int f = first[g];
        for (int p = 0; p < len[g]; ++p) earlier[f + p] = gradient[f + p];
      }
      at[2 * g + 1] = latest;
      at[2 * g] = checks;
    }
    // Group g's gradient at the last source combined from the two it holds
    // (`gradient` its latest) into `combined`; false when it holds none in
    // the ring. `a_b` gets |a| + |b|, `remainder` rms(e).
    bool combine(int g, const double* gradient, double& a_b, double& remainder) {
      const long long k1 = at[2 * g];
      if (!held(k1) || k1 == checks) return false;
      long long k2 = at[2 * g + 1];
      if (!held(k2)) k2 = -1;
      const std::ptrdiff_t slot = (k1 % kKept) * kKept + (k2 >= 0 ? k2 % kKept : k1 % kKept);
      double* ab = fit.data() + 3 * slot;
      long long* stamp = fit_at.data() + 3 * slot;
      if (stamp[0] != checks || stamp[1] != k1 || stamp[2] != k2) {
        fit_pair(k1, k2, ab);
        stamp[0] = checks;
        stamp[1] = k1;
        stamp[2] = k2;
      }
      const int f = first[g];
      for (int p = 0; p < len[g]; ++p) {
        combined[p] = ab[0] * gradient[f + p] + (k2 >= 0 ? ab[1] * earlier[f + p] : 0.0);
      }
      a_b = std::fabs(ab[0]) + std::fabs(ab[1]);
      remainder = ab[2];
      return true;
    }
    // The least-squares combination of sources k1 and k2 (k2 < 0: k1 alone)
    // nearest the last source, and the remainder's root mean square, formed
    // from the remainder itself (so the bound does not rest on the solve).
    void fit_pair(long long k1, long long k2, double* ab) const {
      const double* u = source(checks);
      const double* s1 = source(k1);
      const double* s2 = k2 >= 0 ? source(k2) : nullptr;
      double a11 = 0.0, a12 = 0.0, a22 = 0.0, r1 = 0.0, r2 = 0.0;
      for (int i = 0; i < n; ++i) {
        a11 += s1[i] * s1[i];
        r1 += s1[i] * u[i];
      }
      if (s2 != nullptr) {
        for (int i = 0; i < n; ++i) {
          a12 += s1[i] * s2[i];
          a22 += s2[i] * s2[i];
          r2 += s2[i] * u[i];
        }
      }
      double a = a11 > 0.0 ? r1 / a11 : 0.0, b = 0.0;
      const double det = a11 * a22 - a12 * a12;
      if (s2 != nullptr && det > 1e-10 * a11 * a22) {
        a = (r1 * a22 - r2 * a12) / det;
        b = (r2 * a11 - r1 * a12) / det;
      }
      if (!(std::fabs(a) + std::fabs(b) < 1e6)) a = b = 0.0;  // NaN or wild: u alone
      double ss = 0.0;
      for (int i = 0; i < n; ++i) {
        const double e = u[i] - a * s1[i] - (s2 != nullptr ? b * s2[i] : 0.0);
        ss += e * e;
      }
      ab[0] = a;
      ab[1] = b;
      ab[2] = std::sqrt(ss / n);
    }
  } span;
  // Whether a solve has converged in this call: the stored gradients then
  // belong to a solution (at the path's start, to the starting point).
  bool solved = false;
  // The strong-rule value of the next penalty index, where known (else 0):
  // a group passed over must stay out of that strong set as well.
  double next_screen = 0.0;

  // The quadratic model of a proximal-Newton loss (empty for the others): the
  // loss expanded at the margins of one point, solved by the same passes.
  struct Quadratic {
    Buffer<double> weight;     // second derivative of each observation's loss, floored
    Buffer<double> residual;   // negative gradient of the model at the current coefficients
    Buffer<double> curvature;  // per group: bound on the largest eigenvalue of X_g' W X_g / n
    Buffer<int> stamp;         // model number for which curvature[g] holds
    Buffer<double> gram;       // one group's weighted Gram matrix
    Buffer<double> work;       // n_obs zeros between uses
    double weight_sum = 0.0;
    int model = 0;             // models formed so far
    int pass_at_form = 0;      // n_passes when the current model was formed
    bool valid = false;        // `residual` belongs to the current coefficients
    bool moved = false;        // some coefficient moved since the model was formed
    bool margins_fresh = true; // `r` holds the margins of the current coefficients
    bool diagonal = false;     // the model's Hessian is its weights alone
    long long finish_steps_at_form = 0;  // Newton steps of the final check before the model
    int recovered = 0;         // models in a row whose margins came from the residual
    double max_weight = 0.0;   // largest working weight
    double first_change = 0.0;  // largest change of the model's first pass
    // The point where the model was formed (coefficients, linear predictor,
    // loss), against which the point its passes reach is checked.
    Buffer<double> anchor_coef;
    Buffer<double> anchor_eta;
    double anchor_loss = 0.0;
    bool has_anchor = false;
    long long halvings = 0;    // steps halved over the call
    bool light = false;        // some working weight is nearly zero (see NewtonLoss)
    // The working weights the working set's Gram matrix was formed with, and
    // the model that formed it (0: none held): a later model whose weights
    // stayed close takes that matrix as its Hessian (see NewtonLoss).
    Buffer<double> gram_weight;
    double gram_weight_sum = 0.0;
    int gram_model = 0;
    long long gram_reuses = 0;  // models that took an earlier model's matrix
    // Curvatures carried across models whose working weights stay within a
    // small ratio of those of a reference model (families that ask; see
    // NewtonLoss::carry_curvatures): made on first use.
    struct Carried {
      Buffer<double> weight;  // the reference model's working weights
      Buffer<double> scale;   // per group: the factor its curvature holds now
      Buffer<int> epoch_of;   // per group: the reference it was taken against
      int epoch = 0;          // references taken (0: none)
      int model = 0;          // the model whose weights `high` and `low` bound
      double high = 1.0;      // max over observations of weight / reference
      double low = 1.0;       // min of the same
    } carried;
    // The model whose final check formed the matrix afresh, while the models
    // after it took it with no row changed (0: none).
    int checked_gram = 0;

    // A group's weighted Gram matrix is formed only for groups up to
    // kBlockMaxLen columns; longer ones take a bound in linear memory.
    static std::ptrdiff_t gram_cells(int max_len) {
      const std::ptrdiff_t m = max_len < kBlockMaxLen ? max_len : kBlockMaxLen;
      return m * m;
    }

    Quadratic(bool on, int n_obs, int n_vars, int n_groups, int max_len)
        : weight(on ? n_obs : 0),
          residual(on ? n_obs : 0),
          curvature(on ? n_groups : 0),
          stamp(on ? n_groups : 0),
          gram(on ? gram_cells(max_len) : 0),
          work(on ? n_obs : 0),
          anchor_coef(on ? n_vars + 1 : 0),
          anchor_eta(on ? n_obs : 0),
          gram_weight(on ? n_obs : 0) {}
  } quad;

  // Gram matrices for exact block solves (losses that ask for them).
  GramBlocks blocks;
  // Their eigendecompositions, for groups solved in closed form.
  NormBlocks norm_blocks;
  // The working set's Gram matrix for the passes of one model (Newton losses).
  CovarianceCache cov;
  // The Newton finish of the passes on that matrix.
  WorkingSetNewton finish;
  SupportCG support_cg;
  Extrapolation extrapolation;  // passes of a Newton loss's models (see NewtonLoss)
  // The previous penalty value's solution, from which a Newton loss predicts
  // the start of the next value (see NewtonLoss::predict_start).
  struct PathPrediction {
    Buffer<double> coef;     // intercept, then the variables (sized at first use)
    Buffer<double> base;     // the current point while a prediction is tried
    double lambda_prev = 0.0;  // the value `coef` solved
    double lambda_now = 0.0;   // the value the current point solved
    int solutions = 0;         // values solved so far in the call
    long long taken = 0;       // predicted starts taken over the call

    // Sized for `nc` coefficients (the intercept first) at first use.
    void size(int nc) {
      if (coef.size() != nc) {
        coef.reset(nc);
        base.reset(nc);
      }
    }
    // Whether two values before `l2` were solved, the current point solving
    // the later one, and `l2` continues the path downwards from them.
    bool extends(bool solved, double l2) const {
      return solutions >= 2 && solved && lambda_now > 0.0 && lambda_prev > lambda_now &&
             l2 > 0.0 && l2 < lambda_now;
    }
    // The value `l2` is about to be solved from the current point, `coef`
    // (nc of them), which solved the value before unless a prediction was
    // taken (`predicted`: then `coef` already holds the point before it).
    void advance(const double* current, int nc, bool predicted, double l2) {
      if (!predicted && solutions >= 1) std::memcpy(coef.data(), current, sizeof(double) * nc);
      if (solutions >= 1) lambda_prev = lambda_now;
      lambda_now = l2;
      ++solutions;
    }
  } prediction;

  SolveState(const Layout& lay, int n_obs_, const double* response_, bool with_pseudo,
             View<int> active_out_, bool with_quadratic = false, bool with_drift = false)
      : n_obs(n_obs_),
        n_vars(lay.n_vars),
        n_groups(lay.n_groups),
        coef(lay.n_vars + 1),
        coef_snapshot(lay.n_vars + 1),
        r(n_obs_),
        pseudo(with_pseudo ? n_obs_ : 0),
        response(response_),
        obs_weight_sum(n_obs_),
        gradient(lay.n_vars),
        group_score(lay.n_groups),
        in_strong_set(lay.n_groups),
        in_working_set(lay.n_groups),
        working(lay.n_groups),
        active_position(lay.n_groups),
        active(lay.n_groups),  // each group enters the list at most once
        active_out(active_out_),
        scratch(lay.max_len),
        source_ref(with_drift ? n_obs_ : 0),
        drift_at(with_drift ? lay.n_groups : 0),
        quad(with_quadratic, n_obs_, lay.n_vars, lay.n_groups, lay.max_len) {
    obs.y = response_;
  }

  double* beta() { return coef.data() + 1; }
  const double* beta() const { return coef.data() + 1; }
};

// Half the mean squared residual: the negative gradient is X^T r / n, a change
// of the fit lowers the residual, and the intercept moves by the mean residual.
// The passes of a loss that is minimised directly (no model formed anew
// between them): they converge at the tolerance, and converged passes are
// final.
struct DirectPasses {
  // Groups with a kept Gram matrix solve their block exactly (see
  // block_solve_step); small norm-penalised ones in closed form (see
  // NormBlocks).
  static constexpr bool block_solves = false;
  static constexpr bool norm_blocks = false;
  // The point may move between passes on the passes' own history (see
  // Extrapolation).
  static constexpr bool extrapolates = false;
  // The checks bound the drift of the gradients by the source's largest
  // change as well (see SolveState::RowDrift).
  static constexpr bool row_drift = false;
  static void begin_solve(SolveState&) {}
  static void after_pass(const Problem&, const Levels&, SolveState&, bool) {}
  static double pass_tolerance(SolveState&, double tolerance, double) { return tolerance; }
  template <class Design>
  static bool passes_done(const Problem&, const Design&, const Levels&, SolveState&, double,
                          double) {
    return true;
  }
};

struct LeastSquares : DirectPasses {
  // The curvatures are those of the design: largest eigenvalue of X_g' X_g / n.
  static constexpr double curvature_scale = 1.0;
  static constexpr bool needs_pseudo = false;
  static constexpr bool needs_quadratic = false;
  static constexpr bool records_mse = true;
  static constexpr bool snapshot_test = true;

  // Zero coefficients: the residual is the response.
  static void start(SolveState& st, int) {
    for (int i = 0; i < st.n_obs; ++i) st.r[i] = st.response[i];
    st.moving.detach();
  }

  template <class Design>
  static bool block_update(const Problem& pb, const Design& x, int g, const Levels& lv,
                           SolveState& st, double& max_change) {
    if constexpr (CentresImplicitly<Design>::value) {
      if (x.centred()) {
        if (!st.moving.attached()) st.moving.attach(st.r.data(), nullptr, st.n_obs);
        return update_step(pb, x, g, lv, st.beta(), st.moving, max_change, st.scratch);
      }
    }
    return update_step(pb, x, g, lv, st.beta(), st.r.data(), max_change, st.scratch);
  }

  template <class Design>
  static const double* gradient_source(const Problem&, const Design&, SolveState& st) {
    return st.r.data();
  }

  template <class Design>
  static void intercept_step(const Problem&, const Design&, SolveState& st, double& max_change) {
    if (st.moving.attached()) {
      // The residual's mean, the pass's common part included; the residual
      // then takes both in one sweep.
      const double d = st.moving.total() / st.n_obs;
      st.moving.settle(-d);
      if (d == 0.0) return;  // a NaN step counts as a move
      st.coef[0] += d;
      if (d * d > max_change) max_change = d * d;
      return;
    }
    double sum = 0.0;
    for (int i = 0; i < st.n_obs; ++i) sum += st.r[i];
    const double d = sum / st.n_obs;
    if (d == 0.0) return;  // a NaN step counts as a move
    st.coef[0] += d;
    for (int i = 0; i < st.n_obs; ++i) st.r[i] -= d;
    if (d * d > max_change) max_change = d * d;
  }

  // Mean square of a vector, summed as sum (v_i / n) v_i.
  static double mean_square(const double* v, int n) {
    double s = 0.0;
    for (int i = 0; i < n; ++i) s += (v[i] / n) * v[i];
    return s;
  }

  // Twice the loss at the current fit: the mean squared residual.
  static double mean_deviance(const SolveState& st) { return mean_square(st.r.data(), st.n_obs); }

  // The fit moves by X_g dd (intercept: by d everywhere).
  template <class Design>
  static void move_fit(const Design& x, int first, int len, const double* dd, SolveState& st) {
    x.subtract(first, len, dd, st.r.data());
    st.moving.detach();
  }
  static void move_intercept(double d, SolveState& st) {
    for (int i = 0; i < st.n_obs; ++i) st.r[i] -= d;
    st.moving.detach();
  }
};

// The residual written out in full and no longer tracked as a shifted vector
// (a compressed design centred implicitly): the block solves and the Gram
// matrix's passes read and write it through plain products.
inline void release_shifted(SolveState& st) {
  if (!st.moving.attached()) return;
  if (st.moving.shift != 0.0) st.moving.settle();
  st.moving.detach();
}

// The block step of group g solved exactly against its kept Gram matrix H
// (see block_solve.h): c = X_g' v / n + H b_old, then the minimiser of
// 1/2 b'Hb - c'b plus the group's penalty from b_old. `lip` bounds H's largest
// eigenvalue; `curvature` weighs the change for the passes' test, as the
// single step does. Leaves the change in st.scratch.dd; returns whether the
// group moved (a NaN change counting as a move or not, as `nan_change` says).
// First-order steps of a small block before its Newton steps: enough to
// settle the zeros and signs, which is all the Newton steps need; a block
// that cannot take them (a box) takes up to kSmallBlockStepsBoxed.
constexpr int kSmallBlockSteps = 30;
constexpr int kSmallBlockStepsBoxed = 300;

// The same from the group's gradient X_g' v / n, given in `grad`.
template <NanChange nan_change>
bool block_solve_from_gradient(const Problem& pb, int g, const Levels& lv, const double* grad,
                               double lip, double curvature, SolveState& st,
                               double& max_change) {
  const int f = pb.layout.first[g];
  const int len = pb.layout.len[g];
  GramBlocks& gb = st.blocks;
  const double* h = gb.gram(g);
  double* beta = st.beta() + f;
  double* c = gb.work.c.data();
  double* oldb = st.scratch.oldb.data();
  double* b = st.scratch.t.data();
  double* dd = st.scratch.dd.data();
  double* hx = gb.work.hx.data();
  symmetric_product(h, beta, hx, len);
  double bb = 0.0, cc = 0.0;
  for (int p = 0; p < len; ++p) {
    oldb[p] = beta[p];
    b[p] = beta[p];
    c[p] = grad[p] + hx[p];
    bb += beta[p] * beta[p];
    cc += c[p] * c[p];
  }
  // The objective at the start, from the product just taken (as
  // block_objective forms it).
  double quad_before = 0.0;
  for (int p = 0; p < len; ++p) quad_before += oldb[p] * (0.5 * hx[p] - c[p]);
  const double before = quad_before + group_penalty(pb, g, lv, oldb);
  // What the inner steps can resolve: moves below a few units of rounding of
  // the candidate b + (c - H b) / lip are noise.
  constexpr double kRound = 64.0 * std::numeric_limits<double>::epsilon();
  const double floor = kRound * kRound * (lip * lip * bb + cc);
  const double accuracy = gb.accuracy > floor ? gb.accuracy : floor;
  const double cells = static_cast<double>(len) * len;
  const double work = GramBlocks::kInnerWork / cells;
  const int max_iter = work > 100000.0 ? 100000 : (work < 50.0 ? 50 : static_cast<int>(work));
  // A small block is solved to rounding: that costs little, and the passes
  // then follow the same path whatever the rounding of their inputs. A large
  // one is solved coarsely while the passes still move it far.
  // A small group penalised by its norm alone is solved in closed form.
  double norm_level = 0.0;
  const bool closed = st.norm_blocks.applies(pb, g, lv, norm_level) &&
                      st.norm_blocks.solve(g, len, h, c, norm_level, b, std::sqrt(bb));
  if (closed) {
  } else if (len <= kNewtonMaxLen) {
    // First-order steps settle the support; what they leave, the Newton
    // steps below finish (a boxed block takes more of them instead).
    const int steps = polishable(pb, g) ? kSmallBlockSteps : kSmallBlockStepsBoxed;
    minimize_block(pb, g, lv, h, c, lip, b, gb.work, floor, max_iter < steps ? max_iter : steps);
  } else {
    minimize_block(pb, g, lv, h, c, lip, b, gb.work, accuracy, max_iter,
                   GramBlocks::kRelativeAccuracy, gb.pass_tolerance, floor);
  }
  // First-order steps settle the zeros and signs; Newton steps on the support
  // then reach the minimiser however ill-conditioned the block. A support
  // that was not final shows in the single step after them, which the passes
  // take again next time.
  if (!closed && polish_block(pb, g, lv, h, c, lip, b, gb.work, floor)) {
    minimize_block(pb, g, lv, h, c, lip, b, gb.work, 0.0, 1);
  }
  // The accelerated steps need not descend one by one; should the end point
  // lie above the start, the single step from the start is taken instead.
  // (The closed form is the block's minimiser itself: nothing to compare.)
  const double after = closed ? before : block_objective(pb, g, lv, h, c, b, hx);
  // (Beyond rounding only: at a converged block the two agree to rounding,
  // and the choice must not turn on it.)
  if (after - before > 1e-13 * (std::fabs(before) + std::fabs(after))) {
    for (int p = 0; p < len; ++p) b[p] = oldb[p];
    minimize_block(pb, g, lv, h, c, lip, b, gb.work, 0.0, 1);
  }
  bool moved = false;
  for (int p = 0; p < len; ++p) {
    beta[p] = b[p];
    dd[p] = b[p] - oldb[p];
    if constexpr (nan_change == NanChange::counts) {
      moved = moved || dd[p] != 0.0;
    } else {
      moved = moved || std::fabs(dd[p]) > 0.0;
    }
  }
  if (!moved) return false;
  const double change = (curvature * curvature) * sum_squares(dd, 0, len - 1);
  if (change > max_change) max_change = change;
  return true;
}

template <NanChange nan_change, class Design>
bool block_solve_step(const Problem& pb, const Design& x, int g, const Levels& lv,
                      const double* v, double lip, double curvature, SolveState& st,
                      double& max_change) {
  const int f = pb.layout.first[g];
  const int len = pb.layout.len[g];
  double* c = st.blocks.work.c.data();  // the gradient, then the linear term in place
  x.tdot(f, len, v, c);
  const double n = static_cast<double>(x.n_obs());
  for (int p = 0; p < len; ++p) c[p] = c[p] / n;
  return block_solve_from_gradient<nan_change>(pb, g, lv, c, lip, curvature, st, max_change);
}

// Least squares with exact block solves for the groups whose Gram matrix is
// kept (formed once per call); other groups take the single step.
//
// Where the design is tall against the working set (n >= kTall m), the passes
// run on the working set's Gram matrix (see CovarianceCache), which least
// squares forms once per call, adding the columns of each group as it joins:
// a pass then costs m^2 instead of n m. The residual is formed again when the
// passes end.
// A block step of group g on the passes over the working set's Gram matrix:
// the group's gradient is read from the cache instead of a product with the
// design. A group of several columns is solved on its block; a single column
// takes one proximal step. The gradient of every working column then moves
// by the Gram matrix (rows `stride` apart) times the change, and the
// residual's sum by n times the weighted column sums. Leaves the change in
// the scratch's dd; false when nothing moved (a NaN change counts as a move
// or not as `nan` says).
template <NanChange nan>
bool covariance_step(const Problem& pb, int g, const Levels& lv, double curvature,
                     std::ptrdiff_t stride, SolveState& st, double& max_change) {
  CovarianceCache& cv = st.cov;
  const int f = pb.layout.first[g];
  const int len = pb.layout.len[g];
  const int at = cv.pos[g];
  double* dd = st.scratch.dd.data();
  if (len >= 2 && st.blocks.solves(g)) {
    if (!block_solve_from_gradient<nan>(pb, g, lv, cv.grad.data() + at, st.blocks.lip[g],
                                        curvature, st, max_change)) {
      return false;
    }
  } else {
    // One proximal step, of length one over the block's bound (a single
    // column's curvature).
    double* sv = st.scratch.s.data();
    double* oldb = st.scratch.oldb.data();
    double* beta = st.beta() + f;
    const double lip = len >= 2 ? st.blocks.lip[g] : curvature;
    for (int p = 0; p < len; ++p) {
      oldb[p] = beta[p];
      sv[p] = cv.grad[at + p] / lip + oldb[p];
    }
    apply_group_prox_to(pb, g, lv, 1.0 / lip, sv, beta);
    bool moved = false;
    double ss = 0.0;
    for (int p = 0; p < len; ++p) {
      dd[p] = beta[p] - oldb[p];
      moved = moved || (nan == NanChange::counts ? dd[p] != 0.0 : std::fabs(dd[p]) > 0.0);
      ss += dd[p] * dd[p];
    }
    if (!moved) return false;
    const double c = (curvature * curvature) * ss * st.blocks.step_factor(g, lip);
    if (c > max_change) max_change = c;
  }
  const int m = cv.m;
  double* grad = cv.grad.data();
  double shift = 0.0;
  for (int p = 0; p < len; ++p) {
    const double d = dd[p];
    if (d == 0.0) continue;
    const double* row = cv.gram.data() + static_cast<std::ptrdiff_t>(at + p) * stride;
    if (cv.full) {
      // Only the working columns' gradients are read before the next check,
      // which forms every gradient afresh.
      const Layout& lay = pb.layout;
      for (int k = 0; k < st.n_working; ++k) {
        const int g2 = st.working[k];
        const int end = lay.first[g2] + lay.len[g2];
        for (int a = lay.first[g2]; a < end; ++a) grad[a] -= row[a] * d;
      }
    } else {
      for (int a = 0; a < m; ++a) grad[a] -= row[a] * d;
    }
    shift += cv.wcol[at + p] * d;
  }
  cv.rsum -= static_cast<double>(st.n_obs) * shift;
  return true;
}

// Units of rounding that a Newton step's decrease of the objective must
// exceed, as a multiple of epsilon times the terms it is computed from.
constexpr double kStepRounding = 64.0 * std::numeric_limits<double>::epsilon();

// The box of coefficient j (of group g).
inline void box_of(const Problem& pb, int g, int j, double& lo, double& hi) {
  if (pb.penalty.var_lower != nullptr) {
    lo = pb.penalty.var_lower[j];
    hi = pb.penalty.var_upper[j];
  } else if (pb.penalty.lower != nullptr) {
    lo = pb.penalty.lower[g];
    hi = pb.penalty.upper[g];
  } else {
    lo = -std::numeric_limits<double>::infinity();
    hi = std::numeric_limits<double>::infinity();
  }
}

// Whether some coefficient has a finite box end.
inline bool any_finite_box(const Problem& pb) {
  const Layout& lay = pb.layout;
  for (int g = 0; g < lay.n_groups; ++g) {
    for (int j = lay.first[g]; j < lay.first[g] + lay.len[g]; ++j) {
      double lo, hi;
      box_of(pb, g, j, lo, hi);
      if (std::isfinite(lo) || std::isfinite(hi)) return true;
    }
  }
  return false;
}

// A working set's matrix H0 that holds earlier weights than the model's own,
// with the difference E = H - H0 to the model's Hessian H (intercept's row and
// column included) given as a product: `apply` writes E d for a step d over
// the support (cache positions `support`, ns of them, the intercept's entry
// last when `intercept`). The Newton step H d = g is then solved through H0's
// factor by the refinement d <- H0^-1 (g - E d), each round one product with
// the support's columns and one with their transposes instead of forming H;
// the error shrinks by the largest relative change of a weight each round.
// `failed` is set when the rounds do not contract.
struct HessianCorrection {
  void (*apply)(const void* ctx, const int* support, int ns, bool intercept, const double* d,
                double* out) = nullptr;
  const void* ctx = nullptr;
  bool failed = false;
  int rounds = 0;  // refinements taken by the last step
  // Rounds until a correction moves the step by no more than kRelative of
  // its size, or by less than the rounding of the coefficients; at most
  // kMaxRounds (at the contraction 0.005, 5 reach kRelative).
  static constexpr double kRelative = 1e-10;
  static constexpr int kMaxRounds = 12;
};

// One damped Newton step on the support of the cached working set (see
// WorkingSetNewton). `stride` is the Gram matrix's row stride, `h00` the
// intercept's curvature sum(w) / n. With `correction`, the matrix is H0 of
// HessianCorrection and the step solves the system of H. Returns whether
// the coefficients moved.
inline bool working_set_newton_step(const Problem& pb, const Levels& lv, SolveState& st,
                                    std::ptrdiff_t stride, double h00, bool with_intercept,
                                    double least_decrease = 0.0, const double* curvature = nullptr,
                                    double least_move = 0.0, bool clip = false,
                                    HessianCorrection* correction = nullptr);

// After a pass that did not converge: keeps the signs and takes a Newton step
// once they have held for long enough. A cache that has gained columns
// starts the count again.
inline bool newton_after_pass(const Problem& pb, const Levels& lv, SolveState& st,
                              std::ptrdiff_t stride, double h00, bool with_intercept,
                              bool clip = false) {
  WorkingSetNewton& nw = st.finish;
  const CovarianceCache& cv = st.cov;
  // Active-set steps (`clip`) move the support themselves, and wait less.
  const int most = clip ? WorkingSetNewton::kMaxWaitClipped : WorkingSetNewton::kMaxWait;
  if (nw.pending) {
    // The step's point did not survive a pass: the support was not final.
    nw.pending = false;
    nw.wait = nw.wait * 2 < most ? nw.wait * 2 : most;
  }
  const Layout& lay = pb.layout;
  bool same = nw.signed_m == cv.m;
  for (int k = 0; k < cv.n_listed; ++k) {
    const int g = cv.listed[k];
    const int f = lay.first[g], at = cv.pos[g];
    for (int p = 0; p < lay.len[g]; ++p) {
      const double b = st.beta()[f + p];
      const signed char s = b > 0.0 ? 1 : (b < 0.0 ? -1 : 0);
      same = same && nw.sign[at + p] == s;
      nw.sign[at + p] = s;
    }
  }
  nw.signed_m = cv.m;
  nw.stable = same ? nw.stable + 1 : 0;
  if (nw.stable < nw.wait) return false;
  nw.stable = 0;
  if (!working_set_newton_step(pb, lv, st, stride, h00, with_intercept, 0.0, nullptr, 0.0,
                               clip)) {
    nw.wait = nw.wait * 2 < most ? nw.wait * 2 : most;
    return false;
  }
  nw.pending = true;
  ++nw.steps;
  // A step that stopped coefficients at zero has a smaller support, on which
  // the next step is taken at once: each such step removes the coefficients
  // that the minimiser on the support would carry across zero.
  for (int k = 0; clip && nw.clipped && k < WorkingSetNewton::kActiveSetSteps; ++k) {
    nw.clipped = false;
    if (!working_set_newton_step(pb, lv, st, stride, h00, with_intercept, 0.0, nullptr, 0.0,
                                 clip)) {
      break;
    }
    ++nw.steps;
  }
  return true;
}

inline bool working_set_newton_step(const Problem& pb, const Levels& lv, SolveState& st,
                                    std::ptrdiff_t stride, double h00, bool with_intercept,
                                    double least_decrease, const double* curvature,
                                    double least_move, bool clip,
                                    HessianCorrection* correction) {
  if (pb.penalty.first_var_free) return false;
  WorkingSetNewton& nw = st.finish;
  CovarianceCache& cv = st.cov;
  const Layout& lay = pb.layout;
  const double* gram = cv.gram.data();
  double* beta = st.beta();
  int* sup = nw.support.data();
  int* slot = nw.slot.data();
  // The support: nonzero working coefficients not held at an end of their box.
  int ns = 0;
  for (int k = 0; k < cv.n_listed; ++k) {
    const int g = cv.listed[k];
    const int f = lay.first[g], at = cv.pos[g];
    for (int p = 0; p < lay.len[g]; ++p) {
      slot[at + p] = -1;
      const double b = beta[f + p];
      if (b == 0.0) continue;
      if (!(b == b)) return false;
      double lo, hi;
      box_of(pb, g, f + p, lo, hi);
      if (b <= lo || b >= hi) continue;
      slot[at + p] = ns;
      sup[ns++] = at + p;
    }
  }
  if (ns == 0) return false;
  const int k = ns + (with_intercept ? 1 : 0);
  double* jac = nw.jac.data();
  double* rhs = nw.rhs.data();
  // The unpenalized part: the Gram matrix on the support, the intercept's row.
  for (int a = 0; a < ns; ++a) {
    const double* row = gram + static_cast<std::ptrdiff_t>(sup[a]) * stride;
    double* out = jac + static_cast<std::ptrdiff_t>(a) * k;
    for (int c = 0; c < ns; ++c) out[c] = row[sup[c]];
    rhs[a] = cv.grad[sup[a]];
    if (with_intercept) {
      out[ns] = cv.wcol[sup[a]];
      jac[static_cast<std::ptrdiff_t>(ns) * k + a] = cv.wcol[sup[a]];
    }
  }
  if (with_intercept) {
    jac[static_cast<std::ptrdiff_t>(ns) * k + ns] = h00;
    rhs[ns] = cv.rsum / st.n_obs;
  }
  // The penalty's gradient and curvature on the support.
  const int head = pb.penalty.head_exempt ? 1 : 0;
  auto add_norm = [&](double lambda, int f, int at, int lo, int hi) {
    if (!(lambda > 0.0)) return;
    double ss = 0.0;
    for (int p = lo; p <= hi; ++p) ss += beta[f + p] * beta[f + p];
    if (!(ss > 0.0)) return;
    const double scale = lambda / std::sqrt(ss);
    for (int p = lo; p <= hi; ++p) {
      const int a = slot[at + p];
      if (a < 0) continue;
      const double ba = beta[f + p];
      rhs[a] -= scale * ba;
      double* out = jac + static_cast<std::ptrdiff_t>(a) * k;
      for (int q = lo; q <= hi; ++q) {
        const int c = slot[at + q];
        if (c < 0) continue;
        out[c] += scale * ((a == c ? 1.0 : 0.0) - ba * beta[f + q] / ss);
      }
    }
  };
  for (int kk = 0; kk < cv.n_listed; ++kk) {
    const int g = cv.listed[kk];
    const int f = lay.first[g], at = cv.pos[g], len = lay.len[g];
    const double weight = pb.penalty.group_weight[g];
    const double* vw = pb.penalty.var_weight + f;
    for (int p = head; p < len; ++p) {
      const int a = slot[at + p];
      if (a >= 0) rhs[a] -= lv.element_lambda * vw[p] * (beta[f + p] > 0.0 ? 1.0 : -1.0);
    }
    add_norm(lv.current_lambda * weight, f, at, 0, len - 1);
    for (int s = lay.gsub_first[g]; s <= lay.gsub_last[g]; ++s) {
      add_norm(lv.subgroup_lambda * weight, f, at, lay.sub_first[s] - f, lay.sub_last[s] - f);
    }
  }
  // Scaled to a unit diagonal: columns in very different units then cost the
  // factorisation nothing.
  double* dscale = nw.scale.data();
  for (int a = 0; a < k; ++a) {
    const double d = jac[static_cast<std::ptrdiff_t>(a) * k + a];
    if (!(d > 0.0) || !(d < std::numeric_limits<double>::infinity())) return false;
    dscale[a] = 1.0 / std::sqrt(d);
  }
  double* dir = nw.dir.data();
  for (int a = 0; a < k; ++a) {
    dir[a] = rhs[a];  // the negative gradient, kept for the objective's change
    rhs[a] *= dscale[a];
    double* out = jac + static_cast<std::ptrdiff_t>(a) * k;
    for (int c = 0; c < k; ++c) out[c] *= dscale[a] * dscale[c];
  }
  // (Large systems take the factorisation by vectorised row products.)
  const bool large = clip || k >= WorkingSetNewton::kLargeSystem;
  if (!(large ? cholesky_solve_large(jac, rhs, k) : cholesky_solve(jac, rhs, k))) return false;
  for (int a = 0; a < k; ++a) rhs[a] *= dscale[a];
  double* hd = nw.hdir.data();
  if (correction != nullptr) {
    // d <- H0^-1 (g - E d), through the factor of the scaled system; hd
    // keeps E d of the step before the last, added to H0 d for the step's
    // curvature below (off by the last round's change only).
    correction->rounds = 0;
    double last = std::numeric_limits<double>::infinity();
    // A round that moves the step by less than the rounding of the
    // coefficients themselves ends the refinement too.
    double point = 0.0;
    for (int a = 0; a < ns; ++a) {
      const double b = st.beta()[cv.column[sup[a]]] / dscale[a];
      point += b * b;
    }
    if (with_intercept) point += (st.coef[0] / dscale[ns]) * (st.coef[0] / dscale[ns]);
    const double floor = (kStepRounding * kStepRounding) * point;
    for (;;) {
      correction->apply(correction->ctx, sup, ns, with_intercept, rhs, hd);
      double* next = nw.trial.data();  // free until the halving
      for (int a = 0; a < k; ++a) next[a] = (dir[a] - hd[a]) * dscale[a];
      cholesky_apply(jac, next, k);
      double moved = 0.0, size = 0.0;
      for (int a = 0; a < k; ++a) {
        next[a] *= dscale[a];
        const double e = (next[a] - rhs[a]) / dscale[a];  // in the scaled units
        const double v = next[a] / dscale[a];
        moved += e * e;
        size += v * v;
        rhs[a] = next[a];
      }
      ++correction->rounds;
      if (!(moved <= 0.25 * last)) {
        correction->failed = true;
        return false;
      }
      last = moved;
      if (moved <= HessianCorrection::kRelative * HessianCorrection::kRelative * size ||
          moved <= floor) {
        break;
      }
      if (correction->rounds >= HessianCorrection::kMaxRounds) {
        correction->failed = true;
        return false;
      }
    }
  }
  // The quadratic's change along the step t d: -t g_q' d + t^2 d' H d / 2, g_q
  // the quadratic's negative gradient, H unpenalized.
  double lin = 0.0;
  for (int a = 0; a < ns; ++a) lin += cv.grad[sup[a]] * rhs[a];
  if (with_intercept) lin += (cv.rsum / st.n_obs) * rhs[ns];
  for (int a = 0; a < ns; ++a) {
    const double* row = gram + static_cast<std::ptrdiff_t>(sup[a]) * stride;
    double s = correction != nullptr ? hd[a] : 0.0;
    for (int c = 0; c < ns; ++c) s += row[sup[c]] * rhs[c];
    if (with_intercept) s += cv.wcol[sup[a]] * rhs[ns];
    hd[a] = s;
  }
  if (with_intercept) {
    double s = h00 * rhs[ns] + (correction != nullptr ? hd[ns] : 0.0);
    for (int c = 0; c < ns; ++c) s += cv.wcol[sup[c]] * rhs[c];
    hd[ns] = s;
  }
  double curv = 0.0;
  for (int a = 0; a < k; ++a) curv += rhs[a] * hd[a];
  if (!(lin == lin) || !(curv == curv)) return false;
  // The penalty of the listed groups at the trial point (coefficients outside
  // the support as they stand).
  double* gb = st.scratch.t.data();
  double* trial = nw.trial.data();
  auto penalty_at = [&](bool at_trial) {
    double total = 0.0;
    for (int kk = 0; kk < cv.n_listed; ++kk) {
      const int g = cv.listed[kk];
      const int f = lay.first[g], at = cv.pos[g], len = lay.len[g];
      bool touched = false;
      for (int p = 0; p < len; ++p) {
        const int a = slot[at + p];
        gb[p] = at_trial && a >= 0 ? trial[at + p] : beta[f + p];
        touched = touched || a >= 0;
      }
      if (touched) total += group_penalty(pb, g, lv, gb);
    }
    return total;
  };
  const double before = penalty_at(false);
  // With `clip`, a coefficient that a trial would carry across zero stops at
  // zero (one leaving its box, at the box's end) instead of the trial being
  // refused: on a support of hundreds of coefficients some of which are on
  // their way out, refusals would halve the step to a small fraction of the
  // way. A clipped trial's quadratic change along its move d is formed
  // exactly, -g_q' d + d' H d / 2, and the halving goes on while the
  // objective does not fall (small enough trials clip nothing).
  double* move_d = dir;  // free until the step is applied
  auto clipped_change = [&](double t, double& lin_c, double& curv_c) {
    for (int kk = 0; kk < cv.n_listed; ++kk) {
      const int g = cv.listed[kk];
      const int f = lay.first[g], at = cv.pos[g];
      for (int p = 0; p < lay.len[g]; ++p) {
        const int a = slot[at + p];
        if (a >= 0) move_d[a] = trial[at + p] - beta[f + p];
      }
    }
    if (with_intercept) move_d[ns] = t * rhs[ns];
    lin_c = 0.0;
    curv_c = 0.0;
    for (int a = 0; a < ns; ++a) {
      const double* row = gram + static_cast<std::ptrdiff_t>(sup[a]) * stride;
      double s = 0.0;
      for (int c = 0; c < ns; ++c) s += row[sup[c]] * move_d[c];
      if (with_intercept) s += cv.wcol[sup[a]] * move_d[ns];
      lin_c += cv.grad[sup[a]] * move_d[a];
      curv_c += move_d[a] * s;
    }
    if (with_intercept) {
      double s = h00 * move_d[ns];
      for (int c = 0; c < ns; ++c) s += cv.wcol[sup[c]] * move_d[c];
      lin_c += (cv.rsum / st.n_obs) * move_d[ns];
      curv_c += move_d[ns] * s;
    }
  };
  double t = 1.0;
  bool taken = false;
  for (int halve = 0; halve < 40; ++halve, t *= 0.5) {
    bool flips = false, clipped = false;
    for (int kk = 0; kk < cv.n_listed && !flips; ++kk) {
      const int g = cv.listed[kk];
      const int f = lay.first[g], at = cv.pos[g];
      for (int p = 0; p < lay.len[g]; ++p) {
        const int a = slot[at + p];
        if (a < 0) continue;
        const double b = beta[f + p];
        double v = b + t * rhs[a];
        double lo, hi;
        box_of(pb, g, f + p, lo, hi);
        const bool crosses = (v > 0.0) != (b > 0.0) || v == 0.0;
        if (crosses || !(v >= lo && v <= hi)) {
          if (!clip || !(v == v)) {
            flips = true;
            break;
          }
          if (crosses) v = 0.0;
          v = v < lo ? lo : (v > hi ? hi : v);
          clipped = true;
        }
        trial[at + p] = v;
      }
    }
    if (flips) continue;
    const double after = penalty_at(true);
    double lin_t = t * lin, curv_t = t * t * curv;
    if (clipped) clipped_change(t, lin_t, curv_t);
    const double change = -lin_t + 0.5 * curv_t + (after - before);
    // A decrease within the rounding of its own terms is no decrease: at a
    // fixed point such steps would only stir the coefficients.
    const double rounding = kStepRounding * (std::fabs(lin_t) + 0.5 * std::fabs(curv_t) +
                                             std::fabs(before) + std::fabs(after));
    if (change < -(least_decrease + rounding)) {
      taken = true;
      nw.clipped = clipped;
      nw.whole_step = t == 1.0 && !clipped;
      break;
    }
  }
  if (!taken) return false;
  if (curvature != nullptr) {
    // The step's largest move, weighed as the passes weigh theirs.
    double move = 0.0;
    for (int kk = 0; kk < cv.n_listed; ++kk) {
      const int g = cv.listed[kk];
      const int f = lay.first[g], at = cv.pos[g];
      double ss = 0.0;
      for (int p = 0; p < lay.len[g]; ++p) {
        if (slot[at + p] < 0) continue;
        const double d = trial[at + p] - beta[f + p];
        ss += d * d;
      }
      const double c = curvature[g] * curvature[g] * ss;
      if (c > move) move = c;
    }
    if (with_intercept) {
      const double d0 = t * rhs[ns];
      if (d0 * d0 > move) move = d0 * d0;
    }
    if (!(move >= least_move)) return false;
  }
  // Apply the step: the coefficients, the intercept, the gradients of every
  // cached column and the residual's sum.
  double* dd = dir;
  for (int a = 0; a < k; ++a) dd[a] = t * rhs[a];
  double shift = 0.0;
  for (int kk = 0; kk < cv.n_listed; ++kk) {
    const int g = cv.listed[kk];
    const int f = lay.first[g], at = cv.pos[g];
    for (int p = 0; p < lay.len[g]; ++p) {
      const int a = slot[at + p];
      if (a < 0) continue;
      const double old = beta[f + p];
      beta[f + p] = trial[at + p];
      dd[a] = beta[f + p] - old;
    }
  }
  const int m = cv.m;
  double* grad = cv.grad.data();
  for (int a = 0; a < ns; ++a) {
    const double d = dd[a];
    if (d == 0.0) continue;
    const double* row = gram + static_cast<std::ptrdiff_t>(sup[a]) * stride;
    for (int c = 0; c < m; ++c) grad[c] -= row[c] * d;
    shift += cv.wcol[sup[a]] * d;
  }
  cv.rsum -= static_cast<double>(st.n_obs) * shift;
  if (with_intercept && dd[ns] != 0.0) {
    const double d0 = dd[ns];
    st.coef[0] += d0;
    cv.rsum -= h00 * st.n_obs * d0;
    for (int c = 0; c < m; ++c) grad[c] -= d0 * cv.wcol[c];
  }
  return true;
}

// Stored entries of the columns [first, first + len): what a product with
// them reads (n per column but for a compressed design).
template <class Design>
double stored_entries(const Design& x, int first, int len) {
  if constexpr (std::is_same_v<Design, SparseDesign>) {
    double total = 0.0;
    for (int j = first; j < first + len; ++j) {
      const int c = x.stored(j);
      const std::ptrdiff_t k = x.x.end(c) - x.x.begin(c);
      total += static_cast<double>(k > 0 ? k : 0);
    }
    return total;
  } else {
    return static_cast<double>(x.n_obs()) * len;
  }
}

// Whether every group is a single column (or empty) and no coefficient has a
// finite box end: the penalty is then sum K_j |b_j| (see SupportCG).
inline bool single_columns_unboxed(const Problem& pb) {
  const Layout& lay = pb.layout;
  for (int g = 0; g < lay.n_groups; ++g) {
    if (lay.len[g] > 1) return false;
  }
  return !any_finite_box(pb);
}

// The fit's move X_S v + v0 over the support's unknowns v (variables
// sc.vars[0 .. m)) and the intercept's v0, written to sc.u.
template <class Design>
void support_move(const Problem& pb, const Design& x, SupportCG& sc, int m, const double* v,
                  double v0) {
  const Layout& lay = pb.layout;
  const int n = x.n_obs();
  double* u = sc.u.data();
  for (int i = 0; i < n; ++i) u[i] = 0.0;
  if constexpr (CentresImplicitly<Design>::value) {
    if (x.centred()) {
      // The common part of the centred columns goes into one shift.
      ShiftedVector sv;
      sv.attach(u, nullptr, static_cast<double>(n), n);
      for (int a = 0; a < m; ++a) {
        const double neg = -v[a];
        x.subtract(lay.first[sc.vars[a]], 1, &neg, sv);
      }
      sv.settle(v0);
      return;
    }
  }
  for (int a = 0; a < m; ++a) {
    const double neg = -v[a];
    x.subtract(lay.first[sc.vars[a]], 1, &neg, u);
  }
  if (v0 != 0.0) {
    for (int i = 0; i < n; ++i) u[i] += v0;
  }
}

// out = H v: the support's products with X_S v + v0 over n, and the
// intercept's row (the mean of that move) when `intercept`.
template <class Design>
void support_product(const Problem& pb, const Design& x, SupportCG& sc, int m, bool intercept,
                     const double* v, double* out) {
  support_move(pb, x, sc, m, v, intercept ? v[m] : 0.0);
  const double n = static_cast<double>(x.n_obs());
  const double* u = sc.u.data();
  const auto src = x.source(u);
  for (int a = 0; a < m; ++a) group_gradient(x, pb.layout.first[sc.vars[a]], 1, src, out + a);
  if (intercept) {
    double s = 0.0;
    for (int i = 0; i < x.n_obs(); ++i) s += u[i];
    out[m] = s / n;
  }
}

// The support of the listed single-column groups (their signs in sc.sign,
// from track_signs) with its Newton system's right side X_S' u / n -
// K sign(b) and, with the intercept, the mean of u, in sc.col (u the
// residual, or the vector given): sc.vars, sc.weight and sc.diag (the
// design's curvatures, 1 for the intercept) are filled for the m columns.
// Returns m, or -1 where a penalty weight is not finite; the right side is
// formed only where m reaches `min_support`.
template <class Design>
int support_system(const Problem& pb, const Design& x, const Levels& lv, SolveState& st,
                   bool intercept, int min_support, const double* u = nullptr) {
  if (u == nullptr) u = st.r.data();
  SupportCG& sc = st.support_cg;
  const Layout& lay = pb.layout;
  int m = 0;
  for (int k = 0; k < st.n_listed; ++k) {
    const int g = st.active[k];
    const int j = lay.first[g];
    if (sc.sign[j] == 0 || !(pb.penalty.curvature[g] > 0.0)) continue;
    const double one = 1.0;
    const double w = pb.penalty.first_var_free && j == 0 ? 0.0 : group_penalty(pb, g, lv, &one);
    if (!std::isfinite(w)) return -1;
    sc.vars[m] = g;
    sc.weight[m] = w * sc.sign[j];
    sc.diag[m] = pb.penalty.curvature[g];
    ++m;
  }
  if (m < min_support) return m;
  const double n = static_cast<double>(st.n_obs);
  double* rhs = sc.col.data();
  const auto src = x.source(u);
  for (int a = 0; a < m; ++a) {
    group_gradient(x, lay.first[sc.vars[a]], 1, src, rhs + a);
    rhs[a] -= sc.weight[a];
  }
  if (intercept) {
    double s = 0.0;
    for (int i = 0; i < st.n_obs; ++i) s += u[i];
    rhs[m] = s / n;
    sc.diag[m] = 1.0;
  }
  return m;
}

// The support's Newton system solved exactly (SupportDense), on a dense
// design whose support holds at least kExactShare n columns (the
// intercept's counted) and whose solve costs at most kExactBudget passes over
// the whole design; false where it does not apply or the matrix is not
// numerically positive definite. There the Gram matrix has eigenvalues near
// zero and a truncated iterative solve leaves most of the step undone.
template <class Design>
bool support_dense_solve(const Design& x, const Layout& lay, SupportCG& sc, int m,
                         bool intercept, const double* rhs, double* d) {
  if constexpr (!std::is_same_v<Design, DenseDesign>) {
    return false;
  } else {
    const int n = x.n_obs();
    const int k = m + (intercept ? 1 : 0);
    if (m < 1 || k < SupportCG::kExactShare * n) return false;
    if (SupportDense::flops(n, k) > SupportCG::kExactBudget * static_cast<double>(n) * lay.n_vars) {
      return false;
    }
    const auto fill = [&](int a, double* col) {
      if (a == m) {
        for (int i = 0; i < n; ++i) col[i] = 1.0;
        return;
      }
      const double neg = -1.0;
      x.subtract(lay.first[sc.vars[a]], 1, &neg, col);
    };
    return sc.dense.solve(n, k, fill, sc.diag.data(), SupportCG::kRidge, rhs, d);
  }
}

// Takes the step sc.d of the support's Newton system (right side in sc.col)
// where it lowers the objective by more than `min_gain`; returns whether it
// did. `kept_signs` (if given) tells whether the step taken changed no sign.
template <class Design>
bool support_step(const Problem& pb, const Design& x, SolveState& st, int m, bool intercept,
                  double min_gain, bool* kept_signs = nullptr);

// After a pass that did not converge (least squares, single-column groups,
// no box): tracks the signs of the listed coefficients and, once a slow
// solve has kept them for long enough, takes the Newton step on the support
// (see SupportCG). The residual stays written out in full.
template <class Design>
void support_cg_after_pass(const Problem& pb, const Design& x, const Levels& lv, SolveState& st,
                           bool intercept) {
  SupportCG& sc = st.support_cg;
  if (!sc.usable || st.cov.active) return;
  if (st.n_passes - sc.solve_start < SupportCG::kSlowPasses) return;
  if (st.moving.attached() && st.moving.shift != 0.0) return;  // not written out
  const Layout& lay = pb.layout;
  if (!sc.ready) sc.init(lay.n_vars, st.n_obs);
  if (!sc.track_signs(lay, st.beta(), st.active.data(), st.n_listed)) return;
  if (sc.stable < sc.wait) return;
  sc.stable = 0;
  sc.wait = 2 * sc.wait < SupportCG::kMaxWait ? 2 * sc.wait : SupportCG::kMaxWait;

  const int m = support_system(pb, x, lv, st, intercept, SupportCG::kMinSupport);
  if (m < SupportCG::kMinSupport) return;
  const int k_all = m + (intercept ? 1 : 0);
  const double* rhs = sc.col.data();

  double* d = sc.d.data();
  // On a compressed design the system is solved exactly (see support_solve.h)
  // where its components are small enough.
  bool solved = false;
  if constexpr (std::is_same_v<Design, SparseDesign>) {
    if (intercept || !x.centred()) {
      if (!sc.direct.ready) sc.init_direct(lay.n_vars, st.n_obs);
      for (int a = 0; a < m; ++a) {
        const int j = lay.first[sc.vars[a]];
        sc.stored[a] = x.stored(j);
        sc.col_scale[a] = x.col_scale(j);
        sc.col_centre[a] = x.col_center(j);
        sc.ridge[a] = SupportCG::kRidge * sc.diag[a];
      }
      const SupportColumns cols{sc.stored.data(), sc.col_scale.data(),
                                x.centred() ? sc.col_centre.data() : nullptr};
      solved = sc.direct.solve(x.x, cols, m, sc.ridge.data(), rhs, intercept, d);
      if (solved) ++sc.direct_solves;
    }
  }
  // Near saturation on a dense design it is solved exactly.
  if (!solved) solved = support_dense_solve(x, lay, sc, m, intercept, rhs, d);
  if (!solved) {
    // Preconditioned conjugate gradients from d = 0.
    const auto product = [&](const double* v, double* out) {
      support_product(pb, x, sc, m, intercept, v, out);
    };
    if (!support_pcg(sc, k_all, rhs, SupportCG::kMaxIterations, product)) return;
  }
  support_step(pb, x, st, m, intercept, 0.0);
}

template <class Design>
bool support_step(const Problem& pb, const Design& x, SolveState& st, int m, bool intercept,
                  double min_gain, bool* kept_signs) {
  if (kept_signs != nullptr) *kept_signs = false;
  SupportCG& sc = st.support_cg;
  const Layout& lay = pb.layout;
  const int k_all = m + (intercept ? 1 : 0);
  const double* rhs = sc.col.data();
  const double* d = sc.d.data();
  double* beta = st.beta();
  // Along d the objective is f0 - t lin + t^2 quad / 2 while no sign
  // changes: its minimum, stopped where the first coefficient reaches zero,
  // lowers it by t lin - t^2 quad / 2. The whole step with every crossing
  // coefficient stopped at zero instead (a projected step) is weighed
  // against it by its own decrease, computed from its residual; the better
  // one is taken.
  double lin = 0.0;
  for (int a = 0; a < k_all; ++a) lin += d[a] * rhs[a];
  support_move(pb, x, sc, m, d, intercept ? d[m] : 0.0);
  const double quad = LeastSquares::mean_square(sc.u.data(), st.n_obs);
  if (!(lin > 0.0) || !(quad > 0.0) || !std::isfinite(lin) || !std::isfinite(quad)) return false;
  double t = lin / quad;
  int stop = -1, crossing = 0;
  sc.stop_at_zero(lay, beta, m, d, t, stop, crossing);
  if (!(t >= 0.0) || !std::isfinite(t)) return false;
  const double gain_line = t * lin - 0.5 * t * t * quad;
  double* r = st.r.data();
  if (crossing > 0) {
    // Projected steps: the step scaled by 1, 1/2, 1/4 and 1/8, each with
    // its crossing coefficients stopped at zero, weighed by their own
    // decrease, computed from their residuals (moves in z, the fit's move
    // in u). On a support near n columns the truncated solve leaves a step
    // whose first crossing comes early, and a shorter projected step then
    // gains several times what the line to that crossing does.
    double* mv = sc.z.data();
    const auto projected = [&](double scale) {
      double penalty_change = 0.0;
      for (int a = 0; a < m; ++a) {
        const double b = beta[lay.first[sc.vars[a]]];
        const double nb = d[a] * b < 0.0 && -b / d[a] < scale ? 0.0 : b + scale * d[a];
        mv[a] = nb - b;
        penalty_change += std::fabs(sc.weight[a]) * (std::fabs(nb) - std::fabs(b));
      }
      if (intercept) mv[m] = scale * d[m];
      support_move(pb, x, sc, m, mv, intercept ? mv[m] : 0.0);
      const double* u = sc.u.data();
      double loss_change = 0.0;  // (|r - u|^2 - |r|^2) / (2 n)
      for (int i = 0; i < st.n_obs; ++i) loss_change += (u[i] / st.n_obs) * (0.5 * u[i] - r[i]);
      return -(loss_change + penalty_change);
    };
    double best = gain_line, best_scale = 0.0, last_scale = 0.0;
    // Below the line's own stop no coefficient crosses: the line is exact there.
    for (double scale = 1.0; scale >= SupportCG::kShortestProjected && scale > t; scale *= 0.5) {
      const double gain = projected(scale);
      last_scale = scale;
      if (gain > best && std::isfinite(gain)) {
        best = gain;
        best_scale = scale;
      }
    }
    if (best_scale > 0.0 && best > min_gain) {
      // A crossing coefficient lands on zero exactly: b + (0 - b) == 0.
      if (best_scale != last_scale) projected(best_scale);
      const double* u = sc.u.data();
      for (int a = 0; a < m; ++a) beta[lay.first[sc.vars[a]]] += mv[a];
      if (intercept) st.coef[0] += mv[m];
      for (int i = 0; i < st.n_obs; ++i) r[i] -= u[i];
      if (st.moving.attached()) st.moving.settle();  // the sum counted afresh
      ++sc.steps;
      return true;
    }
    support_move(pb, x, sc, m, d, intercept ? d[m] : 0.0);
  }
  if (!(t > 0.0) || !(gain_line > 0.0) || !(gain_line > min_gain)) return false;
  const double* u = sc.u.data();
  for (int a = 0; a < m; ++a) {
    const int j = lay.first[sc.vars[a]];
    beta[j] = a == stop ? 0.0 : beta[j] + t * d[a];
  }
  if (intercept) st.coef[0] += t * d[m];
  for (int i = 0; i < st.n_obs; ++i) r[i] -= t * u[i];
  if (st.moving.attached()) st.moving.settle();  // the sum counted afresh
  ++sc.steps;
  if (kept_signs != nullptr) *kept_signs = stop < 0;
  return true;
}

// The passes of a solve on a dense design have converged on a support near
// saturation (at least half as many columns, the intercept's counted, as
// observations). There the support's Gram matrix has eigenvalues near zero,
// along which a pass moves by a small fraction of the way left, and moves
// below the tolerance can leave the objective well above its minimum (by
// 5e-7 relative, every move below 1e-12, on a 120 x 2000 lasso path). The
// support's Newton system is then solved exactly (SupportDense) and its step
// taken where it lowers the objective by more than rounding; true when it
// was, and the passes then confirm the new point. A support whose exact
// solve would cost more than kExactBudget passes over the whole design is
// left to the passes.
template <class Design>
bool support_exact_finish(const Problem& pb, const Design& x, const Levels& lv, SolveState& st,
                          bool intercept) {
  if constexpr (!std::is_same_v<Design, DenseDesign>) {
    return false;
  } else {
    SupportCG& sc = st.support_cg;
    if (!sc.usable || st.cov.active) return false;
    if (sc.exact_finishes >= SupportCG::kMaxExactFinishes) return false;
    // Passes that confirmed at once an exact step that kept every sign need
    // no other solve: the point is the minimiser on its face.
    if (sc.exact_pass >= 0 && st.n_passes - sc.exact_pass <= 1) return false;
    const int n = st.n_obs;
    const int extra = intercept ? 1 : 0;
    const double least = SupportCG::kExactShare * n;
    if (st.n_listed + extra < least) return false;
    const Layout& lay = pb.layout;
    if (!sc.ready) sc.init(lay.n_vars, n);
    const int need = static_cast<int>(std::ceil(least)) - extra;
    // A step that stops a coefficient at zero leaves it there, and the
    // system is solved again on the smaller support, until a step keeps
    // every sign: the passes then judge the zeros.
    bool moved = false, kept_signs = false;
    while (sc.exact_finishes < SupportCG::kMaxExactFinishes) {
      if (!sc.track_signs(lay, st.beta(), st.active.data(), st.n_listed)) break;
      const int m = support_system(pb, x, lv, st, intercept, need > 1 ? need : 1);
      if (m < 1 || m + extra < least) break;
      ++sc.exact_finishes;
      if (!support_dense_solve(x, lay, sc, m, intercept, sc.col.data(), sc.d.data())) break;
      // Rounding of the objective: its loss and the support's penalty.
      double f = 0.5 * LeastSquares::mean_square(st.r.data(), n);
      const double* beta = st.beta();
      for (int a = 0; a < m; ++a) f += std::fabs(sc.weight[a] * beta[lay.first[sc.vars[a]]]);
      const double min_gain = 16.0 * std::numeric_limits<double>::epsilon() * f;
      if (!support_step(pb, x, st, m, intercept, min_gain, &kept_signs)) break;
      moved = true;
      if (kept_signs) break;
    }
    if (!moved) return false;
    sc.exact_pass = kept_signs ? st.n_passes : -1;
    return true;
  }
}

// Largest extrapolation taken, in steps of the previous one.
constexpr double kMaxLassoPrediction = 2.0;

// A start for the next penalty value of a least-squares lasso, from the
// solutions at the two values before. While the support and its signs hold,
// the minimiser solves X_S' (y - X_S b - b0) / n = l K s, so b(l) and b0(l)
// are affine in l, and from the solutions b0, b1 at l0 > l1 the one at
// l2 < l1 is b1 + t (b1 - b0), t = (l1 - l2) / (l0 - l1), exactly. Near
// saturation (about n nonzero coefficients on few rows each) the passes
// resolve that move of the whole support slowly, and from the line's point
// they are left with what changed in the support only. Coefficients nonzero
// at both values move along the line; one whose move crosses zero stops at
// zero, where the path leaves the support. One that entered between the two
// values moves along the line from zero at l0, short of its own (it left zero
// later, on a steeper line). The intercept moves alike. The
// point is taken only where it lowers the objective at l2; the passes start
// from it and decide as from any other start.
template <class Design>
void predict_lasso_start(const Problem& pb, const Design& x, const Levels& lv, SolveState& st) {
  SupportCG& sc = st.support_cg;
  if (!sc.usable) return;  // the path is affine in lambda for single columns without a box
  auto& pr = st.prediction;
  const Layout& lay = pb.layout;
  const int nc = st.n_vars + 1;
  pr.size(nc);
  const double l2 = lv.current_lambda;
  double t = 0.0;
  if (pr.extends(st.solved, l2)) {
    t = (pr.lambda_now - l2) / (pr.lambda_prev - pr.lambda_now);
    if (!(t > 0.0) || !(t <= kMaxLassoPrediction)) t = 0.0;
  }
  // The residual must be the point's, written out (the Gram matrix's passes
  // keep gradients instead).
  if (st.cov.active) t = 0.0;
  if (t > 0.0 && st.moving.attached() && st.moving.shift != 0.0) st.moving.settle();
  // pr.coef: the solution before; st.coef: the one just reached.
  int m = 0;
  if (t > 0.0) {
    if (!sc.ready) sc.init(lay.n_vars, st.n_obs);
    const double* old = pr.coef.data();
    const double* now = st.coef.data();
    double* v = sc.d.data();
    double penalty_before = 0.0, penalty_after = 0.0;
    for (int k = 0; k < st.n_listed; ++k) {
      const int g = st.active[k];
      const int j = 1 + lay.first[g];
      if (now[j] == 0.0) continue;
      double b = now[j] + t * (now[j] - old[j]);
      if (!(b * now[j] > 0.0)) b = 0.0;  // crossed zero (or not finite)
      if (b == now[j]) continue;
      const double one = 1.0;
      const double w = pb.penalty.first_var_free && j == 1 ? 0.0 : group_penalty(pb, g, lv, &one);
      if (!std::isfinite(w)) {
        m = 0;
        break;
      }
      penalty_before += w * std::fabs(now[j]);
      penalty_after += w * std::fabs(b);
      sc.vars[m] = g;
      v[m] = b - now[j];
      ++m;
    }
    double d0 = st.coef[0] - old[0];
    d0 = std::isfinite(d0) ? t * d0 : 0.0;
    if (m > 0) {
      support_move(pb, x, sc, m, v, d0);
      const double* u = sc.u.data();
      const double* r = st.r.data();
      double loss_change = 0.0;  // (|r - u|^2 - |r|^2) / (2 n)
      for (int i = 0; i < st.n_obs; ++i) loss_change += (u[i] / st.n_obs) * (0.5 * u[i] - r[i]);
      if (loss_change + (penalty_after - penalty_before) < 0.0) {  // NaN keeps the point
        // The solution just reached becomes the one before.
        std::memcpy(pr.coef.data(), st.coef.data(), sizeof(double) * nc);
        double* beta = st.beta();
        for (int a = 0; a < m; ++a) {
          const int j = lay.first[sc.vars[a]];
          beta[j] += v[a];  // a crossing one lands on zero exactly: b + (0 - b) == 0
        }
        st.coef[0] += d0;
        double* rr = st.r.data();
        for (int i = 0; i < st.n_obs; ++i) rr[i] -= u[i];
        if (st.moving.attached()) st.moving.settle();  // the sum counted afresh
        ++pr.taken;
      } else {
        m = 0;
      }
    }
  }
  pr.advance(st.coef.data(), nc, m > 0, l2);
}

struct LeastSquaresBlocks : LeastSquares {
  static constexpr bool block_solves = true;
  static constexpr bool unit_weights = true;
  static constexpr bool covariance = true;
  // The design curvature is the largest eigenvalue itself (to rounding).
  static constexpr double kLipMargin = 1e-10;
  static constexpr int kTall = 8;
  // The Gram matrix of a working set that is not tall holds up to this many
  // columns (32 MB, touched only as far as it is used).
  static constexpr int kWideColumns = 2048;
  // Passes of one solve after which its working set counts as slow to settle.
  static constexpr int kSlowPasses = 32;
  // Largest ratio of a pass on the Gram matrix (m^2) to one on the design
  // at which such a working set takes the Gram matrix.
  static constexpr double kGramPassRatio = 2.0;
  // Rows a column at or above which least squares takes the whole X'X (with
  // at most kCovMaxColumns columns). Its n p^2 / 2 is paid back as soon as
  // the path's passes and checks have touched the design a few times over:
  // a pass then costs p per moved coefficient instead of n.
  static constexpr int kTallFull = 1;

  static int cache_columns(int n_vars) {
    const int wide = n_vars < kWideColumns ? n_vars : kWideColumns;
    return wide > kCovMaxColumns ? wide : kCovMaxColumns;
  }
  static constexpr bool support_steps = true;
  static constexpr bool predicts_path = true;
  template <class Design>
  static void predict_start(const Problem& pb, const Design& x, const Levels& lv,
                            SolveState& st) {
    predict_lasso_start(pb, x, lv, st);
  }
  static void begin_solve(SolveState& st) {
    st.cov.solve_start = st.n_passes;
    st.support_cg.solve_start = st.n_passes;
    st.support_cg.signed_listed = -1;
    st.support_cg.stable = 0;
    st.support_cg.wait = SupportCG::kFirstWait;
    st.support_cg.exact_finishes = 0;
    st.support_cg.exact_pass = -1;
  }

  template <class Design>
  static void ensure_block(const Problem& pb, const Design& x, int g, SolveState& st) {
    GramBlocks& gb = st.blocks;
    if (gb.kept(g) && gb.stamp[g] == 0) {
      gb.form(x, pb.layout.first[g], pb.layout.len[g], g, gb.unit_weights(),
              pb.penalty.curvature[g] * (1.0 + kLipMargin), 1);
    }
  }

  // Starts the Gram matrix's passes when they pay: gradients of the working
  // columns from the residual, Gram rows of the groups new to the cache.
  template <class Design>
  static bool covariance_passes(const Problem& pb, const Design& x, SolveState& st) {
    CovarianceCache& cv = st.cov;
    if (!cv.on) return false;
    if (cv.active) return true;
    if (cv.model < 0) return false;  // given up for this call
    if (cv.m == 0 && full_gram_fits(pb, x, st)) {
      enter_full(pb, x, st);
      return true;
    }
    // Within a pass neither the working set nor the cache changes: a pass
    // that found the cache not worth it asks once.
    if (cv.declined_pass == st.n_passes) return false;
    cv.declined_pass = st.n_passes;
    const Layout& lay = pb.layout;
    int m = cv.m;
    for (int k = 0; k < st.n_working; ++k) {
      const int g = st.working[k];
      if (cv.pos[g] >= 0 || lay.len[g] <= 0) continue;
      if (lay.len[g] >= 2 && !st.blocks.kept(g)) return false;
      m += lay.len[g];
    }
    if (m > cv.capacity) {
      cv.model = -1;  // the working set only grows: the cache will not fit again
      return false;
    }
    if (m == 0) return false;
    if (static_cast<double>(kTall) * m > st.n_obs || m > kCovMaxColumns) {
      if (cv.declined == cv.solve_start) return false;
      // Not tall against the working set: a pass on the Gram matrix costs
      // about what a pass on the design does, and the matrix pays only
      // through the Newton finish, on a working set whose coupling the
      // passes resolve slowly (large correlated groups, a working set near
      // n columns). Its new rows cost n m per column, a pass n m and the
      // block solves of its large groups several times that: the solve takes
      // it once its passes have cost about an eighth of the new rows.
      const int added = m - cv.m;
      if (st.n_passes - cv.solve_start < kSlowPasses + added / 8) return false;
      // A pass on the Gram matrix costs up to m^2, one on the design the
      // working columns' stored entries: a compressed design whose columns
      // hold few entries keeps its passes.
      double entries = 0.0;
      for (int k = 0; k < st.n_working; ++k) {
        const int g = st.working[k];
        entries += stored_entries(x, lay.first[g], lay.len[g]);
      }
      if (static_cast<double>(m) * m > kGramPassRatio * entries) {
        cv.declined = cv.solve_start;  // for the rest of this solve
        return false;
      }
    }
    cv.declined_pass = -1;
    release_shifted(st);
    const double n = static_cast<double>(st.n_obs);
    double* gram = cv.gram.data();
    double* work = cv.scratch();
    const double* ones = st.blocks.unit_weights();
    const double one = 1.0;
    for (int k = 0; k < st.n_working; ++k) {
      const int g = st.working[k];
      if (cv.pos[g] >= 0 || lay.len[g] <= 0) continue;
      const int at = cv.m;
      cv.pos[g] = at;
      cv.listed[cv.n_listed++] = g;
      cv.m += lay.len[g];
      x.tdot(lay.first[g], lay.len[g], ones, cv.wcol.data() + at);
      for (int p = 0; p < lay.len[g]; ++p) cv.wcol[at + p] /= n;
      ensure_block(pb, x, g, st);
      // Rows of the new columns against every cached column, and the
      // earlier rows' entries by symmetry.
      for (int p = 0; p < lay.len[g]; ++p) {
        const int a = at + p;
        x.add_scaled(lay.first[g] + p, 1, &one, ones, work);
        double* row = gram + a * cv.stride;
        for (int k2 = 0; k2 < cv.n_listed; ++k2) {
          const int g2 = cv.listed[k2];
          x.tdot(lay.first[g2], lay.len[g2], work, row + cv.pos[g2]);
        }
        for (int b = 0; b < cv.m; ++b) row[b] /= n;
        for (int b = 0; b < at; ++b) gram[b * cv.stride + a] = row[b];
        for (int i = 0; i < st.n_obs; ++i) work[i] = 0.0;
      }
      check_interrupt();
    }
    double rs = 0.0;
    for (int i = 0; i < st.n_obs; ++i) rs += st.r[i];
    cv.rsum = rs;
    for (int k = 0; k < cv.n_listed; ++k) {
      const int g = cv.listed[k];
      const int f = lay.first[g], at = cv.pos[g];
      x.tdot(f, lay.len[g], st.r.data(), cv.grad.data() + at);
      for (int p = 0; p < lay.len[g]; ++p) {
        cv.grad[at + p] /= n;
        cv.beta_form[at + p] = st.beta()[f + p];
      }
    }
    cv.b0_form = st.coef[0];
    cv.active = true;
    return true;
  }

  // Ends the Gram matrix's passes: the residual of the coefficients reached.
  template <class Design>
  static void leave_covariance(const Problem& pb, const Design& x, SolveState& st) {
    CovarianceCache& cv = st.cov;
    if (!cv.active) return;
    const Layout& lay = pb.layout;
    double* dd = st.scratch.t.data();
    for (int k = 0; k < cv.n_listed; ++k) {
      const int g = cv.listed[k];
      const int f = lay.first[g], at = cv.pos[g];
      bool moved = false;
      for (int p = 0; p < lay.len[g]; ++p) {
        dd[p] = st.beta()[f + p] - cv.beta_form[at + p];
        moved = moved || dd[p] != 0.0;
      }
      if (moved) x.subtract(f, lay.len[g], dd, st.r.data());
    }
    const double d0 = st.coef[0] - cv.b0_form;
    if (d0 != 0.0) {
      for (int i = 0; i < st.n_obs; ++i) st.r[i] -= d0;
    }
    if (cv.full) {
      // The matrix stays: the residual written out becomes the anchor.
      set_anchor(pb, x, st);
      return;
    }
    cv.active = false;
  }

  // The whole cross-product matrix pays where the design is tall against all
  // its columns: it costs n p^2 / 2 once, and every optimality check then
  // costs p times the coefficients moved instead of a sweep of n p, and the
  // residual is never written out between values. Groups of several columns
  // need their Gram matrix kept (their blocks are solved against it), and
  // the columns must be the groups' in order (each at its own index).
  template <class Design>
  static bool full_gram_fits(const Problem& pb, const Design& x, const SolveState& st) {
    if constexpr (std::is_same_v<Design, DenseDesign> || std::is_same_v<Design, SparseDesign>) {
      (void)x;
      const Layout& lay = pb.layout;
      const int p = lay.n_vars;
      if (!st.cov.allow_full || p <= 0 || p > kCovMaxColumns ||
          static_cast<double>(kTallFull) * p > st.n_obs) {
        return false;
      }
      int next = 0;
      for (int g = 0; g < lay.n_groups; ++g) {
        if (lay.len[g] <= 0) continue;
        if (lay.first[g] != next) return false;
        if (lay.len[g] >= 2 && !st.blocks.kept(g)) return false;
        next += lay.len[g];
      }
      return next == p;
    } else {
      (void)pb;
      (void)x;
      (void)st;
      return false;
    }
  }

  // Caches every column at its own index and forms X'X / n, the columns'
  // sums and the anchor; the cache then holds for the rest of the call.
  template <class Design>
  static void enter_full(const Problem& pb, const Design& x, SolveState& st) {
    CovarianceCache& cv = st.cov;
    const Layout& lay = pb.layout;
    const int p = lay.n_vars;
    release_shifted(st);
    for (int g = 0; g < lay.n_groups; ++g) {
      if (lay.len[g] <= 0) continue;
      cv.pos[g] = lay.first[g];
      cv.listed[cv.n_listed++] = g;
      ensure_block(pb, x, g, st);
    }
    cv.m = p;
    const double* ones = st.blocks.unit_weights();
    double* gram = cv.gram.data();
    int ticks = 0;
    form_cross_products(x, p, gram, cv.stride, cv.scratch(), ones, [&ticks] {
      if (++ticks % 16 == 0) check_interrupt();
    });
    const double n = static_cast<double>(st.n_obs);
    for (int a = 0; a < p; ++a) {
      double* row = gram + static_cast<std::ptrdiff_t>(a) * cv.stride;
      for (int b = 0; b < p; ++b) row[b] /= n;
    }
    x.tdot(0, p, ones, cv.wcol.data());
    for (int a = 0; a < p; ++a) cv.wcol[a] /= n;
    cv.full = true;
    cv.active = true;
    set_anchor(pb, x, st);
  }

  // The residual as it stands becomes the anchor: its sum and mean square,
  // the gradients formed from it, the coefficients.
  template <class Design>
  static void set_anchor(const Problem& pb, const Design& x, SolveState& st) {
    CovarianceCache& cv = st.cov;
    const int p = pb.layout.n_vars;
    double rs = 0.0;
    for (int i = 0; i < st.n_obs; ++i) rs += st.r[i];
    cv.rsum = rs;
    cv.rsum_form = rs;
    cv.rr_form = LeastSquares::mean_square(st.r.data(), st.n_obs);
    x.tdot(0, p, x.source(st.r.data()), cv.grad.data());
    const double n = static_cast<double>(st.n_obs);
    for (int a = 0; a < p; ++a) {
      cv.grad[a] /= n;
      cv.grad_form[a] = cv.grad[a];
      cv.beta_form[a] = st.beta()[a];
    }
    cv.b0_form = st.coef[0];
  }

  // The whole matrix held: the gradients formed afresh from the anchor,
  // g = g_form - G d - wcol d0 (d, d0 the moves since), and the residual's
  // sum likewise, so that rounding does not build up over the passes.
  static bool holds_gradients(const SolveState& st) { return st.cov.full; }
  static const double* held_gradients(const Problem& pb, SolveState& st) {
    CovarianceCache& cv = st.cov;
    const int p = pb.layout.n_vars;
    double* grad = cv.grad.data();
    const double d0 = st.coef[0] - cv.b0_form;
    double shift = d0;
    for (int a = 0; a < p; ++a) grad[a] = cv.grad_form[a] - d0 * cv.wcol[a];
    for (int b = 0; b < p; ++b) {
      const double d = st.beta()[b] - cv.beta_form[b];
      if (d == 0.0) continue;
      const double* row = cv.gram.data() + static_cast<std::ptrdiff_t>(b) * cv.stride;
      for (int a = 0; a < p; ++a) grad[a] -= row[a] * d;
      shift += cv.wcol[b] * d;
    }
    cv.rsum = cv.rsum_form - static_cast<double>(st.n_obs) * shift;
    return grad;
  }

  // Twice the loss: with the whole matrix held, from the anchor without the
  // residual, |r|^2 / n = |r_f|^2 / n - d'(g_f + g) - d0 (s_f + s) / n
  // (r = r_f - X d - d0, g = X'r / n, s = sum r).
  static double mean_deviance(const SolveState& st) {
    const CovarianceCache& cv = st.cov;
    if (!cv.full || !cv.active) return LeastSquares::mean_deviance(st);
    const int p = cv.m;
    double s = cv.rr_form;
    const double d0 = st.coef[0] - cv.b0_form;
    s -= d0 * ((cv.rsum_form + cv.rsum) / st.n_obs);
    for (int a = 0; a < p; ++a) {
      const double d = st.beta()[a] - cv.beta_form[a];
      if (d != 0.0) s -= d * (cv.grad_form[a] + cv.grad[a]);
    }
    return s > 0.0 ? s : 0.0;
  }

  template <class Design>
  static bool block_update(const Problem& pb, const Design& x, int g, const Levels& lv,
                           SolveState& st, double& max_change) {
    GramBlocks& gb = st.blocks;
    if (gb.kept(g)) ensure_block(pb, x, g, st);
    if (st.cov.active || gb.solves(g)) release_shifted(st);
    const double curvature = pb.penalty.curvature[g];
    if (covariance_passes(pb, x, st)) {
      return covariance_step<NanChange::counts>(pb, g, lv, curvature, st.cov.stride, st,
                                                max_change);
    }
    if (!gb.solves(g)) {
      double change = 0.0;
      const bool moved = LeastSquares::block_update(pb, x, g, lv, st, change);
      change *= gb.step_factor(g, curvature);
      if (change > max_change) max_change = change;
      return moved;
    }
    if (!block_solve_step<NanChange::counts>(pb, x, g, lv, st.r.data(), gb.lip[g], curvature, st,
                                             max_change)) {
      return false;
    }
    x.subtract(pb.layout.first[g], pb.layout.len[g], st.scratch.dd.data(), st.r.data());
    return true;
  }

  template <class Design>
  static void intercept_step(const Problem& pb, const Design& x, SolveState& st,
                             double& max_change) {
    CovarianceCache& cv = st.cov;
    if (!cv.active) {
      LeastSquares::intercept_step(pb, x, st, max_change);
      return;
    }
    const double d = cv.rsum / st.n_obs;
    if (d == 0.0) return;  // a NaN step counts as a move
    st.coef[0] += d;
    cv.rsum -= d * st.n_obs;
    for (int a = 0; a < cv.m; ++a) cv.grad[a] -= d * cv.wcol[a];
    if (d * d > max_change) max_change = d * d;
  }

  // A pass on the working set's Gram matrix that did not converge may end
  // with a Newton step on the support.
  static void after_pass(const Problem& pb, const Levels& lv, SolveState& st, bool with_intercept) {
    // Steps that stop coefficients at zero; with a finite box end the passes
    // and such steps can take turns moving a group without end (seen on
    // sparse-group paths with boxes), so there a crossing refuses the trial.
    if (st.cov.active) {
      newton_after_pass(pb, lv, st, st.cov.stride, 1.0, with_intercept, st.finish.may_clip);
    }
  }

  // The passes have converged: the residual is formed for what follows.
  template <class Design>
  static bool passes_done(const Problem& pb, const Design& x, const Levels&, SolveState& st,
                          double, double) {
    if (!st.cov.full) leave_covariance(pb, x, st);
    return true;
  }

  template <class Design>
  static const double* gradient_source(const Problem& pb, const Design& x, SolveState& st) {
    leave_covariance(pb, x, st);
    return st.r.data();
  }
};

// Columns the working set's Gram matrix can hold for a loss: its own choice
// where it makes one, else kCovMaxColumns.
template <class Loss>
auto cache_columns_of(int n_vars, int) -> decltype(Loss::cache_columns(n_vars)) {
  return Loss::cache_columns(n_vars);
}
template <class Loss>
int cache_columns_of(int, long) {
  return kCovMaxColumns;
}
template <class Loss>
int cache_columns(int n_vars) {
  return cache_columns_of<Loss>(n_vars, 0);
}

// Mean logistic loss with labels -1 / +1. The solve state holds the margins
// r = y * eta; the pseudo-residuals are formed from them when a gradient is
// needed and kept until the margins move again.
struct Logistic : DirectPasses {
  // The curvatures carry the factor 1/4 of the loss's second derivative.
  static constexpr double curvature_scale = 4.0;
  static constexpr bool needs_pseudo = true;
  static constexpr bool needs_quadratic = false;
  static constexpr bool records_mse = false;
  static constexpr bool snapshot_test = true;

  static void refresh(SolveState& st) {
    if (st.pseudo_fresh) return;
    pseudo_residuals(st.response, st.r.data(), st.pseudo.data(), st.n_obs);
    st.pseudo_fresh = true;
  }

  // Zero coefficients and margins; with an intercept, one intercept step taken
  // from there (the logistic curvature is at most 1/4, so the step is 4 times
  // the mean pseudo-residual y / 2).
  static void start(SolveState& st, int fit_intercept) {
    for (int i = 0; i < st.n_obs; ++i) st.r[i] = 0.0;
    if (fit_intercept != 0) {
      double sum = 0.0;
      for (int i = 0; i < st.n_obs; ++i) sum += 0.5 * st.response[i];
      st.coef[0] = (4.0 * sum) / st.n_obs;
      for (int i = 0; i < st.n_obs; ++i) st.r[i] = st.response[i] * st.coef[0];
    }
    st.pseudo_fresh = false;
  }

  template <class Design>
  static bool block_update(const Problem& pb, const Design& x, int g, const Levels& lv,
                           SolveState& st, double& max_change) {
    refresh(st);
    const bool moved = log_update_step(pb, x, g, lv, st.beta(), st.response, st.pseudo.data(),
                                       st.r.data(), max_change, st.scratch);
    if (moved) st.pseudo_fresh = false;
    return moved;
  }

  template <class Design>
  static const double* gradient_source(const Problem&, const Design&, SolveState& st) {
    refresh(st);
    return st.pseudo.data();
  }

  // Twice the mean logistic loss, log(1 + exp(-r)) formed without overflow.
  static double mean_deviance(const SolveState& st) {
    double s = 0.0;
    for (int i = 0; i < st.n_obs; ++i) {
      const double m = st.r[i];
      s += m > 0.0 ? std::log1p(std::exp(-m)) : std::log1p(std::exp(m)) - m;
    }
    return 2.0 * s / st.n_obs;
  }

  template <class Design>
  static void move_fit(const Design& x, int first, int len, const double* dd, SolveState& st) {
    x.add_scaled(first, len, dd, st.response, st.r.data());
    st.pseudo_fresh = false;
  }
  static void move_intercept(double d, SolveState& st) {
    for (int i = 0; i < st.n_obs; ++i) st.r[i] = st.response[i] * d + st.r[i];
    st.pseudo_fresh = false;
  }

  template <class Design>
  static void intercept_step(const Problem&, const Design&, SolveState& st, double& max_change) {
    refresh(st);
    double sum = 0.0;
    for (int i = 0; i < st.n_obs; ++i) sum += st.pseudo[i];
    const double d = (4.0 * sum) / st.n_obs;
    if (d == 0.0) return;  // a NaN step counts as a move
    st.coef[0] += d;
    for (int i = 0; i < st.n_obs; ++i) st.r[i] = st.response[i] * d + st.r[i];
    st.pseudo_fresh = false;
    if (d * d > max_change) max_change = d * d;
  }
};

struct Limits {
  double tolerance;
  int max_passes;
  int max_active_groups;
  int fit_intercept;
};

// The snapshot test, run when the passes of a cycle have converged: a
// relative move since the start of the cycle that is not small means the
// passes converged towards a point they had not reached. Every move is
// weighed by the largest curvature, so that a group whose curvature
// understates its true one cannot hide steps that overshoot.
//
// A move that changes the fit by no more than the rounding of the fit counts
// as no move. Such moves are what remains at a fixed point in floating point,
// and the largest curvature must not weigh them: once the columns come in
// very different units (a column of incomes beside columns near 1), the
// intercept and the coefficients of the columns in small units jitter by
// amounts that, multiplied by the curvature of the column in large units,
// stay above any tolerance, and the cycles would never end.
//
// The size of a move of the fit (the linear predictor) is measured in root
// mean square: coefficient j of group g moves it by sqrt(curvature_g) |move|
// at most (the curvature bounds the mean square of each of the group's
// columns; for the logistic loss, whose curvatures carry the factor 1/4 of
// its second derivative, by twice that), the intercept by |move|. The fit is
// formed from values of at most
//   scale = rms(r) + |b0| + sum over groups g of sqrt(curvature_g) ||b_g||
// in root mean square (r the residual, or the margins), so its rounding is a
// small multiple of epsilon * scale. The multiple leaves a wide margin on both
// sides: the moves left at a fixed point stay within a few epsilon * scale,
// while the moves that the test exists to catch are, on ordinary data,
// millions of times larger.
constexpr double kFitRoundingMultiple = 64.0;

// Moves of the fit up to this size are rounding; 0 when the scale is not a
// finite number, so that nothing is taken for rounding then.
inline double fit_rounding(const Problem& pb, const SolveState& st) {
  double ms = 0.0;
  for (int i = 0; i < st.n_obs; ++i) ms += (st.r[i] / st.n_obs) * st.r[i];
  double scale = std::sqrt(ms) + std::fabs(st.coef[0]);
  const Layout& lay = pb.layout;
  for (int g = 0; g < lay.n_groups; ++g) {
    if (lay.len[g] <= 0) continue;
    const int f = lay.first[g];
    scale += std::sqrt(pb.penalty.curvature[g] * sum_squares(st.beta(), f, f + lay.len[g] - 1));
  }
  const double rounding = kFitRoundingMultiple * std::numeric_limits<double>::epsilon() * scale;
  return rounding < std::numeric_limits<double>::infinity() ? rounding : 0.0;
}

// True when some coefficient moved since the snapshot. The weighed test comes
// first; the rounding of the fit, which costs a pass over the residual, is
// computed only for a move that fails it.
inline bool moved_since_snapshot(const Problem& pb, const SolveState& st, double tolerance,
                                 bool listed_only = false) {
  double rounding = -1.0;  // not computed yet
  auto moved = [&](int j, double column_scale) {
    const double d = st.coef[j] - st.coef_snapshot[j];
    const double q = (d * st.max_curvature) / (std::fabs(st.coef[j]) + 1.0);
    if (!(q * q >= tolerance)) return false;  // a NaN q is no move
    if (rounding < 0.0) rounding = fit_rounding(pb, st);
    return !(column_scale * std::fabs(d) <= rounding);  // a NaN move of the fit is a move
  };
  if (moved(0, 1.0)) return true;
  const Layout& lay = pb.layout;
  auto group_moved = [&](int g) {
    const double column_scale = std::sqrt(pb.penalty.curvature[g]);
    for (int p = 0; p < lay.len[g]; ++p) {
      if (moved(1 + lay.first[g] + p, column_scale)) return true;
    }
    return false;
  };
  // Where every group away from zero is listed (`listed_only`: the solver
  // started them all at zero or listed them at a warm start), a group never
  // listed is at zero with a zero snapshot: with a positive tolerance its
  // zero change is no move, and the listed groups decide.
  if (listed_only && tolerance > 0.0 && st.n_listed == st.n_active) {
    for (int k = 0; k < st.n_listed; ++k) {
      if (group_moved(st.active[k])) return true;
    }
    return false;
  }
  for (int g = 0; g < lay.n_groups; ++g) {
    if (group_moved(g)) return true;
  }
  return false;
}

template <class T, class = void>
struct BoundSkipsRefresh : std::false_type {};
template <class T>
struct BoundSkipsRefresh<T, std::void_t<decltype(T::bound_skips_refresh)>>
    : std::bool_constant<T::bound_skips_refresh> {};

// A loss that bounds the drift of its checks' gradients by the source's
// largest change as well (see SolveState::RowDrift), on a design that gives
// its columns' absolute sums.
template <class L, class D, class = void>
struct BoundsDriftByRows : std::false_type {};
template <class L, class D>
struct BoundsDriftByRows<L, D, std::void_t<decltype(std::declval<const D&>().abs_sum(0))>>
    : std::bool_constant<L::row_drift> {};

// A loss whose checks bound the drift of their gradients by combinations of
// earlier sources as well (see SolveState::SourceSpan).
template <class L, class = void>
struct SpansSources : std::false_type {};
template <class L>
struct SpansSources<L, std::void_t<decltype(L::source_span)>>
    : std::bool_constant<L::source_span> {};

// Relative allowance on the design curvature (an eigenvalue computed in
// floating point), and the allowance for the rounding of two gradients, as a
// multiple of sqrt(curvature) * rms(source).
constexpr double kCurvatureAllowance = 1e-3;
constexpr double kGradientRounding = 4e-9;

// At a check: the source's drift since the last check is added up and the
// source kept for the next one.
inline void record_drift(const double* src, SolveState& st) {
  double ss = 0.0, sq = 0.0;
  if (st.row_drift.on) {
    double largest = 0.0, sum = 0.0;
    for (int i = 0; i < st.n_obs; ++i) {
      const double d = src[i] - st.source_ref[i];
      const double a = std::fabs(d);
      largest = a > largest || a != a ? a : largest;  // NaN stays
      sum += d;
    }
    st.row_drift.largest += largest;
    st.row_drift.sum += std::fabs(sum);
  }
  for (int i = 0; i < st.n_obs; ++i) {
    const double d = src[i] - st.source_ref[i];
    ss += d * d;
    sq += src[i] * src[i];
    st.source_ref[i] = src[i];
  }
  st.drift += std::sqrt(ss / st.n_obs);
  if (st.span.on) st.span.record(src);
  const double rms = std::sqrt(sq / st.n_obs);
  if (rms > st.source_rms) st.source_rms = rms;
}

// Group g's stored gradient now belongs to the source of the last check.
inline void mark_fresh(SolveState& st, int g) {
  st.drift_at[g] = st.drift;
  if (st.span.on) st.span.refresh(g, st.gradient.data());
  if (st.row_drift.on) {
    st.row_drift.at[2 * g] = st.row_drift.largest;
    st.row_drift.at[2 * g + 1] = st.row_drift.sum;
  }
}

// The depth of a gradient s inside the box |s_p| <= t_p of group g's
// absolute-value terms at levels `lv`: min_p (t_p - |s_p|), or 0 where the
// gradient is not strictly inside, a coefficient of the group is not zero, a
// position takes no absolute-value term, or anything is NaN.
inline double box_depth(const Problem& pb, int g, const Levels& lv, const double* beta,
                        const double* s) {
  const Layout& lay = pb.layout;
  const int f = lay.first[g];
  const int len = lay.len[g];
  if (len <= 0 || pb.penalty.head_exempt || (pb.penalty.first_var_free && f == 0)) return 0.0;
  const double* vw = pb.penalty.var_weight + f;
  const double el = lv.element_lambda;
  double depth = std::numeric_limits<double>::infinity();
  for (int p = 0; p < len; ++p) {
    if (beta[f + p] != 0.0) return 0.0;
    const double m = vw[p] * el - std::fabs(s[p]);
    if (!(m > 0.0)) return 0.0;
    if (m < depth) depth = m;
  }
  return depth < std::numeric_limits<double>::infinity() ? depth : 0.0;
}

// Whether group g, at zero and outside the working set, provably satisfies
// its optimality condition at levels `lv` and stays below the next strong
// rule, without forming its gradient. The stored gradient was formed from a
// source that has since moved by at most (drift - drift_at[g]) in root mean
// square; by Cauchy-Schwarz the gradient then moved by at most
// sqrt(c_g) times that (c_g the largest eigenvalue of X_g' X_g / n), and the
// statistic, a composition of soft-thresholds and norm shrinks (each
// 1-Lipschitz) followed by a norm, by no more. The statistic from the stored
// gradient is written as the group's score.
template <class Loss>
bool provably_inactive(const Problem& pb, int g, const Levels& lv, SolveState& st) {
  const Layout& lay = pb.layout;
  const int f = lay.first[g];
  const int len = lay.len[g];
  const double root_c =
      std::sqrt(Loss::curvature_scale * pb.penalty.curvature[g]) * (1.0 + kCurvatureAllowance);
  if (!(root_c < std::numeric_limits<double>::infinity())) return false;
  const double rounding = root_c * kGradientRounding * st.source_rms;
  double bound = root_c * (st.drift - st.drift_at[g]) + rounding;
  if (st.row_drift.on) {
    const double by_rows = st.row_drift.bound(g) + rounding;
    if (by_rows < bound) bound = by_rows;  // NaN keeps the other
  }
  // Depth of the stored gradient inside the box |s_p| <= t_p of the
  // absolute-value terms (before the statistic overwrites it).
  double depth = box_depth(pb, g, lv, st.beta(), st.gradient.data() + f);
  for (int p = 0; p < len; ++p) st.scratch.s[p] = st.gradient[f + p];
  double stale = group_statistic(pb, g, lv, st.beta(), st.scratch.s.data(),
                                       st.scratch.t.data());
  const double w = pb.penalty.group_weight[g];
  // The group's score: its statistic at `lv` from the stored gradient.
  st.group_score[g] = stale;
  double a_b = 0.0, remainder = 0.0;
  if (st.span.on && st.span.combine(g, st.gradient.data(), a_b, remainder)) {
    // The combination of the two gradients the group holds, and its own
    // bound: the remainder's share plus the rounding of both gradients.
    const double by_span = root_c * remainder + rounding * (1.0 + a_b);
    if (by_span < bound) {  // NaN keeps the plain bound
      double* c = st.span.combined.data();
      const double c_depth = box_depth(pb, g, lv, st.beta(), c);
      const double c_stat = group_statistic(pb, g, lv, st.beta(), c, st.scratch.t.data());
      if (c_stat == c_stat) {
        bound = by_span;
        depth = c_depth;
        stale = c_stat;
        st.group_score[g] = c_stat;
      }
    }
  }
  const double lowest = lv.current_lambda < st.next_screen ? lv.current_lambda : st.next_screen;
  // The statistic of a group at zero is the distance from its gradient to the
  // set C of the inner terms' subgradients at zero (the box of the
  // absolute-value terms plus the subgroups' balls): the gradient minus its
  // projection on C. A gradient inside the box at depth d has the ball of
  // radius d around it inside C, so a move of at most `bound` leaves it at
  // distance at most bound - d from C. (Where the absolute-value terms weigh
  // most, as at alpha near 1, this keeps groups passed over that the plain
  // bound would refresh.)
  const double moved = stale > 0.0 ? stale + bound : (bound > depth ? bound - depth : 0.0);
  // NaN anywhere fails the test.
  return moved < w * lowest && bound == bound && stale == stale;
}

template <class T, class = void>
struct ScreensAtScreenLevels : std::false_type {};
template <class T>
struct ScreensAtScreenLevels<T, std::void_t<decltype(T::screen_at_screen_levels)>>
    : std::bool_constant<T::screen_at_screen_levels> {};

template <class T, class = void>
struct JoinsViolatorsAtStart : std::false_type {};
template <class T>
struct JoinsViolatorsAtStart<T, std::void_t<decltype(T::join_violators_at_start)>>
    : std::bool_constant<T::join_violators_at_start> {};

// At the start of a solve: every strong group outside the working set whose
// stored gradient belongs to the current point and that violates its
// optimality condition at levels `lv` joins the working set now, without a
// product with the design. Otherwise it would join only at the screening pass
// after the working set has been solved to the tolerance, and that solve would
// be repeated with it. A solve ends with the gradients of every group formed
// at its end point, except those a drift bound passed over (formed when the
// drift stood lower). Only gradients at a solution are used: those of the
// path's starting point, before any intercept step, would let rounding-level
// gradients of a fit that is exact (a constant response fitted at penalty 0)
// count as violations.
template <bool with_drift>
void join_fresh_violators(const Problem& pb, const Levels& lv, SolveState& st) {
  const Layout& lay = pb.layout;
  for (int g = 0; g < lay.n_groups; ++g) {
    if (st.in_strong_set[g] != 1 || st.in_working_set[g] != 0) continue;
    if constexpr (with_drift) {
      if (st.drift_at[g] != st.drift) continue;
    }
    const int f = lay.first[g];
    for (int p = 0; p < lay.len[g]; ++p) st.scratch.s[p] = st.gradient[f + p];
    const double score =
        group_statistic(pb, g, lv, st.beta(), st.scratch.s.data(), st.scratch.t.data());
    if (score > pb.penalty.group_weight[g] * lv.current_lambda) st.in_working_set[g] = 1;
  }
}

template <class T, class = void>
struct HoldsGradients : std::false_type {};
template <class T>
struct HoldsGradients<T, std::void_t<decltype(T::holds_gradients(std::declval<SolveState&>()))>>
    : std::true_type {};

// The screening pass and the full check of a loss that holds the gradient of
// every column (`grad`, one per variable): the same two steps as from a
// source vector, without a product with the design. Returns whether any
// group joined the working set.
template <class Traits>
bool check_held_gradients(const Problem& pb, const Levels& lv, const double* grad,
                          SolveState& st) {
  const Layout& lay = pb.layout;
  for (int j = 0; j < lay.n_vars; ++j) st.gradient[j] = grad[j];
  if constexpr (BoundSkipsRefresh<Traits>::value) {
    // Every stored gradient now belongs to the current point.
    for (int g = 0; g < lay.n_groups; ++g) mark_fresh(st, g);
    // Formed from no recorded source: nothing to combine.
    if (st.span.on) st.span.forget();
  }
  auto score = [&](int g) {
    const int f = lay.first[g];
    for (int p = 0; p < lay.len[g]; ++p) st.scratch.s[p] = st.gradient[f + p];
    return lay.len[g] > 0 ? group_statistic(pb, g, lv, st.beta(), st.scratch.s.data(),
                                            st.scratch.t.data())
                          : 0.0;
  };
  bool violation = false;
  for (int g = 0; g < lay.n_groups; ++g) {
    if (st.in_strong_set[g] != 1) continue;
    st.group_score[g] = score(g);
    if (st.in_working_set[g] != 1 &&
        st.group_score[g] > pb.penalty.group_weight[g] * lv.current_lambda) {
      st.in_working_set[g] = 1;
      violation = true;
    }
  }
  if (violation) return true;
  for (int g = 0; g < lay.n_groups; ++g) {
    if (st.in_strong_set[g] != 0) continue;
    st.group_score[g] = score(g);
    if (st.in_working_set[g] == 0 &&
        st.group_score[g] > pb.penalty.group_weight[g] * lv.current_lambda) {
      st.in_working_set[g] = 1;
      violation = true;
    }
  }
  return violation;
}

// A loss that moves the point, before each penalty value's solve, to a start
// predicted from the solutions of the values before (Loss::predict_start).
template <class T, class = void>
struct PredictsPath : std::false_type {};
template <class T>
struct PredictsPath<T, std::void_t<decltype(T::predicts_path)>>
    : std::bool_constant<T::predicts_path> {};

template <class T, class = void>
struct StepsOnSupport : std::false_type {};
template <class T>
struct StepsOnSupport<T, std::void_t<decltype(T::support_steps)>>
    : std::bool_constant<T::support_steps> {};

enum class SolveEnd {
  converged,          // no change at or above the tolerance, no violated condition
  capacity_exceeded,  // more groups became nonzero than the active list holds
  pass_limit,         // n_passes exceeded max_passes
};

// Cycles of passes at one penalty value, from the state as it stands. The
// strong rule has been applied by the caller.
template <class Traits>
SolveEnd solve(const Problem& pb, const typename Traits::Design& x, SolveState& st,
               const Levels& lv, const Limits& lim) {
  using Loss = typename Traits::Loss;
  const Layout& lay = pb.layout;
  Loss::begin_solve(st);
  if (st.finish.on) {
    st.finish.begin();
    st.finish.intercept = lim.fit_intercept != 0;
  }
  if constexpr (JoinsViolatorsAtStart<Traits>::value) {
    if (st.solved) join_fresh_violators<BoundSkipsRefresh<Traits>::value>(pb, lv, st);
  }
  for (;;) {  // cycle
    check_interrupt();
    // The working set changes only between cycles: its groups are listed
    // once here, in increasing order, for the passes to walk.
    if (Traits::force_group1_without_intercept && lim.fit_intercept == 0) {
      st.in_working_set[0] = 1;
    }
    st.n_working = 0;
    for (int g = 0; g < lay.n_groups; ++g) {
      if (st.in_working_set[g] != 0) st.working[st.n_working++] = g;
    }
    st.coef_snapshot[0] = st.coef[0];
    for (int k = 0; k < st.n_listed; ++k) {
      const int g = st.active[k];
      for (int p = 0; p < lay.len[g]; ++p) {
        st.coef_snapshot[1 + lay.first[g] + p] = st.coef[1 + lay.first[g] + p];
      }
    }

    // Passes over the groups that have been nonzero alone, where the loss
    // asks for them, between passes over the whole working set: only a whole
    // pass that moves nothing ends the passes.
    bool whole = true;
    for (;;) {  // pass
      check_interrupt();
      if (st.n_passes == std::numeric_limits<int>::max()) return SolveEnd::pass_limit;
      double max_change = 0.0;
      ++st.n_passes;
      if (Traits::force_group1_without_intercept && lim.fit_intercept == 0) {
        st.in_working_set[0] = 1;
      }
      const bool skip_zeros = !whole;
      for (int k = 0; k < st.n_working; ++k) {
        const int g = st.working[k];
        if (skip_zeros && st.active_position[g] == 0) continue;
        const bool changed = Loss::block_update(pb, x, g, lv, st, max_change);
        if (st.active_position[g] == 0 && changed) {
          ++st.n_active;
          if (st.n_active > lim.max_active_groups) break;
          st.active_position[g] = st.n_active;
          st.active[st.n_listed] = g;
          st.active_out[st.n_listed] = to_caller_index(g);
          ++st.n_listed;
        }
      }
      if (lim.fit_intercept != 0) Loss::intercept_step(pb, x, st, max_change);
      // A pass ends with the vector it moved written out in full.
      if (st.moving.attached() && st.moving.shift != 0.0) st.moving.settle();
      if (st.n_active > lim.max_active_groups) return SolveEnd::capacity_exceeded;
      if (max_change < Loss::pass_tolerance(st, lim.tolerance, max_change)) {
        if (skip_zeros) {
          whole = true;
        } else {
          st.finish.pending = false;  // a Newton step's point, if any, holds
          if constexpr (StepsOnSupport<Loss>::value) {
            // A step there moves the point: the passes confirm it.
            if (support_exact_finish(pb, x, lv, st, lim.fit_intercept != 0)) continue;
          }
          if (Loss::passes_done(pb, x, lv, st, max_change, lim.tolerance)) break;
        }
      } else {
        Loss::after_pass(pb, lv, st, lim.fit_intercept != 0);
        if constexpr (StepsOnSupport<Loss>::value) {
          support_cg_after_pass(pb, x, lv, st, lim.fit_intercept != 0);
          // The passes over the Gram matrix cost the working set's size
          // squared whatever they skip: those keep the whole working set.
          whole = !st.support_cg.usable || st.cov.active;
        }
        if constexpr (Loss::extrapolates) {
          Loss::extrapolate(pb, x, lv, st, lim.fit_intercept != 0);
        }
      }
      if (st.n_passes > lim.max_passes) return SolveEnd::pass_limit;
    }

    if (Loss::snapshot_test && moved_since_snapshot(pb, st, lim.tolerance,
                                                    BoundSkipsRefresh<Traits>::value)) {
      // Every pass of such a cycle may converge on its own, so the limit is
      // checked here too: otherwise nothing would bound the cycles.
      if (st.n_passes > lim.max_passes) return SolveEnd::pass_limit;
      continue;
    }

    if constexpr (HoldsGradients<Loss>::value) {
      if (Loss::holds_gradients(st)) {
        if (check_held_gradients<Traits>(pb, lv, Loss::held_gradients(pb, st), st)) continue;
        st.solved = true;
        return SolveEnd::converged;
      }
    }

    const double* src = Loss::gradient_source(pb, x, st);
    if constexpr (BoundSkipsRefresh<Traits>::value) record_drift(src, st);
    const auto checked = x.source(src);
    for (int g = 0; g < lay.n_groups; ++g) {
      if (st.in_strong_set[g] != 1) continue;
      st.check_products += lay.len[g];
      if constexpr (BoundSkipsRefresh<Traits>::value) mark_fresh(st, g);
    }
    if (strong_kkt_check(pb, x, lv, checked, st.beta(), st.in_strong_set.data(),
                         st.in_working_set.data(), st.gradient.data(), st.group_score.data(),
                         st.scratch)) {
      continue;
    }

    // With scores refreshed and inactive groups passed over on a bound, the
    // full check is made in the same loop: every group outside the working
    // set then has its statistic at `lv` from the stored gradient already
    // (strong groups from the screening pass, refreshed groups from the
    // refresh, groups passed over from the bound's test, which it passed).
    constexpr bool check_in_refresh = BoundSkipsRefresh<Traits>::value && Traits::refresh_scores;
    bool violation = false;
    if (!Traits::interrupt_per_refreshed_group) check_interrupt();
    for (int g = 0; g < lay.n_groups; ++g) {
      if (Traits::interrupt_per_refreshed_group) check_interrupt();
      if (st.in_strong_set[g] != 0) continue;
      if constexpr (BoundSkipsRefresh<Traits>::value) {
        if (st.in_working_set[g] == 0 && provably_inactive<Loss>(pb, g, lv, st)) continue;
        mark_fresh(st, g);
      }
      st.check_products += lay.len[g];
      if (Traits::refresh_scores) {
        st.group_score[g] =
            refresh_group(pb, x, g, lv, checked, st.beta(), st.gradient.data(), st.scratch);
        if constexpr (check_in_refresh) {
          if (st.in_working_set[g] == 0 &&
              st.group_score[g] > pb.penalty.group_weight[g] * lv.current_lambda) {
            st.in_working_set[g] = 1;
            violation = true;
          }
        }
      } else if (lay.len[g] > 0) {
        group_gradient(x, lay.first[g], lay.len[g], checked, st.gradient.data() + lay.first[g]);
      }
    }

    if constexpr (check_in_refresh) {
      if (violation) continue;
    } else if (kkt_check(pb, lv, st.gradient.data(), st.beta(), st.in_working_set.data(),
                         st.group_score.data(), st.scratch)) {
      continue;
    }
    st.solved = true;
    return SolveEnd::converged;
  }
}

// The gradient of every variable, grouped or not (a path's largest value is
// taken over all of them), and each group's score: the norm of its gradient,
// not thresholded, for the first strong rule of a call.
// `given`, when not null, is that gradient as the caller already formed it
// (from the same point), and no product with the design is taken.
template <class Loss, class Design>
void start_gradient(const Problem& pb, const Design& x, SolveState& st,
                    const double* given = nullptr) {
  const Layout& lay = pb.layout;
  if (lay.n_vars >= 1) {
    const double* src = Loss::gradient_source(pb, x, st);
    if (given != nullptr) {
      for (int j = 0; j < lay.n_vars; ++j) st.gradient[j] = given[j];
    } else {
      group_gradient(x, 0, lay.n_vars, x.source(src), st.gradient.data());
      st.check_products += lay.n_vars;
    }
    if (st.source_ref.size() == st.n_obs) {
      // Every gradient belongs to this source: no drift yet.
      record_drift(src, st);
      st.drift = 0.0;
      st.row_drift.largest = st.row_drift.sum = 0.0;
      if (st.span.on) st.span.all_fresh();
    }
  }
  for (int g = 0; g < lay.n_groups; ++g) {
    const int f = lay.first[g];
    st.group_score[g] =
        lay.len[g] > 0 ? std::sqrt(sum_squares(st.gradient.data(), f, f + lay.len[g] - 1)) : 0.0;
  }
}

// Caller's settings of a path fit.
struct PathControl {
  int max_nonzero_groups;
  int n_lambda;
  double* lambda_ratio;  // in/out: floored and written back when below 1
  const double* user_lambda;
  const double* subgroup_factor;
  const double* element_factor;
  Limits limits;
  // The value before the first of a caller's sequence, for the strong rule
  // of drivers that screen a given sequence (the largest useful value when
  // the sequence starts there).
  double lambda_before = 0.0;
  // Optional start: intercept then one coefficient per variable; null starts
  // from zero.
  const double* start = nullptr;
  // Optional, with a start: the gradient X' v / n at the start (v the
  // residual, or the pseudo-residuals), one value per variable, when the
  // caller has formed it already; the driver then takes no sweep for it.
  const double* start_gradient = nullptr;
  // Optional, for a Newton loss: prior weights, offset and the family's run-time
  // link and variance (its `y` is ignored: the response is the driver's).
  const Observations* obs = nullptr;
  // Whether least squares may hold the whole cross-product matrix of a tall
  // design (off: the passes and checks take products with the design).
  bool full_gram = true;
};

// Nonzero coefficients of the stored fits, one compressed column per stored
// index, in the solver's column numbers and in the order the active list
// gives them (not sorted): `end[l]` is one past the last entry of column l.
// Grows with the path; a failed allocation surfaces as std::bad_alloc, which
// the boundary reports as one.
struct SparseColumns {
  std::vector<int> index;
  std::vector<double> value;
  std::vector<std::int64_t> end;
};

// Caller's outputs of a path fit (column-major n_vars x n_lambda for coef_path).
struct PathOutput {
  int* n_fitted;
  double* intercept_path;
  double* coef_path;
  int* active_groups;
  int* n_active_path;
  double* lambda_path;
  int* n_passes;
  int* error_code;
  double* mse_path;  // least squares only
  // Optional, any loss: twice the mean loss at each stored index (the mean
  // squared residual, or the mean binomial deviance).
  double* deviance_path = nullptr;
  // Optional: columns whose gradient the optimality checks formed since the
  // previous stored index, over the number of variables (design sweeps).
  double* sweeps_path = nullptr;
  // Optional: the coefficients of the stored fits in compressed-column form
  // instead of coef_path (which is then not written). Only the active groups
  // are read at each stored index, so the record costs their size, not n_vars.
  SparseColumns* sparse_coef = nullptr;
};

// Starts the solve state from the caller's coefficients instead of zero: the
// fit is formed once, and every group that starts nonzero is listed as active
// and enters the strong and working sets, where a fit that reached it would
// have left it.
template <class Loss, class Design>
void warm_start(const Problem& pb, const Design& x, const double* start, SolveState& st,
                const Limits& lim) {
  const Layout& lay = pb.layout;
  Loss::start(st, 0);
  st.coef[0] = lim.fit_intercept != 0 ? start[0] : 0.0;
  if (st.coef[0] != 0.0) Loss::move_intercept(st.coef[0], st);
  for (int g = 0; g < lay.n_groups; ++g) {
    const int f = lay.first[g];
    bool nonzero = false;
    for (int p = 0; p < lay.len[g]; ++p) {
      st.beta()[f + p] = start[1 + f + p];
      nonzero = nonzero || start[1 + f + p] != 0.0;
    }
    if (!nonzero) continue;
    Loss::move_fit(x, f, lay.len[g], st.beta() + f, st);
    st.in_strong_set[g] = 1;
    st.in_working_set[g] = 1;
    ++st.n_active;
    if (st.n_active <= lim.max_active_groups) {
      st.active_position[g] = st.n_active;
      st.active[st.n_listed] = g;
      st.active_out[st.n_listed] = to_caller_index(g);
      ++st.n_listed;
    }
  }
}

// Single-precision constants widened to double: the factor that starts and
// lowers the search for the first penalty value, and the floor of the ratio.
constexpr double kSearchFactor = static_cast<double>(0.99f);
constexpr double kRatioFloor = static_cast<double>(1.0e-6f);
constexpr int kStopCheckFrom = 6;

// Fits the whole path; writes outputs and the error code as the routine's
// contract says.
template <class Traits>
void fit_path(const Problem& pb, const typename Traits::Design& x, const double* response,
              const PathControl& ctl, const PathOutput& out) {
  using Loss = typename Traits::Loss;
  const Layout& lay = pb.layout;
  const double* gw = pb.penalty.group_weight;
  if (lay.n_groups < 1 || max_skipping_nan(gw, lay.n_groups, 0.0) <= 0.0) {
    *out.error_code = status::no_usable_groups;
    return;
  }
  const Limits& lim = ctl.limits;
  const int n_obs = x.n_obs();
  const int cap_out = lim.max_active_groups > 0 ? lim.max_active_groups : 0;
  SolveState st(lay, n_obs, response, Loss::needs_pseudo, View<int>(out.active_groups, cap_out),
                Loss::needs_quadratic, BoundSkipsRefresh<Traits>::value);
  if constexpr (Loss::block_solves) {
    st.blocks.init(lay, n_obs, Loss::unit_weights, lim.tolerance);
    if constexpr (Loss::norm_blocks) st.norm_blocks.init(lay);
    if constexpr (BoundsDriftByRows<Loss, typename Traits::Design>::value &&
                  BoundSkipsRefresh<Traits>::value) {
      st.row_drift.init(lay, x, kCurvatureAllowance);
    }
    // On designs whose columns store few rows a gradient costs little more
    // than the test that passes it over, and the bound by rows serves them;
    // on few columns the kept sources would weigh more than a quarter of the
    // design.
    if constexpr (SpansSources<Loss>::value && BoundSkipsRefresh<Traits>::value &&
                  !BoundsDriftByRows<Loss, typename Traits::Design>::value) {
      if (lay.n_vars >= 4 * SolveState::SourceSpan::kKept) st.span.init(lay, n_obs);
    }
    if constexpr (Loss::covariance) {
      const int columns = cache_columns<Loss>(lay.n_vars);
      st.cov.init(lay.n_groups, n_obs, columns);
      st.cov.allow_full = ctl.full_gram;
      st.finish.init(columns);
      st.finish.may_clip = !any_finite_box(pb);
      st.support_cg.usable = single_columns_unboxed(pb);
    }
  }
  long long products_recorded = 0;

  // n_passes is reported on every way out, the error ones included.
  struct PassesOut {
    const SolveState& st;
    int* dst;
    ~PassesOut() { *dst = st.n_passes; }
  } passes_out{st, out.n_passes};

  if (ctl.obs != nullptr) {
    st.obs = *ctl.obs;
    st.obs.y = response;
    if (st.obs.weight != nullptr) {
      double ws = 0.0;
      for (int i = 0; i < n_obs; ++i) ws += st.obs.weight[i];
      st.obs_weight_sum = ws;
    }
  }
  for (int k = 0; k < cap_out; ++k) out.active_groups[k] = 0;
  st.max_curvature = max_skipping_nan(pb.penalty.curvature, lay.n_groups, 0.0);
  if (ctl.start != nullptr) {
    warm_start<Loss>(pb, x, ctl.start, st, lim);
  } else {
    Loss::start(st, lim.fit_intercept);
  }

  double step_ratio = 0.0;
  const bool generated = *ctl.lambda_ratio < 1.0;
  if (generated) {
    if (!(*ctl.lambda_ratio > kRatioFloor)) *ctl.lambda_ratio = kRatioFloor;
    step_ratio = std::pow(*ctl.lambda_ratio, 1.0 / static_cast<double>(ctl.n_lambda - 1));
  }

  start_gradient<Loss>(pb, x, st, ctl.start != nullptr ? ctl.start_gradient : nullptr);
  check_interrupt();
  const double* grad = st.gradient.data();
  const double lambda_max =
      max_skipping_nan(lay.n_vars, 0.0, [grad](std::ptrdiff_t j) { return std::fabs(grad[j]); });

  double screen_lambda = 0.0;
  if (ctl.n_lambda < 1) return;
  check_interrupt();

  int l;
  double current;
  if (generated) {
    l = 0;
    current = lambda_max * kSearchFactor;
    screen_lambda = current;
  } else {
    l = 1;
    current = ctl.user_lambda[0];
    if constexpr (Traits::screen_given_sequence) {
      const double screen = 2.0 * current - ctl.lambda_before;
      screen_lambda = screen > 0.0 ? screen : 0.0;
    }
  }
  // The search for the first value ends at the latest where the requested path
  // would end: below that no trial value can reach a wider fit that is asked for.
  const double search_floor = lambda_max * *ctl.lambda_ratio;
  const int stop_from = ctl.n_lambda < kStopCheckFrom ? ctl.n_lambda : kStopCheckFrom;

  for (;;) {
    const int fp = Traits::factor_position(l, ctl.n_lambda);
    const Levels lv{current, current * ctl.subgroup_factor[fp], current * ctl.element_factor[fp]};
    if constexpr (ScreensAtScreenLevels<Traits>::value) {
      // The sequential strong rule of the nested penalty: the statistic of a
      // group at zero, taken at the levels of the screening value from the
      // stored gradient, against the group's weight times that value. (The
      // scores of the start are the plain norms of the gradients, and later
      // ones the statistics at the previous value, where the inner terms
      // take more than they will at the next: with the absolute-value terms
      // weighing most, the first admits nearly every group for good and the
      // second too few.) Strong groups stay strong whatever their score.
      // Without inner terms the statistic is the gradient's norm at every
      // level, and the scores hold it already.
      const Levels at{screen_lambda, screen_lambda * ctl.subgroup_factor[fp],
                      screen_lambda * ctl.element_factor[fp]};
      const bool inner = ctl.element_factor[fp] != 0.0 ||
                         (lay.n_subgroups > 0 && ctl.subgroup_factor[fp] != 0.0);
      for (int g = 0; inner && g < lay.n_groups; ++g) {
        if (st.in_strong_set[g] != 0) continue;
        const int f = lay.first[g];
        for (int p = 0; p < lay.len[g]; ++p) st.scratch.s[p] = st.gradient[f + p];
        st.group_score[g] =
            group_statistic(pb, g, at, st.beta(), st.scratch.s.data(), st.scratch.t.data());
      }
    }
    strong_rule(st.in_strong_set.data(), lay.n_groups, st.group_score.data(), gw, screen_lambda);
    if constexpr (BoundSkipsRefresh<Traits>::value) {
      // The strong rule of the next index, as the end of this loop will set it.
      if (l == 0 || (!generated && !Traits::screen_given_sequence)) {
        st.next_screen = 0.0;  // not known here: nothing is passed over
      } else if (l >= ctl.n_lambda) {
        st.next_screen = current;
      } else {
        const double next = generated ? current * step_ratio : ctl.user_lambda[l];
        const double screen = 2.0 * next - current;
        st.next_screen = screen > 0.0 ? screen : 0.0;
      }
    }
    if constexpr (PredictsPath<Loss>::value) Loss::predict_start(pb, x, lv, st);
    const SolveEnd end = solve<Traits>(pb, x, st, lv, lim);
    if (end == SolveEnd::pass_limit) {
      *out.error_code = l == 0 ? status::search_pass_limit : status::pass_limit(l);
      return;
    }

    if (l == 0) {
      int in_working = 0;
      for (int g = 0; g < lay.n_groups; ++g) in_working += st.in_working_set[g];
      // A capacity exit cannot be searched past: the group that overflowed the
      // list would overflow it again at every lower trial value.
      if (in_working <= 1 && current > search_floor && end != SolveEnd::capacity_exceeded) {
        check_interrupt();
        current = current * kSearchFactor;
        screen_lambda = current;
        continue;
      }
      if constexpr (Loss::records_mse) {
      if (out.mse_path != nullptr) out.mse_path[0] = Loss::mean_square(response, n_obs);
    }
      out.lambda_path[0] = current / (step_ratio > 0.99 ? step_ratio : 0.99);
      l = 2;
    }

    if (Traits::interrupt_before_record) check_interrupt();
    if (st.n_active > lim.max_active_groups) {
      *out.error_code = status::capacity_exceeded(l);
      return;
    }
    // A generated path of one value has no room for index 2.
    if (l > ctl.n_lambda) return;
    if (out.sparse_coef != nullptr) {
      SparseColumns& sc = *out.sparse_coef;
      for (int k = 0; k < st.n_listed; ++k) {
        const int g = st.active[k];
        for (int p = 0; p < lay.len[g]; ++p) {
          const int j = lay.first[g] + p;
          if (st.beta()[j] == 0.0) continue;  // NaN is kept
          sc.index.push_back(j);
          sc.value.push_back(st.beta()[j]);
        }
      }
      sc.end.push_back(static_cast<std::int64_t>(sc.index.size()));
    } else {
      const std::ptrdiff_t col = static_cast<std::ptrdiff_t>(l - 1) * lay.n_vars;
      for (int k = 0; k < st.n_listed; ++k) {
        const int g = st.active[k];
        for (int p = 0; p < lay.len[g]; ++p) {
          const int j = lay.first[g] + p;
          out.coef_path[col + j] = st.beta()[j];
        }
      }
    }
    out.intercept_path[l - 1] = st.coef[0];
    out.n_active_path[l - 1] = st.n_active;
    out.lambda_path[l - 1] = current;
    if constexpr (Loss::records_mse) {
      if (out.mse_path != nullptr) out.mse_path[l - 1] = Loss::mean_square(st.r.data(), n_obs);
    }
    if (out.deviance_path != nullptr) out.deviance_path[l - 1] = Loss::mean_deviance(st);
    if (out.sweeps_path != nullptr) {
      out.sweeps_path[l - 1] = static_cast<double>(st.check_products - products_recorded) /
                               (lay.n_vars > 0 ? lay.n_vars : 1);
      products_recorded = st.check_products;
    }
    *out.n_fitted = l;

    if (l >= stop_from) {
      int nonzero = 0;
      for (int k = 0; k < st.n_listed; ++k) {
        const int g = st.active[k];
        for (int p = 0; p < lay.len[g]; ++p) {
          if (st.beta()[lay.first[g] + p] != 0.0) {  // NaN counts as nonzero
            ++nonzero;
            break;
          }
        }
      }
      if (nonzero > ctl.max_nonzero_groups) return;
    }
    if (l >= ctl.n_lambda) return;

    check_interrupt();
    if (generated) {
      const double next = current * step_ratio;
      const double screen = 2.0 * next - current;
      screen_lambda = screen > 0.0 ? screen : 0.0;
      current = next;
    } else {
      if constexpr (Traits::screen_given_sequence) {
        const double screen = 2.0 * ctl.user_lambda[l] - current;
        screen_lambda = screen > 0.0 ? screen : 0.0;
      }
      current = ctl.user_lambda[l];
    }
    ++l;
  }
}

}  // namespace korvane

#endif
