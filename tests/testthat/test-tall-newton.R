# Tall Newton fits, where the working set's weighted Gram matrix is formed
# once and then carried from model to model: kept while the working weights
# stay close to those that formed it, changed by the rows whose weights
# moved otherwise (both signs of change), and read for the blocks of the
# groups it holds. Correlated columns with heavy-tailed rows (a few rows far
# out move their weights the most), standardized, dense and compressed.
# Judged by the objective: against glmnet at thresh = 1e-14 for the lasso,
# against the reference solver of the tests for groups.

tall_newton_data <- function(n, p, seed, family) {
  set.seed(seed)
  z <- matrix(rnorm(n * p), n)
  x <- z
  for (j in 2:p) x[, j] <- 0.8 * x[, j - 1] + 0.6 * z[, j]
  out <- sample.int(n, n %/% 50)
  x[out, ] <- x[out, ] * 6
  x[abs(x) < 0.3] <- 0
  eta <- drop(x[, c(1, 4, 9, 15)] %*% c(1, -0.8, 0.6, 0.5))
  y <- switch(family,
              binomial = as.numeric(runif(n) < plogis(eta)),
              poisson = rpois(n, exp(pmin(eta, 3) / 2)))
  list(x = x, y = y)
}

test_that("tall binomial and Poisson lasso paths are no worse than glmnet, dense and sparse", {
  skip_if_not_installed("glmnet")
  for (family in c("binomial", "poisson")) {
    d <- tall_newton_data(3000, 30, if (family == "binomial") 5 else 6, family)
    xs <- Matrix::Matrix(d$x, sparse = TRUE)
    fits <- lapply(list(dense = d$x, sparse = xs), function(xx) {
      korvane(xx, d$y, family = family, alpha = 1, nlambda = 30, lambda.min.ratio = 1e-3)
    })
    ref <- glmnet::glmnet(d$x, d$y, family = family, lambda = fits$dense$lambda,
                          thresh = 1e-14, maxit = 1e7)
    w <- rep(1, length(d$y))
    rm <- ref_model(d$x, alpha = 1)
    rm$s <- weighted_scales(d$x, w, TRUE, TRUE)
    og <- family_objective(ref$a0, ref$beta, d$x, d$y, w, 0, family, rm, fits$dense$lambda)
    for (form in names(fits)) {
      f <- fits[[form]]
      ok <- family_objective(f$a0, f$beta, d$x, d$y, w, 0, family, rm, f$lambda)
      expect_lt(max((ok - og) / abs(og)), 1e-13, label = paste(family, form, "gap to glmnet"))
    }
    expect_equal(as.matrix(fits$sparse$beta), as.matrix(fits$dense$beta), tolerance = 1e-7,
                 label = paste(family, "sparse against dense"))
  }
})

test_that("a tall logistic group-lasso path reaches the reference minimum", {
  d <- tall_newton_data(1500, 16, 7, "binomial")
  group <- rep(1:4, each = 4)
  for (xx in list(d$x, Matrix::Matrix(d$x, sparse = TRUE))) {
    fit <- korvane(xx, d$y, family = "binomial", group = group, alpha = 0.5, nlambda = 20,
                   lambda.min.ratio = 0.01)
    rm <- ref_model(d$x, group = group, alpha = 0.5)
    expect_path_optimal(fit, d$x, d$y, rm, idx = c(6, 12, 20), gap = 1e-10)
  }
})
