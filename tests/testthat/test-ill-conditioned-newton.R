# Newton models whose passes converge slowly: strongly correlated columns
# (AR(1), rho = 0.95) with nearly as many columns in the model as
# observations, groups of five, observation weights and an offset. The
# passes of such models run long enough to be extrapolated from their own
# history, which moves the point between passes; the fits must stay the
# documented objective's minimisers. Judged by an independent solver
# started from each fit (it descends from a fit that is not a minimiser),
# by glmnet at thresh = 1e-14 for the lasso, and dense against compressed
# (equal objectives).

slow_counts <- function(seed, n = 150, p = 90, rho = 0.95) {
  set.seed(seed)
  z <- matrix(rnorm(n * p), n)
  x <- z
  for (j in 2:p) x[, j] <- rho * x[, j - 1] + sqrt(1 - rho^2) * z[, j]
  # a third of the entries zero, so that the compressed form is a real one
  x[abs(x) < 0.4] <- 0
  offset <- rnorm(n, sd = 0.3)
  eta <- drop(x[, c(3, 4, 20, 41, 70)] %*% c(0.4, -0.3, 0.35, 0.3, -0.25)) + offset
  w <- runif(n, 0.3, 1.7)
  w[c(5, 50)] <- 0
  list(x = x, y = rpois(n, exp(0.3 + eta)), w = w, offset = offset,
       group = rep(seq_len(p / 5), each = 5))
}

slow_cases <- expand.grid(alpha = c(0, 0.5), standardize = c(TRUE, FALSE))

for (k in seq_len(nrow(slow_cases))) {
  cs <- slow_cases[k, ]
  test_that(sprintf("slow poisson group paths are optimal, dense and sparse (alpha = %g, standardize = %s)",
                    cs$alpha, cs$standardize), {
    pb <- slow_counts(31 + k)
    fits <- lapply(list(dense = pb$x, sparse = Matrix::Matrix(pb$x, sparse = TRUE)), function(xx) {
      korvane(xx, pb$y, family = "poisson", group = pb$group, alpha = cs$alpha,
              standardize = cs$standardize, weights = pb$w, offset = pb$offset,
              nlambda = 25, lambda.min.ratio = 1e-3)
    })
    fit <- fits$dense
    expect_equal(fits$sparse$lambda, fit$lambda)
    rm <- ref_model(pb$x, group = pb$group, alpha = cs$alpha)
    rm$s <- weighted_scales(pb$x, pb$w, cs$standardize, TRUE)
    obj <- function(f) family_objective(f$a0, f$beta, pb$x, pb$y, pb$w, pb$offset, "poisson",
                                        rm, f$lambda)
    od <- obj(fit)
    os <- obj(fits$sparse)
    expect_lte(max(abs(od - os) / abs(od)), 1e-10)
    # (along the nearly flat directions of such a model the default tolerance
    # leaves coefficients a few units of 1e-6 apart, at equal objectives)
    expect_lte(max(abs(as.matrix(fit$beta - fits$sparse$beta))), 2e-5 * max(1, abs(as.matrix(fit$beta))))
    # the model at the end holds most columns in play
    expect_gte(sum(fit$beta[, length(fit$lambda)] != 0), 40)
    for (l in unique(c(12L, length(fit$lambda)))) {
      lam <- fit$lambda[l]
      ref <- family_ref_fit(pb$x, pb$y, pb$w, pb$offset, "poisson", rm, lam,
                            from = list(a0 = fit$a0[l], b = fit$beta[, l]))
      f_ref <- family_objective(ref$a0, ref$b, pb$x, pb$y, pb$w, pb$offset, "poisson", rm, lam)
      expect_lte((od[l] - f_ref) / abs(f_ref), 1e-8, label = sprintf("gap at fit %d", l))
    }
  })
}

test_that("a slow poisson lasso path is no worse than glmnet's at thresh 1e-14", {
  skip_if_not_installed("glmnet")
  pb <- slow_counts(41, n = 200, p = 120)
  xs <- Matrix::Matrix(pb$x, sparse = TRUE)
  fit <- korvane(xs, pb$y, family = "poisson", alpha = 1, weights = pb$w, offset = pb$offset,
                 nlambda = 30, lambda.min.ratio = 1e-3)
  ref <- glmnet::glmnet(pb$x, pb$y, family = "poisson", weights = pb$w, offset = pb$offset,
                        lambda = fit$lambda, thresh = 1e-14, maxit = 1e7)
  rm <- ref_model(pb$x, alpha = 1)
  rm$s <- weighted_scales(pb$x, pb$w, TRUE, TRUE)
  ok <- family_objective(fit$a0, fit$beta, pb$x, pb$y, pb$w, pb$offset, "poisson", rm, fit$lambda)
  og <- family_objective(ref$a0, ref$beta, pb$x, pb$y, pb$w, pb$offset, "poisson", rm, fit$lambda)
  # The default tolerance ends this path up to 2.2e-9 above glmnet's at the
  # last values, where the passes' steps are smallest along its flattest
  # directions; elsewhere the two agree to 1e-10.
  expect_lte(max((ok - og) / abs(og)), 5e-9)
  expect_lte(max(((ok - og) / abs(og))[seq_len(15)]), 1e-10)
})
