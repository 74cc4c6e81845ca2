# Cox paths with distinct event times and more columns than observations:
# the Newton models take the diagonal of the Breslow Hessian, one pass each,
# and each model's linear predictor is recovered from the previous model's
# residual rather than formed from the coefficients (observations of zero
# weight, or of weight small against their residual, take the exact form).
# Near saturation such a path forms thousands of models. The fits must still
# meet the subgradient conditions computed here from a partial likelihood
# written out risk set by risk set, report the deviance of their own
# coefficients (a drift of the linear predictor would show there), and agree
# on dense and compressed-column designs.

cox_wide_data <- function(seed, n = 150, p = 300) {
  set.seed(seed)
  x <- matrix(rnorm(n * p), n) + rnorm(n) * 0.4  # correlated columns
  b <- c(1, -0.8, 0.6, 0.5, -0.4, rep(0, p - 5))
  time <- rexp(n, exp(drop(x[, 1:5] %*% b[1:5])))
  w <- runif(n, 0.3, 2)
  w[c(3, 40)] <- 0  # rows that weigh nothing
  list(x = x, time = time, status = rbinom(n, 1, 0.8), w = w, strata = rep(1L, n))
}

test_that("Cox paths of diagonal models near saturation are optimal and report their own deviance", {
  skip_if_not_installed("survival")
  skip_if_not_installed("glmnet")
  cases <- list(
    list(seed = 1, group = "lasso", alpha = 1, weights = TRUE),
    list(seed = 2, group = "lasso", alpha = 1, weights = FALSE),
    list(seed = 3, group = "pairs", alpha = 0, weights = TRUE),
    list(seed = 4, group = "pairs", alpha = 0.5, weights = FALSE)
  )
  for (cs in cases) {
    d <- cox_wide_data(cs$seed)
    if (!cs$weights) d$w <- rep(1, nrow(d$x))
    p <- ncol(d$x)
    group <- if (cs$group == "lasso") seq_len(p) else rep(seq_len(p / 2), each = 2)
    y <- survival::Surv(d$time, d$status)
    label <- sprintf("seed %d, %s, alpha %g", cs$seed, cs$group, cs$alpha)
    fit <- korvane(d$x, y, family = "cox", group = if (cs$group != "lasso") group,
                   alpha = cs$alpha, weights = if (cs$weights) d$w, nlambda = 20,
                   lambda.min.ratio = 0.02)
    expect_equal(length(fit$lambda), 20L, label = label)
    # supports of the order of the observations at the small values
    expect_gt(sum(fit$beta[, 20] != 0), 60, label = label)
    v <- cox_go_violations(fit, d, group, cs$alpha, TRUE)
    expect_lt(max(v), 1e-3, label = sprintf("%s: worst %.2e at fit %d", label, max(v),
                                            which.max(v)))
    # the deviance reported is that of the coefficients returned
    dev <- glmnet::coxnet.deviance(x = d$x, y = y, beta = as.matrix(fit$beta), weights = d$w,
                                   std.weights = FALSE)
    expect_lt(max(abs(deviance(fit) / dev - 1)), 1e-10, label = label)
    sp <- korvane(Matrix::Matrix(d$x, sparse = TRUE), y, family = "cox",
                  group = if (cs$group != "lasso") group, alpha = cs$alpha,
                  weights = if (cs$weights) d$w, lambda = fit$lambda)
    expect_lt(max(abs(as.matrix(sp$beta) - as.matrix(fit$beta))), 1e-4, label = label)
  }
})
