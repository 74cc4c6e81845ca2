// Least-squares path routines: the exported adapters map the caller's
// by-reference vectors to typed views and run the one path driver.
#include "korvane.h"

#include "path_routine.h"

namespace korvane {
namespace {

struct DenseLeastSquaresPath {
  using Design = DenseDesign;
  using Loss = LeastSquares;
  static constexpr bool force_group1_without_intercept = true;
  static constexpr bool interrupt_per_refreshed_group = true;
  static constexpr bool refresh_scores = true;
  static constexpr bool interrupt_before_record = true;
  static constexpr bool screen_given_sequence = false;
  // Factor arrays hold one entry per stored index. The search for the first
  // value (index 0) ends in the solution stored as index 2, so it uses the
  // factors of index 2.
  static int factor_position(int l, int n_lambda) {
    if (l > 0) return l - 1;
    return n_lambda >= 2 ? 1 : 0;
  }
};

struct SparseLeastSquaresPath {
  using Design = SparseDesign;
  using Loss = LeastSquares;
  static constexpr bool force_group1_without_intercept = true;
  static constexpr bool interrupt_per_refreshed_group = true;
  static constexpr bool refresh_scores = true;
  static constexpr bool interrupt_before_record = false;
  static constexpr bool screen_given_sequence = false;
  // One subgroup factor and one element factor serve the whole path.
  static int factor_position(int, int) { return 0; }
};

}  // namespace
}  // namespace korvane

extern "C" void sparse_four_(KORVANE_LAYOUT_PARAMS, KORVANE_DENSE_PARAMS, KORVANE_PATH_PARAMS,
                             double* mse_path, KORVANE_PATH_NESTED_PARAMS) {
  korvane::run_path<korvane::DenseLeastSquaresPath>(KORVANE_DENSE_VIEW,
                                                    KORVANE_PATH_ARGUMENTS(mse_path));
}

extern "C" void spmat_four_(KORVANE_LAYOUT_PARAMS, KORVANE_SPARSE_PARAMS, KORVANE_PATH_PARAMS,
                            double* mse_path, KORVANE_PATH_NESTED_PARAMS) {
  korvane::run_path<korvane::SparseLeastSquaresPath>(KORVANE_SPARSE_VIEW,
                                                     KORVANE_PATH_ARGUMENTS(mse_path));
}
