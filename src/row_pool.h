// Rows of values kept for the columns of one Newton model (the projections a
// model of the whole Hessian keeps per working column), found by column. A
// stamp per column tells whether its row belongs to the model in force, so a
// new model starts without clearing anything. The pool grows by doubling up
// to its cap and is kept from model to model.
#ifndef KORVANE_ROW_POOL_H
#define KORVANE_ROW_POOL_H

#include <cstddef>
#include <cstring>
#include <utility>

#include "core.h"

namespace korvane {

class RowPool {
 public:
  // Starts model `model` (positive, increasing over the pool's life): rows
  // of `width` values for columns 0 .. n_vars - 1, at most `cap` of them.
  void begin(int model, int n_vars, std::ptrdiff_t cap, std::ptrdiff_t width) {
    if (row_of_.size() != n_vars) {
      row_of_.reset(n_vars);
      stamp_.reset(n_vars);
    }
    model_ = model;
    cap_ = cap < n_vars ? cap : n_vars;
    width_ = width;
    rows_ = 0;
  }

  // The row of column j for the model in force, or null.
  double* find(int j) {
    return stamp_[j] == model_ ? pool_.data() + static_cast<std::ptrdiff_t>(row_of_[j]) * width_
                               : nullptr;
  }

  // A new row for column j (its values left to the caller), or null when the
  // cap is reached. Earlier rows may move: pointers from find() are stale.
  double* claim(int j) {
    if (rows_ >= cap_) return nullptr;
    const std::ptrdiff_t need = (rows_ + 1) * width_;
    if (pool_.size() < need) {
      std::ptrdiff_t grow = 2 * pool_.size();
      if (grow < need) grow = need;
      const std::ptrdiff_t top = cap_ * width_;
      if (grow > top) grow = top;
      Buffer<double> bigger(grow);
      if (rows_ > 0) {
        std::memcpy(bigger.data(), pool_.data(), sizeof(double) * static_cast<std::size_t>(rows_ * width_));
      }
      pool_ = std::move(bigger);
    }
    row_of_[j] = static_cast<int>(rows_);
    stamp_[j] = model_;
    return pool_.data() + rows_++ * width_;
  }

 private:
  int model_ = 0;
  std::ptrdiff_t cap_ = 0, width_ = 0, rows_ = 0;
  Buffer<int> row_of_, stamp_;
  Buffer<double> pool_;
};

}  // namespace korvane

#endif
