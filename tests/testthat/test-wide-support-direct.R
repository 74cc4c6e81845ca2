# Wide compressed designs whose columns mostly store one value: the support of
# a standardized lasso then splits into small components of columns linked
# by shared rows, and its Newton steps are solved exactly, component by
# component, with the intercept eliminated. Columns of one stored value in
# the same row are copies of one another once standardized, so the support
# outgrows n and its system is singular but for a ridge. The fits must still
# be exact minimisers and reach the same objective in the compressed and
# dense forms.

direct_problem <- function(seed, n = 200, p = 3000) {
  set.seed(seed)
  x <- Matrix::rsparsematrix(n, p, nnz = p / 2)
  list(x = x, y = rnorm(n))
}

test_that("exact support steps: wide standardized paths are optimal and agree across forms", {
  for (seed in c(21, 5)) {
    pr <- direct_problem(seed)
    xd <- as.matrix(pr$x)
    fs <- korvane(pr$x, pr$y, alpha = 1, standardize = TRUE, nlambda = 30, tol = 1e-16)
    fd <- korvane(xd, pr$y, alpha = 1, standardize = TRUE, lambda = fs$lambda, tol = 1e-16)
    rm <- ref_model(xd, alpha = 1)
    expect_equal(length(fs$lambda), 30L)
    expect_gt(max(fs$df), length(pr$y))  # copies: the support outgrows n
    for (l in seq_along(fs$lambda)) {
      v <- lasso_violation(fs, xd, pr$y, l)
      expect_lte(v[["zero"]], 1e-5, label = sprintf("seed %d fit %d: zero coefficients", seed, l))
      expect_lte(v[["nonzero"]], 1e-5, label = sprintf("seed %d fit %d: support", seed, l))
      expect_lte(v[["mean_residual"]], 1e-10)
      # Copies share their coefficient in any way, and near saturation the
      # objective is so flat that fitted values within 1e-12 of the optimum
      # differ by 1e-5: the objective is what the two forms must agree on.
      os <- ref_objective(fs$a0[l], fs$beta[, l], xd, pr$y, rm, fs$lambda[l])
      od <- ref_objective(fd$a0[l], fd$beta[, l], xd, pr$y, rm, fs$lambda[l])
      expect_lte(abs(os - od) / max(1, abs(od)), 1e-10,
                 label = sprintf("seed %d fit %d: objective, compressed against dense", seed, l))
    }
  }
})
