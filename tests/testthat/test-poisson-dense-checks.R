# Checks of dense Poisson fits pass over groups whose gradient at the new
# pseudo-residuals is bounded through a combination of the gradients they hold
# from two earlier checks. A group passed over in error would stand beyond its
# threshold, so on finely spaced paths (where the bound passes over most
# groups) every zero group must meet its condition at every value, the fits
# must agree with the compressed design's (whose checks bound drift
# otherwise) and with an independent solver, and the lasso with glmnet's.

dense_counts <- function(seed, n = 200, sizes = rep(c(3, 4, 5, 2, 3, 5, 4, 3, 1, 1, 4, 5), 2)) {
  set.seed(seed)
  p <- sum(sizes)
  z <- matrix(rnorm(n * p), n)
  x <- z
  for (j in 2:p) x[, j] <- 0.5 * x[, j - 1] + 0.85 * z[, j]
  x[, 7] <- x[, 7] + 3  # a column far from centred
  offset <- log(runif(n, 0.5, 2))
  eta <- drop(x[, c(1, 6, 13, 21, 30)] %*% c(0.3, -0.3, 0.25, 0.2, -0.2)) + offset
  w <- runif(n, 0.5, 1.5)
  w[c(3, 50, 120)] <- 0
  list(x = x, y = rpois(n, exp(0.2 + eta)), w = w, offset = offset,
       group = rep(seq_along(sizes), sizes))
}

# Largest violation, relative to lambda, of the conditions of zero groups
# (sparse group lasso without subgroups) along a path.
zero_group_violation <- function(fit, pb, s, alpha, pf) {
  wn <- pb$w / sum(pb$w)
  sizes <- tabulate(pb$group)
  worst <- 0
  for (l in seq_along(fit$lambda)) {
    lam <- fit$lambda[l]
    b <- fit$beta[, l]
    mu <- exp(drop(pb$x %*% b) + fit$a0[l] + pb$offset)
    grad <- drop(crossprod(sweep(pb$x, 2, colSums(wn * pb$x)), wn * (pb$y - mu))) / s
    for (g in seq_along(sizes)) {
      i <- which(pb$group == g)
      if (any(b[i] != 0) || all(pf[i] == 0)) next
      soft <- sign(grad[i]) * pmax(abs(grad[i]) - alpha * lam * pf[i], 0)
      worst <- max(worst, (sqrt(sum(soft^2)) - (1 - alpha) * lam * sqrt(sizes[g])) / lam)
    }
  }
  worst
}

test_that("dense poisson group paths whose checks pass over groups are optimal", {
  cases <- list(list(alpha = 0, seed = 51, pf = NULL),
                list(alpha = 0.5, seed = 52, pf = NULL),
                list(alpha = 0.2, seed = 53, pf = c(0, rep(1, 79))))
  for (case in cases) {
    pb <- dense_counts(case$seed)
    pf <- case$pf %||% rep(1, ncol(pb$x))
    fit_on <- function(xx, lambda = NULL) {
      korvane(xx, pb$y, family = "poisson", group = pb$group, alpha = case$alpha,
              weights = pb$w, offset = pb$offset, penalty.factor = pf, nlambda = 120,
              lambda.min.ratio = 0.01, lambda = lambda)
    }
    fit <- fit_on(pb$x)
    fs <- fit_on(Matrix::Matrix(pb$x, sparse = TRUE), lambda = fit$lambda)
    label <- sprintf("alpha %g", case$alpha)
    s <- weighted_scales(pb$x, pb$w, TRUE, TRUE)
    expect_lte(zero_group_violation(fit, pb, s, case$alpha, pf), 1e-6, label = label)
    rm <- ref_model(pb$x, group = pb$group, alpha = case$alpha, penalty.factor = pf)
    rm$s <- s
    obj <- function(f) family_objective(f$a0, f$beta, pb$x, pb$y, pb$w, pb$offset, "poisson",
                                        rm, f$lambda)
    od <- obj(fit)
    expect_lte(max(abs(od - obj(fs)) / abs(od)), 1e-9, label = label)
    l_end <- length(fit$lambda)
    expect_gte(sum(tapply(fit$beta[, l_end] != 0, pb$group, any)), 8)
    for (l in c(40L, l_end)) {
      ref <- family_ref_fit(pb$x, pb$y, pb$w, pb$offset, "poisson", rm, fit$lambda[l],
                            from = list(a0 = fit$a0[l], b = fit$beta[, l]))
      f_ref <- family_objective(ref$a0, ref$b, pb$x, pb$y, pb$w, pb$offset, "poisson", rm,
                                fit$lambda[l])
      expect_lte((od[l] - f_ref) / abs(f_ref), 1e-9,
                 label = sprintf("%s, gap at fit %d", label, l))
    }
  }
})

test_that("a dense poisson lasso with passed-over checks matches glmnet", {
  pb <- dense_counts(61, n = 300)
  fit <- korvane(pb$x, pb$y, family = "poisson", weights = pb$w, offset = pb$offset,
                 nlambda = 150, lambda.min.ratio = 0.005)
  s <- weighted_scales(pb$x, pb$w, TRUE, TRUE)
  pf <- rep(1, ncol(pb$x))
  pb1 <- pb
  pb1$group <- seq_len(ncol(pb$x))
  expect_lte(zero_group_violation(fit, pb1, s, 1, pf), 1e-6)
  skip_if_not_installed("glmnet")
  rm <- ref_model(pb$x, alpha = 1)
  rm$s <- s
  obj <- function(f) family_objective(f$a0, f$beta, pb$x, pb$y, pb$w, pb$offset, "poisson",
                                      rm, f$lambda)
  g <- glmnet::glmnet(pb$x, pb$y, family = "poisson", weights = pb$w, offset = pb$offset,
                      lambda = fit$lambda, thresh = 1e-14, maxit = 1e6)
  og <- obj(g)
  expect_lte(max((obj(fit) - og) / abs(og)), 1e-8)
})
