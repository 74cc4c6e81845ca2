# Tall Newton paths whose working set's weighted Gram matrix grows from one
# penalty value to the next: the groups that join take their rows of the
# matrix at the weights that formed it, the others keep theirs. Many small
# groups joining one or two at a time, so the matrix grows often; single
# columns and two-column blocks, judged against the reference solver of the
# tests (Poisson paths that grow the matrix: test-tall-newton.R).

grown_gram_data <- function(n, p, seed, family) {
  set.seed(seed)
  z <- matrix(rnorm(n * p), n)
  x <- z
  for (j in 2:p) x[, j] <- 0.7 * x[, j - 1] + 0.7 * z[, j]
  eta <- drop(x[, seq(1, p, by = 3)] %*% rep(c(0.5, -0.4, 0.3), length.out = length(seq(1, p, by = 3))))
  y <- switch(family,
              binomial = as.numeric(runif(n) < plogis(eta)),
              poisson = rpois(n, exp(pmin(eta, 3) / 2)))
  list(x = x, y = y)
}

test_that("paths whose carried Gram matrix grows reach the reference minimum", {
  for (family in "binomial") {
    d <- grown_gram_data(2000, 24, 11, family)
    for (group in list(NULL, rep(1:12, each = 2))) {
      alpha <- if (is.null(group)) 1 else 0.5
      fit <- korvane(d$x, d$y, family = family, group = group, alpha = alpha, nlambda = 25,
                     lambda.min.ratio = 1e-3)
      rm <- ref_model(d$x, group = group, alpha = alpha)
      expect_path_optimal(fit, d$x, d$y, rm, idx = c(5, 12, 25), gap = 1e-10)
    }
  }
})
