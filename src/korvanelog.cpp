// Logistic path routines: the same driver as the least-squares paths, with
// the logistic loss. Labels are -1 / +1; no mean squared error is recorded.
#include "korvanelog.h"

#include "path_routine.h"

namespace korvane {
namespace {

template <class DesignT>
struct LogisticPath {
  using Design = DesignT;
  using Loss = Logistic;
  static constexpr bool force_group1_without_intercept = true;
  static constexpr bool interrupt_per_refreshed_group = false;
  static constexpr bool refresh_scores = true;
  static constexpr bool interrupt_before_record = false;
  static constexpr bool screen_given_sequence = false;
  // Factor arrays hold n_lambda + 1 entries, position l for index l; the
  // search for the first value (index 0) reads position 0.
  static int factor_position(int l, int) { return l; }
};

}  // namespace
}  // namespace korvane

extern "C" void log_sparse_four_(KORVANE_LAYOUT_PARAMS, KORVANE_DENSE_PARAMS, KORVANE_PATH_PARAMS,
                                 KORVANE_PATH_NESTED_PARAMS) {
  korvane::run_path<korvane::LogisticPath<korvane::DenseDesign>>(KORVANE_DENSE_VIEW,
                                                                 KORVANE_PATH_ARGUMENTS(nullptr));
}

extern "C" void log_spmat_four_(KORVANE_LAYOUT_PARAMS, KORVANE_SPARSE_PARAMS, KORVANE_PATH_PARAMS,
                                KORVANE_PATH_NESTED_PARAMS) {
  korvane::run_path<korvane::LogisticPath<korvane::SparseDesign>>(KORVANE_SPARSE_VIEW,
                                                                  KORVANE_PATH_ARGUMENTS(nullptr));
}
