// The Cox proportional-hazards family of the Newton loss: minus the weighted
// log partial likelihood, which couples the observations through their risk
// sets.
//
// Observation i has an exit time t_i (its event or censoring time), an entry
// time s_i (counting-process data; -infinity otherwise), an event indicator
// d_i, a stratum and a prior weight w_i. Within a stratum, let T_1 < ... < T_K
// be the distinct times of events of positive weight; the risk set of T_k is
// R_k = {i : s_i < T_k <= t_i}, its deaths D_k = {i in R_k : d_i = 1,
// t_i = T_k}, with weight W_k = sum_{D_k} w_i and count m_k. With a_i =
// w_i exp(eta_i) and S_k = sum_{R_k} a_i, the loss is, summed over strata,
//   Breslow:  sum_k W_k log S_k                              - sum_{d_i=1} w_i eta_i + C,
//   Efron:    sum_k (W_k / m_k) sum_{r<m_k} log(S_k - r/m_k E_k) - sum_{d_i=1} w_i eta_i + C,
// E_k = sum_{D_k} a_i. The constant C is minus the saturated log partial
// likelihood (each tied set of deaths alone in its risk set), so that twice
// the loss is the deviance (0 at the saturated model). The pseudo-residual
// and the diagonal of the Hessian are
//   u_i = w_i d_i - a_i sum_k c_ik / D_ik,    h_i = a_i sum_k c_ik / D_ik - a_i^2 sum_k c_ik^2 / D_ik^2
// (weights W_k / m_k per term for Efron, c_ik the share of a_i in the term's
// denominator: 1, or 1 - r/m_k for a death of the tied set).
//
// Cost. The times are sorted once per fit: every observation gets the slots
// of its entry and exit among its stratum's event times. An evaluation then
// scatters a_i into its slots, forms every S_k by one suffix sum per stratum,
// and every observation's sums over its risk sets as a difference of two
// prefix sums: O(n + K) per evaluation, never O(n^2).
//
// The largest eta is factored out of every exponential, so that no a_i
// overflows; the sums over risk sets are formed on that scale.
//
// The whole Hessian (Breslow ties). With v_k = a o 1{R_k} and s1_i the sum of
// W_k / S_k over the events i is at risk at,
//   H = diag(a o s1) - sum_k (W_k / S_k^2) v_k v_k':
// a diagonal part and one rank-one term per event time. For a column x of the
// design, v_k' x = sum_{R_k} a_i x_i is formed for every k at once by the same
// suffix sums as S_k, so x' H z for columns x, z costs O(n) for the diagonal
// and O(K) in event-time space once both projections are known; a Newton
// model that keeps the projections of its working columns (CoxCoupling
// below) takes coordinate steps on the exact Hessian for O(n + K) each.
#ifndef KORVANE_COX_H
#define KORVANE_COX_H

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <limits>
#include <numeric>

#include <type_traits>

#include "core.h"
#include "design.h"
#include "kernels.h"
#include "family.h"
#include "row_pool.h"

namespace korvane {

// The risk-set structure of one fit's survival data, built once, with the
// work arrays of its evaluations.
class CoxRiskSets {
 public:
  // `stop` and `status` (0 or 1) per observation; `start` (null: none) the
  // entry times, each below its stop; `strata` (null: one) stratum codes
  // 0 .. n-1; `weight` (null: all one). The caller has checked all of it.
  CoxRiskSets(int n, const double* start, const double* stop, const int* status,
              const int* strata, const double* weight, bool efron)
      : n_(n),
        efron_(efron),
        counting_(start != nullptr),
        weight_(weight),
        entry_(n),
        exit_(n),
        death_slot_(n),
        a_(n) {
    // Observations ordered by stratum, then exit time.
    Buffer<int> order(n);
    std::iota(order.data(), order.data() + n, 0);
    auto stratum = [strata](int i) { return strata != nullptr ? strata[i] : 0; };
    std::sort(order.data(), order.data() + n, [&](int i, int j) {
      const int si = stratum(i), sj = stratum(j);
      if (si != sj) return si < sj;
      return stop[i] < stop[j];
    });
    // Distinct event times of each stratum, in the order above; a stratum's
    // slots are its K event times followed by one slot past the last.
    Buffer<double> times(n);
    Buffer<int> slot_stratum_first(n + 1);
    int n_slots = 0, n_times = 0;
    for (int a = 0; a < n;) {
      const int s = stratum(order[a]);
      int b = a;
      const int first_time = n_times;
      while (b < n && stratum(order[b]) == s) {
        const int i = order[b];
        if (status[i] != 0 && w(i) > 0.0 &&
            (n_times == first_time || times[n_times - 1] != stop[i])) {
          times[n_times++] = stop[i];
        }
        ++b;
      }
      const int k = n_times - first_time;
      // every observation of the stratum: its entry and exit slots
      for (int c = a; c < b; ++c) {
        const int i = order[c];
        const double* t0 = times.data() + first_time;
        exit_[i] = n_slots + static_cast<int>(std::upper_bound(t0, t0 + k, stop[i]) - t0);
        entry_[i] = counting_
                        ? n_slots + static_cast<int>(std::upper_bound(t0, t0 + k, start[i]) - t0)
                        : n_slots;
        death_slot_[i] = status[i] != 0 && w(i) > 0.0 ? exit_[i] - 1 : -1;
      }
      slot_stratum_first[n_strata_++] = n_slots;
      n_slots += k + 1;
      a = b;
    }
    n_slots_ = n_slots;
    stratum_first_.reset(n_strata_ + 1);
    for (int s = 0; s < n_strata_; ++s) stratum_first_[s] = slot_stratum_first[s];
    stratum_first_[n_strata_] = n_slots;
    death_weight_.reset(n_slots);
    death_count_.reset(n_slots);
    out_.reset(n_slots);
    in_.reset(n_slots);
    dead_.reset(n_slots);
    c1_.reset(n_slots + 1);
    c2_.reset(n_slots + 1);
    if (efron_) {
      e1_.reset(n_slots);
      e2_.reset(n_slots);
    } else {
      slot_w_.reset(n_slots);
      proj_out_.reset(n_slots);
      proj_in_.reset(n_slots);
      diag_.reset(n);
      model_a_.reset(n);
    }
    for (int i = 0; i < n; ++i) {
      if (death_slot_[i] < 0) continue;
      death_weight_[death_slot_[i]] += w(i);
      death_count_[death_slot_[i]] += 1;
    }
    // The saturated log partial likelihood, negated: a tied set alone in its
    // risk set, its members at one linear predictor.
    saturated_ = 0.0;
    for (int k = 0; k < n_slots; ++k) {
      const double dw = death_weight_[k];
      if (!(dw > 0.0)) continue;
      saturated_ += dw * std::log(dw);
      if (efron_) {
        const int m = death_count_[k];
        double s = 0.0;
        for (int r = 0; r < m; ++r) s += std::log(static_cast<double>(m - r) / m);
        saturated_ += dw / m * s;
      }
    }
    n_events_ = 0;
    for (int k = 0; k < n_slots; ++k) n_events_ += death_count_[k];
    deaths_.reset(n_events_);
    for (int i = 0, e = 0; i < n; ++i) {
      if (death_slot_[i] >= 0) deaths_[e++] = i;
    }
  }

  int n_events() const { return n_events_; }

  // Whether the last evaluation with a gradient kept the parts of the whole
  // Hessian (see the top of the file): Breslow ties only.
  bool couples() const { return !efron_; }
  // Whether the whole Hessian is worth its cost: a step of its model reads
  // and moves two vectors of the slots' length besides the column's n
  // values. With distinct event times nearly as many as observations that
  // doubles the cost of every pass over a large working set, which the
  // fewer models do not win back; with many ties, or few events among many
  // observations, it costs little.
  bool couples_cheaply() const {
    return couples() && 2 * static_cast<std::ptrdiff_t>(n_slots_) <= n_;
  }
  int n_slots() const { return n_slots_; }
  int n() const { return n_; }
  // At the point of the last evaluation with a gradient: the diagonal part
  // a_i s1_i, and W_k / S_k^2 per slot (0 where no event).
  const double* hessian_diagonal() const { return diag_.data(); }
  const double* slot_weight() const { return slot_w_.data(); }

  // out_k = v_k' z = sum_{i in R_k} a_i z_i for every slot k, with the a_i of
  // the last evaluation with a gradient.
  void project(const double* z, double* out) {
    project_with(out, [z](int i) { return z[i]; });
  }

  // project of z_i = value(i), formed as it is read.
  template <class Value>
  void project_with(double* out, Value&& value) {
    double* o = proj_out_.data();
    double* in = proj_in_.data();
    for (int k = 0; k < n_slots_; ++k) o[k] = in[k] = 0.0;
    const double* a = model_a_.data();
    const int* ex = exit_.data();
    if (counting_) {
      const int* en = entry_.data();
      for (int i = 0; i < n_; ++i) {
        const double v = a[i] * value(i);
        o[ex[i]] += v;
        in[en[i]] += v;
      }
    } else {
      for (int i = 0; i < n_; ++i) o[ex[i]] += a[i] * value(i);
    }
    suffix_sums(out);
  }

  // out_k from the slots' sums of the observations leaving (and entering)
  // there: the sums over the risk sets, one suffix sum per stratum.
  void suffix_sums(double* out) const {
    const double* o = proj_out_.data();
    const double* in = proj_in_.data();
    for (int s = 0; s < n_strata_; ++s) {
      const int b = stratum_first_[s], e = stratum_first_[s + 1] - 1;
      double at_risk = o[e], entered = counting_ ? in[e] : 0.0;
      out[e] = 0.0;
      for (int k = e - 1; k >= b; --k) {
        out[k] = at_risk - entered;
        at_risk += o[k];
        if (counting_) entered += in[k];
      }
    }
  }

  // The exact model of a Newton loss (see NewtonLoss): the residual it keeps
  // is u - diag(a o s1) d (d the move of eta since the model's point), and the
  // rank-one terms enter through t = (sqrt(W_k) / S_k v_k' d)_k in event-time
  // space, with the projections sqrt(W_k) / S_k v_k' x_j of every working
  // column kept for the model.
  //
  // At the start of model `model`, whether it takes the whole Hessian: with
  // Breslow ties and the projections of `columns` columns within the budget.
  bool begin_model(int model, int n_vars, int columns) {
    on_ = false;
    if (efron_) return false;
    const std::ptrdiff_t slots = n_slots_ > 0 ? n_slots_ : 1;
    const std::ptrdiff_t cap = kCouplingBudget / slots;
    if (static_cast<std::ptrdiff_t>(columns) > cap) return false;
    rows_.begin(model, n_vars, cap, n_slots_);
    model_ = model;
    t_.reset(n_slots_);
    if (root_w_.size() != n_slots_) root_w_.reset(n_slots_);
    for (int k = 0; k < n_slots_; ++k) root_w_[k] = std::sqrt(slot_w_[k]);
    on_ = true;
    return true;
  }
  bool coupled(int model) const { return on_ && model_ == model; }

  // The projections of column j of the design for the model in force; null
  // when the budget is spent. `zeros` holds n zeros and is left so.
  template <class Design>
  const double* row(const Design& x, int j, double* zeros) {
    if (double* kept = rows_.find(j)) return kept;
    double* out = rows_.claim(j);
    if (out == nullptr) return nullptr;
    if constexpr (std::is_same_v<Design, DenseDesign>) {
      if (x.hole_len == 0) {
        // The column read in place, centred and scaled entry by entry as
        // the design's own products do.
        const double* col = x.column(j);
        const double c = x.col_center(j), sc = x.col_scale(j);
        project_with(out, [col, c, sc](int i) { return (col[i] - c) * sc; });
        for (int k = 0; k < n_slots_; ++k) out[k] *= root_w_[k];
        return out;
      }
    }
    const double minus_one = -1.0;
    x.subtract(j, 1, &minus_one, zeros);
    project(zeros, out);
    for (int k = 0; k < n_slots_; ++k) out[k] *= root_w_[k];
    for (int i = 0; i < n_; ++i) zeros[i] = 0.0;
    return out;
  }

  // row() of a dense column not yet projected for the model in force, with
  // two more sums of the same sweep: wss = sum_i w_i (x_i - c)^2 (the
  // column's weighted square, unscaled) and dot = sum_i (x_i - c) r_i (its
  // product with r, unscaled). Null, nothing computed, where the design is
  // not a dense one without a hole, the column has its row already, or the
  // budget is spent.
  template <class Design>
  const double* row_with_sums(const Design& x, int j, const double* w, const double* r,
                              double& wss, double& dot) {
    if constexpr (!std::is_same_v<Design, DenseDesign>) {
      (void)x, (void)j, (void)w, (void)r, (void)wss, (void)dot;
      return nullptr;
    } else {
      if (x.hole_len != 0 || rows_.find(j) != nullptr) return nullptr;
      double* out = rows_.claim(j);
      if (out == nullptr) return nullptr;
      const double* col = x.column(j);
      const double c = x.col_center(j), sc = x.col_scale(j);
      // Four partial sums each: the scatter sets the pace, not their adds.
      double s0 = 0.0, s1 = 0.0, s2 = 0.0, s3 = 0.0, d0 = 0.0, d1 = 0.0, d2 = 0.0, d3 = 0.0;
      double* o = proj_out_.data();
      double* in = proj_in_.data();
      for (int k = 0; k < n_slots_; ++k) o[k] = in[k] = 0.0;
      const double* a = model_a_.data();
      const int* ex = exit_.data();
      const int* en = entry_.data();
      const bool counting = counting_;
      const int n = n_;
      int i = 0;
      for (; i + 4 <= n; i += 4) {
        const double z0 = col[i] - c, z1 = col[i + 1] - c, z2 = col[i + 2] - c,
                     z3 = col[i + 3] - c;
        s0 += w[i] * z0 * z0;
        s1 += w[i + 1] * z1 * z1;
        s2 += w[i + 2] * z2 * z2;
        s3 += w[i + 3] * z3 * z3;
        d0 += z0 * r[i];
        d1 += z1 * r[i + 1];
        d2 += z2 * r[i + 2];
        d3 += z3 * r[i + 3];
        const double v0 = a[i] * (z0 * sc), v1 = a[i + 1] * (z1 * sc),
                     v2 = a[i + 2] * (z2 * sc), v3 = a[i + 3] * (z3 * sc);
        o[ex[i]] += v0;
        o[ex[i + 1]] += v1;
        o[ex[i + 2]] += v2;
        o[ex[i + 3]] += v3;
        if (counting) {
          in[en[i]] += v0;
          in[en[i + 1]] += v1;
          in[en[i + 2]] += v2;
          in[en[i + 3]] += v3;
        }
      }
      for (; i < n; ++i) {
        const double z = col[i] - c;
        s0 += w[i] * z * z;
        d0 += z * r[i];
        const double v = a[i] * (z * sc);
        o[ex[i]] += v;
        if (counting) in[en[i]] += v;
      }
      suffix_sums(out);
      double s[4] = {s0, s1, s2, s3}, d[4] = {d0, d1, d2, d3};
      wss = (s[0] + s[1]) + (s[2] + s[3]);
      dot = (d[0] + d[1]) + (d[2] + d[3]);
      for (int k = 0; k < n_slots_; ++k) out[k] *= root_w_[k];
      return out;
    }
  }

  // The model of the whole Hessian also serves the final check's Newton step
  // on the working set. The partial likelihood is flat along a common shift
  // of every linear predictor of a stratum, but no coefficient moves the
  // linear predictors that way unless its column is constant within the
  // strata, which a penalised fit leaves at zero: no set of columns is a
  // flat shift.
  static constexpr bool finishes_whole = true;
  template <class Design>
  static int shift_set(const Design&, int) {
    return -2;  // no shift (NewtonLoss::kNoShift)
  }
  int shift_size() const { return 0; }

  // sum_k (W_k / S_k^2) x_k z_k for two rows of projections (rows are kept
  // scaled by sqrt(W_k) / S_k).
  double coupling(const double* x, const double* z) const {
    return fast_dot(x, z, n_slots_);
  }
  // The rank-one terms' share of the model's negative gradient along a
  // column: sum_k (W_k / S_k^2) x_k t_k.
  double correction(const double* x) const { return coupling(x, t_.data()); }
  // t += d x: the column of the row moved by d.
  void move(const double* x, double d) {
    double* __restrict t = t_.data();
    for (int k = 0; k < n_slots_; ++k) t[k] += d * x[k];
  }
  // Ends the coupling of the model in force: the rank-one terms' share goes
  // into the residual, which then is the model's negative gradient in full.
  void release(double* residual) {
    if (!on_) return;
    on_ = false;
    double* q = proj_in_.data();
    for (int k = 0; k < n_slots_; ++k) q[k] = root_w_[k] * t_[k];
    spread(q, residual);
  }

  // r_i += a_i sum_{k : i in R_k} q_k for every observation, q given per slot.
  void spread(const double* q, double* r) {
    double* p = proj_out_.data();
    for (int s = 0; s < n_strata_; ++s) {
      double acc = 0.0;
      for (int k = stratum_first_[s]; k < stratum_first_[s + 1]; ++k) {
        p[k] = acc;
        acc += q[k];
      }
    }
    const double* a = model_a_.data();
    for (int i = 0; i < n_; ++i) r[i] += a[i] * (p[exit_[i]] - p[entry_[i]]);
  }

  // Whether the last evaluation with a gradient kept the parts of the whole
  // Hessian, so that hessian_times gives its products (Breslow ties).
  bool exact_hessian() const { return !efron_; }

  // H z for the whole Hessian at the point of the last evaluation with a
  // gradient (Breslow ties):
  //   H z = a o s1 o z - a o sum_k 1{R_k} (W_k / S_k^2) v_k' z,
  // the projections v_k' z for every k by one suffix sum and their spread
  // back to the observations by one prefix sum: O(n + K). The product is
  // written to a vector of n values that this object keeps, returned.
  const double* hessian_times(const double* z) {
    if (hz_.size() != n_) hz_.reset(n_);
    if (hq_.size() != n_slots_) hq_.reset(n_slots_);
    double* q = hq_.data();
    project(z, q);
    const double* sw = slot_w_.data();
    for (int k = 0; k < n_slots_; ++k) q[k] = -sw[k] * q[k];
    double* out = hz_.data();
    const double* dg = diag_.data();
    for (int i = 0; i < n_; ++i) out[i] = dg[i] * z[i];
    spread(q, out);
    return out;
  }

  // Minus the log partial likelihood plus the constant of the saturated
  // model, at eta; u and h as above when non-null.
  double evaluate(const double* eta, double* u, double* h) {
    const int n = n_;
    // Largest eta among the observations that count.
    double top = -std::numeric_limits<double>::infinity();
    for (int i = 0; i < n; ++i) {
      if (w(i) > 0.0 && eta[i] > top) top = eta[i];
    }
    if (!(top < std::numeric_limits<double>::infinity())) {
      if (u != nullptr) fill_zero(u, h);
      return top != top ? top : std::numeric_limits<double>::infinity();
    }
    if (!(top > -std::numeric_limits<double>::infinity())) top = 0.0;
    double* out = out_.data();
    double* in = in_.data();
    double* dead = dead_.data();
    for (int k = 0; k < n_slots_; ++k) out[k] = in[k] = dead[k] = 0.0;
    // a_i = w_i exp(eta_i - top), vectorised, into the model's copy when the
    // call forms the whole Hessian's parts (Breslow, with the gradient);
    // then scattered into the exit (and entry) slots in separate sweeps.
    double* a = u != nullptr && !efron_ ? model_a_.data() : a_.data();
    fast_exp_shifted(eta, top, a, n);
    if (weight_ != nullptr) {
      const double* wt = weight_;
      for (int i = 0; i < n; ++i) a[i] = wt[i] > 0.0 ? wt[i] * a[i] : 0.0;
    }
    {
      const int* ex = exit_.data();
      for (int i = 0; i < n; ++i) out[ex[i]] += a[i];
    }
    if (counting_) {
      const int* en = entry_.data();
      for (int i = 0; i < n; ++i) in[en[i]] += a[i];
    }
    double event_eta = 0.0;  // sum over deaths of w_i eta_i
    for (int e = 0; e < n_events_; ++e) {
      const int i = deaths_[e];
      event_eta += w(i) * eta[i];
      if (efron_) dead[death_slot_[i]] += a[i];
    }
    // Risk-set sums by suffix sums in each stratum (slot k: the observations
    // whose exit slot is past k and whose entry slot is not), then the
    // coefficients c1, c2 (and the deaths' own e1, e2) of each event, and
    // the loss.
    double log_sum = 0.0;
    double* c1 = c1_.data();
    double* c2 = c2_.data();
    for (int s = 0; s < n_strata_; ++s) {
      const int b = stratum_first_[s], e = stratum_first_[s + 1] - 1;  // e: the slot past all
      double at_risk = out[e], entered = counting_ ? in[e] : 0.0;  // slots past k
      c1[e] = c2[e] = 0.0;
      for (int k = e - 1; k >= b; --k) {
        const double sk = at_risk - entered;
        at_risk += out[k];
        if (counting_) entered += in[k];
        const double dw = death_weight_[k];
        if (!efron_) {
          const double inv = 1.0 / sk;
          c1[k] = dw * inv;
          c2[k] = dw * inv * inv;
          log_sum += dw * std::log(sk);
          continue;
        }
        const int m = death_count_[k];
        const double wbar = dw / m;
        double s1 = 0.0, s2 = 0.0, t1 = 0.0, t2 = 0.0, ls = 0.0;
        for (int r = 0; r < m; ++r) {
          const double f = static_cast<double>(r) / m;
          const double dk = sk - f * dead[k];
          const double inv = 1.0 / dk;
          s1 += inv;
          s2 += inv * inv;
          t1 += (1.0 - f) * inv;
          t2 += (1.0 - f) * (1.0 - f) * inv * inv;
          ls += std::log(dk);
        }
        c1[k] = wbar * s1;
        c2[k] = wbar * s2;
        e1_[k] = wbar * t1;
        e2_[k] = wbar * t2;
        log_sum += wbar * ls;
      }
    }
    const double total_weight_events = total_death_weight();
    const double loss = log_sum + top * total_weight_events - event_eta - saturated_;
    if (u == nullptr) return loss;
    if (!efron_) {
      for (int k = 0; k < n_slots_; ++k) slot_w_[k] = c2[k];
    }
    // Exclusive prefix sums of c1 and c2 in each stratum: an observation's
    // sum over the events it is at risk at is P[exit] - P[entry].
    for (int s = 0; s < n_strata_; ++s) {
      const int b = stratum_first_[s], e = stratum_first_[s + 1];
      double p1 = 0.0, p2 = 0.0;
      for (int k = b; k < e; ++k) {
        const double v1 = c1[k], v2 = c2[k];
        c1[k] = p1;
        c2[k] = p2;
        p1 += v1;
        p2 += v2;
      }
    }
    // Every observation's sums over its risk sets, then the deaths' own
    // terms: the event's weight and, with Efron's ties, the share of the
    // tied set's denominators.
    {
      const int* ex = exit_.data();
      const int* en = entry_.data();
      double* dg = efron_ ? nullptr : diag_.data();
      for (int i = 0; i < n; ++i) {
        const double ai = a[i];
        const double s1 = c1[ex[i]] - c1[en[i]];
        const double s2 = c2[ex[i]] - c2[en[i]];
        const double as1 = ai * s1;
        u[i] = -as1;
        h[i] = as1 - ai * ai * s2;
        if (dg != nullptr) dg[i] = as1;
      }
    }
    for (int e = 0; e < n_events_; ++e) {
      const int i = deaths_[e];
      u[i] += w(i);
      if (!efron_) continue;
      const int d = death_slot_[i];
      const double ai = a[i];
      const double s1 = c1[exit_[i]] - c1[entry_[i]] + e1_[d] - (c1[d + 1] - c1[d]);
      const double s2 = c2[exit_[i]] - c2[entry_[i]] + e2_[d] - (c2[d + 1] - c2[d]);
      u[i] = w(i) - ai * s1;
      h[i] = ai * s1 - ai * ai * s2;
    }
    return loss;
  }

 private:
  double w(int i) const { return weight_ != nullptr ? weight_[i] : 1.0; }
  double total_death_weight() const {
    double s = 0.0;
    for (int k = 0; k < n_slots_; ++k) s += death_weight_[k];
    return s;
  }
  void fill_zero(double* u, double* h) {
    for (int i = 0; i < n_; ++i) u[i] = h[i] = 0.0;
    if (!efron_) {
      for (int i = 0; i < n_; ++i) diag_[i] = model_a_[i] = 0.0;
      for (int k = 0; k < n_slots_; ++k) slot_w_[k] = 0.0;
    }
  }

  int n_;
  bool efron_;
  bool counting_;
  const double* weight_;
  int n_slots_ = 0;
  int n_strata_ = 0;
  int n_events_ = 0;
  double saturated_ = 0.0;
  Buffer<int> entry_, exit_, death_slot_;
  Buffer<int> deaths_;  // the observations with an event of positive weight
  Buffer<int> stratum_first_;
  Buffer<double> a_;
  Buffer<double> death_weight_;
  Buffer<int> death_count_;
  Buffer<double> out_, in_, dead_, c1_, c2_, e1_, e2_;
  // The whole Hessian's parts at the model's point (Breslow), and the
  // scratch of its products.
  Buffer<double> slot_w_, proj_out_, proj_in_, diag_, model_a_;
  // Projections kept for one model: at most this many values in all.
  static constexpr std::ptrdiff_t kCouplingBudget = std::ptrdiff_t{1} << 22;
  bool on_ = false;
  int model_ = 0;
  RowPool rows_;
  Buffer<double> t_, root_w_;  // t scaled as the rows, sqrt(W_k) / S_k
  Buffer<double> hz_, hq_;      // products with the whole Hessian, and their slots
};

// The family: the observations carry the risk sets of their survival data.
// With Breslow ties and event times at most half as many as observations its
// model takes the whole Hessian while the projections of the working columns
// fit the budget. Otherwise it takes the diagonal of the Hessian
// only: far from the loss once many columns are in, so such a model is
// solved coarsely and formed again, which costs one O(n) evaluation.
struct CoxPartial : FamilyPolicy {
  static constexpr double curvature_scale = 1.0;
  static constexpr bool relative_floor = true;
  // A diagonal model takes one pass and is formed again at the point it
  // reached (an accuracy above 1 ends its passes after the first): the
  // diagonal is far enough from the loss that a second pass on the same
  // model gains less than a pass on the next one. Its linear predictor is
  // recovered from the residual (NewtonLoss::recover_margins) and its
  // curvatures carried (NewtonLoss::carry_curvatures), so a model costs a
  // few O(n) sweeps besides the evaluation: on a large support far less
  // than the pass. (Solving each model to 0.3 of its first change took a
  // third more passes on a saturated 1000 x 10000 path.)
  static constexpr double model_accuracy = 2.0;
  static constexpr bool carries_curvature = true;
  static constexpr bool recovers_margins = true;
  // Near saturation the diagonal models' passes settle the coupled support
  // slowly; a Newton step through the whole Hessian (Breslow ties: H z in
  // O(n) by the risk sets' sums) settles it in a few.
  static constexpr bool support_newton = true;
  static bool exact_hessian(const Observations& ob) { return ob.cox->exact_hessian(); }
  static const double* hessian_times(const Observations& ob, const double* z) {
    return ob.cox->hessian_times(z);
  }
  static double evaluate(const Observations& ob, int, const double* eta, double* u, double* h,
                         bool) {
    return ob.cox->evaluate(eta, u, h);
  }
  static double loss(const Observations& ob, int, const double* eta) {
    return ob.cox->evaluate(eta, nullptr, nullptr);
  }
  // The model of the whole Hessian (Breslow ties; see
  // CoxRiskSets::begin_model), which is close to the loss: solved more
  // finely, so that a solve takes a few models instead of dozens.
  static CoxRiskSets* coupling(const Observations& ob) {
    return ob.cox->couples_cheaply() ? ob.cox : nullptr;
  }
  static constexpr double coupled_accuracy = 1e-2;
};

}  // namespace korvane

#endif
