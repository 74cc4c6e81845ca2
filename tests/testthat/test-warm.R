# Warm-start fits one penalty value at a time: walking a sequence step by step
# gives the fits of the path, on dense and sparse designs.

warm_problem <- function(seed = 5, n = 80) {
  set.seed(seed)
  group <- c(1, 2, 2, 3, 3, 3, 4, 4, 5, 5, 5, 5)
  x <- matrix(rnorm(n * length(group)), n)
  y <- drop(0.5 + x[, 3] - x[, 5] + 0.7 * x[, 9] + rnorm(n))
  list(x = x, y = y, group = group)
}

test_that("walking a sequence step by step gives the path's fits", {
  pr <- warm_problem()
  lam <- c(0.4, 0.25, 0.15, 0.08, 0.03, 0.01)
  for (intercept in c(TRUE, FALSE)) {
    path <- korvane(pr$x, pr$y, group = pr$group, lambda = lam, subgroup_factor = 0,
                    element_factor = 0.5, intercept = intercept, tol = 1e-16)
    st <- korvane_state(pr$x, pr$y, group = pr$group, lambda_factor = 0.5,
                        intercept = intercept, tol = 1e-16)
    for (l in seq_along(lam)) {
      st <- korvane_step(st, lam[l])
      expect_equal(st$lambda, lam[l])
      expect_equal(unname(coef(st)), unname(c(path$a0[l], path$beta[, l])), tolerance = 1e-7)
      expect_equal(st$n_nonzero_groups, path$df[l])
      expect_equal(st$residual, pr$y - drop(predict(st)), tolerance = 1e-10)
    }
    expect_path_optimal(path, pr$x, pr$y, pr$group, NULL)
  }
})

test_that("a sparse design walks to the same fits", {
  skip_if_not_installed("Matrix")
  pr <- warm_problem(6)
  x <- pr$x * (abs(pr$x) > 0.5)
  sd <- korvane_state(x, pr$y, group = pr$group, lambda_factor = 0.3)
  ss <- korvane_state(Matrix::Matrix(x, sparse = TRUE), pr$y, group = pr$group,
                      lambda_factor = 0.3)
  for (lam in c(0.3, 0.1, 0.03)) {
    sd <- korvane_step(sd, lam)
    ss <- korvane_step(ss, lam)
    expect_equal(coef(ss), coef(sd), tolerance = 1e-9)
  }
})

test_that("a search lowers the value until a group is nonzero", {
  pr <- warm_problem(7)
  ## column 1 is never penalized: give it its own column of zeros so that
  ## only penalized groups can end the search
  x <- cbind(0, pr$x)
  group <- c(0, pr$group)
  st <- korvane_state(x, pr$y, group = group, intercept = TRUE)
  top <- max(abs(crossprod(pr$x, pr$y - mean(pr$y)))) / nrow(x)
  st <- korvane_step(st, 3 * top, search = TRUE)
  expect_lt(st$lambda, 3 * top)
  expect_gt(st$lambda, 0.5 * top / sqrt(4))
  expect_gte(st$n_nonzero_groups, 1L)
  ## each step multiplies by 0.99 held in single precision
  f <- 0.9900000095367432
  k <- round(log(st$lambda / (3 * top)) / log(f))
  expect_equal(st$lambda, 3 * top * f^k, tolerance = 1e-12)
})

test_that("bad arguments and exhausted limits are errors that name them", {
  pr <- warm_problem()
  st <- korvane_state(pr$x, pr$y, group = pr$group)
  expect_error(korvane_step(list(), 0.1), "'state'")
  expect_error(korvane_step(st, -1), "'lambda'")
  expect_error(korvane_step(st, NA), "'lambda'")
  expect_error(korvane_step(st, 0.1, search = NA), "'search'")
  expect_error(korvane_state(pr$x, pr$y, group = pr$group, lambda_factor = -1), "'lambda_factor'")
  expect_error(korvane_state(pr$x, pr$y[-1], group = pr$group), "'y'")
  tight <- korvane_state(pr$x, pr$y, group = pr$group, max_passes = 1, tol = 1e-300)
  expect_error(korvane_step(tight, 0.01), "'max_passes'")
  one <- korvane_state(pr$x, pr$y, group = pr$group, max_active_groups = 1)
  expect_error(korvane_step(one, 0.01), "'max_active_groups'")
})
