# Coefficients at chosen penalty values, as sparse matrices: a coefficient
# that is zero is not stored (printed as "."; counted by nnzero() as zero),
# whether s is a fit of the path, between two fits or beyond the path.

test_that("coefficients at s store no zeros and equal the dense interpolation", {
  set.seed(7)
  n <- 120
  p <- 8
  x <- matrix(rnorm(n * p), n)
  eta <- x[, 1] - x[, 2]
  cases <- list(gaussian = eta + rnorm(n), binomial = rbinom(n, 1, plogis(eta)),
                multinomial = factor(sample(c("a", "b", "c"), n, TRUE)),
                mgaussian = cbind(eta + rnorm(n), rnorm(n)))
  for (fam in names(cases)) {
    fit <- korvane(x, cases[[fam]], family = fam, nlambda = 15)
    lam <- fit$lambda
    # beyond the path, on its first fits, between fits, and at its end
    s <- c(2 * lam[1], lam[1:3], sqrt(lam[5] * lam[6]), lam[15])
    cf <- coef(fit, s = s)
    full <- coef(fit)
    if (!is.list(cf)) {
      cf <- list(cf)
      full <- list(full)
    }
    for (k in seq_along(cf)) {
      info <- paste(fam, "class", k)
      expect_true(all(cf[[k]]@x != 0), info = info)
      dense <- as.matrix(full[[k]])
      # s on the path: exactly the fit there; beyond it: the first fit
      expect_equal(as.matrix(cf[[k]])[, 2:4], dense[, 1:3], ignore_attr = TRUE, info = info)
      expect_equal(as.matrix(cf[[k]])[, 1], dense[, 1], ignore_attr = TRUE, info = info)
      expect_equal(as.matrix(cf[[k]])[, 6], dense[, 15], ignore_attr = TRUE, info = info)
    }
    nz <- predict(fit, s = s, type = "nonzero")
    expect_length(if (is.list(nz[[1]])) nz[[1]][[1]] else nz[[1]], 0)
  }
})
