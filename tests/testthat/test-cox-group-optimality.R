# Group-lasso and sparse-group-lasso Cox fits on data with many tied times,
# where the Newton models take the whole Breslow Hessian (its diagonal part
# less one rank-one term per event time) and groups of several columns keep
# a block of that Hessian for their exact block solves. The fits must meet
# the subgradient conditions of the documented objective, computed here from
# a partial likelihood written out risk set by risk set:
#   -(1 / sum w) log PL_w(b)
#     + lambda * sum_g sqrt(|g|) ((1 - alpha) ||s_g b_g|| + alpha ||s_g b_g||_1 / sqrt(|g|)).

cox_go_data <- function(seed, n = 240, p = 15, strata = FALSE) {
  set.seed(seed)
  x <- matrix(rnorm(n * p), n) + rnorm(n) * 0.6  # correlated columns
  x[, 4] <- 2.5 * x[, 4] + 1                      # a column off the unit scale
  b <- c(0.7, -0.5, 0.4, 0.3, rep(0, p - 4))
  time <- ceiling(rexp(n, exp(drop(x %*% b) / 2)) / 0.25) * 0.25  # few distinct times
  list(x = x, time = time, status = rbinom(n, 1, 0.75), w = runif(n, 0.4, 2),
       strata = if (strata) rep(1:2, length.out = n) else rep(1L, n))
}

test_that("Cox group fits with tied times meet their optimality conditions", {
  skip_if_not_installed("survival")
  group <- rep(1:5, each = 3)
  cases <- list(
    list(seed = 1, alpha = 0, sparse = FALSE, standardize = TRUE, weights = FALSE, strata = FALSE),
    list(seed = 2, alpha = 0, sparse = TRUE, standardize = TRUE, weights = TRUE, strata = FALSE),
    list(seed = 3, alpha = 0.5, sparse = FALSE, standardize = FALSE, weights = TRUE, strata = TRUE),
    list(seed = 4, alpha = 0.3, sparse = TRUE, standardize = TRUE, weights = FALSE, strata = TRUE)
  )
  for (cs in cases) {
    d <- cox_go_data(cs$seed, strata = cs$strata)
    if (!cs$weights) d$w <- rep(1, nrow(d$x))
    # few distinct event times against the observations: the whole Hessian
    expect_lt(2 * length(unique(d$time[d$status == 1])), nrow(d$x))
    x <- if (cs$sparse) Matrix::Matrix(d$x, sparse = TRUE) else d$x
    y <- survival::Surv(d$time, d$status)
    label <- sprintf("seed %d, alpha %g%s", cs$seed, cs$alpha, if (cs$sparse) ", sparse" else "")
    fit <- korvane(x, y, family = "cox", group = group, alpha = cs$alpha,
                   standardize = cs$standardize, weights = if (cs$weights) d$w,
                   strata = if (cs$strata) d$strata, nlambda = 30, lambda.min.ratio = 0.01)
    expect_equal(length(fit$lambda), 30L)
    # many groups in, most of their columns nonzero, at the small values
    expect_gt(sum(fit$beta[, 30] != 0), 9)
    v <- cox_go_violations(fit, d, group, cs$alpha, cs$standardize)
    # at the default tolerance: 1e-6 to 5e-5 of lambda (a binomial fit
    # reaches about 1e-4); models that stopped on their passes' test alone
    # left 6e-3 to 2e-2
    expect_lt(max(v), 2e-4, label = sprintf("%s: worst %.2e at fit %d", label, max(v),
                                            which.max(v)))
  }
})

test_that("Cox group fits with distinct times and a large support meet their optimality conditions", {
  skip_if_not_installed("survival")
  # Models of the Hessian's diagonal, many per value, on a support too large
  # for the working set's Gram matrix: the passes run on the design, and a
  # model whose weights moved little from an earlier one's takes that one's
  # curvatures and blocks, scaled to bound its own.
  group <- rep(1:10, each = 4)
  cases <- list(
    list(seed = 1, alpha = 0, sparse = FALSE, strata = FALSE),
    list(seed = 2, alpha = 0.5, sparse = TRUE, strata = FALSE),
    list(seed = 3, alpha = 0, sparse = TRUE, strata = TRUE),
    list(seed = 4, alpha = 0.5, sparse = FALSE, strata = TRUE)
  )
  for (cs in cases) {
    d <- cox_go_data(cs$seed, n = 120, p = 40, strata = cs$strata)
    d$time <- d$time + runif(length(d$time), 0, 0.2)  # distinct times
    x <- if (cs$sparse) Matrix::Matrix(d$x, sparse = TRUE) else d$x
    y <- survival::Surv(d$time, d$status)
    fit <- korvane(x, y, family = "cox", group = group, alpha = cs$alpha, weights = d$w,
                   strata = if (cs$strata) d$strata, nlambda = 30, lambda.min.ratio = 0.01)
    expect_gt(sum(fit$beta[, 30] != 0), 35)
    v <- cox_go_violations(fit, d, group, cs$alpha, TRUE)
    # 8e-5 to 3e-4 of lambda at the default tolerance, as a binomial fit
    expect_lt(max(v), 1e-3, label = sprintf("seed %d: worst %.2e at fit %d", cs$seed, max(v),
                                            which.max(v)))
  }
})
