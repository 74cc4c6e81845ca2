// The path driver as the R front end uses it: the standard penalty (every
// variable takes every term of its group: no exempt head, no free variable 1),
// the design seen through a column order, centring and scaling, one subgroup
// and one element factor for the whole path, and the strong rule applied to
// the caller's sequence as well. Nothing here depends on R.
#ifndef KORVANE_STANDARD_PATH_H
#define KORVANE_STANDARD_PATH_H

#include "logistic_newton.h"
#include "solver.h"

namespace korvane {

template <class DesignT, class LossT>
struct StandardPath {
  using Design = DesignT;
  using Loss = LossT;
  static constexpr bool force_group1_without_intercept = false;
  static constexpr bool interrupt_per_refreshed_group = false;
  static constexpr bool refresh_scores = true;
  static constexpr bool interrupt_before_record = false;
  static constexpr bool screen_given_sequence = true;
  // The front end's curvatures are the largest eigenvalues of the groups'
  // Gram matrices (over 4 for the logistic loss): they bound the design.
  static constexpr bool bound_skips_refresh = true;
  static constexpr bool join_violators_at_start = true;
  static constexpr bool screen_at_screen_levels = true;
  static int factor_position(int, int) { return 0; }
};

}  // namespace korvane

#endif
