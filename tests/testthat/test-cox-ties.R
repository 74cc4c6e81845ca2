# Cox paths with distinct event times nearly as many as the observations and
# with heavily tied times (few distinct event times among many observations)
# take different Newton models; both reach glmnet's objective or lower, with
# weights and strata, dense and compressed-column designs agreeing.

cox_gap_data <- function(n, p, tick, seed) {
  set.seed(seed)
  x <- matrix(rnorm(n * p), n) + rnorm(n) * 0.5  # correlated columns
  b <- c(0.8, -0.6, 0.4, rep(0, p - 3))
  time <- rexp(n, exp(drop(x %*% b)))
  if (tick > 0) time <- ceiling(time / tick) * tick
  list(x = x, time = time, status = rbinom(n, 1, 0.7), w = runif(n, 0.3, 2),
       strata = rep(1:2, length.out = n))
}

cox_lasso_objective <- function(x, y, w, beta, lambda) {
  s <- sqrt(colSums(w * sweep(x, 2, colSums(w * x) / sum(w))^2) / sum(w))
  # (raw weights: by default coxnet.deviance rescales them to sum to n)
  dev <- glmnet::coxnet.deviance(x = x, y = y, beta = as.matrix(beta), weights = w,
                                 std.weights = FALSE)
  dev / (2 * sum(w)) + lambda * colSums(abs(as.matrix(beta) * s))
}

test_that("Cox lasso paths reach glmnet's objective with distinct and with tied times", {
  skip_if_not_installed("glmnet")
  skip_if_not_installed("survival")
  for (case in list(list(tick = 0, strata = FALSE), list(tick = 0.2, strata = FALSE),
                    list(tick = 0, strata = TRUE), list(tick = 0.2, strata = TRUE))) {
    d <- cox_gap_data(400, 30, case$tick, seed = 5)
    y <- survival::Surv(d$time, d$status)
    gy <- if (case$strata) glmnet::stratifySurv(y, d$strata) else y
    fit <- korvane(d$x, y, family = "cox", weights = d$w, nlambda = 25,
                   lambda.min.ratio = 0.01, strata = if (case$strata) d$strata)
    ref <- glmnet::glmnet(d$x, gy, family = "cox", weights = d$w, lambda = fit$lambda,
                          thresh = 1e-14, maxit = 1e6)
    sp <- korvane(Matrix::Matrix(d$x, sparse = TRUE), y, family = "cox", weights = d$w,
                  lambda = fit$lambda, strata = if (case$strata) d$strata)
    f_k <- cox_lasso_objective(d$x, gy, d$w, fit$beta, fit$lambda)
    f_g <- cox_lasso_objective(d$x, gy, d$w, ref$beta, fit$lambda)
    label <- sprintf("tick %g, strata %s", case$tick, case$strata)
    expect_true(all((f_k - f_g) / abs(f_g) <= 1e-8), label = label)
    expect_equal(as.matrix(sp$beta), as.matrix(fit$beta), tolerance = 1e-6, label = label)
  }
})
