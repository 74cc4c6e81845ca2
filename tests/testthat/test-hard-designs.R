# Designs that make block coordinate descent crawl: a column in other units
# inside a group, strongly correlated columns in a group, one-column groups
# beside larger ones, and a logistic group far wider than the data. Each fit is
# checked against the documented objective minimised by the reference in the
# helper file; pass counts are checked where they are the point.

test_that("a column in other units inside a group takes the passes of its rescaled twin", {
  set.seed(2)
  n <- 200
  x <- matrix(rnorm(n * 9), n)
  y <- drop(x %*% rnorm(9)) + rnorm(n)
  g <- rep(1:3, each = 3)
  fits <- lapply(c(1, 10, 100), function(m) {
    xm <- x
    xm[, 2] <- xm[, 2] * m
    list(x = xm, fit = korvane(xm, y, group = g, standardize = FALSE, nlambda = 30))
  })
  passes <- vapply(fits, function(f) f$fit$npasses, numeric(1))
  expect_equal(vapply(fits, function(f) length(f$fit$lambda), integer(1)), rep(30L, 3))
  # before the block solves: 56 125 passes at x10, the pass limit at x100
  expect_lt(max(passes), 2 * passes[1])
  for (k in c(1, 3)) {
    rm <- ref_model(fits[[k]]$x, g, standardize = FALSE)
    expect_path_optimal(fits[[k]]$fit, fits[[k]]$x, y, rm, idx = c(2, 10, 30))
  }
})

test_that("strongly correlated columns in groups give optimal fits (both families, sparse too)", {
  set.seed(5)
  n <- 120
  z <- matrix(rnorm(n * 4), n)
  x <- cbind(z[, 1], z[, 1] + 0.01 * rnorm(n), z[, 2], z[, 2] - 0.02 * rnorm(n), z[, 3],
             z[, 3] * 0.5 + 0.005 * rnorm(n), z[, 4], rnorm(n))
  g <- c(1, 1, 1, 2, 2, 2, 3, 3)
  y <- drop(x[, c(1, 3, 5)] %*% c(1, -1, 0.5)) + rnorm(n)
  for (family in c("gaussian", "binomial")) {
    yy <- if (family == "binomial") y > median(y) else y
    for (alpha in c(0, 0.95)) {
      fit <- korvane(x, yy, family = family, group = g, alpha = alpha, nlambda = 12,
                     lambda.min.ratio = if (family == "binomial") 0.05 else 0.01)
      expect_length(fit$lambda, 12)
      rm <- ref_model(x, g, alpha = alpha)
      expect_path_optimal(fit, x, yy, rm, idx = c(3, 8, 12))
      sfit <- korvane(Matrix::Matrix(x, sparse = TRUE), yy, family = family, group = g,
                      alpha = alpha, lambda = fit$lambda)
      obj <- function(f, l) ref_objective(f$a0[l], f$beta[, l], x, yy, rm, f$lambda[l], family)
      for (l in c(3, 8, 12)) {
        expect_lt(abs(obj(sfit, l) - obj(fit, l)) / max(1, obj(fit, l)), 1e-9)
      }
    }
  }
})

test_that("one-column groups are the lasso: alpha < 1 without groups is the alpha = 1 path", {
  set.seed(7)
  x <- matrix(rnorm(80 * 30), 80)
  y <- drop(x[, 1:4] %*% c(2, -1, 1, 0.5)) + rnorm(80)
  for (family in c("gaussian", "binomial")) {
    yy <- if (family == "binomial") y > 0 else y
    las <- korvane(x, yy, family = family, alpha = 1, nlambda = 20)
    mix <- korvane(x, yy, family = family, alpha = 0.95, nlambda = 20)
    expect_equal(mix$lambda, las$lambda, tolerance = 1e-12)
    expect_equal(as.matrix(mix$beta), as.matrix(las$beta), tolerance = 1e-12)
    expect_equal(mix$npasses, las$npasses)
  }
})

test_that("one-column groups beside larger ones take their merged weight", {
  # groups of 1, 3, 1 and 2 columns, penalty factors that differ per column
  set.seed(8)
  x <- matrix(rnorm(70 * 7), 70)
  y <- drop(x %*% c(1, 0, -1, 0.5, 0, 2, 0)) + rnorm(70)
  g <- c(1, 2, 2, 2, 3, 4, 4)
  pf <- c(0.5, 1, 1, 2, 1.5, 1, 1)
  for (family in c("gaussian", "binomial")) {
    yy <- if (family == "binomial") y > 0 else y
    fit <- korvane(x, yy, family = family, group = g, alpha = 0.6, penalty.factor = pf,
                   nlambda = 10, lambda.min.ratio = 0.05)
    rm <- ref_model(x, g, alpha = 0.6, penalty.factor = pf)
    expect_path_optimal(fit, x, yy, rm, idx = c(2, 5, 10))
  }
})

test_that("a logistic group far wider than the data fits without a square work array", {
  # 46 341 columns: a square work array of that side overflowed a 32-bit size
  # and asked for 18 exabytes; run in a child process so that a crash fails
  # the test instead of ending the run
  lib <- dirname(system.file(package = "korvane"))
  child <- tempfile(fileext = ".R")
  out_file <- tempfile()
  writeLines(c(
    sprintf(".libPaths(c(%s, .libPaths()))", deparse(lib)),
    "suppressPackageStartupMessages(library(korvane))",
    "set.seed(1); n <- 20; p <- 46341",
    "x <- matrix(rnorm(n * p), n); y <- rep(c(TRUE, FALSE), 10)",
    "f <- korvane(x, y, family = 'binomial', group = rep(1, p), nlambda = 3,",
    "             lambda.min.ratio = 0.9)",
    "cat('fits', length(f$lambda), all(is.finite(as.matrix(f$beta))), '\\n')"
  ), child)
  status <- system2(file.path(R.home("bin"), "Rscript"), c("--vanilla", shQuote(child)),
                    stdout = out_file, stderr = out_file)
  out <- readLines(out_file, warn = FALSE)
  expect_equal(status, 0L, label = paste(out, collapse = "\n"))
  expect_true(any(out == "fits 3 TRUE "), label = paste(out, collapse = "\n"))
})

test_that("tall designs, whose passes run on the working set's Gram matrix, reach glmnet's minimum", {
  skip_if_not_installed("glmnet")
  set.seed(11)
  n <- 3000
  z <- rnorm(n)
  x <- cbind(matrix(rnorm(n * 12), n), z, z + 0.05 * rnorm(n), 3 * z + rnorm(n))
  eta <- drop(x[, c(1, 2, 13, 15)] %*% c(0.5, -0.3, 0.4, 0.2))
  for (family in c("gaussian", "binomial")) {
    y <- if (family == "binomial") as.numeric(runif(n) < plogis(eta)) else eta + rnorm(n)
    fit <- korvane(x, if (family == "binomial") y > 0.5 else y, family = family, alpha = 1,
                   nlambda = 20, lambda.min.ratio = 1e-3)
    ref <- glmnet::glmnet(x, if (family == "binomial") factor(y) else y, family = family,
                          lambda = fit$lambda, thresh = 1e-14, maxit = 1e7)
    rm <- ref_model(x, alpha = 1)
    obj <- function(a0, b, l) ref_objective(a0, b, x, y, rm, fit$lambda[l], family)
    for (l in c(5, 12, 20)) {
      f_k <- obj(fit$a0[l], fit$beta[, l], l)
      f_g <- obj(ref$a0[l], ref$beta[, l], l)
      expect_lte((f_k - f_g) / abs(f_g), 1e-8)
    }
  }
})

test_that("the curvature of a group wider than the Gram matrices formed is its largest eigenvalue", {
  # 200 columns: past the size whose Gram matrix is formed, the largest
  # eigenvalue comes from a Lanczos iteration, bounded from above closely
  set.seed(12)
  n <- 300
  x <- matrix(rnorm(n * 203), n)
  x[, 1:200] <- x[, 1:200] + 0.5 * x[, 1]  # one dominant direction, one cluster
  g <- c(rep(1, 200), 2, 2, 2)
  pop_sd <- function(v) sqrt(mean((v - mean(v))^2))
  xs <- scale(x[, 1:200], center = TRUE, scale = apply(x[, 1:200], 2, pop_sd))
  top <- eigen(crossprod(xs) / n, symmetric = TRUE, only.values = TRUE)$values[1]
  c_dense <- korvane_state(x, rnorm(n), group = g)$model$curvature[1]
  expect_gte(c_dense, top * (1 - 1e-12))
  expect_lte(c_dense, top * (1 + 1e-5))
  # a compressed design, neither centred nor scaled
  top0 <- eigen(crossprod(x[, 1:200]) / n, symmetric = TRUE, only.values = TRUE)$values[1]
  c_sparse <- korvane_state(Matrix::Matrix(x, sparse = TRUE), rnorm(n), group = g,
                            intercept = FALSE, standardize = FALSE)$model$curvature[1]
  expect_gte(c_sparse, top0 * (1 - 1e-12))
  expect_lte(c_sparse, top0 * (1 + 1e-5))
})
