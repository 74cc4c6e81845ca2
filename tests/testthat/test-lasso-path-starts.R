# Lasso paths near saturation on wide designs: wherever the support keeps its
# signs the solution is affine in lambda, and each value starts from the line
# through the two solutions before it. The starts may only save passes: every
# fit must still be the minimiser, whatever the spacing of the values, on the
# raw or standardized scale, with or without an intercept, dense or compressed.

start_cases <- list(
  list(name = "standardized, generated path", seed = 41, standardize = TRUE, intercept = TRUE,
       spacing = "generated"),
  list(name = "raw scale, uneven values", seed = 42, standardize = FALSE, intercept = TRUE,
       spacing = "uneven"),
  list(name = "no intercept, values far apart", seed = 43, standardize = FALSE,
       intercept = FALSE, spacing = "gaps")
)

test_that("predicted starts along the path leave every fit a minimiser", {
  for (cs in start_cases) {
    set.seed(cs$seed)
    n <- 120
    p <- 2000
    xs <- Matrix::rsparsematrix(n, p, nnz = 1.2 * p)
    xd <- as.matrix(xs)
    y <- rnorm(n) + 0.5
    # At saturation the objective is flat enough that the default tolerance
    # leaves gaps of 1e-7 to glmnet at 1e-14 (before these starts as after).
    args <- list(alpha = 1, standardize = cs$standardize, intercept = cs$intercept, tol = 1e-16)
    top <- do.call(korvane, c(list(xs, y, nlambda = 1), args))$lambda_max
    lambda <- switch(cs$spacing,
      generated = NULL,
      uneven = top * sort(c(0.9, 0.5, 0.45, 0.3, 0.29, 0.1, 0.06, 0.05, 0.049, 0.02, 0.011, 0.01),
                          decreasing = TRUE),
      gaps = top * c(0.8, 0.2, 0.19, 0.05, 0.049, 0.048, 0.01, 0.0099, 0.0098, 0.0097))
    fs <- do.call(korvane, c(list(xs, y, lambda = lambda, nlambda = 40), args))
    fd <- do.call(korvane, c(list(xd, y, lambda = fs$lambda), args))
    fg <- glmnet::glmnet(xd, y, lambda = fs$lambda, standardize = cs$standardize,
                         intercept = cs$intercept, thresh = 1e-14, maxit = 1e7)
    rm <- ref_model(xd, alpha = 1, standardize = cs$standardize, intercept = cs$intercept)
    expect_equal(length(fs$lambda), if (is.null(lambda)) 40L else length(lambda), label = cs$name)
    expect_gt(max(fs$df), n / 2)  # the path reaches saturation
    for (l in seq_along(fs$lambda)) {
      os <- ref_objective(fs$a0[l], fs$beta[, l], xd, y, rm, fs$lambda[l])
      od <- ref_objective(fd$a0[l], fd$beta[, l], xd, y, rm, fs$lambda[l])
      og <- ref_objective(fg$a0[l], fg$beta[, l], xd, y, rm, fs$lambda[l])
      what <- sprintf("%s, fit %d", cs$name, l)
      expect_lte((os - og) / abs(og), 1e-10, label = paste(what, ": compressed against glmnet"))
      expect_lte((od - og) / abs(og), 1e-10, label = paste(what, ": dense against glmnet"))
      expect_lte(abs(os - od) / abs(od), 1e-10, label = paste(what, ": compressed against dense"))
      if (cs$standardize && cs$intercept) {
        v <- lasso_violation(fs, xd, y, l)
        expect_lte(v[["zero"]], 1e-5, label = paste(what, ": zero coefficients"))
        expect_lte(v[["nonzero"]], 1e-5, label = paste(what, ": support"))
      }
    }
  }
})
