# Wide compressed designs, standardized: columns of one or two stored values
# become, once centred and scaled, copies of one another (one stored value in
# the same row) and near n of them come into the fit at the small penalty
# values. The support's Gram matrix is then close to singular and the passes
# alone settle it slowly; the fits must still be exact minimisers.

wide_sparse_problem <- function(seed, n = 120, p = 3000) {
  set.seed(seed)
  x <- Matrix::rsparsematrix(n, p, nnz = p / 2)
  list(x = x, y = rnorm(n))
}

test_that("wide standardized sparse lasso paths meet their optimality conditions", {
  # A tight tolerance, so that the conditions hold to 1e-5 of lambda on these
  # nearly singular supports.
  for (seed in c(3, 14)) {
    pr <- wide_sparse_problem(seed)
    fit <- korvane(pr$x, pr$y, alpha = 1, standardize = TRUE, tol = 1e-16)
    expect_equal(length(fit$lambda), 100L)
    expect_gt(max(fit$df), length(pr$y) / 2)  # the path reaches saturation
    for (l in seq_along(fit$lambda)) {
      v <- lasso_violation(fit, pr$x, pr$y, l)
      expect_lte(v[["zero"]], 1e-5, label = sprintf("seed %d fit %d: zero coefficients", seed, l))
      expect_lte(v[["nonzero"]], 1e-5, label = sprintf("seed %d fit %d: support", seed, l))
      expect_lte(v[["mean_residual"]], 1e-10)
    }
  }
})

test_that("wide standardized sparse lasso: compressed and dense fits agree", {
  pr <- wide_sparse_problem(7, n = 100, p = 2000)
  fs <- korvane(pr$x, pr$y, alpha = 1, standardize = TRUE, tol = 1e-16)
  fd <- korvane(as.matrix(pr$x), pr$y, alpha = 1, standardize = TRUE, lambda = fs$lambda,
                tol = 1e-16)
  # Copies of a column share their coefficient in any way: the fitted values
  # and the objective are what is unique.
  xd <- as.matrix(pr$x)
  rm <- ref_model(xd, alpha = 1)
  for (l in seq_along(fs$lambda)) {
    es <- fs$a0[l] + drop(xd %*% fs$beta[, l])
    ed <- fd$a0[l] + drop(xd %*% fd$beta[, l])
    expect_lte(max(abs(es - ed)), 1e-6, label = sprintf("fitted values at fit %d", l))
    os <- ref_objective(fs$a0[l], fs$beta[, l], xd, pr$y, rm, fs$lambda[l])
    od <- ref_objective(fd$a0[l], fd$beta[, l], xd, pr$y, rm, fs$lambda[l])
    expect_lte(abs(os - od) / max(1, abs(od)), 1e-12, label = sprintf("objective at fit %d", l))
  }
})

test_that("wide standardized sparse lasso at the default tolerance is within 1e-9 of glmnet at a tight threshold", {
  skip_if_not_installed("glmnet")
  pr <- wide_sparse_problem(21)
  fit <- korvane(pr$x, pr$y, alpha = 1, standardize = TRUE)
  gf <- glmnet::glmnet(pr$x, pr$y, lambda = fit$lambda, standardize = TRUE, thresh = 1e-14,
                       maxit = 1e7)
  xd <- as.matrix(pr$x)
  rm <- ref_model(xd, alpha = 1)
  for (l in seq_along(fit$lambda)) {
    ok <- ref_objective(fit$a0[l], fit$beta[, l], xd, pr$y, rm, fit$lambda[l])
    og <- ref_objective(gf$a0[l], as.numeric(gf$beta[, l]), xd, pr$y, rm, fit$lambda[l])
    expect_lte((ok - og) / max(1, abs(og)), 1e-9, label = sprintf("gap to glmnet at fit %d", l))
  }
})
