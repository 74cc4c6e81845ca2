# Poisson group lassos (alpha = 0) whose small groups are solved in closed
# form: the fits must satisfy the optimality conditions of the documented
# objective, computed here from the coefficients on the original scale
# (standardize = FALSE: the penalty is lambda * sum_g w_g |b_g|), agree with
# an independent solver started from them, and agree dense against
# compressed. Groups of 2 to 8 columns take the closed form; a group of 10
# keeps the general block solve.

norm_counts <- function(seed, n = 120, sizes = c(2, 3, 5, 8, 5, 10, 4), rho = 0.8) {
  set.seed(seed)
  p <- sum(sizes)
  z <- matrix(rnorm(n * p), n)
  x <- z
  for (j in 2:p) x[, j] <- rho * x[, j - 1] + sqrt(1 - rho^2) * z[, j]
  x[abs(x) < 0.3] <- 0
  offset <- log(runif(n, 0.5, 2))
  eta <- drop(x[, c(1, 4, 9, 20)] %*% c(0.5, -0.4, 0.3, 0.35)) + offset
  w <- runif(n, 0.4, 1.6)
  w[c(3, 40)] <- 0
  list(x = x, y = rpois(n, exp(0.2 + eta)), w = w, offset = offset,
       group = rep(seq_along(sizes), sizes))
}

test_that("poisson group lassos of small groups meet the optimality conditions, dense and sparse", {
  pb <- norm_counts(7)
  fits <- lapply(list(dense = pb$x, sparse = Matrix::Matrix(pb$x, sparse = TRUE)), function(xx) {
    korvane(xx, pb$y, family = "poisson", group = pb$group, alpha = 0, standardize = FALSE,
            weights = pb$w, offset = pb$offset, nlambda = 20, lambda.min.ratio = 1e-3)
  })
  fit <- fits$dense
  expect_equal(fits$sparse$lambda, fit$lambda)
  rm <- ref_model(pb$x, group = pb$group, alpha = 0, standardize = FALSE)
  rm$s <- rep(1, ncol(pb$x))
  obj <- function(f) family_objective(f$a0, f$beta, pb$x, pb$y, pb$w, pb$offset, "poisson",
                                      rm, f$lambda)
  od <- obj(fit)
  expect_lte(max(abs(od - obj(fits$sparse)) / abs(od)), 1e-10)
  wn <- pb$w / sum(pb$w)
  sizes <- tabulate(pb$group)
  worst <- 0
  for (l in seq_along(fit$lambda)) {
    lam <- fit$lambda[l]
    b <- fit$beta[, l]
    mu <- exp(drop(pb$x %*% b) + fit$a0[l] + pb$offset)
    grad <- drop(crossprod(pb$x, wn * (mu - pb$y)))
    # the intercept's condition
    expect_lte(abs(sum(wn * (mu - pb$y))), 1e-6 * lam)
    for (g in seq_along(sizes)) {
      i <- which(pb$group == g)
      t <- lam * sqrt(sizes[g])
      nb <- sqrt(sum(b[i]^2))
      v <- if (nb > 0) sqrt(sum((grad[i] + t * b[i] / nb)^2)) else max(0, sqrt(sum(grad[i]^2)) - t)
      worst <- max(worst, v / t)
    }
  }
  # (the default tolerance bounds the conditions' violation at about its root)
  expect_lte(worst, 1e-4)
  # the path ends with most groups in the model, the closed form in play
  expect_gte(sum(tapply(fit$beta[, length(fit$lambda)] != 0, pb$group, any)), 5)
  for (l in c(8L, length(fit$lambda))) {
    lam <- fit$lambda[l]
    ref <- family_ref_fit(pb$x, pb$y, pb$w, pb$offset, "poisson", rm, lam,
                          from = list(a0 = fit$a0[l], b = fit$beta[, l]))
    f_ref <- family_objective(ref$a0, ref$b, pb$x, pb$y, pb$w, pb$offset, "poisson", rm, lam)
    expect_lte((od[l] - f_ref) / abs(f_ref), 1e-9, label = sprintf("gap at fit %d", l))
  }
})

test_that("a sparse group lasso of the same groups keeps the general block solve and its optimum", {
  pb <- norm_counts(8)
  fit <- korvane(pb$x, pb$y, family = "poisson", group = pb$group, alpha = 0.3,
                 standardize = TRUE, weights = pb$w, offset = pb$offset, nlambda = 12,
                 lambda.min.ratio = 1e-2)
  rm <- ref_model(pb$x, group = pb$group, alpha = 0.3)
  rm$s <- weighted_scales(pb$x, pb$w, TRUE, TRUE)
  l <- length(fit$lambda)
  od <- family_objective(fit$a0[l], fit$beta[, l], pb$x, pb$y, pb$w, pb$offset, "poisson", rm,
                         fit$lambda[l])
  ref <- family_ref_fit(pb$x, pb$y, pb$w, pb$offset, "poisson", rm, fit$lambda[l],
                        from = list(a0 = fit$a0[l], b = fit$beta[, l]))
  f_ref <- family_objective(ref$a0, ref$b, pb$x, pb$y, pb$w, pb$offset, "poisson", rm,
                            fit$lambda[l])
  expect_lte((od - f_ref) / abs(f_ref), 1e-9)
})
