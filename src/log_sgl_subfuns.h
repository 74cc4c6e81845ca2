// Block step of the logistic loss. Labels are -1 / +1, the margins are
// r_i = y_i * eta_i, and the loss is mean(log(1 + exp(-r_i))). Its negative
// gradient with respect to eta_i is the pseudo-residual y_i / (1 + exp(r_i)).
#ifndef KORVANE_LOG_SGL_SUBFUNS_H
#define KORVANE_LOG_SGL_SUBFUNS_H

#include "sgl_subfuns.h"

namespace korvane {

// w_i = y_i / (1 + exp(r_i)). No clamping: an overflowing exponential gives a
// zero with the label's sign.
void pseudo_residuals(const double* y, const double* r, double* w, int n);

// One block step of the logistic objective on group g from the pseudo-residuals
// `w` of the current margins; a change of the fit moves each margin by y_i
// times the change of eta_i. A change that is not a number counts as no move.
template <class Design>
bool log_update_step(const Problem& pb, const Design& x, int g, const Levels& lv, double* beta,
                     const double* y, const double* w, double* r, double& max_change,
                     GroupScratch& ws) {
  if (!proximal_gradient_step<NanChange::ignored>(pb, x, g, lv, beta, w, max_change, ws)) {
    return false;
  }
  x.add_scaled(pb.layout.first[g], pb.layout.len[g], ws.dd.data(), y, r);
  return true;
}

}  // namespace korvane

#endif
