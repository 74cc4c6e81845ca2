# Sparse designs: predictions, other storage, and slots that do not agree.

sparse_case <- function(seed = 61, n = 70, p = 12) {
  set.seed(seed)
  x <- matrix(rnorm(n * p), n) * (matrix(runif(n * p), n) < 0.3)
  y <- drop(x[, 1:3] %*% c(2, -1, 1) + rnorm(n))
  list(xd = x, xs = Matrix::Matrix(x, sparse = TRUE), y = y, group = rep(1:4, each = 3))
}

test_that("predictions from a sparse newx match the dense ones", {
  k <- sparse_case()
  fit <- korvane(k$xs, k$y, group = k$group, nlambda = 10)
  expect_equal(predict(fit, k$xs), predict(fit, k$xd), tolerance = 1e-12)
})

test_that("other sparse storage is converted to compressed columns", {
  k <- sparse_case()
  xt <- methods::as(k$xs, "TsparseMatrix")
  f1 <- korvane(xt, k$y, group = k$group, nlambda = 8)
  f2 <- korvane(k$xs, k$y, group = k$group, nlambda = 8)
  expect_identical(f1$beta, f2$beta)
})

test_that("a sparse matrix whose slots were edited is refused, not read past its end", {
  k <- sparse_case()
  bad <- k$xs
  bad@i <- bad@i[-1L]
  expect_error(korvane(bad, k$y), "'x'", fixed = TRUE)
  bad <- k$xs
  bad@p[length(bad@p)] <- bad@p[length(bad@p)] + 100L
  expect_error(korvane(bad, k$y), "'x'", fixed = TRUE)
})

test_that("a sparse group too large for its Gram matrix is fitted with a bounded curvature", {
  # 880 overlapping columns on 4000 rows: their Gram matrices would exceed
  # the work budget, so the curvature is the Gershgorin bound; the fit must
  # still reach the optimum the dense design (exact curvature) reaches.
  set.seed(8)
  n <- 4000
  p <- 900
  xs <- Matrix::rsparsematrix(n, p, density = 0.01)
  y <- as.vector(xs[, 1:20] %*% rnorm(20)) + rnorm(n)
  group <- c(rep(1L, p - 20), 1L + seq_len(20))
  fs <- korvane(xs, y, group = group, alpha = 0.3, nlambda = 8)
  fd <- korvane(as.matrix(xs), y, group = group, alpha = 0.3, lambda = fs$lambda)
  expect_equal(predict(fs, xs), predict(fd, xs), tolerance = 1e-6)
})

# An uncentred column (a year, offset + 0..20, stored in full) beside sparse
# indicator columns. A compressed design is centred implicitly: the fit and
# the passes it takes must not depend on the column's mean.
uncentred_case <- function(offset, family, seed = 7, n = 300, p = 30) {
  set.seed(seed)
  x <- Matrix::rsparsematrix(n, p, density = 0.1, rand.x = function(k) rep(1, k))
  year <- offset + sample(0:20, n, TRUE)
  xs <- cbind(x, year = year)
  eta <- drop(as.matrix(x[, 1:4]) %*% c(1, -1, 0.8, 0.5)) + 0.1 * (year - offset - 10)
  y <- if (family == "binomial") as.numeric(runif(n) < plogis(eta)) else eta + rnorm(n)
  list(xs = xs, xd = as.matrix(xs), y = y)
}

uncentred_cases <- expand.grid(family = c("gaussian", "binomial"), standardize = c(TRUE, FALSE),
                               intercept = c(TRUE, FALSE), stringsAsFactors = FALSE)

test_that("an uncentred sparse column fits as the dense one, in as many passes", {
  for (k in seq_len(nrow(uncentred_cases))) {
    cs <- uncentred_cases[k, ]
    label <- sprintf("%s, standardize = %s, intercept = %s", cs$family, cs$standardize,
                     cs$intercept)
    u <- uncentred_case(100, cs$family)
    fd <- korvane(u$xd, u$y, family = cs$family, standardize = cs$standardize,
                  intercept = cs$intercept, nlambda = 30)
    fs <- korvane(u$xs, u$y, family = cs$family, standardize = cs$standardize,
                  intercept = cs$intercept, lambda = fd$lambda)
    expect_identical(length(fs$lambda), length(fd$lambda), label = label)
    expect_equal(as.matrix(fs$beta), as.matrix(fd$beta), tolerance = 1e-8, label = label)
    expect_equal(fs$a0, fd$a0, tolerance = 1e-8, label = label)
    expect_lte(fs$npasses, 1.2 * fd$npasses, label = label)
  }
})

test_that("a group holding an uncentred sparse column fits as the dense one", {
  # The group's block curvature is taken from its centred columns.
  group <- c(rep(1:10, each = 3), 10L)
  for (family in c("gaussian", "binomial")) {
    u <- uncentred_case(100, family, seed = 12)
    fd <- korvane(u$xd, u$y, family = family, group = group, alpha = 0.5, nlambda = 20)
    fs <- korvane(u$xs, u$y, family = family, group = group, alpha = 0.5, lambda = fd$lambda)
    expect_equal(as.matrix(fs$beta), as.matrix(fd$beta), tolerance = 1e-8, label = family)
    expect_equal(fs$a0, fd$a0, tolerance = 1e-8, label = family)
    expect_lte(fs$npasses, 1.2 * fd$npasses, label = family)
  }
})

test_that("the passes of a sparse fit do not grow with a column's mean", {
  for (family in c("gaussian", "binomial")) {
    for (offset in c(0, 10, 1000)) {
      u <- uncentred_case(offset, family, seed = 8)
      fd <- korvane(u$xd, u$y, family = family, nlambda = 40)
      fs <- korvane(u$xs, u$y, family = family, nlambda = 40)
      label <- sprintf("%s, offset %g: %d passes dense, %d sparse", family, offset,
                       fd$npasses, fs$npasses)
      expect_identical(length(fs$lambda), 40L, label = label)
      expect_lte(fs$npasses, 1.2 * fd$npasses, label = label)
    }
  }
})

test_that("sparse fits with an uncentred column are optimal", {
  # The objective reached against an independent minimiser of the documented
  # model, and the lasso's optimality conditions at every fit: the residual
  # (or labels minus probabilities) r sums to zero, and x_j' r / n equals
  # lambda * s_j * sign(b_j) where b_j != 0 and is at most lambda * s_j in
  # size where b_j = 0 (s_j the column's standard deviation), to the accuracy
  # the stopping rule allows: the same for the dense design.
  for (family in c("gaussian", "binomial")) {
    u <- uncentred_case(1000, family, seed = 9)
    fit <- korvane(u$xs, u$y, family = family, nlambda = 25)
    rm <- ref_model(u$xd, alpha = 1)
    expect_path_optimal(fit, u$xd, u$y, rm, idx = c(3, 12, 25))
    s <- rm$s
    for (l in seq_along(fit$lambda)) {
      lam <- fit$lambda[l]
      b <- fit$beta[, l]
      eta <- fit$a0[l] + drop(u$xd %*% b)
      r <- if (family == "binomial") u$y - plogis(eta) else u$y - eta
      g <- drop(crossprod(u$xd, r)) / length(r)
      label <- sprintf("%s, fit %d", family, l)
      expect_lt(abs(mean(r)), 1e-7 * lam, label = label)
      nz <- b != 0
      expect_lt(max(abs(g[nz] - lam * s[nz] * sign(b[nz])) / s[nz], 0), 1e-2 * lam,
                label = label)
      expect_lte(max(abs(g[!nz]) / s[!nz] - lam, -Inf), 1e-2 * lam, label = label)
    }
  }
})

test_that("sparse fits with an uncentred column agree with glmnet", {
  skip_if_not_installed("glmnet")
  for (family in c("gaussian", "binomial")) {
    for (standardize in c(TRUE, FALSE)) {
      u <- uncentred_case(1000, family, seed = 10)
      fit <- korvane(u$xs, u$y, family = family, standardize = standardize, nlambda = 20)
      g <- glmnet::glmnet(u$xs, u$y, family = family, standardize = standardize,
                          lambda = fit$lambda, thresh = 1e-16, maxit = 1e7)
      label <- sprintf("%s, standardize = %s", family, standardize)
      expect_equal(as.matrix(fit$beta), as.matrix(g$beta), tolerance = 1e-5,
                   ignore_attr = TRUE, label = label)
      expect_equal(fit$a0, g$a0, tolerance = 1e-5, ignore_attr = TRUE, label = label)
    }
  }
})
