# The lasso special case: singleton groups (no subgroups, so the subgroup and
# element levels play no part), column 1 unpenalized. glmnet rescales its
# penalty factors to sum to the number of variables, so its lambda is ours
# times sum(pf) / nvars.

lasso_problem <- function(seed, n, p) {
  set.seed(seed)
  x <- matrix(rnorm(n * p), n) %*% chol(0.4^abs(outer(1:p, 1:p, "-")))
  beta <- c(1, -1, 0.8, 0, 0.5, -0.3, rep(0, p - 6))
  y <- drop(3 + x %*% beta + rnorm(n))
  list(x = x, y = y)
}

glmnet_coef <- function(x, y, lambda, gw, intercept = TRUE) {
  pf <- c(0, gw[-1])
  g <- glmnet::glmnet(x, y, lambda = lambda * sum(pf) / ncol(x), penalty.factor = pf,
                      standardize = FALSE, intercept = intercept, thresh = 1e-16,
                      maxit = 1e7)
  unname(as.matrix(stats::coef(g)))
}

test_that("a generated lasso path agrees with glmnet", {
  skip_if_not_installed("glmnet")
  pb <- lasso_problem(11, 100, 30)
  gw <- seq(0.5, 2, length.out = 30)
  fit <- korvane(pb$x, pb$y, nlambda = 30, lambda_min_ratio = 0.01, group_weight = gw,
                 subgroup_factor = 3, element_factor = 7, tol = 1e-18)
  ref <- glmnet_coef(pb$x, pb$y, fit$lambda[-1], gw)
  expect_lt(max(abs(unname(coef(fit)[, -1]) - ref)), 1e-6)
})

test_that("a user-sequence lasso path with more columns than rows agrees with glmnet", {
  skip_if_not_installed("glmnet")
  pb <- lasso_problem(12, 40, 80)
  lam <- exp(seq(log(0.8), log(0.05), length.out = 15))
  fit <- korvane(pb$x, pb$y, lambda = lam, tol = 1e-18)
  ref <- glmnet_coef(pb$x, pb$y, lam, rep(1, 80))
  expect_lt(max(abs(unname(coef(fit)) - ref)), 1e-6)
})

test_that("a lasso path without intercept agrees with glmnet", {
  skip_if_not_installed("glmnet")
  pb <- lasso_problem(13, 60, 12)
  lam <- c(1, 0.5, 0.25, 0.1, 0.03)
  fit <- korvane(pb$x, pb$y, lambda = lam, intercept = FALSE, tol = 1e-18)
  ref <- glmnet_coef(pb$x, pb$y, lam, rep(1, 12), intercept = FALSE)
  expect_lt(max(abs(unname(coef(fit)) - ref)), 1e-6)
})
