# Cox lasso paths near saturation with distinct event times: the models take
# the diagonal of the Breslow Hessian, and once a solve is slow and its signs
# hold, the support takes Newton steps through the whole Hessian (conjugate
# gradients on X_S' H X_S, H z formed from the risk sets' sums). The steps are
# taken only where the objective falls; the fits must still be optimal. With
# weights (rows of weight 0 among them), standardized or not, on dense and
# compressed-column designs: with strata, the subgradient conditions hold and
# the deviance reported is that of the coefficients returned; without, the
# objective written out in the test is never above that of glmnet's fit at a
# tight threshold by more than 1e-8 relative.

cox_saturating_data <- function(seed, n = 120, p = 400) {
  set.seed(seed)
  x <- matrix(rnorm(n * p), n) + rnorm(n) * 0.5  # correlated columns
  b <- c(1.2, -0.8, 0.6, 0.5, -0.4, rep(0, p - 5))
  time <- rexp(n, exp(drop(x[, 1:5] %*% b[1:5])))
  w <- runif(n, 0.3, 2)
  w[c(5, 60)] <- 0
  list(x = x, time = time, status = rbinom(n, 1, 0.85), w = w,
       strata = rep(1:2, length.out = n))
}

test_that("Cox lasso paths with Newton steps on the support meet their optimality conditions", {
  skip_if_not_installed("survival")
  skip_if_not_installed("glmnet")
  cases <- expand.grid(seed = 1:2, standardize = c(TRUE, FALSE), sparse = c(FALSE, TRUE))
  for (k in seq_len(nrow(cases))) {
    cs <- cases[k, ]
    d <- cox_saturating_data(cs$seed)
    p <- ncol(d$x)
    y <- survival::Surv(d$time, d$status)
    x <- if (cs$sparse) Matrix::Matrix(d$x, sparse = TRUE) else d$x
    label <- sprintf("seed %d, standardize %s, sparse %s", cs$seed, cs$standardize, cs$sparse)
    fit <- korvane(x, y, family = "cox", weights = d$w, strata = d$strata,
                   standardize = cs$standardize, nlambda = 25, lambda.min.ratio = 0.01)
    expect_equal(length(fit$lambda), 25L, label = label)
    # a support of the order of the observations at the small values
    expect_gt(sum(fit$beta[, 25] != 0), 70, label = label)
    v <- cox_go_violations(fit, d, seq_len(p), 1, cs$standardize)
    expect_lt(max(v), 1e-3, label = sprintf("%s: worst %.2e at fit %d", label, max(v),
                                            which.max(v)))
    dev <- glmnet::coxnet.deviance(x = d$x, y = glmnet::stratifySurv(y, d$strata),
                                   beta = as.matrix(fit$beta), weights = d$w,
                                   std.weights = FALSE)
    expect_lt(max(abs(deviance(fit) / dev - 1)), 1e-10, label = label)
  }
})

test_that("Cox lasso paths with Newton steps on the support are not above glmnet's objective", {
  skip_if_not_installed("survival")
  skip_if_not_installed("glmnet")
  cases <- expand.grid(seed = 3, standardize = c(TRUE, FALSE), sparse = c(FALSE, TRUE))
  for (k in seq_len(nrow(cases))) {
    cs <- cases[k, ]
    d <- cox_saturating_data(cs$seed)
    d$strata <- rep(1L, nrow(d$x))
    p <- ncol(d$x)
    y <- survival::Surv(d$time, d$status)
    x <- if (cs$sparse) Matrix::Matrix(d$x, sparse = TRUE) else d$x
    label <- sprintf("seed %d, standardize %s, sparse %s", cs$seed, cs$standardize, cs$sparse)
    # (below 0.05 lambda_max glmnet's own passes stop short at this threshold)
    fit <- korvane(x, y, family = "cox", weights = d$w, standardize = cs$standardize,
                   nlambda = 25, lambda.min.ratio = 0.05)
    expect_gt(sum(fit$beta[, 25] != 0), 60, label = label)
    g <- glmnet::glmnet(d$x, y, family = "cox", weights = d$w, standardize = cs$standardize,
                        lambda = fit$lambda, thresh = 1e-14, maxit = 1e6)
    expect_equal(length(g$lambda), 25L, label = label)
    ww <- d$w / sum(d$w)
    s <- if (cs$standardize) sqrt(colSums(ww * sweep(d$x, 2, colSums(ww * d$x))^2)) else rep(1, p)
    objective <- function(beta, l) {
      breslow_loss(drop(d$x %*% beta), d) + fit$lambda[l] * sum(s * abs(beta))
    }
    ours <- vapply(seq_along(fit$lambda), function(l) objective(fit$beta[, l], l), 1)
    theirs <- vapply(seq_along(fit$lambda), function(l) objective(g$beta[, l], l), 1)
    gap <- (ours - theirs) / abs(theirs)
    expect_lt(max(gap), 1e-8, label = sprintf("%s: gap %.2e at fit %d", label, max(gap),
                                              which.max(gap)))
  }
})
