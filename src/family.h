// Families of the Newton loss: what a proximal-Newton step needs from the
// model of the response given the linear predictor eta (offset included).
//
// The loss of a fit is the weighted mean of each observation's loss,
//   L(eta) = (1/n) sum_i w_i l_i(eta_i),    l_i = half the unit deviance,
// w_i the prior weights (all one when none are given; the front end rescales
// them to sum to n). A family evaluates, over the whole vector at once,
//   u_i = -w_i dl_i/d eta_i                the pseudo-residual,
//   h_i =  w_i E[d^2 l_i / d eta_i^2]      the working weight (Fisher information;
//                                          the second derivative for a canonical link),
// and sum_i w_i l_i. The Newton loss expands L at one eta with these and
// never asks which family it is. A family that couples observations (risk
// sets) evaluates them in one sweep through the same interface, since it is
// handed whole vectors.
//
// Each family also says
//   curvature_scale   the factor by which the caller divided the design's
//                     block curvatures (4 for the logistic loss, whose second
//                     derivative is at most 1/4; 1 otherwise);
//   relative_floor    whether the floor of the working weights is relative to
//                     their mean (their scale follows the data's) or absolute;
// and derives from FamilyPolicy, whose choices of how its models are solved
// it overrides where its models need another.
#ifndef KORVANE_FAMILY_H
#define KORVANE_FAMILY_H

#include <cmath>
#include <cstddef>
#include <limits>
#include <type_traits>
#include <utility>

#include "core.h"
#include "kernels.h"
#include "row_pool.h"

namespace korvane {

// Links and variance functions of a generalized linear model; the numbers
// are those the front end passes.
enum class Link : int {
  identity = 0,
  log = 1,
  logit = 2,
  probit = 3,
  cloglog = 4,
  inverse = 5,
  inverse_square = 6,  // 1 / mu^2
  sqrt = 7,
};
enum class Variance : int {
  constant = 0,    // gaussian
  mu = 1,          // poisson, quasipoisson
  binomial = 2,    // mu (1 - mu): binomial, quasibinomial
  mu_squared = 3,  // Gamma
  mu_cubed = 4,    // inverse gaussian
};

constexpr int kLinkCount = 8;
constexpr int kVarianceCount = 5;

// How the Newton loss solves a family's models, unless the family says
// otherwise (by declaring the same member).
struct FamilyPolicy {
  // How finely the passes solve one model, relative to the largest change of
  // its first pass.
  static constexpr double model_accuracy = 1e-3;
  // Models carry their curvatures (and kept blocks) from an earlier model
  // while the working weights stay close (see NewtonLoss::carry_curvatures).
  static constexpr bool carries_curvature = false;
  // Models' passes are extrapolated (see NewtonLoss::extrapolate). The
  // extrapolated points depend on the passes' history to the last bit, so a
  // family that takes them gives fits equal to within the tolerance, not to
  // rounding, on two presentations of the same data (dense and compressed
  // columns, a fold in place and the same rows copied).
  static constexpr bool extrapolate_passes = false;
  // Small norm-penalised groups are solved in closed form (see NormBlocks):
  // exact where the general block solve stops at rounding, so such a
  // family's fits move by rounding.
  static constexpr bool closed_form_blocks = false;
  // Each penalty value starts from a point predicted from the two values
  // before (see NewtonLoss::predict_start).
  static constexpr bool predict_starts = false;
  // A diagonal model's linear predictor is recovered from its residual
  // instead of formed from the coefficients (see
  // NewtonLoss::recover_margins).
  static constexpr bool recovers_margins = false;
  // Checks on designs of few rows a column pass over columns by the largest
  // change of the pseudo-residuals as well (see SolveState::RowDrift).
  static constexpr bool row_drift = false;
  // Checks bound the drift of the gradients by the source's distance from
  // combinations of two earlier sources as well (see SolveState::SourceSpan).
  static constexpr bool source_span = false;
  // A value's last model may end on its confirmed Newton step when that step
  // is small enough to need no further model (see NewtonLoss::settled).
  static constexpr bool settles_confirmations = false;
  // Models of the diagonal of the Hessian are helped by Newton steps on the
  // support through the whole Hessian (see NewtonLoss::support_newton); the
  // family then gives exact_hessian(ob), whether its last evaluation with a
  // gradient holds the Hessian's parts, and hessian_times(ob, z), H z there.
  static constexpr bool support_newton = false;
};

// The observations a family reads: response, prior weights and offset
// (caller memory; null weights are all one, a null offset is zero), and the
// link and variance of a family given at run time.
class CoxRiskSets;  // cox.h
class SoftmaxHessian;  // below

struct Observations {
  const double* y = nullptr;
  const double* weight = nullptr;
  const double* offset = nullptr;
  Link link = Link::identity;
  Variance variance = Variance::constant;
  // Survival data (the Cox family): risk sets and their work arrays.
  CoxRiskSets* cox = nullptr;
  // Linear predictors per observation: K > 1 for a family whose vectors hold
  // K blocks of n values (see MultinomialLogit); the weights then repeat
  // each observation's weight in every block.
  int classes = 1;
  // The multinomial family's whole Hessian (null: its diagonal only).
  SoftmaxHessian* softmax = nullptr;
  // sum_i w_i c(y_i), the part of the loss that does not depend on the
  // linear predictor, for a family whose unit loss splits so (see
  // PoissonLogUnit): formed once per fit, NaN until then.
  double loss_constant = std::numeric_limits<double>::quiet_NaN();
};

// A unit whose loss is l(y, eta) = free(y, eta) + c(y): Unit::constant(y),
// and Unit::unit_free / unit_loss_free for the free part alone.
template <class U, class = void>
struct SplitsConstant : std::false_type {};
template <class U>
struct SplitsConstant<U, std::void_t<decltype(U::unit_loss_free(std::declval<const Observations&>(),
                                                                0.0, 0.0))>>
    : std::true_type {};

// Families whose loss is a sum of one term per observation: `Unit` gives the
// unweighted u, h and l of one observation (l only when asked), and this
// adds the weights. A zero weight drops the observation whatever its terms.
template <class Unit>
struct ElementwiseFamily : FamilyPolicy {
  // Writes u and h; returns sum_i w_i l_i (0 when `with_loss` is false).
  static double evaluate(const Observations& ob, int n, const double* eta, double* u, double* h,
                         bool with_loss) {
    if constexpr (SplitsConstant<Unit>::value) {
      // The constant part, formed once, instead of c(y_i) at every point.
      if (ob.loss_constant == ob.loss_constant) {
        return with_loss ? evaluate_as<FreePart>(ob, n, eta, u, h, true) + ob.loss_constant
                         : evaluate_as<FreePart>(ob, n, eta, u, h, false);
      }
    }
    return evaluate_as<Unit>(ob, n, eta, u, h, with_loss);
  }

  // sum_i w_i l_i alone.
  static double loss(const Observations& ob, int n, const double* eta) {
    if constexpr (SplitsConstant<Unit>::value) {
      if (ob.loss_constant == ob.loss_constant) {
        return loss_as<FreePart>(ob, n, eta) + ob.loss_constant;
      }
    }
    return loss_as<Unit>(ob, n, eta);
  }

  // sum_i w_i c(y_i) of a unit whose loss has a constant part.
  static double loss_constant(const Observations& ob, int n) {
    double s = 0.0;
    if constexpr (SplitsConstant<Unit>::value) {
      const double* w = ob.weight;
      for (int i = 0; i < n; ++i) {
        if (w != nullptr && w[i] == 0.0) continue;
        const double c = Unit::constant(ob.y[i]);
        s += w != nullptr ? w[i] * c : c;
      }
    }
    return s;
  }

 private:
  // The unit with its loss's free part only.
  struct FreePart {
    static void unit(const Observations& ob, double y, double eta, double& u, double& h,
                     double* l) {
      Unit::unit_free(ob, y, eta, u, h, l);
    }
    static double unit_loss(const Observations& ob, double y, double eta) {
      return Unit::unit_loss_free(ob, y, eta);
    }
  };

  template <class U>
  static double evaluate_as(const Observations& ob, int n, const double* eta, double* u,
                            double* h, bool with_loss) {
    double loss = 0.0;
    const double* y = ob.y;
    const double* w = ob.weight;
    if (w == nullptr) {
      for (int i = 0; i < n; ++i) {
        double l = 0.0;
        U::unit(ob, y[i], eta[i], u[i], h[i], with_loss ? &l : nullptr);
        loss += l;
      }
      return loss;
    }
    for (int i = 0; i < n; ++i) {
      if (w[i] == 0.0) {
        u[i] = 0.0;
        h[i] = 0.0;
        continue;
      }
      double ui, hi, l = 0.0;
      U::unit(ob, y[i], eta[i], ui, hi, with_loss ? &l : nullptr);
      u[i] = w[i] * ui;
      h[i] = w[i] * hi;
      loss += w[i] * l;
    }
    return loss;
  }

  template <class U>
  static double loss_as(const Observations& ob, int n, const double* eta) {
    double s = 0.0;
    const double* w = ob.weight;
    for (int i = 0; i < n; ++i) {
      if (w != nullptr && w[i] == 0.0) continue;
      const double l = U::unit_loss(ob, ob.y[i], eta[i]);
      s += w != nullptr ? w[i] * l : l;
    }
    return s;
  }
};

// Logistic loss with labels -1 / +1: l = log(1 + exp(-y eta)).
struct BinomialLogitUnit {
  static void unit(const Observations&, double y, double eta, double& u, double& h, double* l) {
    const double m = y * eta;
    // t = exp(-|m|) never overflows; s = 1 / (1 + t) is the larger of the
    // two probabilities, t s the smaller.
    const double t = std::exp(-std::fabs(m));
    const double s = 1.0 / (1.0 + t);
    const double small = t * s;            // 1 / (1 + exp(|m|))
    u = y * (m > 0.0 ? small : s);         // y / (1 + exp(m))
    h = small * s;
    if (l != nullptr) *l = std::log1p(t) + (m < 0.0 ? -m : 0.0);
  }
  static double unit_loss(const Observations&, double y, double eta) {
    const double m = y * eta;
    return std::log1p(std::exp(-std::fabs(m))) + (m < 0.0 ? -m : 0.0);
  }
};
struct BinomialLogit : ElementwiseFamily<BinomialLogitUnit> {
  static constexpr double curvature_scale = 4.0;
  static constexpr bool relative_floor = false;
  static constexpr bool settles_confirmations = true;
};

// Poisson counts with the log link: l = exp(eta) - y eta + y log y - y, the
// constant making 2 l the unit deviance (0 at a perfect fit).
struct PoissonLogUnit {
  static double constant(double y) { return y > 0.0 ? y * std::log(y) - y : 0.0; }
  static void unit(const Observations&, double y, double eta, double& u, double& h, double* l) {
    const double mu = std::exp(eta);
    u = y - mu;
    h = mu;
    if (l != nullptr) *l = (mu - y * eta) + constant(y);
  }
  static double unit_loss(const Observations&, double y, double eta) {
    return (std::exp(eta) - y * eta) + constant(y);
  }
  static void unit_free(const Observations&, double y, double eta, double& u, double& h,
                        double* l) {
    const double mu = std::exp(eta);
    u = y - mu;
    h = mu;
    if (l != nullptr) *l = mu - y * eta;
  }
  static double unit_loss_free(const Observations&, double y, double eta) {
    return std::exp(eta) - y * eta;
  }
};
struct PoissonLog : ElementwiseFamily<PoissonLogUnit> {
  static constexpr double curvature_scale = 1.0;
  static constexpr bool relative_floor = true;
  // Count models on correlated columns take long runs of passes per model;
  // extrapolating them cuts the passes by two to three times.
  static constexpr bool extrapolate_passes = true;
  // Groups of a few columns under a pure group lasso (factor dummies, the
  // usual groups of a count model) are solved in closed form.
  static constexpr bool closed_form_blocks = true;
  // Each penalty value starts from the path's prediction.
  static constexpr bool predict_starts = true;
  // Models whose working weights stay close carry their group curvatures.
  static constexpr bool carries_curvature = true;
  // Checks on sparse designs pass over columns by the source's largest change.
  static constexpr bool row_drift = true;
  // Checks bound the gradients' drift through combinations of earlier
  // sources: along a path the source moves nearly on a line.
  static constexpr bool source_span = true;
};

// Least squares with weights or an offset: l = (y - eta)^2 / 2.
struct GaussianIdentityUnit {
  static void unit(const Observations&, double y, double eta, double& u, double& h, double* l) {
    const double r = y - eta;
    u = r;
    h = 1.0;
    if (l != nullptr) *l = 0.5 * r * r;
  }
  static double unit_loss(const Observations&, double y, double eta) {
    const double r = y - eta;
    return 0.5 * r * r;
  }
};
struct GaussianIdentity : ElementwiseFamily<GaussianIdentityUnit> {
  static constexpr double curvature_scale = 1.0;
  static constexpr bool relative_floor = false;
};

// Any pairing of the links and variance functions above, chosen at run time
// (R's family objects): mu = g^{-1}(eta), u = (y - mu) mu' / V(mu),
// h = mu'^2 / V(mu), and l half the family's unit deviance. Means outside the
// variance function's domain give an infinite loss, which the Newton loss
// steps back from. Means of the binomial and the derivatives of the links
// are kept away from 0 and 1 as R's own families keep them.
struct GlmUnit {
  static constexpr double kEps = std::numeric_limits<double>::epsilon();

  static void mean(Link link, double eta, double& mu, double& dmu) {
    switch (link) {
      case Link::identity:
        mu = eta;
        dmu = 1.0;
        return;
      case Link::log:
        mu = std::exp(eta);
        dmu = mu > kEps ? mu : kEps;
        return;
      case Link::logit: {
        const double t = std::exp(-std::fabs(eta));
        const double big = 1.0 / (1.0 + t), small = t * big;
        mu = eta >= 0.0 ? big : small;
        dmu = big * small;
        if (dmu < kEps) dmu = kEps;
        break;
      }
      case Link::probit: {
        constexpr double kThresh = 8.125890664701906;  // -qnorm(epsilon)
        const double e = eta < -kThresh ? -kThresh : (eta > kThresh ? kThresh : eta);
        mu = 0.5 * std::erfc(-e / std::sqrt(2.0));
        dmu = std::exp(-0.5 * eta * eta) / std::sqrt(2.0 * M_PI);
        if (dmu < kEps) dmu = kEps;
        return;
      }
      case Link::cloglog: {
        const double e = eta > 700.0 ? 700.0 : eta;
        const double ee = std::exp(e);
        mu = -std::expm1(-ee);
        if (mu < kEps) mu = kEps;
        if (mu > 1.0 - kEps) mu = 1.0 - kEps;
        dmu = ee * std::exp(-ee);
        if (dmu < kEps) dmu = kEps;
        return;
      }
      case Link::inverse:
        mu = 1.0 / eta;
        dmu = -mu * mu;
        return;
      case Link::inverse_square:
        mu = 1.0 / std::sqrt(eta);
        dmu = -0.5 * mu * mu * mu;
        return;
      case Link::sqrt:
        mu = eta * eta;
        dmu = 2.0 * eta;
        return;
    }
  }

  // V(mu), or NaN outside its domain.
  static double variance(Variance v, double mu) {
    switch (v) {
      case Variance::constant:
        return 1.0;
      case Variance::mu:
        return mu > 0.0 ? mu : __builtin_nan("");
      case Variance::binomial:
        return mu > 0.0 && mu < 1.0 ? mu * (1.0 - mu) : __builtin_nan("");
      case Variance::mu_squared:
        return mu > 0.0 ? mu * mu : __builtin_nan("");
      case Variance::mu_cubed:
        return mu > 0.0 ? mu * mu * mu : __builtin_nan("");
    }
    return __builtin_nan("");
  }

  // y log(y / mu), 0 at y = 0.
  static double ylog(double y, double mu) { return y > 0.0 ? y * std::log(y / mu) : 0.0; }

  // Half the unit deviance; +inf outside the domain.
  static double half_deviance(Variance v, double y, double mu) {
    constexpr double kInf = std::numeric_limits<double>::infinity();
    switch (v) {
      case Variance::constant:
        return 0.5 * (y - mu) * (y - mu);
      case Variance::mu:
        if (!(mu > 0.0)) return kInf;
        return ylog(y, mu) - (y - mu);
      case Variance::binomial:
        if (!(mu > 0.0 && mu < 1.0)) return kInf;
        return ylog(y, mu) + ylog(1.0 - y, 1.0 - mu);
      case Variance::mu_squared:
        if (!(mu > 0.0)) return kInf;
        return -(std::log(y / mu) - (y - mu) / mu);
      case Variance::mu_cubed:
        if (!(mu > 0.0)) return kInf;
        return 0.5 * (y - mu) * (y - mu) / (y * mu * mu);
    }
    return kInf;
  }

  static void unit(const Observations& ob, double y, double eta, double& u, double& h,
                   double* l) {
    double mu, dmu;
    mean(ob.link, eta, mu, dmu);
    const double var = variance(ob.variance, mu);
    const double g = dmu / var;
    u = (y - mu) * g;
    h = dmu * g;
    if (l != nullptr) *l = var == var ? half_deviance(ob.variance, y, mu)
                                      : std::numeric_limits<double>::infinity();
  }
  static double unit_loss(const Observations& ob, double y, double eta) {
    double mu, dmu;
    mean(ob.link, eta, mu, dmu);
    return half_deviance(ob.variance, y, mu);
  }
};
struct GenericGlm : ElementwiseFamily<GlmUnit> {
  static constexpr double curvature_scale = 1.0;
  static constexpr bool relative_floor = true;
};

// The whole Hessian of the multinomial loss. Observation i contributes
//   w_i (diag(p_i) - p_i p_i')
// on its K linear predictors: a diagonal part and one rank-one term per
// observation. For a stacked column c (variable j of class k) the term's
// projection is sqrt(w_i) p_ik x_ij, n values kept per working column for a
// model (the rows), so that a coordinate step reads the rank-one terms'
// share of its gradient from t = sum_c d_c row_c (the moves d so far) in
// O(n), as the diagonal model reads the residual. On a dense design no row
// is kept: each product with a row is read from the column, sqrt(w) p_k and
// t in one sweep (column_gradient, subtract_coupling, move_column), so the
// whole Hessian stays the model however large the working set. Elsewhere the
// diagonal part alone, diag(w p), which bounds the whole, is the model when
// the rows do not fit the budget. The interface is that of the Newton loss's coupling hook (see
// HasCoupling in logistic_newton.h).
class SoftmaxHessian {
 public:
  SoftmaxHessian(int n, int classes)
      : n_(n), classes_(classes), root_w_(n), p_(static_cast<std::ptrdiff_t>(n) * classes),
        diag_(static_cast<std::ptrdiff_t>(n) * classes),
        root_wp_(static_cast<std::ptrdiff_t>(n) * classes),
        wp2_(static_cast<std::ptrdiff_t>(n) * classes), t_(n), row_(n) {}

  // Records observation i's probabilities p (K values, stride n in `p`) and
  // weight, at the point of an evaluation with a gradient.
  void record(int i, double w, double prob, int k) {
    const std::ptrdiff_t at = static_cast<std::ptrdiff_t>(k) * n_ + i;
    p_[at] = prob;
    diag_[at] = w * prob;
    if (k == 0) root_w_[i] = std::sqrt(w);
    root_wp_[at] = root_w_[i] * prob;
    wp2_[at] = diag_[at] * prob;
  }

  const double* hessian_diagonal() const { return diag_.data(); }

  // At most `values` values of projections side by side in subtract_coupling
  // (0: one projection at a time).
  void limit_panel(std::ptrdiff_t values) { panel_budget_ = values; }

  bool begin_model(int model, int n_vars, int columns) {
    on_ = false;
    const std::ptrdiff_t slots = n_ > 0 ? n_ : 1;
    const std::ptrdiff_t cap = kBudget / slots;
    if (static_cast<std::ptrdiff_t>(columns) > cap) return false;
    rows_.begin(model, n_vars, cap, n_);
    model_ = model;
    t_.fill(0.0);
    on_ = true;
    return true;
  }
  bool coupled(int model) const { return on_ && model_ == model; }

  // The row of stacked column j for the model in force; null when the budget
  // is spent. `zeros` holds n K zeros and is left so (the row is formed in
  // its own place, in one sweep of the column: (sqrt(w) p_k) o x_j).
  template <class Design>
  const double* row(const Design& x, int j, double* zeros) {
    (void)zeros;
    if (double* kept = rows_.find(j)) return kept;
    double* out = rows_.claim(j);
    if (out == nullptr) return nullptr;
    x.weighted_column(j, root_wp_.data(), out);
    return out;
  }

  double coupling(const double* x, const double* z) const {
    return fast_dot(x, z, n_);
  }

  // A single column's step without its row, on a design that takes the
  // coupled product (x.fuses_coupling): its row is (sqrt(w) p_k) o x_c, so
  //   x_c' residual + correction(row) = x_c' (residual_k + sqrt(w) p_k o t),
  //   coupling(row, row)               = x_c' diag(w p_k^2) x_c,
  //   move(row, d)                     : t += d sqrt(w) p_k o x_c.
  template <class Design>
  double column_gradient(const Design& x, int c, const double* residual) const {
    return x.coupled_dot(c, residual, root_wp_.data(), t_.data());
  }
  // column_gradient of the columns first .. first + len - 1 (out), and
  // their moves dd with the residual's share (weights w) together: each
  // variable's classes in one sweep of its column.
  template <class Design>
  void column_gradients(const Design& x, int first, int len, const double* residual,
                        double* out) const {
    x.coupled_dots(first, len, residual, root_wp_.data(), t_.data(), out);
  }
  template <class Design>
  void move_columns(const Design& x, int first, int len, const double* dd, const double* w,
                    double* residual) {
    x.coupled_moves(first, len, dd, w, residual, root_wp_.data(), t_.data());
  }
  template <class Design>
  double column_square(const Design& x, int c, double* work) const {
    double s = 0.0;
    x.weighted_gram(c, 1, wp2_.data(), &s, work);
    return s;
  }
  template <class Design>
  void move_column(const Design& x, int c, double d) {
    x.add_block_scaled(c, d, root_wp_.data(), t_.data());
  }
  // h[a len + b] -= scale row_a' row_b over the columns first .. first + len
  // (row-major len x len), with no row kept: row_a is formed in `row_` and
  // each row_b' row_a read as column b' (sqrt(w) p_kb o row_a), the coupled
  // product with a zero residual (`zeros`: n K zeros, left so).
  //
  // While the block's projections fit the panel budget they are formed
  // side by side, once each, and their Gram matrix is taken in one blocked
  // product (fast_gram_panel); beyond it, one projection at a time.
  template <class Design>
  void subtract_coupling(const Design& x, int first, int len, double scale, const double* zeros,
                         double* h) {
    const std::ptrdiff_t ld = (static_cast<std::ptrdiff_t>(n_) + 3) / 4 * 4;
    if (len > 1 && static_cast<std::ptrdiff_t>(len) * ld <= panel_budget_) {
      const std::ptrdiff_t cells = static_cast<std::ptrdiff_t>(len) * len;
      // Grown to the largest block met, never shrunk; the padding rows stay
      // zero (weighted_column writes the first n of each column only).
      if (panel_.size() < static_cast<std::ptrdiff_t>(len) * ld) {
        panel_.reset(static_cast<std::ptrdiff_t>(len) * ld);
      }
      if (panel_gram_.size() < cells) panel_gram_.reset(cells);
      double* z = panel_.data();
      double* g = panel_gram_.data();
      for (int a = 0; a < len; ++a) x.weighted_column(first + a, root_wp_.data(), z + a * ld);
      for (std::ptrdiff_t k = 0; k < cells; ++k) g[k] = 0.0;
      fast_gram_panel(z, ld, len, ld, g, len);
      for (int a = 0; a < len; ++a) {
        for (int b = a; b < len; ++b) {
          const double c = scale * g[a * len + b];
          h[a * len + b] -= c;
          if (b != a) h[b * len + a] -= c;
        }
      }
      return;
    }
    double* ra = row_.data();
    for (int a = 0; a < len; ++a) {
      x.weighted_column(first + a, root_wp_.data(), ra);
      for (int b = 0; b <= a; ++b) {
        const double c = scale * x.coupled_dot(first + b, zeros, root_wp_.data(), ra);
        h[a * len + b] -= c;
        if (b != a) h[b * len + a] -= c;
      }
    }
  }

  // The loss is flat along a shift of every class's coefficient of one
  // variable (or of every class's intercept): each observation's linear
  // predictors move alike. The shift of stacked column j is that of its
  // variable (-1: the intercepts'), over `shift_size()` columns.
  static constexpr bool finishes_whole = true;
  template <class Design>
  static int shift_set(const Design& x, int j) {
    return x.variable(j);  // -1: an intercept column; never kNoShift (-2)
  }
  int shift_size() const { return classes_; }
  double correction(const double* x) const { return coupling(x, t_.data()); }
  void move(const double* x, double d) {
    double* __restrict t = t_.data();
    for (int k = 0; k < n_; ++k) t[k] += d * x[k];
  }
  // The rank-one terms' share goes into the residual: at (k, i),
  // sqrt(w_i) p_ik t_i.
  void release(double* residual) {
    if (!on_) return;
    on_ = false;
    const double* s = root_w_.data();
    const double* t = t_.data();
    for (int k = 0; k < classes_; ++k) {
      const std::ptrdiff_t off = static_cast<std::ptrdiff_t>(k) * n_;
      const double* p = p_.data() + off;
      double* r = residual + off;
      for (int i = 0; i < n_; ++i) r[i] += s[i] * p[i] * t[i];
    }
  }

 private:
  // Rows kept for one model: at most this many values in all.
  static constexpr std::ptrdiff_t kBudget = std::ptrdiff_t{1} << 22;
  // Values of the projections formed side by side for one block's rank-one
  // terms (16 MB).
  std::ptrdiff_t panel_budget_ = std::ptrdiff_t{1} << 21;
  int n_, classes_;
  // root_wp_ = sqrt(w) p and wp2_ = w p^2, n K values as p_.
  Buffer<double> root_w_, p_, diag_, root_wp_, wp2_, t_;
  Buffer<double> row_;  // one projection, formed for subtract_coupling
  Buffer<double> panel_, panel_gram_;  // a block's projections and their Gram matrix
  bool on_ = false;
  int model_ = 0;
  RowPool rows_;
};

// The multinomial logit over K classes. The vectors hold K blocks of n
// values, block k the class-k linear predictors (eta[k n + i]); y holds each
// observation's class proportions the same way (a class indicator, or counts
// divided by their total, the total moved into the weight). With
// p_ik = exp(eta_ik) / sum_l exp(eta_il),
//   l_i = sum_k y_ik log(y_ik / p_ik)         half the unit deviance,
//   u_ik = w_i (y_ik - p_ik),  h_ik = w_i p_ik (1 - p_ik),
// the diagonal of the Hessian: the Newton loss solves a diagonal model,
// which need not bound the loss, and halves a step that does not descend.
// p_ik (1 - p_ik) <= 1/4: the design's curvatures are divided by 4.
struct MultinomialLogit : FamilyPolicy {
  static constexpr double curvature_scale = 4.0;
  static constexpr bool relative_floor = false;
  // The model of the whole Hessian while the rows of the working columns fit
  // its budget (see SoftmaxHessian).
  static SoftmaxHessian* coupling(const Observations& ob) { return ob.softmax; }
  static constexpr double coupled_accuracy = 1e-2;
  // A variable's row of K coefficients under its Euclidean norm alone
  // (type "grouped") is a block the whole Hessian's block solves in closed
  // form: the shift curvature keeps that block positive definite.
  static constexpr bool closed_form_blocks = true;
  // Each penalty value starts from the path's prediction: along the path the
  // support of a multinomial fit changes slowly, and a start on the
  // prediction saves about a third of the passes and models.
  static constexpr bool predict_starts = true;

  // Observation i's log normaliser, max_k eta_ik + log sum_k exp(eta_ik - max).
  static double log_normaliser(const double* eta, int n, int classes, int i) {
    double top = eta[i];
    for (int k = 1; k < classes; ++k) {
      const double e = eta[static_cast<std::ptrdiff_t>(k) * n + i];
      top = e > top ? e : top;
    }
    double s = 0.0;
    for (int k = 0; k < classes; ++k) {
      s += std::exp(eta[static_cast<std::ptrdiff_t>(k) * n + i] - top);
    }
    return top + std::log(s);
  }

  static double unit_loss(const double* y, const double* eta, int n, int classes, int i,
                          double norm) {
    double l = 0.0;
    for (int k = 0; k < classes; ++k) {
      const std::ptrdiff_t at = static_cast<std::ptrdiff_t>(k) * n + i;
      if (y[at] > 0.0) l += y[at] * (std::log(y[at]) - (eta[at] - norm));
    }
    return l;
  }

  static double evaluate(const Observations& ob, int total, const double* eta, double* u,
                         double* h, bool with_loss) {
    const int classes = ob.classes;
    const int n = total / classes;
    const double* y = ob.y;
    const double* w = ob.weight;
    double loss = 0.0;
    for (int i = 0; i < n; ++i) {
      const double wi = w != nullptr ? w[i] : 1.0;
      if (wi == 0.0) {
        for (int k = 0; k < classes; ++k) {
          u[static_cast<std::ptrdiff_t>(k) * n + i] = 0.0;
          h[static_cast<std::ptrdiff_t>(k) * n + i] = 0.0;
          if (ob.softmax != nullptr) ob.softmax->record(i, 0.0, 0.0, k);
        }
        continue;
      }
      const double norm = log_normaliser(eta, n, classes, i);
      for (int k = 0; k < classes; ++k) {
        const std::ptrdiff_t at = static_cast<std::ptrdiff_t>(k) * n + i;
        const double p = std::exp(eta[at] - norm);
        u[at] = wi * (y[at] - p);
        h[at] = wi * (p * (1.0 - p));
        if (ob.softmax != nullptr) ob.softmax->record(i, wi, p, k);
      }
      if (with_loss) loss += wi * unit_loss(y, eta, n, classes, i, norm);
    }
    return loss;
  }

  static double loss(const Observations& ob, int total, const double* eta) {
    const int classes = ob.classes;
    const int n = total / classes;
    const double* w = ob.weight;
    double s = 0.0;
    for (int i = 0; i < n; ++i) {
      const double wi = w != nullptr ? w[i] : 1.0;
      if (wi == 0.0) continue;
      s += wi * unit_loss(ob.y, eta, n, classes, i, log_normaliser(eta, n, classes, i));
    }
    return s;
  }
};

}  // namespace korvane

#endif
