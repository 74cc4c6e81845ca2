# The penalty sequence, what is stored per fit, and the ends of a path:
# normal stops, the pass limit and the capacity limit.

set.seed(21)
px <- matrix(rnorm(40 * 8), 40)
py <- drop(px %*% c(1, 2, -1, 0.5, 0, 0, 0.3, 0) + rnorm(40))

test_that("a generated sequence starts below the largest gradient and is geometric", {
  nl <- 10
  fit <- korvane(px, py, nlambda = nl, lambda_min_ratio = 0.01)
  lmax <- max(abs(crossprod(px, py))) / nrow(px)
  step <- 0.01^(1 / (nl - 1))
  # the first value is the largest gradient lowered by whole steps of 0.99
  # (in single precision) until two groups are fitted
  k <- log(fit$lambda[2] / lmax) / log(as.double(0.9900000095367432))
  expect_gte(k, 1 - 1e-9)
  expect_equal(k, round(k), tolerance = 1e-9)
  expect_equal(fit$lambda[-(1:2)] / fit$lambda[-c(1, nl)], rep(step, nl - 2), tolerance = 1e-12)
  expect_equal(fit$lambda[1], fit$lambda[2] / 0.99)
  # fit 1 is the empty model
  expect_identical(unname(fit$a0[1]), 0)
  expect_true(all(fit$beta[, 1] == 0))
  expect_identical(fit$df[1], 0L)
  expect_equal(fit$mse[1], mean(py^2))
  expect_gte(fit$df[2], 1L)
})

test_that("a tiny lambda_min_ratio is raised to the floor of the routine", {
  fit <- korvane(px, py, nlambda = 4, lambda_min_ratio = 1e-9)
  expect_identical(fit$lambda_ratio, 9.999999974752427e-7)
  expect_equal(fit$lambda[4] / fit$lambda[3], fit$lambda_ratio^(1 / 3))
})

test_that("a generated path of two values ends right after its first fit proper", {
  fit <- korvane(px, py, nlambda = 2)
  expect_length(fit$lambda, 2L)
  expect_gte(fit$df[2], 1L)
})

test_that("stored values agree with the coefficients", {
  fit <- korvane(px, py, group = c(1, 2, 2, 3, 3, 3, 4, 4), nlambda = 15)
  res <- py - predict(fit, px)
  expect_equal(fit$mse[-1], unname(colMeans(res^2))[-1], tolerance = 1e-10)
  nz <- rowsum((fit$beta != 0) * 1, c(1, 2, 2, 3, 3, 3, 4, 4)) > 0
  expect_identical(fit$df, as.integer(colSums(nz)))
  expect_true(all(diff(fit$n_active) >= 0))
  expect_true(all(fit$df <= fit$n_active))
  # groups are listed in the order in which they entered
  entry <- apply(nz, 1, function(v) if (any(v)) which(v)[1L] else Inf)
  expect_true(all(which(is.finite(entry)) %in% fit$active_groups))
  expect_false(is.unsorted(entry[fit$active_groups]))
  expect_identical(dimnames(fit$beta), list(paste0("V", 1:8), paste0("s", 1:15)))
})

test_that("the pass limit part-way along the path warns and keeps the fits before it", {
  lam <- c(1, 0.5, 0.2, 0.1, 0.05)
  one <- korvane(px, py, lambda = lam[1])
  expect_warning(fit <- korvane(px, py, lambda = lam, max_passes = one$npasses),
                 "'max_passes'", fixed = TRUE)
  expect_length(fit$lambda, 1L)
  expect_identical(fit$beta, one$beta)
  expect_error(korvane(px, py, lambda = lam, max_passes = 1), "'max_passes'", fixed = TRUE)
  expect_error(korvane(px, py, nlambda = 5, max_passes = 1), "'max_passes'", fixed = TRUE)
})

test_that("more nonzero groups than max_active_groups warns and keeps the fits before", {
  lam <- c(1.5, 1, 0.5, 0.2, 0.05)
  expect_warning(fit <- korvane(px, py, lambda = lam, max_active_groups = 3),
                 "'max_active_groups'", fixed = TRUE)
  full <- korvane(px, py, lambda = lam)
  k <- length(fit$lambda)
  expect_lt(k, 5L)
  expect_lte(max(fit$n_active), 3L)
  expect_gt(full$n_active[k + 1L], 3L)
  expect_equal(fit$beta, full$beta[, seq_len(k), drop = FALSE])
  expect_error(korvane(px, py, lambda = 0.01, max_active_groups = 2),
               "'max_active_groups'", fixed = TRUE)
})

test_that("max_nonzero_groups ends a path normally, from the sixth fit on", {
  fit <- expect_silent(korvane(px, py, nlambda = 20, max_nonzero_groups = 0))
  expect_length(fit$lambda, 6L)
  fit <- korvane(px, py, nlambda = 30, max_nonzero_groups = 4)
  k <- length(fit$lambda)
  expect_lt(k, 30L)
  expect_gt(fit$df[k], 4L)
  expect_true(k == 6L || fit$df[k - 1L] <= 4L)
})

test_that("degenerate designs and responses give finite fits", {
  z <- px
  z[, 5] <- 0
  fit <- korvane(z, py, nlambda = 10)
  expect_true(all(is.finite(fit$beta)))
  expect_true(all(fit$beta[5, ] == 0))
  fit <- korvane(px, numeric(40), nlambda = 5)
  expect_true(all(fit$beta == 0))
  expect_true(all(fit$lambda == 0))
  one <- korvane(px[, 1, drop = FALSE], py, nlambda = 5)
  ls1 <- unname(lm.fit(cbind(1, px[, 1]), py)$coefficients)
  expect_equal(unname(one$beta[1, -1]), rep(ls1[2], 4), tolerance = 1e-6)
  expect_silent(korvane(matrix(0, 10, 3), rnorm(10), nlambda = 3))
})
