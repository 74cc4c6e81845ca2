# Poisson paths start each penalty value from a point predicted from the two
# solutions before it (linear in log lambda). The point is only a start: the
# fits must be those of the documented objective whatever the spacing of the
# values, with boxes that clip the predicted point, columns left unpenalized,
# signs that change along the path, and dense or compressed designs.

pred_counts <- function(seed, n = 150, p = 24, rho = 0.7) {
  set.seed(seed)
  z <- matrix(rnorm(n * p), n)
  x <- z
  for (j in 2:p) x[, j] <- rho * x[, j - 1] + sqrt(1 - rho^2) * z[, j]
  x[abs(x) < 0.25] <- 0
  offset <- log(runif(n, 0.5, 2))
  # correlated columns of opposite effects: coefficients that cross zero
  eta <- drop(x[, c(1, 2, 7, 13, 20)] %*% c(0.6, -0.45, 0.3, -0.35, 0.25)) + offset
  w <- runif(n, 0.4, 1.6)
  w[c(5, 60)] <- 0
  list(x = x, y = rpois(n, exp(0.1 + eta)), w = w, offset = offset)
}

test_that("poisson lasso paths with predicted starts match glmnet at thresh 1e-14, dense and sparse", {
  skip_if_not_installed("glmnet")
  pb <- pred_counts(11)
  rm <- ref_model(pb$x, alpha = 1)
  rm$s <- weighted_scales(pb$x, pb$w, TRUE, TRUE)
  designs <- list(dense = pb$x, sparse = Matrix::Matrix(pb$x, sparse = TRUE))
  for (nm in names(designs)) {
    fit <- korvane(designs[[nm]], pb$y, family = "poisson", alpha = 1, weights = pb$w,
                   offset = pb$offset, nlambda = 80, lambda.min.ratio = 1e-3)
    g <- glmnet::glmnet(pb$x, pb$y, family = "poisson", weights = pb$w, offset = pb$offset,
                        lambda = fit$lambda, thresh = 1e-14, maxit = 1e6)
    ok <- family_objective(fit$a0, fit$beta, pb$x, pb$y, pb$w, pb$offset, "poisson", rm,
                           fit$lambda)
    og <- family_objective(g$a0, g$beta, pb$x, pb$y, pb$w, pb$offset, "poisson", rm, g$lambda)
    expect_lte(max((ok - og) / abs(og)), 1e-10, label = nm)
    # the path runs past signs that change and supports that grow
    expect_gte(max(colSums(fit$beta != 0)), 15)
  }
})

# spacing that changes from value to value: steps predicted twice as far as
# the last one (the cap), and far shorter
uneven_ratios <- c(1, 0.9, 0.85, 0.84, 0.6, 0.59, 0.58, 0.3, 0.25, 0.249, 0.1, 0.05, 0.049,
                   0.02, 0.01, 0.005, 0.002)

test_that("predicted starts on uneven, partly unpenalized sparse-group paths stay optimal", {
  pb <- pred_counts(12)
  group <- rep(1:8, each = 3)
  pf <- c(0, rep(1, 23))
  lmax <- korvane(pb$x, pb$y, family = "poisson", group = group, alpha = 0.4,
                  penalty.factor = pf, weights = pb$w, offset = pb$offset, nlambda = 1,
                  standardize = FALSE)$lambda_max
  lambda <- lmax * uneven_ratios
  fits <- lapply(list(dense = pb$x, sparse = Matrix::Matrix(pb$x, sparse = TRUE)), function(xx) {
    korvane(xx, pb$y, family = "poisson", group = group, alpha = 0.4, penalty.factor = pf,
            weights = pb$w, offset = pb$offset, lambda = lambda, standardize = FALSE)
  })
  fit <- fits$dense
  expect_equal(length(fit$lambda), length(lambda))
  rm <- ref_model(pb$x, group = group, alpha = 0.4, penalty.factor = pf, standardize = FALSE)
  rm$s <- rep(1, ncol(pb$x))
  obj <- function(f) family_objective(f$a0, f$beta, pb$x, pb$y, pb$w, pb$offset, "poisson", rm,
                                      f$lambda)
  od <- obj(fit)
  expect_lte(max(abs(od - obj(fits$sparse)) / abs(od)), 1e-10)
  for (l in c(4L, 7L, 10L, 13L, length(lambda))) {
    ref <- family_ref_fit(pb$x, pb$y, pb$w, pb$offset, "poisson", rm, lambda[l],
                          from = list(a0 = fit$a0[l], b = fit$beta[, l]))
    f_ref <- family_objective(ref$a0, ref$b, pb$x, pb$y, pb$w, pb$offset, "poisson", rm,
                              lambda[l])
    expect_lte((od[l] - f_ref) / abs(f_ref), 1e-9, label = sprintf("gap at fit %d", l))
  }
})

test_that("predicted starts that cross a box are clipped: the box lasso's conditions hold", {
  pb <- pred_counts(13)
  p <- ncol(pb$x)
  upper <- rep(Inf, p)
  upper[c(1, 7)] <- c(0.3, 0.1)
  lower <- rep(-Inf, p)
  lower[c(2, 13)] <- c(-0.2, -0.1)
  lmax <- korvane(pb$x, pb$y, family = "poisson", weights = pb$w, offset = pb$offset,
                  nlambda = 1, standardize = FALSE)$lambda_max
  lambda <- lmax * uneven_ratios
  wn <- pb$w / sum(pb$w)
  for (xx in list(pb$x, Matrix::Matrix(pb$x, sparse = TRUE))) {
    fit <- korvane(xx, pb$y, family = "poisson", weights = pb$w, offset = pb$offset,
                   lambda = lambda, standardize = FALSE, lower.limits = lower,
                   upper.limits = upper)
    b <- as.matrix(fit$beta)
    expect_true(all(b <= upper & b >= lower))
    # the bounds are reached along the path
    expect_true(all(b[1, ncol(b)] == upper[1], b[2, ncol(b)] == lower[2]))
    worst <- 0
    for (l in seq_along(lambda)) {
      lam <- lambda[l]
      bl <- b[, l]
      mu <- exp(drop(pb$x %*% bl) + fit$a0[l] + pb$offset)
      grad <- drop(crossprod(pb$x, wn * (mu - pb$y)))
      expect_lte(abs(sum(wn * (mu - pb$y))), 1e-6 * lam)
      v <- ifelse(bl == 0, pmax(0, abs(grad) - lam),
           ifelse(bl == upper, pmax(0, grad + lam),
           ifelse(bl == lower, pmax(0, -(grad - lam)), abs(grad + lam * sign(bl)))))
      worst <- max(worst, v / lam)
    }
    # (the default tolerance bounds the conditions' violation at about its root)
    expect_lte(worst, 1e-4)
  }
})
