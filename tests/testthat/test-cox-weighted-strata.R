# Weighted, stratified Cox fits with tied times. The objective is
#   -(1 / sum w) log PL_w(b) + lambda * sum_j s_j |b_j|,
# the weighted Breslow partial likelihood summed over strata. Weights scale
# the loss only through their ratios to their sum, so the loss divided by
# sum(w) is the same whether the weights are given raw or rescaled; but
# glmnet::coxnet.deviance() rescales the weights to sum to n by default
# (std.weights = TRUE), so its deviance must be divided by 2 n, not by
# 2 sum(w). Divided by 2 sum(w) it weighs the loss against the penalty by
# n / sum(w): a different objective, whose minimiser is neither fit's, and
# fits that differ by rounding then differ in it by about 1e-7.

cox_ws_data <- function(n = 400, p = 30, seed = 5) {
  set.seed(seed)
  x <- matrix(rnorm(n * p), n) + rnorm(n) * 0.5  # correlated columns
  b <- c(0.8, -0.6, 0.4, rep(0, p - 3))
  time <- ceiling(rexp(n, exp(drop(x %*% b))) / 0.2) * 0.2  # tied times
  list(x = x, time = time, status = rbinom(n, 1, 0.7), w = runif(n, 0.3, 2),
       strata = rep(1:2, length.out = n))
}

cox_ws_scales <- function(d) {
  w <- d$w / sum(d$w)
  sqrt(colSums(w * sweep(d$x, 2, colSums(w * d$x))^2))
}

test_that("weighted stratified tied Cox fits reach glmnet's objective or lower", {
  skip_if_not_installed("glmnet")
  skip_if_not_installed("survival")
  d <- cox_ws_data()
  y <- survival::Surv(d$time, d$status)
  gy <- glmnet::stratifySurv(y, d$strata)
  fit <- korvane(d$x, y, family = "cox", weights = d$w, strata = d$strata, nlambda = 25,
                 lambda.min.ratio = 0.01)
  ref <- glmnet::glmnet(d$x, gy, family = "cox", weights = d$w, lambda = fit$lambda,
                        thresh = 1e-14, maxit = 1e6)
  s <- cox_ws_scales(d)
  objective <- function(beta, lambda) breslow_loss(drop(d$x %*% beta), d) + lambda * sum(s * abs(beta))
  f_k <- vapply(seq_along(fit$lambda), function(l) objective(fit$beta[, l], fit$lambda[l]), 1)
  f_g <- vapply(seq_along(fit$lambda), function(l) objective(ref$beta[, l], fit$lambda[l]), 1)
  expect_lte(max((f_k - f_g) / abs(f_g)), 1e-10)

  # glmnet's deviance at its default std.weights = TRUE is in units of the
  # weights rescaled to sum to n: over 2 n it is this loss, up to a constant
  # that two fits share.
  dev <- function(beta) glmnet::coxnet.deviance(x = d$x, y = gy, beta = as.matrix(beta),
                                                weights = d$w)
  for (l in c(5, 15, 25)) {
    diff_ref <- breslow_loss(drop(d$x %*% fit$beta[, l]), d) -
      breslow_loss(drop(d$x %*% ref$beta[, l]), d)
    diff_dev <- (dev(fit$beta[, l]) - dev(ref$beta[, l])) / (2 * nrow(d$x))
    expect_equal(diff_dev, diff_ref, tolerance = 1e-6, label = sprintf("fit %d", l))
  }
})

test_that("weighted stratified tied Cox fits meet their optimality conditions", {
  skip_if_not_installed("survival")
  d <- cox_ws_data(n = 300, p = 12, seed = 9)
  y <- survival::Surv(d$time, d$status)
  s <- cox_ws_scales(d)
  for (sparse in c(FALSE, TRUE)) {
    x <- if (sparse) Matrix::Matrix(d$x, sparse = TRUE) else d$x
    fit <- korvane(x, y, family = "cox", weights = d$w, strata = d$strata, nlambda = 12,
                   lambda.min.ratio = 0.02, tol = 1e-16)
    for (l in c(3, 8, 12)) {
      b <- fit$beta[, l]
      lam <- fit$lambda[l]
      # the gradient of the standardized problem: columns scaled by s
      g <- drop(crossprod(d$x, breslow_grad(drop(d$x %*% b), d))) / s
      on <- b != 0
      label <- sprintf("sparse %s, fit %d", sparse, l)
      expect_lte(max(abs(g[on] + lam * sign(b[on]))), 1e-6 * lam, label = label)
      if (any(!on)) expect_lte(max(abs(g[!on])), lam * (1 + 1e-6), label = label)
    }
  }
})
