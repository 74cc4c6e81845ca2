# Least-squares lasso paths into saturation: p >> n, the default path runs to
# a support of about n columns, where the support's Gram matrix has
# eigenvalues near zero. Coordinate passes crawl along those directions, and
# a stop on small moves alone left the objective up to 5.6e-7 (relative)
# above its minimum, with the support's subgradient conditions off by 2e-4
# of lambda, at the default tolerance.

saturated_case <- function(seed, noise_only) {
  set.seed(seed)
  n <- 120
  p <- 2000
  x <- matrix(rnorm(n * p), n)
  y <- if (noise_only) rnorm(n) else drop(x[, 1:60] %*% rnorm(60)) + 0.1 * rnorm(n)
  list(x = x, y = y)
}

test_that("saturated lasso paths meet their subgradient conditions at the default tolerance", {
  cases <- list(
    list(seed = 4, noise_only = TRUE, standardize = TRUE),
    list(seed = 1, noise_only = FALSE, standardize = TRUE),
    list(seed = 6, noise_only = TRUE, standardize = FALSE)
  )
  for (cs in cases) {
    d <- saturated_case(cs$seed, cs$noise_only)
    fit <- korvane(d$x, d$y, alpha = 1, standardize = cs$standardize)
    sat <- which(fit$df >= nrow(d$x) / 2)
    expect_gt(length(sat), 5)
    s <- if (cs$standardize) sqrt(colMeans(sweep(d$x, 2, colMeans(d$x))^2)) else rep(1, ncol(d$x))
    for (l in sat) {
      b <- fit$beta[, l]
      r <- d$y - fit$a0[l] - drop(d$x %*% b)
      g <- drop(crossprod(d$x, r)) / nrow(d$x)
      lam <- fit$lambda[l] * s
      nz <- b != 0
      info <- sprintf("seed %d, value %d (%d nonzero)", cs$seed, l, sum(nz))
      expect_lt(max(abs(g[nz] - lam[nz] * sign(b[nz])) / lam[nz]), 1e-7, label = info)
      expect_lte(max(0, (abs(g[!nz]) - lam[!nz]) / lam[!nz]), 1e-9, label = info)
      expect_lt(abs(mean(r)), 1e-12, label = info)
    }
  }
})

test_that("a saturated lasso path is never above glmnet's at a tight threshold", {
  skip_if_not_installed("glmnet")
  d <- saturated_case(4, TRUE)
  g <- glmnet::glmnet(d$x, d$y, thresh = 1e-14, maxit = 1e7)
  fit <- korvane(d$x, d$y, alpha = 1, lambda = g$lambda)
  s <- sqrt(colMeans(sweep(d$x, 2, colMeans(d$x))^2))
  objective <- function(a0, b, l) {
    sum((d$y - a0 - drop(d$x %*% b))^2) / (2 * nrow(d$x)) + l * sum(s * abs(b))
  }
  gb <- as.matrix(g$beta)
  for (l in seq_along(g$lambda)) {
    ok <- objective(fit$a0[l], fit$beta[, l], g$lambda[l])
    og <- objective(g$a0[l], gb[, l], g$lambda[l])
    expect_lte((ok - og) / og, 1e-10, label = sprintf("value %d (%d nonzero)", l, fit$df[l]))
  }
})
