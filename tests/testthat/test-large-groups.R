# Two large groups that together span the data (p = n): block steps on one
# group at a time crawl, since each group's columns nearly explain the
# other's. The working set's Gram matrix and its Newton finish (which stops
# coefficients at zero and goes on on the smaller support) reach the minimum
# in few passes. Every fit is checked here against the subgradient
# conditions of the documented objective, computed from the data alone.

# Largest violation of the optimality conditions of fit l, relative to its
# lambda: the intercept's (mean residual zero), and per group, in the
# coefficients c = b * s of the standardized columns, with g the gradient of
# the loss's negative in c:
#   group at zero:      || S(g_G, lambda alpha) || <= lambda (1 - alpha) w
#   c_j != 0:           g_j = lambda (alpha sign(c_j) + (1 - alpha) w c_j / ||c_G||)
#   c_j = 0, G nonzero: |g_j| <= lambda alpha
subgradient_violation <- function(fit, x, y, group, alpha = 0.95, standardize = TRUE) {
  n <- nrow(x)
  s <- if (standardize) sqrt(colMeans(sweep(x, 2, colMeans(x))^2)) else rep(1, ncol(x))
  w <- sqrt(tabulate(group))
  vapply(seq_along(fit$lambda), function(l) {
    lam <- fit$lambda[l]
    b <- as.numeric(fit$beta[, l])
    r <- y - fit$a0[l] - drop(x %*% b)
    gr <- drop(crossprod(x, r)) / n / s
    cc <- b * s
    worst <- abs(mean(r))
    for (k in unique(group)) {
      idx <- which(group == k)
      nc <- sqrt(sum(cc[idx]^2))
      if (nc == 0) {
        st <- sign(gr[idx]) * pmax(abs(gr[idx]) - lam * alpha, 0)
        worst <- max(worst, sqrt(sum(st^2)) - lam * (1 - alpha) * w[k])
      } else {
        nz <- idx[cc[idx] != 0]
        z <- idx[cc[idx] == 0]
        worst <- max(worst, abs(gr[nz] - lam * (alpha * sign(cc[nz]) +
                                                  (1 - alpha) * w[k] * cc[nz] / nc)))
        if (length(z)) worst <- max(worst, abs(gr[z]) - lam * alpha)
      }
    }
    worst / lam
  }, numeric(1))
}

two_groups_square <- function(n = 60, seed = 3) {
  set.seed(seed)
  x <- matrix(rnorm(n * n), n)
  list(x = x, y = drop(x[, 1:5] %*% rep(1, 5)) + rnorm(n), group = rep(1:2, each = n / 2))
}

test_that("two groups of n/2 columns at p = n reach their optimality conditions in few passes", {
  d <- two_groups_square()
  fit <- korvane(d$x, d$y, group = d$group, nlambda = 5)
  expect_length(fit$lambda, 5)
  # Block steps alone took over 4 000 passes here and stopped 2e-3 short of
  # the conditions at the smallest lambda.
  expect_lt(fit$npasses, 1000)
  viol <- subgradient_violation(fit, d$x, d$y, d$group)
  expect_lt(max(viol), 1e-4)
  # the smallest lambda keeps most of both groups: the finish ran on a
  # support of nearly n columns
  expect_gt(sum(fit$beta[, 5] != 0), 40)
})

test_that("the same design compressed reaches the same fits", {
  d <- two_groups_square()
  fit <- korvane(d$x, d$y, group = d$group, nlambda = 5)
  sp <- korvane(Matrix::Matrix(d$x, sparse = TRUE), d$y, group = d$group, nlambda = 5)
  expect_equal(sp$lambda, fit$lambda)
  expect_lt(sp$npasses, 1000)
  expect_lt(max(subgradient_violation(sp, d$x, d$y, d$group)), 1e-4)
  rm <- ref_model(d$x, group = d$group)
  for (l in seq_along(fit$lambda)) {
    f_d <- ref_objective(fit$a0[l], fit$beta[, l], d$x, d$y, rm, fit$lambda[l])
    f_s <- ref_objective(sp$a0[l], sp$beta[, l], d$x, d$y, rm, sp$lambda[l])
    expect_lt(abs(f_d - f_s) / f_d, 1e-9, label = sprintf("objective gap at fit %d", l))
  }
})

test_that("unstandardized columns in other units: the same conditions, few passes", {
  d <- two_groups_square(n = 40, seed = 4)
  d$x[, 7] <- 100 * d$x[, 7]
  d$x[, 31] <- d$x[, 31] / 10
  fit <- korvane(d$x, d$y, group = d$group, nlambda = 5, standardize = FALSE)
  expect_length(fit$lambda, 5)
  expect_lt(fit$npasses, 2000)
  expect_lt(max(subgradient_violation(fit, d$x, d$y, d$group, standardize = FALSE)), 1e-4)
})

test_that("groups of several hundred columns: the same conditions, dense and compressed alike", {
  # Groups of 320 columns: their block solves take the products read from
  # the Gram matrix's lower triangle, and the finish factorises systems of
  # several hundred unknowns by column blocks.
  d <- two_groups_square(n = 640, seed = 5)
  fit <- korvane(d$x, d$y, group = d$group, nlambda = 3)
  sp <- korvane(Matrix::Matrix(d$x, sparse = TRUE), d$y, group = d$group, nlambda = 3)
  expect_gt(sum(fit$beta[, 3] != 0), 320)
  expect_lt(max(subgradient_violation(fit, d$x, d$y, d$group)), 1e-4)
  expect_lt(max(subgradient_violation(sp, d$x, d$y, d$group)), 1e-4)
  rm <- ref_model(d$x, group = d$group)
  for (l in seq_along(fit$lambda)) {
    f_d <- ref_objective(fit$a0[l], fit$beta[, l], d$x, d$y, rm, fit$lambda[l])
    f_s <- ref_objective(sp$a0[l], sp$beta[, l], d$x, d$y, rm, sp$lambda[l])
    expect_lt(abs(f_d - f_s) / f_d, 1e-9, label = sprintf("objective gap at fit %d", l))
  }
})
