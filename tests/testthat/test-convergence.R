# Paths on correlated columns and nearly separable data: the fits reach the
# default accuracy (checked here by the subgradient conditions and against
# glmnet at a tight threshold) in few passes, where coordinate steps alone
# crawl for tens of thousands.

# Largest violation of the optimality conditions of the standardize = FALSE
# objective, relative to the path's first value: at zeros the thresholded gradient fits in the
# group's ball, elsewhere the gradient equals the penalty's derivative.
kkt_violation <- function(fit, x, y, group, alpha, l) {
  lam <- fit$lambda[l]
  b <- fit$beta[, l]
  eta <- drop(fit$a0[l] + x %*% b)
  r <- if (fit$family == "binomial") (y > 0.5) - plogis(eta) else y - eta
  g <- drop(crossprod(x, r)) / nrow(x)
  worst <- 0
  for (k in unique(group)) {
    j <- which(group == k)
    w <- sqrt(length(j))
    bj <- b[j]
    if (all(bj == 0)) {
      u <- sign(g[j]) * pmax(abs(g[j]) - lam * alpha, 0)
      worst <- max(worst, sqrt(sum(u^2)) - lam * (1 - alpha) * w)
    } else {
      nz <- bj != 0
      d <- lam * (1 - alpha) * w * bj / sqrt(sum(bj^2)) + lam * alpha * sign(bj)
      worst <- max(worst, abs(g[j][nz] - d[nz]), abs(g[j][!nz]) - lam * alpha)
    }
  }
  worst / fit$lambda[1]
}

ar_design <- function(n, p, rho, seed) {
  set.seed(seed)
  z <- matrix(rnorm(n * p), n)
  x <- z
  for (j in 2:p) x[, j] <- rho * x[, j - 1] + sqrt(1 - rho^2) * z[, j]
  x
}

convergence_cases <- list(
  list(name = "tall gaussian lasso, columns correlated 0.97", family = "gaussian", alpha = 1,
       group = NULL, n = 2000, p = 40, rho = 0.97, ratio = 1e-4, passes = 1500),
  list(name = "nearly separable logistic lasso, correlated", family = "binomial", alpha = 1,
       group = NULL, n = 400, p = 30, rho = 0.9, ratio = 1e-4, passes = 1200),
  list(name = "logistic group lasso, correlated groups of 5", family = "binomial", alpha = 0,
       group = rep(1:6, each = 5), n = 400, p = 30, rho = 0.9, ratio = 1e-3, passes = 1000),
  list(name = "gaussian sparse-group lasso, correlated", family = "gaussian", alpha = 0.5,
       group = rep(1:8, each = 5), n = 1000, p = 40, rho = 0.95, ratio = 1e-3, passes = 1000)
)

test_that("paths on correlated columns meet the optimality conditions in few passes", {
  for (cs in convergence_cases) {
    x <- ar_design(cs$n, cs$p, cs$rho, 7)
    eta <- drop(x[, c(1, 5, 12, 20)] %*% c(2, -1.5, 1, 1)) * 2
    y <- if (cs$family == "binomial") as.numeric(runif(cs$n) < plogis(eta)) else eta + rnorm(cs$n)
    group <- cs$group %||% seq_len(cs$p)
    fit <- korvane(x, y, family = cs$family, alpha = cs$alpha, group = cs$group,
                   standardize = FALSE, nlambda = 40, lambda.min.ratio = cs$ratio)
    expect_length(fit$lambda, 40)
    expect_lt(fit$npasses, cs$passes, label = paste(cs$name, ": passes"))
    worst <- max(vapply(seq_along(fit$lambda),
                        function(l) kkt_violation(fit, x, y, group, cs$alpha, l), 0))
    expect_lt(worst, 1e-5, label = paste(cs$name, ": optimality"))
  }
})

test_that("the nearly separable logistic lasso is no worse than glmnet at thresh 1e-14", {
  skip_if_not_installed("glmnet")
  x <- ar_design(400, 30, 0.9, 8)
  eta <- drop(x[, c(1, 5, 12, 20)] %*% c(2, -1.5, 1, 1)) * 3
  y <- as.numeric(runif(400) < plogis(eta))
  for (lower in c(-Inf, 0)) {
    fit <- korvane(x, y, family = "binomial", nlambda = 30, lambda.min.ratio = 1e-4,
                   lower.limits = lower)
    ref <- glmnet::glmnet(x, y, family = "binomial", lambda = fit$lambda, thresh = 1e-14,
                          maxit = 1e7, lower.limits = lower)
    s <- sqrt(colMeans(sweep(x, 2, colMeans(x))^2))
    obj <- function(a0, b) {
      b <- as.matrix(b)
      eta <- x %*% b + rep(a0, each = nrow(x))
      colMeans(log1p(exp(-abs(eta))) + pmax(eta, 0) - y * eta) + fit$lambda * colSums(abs(b * s))
    }
    ok <- obj(fit$a0, fit$beta)
    og <- obj(ref$a0, ref$beta)
    expect_lt(max((ok - og) / abs(og)), 1e-10, label = sprintf("gap, lower limit %g", lower))
  }
})

test_that("a raw cubic as one group fits the whole default path", {
  set.seed(9)
  n <- 189
  age <- sample(14:45, n, replace = TRUE)
  lwt <- rnorm(n, 130, 30)
  smoke <- rbinom(n, 1, 0.4)
  x <- cbind(age, age^2, age^3, lwt, smoke)
  y <- 3000 + 5 * age + 3 * lwt - 250 * smoke + rnorm(n, sd = 600)
  g <- c(1, 1, 1, 2, 3)
  fit <- korvane(x, y, group = g)
  expect_length(fit$lambda, 100)
  expect_lt(fit$npasses, 20000)
  xs <- scale(x, center = TRUE, scale = sqrt(colMeans(sweep(x, 2, colMeans(x))^2)))
  fs <- korvane(xs, y, group = g, standardize = FALSE, lambda = fit$lambda)
  worst <- max(vapply(seq_along(fs$lambda), function(l) kkt_violation(fs, xs, y, g, 0.95, l), 0))
  expect_lt(worst, 1e-5)
})
