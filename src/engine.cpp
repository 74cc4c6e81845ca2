// The front end's entries (.Call): views of R's own vectors, no copy of the
// design, and the one path driver with the standard penalty. Also the column
// statistics and block curvatures the front end needs before a fit, computed
// in one pass over the design without temporaries of its size.
//
// R may jump out of any R API call, so every R object is read or allocated
// before the solver runs, in frames that hold no C++ object with a
// destructor; the solver itself runs inside the host boundary.
#define USE_FC_LEN_T
#include <R.h>
#include <R_ext/Lapack.h>
#include <Rinternals.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <limits>
#include <utility>
#include <vector>

#if defined(__linux__)
#include <sys/mman.h>
#endif
#if !defined(_WIN32)
#include <unistd.h>
#endif

#include "cox.h"
#include "engine.h"
#include "host.h"
#include "stacked_design.h"
#include "standard_path.h"

namespace {

using namespace korvane;

// Element `name` of the list `req`, checked for type and length; an R error
// names the field otherwise (the front end validates everything first, so
// this is a guard against misuse, not the user's error message).
SEXP field(SEXP req, const char* name, SEXPTYPE type, R_xlen_t len) {
  SEXP names = Rf_getAttrib(req, R_NamesSymbol);
  for (R_xlen_t k = 0; k < Rf_xlength(req); ++k) {
    if (std::strcmp(CHAR(STRING_ELT(names, k)), name) != 0) continue;
    SEXP v = VECTOR_ELT(req, k);
    if (TYPEOF(v) != type || (len >= 0 && Rf_xlength(v) != len)) {
      Rf_error("korvane: engine field '%s' has the wrong type or length", name);
    }
    return v;
  }
  Rf_error("korvane: engine field '%s' is missing", name);
}

const double* real_or_null(SEXP req, const char* name, R_xlen_t len) {
  SEXP names = Rf_getAttrib(req, R_NamesSymbol);
  for (R_xlen_t k = 0; k < Rf_xlength(req); ++k) {
    if (std::strcmp(CHAR(STRING_ELT(names, k)), name) == 0) {
      if (Rf_isNull(VECTOR_ELT(req, k))) return nullptr;
      return REAL(field(req, name, REALSXP, len));
    }
  }
  return nullptr;
}

int int_scalar(SEXP req, const char* name) { return INTEGER(field(req, name, INTSXP, 1))[0]; }
double real_scalar(SEXP req, const char* name) { return REAL(field(req, name, REALSXP, 1))[0]; }

// The design as the front end hands it over: a dense double matrix, or the
// three slots of a compressed-column matrix (0-based rows and pointers).
// A dense design may leave out a block of its stored rows (a fold's held-out
// part, the rows sorted by fold): `n` counts the observations the fit sees,
// `stride` the stored rows.
struct DesignArgs {
  bool sparse = false;
  int n = 0, p = 0;
  int stride = 0;
  int hole_first = 0, hole_len = 0;
  const double* values = nullptr;
  const int* rows = nullptr;
  const int* colptr = nullptr;
  // Set for a mapped design larger than the release threshold: the pages of
  // the columns read are released chunk by chunk (page_release.h).
  mutable PageRelease release;

  // Stored column j's values at the observations the fit sees, contiguous:
  // the column itself, or its rows around the hole copied into `scratch`
  // (n values).
  const double* dense_column(int j, double* scratch) const {
    const double* col = values + static_cast<std::ptrdiff_t>(j) * stride;
    if (release.active()) release.touch(col, sizeof(double) * static_cast<std::size_t>(stride));
    if (hole_len == 0 || hole_first + hole_len == stride) return col;  // one run
    std::memcpy(scratch, col, sizeof(double) * hole_first);
    std::memcpy(scratch + hole_first, col + hole_first + hole_len,
                sizeof(double) * (stride - hole_first - hole_len));
    return scratch;
  }
};

bool has_field(SEXP req, const char* name) {
  SEXP names = Rf_getAttrib(req, R_NamesSymbol);
  for (R_xlen_t k = 0; k < Rf_xlength(req); ++k) {
    if (std::strcmp(CHAR(STRING_ELT(names, k)), name) == 0) return true;
  }
  return false;
}

CscMatrix csc_view(const DesignArgs& d) {
  return CscMatrix{d.values, d.rows, d.colptr, d.n, d.p, 0};
}

// The machine's physical memory in bytes (infinite where unknown).
double physical_memory() {
#if defined(_SC_PHYS_PAGES) && defined(_SC_PAGESIZE)
  const long pages = sysconf(_SC_PHYS_PAGES), size = sysconf(_SC_PAGESIZE);
  if (pages > 0 && size > 0) return static_cast<double>(pages) * static_cast<double>(size);
#endif
  return std::numeric_limits<double>::infinity();
}

// A dense design in a mapped file (see mapped.cpp): `big` the handle of the
// map, `big_rows` the rows stored per column, `big_offset` the position of
// the design's first value in doubles (a sub-matrix starts inside the
// stored one). The design's n rows are the first n of the stored ones from
// there; the stored rows below them form the block the solver leaves out.
DesignArgs read_mapped_design(SEXP req, DesignArgs d) {
  SEXP handle = field(req, "big", EXTPTRSXP, -1);
  const auto* m = static_cast<const MappedFile*>(R_ExternalPtrAddr(handle));
  if (m == nullptr) Rf_error("korvane: the mapped design was released");
  if (has_field(req, "hole_len")) Rf_error("korvane: a mapped design leaves out no rows");
  const int stored = int_scalar(req, "big_rows");
  const double offset = real_scalar(req, "big_offset");
  if (d.n < 1 || d.p < 0 || stored < d.n || !(offset >= 0.0) || offset != std::floor(offset)) {
    Rf_error("korvane: bad layout of a mapped design");
  }
  // the last value read: column p - 1, row n - 1
  const double last = offset + (static_cast<double>(d.p) - 1.0) * stored + d.n;
  if (d.p > 0 && last * sizeof(double) > static_cast<double>(m->bytes)) {
    Rf_error("korvane: the mapped design is larger than its file");
  }
  d.values = static_cast<const double*>(m->addr) + static_cast<std::ptrdiff_t>(offset);
  d.stride = stored;
  d.hole_first = d.n;
  d.hole_len = stored - d.n;
  // big_release: the size in bytes above which a design's pages are
  // released behind the sweeps (negative: half the machine's memory).
  double above = has_field(req, "big_release") ? real_scalar(req, "big_release") : -1.0;
  if (!(above >= 0.0)) above = 0.5 * physical_memory();
  const double size = static_cast<double>(d.p) * stored * sizeof(double);
  if (d.p > 0 && size > above) {
    // chunks of a quarter of the threshold, between 64 KB and 256 MB
    const double chunk = std::min(256.0 * 1024 * 1024, std::max(65536.0, 0.25 * above));
    d.release.chunk = static_cast<std::size_t>(chunk);
    d.release.base = reinterpret_cast<std::uintptr_t>(m->addr);
    d.release.limit = d.release.base + m->bytes;
  }
  return d;
}

// `check_rows`: validate the row numbers of a compressed design too (one
// pass over them), for every caller that reads through them; the pointers
// are validated always.
DesignArgs read_design(SEXP req, bool check_rows = true) {
  DesignArgs d;
  d.n = int_scalar(req, "n_obs");
  d.p = int_scalar(req, "n_vars");
  d.sparse = int_scalar(req, "sparse") != 0;
  d.stride = d.n;
  if (has_field(req, "big")) return read_mapped_design(req, d);
  if (has_field(req, "hole_len")) {
    d.hole_first = int_scalar(req, "hole_first");
    d.hole_len = int_scalar(req, "hole_len");
    if (d.sparse || d.hole_first < 0 || d.hole_len < 0 || d.hole_first > d.n ||
        d.hole_len > d.n - d.hole_first) {
      Rf_error("korvane: bad block of rows left out");
    }
    d.n -= d.hole_len;
    if (d.n < 1) Rf_error("korvane: no rows left to fit");
  }
  if (d.n < 0 || d.p < 0) Rf_error("korvane: negative design dimensions");
  if (d.sparse) {
    SEXP colptr = field(req, "x_p", INTSXP, static_cast<R_xlen_t>(d.p) + 1);
    SEXP rows = field(req, "x_i", INTSXP, -1);
    const R_xlen_t nnz = Rf_xlength(rows);
    d.values = REAL(field(req, "x_x", REALSXP, nnz));
    d.rows = INTEGER(rows);
    d.colptr = INTEGER(colptr);
    // Every product reads through the pointers and row numbers unchecked.
    const char* fault = csc_fault(csc_view(d), nnz, check_rows);
    if (fault != nullptr) Rf_error("korvane: the sparse design is malformed: %s", fault);
  } else {
    d.values = REAL(field(req, "x", REALSXP, static_cast<R_xlen_t>(d.stride) * d.p));
  }
  return d;
}

// The loss of a path, as the front end numbers it.
enum class LossKind : int {
  least_squares = 0,  // half the mean squared residual, no weights or offset
  binomial = 1,       // logistic, labels -1 / +1
  poisson = 2,        // Poisson counts, log link
  gaussian = 3,       // least squares with prior weights or an offset
  glm = 4,            // any link and variance function (family objects)
  cox = 5,            // Cox partial likelihood (survival data), no intercept
  multinomial = 6,    // K classes on stacked linear predictors (StackedDesign)
};

// The survival data of a Cox fit, checked: exit times, event indicators,
// optional entry times (each below its exit) and stratum codes, and the
// handling of ties.
struct SurvivalArgs {
  const double* start = nullptr;
  const double* stop = nullptr;
  const int* status = nullptr;
  const int* strata = nullptr;
  bool efron = false;
};

SurvivalArgs read_survival(SEXP req, int n) {
  SurvivalArgs s;
  s.stop = REAL(field(req, "cox_stop", REALSXP, n));
  s.status = INTEGER(field(req, "cox_status", INTSXP, n));
  s.start = real_or_null(req, "cox_start", n);
  if (has_field(req, "cox_strata")) {
    SEXP st = field(req, "cox_strata", INTSXP, -1);
    if (Rf_xlength(st) > 0) {
      if (Rf_xlength(st) != n) Rf_error("korvane: engine field 'cox_strata' has the wrong length");
      s.strata = INTEGER(st);
    }
  }
  s.efron = int_scalar(req, "cox_efron") != 0;
  for (int i = 0; i < n; ++i) {
    if (!std::isfinite(s.stop[i]) || (s.status[i] != 0 && s.status[i] != 1) ||
        (s.start != nullptr && !(s.start[i] < s.stop[i])) ||
        (s.strata != nullptr && (s.strata[i] < 0 || s.strata[i] >= n))) {
      Rf_error("korvane: bad survival data at observation %d", i + 1);
    }
  }
  return s;
}

struct PathArgs {
  DesignArgs design;
  LossKind loss;
  Observations obs;
  const int* map;
  const double* center;
  const double* scale;
  const double* response;
  int n_groups, n_subgroups;
  const int *group_first, *group_last, *sub_first, *sub_last, *gsub_first, *gsub_last;
  const double *group_weight, *var_weight, *curvature, *lower, *upper;
  const double *var_lower, *var_upper;
  int n_lambda;
  const double* lambda;
  double lambda_before, subgroup_factor, element_factor;
  Limits limits;
  int max_nonzero_groups;
  const double* start;
  const double* start_gradient;
  // Families with K linear predictors per observation: the solver's columns
  // are those of StackedDesign (p K variable columns, then K intercept
  // columns when `stacked_intercepts`), n_solver_vars of them; otherwise
  // classes = 1 and n_solver_vars = p.
  int classes = 1;
  bool stacked_intercepts = false;
  int n_solver_vars = 0;
  int element_block = 1;  // see Penalty::element_block
  bool full_gram = true;  // see PathControl::full_gram
};

// Losses that serve stacked designs: least squares over several responses
// and the multinomial logit.
template <class Loss>
constexpr bool serves_stacked() {
  return std::is_same_v<Loss, LeastSquaresBlocks> ||
         std::is_same_v<Loss, NewtonLoss<GaussianIdentity>> ||
         std::is_same_v<Loss, NewtonLoss<MultinomialLogit>>;
}

template <class Design, class Loss>
void fit(const PathArgs& a, const Design& x, const PathOutput& out) {
  const Layout lay =
      Layout::from_caller(a.n_groups, a.group_first, a.group_last, a.n_solver_vars, a.n_subgroups,
                          a.sub_first, a.sub_last, a.gsub_first, a.gsub_last);
  Penalty pen{a.group_weight, a.var_weight, a.curvature, a.lower, a.upper};
  pen.head_exempt = false;
  pen.first_var_free = false;
  pen.var_lower = a.var_lower;
  pen.var_upper = a.var_upper;
  pen.element_block = a.element_block;
  const Problem pb{lay, pen};
  double ratio = 1.0;  // a caller's sequence
  PathControl ctl{a.max_nonzero_groups, a.n_lambda,       &ratio,  a.lambda,
                  &a.subgroup_factor,   &a.element_factor, a.limits};
  ctl.lambda_before = a.lambda_before;
  ctl.start = a.start;
  ctl.start_gradient = a.start_gradient;
  ctl.obs = &a.obs;
  ctl.full_gram = a.full_gram;
  if constexpr (serves_stacked<Loss>()) {
    if (a.classes > 1) {
      const StackedDesign<Design> sx(x, a.classes, a.design.p, a.stacked_intercepts, lay.max_len);
      fit_path<StandardPath<StackedDesign<Design>, Loss>>(pb, sx, a.response, ctl, out);
      return;
    }
  }
  if constexpr (!std::is_same_v<Loss, NewtonLoss<MultinomialLogit>>) {
    fit_path<StandardPath<Design, Loss>>(pb, x, a.response, ctl, out);
  }
}

template <class Loss>
void fit_design(const PathArgs& a, const PathOutput& out) {
  if (a.design.sparse) {
    SparseDesign x{csc_view(a.design)};
    x.map = a.map;
    x.scale = a.scale;
    x.center = a.center;
    x.fast = true;
    fit<SparseDesign, Loss>(a, x, out);
  } else {
    DenseDesign x{a.design.values, a.design.stride, a.design.p};
    x.hole_first = a.design.hole_first;
    x.hole_len = a.design.hole_len;
    if (a.design.release.active()) x.release = &a.design.release;
    x.map = a.map;
    x.center = a.center;
    x.scale = a.scale;
    x.fast = true;
    fit<DenseDesign, Loss>(a, x, out);
    a.design.release.release();
  }
}

// Sum and spread of stored column j: its plain sum, and sqrt(sum (x - c)^2)
// about c (the mean, or 0). Values are scaled by powers of two before they
// are summed or squared (exact, and free of division), chosen from the
// largest |x| and the largest |x - c|, so that neither tiny nor huge values
// under- or overflow. A compressed column's missing entries are zeros.
struct ColumnSums {
  double sum = 0.0;
  double spread = 0.0;
  bool finite = true;  // no NA, NaN or infinite value in the column
};

// 2^-k with 2^k <= m < 2^(k+1), for m > 0 finite.
inline double power_of_two_below(double m) { return std::ldexp(1.0, -std::ilogb(m)); }

// `v` holds the column's len stored values (all n of a dense column).
ColumnSums column_sums(const double* v, std::ptrdiff_t len, double n, bool centre) {
  ColumnSums cs;
  const double missing = n - static_cast<double>(len);  // zeros not stored
  // Largest |value| and finiteness, in four independent lanes so that the
  // loop carries no chain of dependent comparisons (the maximum is exact in
  // any order).
  constexpr double kMax = std::numeric_limits<double>::max();
  double t0 = 0.0, t1 = 0.0, t2 = 0.0, t3 = 0.0;
  int fin = 1;
  std::ptrdiff_t k = 0;
  for (; k + 4 <= len; k += 4) {
    const double a0 = std::fabs(v[k]), a1 = std::fabs(v[k + 1]);
    const double a2 = std::fabs(v[k + 2]), a3 = std::fabs(v[k + 3]);
    fin &= static_cast<int>(a0 <= kMax) & static_cast<int>(a1 <= kMax) &  // NaN fails too
           static_cast<int>(a2 <= kMax) & static_cast<int>(a3 <= kMax);
    t0 = a0 > t0 ? a0 : t0;
    t1 = a1 > t1 ? a1 : t1;
    t2 = a2 > t2 ? a2 : t2;
    t3 = a3 > t3 ? a3 : t3;
  }
  for (; k < len; ++k) {
    const double a = std::fabs(v[k]);
    fin &= static_cast<int>(a <= kMax);
    t0 = a > t0 ? a : t0;
  }
  const bool finite = fin != 0;
  const double top = std::max(std::max(t0, t1), std::max(t2, t3));
  cs.finite = finite;
  if (!finite || !(top > 0.0)) return cs;
  const double s = power_of_two_below(top);
  double a0 = 0.0, a1 = 0.0, a2 = 0.0, a3 = 0.0;
  for (k = 0; k + 4 <= len; k += 4) {
    a0 += v[k] * s;
    a1 += v[k + 1] * s;
    a2 += v[k + 2] * s;
    a3 += v[k + 3] * s;
  }
  for (; k < len; ++k) a0 += v[k] * s;
  const double scaled_sum = (a0 + a1) + (a2 + a3);
  cs.sum = scaled_sum / s;
  const double c = centre ? (scaled_sum / n) / s : 0.0;
  double m0 = missing > 0.0 ? std::fabs(c) : 0.0, m1 = 0.0, m2 = 0.0, m3 = 0.0;
  for (k = 0; k + 4 <= len; k += 4) {
    const double d0 = std::fabs(v[k] - c), d1 = std::fabs(v[k + 1] - c);
    const double d2 = std::fabs(v[k + 2] - c), d3 = std::fabs(v[k + 3] - c);
    m0 = d0 > m0 ? d0 : m0;
    m1 = d1 > m1 ? d1 : m1;
    m2 = d2 > m2 ? d2 : m2;
    m3 = d3 > m3 ? d3 : m3;
  }
  for (; k < len; ++k) {
    const double d = std::fabs(v[k] - c);
    m0 = d > m0 ? d : m0;
  }
  const double m = std::max(std::max(m0, m1), std::max(m2, m3));
  if (!(m > 0.0)) return cs;
  const double t = power_of_two_below(m);
  const double zc = c * t;
  double b0 = missing * zc * zc, b1 = 0.0, b2 = 0.0, b3 = 0.0;
  for (k = 0; k + 4 <= len; k += 4) {
    const double z0 = (v[k] - c) * t, z1 = (v[k + 1] - c) * t;
    const double z2 = (v[k + 2] - c) * t, z3 = (v[k + 3] - c) * t;
    b0 += z0 * z0;
    b1 += z1 * z1;
    b2 += z2 * z2;
    b3 += z3 * z3;
  }
  for (; k < len; ++k) {
    const double z = (v[k] - c) * t;
    b0 += z * z;
  }
  cs.spread = std::sqrt((b0 + b1) + (b2 + b3)) / t;
  return cs;
}

// Weighted statistics of stored column j (weights w summing to n): the
// weighted mean m, the weighted spread sqrt(sum w (x - m)^2) about the centre
// c (m, or 0), and the plain mean square of the column about c (the solver's
// centre), from which a one-column group takes its curvature.
struct WeightedSums {
  double mean = 0.0;
  double spread = 0.0;
  double mean_square = 0.0;
  bool finite = true;
};

WeightedSums weighted_column_sums(const DesignArgs& d, int j, const double* w, bool centre,
                                  double* scratch) {
  WeightedSums ws;
  const double n = d.n;
  double sw = 0.0, stored_w = 0.0;
  if (d.sparse) {
    for (int k = d.colptr[j]; k < d.colptr[j + 1]; ++k) {
      const double v = d.values[k];
      ws.finite = ws.finite && std::isfinite(v);
      sw += w[d.rows[k]] * v;
      stored_w += w[d.rows[k]];
    }
  } else {
    const double* col = d.dense_column(j, scratch);
    for (int i = 0; i < d.n; ++i) {
      ws.finite = ws.finite && std::isfinite(col[i]);
      sw += w[i] * col[i];
    }
  }
  if (!ws.finite) return ws;
  ws.mean = sw / n;
  const double c = centre ? ws.mean : 0.0;
  double ss = 0.0, ms = 0.0;
  if (d.sparse) {
    for (int k = d.colptr[j]; k < d.colptr[j + 1]; ++k) {
      const double z = d.values[k] - c;
      ss += w[d.rows[k]] * z * z;
      ms += z * z;
    }
    const double rest = n - stored_w;  // weight of the zeros not stored
    if (rest > 0.0) ss += rest * c * c;
    ms += (n - (d.colptr[j + 1] - d.colptr[j])) * c * c;  // the zeros not stored
  } else {
    const double* col = d.dense_column(j, scratch);
    for (int i = 0; i < d.n; ++i) {
      const double z = col[i] - c;
      ss += w[i] * z * z;
      ms += z * z;
    }
  }
  ws.spread = std::sqrt(ss);
  ws.mean_square = ms / n;
  return ws;
}

}  // namespace

// Column centres and scales of the design as the solver will see it, and
// whether every value of the design is finite.
//   centre: subtract each column's mean (the intercept absorbs it);
//   standardize: scale each column to unit mean square about its centre.
// A column that does not vary about its centre (all zero, or constant when
// centred) gets scale 0: the solver treats it as a column of zeros.
//   v (optional, n values): also the products of the stored columns with v,
//   in the same pass over the design (the gradient at the null model), and
//   the sum and largest absolute value of v.
//   v_shift (optional, with v): read v - v_shift in place of v (a residual
//   y - a0 that is then never formed as a vector).
//   w (optional, n non-negative values summing to n): observation weights;
//   centres are weighted means and scales weighted population standard
//   deviations, and `msq` holds each column's plain mean square about the
//   solver's centre.
extern "C" SEXP kv_column_stats(SEXP req) {
  const DesignArgs d = read_design(req);
  const bool centre = int_scalar(req, "centre") != 0;
  const bool standardize = int_scalar(req, "standardize") != 0;
  const double* v = real_or_null(req, "v", d.n);
  const double* w = real_or_null(req, "w", d.n);
  const double shift =
      v != nullptr && has_field(req, "v_shift") ? real_scalar(req, "v_shift") : 0.0;
  SEXP out = PROTECT(Rf_allocVector(VECSXP, 8));
  SEXP center = PROTECT(Rf_allocVector(REALSXP, d.p));
  SEXP scale = PROTECT(Rf_allocVector(REALSXP, d.p));
  SEXP sd = PROTECT(Rf_allocVector(REALSXP, d.p));
  SEXP finite = PROTECT(Rf_allocVector(LGLSXP, 1));
  SEXP xv = PROTECT(Rf_allocVector(REALSXP, v != nullptr ? d.p : 0));
  SEXP msq = PROTECT(Rf_allocVector(REALSXP, w != nullptr ? d.p : 0));
  SET_VECTOR_ELT(out, 5, msq);
  SET_VECTOR_ELT(out, 0, center);
  SET_VECTOR_ELT(out, 1, scale);
  SET_VECTOR_ELT(out, 2, sd);
  SET_VECTOR_ELT(out, 3, finite);
  SET_VECTOR_ELT(out, 4, xv);
  SEXP v_sum = PROTECT(Rf_allocVector(REALSXP, v != nullptr ? 1 : 0));
  SEXP v_max = PROTECT(Rf_allocVector(REALSXP, v != nullptr ? 1 : 0));
  SET_VECTOR_ELT(out, 6, v_sum);
  SET_VECTOR_ELT(out, 7, v_max);
  if (v != nullptr) {
    double sum = 0.0, top = 0.0;
    for (int i = 0; i < d.n; ++i) {
      const double z = v[i] - shift;
      sum += z;
      top = std::fmax(top, std::fabs(z));
    }
    REAL(v_sum)[0] = sum;
    REAL(v_max)[0] = top;
  }
  LOGICAL(finite)[0] = 1;
  // Work memory from R: released by R however this call ends.
  double* scratch =
      d.hole_len > 0 ? reinterpret_cast<double*>(R_alloc(d.n, sizeof(double))) : nullptr;
  for (int j = 0; j < d.p; ++j) {
    const double* col;
    std::ptrdiff_t len;
    if (d.sparse) {
      col = d.values + d.colptr[j];
      len = d.colptr[j + 1] - d.colptr[j];
    } else {
      col = d.dense_column(j, scratch);
      len = d.n;
    }
    if (v != nullptr && shift != 0.0) {
      // the products with v - shift, each difference formed as it is read
      double acc = 0.0;
      if (d.sparse) {
        for (int k = d.colptr[j]; k < d.colptr[j + 1]; ++k) {
          acc += d.values[k] * (v[d.rows[k]] - shift);
        }
      } else {
        for (int i = 0; i < d.n; ++i) acc += col[i] * (v[i] - shift);
      }
      REAL(xv)[j] = acc;
    } else if (v != nullptr) {
      REAL(xv)
      [j] = d.sparse ? fast_gather_dot(d.values, d.rows, 0, v, d.colptr[j], d.colptr[j + 1])
                     : fast_dot(col, v, d.n);
    }
    double c, s;
    if (w != nullptr) {
      const WeightedSums ws = weighted_column_sums(d, j, w, centre, scratch);
      if (!ws.finite) LOGICAL(finite)[0] = 0;
      c = centre ? ws.mean : 0.0;
      s = ws.spread / std::sqrt(static_cast<double>(d.n));
      REAL(msq)[j] = ws.mean_square;
    } else {
      const ColumnSums cs = column_sums(col, len, d.n, centre);
      if (!cs.finite) LOGICAL(finite)[0] = 0;
      c = centre ? cs.sum / d.n : 0.0;
      s = cs.spread / std::sqrt(static_cast<double>(d.n));
    }
    REAL(center)[j] = c;
    REAL(sd)[j] = s;
    if (!(s > 0.0)) {
      REAL(scale)[j] = 0.0;
    } else {
      REAL(scale)[j] = standardize ? 1.0 / s : 1.0;
    }
    if (j % 256 == 255) R_CheckUserInterrupt();  // no C++ object is alive here
  }
  d.release.release();
  SEXP names = PROTECT(Rf_allocVector(STRSXP, 8));
  SET_STRING_ELT(names, 0, Rf_mkChar("center"));
  SET_STRING_ELT(names, 1, Rf_mkChar("scale"));
  SET_STRING_ELT(names, 2, Rf_mkChar("sd"));
  SET_STRING_ELT(names, 3, Rf_mkChar("finite"));
  SET_STRING_ELT(names, 4, Rf_mkChar("xv"));
  SET_STRING_ELT(names, 5, Rf_mkChar("msq"));
  SET_STRING_ELT(names, 6, Rf_mkChar("v_sum"));
  SET_STRING_ELT(names, 7, Rf_mkChar("v_max"));
  Rf_setAttrib(out, R_NamesSymbol, names);
  UNPROTECT(10);
  return out;
}

namespace {

// A 64-bit hash of a sequence of words (the bits of doubles, or integers).
// Every word moves a lane through a multiply and a rotation, so the hash
// depends on the order of the words as well as on their values; runs of
// words go to four lanes in turn, which carry no chain between them, so the
// pass over a large design runs at the speed of memory; the lanes are mixed
// at the end. Integer arithmetic only: the same data, handed over in the
// same runs, give the same hash on every machine.
class WordHash {
 public:
  void add(std::uint64_t w) { lane_[0] = step(lane_[0], w); }
  void add_doubles(const double* v, std::ptrdiff_t len) {
    run(len, [v](std::ptrdiff_t k) {
      std::uint64_t w;
      std::memcpy(&w, v + k, sizeof w);
      return w;
    });
  }
  void add_ints(const int* v, std::ptrdiff_t len) {
    run(len, [v](std::ptrdiff_t k) { return std::uint64_t{static_cast<std::uint32_t>(v[k])}; });
  }
  std::uint64_t value() const {
    std::uint64_t h = 0x243F6A8885A308D3ULL;
    for (std::uint64_t l : lane_) h = mix(h ^ mix(l));
    return h;
  }

 private:
  static constexpr std::uint64_t kMul = 0x9E3779B97F4A7C15ULL;
  static constexpr std::uint64_t kMul2 = 0xC2B2AE3D27D4EB4FULL;
  static std::uint64_t step(std::uint64_t h, std::uint64_t w) {
    h = (h ^ w) * kMul;
    return ((h << 31) | (h >> 33)) * kMul2;
  }
  template <class Word>
  void run(std::ptrdiff_t len, Word word) {
    std::uint64_t l0 = lane_[0], l1 = lane_[1], l2 = lane_[2], l3 = lane_[3];
    std::ptrdiff_t k = 0;
    for (; k + 4 <= len; k += 4) {
      l0 = step(l0, word(k));
      l1 = step(l1, word(k + 1));
      l2 = step(l2, word(k + 2));
      l3 = step(l3, word(k + 3));
    }
    for (; k < len; ++k) l0 = step(l0, word(k));
    lane_[0] = l0;
    lane_[1] = l1;
    lane_[2] = l2;
    lane_[3] = l3;
  }
  // the finalizer of splitmix64: every input bit moves every output bit
  static std::uint64_t mix(std::uint64_t z) {
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ULL;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBULL;
    return z ^ (z >> 31);
  }
  std::uint64_t lane_[4] = {1, 2, 3, 4};
};

SEXP hex_string(std::uint64_t h) {
  char buf[17];
  std::snprintf(buf, sizeof buf, "%016llx", static_cast<unsigned long long>(h));
  return Rf_mkChar(buf);
}

}  // namespace

// A fingerprint of a design and a response, to recognise the data a model
// was built from: two hashes, written as hexadecimal text. The design's
// covers its dimensions and storage (for a compressed design, every column
// pointer) and a sample of kFingerprintSample stored values (and their row
// numbers) spread evenly over the whole design, first and last included:
// other data, rows or columns in another order, or values rescaled change
// it, at a cost that does not grow with the design. The response's covers
// every value.
constexpr std::int64_t kFingerprintSample = 65536;

extern "C" SEXP kv_fingerprint(SEXP req) {
  // reads the pointers, and stored values and row numbers by position only
  const DesignArgs d = read_design(req, false);
  if (has_field(req, "hole_len")) Rf_error("korvane: a fingerprint covers the whole design");
  // one response value per observation, or K per observation (a stacked
  // response, class by class)
  SEXP ys = field(req, "y", REALSXP, -1);
  const R_xlen_t ny = Rf_xlength(ys);
  if (ny < d.n || (d.n > 0 && ny % d.n != 0) || (d.n == 0 && ny != 0)) {
    Rf_error("korvane: engine field 'y' has the wrong type or length");
  }
  const double* y = REAL(ys);
  WordHash hx;
  hx.add(static_cast<std::uint64_t>(d.n));
  hx.add(static_cast<std::uint64_t>(d.p));
  hx.add(d.sparse ? 1 : 0);
  const std::int64_t total =
      d.sparse ? d.colptr[d.p] : static_cast<std::int64_t>(d.n) * static_cast<std::int64_t>(d.p);
  if (d.sparse) hx.add_ints(d.colptr, static_cast<std::ptrdiff_t>(d.p) + 1);
  const std::int64_t m = total < kFingerprintSample ? total : kFingerprintSample;
  // position floor((total - 1) * t / (m - 1)) in integers, without overflow:
  // with total - 1 = q (m - 1) + r it is q t + floor(r t / (m - 1)), r t < 2^32
  const std::int64_t q = m > 1 ? (total - 1) / (m - 1) : 0;
  const std::int64_t r = m > 1 ? (total - 1) % (m - 1) : 0;
  for (std::int64_t t = 0; t < m; ++t) {
    const std::int64_t k = m > 1 ? q * t + (r * t) / (m - 1) : 0;
    // (position k of the column-major design: column k / n, row k % n)
    hx.add_doubles(d.sparse ? d.values + k : d.values + (k / d.n) * d.stride + k % d.n, 1);
    if (d.sparse) hx.add_ints(d.rows + k, 1);
  }
  WordHash hy;
  hy.add(static_cast<std::uint64_t>(ny));
  hy.add_doubles(y, ny);
  SEXP out = PROTECT(Rf_allocVector(STRSXP, 2));
  SET_STRING_ELT(out, 0, hex_string(hx.value()));
  SET_STRING_ELT(out, 1, hex_string(hy.value()));
  UNPROTECT(1);
  return out;
}

// Block curvature of each group: the largest eigenvalue of Xg' Xg / n for the
// solver's columns of the group (centred and scaled as given). Singleton
// groups take the squared norm. Groups whose smaller Gram matrix has at most
// kGramDim rows form it and take its largest eigenvalue from LAPACK; larger
// ones run a Lanczos iteration on products with the group's columns, in
// memory linear in the group's size. The user can interrupt inside a group:
// the check comes after every few milliseconds of work.
namespace {
constexpr int kGramDim = 128;
constexpr int kLanczosSteps = 120;
// Multiply-adds between two interrupt checks (a few milliseconds).
constexpr double kInterruptWork = 4e6;
}  // namespace

extern "C" SEXP kv_curvatures(SEXP req) {
  const DesignArgs d = read_design(req);
  const int ng = Rf_length(field(req, "group_first", INTSXP, -1));
  const int* first = INTEGER(field(req, "group_first", INTSXP, ng));
  const int* last = INTEGER(field(req, "group_last", INTSXP, ng));
  const int* map = INTEGER(field(req, "map", INTSXP, d.p));
  const double* center = REAL(field(req, "center", REALSXP, d.p));
  const double* scale = REAL(field(req, "scale", REALSXP, d.p));
  int max_len = 0;
  for (int g = 0; g < ng; ++g) {
    const int len = last[g] - first[g] + 1;
    if (len < 1 || first[g] < 1 || last[g] > d.p) Rf_error("korvane: bad group layout");
    if (len > max_len) max_len = len;
  }
  SEXP out = PROTECT(Rf_allocVector(REALSXP, ng));
  double* curv = REAL(out);
  int failed = -1;  // a group whose eigenvalue LAPACK could not find
  // The work runs inside the host boundary, its memory owned by buffers that
  // are released as soon as it ends (an interrupt unwinds through them; a
  // failed allocation becomes an R error naming its size).
  auto body = [&]() {
    const int small_dim = std::min(std::min(max_len, d.n), kGramDim);
    const double n = d.n;
    // n-length buffers only where a branch below reads them: a loaded column
    // for the Gram of the rows (groups wider than a short design), the rows
    // around a hole.
    bool rows_gram = false;
    for (int g = 0; g < ng && !rows_gram; ++g) {
      const int len = last[g] - first[g] + 1;
      rows_gram = len > 1 && len > d.n && d.n <= kGramDim;
    }
    Buffer<double> col_a_buf(rows_gram ? d.n : 0), scratch_buf(d.hole_len > 0 ? d.n : 0);
    double* col_a = col_a_buf.data();
    double* scratch = scratch_buf.data();
    Buffer<double> gram_buf(static_cast<std::ptrdiff_t>(small_dim) * small_dim + 1);
    double* gram = gram_buf.data();
    Buffer<double> dense_buf;
    double* dense_g = nullptr;  // a group's columns, when its Gram is len x len
    // A compressed group's len x len Gram from the rows its columns store:
    // every other row holds each column's centre alone. `slot` numbers the
    // stored rows of the group in hand (-1 elsewhere); `held` keeps them.
    std::ptrdiff_t most_stored = 0;
    if (d.sparse) {
      for (int g = 0; g < ng; ++g) {
        const int len = last[g] - first[g] + 1;
        if (len < 2 || len > d.n || len > kGramDim) continue;
        std::ptrdiff_t stored = 0;
        for (int q = 0; q < len; ++q) {
          const int s = map[first[g] - 1 + q] - 1;
          stored += d.colptr[s + 1] - d.colptr[s];
        }
        most_stored = std::max(most_stored, std::min<std::ptrdiff_t>(stored, d.n));
      }
    }
    Buffer<int> slot_buf(most_stored > 0 ? d.n : 0), held_buf(most_stored);
    Buffer<double> rows_buf(most_stored * small_dim);
    int* slot = slot_buf.data();
    int* held = held_buf.data();
    if (most_stored > 0) std::fill(slot, slot + d.n, -1);
    // Lanczos work, sized for the longest group that needs it.
    int lanczos_len = 0;
    for (int g = 0; g < ng; ++g) {
      const int len = last[g] - first[g] + 1;
      if (len > 1 && std::min(len, d.n) > kGramDim) lanczos_len = std::max(lanczos_len, len);
    }
    const int lanczos_steps = std::min(kLanczosSteps, std::min(lanczos_len, d.n));
    const bool lz_on = lanczos_len > 0;
    Buffer<double> basis_buf(lz_on ? static_cast<std::ptrdiff_t>(lanczos_steps) * lanczos_len : 0),
        prod_buf(lz_on ? lanczos_len : 0), alpha_buf(lz_on ? lanczos_steps : 0),
        beta_buf(lz_on ? lanczos_steps : 0), u_buf(lz_on ? d.n : 0);
    double* basis = basis_buf.data();
    double* prod = prod_buf.data();
    double* alpha = alpha_buf.data();
    double* beta = beta_buf.data();
    double* u = u_buf.data();
    double work_done = 0.0;  // multiply-adds since the last interrupt check
    for (int g = 0; g < ng; ++g) {
      const int f = first[g] - 1;
      const int len = last[g] - first[g] + 1;
      // Column q of the group, centred and scaled, into `dst`.
      auto load = [&](int q, double* dst) {
        const int j = f + q;
        const int s = map[j] - 1;
        const double c = center[j], sc = scale[j];
        if (d.sparse) {
          for (int i = 0; i < d.n; ++i) dst[i] = -c * sc;
          for (int k = d.colptr[s]; k < d.colptr[s + 1]; ++k) {
            dst[d.rows[k]] = (d.values[k] - c) * sc;
          }
        } else {
          const double* col = d.dense_column(s, scratch);
          for (int i = 0; i < d.n; ++i) dst[i] = (col[i] - c) * sc;
        }
      };
      // u += a * (column q of the group), centred and scaled; a sparse column's
      // centre is returned as a shift that the caller subtracts from every u_i.
      auto add_column = [&](int q, double a, double* dst) -> double {
        const int j = f + q;
        const int s = map[j] - 1;
        const double c = center[j], sc = scale[j];
        const double as = a * sc;
        if (as == 0.0) return 0.0;
        if (d.sparse) {
          for (int k = d.colptr[s]; k < d.colptr[s + 1]; ++k) dst[d.rows[k]] += as * d.values[k];
          return as * c;
        }
        fast_sub_scaled_centered(dst, -as, d.dense_column(s, scratch), c, d.n);
        return 0.0;
      };
      // Product of column q of the group, centred and scaled, with v (sum_v its sum).
      auto column_dot = [&](int q, const double* v, double sum_v) -> double {
        const int j = f + q;
        const int s = map[j] - 1;
        const double c = center[j], sc = scale[j];
        if (sc == 0.0) return 0.0;
        if (d.sparse) {
          return (fast_gather_dot(d.values, d.rows, 0, v, d.colptr[s], d.colptr[s + 1]) -
                  c * sum_v) *
                 sc;
        }
        return fast_dot_centered(d.dense_column(s, scratch), c, v, d.n) * sc;
      };
      auto column_work = [&](int q) -> double {
        const int s = map[f + q] - 1;
        return d.sparse ? static_cast<double>(d.colptr[s + 1] - d.colptr[s]) : n;
      };
      if (len == 1) {
        // Scaled before squaring: a standardized column stays near 1 whatever
        // its units.
        const int j = f;
        const int s = map[j] - 1;
        const double c = center[j], sc = scale[j];
        double ss = 0.0;
        if (sc != 0.0) {
          if (d.sparse) {
            const int b = d.colptr[s], e = d.colptr[s + 1];
            for (int k = b; k < e; ++k) {
              const double z = (d.values[k] - c) * sc;
              ss += z * z;
            }
            ss += (d.n - (e - b)) * (c * sc) * (c * sc);
          } else {
            const double* col = d.dense_column(s, scratch);
            for (int i = 0; i < d.n; ++i) {
              const double z = (col[i] - c) * sc;
              ss += z * z;
            }
          }
        }
        curv[g] = ss / n;
        work_done += column_work(0);
      } else if (std::min(len, d.n) > kGramDim) {
        // Lanczos on v -> Z'(Z v) / n in the group's len dimensions.
        LanczosTop lz;
        lz.start(len, lanczos_steps, basis, prod, alpha, beta);
        while (!lz.done) {
          const double* v = lz.next_vector();
          for (int i = 0; i < d.n; ++i) u[i] = 0.0;
          double shift = 0.0;
          for (int q = 0; q < len; ++q) {
            shift += add_column(q, v[q], u);
            work_done += column_work(q);
            if (work_done > kInterruptWork) {
              work_done = 0.0;
              check_interrupt();
            }
          }
          double sum_u = 0.0;
          for (int i = 0; i < d.n; ++i) {
            u[i] -= shift;
            sum_u += u[i];
          }
          for (int q = 0; q < len; ++q) {
            prod[q] = column_dot(q, u, sum_u) / n;
            work_done += column_work(q);
            if (work_done > kInterruptWork) {
              work_done = 0.0;
              check_interrupt();
            }
          }
          lz.step();
          work_done += 4.0 * static_cast<double>(lz.steps) * len;
        }
        curv[g] = lz.bound();
      } else if (len <= d.n && d.sparse) {
        // The stored rows of the group's columns, centred and scaled, as a
        // k x len block U (the centre alone where a column stores nothing);
        // the other n - k rows add (n - k) z_a z_b, z = -c s.
        int k = 0;
        for (int q = 0; q < len; ++q) {
          const int s = map[f + q] - 1;
          for (int e = d.colptr[s]; e < d.colptr[s + 1]; ++e) {
            const int i = d.rows[e];
            if (slot[i] < 0) {
              slot[i] = k;
              held[k++] = i;
            }
          }
        }
        double* u_rows = rows_buf.data();
        for (int a = 0; a < k; ++a) {
          double* ua = u_rows + static_cast<std::ptrdiff_t>(a) * len;
          for (int q = 0; q < len; ++q) ua[q] = -center[f + q] * scale[f + q];
        }
        for (int q = 0; q < len; ++q) {
          const int s = map[f + q] - 1;
          const double c = center[f + q], sc = scale[f + q];
          for (int e = d.colptr[s]; e < d.colptr[s + 1]; ++e) {
            u_rows[static_cast<std::ptrdiff_t>(slot[d.rows[e]]) * len + q] = (d.values[e] - c) * sc;
          }
        }
        const double rest = static_cast<double>(d.n - k);
        for (int a = 0; a < len; ++a) {
          const double za = -center[f + a] * scale[f + a];
          for (int b = a; b < len; ++b) {
            double sum = 0.0;
            for (std::ptrdiff_t r = 0; r < k; ++r) sum += u_rows[r * len + a] * u_rows[r * len + b];
            sum += rest * (za * -center[f + b] * scale[f + b]);
            gram[static_cast<std::ptrdiff_t>(a) * len + b] = sum / n;
          }
        }
        for (int r = 0; r < k; ++r) slot[held[r]] = -1;
        work_done += static_cast<double>(k) * len * (len + 1) / 2;
        if (work_done > kInterruptWork) {
          work_done = 0.0;
          check_interrupt();
        }
      } else if (len <= d.n) {
        // len x len Gram, lower triangle, one loaded column at a time.
        if (dense_g == nullptr) {
          dense_buf.reset(static_cast<std::ptrdiff_t>(d.n) * small_dim + 1);
          dense_g = dense_buf.data();
        }
        for (int q = 0; q < len; ++q) load(q, dense_g + static_cast<std::ptrdiff_t>(q) * d.n);
        for (int a = 0; a < len; ++a) {
          for (int b = a; b < len; ++b) {
            gram[static_cast<std::ptrdiff_t>(a) * len + b] =
                dot(dense_g + static_cast<std::ptrdiff_t>(a) * d.n,
                    dense_g + static_cast<std::ptrdiff_t>(b) * d.n, d.n) /
                n;
          }
          work_done += (len - a + 1) * n;
          if (work_done > kInterruptWork) {
            work_done = 0.0;
            check_interrupt();
          }
        }
      } else {
        // n x n Gram of the rows: the same nonzero eigenvalues.
        const int m = d.n;
        for (std::ptrdiff_t k = 0; k < static_cast<std::ptrdiff_t>(m) * m; ++k) gram[k] = 0.0;
        for (int q = 0; q < len; ++q) {
          load(q, col_a);
          for (int a = 0; a < m; ++a) {
            if (col_a[a] == 0.0) continue;
            for (int b = a; b < m; ++b) {
              gram[static_cast<std::ptrdiff_t>(a) * m + b] += col_a[a] * col_a[b] / n;
            }
          }
          work_done += 0.5 * n * n + n;
          if (work_done > kInterruptWork) {
            work_done = 0.0;
            check_interrupt();
          }
        }
      }
      if (len > 1 && std::min(len, d.n) <= kGramDim) {
        // gram[a * m + b] with a <= b is row b, column a of the column-major
        // m x m matrix: its lower triangle, all LAPACK reads.
        const int m = len <= d.n ? len : d.n;
        const char jobz = 'N', range = 'I', uplo = 'L';
        const int il = m, iu = m;
        const double vl = 0.0, vu = 0.0, abstol = 0.0;
        int found = 0, info = 0, lwork = -1, liwork = -1, iwork_q = 0;
        double w_q = 0.0, z = 0.0;
        Buffer<double> w_buf(m);
        Buffer<int> isuppz_buf(2 * m);
        double* w = w_buf.data();
        int* isuppz = isuppz_buf.data();
        const int ldz = 1;
        F77_CALL(dsyevr)
        (&jobz, &range, &uplo, &m, gram, &m, &vl, &vu, &il, &iu, &abstol, &found, w, &z, &ldz,
         isuppz, &w_q, &lwork, &iwork_q, &liwork, &info FCONE FCONE FCONE);
        lwork = static_cast<int>(w_q);
        liwork = iwork_q;
        Buffer<double> work_buf(lwork);
        Buffer<int> iwork_buf(liwork);
        double* work = work_buf.data();
        int* iwork = iwork_buf.data();
        F77_CALL(dsyevr)
        (&jobz, &range, &uplo, &m, gram, &m, &vl, &vu, &il, &iu, &abstol, &found, w, &z, &ldz,
         isuppz, work, &lwork, iwork, &liwork, &info FCONE FCONE FCONE);
        if (info != 0 || found < 1) {
          failed = g;
          return;
        }
        curv[g] = w[0] > 0.0 ? w[0] : 0.0;
        work_done += static_cast<double>(m) * m * m;
      }
      if (work_done > kInterruptWork || g % 64 == 63) {
        work_done = 0.0;
        check_interrupt();
      }
    }
  };
  run_at_boundary(body);
  d.release.release();
  if (failed >= 0) Rf_error("korvane: the curvature of group %d failed", failed + 1);
  UNPROTECT(1);
  return out;
}

namespace {

// How solver coefficients become the caller's: solver column j is caller
// column map[j], multiplied by scale[j] and the response's scale; centring
// moves the intercept by center[j] times the coefficient on the column's
// scale. `user_group` (optional) numbers each caller column's group from 1.
struct CallerScale {
  const int* map;
  const double* center;  // optional
  const double* scale;
  double yscale;
  const int* user_group;  // optional
  int n_user_groups;
};

// Turns the first `n_fit` columns of `sc` from the solver's numbering and
// scale into the caller's, in place: entries that scale to zero are dropped,
// each column is sorted by caller row. Writes per column the intercept's
// shift (summed in solver column order, as a full column would sum it) and
// the counts of nonzero columns and groups. One call per coefficient matrix
// (a family with several linear predictors calls it once for each). True
// when every coefficient is finite.
bool to_caller_columns(SparseColumns& sc, int n_fit, const CallerScale& cs, double* shift,
                       int* df, int* dfgroup) {
  std::vector<std::pair<int, double>> col;
  Buffer<int> marked(cs.n_user_groups + 1);  // last fit (from 1) that counted the group
  bool finite = true;
  std::int64_t w = 0, b = 0;
  for (int l = 0; l < n_fit; ++l) {
    const std::int64_t e = sc.end[l];
    col.clear();
    for (std::int64_t k = b; k < e; ++k) col.emplace_back(sc.index[k], sc.value[k]);
    std::sort(col.begin(), col.end(),
              [](const std::pair<int, double>& u, const std::pair<int, double>& v) {
                return u.first < v.first;
              });
    double s = 0.0;
    std::size_t kept = 0;
    for (const auto& jv : col) {
      const int j = jv.first;
      const double v = jv.second * cs.scale[j];
      if (cs.center != nullptr && v != 0.0) s += cs.center[j] * v;
      const double u = cs.yscale != 1.0 ? v * cs.yscale : v;
      finite = finite && std::isfinite(u);
      if (u == 0.0) continue;
      col[kept++] = {cs.map[j], u};
    }
    col.resize(kept);
    std::sort(col.begin(), col.end(),
              [](const std::pair<int, double>& u, const std::pair<int, double>& v) {
                return u.first < v.first;
              });
    int groups = 0;
    for (const auto& jv : col) {
      sc.index[w] = jv.first;
      sc.value[w] = jv.second;
      ++w;
      if (cs.user_group != nullptr && marked[cs.user_group[jv.first]] != l + 1) {
        marked[cs.user_group[jv.first]] = l + 1;
        ++groups;
      }
    }
    shift[l] = s;
    df[l] = static_cast<int>(kept);
    dfgroup[l] = groups;
    sc.end[l] = w;
    b = e;
  }
  sc.end.resize(n_fit);
  return finite;
}

void free_sparse_columns(SEXP holder) {
  delete static_cast<SparseColumns*>(R_ExternalPtrAddr(holder));
  R_ClearExternalPtr(holder);
}

// The Matrix package's "dgCMatrix" of p rows and n_fit columns from the
// columns in the handle (caller numbering, see to_caller_columns), which it
// frees; `dimnames`: R_NilValue or a list of row names and (at least n_fit)
// column names. The caller has the Matrix package loaded.
SEXP sparse_matrix(SEXP holder, int p, int n_fit, SEXP dimnames) {
  const auto* sc = static_cast<const SparseColumns*>(R_ExternalPtrAddr(holder));
  const std::int64_t nnz = n_fit > 0 ? sc->end[n_fit - 1] : 0;
  if (nnz > std::numeric_limits<int>::max()) {
    Rf_error("korvane: the path has more than 2^31 - 1 nonzero coefficients");
  }
  SEXP mat = PROTECT(R_do_new_object(R_do_MAKE_CLASS("dgCMatrix")));
  SEXP iv = PROTECT(Rf_allocVector(INTSXP, nnz));
  SEXP xv = PROTECT(Rf_allocVector(REALSXP, nnz));
  SEXP pv = PROTECT(Rf_allocVector(INTSXP, static_cast<R_xlen_t>(n_fit) + 1));
  SEXP dim = PROTECT(Rf_allocVector(INTSXP, 2));
  if (nnz > 0) {
    std::memcpy(INTEGER(iv), sc->index.data(), sizeof(int) * nnz);
    std::memcpy(REAL(xv), sc->value.data(), sizeof(double) * nnz);
  }
  INTEGER(pv)[0] = 0;
  for (int l = 0; l < n_fit; ++l) INTEGER(pv)[l + 1] = static_cast<int>(sc->end[l]);
  free_sparse_columns(holder);
  INTEGER(dim)[0] = p;
  INTEGER(dim)[1] = n_fit;
  R_do_slot_assign(mat, Rf_install("i"), iv);
  R_do_slot_assign(mat, Rf_install("p"), pv);
  R_do_slot_assign(mat, Rf_install("x"), xv);
  R_do_slot_assign(mat, Rf_install("Dim"), dim);
  if (!Rf_isNull(dimnames)) {
    SEXP dn = PROTECT(Rf_allocVector(VECSXP, 2));
    SET_VECTOR_ELT(dn, 0, VECTOR_ELT(dimnames, 0));
    SEXP cn = VECTOR_ELT(dimnames, 1);
    if (!Rf_isNull(cn)) {
      SEXP cols = PROTECT(Rf_allocVector(STRSXP, n_fit));
      for (int l = 0; l < n_fit; ++l) SET_STRING_ELT(cols, l, STRING_ELT(cn, l));
      SET_VECTOR_ELT(dn, 1, cols);
      UNPROTECT(1);
    }
    R_do_slot_assign(mat, Rf_install("Dimnames"), dn);
    UNPROTECT(1);
  }
  UNPROTECT(5);
  return mat;
}

}  // namespace

// One path of the front end's model. `req` holds the solver's layout (its
// own column order), penalty, sequence, limits and optional start; the result
// holds the fits in the caller's column order, on the caller's scale.
extern "C" SEXP kv_path(SEXP req) {
  PathArgs a{};
  a.design = read_design(req);
  const int p = a.design.p;
  const int n = a.design.n;
  const int loss = int_scalar(req, "loss");
  if (loss < 0 || loss > static_cast<int>(LossKind::multinomial)) Rf_error("korvane: bad loss");
  SurvivalArgs surv;
  if (loss == static_cast<int>(LossKind::cox)) {
    surv = read_survival(req, n);
    if (int_scalar(req, "intercept") != 0) Rf_error("korvane: a Cox model has no intercept");
  }
  a.loss = static_cast<LossKind>(loss);
  // K linear predictors per observation: the vectors of observations hold
  // n K values, the solver's columns are those of the stacked design.
  a.classes = has_field(req, "classes") ? int_scalar(req, "classes") : 1;
  a.stacked_intercepts = has_field(req, "stacked_intercepts") &&
                         int_scalar(req, "stacked_intercepts") != 0;
  if (a.classes < 1 || (a.classes == 1 && a.stacked_intercepts) ||
      (a.loss == LossKind::multinomial && a.classes < 2) ||
      (a.classes > 1 && a.loss != LossKind::multinomial && a.loss != LossKind::gaussian &&
       a.loss != LossKind::least_squares)) {
    Rf_error("korvane: bad number of linear predictors for this loss");
  }
  const std::int64_t stacked_n = static_cast<std::int64_t>(n) * a.classes;
  const std::int64_t solver_p = static_cast<std::int64_t>(p) * a.classes +
                                (a.stacked_intercepts ? a.classes : 0);
  if (stacked_n > std::numeric_limits<int>::max() || solver_p > std::numeric_limits<int>::max()) {
    Rf_error("korvane: too many observations or columns for the classes");
  }
  const int nk = static_cast<int>(stacked_n);
  const int ps = static_cast<int>(solver_p);
  a.n_solver_vars = ps;
  a.obs.classes = a.classes;
  a.obs.weight = real_or_null(req, "weights", nk);
  a.obs.offset = real_or_null(req, "offset", nk);
  if (a.loss == LossKind::glm) {
    const int link = int_scalar(req, "link"), variance = int_scalar(req, "variance");
    if (link < 0 || link >= kLinkCount || variance < 0 || variance >= kVarianceCount) {
      Rf_error("korvane: bad link or variance");
    }
    a.obs.link = static_cast<Link>(link);
    a.obs.variance = static_cast<Variance>(variance);
  }
  if (a.loss == LossKind::least_squares && (a.obs.weight != nullptr || a.obs.offset != nullptr)) {
    Rf_error("korvane: least squares takes no weights or offset");
  }
  a.map = INTEGER(field(req, "map0", INTSXP, p));
  a.center = real_or_null(req, "center", p);
  a.scale = REAL(field(req, "scale", REALSXP, p));
  a.response = REAL(field(req, "y", REALSXP, nk));
  a.n_groups = Rf_length(field(req, "group_first", INTSXP, -1));
  const int ng = a.n_groups;
  a.group_first = INTEGER(field(req, "group_first", INTSXP, ng));
  a.group_last = INTEGER(field(req, "group_last", INTSXP, ng));
  a.n_subgroups = Rf_length(field(req, "sub_first", INTSXP, -1));
  a.sub_first = INTEGER(field(req, "sub_first", INTSXP, a.n_subgroups));
  a.sub_last = INTEGER(field(req, "sub_last", INTSXP, a.n_subgroups));
  a.gsub_first = INTEGER(field(req, "gsub_first", INTSXP, ng));
  a.gsub_last = INTEGER(field(req, "gsub_last", INTSXP, ng));
  a.group_weight = REAL(field(req, "group_weight", REALSXP, ng));
  a.var_weight = REAL(field(req, "var_weight", REALSXP, ps));
  a.curvature = REAL(field(req, "curvature", REALSXP, ng));
  a.lower = REAL(field(req, "lower", REALSXP, ng));
  a.upper = REAL(field(req, "upper", REALSXP, ng));
  a.var_lower = REAL(field(req, "var_lower", REALSXP, ps));
  a.var_upper = REAL(field(req, "var_upper", REALSXP, ps));
  a.n_lambda = Rf_length(field(req, "lambda", REALSXP, -1));
  a.lambda = REAL(field(req, "lambda", REALSXP, a.n_lambda));
  a.lambda_before = real_scalar(req, "lambda_before");
  a.subgroup_factor = real_scalar(req, "subgroup_factor");
  a.element_factor = real_scalar(req, "element_factor");
  a.limits = Limits{real_scalar(req, "tol"), int_scalar(req, "max_passes"),
                    int_scalar(req, "max_active_groups"), int_scalar(req, "intercept")};
  a.max_nonzero_groups = int_scalar(req, "max_nonzero_groups");
  a.start = real_or_null(req, "start", static_cast<R_xlen_t>(ps) + 1);
  a.start_gradient = a.start != nullptr ? real_or_null(req, "start_gradient", ps) : nullptr;
  const char* fault =
      layout_fault(ng, a.group_first, a.group_last, ps, a.n_subgroups, a.sub_first, a.sub_last,
                   a.gsub_first, a.gsub_last);
  if (fault != nullptr) Rf_error("korvane: bad group layout: %s", fault);
  // Element runs: every group and subgroup starts and ends on a run.
  a.element_block = has_field(req, "element_block") ? int_scalar(req, "element_block") : 1;
  if (has_field(req, "full_gram")) a.full_gram = int_scalar(req, "full_gram") != 0;
  if (a.element_block < 1) Rf_error("korvane: bad element block");
  if (a.element_block > 1) {
    const int bs = a.element_block;
    auto aligned = [bs](int first1, int last1) { return (first1 - 1) % bs == 0 && last1 % bs == 0; };
    for (int g = 0; g < ng; ++g) {
      if (!aligned(a.group_first[g], a.group_last[g])) {
        Rf_error("korvane: a group does not start and end on an element block");
      }
    }
    for (int k = 0; k < a.n_subgroups; ++k) {
      if (!aligned(a.sub_first[k], a.sub_last[k])) {
        Rf_error("korvane: a subgroup does not start and end on an element block");
      }
    }
  }
  for (int j = 0; j < p; ++j) {
    if (a.map[j] < 0 || a.map[j] >= p) Rf_error("korvane: bad column map");
  }
  if (a.limits.max_active_groups < 1 || a.limits.max_active_groups > ng) {
    Rf_error("korvane: bad capacity of the active list");
  }
  const int nl = a.n_lambda;
  const int cap = a.limits.max_active_groups;

  // Outputs, allocated before the solver runs.
  // Optional: the response's scale (coefficients and intercepts come back
  // multiplied by it) and each user column's group, for the counts of
  // nonzero columns and groups per fit.
  const double* yscale_p = real_or_null(req, "yscale", 1);
  const double yscale = yscale_p != nullptr ? yscale_p[0] : 1.0;
  int n_user_groups = 0;
  const int* user_group = nullptr;
  if (has_field(req, "user_group")) {
    user_group = INTEGER(field(req, "user_group", INTSXP, p));
    n_user_groups = int_scalar(req, "n_user_groups");
  }
  for (int j = 0; user_group != nullptr && j < p; ++j) {
    if (user_group[j] < 1 || user_group[j] > n_user_groups) Rf_error("korvane: bad user groups");
  }
  const char* names[] = {"n_fitted", "a0",         "beta",          "lambda", "deviance",
                         "n_active", "npasses",    "error_code",   "active_groups", "sweeps",
                         "df",       "dfgroup",    "finite"};
  const int n_out = 13;
  SEXP out = PROTECT(Rf_allocVector(VECSXP, n_out));
  SEXP nm = PROTECT(Rf_allocVector(STRSXP, n_out));
  for (int k = 0; k < n_out; ++k) SET_STRING_ELT(nm, k, Rf_mkChar(names[k]));
  Rf_setAttrib(out, R_NamesSymbol, nm);
  SEXP n_fitted = Rf_allocVector(INTSXP, 1);
  SET_VECTOR_ELT(out, 0, n_fitted);
  SEXP a0 = Rf_allocVector(REALSXP, nl);
  SET_VECTOR_ELT(out, 1, a0);
  // The coefficient matrix (slot 2) is made once the path is known.
  SEXP dimnames = R_NilValue;
  if (has_field(req, "dimnames")) {
    dimnames = field(req, "dimnames", VECSXP, 2);
    if (Rf_xlength(VECTOR_ELT(dimnames, 0)) != ps || Rf_xlength(VECTOR_ELT(dimnames, 1)) != nl) {
      Rf_error("korvane: engine field 'dimnames' has the wrong shape");
    }
  }
  // The fits' nonzero coefficients grow in C++ memory owned by this handle,
  // which R releases should an allocation of R's fail before it is freed.
  SEXP holder = PROTECT(R_MakeExternalPtr(nullptr, R_NilValue, R_NilValue));
  R_RegisterCFinalizerEx(holder, free_sparse_columns, TRUE);
  SEXP lambda_out = Rf_allocVector(REALSXP, nl);
  SET_VECTOR_ELT(out, 3, lambda_out);
  SEXP dev = Rf_allocVector(REALSXP, nl);
  SET_VECTOR_ELT(out, 4, dev);
  SEXP n_active = Rf_allocVector(INTSXP, nl);
  SET_VECTOR_ELT(out, 5, n_active);
  SEXP npasses = Rf_allocVector(INTSXP, 1);
  SET_VECTOR_ELT(out, 6, npasses);
  SEXP code = Rf_allocVector(INTSXP, 1);
  SET_VECTOR_ELT(out, 7, code);
  SEXP active = Rf_allocVector(INTSXP, cap);
  SET_VECTOR_ELT(out, 8, active);
  SEXP sweeps = Rf_allocVector(REALSXP, nl);
  SET_VECTOR_ELT(out, 9, sweeps);
  SEXP df = Rf_allocVector(INTSXP, nl);
  SET_VECTOR_ELT(out, 10, df);
  SEXP dfgroup = Rf_allocVector(INTSXP, nl);
  SET_VECTOR_ELT(out, 11, dfgroup);
  SEXP finite = Rf_allocVector(LGLSXP, 1);
  SET_VECTOR_ELT(out, 12, finite);
  std::memset(INTEGER(df), 0, sizeof(int) * nl);
  std::memset(INTEGER(dfgroup), 0, sizeof(int) * nl);
  LOGICAL(finite)[0] = 1;
  INTEGER(n_fitted)[0] = 0;
  INTEGER(npasses)[0] = 0;
  INTEGER(code)[0] = 0;
  std::memset(REAL(a0), 0, sizeof(double) * nl);
  std::memset(REAL(lambda_out), 0, sizeof(double) * nl);
  std::memset(REAL(dev), 0, sizeof(double) * nl);
  std::memset(REAL(sweeps), 0, sizeof(double) * nl);
  std::memset(INTEGER(n_active), 0, sizeof(int) * nl);
  std::memset(INTEGER(active), 0, sizeof(int) * cap);

  auto body = [&] {
    auto* sc = new SparseColumns;
    R_SetExternalPtrAddr(holder, sc);
    PathOutput po{INTEGER(n_fitted), REAL(a0),    nullptr,          INTEGER(active),
                  INTEGER(n_active), REAL(lambda_out), INTEGER(npasses), INTEGER(code),
                  nullptr,           REAL(dev)};
    po.sweeps_path = REAL(sweeps);
    po.sparse_coef = sc;
    switch (a.loss) {
      case LossKind::least_squares:
        fit_design<LeastSquaresBlocks>(a, po);
        break;
      case LossKind::binomial:
        fit_design<NewtonLoss<BinomialLogit>>(a, po);
        break;
      case LossKind::poisson:
        fit_design<NewtonLoss<PoissonLog>>(a, po);
        break;
      case LossKind::gaussian:
        fit_design<NewtonLoss<GaussianIdentity>>(a, po);
        break;
      case LossKind::glm:
        fit_design<NewtonLoss<GenericGlm>>(a, po);
        break;
      case LossKind::cox: {
        CoxRiskSets risk(n, surv.start, surv.stop, surv.status, surv.strata, a.obs.weight,
                         surv.efron);
        a.obs.cox = &risk;
        fit_design<NewtonLoss<CoxPartial>>(a, po);
        a.obs.cox = nullptr;
        break;
      }
      case LossKind::multinomial: {
        // The whole Hessian (see SoftmaxHessian), for single columns and
        // groups alike: a kept group's block takes its bounds from the
        // whole Hessian's block.
        SoftmaxHessian hessian(n, a.classes);
        a.obs.softmax = &hessian;
        fit_design<NewtonLoss<MultinomialLogit>>(a, po);
        a.obs.softmax = nullptr;
        break;
      }
    }
    if (a.classes > 1) {
      // A stacked fit comes back in the solver's columns and scale, sorted:
      // the front end sorts its coefficients into one matrix per class.
      Buffer<int> identity(ps);
      Buffer<double> unit(ps);
      for (int j = 0; j < ps; ++j) {
        identity[j] = j;
        unit[j] = 1.0;
      }
      const CallerScale solver_cs{identity.data(), nullptr, unit.data(), 1.0, nullptr, 0};
      Buffer<double> no_shift(nl);
      LOGICAL(finite)[0] = to_caller_columns(*sc, INTEGER(n_fitted)[0], solver_cs, no_shift.data(),
                                             INTEGER(df), INTEGER(dfgroup))
                               ? 1
                               : 0;
      return;
    }
    const CallerScale cs{a.map, a.center, a.scale, yscale, user_group, n_user_groups};
    Buffer<double> shift(nl);
    const bool all_finite =
        to_caller_columns(*sc, INTEGER(n_fitted)[0], cs, shift.data(), INTEGER(df),
                          INTEGER(dfgroup));
    for (int l = 0; l < INTEGER(n_fitted)[0]; ++l) {
      REAL(a0)[l] -= shift[l];
      if (yscale != 1.0) REAL(a0)[l] *= yscale;
    }
    bool a0_finite = true;
    for (int l = 0; l < INTEGER(n_fitted)[0]; ++l) a0_finite = a0_finite && std::isfinite(REAL(a0)[l]);
    LOGICAL(finite)[0] = all_finite && a0_finite ? 1 : 0;
  };
  run_at_boundary(body);
  SET_VECTOR_ELT(out, 2, sparse_matrix(holder, ps, INTEGER(n_fitted)[0], dimnames));
  UNPROTECT(3);
  return out;
}

// A large block of fresh memory, about to be written whole and then read
// many times, is best backed by huge pages where the system offers them on
// request: far fewer page faults while it is written, far fewer TLB misses
// while the fits read it. A hint only; nothing changes where it is ignored.
static void advise_huge_pages(double* data, std::size_t count) {
#if defined(__linux__) && defined(MADV_HUGEPAGE)
  const std::size_t bytes = count * sizeof(double);
  if (bytes < (std::size_t{8} << 20)) return;
  const std::uintptr_t page = 4096;
  const auto b = reinterpret_cast<std::uintptr_t>(data);
  const std::uintptr_t start = (b + page - 1) & ~(page - 1);
  const std::uintptr_t end = (b + bytes) & ~(page - 1);
  if (end > start) madvise(reinterpret_cast<void*>(start), end - start, MADV_HUGEPAGE);
#else
  (void)data;
  (void)count;
#endif
}

// The rows `rows` (1-based, in any order) of the dense double matrix `x`, as a
// new matrix: the training part of a fold. One gather per column, straight
// into the result, with no index checks in the loop (they are made first).
extern "C" SEXP kv_take_rows(SEXP req) {
  SEXP x = field(req, "x", REALSXP, -1);
  SEXP rows = field(req, "rows", INTSXP, -1);
  if (!Rf_isMatrix(x)) Rf_error("korvane: kv_take_rows needs a double matrix");
  const int n = Rf_nrows(x);
  const int p = Rf_ncols(x);
  const int m = Rf_length(rows);
  const int* idx = INTEGER(rows);
  for (int k = 0; k < m; ++k) {
    if (idx[k] < 1 || idx[k] > n) Rf_error("korvane: row index out of range");
  }
  SEXP out = PROTECT(Rf_allocMatrix(REALSXP, m, p));
  const double* src = REAL(x);
  double* dst = REAL(out);
  advise_huge_pages(dst, static_cast<std::size_t>(m) * static_cast<std::size_t>(p));
  for (int j = 0; j < p; ++j) {
    const double* col = src + static_cast<std::ptrdiff_t>(j) * n - 1;  // 1-based rows
    double* o = dst + static_cast<std::ptrdiff_t>(j) * m;
    for (int k = 0; k < m; ++k) o[k] = col[idx[k]];
    if (j % 1024 == 1023) R_CheckUserInterrupt();  // no C++ object is alive here
  }
  SEXP dn = Rf_getAttrib(x, R_DimNamesSymbol);
  if (!Rf_isNull(dn)) {
    SEXP names = PROTECT(Rf_allocVector(VECSXP, 2));
    SEXP rn = VECTOR_ELT(dn, 0);
    if (!Rf_isNull(rn)) {
      SEXP sub = PROTECT(Rf_allocVector(STRSXP, m));
      for (int k = 0; k < m; ++k) SET_STRING_ELT(sub, k, STRING_ELT(rn, idx[k] - 1));
      SET_VECTOR_ELT(names, 0, sub);
      UNPROTECT(1);
    }
    SET_VECTOR_ELT(names, 1, VECTOR_ELT(dn, 1));
    Rf_setAttrib(out, R_DimNamesSymbol, names);
    UNPROTECT(1);
  }
  UNPROTECT(1);
  return out;
}

// The Cox family at a linear predictor: pseudo-residuals u, working weights
// h and the loss (minus the weighted log partial likelihood plus the
// saturated model's), for the front end's null model, deviances and checks.
extern "C" SEXP kv_cox_eval(SEXP req) {
  SEXP eta_s = field(req, "eta", REALSXP, -1);
  const int n = static_cast<int>(Rf_xlength(eta_s));
  const SurvivalArgs surv = read_survival(req, n);
  const double* w = real_or_null(req, "weights", n);
  const double* eta = REAL(eta_s);
  const bool grad = int_scalar(req, "gradient") != 0;
  SEXP out = PROTECT(Rf_allocVector(VECSXP, 4));
  SEXP u = PROTECT(Rf_allocVector(REALSXP, grad ? n : 0));
  SEXP h = PROTECT(Rf_allocVector(REALSXP, grad ? n : 0));
  SEXP loss = PROTECT(Rf_allocVector(REALSXP, 1));
  SEXP events = PROTECT(Rf_allocVector(INTSXP, 1));
  SET_VECTOR_ELT(out, 0, u);
  SET_VECTOR_ELT(out, 1, h);
  SET_VECTOR_ELT(out, 2, loss);
  SET_VECTOR_ELT(out, 3, events);
  SEXP nm = PROTECT(Rf_allocVector(STRSXP, 4));
  SET_STRING_ELT(nm, 0, Rf_mkChar("u"));
  SET_STRING_ELT(nm, 1, Rf_mkChar("h"));
  SET_STRING_ELT(nm, 2, Rf_mkChar("loss"));
  SET_STRING_ELT(nm, 3, Rf_mkChar("events"));
  Rf_setAttrib(out, R_NamesSymbol, nm);
  double* up = grad ? REAL(u) : nullptr;
  double* hp = grad ? REAL(h) : nullptr;
  double* lp = REAL(loss);
  int* ev = INTEGER(events);
  // (more than one evaluation after the one sort: for timing the evaluation)
  const int evaluations = has_field(req, "evaluations") ? int_scalar(req, "evaluations") : 1;
  auto body = [&] {
    CoxRiskSets risk(n, surv.start, surv.stop, surv.status, surv.strata, w, surv.efron);
    for (int k = 1; k < evaluations; ++k) {
      risk.evaluate(eta, up, hp);
      check_interrupt();
    }
    lp[0] = risk.evaluate(eta, up, hp);
    ev[0] = risk.n_events();
  };
  run_at_boundary(body);
  UNPROTECT(6);
  return out;
}

namespace {

// Row numbers (from 1) and column numbers (from 1) of a request, checked
// against the design: `rows` may be absent (every row).
struct Selection {
  int n_rows;
  const int* rows;  // nullptr: rows 1 .. n
  int n_cols;
  const int* cols;
};

Selection read_selection(SEXP req, const DesignArgs& d) {
  Selection sel{d.n, nullptr, 0, nullptr};
  if (has_field(req, "rows")) {
    SEXP rows = field(req, "rows", INTSXP, -1);
    sel.n_rows = Rf_length(rows);
    sel.rows = INTEGER(rows);
    for (int k = 0; k < sel.n_rows; ++k) {
      if (sel.rows[k] < 1 || sel.rows[k] > d.n) Rf_error("korvane: row index out of range");
    }
  }
  SEXP cols = field(req, "cols", INTSXP, -1);
  sel.n_cols = Rf_length(cols);
  sel.cols = INTEGER(cols);
  for (int k = 0; k < sel.n_cols; ++k) {
    if (sel.cols[k] < 1 || sel.cols[k] > d.p) Rf_error("korvane: column index out of range");
  }
  return sel;
}

// Observation i (from 0) of dense column j: stored row i, or i + hole_len
// from the left-out block on.
inline double dense_value(const DesignArgs& d, int j, int i) {
  const int r = i < d.hole_first ? i : i + d.hole_len;
  return d.values[static_cast<std::ptrdiff_t>(j) * d.stride + r];
}

}  // namespace

// The block of a dense design (a mapped one included) at the rows `rows`
// (optional) and columns `cols` (from 1, any order), as a new matrix: a
// fold's held-out rows, or a few columns, read without touching the rest.
extern "C" SEXP kv_design_block(SEXP req) {
  const DesignArgs d = read_design(req);
  if (d.sparse) Rf_error("korvane: kv_design_block reads dense designs");
  const Selection sel = read_selection(req, d);
  SEXP out = PROTECT(Rf_allocMatrix(REALSXP, sel.n_rows, sel.n_cols));
  double* o = REAL(out);
  for (int k = 0; k < sel.n_cols; ++k) {
    const int j = sel.cols[k] - 1;
    double* dst = o + static_cast<std::ptrdiff_t>(k) * sel.n_rows;
    if (sel.rows == nullptr) {
      for (int i = 0; i < sel.n_rows; ++i) dst[i] = dense_value(d, j, i);
    } else {
      for (int i = 0; i < sel.n_rows; ++i) dst[i] = dense_value(d, j, sel.rows[i] - 1);
    }
    if (k % 256 == 255) R_CheckUserInterrupt();  // no C++ object is alive here
  }
  UNPROTECT(1);
  return out;
}

// The products X[rows, cols] B for a dense design, B (length(cols) x k) the
// coefficients of the columns `cols`: fitted values from a few columns of a
// large design, one column of it in memory at a time.
extern "C" SEXP kv_design_times(SEXP req) {
  const DesignArgs d = read_design(req);
  if (d.sparse) Rf_error("korvane: kv_design_times reads dense designs");
  const Selection sel = read_selection(req, d);
  SEXP b = field(req, "coef", REALSXP, -1);
  if (!Rf_isMatrix(b) || Rf_nrows(b) != sel.n_cols) Rf_error("korvane: bad coefficient matrix");
  const int k_out = Rf_ncols(b);
  SEXP out = PROTECT(Rf_allocMatrix(REALSXP, sel.n_rows, k_out));
  double* o = REAL(out);
  std::memset(o, 0, sizeof(double) * static_cast<std::size_t>(sel.n_rows) * k_out);
  const double* bv = REAL(b);
  double* col = reinterpret_cast<double*>(R_alloc(sel.n_rows > 0 ? sel.n_rows : 1, sizeof(double)));
  for (int k = 0; k < sel.n_cols; ++k) {
    const int j = sel.cols[k] - 1;
    for (int i = 0; i < sel.n_rows; ++i) {
      col[i] = dense_value(d, j, sel.rows == nullptr ? i : sel.rows[i] - 1);
    }
    for (int c = 0; c < k_out; ++c) {
      const double coef = bv[static_cast<std::ptrdiff_t>(c) * sel.n_cols + k];
      if (coef == 0.0) continue;
      double* dst = o + static_cast<std::ptrdiff_t>(c) * sel.n_rows;
      for (int i = 0; i < sel.n_rows; ++i) dst[i] += col[i] * coef;
    }
    if (k % 256 == 255) R_CheckUserInterrupt();  // no C++ object is alive here
  }
  UNPROTECT(1);
  return out;
}
