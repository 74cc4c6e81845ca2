// What a fit is about: the group and subgroup layout, the penalty factors and
// the three penalty levels. All indices here are 0-based.
#ifndef KORVANE_PROBLEM_H
#define KORVANE_PROBLEM_H

#include "core.h"

namespace korvane {

// Group g covers variables first[g] .. first[g] + len[g] - 1; its first
// variable is its head. Subgroup k covers sub_first[k] .. sub_last[k]; group g
// owns subgroups gsub_first[g] .. gsub_last[g] (none when first > last).
struct Layout {
  int n_groups = 0;
  int n_vars = 0;
  int n_subgroups = 0;
  int max_len = 0;
  Buffer<int> first, len;
  Buffer<int> sub_first, sub_last;
  Buffer<int> gsub_first, gsub_last;

  // The one place where the caller's 1-based numbering becomes 0-based.
  // Group lengths come from first and last; the caller's sizes must agree.
  // Null subgroup tables mean that no group has subgroups.
  static Layout from_caller(int n_groups, const int* group_first, const int* group_last, int n_vars,
                            int n_subgroups, const int* subgroup_first, const int* subgroup_last,
                            const int* group_sub_first, const int* group_sub_last) {
    Layout lay;
    lay.n_groups = n_groups < 0 ? 0 : n_groups;
    lay.n_vars = n_vars < 0 ? 0 : n_vars;
    lay.n_subgroups = n_subgroups < 0 || subgroup_first == nullptr ? 0 : n_subgroups;
    lay.first.reset(lay.n_groups);
    lay.len.reset(lay.n_groups);
    lay.gsub_first.reset(lay.n_groups);
    lay.gsub_last.reset(lay.n_groups);
    for (int g = 0; g < lay.n_groups; ++g) {
      lay.first[g] = group_first[g] - 1;
      lay.len[g] = group_last[g] - group_first[g] + 1;
      lay.gsub_first[g] = group_sub_first != nullptr ? group_sub_first[g] - 1 : 0;
      lay.gsub_last[g] = group_sub_last != nullptr ? group_sub_last[g] - 1 : -1;
      if (lay.len[g] > lay.max_len) lay.max_len = lay.len[g];
    }
    lay.sub_first.reset(lay.n_subgroups);
    lay.sub_last.reset(lay.n_subgroups);
    for (int k = 0; k < lay.n_subgroups; ++k) {
      lay.sub_first[k] = subgroup_first[k] - 1;
      lay.sub_last[k] = subgroup_last[k] - 1;
    }
    return lay;
  }
};

inline int to_caller_index(int i) { return i + 1; }

// The first fault of a caller's layout (1-based, as Layout::from_caller reads
// it), or null when it is sound: every group a non-empty span of 1..n_vars,
// after the previous group's; every subgroup a non-empty span after the
// previous subgroup's; each group's subgroup range inside 1..n_subgroups,
// after the previous group's, with every subgroup inside the group's span.
// The block updates index work arrays of a group's size by these numbers
// without checks.
inline const char* layout_fault(int n_groups, const int* group_first, const int* group_last,
                                int n_vars, int n_subgroups, const int* sub_first,
                                const int* sub_last, const int* gsub_first,
                                const int* gsub_last) {
  if (n_groups < 0 || n_vars < 0 || n_subgroups < 0) return "negative counts";
  for (int k = 0; k < n_subgroups; ++k) {
    if (sub_first[k] < 1 || sub_last[k] > n_vars || sub_last[k] < sub_first[k]) {
      return "a subgroup is empty or outside the variables";
    }
    if (k > 0 && sub_first[k] <= sub_last[k - 1]) return "the subgroups overlap or are out of order";
  }
  int next_sub = 1;  // first subgroup a group may own
  for (int g = 0; g < n_groups; ++g) {
    const int f = group_first[g], l = group_last[g];
    if (f < 1 || l > n_vars || l < f) return "a group is empty or outside the variables";
    if (g > 0 && f <= group_last[g - 1]) return "the groups overlap or are out of order";
    if (gsub_first == nullptr || gsub_last == nullptr) continue;
    const int a = gsub_first[g], b = gsub_last[g];
    if (b < a) continue;  // no subgroups
    if (a < next_sub || b > n_subgroups) return "a group's subgroup range is out of order";
    if (sub_first[a - 1] < f || sub_last[b - 1] > l) return "a subgroup lies outside its group";
    next_sub = b + 1;
  }
  return nullptr;
}

// Per-group and per-variable penalty factors and boxes (caller memory).
struct Penalty {
  const double* group_weight = nullptr;  // per group
  const double* var_weight = nullptr;    // per variable
  const double* curvature = nullptr;     // per group; the block step is 1 / curvature
  const double* lower = nullptr;         // per group
  const double* upper = nullptr;         // per group
  // The routines' conventions: the head of each group takes no absolute-value
  // term, and variable 1 takes no penalty at all. The standard penalty, where
  // every variable takes every term of its group, turns both off.
  bool head_exempt = true;
  bool first_var_free = true;
  // Optional box per variable, in place of the group's box when set.
  const double* var_lower = nullptr;
  const double* var_upper = nullptr;
  // The element level's unit: 1, an absolute value per variable; b > 1, the
  // Euclidean norm of each run of b variables (a variable's row of K
  // coefficients in a multi-column family), weighted by the run's first
  // var_weight. Groups and subgroups then start and end on runs, and no
  // head is exempt.
  int element_block = 1;
};

struct Problem {
  const Layout& layout;
  Penalty penalty;
};

// The three penalty levels in force at one penalty value.
struct Levels {
  double current_lambda = 0.0;   // group norms
  double subgroup_lambda = 0.0;  // subgroup norms
  double element_lambda = 0.0;   // absolute values
};

// Largest of value(0) .. value(n - 1), passing over not-a-number values; NaN
// when every value is NaN, and `empty` when there are none.
template <class Value>
double max_skipping_nan(std::ptrdiff_t n, double empty, Value value) {
  if (n <= 0) return empty;
  double m = 0.0;
  bool seen = false;
  for (std::ptrdiff_t i = 0; i < n; ++i) {
    const double v = value(i);
    if (v != v) continue;
    if (!seen || v > m) m = v;
    seen = true;
  }
  return seen ? m : __builtin_nan("");
}

inline double max_skipping_nan(const double* v, std::ptrdiff_t n, double empty) {
  return max_skipping_nan(n, empty, [v](std::ptrdiff_t i) { return v[i]; });
}

}  // namespace korvane

#endif
