# The Newton models of the binomial and Poisson losses on the data that make
# them work: nearly separable labels on correlated columns (working weights
# near zero, where a model is nearly flat along the directions those
# observations dominate), standardized compressed columns (their weighted
# Gram matrix formed in panels of rows) and thin compressed columns (formed
# over their stored entries), with observation weights and an offset.
# Judged against glmnet at thresh = 1e-14 on the same lambda values: the
# objective no higher by more than 1e-9 relative at every value (on the
# weighted separable path one value ends 2e-10 above glmnet's; the others
# are at or below it).

newton_ar_design <- function(n, p, rho, seed) {
  set.seed(seed)
  z <- matrix(rnorm(n * p), n)
  x <- z
  for (j in 2:p) x[, j] <- rho * x[, j - 1] + sqrt(1 - rho^2) * z[, j]
  x
}

newton_gap <- function(fit, ref, x, y, w, offset, family) {
  rm <- ref_model(as.matrix(x), alpha = 1)
  rm$s <- weighted_scales(x, w, TRUE, TRUE)
  ok <- family_objective(fit$a0, fit$beta, x, y, w, offset, family, rm, fit$lambda)
  og <- family_objective(ref$a0, ref$beta, x, y, w, offset, family, rm, fit$lambda)
  max((ok - og) / abs(og))
}

test_that("nearly separable weighted logistic paths are no worse than glmnet, dense and sparse", {
  skip_if_not_installed("glmnet")
  x <- newton_ar_design(500, 40, 0.85, 21)
  # A third of the entries zero, so that the compressed form is a real one.
  x[abs(x) < 0.45] <- 0
  eta <- drop(x[, c(2, 7, 15, 30)] %*% c(2, -2, 1.5, 1)) * 3
  set.seed(22)
  y <- as.numeric(runif(500) < plogis(eta))
  w <- runif(500, 0.5, 2)
  offset <- rnorm(500, sd = 0.3)
  xs <- Matrix::Matrix(x, sparse = TRUE)
  fits <- lapply(list(dense = x, sparse = xs), function(xx) {
    korvane(xx, y, family = "binomial", alpha = 1, nlambda = 30, lambda.min.ratio = 1e-4,
            weights = w, offset = offset)
  })
  ref <- glmnet::glmnet(x, y, family = "binomial", lambda = fits$dense$lambda, weights = w,
                        offset = offset, thresh = 1e-14, maxit = 1e7)
  for (form in names(fits)) {
    expect_lt(newton_gap(fits[[form]], ref, x, y, w, offset, "binomial"), 1e-9,
              label = paste(form, "gap to glmnet"))
  }
  expect_equal(as.matrix(fits$sparse$beta), as.matrix(fits$dense$beta), tolerance = 1e-6)
})

test_that("Poisson paths on thin compressed columns are no worse than glmnet", {
  skip_if_not_installed("glmnet")
  set.seed(31)
  x <- Matrix::rsparsematrix(2000, 300, density = 0.03, rand.x = function(k) rnorm(k))
  b <- numeric(300)
  b[1:8] <- c(0.8, -0.6, 0.5, 0.5, -0.4, 0.4, 0.3, -0.3)
  offset <- log(runif(2000, 0.5, 3))
  y <- rpois(2000, exp(as.vector(x %*% b) + offset - 0.5))
  w <- runif(2000, 0.5, 1.5)
  fit <- korvane(x, y, family = "poisson", alpha = 1, nlambda = 40, lambda.min.ratio = 0.01,
                 weights = w, offset = offset)
  ref <- glmnet::glmnet(x, y, family = "poisson", lambda = fit$lambda, weights = w,
                        offset = offset, thresh = 1e-14, maxit = 1e7)
  expect_lt(newton_gap(fit, ref, x, y, w, offset, "poisson"), 1e-9)
})
